// Interleaving and de-interleaving device channels in the device sample formats.
//
// The vector code (AVX2, chosen at load) works on blocks of 8 frames of a group of 8, 4, 2 or 1
// channels: it loads the block of each channel, transposes it in registers so that each register
// holds one frame of the group, converts there and stores whole frames. Channel counts that are
// no sum of such groups end with a group that overlaps the one before (7 channels: 0-3 and 3-6),
// and a frame count that is no multiple of 8 ends with a block that overlaps the one before:
// samples written twice get the same value twice. Fewer than 8 frames, and processors without
// AVX2, take the per-sample code, which computes every sample with the same operations (clamps
// as min/max in float, the scaling multiplication, rounding by the processor's conversion); the
// vector code's float clamp on integer bits gives the same bits, and a pass with a NaN in it is
// rendered by the per-sample code.
//
// The loops take their pointers from locals set up per pass of at most kPassFrames frames: a
// silent source reads a buffer of zeros, a skipped destination writes a buffer of the pass that
// nobody reads. Nothing the loops load lies in memory they store to (a load that shares the low
// 12 address bits with a recent store waits for it).
#include "streams/interleave.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZAD_SSE2 1
#else
#define ZAD_SSE2 0
#endif
#if ZAD_SSE2 && defined(__GNUC__)
#include <immintrin.h>
#define ZAD_AVX2_DISPATCH 1
#else
#define ZAD_AVX2_DISPATCH 0
#endif

namespace zunaudiodevice {

namespace {

constexpr float kScale16 = 32768.0f;
constexpr float kScale24 = 8388608.0f;
constexpr float kScale32 = 2147483648.0f;
constexpr float kInverse16 = 1.0f / 32768.0f;
constexpr float kInverse24 = 1.0f / 8388608.0f;
constexpr float kInverse32 = 1.0f / 2147483648.0f;
constexpr float kLargest = std::numeric_limits<float>::max();
constexpr std::uint32_t kQuietBit = 0x00400000u;

// Frames per pass over the channel groups: the destination of one pass stays in the first-level
// cache while the groups fill it in turn.
constexpr int kPassSamples = 4096;
constexpr int kPassFrames = 512;
// Channels per pass of the ring reader and samples of the 24-bit scratch (both on the stack).
constexpr int kReaderChannels = 64;
constexpr int kScratchSamples = 2048;

alignas(32) const float kSilence[kPassFrames] = {};
const float* const kNoSources[kReaderChannels] = {};

// What a render conversion produces per sample. kInt24 yields the 24-bit value in 32 bits (the
// packing into 3 bytes follows); kRaw copies float bits.
enum class Render { kRaw, kFloat, kInt16, kInt24, kInt32 };
// What a capture conversion reads per sample: 32-bit words (float bits, int32, or 24-bit values
// already widened to 32 bits) or 16-bit integers.
enum class Capture { kRaw, kInt16, kInt24, kInt32 };

// Clip levels narrowed to what the format holds: clamping to them and then rounding gives what
// clamping to the channel's levels, rounding and saturating gives (the scaling is exact and the
// rounding monotonic). Float keeps the channel's levels.
ChannelClipLevels Narrowed(ChannelClipLevels l, Render r)
{
    float top = kLargest;
    switch (r) {
    case Render::kInt16: top = 32767.0f / 32768.0f; break;
    case Render::kInt24: top = 8388607.0f / 8388608.0f; break;
    case Render::kInt32: top = 1.0f; break;
    default: return l;
    }
    return {std::min(l.maximum, top), std::max(l.minimum, -1.0f)};
}

// --- per sample -----------------------------------------------------------------------------------

// As the ring's reads clamp: NaN passes.
inline float Clamp(float v, float maximum, float minimum)
{
    v = maximum < v ? maximum : v;
    return minimum > v ? minimum : v;
}

inline std::uint32_t Quiet(std::uint32_t bits)
{
    const float v = std::bit_cast<float>(bits);
    return bits | (v != v ? kQuietBit : 0u);
}

// Rounded by the processor's conversion (x lies within 32 bits).
inline std::int32_t RoundToInt(float x)
{
#if ZAD_SSE2
    return _mm_cvtss_si32(_mm_set_ss(x));
#else
    return static_cast<std::int32_t>(std::lrint(x));
#endif
}

template <Render R>
inline std::uint32_t RenderSample(float v, ChannelClipLevels l)
{
    if constexpr (R == Render::kRaw) {
        return std::bit_cast<std::uint32_t>(v);
    } else if constexpr (R == Render::kFloat) {
        return Quiet(std::bit_cast<std::uint32_t>(Clamp(v, l.maximum, l.minimum)));
    } else {
        const float c = Clamp(v, l.maximum, l.minimum);
        if (c != c)
            return 0;
        if constexpr (R == Render::kInt32) {
            const float x = c * kScale32;
            return x >= kScale32 ? 0x7FFFFFFFu : std::uint32_t(RoundToInt(x));
        } else {
            return std::uint32_t(RoundToInt(c * (R == Render::kInt16 ? kScale16 : kScale24)));
        }
    }
}

template <Capture C>
inline float CaptureSample(std::uint32_t word)
{
    if constexpr (C == Capture::kRaw)
        return std::bit_cast<float>(word);
    else if constexpr (C == Capture::kInt32)
        return float(std::int32_t(word)) * kInverse32;
    else
        return float(std::int32_t(word)) * kInverse24;
}

// Output element of a render conversion.
template <Render R>
using RenderElement = std::conditional_t<R == Render::kInt16, std::int16_t, std::uint32_t>;

template <Render R>
void RenderScalar(const float* const* s, const ChannelClipLevels* levels, int channels, int frames,
                  RenderElement<R>* destination, std::ptrdiff_t stride)
{
    for (int k = 0; k < frames; ++k) {
        RenderElement<R>* d = destination + std::ptrdiff_t(k) * stride;
        for (int c = 0; c < channels; ++c)
            d[c] = RenderElement<R>(RenderSample<R>(s[c] ? s[c][k] : 0.0f, Narrowed(levels[c], R)));
    }
}

template <Capture C>
void CaptureScalar(const void* source, int channels, int frames, float* const* d, std::ptrdiff_t stride)
{
    for (int k = 0; k < frames; ++k) {
        for (int c = 0; c < channels; ++c) {
            if (!d[c])
                continue;
            float& out = d[c][k];
            if constexpr (C == Capture::kInt16) {
                out = float(static_cast<const std::int16_t*>(source)[std::ptrdiff_t(k) * stride + c]) * kInverse16;
            } else {
                out = CaptureSample<C>(static_cast<const std::uint32_t*>(source)[std::ptrdiff_t(k) * stride + c]);
            }
        }
    }
}

// Group i of the groups of 8, 4, 2 or 1 channels that cover channels 0..channels-1 (the last one
// may overlap the one before); false past the last.
inline bool GroupAt(int channels, int i, int& first, int& width)
{
    if (channels < 8) {
        width = channels == 1 ? 1 : channels < 4 ? 2 : 4;
        first = i == 0 ? 0 : channels - width;
        return i == 0 || (i == 1 && channels > width);
    }
    const int whole = channels / 8;
    const int rest = channels - 8 * whole;
    if (i < whole) {
        first = 8 * i;
        width = 8;
        return true;
    }
    if (i > whole || rest == 0)
        return false;
    width = rest > 4 ? 8 : rest > 2 ? 4 : 2;
    first = channels - width;
    return true;
}

// 8-frame blocks that cover frames [begin, end) (end >= 8): the last one may overlap the one
// before. Spelled out where it is used: vector code cannot go through a lambda of plain code.
#define ZAD_FOR_EACH_BLOCK(begin, end, f, body)                                                        \
    do {                                                                                               \
        int f##Next = (begin);                                                                         \
        for (; f##Next + 8 <= (end); f##Next += 8) {                                                   \
            const int f = f##Next;                                                                     \
            body;                                                                                      \
        }                                                                                              \
        if (f##Next < (end)) {                                                                         \
            const int f = (end) - 8;                                                                   \
            body;                                                                                      \
        }                                                                                              \
    } while (false)

#if ZAD_AVX2_DISPATCH

#define ZAD_AVX2 __attribute__((target("avx2,fma")))
#define ZAD_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// Four floats from low and four from high, as the low and the high lane.
ZAD_AVX2_INLINE __m256 Halves(const void* low, const void* high)
{
    return _mm256_blend_ps(_mm256_castps128_ps256(_mm_loadu_ps(static_cast<const float*>(low))),
                           _mm256_broadcast_ps(static_cast<const __m128*>(high)), 0xF0);
}

// Two 8-byte pieces as one 16-byte vector.
ZAD_AVX2_INLINE __m128 Pair8(const void* low, const void* high)
{
    return _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_loadl_epi64(static_cast<const __m128i*>(low)),
                                               _mm_loadl_epi64(static_cast<const __m128i*>(high))));
}

