// Device and class messages: what reaches the host, the processing suspension while device
// changes are pending, requests, dropouts, the debounced device-list bracket and restarts.
#include "support/libraryfixture.h"

#include "classes/stackeddeviceaccess.h"

#include <zuncore/debug/trace.h>

#include <algorithm>
#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Every test starts with OUT-1 selected, an empty recorder and a reference to the open device.
// Messages sent by Send are only posted, apart from dropout reports and unknown requests. Their
// effects on the host or the device appear once Pump runs, so most tests check the state both
// before and after it.
class MessagesTest : public LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        // Counts the rounds a swap waits for other holders of the old device (the test's sender).
        SetReleaseWaitHookForTesting([this](unsigned) { ++waitRounds; });
        // The hook above is set before this selection. The recorder is cleared after it, so that
        // whatever the selection recorded cannot be mistaken for a test's own messages.
        ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
        device = Current();
        recorder.Clear();
    }
    void TearDown() override
    {
        // The test's own reference goes first, so that the base class does not tear the library
        // down while the device is still held here.
        device.reset();
        LibraryFixture::TearDown();
    }
    // A device message as the device's class hands it on.
    void Send(AudioDevice::MessageWhat what, AudioDevice::MessageType type, int data)
    {
        // The sender is whatever device holds at this moment. After device.reset() it has to be
        // assigned again before the next Send, or the message would go out without a sender.
        testClass->HandleDeviceMessage(device, what, type, data);
    }
    // Looks up the current device on each call. After a reload or restart the answer is therefore
    // about the reopened device, not about the one that sent the message.
    bool Suspended() const { return Current()->IsProcessingSuspended(); }

    // A holder like any other: while it is set, the old device stays alive. Tests of requests that
    // replace the device reset it before Pump.
    AudioDevicePtr device;
    // Stays 0 as long as no swap had to wait for another holder of the old device.
    int waitRounds = 0;
};

TEST_F(MessagesTest, DeviceChangesBecomeHostMessagesOfTypeFourOnward)
{
    // Walks the numeric range between two enumerators, so a device change added between them is
    // covered without touching the test.
    for (std::uint32_t t = AudioDevice::kSampleRateChanged; t <= AudioDevice::kNameChanged; ++t) {
        SCOPED_TRACE("device type " + std::to_string(t));
        recorder.Clear();
        const auto type = static_cast<AudioDevice::MessageType>(t);
        Send(AudioDevice::kDeviceMessageBegin, type, 0);
        Send(AudioDevice::kDeviceMessageChange, type, 96000);
        Send(AudioDevice::kDeviceMessageEnd, type, 1);
        EXPECT_TRUE(recorder.messages.empty()); // posted, not yet handled
        Pump();
        // The host type is the device type moved up by a fixed offset of 4. Inserting or
        // reordering values in either enumeration breaks this.
        const auto host = static_cast<MessageType>(4 + t);
        ASSERT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(host), Change(host, 96000), End(host, 1)}));
        // Only a name change carries text, the name of OUT-1. The loop below expects it on the
        // begin and end messages as well as on the change.
        const zuncore::UTF16String text = type == AudioDevice::kNameChanged ? u"Speakers" : u"";
        for (const auto& m : recorder.messages) {
            EXPECT_EQ(m.name, u"OUT-1");
            EXPECT_EQ(m.text, text);
        }
    }
}

TEST_F(MessagesTest, AMessageWithoutSenderIsNamedInvalid)
{
    // Goes straight to the manager, because Send would put the current device in as sender. Even
    // for a name change the text then stays empty, as there is no device to take a name from.
    manager->OnDeviceMessage(AudioDevicePtr(), AudioDevice::kDeviceMessageChange, AudioDevice::kNameChanged, 3);
    Pump();
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(recorder.messages[0].name, kInvalidDeviceUID);
    EXPECT_EQ(recorder.messages[0].text, u"");
}

