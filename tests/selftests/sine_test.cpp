// The primer's pieces on their own: the sine source and its process-wide phase, and the primer's
// I/O callback on a device that is not the current one.
#include "unittests/audioprimer.h"

#include "support/testaudiodevice.h"

#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/threads/executor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr float kRate = 44100.0f;

// Reads every readable frame of a stream, per channel.
std::vector<std::vector<float>> Drain(const AudioDeviceStreamPtr& stream, int channels)
{
    const std::uint32_t frames = stream->GetReadableFrames();
    std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
    std::vector<float*> pointers;
    for (auto& channel : out)
        pointers.push_back(channel.data());
    EXPECT_EQ(stream->ReadChannels(pointers.data(), channels, frames, false, true), frames);
    return out;
}

TEST(SineGeneratorStream, PhaseWrapsAtWholeSeconds)
{
    struct Step {
        std::int32_t phase;
        std::uint32_t frames;
        float rate;
        std::int32_t expected;
    };
    const Step steps[] = {
        {0, 8192, 44100.0f, 8192},
        {40000, 8192, 44100.0f, 4092},
        {44099, 1, 44100.0f, 0},
        {47999, 8192, 48000.0f, 8191},
        {16777215, 2, 44100.5f, 1},  // no whole second: wraps where float ends
        {5, 10, 0.0f, 15},
    };
    for (const Step& step : steps)
        EXPECT_EQ(SineGeneratorStream::Advance(step.phase, step.frames, step.rate), step.expected)
            << step.phase << " + " << step.frames << " at " << step.rate;
}

TEST(SineGeneratorStream, PrefetchWritesWholeBlocksOnlyAndTheToneCarriesOnAcrossStreams)
{
    const std::int32_t start = SineGeneratorStream::GetPhase();
    SineGeneratorStream first(8192, 2, kRate);
    EXPECT_EQ(first.Prefetch(8192), 8192u);
    EXPECT_EQ(first.Prefetch(8192), 8192u);
    EXPECT_EQ(first.Prefetch(8192), 8192u);
    // A ring of the next power of two above three blocks: no room for a fourth, nothing written.
    EXPECT_EQ(first.Prefetch(8192), 8191u);
    EXPECT_EQ(first.GetStream()->GetReadableFrames(), 3u * 8192u);
    const auto samples = Drain(first.GetStream(), 2);
    for (std::uint32_t i = 0; i < samples[0].size(); ++i) {
        ASSERT_EQ(samples[0][i], SineGeneratorStream::Sample(SineGeneratorStream::Advance(start, i, kRate), kRate)) << i;
        ASSERT_EQ(samples[1][i], samples[0][i]) << i;
    }

    // A new stream goes on where the last one stopped.
    SineGeneratorStream second(512, 1, kRate);
    second.PrefetchBlock();
    const auto next = Drain(second.GetStream(), 1);
    ASSERT_EQ(next[0].size(), 512u);
    const std::int32_t carried = SineGeneratorStream::Advance(start, 3 * 8192, kRate);
    for (std::uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(next[0][i], SineGeneratorStream::Sample(SineGeneratorStream::Advance(carried, i, kRate), kRate)) << i;
    EXPECT_EQ(SineGeneratorStream::GetPhase(), SineGeneratorStream::Advance(carried, 512, kRate));
}

// After millions of frames the tone is as exact as at the start: against 0.2 sin(2 pi 440 n / 44100)
// every sample stays within 1e-4 (-66 dB of the amplitude; a frame count in float drifts to
// -33 dB by 4 M frames).
TEST(SineGeneratorStream, StaysExactAfterMillionsOfFrames)
{
    const std::int64_t start = SineGeneratorStream::GetPhase();
    SineGeneratorStream stream(8192, 1, kRate);
    constexpr int kBlocks = 520;  // about 4.26 M frames
    std::vector<float> block(8192);
    float* pointer = block.data();
    double largest = 0.0;
    for (int b = 0; b < kBlocks; ++b) {
        ASSERT_EQ(stream.Prefetch(8192), 8192u);
        ASSERT_EQ(stream.GetStream()->ReadChannels(&pointer, 1, 8192, false, true), 8192u);
        if (b % 64 != 0 && b != kBlocks - 1)
            continue;
        for (int i = 0; i < 8192; ++i) {
            const std::int64_t n = start + std::int64_t(b) * 8192 + i;
            const double exact = 0.2 * std::sin(2.0 * std::numbers::pi * 440.0 * double(n % 44100) / 44100.0);
            largest = std::max(largest, std::fabs(double(block[i]) - exact));
        }
    }
    EXPECT_LT(largest, 1e-4);
}

// OnIO moves the block of the primer's own device (no library needed), clamped to its buffers,
// from the source to the output stream; calls without produce move nothing.
TEST(AudioPrimer, OnIOMovesTheDevicesBlockClampedToItsBuffers)
{
    zadtest::TestAudioDevice::Config config;
    config.sampleRate = kRate;
    config.blockSize = 512;
    const zadtest::TestAudioDevicePtr device = zadtest::MakeOpenTestDevice(config);
    const auto executor = zuncore::threads::CreateAsyncThreadedExecutor("primer", 1, zuncore::threads::ThreadPriority(5),
                                                                        {}, {});
    AudioPrimer primer(device, 256, 2, kRate, true, executor, false);
    const AudioDeviceStreamPtr output = device->CreateStream(false, zunmediatypes::ChannelMap(2), kRate);
    ASSERT_TRUE(output);
    primer.SetStreams({}, output);
    ASSERT_EQ(primer.GetSource().Prefetch(256), 256u);
    ASSERT_EQ(primer.GetSource().Prefetch(256), 256u);

    primer.OnIO(1, false, false);
    EXPECT_EQ(output->GetReadableFrames(), 0u);
    EXPECT_EQ(primer.GetBlocksMoved(), 0u);
    primer.OnIO(1, false, true);
    EXPECT_EQ(output->GetReadableFrames(), 512u);  // the device's block, more than the primer's 256

    // The device's block grows past the buffers (512 frames per channel): one buffer's worth moves.
    ASSERT_EQ(device->SetIOBlockSize(4096), kNoError);
    output->Reset();
    primer.OnIO(1, false, true);
    EXPECT_EQ(output->GetReadableFrames(), 512u);
    EXPECT_EQ(primer.GetBlocksMoved(), 2u);
    EXPECT_EQ(primer.GetBlocksSkipped(), 0u);
    primer.SetStreams({}, {});
    device->ReleaseAllStreams();
}

} // namespace
