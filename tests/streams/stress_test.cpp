// One writer thread and one reader thread on one ring, carrying a counting ramp. Bounded by frame
// counts: the writer stops after kFrames frames, the reader when it has seen them (or, in
// overwrite mode, when the writer is done and the ring is empty).
#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

using namespace zunaudiodevice;

namespace {

// Values stay exact in float below 2^24.
constexpr std::uint32_t kFrames = 3000000;

// Linear congruential generator that relies on unsigned wraparound modulo 2^32. Next drops the low
// 8 bits because they repeat with short periods. limit must not be 0. Fixed seeds repeat the same
// sequence of sizes on each run, though the interleaving of the threads still varies.
struct Lcg {
    std::uint32_t state;
    std::uint32_t Next(std::uint32_t limit) // 1 .. limit
    {
        state = state * 1664525u + 1013904223u;
        return 1 + (state >> 8) % limit;
    }
};

} // namespace

// maxWrite and maxRead bound the random size of a single call. With useRegions, both threads
// alternate between direct access to ring memory and the copying calls.
struct StressCase {
    int ringSize;
    std::uint32_t maxWrite;
    std::uint32_t maxRead;
    bool useRegions;
};

void PrintTo(const StressCase& c, std::ostream* os)
{
    *os << "ring " << c.ringSize << " write " << c.maxWrite << " read " << c.maxRead << (c.useRegions ? " regions" : "");
}


class RingStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(RingStress, NormalModeLosesDuplicatesAndReordersNothing)
{
    const StressCase c = GetParam();
    AudioDevicePhysicalStreamPtr stream(new AudioDevicePhysicalStream());
    stream->Init(false, c.ringSize, 0);
    std::atomic<bool> writerFailed{false};
    std::atomic<bool> readerStopped{false};

    std::thread writer([&] {
        Lcg lcg{12345};
        std::vector<float> block(c.maxWrite);
        std::uint32_t next = 0;
        int round = 0;
        // readerStopped ends the loop when the reader gives up early; otherwise the writer would
        // wait on a full ring forever and the join would hang.
        while (next < kFrames && !readerStopped.load()) {
            const std::uint32_t writable = std::uint32_t(stream->GetWritableFrames());
            // Only this thread adds frames, so the room seen here cannot shrink before the write.
            // The other two values are at least 1, so n is 0 only when the ring is full.
            std::uint32_t n = std::min({lcg.Next(c.maxWrite), writable, kFrames - next});
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            // Odd rounds fill the regions and even rounds call Write, so both ways of advancing
            // the write index are mixed on one stream.
            if (c.useRegions && (++round & 1)) {
                RingRegions regions;
                stream->GetWriteRegions(regions, int(n));
                // The room was checked above, so the two pieces must add up to n. The second piece
                // holds what continues past the wrap.
                if (regions.firstFrames + regions.secondFrames != std::int64_t(n)) {
                    writerFailed.store(true);
                    return;
                }
                for (std::int64_t i = 0; i < regions.firstFrames; ++i)
                    regions.first[i] = float(next + std::uint32_t(i));
                for (std::int64_t i = 0; i < regions.secondFrames; ++i)
                    regions.second[i] = float(next + std::uint32_t(regions.firstFrames + i));
                // Advancing publishes the frames to the reader, so it must come after both pieces
                // are filled.
                stream->AdvanceWriteIndex(n);
            } else {
                for (std::uint32_t i = 0; i < n; ++i)
                    block[i] = float(next + i);
                stream->Write(block.data(), 1, int(n));
            }
            next += n;
        }
    });

    Lcg lcg{777};
    std::vector<float> block(c.maxRead);
    // The next ramp value due. Comparing each frame with it reveals a lost, repeated or swapped
    // frame at once.
    std::uint32_t expected = 0;
    std::uint64_t mismatches = 0;
    int round = 0;
    while (expected < kFrames) {
        const std::uint32_t want = lcg.Next(c.maxRead);
        std::uint32_t got = 0;
        if (c.useRegions && (++round & 1)) {
            RingRegions regions;
            // got may be less than want, or 0 when the ring is empty.
            got = stream->GetReadRegions(regions, int(want));
            for (std::int64_t i = 0; i < regions.firstFrames; ++i)
                mismatches += regions.first[i] != float(expected + std::uint32_t(i));
            for (std::int64_t i = 0; i < regions.secondFrames; ++i)
                mismatches += regions.second[i] != float(expected + std::uint32_t(regions.firstFrames + i));
            // This hands the space back to the writer, so the comparisons have to be finished
            // first.
            stream->AdvanceReadIndex(got);
        } else {
            got = std::uint32_t(stream->ReadInterleavedFloat(block.data(), 1, int(want), false, true));
            for (std::uint32_t i = 0; i < got; ++i)
                mismatches += block[i] != float(expected + i);
        }
        if (got == 0)
            std::this_thread::yield();
        expected += got;
        // After a writer failure the missing frames would never arrive, and the loop would not end
        // by itself.
        if (mismatches != 0 || writerFailed.load())
            break;
    }
    // Must be set before the join, since the writer may still be waiting for room.
    readerStopped.store(true);
    writer.join();
    EXPECT_FALSE(writerFailed.load());
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(expected, kFrames);
    EXPECT_EQ(stream->GetReadableFrames(), 0u);
}

