// Opening a stacked device through the manager: rate and block size negotiated between the members,
// the clock master, sides the member class does not list, failures, the same device for both sides,
// and the stacked class's own answers.
#include "stackedtestutil.h"

#include <zunaudiodevice/limits.h>

#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Extends the shared devices with ones that each bend a single step of opening: the default rate,
// the block size, the listing, the open call or the creation.
class OpenFixture : public StackedFixture {
protected:
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto devices = StackedFixture::Devices();
        // An input whose class default is 96000, an output that keeps its own block of 1024.
        devices.push_back(Device(u"IN-96", 2, 0, 96000.0f, {44100.0f, 48000.0f, 96000.0f}, 256, Blocks(64, 2048)));
        // Its block of 1024 differs from the 256 and 512 of the other devices, so a requested
        // block of 0 that ends at 1024 can have come from this member alone.
        devices.push_back(Device(u"OUT-1024", 0, 2, 48000.0f, {48000.0f, 96000.0f}, 1024, Blocks(128, 4096)));
        // Made by the class but not listed by it.
        auto hidden = Device(u"HIDDEN", 2, 2, 48000.0f, {48000.0f}, 512, Blocks(128, 1024));
        // Opening has to go by the list: a side that names this device gets no member, although
        // the class could make one.
        hidden.listed = false;
        devices.push_back(hidden);
        auto failing = Device(u"FAILS", 0, 2, 48000.0f, {48000.0f}, 512, Blocks(128, 1024));
        // The device is listed and made, and the error arises when it is opened. The caller must
        // get this code and not a general one.
        failing.openResult = kDeviceFailedToStart;
        devices.push_back(failing);
        auto none = Device(u"NONE", 2, 0, 48000.0f, {48000.0f}, 512, Blocks(128, 1024));
        // Listed, but creation yields no device, so there is no member whose error could be passed
        // on.
        none.failCreate = true;
        devices.push_back(none);
        return devices;
    }
};

// One row of the negotiation table. The fields down to rate are passed to SelectMultiDevice, the
// rest is what the opened device must report.
struct OpenCase {
    // Becomes the suffix of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    const char16_t* input;
    const char16_t* output;
    // The wish, while inputMaster below is the outcome. They differ when one device serves both
    // sides or when the wanted master has no member.
    bool inputIsMaster;
    int block;
    float rate;
    // Expected.
    float stackedRate;
    std::uint32_t stackedBlock;
    std::uint32_t minimalBlock;
    std::uint32_t maximalBlock;
    // False does not imply zero inputs: with DUPLEX on both sides the input slot is empty, yet 2
    // input channels are reported through the output member.
    bool hasInput;
    bool hasOutput;
    bool inputMaster;
    std::uint32_t inputs;
    std::uint32_t outputs;
};

