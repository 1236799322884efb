// Interleaving device channels and back: every format, channel count and frame count against a
// reference that follows the conversion rules in double precision, in the vector code and in the
// per-sample code; the named values of the formats; the ring reader.
#include "streams/interleave.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

using namespace zunaudiodevice;

namespace {

using Format = DeviceSampleFormat;

const Format kFormats[] = {Format::kInt16, Format::kInt24, Format::kInt32, Format::kFloat32};

std::string Name(Format f)
{
    switch (f) {
    case Format::kInt16: return "int16";
    case Format::kInt24: return "int24";
    case Format::kInt32: return "int32";
    case Format::kFloat32: return "float";
    }
    return "?";
}

float FromBits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kLargest = std::numeric_limits<float>::max();

// The render rule in double: clamp (NaN passes), then float as it is (NaN made quiet) or the
// integer nearest to the scaled value, halves to even, saturated; NaN gives 0.
std::uint32_t RenderReference(float v, const ChannelClipLevels* levels, Format format)
{
    double c = v;
    if (levels) {
        c = c > double(levels->maximum) ? double(levels->maximum) : c;
        c = c < double(levels->minimum) ? double(levels->minimum) : c;
    }
    if (format == Format::kFloat32)
        return levels ? Bits(float(c)) : Bits(v);
    if (std::isnan(c))
        return 0;
    const int bits = format == Format::kInt16 ? 16 : format == Format::kInt24 ? 24 : 32;
    const double top = std::ldexp(1.0, bits - 1);
    const double r = std::nearbyint(c * top);
    const double saturated = r > top - 1 ? top - 1 : (r < -top ? -top : r);
    return std::uint32_t(std::int64_t(saturated));
}

// The sample of index i as the format stores it (little-endian), widened to 32 bits.
std::uint32_t SampleAt(const std::vector<std::uint8_t>& buffer, Format format, std::size_t i)
{
    const std::size_t bytes = std::size_t(GetDeviceSampleBytes(format));
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < bytes; ++b)
        v |= std::uint32_t(buffer[i * bytes + b]) << (8 * b);
    if (format == Format::kInt16)
        v = std::uint32_t(std::int32_t(std::int16_t(v)));
    if (format == Format::kInt24)
        v = std::uint32_t(std::int32_t(v << 8) >> 8);
    return v;
}

// Expected float of a captured sample (given widened to 32 bits).
float CaptureReference(std::uint32_t v, Format format)
{
    switch (format) {
    case Format::kInt16: return float(double(std::int32_t(v)) / 32768.0);
    case Format::kInt24: return float(double(std::int32_t(v)) / 8388608.0);
    case Format::kInt32: return float(double(std::int32_t(v)) / 2147483648.0);
    case Format::kFloat32: return FromBits(v);
    }
    return 0.0f;
}

// Values that test the rules: NaNs (quiet, signalling, negative, with payloads), the infinities,
// signed zeros, exact halves of a 16-bit step, full scale and just beyond, denormals, huge values.
const std::uint32_t kSpecials[] = {
    0x7FC00000u, 0x7F800001u, 0xFFC00123u, 0x7FA00005u, Bits(kInf), Bits(-kInf), Bits(0.0f), Bits(-0.0f),
    Bits(0.5f / 32768.0f), Bits(1.5f / 32768.0f), Bits(-2.5f / 32768.0f), Bits(1.0f), Bits(-1.0f),
    Bits(1.0000001f), Bits(-1.0000001f), Bits(0.99999994f), Bits(0.99999988f), 0x00000001u, 0x80400000u,
    Bits(3.0e38f), Bits(-3.0e38f), Bits(0.5f / 8388608.0f), Bits(32767.5f / 32768.0f), Bits(-32768.5f / 32768.0f)};

