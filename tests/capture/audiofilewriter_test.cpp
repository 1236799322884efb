/*
 * Records known samples through the WAV writer, lets it go out of scope, then reads the file back
 * and checks header, sizes and samples. Destroying the writer is part of the tests: it flushes
 * what is still in the ring and completes the header, so files are read after the inner scope
 * ends. Tests that need exact chunk counts create the writer without its thread and run the passes
 * themselves; others let the thread run and check only what holds for any timing. A numbered ramp
 * as input shows lost, repeated or reordered frames. Trace lines captured by the shared fixture
 * show why a writer stayed inert or how many frames it dropped.
 */
#include "wavtestsupport.h"

#include <zuncore/debug/trace.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

using namespace wavtest;

// Compared with the sub-format bytes exactly as they lie in the file; only the six-channel case
// has this field.
constexpr std::uint8_t kFloatSubFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Records the library's trace lines while a test runs.
class WavWriterTest : public ScratchDirTest {
protected:
    // The scratch directory comes first and the trace second; TearDown undoes them in reverse. The
    // fixture's members are built before SetUp and destroyed after TearDown, so mTrace exists for
    // as long as tracing is on.
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        zuncore::debug::EnableTrace("zunaudiodevice", 6);
    }
    void TearDown() override
    {
        zuncore::debug::DisableTrace("zunaudiodevice");
        ScratchDirTest::TearDown();
    }

    // The captured lines that contain text.
    std::vector<std::string> LinesWith(const std::string& text) const
    {
        // Returns copies, so the result stays valid whatever the capture records later. Drop lines
        // appear when a writer ends, so call this after the writer's scope.
        std::vector<std::string> out;
        for (const std::string& line : mTrace.Lines())
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }

    zuncore::debug::TraceCapture mTrace;
};

// ---------------------------------------------------------------------------------------------
// Header, frames and chunking per channel count.

struct FormatCase {
    int channels;
    float rate;
    std::uint32_t chunkFrames; // what one writer pass takes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase; without it a failing case would be printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.channels << " channels at " << c.rate; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class WavFormatTest : public WavWriterTest, public ::testing::WithParamInterface<FormatCase> {};

// A ramp of twice the ring and more, in blocks that do not divide the ring, so that blocks and
// chunks cross the ring's end; the writer passes run between the blocks.
TEST_P(WavFormatTest, HeaderFieldsAndRampSurviveRingWrapsAndChunks)
{
    const FormatCase p = GetParam();
    const int n = p.channels;
    const std::uint32_t cap = RingCapacity(n);
    // Stereo: 2 * 262144 + 777 = 525065 frames. Eight chunks of 65536 make 524288, which leaves
    // 777 frames that only the final flush can write.
    const std::uint64_t total = 2ull * cap + 777;
    const auto path = PathOf(u"ramp.wav");
    std::vector<std::uint32_t> passes;
    {
        // Without the thread, chunks leave the ring only in the passes run by FeedWithPasses,
        // which makes the pass sizes and the pending count below exact.
        Writer writer(n, p.rate, path, WithoutThread());
        RampSource ramp(n, 1000);
        const std::uint64_t written = FeedWithPasses(writer, ramp, total, 1000, &passes);
        EXPECT_EQ(writer.GetDroppedFrameCount(), 0u);
        EXPECT_EQ(written, total / p.chunkFrames * p.chunkFrames) << "the passes wrote every whole chunk";
        EXPECT_EQ(writer.GetPendingFrameCountForTesting(), total - written);
    }
    ASSERT_GE(passes.size(), 3u);
    for (const std::uint32_t frames : passes)
        EXPECT_EQ(frames, p.chunkFrames);

    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    // Of the channel counts tested, only six gets the extensible header; 5, 8 and 64 keep the
    // plain one.
    const bool ext = n == 6;
    // RIFF header 12 bytes, fmt chunk 8 + 18, data chunk header 8: 46 in total. With the 40-byte
    // fmt body it is 12 + 48 + 8 = 68.
    const std::size_t header = ext ? 68 : 46;
    EXPECT_EQ(w.fmtSize, ext ? 40u : 18u);
    EXPECT_EQ(w.formatTag, ext ? 0xFFFE : 3);
    EXPECT_EQ(w.channels, n);
    EXPECT_EQ(w.sampleRate, static_cast<std::uint32_t>(p.rate));
    // The rate is cut to a whole number before the multiplication: 44100.9 at 8 channels gives 8 *
    // 44100 * 4 = 1411200, not the 1411228 that multiplying first would give.
    EXPECT_EQ(w.avgBytesPerSec, static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(p.rate) * 4u);
    EXPECT_EQ(w.blockAlign, n * 4);
    EXPECT_EQ(w.bitsPerSample, 32);
    EXPECT_EQ(w.extraSize, ext ? 22 : 0);
    if (ext) {
        EXPECT_EQ(w.validBits, 32);
        EXPECT_EQ(w.channelMask, 0x3Fu);
        EXPECT_EQ(w.subFormat, std::vector<std::uint8_t>(std::begin(kFloatSubFormat), std::end(kFloatSubFormat)));
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.bytes.data() + header - 8), 4), "data");
    EXPECT_EQ(w.dataOffset, header);
    EXPECT_EQ(w.dataSize, total * static_cast<std::uint64_t>(n) * 4u);
    EXPECT_EQ(w.bytes.size(), header + w.dataSize);
    // The RIFF size leaves out its own 8 bytes of tag and size field.
    EXPECT_EQ(w.riffSize, w.bytes.size() - 8);
    ASSERT_EQ(w.Frames(), total);
    EXPECT_TRUE(HoldsRamp(w, 0, 0, total));
}

