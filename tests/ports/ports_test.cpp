// The manager's port sets and channel maps: rebuilt after every device change, the default port
// identifiers, the reset of the maps on a new device identity and the host's own maps.
#include "selection/selectiontestutil.h"

#include <zunmediatypes/audiochannel.h>
#include <zunmediatypes/channelmap.h>

#include <atomic>
#include <string>
#include <thread>

using namespace zunaudiodevice;
using namespace zadtest;
using zunmediatypes::AudioChannelDescription;
using zunmediatypes::ChannelLayout;
using zunmediatypes::ChannelMap;

namespace {

// The description on a mono port's channel and also on the first channel of a pair port; the
// second channel of a pair has kPairSecond. Both differ from the left and right labels that the
// default ports use.
constexpr AudioChannelDescription kMono = AudioChannelDescription(100);
constexpr AudioChannelDescription kPairSecond = AudioChannelDescription(101);
constexpr AudioChannelDescription kL = zunmediatypes::kChannelLabelLeft;
constexpr AudioChannelDescription kR = zunmediatypes::kChannelLabelRight;

// A device that names its channels as the test says (possibly fewer names than channels).
class NamedDevice : public TestAudioDevice {
public:
    // The channel counts come from the config and the names from the two lists. Nothing ties them
    // together, which lets a test give fewer names than channels.
    NamedDevice(const Config& config, std::vector<zuncore::UTF16String> inputNames,
                std::vector<zuncore::UTF16String> outputNames)
        : TestAudioDevice(config), mInputNames(std::move(inputNames)), mOutputNames(std::move(outputNames))
    {
    }
    void GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names) override
    {
        names = isInput ? mInputNames : mOutputNames;
    }

private:
    std::vector<zuncore::UTF16String> mInputNames;
    std::vector<zuncore::UTF16String> mOutputNames;
};

// Gives "1" up to count as names, and an empty list for 0.
std::vector<zuncore::UTF16String> Numbered(int count)
{
    std::vector<zuncore::UTF16String> names;
    for (int i = 1; i <= count; ++i)
        names.push_back(zuncore::utility::AsciiToUTF16(std::to_string(i).c_str()));
    return names;
}

// A plain copy of what a port shows, with its device channels in map order. Ports are held by
// pointer, so comparing them directly would compare objects and not their content.
struct PortView {
    int id;
    std::u16string name;
    std::vector<int> channels;
    bool operator==(const PortView& o) const { return id == o.id && name == o.name && channels == o.channels; }
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of PortView.
// Without it a failed comparison would print raw bytes.
void PrintTo(const PortView& p, std::ostream* os)
{
    *os << "{" << p.id << ", " << zuncore::utility::UTF16to8(p.name.c_str()) << ", [";
    for (int c : p.channels)
        *os << c << " ";
    *os << "]}";
}

// Keeps the order of the set, which is by rising identifier, so the expected lists in the tests
// must be written in that order too. A map position without a device channel appears as -1.
std::vector<PortView> View(const DevicePortSet& ports)
{
    std::vector<PortView> out;
    for (const DevicePortPtr& port : ports) {
        PortView view{port->GetPortID(), std::u16string(port->GetName().data(), port->GetName().size()), {}};
        for (int i = 0; i < port->GetNumChannels(); ++i)
            view.channels.push_back(port->GetChannelMap()[i]);
        out.push_back(view);
    }
    return out;
}

class PortsTest : public SelectionFixture {
protected:
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        // The new devices go to the end because a test below changes a device of the fixture by
        // its index in this list.
        auto devices = SelectionFixture::Devices();
        devices.push_back(MakeDeviceConfig(u"SIX", u"Six", 0, 6));
        devices.push_back(MakeDeviceConfig(u"ONE", u"One", 1, 1));
        return devices;
    }

    // Installs a device of the given shape whose channels are named by numbers.
    void InstallNamed(const char16_t* uid, std::uint32_t inputs, std::uint32_t outputs, int inputNames, int outputNames)
    {
        boost::intrusive_ptr<NamedDevice> device(
            new NamedDevice(MakeDeviceConfig(uid, u"Named", inputs, outputs), Numbered(inputNames), Numbered(outputNames)));
        // The device is opened before the manager gets it. It is handed over directly, without a
        // selection by class and UID.
        ASSERT_EQ(device->Open(), kNoError);
        manager->SetCurrentDevice(device);
    }
};

