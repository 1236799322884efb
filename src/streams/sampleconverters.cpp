// Sample converters of the physical stream and the device classes.
//
// The clamps are done in float, which gives exactly the result of comparing in double and storing
// as float: with M = float(maximum), a float v exceeds M exactly when it exceeds maximum, unless
// v == M, where both give M (no float lies strictly between maximum and M); likewise for the
// minimum. minps(M, v) is (M < v ? M : v) lane by lane, NaN samples included (they pass through,
// as the double compares let them). The 16-bit conversion truncates after the multiplication by
// 32768 (exact in float) and so needs the clip levels themselves as floats: levels that are not
// floats take the double path. A NaN leaves the float converter quiet, as the round trip through
// double leaves it.
#include "streams/sampleconverters.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZAD_SSE2 1
#else
#define ZAD_SSE2 0
#endif
// The contiguous loops also come in an AVX version, chosen at load when the processor has AVX.
#if ZAD_SSE2 && defined(__GNUC__)
#include <immintrin.h>
#define ZAD_AVX_DISPATCH 1
#else
#define ZAD_AVX_DISPATCH 0
#endif

namespace zunaudiodevice {

namespace {

constexpr float kInt16Scale = 32768.0f;
constexpr float kInvInt16Scale = 1.0f / 32768.0f;

inline float Clamp(float v, float maximum, float minimum)
{
    v = maximum < v ? maximum : v;
    return minimum > v ? minimum : v;
}

constexpr std::uint32_t kQuietBit = 0x00400000u;

// A signalling NaN made quiet; every other value unchanged.
inline float Quiet(float v)
{
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) | (v != v ? kQuietBit : 0u));
}

// v already clamped: trunc(v * 32768), saturated to -32768 .. 32767, NaN gives 0.
inline std::int16_t TruncateToInt16(float v)
{
    float x = v * kInt16Scale;
    x = 32767.0f < x ? 32767.0f : x;
    x = -32768.0f > x ? -32768.0f : x;
    x = x == x ? x : 0.0f;
    return static_cast<std::int16_t>(static_cast<int>(x));
}

// The double path, for clip levels that are no floats.
inline std::int16_t ClampToInt16Double(float v, double maximum, double minimum)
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

inline bool IsFloat(double v)
{
    return double(float(v)) == v;
}

#if ZAD_SSE2

struct Levels {
    __m128 maximum;
    __m128 minimum;
    Levels(float max, float min) : maximum(_mm_set1_ps(max)), minimum(_mm_set1_ps(min)) {}
    __m128 Clamp(__m128 v) const { return _mm_max_ps(minimum, _mm_min_ps(maximum, v)); }
};

// Four clamped samples to 32-bit integers: trunc(v * 32768), at most 32767, NaN as 0 (the
// minimum is left to the signed saturation of the pack: cvttps answers 0x80000000 below it).
inline __m128i TruncateToInt32(__m128 v)
{
    __m128 x = _mm_min_ps(_mm_set1_ps(32767.0f), _mm_mul_ps(v, _mm_set1_ps(kInt16Scale)));
    x = _mm_and_ps(x, _mm_cmpeq_ps(x, x));
    return _mm_cvttps_epi32(x);
}

// Eight 16-bit samples as floats divided by 32768, low and high half.
inline void Int16ToFloat(__m128i s, __m128& low, __m128& high)
{
    const __m128 scale = _mm_set1_ps(kInvInt16Scale);
    low = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16)), scale);
    high = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16)), scale);
}

inline void StoreBits(float* d, std::uint32_t bits)
{
    std::memcpy(d, &bits, sizeof(bits));
}

// Strided stores go out from integer registers: more of them per cycle than from vector lanes.
inline void StoreStrided(float* d, std::ptrdiff_t stride, __m128 v)
{
    const __m128i q = _mm_castps_si128(v);
    const std::uint64_t low = std::uint64_t(_mm_cvtsi128_si64(q));
    const std::uint64_t high = std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(q, q)));
    StoreBits(d, std::uint32_t(low));
    StoreBits(d + stride, std::uint32_t(low >> 32));
    StoreBits(d + 2 * stride, std::uint32_t(high));
    StoreBits(d + 3 * stride, std::uint32_t(high >> 32));
}