// Deterministic test material: a ramp of values in [-1.3, 1.3] with the specials among them.
float Material(std::uint32_t seed, std::size_t i)
{
    std::uint32_t x = (seed + 1) * 2654435761u ^ std::uint32_t(i) * 2246822519u;
    x ^= x >> 15;
    x *= 2654435761u;
    if (x % 11 == 0)
        return FromBits(kSpecials[(x >> 8) % (sizeof(kSpecials) / sizeof(kSpecials[0]))]);
    return float((double(x >> 8) / double(1u << 24)) * 2.6 - 1.3);
}

// The levels of channel c: those of the common sample widths, unbounded ones, an odd pair and a
// pair on one side of zero.
ChannelClipLevels LevelsOf(int c)
{
    switch (c % 6) {
    case 0: return {float(8388607) / float(8388608), -1.0f};
    case 1: return {32767.0f / 32768.0f, -1.0f};
    case 2: return {kLargest, -kLargest};
    case 3: return {1.0f, -1.0f};
    case 4: return {0.5f, -0.25f};
    default: return {0.75f, 0.125f};
    }
}

struct Shape {
    int channels;
    int frames;
};

std::vector<Shape> Shapes()
{
    std::vector<Shape> shapes;
    for (int channels : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 17, 64, 70})
        for (int frames : {1, 7, 8, 9, 17, 64, 515})
            shapes.push_back({channels, frames});
    return shapes;
}

// Renders sources (channels x frames, null: silent) with levels (null: none) into a destination
// one sample past its allocation's start and compares every sample with the rule; what lies
// before and after the destination stays untouched.
void ExpectRendered(Format format, int channels, int frames, const std::vector<const float*>& sources,
                    const ChannelClipLevels* levels)
{
    const std::size_t bytes = std::size_t(GetDeviceSampleBytes(format));
    const std::size_t samples = std::size_t(channels) * std::size_t(frames);
    std::vector<std::uint8_t> buffer((samples + 2) * bytes, 0xA5);
    InterleaveChannels(sources.data(), levels, channels, frames, format, buffer.data() + bytes);
    const std::vector<std::uint8_t> out(buffer.begin() + std::ptrdiff_t(bytes), buffer.end());
    for (std::size_t b = 0; b < bytes; ++b) {
        ASSERT_EQ(buffer[b], 0xA5) << "written before the destination";
        ASSERT_EQ(buffer[buffer.size() - 1 - b], 0xA5) << "written past the destination";
    }
    for (int k = 0; k < frames; ++k) {
        for (int c = 0; c < channels; ++c) {
            const float v = sources[std::size_t(c)] ? sources[std::size_t(c)][k] : 0.0f;
            // A silent channel is 0 whatever its levels.
            const std::uint32_t want =
                RenderReference(v, levels && sources[std::size_t(c)] ? &levels[c] : nullptr, format);
            const std::uint32_t got = SampleAt(out, format, std::size_t(k) * std::size_t(channels) + std::size_t(c));
            ASSERT_EQ(got, want) << Name(format) << " " << channels << " channels, " << frames << " frames: frame "
                                 << k << " channel " << c << " from " << v << " (0x" << std::hex << Bits(v) << ")";
        }
    }
}

// Sources one float past a 32-byte boundary, every fifth channel silent (null), channel c with
// LevelsOf(c).
void CheckRender(Format format, Shape shape, bool withLevels)
{
    const int channels = shape.channels;
    const int frames = shape.frames;
    std::vector<std::vector<float>> storage(static_cast<std::size_t>(channels));
    std::vector<const float*> sources(static_cast<std::size_t>(channels));
    std::vector<ChannelClipLevels> levels(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        storage[std::size_t(c)].resize(std::size_t(frames) + 9);
        float* p = storage[std::size_t(c)].data() + 1;
        for (int k = 0; k < frames; ++k)
            p[k] = Material(std::uint32_t(c), std::size_t(k));
        sources[std::size_t(c)] = c % 5 == 4 ? nullptr : p;
        levels[std::size_t(c)] = LevelsOf(c);
    }
    ExpectRendered(format, channels, frames, sources, withLevels ? levels.data() : nullptr);
}

