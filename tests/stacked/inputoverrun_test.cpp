// The input member's capture overruns its rings while the master's cycle copies them into the
// stacked device: the host never gets a torn frame (one the writer overwrote while it was being
// copied), on any channel. Run under ThreadSanitizer too: the copy races the writer only in the
// way the ring's validation allows.
#include "stackedtestutil.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Frame k of the capture: k / 2^24 on channel 0, its negative on channel 1 (exact in float and
// inside the clip levels).
constexpr std::uint32_t kCaptureFrames = 1u << 22;
float CaptureValue(std::uint32_t k) { return float(k) / 16777216.0f; }

class StackedInputOverrunTest : public StackedFixture {};

TEST_F(StackedInputOverrunTest, AnOverrunDuringTheCopyNeverHandsTheHostATornFrame)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError); // the output member drives the cycle
    const AudioDeviceAccessorPtr stacked = GetCurrentDevice();
    const AudioDeviceStreamPtr hostInput =
        stacked->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
    ASSERT_TRUE(hostInput);
    const TestAudioDevicePtr input = InputMember();
    const TestAudioDevicePtr output = OutputMember();
    ASSERT_TRUE(input->Rings(true)[0] && input->Rings(true)[1]);
    const std::uint32_t ringSize = static_cast<std::uint32_t>(input->Rings(true)[0]->GetSize());

    // The host checks every frame it gets: later than the last one it got on that channel.
    std::vector<float> left(ringSize), right(ringSize);
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> violations{0};
    double lastLeft = -1.0;
    double lastRight = 1.0;
    stacked->SetIOCallback([&](std::uint64_t, bool, bool produce) {
        if (!produce)
            return;
        const std::uint32_t got = hostInput->ReadChannel(left.data(), 0, ringSize, true);
        const std::uint32_t gotRight = hostInput->ReadChannel(right.data(), 1, ringSize, true);
        for (std::uint32_t i = 0; i < got; ++i) {
            violations += !(left[i] > lastLeft);
            lastLeft = std::max(lastLeft, double(left[i]));
        }
        for (std::uint32_t i = 0; i < gotRight; ++i) {
            violations += !(right[i] < lastRight);
            lastRight = std::min(lastRight, double(right[i]));
        }
        received += got;
    });

    TestDeviceThread cycles(output, 0, std::chrono::microseconds(0));
    ASSERT_TRUE(cycles.WaitForBlocks(3000));

    // The input member's capture: bursts of blocks near the ring's size, eight ring lengths each and
    // written without waiting for anyone, so a burst overruns the ring whatever the copies take
    // meanwhile. After a burst the writer rests until two more cycles ended: the second began after
    // the burst, so its copy races nothing and the host gets frames however the threads are
    // scheduled.
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> captured{0};
    std::thread capture([&] {
        std::vector<float> a(ringSize), b(ringSize);
        std::uint32_t next = 0;
        std::uint32_t block = ringSize / 3;
        while (!stop.load() && next + ringSize < kCaptureFrames) {
            for (std::uint32_t burst = 0; burst < 8 * ringSize && next + ringSize < kCaptureFrames; burst += block) {
                block = (block * 7 + 97) % (ringSize - 1) + 1;
                for (std::uint32_t i = 0; i < block; ++i) {
                    a[i] = CaptureValue(next + i);
                    b[i] = -a[i];
                }
                input->WriteInput(0, a.data(), int(block));
                input->WriteInput(1, b.data(), int(block));
                next += block;
                captured.store(next);
            }
            const std::uint64_t rested = cycles.GetBlocksRun() + 2;
            while (!stop.load() && cycles.GetBlocksRun() < rested)
                std::this_thread::yield();
        }
    });

    while (received.load() < 200000 && captured.load() + 2 * ringSize < kCaptureFrames && violations.load() == 0)
        std::this_thread::yield();
    stop = true;
    capture.join();
    cycles.Stop();
    stacked->SetIOCallback({});

    EXPECT_EQ(violations.load(), 0u);
    EXPECT_GT(received.load(), 0u);
}

} // namespace
