// The null device's forms and identity: the plain device, the substitute of a real device and of a
// substitute, recorded group-change choices, and the class 'null'.
#include "classes/nullaudiodevice.h"
#include "classes/stackeddeviceaccess.h"
#include "support/testaudiodevice.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicestream.h>
#include <zunaudiodevice/limits.h>

#include <zuncore/threads/executor.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace zunaudiodevice;
using zadtest::TestAudioDevice;
using zadtest::TestAudioDevicePtr;

namespace {

// Checks what a NullAudioDevice answers for each way it can come about: built plain, built from
// another device, given an identity by SetSubstituteIdentity, or made by its class. A substitute
// takes over format, channels, streams and callback, and marks nonempty names with the suffix
// below. The fixture routes ticks to an executor that drops them, so a started device processes
// just the block that Start runs itself. RealDevice and FakeStackedDevice are the sources to copy
// from, one with a single class and one with a separate member class.
constexpr std::uint32_t kAsio = MakeClassIdentifier('a', 's', 'i', 'o');
const zuncore::UTF16String kSuffix = u" (Not working)";

// Swallows the ticks of started devices: these tests look at identity, not at timing.
class DiscardingExecutor : public zuncore::threads::Executor {
protected:
    // Each tick has to post the next one, so dropping the first post ends the chain and no block
    // runs behind a test's back.
    void DoPost(const zuncore::threads::Task&, unsigned) override {}
};

class NullDeviceForms : public ::testing::Test {
protected:
    // The tick executor is static state of NullAudioDevice, which is why TearDown has to clear it
    // again for the tests that follow.
    void SetUp() override { NullAudioDevice::SetTickExecutorForTesting(boost::make_shared<DiscardingExecutor>()); }
    void TearDown() override { NullAudioDevice::SetTickExecutorForTesting({}); }
};

zunmediatypes::ChannelMap MapOf(std::initializer_list<int> channels)
{
    zunmediatypes::ChannelMap map;
    for (int c : channels)
        map.AddChannel(c, {});
    return map;
}

// An opened 'asio' device of 4 inputs and 8 outputs at 96000 Hz and 256 frames, with a stream, a
// callback, channel maps and lists of its own.
struct RealDevice {
    // The format differs from that of a plain null device in each value (96000 against 48000 Hz,
    // 256 against 2048 frames, 8 against 2 outputs), so a substitute that fell back on its
    // defaults would be noticed.
    RealDevice()
    {
        TestAudioDevice::Config config;
        config.uid = u"ASIO-UID-1";
        config.name = u"Fireface";
        config.classID = kAsio;
        config.inputs = 4;
        config.outputs = 8;
        config.sampleRate = 96000.0f;
        config.blockSize = 256;
        device = zadtest::MakeOpenTestDevice(config);
        // 300 differs from the block size of 256, so a copied latency can be told from one derived
        // from the block size.
        device->SetLatency(false, 300);
        device->SetAvailableIOBlockSizes(64, 1024);
        device->SetAvailableIOBlockSizeList({64, 256, 1024});
        device->SetAvailableSampleRates({48000.0f, 96000.0f});
        device->SetChannelMaps(MapOf({2, 3}), MapOf({4, 5, 6}));
        // The lambda keeps a pointer to this object, and a substitute takes the callback over. The
        // RealDevice must therefore stay in place and outlive any call; the tests declare it
        // before the substitute, which is then destroyed first.
        device->SetIOCallback([this](std::uint64_t, bool, bool) { ++callbacks; });
        // Output channels 0 and 1 give this stream two rings, the number that the release test
        // expects.
        stream = device->CreateStream(false, MapOf({0, 1}), 0.0f);
    }
    TestAudioDevicePtr device;
    AudioDeviceStreamPtr stream;
    int callbacks = 0;
};

TEST_F(NullDeviceForms, PlainDeviceIsA48000Hz2048FrameStereoOutputOfClassNull)
{
    NullAudioDevicePtr device(new NullAudioDevice(true));
    // The identifier packs four characters with the first in the highest byte: 'n' is 0x6E, 'u'
    // 0x75 and 'l' 0x6C, which gives 0x6E756C6C.
    EXPECT_EQ(kNullDeviceClassIdentifier, 0x6E756C6Cu);
    EXPECT_EQ(device->GetClassID(), kNullDeviceClassIdentifier);
    EXPECT_EQ(device->GetSubstitutedClassID(), 0u);
    EXPECT_EQ(device->GetDeviceClassID(false), 0u);
    // A plain null device answers true here although it has no substituted class; the substitute
    // of an ordinary device answers false.
    EXPECT_TRUE(device->GetUseSubstitutedClass());
    EXPECT_EQ(device->GetSampleRate(), 48000.0f);
    EXPECT_EQ(device->GetIOBlockSize(), 2048u);
    EXPECT_EQ(device->GetLatency(false), 2048u);
    EXPECT_EQ(device->GetNumberOfChannels(true), 0u);
    EXPECT_EQ(device->GetNumberOfChannels(false), 2u);
    EXPECT_FALSE(device->IsAlive());
    EXPECT_FALSE(device->IsRunning(false));
    // With no real device to copy a list from, the sizes cover the library's whole permitted
    // range.
    EXPECT_EQ(device->GetAvailableIOBlockSizes(),
              BuildIOBlockSizeList(GetMinimalIOBlocksize(), GetMaximalIOBlocksize()));
    EXPECT_TRUE(device->GetDeviceName(false).empty());
    EXPECT_TRUE(device->GetDeviceUID(false).empty());
    EXPECT_EQ(device->Open(), ErrorCode(0));
    EXPECT_EQ(device->Close(), ErrorCode(0));

    // The block-size setter keeps the output latency in step while there are outputs.
    EXPECT_EQ(device->SetIOBlockSize(512), ErrorCode(0));
    EXPECT_EQ(device->GetLatency(false), 512u);
}

TEST_F(NullDeviceForms, SubstituteKeepsTheConfigurationStreamsAndCallbackOfTheDevice)
{
    RealDevice real;
    // Passing a device pointer selects the constructor that copies from a device, where the bool
    // constructor makes a plain one.
    NullAudioDevicePtr substitute(new NullAudioDevice(AudioDevicePtr(real.device)));

    EXPECT_EQ(substitute->GetSampleRate(), 96000.0f);
    EXPECT_EQ(substitute->GetIOBlockSize(), 256u);
    EXPECT_EQ(substitute->GetLatency(false), 300u);
    EXPECT_EQ(substitute->GetAvailableIOBlockSizes(), (std::vector<std::uint32_t>{64, 256, 1024}));
    std::uint32_t minimal = 0, maximal = 0;
    substitute->GetIOBlockSizeLimits(&minimal, &maximal);
    EXPECT_EQ(minimal, 64u);
    EXPECT_EQ(maximal, 1024u);
    EXPECT_EQ(substitute->GetAvailableSampleRates(), (std::vector<float>{48000.0f, 96000.0f}));
    EXPECT_EQ(substitute->GetNumberOfChannels(true), 4u);
    EXPECT_EQ(substitute->GetNumberOfChannels(false), 8u);
    EXPECT_EQ(substitute->GetChannelMap(true), MapOf({2, 3}));
    EXPECT_EQ(substitute->GetChannelMap(false), MapOf({4, 5, 6}));
    std::vector<zuncore::UTF16String> realNames, names;
    real.device->GetChannelNames(false, realNames);
    substitute->GetChannelNames(false, names);
    EXPECT_EQ(names, realNames);
    // Guards the comparison above against passing because both lists are empty.
    EXPECT_EQ(names.size(), 8u);

    // The host's stream is held by the substitute and outlives the real device.
    EXPECT_EQ(substitute->GetNumberOfStreams(), 1u);
    IOCallback callback = substitute->GetIOCallback();
    ASSERT_FALSE(callback.empty());
    // Calling the copy held by the substitute reaches the host's own counter, so the callback
    // itself was taken over and not just its presence.
    callback(1, false, true);
    EXPECT_EQ(real.callbacks, 1);
    // The raw pointer adds no reference. After the two resets below, the substitute is what keeps
    // the stream alive for the last check.
    AudioDeviceStream* stream = real.stream.get();
    real.stream.reset();
    real.device.reset();
    EXPECT_EQ(substitute->GetNumberOfStreams(), 1u);
    EXPECT_EQ(stream->GetChannelMap(), MapOf({0, 1}));
}

// The real device may still be alive (another thread holds it) and run the host's stream: what the
// substitute does with the streams it holds never reaches the rings, which stay the real device's.
TEST_F(NullDeviceForms, ReleasingAHeldStreamOnTheSubstituteLeavesItsRingsToTheRealDevice)
{
    // Each way of releasing gets a fresh device and stream, since the end of a pass gives the
    // rings back.
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "ReleaseAllStreams" : "ReleaseStream");
        RealDevice real;
        const auto* host = dynamic_cast<AudioDeviceChannelMapStream*>(real.stream.get());
        ASSERT_NE(host, nullptr);
        // A copy taken before any release, so the later checks compare against the original rings
        // and can still ask them for users once the device has emptied its slots.
        const AudioDeviceChannelMapStream::PhysicalStreams rings = host->GetPhysicalStreams();
        ASSERT_EQ(rings.size(), 2u);
        NullAudioDevicePtr substitute(new NullAudioDevice(AudioDevicePtr(real.device)));
        ASSERT_EQ(substitute->GetNumberOfStreams(), 1u);