class NegotiationTest : public OpenFixture, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(NegotiationTest, RateBlockAndMasterFollowBothMembers)
{
    const OpenCase& c = GetParam();
    // A failed selection ends the test here, since the lines below would work on a null device.
    ASSERT_EQ(Select(c.input, c.output, c.inputIsMaster, c.block, c.rate), kNoError);
    const MultiAudioDevicePtr stacked = Stacked();
    ASSERT_TRUE(stacked);
    EXPECT_EQ(stacked->GetSampleRate(), c.stackedRate);
    EXPECT_EQ(stacked->GetIOBlockSize(), c.stackedBlock);
    std::uint32_t minimal = 0;
    std::uint32_t maximal = 0;
    stacked->GetIOBlockSizeLimits(&minimal, &maximal);
    // The limits are the overlap of the members' block lists. IN-A offers 64 to 2048 and OUT-A 128
    // to 4096, which leaves 128 to 2048. With one member its own list counts alone.
    EXPECT_EQ(minimal, c.minimalBlock);
    EXPECT_EQ(maximal, c.maximalBlock);
    EXPECT_EQ(stacked->GetInputMember() != nullptr, c.hasInput);
    EXPECT_EQ(stacked->GetOutputMember() != nullptr, c.hasOutput);
    EXPECT_EQ(stacked->IsInputMaster(), c.inputMaster);
    EXPECT_EQ(stacked->GetNumberOfChannels(true), c.inputs);
    EXPECT_EQ(stacked->GetNumberOfChannels(false), c.outputs);
    // One clock: every member runs at the stacked rate; the master is the member asked for.
    for (const AudioDevicePtr& member : {stacked->GetInputMember(), stacked->GetOutputMember()}) {
        if (member) {
            EXPECT_EQ(member->GetSampleRate(), c.stackedRate);
            // Members do not call a host of their own: the stacked device drives them and receives
            // their messages, so both links must be in place after opening.
            EXPECT_TRUE(member->IsDrivenByOwner());
            EXPECT_FALSE(member->GetMessageCallback().empty());
        }
    }
    // The UID must match the member that really is the clock. If HIDDEN is asked for as input
    // master, OUT-A is reported, because there is no input member.
    EXPECT_EQ(stacked->GetMasterDeviceUID(), c.inputMaster ? c.input : c.output);
    EXPECT_EQ(stacked->GetMasterDevice(), c.inputMaster ? stacked->GetInputMember() : stacked->GetOutputMember());
}