// A 4x4 transpose in each lane.
ZAD_AVX2_INLINE void Transpose4(__m256& a, __m256& b, __m256& c, __m256& d)
{
    const __m256 t0 = _mm256_unpacklo_ps(a, b);
    const __m256 t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, d);
    const __m256 t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t2, 0x44);
    b = _mm256_shuffle_ps(t0, t2, 0xEE);
    c = _mm256_shuffle_ps(t1, t3, 0x44);
    d = _mm256_shuffle_ps(t1, t3, 0xEE);
}

ZAD_AVX2_INLINE void Store(std::uint32_t* d, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
}

ZAD_AVX2_INLINE void Store(std::int16_t* d, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
}

ZAD_AVX2_INLINE void Store128(void* d, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(d), v);
}

ZAD_AVX2_INLINE void StoreLow64(void* d, __m128i v)
{
    _mm_storel_epi64(static_cast<__m128i*>(d), v);
}

ZAD_AVX2_INLINE void StoreHigh64(void* d, __m128i v)
{
    _mm_storel_epi64(static_cast<__m128i*>(d), _mm_unpackhi_epi64(v, v));
}

ZAD_AVX2_INLINE void Store32(void* d, std::int32_t v)
{
    std::memcpy(d, &v, sizeof(v));
}

// The render conversion of one register, whose lanes carry the levels given. Float renders only
// clamp, and when every maximum is above 0 and every minimum below, they clamp the bits as
// integers: positive floats order as signed integers, negative ones as unsigned integers by
// magnitude (the same bits for every number; NaNs would be clamped too). Note collects whether a
// NaN came in, and a pass that saw one is rendered again by the per-sample code (rare).
template <Render R>
struct RenderOp {
    __m256 maximum;
    __m256 minimum;
    mutable __m256 nan;
    bool integerClamp;

    // Lane i takes levels[first + (i & (width - 1))] (width 1, 2, 4 or 8), narrowed for R. Read
    // one by one: a vector load of levels just stored one by one would wait for them.
    ZAD_AVX2_INLINE RenderOp(const ChannelClipLevels* levels, int first, int width)
    {
        const ChannelClipLevels* l = levels + first;
        const int m = width - 1;
        maximum = _mm256_setr_ps(l[0].maximum, l[1 & m].maximum, l[2 & m].maximum, l[3 & m].maximum,
                                 l[4 & m].maximum, l[5 & m].maximum, l[6 & m].maximum, l[7 & m].maximum);
        minimum = _mm256_setr_ps(l[0].minimum, l[1 & m].minimum, l[2 & m].minimum, l[3 & m].minimum,
                                 l[4 & m].minimum, l[5 & m].minimum, l[6 & m].minimum, l[7 & m].minimum);
        Narrow();
    }

    // The lanes of another op, in the order given by a lane permutation of 128-bit halves
    // (_mm256_permute2f128_ps's selector).
    template <int kSelect>
    ZAD_AVX2_INLINE static RenderOp Halves(const RenderOp& o)
    {
        RenderOp r = o;
        r.maximum = _mm256_permute2f128_ps(o.maximum, o.maximum, kSelect);
        r.minimum = _mm256_permute2f128_ps(o.minimum, o.minimum, kSelect);
        return r;
    }

