#pragma once
// The sample conversions of the ASIO buffer switch: one channel's half buffer in the driver's
// sample type to and from 32-bit float. Real-time safe: no allocation, no lock, no branch per
// sample on the type.
//
// Output (float -> driver):
//   16 Int16 LE    trunc(s * 32767.0f), low 16 bits          17 Int24 LE  trunc(s * 8388607), low 24 bits
//   18 Int32 LE    trunc(s * 2147483648), saturated          19 Float32   s
//   20 Float64 LE  s widened
//   The 16- and 24-bit products are taken to 32 bits saturated first (a product beyond the 32-bit
//   range, or NaN, has no defined conversion); their low bits then wrap as the types have it.
//   Silence (without samples, and always for the big-endian types and the LE types of 16 to 24
//   valid bits in 32): exactly frames * AsioSampleBytes (type) zero bytes.
//   Any other type: the buffer is not touched.
// Input (driver -> float):
//   16 Int16 LE  v * 3.051851e-05f (1/32767)   17 Int24 LE  (bytes << 8) * 4.656613e-10f (2^-31)
//   18 Int32 LE  v * 4.656613e-10f             each clamped to [-1, 1]
//   19 Float32   the driver's buffer itself, not copied
//   20 Float64   narrowed to float
//   Any other type: zeros.
#include "asiohost/asiotypes.h"

#include <zunaudiodevice/export.h>

#include <cstdint>

namespace zunaudiodevice::asio {

// Writes frames samples of type into buffer: converted from samples, or silence when samples is
// null. False when the type is one the buffer is left alone for.
ZUNAUDIODEVICE_API bool WriteAsioOutput(ASIOSampleType type, const float* samples, void* buffer, std::uint32_t frames) noexcept;

// The floats of frames samples of type in buffer: scratch (frames floats) filled, or, for Float32,
// buffer itself.
ZUNAUDIODEVICE_API const float* ReadAsioInput(ASIOSampleType type, const void* buffer, float* scratch, std::uint32_t frames) noexcept;

} // namespace zunaudiodevice::asio