// The rows take one rule each. A block outside the common limits is clamped: 4096 becomes 2048 and
// 64 becomes 128 for IN-A with OUT-A. A rate of 0 means the master's default, so IN-96 with OUT-A
// gives 96000 or 48000 depending on the master. A rate the members do not share gives way to the
// last common one: 44100 is in IN-A's list but not in OUT-A's, the common rates are 48000 and
// 96000, and 96000 is taken.
INSTANTIATE_TEST_SUITE_P(
    Members, NegotiationTest,
    ::testing::Values(
        // name, in, out, inMaster, block, rate -> rate, block, limits, in?, out?, inMaster, ins, outs
        OpenCase{"same_device_block_lowered", u"DUPLEX", u"DUPLEX", true, 4096, 48000.0f, 48000.0f, 1024, 256, 1024,
                 false, true, false, 2, 2},
        OpenCase{"different_devices_lists_intersected", u"IN-A", u"OUT-A", false, 4096, 48000.0f, 48000.0f, 2048, 128,
                 2048, true, true, false, 2, 2},
        OpenCase{"block_raised_to_the_common_minimum", u"IN-A", u"OUT-A", false, 64, 48000.0f, 48000.0f, 128, 128, 2048,
                 true, true, false, 2, 2},
        OpenCase{"rate_0_output_master_takes_the_output_default", u"IN-96", u"OUT-A", false, 256, 0.0f, 48000.0f, 256,
                 128, 2048, true, true, false, 2, 2},
        OpenCase{"rate_0_input_master_takes_the_input_default", u"IN-96", u"OUT-A", true, 256, 0.0f, 96000.0f, 256, 128,
                 2048, true, true, true, 2, 2},
        OpenCase{"unlisted_rate_becomes_the_last_common_rate", u"IN-A", u"OUT-A", false, 256, 44100.0f, 96000.0f, 256,
                 128, 2048, true, true, false, 2, 2},
        OpenCase{"block_0_takes_the_output_members_block", u"IN-A", u"OUT-1024", false, 0, 48000.0f, 48000.0f, 1024,
                 128, 2048, true, true, false, 2, 2},
        OpenCase{"unlisted_input_leaves_no_input_member", u"HIDDEN", u"OUT-A", true, 256, 48000.0f, 48000.0f, 256, 128,
                 4096, false, true, false, 0, 2},
        OpenCase{"unlisted_output_makes_the_input_the_clock", u"IN-A", u"HIDDEN", false, 256, 48000.0f, 48000.0f, 256,
                 64, 2048, true, false, true, 2, 0},
        OpenCase{"empty_output_uid", u"IN-A", u"", false, 512, 96000.0f, 96000.0f, 512, 64, 2048, true, false, true, 2,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenFixture, TheSameDeviceServesBothDirectionsThroughTheOutputMember)
{
    // Input master is asked for, but a single device has a single clock and sits in the output
    // slot, so the wish has no effect.
    ASSERT_EQ(Select(u"DUPLEX", u"DUPLEX", true), kNoError);
    const MultiAudioDevicePtr stacked = Stacked();
    ASSERT_TRUE(stacked);
    EXPECT_TRUE(stacked->IsSameDevice());
    EXPECT_FALSE(stacked->IsInputMaster());
    // The device itself belongs to the stacked class, whereas the per-direction class IDs below
    // are those of the member.
    EXPECT_EQ(stacked->GetClassID(), kStackedClassID);
    EXPECT_EQ(stacked->GetDeviceClassID(true), kTestDeviceClassID);
    EXPECT_EQ(stacked->GetDeviceClassID(false), kTestDeviceClassID);
    EXPECT_EQ(stacked->GetMemberClassID(), kTestDeviceClassID);
    EXPECT_EQ(stacked->GetDeviceName(true), u"DUPLEX Name");
    EXPECT_EQ(stacked->GetDeviceName(false), u"DUPLEX Name");
    std::vector<zuncore::UTF16String> names;
    stacked->GetChannelNames(true, names);
    EXPECT_EQ(names, (std::vector<zuncore::UTF16String>{u"DUPLEX Name 1", u"DUPLEX Name 2"}));
    EXPECT_EQ(stacked->GetBitsPerSample(true, 0), 24u);
    EXPECT_TRUE(stacked->IsAlive());
    // Two members would open the same hardware twice. The count of 1 shows that the input side is
    // answered by the output member.
    EXPECT_EQ(TestDeviceClass::GetInstance()->createCount.load(), 1) << "one member for both sides";
}

TEST_F(OpenFixture, MembersAreMadeWithTheNegotiatedSettingsAndStartedByTheClassFlags)
{
    // Block 4096 exceeds IN-A's 2048 and is lowered. Rate 0 resolves to the 48000 of the output
    // member, the master here.
    ASSERT_EQ(Select(u"IN-A", u"OUT-A", false, 4096, 0.0f), kNoError);
    const TestAudioDevicePtr input = InputMember();
    const TestAudioDevicePtr output = OutputMember();
    ASSERT_TRUE(input && output);
    EXPECT_EQ(output->GetIOBlockSize(), 2048u);
    EXPECT_EQ(input->GetIOBlockSize(), 2048u);
    // The test has not started anything: with the class flags as they are by default, opening also
    // starts both members.
    EXPECT_TRUE(output->IsRunning(false));
    EXPECT_TRUE(input->IsRunning(true));
    EXPECT_FALSE(Stacked()->IsInputStopped());
    // The common rates only: 44100 is missing because OUT-A does not offer it.
    EXPECT_EQ(Stacked()->GetAvailableSampleRates(), (std::vector<float>{48000.0f, 96000.0f}));
    EXPECT_EQ(Stacked()->GetDeviceUID(false), u"OUT-A");
    EXPECT_EQ(Stacked()->GetDeviceUID(true), u"IN-A");
    EXPECT_EQ(Stacked()->GetDeviceName(true), u"IN-A Name");
    EXPECT_EQ(Stacked()->GetDeviceName(false), u"OUT-A Name");
    EXPECT_TRUE(Stacked()->SampleRatesMatch());
}

TEST_F(OpenFixture, ClassFlagsLeaveTheMembersStoppedAndTheInputOut)
{
    const AudioDeviceClassAccessorPtr memberClass = GetDeviceClass(kTestDeviceClassID);
    // The flags belong to the member class and are set before the selection, because the members
    // are opened and started during it.
    memberClass->SetOpenFlagB(false);
    memberClass->SetOpenFlagC(false);
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    EXPECT_FALSE(OutputMember()->IsRunning(false));
    EXPECT_FALSE(InputMember()->IsRunning(true));
    EXPECT_TRUE(Stacked()->IsInputStopped());
    EXPECT_FALSE(Stacked()->IsRunning(false));
    // Members left stopped by the flags can still be started later, one side at a time, through
    // the stacked device.
    ASSERT_EQ(Stacked()->StartOutput(), kNoError);
    ASSERT_EQ(Stacked()->StartInput(), kNoError);
    EXPECT_TRUE(Stacked()->IsRunning(false));
    EXPECT_TRUE(Stacked()->IsRunning(true));
    EXPECT_FALSE(Stacked()->IsInputStopped());

    // The other two flags are still off. With this one off as well the input member is left out,
    // so the input cannot be master although the selection asks for it.
    memberClass->SetOpenFlagA(false);
    ASSERT_EQ(Select(u"IN-A", u"OUT-A", true), kNoError);
    EXPECT_FALSE(Stacked()->GetInputMember());
    EXPECT_FALSE(Stacked()->IsInputMaster());
    EXPECT_EQ(Stacked()->GetNumberOfChannels(true), 0u);
}

struct FailureCase {
    const char* name;
    const char16_t* input;
    const char16_t* output;
    ErrorCode expected;
};

class OpenFailureTest : public OpenFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFailureTest, TheMembersErrorReachesTheCallerAndTheSubstituteStays)
{
    const FailureCase& c = GetParam();
    // The member's own error must come through unchanged, which is why the expected code differs
    // between a device that fails to open and one that was not made.
    EXPECT_EQ(Select(c.input, c.output), c.expected);
    EXPECT_FALSE(Stacked());
    EXPECT_TRUE(IsNullAudioDevice(false));
    // When one side fails, the other may already have been made. A count of 0 shows that no
    // reference to it is left behind.
    EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), 0) << "members of a failed open are released";
}