// Suspension and the pending count do not depend on whether the host gets anything. Each round
// takes the count from 0 to 1 and back to 0 with nothing recorded.
TEST_F(MessagesTest, TypeFiveSuspendsAndResumesButSendsNothing)
{
    for (std::uint32_t what = AudioDevice::kDeviceMessageBegin; what <= AudioDevice::kDeviceMessageEnd; ++what) {
        SCOPED_TRACE("what " + std::to_string(what));
        Send(static_cast<AudioDevice::MessageWhat>(what), static_cast<AudioDevice::MessageType>(5), 7);
        EXPECT_TRUE(Suspended());
        EXPECT_EQ(manager->GetPendingDeviceMessages(), 1u);
        Pump();
        EXPECT_FALSE(Suspended());
        EXPECT_EQ(manager->GetPendingDeviceMessages(), 0u);
    }
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(MessagesTest, ProcessingResumesOnlyWhenTheLastPendingMessageIsHandled)
{
    Send(AudioDevice::kDeviceMessageBegin, AudioDevice::kClockSourceChanged, 0);
    // The second message comes from another thread and is counted like the first, giving 2
    // pending. One Pump handles both and returns that number, and only the state after it is
    // checked for resumed processing.
    zadtest::SendDeviceMessageFromThread(device, AudioDevice::kDeviceMessageEnd, AudioDevice::kClockSourceChanged, 1);
    EXPECT_EQ(manager->GetPendingDeviceMessages(), 2u);
    EXPECT_TRUE(Suspended());
    EXPECT_EQ(Pump(), 2u);
    EXPECT_EQ(manager->GetPendingDeviceMessages(), 0u);
    EXPECT_FALSE(Suspended());
    EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kDeviceClockSourceChanged),
                                                     End(MessageType::kDeviceClockSourceChanged, 1)}));
}

// Ten reports carrying the value 5 count as 10, not 50. They are counted at once on the sending
// thread instead of being posted, which is why nothing is suspended and Pump finds nothing to do.
TEST_F(MessagesTest, DropoutsCountOneEachWhateverTheData)
{
    for (int i = 0; i < 9; ++i)
        Send(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 5);
    zadtest::SendDeviceMessageFromThread(device, AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 5);
    EXPECT_EQ(GetDropoutCount(), 10);
    // Reading the count also resets it, so the second call gives 0.
    EXPECT_EQ(GetDropoutCount(), 0);
    EXPECT_FALSE(Suspended());
    EXPECT_EQ(Pump(), 0u);
}

TEST_F(MessagesTest, RequestsSuspendAndAreCarriedOutOnTheMainThread)
{
    Send(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestSampleRate, 48000);
    EXPECT_TRUE(Suspended());
    device.reset(); // as a driver thread would, the sender lets go once it has sent
    Pump();
    EXPECT_EQ(Current()->GetSampleRate(), 48000.0f);
    EXPECT_FALSE(Suspended()); // the reopened device

    // The rate change reopened the device, so the sender for the next request has to be fetched
    // anew.
    device = Current();
    Send(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestIOBlockSize, 256);
    EXPECT_TRUE(Suspended());
    device.reset();
    Pump();
    EXPECT_EQ(Current()->GetIOBlockSize(), 256u);

    SetOutputOnlyMode(true);
    device = Current();
    // Read after output-only mode is on and compared after it is off again. The difference of 1
    // thus belongs to the reload alone, and switching the mode back may not open a device either.
    const int created = testClass->createCount.load();
    Send(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestReload, 0);
    device.reset();
    Pump();
    SetOutputOnlyMode(false);
    EXPECT_EQ(testClass->createCount.load(), created + 1);
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    // Covers all three requests above. A posted message that kept a reference to its sender would
    // make the swap wait and raise this count.
    EXPECT_EQ(waitRounds, 0) << "a posted request held the device it replaces";

    // A type the manager does not know does nothing at all.
    device = Current();
    Send(AudioDevice::kDeviceMessageRequest, static_cast<AudioDevice::MessageType>(11), 0);
    EXPECT_FALSE(Suspended());
    recorder.Clear();
    EXPECT_EQ(Pump(), 0u);
}

