// The N-channel interleave and de-interleave of the device formats, 512 frames of N channels at a
// time, against memcpy and a plain vector copy loop of the float bytes (N x 512 x 4 bytes) from
// and to buffers at the same fixed places. For float renders, the per-channel strided conversion
// the ring's reads do (ConvertFloatToFloat with destination stride N) is the side "strided".
// Before a side is timed its output is checked sample by sample against the conversion rules
// (clamped to 24-bit clip levels; integers rounded to nearest, halves to even, saturated).
#include "support/benchsupport.h"

#include "streams/interleave.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace zunaudiodevice;

namespace {

// Times converting planar float channels to interleaved device samples and back, with plain copies
// as the yardstick. Each run builds a Buffers, whose render flag decides which side lies at the
// source place, does the work once, checks the result and enters the timed loop only if the check
// holds. Expected render samples come from Rendered and actual ones from SampleAt, both as 32-bit
// patterns, so one integer comparison serves all four formats. RegisterAll combines formats,
// channel counts and sides into named benchmarks.
constexpr int kFrames = 512;
// The maximum is 1 - 2^-23, which a float holds exactly, so 1.0 is clipped to the largest 24-bit
// step while -1.0 stays as it is.
const ChannelClipLevels kLevels{float(8388607) / float(8388608), -1.0f};

struct Case {
    DeviceSampleFormat format;
    const char* name;
};

const Case kCases[] = {{DeviceSampleFormat::kFloat32, "float"},
                       {DeviceSampleFormat::kInt16, "int16"},
                       {DeviceSampleFormat::kInt24, "int24"},
                       {DeviceSampleFormat::kInt32, "int32"}};

// Counts four bytes per sample whatever the format, so the buffers also hold int16 and int24
// blocks and all sides report the same number of bytes. Eight channels give 8 x 512 x 4 = 16384.
std::size_t FloatBytes(int channels)
{
    return std::size_t(channels) * kFrames * sizeof(float);
}

// Planar float channels (back to back, each 2 KiB) at the source place, a buffer as large at the
// destination place.
struct Buffers {
    int channels;
    zadbench::Placed planar;
    zadbench::Placed interleaved;
    // Sources and destinations point at the same planar channels: rendering reads through the
    // first list, capturing writes through the second.
    std::vector<const float*> sources;
    std::vector<float*> destinations;
    std::vector<ChannelClipLevels> levels;
    Buffers(int c, bool render)
        : channels(c),
          planar(FloatBytes(c), render ? zadbench::kSourceOffset : zadbench::kDestinationOffset),
          interleaved(FloatBytes(c), render ? zadbench::kDestinationOffset : zadbench::kSourceOffset),
          levels(std::size_t(c), kLevels)
    {
        // The planar side is filled for capture too, where the de-interleaved samples then
        // overwrite it.
        for (int ch = 0; ch < c; ++ch) {
            std::vector<float> s = zadbench::MakeSignal(kFrames, 1.1f, std::uint32_t(ch + 3));
            std::memcpy(Channel(ch), s.data(), kFrames * sizeof(float));
            sources.push_back(Channel(ch));
            destinations.push_back(Channel(ch));
        }
    }
    float* Channel(int c) const { return planar.Get<float>() + std::size_t(c) * kFrames; }
};

// Works in double, where scaling by a power of two is exact, so an integer sample is rounded once.
// 1.0 is first clipped to 1 - 2^-23: int16 then gives 32767.996, which rounds to 32768 and
// saturates to 32767; int24 gives exactly 8388607; int32 gives 2147483392, short of the type's
// largest value. Negative results wrap to their two's complement pattern, which the sign extension
// in SampleAt reproduces.
std::uint32_t Rendered(float v, DeviceSampleFormat format)
{
    double c = v;
    c = c > double(kLevels.maximum) ? double(kLevels.maximum) : c;
    c = c < double(kLevels.minimum) ? double(kLevels.minimum) : c;
    if (format == DeviceSampleFormat::kFloat32)
        return std::bit_cast<std::uint32_t>(float(c));
    const int bits = GetDeviceSampleBytes(format) * 8;
    const double top = std::ldexp(1.0, bits - 1);
    // nearbyint follows the current rounding mode, by default to nearest with halves to even: 2.5
    // becomes 2 and 3.5 becomes 4.
    const double r = std::nearbyint(c * top);
    return std::uint32_t(std::int64_t(r > top - 1 ? top - 1 : (r < -top ? -top : r)));
}

// Assembles a sample from its bytes, lowest first, because packed 24-bit samples fit no integer
// type that could be loaded directly.
std::uint32_t SampleAt(const unsigned char* buffer, DeviceSampleFormat format, std::size_t i)
{
    const std::size_t bytes = std::size_t(GetDeviceSampleBytes(format));
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < bytes; ++b)
        v |= std::uint32_t(buffer[i * bytes + b]) << (8 * b);
    if (bytes == 2)
        v = std::uint32_t(std::int32_t(std::int16_t(v)));
    // Bit 23 moves up to bit 31 and the arithmetic shift copies it back down: 0x800000 becomes
    // 0xFF800000, which is -8388608.
    if (bytes == 3)
        v = std::uint32_t(std::int32_t(v << 8) >> 8);
    return v;
}

// Frame k of channel c lies at k x channels + c in the output and at c x 512 + k in planar. With 6
// channels, frame 2 of channel 1 is sample 13 there and 514 here.
bool RenderMatches(const Buffers& b, const std::vector<float>& planar, DeviceSampleFormat format)
{
    const unsigned char* out = b.interleaved.Get<unsigned char>();
    for (int k = 0; k < kFrames; ++k)
        for (int c = 0; c < b.channels; ++c)
            if (SampleAt(out, format, std::size_t(k) * std::size_t(b.channels) + std::size_t(c)) !=
                Rendered(planar[std::size_t(c) * kFrames + std::size_t(k)], format))
                return false;
    return true;
}