// One unlisted side still opens with the other member, as the negotiation table shows. Failure
// needs both sides without a member, or a listed member that cannot be made or opened.
INSTANTIATE_TEST_SUITE_P(Failures, OpenFailureTest,
                         ::testing::Values(FailureCase{"output_fails_to_open", u"IN-A", u"FAILS", kDeviceFailedToStart},
                                           FailureCase{"input_not_made", u"NONE", u"OUT-A", kDeviceFailedToOpen},
                                           FailureCase{"nothing_listed", u"HIDDEN", u"HIDDEN", kDeviceFailedToOpen},
                                           FailureCase{"no_uids", u"", u"", kDeviceFailedToOpen}),
                         [](const auto& info) { return std::string(info.param.name); });

// A member class that knows two devices but offers no rate list for either.
class NoRateListClass : public AudioDeviceClass {
public:
    NoRateListClass() : AudioDeviceClass(false) {}
    std::uint32_t GetClassID() const override { return MakeClassIdentifier('n', 'o', 'r', 't'); }
    zuncore::UTF16String GetClassName() const override { return u"No Rates"; }
    void GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType) override
    {
        for (const char16_t* uid : {u"I", u"O"}) {
            DeviceInfo info;
            // The map is filled through GetDeviceInfo, so the listing and the single query cannot
            // disagree.
            GetDeviceInfo(uid, info);
            out[uid] = info;
        }
    }
    bool GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out) override
    {
        // An unknown UID is reported by the return value, and the caller's structure is left
        // untouched.
        if (uid != u"I" && uid != u"O")
            return false;
        out = DeviceInfo();
        out.deviceUID = uid;
        out.numberOfInputChannels = uid == u"I" ? 2 : 0;
        out.numberOfOutputChannels = uid == u"O" ? 2 : 0;
        return true;
    }
    // Empty for both devices, so there is no common rate to choose from and the negotiation has to
    // fall back.
    std::vector<float> GetAvailableSampleRates(const zuncore::UTF16String&) override { return {}; }
    void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data) override
    {
        TestAudioDevice::Config config = MakeDeviceConfig(data.deviceUID, data.deviceUID, data.deviceUID == u"I" ? 2 : 0,
                                                          data.deviceUID == u"O" ? 2 : 0);
        // The device takes whatever rate it is given, so the rate read from a member later is the
        // one the stacked device negotiated. A block of 0 becomes 512.
        config.sampleRate = data.sampleRate;
        config.blockSize = data.ioBlockSize ? data.ioBlockSize : 512;
        out = AudioDevicePtr(new TestAudioDevice(config));
    }
};

