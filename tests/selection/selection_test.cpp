// Selecting single devices: the results and messages of every path, what carries over to the next
// device, selections inside a group change, release, the default device and the class queries.
#include "selectiontestutil.h"

#include <zuncore/debug/trace.h>

#include <algorithm>
#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class SelectDeviceTest : public SelectionFixture {};

// One selection and the result it must give. The name becomes the suffix of the generated test.
struct SelectCase {
    const char* name;
    std::uint32_t classId;
    const char16_t* uid;
    ErrorCode expected;
};

class SelectDeviceResultTest : public SelectDeviceTest, public ::testing::WithParamInterface<SelectCase> {};

// Starting from a working device, every failed selection leaves the substitute of that device.
TEST_P(SelectDeviceResultTest, FailuresLeaveTheSubstituteOfTheOldDevice)
{
    const SelectCase& c = GetParam();
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    // Drops the messages of the first selection, so that only those of the second are compared
    // below.
    recorder.Clear();

    EXPECT_EQ(SelectDevice(c.classId, c.uid), c.expected);

    if (c.expected == kNoError) {
        EXPECT_FALSE(CurrentIsNullDevice());
        EXPECT_EQ(CurrentUID(), c.uid);
        // A success sends a change between the brackets and ends with 1. A failure sends no change
        // and ends with 0.
        EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kNewDeviceSelected),
                                                         Change(MessageType::kNewDeviceSelected, 0),
                                                         End(MessageType::kNewDeviceSelected, 1)}));
    } else {
        // The substitute keeps the identity of the device that was replaced, not of the one asked
        // for: after asking for BROKEN the current UID is still OUT-1.
        EXPECT_TRUE(CurrentIsNullDevice());
        EXPECT_EQ(CurrentUID(), u"OUT-1");
        EXPECT_EQ(Current()->GetDeviceName(false), u"Speakers (Not working)");
        EXPECT_FALSE(IsAudioDeviceWorking(false));
        EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kNewDeviceSelected),
                                                         End(MessageType::kNewDeviceSelected, 0)}));
    }
    // The test holds no pointer to the replaced device, and no wait for other holders is counted.
    EXPECT_EQ(releaseWaits, 0u);
}

// An unknown class and an unknown UID give the same error, while a device that exists but cannot
// open gives kDeviceFailedToStart. Selecting OUT-1 again must succeed, and only the null device
// check tells that row from a failure, since the UID is OUT-1 in both outcomes.
INSTANTIATE_TEST_SUITE_P(
    Results, SelectDeviceResultTest,
    ::testing::Values(SelectCase{"another_device", kTestDeviceClassID, u"OUT-2", kNoError},
                      SelectCase{"the_same_device", kTestDeviceClassID, u"OUT-1", kNoError},
                      SelectCase{"unknown_class", kNoSuchClassID, u"OUT-2", kDeviceFailedToOpen},
                      SelectCase{"no_device_for_the_uid", kTestDeviceClassID, u"NOWHERE", kDeviceFailedToOpen},
                      SelectCase{"open_fails", kTestDeviceClassID, u"BROKEN", kDeviceFailedToStart}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelectDeviceTest, AnEmptyUIDIsRefusedBeforeAnythingIsSent)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    // Kept so that the object itself can be compared. An equal UID would not show whether the
    // device had been closed and made again.
    const AudioDevicePtr before = Current();
    recorder.Clear();

    EXPECT_EQ(SelectDevice(kTestDeviceClassID, u""), kDeviceUIDInvalid);
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_EQ(Current(), before);
    EXPECT_TRUE(IsAudioDeviceWorking(false));
}

TEST_F(SelectDeviceTest, TheNewDeviceStartsWithNoDropouts)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    const TestAudioDevicePtr device = TestAudioDevice::FindLiveDevice(u"OUT-1");
    ASSERT_TRUE(device);
    // Two dropouts are reported on the old device, so a count that survived the change would show
    // up as 2 below.
    device->SendDropout();
    device->SendDropout();
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    EXPECT_EQ(GetDropoutCount(), 0);
    EXPECT_TRUE(Current()->IsRunning(false));
}