void CheckCapture(Format format, Shape shape)
{
    const int channels = shape.channels;
    const int frames = shape.frames;
    const std::size_t bytes = std::size_t(GetDeviceSampleBytes(format));
    const std::size_t samples = std::size_t(channels) * std::size_t(frames);
    std::vector<std::uint8_t> in(samples * bytes);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = std::uint8_t(Bits(Material(7, i)) >> 9);
    // Some float samples are specials, signalling NaNs included: they arrive bit for bit.
    if (format == Format::kFloat32)
        for (std::size_t i = 0; i < samples; i += 3)
            std::memcpy(&in[i * 4], &kSpecials[i % (sizeof(kSpecials) / sizeof(kSpecials[0]))], 4);
    std::vector<std::vector<float>> storage(static_cast<std::size_t>(channels), std::vector<float>(std::size_t(frames) + 2, -7.0f));
    std::vector<float*> destinations(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c)
        destinations[std::size_t(c)] = c % 6 == 5 ? nullptr : storage[std::size_t(c)].data() + 1;
    DeinterleaveChannels(in.data(), format, channels, frames, destinations.data());
    for (int c = 0; c < channels; ++c) {
        const std::vector<float>& d = storage[std::size_t(c)];
        ASSERT_EQ(d.front(), -7.0f);
        ASSERT_EQ(d.back(), -7.0f);
        for (int k = 0; k < frames; ++k) {
            const float got = d[std::size_t(k) + 1];
            if (!destinations[std::size_t(c)]) {
                ASSERT_EQ(got, -7.0f) << "a skipped channel was written";
                continue;
            }
            const float want =
                CaptureReference(SampleAt(in, format, std::size_t(k) * std::size_t(channels) + std::size_t(c)), format);
            ASSERT_EQ(Bits(got), Bits(want)) << Name(format) << " " << channels << " channels, " << frames
                                             << " frames: frame " << k << " channel " << c;
        }
    }
}

class InterleaveCode : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { SetInterleaveVectorsForTesting(GetParam()); }
    void TearDown() override { SetInterleaveVectorsForTesting(true); }
};

} // namespace

TEST_P(InterleaveCode, RendersEveryShapeAsTheRulesSay)
{
    for (Format format : kFormats)
        for (const Shape& shape : Shapes()) {
            CheckRender(format, shape, true);
            if (::testing::Test::HasFatalFailure())
                return;
        }
}

TEST_P(InterleaveCode, WithoutLevelsFloatIsCopiedBitForBitAndIntegersSaturate)
{
    for (Format format : kFormats)
        for (const Shape& shape : {Shape{1, 9}, Shape{3, 17}, Shape{8, 64}, Shape{13, 515}}) {
            CheckRender(format, shape, false);
            if (::testing::Test::HasFatalFailure())
                return;
        }
}

TEST_P(InterleaveCode, CapturesEveryShapeAsTheRulesSay)
{
    for (Format format : kFormats)
        for (const Shape& shape : Shapes()) {
            CheckCapture(format, shape);
            if (::testing::Test::HasFatalFailure())
                return;
        }
}