TEST(StackedOpenWithoutRateLists, TheRateBecomes44100)
{
    const AudioDeviceClassPtr memberClass(new NoRateListClass());
    // Built directly, without the library fixture or a manager. The requested 96000 is not kept,
    // since no list confirms it.
    const MultiAudioDevicePtr stacked(new MultiAudioDevice(memberClass, u"I", u"O", false, 256, 96000.0f, u"", u""));
    ASSERT_EQ(stacked->Open(), kNoError);
    EXPECT_EQ(stacked->GetSampleRate(), 44100.0f);
    EXPECT_EQ(stacked->GetOutputMember()->GetSampleRate(), 44100.0f);
    EXPECT_EQ(stacked->GetInputMember()->GetSampleRate(), 44100.0f);
    // The library limits, no list on either side.
    std::uint32_t minimal = 0;
    std::uint32_t maximal = 0;
    stacked->GetIOBlockSizeLimits(&minimal, &maximal);
    EXPECT_EQ(minimal, static_cast<std::uint32_t>(GetMinimalIOBlocksize()));
    EXPECT_EQ(maximal, static_cast<std::uint32_t>(GetMaximalIOBlocksize()));
}

TEST(StackedOpenWithoutRateLists, TheDeviceOpensAndClosesWithoutAManager)
{
    const AudioDeviceClassPtr memberClass(new NoRateListClass());
    MultiAudioDevicePtr stacked(new MultiAudioDevice(memberClass, u"I", u"O", true, 256, 48000.0f, u"", u""));
    ASSERT_EQ(stacked->Open(), kNoError);
    // Checks the life cycle on its own: open, start, close, then a stop on the closed device,
    // which still has to return kNoError.
    ASSERT_EQ(stacked->Start(), kNoError);
    EXPECT_TRUE(stacked->IsInputMaster());
    EXPECT_EQ(stacked->Close(), kNoError);
    EXPECT_EQ(stacked->Stop(), kNoError);
    // Drops the test's own reference before the count, so a member kept alive by anything else
    // would show up.
    stacked.reset();
    EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), 0);
}

// --- the stacked class ---------------------------------------------------------------------------

TEST_F(OpenFixture, TheStackedClassComesFirstListsNothingAndAcceptsOnlyStackedData)
{
    std::vector<unsigned> ids;
    GetDeviceClassList(ids);
    // Guards the indexing below. The list holds at least the stacked, the null and the test class.
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[0], kStackedClassID);
    EXPECT_EQ(ids[1], kNullDeviceClassIdentifier);
    EXPECT_EQ(GetDeviceClassName(kStackedClassID), u"Stacked Audio Device");
    DeviceInfoMap devices;
    EXPECT_EQ(GetDeviceInfoMap(kStackedClassID, devices, kAnyDevice), 0);
    EXPECT_TRUE(devices.empty());

    const AudioDeviceClassPtr stackedClass = manager->FindClass(kStackedClassID);
    ASSERT_TRUE(stackedClass);
    AudioDevicePtr made;
    AudioDeviceClass::CreateDeviceData plain;
    // Plain creation data names one device and no member class, so the stacked class has nothing
    // to build from and leaves the result null.
    plain.deviceUID = u"OUT-A";
    stackedClass->CreateDeviceInstance(made, plain);
    EXPECT_FALSE(made);

    const MultiAudioDeviceClass::CreateDeviceData data(manager->FindClass(kTestDeviceClassID), u"IN-A", u"OUT-A",
                                                       false, 512, 48000.0f, u"", u"");
    EXPECT_TRUE(data.startDevice);
    // The general UID field stays empty because a stacked device is described by two UIDs, one for
    // each direction.
    EXPECT_TRUE(data.deviceUID.empty());
    const AudioDevicePtr direct = CreateMultiAudioDevice(data);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->GetClassID(), kStackedClassID);
    EXPECT_EQ(direct->GetDeviceUID(false), u"OUT-A");
    EXPECT_EQ(AsStackedDevice(direct.get())->GetMemberDevice(true)->GetDeviceUID(false), u"IN-A");
}