inline __m128 LoadStrided(const float* d, std::ptrdiff_t stride)
{
    const __m128 a = _mm_unpacklo_ps(_mm_load_ss(d), _mm_load_ss(d + stride));
    const __m128 b = _mm_unpacklo_ps(_mm_load_ss(d + 2 * stride), _mm_load_ss(d + 3 * stride));
    return _mm_movelh_ps(a, b);
}

// Contiguous conversions without mixing, the bulk of every ring read. They take count >= one
// vector and cover all of it in whole vectors: an unaligned first vector, aligned stores from the
// next boundary of the destination on, and a last vector that ends at count (overlapping the
// previous one: rewriting a sample with the same value is harmless, and the caller makes sure
// that source and destination are either the same or apart). The boundary only chooses where
// the loop starts: the stores do not rely on it. NaNs pass the float clamp unchanged; the float
// versions answer whether there were any, for the caller to quiet them.

// Samples from p to the next multiple of bytes (1 .. step samples).
template <class T>
inline int ToBoundary(const T* p, std::uintptr_t bytes)
{
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    return int((((a + bytes) & ~(bytes - 1)) - a) / sizeof(T));
}

// Samples from the last multiple of bytes at or below p back to p (0 .. step - 1 samples).
template <class T>
inline int FromBoundary(const T* p, std::uintptr_t bytes)
{
    return int((reinterpret_cast<std::uintptr_t>(p) & (bytes - 1)) / sizeof(T));
}

// A destination a little above the source modulo 4 KiB makes the loads of the next vectors look
// as if they depended on the stores just made (the processor compares the low 12 address bits):
// such blocks are done from the end down. Only distances within the few vectors a loop has in
// flight matter; beyond them the stores have left before the loads that share their low bits.
constexpr std::uintptr_t kAliasWindow = 256;

inline bool AliasesForward(const float* source, const float* destination, int count)
{
    const std::uintptr_t distance =
        (reinterpret_cast<std::uintptr_t>(destination) - reinterpret_cast<std::uintptr_t>(source)) & 4095;
    return distance != 0 && distance < kAliasWindow && distance < std::uintptr_t(count) * sizeof(float);
}

bool ClampContiguousSse2(const float* source, float* destination, int count, float max, float min)
{
    const Levels levels(max, min);
    __m128 nan = _mm_setzero_ps();
    auto one = [&](int at) {
        const __m128 v = _mm_loadu_ps(source + at);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(v, v));
        _mm_storeu_ps(destination + at, levels.Clamp(v));
    };
    if (AliasesForward(source, destination, count)) {
        one(count - 4);
        int e = count - FromBoundary(destination + count, 16);
        for (; e >= 8; e -= 8) {
            const __m128 a = _mm_loadu_ps(source + e - 8);
            const __m128 b = _mm_loadu_ps(source + e - 4);
            nan = _mm_or_ps(nan, _mm_cmpunord_ps(a, b));
            _mm_storeu_ps(destination + e - 4, levels.Clamp(b));
            _mm_storeu_ps(destination + e - 8, levels.Clamp(a));
        }
        if (e >= 4) {
            one(e - 4);
            e -= 4;
        }
        if (e > 0)
            one(0);
        return _mm_movemask_ps(nan) != 0;
    }
    one(0);
    int i = ToBoundary(destination, 16);
    for (; i + 8 <= count; i += 8) {
        const __m128 a = _mm_loadu_ps(source + i);
        const __m128 b = _mm_loadu_ps(source + i + 4);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(a, b));
        _mm_storeu_ps(destination + i, levels.Clamp(a));
        _mm_storeu_ps(destination + i + 4, levels.Clamp(b));
    }
    if (i + 4 <= count) {
        one(i);
        i += 4;
    }
    if (i < count)
        one(count - 4);
    return _mm_movemask_ps(nan) != 0;
}

void ConvertContiguousInt16Sse2(const float* source, std::int16_t* destination, int count, float max, float min)
{
    const Levels levels(max, min);
    auto one = [&](int at) {
        const __m128 a = levels.Clamp(_mm_loadu_ps(source + at));
        const __m128 b = levels.Clamp(_mm_loadu_ps(source + at + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + at),
                         _mm_packs_epi32(TruncateToInt32(a), TruncateToInt32(b)));
    };
    one(0);
    int i = ToBoundary(destination, 16);
    for (; i + 8 <= count; i += 8)
        one(i);
    if (i < count)
        one(count - 8);
}