// The chunk is 65536 frames, or half the ring when the ring holds less than two chunks.
INSTANTIATE_TEST_SUITE_P(ChannelCounts, WavFormatTest,
                         ::testing::Values(FormatCase{1, 44100.0f, 65536}, FormatCase{2, 48000.0f, 65536},
                                           FormatCase{5, 96000.0f, 52428}, FormatCase{6, 48000.0f, 43690},
                                           FormatCase{8, 44100.9f, 32768}, FormatCase{64, 192000.0f, 4096}));

// Samples are stored bit for bit (signalling NaNs, -0, denormals, infinities included), for
// more channels than one pass of the interleave takes and for blocks that cross the ring's end.
TEST_F(WavWriterTest, SamplesAreStoredBitForBitAcrossTheRingsEnd)
{
    constexpr std::uint32_t kSpecial[] = {0x7F800001u, 0xFFC12345u, 0x80000000u, 0x00000001u, 0x807FFFFFu,
                                          0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0x3F800000u, 0xBF800000u};
    // Computes the expected bits from the position alone, so writing and checking need no stored
    // copy. With n = 3, frame 4, channel 2: i = 14, divisible by 7, giving kSpecial[2], the
    // negative zero. The next sample, i = 15, gets 0x4000000F, an ordinary float just above 2.
    const auto bitsAt = [&](std::uint64_t k, int c, int n) {
        const std::uint64_t i = k * static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(c);
        // Every 7th sample special, the rest distinct values.
        return i % 7 == 0 ? kSpecial[(i / 7) % std::size(kSpecial)] : 0x40000000u + static_cast<std::uint32_t>(i);
    };
    for (const int n : {3, 70}) {
        SCOPED_TRACE(n);
        // More than the ring holds, so the write position is bound to pass the ring's end.
        const std::uint64_t total = RingCapacity(n) + 2345;
        const auto path = PathOf(u"bits.wav");
        {
            Writer writer(n, 48000.0f, path, WithoutThread());
            std::vector<std::vector<float>> block(static_cast<std::size_t>(n), std::vector<float>(1000));
            std::vector<float*> planar;
            for (auto& b : block)
                planar.push_back(b.data());
            for (std::uint64_t made = 0; made < total;) {
                const int frames = static_cast<int>(std::min<std::uint64_t>(1000, total - made));
                for (int c = 0; c < n; ++c)
                    for (int k = 0; k < frames; ++k) {
                        const std::uint32_t bits = bitsAt(made + static_cast<std::uint64_t>(k), c, n);
                        // Copies the bits instead of converting a value: passing a signalling NaN
                        // through a float operation may quiet it and change the very bits under
                        // test.
                        std::memcpy(&block[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)], &bits, 4);
                    }
                writer.PutAudio(planar.data(), 0, frames);
                made += static_cast<std::uint64_t>(frames);
                // Empties the ring of whole chunks after each block, so the next block finds room
                // and nothing is dropped.
                while (writer.RunWriterPassForTesting() != 0) {
                }
            }
            EXPECT_EQ(writer.GetDroppedFrameCount(), 0u);
        }
        const WavFile w = ReadWav(path);
        ASSERT_TRUE(w.valid) << w.error;
        ASSERT_EQ(w.Frames(), total);
        // Mismatches are counted and reported once, as a failure per sample could print hundreds
        // of thousands of messages.
        std::uint64_t wrong = 0;
        for (std::uint64_t k = 0; k < total; ++k)
            for (int c = 0; c < n; ++c) {
                std::uint32_t got;
                std::memcpy(&got, w.bytes.data() + w.dataOffset + (k * static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(c)) * 4, 4);
                // Compares integers, not floats: a NaN never equals itself, and -0 equals +0, so a
                // float comparison would fail good samples and pass bad ones.
                wrong += got != bitsAt(k, c, n) ? 1 : 0;
            }
        EXPECT_EQ(wrong, 0u);
    }
}

