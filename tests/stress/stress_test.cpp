// A bounded run of mixed host operations against the library with the test device class: every
// step is followed by a pump of the main loop and a check that the library answers, the current
// device is valid and no message bracket is left open. Bounded by operation counts, not time.
#include "support/libraryfixture.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zunaudiodevice;
using zadtest::TestDeviceClass;

// Counts every begin and end it sees (nested ones too).
class BracketCounter : public AudioDeviceMessageReceiver {
public:
    BracketCounter() : AudioDeviceMessageReceiver(true) {}
    // Disconnecting here, while the overrides still exist, keeps a late message from reaching an
    // object already reduced to its base class.
    ~BracketCounter() override { Disconnect(); }

    int Depth() const { return GetDepth(); }
    // Atomic, so the counts stay right whichever thread delivers a message.
    std::atomic<int> begins{0};
    std::atomic<int> ends{0};

protected:
    void OnAudioIOBeginMessage(bool, MessageType, int, const zuncore::UTF16String&, const zuncore::UTF16String&) override
    {
        ++begins;
    }
    void OnAudioIOEndMessage(bool, MessageType, int, const zuncore::UTF16String&, const zuncore::UTF16String&) override
    {
        ++ends;
    }
};

// Three devices that work and two that fail at different points: BROKEN refuses to open, BADRATE
// refuses a sample rate. Selecting either takes the library through its error paths.
std::vector<zadtest::TestAudioDevice::Config> StressDevices()
{
    auto duplex = zadtest::MakeDuplexConfig(u"DUPLEX", u"Interface");
    duplex.availableSampleRates = {44100.0f, 48000.0f, 96000.0f};
    duplex.availableIOBlockSizes = {128, 256, 512, 1024};
    auto out = zadtest::MakeOutputConfig(u"OUT", u"Speakers");
    out.sampleRate = 44100.0f;
    auto in = zadtest::MakeInputConfig(u"IN", u"Microphone");
    auto broken = zadtest::MakeOutputConfig(u"BROKEN", u"Broken");
    broken.openResult = kDeviceFailedToStart;
    auto badRate = zadtest::MakeDuplexConfig(u"BADRATE", u"Rate refused");
    badRate.sampleRateResult = kDeviceFailedToStart;
    return {duplex, out, in, broken, badRate};
}

class StressTest : public ::testing::Test {
protected:
    static constexpr int kOperations = 2000;

    void SetUp() override
    {
        zadtest::RegisterTestDeviceClass();
        zadtest::TestDeviceClassConfig config;
        config.devices = StressDevices();
        TestDeviceClass::SetConfig(config);
        zadtest::InitializeLibrary(16, 8192);
        Pump();
    }
    // Shutdown is skipped when a test stopped with the library already down. The pump runs in both
    // cases, so that queued work is finished before the configuration is reset. The counter and
    // the clock are fixture members and outlive all of this.
    void TearDown() override
    {
        if (IsInitialized())
            Shutdown();
        Pump();
        TestDeviceClass::ResetConfig();
    }

    static void Pump() { zuncore::threads::EventLoop::RunUntilIdle(); }

    // What must hold between two operations.
    void CheckSteadyState(int step, const char* what)
    {
        SCOPED_TRACE(std::string("step ") + std::to_string(step) + " (" + what + ")");
        // A failed ASSERT leaves only this function, so the caller has to look for failures
        // itself.
        ASSERT_TRUE(IsInitialized());
        // A device is expected even after ReleaseCurrentDevice or a selection that failed, such as
        // "MISSING".
        const AudioDeviceAccessorPtr current = GetCurrentDevice();
        ASSERT_TRUE(current);
        EXPECT_GE(current->GetSampleRate(), 0.0f);
        (void)current->GetDeviceUID(false);
        (void)GetIOSettings();
        std::vector<unsigned> classes;
        EXPECT_GT(GetDeviceClassList(classes), 0);
        // Equal totals alone could hide an end that came before its begin, so the receiver's own
        // depth is checked as well. Both rely on the caller having pumped the loop first.
        EXPECT_EQ(counter.begins.load(), counter.ends.load());
        EXPECT_EQ(counter.Depth(), 0);
    }

    // Built with the fixture, so it exists before SetUp initializes the library.
    zuncore::threads::ManualClock clock;
    BracketCounter counter;
};

