#pragma once
// The converters with float clip levels, as the rings hold them. The exported converters take
// double levels and end here (the 16-bit one only for levels that are floats).
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && !defined(_WIN32)
#define ZAD_LIBRARY_INTERNAL __attribute__((visibility("hidden")))
#else
#define ZAD_LIBRARY_INTERNAL
#endif

namespace zunaudiodevice::detail {

// True when [a, a + aBytes) and [b, b + bBytes) do not meet.
inline bool Apart(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes)
{
    const std::uintptr_t x = reinterpret_cast<std::uintptr_t>(a);
    const std::uintptr_t y = reinterpret_cast<std::uintptr_t>(b);
    return x + aBytes <= y || y + bBytes <= x;
}

// destination[i] = source[i] for 32-bit words of two buffers apart, bit for bit, in whole vectors
// for count >= 8 (gCopyWords, chosen for the processor at load): each word is loaded and stored in
// one access, and the speed does not depend on where the two buffers lie (the C library's string
// moves slow down badly for some placements).
using CopyWordsFunction = void (*)(const std::uint32_t* source, std::uint32_t* destination, std::size_t count);
ZAD_LIBRARY_INTERNAL extern const CopyWordsFunction gCopyWords;
// The same for count >= 8, then index->store(value, release). The ring's write ends here, with a
// tail call: loads of the caller after the copy (registers restored from the stack) would share
// their low 12 address bits with some of the copy's pending stores and wait for them.
using CopyPublishFunction = void (*)(const std::uint32_t* source, std::uint32_t* destination, std::size_t count,
                                     std::atomic<std::uint32_t>* index, std::uint32_t value);
ZAD_LIBRARY_INTERNAL extern const CopyPublishFunction gCopyPublish;

inline void CopyWords(const std::uint32_t* source, std::uint32_t* destination, std::size_t count)
{
    if (count >= 8) {
        gCopyWords(source, destination, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        destination[i] = source[i];
}

// The ring read's common case, without the layers of ClampSamples: destination[i] =
// clamp(source[i]) with signalling NaNs made quiet, for count >= kClampContiguousMinimum and
// source and destination either the same or apart. Chosen for the processor at load.
constexpr int kClampContiguousMinimum = 8;
using ClampContiguousFunction = void (*)(const float* source, float* destination, int count, float maximum,
                                         float minimum);
ZAD_LIBRARY_INTERNAL extern const ClampContiguousFunction gClampContiguous;

// The same, then index->store(value, release) when index is set; returns count. The ring's read
// ends here, with a tail call, for the reason given at gCopyPublish.
using ClampReleaseFunction = int (*)(const float* source, float* destination, int count, float maximum,
                                     float minimum, std::atomic<std::uint32_t>* index, std::uint32_t value);
ZAD_LIBRARY_INTERNAL extern const ClampReleaseFunction gClampRelease;

// destination[i * stride] = clamp(source[i] (+ destination[i * stride] with mix)).
ZAD_LIBRARY_INTERNAL void ClampSamples(bool mix, const float* source, float* destination, std::ptrdiff_t stride,
                                       int count, float maximum, float minimum);
// destination[i * stride] = trunc(clamp(v) * 32768), saturated, NaN 0; v = source[i] (+ the
// destination / 32768 with mix).
ZAD_LIBRARY_INTERNAL void ConvertSamplesToInt16(bool mix, const float* source, std::int16_t* destination,
                                                std::ptrdiff_t stride, int count, float maximum, float minimum);

} // namespace zunaudiodevice::detail
