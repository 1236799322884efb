// The sample converters and the interleaved reads of a physical stream, 512 samples at a time,
// against libsamplerate's float-to-16-bit converter, memcpy and a vector copy loop of the float
// bytes read; the render and capture of interleaved device buffers in every device format (512
// frames), against libsamplerate's 16-bit converters in both directions and the same references.
#include "support/benchsupport.h"

#include "device/devicesamples.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#if ZAD_BENCH_HAVE_PEERS
#include <samplerate.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace zunaudiodevice;

namespace {

// Samples handled per call by the converter, strided-copy and ring-read benchmarks. Ring relies on
// its range: it must fit in the 2048 slots, and must exceed 100 for the block to cross the wrap.
constexpr int kCount = 512;
// The clip levels of a 24-bit device channel.
const double kClipMaximum = double(float(8388607) / float(8388608));
// The range is asymmetric, as in two's complement: -1.0 is a valid code, while the largest
// positive one is one step short of 1.0. The upper level, 1 - 2^-23, is exact in single precision,
// so Clamped returns it without rounding.
const double kClipMinimum = -1.0;

// Test signal with a few samples beyond full scale, so that saturation is exercised.
std::vector<float> Source()
{
    // The same arguments on each call are meant to give the same signal, so a caller can build its
    // own copy and compare against it.
    std::vector<float> s = zadbench::MakeSignal(kCount, 0.9f, 7);
    // The step is odd, so the index parity alternates and both limits are hit: 13 gets 1.25, 74
    // gets -1.25, 135 gets 1.25, and so on up to 501, nine samples in total.
    for (int i = 13; i < kCount; i += 61)
        s[std::size_t(i)] = (i & 1) ? 1.25f : -1.25f;
    return s;
}

// Scalar model of the clipping that the converters and the ring reads are checked against. It
// compares in double, the type in which the limits are passed to the library. A NaN fails both
// comparisons and comes back as NaN.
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
    // The second clamp is needed because the 24-bit limit still rounds up past the 16-bit range:
    // 1.25 is clamped to 0.99999988, scaled to 32767.996 and rounded to 32768, which must become
    // 32767. On the negative side -1.25 gives exactly -32768.
    const double d = std::nearbyint(double(Clamped(v)) * 32768.0);
    return int(std::clamp(d, -32768.0, 32767.0));
}

// Fills the output before a conversion, so that a write into the gaps between strided samples
// shows up. The value lies outside the clip range, so a clamped sample cannot equal it.
constexpr float kSentinel = -7.0f;
// The 16-bit counterpart. It is a possible sample value, which does no harm because Int16Match
// looks for it in the gaps and not in the sample slots.
constexpr std::int16_t kSentinel16 = 12345;

// Checks a strided output slot by slot: every stride-th element must hold the next input sample
// and the others must still hold the sentinel. With stride 2, out[6] is compared with in[3] and
// out[7] with kSentinel. The input needs a sample for each slot of the output.
bool FloatsMatch(const std::vector<float>& out, const std::vector<float>& in, int stride, bool clamp)
{
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool slot = i % std::size_t(stride) == 0;
        const float want = slot ? (clamp ? Clamped(in[i / std::size_t(stride)]) : in[i / std::size_t(stride)]) : kSentinel;
        // Compares the bytes rather than the values, so 0.0 and -0.0 count as different and a NaN
        // can match itself.
        if (std::memcmp(&out[i], &want, sizeof(float)) != 0)
            return false;
    }
    return true;
}

