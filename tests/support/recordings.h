#pragma once
// What the Wine tests read back: the files the recording endpoints write (through their Z:
// paths, only after the device closed), the comparison of a recording with what was played
// around the silence Wine adds, and the level of a tone in a capture.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/endpointtable.h"

namespace zadtest {

// The file a recording endpoint writes in this process (ZAD_RECORD_FILE, ZAD_INT24_FILE, ...),
// as a Windows program opens it; empty when the variable is not set.
inline std::string RecordingFile(const char* variable)
{
    const char* path = std::getenv(variable);
    if (!path || !*path)
        return {};
    return ProgramPath(path);
}

inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Wine plays silence where it has no buffer: a device period (10 ms) before the first one, after
// the last one when its timer comes before the close, and wherever a refill came late (a busy
// machine). True when the recording without its silent frames is exactly the first played frames,
// all of them unless prefixOnly, at least minimumFrames of them (played frames are never silent).
inline ::testing::AssertionResult RecordedAsPlayed(const std::vector<std::uint8_t>& recorded,
                                                   const std::vector<std::uint8_t>& played, std::size_t frameBytes,
                                                   bool prefixOnly = false, std::size_t minimumFrames = 0)
{
    const auto silent = [frameBytes](const std::vector<std::uint8_t>& bytes, std::size_t frame) {
        for (std::size_t b = 0; b < frameBytes; ++b)
            if (bytes[frame * frameBytes + b] != 0)
                return false;
        return true;
    };
    if (recorded.size() % frameBytes != 0)
        return ::testing::AssertionFailure() << recorded.size() << " bytes: no whole frames";
    std::size_t next = 0;
    std::size_t silence = 0;
    for (std::size_t frame = 0; frame < recorded.size() / frameBytes; ++frame) {
        if (silent(recorded, frame)) {
            ++silence;
            continue;
        }
        if (next * frameBytes >= played.size())
            return ::testing::AssertionFailure() << "more frames recorded than played (recorded frame " << frame << ")";
        if (!std::equal(played.begin() + std::ptrdiff_t(next * frameBytes),
                        played.begin() + std::ptrdiff_t((next + 1) * frameBytes),
                        recorded.begin() + std::ptrdiff_t(frame * frameBytes)))
            return ::testing::AssertionFailure() << "played frame " << next << " differs (recorded frame " << frame << ")";
        ++next;
    }
    if ((!prefixOnly && next * frameBytes != played.size()) || next < minimumFrames)
        return ::testing::AssertionFailure() << next << " of " << played.size() / frameBytes << " frames recorded";
    return ::testing::AssertionSuccess() << next << " frames, " << silence << " silent frames around them";
}

// Amplitude of frequency in samples (Goertzel).
inline double ToneLevel(const float* samples, std::size_t count, double frequency, double rate)
{
    const double w = 2.0 * 3.14159265358979323846 * frequency / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / double(count);
}

// The median level over windows of 240 frames (whole periods of 1 and 2 kHz at 48 kHz): the feed
// loses or repeats whole chunks, and only the few windows across such a seam see a broken sine.
inline double MedianToneLevel(const std::vector<float>& samples, double frequency)
{
    std::vector<double> levels;
    for (std::size_t at = 0; at + 240 <= samples.size(); at += 240)
        levels.push_back(ToneLevel(samples.data() + at, 240, frequency, 48000.0));
    if (levels.empty())
        return 0.0;
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

} // namespace zadtest
