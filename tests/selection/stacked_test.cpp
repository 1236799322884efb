// Selecting stacked devices through the stacked class of the class list, the state queries over
// their members, and reloads of stacked devices and of their substitutes.
#include "fakestacked.h"
#include "selectiontestutil.h"

#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class StackedTest : public SelectionFixture {
protected:
    // The statics still hold what the previous test left, so they are cleared before the base
    // fixture starts.
    void SetUp() override
    {
        FakeStackedClass::sRecord = {};
        FakeStackedClass::sBehaviour = {};
        SelectionFixture::SetUp();
    }
    void TearDown() override
    {
        // The base fixture is taken down while the test's switches still apply. They are cleared
        // after it, so none reaches a later test.
        SelectionFixture::TearDown();
        FakeStackedClass::sBehaviour = {};
    }
    Options FixtureOptions() const override
    {
        // Reloads depend on this mode: with it off, a reload selects a stacked device. Tests that
        // need it on switch it themselves.
        Options options = SelectionFixture::FixtureOptions();
        options.outputOnly = false;
        return options;
    }
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto devices = SelectionFixture::Devices();
        auto hidden = MakeOutputConfig(u"HIDDEN", u"Hidden");
        hidden.listed = false; // still made by the class, but no class lists it
        devices.push_back(hidden);
        devices.push_back(MakeInputConfig(u"IN-1", u"Microphone"));
        return devices;
    }

    // Always makes the input the master and passes fixed names. The default 256 and 48000 differ
    // from the 512 and 44100 that OUT-1 has when selected plainly, so values that were really
    // passed on can be told apart.
    ErrorCode SelectStacked(std::uint32_t memberClass, const char16_t* in, const char16_t* out, int block = 256,
                            float rate = 48000.0f)
    {
        return SelectMultiDevice(memberClass, in, out, true, u"Microphone", u"Speakers", block, rate);
    }
    // Gives null when a substitute or a plain device is current. The pointer does not own the
    // device, so it must not be used after the next selection or release.
    FakeStackedDevice* CurrentStacked() const { return dynamic_cast<FakeStackedDevice*>(Current().get()); }
};

TEST_F(StackedTest, TheStackedClassGetsTheWholeSelection)
{
    ASSERT_EQ(SelectStacked(kTestDeviceClassID, u"IN-1", u"OUT-1"), kNoError);
    // A reference to the static record, so it would show a later creation too.
    const FakeStackedClass::Record& r = FakeStackedClass::sRecord;
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.memberClassID, kTestDeviceClassID);
    EXPECT_EQ(r.inputUID, u"IN-1");
    EXPECT_EQ(r.outputUID, u"OUT-1");
    EXPECT_TRUE(r.inputIsMaster);
    EXPECT_EQ(r.inputName, u"Microphone");
    EXPECT_EQ(r.outputName, u"Speakers");
    EXPECT_EQ(r.ioBlockSize, 256u);
    EXPECT_EQ(r.sampleRate, 48000.0f);
    EXPECT_TRUE(r.startDevice);

    ASSERT_NE(CurrentStacked(), nullptr);
    EXPECT_TRUE(IsAudioDeviceWorking(true));
    EXPECT_TRUE(IsAudioDeviceWorking(false));
    EXPECT_FALSE(IsNullAudioDevice(false));
    EXPECT_EQ(GetDropoutCount(), 0);
    EXPECT_EQ(releaseWaits, 0u);
}

TEST_F(StackedTest, TheShortFormCarriesTheCurrentSettingsOver)
{
    ASSERT_EQ(SelectStacked(kTestDeviceClassID, u"IN-1", u"OUT-1", 256, 48000.0f), kNoError);
    // No block size or rate is given here. The 256 and 48000 checked below can only come from the
    // stacked device that is still current.
    ASSERT_EQ(SelectMultiDevice(kTestDeviceClassID, u"IN-1", u"OUT-2", false, u"Microphone", u"Headphones"), kNoError);
    EXPECT_EQ(FakeStackedClass::sRecord.count, 2);
    EXPECT_EQ(FakeStackedClass::sRecord.ioBlockSize, 256u);
    EXPECT_EQ(FakeStackedClass::sRecord.sampleRate, 48000.0f);
    EXPECT_FALSE(FakeStackedClass::sRecord.inputIsMaster);
}

struct StackedCase {
    const char* name;
    std::uint32_t memberClass;
    const char16_t* output;
    bool makeNothing;
    ErrorCode expected;
    bool substituted; // the old device was closed
};

class StackedResultTest : public StackedTest, public ::testing::WithParamInterface<StackedCase> {};