template <class Render>
void RunRender(benchmark::State& state, int channels, DeviceSampleFormat format, Render render)
{
    Buffers b(channels, true);
    // Copied before rendering, so the output is judged by the original samples even if a side
    // changed its source.
    const std::vector<float> planar(b.Channel(0), b.Channel(0) + std::size_t(channels) * kFrames);
    render(b);
    if (!zadbench::Check(state, RenderMatches(b, planar, format), "interleaved samples differ from the rule"))
        return;
    // The input never changes, so ClobberMemory is needed to make the compiler treat each output
    // as read and keep every conversion.
    for (auto _ : state) {
        render(b);
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, FloatBytes(channels));
}

void LibRender(benchmark::State& state, int channels, DeviceSampleFormat format)
{
    RunRender(state, channels, format, [format](Buffers& b) {
        InterleaveChannels(b.sources.data(), b.levels.data(), b.channels, kFrames, format, b.interleaved.Get());
    });
}

void StridedRender(benchmark::State& state, int channels)
{
    // Each channel starts at its own slot in the first frame and steps by the channel count, so
    // the output is walked once per channel.
    RunRender(state, channels, DeviceSampleFormat::kFloat32, [](Buffers& b) {
        for (int c = 0; c < b.channels; ++c)
            ConvertFloatToFloat(false, b.sources[std::size_t(c)], b.interleaved.Get<float>() + c, b.channels, kFrames,
                                kLevels.maximum, kLevels.minimum);
    });
}

// The references move the float bytes from the source place to the destination place.
template <bool kMemcpy>
void Copy(benchmark::State& state, int channels, bool render)
{
    Buffers b(channels, render);
    const std::size_t bytes = FloatBytes(channels);
    void* to = render ? b.interleaved.Get() : static_cast<void*>(b.Channel(0));
    const void* from = render ? static_cast<const void*>(b.Channel(0)) : b.interleaved.Get();
    auto copy = [&] {
        if (kMemcpy)
            std::memcpy(to, from, bytes);
        else
            zadbench::VectorCopy(to, from, bytes);
    };
    // One untimed copy feeds the check and touches both buffers before the timing starts.
    copy();
    if (!zadbench::Check(state, std::memcmp(to, from, bytes) == 0, "copy differs"))
        return;
    for (auto _ : state) {
        copy();
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, bytes);
}

void LibCapture(benchmark::State& state, int channels, DeviceSampleFormat format)
{
    Buffers b(channels, false);
    const std::size_t bytes = std::size_t(GetDeviceSampleBytes(format));
    unsigned char* in = b.interleaved.Get<unsigned char>();
    // Varied bytes serve as input for all formats. Read as floats they are arbitrary bit patterns,
    // which may include NaNs.
    for (std::size_t i = 0; i < std::size_t(channels) * kFrames * bytes; ++i)
        in[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    DeinterleaveChannels(in, format, channels, kFrames, b.destinations.data());
    bool ok = true;
    for (int k = 0; k < kFrames && ok; ++k)
        for (int c = 0; c < channels && ok; ++c) {
            const std::uint32_t v = SampleAt(in, format, std::size_t(k) * std::size_t(channels) + std::size_t(c));
            // For int16 this is 2^-15, so -32768 becomes -1.0 and 16384 becomes 0.5. An int32
            // product is still exact in double and is rounded once, by the cast to float.
            const double scale = std::ldexp(1.0, 1 - int(bytes) * 8);
            const float want =
                format == DeviceSampleFormat::kFloat32 ? std::bit_cast<float>(v) : float(double(std::int32_t(v)) * scale);
            // Compared as bits because a NaN is unequal even to itself, while 0.0 and -0.0 would
            // pass as equal.
            ok = std::bit_cast<std::uint32_t>(b.Channel(c)[k]) == std::bit_cast<std::uint32_t>(want);
        }
    if (!zadbench::Check(state, ok, "de-interleaved samples differ from the rule"))
        return;
    for (auto _ : state) {
        DeinterleaveChannels(in, format, channels, kFrames, b.destinations.data());
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, FloatBytes(channels));
}

void RegisterAll()
{
    for (const Case& c : kCases) {
        for (int channels : {1, 2, 6, 8, 64}) {
            const std::string shape = std::string(c.name) + "/ch:" + std::to_string(channels) + "/";
            const std::string render = "interleave/" + shape;
            benchmark::RegisterBenchmark((render + "lib").c_str(), LibRender, channels, c.format);
            if (c.format == DeviceSampleFormat::kFloat32)
                benchmark::RegisterBenchmark((render + "strided").c_str(), StridedRender, channels);
            // The copies take no format, so the integer groups also move the full float bytes.
            benchmark::RegisterBenchmark((render + "memcpy").c_str(), Copy<true>, channels, true);
            benchmark::RegisterBenchmark((render + "copyloop").c_str(), Copy<false>, channels, true);
            const std::string capture = "deinterleave/" + shape;
            benchmark::RegisterBenchmark((capture + "lib").c_str(), LibCapture, channels, c.format);
            benchmark::RegisterBenchmark((capture + "memcpy").c_str(), Copy<true>, channels, false);
            benchmark::RegisterBenchmark((capture + "copyloop").c_str(), Copy<false>, channels, false);
        }
    }
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