TEST_F(SelectDeviceTest, AReleasedDeviceIsClosedAndItsSubstituteKeepsItsIdentity)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    ReleaseCurrentDevice();
    EXPECT_TRUE(CurrentIsNullDevice());
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    // The UID alone cannot prove the close, because the substitute also answers OUT-1. The lookup
    // of live test devices can.
    EXPECT_FALSE(TestAudioDevice::FindLiveDevice(u"OUT-1"));
    const AudioDevicePtr substitute = Current();
    // Releasing a null device must change nothing: the same substitute object stays current.
    ReleaseCurrentDevice(); // already a null device
    EXPECT_EQ(Current(), substitute);
    EXPECT_EQ(releaseWaits, 0u);
}

// ---------------------------------------------------------------------------------------------
// What the next device is created with

struct CarryCase {
    const char* name;
    bool rateShared;
    bool blockShared;
    bool keepRate;
    std::uint32_t block;
    float rate;
};

class CarryOverTest : public SelectDeviceTest, public ::testing::WithParamInterface<CarryCase> {
protected:
    // Takes the sharing flags from the current row, so each row runs against a class set up for
    // it.
    void Configure(TestDeviceClassConfig& config) const override
    {
        config.sampleRateShared = GetParam().rateShared;
        config.ioBlockSizeShared = GetParam().blockShared;
    }
};

TEST_P(CarryOverTest, SharedPropertiesLetTheClassChoose)
{
    const CarryCase& c = GetParam();
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    // The expected values in the table rest on these two settings of OUT-1.
    ASSERT_EQ(Current()->GetIOBlockSize(), 512u);
    ASSERT_EQ(Current()->GetSampleRate(), 44100.0f);

    // Neither start value occurs in the table, so a result that was never written cannot pass, not
    // even where 0 is expected.
    unsigned block = 1;
    float rate = 1.0f;
    manager->GetIOSettingsToCarryOver(block, rate, c.keepRate);
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(rate, c.rate);
}