// Plain material (within [-1.3, 1.3], no specials) with at most one special sample: the rendering
// of a whole block or pass must not depend on a value elsewhere in it. Levels that the 16-bit
// range covers on every channel, or one channel with narrower ones; the special in the first,
// a middle and the last channel, in the first frame, a middle one, one that two passes share and
// the last one.
TEST_P(InterleaveCode, OneSpecialSampleChangesOnlyItself)
{
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), FromBits(0x7F800001u), FromBits(0xFFC00123u),
                              kInf, -kInf, 3.0e38f, 65536.0f, -65536.0f, 65535.996f};
    for (Format format : kFormats) {
        for (int channels : {8, 9, 24}) {
            const int frames = 515;
            std::vector<std::vector<float>> storage(static_cast<std::size_t>(channels),
                                                    std::vector<float>(static_cast<std::size_t>(frames)));
            std::vector<const float*> sources(static_cast<std::size_t>(channels));
            for (int c = 0; c < channels; ++c) {
                for (int k = 0; k < frames; ++k) {
                    const float v = Material(std::uint32_t(c) + 40, std::size_t(k));
                    storage[std::size_t(c)][std::size_t(k)] = std::isfinite(v) && std::fabs(v) <= 1.3f ? v : 0.25f;
                }
                sources[std::size_t(c)] = storage[std::size_t(c)].data();
            }
            for (bool narrow : {false, true}) {
                std::vector<ChannelClipLevels> levels(std::size_t(channels), ChannelClipLevels{1.0f, -1.0f});
                levels[0] = {float(8388607) / float(8388608), -1.0f};
                levels[1] = {kLargest, -kLargest};
                if (narrow)
                    levels[std::size_t(channels) - 2] = {0.5f, -0.25f};
                ExpectRendered(format, channels, frames, sources, levels.data());
                if (::testing::Test::HasFatalFailure())
                    return;
                for (float special : specials)
                    for (int c : {0, channels / 2 + 1, channels - 1})
                        for (int k : {0, 260, 510, frames - 1}) {
                            float& sample = storage[std::size_t(c)][std::size_t(k)];
                            const float kept = sample;
                            sample = special;
                            ExpectRendered(format, channels, frames, sources, levels.data());
                            sample = kept;
                            if (::testing::Test::HasFatalFailure())
                                return;
                        }
            }
        }
    }
}

#if defined(__SSE2__) || defined(_M_X64)
// A host may run its audio threads with flush-to-zero on: the float render moves samples within
// the levels untouched, denormals included.
TEST_P(InterleaveCode, FloatRenderKeepsDenormalsUnderFlushToZero)
{
    for (int channels : {8, 9, 4, 2, 1}) {
        const int frames = 37;
        std::vector<std::vector<float>> storage(static_cast<std::size_t>(channels));
        std::vector<const float*> sources(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            for (int k = 0; k < frames; ++k)
                storage[std::size_t(c)].push_back(FromBits(std::uint32_t(c * 64 + k + 1) | (k % 2 ? 0x80000000u : 0u)));
            sources[std::size_t(c)] = storage[std::size_t(c)].data();
        }
        const std::vector<ChannelClipLevels> levels(std::size_t(channels), LevelsOf(0));
        std::vector<float> out(std::size_t(channels * frames), 9.0f);
        const unsigned int csr = _mm_getcsr();
        _mm_setcsr(csr | 0x8000u); // flush to zero
        InterleaveChannels(sources.data(), levels.data(), channels, frames, Format::kFloat32, out.data());
        _mm_setcsr(csr);
        for (int k = 0; k < frames; ++k)
            for (int c = 0; c < channels; ++c)
                ASSERT_EQ(Bits(out[std::size_t(k * channels + c)]), Bits(storage[std::size_t(c)][std::size_t(k)]))
                    << channels << " channels, frame " << k << " channel " << c;
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Code, InterleaveCode, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Vectors") : std::string("PerSample");
                         });

