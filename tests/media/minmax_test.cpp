/*
 * Checks MinMaxIndex against a plain scalar scan and against expectations written by hand.
 * Reference computes the extremes one sample at a time, Measure calls the function under test, and
 * SameResult compares the two outcomes. The first test feeds both with blocks from Draw over many
 * lengths and start offsets; the later ones place ties, degenerate blocks and null output pointers
 * by hand. The random blocks repeat from run to run, because the generator starts from a constant
 * seed.
 */
#include <zunaccelerate/utility/minmax.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using zunaccelerate::utility::MinMaxIndex;

namespace {

struct Result {
    float minimum = 0.0f;
    float maximum = 0.0f;
    int minimumIndex = 0;
    int maximumIndex = 0;
};

// NaNs skipped; the first occurrence wins on ties.
Result Reference(const float* samples, int count)
{
    Result r;
    // Stays false while no number has been met, so an empty, negative or NaN-only block returns
    // the zeros of a fresh Result.
    bool any = false;
    for (int i = 0; i < count; ++i) {
        const float v = samples[i];
        if (std::isnan(v))
            continue;
        if (!any) {
            // The first number seeds both extremes. Starting from the zeros instead would report a
            // maximum of 0 for a block of negative samples.
            r = {v, v, i, i};
            any = true;
            continue;
        }
        // Strict comparisons keep the earlier index on a tie. Since -0 and +0 compare equal, a
        // later zero of the other sign replaces nothing either.
        if (v < r.minimum) {
            r.minimum = v;
            r.minimumIndex = i;
        }
        if (v > r.maximum) {
            r.maximum = v;
            r.maximumIndex = i;
        }
    }
    return r;
}

Result Measure(const float* samples, int count)
{
    Result r;
    // Poison the outputs so that an unwritten one shows.
    r.minimum = r.maximum = 12345.0f;
    // A negative index can never be a right answer, while a leftover 0 could pass for one.
    r.minimumIndex = r.maximumIndex = -7;
    MinMaxIndex(samples, count, &r.minimum, &r.maximum, &r.minimumIndex, &r.maximumIndex);
    return r;
}

std::uint32_t Bits(float v)
{
    std::uint32_t b;
    // Copying the bytes reads the representation without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Bitwise on the values, so that -0 and +0 differ.
::testing::AssertionResult SameResult(const Result& expected, const Result& actual)
{
    if (Bits(expected.minimum) == Bits(actual.minimum) && Bits(expected.maximum) == Bits(actual.maximum) &&
        expected.minimumIndex == actual.minimumIndex && expected.maximumIndex == actual.maximumIndex)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected min " << expected.minimum << " @" << expected.minimumIndex << " max " << expected.maximum
           << " @" << expected.maximumIndex << ", got min " << actual.minimum << " @" << actual.minimumIndex
           << " max " << actual.maximum << " @" << actual.maximumIndex;
}

enum class Fill { Continuous, FewValues, WithNaNs, WithInfinities, SignedZeros };

const char* Name(Fill f)
{
    switch (f) {
    case Fill::Continuous: return "continuous";
    case Fill::FewValues: return "few values (ties)";
    case Fill::WithNaNs: return "with NaNs";
    case Fill::WithInfinities: return "with infinities";
    case Fill::SignedZeros: return "signed zeros";
    }
    return "?";
}

float Draw(Fill fill, std::mt19937& rng)
{
    std::uniform_real_distribution<float> real(-1.5f, 1.5f);
    std::uniform_int_distribution<int> small(-3, 3);
    std::uniform_int_distribution<int> pick(0, 9);
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (fill) {
    case Fill::Continuous: return real(rng);
    // Seven possible values from -0.75 to 0.75, all exact in binary, so a block longer than seven
    // samples must contain ties.
    case Fill::FewValues: return static_cast<float>(small(rng)) * 0.25f;
    case Fill::WithNaNs: return pick(rng) < 3 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(small(rng));
    case Fill::WithInfinities: {
        const int p = pick(rng);
        return p == 0 ? inf : p == 1 ? -inf : static_cast<float>(small(rng));
    }
    // All samples compare equal here, so index 0 has to win both extremes and the sign bit must be
    // that of the first sample.
    case Fill::SignedZeros: return pick(rng) < 5 ? 0.0f : -0.0f;
    }
    return 0.0f;
}

} // namespace

TEST(MinMaxIndex, MatchesScalarReferenceOverLengthsAndAlignments)
{
    std::mt19937 rng(20240521);
    std::vector<int> lengths;
    // The short lengths run through every remainder a vector loop can leave for its tail; the
    // longer ones sit on and around powers of two.
    for (int n = 1; n <= 70; ++n)
        lengths.push_back(n);
    for (int n : {127, 128, 129, 255, 256, 257, 1000, 1023, 4099})
        lengths.push_back(n);

    // One buffer, blocks starting at every offset within a 16-byte line.
    std::vector<float> buffer(4099 + 8);
    for (Fill fill : {Fill::Continuous, Fill::FewValues, Fill::WithNaNs, Fill::WithInfinities, Fill::SignedZeros}) {
        for (int n : lengths) {
            for (int offset = 0; offset < 4; ++offset) {
                for (int round = 0; round < 3; ++round) {
                    // The samples in front of the block are drawn as well, so a read before its
                    // start can meet a foreign extreme.
                    for (int i = 0; i < n + offset; ++i)
                        buffer[static_cast<std::size_t>(i)] = Draw(fill, rng);
                    const float* block = buffer.data() + offset;
                    ASSERT_TRUE(SameResult(Reference(block, n), Measure(block, n)))
                        << Name(fill) << ", length " << n << ", offset " << offset;
                }
            }
        }
    }
}

TEST(MinMaxIndex, FirstOccurrenceOfTiesInEveryLane)
{
    // Extremes repeated in later vector lanes and in the scalar tail must not win.
    for (int n = 1; n <= 40; ++n) {
        for (int first = 0; first < n; ++first) {
            std::vector<float> v(static_cast<std::size_t>(n), 0.5f);
            // Every third sample alternates between the extremes. With n = 8 and first = 1,
            // indices 1, 4 and 7 hold 2, -2 and 2, so the maximum is at 1 and the minimum at 4.
            for (int i = first; i < n; i += 3) {
                v[static_cast<std::size_t>(i)] = (i - first) % 2 == 0 ? 2.0f : -2.0f;
            }
            const Result r = Measure(v.data(), n);
            const Result expected = Reference(v.data(), n);
            ASSERT_TRUE(SameResult(expected, r)) << "length " << n << ", first " << first;
            // Checked without Reference, so a mistake shared by both scans would still show.
            EXPECT_EQ(r.maximumIndex, first);
        }
    }
}

TEST(MinMaxIndex, DegenerateBlocks)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // A marker outside the plain negative counts, because a negative count is itself one of the
    // cases.
    constexpr int kWhole = INT_MIN;
    struct Case {
        const char* what;
        std::vector<float> samples;
        int count; // kWhole: the whole vector
        Result expected;
    };
    const Case cases[] = {
        {"count 0", {3.0f, 4.0f}, 0, {0.0f, 0.0f, 0, 0}},
        {"negative count", {3.0f, 4.0f}, -5, {0.0f, 0.0f, 0, 0}},
        {"one sample", {-0.25f}, kWhole, {-0.25f, -0.25f, 0, 0}},
        {"constant", std::vector<float>(13, 0.75f), kWhole, {0.75f, 0.75f, 0, 0}},
        {"NaNs only", std::vector<float>(9, nan), kWhole, {0.0f, 0.0f, 0, 0}},
        {"NaN first", {nan, nan, nan, nan, nan, 1.0f, -1.0f}, kWhole, {-1.0f, 1.0f, 6, 5}},
        {"infinities only", {inf, inf, -inf, inf, -inf}, kWhole, {-inf, inf, 2, 0}},
        {"+inf only", std::vector<float>(6, inf), kWhole, {inf, inf, 0, 0}},
        {"+0 before -0", {0.0f, -0.0f, 0.0f, -0.0f, 0.0f}, kWhole, {0.0f, 0.0f, 0, 0}},
        {"-0 before +0", {-0.0f, 0.0f, -0.0f, 0.0f, 0.0f}, kWhole, {-0.0f, -0.0f, 0, 0}},
    };
    for (const Case& c : cases) {
        const int count = c.count == kWhole ? static_cast<int>(c.samples.size()) : c.count;
        EXPECT_TRUE(SameResult(c.expected, Measure(c.samples.data(), count))) << c.what;
    }
    // With a count of 0 the sample pointer must not be read.
    EXPECT_TRUE(SameResult({0.0f, 0.0f, 0, 0}, Measure(nullptr, 0)));
}

TEST(MinMaxIndex, NullOutputsAreSkipped)
{
    const float samples[] = {1.0f, -3.0f, 7.0f, 2.0f, 7.0f};
    float maximum = 0.0f;
    int minimumIndex = -1;
    // The two requested outputs must still be written when their partners are null: 7 as the
    // maximum and 1 as the index of -3.
    MinMaxIndex(samples, 5, nullptr, &maximum, &minimumIndex, nullptr);
    EXPECT_EQ(maximum, 7.0f);
    EXPECT_EQ(minimumIndex, 1);
}
