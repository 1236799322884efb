// Group changes: the outermost begin swaps the real device for its substitute, the outermost end
// reopens it with sending disabled, and whatever the restore throws stays inside the bracket.
#include "support/libraryfixture.h"

#include <zuncore/debug/trace.h>

#include <algorithm>
#include <stdexcept>
#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

constexpr std::uint32_t kThrowingClassID = MakeClassIdentifier('t', 'h', 'r', 'w');

// A class whose device creation throws what the test asks for once a first device exists.
enum class ThrowMode { kNone, kStdException, kAudioDeviceError, kInteger };
// Shared by all devices of the class and by all tests, so the fixture resets it both before and
// after each test.
std::atomic<ThrowMode> sThrowMode{ThrowMode::kNone};

class ThrowingClass : public AudioDeviceClass {
public:
    ThrowingClass() : AudioDeviceClass(false) {}
    std::uint32_t GetClassID() const override { return kThrowingClassID; }
    zuncore::UTF16String GetClassName() const override { return u"Throwing"; }
    // The class lists no devices, yet a device can still be selected by class id and UID, which is
    // all these tests use.
    void GetDeviceInfoMap(DeviceInfoMap&, InputOutputType) override {}
    // Throws before it touches the output pointer, so a failed creation leaves the caller's
    // pointer as it was. Otherwise it makes a device for whatever UID is asked.
    void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data) override
    {
        switch (sThrowMode.load()) {
        case ThrowMode::kStdException:
            throw std::runtime_error("driver gone");
        case ThrowMode::kAudioDeviceError:
            throw AudioDeviceError(kDeviceFailedToStart);
        case ThrowMode::kInteger:
            // An int does not derive from std::exception, so a handler for that type alone would
            // let it through.
            throw 42;
        case ThrowMode::kNone:
            break;
        }
        TestAudioDevice::Config config = MakeOutputConfig(data.deviceUID, u"Throwing Device");
        config.classID = kThrowingClassID;
        out = AudioDevicePtr(new TestAudioDevice(config));
    }
};

AudioDeviceClassCreator<ThrowingClass, false> sThrowingCreator;

class GroupChangeTest : public LibraryFixture {
protected:
    void SetUp() override
    {
        // The fixture is built anew for each test, but the function-local static runs the
        // registration once per process. The registry is given the creator's address, so the
        // creator is a static object too.
        static const bool registered = [] {
            AudioDeviceClassRegistry::GetInstance().Register(&sThrowingCreator);
            return true;
        }();
        (void)registered;
        sThrowMode = ThrowMode::kNone;
        LibraryFixture::SetUp();
    }
    void TearDown() override
    {
        sThrowMode = ThrowMode::kNone;
        LibraryFixture::TearDown();
    }
    // Clears the recorder last, so the messages of this first selection stay out of the phase
    // lists the tests compare.
    void SelectOut1()
    {
        ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
        ASSERT_EQ(CurrentUID(), u"OUT-1");
        recorder.Clear();
    }
};

// The rate call is made outside a group and opens one of its own. The rate bracket runs inside it
// on the substitute, and the real device comes back once, already at the new rate.
TEST_F(GroupChangeTest, SetSampleRateFramesTheRateChangeInAGroupAndReopensBeforeTheGroupEnd)
{
    SelectOut1();
    const int created = testClass->createCount.load();

    EXPECT_EQ(SetSampleRate(48000.0f), kNoError);

    const std::vector<Phase> expected = {
        Begin(MessageType::kGroupChange),
        Begin(MessageType::kDeviceSampleRateChanged),
        Change(MessageType::kDeviceSampleRateChanged, 48000),
        End(MessageType::kDeviceSampleRateChanged, 1),
        Change(MessageType::kGroupChange, 0),
        End(MessageType::kGroupChange, 1),
    };
    // Must stop the test on a mismatch, because the loop below indexes the recorded messages by
    // the length of the expected list.
    ASSERT_EQ(recorder.Phases(), expected);
    // Swapped out after the group's begin, back before its end.
    const std::vector<bool> nullAt = {false, true, true, true, true, false};
    // Message 0 still sees the real device because the begin is sent before the swap. Messages 1
    // to 4 see the substitute, and message 5, the group's end, sees the reopened device.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(recorder.messages[i].nullCurrent, nullAt[i]) << "message " << i;
    EXPECT_EQ(recorder.messages[0].name, kInvalidDeviceUID);
    EXPECT_EQ(recorder.messages[1].name, u"OUT-1");
    EXPECT_EQ(testClass->createCount.load(), created + 1);
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_EQ(Current()->GetSampleRate(), 48000.0f);
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), kNoError);
    EXPECT_EQ(manager->GetGroupDepth(), 0u);
    EXPECT_FALSE(manager->IsGroupChangeActive());
}