        if (all)
            substitute->ReleaseAllStreams();
        else
            substitute->ReleaseStream(real.stream);
        EXPECT_EQ(substitute->GetNumberOfStreams(), 0u);
        EXPECT_EQ(host->GetPhysicalStreams(), rings) << "the stream still maps the real device's rings";
        for (std::size_t c = 0; c < rings.size(); ++c) {
            // Index c serves both lists because the stream maps output channels 0 and 1 in that
            // order.
            EXPECT_EQ(real.device->Rings(false)[c], rings[c]);
            EXPECT_TRUE(rings[c]->HasHostUsers());
        }

        // The real device gives them back as always.
        real.device->ReleaseStream(real.stream);
        EXPECT_EQ(real.device->GetNumberOfStreams(), 0u);
        for (std::size_t c = 0; c < rings.size(); ++c) {
            EXPECT_FALSE(real.device->Rings(false)[c]) << "channel " << c;
            EXPECT_FALSE(rings[c]->HasHostUsers());
        }
    }
}

TEST_F(NullDeviceForms, SubstituteAnswersTheIdentityOfTheDeviceWithTheNotWorkingSuffix)
{
    RealDevice real;
    NullAudioDevicePtr substitute(new NullAudioDevice(AudioDevicePtr(real.device)));
    EXPECT_EQ(substitute->GetDeviceName(false), u"Fireface" + kSuffix);
    EXPECT_EQ(substitute->GetDeviceName(true), u"") << "an empty input name gets no suffix";
    EXPECT_EQ(substitute->GetClassID(), kAsio);
    EXPECT_EQ(substitute->GetDeviceUID(false), u"ASIO-UID-1");
    EXPECT_EQ(substitute->GetDeviceUID(true), u"");
    // The output is the master here because IsInputMaster is false, so the master UID equals the
    // output UID.
    EXPECT_EQ(substitute->GetMasterDeviceUID(), u"ASIO-UID-1");
    EXPECT_FALSE(substitute->IsInputMaster());
    EXPECT_FALSE(substitute->IsAlive());
    // Zero because the real device is no stacked device and so has no member class to report.
    EXPECT_EQ(substitute->GetSubstitutedClassID(), 0u);
    EXPECT_FALSE(substitute->GetUseSubstitutedClass()) << "a plain device is reopened through its own class";
    EXPECT_TRUE(substitute->UsesTimer());
    EXPECT_FALSE(substitute->IsRunning(false)) << "not started";

    // The substitute of the substitute: the same identity, no second suffix.
    AudioDevicePtr second = NullAudioDeviceClass::CreateSubstituteDevice(AudioDevicePtr(substitute));
    auto* again = dynamic_cast<NullAudioDevice*>(second.get());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetDeviceName(false), u"Fireface" + kSuffix);
    EXPECT_EQ(again->GetClassID(), kAsio);
    EXPECT_EQ(again->GetDeviceUID(false), u"ASIO-UID-1");
    EXPECT_FALSE(again->GetUseSubstitutedClass());
    EXPECT_EQ(again->GetSampleRate(), 96000.0f);
    EXPECT_EQ(again->GetNumberOfChannels(false), 8u);
    EXPECT_EQ(again->GetNumberOfStreams(), 1u);
    EXPECT_FALSE(again->IsRunning(false));
}