// Shows how n outputs are numbered: the default port is 1, the mono ports are 2 to n + 1, the
// default stereo port is n + 2, then come n / 2 pair ports and last the surround port. With n = 2
// that gives 1, 2 to 3, 4, 5 and 6.
TEST_F(PortsTest, AStereoOutputDevice)
{
    InstallNamed(u"STEREO", 0, 2, 0, 2);
    EXPECT_EQ(View(GetPortList(false, true)),
              (std::vector<PortView>{{1, u"Default Output", {0, 1}},
                                     {2, u"[01M] 1", {0}},
                                     {3, u"[02M] 2", {1}},
                                     {4, u"Default Stereo Output", {0, 1}},
                                     {5, u"[01S] 1", {0, 1}},
                                     {6, u"Default Surround Output", {0, 1}}}));
    EXPECT_EQ(GetDefaultStereoOutputPortID(), 4);
    EXPECT_EQ(GetDefault51OutputPortID(), 6);
    EXPECT_TRUE(GetPortList(true, true).empty());

    const DevicePortPtr mono = GetPort(3, false);
    ASSERT_TRUE(mono);
    // The index is a position in the port's map and not a device channel: port 3 plays on device
    // channel 1, but that channel sits at position 0.
    EXPECT_EQ(mono->GetChannelMap().GetChannelLayout(0), (ChannelLayout{kMono}));
    EXPECT_EQ(mono->GetSourceChannelLayout(), (ChannelLayout{kMono}));
    const DevicePortPtr pair = GetPort(5, false);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->GetChannelMap().GetChannelLayout(0), (ChannelLayout{kMono}));
    EXPECT_EQ(pair->GetChannelMap().GetChannelLayout(1), (ChannelLayout{kPairSecond}));
    EXPECT_EQ(pair->GetSourceChannelLayout(), zunmediatypes::CreateStereoChannelLayout());
    const DevicePortPtr stereo = GetPort(4, false);
    ChannelLayout layout;
    ASSERT_TRUE(stereo->GetChannelLayout(layout));
    EXPECT_EQ(layout, (ChannelLayout{kL, kR}));
    const DevicePortPtr surround = GetPort(6, false);
    // The source layout describes what is fed to the port and the channel layout what the port
    // reaches. Here a 5.1 source meets a device with two channels, so the two differ.
    EXPECT_EQ(surround->GetSourceChannelLayout(), zunmediatypes::CreateBroadcast51ChannelLayout());
    ASSERT_TRUE(surround->GetChannelLayout(layout));
    EXPECT_EQ(layout, (ChannelLayout{kL, kR}));
    EXPECT_TRUE(GetPort(1, false)->GetSourceChannelLayout().empty());
    // Identifiers without a port give a null pointer. Inputs and outputs are numbered apart, so 1
    // is a port on the output side and nothing on the input side of this device.
    EXPECT_FALSE(GetPort(7, false));
    EXPECT_FALSE(GetPort(1, true));
}

TEST_F(PortsTest, TwelveChannelsNumberTheirPortsWithTwoDigits)
{
    // Twelve outputs give 1 + 12 + 1 + 6 + 1 = 21 ports: mono 2 to 13, default stereo 14, pairs 15
    // to 20 and surround 21. Port 19 is the fifth pair and starts at channel 9, so its name has
    // 09.
    InstallNamed(u"TWELVE", 0, 12, 0, 12);
    const DevicePortPtr tenth = GetPort(11, false);
    ASSERT_TRUE(tenth);
    EXPECT_EQ(tenth->GetName(), u"[10M] 10");
    EXPECT_EQ(GetPort(10, false)->GetName(), u"[09M] 9");
    EXPECT_EQ(GetDefaultStereoOutputPortID(), 14);
    EXPECT_EQ(GetPort(19, false)->GetName(), u"[09S] 9");
    EXPECT_EQ(GetPort(20, false)->GetName(), u"[11S] 11");
    EXPECT_EQ(GetDefault51OutputPortID(), 21);
    EXPECT_EQ(GetPort(21, false)->GetNumChannels(), 6);
    EXPECT_EQ(GetPortList(false, true).size(), 21u);
}

