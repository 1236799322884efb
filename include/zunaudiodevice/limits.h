#pragma once
// Process-wide block-size limits, the standard sample rates and the pickers that choose a
// supported block size or rate. None of these needs an initialized library.
#include <zunaudiodevice/export.h>

#include <cstdint>
#include <vector>

namespace zunaudiodevice {

// The smallest and largest I/O block size in frames any device may use: 16 and 8192 until a
// working Initialize stores the host's limits (they stay after Shutdown).
ZUNAUDIODEVICE_API int GetMinimalIOBlocksize();
ZUNAUDIODEVICE_API int GetMaximalIOBlocksize();

// The channel count limit of the default input map: 2.
ZUNAUDIODEVICE_API int GetInputChannelCountLimit();

// The first and last standard rate: 6000 and 192000.
ZUNAUDIODEVICE_API void GetSupportedSampleRateRange(float& minRate, float& maxRate);

// A new copy of the 24 standard rates, ascending.
ZUNAUDIODEVICE_API std::vector<float> GetStandardSampleRates();

// wanted when list is empty or holds it; else 512 when list holds it; else the last entry.
ZUNAUDIODEVICE_API int PickSupportedBlockSize(const std::vector<std::uint32_t>& list, int wanted);

// wanted when list is empty or holds it (exact equality); else 44100 when list holds it; else
// the last entry.
ZUNAUDIODEVICE_API float PickSupportedSampleRate(const std::vector<float>& list, float wanted);

// The sizes s, 2s, 4s ... starting at s = GetMinimalIOBlocksize() that lie within minimal and
// GetMaximalIOBlocksize(); the doubling stops once s exceeds maximal (the first s is tested even
// when it already does), and also when s cannot grow (s <= 0) or its double would overflow a
// signed 32-bit value. An empty result becomes the single entry minimal. With the limits 16 and
// 8192, (64, 1024) gives 64 .. 1024 and (100, 1000) gives 128, 256, 512.
ZUNAUDIODEVICE_API std::vector<std::uint32_t> BuildIOBlockSizeList(int minimal, int maximal);

} // namespace zunaudiodevice