void QuietNaNs(float* samples, int count)
{
    for (int i = 0; i < count; ++i)
        samples[i] = Quiet(samples[i]);
}

#if ZAD_AVX_DISPATCH

#define ZAD_AVX_INLINE __attribute__((target("avx"), always_inline)) inline
#define ZAD_NOINLINE __attribute__((noinline))

ZAD_AVX_INLINE void Int16OneAvx(const float* source, std::int16_t* destination, __m256 maximum, __m256 minimum)
{
    __m256 x = _mm256_max_ps(minimum, _mm256_min_ps(maximum, _mm256_loadu_ps(source)));
    x = _mm256_min_ps(_mm256_set1_ps(32767.0f), _mm256_mul_ps(x, _mm256_set1_ps(kInt16Scale)));
    x = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_EQ_OQ));
    const __m256i n = _mm256_cvttps_epi32(x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination),
                     _mm_packs_epi32(_mm256_castsi256_si128(n), _mm256_extractf128_si256(n, 1)));
}

__attribute__((target("avx"))) void ConvertContiguousInt16Avx(const float* source, std::int16_t* destination,
                                                              int count, float max, float min)
{
    const __m256 maximum = _mm256_set1_ps(max);
    const __m256 minimum = _mm256_set1_ps(min);
    Int16OneAvx(source, destination, maximum, minimum);
    int i = ToBoundary(destination, 16);
    for (; i + 8 <= count; i += 8)
        Int16OneAvx(source + i, destination + i, maximum, minimum);
    if (i < count)
        Int16OneAvx(source + count - 8, destination + count - 8, maximum, minimum);
}

ZAD_AVX_INLINE __m256 ClampVector(__m256 v, __m256 maximum, __m256 minimum)
{
    return _mm256_max_ps(minimum, _mm256_min_ps(maximum, v));
}

ZAD_AVX_INLINE void ClampOneAvx(const float* source, float* destination, __m256 maximum, __m256 minimum,
                                __m256& nan)
{
    const __m256 v = _mm256_loadu_ps(source);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    _mm256_storeu_ps(destination, ClampVector(v, maximum, minimum));
}

// The clamp in whole vectors, noting whether there were NaNs; a second pass quiets them (rare).
// (Quieting in the pass itself, by adding -0.0 after the clamp, measured slower in the ring's read,
// and it would turn denormals into zeros under the host's flush-to-zero.)

// From the end down, for a destination a little above the source modulo 4 KiB (rare: out of line).
__attribute__((target("avx"), noinline)) void ClampQuietBackwardAvx(const float* source, float* destination,
                                                                    int count, float max, float min)
{
    const __m256 maximum = _mm256_set1_ps(max);
    const __m256 minimum = _mm256_set1_ps(min);
    __m256 nan = _mm256_setzero_ps();
    ClampOneAvx(source + count - 8, destination + count - 8, maximum, minimum, nan);
    // Stores aligned from the destination's last boundary down; four vectors per step, loaded
    // before any is stored, as upwards.
    std::ptrdiff_t e = count - FromBoundary(destination + count, 32);
    for (; e >= 32; e -= 32) {
        const __m256 a = ClampVector(_mm256_loadu_ps(source + e - 32), maximum, minimum);
        const __m256 b = ClampVector(_mm256_loadu_ps(source + e - 24), maximum, minimum);
        const __m256 c = ClampVector(_mm256_loadu_ps(source + e - 16), maximum, minimum);
        const __m256 d = ClampVector(_mm256_loadu_ps(source + e - 8), maximum, minimum);
        nan = _mm256_or_ps(nan, _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q), _mm256_cmp_ps(c, d, _CMP_UNORD_Q)));
        _mm256_storeu_ps(destination + e - 8, d);
        _mm256_storeu_ps(destination + e - 16, c);
        _mm256_storeu_ps(destination + e - 24, b);
        _mm256_storeu_ps(destination + e - 32, a);
    }
    for (; e >= 8; e -= 8)
        ClampOneAvx(source + e - 8, destination + e - 8, maximum, minimum, nan);
    if (e > 0)
        ClampOneAvx(source, destination, maximum, minimum, nan);
    if (_mm256_movemask_ps(nan) != 0)
        QuietNaNs(destination, count);
}

