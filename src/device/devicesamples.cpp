// Render and capture of interleaved device buffers over the interleave kernels of
// streams/interleave.h; the 8-bit format, which the kernels do not have, goes through a float
// piece of the scratch.
#include "device/devicesamples.h"

#include "streams/interleave.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <zuncore/debug/trace.h>

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// Moves audio between interleaved device buffers and per-channel streams. RenderDeviceBuffer pulls
// from the streams into the buffer and then reports short reads to the host; CaptureDeviceBuffer
// splits the buffer into planes, lets the host add its test tone and writes them to the streams.
// Both work in a DeviceSampleScratch that must be reserved beforehand for at least the channel
// count in use, and neither enlarges it. The scratch is overwritten by each call, so two calls
// must not share one at the same time.
#define ZAD_DEVICE_SSE2 1
#else
#define ZAD_DEVICE_SSE2 0
#endif

namespace zunaudiodevice {

// The way the functions below reach the scratch's vectors. They get references and keep raw data()
// pointers, so no vector may be resized during a render or capture.
struct DeviceSampleAccess {
    static std::vector<float>& Samples(DeviceSampleScratch& s) { return s.mSamples; }
    static std::vector<float*>& Planes(DeviceSampleScratch& s) { return s.mPlanes; }
    static std::vector<AudioDevicePhysicalStreamPtr>& Streams(DeviceSampleScratch& s) { return s.mStreams; }
    static std::vector<std::uint32_t>& FramesRead(DeviceSampleScratch& s) { return s.mFramesRead; }
    static std::vector<std::uint32_t>& FramesTotal(DeviceSampleScratch& s) { return s.mFramesTotal; }
};

namespace {

zuncore::debug::TraceSite& DropoutTrace()
{
    static zuncore::debug::TraceSite site("Dropout", 6);
    return site;
}

using Access = DeviceSampleAccess;

// The entries the conversion reads: the list itself when it covers every channel, else its
// entries followed by empty ones, copied into the scratch (its capacity was reserved).
const AudioDevicePhysicalStreamPtr* ChannelStreams(const PhysicalStreamVector& streams, std::uint32_t channels,
                                                   DeviceSampleScratch& scratch)
{
    // A list longer than the channel count is fine, as the conversion is told how many entries to
    // read.
    if (streams.size() >= channels)
        return streams.data();
    auto& padded = Access::Streams(scratch);
    std::copy(streams.begin(), streams.end(), padded.begin());
    std::fill(padded.begin() + std::ptrdiff_t(streams.size()), padded.begin() + std::ptrdiff_t(channels), nullptr);
    return padded.data();
}

// Clears the entries ChannelStreams copied, so that the scratch holds on to no stream between
// buffers; the tail is null already. Must run after the last use of the entries.
void ReleasePadding(const PhysicalStreamVector& streams, std::uint32_t channels, DeviceSampleScratch& scratch)
{
    if (streams.size() < channels) {
        auto& padded = Access::Streams(scratch);
        std::fill(padded.begin(), padded.begin() + std::ptrdiff_t(streams.size()), nullptr);
    }
}

// A dropout is a channel that delivered something but less than a block: with a block of 512, 300
// frames count, while 0 and 512 do not. At most one report is made per call, however many channels
// fell short.
void ReportShortReads(DeviceBufferHost& host, const std::uint32_t* framesRead, std::uint32_t channels)
{
    const std::uint32_t block = host.GetIOBlockSize();
    bool dropout = false;
    for (std::uint32_t c = 0; c < channels && !dropout; ++c)
        dropout = framesRead[c] > 0 && framesRead[c] < block;
    // Short reads while preloading or stopped are not reported.
    if (!dropout || host.IsPreloading() || !host.IsRunning())
        return;
    if (DropoutTrace().Enabled()) {
        const zuncore::UTF8String name = host.GetDeviceName();
        DropoutTrace().Write(std::string("Dropout in ") + name.c_str() + " on output stream(s).");
    }
    host.ReportDropout();
}

// v * 128 + 128 in single precision, saturated to 0..255 (NaN: 128), rounded to nearest with
// halves to even: adding and taking away 2^23 leaves the nearest integer of a value in 0..2^23
// (the processor's rounding mode, which hosts leave at round-to-nearest).
inline std::uint8_t ToUInt8(float v)
{
    // 0.5 gives 192; 1.0 gives 256, which the clamp brings to 255; -1.0 gives 0.
    float x = v * 128.0f + 128.0f;
    // Only NaN differs from itself. This must come before the clamps, whose comparisons are false
    // for NaN and would let it through to the integer cast.
    x = x == x ? x : 128.0f;
    x = x > 255.0f ? 255.0f : x;
    x = x < 0.0f ? 0.0f : x;
    // 128.5 becomes 128 and 129.5 becomes 130. The sum must really be rounded to single precision:
    // a compiler mode that reorders float math could cancel the two steps.
    x = (x + 8388608.0f) - 8388608.0f;
    return static_cast<std::uint8_t>(static_cast<int>(x));
}

inline float FromUInt8(std::uint8_t b) { return (float(b) - 128.0f) * 0.00390625f; }

} // namespace

// The size of one sample of one channel. 0 marks an unknown format, which the callers test before
// they divide by it.
int GetSampleFormatBytes(int formatIndex)
{
    switch (formatIndex) {
    case kSampleFormatUInt8: return 1;
    case kSampleFormatInt16: return 2;
    case kSampleFormatInt24: return 3;
    case kSampleFormatInt32:
    case kSampleFormatFloat32: return 4;
    default: return 0;
    }
}

// --- the host of an AudioDevice -------------------------------------------------------------------

AudioDeviceBufferHost::AudioDeviceBufferHost(AudioDevice& device, bool isInput,
                                             const std::atomic<std::uint32_t>* preloadFlag)
    : mDevice(device), mIsInput(isInput), mPreloadFlag(preloadFlag)
{
}

std::uint32_t AudioDeviceBufferHost::GetIOBlockSize() const { return mDevice.GetIOBlockSize(); }

bool AudioDeviceBufferHost::IsRunning() const { return mDevice.IsRunning(mIsInput); }

bool AudioDeviceBufferHost::IsPreloading() const
{
    // Without a flag the host never counts as preloading.
    return mPreloadFlag && mPreloadFlag->load(std::memory_order_acquire) != 0;
}

zuncore::UTF8String AudioDeviceBufferHost::GetDeviceName() const
{
    return zuncore::utility::UTF16to8(mDevice.GetDeviceName(mIsInput));
}

void AudioDeviceBufferHost::ReportDropout()
{
    mDevice.SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 1);
}

