// The test device class itself: what the other test areas rely on it for.
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/errorcodes.h>

#include <zuncore/serialization/json.h>

#include <gtest/gtest.h>

#include <vector>

using namespace zunaudiodevice;
using zadtest::TestAudioDevice;
using zadtest::TestAudioDevicePtr;
using zadtest::TestDeviceClass;
using zadtest::TestDeviceClassConfig;
using zadtest::TestDeviceClassPtr;
namespace ser = zuncore::serialization;

namespace {

// Builds the test class directly, without a manager or an initialized library. The config is
// static and shared by all instances, so it is set before the class is made and reset after the
// class is gone.
class TestClassFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestDeviceClassConfig config;
        auto hidden = zadtest::MakeOutputConfig(u"HIDDEN", u"Hidden");
        hidden.listed = false;
        // The one device with several rates and block sizes, for the tests that pick among
        // settings. Its name contains a semicolon, which has to come back intact from the device
        // info.
        auto rates = zadtest::MakeDuplexConfig(u"RATES", u"Rates;Blocks");
        rates.availableSampleRates = {44100.0f, 48000.0f, 96000.0f};
        rates.availableIOBlockSizes = {128, 256, 1024};
        config.devices = {zadtest::MakeInputConfig(u"IN", u"Mic"), zadtest::MakeOutputConfig(u"OUT", u"Speakers"),
                          rates, hidden};
        TestDeviceClass::SetConfig(config);
        deviceClass.reset(new TestDeviceClass());
    }
    void TearDown() override
    {
        deviceClass.reset();
        TestDeviceClass::ResetConfig();
    }
    // A block size or rate of 0 asks for the device's own setting: Create(u"OUT") gives 512 and
    // 48000. The device is not started, and the result of CreateDevice is not looked at, so
    // callers judge by the returned pointer.
    AudioDevicePtr Create(const zuncore::UTF16String& uid, std::uint32_t block = 0, float rate = 0.0f)
    {
        AudioDeviceClass::CreateDeviceData data;
        data.deviceUID = uid;
        data.ioBlockSize = block;
        data.sampleRate = rate;
        data.startDevice = false;
        AudioDevicePtr device;
        deviceClass->CreateDevice(device, data);
        return device;
    }

    TestDeviceClassPtr deviceClass;
};

TEST_F(TestClassFixture, ListsWhatPassesTheFilterAndNeverTheUnlistedDevices)
{
    struct Case {
        InputOutputType filter;
        std::vector<zuncore::UTF16String> uids;
    };
    const Case cases[] = {
        {kAnyDevice, {u"IN", u"OUT", u"RATES"}},
        {kInputOnlyDevice, {u"IN"}},
        {kHasInputsDevice, {u"IN", u"RATES"}},
        {kOutputOnlyDevice, {u"OUT"}},
        {kHasOutputsDevice, {u"OUT", u"RATES"}},
    };
    // Each filter gets a fresh map, so entries of one pass cannot hide a gap in the next. HIDDEN
    // must appear in none of them, not even under kAnyDevice.
    for (const Case& c : cases) {
        DeviceInfoMap map;
        deviceClass->GetDeviceInfoMap(map, c.filter);
        std::vector<zuncore::UTF16String> uids;
        for (const auto& entry : map)
            uids.push_back(entry.first);
        EXPECT_EQ(uids, c.uids) << "filter " << c.filter;
    }
    DeviceInfo info;
    ASSERT_TRUE(deviceClass->GetDeviceInfo(u"RATES", info));
    EXPECT_EQ(info.name, u"Rates;Blocks");
    EXPECT_EQ(info.availableIOBlockSizes, (std::vector<std::uint32_t>{128, 256, 1024}));
    EXPECT_EQ(deviceClass->GetAvailableSampleRates(u"RATES"), info.availableSampleRates);
    EXPECT_FALSE(deviceClass->GetDeviceInfo(u"HIDDEN", info));
    EXPECT_FALSE(deviceClass->GetDeviceInfo(u"rates", info)) << "UIDs match exactly";

    float rate = 0.0f;
    EXPECT_EQ(deviceClass->GetDefaultSampleRate(u"OUT", &rate), kNoError);
    EXPECT_EQ(rate, 48000.0f);
    EXPECT_EQ(deviceClass->GetDefaultSampleRate(u"NONE", &rate), kUnknown);
    EXPECT_EQ(deviceClass->GetDefaultDeviceUID(true), u"IN") << "the first listed device with inputs";
    EXPECT_EQ(deviceClass->GetDefaultDeviceUID(false), u"OUT");
    EXPECT_EQ(deviceClass->GetDefaultDeviceName(false), u"Speakers");

    // The live class follows a config set after it was made: the default output moves from OUT to
    // RATES without a new instance, and its name moves along.
    TestDeviceClassConfig config = TestDeviceClass::GetConfig();
    config.defaultOutputUID = u"RATES";
    TestDeviceClass::SetConfig(config);
    EXPECT_EQ(deviceClass->GetDefaultDeviceUID(false), u"RATES");
    EXPECT_EQ(deviceClass->GetDefaultDeviceName(false), u"Rates;Blocks");
}