    // As Narrowed() does, lane by lane; then the kind of float clamp the levels allow.
    ZAD_AVX2_INLINE void Narrow()
    {
        if constexpr (R == Render::kInt16 || R == Render::kInt24 || R == Render::kInt32) {
            const float top = R == Render::kInt16   ? 32767.0f / 32768.0f
                              : R == Render::kInt24 ? 8388607.0f / 8388608.0f
                                                    : 1.0f;
            maximum = _mm256_min_ps(_mm256_set1_ps(top), maximum);
            minimum = _mm256_max_ps(_mm256_set1_ps(-1.0f), minimum);
        }
        nan = _mm256_setzero_ps();
        const __m256 zero = _mm256_setzero_ps();
        integerClamp = _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(maximum, zero, _CMP_GT_OQ),
                                                        _mm256_cmp_ps(minimum, zero, _CMP_LT_OQ))) == 0xFF;
    }

    ZAD_AVX2_INLINE __m256i operator()(__m256 v) const
    {
        if constexpr (R == Render::kRaw) {
            return _mm256_castps_si256(v);
        } else {
            if constexpr (R == Render::kFloat) {
                return integerClamp ? IntegerClamped(v) : FloatClamped(v);
            } else {
                const __m256 c = _mm256_max_ps(minimum, _mm256_min_ps(maximum, v));
                const float scale = R == Render::kInt16 ? kScale16 : R == Render::kInt24 ? kScale24 : kScale32;
                const __m256 x = _mm256_mul_ps(c, _mm256_set1_ps(scale));
                __m256i i = _mm256_cvtps_epi32(x);
                if constexpr (R == Render::kInt32) {
                    // 2^31 converts to the minimum: one less is the maximum.
                    i = _mm256_add_epi32(i, _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_set1_ps(kScale32), _CMP_GE_OQ)));
                }
                return _mm256_and_si256(i, _mm256_castps_si256(_mm256_cmp_ps(c, c, _CMP_ORD_Q)));
            }
        }
    }

    ZAD_AVX2_INLINE __m256i IntegerClamped(__m256 v) const
    {
        return _mm256_min_epi32(_mm256_min_epu32(_mm256_castps_si256(v), _mm256_castps_si256(minimum)),
                                _mm256_castps_si256(maximum));
    }

    ZAD_AVX2_INLINE __m256i FloatClamped(__m256 v) const
    {
        return _mm256_castps_si256(_mm256_max_ps(minimum, _mm256_min_ps(maximum, v)));
    }

    // Two inputs of a float render, for the NaN check of the pass.
    ZAD_AVX2_INLINE void Note(__m256 a, __m256 b) const
    {
        if constexpr (R == Render::kFloat)
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
    }

    // A mask of NaN lanes.
    ZAD_AVX2_INLINE void Note(__m256 mask) const { nan = _mm256_or_ps(nan, mask); }

    ZAD_AVX2_INLINE bool SawNaN() const { return _mm256_movemask_ps(nan) != 0; }
};

// Two registers of 32-bit values to 16 bits, lane by lane: [a lane 0, b lane 0 | a lane 1, b lane 1].
ZAD_AVX2_INLINE __m256i Pack16(__m256i a, __m256i b)
{
    return _mm256_packs_epi32(a, b);
}

// Whole loads of 8 frames from f of 8 channels and an in-lane transpose of each half of the group:
// r[j] = [frame j | frame j + 4] of channels 0-3, r[4 + j] the same of channels 4-7.
ZAD_AVX2_INLINE void LoadHalfTransposed(const float* const* s, int f, __m256 (&r)[8])
{
    for (int k = 0; k < 8; ++k)
        r[k] = _mm256_loadu_ps(s[k] + f);
    Transpose4(r[0], r[1], r[2], r[3]);
    Transpose4(r[4], r[5], r[6], r[7]);
}

// One block of 8 frames from f of a group of 8 channels (s: the group's sources), to d (the
// group's first channel of frame 0), frame stride stride; 32-bit samples (16-bit ones below).
// kStride, when not 0, is the frame stride known when compiling: the stores then take fixed
// offsets, and the loop keeps all its addresses in registers.
template <Render R, int kStride, bool kIntegerClamp = false>
ZAD_AVX2_INLINE void RenderBlock8(const float* const* s, const RenderOp<R>& op, int f, RenderElement<R>* d,
                                  std::ptrdiff_t stride)
{
    const std::ptrdiff_t step = kStride ? kStride : stride;
    __m256 r[8];
    LoadHalfTransposed(s, f, r);
    RenderElement<R>* out = d + std::ptrdiff_t(f) * step;
    // The lanes pair up into whole frames.
    __m256 v[8];
    for (int j = 0; j < 4; ++j) {
        v[j] = _mm256_permute2f128_ps(r[j], r[4 + j], 0x20);
        v[j + 4] = _mm256_permute2f128_ps(r[j], r[4 + j], 0x31);
    }
    if constexpr (R == Render::kFloat) {
        // One OR into the pass's mask per block.
        op.Note(_mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(v[0], v[1], _CMP_UNORD_Q), _mm256_cmp_ps(v[2], v[3], _CMP_UNORD_Q)),
                             _mm256_or_ps(_mm256_cmp_ps(v[4], v[5], _CMP_UNORD_Q), _mm256_cmp_ps(v[6], v[7], _CMP_UNORD_Q))));
        for (int j = 0; j < 8; ++j)
            Store(out + j * step, kIntegerClamp ? op.IntegerClamped(v[j]) : op.FloatClamped(v[j]));
    } else {
        for (int j = 0; j < 8; ++j)
            Store(out + j * step, op(v[j]));
    }
}

// Registers p[j] = [frame j | frame j + 4] (j < 4) of 16-byte frames to out, frame stride stride
// elements: whole pairs of frames when the frames follow each other, else one lane per frame.
template <class E>
ZAD_AVX2_INLINE void StoreFramePairs(E* out, std::ptrdiff_t stride, const __m256i (&p)[4])
{
    constexpr std::ptrdiff_t frame = 16 / sizeof(E);
    if (stride == frame) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(p[0], p[1], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * frame), _mm256_permute2x128_si256(p[2], p[3], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * frame), _mm256_permute2x128_si256(p[0], p[1], 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 6 * frame), _mm256_permute2x128_si256(p[2], p[3], 0x31));
        return;
    }
    for (int j = 0; j < 4; ++j) {
        Store128(out + j * stride, _mm256_castsi256_si128(p[j]));
        Store128(out + (j + 4) * stride, _mm256_extracti128_si256(p[j], 1));
    }
}

// Registers a = [frames 0 1 | frames 4 5] and b = [frames 2 3 | frames 6 7] of 8-byte frames to
// out, frame stride stride elements: four frames at a time when they follow each other.
template <class E>
ZAD_AVX2_INLINE void StoreFrameQuads(E* out, std::ptrdiff_t stride, __m256i a, __m256i b)
{
    constexpr std::ptrdiff_t frame = 8 / sizeof(E);
    if (stride == frame) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * frame), _mm256_permute2x128_si256(a, b, 0x31));
        return;
    }
    const __m128i a0 = _mm256_castsi256_si128(a), a1 = _mm256_extracti128_si256(a, 1);
    const __m128i b0 = _mm256_castsi256_si128(b), b1 = _mm256_extracti128_si256(b, 1);
    StoreLow64(out, a0);
    StoreHigh64(out + stride, a0);
    StoreLow64(out + 2 * stride, b0);
    StoreHigh64(out + 3 * stride, b0);
    StoreLow64(out + 4 * stride, a1);
    StoreHigh64(out + 5 * stride, a1);
    StoreLow64(out + 6 * stride, b1);
    StoreHigh64(out + 7 * stride, b1);
}