// With its thread the writer takes chunks while the producer runs: a producer that never gets more
// than the ring ahead loses nothing over five rings' worth of frames. Many channels need the
// smaller chunk here: with 65536-frame chunks and 8 or more channels the writer would never start.
class ThreadedWriterTest : public WavWriterTest, public ::testing::WithParamInterface<int> {};

TEST_P(ThreadedWriterTest, KeepsUpWithAPacedProducer)
{
    const int n = GetParam();
    const std::uint32_t cap = RingCapacity(n);
    const std::uint64_t total = 5ull * cap;
    // Must divide five rings exactly, because the loop puts whole blocks and the file is expected
    // to hold exactly total frames. At 64 channels: 5 * 8192 / 512 = 80 blocks.
    const int block = 512;
    const auto path = PathOf(u"threaded.wav");
    {
        Writer writer(n, 48000.0f, path);
        RampSource ramp(n, block);
        while (ramp.FramesMade() < total) {
            // Waits for room, counting frames: the writer wakes on its own. The bound only keeps a
            // writer that never takes a chunk from hanging the test.
            int naps = 0;
            // One slot of the ring stays free, so cap - 1 frames fit; at 64 channels this waits
            // while more than 7679 of 8191 are pending. Only this thread adds frames, so room once
            // seen cannot vanish before PutAudio.
            while (writer.GetPendingFrameCountForTesting() + block > cap - 1 && naps < 60000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++naps;
            }
            // Reached after at least 60 seconds of naps. The assertion returns from the test, and
            // the writer is still destroyed on the way out.
            ASSERT_LT(naps, 60000) << "the writer took nothing from a full ring";
            writer.PutAudio(ramp.Next(block), 0, block);
        }
        EXPECT_EQ(writer.GetDroppedFrameCount(), 0u);
    }
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    ASSERT_EQ(w.Frames(), total);
    EXPECT_TRUE(HoldsRamp(w, 0, 0, total));
}

// At 8 channels the ring is 65536 frames and holds at most 65535, so a 65536-frame chunk could
// never fill; 8 and 64 therefore depend on the half-ring chunk.
INSTANTIATE_TEST_SUITE_P(ChannelCounts, ThreadedWriterTest, ::testing::Values(2, 8, 64));

// Less than a ring in total: whatever the thread has taken when the writer ends, the final flush
// writes the rest in order.
TEST_F(WavWriterTest, ThreadAndFinalFlushTogetherWriteEveryFrameInOrder)
{
    const auto path = PathOf(u"flush.wav");
    // Below the 262143 frames that fit, so nothing is dropped even if the thread never gets to
    // run. At most three whole chunks, 196608 frames, can go out early, which leaves at least 3392
    // for the flush.
    const std::uint64_t total = 200000;
    {
        Writer writer(2, 48000.0f, path);
        RampSource ramp(2, 1000);
        while (ramp.FramesMade() < total)
            writer.PutAudio(ramp.Next(1000), 0, 1000);
        EXPECT_EQ(writer.GetDroppedFrameCount(), 0u);
    }
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    ASSERT_EQ(w.Frames(), total);
    EXPECT_TRUE(HoldsRamp(w, 0, 0, total));
}

