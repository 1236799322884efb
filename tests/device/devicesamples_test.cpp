// Render and capture of interleaved device buffers: the named values of every format index through
// the rings (vector and per-sample code, frame counts that leave tails), the dropout rule, silent
// and unknown formats, empty entries, the test tone, small scratches, and the host of an AudioDevice.
#include "device/devicesamples.h"
#include "streams/interleave.h"
#include "support/testaudiodevice.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <zuncore/debug/debugdatabase.h>
#include <zuncore/debug/trace.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// A NaN compares unequal to everything, itself included, so it serves as an input here and the
// expected side of such a case is an integer code.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// What the conversions asked of the device.
struct FakeHost final : DeviceBufferHost {
    // Tests that render and look at dropouts keep this equal to the frames of their buffer, so a
    // ring holding that many frames is a full read. The default fits the 480-frame buffers of the
    // dropout tests.
    std::uint32_t block = 480;
    bool running = true;
    bool preloading = false;
    int dropouts = 0;
    // (channel, frames) of each test-tone call; the tone adds toneValue to every sample.
    std::vector<std::pair<std::uint32_t, int>> tones;
    float toneValue = 0.0f;

    std::uint32_t GetIOBlockSize() const override { return block; }
    bool IsRunning() const override { return running; }
    bool IsPreloading() const override { return preloading; }
    zuncore::UTF8String GetDeviceName() const override { return "Fake Out"; }
    void ReportDropout() override { ++dropouts; }
    // Each call is recorded whatever its channel, but samples change on channel 0 alone, so a test
    // can tell a call that was made from a tone that was heard. The stride counts floats, not
    // bytes.
    void AddTestTone(std::uint32_t channel, float* samples, int stride, int frames) override
    {
        tones.emplace_back(channel, frames);
        if (channel == 0)
            for (int i = 0; i < frames; ++i)
                samples[i * stride] += toneValue;
    }
};

// A ring that clips nothing (bits 0) holding the given samples.
AudioDevicePhysicalStreamPtr Ring(const std::vector<float>& samples, int bits = 0)
{
    AudioDevicePhysicalStreamPtr ring(new AudioDevicePhysicalStream());
    ring->Init(false, 4096, bits);
    // An empty vector may have a null data pointer, so an empty ring gets no write call at all.
    if (!samples.empty())
        ring->Write(samples.data(), 1, int(samples.size()));
    return ring;
}

// Sizes the result from what the ring reports as readable, so a test can check how many frames
// arrived as well as their values.
std::vector<float> ReadAll(const AudioDevicePhysicalStreamPtr& ring)
{
    std::vector<float> out(ring->GetReadableFrames());
    if (!out.empty())
        ring->ReadInterleavedFloat(out.data(), 1, int(out.size()), false, true);
    return out;
}

// Sample i of an interleaved buffer of the format, as an integer (float: its bits).
std::int64_t SampleAt(const std::vector<std::uint8_t>& buffer, int format, std::size_t i)
{
    // Puts the bytes together low byte first, whatever the byte order of the machine, then widens
    // them with the sign rule of the format. The result has the same form as the integers in the
    // case tables.
    const std::size_t bytes = std::size_t(GetSampleFormatBytes(format));
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < bytes; ++b)
        v |= std::uint32_t(buffer[i * bytes + b]) << (8 * b);
    switch (format) {
    case kSampleFormatUInt8: return v;
    case kSampleFormatInt16: return std::int16_t(v);
    // The left shift moves bit 23 into the sign bit and the arithmetic right shift spreads it back
    // down: bytes 00 00 80 give 0x800000, then 0x80000000, then -8388608.
    case kSampleFormatInt24: return std::int32_t(v << 8) >> 8;
    case kSampleFormatInt32: return std::int32_t(v);
    default: return v;
    }
}

// The inverse of SampleAt: the low bytes of the value, lowest first. Going through an unsigned
// type makes the shifts work on the two's complement pattern, so -1 as 24-bit becomes FF FF FF.
std::vector<std::uint8_t> Bytes(int format, std::int64_t value)
{
    std::vector<std::uint8_t> out;
    for (int b = 0; b < GetSampleFormatBytes(format); ++b)
        out.push_back(std::uint8_t(std::uint64_t(value) >> (8 * b)));
    return out;
}

// The expected value is in the form SampleAt returns: signed for the 16, 24 and 32-bit formats,
// the plain byte for 8-bit, and the bit pattern for float.
struct RenderCase {
    int format;
    float input;
    std::int64_t expected;
};