// 16-bit samples of 8 channels: converted in the half-transposed registers (low: channels 0-3 of
// frames j and j + 4, high: channels 4-7 of the same frames), whose signed packing yields
// [frame j | frame j + 4] directly.
template <int kStride>
ZAD_AVX2_INLINE void RenderBlock8Int16(const float* const* s, const RenderOp<Render::kInt16>& low,
                                       const RenderOp<Render::kInt16>& high, int f, std::int16_t* d,
                                       std::ptrdiff_t stride)
{
    const std::ptrdiff_t step = kStride ? kStride : stride;
    __m256 r[8];
    LoadHalfTransposed(s, f, r);
    // [frame j | frame j + 4]
    const __m256i p[4] = {Pack16(low(r[0]), high(r[4])), Pack16(low(r[1]), high(r[5])),
                          Pack16(low(r[2]), high(r[6])), Pack16(low(r[3]), high(r[7]))};
    StoreFramePairs(d + std::ptrdiff_t(f) * step, step, p);
}

// 16-bit samples of 8 channels whose levels are the whole 16-bit range: the packing's saturation
// is the clamp (rounding is monotonic, the bounds are integers). A sample whose scaled value the
// conversion cannot hold (NaN, the infinities, 2^31 and beyond) converts to the 32-bit minimum,
// which no clamped sample gives: lowest collects the smallest conversion, and a pass that shows it
// is rendered again by the clamping code. Converted per channel, before the transpose: the packing
// pairs the channels, and 16-bit words take fewer steps to transpose than floats.
template <int kStride>
ZAD_AVX2_INLINE void RenderBlock8Int16Whole(const float* const* s, int f, std::int16_t* d, std::ptrdiff_t stride,
                                            __m256i& lowest)
{
    const std::ptrdiff_t step = kStride ? kStride : stride;
    const __m256 scale = _mm256_set1_ps(kScale16);
    __m256i i[8];
    for (int k = 0; k < 8; ++k)
        i[k] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(s[k] + f), scale));
    const __m256i m0 = _mm256_min_epi32(_mm256_min_epi32(i[0], i[1]), _mm256_min_epi32(i[2], i[3]));
    const __m256i m1 = _mm256_min_epi32(_mm256_min_epi32(i[4], i[5]), _mm256_min_epi32(i[6], i[7]));
    lowest = _mm256_min_epi32(lowest, _mm256_min_epi32(m0, m1));
    // Per lane (frames 0-3 low, 4-7 high), channel by channel: [c0 x4, c1 x4] ...
    const __m256i p01 = _mm256_packs_epi32(i[0], i[1]), p23 = _mm256_packs_epi32(i[2], i[3]);
    const __m256i p45 = _mm256_packs_epi32(i[4], i[5]), p67 = _mm256_packs_epi32(i[6], i[7]);
    // [c0 c2 of frames 0-3], [c1 c3 of frames 0-3] ...
    const __m256i a = _mm256_unpacklo_epi16(p01, p23), b = _mm256_unpackhi_epi16(p01, p23);
    const __m256i c = _mm256_unpacklo_epi16(p45, p67), e = _mm256_unpackhi_epi16(p45, p67);
    // channels 0-3 (x) and 4-7 (y) of frames 0 1 and of frames 2 3.
    const __m256i x01 = _mm256_unpacklo_epi16(a, b), x23 = _mm256_unpackhi_epi16(a, b);
    const __m256i y01 = _mm256_unpacklo_epi16(c, e), y23 = _mm256_unpackhi_epi16(c, e);
    // [frame j | frame j + 4]
    const __m256i p[4] = {_mm256_unpacklo_epi64(x01, y01), _mm256_unpackhi_epi64(x01, y01),
                          _mm256_unpacklo_epi64(x23, y23), _mm256_unpackhi_epi64(x23, y23)};
    StoreFramePairs(d + std::ptrdiff_t(f) * step, step, p);
}

// Whether the (narrowed) levels of every lane are the whole 16-bit range.
ZAD_AVX2_INLINE bool WholeInt16Range(const RenderOp<Render::kInt16>& op)
{
    const __m256 whole = _mm256_and_ps(_mm256_cmp_ps(op.maximum, _mm256_set1_ps(32767.0f / 32768.0f), _CMP_EQ_OQ),
                                       _mm256_cmp_ps(op.minimum, _mm256_set1_ps(-1.0f), _CMP_EQ_OQ));
    return _mm256_movemask_ps(whole) == 0xFF;
}

template <Render R>
ZAD_AVX2_INLINE void RenderBlock4(const float* const* s, const RenderOp<R>& op, int f, RenderElement<R>* d,
                                  std::ptrdiff_t stride)
{
    __m256 t0 = _mm256_loadu_ps(s[0] + f);
    __m256 t1 = _mm256_loadu_ps(s[1] + f);
    __m256 t2 = _mm256_loadu_ps(s[2] + f);
    __m256 t3 = _mm256_loadu_ps(s[3] + f);
    Transpose4(t0, t1, t2, t3); // tj = [frame j | frame j + 4]
    RenderElement<R>* out = d + std::ptrdiff_t(f) * stride;
    op.Note(t0, t1);
    op.Note(t2, t3);
    const __m256i o0 = op(t0), o1 = op(t1), o2 = op(t2), o3 = op(t3);
    if constexpr (R == Render::kInt16) {
        StoreFrameQuads(out, stride, Pack16(o0, o1), Pack16(o2, o3)); // [f0 f1 | f4 f5], [f2 f3 | f6 f7]
    } else {
        const __m256i o[4] = {o0, o1, o2, o3};
        StoreFramePairs(out, stride, o);
    }
}

template <Render R>
ZAD_AVX2_INLINE void RenderBlock2(const float* const* s, const RenderOp<R>& op, int f, RenderElement<R>* d,
                                  std::ptrdiff_t stride)
{
    const __m256 a = _mm256_loadu_ps(s[0] + f);
    const __m256 b = _mm256_loadu_ps(s[1] + f);
    op.Note(a, b);
    const __m256i lo = op(_mm256_unpacklo_ps(a, b)); // [f0 f1 | f4 f5]
    const __m256i hi = op(_mm256_unpackhi_ps(a, b)); // [f2 f3 | f6 f7]
    RenderElement<R>* out = d + std::ptrdiff_t(f) * stride;
    if constexpr (R == Render::kInt16) {
        const __m256i p = Pack16(lo, hi); // [f0 f1 f2 f3 | f4 f5 f6 f7]
        if (stride == 2) {
            Store(out, p);
        } else {
            alignas(32) std::int32_t frames[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(frames), p);
            for (int j = 0; j < 8; ++j)
                Store32(out + j * stride, frames[j]);
        }
    } else {
        StoreFrameQuads(out, stride, lo, hi);
    }
}

