/*
 * Holds the host's block-size limits and the standard sample rates, and picks or builds the values
 * a device can offer from them. The limits live in two atomics that SetIOBlocksizeLimits replaces
 * and BuildIOBlockSizeList reads at each call. The two pick functions share one rule: the wanted
 * value if listed, else a common default if listed, else the last entry.
 */
#include "library/limits_internal.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <iterator>

namespace zunaudiodevice {

namespace {

std::atomic<int> gMinimalIOBlocksize{16};
std::atomic<int> gMaximalIOBlocksize{8192};

// Kept in ascending order, because GetSupportedSampleRateRange takes the first and last entries as
// the range.
constexpr float kStandardSampleRates[] = {
    6000.0f,  8000.0f,  11025.0f, 12000.0f, 16000.0f,  22050.0f,  24000.0f,  32000.0f,
    42336.0f, 44056.0f, 44100.0f, 44144.0f, 45937.0f,  46080.0f,  47952.0f,  48000.0f,
    48048.0f, 50000.0f, 64000.0f, 88200.0f, 96000.0f,  128000.0f, 176400.0f, 192000.0f,
};
static_assert(std::size(kStandardSampleRates) == 24);

} // namespace

void SetIOBlocksizeLimits(int minimal, int maximal)
{
    // Two separate stores: a reader in between can see the new minimum with the old maximum.
    gMinimalIOBlocksize.store(minimal);
    gMaximalIOBlocksize.store(maximal);
}

int GetMinimalIOBlocksize()
{
    return gMinimalIOBlocksize.load();
}

int GetMaximalIOBlocksize()
{
    return gMaximalIOBlocksize.load();
}

int GetInputChannelCountLimit()
{
    return 2;
}

void GetSupportedSampleRateRange(float& minRate, float& maxRate)
{
    minRate = kStandardSampleRates[0];
    maxRate = kStandardSampleRates[std::size(kStandardSampleRates) - 1];
}

std::vector<float> GetStandardSampleRates()
{
    return std::vector<float>(std::begin(kStandardSampleRates), std::end(kStandardSampleRates));
}

int PickSupportedBlockSize(const std::vector<std::uint32_t>& list, int wanted)
{
    if (list.empty())
        return wanted;
    bool has512 = false;
    for (const std::uint32_t size : list) {
        // Compared in 64 bits, so that a wanted size of -1 does not match 4294967295.
        if (static_cast<std::int64_t>(size) == wanted)
            return wanted;
        has512 = has512 || size == 512;
    }
    return has512 ? 512 : static_cast<int>(list.back());
}

float PickSupportedSampleRate(const std::vector<float>& list, float wanted)
{
    if (list.empty())
        return wanted;
    bool has44100 = false;
    for (const float rate : list) {
        if (rate == wanted)
            return wanted;
        has44100 = has44100 || rate == 44100.0f;
    }
    return has44100 ? 44100.0f : list.back();
}

// Example: with library limits 16 and 8192, a device range of 64 to 1024 gives 64, 128, 256, 512,
// 1024.
std::vector<std::uint32_t> BuildIOBlockSizeList(int minimal, int maximal)
{
    const int libraryMaximal = GetMaximalIOBlocksize();
    std::vector<std::uint32_t> sizes;
    int s = GetMinimalIOBlocksize();
    for (;;) {
        if (minimal <= s && s <= libraryMaximal)
            sizes.push_back(static_cast<std::uint32_t>(s));
        // A start of 0 or below never grows, and doubling past INT_MAX overflows.
        if (s <= 0 || s > INT_MAX / 2)
            break;
        s *= 2;
        if (s > maximal)
            break;
    }
    // Keeps the list from being empty: a range of 100 to 120 holds no doubled size and gives just
    // 100.
    if (sizes.empty())
        sizes.push_back(static_cast<std::uint32_t>(minimal));
    return sizes;
}

} // namespace zunaudiodevice
