// The sample converters and the interleaved reads of a physical stream, 512 samples at a time,
// against libsamplerate's float-to-16-bit converter, memcpy and a vector copy loop of the float
// bytes read.
#include "support/benchsupport.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#if ZAD_BENCH_HAVE_PEERS
#include <samplerate.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr int kCount = 512;
// The clip levels of a 24-bit device channel.
const double kClipMaximum = double(float(8388607) / float(8388608));
const double kClipMinimum = -1.0;

// Test signal with a few samples beyond full scale, so that saturation is exercised.
std::vector<float> Source()
{
    std::vector<float> s = zadbench::MakeSignal(kCount, 0.9f, 7);
    for (int i = 13; i < kCount; i += 61)
        s[std::size_t(i)] = (i & 1) ? 1.25f : -1.25f;
    return s;
}

float Clamped(float v)
{
    double d = v;
    d = d > kClipMaximum ? kClipMaximum : d;
    d = d < kClipMinimum ? kClipMinimum : d;
    return float(d);
}

// The 16-bit value of a sample, rounded to nearest; sides may differ from it by one step
// (truncation or rounding).
int Nearest16(float v)
{
    const double d = std::nearbyint(double(Clamped(v)) * 32768.0);
    return int(std::clamp(d, -32768.0, 32767.0));
}

constexpr float kSentinel = -7.0f;
constexpr std::int16_t kSentinel16 = 12345;

bool FloatsMatch(const std::vector<float>& out, const std::vector<float>& in, int stride, bool clamp)
{
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool slot = i % std::size_t(stride) == 0;
        const float want = slot ? (clamp ? Clamped(in[i / std::size_t(stride)]) : in[i / std::size_t(stride)]) : kSentinel;
        if (std::memcmp(&out[i], &want, sizeof(float)) != 0)
            return false;
    }
    return true;
}

bool Int16Match(const std::vector<std::int16_t>& out, const std::vector<float>& in, int stride)
{
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % std::size_t(stride) != 0) {
            if (out[i] != kSentinel16)
                return false;
        } else if (std::abs(int(out[i]) - Nearest16(in[i / std::size_t(stride)])) > 1) {
            return false;
        }
    }
    return true;
}

// --- float to float and float to 16 bits ---------------------------------------------------------

template <class Sample, class Convert>
void RunConvert(benchmark::State& state, int stride, Convert convert)
{
    const std::vector<float> source = Source();
    std::vector<Sample> destination(std::size_t(kCount) * std::size_t(stride));
    std::fill(destination.begin(), destination.end(), std::is_same_v<Sample, float> ? Sample(kSentinel) : Sample(kSentinel16));
    convert(source.data(), destination.data(), stride);
    bool ok;
    if constexpr (std::is_same_v<Sample, float>)
        ok = FloatsMatch(destination, source, stride, true);
    else
        ok = Int16Match(destination, source, stride);
    if (!zadbench::Check(state, ok, "converted samples differ from the clamped source"))
        return;
    for (auto _ : state) {
        convert(source.data(), destination.data(), stride);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, kCount * sizeof(float));
}

void LibFloat(benchmark::State& state, int stride)
{
    RunConvert<float>(state, stride, [](const float* s, float* d, int st) {
        ConvertFloatToFloat(false, s, d, st, kCount, kClipMaximum, kClipMinimum);
    });
}

void LibInt16(benchmark::State& state, int stride)
{
    RunConvert<std::int16_t>(state, stride, [](const float* s, std::int16_t* d, int st) {
        ConvertFloatToInt16(false, s, d, st, kCount, kClipMaximum, kClipMinimum);
    });
}

#if ZAD_BENCH_HAVE_PEERS
void SamplerateInt16(benchmark::State& state, int stride)
{
    RunConvert<std::int16_t>(state, stride, [](const float* s, std::int16_t* d, int) {
        src_float_to_short_array(s, d, kCount);
    });
}
#endif

// Word copies: stride applies to the source here.
void LibCopyStrided(benchmark::State& state, int stride)
{
    std::vector<float> interleaved(std::size_t(kCount) * std::size_t(stride));
    const std::vector<float> signal = Source();
    for (int i = 0; i < kCount; ++i)
        interleaved[std::size_t(i) * std::size_t(stride)] = signal[std::size_t(i)];
    std::vector<float> destination(kCount, kSentinel);
    auto copy = [&] {
        CopyStridedSamples(reinterpret_cast<const std::uint32_t*>(interleaved.data()), stride,
                           reinterpret_cast<std::uint32_t*>(destination.data()), kCount);
    };
    copy();
    if (!zadbench::Check(state, destination == signal, "strided copy differs from its source"))
        return;
    for (auto _ : state) {
        copy();
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, kCount * sizeof(float));
}