// A request is carried out for the device that sent it. Handled after the host released that
// device or selected another one, it does nothing: the device in use is neither reopened nor changed.
struct StaleRequestCase {
    const char* name;
    AudioDevice::MessageType type;
    int data;
    // The function name expected in the trace line that reports the request as late.
    const char* handler;
};

// Runs four requests in two situations each, eight rounds in all. The order matters: the request
// is sent while OUT-1 is in use, the device is changed, and only then does Pump handle the
// request.
TEST_F(MessagesTest, ARequestOfADeviceNoLongerInUseIsDropped)
{
    const StaleRequestCase requests[] = {
        {"reload", AudioDevice::kRequestReload, 0, "ReloadCurrentDevice"},
        {"rate", AudioDevice::kRequestSampleRate, 48000, "SetSampleRate"},
        {"block size", AudioDevice::kRequestIOBlockSize, 256, "SetIOBlockSize"},
        {"restart", AudioDevice::kRequestRestart, 0, "RestartDevice"},
    };
    for (const StaleRequestCase& c : requests) {
        for (const bool release : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (release ? ", released" : ", another selected"));
            // The previous round ended on another device, so OUT-1 is selected again to be a valid
            // sender.
            ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
            device = Current();
            Send(AudioDevice::kDeviceMessageRequest, c.type, c.data);
            device.reset();
            if (release)
                ReleaseCurrentDevice();
            else
                ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
            // The comparison values are taken after the switch and before Pump, so that only the
            // late request could alter them. The recorder is cleared here for the same reason, as
            // the switch may have sent messages.
            const AudioDevicePtr inUse = Current();
            const float rate = inUse->GetSampleRate();
            const std::uint32_t frames = inUse->GetIOBlockSize();
            const int created = testClass->createCount.load();
            recorder.Clear();

            // Tracing covers just the Pump call, which keeps lines from selecting devices out of
            // the capture.
            zuncore::debug::EnableTrace("zunaudiodevice", 6);
            zuncore::debug::TraceCapture capture;
            Pump();
            zuncore::debug::DisableTrace("zunaudiodevice");

            EXPECT_EQ(Current(), inUse);
            EXPECT_EQ(testClass->createCount.load(), created) << "a device was opened for the request";
            EXPECT_EQ(inUse->GetSampleRate(), rate);
            EXPECT_EQ(inUse->GetIOBlockSize(), frames);
            EXPECT_TRUE(recorder.messages.empty());
            EXPECT_FALSE(inUse->IsProcessingSuspended());
            const auto lines = capture.Lines();
            // Exactly one line per dropped request. The line end belongs to the search text, so a
            // longer function name beginning the same way does not match.
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) {
                                        return line.find(std::string("> Late arriving ") + c.handler + "\r\n") !=
                                               std::string::npos;
                                    }),
                      1);
        }
    }
}

// A member of the stacked device in use asks through the stacked device: its request is carried out.
TEST_F(MessagesTest, ARequestOfAMemberOfTheStackedDeviceInUseIsCarriedOut)
{
    device.reset();
    ASSERT_EQ(SelectMultiDevice(kTestDeviceClassID, u"OUT-1", u"OUT-1", false, u"", u""), kNoError);
    const StackedDeviceAccess* stacked = AsStackedDevice(Current().get());
    ASSERT_NE(stacked, nullptr);
    // Holds a reference to a member of the stacked device, so it is reset before Pump, like the
    // sender in the other request tests.
    AudioDevicePtr member = stacked->GetMemberDevice(false);
    ASSERT_TRUE(member);
    // Keeps the old stacked device alive during the reload. Its address cannot be reused then, and
    // the later comparison with Current() really tells two objects apart.
    const AudioDevicePtr before = Current();
    const int created = testClass->createCount.load();
    // Uses the member's own send function instead of Send, so the message takes the whole way from
    // the member to the manager.
    member->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestReload, 0);
    member.reset();
    Pump();
    // Asks for more than before rather than exactly one more, since a stacked device involves
    // member devices too.
    EXPECT_GT(testClass->createCount.load(), created) << "the reload opened nothing";
    EXPECT_NE(Current(), before);
    EXPECT_NE(AsStackedDevice(Current().get()), nullptr);
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_FALSE(Suspended());
}