// Each known format needs at least one row, because the tests take a sample's position modulo the
// number of rows. Halves go to the even neighbour: 0.00390625 gives 128.5 and so 128, while 1.5 /
// 128 gives 129.5 and so 130. In 32-bit, 0.99999994 is 1 - 2^-24, which scales to 2^31 - 128 =
// 2147483520, the largest float below the limit.
const RenderCase kRenderCases[] = {
    // 8-bit: v * 128 + 128, halves to even, saturated, NaN is silence (128).
    {kSampleFormatUInt8, 0.0f, 128},
    {kSampleFormatUInt8, 0.00390625f, 128},
    {kSampleFormatUInt8, 1.5f / 128.0f, 130},
    {kSampleFormatUInt8, 0.5f, 192},
    {kSampleFormatUInt8, 1.0f, 255},
    {kSampleFormatUInt8, -1.0f, 0},
    {kSampleFormatUInt8, 2.0f, 255},
    {kSampleFormatUInt8, -2.0f, 0},
    {kSampleFormatUInt8, kNaN, 128},
    {kSampleFormatUInt8, kInf, 255},
    {kSampleFormatUInt8, -kInf, 0},
    // 16-bit
    {kSampleFormatInt16, 0.5f / 32768.0f, 0},
    {kSampleFormatInt16, 1.5f / 32768.0f, 2},
    {kSampleFormatInt16, -2.5f / 32768.0f, -2},
    {kSampleFormatInt16, 1.0f, 32767},
    {kSampleFormatInt16, -1.0f, -32768},
    {kSampleFormatInt16, -1.1f, -32768},
    {kSampleFormatInt16, 0.0f, 0},
    {kSampleFormatInt16, kNaN, 0},
    {kSampleFormatInt16, kInf, 32767},
    {kSampleFormatInt16, -kInf, -32768},
    // 24-bit, packed
    {kSampleFormatInt24, 1.0f, 8388607},
    {kSampleFormatInt24, -1.0f, -8388608},
    {kSampleFormatInt24, 2.0f, 8388607},
    {kSampleFormatInt24, 0.5f / 8388608.0f, 0},
    {kSampleFormatInt24, 1.5f / 8388608.0f, 2},
    {kSampleFormatInt24, kNaN, 0},
    {kSampleFormatInt24, kInf, 8388607},
    {kSampleFormatInt24, -kInf, -8388608},
    // 32-bit: +1.0 must not wrap to the minimum.
    {kSampleFormatInt32, 1.0f, 0x7FFFFFFF},
    {kSampleFormatInt32, 0.99999994f, 2147483520},
    {kSampleFormatInt32, -1.0f, -2147483647 - 1},
    {kSampleFormatInt32, kNaN, 0},
    {kSampleFormatInt32, kInf, 0x7FFFFFFF},
    {kSampleFormatInt32, -kInf, -2147483647 - 1},
    // float passes as it is.
    {kSampleFormatFloat32, 0.25f, std::bit_cast<std::uint32_t>(0.25f)},
    {kSampleFormatFloat32, -1.5f, std::bit_cast<std::uint32_t>(-1.5f)},
};

// The vector code (true) and the per-sample code (false) of the kernels.
class DeviceSampleCode : public ::testing::TestWithParam<bool> {
protected:
    // The switch lies outside the fixture and outlives a test, so TearDown puts the vector code
    // back; without that, later tests would run on whatever the last parameter chose.
    void SetUp() override { SetInterleaveVectorsForTesting(GetParam()); }
    void TearDown() override { SetInterleaveVectorsForTesting(true); }
};