// Four devices are made in turn: at listed settings, at unlisted ones, at the device's own and
// from an unlisted device. All four count in createCount.
TEST_F(TestClassFixture, CreatesDevicesAtSupportedSettingsAndAppliesTheirListsOnOpen)
{
    AudioDevicePtr device = Create(u"RATES", 256, 96000.0f);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetIOBlockSize(), 256u);
    EXPECT_EQ(device->GetSampleRate(), 96000.0f);
    EXPECT_EQ(device->GetAvailableIOBlockSizes(), (std::vector<std::uint32_t>{128, 256, 1024}));
    EXPECT_EQ(device->GetAvailableSampleRates(), (std::vector<float>{44100.0f, 48000.0f, 96000.0f}));
    std::uint32_t minimal = 0, maximal = 0;
    device->GetIOBlockSizeLimits(&minimal, &maximal);
    EXPECT_EQ(minimal, 128u);
    EXPECT_EQ(maximal, 1024u);
    EXPECT_EQ(deviceClass->GetLastCreate().ioBlockSize, 256u);

    // 300 lies between 256 and 1024 and becomes 1024, the next size up, although 256 is nearer.
    // 22050 lies below the whole list and becomes its lowest rate, 44100.
    AudioDevicePtr unsupported = Create(u"RATES", 300, 22050.0f);
    EXPECT_EQ(unsupported->GetIOBlockSize(), 1024u) << "the pickers' choice";
    EXPECT_EQ(unsupported->GetSampleRate(), 44100.0f);

    AudioDevicePtr own = Create(u"OUT");
    EXPECT_EQ(own->GetIOBlockSize(), 512u);
    EXPECT_EQ(own->GetSampleRate(), 48000.0f);
    EXPECT_TRUE(Create(u"HIDDEN")) << "unlisted devices can still be made";
    EXPECT_EQ(deviceClass->createCount, 4);
}

TEST_F(TestClassFixture, KeepsTrackOfTheLiveDevicesItMade)
{
    // Made without the class, so it must not show up among the live devices even though it exists
    // for the whole test.
    const TestAudioDevicePtr own(new TestAudioDevice({}));
    AudioDevicePtr a = Create(u"OUT");
    AudioDevicePtr b = Create(u"IN");
    auto live = TestDeviceClass::GetLiveDevices();
    ASSERT_EQ(live.size(), 2u) << "not the device the test made itself";
    EXPECT_EQ(live[0].get(), a.get());
    EXPECT_EQ(TestDeviceClass::FindLiveDevice(u"IN").get(), b.get());
    // The list holds references of its own. Without clearing it, the OUT device would outlive
    // a.reset() and still be found below.
    live.clear();
    a.reset();
    EXPECT_FALSE(TestDeviceClass::FindLiveDevice(u"OUT"));
    EXPECT_EQ(TestDeviceClass::GetLiveDevices().size(), 1u);
}