// A device that reports fewer names than it has channels gets numbers for the missing ones.
TEST_F(PortsTest, MissingChannelNamesAreNumbered)
{
    // Three inputs with one name and four outputs with none. A missing name becomes the channel's
    // number counted from 1, so the fourth output is "4" behind its [04M] prefix.
    InstallNamed(u"FEW", 3, 4, 1, 0);
    EXPECT_EQ(GetPort(2, false)->GetName(), u"[01M] 1");
    EXPECT_EQ(GetPort(5, false)->GetName(), u"[04M] 4");
    EXPECT_EQ(GetPort(2, true)->GetName(), u"[01M] 1");
    EXPECT_EQ(GetPort(4, true)->GetName(), u"[03M] 3");
    // The inputs have no separate default port before the mono ones: 1 is the default stereo
    // input, 2 to 4 are mono and 5 is the pair of channels 1 and 2.
    EXPECT_EQ(GetPort(5, true)->GetName(), u"[01S] 1"); // no pair for the odd third channel
    EXPECT_FALSE(GetPort(6, true));
}

TEST_F(PortsTest, FourInputsGetAnInputMapOfTwoChannels)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-8"), kNoError);
    // The default input map stops at two channels although the device has four. The mono and pair
    // ports below still cover all four, so they come from the device's channels and not from this
    // map.
    EXPECT_EQ(GetDeviceChannelMap(true), zunmediatypes::CreateDefaultChannelMap(2));
    EXPECT_EQ(GetDeviceChannelMap(false), zunmediatypes::CreateDefaultChannelMap(8));
    EXPECT_EQ(GetDefaultStereoInputPortID(), 1);
    EXPECT_EQ(View(GetPortList(true, false)),
              (std::vector<PortView>{{1, u"Default Stereo Input", {0, 1}},
                                     {2, u"[01M] Eight 1", {0}},
                                     {3, u"[02M] Eight 2", {1}},
                                     {4, u"[03M] Eight 3", {2}},
                                     {5, u"[04M] Eight 4", {3}},
                                     {6, u"[01S] Eight 1", {0, 1}},
                                     {7, u"[03S] Eight 3", {2, 3}}}));
    // Eight outputs: the surround port takes the first six.
    const DevicePortPtr surround = GetPort(GetDefault51OutputPortID(), false);
    ASSERT_TRUE(surround);
    // The braces make a set of one port, so View can be used on it.
    EXPECT_EQ(View({surround}).front().channels, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    ChannelLayout layout;
    ASSERT_TRUE(surround->GetChannelLayout(layout));
    // With six channels to play on, the port's channel layout is the complete 5.1 layout, unlike
    // on the stereo device above.
    EXPECT_EQ(layout, zunmediatypes::CreateBroadcast51ChannelLayout());
}

TEST_F(PortsTest, PortListVariants)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    const DevicePortSet all = GetPortList(false, true);
    // A false second argument leaves out port 1, the default output. The others keep their
    // identifiers, so this list starts at 2.
    const DevicePortSet withoutFirst = GetPortList(false, false);
    ASSERT_EQ(all.size(), 6u);
    ASSERT_EQ(withoutFirst.size(), 5u);
    EXPECT_EQ((*withoutFirst.begin())->GetPortID(), 2);
    // The argument changes nothing for inputs, which have no port of that kind to leave out.
    EXPECT_EQ(View(GetPortList(true, false)), View(GetPortList(true, true)));
    EXPECT_EQ(GetPortList(true, true).size(), 4u); // default, two mono, one pair
}

