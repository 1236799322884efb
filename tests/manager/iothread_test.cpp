// Device messages sent on an I/O thread while the main thread holds the locks a long selection
// holds: the I/O thread never waits. Dropouts are counted at once, a change suspends processing at
// once, and everything else is done when the main thread has let go and pumps.
#include "classes/multiaudiodevice.h"
#include "support/libraryfixture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

constexpr int kRounds = 40;

class IOThreadMessagesTest : public LibraryFixture {
protected:
    Options FixtureOptions() const override
    {
        Options options;
        options.countReleaseWaits = true;
        return options;
    }
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        return {MakeDuplexConfig(u"DUPLEX", u"Duplex"), MakeInputConfig(u"IN", u"In"), MakeOutputConfig(u"OUT", u"Out")};
    }

    // Waits (a guard against a hang, not a measurement) until the I/O thread has run every round.
    static bool AllRoundsRan(const std::atomic<int>& rounds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rounds.load() < kRounds && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return rounds.load() == kRounds;
    }
};

TEST_F(IOThreadMessagesTest, DropoutsAndRateBracketsNeverWaitForTheLocksOfALongSelection)
{
    struct Case {
        const char* what;
        bool stacked;
    };
    for (const Case c : {Case{"a single device", false}, Case{"the output member of a stacked device", true}}) {
        SCOPED_TRACE(c.what);
        if (c.stacked)
            ASSERT_EQ(SelectMultiDevice(kTestDeviceClassID, u"IN", u"OUT", false, u"", u""), kNoError);
        else
            ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"DUPLEX"), kNoError);
        Pump();
        const AudioDevicePtr current = Current();
        const auto* stacked = dynamic_cast<const MultiAudioDevice*>(current.get());
        const TestAudioDevicePtr sender(
            dynamic_cast<TestAudioDevice*>(stacked ? stacked->GetOutputMember().get() : current.get()));
        ASSERT_TRUE(sender);
        std::atomic<int> hostCalls{0};
        current->SetIOCallback([&hostCalls](std::uint64_t, bool, bool) { ++hostCalls; });
        (void)manager->GetDropoutCount();
        recorder.Clear();

        std::atomic<int> rounds{0};
        {
            // What the main thread holds while it selects a device: the device mutexes.
            std::unique_lock<std::recursive_mutex> currentLock(current->GetMutex());
            std::unique_lock<std::recursive_mutex> senderLock(sender->GetMutex());
            std::thread io([&] {
                for (int i = 0; i < kRounds; ++i) {
                    sender->SendDropout();
                    sender->SendChange(AudioDevice::kSampleRateChanged, 48000);
                    sender->RunBlock();
                    ++rounds;
                }
            });
            const bool ran = AllRoundsRan(rounds);
            EXPECT_TRUE(ran) << "the I/O thread waited for the main thread";
            EXPECT_TRUE(current->IsProcessingSuspended()) << "the change suspended processing at once";
            EXPECT_EQ(manager->PeekDropoutCount(), unsigned(ran ? kRounds : rounds.load()));
            currentLock.unlock();
            senderLock.unlock();
            io.join();
        }
        EXPECT_EQ(hostCalls.load(), 0) << "every block was skipped";
        EXPECT_EQ(manager->GetDropoutCount(), kRounds);

        Pump();
        EXPECT_EQ(manager->GetPendingDeviceMessages(), 0u);
        EXPECT_FALSE(current->IsProcessingSuspended()) << "resumed once the messages were handled";
        const auto rate = recorder.OfType(MessageType::kDeviceSampleRateChanged);
        EXPECT_GE(rate.size(), std::size_t(3 * kRounds)) << "every bracket reached the host";
        sender->RunBlock();
        EXPECT_EQ(hostCalls.load(), 1);
        current->SetIOCallback({});
    }
}

} // namespace