TEST_P(StackedResultTest, Results)
{
    const StackedCase& c = GetParam();
    ASSERT_EQ(SelectStacked(kTestDeviceClassID, u"IN-1", u"OUT-1"), kNoError);
    recorder.Clear();
    // Set only after the first selection, which needs a working device to start from.
    FakeStackedClass::sBehaviour.makeNothing = c.makeNothing;

    EXPECT_EQ(SelectStacked(c.memberClass, u"IN-1", c.output), c.expected);
    EXPECT_EQ(CurrentIsNullDevice(), c.substituted);
    // Holds for every row: the kept device and its substitute both answer with the old output UID.
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_EQ(IsAudioDeviceWorking(false), !c.substituted);
    // Even the choice that is refused at once is bracketed, unlike an empty UID in a single
    // selection, which sends nothing.
    EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kNewDeviceSelected),
                                                     End(MessageType::kNewDeviceSelected, 0)}));
}

// The first two rows return the same code but differ in effect: a stacked member class leaves the
// old device working, while an unknown one costs it. In the other two rows the old device is
// closed as well, and the code tells whether no device was made or one failed to start.
INSTANTIATE_TEST_SUITE_P(
    Failures, StackedResultTest,
    ::testing::Values(
        // The stacked class cannot be its own member class: refused before the device is touched.
        StackedCase{"stacked_member_class", kStackedClassID, u"OUT-2", false, kDeviceUIDInvalid, false},
        StackedCase{"unknown_member_class", kNoSuchClassID, u"OUT-2", false, kDeviceUIDInvalid, true},
        StackedCase{"no_device_made", kTestDeviceClassID, u"OUT-2", true, kDeviceFailedToOpen, true},
        StackedCase{"member_open_fails", kTestDeviceClassID, u"BROKEN", false, kDeviceFailedToStart, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StackedTest, InsideAGroupTheStackedChoiceIsRecordedAndOpenedThroughTheStackedClass)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    {
        ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
        // The stacked class is refused as member class inside a group too, although nothing would
        // be opened yet.
        EXPECT_EQ(SelectMultiDevice(kStackedClassID, u"IN-1", u"OUT-1", false, u"", u""), kDeviceUIDInvalid);
        EXPECT_EQ(SelectMultiDevice(kTestDeviceClassID, u"IN-1", u"OUT-1", true, u"Microphone", u"Speakers"), kNoError);
        // Still 0, because the stacked class is first asked when the group ends.
        EXPECT_EQ(FakeStackedClass::sRecord.count, 0);
        EXPECT_EQ(Current()->GetClassID(), kStackedClassID);
        EXPECT_EQ(Current()->GetDeviceClassID(false), kTestDeviceClassID);
    }
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), kNoError);
    EXPECT_EQ(FakeStackedClass::sRecord.count, 1);
    EXPECT_EQ(FakeStackedClass::sRecord.memberClassID, kTestDeviceClassID);
    ASSERT_NE(CurrentStacked(), nullptr);
    EXPECT_EQ(Current()->GetDeviceUID(true), u"IN-1");
}

// ---------------------------------------------------------------------------------------------
// The state over the members

enum class Member { kWorking, kDead, kNull, kMissing };

// The two kinds and sameDevice describe the setup. The four flags after them are the answers
// expected for input and output.
struct MemberCase {
    const char* name;
    Member input;
    Member output;
    bool sameDevice;
    bool nullInput, nullOutput, workingInput, workingOutput;
};

class StackedMemberTest : public StackedTest, public ::testing::WithParamInterface<MemberCase> {
protected:
    // A dead member is opened first and then marked. A missing one is an empty pointer, which the
    // state queries must tell apart from a null device.
    static AudioDevicePtr Make(Member kind, const char16_t* uid)
    {
        switch (kind) {
        case Member::kWorking:
            return MakeOpenTestDevice(MakeDuplexConfig(uid, u"Member"));
        case Member::kDead: {
            AudioDevicePtr device = MakeOpenTestDevice(MakeDuplexConfig(uid, u"Member"));
            device->MarkDead();
            return device;
        }
        case Member::kNull:
            return AudioDevicePtr(new NullAudioDevice(false));
        case Member::kMissing:
            break;
        }
        return AudioDevicePtr();
    }
};