// Upwards, through pointers only: the ring's read needs no register saved, whose restore after the
// last stores would load from the stack behind them (and wait when the stack shares their low 12
// address bits). True when there were NaNs.
ZAD_AVX_INLINE bool ClampForwardAvx(const float* source, float* destination, int count, float max, float min)
{
    const __m256 maximum = _mm256_set1_ps(max);
    const __m256 minimum = _mm256_set1_ps(min);
    __m256 nan = _mm256_setzero_ps();
    ClampOneAvx(source, destination, maximum, minimum, nan);
    // Loads from the source's next boundary on aligned (a ring's slots are): from the level 2
    // cache, loads split across lines cost more than stores split across lines (8 channels of
    // 512 frames read 10 % faster than with the stores aligned).
    // One index, counting up to 0 from below the ends, for the least registers.
    const float* const s = source + count;
    float* const d = destination + count;
    std::ptrdiff_t i = std::ptrdiff_t(ToBoundary(source, 32)) - count;
    // Four vectors per step, loaded before any is stored; the NaN test on the clamped values
    // (a NaN passes the clamp), so that it waits for nothing but the clamp.
    for (; i <= -32; i += 32) {
        const __m256 a = ClampVector(_mm256_loadu_ps(s + i), maximum, minimum);
        const __m256 b = ClampVector(_mm256_loadu_ps(s + i + 8), maximum, minimum);
        const __m256 c = ClampVector(_mm256_loadu_ps(s + i + 16), maximum, minimum);
        const __m256 e = ClampVector(_mm256_loadu_ps(s + i + 24), maximum, minimum);
        nan = _mm256_or_ps(nan, _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q), _mm256_cmp_ps(c, e, _CMP_UNORD_Q)));
        _mm256_storeu_ps(d + i, a);
        _mm256_storeu_ps(d + i + 8, b);
        _mm256_storeu_ps(d + i + 16, c);
        _mm256_storeu_ps(d + i + 24, e);
    }
    for (; i <= -8; i += 8)
        ClampOneAvx(s + i, d + i, maximum, minimum, nan);
    if (i < 0)
        ClampOneAvx(s - 8, d - 8, maximum, minimum, nan);
    return _mm256_movemask_ps(nan) != 0;
}

__attribute__((target("avx"))) void ClampQuietAvx(const float* source, float* destination, int count, float max,
                                                  float min)
{
    if (AliasesForward(source, destination, count))
        return ClampQuietBackwardAvx(source, destination, count, max, min);
    if (ClampForwardAvx(source, destination, count, max, min))
        QuietNaNs(destination, count);
}

__attribute__((target("avx"), noinline)) int ClampReleaseBackwardAvx(const float* source, float* destination,
                                                                     int count, float max, float min,
                                                                     std::atomic<std::uint32_t>* index,
                                                                     std::uint32_t value)
{
    ClampQuietBackwardAvx(source, destination, count, max, min);
    if (index)
        index->store(value, std::memory_order_release);
    return count;
}

ZAD_NOINLINE int QuietRelease(float* destination, int count, std::atomic<std::uint32_t>* index, std::uint32_t value)
{
    QuietNaNs(destination, count);
    if (index)
        index->store(value, std::memory_order_release);
    return count;
}

__attribute__((target("avx"))) int ClampReleaseAvx(const float* source, float* destination, int count, float max,
                                                   float min, std::atomic<std::uint32_t>* index, std::uint32_t value)
{
    if (AliasesForward(source, destination, count))
        return ClampReleaseBackwardAvx(source, destination, count, max, min, index, value);
    if (ClampForwardAvx(source, destination, count, max, min))
        return QuietRelease(destination, count, index, value);
    if (index)
        index->store(value, std::memory_order_release);
    return count;
}

ZAD_AVX_INLINE void CopyOneAvx(const std::uint32_t* source, std::uint32_t* destination)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source)));
}

