// Sample converters of the physical stream and the device classes. The loops are kept free of
// per-sample branches (selects only) so that the compiler vectorises the contiguous cases.
#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <cstring>

// Vectorise loops of unknown length also at -O2 (GCC's default -O2 model only takes loops that
// need no scalar remainder).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

namespace zunaudiodevice {

namespace {

inline float ClampFloat(float v, double maximum, double minimum)
{
    double d = v;
    d = d > maximum ? maximum : d;
    d = d < minimum ? minimum : d;
    return static_cast<float>(d);
}

inline std::int16_t ClampToInt16(float v, double maximum, double minimum)
{
    double d = v;
    d = d > maximum ? maximum : d;
    d = d < minimum ? minimum : d;
    d *= 32768.0;
    // +1.0 (or any level above 32767/32768) must not wrap to -32768; NaN gives 0.
    d = d < 32767.0 ? d : (d == d ? 32767.0 : 0.0);
    d = d > -32768.0 ? d : -32768.0;
    return static_cast<std::int16_t>(static_cast<int>(d));
}

} // namespace

void CopyStridedSamples(const std::uint32_t* source, int sourceStride, std::uint32_t* destination,
                        std::uint32_t count)
{
    if (count == 0)
        return;
    if (sourceStride == 1) {
        std::memcpy(destination, source, std::size_t(count) * sizeof(std::uint32_t));
        return;
    }
    // Word copies through memcpy: the words are often float samples.
    const std::ptrdiff_t stride = sourceStride;
    for (std::uint32_t i = 0; i < count; ++i)
        std::memcpy(destination + i, source + std::ptrdiff_t(i) * stride, sizeof(std::uint32_t));
}

void ConvertFloatToFloat(bool mix, const float* source, float* destination, int destinationStride,
                         int count, double maximum, double minimum)
{
    if (count <= 0)
        return;
    if (destinationStride == 1) {
        if (mix) {
            for (int i = 0; i < count; ++i)
                destination[i] = ClampFloat(source[i] + destination[i], maximum, minimum);
        } else {
            for (int i = 0; i < count; ++i)
                destination[i] = ClampFloat(source[i], maximum, minimum);
        }
        return;
    }
    const std::ptrdiff_t stride = destinationStride;
    if (mix) {
        for (int i = 0; i < count; ++i) {
            float& d = destination[i * stride];
            d = ClampFloat(source[i] + d, maximum, minimum);
        }
    } else {
        for (int i = 0; i < count; ++i)
            destination[i * stride] = ClampFloat(source[i], maximum, minimum);
    }
}

void ConvertFloatToInt16(bool mix, const float* source, std::int16_t* destination, int destinationStride,
                         int count, double maximum, double minimum)
{
    if (count <= 0)
        return;
    constexpr float kScale = 1.0f / 32768.0f;
    if (destinationStride == 1) {
        if (mix) {
            for (int i = 0; i < count; ++i)
                destination[i] = ClampToInt16(source[i] + float(destination[i]) * kScale, maximum, minimum);
        } else {
            for (int i = 0; i < count; ++i)
                destination[i] = ClampToInt16(source[i], maximum, minimum);
        }
        return;
    }
    const std::ptrdiff_t stride = destinationStride;
    if (mix) {
        for (int i = 0; i < count; ++i) {
            std::int16_t& d = destination[i * stride];
            d = ClampToInt16(source[i] + float(d) * kScale, maximum, minimum);
        }
    } else {
        for (int i = 0; i < count; ++i)
            destination[i * stride] = ClampToInt16(source[i], maximum, minimum);
    }
}

} // namespace zunaudiodevice