// The small rings, with calls of up to one frame less than the ring size, bring frequent wraps and
// full or empty states.
INSTANTIATE_TEST_SUITE_P(Shapes, RingStress,
                         ::testing::Values(StressCase{1024, 300, 400, false}, StressCase{64, 63, 63, false},
                                           StressCase{1024, 512, 257, true}, StressCase{4, 3, 3, true}));

struct OverwriteStressCase {
    int ringSize;
    std::uint32_t maxWrite;
    std::uint32_t maxRead;
    bool mix = false; // the reader mixes into silence (the other validated path)
};

void PrintTo(const OverwriteStressCase& c, std::ostream* os)
{
    *os << "ring " << c.ringSize << " write " << c.maxWrite << " read " << c.maxRead << (c.mix ? " mixed" : "");
}


// Unlike RingStress, the number of frames received is not fixed here, so the test checks their
// order and the final value.
class OverwriteStress : public ::testing::TestWithParam<OverwriteStressCase> {};

// The writer never waits: it overruns the reader and drops frames. Whatever the reader gets is
// strictly increasing (never a frame older than one it already got, never a torn frame), and
// it gets the last frame written.
TEST_P(OverwriteStress, NeverHandsOutAStaleFrame)
{
    const OverwriteStressCase c = GetParam();
    AudioDevicePhysicalStreamPtr stream(new AudioDevicePhysicalStream());
    stream->Init(true, c.ringSize, 0);
    std::atomic<bool> done{false};
    // Reader progress, so that the writer overruns it often but not always.
    std::atomic<std::uint32_t> readerRounds{0};

    std::thread writer([&] {
        Lcg lcg{4242};
        std::vector<float> block(c.maxWrite);
        std::uint32_t next = 0;
        std::uint32_t seen = 0;
        while (next < kFrames) {
            // No check for free room: in overwrite mode the writer goes on and old frames are
            // dropped.
            const std::uint32_t n = std::min(lcg.Next(c.maxWrite), kFrames - next);
            for (std::uint32_t i = 0; i < n; ++i)
                block[i] = float(next + i);
            stream->Write(block.data(), 1, int(n));
            next += n;
            // Now and then let the reader catch up a little.
            if ((next & 0x3FF) < n) {
                // Reached when this write passed a multiple of 1024: going from 1000 to 1100
                // leaves 76, which is below n = 100. The writer then waits for two more reader
                // rounds, but yields at most 1000 times, so a stalled reader cannot block it.
                const std::uint32_t target = seen + 2;
                for (int spin = 0; spin < 1000 && readerRounds.load(std::memory_order_relaxed) < target; ++spin)
                    std::this_thread::yield();
                seen = readerRounds.load(std::memory_order_relaxed);
            }
        }
        // Release pairs with the reader's acquire load: a reader that sees true also sees the
        // effects of the writes before it.
        done.store(true, std::memory_order_release);
    });

    Lcg lcg{99};
    std::vector<float> block(c.maxRead);
    // Starts below zero so that the first ramp value, 0, counts as an increase.
    double last = -1.0;
    std::uint64_t received = 0;
    std::uint64_t violations = 0;
    for (;;) {
        // Loaded before the ring is tested for emptiness. In the opposite order the writer could
        // add its last frames between the two steps, and the loop would end without them.
        const bool finished = done.load(std::memory_order_acquire);
        const std::uint32_t want = lcg.Next(c.maxRead);
        // Mixing adds to what the buffer holds, so it is cleared each round to make the sums equal
        // the ring's frames.
        if (c.mix)
            std::fill(block.begin(), block.end(), 0.0f);
        const int got = stream->ReadInterleavedFloat(block.data(), 1, int(want), c.mix, true);
        for (int i = 0; i < got; ++i) {
            const double v = block[std::size_t(i)];
            // A value counts as a violation when it does not increase, lies outside the ramp or is
            // not a whole number. The range tests come first so that the conversion to an integer
            // only sees values it can represent.
            violations += !(v > last) || v >= double(kFrames) || v != double(std::uint32_t(v));
            last = v > last ? v : last;
        }
        received += std::uint64_t(got);
        // Relaxed order is enough because the counter only paces the writer and no data depends on
        // it.
        readerRounds.fetch_add(1, std::memory_order_relaxed);
        if (finished && stream->GetReadableFrames() == 0)
            break;
        if (violations != 0)
            break;
    }
    writer.join();
    EXPECT_EQ(violations, 0u);
    EXPECT_GT(received, 0u);
    // Dropping may only hit older frames, so the newest, 2999999, must still arrive.
    EXPECT_EQ(last, double(kFrames - 1));
}

// Reads may ask for up to one frame less than the ring size. The last case repeats the first shape
// through the mixing path.
INSTANTIATE_TEST_SUITE_P(Shapes, OverwriteStress,
                         ::testing::Values(OverwriteStressCase{512, 200, 511}, OverwriteStressCase{64, 60, 63},
                                           OverwriteStressCase{1024, 700, 1023},
                                           OverwriteStressCase{512, 200, 511, true}));