// Like FloatsMatch, but a sample may be one step away from the rounded value, so that converters
// which truncate pass as well as those which round. The gaps have no tolerance.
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
    // The buffers are set up, and one conversion is run and checked, before the timing loop. A
    // failed check returns before the loop, so a wrong converter yields no timing.
    const std::vector<float> source = Source();
    std::vector<Sample> destination(std::size_t(kCount) * std::size_t(stride));
    std::fill(destination.begin(), destination.end(), std::is_same_v<Sample, float> ? Sample(kSentinel) : Sample(kSentinel16));
    convert(source.data(), destination.data(), stride);
    bool ok;
    // The branch must be resolved at compile time: each matcher accepts one element type, so the
    // branch not taken would not compile for the other.
    if constexpr (std::is_same_v<Sample, float>)
        ok = FloatsMatch(destination, source, stride, true);
    else
        ok = Int16Match(destination, source, stride);
    if (!zadbench::Check(state, ok, "converted samples differ from the clamped source"))
        return;
    for (auto _ : state) {
        convert(source.data(), destination.data(), stride);
        // These two calls make the compiler treat the output as read and memory as changed, so it
        // can neither drop the conversion nor move it out of the loop.
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    // Counts the float bytes read, 512 * 4 = 2048, whatever the stride or the output type. This
    // keeps the rates comparable with the memcpy and copy loop references, which move the same
    // 2048 bytes.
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
// The library function writes its output contiguously and takes no stride, so the lambda ignores
// that argument. Register this with stride 1; with a wider stride the samples would land in the
// gaps and fail Int16Match.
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
    // The gaps between the strided samples stay at zero, so a copy that ignored the stride would
    // not reproduce the signal.
    std::vector<float> interleaved(std::size_t(kCount) * std::size_t(stride));
    const std::vector<float> signal = Source();
    for (int i = 0; i < kCount; ++i)
        interleaved[std::size_t(i) * std::size_t(stride)] = signal[std::size_t(i)];
    std::vector<float> destination(kCount, kSentinel);
    auto copy = [&] {
        // Samples travel as 32-bit words, so nothing is clipped or converted. The check therefore
        // compares with the unclamped signal, and the 1.25 and -1.25 samples must survive.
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
    // Both buffers get their placement from fixed offsets, so the two variants of this template
    // run under the same conditions.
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
    // The constructor body uses both the stream and the source, so they are initialised here,
    // before it runs.
    AudioDevicePhysicalStreamPtr stream{new AudioDevicePhysicalStream()};
    std::vector<float> source = Source();
    Ring()
    {
        // The last argument is the bit depth that sets the clip levels; the reads below are
        // checked against kClipMaximum and kClipMinimum, so the two must stay in step.
        stream->Init(false, 2048, 24);
        // Start near the end of the buffer, so that the read crosses the wrap as it often does.
        std::vector<float> skip(2048 - 100, 0.0f);
        // Writing and then discarding 1948 samples moves both indices to slot 1948. The 512-sample
        // block then takes the last 100 slots and continues with 412 at the start of the buffer.
        stream->Write(skip.data(), 1, int(skip.size()));
        stream->AdvanceReadIndex(std::uint32_t(skip.size()));
        stream->Write(source.data(), 1, kCount);
    }
};

void LibReadFloat(benchmark::State& state, int stride)
{
    Ring ring;
    std::vector<float> destination(std::size_t(kCount) * std::size_t(stride), kSentinel);
    // The result is checked as well as the samples: a short read would leave the sentinel in
    // sample slots. Since the read index does not move, the timed reads see the same block that
    // was checked here.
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
    // Clipping and conversion to 16 bits happen in one call. The expected values come from the
    // unclamped source, because Nearest16 applies the clip levels itself.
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

// --- device buffers ------------------------------------------------------------------------------

constexpr int kDeviceFrames = 512;

// Pairs the format constant passed to the device functions with the text used in the benchmark
// name.
struct DeviceFormat {
    int index;
    const char* name;
};
const DeviceFormat kDeviceFormats[] = {{kSampleFormatUInt8, "uint8"},
                                       {kSampleFormatInt16, "int16"},
                                       {kSampleFormatInt24, "int24"},
                                       {kSampleFormatInt32, "int32"},
                                       {kSampleFormatFloat32, "float"}};

// A device that runs with a 512-frame block and never preloads.
struct BenchHost final : DeviceBufferHost {
    // Must agree with the frame count of the buffers passed to the render and capture calls, which
    // are also sized from kDeviceFrames.
    std::uint32_t GetIOBlockSize() const override { return kDeviceFrames; }
    bool IsRunning() const override { return true; }
    bool IsPreloading() const override { return false; }
    zuncore::UTF8String GetDeviceName() const override { return "bench"; }
    // Dropouts are not recorded and no test tone is mixed in, so the sample comparisons are what
    // detects missing or altered data.
    void ReportDropout() override {}
    void AddTestTone(std::uint32_t, float*, int, int) override {}
};

// The render rule as the format stores the sample (the float bits for float): the scaled value
// (8-bit: v * 128 + 128 in single precision, as the rule says) rounded to nearest, halves to even,
// saturated; NaN is silence.
std::int64_t RenderReference(float v, int format)
{
    // Floats are neither clipped nor checked for NaN, so this return has to come before both
    // steps. The bits are widened as unsigned, matching what DeviceSampleAt returns for this
    // format.
    if (format == kSampleFormatFloat32)
        return std::bit_cast<std::uint32_t>(v);
    if (std::isnan(v))
        return format == kSampleFormatUInt8 ? 128 : 0;
    // The multiplication and addition are done in float on purpose, since a double could round
    // differently. Silence maps to 128; 1.25 gives 288 and saturates to 255, and -1.25 gives -32
    // and saturates to 0.
    if (format == kSampleFormatUInt8)
        return std::int64_t(std::clamp(std::nearbyint(double(v * 128.0f + 128.0f)), 0.0, 255.0));
    const int bits = format == kSampleFormatInt16 ? 16 : format == kSampleFormatInt24 ? 24 : 32;
    const double top = std::ldexp(1.0, bits - 1);
    // The product is formed in double, so even the 32-bit limit 2^31 - 1 is exact. For 16 bits,
    // 1.25 gives 40960 and saturates to 32767, while scaled values of 0.5 and 1.5 round to 0 and
    // 2.
    return std::int64_t(std::clamp(std::nearbyint(double(v) * top), -top, top - 1));
}

// Reads sample i, counted across channels, from a packed buffer whose low byte comes first. The
// result has the same form as RenderReference, so the two can be compared directly.
std::int64_t DeviceSampleAt(const std::vector<std::uint8_t>& buffer, int format, std::size_t i)
{
    const std::size_t bytes = std::size_t(GetSampleFormatBytes(format));
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < bytes; ++b)
        v |= std::uint32_t(buffer[i * bytes + b]) << (8 * b);
    switch (format) {
    case kSampleFormatInt16: return std::int16_t(v);
    // Shifting up and back extends the sign of a 24-bit value: bytes FF FF FF give 0x00FFFFFF,
    // then 0xFFFFFF00, which is -256, and finally -1. The 8-bit and float formats fall to the
    // default and stay unsigned.
    case kSampleFormatInt24: return std::int32_t(v << 8) >> 8;
    case kSampleFormatInt32: return std::int32_t(v);
    default: return v;
    }
}

// The channel rings of a device, each holding the same 512 frames in both halves of its 1024
// slots: publishing 512 frames again (no copy) gives the next render the same block.
struct DeviceRings {
    PhysicalStreamVector rings;
    std::vector<std::vector<float>> channels;
    explicit DeviceRings(int count, bool filled)
    {
        for (int c = 0; c < count; ++c) {
            channels.push_back(zadbench::MakeSignal(kDeviceFrames, 0.9f, std::uint32_t(c + 3)));
            // The out-of-range samples start one frame later in each channel, so the channels
            // differ and a render that swapped them would fail the comparison.
            for (int i = 29 + c; i < kDeviceFrames; i += 67)
                channels.back()[std::size_t(i)] = (i & 1) ? 1.25f : -1.25f;
            AudioDevicePhysicalStreamPtr ring(new AudioDevicePhysicalStream());
            // The last argument is 0 here, where Ring passes 24: the float format checks expect
            // 1.25 and -1.25 to pass through the ring unclamped.
            ring->Init(false, 1024, 0);
            // Each pass writes one half and skips it at once, so the ring ends up empty with its
            // indices back at the first slot and the signal in both halves. Without filling, the
            // ring is left empty for a capture.
            for (int half = 0; half < 2 && filled; ++half) {
                ring->Write(channels.back().data(), 1, kDeviceFrames);
                ring->AdvanceReadIndex(kDeviceFrames);
            }
            rings.push_back(ring);
        }
    }
    // Exposes the next 512 slots as if they had just been written. Each call must be matched by a
    // render that consumes the frames, since the ring has room for two blocks.
    void Publish()
    {
        for (const auto& ring : rings)
            ring->AdvanceWriteIndex(kDeviceFrames);
    }
    // Discards the block that a capture has just written. Without it the 1024 slots would be full
    // after two captures.
    void Consume()
    {
        for (const auto& ring : rings)
            ring->AdvanceReadIndex(kDeviceFrames);
    }
};

void LibRender(benchmark::State& state, int format, int channels)
{
    DeviceRings device(channels, true);
    BenchHost host;
    DeviceSampleScratch scratch;
    scratch.Reserve(std::uint32_t(channels), kDeviceFrames);
    // Size of the whole interleaved buffer, with packed samples: 24-bit with 8 channels takes 512
    // * 8 * 3 = 12288 bytes.
    const std::uint32_t bytes = std::uint32_t(kDeviceFrames * channels * GetSampleFormatBytes(format));
    std::vector<std::uint8_t> buffer(bytes);
    device.Publish();
    RenderDeviceBuffer(host, device.rings, format, std::uint32_t(channels), bytes, buffer.data(), scratch);
    // The render must have drained the ring, because each timed iteration publishes another block
    // and relies on the previous one being gone.
    bool ok = device.rings[0]->GetReadableFrames() == 0;
    for (int k = 0; k < kDeviceFrames && ok; ++k)
        for (int c = 0; c < channels && ok; ++c)
            ok = DeviceSampleAt(buffer, format, std::size_t(k * channels + c)) ==
                 RenderReference(device.channels[std::size_t(c)][std::size_t(k)], format);
    if (!zadbench::Check(state, ok, "rendered samples differ from the scalar reference"))
        return;
    for (auto _ : state) {
        device.Publish();
        RenderDeviceBuffer(host, device.rings, format, std::uint32_t(channels), bytes, buffer.data(), scratch);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    // Counts the samples as floats for every device format, so 2 channels give 4096 bytes and the
    // rate can be set against DeviceCopy.
    zadbench::SetBytes(state, std::size_t(kDeviceFrames) * std::size_t(channels) * sizeof(float));
}

// The device buffer a capture starts from: the rendered signal.
std::vector<std::uint8_t> CapturedBuffer(int format, int channels)
{
    // The rendered bytes are not checked here. LibCapture derives its expected floats from these
    // same bytes, so its check does not depend on the render being right.
    DeviceRings device(channels, true);
    BenchHost host;
    DeviceSampleScratch scratch;
    scratch.Reserve(std::uint32_t(channels), kDeviceFrames);
    std::vector<std::uint8_t> buffer(std::size_t(kDeviceFrames * channels * GetSampleFormatBytes(format)));
    device.Publish();
    RenderDeviceBuffer(host, device.rings, format, std::uint32_t(channels), std::uint32_t(buffer.size()), buffer.data(),
                       scratch);
    return buffer;
}

// Scalar model of the capture rule; LibCapture requires the same bits from the library. Dividing
// in double leaves a single rounding, in the conversion to float: the largest 32-bit value becomes
// exactly 1.0f.
float CaptureReference(std::int64_t v, int format)
{
    switch (format) {
    // The divisor is 256, so the 8-bit range 0 to 255 maps to -0.5 up to 0.49609375, with 128 as
    // zero.
    case kSampleFormatUInt8: return float((double(v) - 128.0) / 256.0);
    case kSampleFormatInt16: return float(double(v) / 32768.0);
    case kSampleFormatInt24: return float(double(v) / 8388608.0);
    case kSampleFormatInt32: return float(double(v) / 2147483648.0);
    default: return std::bit_cast<float>(std::uint32_t(v));
    }
}

void LibCapture(benchmark::State& state, int format, int channels)
{
    const std::vector<std::uint8_t> buffer = CapturedBuffer(format, channels);
    // The rings start empty, so what is read back from them is what the capture wrote.
    DeviceRings device(channels, false);
    BenchHost host;
    DeviceSampleScratch scratch;
    scratch.Reserve(std::uint32_t(channels), kDeviceFrames);
    const auto bytes = std::uint32_t(buffer.size());
    CaptureDeviceBuffer(host, buffer.data(), format, std::uint32_t(channels), bytes, device.rings, scratch);
    bool ok = true;
    for (int c = 0; c < channels && ok; ++c) {
        std::vector<float> got(kDeviceFrames);
        // The last argument is true here, unlike in the peeking reads: the block is consumed, and
        // the timing loop starts with empty rings.
        ok = device.rings[std::size_t(c)]->ReadInterleavedFloat(got.data(), 1, kDeviceFrames, false, true) == kDeviceFrames;
        for (int k = 0; k < kDeviceFrames && ok; ++k)
            ok = std::bit_cast<std::uint32_t>(got[std::size_t(k)]) ==
                 std::bit_cast<std::uint32_t>(CaptureReference(DeviceSampleAt(buffer, format, std::size_t(k * channels + c)), format));
    }
    if (!zadbench::Check(state, ok, "captured samples differ from the scalar reference"))
        return;
    for (auto _ : state) {
        CaptureDeviceBuffer(host, buffer.data(), format, std::uint32_t(channels), bytes, device.rings, scratch);
        // This is part of the timed work, but it just advances one index per channel.
        device.Consume();
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, std::size_t(kDeviceFrames) * std::size_t(channels) * sizeof(float));
}

// The references of a device buffer: its float bytes copied between fixed places, with memcpy
// (kMemcpy) or the vector loop.
template <bool kMemcpy>
void DeviceCopy(benchmark::State& state, int channels)
{
    // Holds as many floats as the device buffer has samples, whatever the device format, so the
    // byte count equals that of LibRender and LibCapture.
    const std::vector<float> signal = zadbench::MakeSignal(std::size_t(kDeviceFrames * channels), 0.9f);
    const std::size_t bytes = signal.size() * sizeof(float);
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

#if ZAD_BENCH_HAVE_PEERS
// libsamplerate's converters on the interleaved samples (they neither interleave nor read rings).
void SamplerateRender16(benchmark::State& state, int channels)
{
    // The rings go unused; the object serves to build the same channel signals that LibRender
    // plays.
    DeviceRings device(channels, false);
    const std::vector<float> interleaved = zadbench::Interleave(device.channels);
    std::vector<short> out(interleaved.size());
    src_float_to_short_array(interleaved.data(), out.data(), int(out.size()));
    bool ok = true;
    // One step of tolerance, as the two libraries need not round alike. The out-of-range samples
    // must still saturate to pass.
    for (std::size_t i = 0; i < out.size() && ok; ++i)
        ok = std::abs(int(out[i]) - int(RenderReference(interleaved[i], kSampleFormatInt16))) <= 1;
    if (!zadbench::Check(state, ok, "libsamplerate's 16-bit samples are more than one step off"))
        return;
    for (auto _ : state) {
        src_float_to_short_array(interleaved.data(), out.data(), int(out.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, interleaved.size() * sizeof(float));
}

void SamplerateCapture16(benchmark::State& state, int channels)
{
    const std::vector<std::uint8_t> buffer = CapturedBuffer(kSampleFormatInt16, channels);
    std::vector<short> in(buffer.size() / 2);
    // Copying the bytes into shorts avoids reading a byte buffer through a pointer of another
    // type. It relies on the machine storing the low byte first, as the device buffer does.
    std::memcpy(in.data(), buffer.data(), buffer.size());
    std::vector<float> out(in.size());
    src_short_to_float_array(in.data(), out.data(), int(in.size()));
    bool ok = true;
    // The allowed difference of 1/32768 is one 16-bit step.
    for (std::size_t i = 0; i < out.size() && ok; ++i)
        ok = std::fabs(double(out[i]) - double(CaptureReference(in[i], kSampleFormatInt16))) <= 1.0 / 32768.0;
    if (!zadbench::Check(state, ok, "libsamplerate's floats are more than one step off"))
        return;
    for (auto _ : state) {
        src_short_to_float_array(in.data(), out.data(), int(in.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, out.size() * sizeof(float));
}
#endif

void RegisterDeviceBuffers()
{
    for (int channels : {2, 8}) {
        for (const DeviceFormat& f : kDeviceFormats) {
            // Gives names such as device_render/fmt:int16/ch:2/lib. The last part names the
            // implementation, so the entries to compare share the rest of the name.
            const std::string s = std::string("/fmt:") + f.name + "/ch:" + std::to_string(channels) + "/";
            benchmark::RegisterBenchmark(("device_render" + s + "lib").c_str(), LibRender, f.index, channels);
#if ZAD_BENCH_HAVE_PEERS
            if (f.index == kSampleFormatInt16)
                benchmark::RegisterBenchmark(("device_render" + s + "libsamplerate").c_str(), SamplerateRender16, channels);
#endif
            // The copy references do the same work for every format; they are registered again
            // under each so that each group has its own baseline.
            benchmark::RegisterBenchmark(("device_render" + s + "memcpy").c_str(), DeviceCopy<true>, channels);
            benchmark::RegisterBenchmark(("device_render" + s + "copyloop").c_str(), DeviceCopy<false>, channels);
            benchmark::RegisterBenchmark(("device_capture" + s + "lib").c_str(), LibCapture, f.index, channels);
#if ZAD_BENCH_HAVE_PEERS
            if (f.index == kSampleFormatInt16)
                benchmark::RegisterBenchmark(("device_capture" + s + "libsamplerate").c_str(), SamplerateCapture16, channels);
#endif
            benchmark::RegisterBenchmark(("device_capture" + s + "memcpy").c_str(), DeviceCopy<true>, channels);
            benchmark::RegisterBenchmark(("device_capture" + s + "copyloop").c_str(), DeviceCopy<false>, channels);
        }
    }
}

// The group must end with a slash, as the implementation name is appended directly. Copy takes no
// stride, so its work is the same in each group.
void RegisterReferences(const std::string& group)
{
    benchmark::RegisterBenchmark((group + "memcpy").c_str(), Copy<true>);
    benchmark::RegisterBenchmark((group + "copyloop").c_str(), Copy<false>);
}

void RegisterAll()
{
    RegisterDeviceBuffers();
    for (int stride : {1, 2, 8}) {
        const std::string s = "/stride:" + std::to_string(stride) + "/";
        benchmark::RegisterBenchmark(("convert_f2f" + s + "lib").c_str(), LibFloat, stride);
        RegisterReferences("convert_f2f" + s);
        benchmark::RegisterBenchmark(("convert_f2i16" + s + "lib").c_str(), LibInt16, stride);
#if ZAD_BENCH_HAVE_PEERS
        // The libsamplerate converter cannot write with gaps, so it joins the contiguous case
        // alone.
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
        // This is the plain array conversion again: the reference for a 16-bit ring read involves
        // no ring, index update or wrap.
        if (stride == 1)
            benchmark::RegisterBenchmark(("read_int16" + s + "libsamplerate").c_str(), SamplerateInt16, stride);
#endif
        RegisterReferences("read_int16" + s);
    }
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