// The references copy the float bytes between buffers at fixed places (memcpy's speed depends on
// where they lie): kMemcpy with memcpy, else with a plain vector loop.
template <bool kMemcpy>
void Copy(benchmark::State& state)
{
    const std::vector<float> signal = Source();
    const std::size_t bytes = kCount * sizeof(float);
    zadbench::Placed from(bytes, zadbench::kSourceOffset), to(bytes, zadbench::kDestinationOffset);
    std::memcpy(from.Get(), signal.data(), bytes);
    auto copy = [&] {
        if (kMemcpy)
            std::memcpy(to.Get(), from.Get(), bytes);
        else
            zadbench::VectorCopy(to.Get(), from.Get(), bytes);
    };
    copy();
    if (!zadbench::Check(state, std::memcmp(to.Get(), signal.data(), bytes) == 0, "copy differs"))
        return;
    for (auto _ : state) {
        copy();
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, bytes);
}

// --- reads of a physical stream ------------------------------------------------------------------

// A device ring (24-bit clip levels) holding one block; the reads peek, so that every iteration
// reads the same block (a consuming read adds one compare-and-swap of the read index).
struct Ring {
    AudioDevicePhysicalStreamPtr stream{new AudioDevicePhysicalStream()};
    std::vector<float> source = Source();
    Ring()
    {
        stream->Init(false, 2048, 24);
        // Start near the end of the buffer, so that the read crosses the wrap as it often does.
        std::vector<float> skip(2048 - 100, 0.0f);
        stream->Write(skip.data(), 1, int(skip.size()));
        stream->AdvanceReadIndex(std::uint32_t(skip.size()));
        stream->Write(source.data(), 1, kCount);
    }
};

void LibReadFloat(benchmark::State& state, int stride)
{
    Ring ring;
    std::vector<float> destination(std::size_t(kCount) * std::size_t(stride), kSentinel);
    const int n = ring.stream->ReadInterleavedFloat(destination.data(), std::uint32_t(stride), kCount, false, false);
    if (!zadbench::Check(state, n == kCount && FloatsMatch(destination, ring.source, stride, true),
                         "float read differs from the clamped block"))
        return;
    for (auto _ : state) {
        ring.stream->ReadInterleavedFloat(destination.data(), std::uint32_t(stride), kCount, false, false);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, kCount * sizeof(float));
}

void LibReadInt16(benchmark::State& state, int stride)
{
    Ring ring;
    std::vector<std::int16_t> destination(std::size_t(kCount) * std::size_t(stride), kSentinel16);
    const int n = ring.stream->ReadInterleavedInt16(destination.data(), std::uint32_t(stride), kCount, false, false);
    if (!zadbench::Check(state, n == kCount && Int16Match(destination, ring.source, stride),
                         "16-bit read differs from the block"))
        return;
    for (auto _ : state) {
        ring.stream->ReadInterleavedInt16(destination.data(), std::uint32_t(stride), kCount, false, false);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, kCount * sizeof(float));
}

void RegisterReferences(const std::string& group)
{
    benchmark::RegisterBenchmark((group + "memcpy").c_str(), Copy<true>);
    benchmark::RegisterBenchmark((group + "copyloop").c_str(), Copy<false>);
}

void RegisterAll()
{
    for (int stride : {1, 2, 8}) {
        const std::string s = "/stride:" + std::to_string(stride) + "/";
        benchmark::RegisterBenchmark(("convert_f2f" + s + "lib").c_str(), LibFloat, stride);
        RegisterReferences("convert_f2f" + s);
        benchmark::RegisterBenchmark(("convert_f2i16" + s + "lib").c_str(), LibInt16, stride);
#if ZAD_BENCH_HAVE_PEERS
        if (stride == 1)
            benchmark::RegisterBenchmark(("convert_f2i16" + s + "libsamplerate").c_str(), SamplerateInt16, stride);
#endif
        RegisterReferences("convert_f2i16" + s);
        benchmark::RegisterBenchmark(("copy_strided" + s + "lib").c_str(), LibCopyStrided, stride);
        RegisterReferences("copy_strided" + s);
        benchmark::RegisterBenchmark(("read_float" + s + "lib").c_str(), LibReadFloat, stride);
        RegisterReferences("read_float" + s);
        benchmark::RegisterBenchmark(("read_int16" + s + "lib").c_str(), LibReadInt16, stride);
#if ZAD_BENCH_HAVE_PEERS
        if (stride == 1)
            benchmark::RegisterBenchmark(("read_int16" + s + "libsamplerate").c_str(), SamplerateInt16, stride);
#endif
        RegisterReferences("read_int16" + s);
    }
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
