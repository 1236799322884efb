// Buffer counts and latencies of the wave streams, their allocation trace and the caps rate tables.
#include "device/wavebuffers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using namespace zunaudiodevice;

namespace {

TEST(WaveBuffers, CountForLatency)
{
    struct Case {
        std::uint32_t rate, channels, bytes, frames;
        double latency;
        int expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {48000, 2, 2, 480, 10.0, 2},          // exactly one buffer: the minimum of two
        {44100, 2, 2, 1024, 200.0, 9},        // 35280 bytes over 4096: ceil(8.61)
        {44100, 2, 4, 1024, 120.0, 6},        // 42336 over 8192: ceil(5.17)
        {48000, 1, 3, 256, 50.0, 10},         // 7200 over 768: ceil(9.375)
        {48000, 2, 4, 480, 30.0, 3},          // exactly three
        {48000, 2, 4, 480, 0.0, 2},
        {48000, 2, 4, 480, -40.0, 2},
        {48000, 2, 4, 480, nan, 2},
        {48000, 2, 4, 1, 1e12, std::numeric_limits<std::int32_t>::max()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetBufferCountForLatency(c.rate, c.channels, c.bytes, c.frames, c.latency), c.expected)
            << c.rate << " Hz, " << c.channels << " ch, " << c.bytes << " bytes, " << c.frames << " frames, "
            << c.latency << " ms";
}

TEST(WaveBuffers, LatencyOfOneBuffer)
{
    EXPECT_DOUBLE_EQ(GetBufferLatencyMs(2, 2, 1024, 44100), 1024.0 / 44.1);
    EXPECT_DOUBLE_EQ(GetBufferLatencyMs(2, 4, 480, 48000), 10.0);
    EXPECT_EQ(GetBufferLatencyMs(2, 4, 480, 0), 0.0);
    EXPECT_EQ(GetBufferLatencyMs(0, 4, 480, 48000), 0.0);
}

TEST(WaveBuffers, AllocationTraceText)
{
    // 44100 Hz float stereo, 1024 frames, 120 ms: 6 buffers of 8192 bytes.
    const double perBuffer = GetBufferLatencyMs(2, 4, 1024, 44100);
    EXPECT_EQ(FormatBufferAllocationTrace(1024, 6, 8192, perBuffer),
              "IO Buffer Size: 1024, Num Buffers: 6, Buffer Size in Bytes: 8192, Total Buffer Size (buffer size * "
              "number of buffers): 49152, Total Latency: 139.32 ms, Latency per buffer: 23.22 ms.");
    EXPECT_EQ(FormatBufferAllocationTrace(480, 2, 3840, 10.0),
              "IO Buffer Size: 480, Num Buffers: 2, Buffer Size in Bytes: 3840, Total Buffer Size (buffer size * "
              "number of buffers): 7680, Total Latency: 20 ms, Latency per buffer: 10 ms.");
}

TEST(WaveBuffers, CapsRateTables)
{
    struct Case {
        std::uint32_t channels;
        std::uint32_t formats;
        bool found;
        std::uint32_t minimum, maximum;
    };
    const Case cases[] = {
        {2, 0xFFFFF, true, 11025, 96000},   // everything (Wine's caps)
        {1, 0xFFFFF, true, 11025, 96000},
        {2, 0x2, true, 11025, 11025},       // stereo 8-bit 11025 only
        {1, 0x1, true, 11025, 11025},
        {2, 0x800 | 0x8000, true, 44100, 48000},
        {1, 0x400 | 0x4000, true, 44100, 48000},
        {1, 0x40000, true, 96000, 96000},
        {2, 0x80000 | 0x20, true, 22050, 96000},
        {2, 0x55555, false, 0, 0},          // mono flags on a stereo device: none of its table
        {1, 0xAAAAA, false, 0, 0},          // stereo flags on a mono device
        {6, 0x200, true, 44100, 44100},     // more than two channels: the stereo table
        {0, 0x200, true, 44100, 44100},
        {2, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t minimum = 7;
        std::uint32_t maximum = 8;
        EXPECT_EQ(GetCapsSampleRateRange(c.channels, c.formats, minimum, maximum), c.found)
            << c.channels << " channels, formats 0x" << std::hex << c.formats;
        EXPECT_EQ(minimum, c.found ? c.minimum : 7u);
        EXPECT_EQ(maximum, c.found ? c.maximum : 8u);
    }
}

} // namespace