struct DeferredSelectionCase {
    const char* name;
    const char16_t* uid;
    ErrorCode groupError;
    bool realDeviceAfter;
};
void PrintTo(const DeferredSelectionCase& c, std::ostream* os) { *os << c.name; }

class DeferredSelectionTest : public GroupChangeTest, public ::testing::WithParamInterface<DeferredSelectionCase> {};

// Each case picks a UID inside a group. The call succeeds without creating a device, the
// substitute reports the chosen UID, and the group's end makes the one attempt to open it, whose
// outcome becomes the group's error.
TEST_P(DeferredSelectionTest, SelectionInsideAGroupIsOnlyRecordedAndOpensAtTheGroupEnd)
{
    const DeferredSelectionCase& c = GetParam();
    SelectOut1();
    const int created = testClass->createCount.load();
    {
        ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
        EXPECT_TRUE(manager->IsGroupChangeActive());
        EXPECT_EQ(SelectDevice(kTestDeviceClassID, c.uid), kNoError);
        EXPECT_TRUE(CurrentIsNullDevice());
        EXPECT_EQ(testClass->createCount.load(), created);
        EXPECT_EQ(CurrentUID(), c.uid); // the substitute carries the choice
        group.SignalSuccess(0, {});
    }
    // One creation in both cases: a device that fails to start has been created first, then given
    // up for the substitute.
    EXPECT_EQ(testClass->createCount.load(), created + 1);
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), c.groupError);
    EXPECT_EQ(!CurrentIsNullDevice(), c.realDeviceAfter);
    // The restore's own selection bracket is silent.
    const std::vector<Phase> expected = {
        Begin(MessageType::kGroupChange),
        Begin(MessageType::kNewDeviceSelected),
        Change(MessageType::kNewDeviceSelected, 0),
        End(MessageType::kNewDeviceSelected, 1),
        Change(MessageType::kGroupChange, 0),
        End(MessageType::kGroupChange, 1),
    };
    // The selection bracket in this list comes from the call inside the group. A second one before
    // the group's last message would mean the restore had told the host about its own selection.
    EXPECT_EQ(recorder.Phases(), expected);
}

INSTANTIATE_TEST_SUITE_P(Choices, DeferredSelectionTest,
                         ::testing::Values(DeferredSelectionCase{"opens", u"OUT-2", kNoError, true},
                                           DeferredSelectionCase{"fails_to_start", u"BROKEN", kDeviceFailedToStart, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GroupChangeTest, OnlyTheOutermostGroupSwapsAndRestores)
{
    SelectOut1();
    const int liveBefore = TestAudioDevice::sLiveDevices.load();
    const int created = testClass->createCount.load();
    {
        ScSignalBeginEnd outer(MessageType::kGroupChange, kInvalidDeviceUID);
        EXPECT_TRUE(CurrentIsNullDevice());
        EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), liveBefore - 1); // the real device was released
        // Kept as a bare address and only compared, to show that the inner group neither replaces
        // the substitute nor brings the real device back.
        const AudioDevice* substitute = Current().get();
        {
            ScSignalBeginEnd inner(MessageType::kGroupChange, kInvalidDeviceUID);
            EXPECT_EQ(manager->GetGroupDepth(), 2u);
            EXPECT_EQ(Current().get(), substitute);
        }
        EXPECT_EQ(manager->GetGroupDepth(), 1u);
        EXPECT_TRUE(manager->IsGroupChangeActive());
        EXPECT_EQ(Current().get(), substitute);
        EXPECT_EQ(testClass->createCount.load(), created);
    }
    EXPECT_EQ(manager->GetGroupDepth(), 0u);
    EXPECT_FALSE(CurrentIsNullDevice());
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_EQ(testClass->createCount.load(), created + 1);
    // Neither group signals success, so there is no change message and both ends carry 0. The
    // restore happens all the same.
    const std::vector<Phase> expected = {Begin(MessageType::kGroupChange), Begin(MessageType::kGroupChange),
                                         End(MessageType::kGroupChange, 0), End(MessageType::kGroupChange, 0)};
    EXPECT_EQ(recorder.Phases(), expected);
}