TEST_F(OpenFixture, DefaultSampleRateComesFromTheClassOfTheMemberThereIs)
{
    const AudioDeviceClassAccessorPtr stackedClass = GetDeviceClass(kStackedClassID);
    // A value no device would report, so the check after the failed call shows that the output was
    // not written.
    float rate = -1.0f;
    EXPECT_EQ(stackedClass->GetDefaultSampleRate(u"IN-96", &rate), kUnknown) << "no stacked device is current";
    EXPECT_EQ(rate, -1.0f);

    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    // IN-96 is not a member here. The UID is handed on to the class of the current member, which
    // knows the device and answers with its 96000.
    EXPECT_EQ(stackedClass->GetDefaultSampleRate(u"IN-96", &rate), kNoError);
    EXPECT_EQ(rate, 96000.0f);

    // No output member: the input member's class answers.
    ASSERT_EQ(Select(u"IN-A", u"HIDDEN"), kNoError);
    ASSERT_FALSE(Stacked()->GetOutputMember());
    // Reset, or the 96000 from the first call would satisfy the check even if nothing were
    // written.
    rate = -1.0f;
    EXPECT_EQ(stackedClass->GetDefaultSampleRate(u"IN-96", &rate), kNoError);
    EXPECT_EQ(rate, 96000.0f);
}

TEST_F(OpenFixture, BlockSizeChangesReachBothMembers)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const MultiAudioDevicePtr stacked = Stacked();
    // OUT-A alone would accept 4096, but the common limits are 128 to 2048. A refused size must
    // leave the current 256 in place.
    EXPECT_EQ(stacked->SetIOBlockSize(4096), kParameterOutOfRange);
    EXPECT_EQ(stacked->SetIOBlockSize(32), kParameterOutOfRange);
    EXPECT_EQ(stacked->GetIOBlockSize(), 256u);
    EXPECT_EQ(stacked->SetIOBlockSize(1024), kNoError);
    EXPECT_EQ(stacked->GetIOBlockSize(), 1024u);
    EXPECT_EQ(InputMember()->GetIOBlockSize(), 1024u);
    EXPECT_EQ(OutputMember()->GetIOBlockSize(), 1024u);
}

// --- the stacked class disabled --------------------------------------------------------------------

class DisabledStackedClassTest : public OpenFixture {
protected:
    Options FixtureOptions() const override
    {
        Options options = OpenFixture::FixtureOptions();
        // Replaces the list of init entries and keeps the other options of the base fixture. The
        // entry has to be there at library start, when the classes are set up.
        options.initEntries = {{"mult-Enabled", false}};
        return options;
    }
};

TEST_F(DisabledStackedClassTest, SelectingAStackedDeviceFailsWithoutTouchingTheDestroyedClass)
{
    EXPECT_FALSE(manager->FindClass(kStackedClassID));
    // The member class and both devices are present, so the missing stacked class is the only
    // reason for the error.
    EXPECT_EQ(Select(u"IN-A", u"OUT-A"), kDeviceFailedToOpen);
    EXPECT_TRUE(IsNullAudioDevice(false));
    const MultiAudioDeviceClass::CreateDeviceData data(manager->FindClass(kTestDeviceClassID), u"IN-A", u"OUT-A",
                                                       false, 512, 48000.0f, u"", u"");
    // Direct creation takes another way in than the selection and must also end in a null device,
    // with no member made and left over.
    EXPECT_FALSE(CreateMultiAudioDevice(data));
    EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), 0);
}

} // namespace
