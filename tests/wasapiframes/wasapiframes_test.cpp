// The WASAPI durations, block sizes and latencies, in both builds.
#include "device/wasapiframes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace zunaudiodevice;

// Durations count units of 100 ns and results are truncated. 10 ms at 44100 Hz is 441 frames,
// raised to 512, and 512 * 10000000 / 44100 = 116099.77 gives 116099. The frame count is cut to a
// whole number before it is raised: 26666 units at 48000 Hz are 127.99 frames, taken as 127 and
// then 128.
TEST(WasapiFrames, RoundFramesToPowerOfTwo)
{
    struct Case {
        std::int64_t duration;
        double rate;
        std::int64_t expected;
    };
    const Case cases[] = {
        {100000, 44100.0, 116099}, // 441 frames -> 512
        {26666, 48000.0, 26666},   // 127 frames -> 128
        {1000, 8000.0, 0},         // below one frame
        {100000, 48000.0, 106666}, // 480 -> 512
        {0, 48000.0, 0},
        {100000, 0.0, 0},          // no rate
        {-5, 48000.0, 0},
        {std::int64_t(1) << 50, 192000.0, 111848106666}, // frames beyond 32 bits stop at 2^31
    };
    for (const Case& c : cases) {
        const std::int64_t duration = c.duration;
        EXPECT_EQ(RoundFramesToPowerOfTwo(duration, c.rate), c.expected) << c.duration << " at " << c.rate;
        EXPECT_EQ(duration, c.duration);
    }
    // The truncated duration must still lead back to its block: 106666 units are 511.997 frames,
    // so a plain cut would lose one frame and give 511.
    EXPECT_EQ(DurationToRoundedFrames(106666, 48000.0), 512u);
}

// The block sizes an endpoint lists per probe rate: mix rate 48000, device period 10 ms.
TEST(WasapiFrames, BlockSizePerRate)
{
    const double rates[] = {6000,  8000,  11025, 12000, 16000,  22050,  24000,  32000,
                            44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
    // The 512 frames of the period are scaled from the mix rate to the probe rate and raised to a
    // power of two. 44100 Hz gives 470.4 and so 512, 64000 Hz gives 682.7 and so 1024, while 96000
    // Hz gives 1024 as it is.
    const std::vector<std::uint32_t> expected = {64,  128, 128,  128,  256,  256,  256,  512,
                                                 512, 512, 1024, 1024, 1024, 2048, 2048, 2048};
    const std::int64_t period = RoundFramesToPowerOfTwo(100000, 48000.0);
    std::vector<std::uint32_t> blocks;
    for (const double rate : rates)
        blocks.push_back(WasapiBlockSizeForRate(rate, 48000.0, period));
    EXPECT_EQ(blocks, expected);
    // Without a mix rate or a period there is nothing to scale, and the answer is 0.
    EXPECT_EQ(WasapiBlockSizeForRate(48000.0, 0.0, period), 0u);
    EXPECT_EQ(WasapiBlockSizeForRate(48000.0, 48000.0, 0), 0u);
}

TEST(WasapiFrames, OpenBufferAndAlignedRetry)
{
    struct Case {
        double latencyMs;
        std::uint32_t rate;
        std::uint32_t frames;
        std::int64_t duration;
    };
    const Case cases[] = {
        {10.9, 44100, 512, 116099}, // whole milliseconds: 441 frames
        {10.0, 48000, 512, 106666},
        {120.0, 48000, 8192, 1706666},
        {0.5, 48000, 0, 0},         // below one millisecond: the driver's default
        {10.0, 0, 0, 0},
        {-3.0, 48000, 0, 0},
        {4.0e9, 192000, 1u << 31, 111848106666}, // products far beyond 32 bits
    };
    for (const Case& c : cases) {
        const WasapiOpenBuffer buffer = GetWasapiOpenBuffer(c.latencyMs, c.rate);
        EXPECT_EQ(buffer.frames, c.frames) << c.latencyMs << " ms at " << c.rate;
        EXPECT_EQ(buffer.duration, c.duration) << c.latencyMs << " ms at " << c.rate;
    }
    // An aligned frame count is taken as it is, with no power of two, and its duration is rounded
    // to the nearest unit: 470 frames at 44100 Hz are 106575.96 units, so 106576. The open
    // buffer's durations above are cut instead.
    EXPECT_EQ(GetWasapiAlignedDuration(470, 44100), 106576);
    EXPECT_EQ(GetWasapiAlignedDuration(470, 0), 0);
}

TEST(WasapiFrames, DefaultBlockSize)
{
    struct Case {
        double rate;
        std::uint32_t minimal;
        std::uint32_t maximal;
        double latencyMs;
        std::uint32_t expected;
    };
    // Rows that differ in one value show what limits the result: at 48000 Hz and 120 ms a maximum
    // of 8192 allows 1024, a maximum of 512 holds it at 512, and 20 ms under that same maximum
    // gives 128.
    const Case cases[] = {
        {44100, 16, 8192, 120, 1024},
        {96000, 16, 8192, 50, 512},
        {8000, 16, 8192, 120, 256},
        {48000, 32, 4096, 100, 256},
        {48000, 16, 8192, 120, 1024},
        {48000, 16, 512, 120, 512}, // the doubling would pass the maximum: it stops there
        {48000, 0, 8192, 120, 0},   // a minimum of 0 cannot double
        {48000, 16, 512, 20, 128},
        {8000, 64, 8192, 10, 64},   // a quarter, but not below the minimum
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetWasapiDefaultBlockSize(c.rate, c.minimal, c.maximal, c.latencyMs), c.expected)
            << c.rate << " " << c.minimal << "/" << c.maximal << " " << c.latencyMs << " ms";
}

TEST(WasapiFrames, Latency)
{
    struct Case {
        double latencyMs;
        double rate;
        std::uint32_t block;
        bool shared;
        std::uint32_t output;
        std::uint32_t input;
    };
    // Output is the latency in whole blocks, rounded down: 120 ms at 44100 Hz are 5292 frames, or
    // 5 blocks of 1024. Input is a multiple of the latency's frames, twice at 120 ms (10584) but
    // three times at 50 ms and 5 ms (3 * 2400 = 7200). A shared device adds the output latency on
    // top.
    const Case cases[] = {
        {120, 44100, 1024, true, 5120, 10584 + 5120},
        {120, 44100, 1024, false, 5120, 10584},
        {50, 48000, 256, false, 2304, 7200},
        {120, 48000, 512, true, 5632, 17152},
        {5, 48000, 512, false, 1024, 720}, // at least two blocks out
        {0, 48000, 512, true, 1024, 1024},
    };
    for (const Case& c : cases) {
        const WasapiLatency latency = GetWasapiLatency(c.latencyMs, c.rate, c.block, c.shared);
        EXPECT_EQ(latency.output, c.output) << c.latencyMs << " ms at " << c.rate << ", block " << c.block;
        EXPECT_EQ(latency.input, c.input) << c.latencyMs << " ms at " << c.rate << ", block " << c.block;
    }
}