TEST_P(StackedMemberTest, NullAndWorkingFollowTheMembers)
{
    const MemberCase& c = GetParam();
    // The UIDs of the selection decide whether input and output count as one device. Replacing the
    // members afterwards does not alter that, so the replacement UIDs have no influence.
    ASSERT_EQ(SelectStacked(kTestDeviceClassID, c.sameDevice ? u"OUT-1" : u"IN-1", u"OUT-1"), kNoError);
    FakeStackedDevice* stacked = CurrentStacked();
    ASSERT_NE(stacked, nullptr);
    ASSERT_EQ(stacked->IsSameDevice(), c.sameDevice);
    stacked->SetMember(true, Make(c.input, u"IN"));
    stacked->SetMember(false, Make(c.output, u"OUT"));

    EXPECT_EQ(IsNullAudioDevice(true), c.nullInput);
    EXPECT_EQ(IsNullAudioDevice(false), c.nullOutput);
    EXPECT_EQ(IsAudioDeviceWorking(true), c.workingInput);
    EXPECT_EQ(IsAudioDeviceWorking(false), c.workingOutput);

    // A dead stacked device works in neither direction, whatever its members say.
    stacked->MarkDead();
    EXPECT_FALSE(IsAudioDeviceWorking(true));
    EXPECT_FALSE(IsAudioDeviceWorking(false));
}