// The values the devices' formats are known by, on a 24-bit channel and an unbounded one.
TEST(Interleave, NamedValuesOfTheFormats)
{
    struct Case {
        Format format;
        float sample;
        bool bounded; // 24-bit levels, else none
        std::uint32_t expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {Format::kInt16, 1.0f, true, 32767},
        {Format::kInt16, 0.0f, true, 0},
        {Format::kInt16, -1.0f, true, 0xFFFF8000u},
        {Format::kInt16, 0.5f / 32768.0f, true, 0},
        {Format::kInt16, 1.5f / 32768.0f, true, 2},
        {Format::kInt16, -0.5f / 32768.0f, true, 0},
        {Format::kInt16, nan, false, 0},
        {Format::kInt16, kInf, false, 32767},
        {Format::kInt16, -kInf, false, 0xFFFF8000u},
        {Format::kInt24, 1.0f, true, 0x7FFFFF},
        {Format::kInt24, -1.0f, true, 0xFF800000u},
        {Format::kInt24, nan, false, 0},
        {Format::kInt24, kInf, false, 0x7FFFFF},
        {Format::kInt32, 1.0f, false, 0x7FFFFFFF},
        {Format::kInt32, -1.0f, false, 0x80000000u},
        {Format::kInt32, 0.5f, false, 0x40000000},
        {Format::kInt32, nan, false, 0},
        {Format::kInt32, -kInf, false, 0x80000000u},
        {Format::kFloat32, 2.0f, true, Bits(float(8388607) / float(8388608))},
        {Format::kFloat32, -0.0f, true, Bits(-0.0f)},
        {Format::kFloat32, FromBits(0x7F800001u), true, 0x7FC00001u},
        {Format::kFloat32, -kInf, false, Bits(-kLargest)},
    };
    const ChannelClipLevels bounded{float(8388607) / float(8388608), -1.0f};
    const ChannelClipLevels none{kLargest, -kLargest};
    for (bool vectors : {true, false}) {
        SetInterleaveVectorsForTesting(vectors);
        for (const Case& c : cases) {
            // 9 frames of the one value: the vector code takes 8 of them.
            std::vector<float> samples(9, c.sample);
            const float* source = samples.data();
            std::vector<std::uint8_t> out(9 * 4);
            InterleaveChannels(&source, c.bounded ? &bounded : &none, 1, 9, c.format, out.data());
            for (std::size_t k = 0; k < 9; ++k)
                EXPECT_EQ(SampleAt(out, c.format, k), c.expected)
                    << Name(c.format) << " of " << c.sample << (vectors ? " (vectors)" : " (per sample)");
        }
    }
    SetInterleaveVectorsForTesting(true);

    // +1.0 as packed 24 bits is FF FF 7F; captured -32768 and -8388608 are -1.0.
    const float one = 1.0f;
    const float* source = &one;
    std::uint8_t packed[3] = {};
    InterleaveChannels(&source, &bounded, 1, 1, Format::kInt24, packed);
    EXPECT_EQ(packed[0], 0xFF);
    EXPECT_EQ(packed[1], 0xFF);
    EXPECT_EQ(packed[2], 0x7F);
    const std::int16_t minimum16 = -32768;
    const std::uint8_t minimum24[3] = {0x00, 0x00, 0x80};
    float captured = 0.0f;
    float* destination = &captured;
    DeinterleaveChannels(&minimum16, Format::kInt16, 1, 1, &destination);
    EXPECT_EQ(captured, -1.0f);
    DeinterleaveChannels(minimum24, Format::kInt24, 1, 1, &destination);
    EXPECT_EQ(captured, -1.0f);
}

TEST(Interleave, RefusesWhatIsNoBuffer)
{
    const float sample = 0.5f;
    const float* source = &sample;
    std::uint32_t out = 0xDEADBEEF;
    float in = 0.25f;
    float* destination = &in;
    InterleaveChannels(&source, nullptr, 0, 1, Format::kFloat32, &out);
    InterleaveChannels(&source, nullptr, 1, 0, Format::kFloat32, &out);
    InterleaveChannels(&source, nullptr, 1, 1, DeviceSampleFormat(0), &out);
    InterleaveChannels(&source, nullptr, 1, 1, DeviceSampleFormat(-1), &out);
    DeinterleaveChannels(&out, DeviceSampleFormat(5), 1, 1, &destination);
    DeinterleaveChannels(nullptr, Format::kFloat32, 1, 1, &destination);
    EXPECT_EQ(out, 0xDEADBEEFu);
    EXPECT_EQ(in, 0.25f);
    EXPECT_EQ(GetDeviceSampleBytes(DeviceSampleFormat(0)), 0);
    EXPECT_EQ(GetDeviceSampleBytes(Format::kInt24), 3);
    // No sources at all: silence.
    InterleaveChannels(nullptr, nullptr, 1, 1, Format::kFloat32, &out);
    EXPECT_EQ(out, 0u);
}