// Draws 2000 random operations and checks the library after each. Result codes are ignored, since
// many arguments are invalid on purpose; the test asks only that the library stays consistent.
TEST_F(StressTest, MixedOperationsWithDeviceMessagesFromThreadsKeepTheLibraryConsistent)
{
    // The first three must stay the working devices: the thread and class message cases draw with
    // pick(3) to reach just those. Selection draws from the whole list, including an unknown and
    // an empty UID.
    const std::vector<zuncore::UTF16String> uids = {u"DUPLEX", u"OUT", u"IN", u"BROKEN", u"BADRATE", u"MISSING", u""};
    const std::vector<float> rates = {44100.0f, 48000.0f, 96000.0f, 0.0f, -1.0f, 1.0e9f, 22050.0f};
    // 333 is positive but not among the sizes DUPLEX offers, unlike 0 and -16, which are no sizes
    // at all.
    const std::vector<int> blocks = {128, 256, 512, 1024, 0, -16, 100000, 333};
    const unsigned testClass = zadtest::kTestDeviceClassID;

    // The fixed seed gives the same raw numbers on every run. The remainder is used instead of a
    // standard distribution, whose results differ between library implementations.
    std::mt19937 random(20261227u);
    auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };

    int cycles = 0;
    int threadMessages = 0;
    int step = 0;
    for (; step < kOperations; ++step) {
        const char* what = "";
        // Selection has two of the ten values, so it comes up about twice as often as each other
        // operation.
        switch (pick(10)) {
        case 0:
        case 1:
            what = "select";
            (void)SelectDevice(testClass, uids[pick(uids.size())]);
            break;
        case 2:
            what = "release";
            ReleaseCurrentDevice();
            break;
        case 3:
            what = "rate";
            (void)SetSampleRate(rates[pick(rates.size())]);
            break;
        case 4:
            what = "block size";
            (void)SetIOBlockSize(blocks[pick(blocks.size())]);
            break;
        case 5: {
            what = "settings round trip";
            // The text is read and set back with no pump between, so the settings are applied to
            // the state they describe.
            const zuncore::UTF16String settings = GetIOSettings();
            (void)SetIOSettings(testClass, settings);
            break;
        }
        case 6: {
            what = "device messages from a thread";
            const auto device = TestDeviceClass::FindLiveDevice(uids[pick(3)]);
            // Without a live device under that UID the step sends nothing, and threadMessages
            // counts only what was sent.
            if (device) {
                static const AudioDevice::MessageType types[] = {AudioDevice::kSampleRateChanged, AudioDevice::kIOBlockSizeChanged,
                                                                 AudioDevice::kChannelConfigChanged, AudioDevice::kNameChanged};
                const auto type = types[pick(4)];
                // Begin, change and end go out in this order with one type, forming a complete
                // bracket. Without the end, the balance check after the pump could fail.
                zadtest::SendDeviceMessageFromThread(device, AudioDevice::kDeviceMessageBegin, type, 0);
                zadtest::SendDeviceMessageFromThread(device, AudioDevice::kDeviceMessageChange, type, 1);
                zadtest::SendDeviceMessageFromThread(device, AudioDevice::kDeviceMessageEnd, type, 1);
                threadMessages += 3;
            }
            break;
        }
        case 7: {
            what = "device request from a thread";
            const auto device = TestDeviceClass::FindLiveDevice(uids[pick(3)]);
            if (device) {
                static const AudioDevice::MessageType requests[] = {AudioDevice::kRequestReload, AudioDevice::kRequestRestart,
                                                                    AudioDevice::kRequestSampleRate, AudioDevice::kReportDropouts};
                zadtest::SendDeviceMessageFromThread(device, AudioDevice::kDeviceMessageRequest, requests[pick(4)],
                                                     static_cast<int>(pick(3)));
                ++threadMessages;
            }
            break;
        }
        case 8:
            what = "class message";
            // There may be no instance of the class at this moment, in which case the step does
            // nothing.
            if (TestDeviceClass* live = TestDeviceClass::GetInstance()) {
                if (pick(2))
                    live->SendListChanged();
                else
                    live->SendDeviceChanged(uids[pick(3)], 0);
            }
            break;
        default:
            what = "shutdown and initialize";
            // One in ten steps gets here and one in four of those restarts the library, so 2000
            // steps give about 50 cycles.
            if (pick(4) == 0) {
                Shutdown();
                // Work queued by the old library runs out before the next one starts.
                Pump();
                ASSERT_FALSE(IsInitialized());
                zadtest::InitializeLibrary(16, 8192);
                ++cycles;
            }
            break;
        }
        // The first pump handles what the operation queued. Advancing the clock then makes waiting
        // work due, and the second pump runs it before the check.
        Pump();
        clock.Advance(5);
        Pump();
        CheckSteadyState(step, what);
        // This break leaves the loop, not the switch. Stopping at the first bad step keeps later
        // steps from burying it, and step then stays below kOperations.
        if (HasFatalFailure() || HasFailure())
            break;
    }
    EXPECT_EQ(step, kOperations);
    // These guard against an empty success: a change in the draws that never restarted the library
    // or never found a live device would fail here.
    EXPECT_GT(cycles, 0);
    EXPECT_GT(threadMessages, 0);
    RecordProperty("operations", step);
    RecordProperty("cycles", cycles);
    RecordProperty("threadMessages", threadMessages);
    std::printf("stress: %d operations survived, %d Shutdown/Initialize cycles, %d device messages from threads\n", step,
                cycles, threadMessages);
}

// The settings text the library writes reads back to the same text, for every device.
TEST_F(StressTest, SettingsRoundTripsAreStableForEveryDevice)
{
    const unsigned testClass = zadtest::kTestDeviceClassID;
    // Fifty rounds over three devices also switch from each device to the next, so settings left
    // over from the previous one would show up.
    for (int round = 0; round < 50; ++round) {
        for (const zuncore::UTF16String uid : {u"DUPLEX", u"OUT", u"IN"}) {
            SCOPED_TRACE(zuncore::utility::UTF16to8(uid));
            ASSERT_EQ(SelectDevice(testClass, uid), kNoError);
            Pump();
            // The first pass marks the given class as the default one; from then on the text is fixed.
            (void)SetIOSettings(testClass, GetIOSettings());
            Pump();
            // Taken after the pump, so changes caused by the first pass are already in the text.
            const zuncore::UTF16String first = GetIOSettings();
            ASSERT_EQ(SetIOSettings(testClass, first), kNoError);
            Pump();
            const zuncore::UTF16String second = GetIOSettings();
            // Both texts become narrow strings so that a mismatch prints readably; a holds the
            // second text and b the first.
            const auto a = zuncore::utility::UTF16to8(second), b = zuncore::utility::UTF16to8(first);
            EXPECT_EQ(std::string(a.begin(), a.end()), std::string(b.begin(), b.end()));
            EXPECT_EQ(counter.begins.load(), counter.ends.load());
        }
    }
}

} // namespace