TEST_F(NullDeviceForms, StartingASubstituteOfAnEightOutputDeviceReportsTwoOutputs)
{
    RealDevice real;
    NullAudioDevicePtr substitute(new NullAudioDevice(AudioDevicePtr(real.device)));
    EXPECT_EQ(substitute->Start(), ErrorCode(0));
    EXPECT_TRUE(substitute->IsRunning(false));
    // Eight outputs were reported before Start. Only the output count drops to two; the four
    // inputs stay.
    EXPECT_EQ(substitute->GetNumberOfChannels(false), 2u);
    EXPECT_EQ(substitute->GetNumberOfChannels(true), 4u);
    // The callback can only have run inside Start, on this thread, because the executor drops the
    // posted tick.
    EXPECT_GE(real.callbacks, 1) << "the first block ran the host's callback";
    substitute->Stop();
    EXPECT_EQ(substitute->GetNumberOfChannels(false), 2u) << "from then on";
}

TEST_F(NullDeviceForms, SubstituteOfASubstituteCarriesTheInputSideAndTheStackedChoice)
{
    RealDevice real;
    NullAudioDevicePtr first(new NullAudioDevice(AudioDevicePtr(real.device)));
    const std::uint32_t member = MakeClassIdentifier('w', 'a', 's', 'p');
    // Overwrites the identity copied from the 'asio' device, so the second substitute must copy
    // the recorded values and cannot get them from the real device.
    first->SetSubstituteIdentity(MakeClassIdentifier('m', 'u', 'l', 't'), member, u"IN-1", u"OUT-1", true, u"Mic",
                                 u"Speakers");
    // Set separately because the identity call takes no such argument, and a substitute of an
    // ordinary device starts with false.
    first->SetUseSubstitutedClass(true);

    NullAudioDevicePtr second(new NullAudioDevice(AudioDevicePtr(first)));
    EXPECT_EQ(second->GetClassID(), MakeClassIdentifier('m', 'u', 'l', 't'));
    EXPECT_EQ(second->GetSubstitutedClassID(), member);
    EXPECT_EQ(second->GetDeviceClassID(true), member);
    EXPECT_EQ(second->GetDeviceClassID(false), member);
    EXPECT_EQ(second->GetDeviceUID(true), u"IN-1");
    EXPECT_EQ(second->GetDeviceUID(false), u"OUT-1");
    // The first substitute already answers this name with the suffix, and copying it adds no
    // second one.
    EXPECT_EQ(second->GetDeviceName(true), u"Mic" + kSuffix);
    EXPECT_EQ(second->GetDeviceName(false), u"Speakers" + kSuffix);
    EXPECT_EQ(second->GetMasterDeviceUID(), u"IN-1");
    EXPECT_TRUE(second->IsInputMaster());
    EXPECT_TRUE(second->GetUseSubstitutedClass());
}

