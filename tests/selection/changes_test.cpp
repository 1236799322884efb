// Sample rate and block size changes inside their group brackets, reloads, and the handlers of a
// device's requests, which lift the processing suspension the request caused.
#include "selectiontestutil.h"

#include <zuncore/debug/trace.h>

#include <cmath>
#include <limits>
#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Checks how rate and block size changes, reloads and a device's own requests replace or resume
// the current device. The evidence is the recorded message sequence, the number of devices the
// test class created, and the state of the current device. Each test starts with OUT-1 selected
// and an empty recorder. A change puts a substitute in place until its group ends, whereas a
// request is only queued by the device and takes effect when Pump() runs its handler.
class ChangesTest : public SelectionFixture {
protected:
    // The base set-up must come first, since the selection needs an initialized library. Clearing
    // last drops the messages of that selection, so that the tests can compare whole sequences.
    void SetUp() override
    {
        SelectionFixture::SetUp();
        ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
        recorder.Clear();
    }

    // Looks for a part of a line, so anything the trace puts around the message does not matter.
    // Tracing has to be enabled before the action under test, or there is no line to find.
    static bool HasLine(const zuncore::debug::TraceCapture& capture, const std::string& text)
    {
        for (const std::string& line : capture.Lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// One row drives both sequence tests: inner picks the setter to call and is also the message type
// expected inside the group.
struct ChangeCase {
    const char* name;
    MessageType inner;
    // An int, as in the recorded messages. 48000 converts to float without rounding, so the rate
    // can be compared for equality.
    int value;
};

class ChangeSequenceTest : public ChangesTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
    // Any type other than the sample rate one ends up in SetIOBlockSize, so a third kind of change
    // needs a branch here.
    ErrorCode Apply() const
    {
        const ChangeCase& c = GetParam();
        return c.inner == MessageType::kDeviceSampleRateChanged ? SetSampleRate(static_cast<float>(c.value))
                                                                : SetIOBlockSize(c.value);
    }
};

// For the sample rate row the six messages are: group begins, rate begins, rate changes to 48000,
// rate ends with 1, group changes with 0, group ends with 1.
TEST_P(ChangeSequenceTest, TheDeviceIsReopenedInsideTheGroupBracket)
{
    const ChangeCase& c = GetParam();
    const int created = testClass->createCount.load();
    ASSERT_EQ(Apply(), kNoError);

    EXPECT_EQ(recorder.Phases(),
              (std::vector<Phase>{Begin(MessageType::kGroupChange), Begin(c.inner), Change(c.inner, c.value),
                                  End(c.inner, 1), Change(MessageType::kGroupChange, 0), End(MessageType::kGroupChange, 1)}));
    // Asserted because the messages are indexed up to 5 below.
    ASSERT_EQ(recorder.messages.size(), 6u);
    // The inner bracket names the device; the substitute is current until the group's end, which
    // comes after the device was reopened.
    EXPECT_EQ(recorder.messages[1].name, u"OUT-1");
    EXPECT_TRUE(recorder.messages[1].nullCurrent);
    // Index 4 is the group's change message, still sent with the substitute current; at index 5,
    // the group's end, the real device is back.
    EXPECT_TRUE(recorder.messages[4].nullCurrent);
    EXPECT_FALSE(recorder.messages[5].nullCurrent);
    // One creation in all: the value is taken over by the substitute, and the real device is
    // opened once with it.
    EXPECT_EQ(testClass->createCount.load(), created + 1);
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    if (c.inner == MessageType::kDeviceSampleRateChanged)
        EXPECT_EQ(Current()->GetSampleRate(), static_cast<float>(c.value));
    else
        EXPECT_EQ(Current()->GetIOBlockSize(), static_cast<std::uint32_t>(c.value));
    EXPECT_EQ(releaseWaits, 0u);
}

// With a group already open, the setter adds only its own three messages and creates nothing. The
// reopening is left to the end of the outer group.
TEST_P(ChangeSequenceTest, InsideAnOpenGroupOnlyTheSubstituteRecordsTheValue)
{
    const ChangeCase& c = GetParam();
    const int created = testClass->createCount.load();
    {
        // Opens the group in its constructor and closes it in its destructor at the end of the
        // block, which is why the two creation counts are taken on either side of the closing
        // brace.
        ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
        recorder.Clear();
        ASSERT_EQ(Apply(), kNoError);
        EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(c.inner), Change(c.inner, c.value), End(c.inner, 1)}));
        EXPECT_EQ(testClass->createCount.load(), created);
    }
    EXPECT_EQ(testClass->createCount.load(), created + 1);
    if (c.inner == MessageType::kDeviceSampleRateChanged)
        EXPECT_EQ(Current()->GetSampleRate(), static_cast<float>(c.value));
    else
        EXPECT_EQ(Current()->GetIOBlockSize(), static_cast<std::uint32_t>(c.value));
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeSequenceTest,
                         ::testing::Values(ChangeCase{"sample_rate", MessageType::kDeviceSampleRateChanged, 48000},
                                           ChangeCase{"block_size", MessageType::kDeviceIOBlockSizeChanged, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

// NaN is among the rates because a test such as rate <= 0 is false for it, and infinity because it
// is positive. Refusal must come before the group opens: no message is sent and the very same
// device object stays current.
TEST_F(ChangesTest, OutOfRangeValuesAreRefusedBeforeAnythingIsSent)
{
    const AudioDevicePtr before = Current();
    for (float rate : {0.0f, -44100.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(SetSampleRate(rate), kParameterOutOfRange) << rate;
    for (int frames : {0, -1, std::numeric_limits<int>::min()})
        EXPECT_EQ(SetIOBlockSize(frames), kParameterOutOfRange) << frames;
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_EQ(Current(), before);
}

// The substitute takes any value; when the real device cannot be reopened with it, the device is
// reloaded and the group error is the result.
TEST_F(ChangesTest, AFailedReopenReloadsAndReturnsTheGroupError)
{
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture capture;
    const auto userData = GetUserData();
    // Set to true beforehand so that a reset can be told from a value that was never touched.
    userData->SetBool(kUserData_UseDocumentSamplerate, true);
    auto devices = Devices();
    // Affects only openings from here on; OUT-1 was already opened in SetUp, so the error first
    // appears when the device is reopened.
    devices[0].openResult = kDeviceFailedToSetSampleRate;
    TestDeviceClass::SetDevices(devices);
    const int created = testClass->createCount.load();

    EXPECT_EQ(SetSampleRate(48000.0f), kDeviceFailedToSetSampleRate);
    EXPECT_EQ(testClass->createCount.load(), created + 2); // the restore, then the reload
    // Starts as the opposite of the expected result, so a GetBool that wrote nothing could not
    // pass.
    bool useDocumentRate = true;
    EXPECT_TRUE(userData->GetBool(kUserData_UseDocumentSamplerate, useDocumentRate));
    EXPECT_FALSE(useDocumentRate);
    EXPECT_TRUE(HasLine(capture, "Failed to set samplerate though supported by device Speakers"));

    userData->SetBool(kUserData_UseDocumentSamplerate, true);
    EXPECT_EQ(SetIOBlockSize(256), kDeviceFailedToSetSampleRate);
    // Two more creations, again a restore and a reload. Unlike the failed rate change, this
    // failure leaves the document rate setting at true.
    EXPECT_EQ(testClass->createCount.load(), created + 4);
    EXPECT_TRUE(userData->GetBool(kUserData_UseDocumentSamplerate, useDocumentRate));
    EXPECT_TRUE(useDocumentRate);
    EXPECT_TRUE(HasLine(capture, "Failed to set IO blocksize though supported by device"));
    zuncore::debug::DisableTrace("zunaudiodevice");
}

TEST_F(ChangesTest, HandlersOfALateManagerOnlyTrace)
{
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture capture;
    // This reference keeps the old manager object alive beyond Shutdown(), so that its methods can
    // still be called.
    const AudioDeviceMgrPtr late = manager;
    Shutdown();
    zadtest::InitializeLibrary(16, 8192); // a new manager; the old one must not act any more
    manager = GetManager();

    EXPECT_EQ(late->SetSampleRate(48000.0f), kNotInitialized);
    EXPECT_EQ(late->SetIOBlockSize(256), kNotInitialized);
    EXPECT_EQ(late->ReloadCurrentDevice(), kNotInitialized);
    EXPECT_TRUE(HasLine(capture, "Late arriving SetSampleRate"));
    EXPECT_TRUE(HasLine(capture, "Late arriving SetIOBlockSize"));
    EXPECT_TRUE(HasLine(capture, "Late arriving ReloadCurrentDevice"));
    // The new manager has selected nothing yet, so a late call that still took effect would show
    // up here.
    EXPECT_TRUE(CurrentIsNullDevice());
    zuncore::debug::DisableTrace("zunaudiodevice");
}

// ---------------------------------------------------------------------------------------------
// Reloads

TEST_F(ChangesTest, AReloadOpensTheSameDeviceAgainWithItsSettings)
{
    // Gives the device a setting to carry over; without it the reload would have nothing to prove.
    ASSERT_EQ(SetSampleRate(48000.0f), kNoError);
    // Holding the old device also keeps its address in use, so the inequality below cannot fail by
    // the new object landing in the same place.
    const AudioDevicePtr before = Current();
    recorder.Clear();
    EXPECT_EQ(ReloadCurrentDevice(), kNoError);
    EXPECT_NE(Current(), before);
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_EQ(Current()->GetSampleRate(), 48000.0f);
    // A reload is a plain selection with no group bracket around it, hence three messages and not
    // six.
    EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kNewDeviceSelected),
                                                     Change(MessageType::kNewDeviceSelected, 0),
                                                     End(MessageType::kNewDeviceSelected, 1)}));
}