// Each shared property turns its own value into 0 and leaves the other alone. Keeping the rate
// overrides sharing: with a shared rate the result is 0 when keepRate is false and 44100 when it
// is true.
INSTANTIATE_TEST_SUITE_P(Records, CarryOverTest,
                         ::testing::Values(CarryCase{"nothing_shared", false, false, false, 512, 44100.0f},
                                           CarryCase{"rate_shared", true, false, false, 512, 0.0f},
                                           CarryCase{"rate_shared_but_kept", true, false, true, 512, 44100.0f},
                                           CarryCase{"block_shared", false, true, false, 0, 44100.0f},
                                           CarryCase{"both_shared", true, true, false, 0, 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

class SharedRateTest : public SelectDeviceTest {
protected:
    void Configure(TestDeviceClassConfig& config) const override
    {
        config.sampleRateShared = true;
    }
};

TEST_F(SharedRateTest, ARateTheHostSetIsKeptUntilAStackedSelection)
{
    // From the plain null device nothing carries over: its class shares both properties.
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    // Both are 0 because the current device was still the plain null device when OUT-1 was
    // selected.
    EXPECT_EQ(testClass->GetLastCreate().ioBlockSize, 0u);
    EXPECT_EQ(testClass->GetLastCreate().sampleRate, 0.0f);

    // Setting the rate explicitly is what makes it carry over. The class shares its rate, so
    // without this call the next selection would pass 0.
    ASSERT_EQ(SetSampleRate(48000.0f), kNoError);
    ASSERT_EQ(Current()->GetSampleRate(), 48000.0f);
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    EXPECT_EQ(testClass->GetLastCreate().sampleRate, 48000.0f);
    // The block size is not shared by this class, so the 512 of OUT-1 carries over without any
    // flag.
    EXPECT_EQ(testClass->GetLastCreate().ioBlockSize, 512u);

    // A stacked selection clears the flag whatever its result.
    EXPECT_EQ(SelectMultiDevice(kNoSuchClassID, u"IN", u"OUT", false, u"", u""), kDeviceUIDInvalid);
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    // The rate is back to 0 although the stacked selection failed, which shows that the flag is
    // gone.
    EXPECT_EQ(testClass->GetLastCreate().sampleRate, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Inside a group change

TEST_F(SelectDeviceTest, InsideAGroupTheChoiceIsRecordedAndOpensAtTheEnd)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    // Marks the rate as set by the host, so that it has to survive the whole group change.
    ASSERT_EQ(SetSampleRate(48000.0f), kNoError);
    // Taken before the group, so that any device made too early shows as a higher count.
    const int created = testClass->createCount.load();
    recorder.Clear();
    {
        // The recorded choice is opened when this object goes out of scope, so checks inside the
        // braces see the state before the open and checks after them the state after it.
        ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
        EXPECT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
        EXPECT_EQ(testClass->createCount.load(), created);
        // Until the group ends a null device stands in, already carrying the UID of the choice.
        EXPECT_TRUE(CurrentIsNullDevice());
        EXPECT_EQ(CurrentUID(), u"OUT-2");
        group.SignalSuccess(0, u"");
    }
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), kNoError);
    EXPECT_FALSE(CurrentIsNullDevice());
    EXPECT_EQ(CurrentUID(), u"OUT-2");
    EXPECT_EQ(testClass->GetLastCreate().sampleRate, 48000.0f);
    // The selection's own bracket during the group, silent brackets during the restore.
    EXPECT_EQ(recorder.Phases(),
              (std::vector<Phase>{Begin(MessageType::kGroupChange), Begin(MessageType::kNewDeviceSelected),
                                  Change(MessageType::kNewDeviceSelected, 0), End(MessageType::kNewDeviceSelected, 1),
                                  Change(MessageType::kGroupChange, 0), End(MessageType::kGroupChange, 1)}));
}

TEST_F(SelectDeviceTest, AFailureOfTheRecordedChoiceIsTheGroupError)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    {
        ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
        // Nothing is opened yet, so even a device that cannot open is accepted here. The failure
        // is readable only after the closing brace.
        EXPECT_EQ(SelectDevice(kTestDeviceClassID, u"BROKEN"), kNoError);
    }
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), kDeviceFailedToStart);
    EXPECT_TRUE(CurrentIsNullDevice());
    // Unlike a failed selection outside a group, the substitute carries the UID of the new choice,
    // because that choice was already recorded when the open failed.
    EXPECT_EQ(CurrentUID(), u"BROKEN");
}

TEST_F(SelectDeviceTest, InsideAGroupWithARealDeviceCurrentTheResultIs1)
{
    ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
    // Put in place after the group has begun, so that both selections below meet a real device
    // instead of a null one.
    manager->SetCurrentDevice(MakeOpenTestDevice(MakeOutputConfig(u"REAL", u"Real")));
    recorder.Clear();

    EXPECT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kUnknown);
    EXPECT_EQ(SelectMultiDevice(kTestDeviceClassID, u"OUT-1", u"OUT-2", false, u"", u""), kUnknown);
    // Neither selection replaced the device.
    EXPECT_EQ(CurrentUID(), u"REAL");
    // Each bracket still signals success.
    const Phase one[] = {Begin(MessageType::kNewDeviceSelected), Change(MessageType::kNewDeviceSelected, 0),
                         End(MessageType::kNewDeviceSelected, 1)};
    // Two selections were made, so the same three phases are expected twice in a row.
    std::vector<Phase> expected(std::begin(one), std::end(one));
    expected.insert(expected.end(), std::begin(one), std::end(one));
    EXPECT_EQ(recorder.Phases(), expected);
}

// ---------------------------------------------------------------------------------------------
// The default device

TEST_F(SelectDeviceTest, WithoutADefaultClassThereIsNoDefaultDevice)
{
    // The fixture's class is not marked as default here, so there is nothing to ask for a default
    // device.
    EXPECT_EQ(LoadDefaultDevice(), kNoDeviceAvailable);
    EXPECT_TRUE(CurrentIsNullDevice());
}

