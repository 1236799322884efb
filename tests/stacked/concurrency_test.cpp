// Member threads that run blocks and send messages while the main thread stops, starts, reselects
// and destroys the stacked device, and other threads that read its identity meanwhile. Run under
// the sanitizers: nothing here may touch a destroyed device or race on its state.
#include "stackedtestutil.h"
#include "support/hostplayer.h"
#include "support/testthreads.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

std::atomic<int> sHostCalls{0};

// Sends brackets of rate, channel and name changes and dropouts, one round per credit the main
// thread grants, so that the posted work it causes stays bounded.
class MessageThread {
public:
    explicit MessageThread(TestAudioDevicePtr member) : mMember(std::move(member))
    {
        mThread = std::thread([this] {
            while (!mStop.load(std::memory_order_acquire)) {
                if (sent.load(std::memory_order_acquire) >= credit.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                    continue;
                }
                mMember->SendChange(AudioDevice::kSampleRateChanged, static_cast<int>(mMember->GetSampleRate()));
                mMember->SendChange(AudioDevice::kChannelConfigChanged, 0);
                mMember->SendDropout();
                mMember->SendChange(AudioDevice::kNameChanged, 0);
                sent.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    }
    ~MessageThread() { Stop(); }
    void Stop()
    {
        mStop.store(true, std::memory_order_release);
        if (mThread.joinable())
            mThread.join();
    }
    std::atomic<int> sent{0};
    std::atomic<int> credit{0};

private:
    TestAudioDevicePtr mMember;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Reads the current device's identity, as scripting and diagnostics do from their threads.
void ReadCurrentIdentity()
{
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    if (!device)
        return;
    std::vector<zuncore::UTF16String> names;
    (void)device->GetDeviceName(true);
    (void)device->GetDeviceName(false);
    (void)device->GetDeviceUID(true);
    (void)device->GetMasterDeviceUID();
    device->GetChannelNames(true, names);
    (void)device->IsRunning(false);
    (void)device->IsAlive();
    (void)device->GetDeviceClassID(true);
    (void)device->SampleRatesMatch();
    std::uint64_t stamp = 0;
    (void)device->GetIOBlockInterval(stamp);
}

class ConcurrencyTest : public StackedFixture {
protected:
    void InstallHost()
    {
        const AudioDeviceAccessorPtr device = GetCurrentDevice();
        // The host's streams live on the device; the callback holds nothing of it.
        device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
        device->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(2), 44100.0f);
        device->SetIOCallback([](std::uint64_t, bool, bool) { sHostCalls.fetch_add(1, std::memory_order_relaxed); });
    }
    // Lets each message thread send count more rounds.
    static void Grant(std::initializer_list<MessageThread*> threads, int count)
    {
        for (MessageThread* thread : threads)
            thread->credit.fetch_add(count, std::memory_order_acq_rel);
    }
    // Pumps until every granted round was sent, then until the posted work is done. The deadline
    // only guards against a hang.
    static void PumpUntilSent(std::initializer_list<MessageThread*> threads)
    {
        const auto allSent = [&] {
            for (MessageThread* thread : threads)
                if (thread->sent.load() < thread->credit.load())
                    return false;
            return true;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!allSent()) {
            Pump();
            std::this_thread::yield();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "message threads stalled";
        }
        Pump();
    }
};

TEST_F(ConcurrencyTest, MemberThreadsWhileTheMainThreadStopsReopensAndDestroys)
{
    RepeatingThread reader(ReadCurrentIdentity);
    for (int round = 0; round < 12; ++round) {
        const bool inputMaster = round % 2 == 1;
        ASSERT_EQ(Select(u"IN-A", u"OUT-A", inputMaster), kNoError);
        InstallHost();
        MultiAudioDevicePtr stacked = Stacked();
        ASSERT_TRUE(stacked);
        const TestAudioDevicePtr input = InputMember();
        const TestAudioDevicePtr output = OutputMember();
        ASSERT_TRUE(input && output);
        TestDeviceThread inputBlocks(input, 0, std::chrono::microseconds(0));
        TestDeviceThread outputBlocks(output, 0, std::chrono::microseconds(0));
        MessageThread inputMessages(input);
        MessageThread outputMessages(output);
        const auto both = {&inputMessages, &outputMessages};

        Grant(both, 20);
        PumpUntilSent(both);
        Grant(both, 20);
        ASSERT_EQ(stacked->Stop(), kNoError);
        Pump();
        ASSERT_EQ(stacked->StartOutput(), kNoError);
        ASSERT_EQ(stacked->StartInput(), kNoError);
        (void)stacked->GetDeviceName(false); // refreshes the stored names while readers copy them
        (void)stacked->GetDeviceName(true);
        ASSERT_EQ(stacked->SetIOBlockSize(512), kNoError);
        PumpUntilSent(both);
        EXPECT_TRUE(inputBlocks.WaitForBlocks(10));
        EXPECT_TRUE(outputBlocks.WaitForBlocks(10));

        // The device goes while its members keep running and talking: released outright, or
        // replaced by a new selection; the last reference may be this one or a reader's.
        Grant(both, 20);
        if (round % 3 == 2)
            ReleaseCurrentDevice();
        else
            ASSERT_EQ(Select(u"IN-A", u"OUT-A", !inputMaster), kNoError);
        stacked.reset();
        PumpUntilSent(both);
    }
    EXPECT_GT(reader.rounds.load(), 0);
    reader.Stop();
    Pump();
    EXPECT_GT(sHostCalls.load(), 0);
}

TEST_F(ConcurrencyTest, ADeviceDestroyedByItsLastHolderOnAnotherThreadDropsLateMessages)
{
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
        InstallHost();
        const TestAudioDevicePtr input = InputMember();
        const TestAudioDevicePtr output = OutputMember();
        TestDeviceThread outputBlocks(output, 0, std::chrono::microseconds(0));
        MessageThread inputMessages(input);
        MessageThread outputMessages(output);
        const auto both = {&inputMessages, &outputMessages};
        Grant(both, 10);
        // Another thread holds the last reference and lets go while messages are in flight.
        AudioDeviceAccessorPtr held = GetCurrentDevice();
        ReleaseCurrentDevice();
        std::thread holder([device = std::move(held)]() mutable { device.reset(); });
        PumpUntilSent(both);
        holder.join();
        Grant(both, 10);
        PumpUntilSent(both);
        // A tick that was running when the holder let go kept the device; its deletion then runs
        // on a later pass of the main loop.
        (void)PumpUntil([&] { return input->GetMessageCallback().empty() && output->GetIOCallback().empty(); },
                        2000);
        EXPECT_TRUE(input->GetMessageCallback().empty()) << "the destroyed device let go of its members";
        EXPECT_TRUE(output->GetIOCallback().empty());
    }
    Pump();
}

} // namespace