// Four 32-byte vectors per step, all loaded before they are stored (a store between them makes
// a later load wait when the destination lies a little above the source modulo 4 KiB; two per
// step ran at half speed at some placements), stores from the destination's next boundary on
// aligned, the last vector ending at count (overlapping an earlier one).
ZAD_AVX_INLINE void CopyWordsBodyAvx(const std::uint32_t* source, std::uint32_t* destination, std::size_t count)
{
    CopyOneAvx(source, destination);
    std::size_t i = std::size_t(ToBoundary(destination, 32));
    for (; i + 32 <= count; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 8));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 16));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 8), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 16), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 24), d);
    }
    for (; i + 8 <= count; i += 8)
        CopyOneAvx(source + i, destination + i);
    if (i < count)
        CopyOneAvx(source + count - 8, destination + count - 8);
}

__attribute__((target("avx"))) void CopyWordsAvx(const std::uint32_t* source, std::uint32_t* destination,
                                                 std::size_t count)
{
    CopyWordsBodyAvx(source, destination, count);
}

__attribute__((target("avx"))) void CopyPublishAvx(const std::uint32_t* source, std::uint32_t* destination,
                                                   std::size_t count, std::atomic<std::uint32_t>* index,
                                                   std::uint32_t value)
{
    CopyWordsBodyAvx(source, destination, count);
    index->store(value, std::memory_order_release);
}

bool DetectAvx()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

const bool gHaveAvx = DetectAvx();

#endif

// Float vector width of the contiguous clamp and 16-bit vector width of ConvertContiguousInt16.
constexpr int kClampVector = detail::kClampContiguousMinimum;
constexpr int kInt16Vector = 8;

void ConvertContiguousInt16(const float* source, std::int16_t* destination, int count, float max, float min)
{
#if ZAD_AVX_DISPATCH
    if (gHaveAvx)
        return ConvertContiguousInt16Avx(source, destination, count, max, min);
#endif
    ConvertContiguousInt16Sse2(source, destination, count, max, min);
}

void ClampQuietSse2(const float* source, float* destination, int count, float max, float min)
{
    if (ClampContiguousSse2(source, destination, count, max, min))
        QuietNaNs(destination, count);
}

int ClampReleaseSse2(const float* source, float* destination, int count, float max, float min,
                     std::atomic<std::uint32_t>* index, std::uint32_t value)
{
    ClampQuietSse2(source, destination, count, max, min);
    if (index)
        index->store(value, std::memory_order_release);
    return count;
}

void CopyWordsSse2(const std::uint32_t* source, std::uint32_t* destination, std::size_t count)
{
    const auto one = [&](std::size_t at) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at)));
    };
    one(0);
    std::size_t i = std::size_t(ToBoundary(destination, 16));
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i + 4), b);
    }
    if (i + 4 <= count) {
        one(i);
        i += 4;
    }
    if (i < count)
        one(count - 4);
}

void CopyPublishSse2(const std::uint32_t* source, std::uint32_t* destination, std::size_t count,
                     std::atomic<std::uint32_t>* index, std::uint32_t value)
{
    CopyWordsSse2(source, destination, count);
    index->store(value, std::memory_order_release);
}

#endif

} // namespace

void CopyStridedSamples(const std::uint32_t* source, int sourceStride, std::uint32_t* destination,
                        std::uint32_t count)
{
    if (count == 0)
        return;
    if (sourceStride == 1) {
        detail::CopyWords(source, destination, count);
        return;
    }
    const std::ptrdiff_t stride = sourceStride;
    std::uint32_t i = 0;
#if ZAD_SSE2
    // Words moved through integer registers: bit for bit, signalling NaN patterns included.
    if (stride == 2) {
        // Each step loads eight words: the last one lies past the last sample read, so the
        // final group is left to the scalar loop.
        for (; i + 5 <= count; i += 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * i + 4));
            const __m128 even = _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_castps_si128(even));
        }
    } else if (stride != 0) {
        for (; i + 4 <= count; i += 4) {
            const std::uint32_t* s = source + std::ptrdiff_t(i) * stride;
            const __m128i a = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(s[0])), _mm_cvtsi32_si128(int(s[stride])));
            const __m128i b =
                _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(s[2 * stride])), _mm_cvtsi32_si128(int(s[3 * stride])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_unpacklo_epi64(a, b));
        }
    }
#endif
    for (; i < count; ++i)
        destination[i] = source[std::ptrdiff_t(i) * stride];
}

