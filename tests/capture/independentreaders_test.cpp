// The writer's files as libsndfile and sox read them (native build only).
#include "wavtestsupport.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace wavtest;

// One parameter set for both parameterized tests below. The rate is a float because the writer
// takes it that way; the readers report whole hertz, so the checks cast it to int.
struct ReaderCase {
    int channels;
    float rate;
    std::uint64_t frames;
};

// googletest finds this overload by argument-dependent lookup and uses it when it prints a
// parameter; without it the struct would appear as raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.channels << " channels"; }

class IndependentReaderTest : public ScratchDirTest, public ::testing::WithParamInterface<ReaderCase> {
protected:
    // Records p.frames ramp frames (crossing the ring's end, several chunks) and returns the path.
    std::string Record(const ReaderCase& p)
    {
        // PathOf and FsPath build the same location in two types: the writer takes the library's
        // string, the C readers a narrow one.
        const auto path = PathOf(u"capture.wav");
        Writer writer(p.channels, p.rate, path, WithoutThread());
        // The ramp's buffers hold 1000 frames, which must cover the block size passed to
        // FeedWithPasses. The last block is shorter: 16717 frames make 16 blocks of 1000 and one
        // of 717.
        RampSource ramp(p.channels, 1000);
        FeedWithPasses(writer, ramp, p.frames, 1000);
        // A dropped frame would shift every later sample, so this names the cause before a reader
        // reports mismatches. The writer is a local and is destroyed on return, before the caller
        // opens the file.
        EXPECT_EQ(writer.GetDroppedFrameCount(), 0u);
        return FsPath(u"capture.wav").string();
    }
};

TEST_P(IndependentReaderTest, LibsndfileReadsFormatAndEverySample)
{
    const ReaderCase p = GetParam();
    const std::string path = Record(p);

    SF_INFO info{};
    // libsndfile expects the format field to be zero when it opens a file for reading, hence the
    // zeroed struct.
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, p.channels);
    EXPECT_EQ(info.samplerate, static_cast<int>(p.rate));
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(p.frames));
    // Six channels must carry the extensible header; the other counts here, 64 included, must
    // carry the plain one.
    EXPECT_EQ(info.format, (p.channels == 6 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_FLOAT);
    if (p.channels == 6) {
        int map[6] = {};
        ASSERT_EQ(sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map, sizeof map), SF_TRUE);
        const int want[6] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                             SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(map[c], want[c]) << "channel " << c;
    }

    // sf_readf_float counts frames, not samples, so the buffer needs frames times channels floats:
    // 16717 * 64 = 1069888 for the widest case.
    std::vector<float> samples(p.frames * static_cast<std::uint64_t>(p.channels));
    ASSERT_EQ(sf_readf_float(file, samples.data(), static_cast<sf_count_t>(p.frames)),
              static_cast<sf_count_t>(p.frames));
    sf_close(file);
    // Mismatches are counted and checked once, so a shifted file gives one failure instead of a
    // million.
    std::uint64_t mismatches = 0;
    for (std::uint64_t k = 0; k < p.frames; ++k)
        for (int c = 0; c < p.channels; ++c)
            if (samples[k * static_cast<std::uint64_t>(p.channels) + static_cast<std::uint64_t>(c)] !=
                RampValue(k, c, p.channels))
                ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

std::string SoxInfo(const char* option, const std::string& path)
{
    // Standard error is merged into the output, so a sox warning or a shell error turns up in the
    // compared string.
    const std::string command = std::string(ZAD_SOX_PROGRAM) + " --i " + option + " '" + path + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    ::pclose(pipe);
    // The trailing newline must go first, or the search below would find it instead of the break
    // before the last line.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    // sox warns "wave header missing extended part of fmt chunk" for every extensible float
    // file (it counts the extension twice); the answer is the last line.
    const std::size_t lineStart = out.rfind('\n');
    // The 9 is the length of " WARN wav". Text that does not begin with the program name and this
    // prefix stays whole, so any other complaint fails the comparison.
    if (lineStart != std::string::npos && out.compare(0, 9 + std::string(ZAD_SOX_PROGRAM).size(),
                                                      std::string(ZAD_SOX_PROGRAM) + " WARN wav") == 0)
        out.erase(0, lineStart + 1);
    return out;
}

TEST_P(IndependentReaderTest, SoxReportsTheFormat)
{
    const ReaderCase p = GetParam();
    const std::string path = Record(p);
    EXPECT_EQ(SoxInfo("-c", path), std::to_string(p.channels));
    EXPECT_EQ(SoxInfo("-r", path), std::to_string(static_cast<int>(p.rate)));
    // sox counts samples per channel here, which equals the frame count.
    EXPECT_EQ(SoxInfo("-s", path), std::to_string(p.frames));
    EXPECT_EQ(SoxInfo("-b", path), "32");
    EXPECT_EQ(SoxInfo("-e", path), "Floating Point PCM");
}

// Twice the ring and more for each count.
INSTANTIATE_TEST_SUITE_P(ChannelCounts, IndependentReaderTest,
                         ::testing::Values(ReaderCase{1, 44100.0f, 2 * 524288 + 333},
                                           ReaderCase{2, 48000.0f, 2 * 262144 + 333},
                                           ReaderCase{6, 96000.0f, 2 * 87381 + 333},
                                           ReaderCase{64, 192000.0f, 2 * 8192 + 333}));

TEST_F(ScratchDirTest, LibsndfileOpensAnEmptyRecording)
{
    // Two and six channels cover the plain and the extensible header. The writer's inner block
    // ends before the file is opened, so its destructor has run by then.
    for (const int channels : {2, 6}) {
        { Writer writer(channels, 48000.0f, PathOf(u"empty.wav")); }
        SF_INFO info{};
        SNDFILE* file = sf_open(FsPath(u"empty.wav").string().c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << channels << " channels: " << sf_strerror(nullptr);
        EXPECT_EQ(info.channels, channels);
        EXPECT_EQ(info.frames, 0);
        sf_close(file);
    }
}

} // namespace