TEST_F(PortsTest, PortsFollowEveryDeviceChange)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    // Holding the pointer keeps the port alive after the manager has replaced its set, so its old
    // name can still be read further down.
    const DevicePortPtr kept = GetPort(2, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->GetName(), u"[01M] Speakers 1");

    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"SIX"), kNoError);
    // Default output, six mono ports, default stereo, three pairs and surround.
    EXPECT_EQ(GetPortList(false, true).size(), 1u + 6u + 1u + 3u + 1u);
    EXPECT_EQ(GetPort(2, false)->GetName(), u"[01M] Six 1");
    EXPECT_EQ(kept->GetName(), u"[01M] Speakers 1"); // still valid, no longer in the set
    EXPECT_TRUE(GetPortList(true, true).empty());

    // A group change rebuilds them for the device it reopens.
    const DevicePortPtr before = GetPort(2, false);
    ASSERT_EQ(SetSampleRate(44100.0f), kNoError);
    // This compares pointers: the port must be a new object even though its name stays the same.
    // Because before still holds the old one, the new port cannot get the same address and pass
    // for it.
    EXPECT_NE(GetPort(2, false), before);
    EXPECT_EQ(GetPort(2, false)->GetName(), u"[01M] Six 1");

    // The substitute of a released device answers its identity: the ports stay.
    const DevicePortSet ports = GetPortList(false, true);
    ReleaseCurrentDevice();
    // The sets hold the same port objects, which shows that the release did not rebuild them.
    EXPECT_EQ(GetPortList(false, true), ports);
    // Rebuilt for the null side, they are gone.
    SetDeviceChannelMaps(ChannelMap(), ChannelMap());
    EXPECT_TRUE(GetPortList(false, true).empty());
}

TEST_F(PortsTest, AnOutputOnlyDeviceHasNoInputPortsButTheInputIdentifierStays)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    ASSERT_EQ(GetDefaultStereoInputPortID(), 1);
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    EXPECT_TRUE(GetPortList(true, true).empty());
    // The identifier is not reset when the input ports go away, so having one does not mean that a
    // port exists for it. Look the port up and test the pointer.
    EXPECT_EQ(GetDefaultStereoInputPortID(), 1);
    EXPECT_EQ(GetPortList(false, true).size(), 6u);
}

TEST_F(PortsTest, AOneChannelDeviceGetsNoPairPort)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"ONE"), kNoError);
    // The default stereo port keeps two positions even with one channel, and the second has no
    // device channel and reads -1. The surround port lists just the channel that exists. No pair
    // fits, so the total is 1 + 1 + 1 + 0 + 1 = 4.
    EXPECT_EQ(View(GetPortList(false, true)),
              (std::vector<PortView>{{1, u"Default Output", {0}},
                                     {2, u"[01M] One 1", {0}},
                                     {3, u"Default Stereo Output", {0, -1}},
                                     {4, u"Default Surround Output", {0}}}));
    // The default stereo input and one mono port.
    EXPECT_EQ(GetPortList(true, true).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Channel maps

TEST_F(PortsTest, TheHostsMapsSurviveReselectingTheSameDevice)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-8"), kNoError);
    ChannelMap hostInput;
    hostInput.AddChannel(3);
    ChannelMap hostOutput;
    // The labels are set against the channel order on purpose: left is on device channel 7 and
    // right on 6, so a port that ignored the map would show other channels.
    hostOutput.AddChannel(7, {kL});
    hostOutput.AddChannel(6, {kR});
    // Drops the messages of the selection, so that the list below holds those of the map change
    // alone.
    recorder.Clear();
    SetDeviceChannelMaps(hostInput, hostOutput);
    // A map change is announced like a device change, with a begin, a change and an end, and the
    // message carries the UID of the current device.
    EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kDeviceChannelConfigChanged),
                                                     Change(MessageType::kDeviceChannelConfigChanged, 0),
                                                     End(MessageType::kDeviceChannelConfigChanged, 1)}));
    EXPECT_EQ(recorder.messages.front().name, u"OUT-8");
    EXPECT_EQ(GetDeviceChannelMap(true), hostInput);
    EXPECT_EQ(GetDeviceChannelMap(false), hostOutput);
    // The ports follow the host's maps: the stereo port finds the labelled channels.
    EXPECT_EQ(View(GetPortList(false, true)).front().channels, (std::vector<int>{7, 6}));
    EXPECT_EQ(View({GetPort(GetDefaultStereoOutputPortID(), false)}).front().channels, (std::vector<int>{7, 6}));

    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-8"), kNoError);
    EXPECT_EQ(GetDeviceChannelMap(true), hostInput);
    EXPECT_EQ(GetDeviceChannelMap(false), hostOutput);
    // A new block size is applied to the same device, so the host's maps must outlast it just as
    // they outlast the repeated selection.
    ASSERT_EQ(SetIOBlockSize(256), kNoError);
    EXPECT_EQ(GetDeviceChannelMap(false), hostOutput);

    // A device of another shape starts from identity maps.
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    // OUT-1 has two inputs and two outputs, so the host's channels 3, 7 and 6 would not exist on
    // it. Both maps go back to channels 0 and 1.
    EXPECT_EQ(GetDeviceChannelMap(true), zunmediatypes::CreateDefaultChannelMap(2));
    EXPECT_EQ(GetDeviceChannelMap(false), zunmediatypes::CreateDefaultChannelMap(2));
}