namespace detail {

#if ZAD_AVX_DISPATCH
const ClampContiguousFunction gClampContiguous = gHaveAvx ? ClampQuietAvx : ClampQuietSse2;
const ClampReleaseFunction gClampRelease = gHaveAvx ? ClampReleaseAvx : ClampReleaseSse2;
const CopyWordsFunction gCopyWords = gHaveAvx ? CopyWordsAvx : CopyWordsSse2;
const CopyPublishFunction gCopyPublish = gHaveAvx ? CopyPublishAvx : CopyPublishSse2;
#elif ZAD_SSE2
const ClampContiguousFunction gClampContiguous = ClampQuietSse2;
const ClampReleaseFunction gClampRelease = ClampReleaseSse2;
const CopyWordsFunction gCopyWords = CopyWordsSse2;
const CopyPublishFunction gCopyPublish = CopyPublishSse2;
#else
const ClampContiguousFunction gClampContiguous = [](const float* source, float* destination, int count, float max,
                                                    float min) { ClampSamples(false, source, destination, 1, count, max, min); };
const ClampReleaseFunction gClampRelease = [](const float* source, float* destination, int count, float max,
                                                float min, std::atomic<std::uint32_t>* index, std::uint32_t value) {
    ClampSamples(false, source, destination, 1, count, max, min);
    if (index)
        index->store(value, std::memory_order_release);
    return count;
};
const CopyWordsFunction gCopyWords = [](const std::uint32_t* source, std::uint32_t* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        destination[i] = source[i];
};
const CopyPublishFunction gCopyPublish = [](const std::uint32_t* source, std::uint32_t* destination, std::size_t count,
                                            std::atomic<std::uint32_t>* index, std::uint32_t value) {
    gCopyWords(source, destination, count);
    index->store(value, std::memory_order_release);
};
#endif

void ClampSamples(bool mix, const float* source, float* destination, std::ptrdiff_t stride, int count, float max,
                  float min)
{
    if (count <= 0)
        return;
    int i = 0;
#if ZAD_SSE2
    // The common case first: a ring read into a buffer of its own.
    if (stride == 1 && !mix && count >= kClampVector &&
        (source == destination || detail::Apart(source, std::size_t(count) * 4, destination, std::size_t(count) * 4))) {
        gClampContiguous(source, destination, count, max, min);
        return;
    }
    const Levels levels(max, min);
    if (stride == 1) {
        if (mix) {
            for (; i + 4 <= count; i += 4) {
                const __m128 v = _mm_add_ps(_mm_loadu_ps(source + i), _mm_loadu_ps(destination + i));
                _mm_storeu_ps(destination + i, levels.Clamp(v));
            }
        }
    } else if (stride != 0 && !mix) {
        __m128 nan = _mm_setzero_ps();
        for (; i + 8 <= count; i += 8) {
            const __m128 a = _mm_loadu_ps(source + i);
            const __m128 b = _mm_loadu_ps(source + i + 4);
            nan = _mm_or_ps(nan, _mm_cmpunord_ps(a, b));
            float* d = destination + std::ptrdiff_t(i) * stride;
            StoreStrided(d, stride, levels.Clamp(a));
            StoreStrided(d + 4 * stride, stride, levels.Clamp(b));
        }
        if (_mm_movemask_ps(nan) != 0)
            for (int k = 0; k < i; ++k)
                destination[std::ptrdiff_t(k) * stride] = Quiet(destination[std::ptrdiff_t(k) * stride]);
    } else if (stride != 0) {
        for (; i + 4 <= count; i += 4) {
            float* d = destination + std::ptrdiff_t(i) * stride;
            const __m128 v = _mm_add_ps(_mm_loadu_ps(source + i), LoadStrided(d, stride));
            StoreStrided(d, stride, levels.Clamp(v));
        }
    }
#endif
    if (mix) {
        for (; i < count; ++i) {
            float& d = destination[std::ptrdiff_t(i) * stride];
            d = Clamp(source[i] + d, max, min);
        }
    } else {
        for (; i < count; ++i)
            destination[std::ptrdiff_t(i) * stride] = Quiet(Clamp(source[i], max, min));
    }
}

void ConvertSamplesToInt16(bool mix, const float* source, std::int16_t* destination, std::ptrdiff_t stride,
                           int count, float max, float min)
{
    if (count <= 0)
        return;
    int i = 0;
#if ZAD_SSE2
    const Levels levels(max, min);
    if (stride == 1 && !mix) {
        if (count >= kInt16Vector && detail::Apart(source, std::size_t(count) * 4, destination, std::size_t(count) * 2)) {
            ConvertContiguousInt16(source, destination, count, max, min);
            return;
        }
    } else if (stride == 1) {
        for (; i + 8 <= count; i += 8) {
            __m128 a = _mm_loadu_ps(source + i);
            __m128 b = _mm_loadu_ps(source + i + 4);
            __m128i* d = reinterpret_cast<__m128i*>(destination + i);
            __m128 low, high;
            Int16ToFloat(_mm_loadu_si128(d), low, high);
            a = _mm_add_ps(a, low);
            b = _mm_add_ps(b, high);
            _mm_storeu_si128(d, _mm_packs_epi32(TruncateToInt32(levels.Clamp(a)), TruncateToInt32(levels.Clamp(b))));
        }
    } else if (stride != 0 && !mix) {
        for (; i + 8 <= count; i += 8) {
            std::int16_t* d = destination + std::ptrdiff_t(i) * stride;
            const __m128i packed = _mm_packs_epi32(TruncateToInt32(levels.Clamp(_mm_loadu_ps(source + i))),
                                                   TruncateToInt32(levels.Clamp(_mm_loadu_ps(source + i + 4))));
            const std::uint64_t low = std::uint64_t(_mm_cvtsi128_si64(packed));
            const std::uint64_t high = std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(packed, packed)));
            for (int k = 0; k < 4; ++k) {
                d[k * stride] = std::int16_t(std::uint16_t(low >> (16 * k)));
                d[(k + 4) * stride] = std::int16_t(std::uint16_t(high >> (16 * k)));
            }
        }
    } else if (stride != 0) {
        for (; i + 4 <= count; i += 4) {
            std::int16_t* d = destination + std::ptrdiff_t(i) * stride;
            __m128 v = _mm_loadu_ps(source + i);
            if (mix) {
                const __m128i s = _mm_set_epi16(0, 0, 0, 0, d[3 * stride], d[2 * stride], d[stride], d[0]);
                __m128 low, high;
                Int16ToFloat(s, low, high);
                v = _mm_add_ps(v, low);
            }
            const __m128i packed = _mm_packs_epi32(TruncateToInt32(levels.Clamp(v)), _mm_setzero_si128());
            const std::uint64_t four = std::uint64_t(_mm_cvtsi128_si64(packed));
            d[0] = std::int16_t(std::uint16_t(four));
            d[stride] = std::int16_t(std::uint16_t(four >> 16));
            d[2 * stride] = std::int16_t(std::uint16_t(four >> 32));
            d[3 * stride] = std::int16_t(std::uint16_t(four >> 48));
        }
    }
#endif
    for (; i < count; ++i) {
        std::int16_t& d = destination[std::ptrdiff_t(i) * stride];
        const float v = mix ? source[i] + float(d) * kInvInt16Scale : source[i];
        d = TruncateToInt16(Clamp(v, max, min));
    }
}

} // namespace detail

void ConvertFloatToFloat(bool mix, const float* source, float* destination, int destinationStride,
                         int count, double maximum, double minimum)
{
    detail::ClampSamples(mix, source, destination, destinationStride, count, float(maximum), float(minimum));
}

void ConvertFloatToInt16(bool mix, const float* source, std::int16_t* destination, int destinationStride,
                         int count, double maximum, double minimum)
{
    if (IsFloat(maximum) && IsFloat(minimum)) {
        detail::ConvertSamplesToInt16(mix, source, destination, destinationStride, count, float(maximum),
                                      float(minimum));
        return;
    }
    const std::ptrdiff_t stride = destinationStride;
    for (int i = 0; i < count; ++i) {
        std::int16_t& d = destination[std::ptrdiff_t(i) * stride];
        const float v = mix ? source[i] + float(d) * kInvInt16Scale : source[i];
        d = ClampToInt16Double(v, maximum, minimum);
    }
}

} // namespace zunaudiodevice
