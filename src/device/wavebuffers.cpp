// Buffer counts, buffer latency, the allocation trace and the caps rate tables of the wave streams.
#include "device/wavebuffers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zunaudiodevice {

namespace {

// {format flag, rate}: the caps flags of 8-bit and 16-bit PCM per rate, mono and stereo.
struct CapsRate {
    std::uint32_t flag;
    std::uint32_t rate;
};

// Rows ascend by rate, and GetCapsSampleRateRange relies on it: the first and last rows that match
// are then the lowest and highest rate. A row added out of order would break the range.
constexpr CapsRate kMonoRates[10] = {
    {0x1, 11025},     {0x4, 11025},     {0x10, 22050},    {0x40, 22050},    {0x100, 44100},
    {0x400, 44100},   {0x1000, 48000},  {0x4000, 48000},  {0x10000, 96000}, {0x40000, 96000},
};
constexpr CapsRate kStereoRates[10] = {
    {0x2, 11025},     {0x8, 11025},     {0x20, 22050},    {0x80, 22050},    {0x200, 44100},
    {0x800, 44100},   {0x2000, 48000},  {0x8000, 48000},  {0x20000, 96000}, {0x80000, 96000},
};

void AppendNumber(std::string& out, double value)
{
    char text[32];
    // to_chars writes no terminating zero and ignores the locale, so the text is appended up to
    // r.ptr and the decimal sign stays a point.
    const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    out.append(text, r.ptr);
}

template <class Integer>
void AppendInteger(std::string& out, Integer value)
{
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

} // namespace

// Example: 44100 Hz, 2 channels, 2 bytes, 512 frames and 100 ms need 17640 bytes; divided by 2048
// bytes per buffer that is 8.61, so 9 buffers.
int GetBufferCountForLatency(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t bytesPerSample,
                             std::uint32_t framesPerBuffer, double latencyMs)
{
    const auto bytesPerSecond = static_cast<std::int32_t>(sampleRate * channels * bytesPerSample);
    const auto bytesPerBuffer = static_cast<std::int32_t>(channels * bytesPerSample * framesPerBuffer);
    const double count = std::ceil((double(bytesPerSecond) / 1000.0 * latencyMs) / double(bytesPerBuffer));
    // The negated test also catches a NaN, such as 0 / 0 for zero channels, which a plain count <=
    // 2.0 would let through to the cast.
    if (!(count > 2.0))
        return 2;
    // Converting a double outside the int range is undefined, so large counts and the infinity
    // from a buffer of 0 frames end here.
    if (count >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<int>(count);
}

double GetBufferLatencyMs(std::uint32_t channels, std::uint32_t bytesPerSample, std::uint32_t framesPerBuffer,
                          std::uint32_t sampleRate)
{
    const std::uint32_t bytesPerSecond = sampleRate * channels * bytesPerSample;
    // Guards the division below. With 176400 bytes per second, 2048 bytes give 2048 / 176.4 =
    // 11.61 ms.
    if (bytesPerSecond == 0)
        return 0.0;
    return double(channels * bytesPerSample * framesPerBuffer) / (double(bytesPerSecond) / 1000.0);
}

std::string FormatBufferAllocationTrace(std::uint32_t framesPerBuffer, int numBuffers, std::uint32_t bytesPerBuffer,
                                        double latencyPerBufferMs)
{
    std::string out = "IO Buffer Size: ";
    AppendInteger(out, framesPerBuffer);
    out += ", Num Buffers: ";
    AppendInteger(out, numBuffers);
    out += ", Buffer Size in Bytes: ";
    AppendInteger(out, bytesPerBuffer);
    out += ", Total Buffer Size (buffer size * number of buffers): ";
    // Widened before multiplying, so that the total is not cut to 32 bits.
    AppendInteger(out, std::int64_t(bytesPerBuffer) * numBuffers);
    out += ", Total Latency: ";
    AppendNumber(out, numBuffers * latencyPerBufferMs);
    out += " ms, Latency per buffer: ";
    AppendNumber(out, latencyPerBufferMs);
    out += " ms.";
    return out;
}

bool GetCapsSampleRateRange(std::uint32_t channels, std::uint32_t formats, std::uint32_t& minimumRate,
                            std::uint32_t& maximumRate)
{
    const CapsRate* table = channels == 1 ? kMonoRates : kStereoRates;
    int first = -1;
    int last = -1;
    for (int i = 0; i < 10; ++i) {
        // Example: stereo formats 0x2020 match rows 2 and 6, which gives 22050 to 48000. The bit
        // depth of a match plays no part.
        if (formats & table[i].flag) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    if (first < 0)
        return false;
    minimumRate = table[first].rate;
    maximumRate = table[last].rate;
    return true;
}

} // namespace zunaudiodevice
