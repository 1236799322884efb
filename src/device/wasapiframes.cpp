// WASAPI durations, block sizes and latencies.
#include "device/wasapiframes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace zunaudiodevice {

namespace {

// WASAPI durations count units of 100 nanoseconds: 10000000 to the second, 10000 to the
// millisecond.
constexpr double kUnitsPerSecond = 10000000.0;

// truncate(value) into [0, limit]; NaN gives 0.
template <class T>
T TruncateTo(double value)
{
    // Written as a negated comparison so that NaN, which fails every ordering test, lands here
    // with zero and the negatives.
    if (!(value > 0.0))
        return 0;
    // The largest 64-bit integers round up when converted to double, so a value equal to the limit
    // must saturate too; casting it would overflow.
    const double limit = double(std::numeric_limits<T>::max());
    return value >= limit ? std::numeric_limits<T>::max() : T(std::trunc(value));
}

bool UsableRate(double rate) { return rate > 0.0 && std::isfinite(rate); }

} // namespace

// 480 gives 512 and 512 stays 512. Zero stays 0, where bit_ceil would give 1, and 2^31 is the
// largest power of two the result can hold.
std::uint32_t NextPowerOfTwoFrames(std::uint64_t frames)
{
    if (frames == 0)
        return 0;
    if (frames > (std::uint64_t(1) << 31))
        return std::uint32_t(1) << 31;
    return std::uint32_t(std::bit_ceil(frames));
}

// At 48000 Hz a duration of 100000 is 480 frames, rounded up to 512, which gives 106666 after
// truncation.
std::int64_t RoundFramesToPowerOfTwo(const std::int64_t& duration, double rate)
{
    if (!UsableRate(rate))
        return 0;
    const std::uint64_t frames = TruncateTo<std::uint64_t>(double(duration) * rate * 0.001 / 10000.0);
    const std::uint32_t rounded = NextPowerOfTwoFrames(frames);
    return TruncateTo<std::int64_t>(10000.0 * 1000.0 * double(rounded) / rate);
}

std::uint32_t DurationToRoundedFrames(std::int64_t duration, double rate)
{
    if (!UsableRate(rate))
        return 0;
    // The added half makes up for truncated durations: 106666 at 48000 Hz is 511.997 frames and
    // comes back as 512.
    return TruncateTo<std::uint32_t>(double(duration) * rate / kUnitsPerSecond + 0.5);
}

// The period is scaled by rate / mixRate, but frames are counted at the mix rate. With 96000,
// 48000 and a period of 100000, the scaled period is 200000, or 960 frames, and the result is
// 1024.
std::uint32_t WasapiBlockSizeForRate(double rate, double mixRate, std::int64_t periodDuration)
{
    if (!UsableRate(mixRate) || !UsableRate(rate))
        return 0;
    const std::int64_t scaled = TruncateTo<std::int64_t>(rate / mixRate * double(periodDuration));
    const std::uint32_t frames =
        NextPowerOfTwoFrames(TruncateTo<std::uint64_t>(double(scaled) * mixRate * 0.001 / 10000.0));
    const std::int64_t duration = TruncateTo<std::int64_t>(10000.0 * 1000.0 * double(frames) / mixRate);
    return DurationToRoundedFrames(duration, mixRate);
}

WasapiOpenBuffer GetWasapiOpenBuffer(double latencyMs, std::uint32_t rate)
{
    WasapiOpenBuffer buffer;
    if (rate == 0 || !(latencyMs > 0.0))
        return buffer;
    // Fractions of a millisecond are dropped: 10.9 ms at 48000 Hz counts as 10 ms, 480 frames, and
    // opens 512. A latency below 1 ms therefore gives 0 frames.
    const double wholeMs = std::trunc(std::min(latencyMs, 1.0e9));
    buffer.frames = NextPowerOfTwoFrames(TruncateTo<std::uint64_t>(wholeMs * 10000.0 * double(rate) * 0.001 / 10000.0));
    buffer.duration = TruncateTo<std::int64_t>(kUnitsPerSecond * double(buffer.frames) / double(rate));
    return buffer;
}

std::int64_t GetWasapiAlignedDuration(std::uint32_t alignedFrames, std::uint32_t rate)
{
    if (rate == 0)
        return 0;
    // Rounds to nearest, unlike GetWasapiOpenBuffer: 512 frames at 48000 Hz give 106667 here and
    // 106666 there.
    return TruncateTo<std::int64_t>(kUnitsPerSecond * double(alignedFrames) / double(rate) + 0.5);
}

std::uint32_t GetWasapiDefaultBlockSize(double rate, std::uint32_t minimalBlock, std::uint32_t maximalBlock,
                                        double latencyMs)
{
    std::uint64_t block = minimalBlock;
    const double limit = UsableRate(rate) ? std::trunc(rate * 0.02) : 0.0;
    // The test precedes the doubling, so the block can end above 20 ms: at 48000 Hz the limit is
    // 960, and 64 grows to 1024 if maximalBlock allows. A zero block would never grow, hence the
    // first condition.
    while (block != 0 && double(block) <= limit) {
        const std::uint64_t doubled = block * 2;
        if (doubled > maximalBlock)
            break;
        block = doubled;
    }
    // A low latency takes a quarter of that block, 1024 becoming 256, but not less than
    // minimalBlock.
    if (latencyMs <= 100.0)
        block = std::max<std::uint64_t>(block / 4, minimalBlock);
    return std::uint32_t(std::min<std::uint64_t>(block, 0xFFFFFFFFu));
}

WasapiLatency GetWasapiLatency(double latencyMs, double rate, std::uint32_t block, bool shared)
{
    WasapiLatency latency;
    if (!UsableRate(rate))
        return latency;
    if (!(latencyMs > 0.0) || !std::isfinite(latencyMs))
        latencyMs = 0.0;
    const std::uint64_t frames = TruncateTo<std::uint64_t>(latencyMs / 1000.0 * rate + 0.5);
    if (block != 0) {
        // Whole blocks, at least two: 50 ms at 48000 Hz is 2400 frames, which with a block of 512
        // gives 4 blocks, 2048.
        const std::uint64_t output = std::uint64_t(block) * std::max<std::uint64_t>(2, frames / block);
        latency.output = std::uint32_t(std::min<std::uint64_t>(output, 0xFFFFFFFFu));
    }
    const double factor = latencyMs > 100.0 ? 2.0 : 3.0;
    // Continuing that example, the factor 3 gives 7200 input frames, and shared mode adds the 2048
    // of output for 9248. The sum is 64-bit, so it is clamped below instead of wrapping.
    const std::uint64_t input = TruncateTo<std::uint32_t>(latencyMs / 1000.0 * rate * factor) +
                                (shared ? std::uint64_t(latency.output) : 0u);
    latency.input = std::uint32_t(std::min<std::uint64_t>(input, 0xFFFFFFFFu));
    return latency;
}

} // namespace zunaudiodevice
