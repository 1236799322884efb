// The I/O block: how often and with what the host's callback is called per device period.
#include "support/testaudiodevice.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using zadtest::MakeOpenTestDevice;
using zadtest::TestAudioDevice;
using zadtest::TestAudioDevicePtr;

namespace {

// The table's expected call counts are worked out from this size: a callback that writes one block
// per call needs two calls to reach 1024 frames.
constexpr std::uint32_t kBlock = 512;

// One device with its streams and a log of callback calls. The installed callback keeps a pointer
// to this object, so a Host must stay at its address, and alive, while blocks can run.
struct Host {
    TestAudioDevicePtr device;
    AudioDeviceStreamPtr output;
    AudioDeviceStreamPtr input;
    std::vector<bool> calls;
    // Constant 0.25 samples, not zeros. WriteOutput reads straight from this buffer, so a single
    // write may ask for at most 8192 frames.
    std::vector<float> silence = std::vector<float>(8192, 0.25f);
    std::function<void(Host&, int call)> onCall;

    // Both channels point at the same samples. The output stream must have been created first.
    void WriteOutput(std::uint32_t frames)
    {
        const float* channels[2] = {silence.data(), silence.data()};
        output->Write(channels, 2, frames);
    }
    void Install()
    {
        device->SetIOCallback([this](std::uint64_t, bool, bool produce) {
            // The flag is logged before onCall runs, so the call number handed on starts at 1 and
            // kWriteFirstOnly can test for the first call.
            calls.push_back(produce);
            if (onCall)
                onCall(*this, static_cast<int>(calls.size()));
        });
    }
};

zunmediatypes::ChannelMap Stereo() { return zunmediatypes::CreateDefaultChannelMap(2); }

// One row of the table. The expected vector holds the produce flag of each callback call in order,
// so it checks the number of calls as well as their values.
struct BlockCase {
    const char* name;
    bool withOutput;
    bool withInput;
    std::uint32_t inputFrames;          // captured frames in the input rings before the block
    bool inputStopped;
    std::uint32_t framesWanted;         // frames the device asks for
    std::function<void(Host&, int)> onCall;
    std::vector<bool> expected;
};

class ProcessIOBlockTable : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ProcessIOBlockTable, CallSequence)
{
    const BlockCase& c = GetParam();
    Host host;
    host.device = MakeOpenTestDevice({});
    if (c.withOutput)
        host.output = host.device->CreateStream(false, Stereo(), 0.0f);
    if (c.withInput) {
        host.input = host.device->CreateStream(true, Stereo(), 0.0f);
        // Captured audio goes in after the input stream exists, because the device's rings are
        // there only while streams use them. Both channels get the same number of frames.
        std::vector<float> captured(c.inputFrames, 0.5f);
        host.device->WriteInput(0, captured.data(), static_cast<int>(captured.size()));
        host.device->WriteInput(1, captured.data(), static_cast<int>(captured.size()));
    }
    host.device->StopInput(c.inputStopped);
    host.onCall = c.onCall;
    // The callback goes in last, so the log holds only calls made by the single RunBlock below.
    host.Install();
    host.device->RunBlock(c.framesWanted);
    EXPECT_EQ(host.calls, c.expected) << c.name;
}

const auto kWriteBlock = [](Host& h, int) { h.WriteOutput(kBlock); };
// From the second call on the output no longer grows. With 1536 frames wanted, the level stays at
// 512 after call two and the loop ends there, short of its target.
const auto kWriteFirstOnly = [](Host& h, int call) {
    if (call == 1)
        h.WriteOutput(kBlock);
};
const auto kWriteOneFrame = [](Host& h, int) { h.WriteOutput(1); };
// The second call takes 64 frames from each channel and writes none, so the level falls from 512
// to 448. The loop must stop on that too, not go on towards 2048.
const auto kDrainOutput = [](Host& h, int call) {
    if (call == 1) {
        h.WriteOutput(kBlock);
    } else {
        float sink[64];
        h.device->ReadOutput(0, sink, 64);
        h.device->ReadOutput(1, sink, 64);
    }
};

// GoogleTest finds this through the namespace of BlockCase. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

// The parentheses matter: they pick the constructor taking a count and a value, while braces would
// mean a list of flags.
std::vector<bool> Repeat(bool value, int count) { return std::vector<bool>(static_cast<std::size_t>(count), value); }

