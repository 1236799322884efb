#pragma once
// What the WASAPI endpoints and device compute without Core Audio, portable so that it is tested in
// both builds: durations (100 ns units) rounded to a power of two of frames, the block size the
// class lists for a rate, the buffer of an endpoint open, the device's default block and its
// latencies. Every product is formed in 64 bits or in double (10 ms x 10000 x 44100 passes 32 bits).
#include <zunaudiodevice/export.h>

#include <cstdint>

namespace zunaudiodevice {

// The smallest power of two at or above frames; 0 stays 0; a value above 2^31 gives 2^31.
ZUNAUDIODEVICE_API std::uint32_t NextPowerOfTwoFrames(std::uint64_t frames);

// frames := truncate(duration x rate x 0.001 / 10000.0), raised to a power of two (0 stays 0);
// truncate(10000.0 x 1000.0 x frames / rate). A rate that is not positive gives 0.
ZUNAUDIODEVICE_API std::int64_t RoundFramesToPowerOfTwo(const std::int64_t& duration, double rate);

// The frames of a rounded duration at the rate: truncate(duration x rate / 10^7 + 0.5).
ZUNAUDIODEVICE_API std::uint32_t DurationToRoundedFrames(std::int64_t duration, double rate);

// The block size an endpoint whose mix rate is mixRate and whose rounded device period is
// periodDuration lists for rate: the period scaled to rate, rounded up to a power of two of frames
// at the mix rate, back to frames.
ZUNAUDIODEVICE_API std::uint32_t WasapiBlockSizeForRate(double rate, double mixRate, std::int64_t periodDuration);

// The buffer an endpoint is opened with: frames := the whole milliseconds of latency at the rate,
// raised to a power of two; duration := truncate(10^7 x frames / rate).
struct WasapiOpenBuffer {
    std::uint32_t frames = 0;
    std::int64_t duration = 0;
};
ZUNAUDIODEVICE_API WasapiOpenBuffer GetWasapiOpenBuffer(double latencyMs, std::uint32_t rate);

// The duration of the aligned retry: truncate(10^7 x alignedFrames / rate + 0.5).
ZUNAUDIODEVICE_API std::int64_t GetWasapiAlignedDuration(std::uint32_t alignedFrames, std::uint32_t rate);

// The device's default block for a rate: from the minimal size, doubled while it lies at or below
// 20 ms of audio and its double stays within the maximal size (a block of 0 stays); a quarter of
// it, not below the minimal size, for a latency of 100 ms or less.
ZUNAUDIODEVICE_API std::uint32_t GetWasapiDefaultBlockSize(double rate, std::uint32_t minimalBlock,
                                                           std::uint32_t maximalBlock, double latencyMs);

// The device's latencies in frames: output block x max(2, round(latency at rate) / block); input
// truncate(latency at rate x 2.0) above 100 ms, x 3.0 otherwise, plus the output's in shared mode.
struct WasapiLatency {
    std::uint32_t output = 0;
    std::uint32_t input = 0;
};
ZUNAUDIODEVICE_API WasapiLatency GetWasapiLatency(double latencyMs, double rate, std::uint32_t block, bool shared);

} // namespace zunaudiodevice