// The selection hands a device of the same shape the maps of the device before it.
TEST_F(PortsTest, ADeviceOfTheSameShapeTakesOverTheMaps)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    // Position 0 leads to device channel 1 and position 1 to channel 0. An identity map would read
    // differently, so a reset cannot go unnoticed.
    ChannelMap swapped;
    swapped.AddChannel(1);
    swapped.AddChannel(0);
    SetDeviceChannelMaps(ChannelMap(), swapped);
    EXPECT_EQ(GetDeviceChannelMap(false), swapped);
    // The failed start comes between setting the map and the selection that works, so the map has
    // to survive both steps.
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"BROKEN"), kDeviceFailedToStart);
    auto devices = Devices();
    // Index 2 is BROKEN in the fixture's list. Once its open result is changed and the list is
    // handed to the class again, the same selection succeeds.
    devices[2].openResult = kNoError;
    TestDeviceClass::SetDevices(devices);
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"BROKEN"), kNoError);
    EXPECT_EQ(GetDeviceChannelMap(false), swapped);
}

TEST_F(PortsTest, SilentChannelMapsOnANullDeviceAreNamedInvalid)
{
    ReleaseCurrentDevice();
    recorder.Clear();
    // The host may set maps without a real device. The change is still announced, with
    // kInvalidDeviceUID in place of a device's UID.
    SetDeviceChannelMaps(ChannelMap(), zunmediatypes::CreateDefaultChannelMap(2));
    ASSERT_FALSE(recorder.messages.empty());
    EXPECT_EQ(recorder.messages.front().name, kInvalidDeviceUID);
    manager->SetDeviceChannelMaps(ChannelMap(), zunmediatypes::CreateDefaultChannelMap(2), false);
    // The first call left three messages: begin, change and end. The call with false as its last
    // argument must add none, so the count stays at 3.
    EXPECT_EQ(recorder.messages.size(), 3u);
}

TEST_F(PortsTest, OtherThreadsReadPortsAndMapsWhileTheDeviceChanges)
{
    // Both variables are shared between the two threads, so they are atomic. The reader uses them
    // by reference and has to be joined before they go out of scope.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            for (const DevicePortPtr& port : GetPortList(false, true))
                (void)port->GetName();
            (void)GetPort(2, true);
            (void)GetDeviceChannelMap(false);
            (void)GetDefaultStereoOutputPortID();
            // Counts a whole round through the list, the single port, the map and the identifier,
            // not a single call.
            ++reads;
        }
    });
    for (int i = 0; i < 50; ++i) {
        // The two devices differ in their number of outputs, so each change replaces the ports by
        // a set of another size while the reader goes through them. The last round has i = 49,
        // which is odd, so OUT-8 is the device that remains.
        ASSERT_EQ(SelectDevice(kTestDeviceClassID, (i % 2) ? u"OUT-8" : u"OUT-1"), kNoError);
        // Setting a map rebuilds the ports once more for the same device, which gives the reader a
        // second kind of change to meet in each round.
        SetDeviceChannelMaps(ChannelMap(), zunmediatypes::CreateDefaultChannelMap(1));
    }
    // The loop above may end before the reader has had much time to run. Waiting for ten rounds
    // makes sure that it has really read before it is told to stop.
    while (reads.load() < 10)
        std::this_thread::yield();
    stop = true;
    reader.join();
    // Eight outputs give 15 ports although the last map has one channel, because the mono and pair
    // ports are made from the device's channels.
    EXPECT_EQ(GetPortList(false, true).size(), 1u + 8u + 1u + 4u + 1u);
}

} // namespace