// The 33-round case adds one frame per call towards 1000000, so the output keeps growing and only
// the cap on rounds can end the loop. Test names may not hold spaces or punctuation, so cases are
// named by index and the readable text appears in the failure message.
INSTANTIATE_TEST_SUITE_P(
    Devices, ProcessIOBlockTable,
    ::testing::Values(
        BlockCase{"no streams: one call", false, false, 0, false, kBlock, nullptr, {true}},
        BlockCase{"outputs fill in two calls", true, false, 0, false, 2 * kBlock, kWriteBlock, {true, true}},
        BlockCase{"already full: one call that produces nothing", true, false, 0, false, 0, kWriteBlock, {false}},
        BlockCase{"outputs stop growing", true, false, 0, false, 3 * kBlock, kWriteFirstOnly, {true, true}},
        BlockCase{"callback writes nothing", true, false, 0, false, kBlock, nullptr, {true}},
        BlockCase{"input short of a block", true, true, kBlock - 1, false, kBlock, kWriteBlock, {false}},
        BlockCase{"input holds a block", true, true, kBlock, false, kBlock, kWriteBlock, {true}},
        BlockCase{"stopped input is not measured", true, true, 0, true, kBlock, kWriteBlock, {true}},
        BlockCase{"at most 33 rounds", true, false, 0, false, 1000000, kWriteOneFrame, Repeat(true, 33)},
        BlockCase{"output that shrinks ends the loop", true, false, 0, false, 4 * kBlock, kDrainOutput, {true, true}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ProcessIOBlock, DrivenByOwnerCallsOnceWithProduce)
{
    Host host;
    host.device = MakeOpenTestDevice({});
    host.output = host.device->CreateStream(false, Stereo(), 0.0f);
    host.onCall = kWriteBlock;
    host.Install();
    host.device->SetDrivenByOwner();
    // Four blocks are wanted and each call writes one, so the ordinary fill loop would call four
    // times; a device driven by its owner calls once.
    host.device->RunBlock(4 * kBlock);
    EXPECT_EQ(host.calls, std::vector<bool>{true});
}

TEST(ProcessIOBlock, SuspendedProcessingSkipsTheBlockAndKeepsTheStamp)
{
    Host host;
    host.device = MakeOpenTestDevice({});
    host.Install();
    host.device->SetProcessingSuspended(true);
    host.device->RunBlock(kBlock, 77);
    EXPECT_TRUE(host.calls.empty());
    // Stamp 77 belongs to the skipped block and must not be kept. The latest stamp stays 0 until
    // the block with 78 really runs.
    EXPECT_EQ(host.device->GetLatestIOTimeStamp(), 0u);
    host.device->SetProcessingSuspended(false);
    host.device->RunBlock(kBlock, 78);
    EXPECT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.device->GetLatestIOTimeStamp(), 78u);
}

TEST(ProcessIOBlock, BlockIsSkippedWhileAnotherThreadHoldsTheDeviceMutex)
{
    Host host;
    host.device = MakeOpenTestDevice({});
    host.Install();
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    // The lock must be held by a second thread: the mutex is recursive, so the test thread could
    // take it again and its block would not be skipped.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(host.device->GetMutex());
        locked = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!locked)
        std::this_thread::yield();
    // The holder lets go only after this call has returned, so a RunBlock that waited for the
    // mutex would hang the test.
    host.device->RunBlock(kBlock); // returns without waiting
    EXPECT_TRUE(host.calls.empty());
    release = true;
    holder.join();
    host.device->RunBlock(kBlock);
    EXPECT_EQ(host.calls.size(), 1u);
}

TEST(ProcessIOBlock, CallbackInstalledWhileRunningIsUsedFromTheNextBlock)
{
    TestAudioDevicePtr device = MakeOpenTestDevice({});
    device->Start();
    device->RunBlock(kBlock, 10); // no callback yet: only the stamp is kept
    EXPECT_EQ(device->GetLatestIOTimeStamp(), 10u);
    int calls = 0;
    const IOCallback previous = device->SetIOCallback([&](std::uint64_t, bool, bool) { ++calls; });
    EXPECT_TRUE(previous.empty());
    // Installing a callback clears the stamp 10 left by the earlier block, so the interval below
    // reads 0.0 and is not measured from before the change.
    EXPECT_EQ(device->GetLatestIOTimeStamp(), 0u);
    std::uint64_t last = 0;
    EXPECT_EQ(device->GetIOBlockInterval(last), 0.0);
    device->RunBlock(kBlock, 20);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(device->GetLatestIOTimeStamp(), 20u);
}