TEST_P(DeviceSampleCode, RendersTheNamedValuesOfEveryFormat)
{
    // Each format's cases spread over two channels and frame counts that leave vector tails; the
    // buffer has a remainder of one byte that is left alone.
    for (int format = kSampleFormatUInt8; format <= kSampleFormatFloat32; ++format) {
        // The cases of one format, in table order. Sample k * 2 + c of the buffer uses row (k * 2
        // + c) modulo their number, and the check below repeats the same formula to find what it
        // wants.
        std::vector<RenderCase> cases;
        for (const RenderCase& c : kRenderCases)
            if (c.format == format)
                cases.push_back(c);
        // One frame reaches just the first two rows; 7 frames are 14 samples, enough to reach each
        // row of even the longest list, the 11 rows of the 8-bit format.
        for (int frames : {1, 7, 37, 300}) {
            std::vector<float> channel[2];
            for (int k = 0; k < frames; ++k)
                for (int c = 0; c < 2; ++c)
                    channel[c].push_back(cases[std::size_t(k * 2 + c) % cases.size()].input);
            const PhysicalStreamVector rings = {Ring(channel[0]), Ring(channel[1])};
            const std::size_t bytes = std::size_t(GetSampleFormatBytes(format));
            // The size passed on includes the extra byte, so the renderer has to round down to
            // whole frames: 7 stereo 16-bit frames are 28 bytes but are announced as 29.
            std::vector<std::uint8_t> buffer(std::size_t(frames) * 2 * bytes + 1, 0xA5);
            FakeHost host;
            // The rings hold exactly one block, so this is a full read and the dropout count must
            // stay at 0.
            host.block = std::uint32_t(frames);
            DeviceSampleScratch scratch;
            // Sixteen frames are fewer than 37 or 300, so a format that goes through the scratch
            // needs several pieces: 37 frames split into 16, 16 and 5.
            scratch.Reserve(2, 16);
            RenderDeviceBuffer(host, rings, format, 2, std::uint32_t(buffer.size()), buffer.data(), scratch);
            EXPECT_EQ(buffer.back(), 0xA5) << "the remainder of the buffer is left";
            for (int k = 0; k < frames; ++k)
                for (int c = 0; c < 2; ++c) {
                    const RenderCase& want = cases[std::size_t(k * 2 + c) % cases.size()];
                    ASSERT_EQ(SampleAt(buffer, format, std::size_t(k * 2 + c)), want.expected)
                        << "format " << format << ", " << frames << " frames, frame " << k << ", input " << want.input;
                }
            EXPECT_EQ(rings[0]->GetReadableFrames(), 0u) << "consumed";
            EXPECT_EQ(host.dropouts, 0);
        }
    }
}

TEST_P(DeviceSampleCode, Packs24BitSamplesIntoThreeBytesEach)
{
    const PhysicalStreamVector rings = {Ring({1.0f, -1.0f, 2.0f})};
    std::vector<std::uint8_t> buffer(9, 0x11);
    FakeHost host;
    host.block = 3;
    DeviceSampleScratch scratch;
    scratch.Reserve(1, 3);
    RenderDeviceBuffer(host, rings, kSampleFormatInt24, 1, 9, buffer.data(), scratch);
    // Low byte first: +1.0 saturates to 0x7FFFFF, stored as FF FF 7F, and -1.0 is 0x800000, stored
    // as 00 00 80. The 2.0 gets this far because the ring does not clip, so the limit is applied
    // by the conversion. Nine bytes for three samples leave no room for padding.
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}));
}

struct CaptureCase {
    int format;
    std::int64_t sample;
    float expected;
};

// This is not the render table read backwards. An 8-bit capture is (v - 128) / 256, so 64 reads as
// -0.25, while rendering multiplies by 128 and turns -0.5 into 64. In 32-bit, 0x7FFFFFFF has no
// exact float and rounds up to 2^31, which is why it reads as exactly 1.0.
const CaptureCase kCaptureCases[] = {
    {kSampleFormatUInt8, 0, -0.5f},
    {kSampleFormatUInt8, 255, 0.49609375f},
    {kSampleFormatUInt8, 64, -0.25f},
    {kSampleFormatUInt8, 128, 0.0f},
    {kSampleFormatInt16, -32768, -1.0f},
    {kSampleFormatInt16, 32767, 32767.0f / 32768.0f},
    {kSampleFormatInt16, 1, 1.0f / 32768.0f},
    {kSampleFormatInt24, 0x7FFFFF, 0.99999988f},
    {kSampleFormatInt24, -8388608, -1.0f},
    {kSampleFormatInt24, -1, -1.0f / 8388608.0f},
    {kSampleFormatInt32, 0x7FFFFFFF, 1.0f},
    {kSampleFormatInt32, -2147483647 - 1, -1.0f},
    {kSampleFormatInt32, 256, 256.0f / 2147483648.0f},
    {kSampleFormatFloat32, std::bit_cast<std::uint32_t>(0.75f), 0.75f},
    {kSampleFormatFloat32, std::bit_cast<std::uint32_t>(-3.0f), -3.0f},
};