// One channel, contiguous.
template <Render R>
ZAD_AVX2_INLINE void RenderBlock1(const float* const* s, const RenderOp<R>& op, int f, RenderElement<R>* d)
{
    const __m256 in = _mm256_loadu_ps(s[0] + f);
    op.Note(in, in);
    const __m256i v = op(in);
    if constexpr (R == Render::kInt16)
        Store128(d + f, _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    else
        Store(d + f, v);
}

// The frames of one pass: [begin, end) moved back to 8 frames when fewer are left (frames >= 8).
inline int PassStart(int begin, int end)
{
    return end - begin < 8 ? end - 8 : begin;
}

inline int PassLength(int channels)
{
    // No division for the channel counts that fill a whole pass.
    if (channels <= kPassSamples / kPassFrames)
        return kPassFrames;
    return std::clamp((kPassSamples / channels) & ~7, 8, kPassFrames);
}

// frames >= 8.
template <Render R>
ZAD_AVX2 void RenderVector(const float* const* s, const ChannelClipLevels* levels, int channels, int frames,
                           RenderElement<R>* destination, std::ptrdiff_t stride)
{
    const int pass = PassLength(channels);
    for (int begin = 0; begin < frames; begin += pass) {
        const int end = std::min(frames, begin + pass);
        const int from = PassStart(begin, end);
        const int length = end - from;
        int first = 0, width = 0;
        for (int group = 0; GroupAt(channels, group, first, width); ++group) {
            // Widths are powers of two.
            const RenderOp<R> op(levels, first, width);
            const float* p[8];
            if constexpr (R == Render::kInt16) {
                if (width == 8) {
                    // Channels 0-3 and 4-7 of the group in both halves.
                    const RenderOp<R> opLow = RenderOp<R>::template Halves<0x00>(op);
                    const RenderOp<R> opHigh = RenderOp<R>::template Halves<0x11>(op);
                    for (int k = 0; k < 8; ++k)
                        p[k] = s[first + k] ? s[first + k] + from : kSilence;
                    RenderElement<R>* d = destination + std::ptrdiff_t(from) * stride + first;
                    if (WholeInt16Range(op)) {
                        __m256i lowest = _mm256_set1_epi32(0);
                        if (stride == 8)
                            ZAD_FOR_EACH_BLOCK(0, length, f, RenderBlock8Int16Whole<8>(p, f, d, 8, lowest));
                        else
                            ZAD_FOR_EACH_BLOCK(0, length, f, RenderBlock8Int16Whole<0>(p, f, d, stride, lowest));
                        const __m256i unheld = _mm256_cmpeq_epi32(lowest, _mm256_set1_epi32(INT32_MIN));
                        if (_mm256_testz_si256(unheld, unheld))
                            continue;
                    }
                    if (stride == 8)
                        ZAD_FOR_EACH_BLOCK(0, length, f, RenderBlock8Int16<8>(p, opLow, opHigh, f, d, 8));
                    else
                        ZAD_FOR_EACH_BLOCK(0, length, f, RenderBlock8Int16<0>(p, opLow, opHigh, f, d, stride));
                    continue;
                }
            }
            for (int k = 0; k < 8; ++k)
                p[k] = k < width && s[first + k] ? s[first + k] + from : kSilence;
            RenderElement<R>* d = destination + std::ptrdiff_t(from) * stride + first;
            switch (width) {
            case 8:
                if constexpr (R == Render::kFloat) {
                    if (op.integerClamp && stride == 8)
                        ZAD_FOR_EACH_BLOCK(0, length, f, (RenderBlock8<R, 8, true>(p, op, f, d, 8)));
                    else if (op.integerClamp)
                        ZAD_FOR_EACH_BLOCK(0, length, f, (RenderBlock8<R, 0, true>(p, op, f, d, stride)));
                    else if (stride == 8)
                        ZAD_FOR_EACH_BLOCK(0, length, f, (RenderBlock8<R, 8>(p, op, f, d, 8)));
                    else
                        ZAD_FOR_EACH_BLOCK(0, length, f, (RenderBlock8<R, 0>(p, op, f, d, stride)));
                } else if constexpr (R != Render::kInt16) {
                    if (stride == 8)
                        ZAD_FOR_EACH_BLOCK(0, length, f, (RenderBlock8<R, 8>(p, op, f, d, 8)));
                    else
                        ZAD_FOR_EACH_BLOCK(0, length, f, (RenderBlock8<R, 0>(p, op, f, d, stride)));
                }
                break;
            case 4: ZAD_FOR_EACH_BLOCK(0, length, f, RenderBlock4<R>(p, op, f, d, stride)); break;
            case 2: ZAD_FOR_EACH_BLOCK(0, length, f, RenderBlock2<R>(p, op, f, d, stride)); break;
            default: ZAD_FOR_EACH_BLOCK(0, length, f, RenderBlock1<R>(p, op, f, d)); break;
            }
            if constexpr (R == Render::kFloat) {
                if (op.SawNaN()) {
                    const float* shifted[8];
                    for (int k = 0; k < width; ++k)
                        shifted[k] = s[first + k] ? s[first + k] + from : nullptr;
                    RenderScalar<R>(shifted, levels + first, width, length, d, stride);
                }
            }
        }
    }
}

// The capture conversion of one register of 32-bit words.
template <Capture C>
ZAD_AVX2_INLINE __m256 CaptureOp(__m256 words)
{
    if constexpr (C == Capture::kRaw)
        return words;
    else
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_castps_si256(words)),
                             _mm256_set1_ps(C == Capture::kInt32 ? kInverse32 : kInverse24));
}

// A register of 16-bit pairs (channel a low, channel b high in each 32-bit word) to two channels.
ZAD_AVX2_INLINE void SplitPairs(__m256 pairs, float* a, float* b)
{
    const __m256i p = _mm256_castps_si256(pairs);
    const __m256 scale = _mm256_set1_ps(kInverse32);
    // Each 16-bit sample moved to the top of its word is the sample times 2^16: exact in float.
    _mm256_storeu_ps(a, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(p, 16)), scale));
    _mm256_storeu_ps(b, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(p, _mm256_set1_epi32(-65536))), scale));
}

template <Capture C>
using CaptureElement = std::conditional_t<C == Capture::kInt16, std::int16_t, std::uint32_t>;