// Stands in for a stacked device: class 'mult', members of class 'wasp', per-direction identity.
class FakeStackedDevice : public TestAudioDevice, public StackedDeviceAccess {
public:
    // The output UID goes into the base class's configuration, which answers for the output
    // direction; the input UID is kept here. The device is opened at once so that tests can
    // substitute it directly.
    FakeStackedDevice(zuncore::UTF16String inputUID, zuncore::UTF16String outputUID)
        : TestAudioDevice(MakeConfig(outputUID)), mInputUID(std::move(inputUID))
    {
        Open();
    }
    // There is no member to ask, so a substitute has to take the identity from the other answers
    // of this class.
    AudioDevicePtr GetMemberDevice(bool) const override { return nullptr; }
    std::uint32_t GetMemberClassID() const override { return kWasapi; }
    zuncore::UTF16String GetDeviceUID(bool isInput) const override
    {
        return isInput ? mInputUID : TestAudioDevice::GetDeviceUID(false);
    }
    zuncore::UTF16String GetDeviceName(bool isInput) const override { return isInput ? u"Mic" : u"Speakers"; }
    // Has to agree with IsInputMaster: with the input as master, the master UID is the input's.
    zuncore::UTF16String GetMasterDeviceUID() const override { return mInputUID; }
    bool IsInputMaster() const override { return true; }