// Success is returned although there is no real device to reopen; the empty recorder and the
// unchanged count show that nothing was done.
TEST_F(ChangesTest, AReloadWithTheNullDeviceCurrentDoesNothing)
{
    manager->SetCurrentDevice(AudioDevicePtr(new NullAudioDevice(true)));
    recorder.Clear();
    const int created = testClass->createCount.load();
    EXPECT_EQ(ReloadCurrentDevice(), kNoError);
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_EQ(testClass->createCount.load(), created);
}

// A reload asked for while a reload runs (here: by a receiver of the reload's own selection).
TEST_F(ChangesTest, AReloadInsideAReloadReturns1)
{
    // Starts as kNoError, so the check for kUnknown also fails if the receiver never ran.
    ErrorCode inner = kNoError;
    int calls = 0;
    boost::signals2::scoped_connection connection =
        GetSignal().connect([&](MessageWhat what, MessageType type, int, const zuncore::UTF16String&,
                                const zuncore::UTF16String&) {
            // The counter is tested last and so counts only selection begins. Just the first one
            // asks for the nested reload, which leaves the second outer reload undisturbed.
            if (what == MessageWhat::kBegin && type == MessageType::kNewDeviceSelected && calls++ == 0)
                inner = manager->ReloadCurrentDevice();
        });
    EXPECT_EQ(ReloadCurrentDevice(), kNoError);
    EXPECT_EQ(inner, kUnknown);
    EXPECT_EQ(ReloadCurrentDevice(), kNoError); // the depth went back to 0
}