// kStride as in RenderBlock8.
template <Capture C, int kStride>
ZAD_AVX2_INLINE void CaptureBlock8(const CaptureElement<C>* s, std::ptrdiff_t variableStride, int f, float* const* d)
{
    const std::ptrdiff_t stride = kStride ? kStride : variableStride;
    const CaptureElement<C>* in = s + std::ptrdiff_t(f) * stride;
    if constexpr (C == Capture::kInt16) {
        // Frames of 8 samples, 16 bytes: four pairs each.
        __m256 p0 = Halves(in, in + 4 * stride);
        __m256 p1 = Halves(in + stride, in + 5 * stride);
        __m256 p2 = Halves(in + 2 * stride, in + 6 * stride);
        __m256 p3 = Halves(in + 3 * stride, in + 7 * stride);
        Transpose4(p0, p1, p2, p3); // pk = pair k, frames 0..7
        SplitPairs(p0, d[0] + f, d[1] + f);
        SplitPairs(p1, d[2] + f, d[3] + f);
        SplitPairs(p2, d[4] + f, d[5] + f);
        SplitPairs(p3, d[6] + f, d[7] + f);
    } else {
        // Frames 0-3 and 4-7 transposed in their lanes: aj = [channel j | channel j + 4] of frames
        // 0-3, bj the same of frames 4-7; the lanes then pair up.
        const float* w = reinterpret_cast<const float*>(in);
        __m256 a0 = _mm256_loadu_ps(w), a1 = _mm256_loadu_ps(w + stride);
        __m256 a2 = _mm256_loadu_ps(w + 2 * stride), a3 = _mm256_loadu_ps(w + 3 * stride);
        __m256 b0 = _mm256_loadu_ps(w + 4 * stride), b1 = _mm256_loadu_ps(w + 5 * stride);
        __m256 b2 = _mm256_loadu_ps(w + 6 * stride), b3 = _mm256_loadu_ps(w + 7 * stride);
        Transpose4(a0, a1, a2, a3);
        Transpose4(b0, b1, b2, b3);
        const __m256 a[4] = {a0, a1, a2, a3};
        const __m256 b[4] = {b0, b1, b2, b3};
        for (int k = 0; k < 4; ++k) {
            _mm256_storeu_ps(d[k] + f, CaptureOp<C>(_mm256_permute2f128_ps(a[k], b[k], 0x20)));
            _mm256_storeu_ps(d[k + 4] + f, CaptureOp<C>(_mm256_permute2f128_ps(a[k], b[k], 0x31)));
        }
    }
}

template <Capture C>
ZAD_AVX2_INLINE void CaptureBlock4(const CaptureElement<C>* s, std::ptrdiff_t stride, int f, float* const* d)
{
    const CaptureElement<C>* in = s + std::ptrdiff_t(f) * stride;
    if constexpr (C == Capture::kInt16) {
        // Frames of 4 samples, 8 bytes: two pairs each. q0 = [f0 f1 | f4 f5], q1 = [f2 f3 | f6 f7].
        __m256 q0, q1;
        if (stride == 4) {
            q0 = Halves(in, in + 16);
            q1 = Halves(in + 8, in + 24);
        } else {
            q0 = _mm256_set_m128(Pair8(in + 4 * stride, in + 5 * stride), Pair8(in, in + stride));
            q1 = _mm256_set_m128(Pair8(in + 6 * stride, in + 7 * stride), Pair8(in + 2 * stride, in + 3 * stride));
        }
        SplitPairs(_mm256_shuffle_ps(q0, q1, 0x88), d[0] + f, d[1] + f);
        SplitPairs(_mm256_shuffle_ps(q0, q1, 0xDD), d[2] + f, d[3] + f);
    } else {
        __m256 a0 = Halves(in, in + 4 * stride);
        __m256 a1 = Halves(in + stride, in + 5 * stride);
        __m256 a2 = Halves(in + 2 * stride, in + 6 * stride);
        __m256 a3 = Halves(in + 3 * stride, in + 7 * stride);
        Transpose4(a0, a1, a2, a3);
        _mm256_storeu_ps(d[0] + f, CaptureOp<C>(a0));
        _mm256_storeu_ps(d[1] + f, CaptureOp<C>(a1));
        _mm256_storeu_ps(d[2] + f, CaptureOp<C>(a2));
        _mm256_storeu_ps(d[3] + f, CaptureOp<C>(a3));
    }
}

template <Capture C>
ZAD_AVX2_INLINE void CaptureBlock2(const CaptureElement<C>* s, std::ptrdiff_t stride, int f, float* const* d)
{
    const CaptureElement<C>* in = s + std::ptrdiff_t(f) * stride;
    if constexpr (C == Capture::kInt16) {
        // Frames of one pair.
        __m256 p;
        if (stride == 2) {
            p = _mm256_loadu_ps(reinterpret_cast<const float*>(in));
        } else {
            std::int32_t w[8];
            for (int j = 0; j < 8; ++j)
                std::memcpy(&w[j], in + j * stride, sizeof(w[j]));
            p = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
        }
        SplitPairs(p, d[0] + f, d[1] + f);
    } else {
        // Frames of two samples. y0 = frames 0..3, y1 = frames 4..7.
        __m256 y0, y1;
        if (stride == 2) {
            y0 = _mm256_loadu_ps(reinterpret_cast<const float*>(in));
            y1 = _mm256_loadu_ps(reinterpret_cast<const float*>(in + 8));
        } else {
            y0 = _mm256_set_m128(Pair8(in + 2 * stride, in + 3 * stride), Pair8(in, in + stride));
            y1 = _mm256_set_m128(Pair8(in + 6 * stride, in + 7 * stride), Pair8(in + 4 * stride, in + 5 * stride));
        }
        // [f0 f1 f4 f5 | f2 f3 f6 f7] of one channel, then the 64-bit pieces in order.
        const __m256 even = _mm256_shuffle_ps(y0, y1, 0x88);
        const __m256 odd = _mm256_shuffle_ps(y0, y1, 0xDD);
        _mm256_storeu_ps(d[0] + f, CaptureOp<C>(_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8))));
        _mm256_storeu_ps(d[1] + f, CaptureOp<C>(_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8))));
    }
}

template <Capture C>
ZAD_AVX2_INLINE void CaptureBlock1(const CaptureElement<C>* s, int f, float* const* d)
{
    if constexpr (C == Capture::kInt16) {
        const __m256i w = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + f)));
        _mm256_storeu_ps(d[0] + f, _mm256_mul_ps(_mm256_cvtepi32_ps(w), _mm256_set1_ps(kInverse16)));
    } else {
        _mm256_storeu_ps(d[0] + f, CaptureOp<C>(_mm256_loadu_ps(reinterpret_cast<const float*>(s + f))));
    }
}

// frames >= 8.
template <Capture C>
ZAD_AVX2 void CaptureVector(const CaptureElement<C>* source, int channels, int frames, float* const* d,
                            std::ptrdiff_t stride)
{
    alignas(32) float discard[kPassFrames];
    const int pass = PassLength(channels);
    for (int begin = 0; begin < frames; begin += pass) {
        const int end = std::min(frames, begin + pass);
        const int from = PassStart(begin, end);
        const int length = end - from;
        int first = 0, width = 0;
        for (int group = 0; GroupAt(channels, group, first, width); ++group) {
            const CaptureElement<C>* s = source + std::ptrdiff_t(from) * stride + first;
            float* q[8];
            for (int k = 0; k < 8; ++k)
                q[k] = k < width && d[first + k] ? d[first + k] + from : discard;
            switch (width) {
            case 8:
                if (stride == 8)
                    ZAD_FOR_EACH_BLOCK(0, length, f, (CaptureBlock8<C, 8>(s, 8, f, q)));
                else
                    ZAD_FOR_EACH_BLOCK(0, length, f, (CaptureBlock8<C, 0>(s, stride, f, q)));
                break;
            case 4: ZAD_FOR_EACH_BLOCK(0, length, f, CaptureBlock4<C>(s, stride, f, q)); break;
            case 2: ZAD_FOR_EACH_BLOCK(0, length, f, CaptureBlock2<C>(s, stride, f, q)); break;
            default: ZAD_FOR_EACH_BLOCK(0, length, f, CaptureBlock1<C>(s, f, q)); break;
            }
        }
    }
}

