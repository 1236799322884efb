#pragma once
// What the Windows wave streams (win/common/wave.h) compute without the wave API, portable so that
// it is tested in both builds: how many buffers a latency takes, the latency of one buffer, the
// trace line of an allocation, and the rate range a device's caps announce.
#include <zunaudiodevice/export.h>

#include <string>
#include <cstdint>

namespace zunaudiodevice {

// max(2, ceil(((rate x channels x bytes) / 1000.0 x latencyMs) / (channels x bytes x frames))), the
// two products formed in 32 bits and read as signed integers. A result that is not a number or
// below 2 gives 2; one beyond the int range gives INT32_MAX.
ZUNAUDIODEVICE_API int GetBufferCountForLatency(std::uint32_t sampleRate, std::uint32_t channels,
                                                std::uint32_t bytesPerSample, std::uint32_t framesPerBuffer,
                                                double latencyMs);

// (channels x bytes x frames) / ((rate x channels x bytes) / 1000.0) ms; 0 for a rate, channel
// count or sample size of 0.
ZUNAUDIODEVICE_API double GetBufferLatencyMs(std::uint32_t channels, std::uint32_t bytesPerSample,
                                             std::uint32_t framesPerBuffer, std::uint32_t sampleRate);

// "IO Buffer Size: <frames>, Num Buffers: <n>, Buffer Size in Bytes: <bytes>, Total Buffer Size
// (buffer size * number of buffers): <bytes x n>, Total Latency: <n x latency> ms, Latency per
// buffer: <latency> ms." with the latencies in general form, 6 significant digits ("139.32").
ZUNAUDIODEVICE_API std::string FormatBufferAllocationTrace(std::uint32_t framesPerBuffer, int numBuffers,
                                                           std::uint32_t bytesPerBuffer, double latencyPerBufferMs);

// The rates that a device's caps (wChannels, dwFormats) announce, from the mono table (channels
// 1) or the stereo one: minimum and maximum of the rates whose format flag is set. False, both
// left as they are, when no flag of the table is set.
ZUNAUDIODEVICE_API bool GetCapsSampleRateRange(std::uint32_t channels, std::uint32_t formats,
                                               std::uint32_t& minimumRate, std::uint32_t& maximumRate);

} // namespace zunaudiodevice