// With two separate devices each direction follows its own member. With one device a single
// working member is enough for both directions: a dead input beside a working output still gives
// true and true, and only two dead members give false and false. A missing member is not reported
// as null, but on its own side it does not work unless the other half of the same device does.
INSTANTIATE_TEST_SUITE_P(
    Members, StackedMemberTest,
    ::testing::Values(
        MemberCase{"both_working", Member::kWorking, Member::kWorking, false, false, false, true, true},
        MemberCase{"dead_input", Member::kDead, Member::kWorking, false, false, false, false, true},
        MemberCase{"dead_input_of_one_device", Member::kDead, Member::kWorking, true, false, false, true, true},
        MemberCase{"dead_output_of_one_device", Member::kWorking, Member::kDead, true, false, false, true, true},
        MemberCase{"both_dead_of_one_device", Member::kDead, Member::kDead, true, false, false, false, false},
        MemberCase{"null_input", Member::kNull, Member::kWorking, false, true, false, false, true},
        MemberCase{"null_output", Member::kWorking, Member::kNull, false, false, true, true, false},
        MemberCase{"missing_input", Member::kMissing, Member::kWorking, false, false, false, false, true},
        MemberCase{"missing_output_of_one_device", Member::kWorking, Member::kMissing, true, false, false, true,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StackedTest, SimulatedProcessingPutsAStartedSubstituteInPlaceOfADeviceWithoutOutput)
{
    SetSimulateProcessingOnNonFunctionalDevice(true);
    // The stacked class then skips the output member, so the device opens with 0 output channels.
    FakeStackedClass::sBehaviour.noOutputMember = true;
    // The selection succeeds although the device that ends up current is a substitute.
    ASSERT_EQ(SelectStacked(kTestDeviceClassID, u"IN-1", u"OUT-1"), kNoError);
    ASSERT_TRUE(CurrentIsNullDevice());
    EXPECT_EQ(Current()->GetClassID(), kStackedClassID);
    EXPECT_TRUE(Current()->IsRunning(false));
    // The substitute was started, so it is stopped before the mode is switched off.
    Current()->Stop();

    // Without simulated processing the stacked device itself stays.
    SetSimulateProcessingOnNonFunctionalDevice(false);
    ASSERT_EQ(SelectStacked(kTestDeviceClassID, u"IN-1", u"OUT-1"), kNoError);
    EXPECT_NE(CurrentStacked(), nullptr);
    // The open stacked device has no output member, so its output does not count as working.
    EXPECT_FALSE(IsAudioDeviceWorking(false));
}

// ---------------------------------------------------------------------------------------------
// Reloads

TEST_F(StackedTest, OutsideOutputOnlyModeAReloadSelectsAStackedDevice)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    ASSERT_EQ(ReloadCurrentDevice(), kNoError);
    // The plain selection before did not go through the stacked class, so this one creation
    // belongs to the reload.
    EXPECT_EQ(FakeStackedClass::sRecord.count, 1);
    EXPECT_EQ(FakeStackedClass::sRecord.memberClassID, kTestDeviceClassID);
    EXPECT_EQ(FakeStackedClass::sRecord.outputUID, u"OUT-1");
    EXPECT_NE(CurrentStacked(), nullptr);
}

// A stacked device whose output no class lists any more reloads through its member class, never
// through the stacked class itself; so does its substitute.
TEST_F(StackedTest, AReloadOfAnUnlistedStackedDeviceUsesTheMemberClass)
{
    ASSERT_EQ(SelectStacked(kTestDeviceClassID, u"IN-1", u"HIDDEN"), kNoError);
    ASSERT_EQ(ReloadCurrentDevice(), kNoError);
    // One creation from the selection and one from the reload.
    EXPECT_EQ(FakeStackedClass::sRecord.count, 2);
    // Using the class of the current device itself would pass the stacked class as member class,
    // which is refused with kDeviceUIDInvalid.
    EXPECT_EQ(FakeStackedClass::sRecord.memberClassID, kTestDeviceClassID);
    EXPECT_EQ(FakeStackedClass::sRecord.outputUID, u"HIDDEN");
    EXPECT_EQ(FakeStackedClass::sRecord.inputUID, u"IN-1");
    EXPECT_TRUE(FakeStackedClass::sRecord.inputIsMaster);

    ReleaseCurrentDevice();
    ASSERT_TRUE(CurrentIsNullDevice());
    // The substitute reports the stacked class as its own, so the reload has to take the member
    // class from it instead.
    ASSERT_EQ(Current()->GetClassID(), kStackedClassID);
    ASSERT_EQ(ReloadCurrentDevice(), kNoError);
    EXPECT_EQ(FakeStackedClass::sRecord.count, 3);
    EXPECT_EQ(FakeStackedClass::sRecord.memberClassID, kTestDeviceClassID);
    EXPECT_NE(CurrentStacked(), nullptr);
}

TEST_F(StackedTest, InOutputOnlyModeTheStackedDeviceReloadsAsItsOutputDevice)
{
    ASSERT_EQ(SelectStacked(kTestDeviceClassID, u"IN-1", u"HIDDEN"), kNoError);
    SetOutputOnlyMode(true);
    ASSERT_EQ(ReloadCurrentDevice(), kNoError);
    // Still the one creation from the selection: the reload went straight to the member class and
    // made a plain device.
    EXPECT_EQ(FakeStackedClass::sRecord.count, 1);
    EXPECT_EQ(CurrentUID(), u"HIDDEN");
    EXPECT_EQ(Current()->GetClassID(), kTestDeviceClassID);
}

// ---------------------------------------------------------------------------------------------
// The older ";" settings string asks for a stacked device (its output-only value is false).

TEST_F(StackedTest, TheOlderPreferenceStringSelectsAStackedDevice)
{
    SetOutputOnlyMode(true);
    // Keys and values alternate, separated by semicolons. A semicolon inside a value is written as
    // #@#, so Mic#@#1 is read back as Mic;1 and does not break the pairing.
    const zuncore::UTF16String text =
        u"qob.io.audio.test.inputdeviceuid;IN-1;qob.io.audio.test.inputdevicename;Mic#@#1;"
        u"qob.io.audio.test.outputdeviceuid;OUT-2;qob.io.audio.test.outputdevicename;Head#@#phones;"
        u"qob.io.audio.test.masterdevice;1;qob.io.audio.test.samplerate;48000";
    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, text), kNoError);
    // The two counters show that the settings were read through the string form alone.
    EXPECT_EQ(testClass->readPrefsFromStringCount.load(), 1);
    EXPECT_EQ(testClass->readPrefsCount.load(), 0);
    EXPECT_TRUE(testClass->IsDefault());
    const TestDeviceClassPrefs& prefs = testClass->GetTestPrefs();
    EXPECT_EQ(prefs.inputDeviceName, u"Mic;1");
    EXPECT_EQ(prefs.outputDeviceName, u"Head;phones");
    EXPECT_TRUE(prefs.inputIsMaster);
    EXPECT_EQ(prefs.sampleRate, 48000.0f);

    const FakeStackedClass::Record& r = FakeStackedClass::sRecord;
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.memberClassID, kTestDeviceClassID);
    EXPECT_EQ(r.inputUID, u"IN-1");
    EXPECT_EQ(r.outputUID, u"OUT-2");
    EXPECT_TRUE(r.inputIsMaster);
    ASSERT_NE(CurrentStacked(), nullptr);
    // A stacked device answers with the UID of its output.
    EXPECT_EQ(CurrentUID(), u"OUT-2");
}

class NoStackedClassTest : public StackedTest {
protected:
    Options FixtureOptions() const override
    {
        Options options = StackedTest::FixtureOptions();
        // Turns off the class with the identifier 'mult', so that the manager finds no stacked
        // class at all.
        options.initEntries = {{"mult-Enabled", false}};
        return options;
    }
};

TEST_F(NoStackedClassTest, WithoutTheStackedClassAStackedSelectionFailsToOpen)
{
    ASSERT_FALSE(manager->FindClass(kStackedClassID));
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    // The old device is given up even though there is no class to make the new one, and its
    // substitute stays.
    EXPECT_EQ(SelectStacked(kTestDeviceClassID, u"IN-1", u"OUT-2"), kDeviceFailedToOpen);
    EXPECT_TRUE(CurrentIsNullDevice());
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    // Output-only mode is off, so the reload asks for a stacked device as well and fails in the
    // same way.
    EXPECT_EQ(ReloadCurrentDevice(), kDeviceFailedToOpen);
}

} // namespace