    static constexpr std::uint32_t kWasapi = MakeClassIdentifier('w', 'a', 's', 'p');

private:
    // Static because its result is the base class's constructor argument, needed before the
    // members of this class exist.
    static Config MakeConfig(const zuncore::UTF16String& outputUID)
    {
        Config config;
        config.uid = outputUID;
        config.classID = MakeClassIdentifier('m', 'u', 'l', 't');
        return config;
    }
    zuncore::UTF16String mInputUID;
};

TEST_F(NullDeviceForms, SubstituteOfAStackedDeviceAnswersTheStackedClassAndItsMemberClass)
{
    AudioDevicePtr stacked(new FakeStackedDevice(u"IN-1", u"OUT-1"));
    NullAudioDevicePtr substitute(new NullAudioDevice(stacked));
    // The fake builds its class identifier from 'mult', so this also ties those four characters to
    // the library's constant.
    EXPECT_EQ(substitute->GetClassID(), kMultiDeviceClassIdentifier);
    EXPECT_EQ(substitute->GetSubstitutedClassID(), FakeStackedDevice::kWasapi);
    EXPECT_EQ(substitute->GetDeviceClassID(true), FakeStackedDevice::kWasapi);
    EXPECT_EQ(substitute->GetDeviceClassID(false), FakeStackedDevice::kWasapi);
    // True for a stacked source, where the substitute of the 'asio' device answers false.
    EXPECT_TRUE(substitute->GetUseSubstitutedClass());
    EXPECT_EQ(substitute->GetDeviceUID(true), u"IN-1");
    EXPECT_EQ(substitute->GetDeviceUID(false), u"OUT-1");
    EXPECT_EQ(substitute->GetDeviceName(true), u"Mic" + kSuffix);
    EXPECT_EQ(substitute->GetDeviceName(false), u"Speakers" + kSuffix);
    EXPECT_EQ(substitute->GetMasterDeviceUID(), u"IN-1");
    EXPECT_TRUE(substitute->IsInputMaster());

    // One device for both directions: the input side is named after the output side.
    AudioDevicePtr duplex(new FakeStackedDevice(u"DUPLEX", u"DUPLEX"));
    NullAudioDevicePtr duplexSubstitute(new NullAudioDevice(duplex));
    // The fake still calls its input "Mic", but both UIDs are "DUPLEX", and equal UIDs make the
    // substitute use the output name.
    EXPECT_EQ(duplexSubstitute->GetDeviceName(true), u"Speakers" + kSuffix);
}