TEST_F(MessagesTest, ARequestThatLeavesTheDeviceInPlaceLiftsItsSuspension)
{
    device.reset();
    ReleaseCurrentDevice(); // the substitute of OUT-1 is current; a reload of it does not open OUT-1
    ASSERT_TRUE(CurrentIsNullDevice());
    const AudioDevicePtr substitute = Current();
    testClass->SetDevices({});
    // A request without a sender is not dropped as late: it suspends the device in use, here the
    // substitute. With the device list emptied, the reload cannot find OUT-1.
    manager->OnDeviceMessage(AudioDevicePtr(), AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestReload, 0);
    EXPECT_TRUE(substitute->IsProcessingSuspended());
    Pump();
    // Holds whichever device is current now. The test accepts both a kept and a replaced
    // substitute, and the branch below only notes the first case.
    EXPECT_FALSE(Current()->IsProcessingSuspended());
    if (Current() == substitute) {
        SUCCEED() << "the reload left the substitute in place";
    }
}

// The first fields after the name go into SendClassMessage, the host fields are what must come
// out. The text of a device change turns into the host message's name, that of a string message
// stays text.
struct ClassMessageCase {
    const char* name;
    AudioDeviceClass::MessageType type;
    int data;
    const char16_t* text;
    MessageType hostType;
    const char16_t* hostName;
    const char16_t* hostText;
};
void PrintTo(const ClassMessageCase& c, std::ostream* os) { *os << c.name; }

class ClassMessageTest : public MessagesTest, public ::testing::WithParamInterface<ClassMessageCase> {};

// A single call yields begin, change and end, with the data in the change and 1 in the end. The
// name is checked on all three, the text only on the last two.
TEST_P(ClassMessageTest, IsOneClosedBracket)
{
    const ClassMessageCase& c = GetParam();
    testClass->SendClassMessage(c.type, c.data, c.text);
    EXPECT_TRUE(recorder.messages.empty());
    Pump();
    ASSERT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(c.hostType), Change(c.hostType, c.data), End(c.hostType, 1)}));
    for (const auto& m : recorder.messages)
        EXPECT_EQ(m.name, c.hostName);
    EXPECT_EQ(recorder.messages[1].text, c.hostText);
    EXPECT_EQ(recorder.messages[2].text, c.hostText);
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Types, ClassMessageTest,
    ::testing::Values(ClassMessageCase{"device_changed", AudioDeviceClass::kDeviceChanged, 4, u"OUT-2",
                                       MessageType::kDeviceChanged, u"OUT-2", u""},
                      ClassMessageCase{"string_message", AudioDeviceClass::kStringMessage, 2, u"Driver says hello",
                                       MessageType::kDeviceStringMessage, u"INVALID", u"Driver says hello"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessagesTest, AnUnknownClassMessageSendsNothing)
{
    testClass->SendClassMessage(static_cast<AudioDeviceClass::MessageType>(9), 1, u"x");
    Pump();
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(MessagesTest, ABurstOfListChangesIsOneBracketEndingTwoSecondsAfterTheLast)
{
    // Converted from nanoseconds to milliseconds, the unit of atMs and Advance.
    const std::uint64_t start = zuncore::threads::Clock::NowNanos() / 1000000u;
    for (int i = 0; i < 3; ++i) {
        // No step before the first change, so the three changes fall at 0, 500 and 1000 ms after
        // start.
        if (i > 0)
            Advance(500);
        testClass->SendListChanged();
        Pump();
    }
    ASSERT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kDeviceListChanged)}));
    EXPECT_EQ(recorder.messages[0].atMs, start);
    EXPECT_EQ(recorder.messages[0].name, kInvalidDeviceUID);

    // The time is now 2990 ms after start, 1990 ms after the last change. The next 10 ms complete
    // the two seconds, and the bracket closes at 3000.
    Advance(1990);
    EXPECT_EQ(recorder.messages.size(), 1u) << "the bracket closed before two quiet seconds";
    Advance(10);
    ASSERT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kDeviceListChanged),
                                                     Change(MessageType::kDeviceListChanged, 0),
                                                     End(MessageType::kDeviceListChanged, 1)}));
    EXPECT_EQ(recorder.messages[1].atMs, start + 3000);
    EXPECT_EQ(recorder.messages[2].atMs, start + 3000);

    // A later change opens a new bracket.
    testClass->SendListChanged();
    Pump();
    EXPECT_EQ(recorder.messages.size(), 4u);
    EXPECT_EQ(recorder.Phases().back(), Begin(MessageType::kDeviceListChanged));
}