// 24-bit packing of count values: 4 at a time with 16-byte stores while at least 4 bytes follow.
ZAD_AVX2 void Pack24Vector(const std::uint32_t* in, std::uint8_t* out, int count)
{
    const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int i = 0;
    for (; i + 6 <= count; i += 4)
        Store128(out + 3 * i, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), pick));
    for (; i < count; ++i)
        std::memcpy(out + 3 * i, in + i, 3);
}

// 24-bit values widened to 32 bits with their sign: 4 at a time while 16 bytes can be loaded.
ZAD_AVX2 void Unpack24Vector(const std::uint8_t* in, std::uint32_t* out, int count)
{
    const __m128i place = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    int i = 0;
    for (; i + 6 <= count; i += 4) {
        const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i)), place);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_srai_epi32(v, 8));
    }
    for (; i < count; ++i) {
        const std::uint32_t w = std::uint32_t(in[3 * i]) | std::uint32_t(in[3 * i + 1]) << 8 |
                                std::uint32_t(in[3 * i + 2]) << 16;
        out[i] = std::uint32_t(std::int32_t(w << 8) >> 8);
    }
}

bool DetectAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const bool gHaveAvx2 = DetectAvx2();

#endif

std::atomic<bool> gVectorsAllowed{true};

inline bool UseVectors(int frames)
{
#if ZAD_AVX2_DISPATCH
    return frames >= 8 && gHaveAvx2 && gVectorsAllowed.load(std::memory_order_relaxed);
#else
    (void)frames;
    return false;
#endif
}

void Pack24Scalar(const std::uint32_t* in, std::uint8_t* out, int count)
{
    for (int i = 0; i < count; ++i) {
        out[3 * i] = std::uint8_t(in[i]);
        out[3 * i + 1] = std::uint8_t(in[i] >> 8);
        out[3 * i + 2] = std::uint8_t(in[i] >> 16);
    }
}

void Unpack24Scalar(const std::uint8_t* in, std::uint32_t* out, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::uint32_t w = std::uint32_t(in[3 * i]) | std::uint32_t(in[3 * i + 1]) << 8 |
                                std::uint32_t(in[3 * i + 2]) << 16;
        out[i] = std::uint32_t(std::int32_t(w << 8) >> 8);
    }
}

template <Render R>
void RenderAny(const float* const* s, const ChannelClipLevels* levels, int channels, int frames,
               RenderElement<R>* destination, std::ptrdiff_t stride)
{
#if ZAD_AVX2_DISPATCH
    if (UseVectors(frames)) {
        RenderVector<R>(s, levels, channels, frames, destination, stride);
        return;
    }
#endif
    RenderScalar<R>(s, levels, channels, frames, destination, stride);
}

template <Capture C>
void CaptureAny(const CaptureElement<C>* source, int channels, int frames, float* const* d, std::ptrdiff_t stride)
{
#if ZAD_AVX2_DISPATCH
    if (UseVectors(frames)) {
        CaptureVector<C>(source, channels, frames, d, stride);
        return;
    }
#endif
    CaptureScalar<C>(source, channels, frames, d, stride);
}

// The passes of the 24-bit formats through a 32-bit scratch: parts of at most kScratchSamples / 8
// channels, passes of frames that fill the scratch (a short last pass starts earlier, so that it
// has 8 frames for the vector code). pass(first, width, from, count) for each. rows(scratch row,
// packed row, samples) for the rows of a pass: one row of the whole pass when the part is all
// channels, else a row per frame.
template <class Pass>
void ForEach24Pass(int channels, int frames, Pass&& pass)
{
    const int part = std::min(channels, kScratchSamples / 8);
    for (int first = 0; first < channels; first += part) {
        const int width = std::min(part, channels - first);
        const int length = std::max(8, (kScratchSamples / width) & ~7);
        for (int begin = 0; begin < frames; begin += length) {
            const int end = std::min(frames, begin + length);
            const int from = (end - begin < 8 && frames >= 8) ? end - 8 : begin;
            pass(first, width, from, end - from);
        }
    }
}

template <class Packed, class Rows>
void ForEach24Row(std::uint32_t* scratch, Packed* packed, std::ptrdiff_t stride, int first, int width, int from,
                  int count, Rows&& rows)
{
    const bool whole = width == stride;
    for (int k = 0; k < (whole ? 1 : count); ++k)
        rows(scratch + std::ptrdiff_t(k) * width, packed + 3 * ((std::ptrdiff_t(from) + k) * stride + first),
             whole ? width * count : width);
}

// Packed 24-bit output through the 32-bit scratch.
void Render24(const float* const* s, const ChannelClipLevels* levels, int channels, int frames, std::uint8_t* destination,
              std::ptrdiff_t stride)
{
    std::uint32_t scratch[kScratchSamples];
    ForEach24Pass(channels, frames, [&](int first, int width, int from, int count) {
        const float* shifted[kScratchSamples / 8];
        for (int c = 0; c < width; ++c)
            shifted[c] = s[first + c] ? s[first + c] + from : nullptr;
        RenderAny<Render::kInt24>(shifted, levels + first, width, count, scratch, width);
        ForEach24Row(scratch, destination, stride, first, width, from, count,
                     [](const std::uint32_t* in, std::uint8_t* out, int samples) {
#if ZAD_AVX2_DISPATCH
                         if (UseVectors(8))
                             return Pack24Vector(in, out, samples);
#endif
                         Pack24Scalar(in, out, samples);
                     });
    });
}

void Capture24(const std::uint8_t* source, int channels, int frames, float* const* d, std::ptrdiff_t stride)
{
    std::uint32_t scratch[kScratchSamples];
    ForEach24Pass(channels, frames, [&](int first, int width, int from, int count) {
        ForEach24Row(scratch, source, stride, first, width, from, count,
                     [](std::uint32_t* out, const std::uint8_t* in, int samples) {
#if ZAD_AVX2_DISPATCH
                         if (UseVectors(8))
                             return Unpack24Vector(in, out, samples);
#endif
                         Unpack24Scalar(in, out, samples);
                     });
        float* shifted[kScratchSamples / 8];
        for (int c = 0; c < width; ++c)
            shifted[c] = d[first + c] ? d[first + c] + from : nullptr;
        CaptureAny<Capture::kInt24>(scratch, width, count, shifted, width);
    });
}

