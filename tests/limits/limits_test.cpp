/*
 * Checks the block-size limits, the standard sample rates, the two pickers and the block-size list
 * builder against written-out results. The limits are shared library state, so the tests that
 * change them run on a fixture whose teardown puts 16 and 8192 back. The list tests take one table
 * row at a time and store the row's library limits before they build the list, because the result
 * depends on both.
 */
#include "library/limits_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ostream>
#include <vector>

using namespace zunaudiodevice;

namespace {

// Restores the library limits every other test expects.
class LibraryLimits : public ::testing::Test {
protected:
    void TearDown() override { SetIOBlocksizeLimits(16, 8192); }
};

std::vector<std::uint32_t> Doubling(std::uint32_t from, std::uint32_t to)
{
    std::vector<std::uint32_t> v;
    // A 64-bit counter keeps the loop finite for a limit of 2^31 or more, where a 32-bit one would
    // wrap to 0 and stay below it. The start must not be 0, which doubling cannot move.
    for (std::uint64_t s = from; s <= to; s *= 2)
        v.push_back(static_cast<std::uint32_t>(s));
    return v;
}

} // namespace

TEST_F(LibraryLimits, DefaultsAndStoredLimits)
{
    // Every test leaves the defaults behind, so they hold here in any order.
    EXPECT_EQ(GetMinimalIOBlocksize(), 16);
    EXPECT_EQ(GetMaximalIOBlocksize(), 8192);
    SetIOBlocksizeLimits(32, 4096);
    EXPECT_EQ(GetMinimalIOBlocksize(), 32);
    EXPECT_EQ(GetMaximalIOBlocksize(), 4096);
    // Stored unchecked.
    SetIOBlocksizeLimits(-5, 0);
    EXPECT_EQ(GetMinimalIOBlocksize(), -5);
    EXPECT_EQ(GetMaximalIOBlocksize(), 0);
    EXPECT_EQ(GetInputChannelCountLimit(), 2);
}

TEST(StandardSampleRates, ListAndRange)
{
    const std::vector<float> expected = {6000,  8000,  11025, 12000, 16000, 22050,  24000,  32000,
                                         42336, 44056, 44100, 44144, 45937, 46080,  47952,  48000,
                                         48048, 50000, 64000, 88200, 96000, 128000, 176400, 192000};
    std::vector<float> rates = GetStandardSampleRates();
    EXPECT_EQ(rates, expected);
    EXPECT_TRUE(std::is_sorted(rates.begin(), rates.end()));
    rates[0] = 1.0f; // a copy: the next call is unaffected
    EXPECT_EQ(GetStandardSampleRates(), expected);

    float lo = 0, hi = 0;
    GetSupportedSampleRateRange(lo, hi);
    EXPECT_EQ(lo, 6000.0f);
    EXPECT_EQ(hi, 192000.0f);
}