void AudioDeviceBufferHost::AddTestTone(std::uint32_t channel, float* samples, int stride, int frames)
{
    mDevice.AddTestTone(channel, samples, stride, frames);
}

// --- scratch --------------------------------------------------------------------------------------

void DeviceSampleScratch::Reserve(std::uint32_t channels, std::uint32_t frames)
{
    // The same block of floats serves as interleaved frames in an 8-bit render and as one plane
    // after another in a capture; both need channels times frames.
    mSamples.assign(std::size_t(channels) * frames, 0.0f);
    mPlanes.assign(channels, nullptr);
    mStreams.assign(channels, nullptr);
    mFramesRead.assign(channels, 0);
    mFramesTotal.assign(channels, 0);
    mChannels = channels;
    mFrames = frames;
}

// --- 8-bit ----------------------------------------------------------------------------------------

void ConvertFloatToUInt8(const float* source, std::uint8_t* destination, std::size_t count)
{
    std::size_t i = 0;
#if ZAD_DEVICE_SSE2
    // 16 samples a pass: NaN to 128 before the clamp (minps and maxps keep NaN), the conversion
    // rounds as the processor's mode says, as ToUInt8 does; the packs cannot saturate any more.
    const __m128 scale = _mm_set1_ps(128.0f);
    const __m128 top = _mm_set1_ps(255.0f);
    const __m128 zero = _mm_setzero_ps();
    const auto convert = [&](const float* p) {
        __m128 x = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), scale), scale);
        const __m128 number = _mm_cmpord_ps(x, x);
        // Picks x where the mask is set and 128 where x was NaN.
        x = _mm_or_ps(_mm_and_ps(number, x), _mm_andnot_ps(number, scale));
        return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(x, zero), top));
    };
    for (; i + 16 <= count; i += 16) {
        // Two packing steps, 32 to 16 to 8 bits, keep the samples in source order.
        const __m128i low = _mm_packs_epi32(convert(source + i), convert(source + i + 4));
        const __m128i high = _mm_packs_epi32(convert(source + i + 8), convert(source + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_packus_epi16(low, high));
    }
#endif
    // Takes what the 16-sample passes left, or everything without SSE2: of 35 samples, the last 3.
    for (; i < count; ++i)
        destination[i] = ToUInt8(source[i]);
}

void ConvertUInt8ToFloat(const std::uint8_t* source, float* destination, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        destination[i] = FromUInt8(source[i]);
}

// --- render ---------------------------------------------------------------------------------------