TEST_F(MessagesTest, ARestartWaitsInStepsOf100MsUntilNoDeviceMessageIsPending)
{
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture capture;
    const std::uint64_t start = zuncore::threads::Clock::NowNanos() / 1000000u;
    const int created = testClass->createCount.load();

    // Both messages are posted before the first Pump, so the clock source message is still pending
    // when the restart is handled, and the restart is put off by 100 ms.
    Send(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestRestart, 0);
    Send(AudioDevice::kDeviceMessageBegin, AudioDevice::kClockSourceChanged, 0);
    Pump();
    // Each retry finds a message that arrived just before it.
    for (int round = 0; round < 3; ++round) {
        // Moves the clock without handling anything, unlike Advance. The message sent next is
        // therefore already pending when the retry that has just fallen due runs.
        clock.Advance(100);
        Send(AudioDevice::kDeviceMessageChange, AudioDevice::kClockSourceChanged, round);
        Pump();
    }
    EXPECT_EQ(testClass->createCount.load(), created) << "restarted while a device message was pending";
    // The last put-off was at 300 ms, so the next try is due at 400. At 390 nothing may have been
    // opened yet.
    Advance(90);
    EXPECT_EQ(testClass->createCount.load(), created);
    Advance(10);
    zuncore::debug::DisableTrace("zunaudiodevice");

    EXPECT_EQ(testClass->createCount.load(), created + 1);
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_FALSE(Suspended());
    const auto lines = capture.Lines();
    // Matches the whole message between the prefix and the line end. Otherwise "Restart device"
    // would also count the "Restart device retried" lines.
    const auto count = [&](const std::string& message) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find("> " + message + "\r\n") != std::string::npos; });
    };
    EXPECT_EQ(count("Restart device retried"), 4);
    EXPECT_EQ(count("Restart device"), 1);

    std::vector<Phase> restart;
    std::uint64_t restartAt = 0;
    for (const auto& m : recorder.messages) {
        // Leaves out the clock source messages, which the recorder holds as well. The time kept is
        // that of the last match.
        if (m.type == MessageType::kGroupChange || m.type == MessageType::kNewDeviceSelected) {
            restart.push_back({m.what, m.type, m.value});
            restartAt = m.atMs;
        }
    }
    // The bracket of the new device lies inside the group bracket: it begins after it and ends
    // before it.
    EXPECT_EQ(restart, (std::vector<Phase>{Begin(MessageType::kGroupChange), Begin(MessageType::kNewDeviceSelected),
                                           Change(MessageType::kNewDeviceSelected, 0), Change(MessageType::kGroupChange, 0),
                                           End(MessageType::kNewDeviceSelected, 1), End(MessageType::kGroupChange, 1)}));
    EXPECT_EQ(restartAt, start + 400);
}

} // namespace