// Passes prefs from one instance to another, then feeds the second one input it must reject or
// repair. ReadPrefs returns false when there is nothing of its own to read and true once a member
// of its own is there, even a bad one.
TEST_F(TestClassFixture, JsonPrefsRoundTripAndBadMembersNeverThrow)
{
    // Without a manager there is no current device: the defaults are written.
    ser::Variant written = deviceClass->WritePrefs();
    ASSERT_TRUE(written.IsObject());
    EXPECT_EQ(ser::GetVariantInObject(written, zadtest::kTestPrefsOutputDeviceUID).GetString(), u"OUT");
    EXPECT_EQ(ser::GetVariantInObject(written, zadtest::kTestPrefsSampleRate).GetDouble(), 44100.0);
    EXPECT_FALSE(ser::GetVariantInObject(written, zadtest::kTestPrefsMasterDevice).GetBool());

    TestDeviceClassPtr other(new TestDeviceClass());
    EXPECT_TRUE(other->ReadPrefs(written));
    EXPECT_EQ(other->GetPrefs().outputDeviceName, u"Speakers");
    EXPECT_EQ(other->GetPrefs().inputDeviceUID, u"IN");

    EXPECT_FALSE(other->ReadPrefs(ser::Variant()));
    // An object whose only key belongs to another device class is turned down just like a null
    // value.
    EXPECT_FALSE(other->ReadPrefs(ser::JSONParse(u"{\"qob.io.audio.mme.inputdeviceuid\":\"X\"}")));

    // Four members, each wrong in its own way: an empty UID, a number for a UID, a string for a
    // flag and a negative rate. The rate of -48000 ends as the default 44100.
    const ser::Variant bad = ser::JSONParse(
        u"{\"qob.io.audio.test.inputdeviceuid\":\"\",\"qob.io.audio.test.outputdeviceuid\":7,"
        u"\"qob.io.audio.test.masterdevice\":\"yes\",\"qob.io.audio.test.samplerate\":-48000}");
    EXPECT_NO_THROW(EXPECT_TRUE(other->ReadPrefs(bad)));
    EXPECT_EQ(other->GetPrefs().inputDeviceUID, u"IN") << "an empty UID becomes the default";
    EXPECT_EQ(other->GetPrefs().outputDeviceUID, u"OUT") << "a member of the wrong type is passed over";
    EXPECT_EQ(other->GetPrefs().sampleRate, 44100.0f);
    // Rejected reads count too: the good object, the null value, the foreign key and the bad
    // members make four.
    EXPECT_EQ(other->readPrefsCount, 4);

    TestDeviceClassConfig config = TestDeviceClass::GetConfig();
    config.writesPrefs = false;
    TestDeviceClass::SetConfig(config);
    // Null and not an empty object, so a caller can tell that this class wrote no prefs at all.
    EXPECT_TRUE(deviceClass->WritePrefs().IsNull());
}

// The value type has to fit the property: block size answers to int and refuses bool with its own
// error. A property the class does not handle gives kParameterOutOfRange instead, even with a
// usable type. Sharing is set for the rate alone and must not spill over to the block size.
TEST_F(TestClassFixture, PropertyInfoFollowsTheConfig)
{
    TestDeviceClassConfig config = TestDeviceClass::GetConfig();
    config.sampleRateShared = true;
    config.defaultIOBlockSize = 1024;
    TestDeviceClass::SetConfig(config);
    AudioDevicePropertyInfoValues<float> rate;
    EXPECT_EQ(deviceClass->GetPropertyInfo(kPropertySampleRate, &rate), kNoError);
    EXPECT_TRUE(rate.shared);
    AudioDevicePropertyInfoValues<int> block;
    EXPECT_EQ(deviceClass->GetPropertyInfo(kPropertyIOBlockSize, &block), kNoError);
    EXPECT_FALSE(block.shared);
    EXPECT_TRUE(block.hasDefaultValue);
    EXPECT_EQ(block.defaultValue, 1024);
    AudioDevicePropertyInfoValues<bool> wrongType;
    EXPECT_EQ(deviceClass->GetPropertyInfo(kPropertyIOBlockSize, &wrongType), kNoDevicePropertyInfoValuesError);
    EXPECT_EQ(deviceClass->GetPropertyInfo(kPropertyLatencyInMilliseconds, &block), kParameterOutOfRange);
}

TEST_F(TestClassFixture, DeviceThreadRunsBlocksUntilStopped)
{
    AudioDevicePtr device = Create(u"OUT");
    TestAudioDevicePtr test(dynamic_cast<TestAudioDevice*>(device.get()));
    // Atomic because the callback counts on the device thread while the test reads the value here.
    // It is declared before the thread object, so it outlives the thread that runs the callback.
    std::atomic<int> produced{0};
    test->SetIOCallback([&](std::uint64_t, bool, bool) { ++produced; });
    test->Start();
    zadtest::TestDeviceThread thread(test);
    EXPECT_TRUE(thread.WaitForBlocks(5));
    thread.Stop();
    // Read after Stop(), when the count no longer moves. It can be above 5, since the thread may
    // run more blocks between the end of the wait and the stop.
    const auto blocks = thread.GetBlocksRun();
    EXPECT_GE(blocks, 5u);
    EXPECT_GT(produced.load(), 0);
    // A second stop must do nothing, so the count has to stay the same.
    thread.Stop();
    EXPECT_EQ(thread.GetBlocksRun(), blocks);
}

} // namespace