// The ring reader: rings at different places (one wraps inside the read, one ends early, one is
// missing) give what the rings hold, each with its clip levels, and are consumed.
TEST(Interleave, ReadInterleavedChannelsReadsEachRingThroughItsRegions)
{
    constexpr int kChannels = 6;
    constexpr int kFrames = 40;
    std::vector<AudioDevicePhysicalStreamPtr> rings(kChannels);
    std::vector<std::vector<float>> expected(kChannels);
    const int bits[kChannels] = {24, 16, 0, 32, 24, 24};
    const int skip[kChannels] = {0, 50, 60, 3, 0, 0};   // frames written and read before, to move the ring
    const int held[kChannels] = {40, 40, 40, 25, 0, 40}; // frames the ring holds for the read
    for (int c = 0; c < kChannels; ++c) {
        if (c == 4)
            continue; // no stream
        rings[std::size_t(c)] = new AudioDevicePhysicalStream();
        rings[std::size_t(c)]->Init(false, 64, bits[c]);
        std::vector<float> filler(std::size_t(skip[c]) + 1, 0.0f);
        rings[std::size_t(c)]->Write(filler.data(), 1, skip[c]);
        rings[std::size_t(c)]->AdvanceReadIndex(std::uint32_t(skip[c]));
        std::vector<float> v(std::size_t(held[c]));
        for (int k = 0; k < held[c]; ++k)
            v[std::size_t(k)] = Material(std::uint32_t(c + 20), std::size_t(k));
        rings[std::size_t(c)]->Write(v.data(), 1, held[c]);
        expected[std::size_t(c)] = v;
    }
    for (Format format : kFormats) {
        // The same rings, refilled for every format.
        for (int c = 0; c < kChannels; ++c)
            if (rings[std::size_t(c)] && rings[std::size_t(c)]->GetReadableFrames() == 0)
                rings[std::size_t(c)]->Write(expected[std::size_t(c)].data(), 1, held[c]);
        std::vector<std::uint8_t> out(std::size_t(kChannels * kFrames * GetDeviceSampleBytes(format)), 0x5A);
        std::uint32_t read[kChannels];
        ReadInterleavedChannels(rings.data(), kChannels, kFrames, format, out.data(), read);
        for (int c = 0; c < kChannels; ++c) {
            const AudioDevicePhysicalStreamPtr& ring = rings[std::size_t(c)];
            EXPECT_EQ(read[c], std::uint32_t(c == 4 ? 0 : held[c])) << Name(format) << " channel " << c;
            if (ring) {
                EXPECT_EQ(ring->GetReadableFrames(), 0u) << "channel " << c << " not consumed";
            }
            const ChannelClipLevels levels = ring ? ChannelClipLevels{ring->GetClipMaximum(), ring->GetClipMinimum()}
                                                  : ChannelClipLevels{kLargest, -kLargest};
            for (int k = 0; k < kFrames; ++k) {
                const float v = k < int(expected[std::size_t(c)].size()) && ring ? expected[std::size_t(c)][std::size_t(k)] : 0.0f;
                ASSERT_EQ(SampleAt(out, format, std::size_t(k * kChannels + c)), RenderReference(v, &levels, format))
                    << Name(format) << " frame " << k << " channel " << c;
            }
        }
    }
    // The float result equals what each ring's own strided read gives.
    std::vector<float> own(kChannels * kFrames, 9.0f), together(kChannels * kFrames, 9.0f);
    for (int c = 0; c < kChannels; ++c)
        if (rings[std::size_t(c)]) {
            rings[std::size_t(c)]->Write(expected[std::size_t(c)].data(), 1, held[c]);
            rings[std::size_t(c)]->ReadInterleavedFloat(own.data() + c, kChannels, kFrames, false, false);
        } else {
            for (int k = 0; k < kFrames; ++k)
                own[std::size_t(k * kChannels + c)] = 0.0f;
        }
    ReadInterleavedChannels(rings.data(), kChannels, kFrames, Format::kFloat32, together.data(), nullptr);
    EXPECT_EQ(std::memcmp(own.data(), together.data(), own.size() * sizeof(float)), 0);
}
