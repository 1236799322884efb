// The stacked device's last reference where it must not end the device: the host lets go inside
// its own callback, which the master member calls on the main thread or on its audio thread, and
// the master's audio thread holds the last reference when its cycle ends. The device lives until
// the cycle is done and is destroyed by the main thread's loop.
#include "stackedtestutil.h"
#include "support/testthreads.h"

#include <chrono>
#include <memory>
#include <thread>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class LastReferenceTest : public StackedFixture {
protected:
    // A started stacked device with a host stream each way, released by the manager: the pointer
    // returned is its only reference.
    MultiAudioDevicePtr TakeStackedDevice()
    {
        EXPECT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
        MultiAudioDevicePtr stacked = Stacked();
        input = InputMember();
        output = OutputMember();
        stacked->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
        stacked->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
        ReleaseCurrentDevice();
        Pump();
        EXPECT_EQ(stacked->GetRefCount(), 1);
        EXPECT_FALSE(output->GetIOCallback().empty());
        return stacked;
    }
    // The destroyed stacked device has let go of its members.
    bool MembersReleased() const { return output->GetIOCallback().empty() && input->GetIOCallback().empty(); }

    TestAudioDevicePtr input;
    TestAudioDevicePtr output;
};

TEST_F(LastReferenceTest, TheHostLettingGoInsideItsCallbackEndsTheDeviceOnTheMainThreadAfterTheCycle)
{
    for (const bool memberThread : {false, true}) {
        SCOPED_TRACE(memberThread ? "the master's block on its own thread" : "the master's block on the main thread");
        MultiAudioDevicePtr stacked = TakeStackedDevice();
        int calls = 0;
        int afterwards = 0;
        auto capture = std::make_shared<int>(7);
        stacked->SetIOCallback([&stacked, &calls, &afterwards, capture](std::uint64_t, bool, bool) {
            if (++calls != 1)
                return;
            stacked->SetIOCallback({}); // replaces the running callback ...
            afterwards += *capture;      // ... whose captures are still read
            stacked.reset();             // the last reference outside the cycle
            afterwards += *capture;
        });
        capture.reset();

        if (memberThread)
            std::thread([this] { output->RunBlock(); }).join();
        else
            output->RunBlock();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(afterwards, 14) << "the callback ran to its end";
        // Not destroyed inside the member's block, on whichever thread: the main thread's loop does.
        EXPECT_EQ(GetDeferredDeviceDestructionCount(), 1u) << "queued for the main thread's loop";
        EXPECT_FALSE(MembersReleased());
        output->RunBlock(); // a block meanwhile finds no device to run
        Pump();
        EXPECT_EQ(GetDeferredDeviceDestructionCount(), 0u);
        EXPECT_TRUE(MembersReleased());
        output->RunBlock();
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(LastReferenceTest, TheMastersThreadHoldingTheLastReferenceHandsTheDeviceToTheMainThread)
{
    MultiAudioDevicePtr stacked = TakeStackedDevice();
    Gate gate;
    std::atomic<int> calls{0};
    stacked->SetIOCallback([&](std::uint64_t, bool, bool) {
        if (++calls == 1)
            gate.Arrive();
    });
    TestDeviceThread blocks(output, 0, std::chrono::microseconds(0));
    ASSERT_TRUE(gate.WaitArrived());

    // Let go on another thread while the master's cycle is inside the host's callback: that
    // returns at once (the wait below only guards against a hang).
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        stacked.reset();
        released = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(released.load()) << "letting go waited for the cycle";
    EXPECT_EQ(GetDeferredDeviceDestructionCount(), 0u) << "the cycle holds a reference of its own";
    const std::uint64_t before = blocks.GetBlocksRun();
    gate.Open();
    releaser.join();
    ASSERT_TRUE(blocks.WaitForBlocks(before + 2));

    EXPECT_EQ(GetDeferredDeviceDestructionCount(), 1u) << "the master's thread let go of the last reference";
    EXPECT_FALSE(MembersReleased()) << "and did not destroy the device itself";
    Pump();
    EXPECT_EQ(GetDeferredDeviceDestructionCount(), 0u);
    EXPECT_TRUE(MembersReleased()) << "destroyed by the main thread's loop";
    ASSERT_TRUE(blocks.WaitForBlocks(blocks.GetBlocksRun() + 2));
    blocks.Stop();
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