// The depth is unsigned, so counting down from 0 would wrap to a huge value and leave the library
// inside a group. The stray end still reaches the host, but the depth stays 0 and the device is
// untouched.
TEST_F(GroupChangeTest, AnEndWithoutBeginChangesNothing)
{
    SelectOut1();
    const AudioDevice* device = Current().get();
    SendManagerMessage(MessageWhat::kEnd, MessageType::kGroupChange, 0, {}, kInvalidDeviceUID);
    EXPECT_EQ(manager->GetGroupDepth(), 0u);
    EXPECT_EQ(Current().get(), device);
    EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{End(MessageType::kGroupChange, 0)}));
}

struct ThrowCase {
    const char* name;
    ThrowMode mode;
    ErrorCode groupError;
};
void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class RestoreThrowsTest : public GroupChangeTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(RestoreThrowsTest, TheGroupEndKeepsTheFailureAndStillArrives)
{
    const ThrowCase& c = GetParam();
    // The first device must exist before the mode is set, so that the throw comes from the restore
    // at the group's end and not from this selection.
    ASSERT_EQ(SelectDevice(kThrowingClassID, u"T-1"), kNoError);
    recorder.Clear();
    sThrowMode = c.mode;
    {
        ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
        group.SignalSuccess(0, {});
    }
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), c.groupError);
    EXPECT_TRUE(CurrentIsNullDevice()); // a failed restore leaves the substitute
    // The end still carries 1 because the group itself signalled success. The failed restore shows
    // in the group error, not in the messages.
    EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kGroupChange), Change(MessageType::kGroupChange, 0),
                                                     End(MessageType::kGroupChange, 1)}));
    // Sending works again.
    recorder.Clear();
    { ScSignalBeginEnd later(MessageType::kDeviceStringMessage, kInvalidDeviceUID); }
    // A begin and an end. Had the exception left sending disabled, the recorder would be empty
    // here.
    EXPECT_EQ(recorder.messages.size(), 2u);
}

// An AudioDeviceError passes its own code on; anything thrown without a code becomes kUnknown.
INSTANTIATE_TEST_SUITE_P(Throws, RestoreThrowsTest,
                         ::testing::Values(ThrowCase{"std_exception", ThrowMode::kStdException, kUnknown},
                                           ThrowCase{"not_an_exception_class", ThrowMode::kInteger, kUnknown},
                                           ThrowCase{"audio_device_error", ThrowMode::kAudioDeviceError, kDeviceFailedToStart}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GroupChangeTest, BeginAndEndTraceTheirCountAndTypeName)
{
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture capture;
    {
        ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
    }
    zuncore::debug::DisableTrace("zunaudiodevice");
    const auto lines = capture.Lines();
    // Compares the end of each line, since other text may stand before the channel name. The size
    // check comes first because the subtraction is unsigned and would wrap for a line shorter than
    // the wanted text.
    const auto has = [&](const std::string& message) {
        const std::string wanted = "<zunaudiodevice> <6> " + message + "\r\n";
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= wanted.size() && line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0 &&
                   line.front() == '<';
        });
    };
    // The count is the depth after the message took effect: 1 once the begin is counted, 0 once
    // the end is.
    EXPECT_TRUE(has("Message Count: 1 - Begin Message Received: kGroupChange"));
    EXPECT_TRUE(has("Message Count: 0 - End Message Received: kGroupChange"));
}

} // namespace