TEST(Pickers, BlockSize)
{
    struct Case {
        std::vector<std::uint32_t> list;
        int wanted;
        int expected;
    };
    // A wanted size in the list wins, then 512 if listed, then the last entry; an empty list gives
    // the wanted size back. For {1024, 512, 2048} and 64 the answer is 512, neither the first nor
    // the last entry.
    const Case cases[] = {
        {{128, 256}, 512, 256},     // neither wanted nor 512: the last entry
        {{}, 300, 300},             // empty list: wanted
        {{256, 512}, 300, 512},     // 512 as the fallback
        {{256, 512, 1024}, 1024, 1024},
        {{512, 256}, 256, 256},     // wanted beats 512
        {{1024, 512, 2048}, 64, 512},
        {{64}, -1, 64},             // a negative wish is never in the list
        {{}, -1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PickSupportedBlockSize(c.list, c.wanted), c.expected)
            << "wanted " << c.wanted << " from " << ::testing::PrintToString(c.list);
}

TEST(Pickers, SampleRate)
{
    struct Case {
        std::vector<float> list;
        float wanted;
        float expected;
    };
    // Same order as for block sizes, with 44100 as the fallback. Last means position, not size:
    // {96000, 88200} gives 88200 for 192000. Floats near 44100 lie 1/256 apart, so 44100.004f is
    // the next value up and the row falls through to 48000.
    const Case cases[] = {
        {{48000, 96000}, 44100, 96000},
        {{}, 44100.5f, 44100.5f},
        {{22050, 44100, 48000}, 32000, 44100},
        {{44100, 48000}, 48000, 48000},
        {{44100.004f, 48000}, 44100, 48000}, // exact equality only
        {{96000, 88200}, 192000, 88200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PickSupportedSampleRate(c.list, c.wanted), c.expected)
            << "wanted " << c.wanted << " from " << ::testing::PrintToString(c.list);
}

namespace {

struct BlockListCase {
    const char* what;
    int libraryMinimal;
    int libraryMaximal;
    int minimal;
    int maximal;
    std::vector<std::uint32_t> expected;
};

void PrintTo(const BlockListCase& c, std::ostream* os)
{
    *os << c.what;
}

class BlockSizeList : public LibraryLimits, public ::testing::WithParamInterface<BlockListCase> {};

// Candidates start at libraryMinimal and double; those from minimal up to the smaller maximum are
// kept. From 24 with 40 to 400 the run is 24, 48, 96, 192, 384, 768, and the middle four stay.
// Where none fits, the single entry is the larger of the two minimums: 3000 for 3000 to 3000, but
// INT_MAX when the library starts there and 1 is asked.
const BlockListCase kBlockListCases[] = {
    {"64..1024", 16, 8192, 64, 1024, {64, 128, 256, 512, 1024}},
    {"100..1000", 16, 8192, 100, 1000, {128, 256, 512}},
    {"64..2048", 16, 8192, 64, 2048, {64, 128, 256, 512, 1024, 2048}},
    {"no power in range", 16, 8192, 3000, 3000, {3000}},
    {"minimal above maximal", 16, 8192, 100, 50, {100}},
    {"first candidate above maximal", 16, 8192, 16, 8, {16}},
    {"first candidate only", 16, 8192, 16, 16, {16}},
    {"all library sizes", 16, 8192, 1, 8192, Doubling(16, 8192)},
    {"library maximal caps", 16, 8192, 16, 1 << 20, Doubling(16, 8192)},
    {"other library limits", 32, 4096, 16, 8192, Doubling(32, 4096)},
    {"library start not a power of two", 24, 8192, 40, 400, {48, 96, 192, 384}},
    // A start that cannot grow is tested once.
    {"library minimal 0", 0, 8192, 64, 1024, {64}},
    {"library minimal 0 in range", 0, 8192, 0, 1024, {0}},
    {"library minimal -5", -5, 8192, 64, 1024, {64}},
    {"library minimal -5, minimal 1", -5, 8192, 1, 1, {1}},
    // Doubling stops before it would pass INT_MAX.
    {"maximal 2^30", 16, 1 << 30, 16, 1 << 30, Doubling(16, 1u << 30)},
    {"maximal INT_MAX", 16, INT_MAX, 16, INT_MAX, Doubling(16, 1u << 30)},
    {"start 3, maximal INT_MAX", 3, INT_MAX, 0, INT_MAX, Doubling(3, 3u << 29)},
    {"start 2^30", 1 << 30, INT_MAX, 0, INT_MAX, {1u << 30}},
    {"start INT_MAX", INT_MAX, INT_MAX, 1, INT_MAX, {static_cast<std::uint32_t>(INT_MAX)}},
    {"start INT_MAX above maximal", INT_MAX, INT_MAX, 1, 1, {static_cast<std::uint32_t>(INT_MAX)}},
};

} // namespace

TEST_P(BlockSizeList, Builds)
{
    const BlockListCase& c = GetParam();
    SetIOBlocksizeLimits(c.libraryMinimal, c.libraryMaximal);
    EXPECT_EQ(BuildIOBlockSizeList(c.minimal, c.maximal), c.expected);
}

// Without a name generator the tests are numbered by row, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Limits, BlockSizeList, ::testing::ValuesIn(kBlockListCases));