TEST(ProcessIOBlock, HostStreamsCarryAudioBothWays)
{
    TestAudioDevicePtr device = MakeOpenTestDevice({});
    AudioDeviceStreamPtr output = device->CreateStream(false, Stereo(), 0.0f);
    AudioDeviceStreamPtr input = device->CreateStream(true, Stereo(), 0.0f);
    ASSERT_TRUE(output && input);
    std::vector<float> ramp(kBlock);
    for (std::uint32_t i = 0; i < kBlock; ++i)
        ramp[i] = static_cast<float>(i) / 1024.0f;
    device->WriteInput(0, ramp.data(), kBlock);
    device->WriteInput(1, ramp.data(), kBlock);
    std::vector<float> left(kBlock), right(kBlock);
    device->SetIOCallback([&](std::uint64_t, bool, bool produce) {
        if (!produce)
            return;
        float* in[2] = {left.data(), right.data()};
        input->ReadChannels(in, 2, kBlock, false, true);
        // The channels are crossed: what came in on channel 0 leaves on output channel 1, the one
        // read back below.
        const float* out[2] = {right.data(), left.data()};
        output->Write(out, 2, kBlock);
    });
    device->RunBlock(kBlock);
    std::vector<float> played(kBlock);
    ASSERT_EQ(device->ReadOutput(1, played.data(), kBlock), kBlock);
    EXPECT_EQ(played, ramp);
}

// The audio thread runs blocks while the main thread creates and releases streams and swaps the
// callback: no block ever sees a half-installed stream.
TEST(ProcessIOBlock, AudioThreadRunsWhileStreamsComeAndGo)
{
    TestAudioDevicePtr device = MakeOpenTestDevice({});
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::thread audio([&] {
        while (!stop) {
            device->RunBlock(kBlock);
            ++blocks;
        }
    });
    // Without this wait all 300 rounds could be over before the audio thread ran its first block.
    while (blocks.load() == 0)
        std::this_thread::yield();
    std::atomic<long> calls{0};
    for (int i = 0; i < 300; ++i) {
        AudioDeviceStreamPtr out = device->CreateStream(false, Stereo(), (i % 3 == 0) ? 44100.0f : 0.0f);
        AudioDeviceStreamPtr in = device->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(1), 0.0f);
        // The stream pointer is captured by value, so the callback still holds the stream after
        // ReleaseStream and may write to it until the next round swaps the callback.
        device->SetIOCallback([&calls, out](std::uint64_t, bool, bool produce) {
            ++calls;
            if (produce && out) {
                static const std::vector<float> zeros(kBlock, 0.0f);
                const float* channels[2] = {zeros.data(), zeros.data()};
                // Nothing in this test reads the output, so the writable space is checked before a
                // whole block is written.
                if (out->GetWritableFrames() >= kBlock)
                    out->Write(channels, 2, kBlock);
            }
        });
        device->ReleaseStream(out);
        // Odd rounds release the input stream by itself and even rounds release everything at
        // once; either way the next round starts with no streams.
        if (i % 2)
            device->ReleaseStream(in);
        else
            device->ReleaseAllStreams();
    }
    // The last callback refers to the local counter and holds the last output stream, so it is
    // replaced before the final checks.
    device->SetIOCallback(IOCallback());
    const long seen = blocks.load();
    // A block already under way when the count was read may account for the first increment; the
    // second must come from a block started after the callback was removed.
    while (blocks.load() < seen + 2) // the audio thread runs on after the last change
        std::this_thread::yield();
    stop = true;
    // The stream count and rings are read only after the join, when no block can be running beside
    // the checks.
    audio.join();
    EXPECT_EQ(device->GetNumberOfStreams(), 0u);
    for (bool isInput : {true, false})
        for (const auto& ring : device->Rings(isInput))
            EXPECT_FALSE(ring);
}

} // namespace