// ---------------------------------------------------------------------------------------------
// Sizes.

struct EmptyCase {
    int channels;
    // Also the expected data offset, as the file consists of the header alone.
    std::size_t fileSize;
};

class EmptyWavTest : public WavWriterTest, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyWavTest, WriterDestroyedRightAfterCreationLeavesHeaderWithZeroSizes)
{
    const auto path = PathOf(u"empty.wav");
    { Writer writer(GetParam().channels, 48000.0f, path); }
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    EXPECT_EQ(w.bytes.size(), GetParam().fileSize);
    // A recording without frames leaves the RIFF size at 0, not at the 38 that the header bytes
    // alone would add up to. Once frames are written, those 38 bytes are counted.
    EXPECT_EQ(w.riffSize, 0u);
    EXPECT_EQ(w.dataSize, 0u);
    EXPECT_EQ(w.dataOffset, GetParam().fileSize);
}

INSTANTIATE_TEST_SUITE_P(ChannelCounts, EmptyWavTest,
                         ::testing::Values(EmptyCase{1, 46}, EmptyCase{2, 46}, EmptyCase{6, 68}, EmptyCase{8, 46}));

TEST_F(WavWriterTest, HundredFramesOfStereo)
{
    const auto path = PathOf(u"hundred.wav");
    {
        Writer writer(2, 48000.0f, path);
        EXPECT_TRUE(writer.IsOpen());
        RampSource ramp(2, 100);
        writer.PutAudio(ramp.Next(100), 0, 100);
    }
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    // The last four bytes of the 46-byte header are the data size: 100 frames * 2 channels * 4
    // bytes = 800.
    EXPECT_EQ(U32(w.bytes, 42), 800u);
    // The file is 46 + 800 = 846 bytes, less the 8 that the RIFF size leaves out.
    EXPECT_EQ(U32(w.bytes, 4), 838u);
    EXPECT_EQ(w.bytes.size(), 846u);
    EXPECT_EQ(w.blockAlign, 8);
    EXPECT_EQ(w.avgBytesPerSec, 384000u);
    EXPECT_TRUE(HoldsRamp(w, 0, 0, 100));
}