TEST_F(NullDeviceForms, SetSubstituteIdentityRecordsTheChoiceOfAGroupChange)
{
    struct Case {
        std::uint32_t classID;
        bool inputIsMaster;
        zuncore::UTF16String outputName;
        zuncore::UTF16String expectedMaster;
        zuncore::UTF16String expectedOutputName;
    };
    // The rows cover the choice of master and the suffix rule. "Out" becomes "Out (Not working)",
    // but a name that holds the suffix anywhere, as "Out (Not working) B" does in the middle,
    // stays as it is. So do names under the class 'null' and empty names.
    const Case cases[] = {
        {kAsio, false, u"Out", u"OUT", u"Out" + kSuffix},
        {kAsio, true, u"Out", u"IN", u"Out" + kSuffix},
        {kAsio, false, u"Out (Not working) B", u"OUT", u"Out (Not working) B"},
        {kNullDeviceClassIdentifier, false, u"Out", u"OUT", u"Out"},
        {kAsio, false, u"", u"OUT", u""},
    };
    for (const Case& c : cases) {
        // A new device for each row, so no answer can be left over from the row before.
        NullAudioDevicePtr device(new NullAudioDevice(true));
        // 7 is an arbitrary class value that must come back unchanged, also when the main class is
        // 'null'.
        device->SetSubstituteIdentity(c.classID, 7, u"IN", u"OUT", c.inputIsMaster, u"In", c.outputName);
        EXPECT_EQ(device->GetClassID(), c.classID);
        EXPECT_EQ(device->GetSubstitutedClassID(), 7u);
        EXPECT_EQ(device->GetDeviceUID(true), u"IN");
        EXPECT_EQ(device->GetDeviceUID(false), u"OUT");
        EXPECT_EQ(device->IsInputMaster(), c.inputIsMaster);
        EXPECT_EQ(device->GetMasterDeviceUID(), c.expectedMaster);
        EXPECT_EQ(device->GetDeviceName(false), c.expectedOutputName);
        // The input name is "In" in each row, so the class alone decides: "In" for 'null',
        // otherwise "In (Not working)".
        const auto expectedInput = c.classID == kNullDeviceClassIdentifier ? u"In" : u"In" + kSuffix;
        EXPECT_EQ(device->GetDeviceName(true), expectedInput);
    }
}

TEST_F(NullDeviceForms, NullClassListsNothingAndMakesPlainTimedDevices)
{
    AudioDeviceClassPtr nullClass(new NullAudioDeviceClass());
    EXPECT_EQ(nullClass->GetClassID(), kNullDeviceClassIdentifier);
    EXPECT_EQ(nullClass->GetClassName(), u"Null Device");
    EXPECT_FALSE(nullClass->IsDefault());
    EXPECT_FALSE(nullClass->OffersNoInputDevice());

    DeviceInfoMap map;
    // An entry put in beforehand tells adding nothing apart from clearing the map.
    map[u"KEEP"] = DeviceInfo();
    nullClass->GetDeviceInfoMap(map, kAnyDevice);
    EXPECT_EQ(map.size(), 1u) << "adds nothing";

    for (bool start : {false, true}) {
        // UID, rate and block size all differ from the plain device's values, so the checks below
        // show that they are ignored. Of the fields set here, only startDevice has an effect.
        AudioDeviceClass::CreateDeviceData data;
        data.deviceUID = u"whatever";
        data.sampleRate = 44100.0f;
        data.ioBlockSize = 64;
        data.startDevice = start;
        AudioDevicePtr device;
        nullClass->CreateDevice(device, data);
        auto* created = dynamic_cast<NullAudioDevice*>(device.get());
        ASSERT_NE(created, nullptr);
        EXPECT_TRUE(created->UsesTimer());
        EXPECT_EQ(created->GetSampleRate(), 48000.0f) << "whatever the data say";
        EXPECT_EQ(created->GetIOBlockSize(), 2048u);
        EXPECT_EQ(created->IsRunning(false), start);
        // Called in both passes, so also on the device that was never started.
        created->Stop();
    }
}

TEST(NullDeviceClassRegistration, TheRegistryHoldsANonDefaultCreatorOfTheNullClass)
{
    // The loop goes through the whole registry instead of ending at the first match, so a second
    // registration of the class would be noticed too.
    int found = 0;
    auto& registry = AudioDeviceClassRegistry::GetInstance();
    for (auto it = registry.Begin(); it != registry.End(); ++it) {
        AudioDeviceClassPtr created = (*it)->Create();
        // The pointer is tested first because the loop calls creators of other classes too and
        // does not rely on each of them returning an object.
        if (created && created->GetClassID() == kNullDeviceClassIdentifier) {
            ++found;
            EXPECT_FALSE(created->IsDefault());
        }
    }
    EXPECT_EQ(found, 1);
}

} // namespace