class DefaultClassTest : public SelectDeviceTest {
protected:
    // Names OUT-2, which is not the first device in the list, so picking simply the first one
    // would fail the test.
    void Configure(TestDeviceClassConfig& config) const override
    {
        config.isDefaultClass = true;
        config.defaultOutputUID = u"OUT-2";
    }
};

TEST_F(DefaultClassTest, TheDefaultClassSelectsItsDefaultDevice)
{
    EXPECT_EQ(LoadDefaultDevice(), kNoError);
    EXPECT_EQ(CurrentUID(), u"OUT-2");
    EXPECT_TRUE(IsAudioDeviceWorking(false));
}

// ---------------------------------------------------------------------------------------------
// Class queries and rates

TEST_F(SelectDeviceTest, ClassQueries)
{
    // Starts with an entry of its own to show that the call appends. The returned count covers the
    // whole vector, this entry included.
    std::vector<unsigned> ids = {7};
    const int count = GetDeviceClassList(ids);
    EXPECT_EQ(count, static_cast<int>(ids.size()));
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids.front(), 7u); // appended, not cleared
    EXPECT_NE(std::find(ids.begin(), ids.end(), kTestDeviceClassID), ids.end());

    // The cast gives the same base pointer type as get(), so that the two addresses can be
    // compared.
    EXPECT_EQ(GetDeviceClass(kTestDeviceClassID).get(), static_cast<AudioDeviceClassAccessor*>(testClass));
    EXPECT_FALSE(GetDeviceClass(kNoSuchClassID));
    EXPECT_EQ(GetDeviceClassName(kTestDeviceClassID), u"Test Devices");
    EXPECT_EQ(GetDeviceClassName(kNoSuchClassID), u"");
    EXPECT_EQ(GetDeviceClassIdentifierByName(u"Test Devices"), kTestDeviceClassID);
    // The name lookup is case-sensitive.
    EXPECT_EQ(GetDeviceClassIdentifierByName(u"test devices"), kInvalidDeviceClassIdentifier);
    EXPECT_EQ(GetDeviceClassIdentifierByName(u"Null Device"), kNullClassID);

    DeviceInfoMap map;
    // A leftover entry that must be gone after a query of a known class, because the map is
    // refilled and not merged.
    map[u"STALE"] = DeviceInfo();
    // The two devices with inputs are OUT-1 and OUT-8, and the query for any device returns all
    // four.
    EXPECT_EQ(GetDeviceInfoMap(kTestDeviceClassID, map, kHasInputsDevice), 2);
    EXPECT_EQ(map.count(u"STALE"), 0u);
    EXPECT_EQ(map.count(u"OUT-1"), 1u);
    EXPECT_EQ(map.count(u"OUT-8"), 1u);
    EXPECT_EQ(GetDeviceInfoMap(kTestDeviceClassID, map, kAnyDevice), 4);
    // An unknown class neither clears nor fills the map, so the 4 is the size left by the call
    // before.
    EXPECT_EQ(GetDeviceInfoMap(kNoSuchClassID, map, kAnyDevice), 4); // untouched
}

TEST_F(SelectDeviceTest, OutputOnlyRatesComeFromTheClassAndFallBackToTheDevice)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    EXPECT_EQ(GetAvailableSampleRates(), (std::vector<float>{44100.0f, 48000.0f}));

    // The class now offers other rates than the open device took at its open.
    auto devices = Devices();
    // Entry 0 is OUT-1, the selected device. Only the list of the class changes, so the open
    // device keeps its 44100 and 48000.
    devices[0].availableSampleRates = {96000.0f};
    TestDeviceClass::SetDevices(devices);
    EXPECT_EQ(GetAvailableSampleRates(), (std::vector<float>{96000.0f}));
    // With output-only mode off the rates come from the open device again, although the class
    // still offers 96000.
    SetOutputOnlyMode(false);
    EXPECT_EQ(GetAvailableSampleRates(), (std::vector<float>{44100.0f, 48000.0f}));
}

} // namespace
