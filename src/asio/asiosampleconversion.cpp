/*
 * Turns a driver's sample bytes into 32-bit floats and back, one channel's half buffer per call.
 * Each direction selects the type once and then runs a plain loop whose byte pointer advances by
 * the sample width. Integer output is scaled, taken to 32 bits with saturation and then stored;
 * integer input is scaled and clamped. No state is kept between calls, so calls on separate
 * buffers do not affect each other.
 */
#include "asio/asiosampleconversion.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace zunaudiodevice::asio {

namespace {

// trunc (v) within the 32-bit range; NaN gives 0.
inline std::int32_t SaturateToInt32(double v) noexcept
{
    // Only NaN differs from itself. It has to be caught first, because both range checks are false
    // for it and the cast would then be undefined.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// A double as the nearest float; beyond the float range the infinity of its sign (IEEE narrowing,
// spelled out: C++ leaves the conversion of such a value undefined).
inline float Narrow(double v) noexcept
{
    // NaN fails both comparisons and stays NaN through the cast.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax)
        return std::numeric_limits<float>::infinity();
    if (v < -kMax)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// Needed because the negative end of an integer type reaches further than the positive one: -32768
// * kInt16Scale is about -1.00003 and becomes -1.
inline float Clamp(float v) noexcept { return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v); }

// Copied with memcpy because a driver's buffer need not be aligned for T. The bytes go out in the
// machine's order, which is the LE types' order on a little-endian machine.
template <class T>
inline void Store(unsigned char* out, T value) noexcept
{
    std::memcpy(out, &value, sizeof value);
}

template <class T>
inline T Load(const unsigned char* in) noexcept
{
    T value;
    std::memcpy(&value, in, sizeof value);
    return value;
}

constexpr float kInt16Scale = 3.051851e-05f;  // 1 / 32767
constexpr float kInt32Scale = 4.656613e-10f;  // 2^-31

} // namespace

bool WriteAsioOutput(ASIOSampleType type, const float* samples, void* buffer, std::uint32_t frames) noexcept
{
    // A width of 0 marks a type whose silence cannot be sized, so the buffer stays as it is.
    const std::int32_t width = AsioSampleBytes(type);
    if (width == 0)
        return false;
    auto* out = static_cast<unsigned char*>(buffer);
    // This list and the cases below must agree: a type named here without a case would return true
    // with the buffer unwritten.
    const bool converted = samples && (type == kAsioInt16LE || type == kAsioInt24LE || type == kAsioInt32LE ||
                                       type == kAsioFloat32LE || type == kAsioFloat64LE);
    if (!converted) {
        std::memset(out, 0, static_cast<std::size_t>(frames) * static_cast<std::size_t>(width));
        return true;
    }
    switch (type) {
    case kAsioInt16LE:
        for (std::uint32_t k = 0; k < frames; ++k, out += 2) {
            // Beyond full scale the value wraps: 1.5 gives 49150.5, truncated to 49150, whose low
            // 16 bits read as -16386.
            const std::int32_t v = SaturateToInt32(static_cast<double>(samples[k] * 32767.0f));
            Store(out, static_cast<std::uint16_t>(static_cast<std::uint32_t>(v)));
        }
        break;
    case kAsioInt24LE:
        for (std::uint32_t k = 0; k < frames; ++k, out += 3) {
            // Computed in double, so the product is not rounded to a float's precision before the
            // cut. 0.5 gives 4194303, stored low byte first as FF FF 3F.
            const std::int32_t v = SaturateToInt32(static_cast<double>(samples[k]) * 8388607.0);
            out[0] = static_cast<unsigned char>(v);
            out[1] = static_cast<unsigned char>(v >> 8);
            out[2] = static_cast<unsigned char>(v >> 16);
        }
        break;
    case kAsioInt32LE:
        // 1.0 gives 2147483648, one too many for the type, and saturates to 2147483647; -1.0 fits
        // exactly.
        for (std::uint32_t k = 0; k < frames; ++k, out += 4)
            Store(out, SaturateToInt32(static_cast<double>(samples[k]) * 2147483648.0));
        break;
    case kAsioFloat32LE:
        std::memcpy(out, samples, static_cast<std::size_t>(frames) * sizeof(float));
        break;
    case kAsioFloat64LE:
        for (std::uint32_t k = 0; k < frames; ++k, out += 8)
            Store(out, static_cast<double>(samples[k]));
        break;
    default:
        break;
    }
    return true;
}

const float* ReadAsioInput(ASIOSampleType type, const void* buffer, float* scratch, std::uint32_t frames) noexcept
{
    const auto* in = static_cast<const unsigned char*>(buffer);
    switch (type) {
    case kAsioInt16LE:
        for (std::uint32_t k = 0; k < frames; ++k, in += 2)
            scratch[k] = Clamp(static_cast<float>(Load<std::int16_t>(in)) * kInt16Scale);
        return scratch;
    case kAsioInt24LE:
        for (std::uint32_t k = 0; k < frames; ++k, in += 3) {
            // The three bytes go to the top of the word, so the sample's sign bit becomes the
            // word's. FF FF FF gives 0xFFFFFF00, which is -256, and scales to about -1.19e-7.
            const std::uint32_t word = static_cast<std::uint32_t>(in[0]) << 8 | static_cast<std::uint32_t>(in[1]) << 16 |
                                       static_cast<std::uint32_t>(in[2]) << 24;
            scratch[k] = Clamp(static_cast<float>(static_cast<std::int32_t>(word)) * kInt32Scale);
        }
        return scratch;
    case kAsioInt32LE:
        for (std::uint32_t k = 0; k < frames; ++k, in += 4)
            scratch[k] = Clamp(static_cast<float>(Load<std::int32_t>(in)) * kInt32Scale);
        return scratch;
    case kAsioFloat32LE:
        // Not clamped, and valid only as long as the driver's half is; scratch stays untouched.
        return static_cast<const float*>(buffer);
    case kAsioFloat64LE:
        for (std::uint32_t k = 0; k < frames; ++k, in += 8)
            scratch[k] = Narrow(Load<double>(in));
        return scratch;
    default:
        // Scratch is reused from channel to channel, so without the zeros the previous channel's
        // samples would be returned.
        std::memset(scratch, 0, static_cast<std::size_t>(frames) * sizeof(float));
        return scratch;
    }
}

} // namespace zunaudiodevice::asio