void RenderDeviceBuffer(DeviceBufferHost& host, const PhysicalStreamVector& streams, int formatIndex,
                        std::uint32_t channels, std::uint32_t bufferBytes, void* buffer, DeviceSampleScratch& scratch)
{
    if (channels < 1 || !buffer)
        return;
    const int bytes = GetSampleFormatBytes(formatIndex);
    if (bytes == 0) {
        // Without a sample size there is no frame count, so the whole buffer is cleared.
        std::memset(buffer, 0, bufferBytes);
        return;
    }
    // At least 2 bytes per frame but for 8-bit mono, which goes in pieces: frames fit an int.
    const std::uint32_t frames = bufferBytes / channels / std::uint32_t(bytes);
    const std::size_t used = std::size_t(frames) * channels * std::size_t(bytes);
    const bool eightBit = formatIndex == kSampleFormatUInt8;
    // Other formats convert straight into the device buffer and need no sample space, so only
    // 8-bit requires frames in the scratch; with a piece of 0 its loop would never advance.
    // Silence in unsigned 8-bit is 128, not 0.
    if (scratch.GetChannels() < channels || (eightBit && scratch.GetFrames() == 0)) {
        std::memset(buffer, eightBit ? 128 : 0, used);
        return;
    }
    if (frames == 0)
        return;
    const AudioDevicePhysicalStreamPtr* entries = ChannelStreams(streams, channels, scratch);
    std::uint32_t* read = Access::FramesRead(scratch).data();
    if (!eightBit) {
        ReadInterleavedChannels(entries, int(channels), int(frames), DeviceSampleFormat(formatIndex), buffer, read);
        ReleasePadding(streams, channels, scratch);
        ReportShortReads(host, read, channels);
        return;
    }
    // 8-bit: float pieces in the scratch, then bytes.
    std::uint32_t* total = Access::FramesTotal(scratch).data();
    // The counts of the previous buffer are still in the scratch.
    std::fill(total, total + channels, 0u);
    float* samples = Access::Samples(scratch).data();
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t piece = scratch.GetFrames();
    for (std::uint64_t done = 0; done < frames; done += piece) {
        const int n = int(std::min<std::uint64_t>(piece, frames - done));
        ReadInterleavedChannels(entries, int(channels), n, DeviceSampleFormat::kFloat32, samples, read);
        ConvertFloatToUInt8(samples, out + done * channels, std::size_t(n) * channels);
        // Each piece overwrites read, so the counts are summed before they are compared with the
        // block. With a block of 512 and pieces of 256, two full reads add up to 512; judged
        // singly, each would look like a dropout.
        for (std::uint32_t c = 0; c < channels; ++c)
            total[c] += read[c];
    }
    ReleasePadding(streams, channels, scratch);
    ReportShortReads(host, total, channels);
}

// --- capture --------------------------------------------------------------------------------------

void CaptureDeviceBuffer(DeviceBufferHost& host, const void* buffer, int formatIndex, std::uint32_t channels,
                         std::uint32_t bufferBytes, const PhysicalStreamVector& streams, DeviceSampleScratch& scratch)
{
    const int bytes = GetSampleFormatBytes(formatIndex);
    // Nothing is written to the streams in these cases, not even silence.
    if (channels < 1 || !buffer || bytes == 0 || scratch.GetChannels() < channels || scratch.GetFrames() == 0)
        return;
    const std::uint32_t frames = bufferBytes / channels / std::uint32_t(bytes);
    const std::uint64_t piece = scratch.GetFrames();
    float* samples = Access::Samples(scratch).data();
    float** planes = Access::Planes(scratch).data();
    bool any = false;
    for (std::uint32_t c = 0; c < channels; ++c) {
        // The list may be shorter than the channel count; missing and null entries get a null
        // plane, which the later loops skip.
        const bool present = c < streams.size() && streams[c];
        // Planes lie a full piece apart, even when the last piece is shorter: with pieces of 256,
        // channel 2 starts at float 512.
        planes[c] = present ? samples + std::size_t(c) * piece : nullptr;
        any = any || present;
    }
    if (!any)
        return;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::uint64_t done = 0; done < frames; done += piece) {
        const int n = int(std::min<std::uint64_t>(piece, frames - done));
        // Start of the piece in the device buffer: after 256 frames of 24-bit stereo, byte 1536.
        const std::uint8_t* source = in + done * channels * std::uint64_t(bytes);
        if (formatIndex == kSampleFormatUInt8) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                if (planes[c])
                    for (int k = 0; k < n; ++k)
                        planes[c][k] = FromUInt8(source[std::size_t(k) * channels + c]);
            }
        } else {
            DeinterleaveChannels(source, DeviceSampleFormat(formatIndex), int(channels), n, planes);
        }
        for (std::uint32_t c = 0; c < channels; ++c) {
            if (!planes[c])
                continue;
            // The tone goes into the plane before the write, so the stream receives it along with
            // the captured samples.
            host.AddTestTone(c, planes[c], 1, n);
            streams[c]->Write(planes[c], 1, n);
        }
    }
}

} // namespace zunaudiodevice
