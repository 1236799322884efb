#pragma once
// The converters with float clip levels, as the rings hold them. The exported converters take
// double levels and end here (the 16-bit one only for levels that are floats).
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && !defined(_WIN32)
#define ZAD_LIBRARY_INTERNAL __attribute__((visibility("hidden")))
#else
#define ZAD_LIBRARY_INTERNAL
#endif

namespace zunaudiodevice::detail {

// destination[i * stride] = clamp(source[i] (+ destination[i * stride] with mix)).
ZAD_LIBRARY_INTERNAL void ClampSamples(bool mix, const float* source, float* destination, std::ptrdiff_t stride,
                                       int count, float maximum, float minimum);
// destination[i * stride] = trunc(clamp(v) * 32768), saturated, NaN 0; v = source[i] (+ the
// destination / 32768 with mix).
ZAD_LIBRARY_INTERNAL void ConvertSamplesToInt16(bool mix, const float* source, std::int16_t* destination,
                                                std::ptrdiff_t stride, int count, float maximum, float minimum);

} // namespace zunaudiodevice::detail