TEST_P(DeviceSampleCode, CapturesTheNamedValuesOfEveryFormat)
{
    // The loop relies on the format constants from 8-bit to float being consecutive integers.
    for (int format = kSampleFormatUInt8; format <= kSampleFormatFloat32; ++format) {
        std::vector<CaptureCase> cases;
        for (const CaptureCase& c : kCaptureCases)
            if (c.format == format)
                cases.push_back(c);
        for (int frames : {1, 9, 41}) {
            std::vector<std::uint8_t> buffer;
            // The buffer is built in interleaved order, so sample i belongs to channel i % 2 and
            // frame i / 2; the check below rebuilds i as k * 2 + c.
            for (int i = 0; i < frames * 2; ++i) {
                const auto bytes = Bytes(format, cases[std::size_t(i) % cases.size()].sample);
                buffer.insert(buffer.end(), bytes.begin(), bytes.end());
            }
            const PhysicalStreamVector rings = {Ring({}), Ring({})};
            FakeHost host;
            DeviceSampleScratch scratch;
            scratch.Reserve(2, 64);
            CaptureDeviceBuffer(host, buffer.data(), format, 2, std::uint32_t(buffer.size()), rings, scratch);
            for (int c = 0; c < 2; ++c) {
                // Exact comparison is sound here, since the scales are powers of two and the
                // expected values are written as the nearest floats.
                const std::vector<float> got = ReadAll(rings[std::size_t(c)]);
                ASSERT_EQ(got.size(), std::size_t(frames));
                for (int k = 0; k < frames; ++k)
                    ASSERT_EQ(got[std::size_t(k)], cases[std::size_t(k * 2 + c) % cases.size()].expected)
                        << "format " << format << ", frame " << k << ", channel " << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(VectorAndScalar, DeviceSampleCode, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "vector" : "scalar"; });

// --- the dropout rule ------------------------------------------------------------------------------

class DropoutTrace : public ::testing::Test {
protected:
    // The dropout line is written at level 6, as the expected text below shows, so the trace has
    // to be enabled at that level for the capture to see it.
    void SetUp() override { zuncore::debug::EnableTrace("Dropout", 6); }
    void TearDown() override { zuncore::debug::DisableTrace("Dropout"); }

    // Renders one 480-frame float buffer of as many channels as rings.
    void Render(FakeHost& host, const PhysicalStreamVector& rings, std::uint32_t channels)
    {
        // The fill of 7.0 occurs in no ring, so a sample the renderer failed to write cannot pass
        // for silence.
        std::vector<float> buffer(std::size_t(channels) * 480, 7.0f);
        DeviceSampleScratch scratch;
        scratch.Reserve(channels, 480);
        RenderDeviceBuffer(host, rings, kSampleFormatFloat32, channels, std::uint32_t(buffer.size() * 4),
                           buffer.data(), scratch);
        // Kept in the fixture because the buffer ends with this call and the tests look at the
        // samples afterwards.
        rendered = buffer;
    }

    // Each test gets its own fixture and so starts with an empty capture; a test that renders
    // several times has to clear it between rounds.
    zuncore::debug::TraceCapture trace;
    std::vector<float> rendered;
};

TEST_F(DropoutTrace, AShortReadIsOneDropoutPerBufferHoweverManyChannelsRanShort)
{
    FakeHost host;
    const std::vector<float> hundred(100, 0.5f);
    Render(host, {Ring(hundred), Ring(hundred), Ring(hundred)}, 3);
    // Three rings each gave 100 of 480 frames, yet the device hears of it once: the report belongs
    // to the buffer, not to the channel.
    EXPECT_EQ(host.dropouts, 1);
    ASSERT_EQ(trace.Count(), 1u);
    const std::string line = trace.Lines()[0];
    EXPECT_NE(line.find("<Dropout> <6> Dropout in Fake Out on output stream(s).\r\n"), std::string::npos) << line;
    // The frames past the 100 read are silence.
    EXPECT_EQ(rendered[99 * 3], 0.5f);
    // Index 300 is the first channel of frame 100, the first frame the ring could not supply; the
    // next check takes index 1439, the very last sample of the buffer.
    EXPECT_EQ(rendered[100 * 3], 0.0f);
    EXPECT_EQ(rendered[479 * 3 + 2], 0.0f);
}

TEST_F(DropoutTrace, NoDropoutForFullAndEmptyReadsEmptyEntriesPreloadOrAStoppedDevice)
{
    const std::vector<float> full(480, 0.25f);
    const std::vector<float> hundred(100, 0.25f);
    struct Case {
        const char* what;
        bool running;
        bool preloading;
        std::vector<int> held; // frames per ring; -1: no stream
        int dropouts;
    };
    // A row expects a dropout when the device runs, is not preloading, and some ring gives more
    // than 0 but fewer than 480 frames. A ring that gives nothing counts as idle, not as late, so
    // {480, 0} expects none.
    const Case cases[] = {
        {"all full", true, false, {480, 480}, 0},
        {"one empty ring", true, false, {480, 0}, 0},
        {"all empty", true, false, {0, 0}, 0},
        {"an empty entry", true, false, {480, -1}, 0},
        {"short while preloading", true, true, {100, 480}, 0},
        {"short while stopped", false, false, {100, 480}, 0},
        {"short beside an empty entry", true, false, {-1, 100}, 1},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.running = c.running;
        host.preloading = c.preloading;
        PhysicalStreamVector rings;
        // The counts with a meaning here are -1, 0, 100 and 480. Any other count of 0 or more
        // falls through to an empty ring, so a new row with, say, 200 frames needs its own sample
        // vector first.
        for (int held : c.held)
            rings.push_back(held < 0 ? nullptr : Ring(held == 480 ? full : held == 100 ? hundred : std::vector<float>{}));
        // The capture lives across the rows, so without this the line of an earlier row would
        // count towards a later one.
        trace.Clear();
        Render(host, rings, std::uint32_t(rings.size()));
        EXPECT_EQ(host.dropouts, c.dropouts) << c.what;
        EXPECT_EQ(trace.Count(), std::size_t(c.dropouts)) << c.what;
        for (std::size_t i = 0; i < rings.size(); ++i) {
            if (rings[i])
                continue;
            // A null entry still owns its channel in the interleaved buffer, and that channel must
            // be overwritten with zeros, not skipped and left at the fill value.
            for (int k = 0; k < 480; ++k)
                ASSERT_EQ(rendered[std::size_t(k) * rings.size() + i], 0.0f) << c.what << ": an empty entry is silence";
        }
    }
}

TEST_F(DropoutTrace, EightBitPiecesCountTheFramesOfTheWholeBuffer)
{
    // A scratch of 64 frames: the 480-frame buffer goes in 8 pieces. 300 frames held are a short
    // read of the buffer (4 pieces in full, 44 frames of the fifth, nothing after), reported once.
    FakeHost host;
    const PhysicalStreamVector rings = {Ring(std::vector<float>(300, 0.5f)), Ring(std::vector<float>(480, -0.5f))};
    std::vector<std::uint8_t> buffer(960, 0x11);
    DeviceSampleScratch scratch;
    scratch.Reserve(2, 64);
    RenderDeviceBuffer(host, rings, kSampleFormatUInt8, 2, 960, buffer.data(), scratch);
    EXPECT_EQ(host.dropouts, 1);
    for (int k = 0; k < 480; ++k) {
        // 0.5 renders as 0.5 * 128 + 128 = 192. From frame 300 on the channel is at 128, the
        // silent level of unsigned 8-bit, where a zero byte would be full negative level.
        ASSERT_EQ(buffer[std::size_t(k) * 2], k < 300 ? 192 : 128) << "frame " << k;
        // The second ring holds all 480 frames, so its channel stays at 64 throughout: a shortage
        // in one ring must not cut short or shift the other.
        ASSERT_EQ(buffer[std::size_t(k) * 2 + 1], 64) << "frame " << k;
    }
}

// --- formats without a conversion, short lists, small scratches -----------------------------------

TEST(DeviceSamples, AnUnknownFormatRendersZeroBytesAndConsumesNothing)
{
    for (int format : {int(kSampleFormatUnknown), 5, 99}) {
        const PhysicalStreamVector rings = {Ring(std::vector<float>(50, 0.5f)), Ring(std::vector<float>(50, 0.5f))};
        // An odd size on purpose: with no known sample size there are no whole frames to count, so
        // the last byte is cleared too, unlike the remainder in the known formats.
        std::vector<std::uint8_t> buffer(401, 0x77);
        FakeHost host;
        DeviceSampleScratch scratch;
        scratch.Reserve(2, 100);
        RenderDeviceBuffer(host, rings, format, 2, std::uint32_t(buffer.size()), buffer.data(), scratch);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(401, 0)) << format;
        EXPECT_EQ(rings[0]->GetReadableFrames(), 50u);
        EXPECT_EQ(rings[1]->GetReadableFrames(), 50u);
        EXPECT_EQ(host.dropouts, 0);

        // Capture of an unknown format writes nothing.
        CaptureDeviceBuffer(host, buffer.data(), format, 2, std::uint32_t(buffer.size()), rings, scratch);
        EXPECT_EQ(rings[0]->GetReadableFrames(), 50u);
        // The capture must also give up before it asks the host for a test tone.
        EXPECT_TRUE(host.tones.empty());
    }
}

TEST(DeviceSamples, ChannelsBeyondTheStreamListAreSilenceAndAreNotCaptured)
{
    const PhysicalStreamVector one = {Ring(std::vector<float>(10, 0.5f))};
    // Ten frames of three channels in 16-bit, 60 bytes, with a fill of 99 that is neither silence
    // nor the expected level.
    std::vector<std::int16_t> buffer(30, 99);
    FakeHost host;
    host.block = 10;
    DeviceSampleScratch scratch;
    scratch.Reserve(3, 10);
    RenderDeviceBuffer(host, one, kSampleFormatInt16, 3, 60, buffer.data(), scratch);
    for (int k = 0; k < 10; ++k) {
        // 0.5 * 32768 = 16384; the two channels that have no entry in the list must come out as 0.
        EXPECT_EQ(buffer[std::size_t(k) * 3], 16384);
        EXPECT_EQ(buffer[std::size_t(k) * 3 + 1], 0);
        EXPECT_EQ(buffer[std::size_t(k) * 3 + 2], 0);
    }
    EXPECT_EQ(one[0]->GetRefCount(), 1) << "the scratch keeps no reference";
    // Feeds the rendered buffer back in. The render drained the ring, so the ten frames read next
    // come from this capture alone: 16384 / 32768 is 0.5 again. Channels 1 and 2 have no ring to
    // go to and are dropped.
    CaptureDeviceBuffer(host, buffer.data(), kSampleFormatInt16, 3, 60, one, scratch);
    EXPECT_EQ(ReadAll(one[0]), std::vector<float>(10, 0.5f));
}

TEST(DeviceSamples, AScratchForFewerChannelsRendersSilenceAndCapturesNothing)
{
    const PhysicalStreamVector rings = {Ring(std::vector<float>(8, 0.5f)), Ring(std::vector<float>(8, 0.5f))};
    FakeHost host;
    DeviceSampleScratch scratch;
    // Room for one channel against two in the buffer. The whole buffer then turns silent, not just
    // the second channel, and the rings keep their 8 frames.
    scratch.Reserve(1, 8);
    std::vector<std::uint8_t> eight(16, 0x11);
    RenderDeviceBuffer(host, rings, kSampleFormatUInt8, 2, 16, eight.data(), scratch);
    // Silence follows the format: 128 for 8-bit here, 0.0 for float below.
    EXPECT_EQ(eight, std::vector<std::uint8_t>(16, 128));
    std::vector<float> floats(16, 3.0f);
    RenderDeviceBuffer(host, rings, kSampleFormatFloat32, 2, 64, floats.data(), scratch);
    EXPECT_EQ(floats, std::vector<float>(16, 0.0f));
    EXPECT_EQ(rings[0]->GetReadableFrames(), 8u);
    CaptureDeviceBuffer(host, floats.data(), kSampleFormatFloat32, 2, 64, rings, scratch);
    EXPECT_EQ(rings[0]->GetReadableFrames(), 8u);
}

TEST(DeviceSamples, CaptureInPiecesOfTheScratchKeepsEveryFrameInOrder)
{
    // 100 frames of 24-bit stereo through a scratch of 7 frames.
    std::vector<std::uint8_t> buffer;
    for (int k = 0; k < 100; ++k)
        for (int c = 0; c < 2; ++c) {
            // Each frame has its own value and the right channel mirrors the left, so a lost,
            // repeated or swapped piece shows at once. The largest, 100 * 1000 = 100000, fits well
            // within 24 bits.
            const auto bytes = Bytes(kSampleFormatInt24, (c ? -1 : 1) * (k + 1) * 1000);
            buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        }
    const PhysicalStreamVector rings = {Ring({}), Ring({})};
    FakeHost host;
    host.toneValue = 1.0f;
    DeviceSampleScratch scratch;
    // 100 frames in pieces of 7 are 14 full pieces and a last one of 2.
    scratch.Reserve(2, 7);
    CaptureDeviceBuffer(host, buffer.data(), kSampleFormatInt24, 2, std::uint32_t(buffer.size()), rings, scratch);
    const std::vector<float> left = ReadAll(rings[0]);
    const std::vector<float> right = ReadAll(rings[1]);
    ASSERT_EQ(left.size(), 100u);
    ASSERT_EQ(right.size(), 100u);
    for (int k = 0; k < 100; ++k) {
        // The fake host adds its 1.0 to channel 0, so the left side carries the tone on top of the
        // sample and the right side does not.
        EXPECT_EQ(left[std::size_t(k)], float((k + 1) * 1000) / 8388608.0f + 1.0f) << k;
        EXPECT_EQ(right[std::size_t(k)], -float((k + 1) * 1000) / 8388608.0f) << k;
    }
    // The tone is asked for piece by piece, so the frame counts are summed. Channel 1 is left out
    // of the sum because its calls are recorded as well.
    int toneFrames = 0;
    for (const auto& call : host.tones)
        toneFrames += call.first == 0 ? call.second : 0;
    EXPECT_EQ(toneFrames, 100) << "the tone covers every frame once";
}

TEST(DeviceSamples, TheToneAndTheWritesTouchOnlyNonEmptyEntries)
{
    const std::vector<float> captured = {0.5f, -0.5f, 0.25f, -0.25f}; // 2 frames, 2 channels
    for (const bool firstEmpty : {false, true}) {
        const PhysicalStreamVector rings = {firstEmpty ? nullptr : Ring({}), Ring({})};
        FakeHost host;
        host.toneValue = 0.125f;
        DeviceSampleScratch scratch;
        scratch.Reserve(2, 2);
        CaptureDeviceBuffer(host, captured.data(), kSampleFormatFloat32, 2, 16, rings, scratch);
        if (firstEmpty) {
            ASSERT_EQ(host.tones.size(), 1u);
            // The remaining ring keeps its own channel number 1; an empty entry does not move the
            // later ones up.
            EXPECT_EQ(host.tones[0].first, 1u) << "no tone call for the empty first entry";
        } else {
            ASSERT_EQ(host.tones.size(), 2u);
            // 0.5 + 0.125 = 0.625 and 0.25 + 0.125 = 0.375: the tone is in the samples before they
            // are written to the ring.
            EXPECT_EQ(ReadAll(rings[0]), (std::vector<float>{0.625f, 0.375f}));
        }
        EXPECT_EQ(ReadAll(rings[1]), (std::vector<float>{-0.5f, -0.25f}));
        // Float input needs no conversion, but the tone must still go into a copy and not into the
        // memory of the device.
        EXPECT_EQ(captured[0], 0.5f) << "the device buffer stays as it was";
    }
}

TEST(DeviceSamples, EightBitStepsOnTheirOwn)
{
    // Every count up to 40 and every start: the vector passes of 16 and the samples after them.
    const float values[] = {-1.0f, -0.5f, 0.0f, 0.00390625f, 1.5f / 128.0f, 0.5f, 0.99f, 1.0f, 2.0f, kNaN, -kInf,
                            kInf, -0.0f, 2.5f / 128.0f, -1.5f / 128.0f};
    // Runs parallel to the values above, so both lists must grow together. Some steps: 0.99 gives
    // 254.72 and so 255, 2.5 / 128 gives 130.5 and so 130, -1.5 / 128 gives 126.5 and so 126.
    const std::uint8_t expected[] = {0, 64, 128, 128, 130, 192, 255, 255, 255, 128, 0, 255, 128, 130, 126};
    constexpr std::size_t kValues = sizeof(values) / sizeof(values[0]);
    for (std::size_t count = 1; count <= 40; ++count)
        for (std::size_t start = 0; start < kValues; ++start) {
            std::vector<float> in(count);
            std::vector<std::uint8_t> want(count);
            for (std::size_t i = 0; i < count; ++i) {
                // With each start tried, each value lands on each position of the run, so it
                // passes through every lane of a vector pass and through the samples after it.
                in[i] = values[(start + i) % kValues];
                want[i] = expected[(start + i) % kValues];
            }
            // One guard byte after the output shows a vector pass that writes beyond the count.
            std::vector<std::uint8_t> out(count + 1, 0x5A);
            ConvertFloatToUInt8(in.data(), out.data(), count);
            EXPECT_EQ(out.back(), 0x5A) << "written past " << count;
            out.pop_back();
            ASSERT_EQ(out, want) << count << " samples from value " << start;
        }
    const std::uint8_t bytes[] = {0, 64, 128, 255};
    float back[4];
    ConvertUInt8ToFloat(bytes, back, 4);
    EXPECT_EQ(std::vector<float>(back, back + 4), (std::vector<float>{-0.5f, -0.25f, 0.0f, 0.49609375f}));
}

// --- the host of an AudioDevice --------------------------------------------------------------------

TEST(DeviceSamples, AudioDeviceHostReportsThroughTheDeviceMessageAndAddsItsTestTone)
{
    auto& db = zuncore::debug::DebugDatabase::Instance();
    // The setting is in the shared database just while the device is made, so the device has to
    // pick it up by then. It is erased right after to keep it from the devices of other tests.
    db.SetEntry("zunaudiodevice.EnableTestTone", "true");
    zadtest::TestAudioDevice::Config config;
    config.name = u"Speakers (Test)";
    config.blockSize = 480;
    zadtest::TestAudioDevicePtr device = zadtest::MakeOpenTestDevice(config);
    db.EraseEntry("zunaudiodevice.EnableTestTone");
    std::vector<std::tuple<AudioDevice::MessageWhat, AudioDevice::MessageType, int>> messages;
    device->SetMessageCallback([&](AudioDevicePtr, AudioDevice::MessageWhat what, AudioDevice::MessageType type,
                                   int data) { messages.emplace_back(what, type, data); });
    // The host is given the address, not the value, and the checks below change the number after
    // the host is built. The counter must therefore outlive the host.
    std::atomic<std::uint32_t> preload{0};
    AudioDeviceBufferHost host(*device, false, &preload);
    EXPECT_EQ(host.GetIOBlockSize(), 480u);
    EXPECT_EQ(host.GetDeviceName(), zuncore::UTF8String("Speakers (Test)"));
    EXPECT_FALSE(host.IsPreloading());
    preload = 1;
    EXPECT_TRUE(host.IsPreloading());
    preload = 0;
    // The running state is asked of the device at each call: false before Start, true after it,
    // through the same host object.
    EXPECT_FALSE(host.IsRunning());
    ASSERT_EQ(device->Start(), 0);
    EXPECT_TRUE(host.IsRunning());

    zuncore::debug::EnableTrace("Dropout", 6);
    zuncore::debug::TraceCapture trace;
    // Both rings hold 100 frames against a block of 480, so both run short, yet one message and
    // one trace line are expected.
    const PhysicalStreamVector rings = {Ring(std::vector<float>(100, 0.5f)), Ring(std::vector<float>(100, 0.5f))};
    std::vector<std::int16_t> buffer(960);
    DeviceSampleScratch scratch;
    scratch.Reserve(2, 480);
    RenderDeviceBuffer(host, rings, kSampleFormatInt16, 2, 1920, buffer.data(), scratch);
    // Turned off before the assertions, because a failed ASSERT leaves the function and would keep
    // the trace on for later tests. This test has no fixture to do it.
    zuncore::debug::DisableTrace("Dropout");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], std::make_tuple(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 1));
    ASSERT_EQ(trace.Count(), 1u);
    EXPECT_NE(trace.Lines()[0].find("Dropout in Speakers (Test) on output stream(s)."), std::string::npos);

    // Capture: the tone lands on the first channel only.
    AudioDeviceBufferHost input(*device, true);
    const PhysicalStreamVector inputs = {Ring({}), Ring({})};
    // The input is pure silence, so a sample other than 0 on the first channel can only be the
    // tone. 64 stereo float frames make the 512 bytes passed below.
    const std::vector<float> silence(2 * 64, 0.0f);
    CaptureDeviceBuffer(input, silence.data(), kSampleFormatFloat32, 2, 512, inputs, scratch);
    const std::vector<float> first = ReadAll(inputs[0]);
    const std::vector<float> second = ReadAll(inputs[1]);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(second, std::vector<float>(64, 0.0f));
    // One sample above 0 in magnitude is enough; the shape and level of the tone are not fixed
    // here, and single samples of it may be 0.
    bool tone = false;
    for (float v : first)
        tone = tone || std::fabs(v) > 0.0f;
    EXPECT_TRUE(tone);
    device->Stop();
}

} // namespace