// Renders channels x frames samples: s and levels (already narrowed for the format) per channel,
// destination at the first channel of frame 0, stride samples between frames.
void RenderFrames(const float* const* s, const ChannelClipLevels* levels, bool raw, int channels, int frames,
                  DeviceSampleFormat format, void* destination, std::ptrdiff_t stride)
{
    switch (format) {
    case DeviceSampleFormat::kInt16:
        RenderAny<Render::kInt16>(s, levels, channels, frames, static_cast<std::int16_t*>(destination), stride);
        break;
    case DeviceSampleFormat::kInt24:
        Render24(s, levels, channels, frames, static_cast<std::uint8_t*>(destination), stride);
        break;
    case DeviceSampleFormat::kInt32:
        RenderAny<Render::kInt32>(s, levels, channels, frames, static_cast<std::uint32_t*>(destination), stride);
        break;
    case DeviceSampleFormat::kFloat32:
        if (raw)
            RenderAny<Render::kRaw>(s, levels, channels, frames, static_cast<std::uint32_t*>(destination), stride);
        else
            RenderAny<Render::kFloat>(s, levels, channels, frames, static_cast<std::uint32_t*>(destination), stride);
        break;
    }
}

} // namespace

int GetDeviceSampleBytes(DeviceSampleFormat format)
{
    switch (format) {
    case DeviceSampleFormat::kInt16: return 2;
    case DeviceSampleFormat::kInt24: return 3;
    case DeviceSampleFormat::kInt32:
    case DeviceSampleFormat::kFloat32: return 4;
    }
    return 0;
}

void InterleaveChannels(const float* const* sources, const ChannelClipLevels* levels, int channels, int frames,
                        DeviceSampleFormat format, void* destination)
{
    const int bytes = GetDeviceSampleBytes(format);
    if (channels < 1 || frames < 1 || !destination || bytes == 0)
        return;
    // A part of the channels at a time, so that their descriptions fit on the stack.
    for (int first = 0; first < channels; first += kReaderChannels) {
        const int width = std::min(kReaderChannels, channels - first);
        const float* const* s = sources ? sources + first : kNoSources;
        // The caller's levels as they are (the render narrows them), unless a silent channel or
        // no levels at all need levels of their own.
        const ChannelClipLevels* use = levels ? levels + first : nullptr;
        for (int c = 0; c < width && use; ++c)
            use = s[c] ? use : nullptr;
        ChannelClipLevels l[kReaderChannels];
        if (!use) {
            for (int c = 0; c < width; ++c)
                l[c] = levels && s[c] ? levels[first + c] : ChannelClipLevels{kLargest, -kLargest};
            use = l;
        }
        RenderFrames(s, use, levels == nullptr, width, frames, format,
                     static_cast<std::uint8_t*>(destination) + std::ptrdiff_t(first) * bytes, channels);
    }
}

void DeinterleaveChannels(const void* source, DeviceSampleFormat format, int channels, int frames,
                          float* const* destinations)
{
    const int bytes = GetDeviceSampleBytes(format);
    if (channels < 1 || frames < 1 || !source || bytes == 0)
        return;
    for (int first = 0; first < channels; first += kReaderChannels) {
        const int width = std::min(kReaderChannels, channels - first);
        float* d[kReaderChannels];
        for (int c = 0; c < width; ++c)
            d[c] = destinations ? destinations[first + c] : nullptr;
        const std::uint8_t* in = static_cast<const std::uint8_t*>(source) + std::ptrdiff_t(first) * bytes;
        switch (format) {
        case DeviceSampleFormat::kInt16:
            CaptureAny<Capture::kInt16>(reinterpret_cast<const std::int16_t*>(in), width, frames, d, channels);
            break;
        case DeviceSampleFormat::kInt24:
            Capture24(in, width, frames, d, channels);
            break;
        case DeviceSampleFormat::kInt32:
            CaptureAny<Capture::kInt32>(reinterpret_cast<const std::uint32_t*>(in), width, frames, d, channels);
            break;
        case DeviceSampleFormat::kFloat32:
            CaptureAny<Capture::kRaw>(reinterpret_cast<const std::uint32_t*>(in), width, frames, d, channels);
            break;
        }
    }
}

void ReadInterleavedChannels(const AudioDevicePhysicalStreamPtr* streams, int channels, int frames,
                             DeviceSampleFormat format, void* destination, std::uint32_t* framesRead)
{
    const int bytes = GetDeviceSampleBytes(format);
    if (channels < 1 || frames < 1 || !destination || bytes == 0)
        return;
    std::uint8_t* const out = static_cast<std::uint8_t*>(destination);
    for (int first = 0; first < channels; first += kReaderChannels) {
        const int width = std::min(kReaderChannels, channels - first);
        RingRegions regions[kReaderChannels];
        std::uint32_t got[kReaderChannels];
        ChannelClipLevels l[kReaderChannels];
        for (int c = 0; c < width; ++c) {
            AudioDevicePhysicalStream* stream = streams ? streams[first + c].get() : nullptr;
            got[c] = stream ? stream->GetReadRegions(regions[c], frames) : 0;
            l[c] = stream ? ChannelClipLevels{stream->GetClipMaximum(), stream->GetClipMinimum()}
                          : ChannelClipLevels{kLargest, -kLargest};
        }
        // Pieces of frames over which every channel reads from one place: the first region, the
        // second one or silence.
        int position = 0;
        while (position < frames) {
            int next = frames;
            const float* s[kReaderChannels];
            for (int c = 0; c < width; ++c) {
                const int inFirst = int(regions[c].firstFrames);
                const int total = int(got[c]);
                if (position < inFirst) {
                    s[c] = regions[c].first + position;
                    next = std::min(next, inFirst);
                } else if (position < total) {
                    s[c] = regions[c].second + (position - inFirst);
                    next = std::min(next, total);
                } else {
                    s[c] = nullptr;
                }
            }
            RenderFrames(s, l, false, width, next - position, format,
                         out + (std::ptrdiff_t(position) * channels + first) * bytes, channels);
            position = next;
        }
        for (int c = 0; c < width; ++c) {
            AudioDevicePhysicalStream* stream = streams ? streams[first + c].get() : nullptr;
            if (stream && !stream->AdvanceReadIndex(got[c])) {
                // Frames dropped under the read may have been overwritten: silence.
                for (std::uint32_t k = 0; k < got[c]; ++k)
                    std::memset(out + (std::ptrdiff_t(k) * channels + first + c) * bytes, 0, std::size_t(bytes));
                got[c] = 0;
            }
            if (framesRead)
                framesRead[first + c] = got[c];
        }
    }
}

void SetInterleaveVectorsForTesting(bool enabled)
{
    gVectorsAllowed.store(enabled, std::memory_order_relaxed);
}

} // namespace zunaudiodevice