TEST_F(WavWriterTest, ReplacesAnExistingFile)
{
    const auto path = PathOf(u"old.wav");
    {
        std::FILE* f = zuncore::filesupport::File(path).OpenStdio("wb");
        ASSERT_NE(f, nullptr);
        // Longer than the new recording on purpose: a writer that did not truncate would leave
        // 5000 - 846 = 4154 old bytes at the end, and the size check would catch them.
        const std::vector<char> junk(5000, 'x');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    {
        Writer writer(2, 44100.0f, path);
        RampSource ramp(2, 100);
        writer.PutAudio(ramp.Next(100), 0, 100);
    }
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    EXPECT_EQ(w.bytes.size(), 846u);
    EXPECT_TRUE(HoldsRamp(w, 0, 0, 100));
}

// Windows names are UTF-16 throughout; outside the BMP too.
TEST_F(WavWriterTest, RecordsUnderANonAsciiName)
{
    // The last character before the extension lies outside the BMP and takes a surrogate pair, so
    // a conversion that treats each UTF-16 unit as one character would produce another name.
    const std::u16string name = u"Aufnahme-\u00FC\u20AC-\u65E5\U0001F3B5.wav";
    const auto path = PathOf(name);
    {
        Writer writer(2, 48000.0f, path);
        RampSource ramp(2, 100);
        writer.PutAudio(ramp.Next(100), 0, 100);
    }
    EXPECT_TRUE(fs::exists(FsPath(name)));
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    EXPECT_EQ(w.Frames(), 100u);
}

// ---------------------------------------------------------------------------------------------
// Overruns: frames that find no room are dropped and counted, never written over untaken ones.

TEST_F(WavWriterTest, OverrunDropsTheNewestFramesAndKeepsTheUntakenOnes)
{
    const auto path = PathOf(u"overrun.wav");
    const std::uint32_t cap = RingCapacity(2); // 262144; 262143 frames fit
    {
        Writer writer(2, 48000.0f, path, WithoutThread());
        RampSource ramp(2, 300000);
        writer.PutAudio(ramp.Next(300000), 0, 300000);
        EXPECT_EQ(writer.GetPendingFrameCountForTesting(), cap - 1);
        // 300000 - 262143 = 37857 frames dropped by the first block.
        EXPECT_EQ(writer.GetDroppedFrameCount(), 300000u - (cap - 1));

        // The pass frees 65536 places, leaving 196607 frames pending.
        EXPECT_EQ(writer.RunWriterPassForTesting(), 65536u);
        writer.PutAudio(ramp.Next(70000), 0, 70000); // ramp frames 300000..369999; 65536 fit
        EXPECT_EQ(writer.GetPendingFrameCountForTesting(), cap - 1);
        // The second block loses 70000 - 65536 = 4464 more, which makes 42321.
        EXPECT_EQ(writer.GetDroppedFrameCount(), 300000u - (cap - 1) + 70000u - 65536u);

        // The ring is full again, so even a single frame is dropped, and the total becomes 42322.
        writer.PutAudio(ramp.Next(1), 0, 1);
        EXPECT_EQ(writer.GetDroppedFrameCount(), 42322u);
    }
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    ASSERT_EQ(w.Frames(), (cap - 1) + 65536u);
    EXPECT_TRUE(HoldsRamp(w, 0, 0, cap - 1));
    // The gap shows in the file as a jump: file frame 262143 holds ramp frame 300000, since the
    // end of the first block was lost.
    EXPECT_TRUE(HoldsRamp(w, cap - 1, 300000, 65536));

    const auto lines = LinesWith("42322 frames dropped");
    // Exactly one line for three separate overruns: the count is reported as a total, not per
    // block.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].front(), '<');
    // Searches instead of comparing the whole line, as the text inside the first pair of angle
    // brackets is not fixed here.
    EXPECT_NE(lines[0].find("> <zunaudiodevice> <6> AudioFileWriter: 42322 frames dropped"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "\r\n");
}

TEST_F(WavWriterTest, NoDropNoDropLine)
{
    { Writer writer(2, 48000.0f, PathOf(u"quiet.wav")); }
    EXPECT_TRUE(LinesWith("dropped").empty());
}

// A single block longer than the free ring (legal for the caller: 8192 frames at 64 channels
// against a ring of 8192) is clamped to the room; the rest is counted.
struct ClampCase {
    int channels;
    int frames;
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.frames << " frames of " << c.channels << " channels"; }

class ClampTest : public WavWriterTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(ClampTest, BlockLongerThanTheRingIsClampedAndCounted)
{
    const ClampCase p = GetParam();
    // For 64 channels 8191 frames fit, so a block of 8192 loses exactly one.
    const std::uint32_t fit = RingCapacity(p.channels) - 1;
    const auto path = PathOf(u"clamp.wav");
    {
        Writer writer(p.channels, 48000.0f, path);
        RampSource ramp(p.channels, p.frames);
        writer.PutAudio(ramp.Next(p.frames), 0, p.frames);
        // Holds with the thread running too: the ring is empty when the only block arrives, so
        // exactly fit frames go in.
        EXPECT_EQ(writer.GetDroppedFrameCount(), static_cast<std::uint64_t>(p.frames) - fit);
    }
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    ASSERT_EQ(w.Frames(), fit);
    EXPECT_TRUE(HoldsRamp(w, 0, 0, fit));
}

INSTANTIATE_TEST_SUITE_P(Blocks, ClampTest,
                         ::testing::Values(ClampCase{64, 8192}, ClampCase{1, 600000}, ClampCase{6, 100000}));

// ---------------------------------------------------------------------------------------------
// The 32-bit size limit (lowered through the test option): no chunk and no final flush passes it.

struct LimitCase {
    std::uint64_t limitBytes;
    // Must leave no more than a ring's worth after the passes, or frames would be dropped before
    // the end and the check inside the writer's scope would fail.
    std::uint64_t total;          // stereo frames put
    std::size_t passes;           // writer passes that write
    std::uint64_t framesInFile;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << "limit " << c.limitBytes << " bytes"; }

class SizeLimitTest : public WavWriterTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SizeLimitTest, WritingStopsAtTheLimit)
{
    const LimitCase p = GetParam();
    const auto path = PathOf(u"limit.wav");
    Writer::TestingOptions options = WithoutThread();
    options.dataByteLimit = p.limitBytes;
    std::vector<std::uint32_t> passes;
    {
        Writer writer(2, 48000.0f, path, options);
        RampSource ramp(2, 4096);
        FeedWithPasses(writer, ramp, p.total, 4096, &passes);
        EXPECT_EQ(writer.GetDroppedFrameCount(), 0u) << "nothing lost before the end";
    }
    EXPECT_EQ(passes.size(), p.passes);
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    EXPECT_EQ(w.dataSize, p.framesInFile * 8);
    EXPECT_EQ(w.riffSize, p.framesInFile * 8 + 38);
    EXPECT_EQ(w.bytes.size(), 46 + p.framesInFile * 8);
    EXPECT_TRUE(HoldsRamp(w, 0, 0, p.framesInFile));
    // What the limit keeps out of the file is counted as dropped when the writer ends: 250000 -
    // 100000 = 150000 frames in the first case.
    EXPECT_EQ(LinesWith(std::to_string(p.total - p.framesInFile) + " frames dropped").size(), 1u);
}

// A stereo frame is 8 bytes. In the first case 800007 bytes hold 100000 whole frames, and the 7
// spare bytes must stay unused. One chunk is 524288 bytes and two are 1048576, too many, so the
// flush adds the remaining 34464 frames. In the second case a third chunk is waiting among the
// 200000 frames, but the limit is already reached.
INSTANTIATE_TEST_SUITE_P(Limits, SizeLimitTest,
                         ::testing::Values(
                             // the second chunk would pass the limit; the flush fills up to it
                             LimitCase{100000 * 8 + 7, 250000, 1, 100000},
                             // exactly two chunks fit; the flush adds nothing
                             LimitCase{131072 * 8, 200000, 2, 131072}));

// ---------------------------------------------------------------------------------------------
// Inert writers and ignored calls.

struct InertCase {
    const char* what;
    int channels;
    float rate;
};

void PrintTo(const InertCase& c, std::ostream* os) { *os << c.what; }

class InertFormatTest : public WavWriterTest, public ::testing::WithParamInterface<InertCase> {};

TEST_P(InertFormatTest, NoFileAndPutAudioDoesNothing)
{
    const InertCase p = GetParam();
    const auto path = PathOf(u"inert.wav");
    {
        Writer writer(p.channels, p.rate, path);
        EXPECT_FALSE(writer.IsOpen());
        float sample = 0.5f;
        // One entry only, though some cases have more channels: an inert writer must return before
        // it reads the channel pointers.
        float* planar[1] = {&sample};
        writer.PutAudio(planar, 0, 1);
        // An inert writer ignores frames instead of dropping them, so its drop count stays 0.
        EXPECT_EQ(writer.GetDroppedFrameCount(), 0u);
        EXPECT_EQ(writer.GetPendingFrameCountForTesting(), 0u);
        EXPECT_EQ(writer.RunWriterPassForTesting(), 0u);
    }
    EXPECT_FALSE(fs::exists(FsPath(u"inert.wav")));
    EXPECT_EQ(LinesWith("do not fit a WAV file").size(), 1u);
}

// Several cases sit just past a field's range: 16384 channels * 4 bytes = 65536, one more than 16
// bits hold; 1073741824 * 4 = 4294967296, one more than 32 bits hold. A rate of 0.5 would be
// stored as 0.
INSTANTIATE_TEST_SUITE_P(
    Formats, InertFormatTest,
    ::testing::Values(InertCase{"no channels", 0, 48000.0f}, InertCase{"negative channels", -2, 48000.0f},
                      InertCase{"block align beyond 16 bits", 16384, 48000.0f},
                      InertCase{"INT_MAX channels", INT_MAX, 48000.0f},
                      InertCase{"NaN rate", 2, std::numeric_limits<float>::quiet_NaN()},
                      InertCase{"negative rate", 2, -48000.0f}, InertCase{"zero rate", 2, 0.0f},
                      InertCase{"rate below 1 Hz", 2, 0.5f},
                      InertCase{"infinite rate", 2, std::numeric_limits<float>::infinity()},
                      InertCase{"rate beyond 32 bits", 1, 5.0e9f},
                      InertCase{"byte rate beyond 32 bits", 1, 1073741824.0f},
                      InertCase{"byte rate of 4 channels beyond 32 bits", 4, 3.0e8f}),
    [](const ::testing::TestParamInfo<InertCase>& info) {
        // Builds the test name from the description, as GoogleTest accepts no spaces or
        // punctuation there: "zero rate" becomes "zero_rate". Descriptions must still differ after
        // this, since names have to be unique. The cast is needed because isalnum is undefined for
        // negative char values.
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// The largest formats that still fit: 16383 channels (block align 65532) and a byte rate of
// 4294967040.
TEST_F(WavWriterTest, LargestFormatsStillRecord)
{
    {
        const auto path = PathOf(u"wide.wav");
        {
            Writer writer(16383, 1.0f, path, WithoutThread());
            RampSource ramp(16383, 40);
            writer.PutAudio(ramp.Next(40), 0, 40); // the ring holds 32 frames: 31 fit
            EXPECT_EQ(writer.GetDroppedFrameCount(), 9u);
            // Half of the 32-frame ring; the other 15 frames are left to the final flush.
            EXPECT_EQ(writer.RunWriterPassForTesting(), 16u);
        }
        const WavFile w = ReadWav(path);
        ASSERT_TRUE(w.valid) << w.error;
        EXPECT_EQ(w.channels, 16383);
        EXPECT_EQ(w.blockAlign, 65532);
        ASSERT_EQ(w.Frames(), 31u);
        EXPECT_TRUE(HoldsRamp(w, 0, 0, 31));
    }
    {
        const auto path = PathOf(u"fast.wav");
        { Writer writer(1, 1073741760.0f, path); }
        // 1073741760 is the largest float below 1073741824, the rate rejected above, so the two
        // cases meet at the boundary with no float between them. No frames are needed, as only the
        // header fields are checked.
        const WavFile w = ReadWav(path);
        ASSERT_TRUE(w.valid) << w.error;
        EXPECT_EQ(w.sampleRate, 1073741760u);
        EXPECT_EQ(w.avgBytesPerSec, 4294967040u);
    }
}

TEST_F(WavWriterTest, MissingDirectoryCreatesNothing)
{
    // Two levels are missing, and the check on the upper one shows that the writer creates no
    // parent directories.
    const auto path = PathOf(u"missing/sub/capture.wav");
    {
        Writer writer(2, 48000.0f, path);
        EXPECT_FALSE(writer.IsOpen());
        RampSource ramp(2, 100);
        writer.PutAudio(ramp.Next(100), 0, 100);
        EXPECT_EQ(writer.GetDroppedFrameCount(), 0u);
        EXPECT_EQ(writer.GetPendingFrameCountForTesting(), 0u);
    }
    EXPECT_FALSE(fs::exists(FsPath(u"missing")));
    EXPECT_EQ(LinesWith("the directory does not exist").size(), 1u);
}

// The path names a directory: the file cannot be created.
TEST_F(WavWriterTest, UncreatableFileCreatesNothing)
{
    fs::create_directory(FsPath(u"taken.wav"));
    const auto path = PathOf(u"taken.wav");
    {
        Writer writer(2, 48000.0f, path);
        EXPECT_FALSE(writer.IsOpen());
        RampSource ramp(2, 100);
        writer.PutAudio(ramp.Next(100), 0, 100);
        EXPECT_EQ(writer.GetPendingFrameCountForTesting(), 0u);
    }
    EXPECT_TRUE(fs::is_directory(FsPath(u"taken.wav")));
    EXPECT_EQ(LinesWith("the file cannot be created").size(), 1u);
    // Makes sure the recording was not placed inside the directory under the same name either.
    EXPECT_FALSE(fs::exists(FsPath(u"taken.wav") / "taken.wav"));
}

// What lies at the path and is not a regular file stays as it is, and nothing is recorded: a FIFO,
// a symbolic link (its target too) and, when the test may make one, a character device node made
// here as /dev/null is made.
TEST_F(WavWriterTest, APathThatIsNoRegularFileIsLeftAsItIsAndNothingIsRecorded)
{
#ifdef _WIN32
    GTEST_SKIP() << "FIFOs, symbolic links and device nodes are made with POSIX calls here";
#else
    // Filled with known text so that writing through the link can be noticed afterwards.
    const fs::path target = FsPath(u"target.wav");
    {
        std::FILE* f = std::fopen(target.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("keep", f);
        std::fclose(f);
    }
    struct Case {
        const char16_t* name;
        fs::file_type type;
        const char* what;
    };
    std::vector<Case> cases = {{u"fifo.wav", fs::file_type::fifo, "a FIFO"},
                               {u"link.wav", fs::file_type::symlink, "a symbolic link"}};
    // Nothing reads from this FIFO, and opening a FIFO for writing normally blocks until a reader
    // comes, so a writer that opened first and checked later could hang here.
    ASSERT_EQ(::mkfifo(FsPath(u"fifo.wav").c_str(), 0600), 0);
    fs::create_symlink(target, FsPath(u"link.wav"));
    // Making a device node normally takes root, so this case joins the list only then.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod(FsPath(u"null.wav").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        cases.push_back({u"null.wav", fs::file_type::character, "a character device"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Writer writer(2, 48000.0f, PathOf(c.name));
            EXPECT_FALSE(writer.IsOpen());
            RampSource ramp(2, 100);
            writer.PutAudio(ramp.Next(100), 0, 100);
            EXPECT_EQ(writer.GetPendingFrameCountForTesting(), 0u);
        }
        // symlink_status looks at the link itself; status would follow it and report the regular
        // file behind it.
        EXPECT_EQ(fs::symlink_status(FsPath(c.name)).type(), c.type) << "the path was replaced";
    }
    // One line per case, two or three depending on the user, so the expected number comes from the
    // list.
    EXPECT_EQ(LinesWith("it is not a regular file").size(), cases.size());
    std::FILE* f = std::fopen(target.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the text, so appended bytes would raise the read count above 4, and zeroed, so
    // the four bytes read form a terminated string.
    char kept[8] = {};
    EXPECT_EQ(std::fread(kept, 1, sizeof kept, f), 4u);
    std::fclose(f);
    EXPECT_STREQ(kept, "keep") << "the link's target is untouched";
    // Comes last so that the checks above have already run; the missing device case then shows as
    // skipped, and an earlier failure still counts as a failure.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the device node needs root; the FIFO and the link were checked";
#endif
}

TEST_F(WavWriterTest, NullPointersAndNegativeCountsAreIgnored)
{
    const auto path = PathOf(u"ignored.wav");
    {
        Writer writer(2, 48000.0f, path, WithoutThread());
        // A separate source, so that the ignored calls use up no ramp frames and the file is still
        // expected to begin at ramp frame 0.
        RampSource junk(2, 50);
        float** planar = junk.Next(50);
        writer.PutAudio(nullptr, 0, 50);
        // The first channel is usable and the second is not: the whole block must be refused, not
        // recorded for one channel.
        float* oneMissing[2] = {planar[0], nullptr};
        writer.PutAudio(oneMissing, 0, 50);
        writer.PutAudio(planar, 0, -5);
        // INT_MIN has no positive counterpart in an int, so it would expose code that negates the
        // count or converts it to unsigned.
        writer.PutAudio(planar, 0, INT_MIN);
        writer.PutAudio(planar, 0, 0);
        EXPECT_EQ(writer.GetPendingFrameCountForTesting(), 0u);
        EXPECT_EQ(writer.GetDroppedFrameCount(), 0u);

        // A good block after the ignored ones shows that they left the writer usable; its 10
        // frames must be all the file holds.
        RampSource ramp(2, 10);
        writer.PutAudio(ramp.Next(10), 0, 10);
    }
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.valid) << w.error;
    ASSERT_EQ(w.Frames(), 10u);
    EXPECT_TRUE(HoldsRamp(w, 0, 0, 10));
}

} // namespace
