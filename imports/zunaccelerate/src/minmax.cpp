// MinMaxIndex in two passes: the extreme values first (vector min/max, NaNs skipped), then the
// first sample equal to each. The reported values are the samples at the reported indices, so
// between +0 and -0 the first one found wins with its own sign. NaN samples are ignored; a block
// without any number (count <= 0, or NaNs only) gives zeros throughout.
#include <zunaccelerate/utility/minmax.h>

#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZUNACCELERATE_SSE2 1
#endif

namespace zunaccelerate::utility {

namespace {

struct Extremes {
    float minimum;
    float maximum;
};

Extremes FindExtremes(const float* samples, int count)
{
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    int i = 0;
#if ZUNACCELERATE_SSE2
    // minps/maxps answer their second operand when either is NaN: keeping the accumulator as
    // the second operand skips NaN samples.
    __m128 lo0 = _mm_set1_ps(lo), lo1 = lo0;
    __m128 hi0 = _mm_set1_ps(hi), hi1 = hi0;
    for (; i + 8 <= count; i += 8) {
        const __m128 a = _mm_loadu_ps(samples + i);
        const __m128 b = _mm_loadu_ps(samples + i + 4);
        lo0 = _mm_min_ps(a, lo0);
        lo1 = _mm_min_ps(b, lo1);
        hi0 = _mm_max_ps(a, hi0);
        hi1 = _mm_max_ps(b, hi1);
    }
    if (i + 4 <= count) {
        const __m128 a = _mm_loadu_ps(samples + i);
        lo0 = _mm_min_ps(a, lo0);
        hi0 = _mm_max_ps(a, hi0);
        i += 4;
    }
    lo0 = _mm_min_ps(lo0, lo1);
    hi0 = _mm_max_ps(hi0, hi1);
    alignas(16) float l[4], h[4];
    _mm_store_ps(l, lo0);
    _mm_store_ps(h, hi0);
    for (int k = 0; k < 4; ++k) {
        if (l[k] < lo)
            lo = l[k];
        if (h[k] > hi)
            hi = h[k];
    }
#endif
    for (; i < count; ++i) {
        const float v = samples[i];
        if (v < lo)
            lo = v;
        if (v > hi)
            hi = v;
    }
    return {lo, hi};
}

// Index of the first sample equal to value (value is not NaN and occurs in the block).
int FindFirst(const float* samples, int count, float value)
{
    int i = 0;
#if ZUNACCELERATE_SSE2
    const __m128 v = _mm_set1_ps(value);
    for (; i + 4 <= count; i += 4) {
        const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(samples + i), v));
        if (mask != 0)
            return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; i < count; ++i)
        if (samples[i] == value)
            return i;
    return 0;
}

} // namespace

void MinMaxIndex(const float* samples, int count, float* minimum, float* maximum,
                 int* minimumIndex, int* maximumIndex)
{
    int minIndex = 0;
    int maxIndex = 0;
    float lo = 0.0f;
    float hi = 0.0f;
    if (count > 0 && samples != nullptr) {
        const Extremes e = FindExtremes(samples, count);
        // Only NaNs leave the accumulators at +inf and -inf.
        if (e.minimum <= e.maximum) {
            minIndex = FindFirst(samples, count, e.minimum);
            maxIndex = FindFirst(samples, count, e.maximum);
            lo = samples[minIndex];
            hi = samples[maxIndex];
        }
    }
    if (minimum)
        *minimum = lo;
    if (maximum)
        *maximum = hi;
    if (minimumIndex)
        *minimumIndex = minIndex;
    if (maximumIndex)
        *maximumIndex = maxIndex;
}

} // namespace zunaccelerate::utility