// ---------------------------------------------------------------------------------------------
// Handlers of device requests

// A device's request suspends the current device until its handler has run; a handler that leaves
// the device current (here: a reload while the null device is current) must not leave it suspended.
TEST_F(ChangesTest, ARequestHandlerThatKeepsTheDeviceResumesIt)
{
    // The reference keeps OUT-1 alive after it has been replaced, so that it can still send a
    // request.
    const TestAudioDevicePtr device = TestAudioDevice::FindLiveDevice(u"OUT-1");
    ASSERT_TRUE(device);
    const AudioDevicePtr plain(new NullAudioDevice(true));
    manager->SetCurrentDevice(plain);
    device->SendRequest(AudioDevice::kRequestReload);
    // Shows that the request really suspended the current device, which is plain and not the
    // sender; otherwise the last check would pass without any handler having run.
    ASSERT_TRUE(plain->IsProcessingSuspended());
    Pump();
    EXPECT_EQ(Current(), plain);
    EXPECT_FALSE(plain->IsProcessingSuspended());
}

TEST_F(ChangesTest, RequestedRateAndBlockSizeChangesLeaveTheNewDeviceRunning)
{
    TestAudioDevicePtr device = TestAudioDevice::FindLiveDevice(u"OUT-1");
    ASSERT_TRUE(device);
    device->SendRequest(AudioDevice::kRequestSampleRate, 48000);
    EXPECT_TRUE(device->IsProcessingSuspended());
    // Lets go of the old device before its handler replaces it, so the test does not prolong its
    // life.
    device.reset();
    Pump();
    EXPECT_EQ(Current()->GetSampleRate(), 48000.0f);
    EXPECT_FALSE(Current()->IsProcessingSuspended());

    // Looked up again because the rate change created a new device object under the same UID.
    device = TestAudioDevice::FindLiveDevice(u"OUT-1");
    ASSERT_TRUE(device);
    device->SendRequest(AudioDevice::kRequestIOBlockSize, 256);
    device.reset();
    Pump();
    EXPECT_EQ(Current()->GetIOBlockSize(), 256u);
    EXPECT_FALSE(Current()->IsProcessingSuspended());
}

// While change messages of the device are pending, their handler lifts the suspension.
TEST_F(ChangesTest, PendingChangeMessagesKeepTheSuspensionUntilTheyAreHandled)
{
    const TestAudioDevicePtr device = TestAudioDevice::FindLiveDevice(u"OUT-1");
    ASSERT_TRUE(device);
    const AudioDevicePtr plain(new NullAudioDevice(true));
    manager->SetCurrentDevice(plain);
    device->SendRequest(AudioDevice::kRequestReload);
    device->SendChange(AudioDevice::kClockSourceChanged, 1);
    // Two things are queued by now, the reload request and the clock source change, and neither
    // has been handled. Pump() deals with both, and only after that must the suspension be gone.
    ASSERT_TRUE(plain->IsProcessingSuspended());
    Pump();
    EXPECT_FALSE(plain->IsProcessingSuspended());
}

} // namespace
