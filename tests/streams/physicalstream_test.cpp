// Ring arithmetic, reads and writes, regions and the sample converters of AudioDevicePhysicalStream.
#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

using namespace zunaudiodevice;

namespace {

AudioDevicePhysicalStreamPtr MakeStream(bool overwrite, int requestedSize, int bits = 0)
{
    AudioDevicePhysicalStreamPtr stream(new AudioDevicePhysicalStream());
    stream->Init(overwrite, requestedSize, bits);
    return stream;
}

// Each value doubles as a frame number: frame i holds first + i. Whole numbers of this size are
// exact in a float, so a lost, repeated or misplaced frame shows up in a plain equality check.
std::vector<float> Ramp(float first, int count)
{
    std::vector<float> v(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        v[std::size_t(i)] = first + float(i);
    return v;
}

// Write reports no count, so a test that offers more frames than fit learns what was stored from
// GetReadableFrames or from reading back.
void WriteRamp(AudioDevicePhysicalStream& stream, float first, int count)
{
    const std::vector<float> v = Ramp(first, count);
    stream.Write(v.data(), 1, count);
}

// Returns just the frames the ring really held. A short read fills the rest of its buffer with
// silence, and the resize to the returned count cuts that off, so callers may ask for more than
// they expect and compare whole vectors. With consume false the frames stay in the ring.
std::vector<float> ReadAll(AudioDevicePhysicalStream& stream, int frames, bool consume = true)
{
    std::vector<float> v(static_cast<std::size_t>(frames), -99.0f);
    const int got = stream.ReadInterleavedFloat(v.data(), 1, frames, false, consume);
    v.resize(std::size_t(got));
    return v;
}

} // namespace

// A size asked for and the number of slots the ring must then have. The usable capacity is size -
// 1.
struct SizeCase {
    int requested;
    int size;
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << "requested " << c.requested;
}


class PhysicalStreamSize : public ::testing::TestWithParam<SizeCase> {};

// One slot stays free because equal read and write indices mean an empty ring; if all slots could
// be filled, a full ring would look the same. A requested size that is already a power of two
// therefore holds one frame less than was asked for.
TEST_P(PhysicalStreamSize, RoundsUpToAPowerOfTwoAndKeepsOneSlotFree)
{
    const SizeCase c = GetParam();
    for (bool overwrite : {false, true}) {
        AudioDevicePhysicalStreamPtr stream = MakeStream(overwrite, c.requested);
        EXPECT_EQ(stream->GetSize(), c.size);
        // The size asked for is reported as it was given, even -5, and not as the rounded or
        // raised value.
        EXPECT_EQ(stream->GetRequestedSize(), c.requested);
        EXPECT_EQ(stream->GetReadableFrames(), 0u);
        EXPECT_EQ(stream->GetWritableFrames(), c.size - 1);

        // Writing more than fits leaves capacity frames: the first ones without overwrite, the
        // newest ones with it.
        WriteRamp(*stream, 0.0f, c.size + 5);
        EXPECT_EQ(stream->GetReadableFrames(), std::uint32_t(c.size - 1));
        EXPECT_EQ(stream->GetWritableFrames(), 0);
        const std::vector<float> got = ReadAll(*stream, c.size + 5);
        ASSERT_EQ(got.size(), std::size_t(c.size - 1));
        // The write carries frames 0 to size + 4. The newest size - 1 of them start at (size + 5)
        // - (size - 1) = 6, whatever the size is; without overwrite the oldest are kept, from 0.
        const float first = overwrite ? 6.0f : 0.0f;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], first + float(i)) << "frame " << i;
        EXPECT_EQ(stream->GetReadableFrames(), 0u);
        EXPECT_EQ(stream->GetWritableFrames(), c.size - 1);
    }
}

// Requests below 1 are raised to a ring of one slot, which has capacity 0, so the loop over the
// frames read has nothing to compare there.
INSTANTIATE_TEST_SUITE_P(Sizes, PhysicalStreamSize,
                         ::testing::Values(SizeCase{-5, 1}, SizeCase{0, 1}, SizeCase{1, 1}, SizeCase{2, 2},
                                           SizeCase{3, 4}, SizeCase{1000, 1024}, SizeCase{1024, 1024},
                                           SizeCase{1025, 2048}));

TEST(PhysicalStream, CapacityZeroReadsSilence)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(true, 1);
    WriteRamp(*stream, 1.0f, 4);
    float out[4] = {5, 5, 5, 5};
    // Mixing would normally add to the destination, but with no frame to add the buffer is set to
    // silence: the fives must turn to 0 rather than stay.
    EXPECT_EQ(stream->ReadInterleavedFloat(out, 1, 4, true, true), 0);
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
    RingRegions regions;
    EXPECT_EQ(stream->GetReadRegions(regions, 4), 0u);
    // Even an overwriting ring has no slot to offer here: dropping old frames cannot make room
    // when the capacity is 0.
    stream->GetWriteRegions(regions, 4);
    EXPECT_EQ(regions.firstFrames + regions.secondFrames, 0);
}

TEST(PhysicalStream, UninitializedStreamIsInert)
{
    // Built without Init, so there is no ring behind it. Writes store nothing, and the writable
    // count is 0 and not the -1 that size - 1 would give for a size of 0.
    AudioDevicePhysicalStream stream;
    float in[3] = {1, 2, 3};
    stream.Write(in, 1, 3);
    EXPECT_EQ(stream.GetReadableFrames(), 0u);
    EXPECT_EQ(stream.GetWritableFrames(), 0);
    float out[3] = {7, 7, 7};
    // A read returns 0 frames but still silences the caller's buffer, so an output callback that
    // runs before Init does not play leftovers.
    EXPECT_EQ(stream.ReadInterleavedFloat(out, 1, 3, false, true), 0);
    EXPECT_EQ(out[0], 0.0f);
    RingRegions regions;
    EXPECT_EQ(stream.GetReadRegions(regions, 3), 0u);
    // Advancing must not move an index either; otherwise the stream would report readable frames
    // that do not exist.
    stream.AdvanceReadIndex(3);
    stream.AdvanceWriteIndex(3);
    EXPECT_EQ(stream.GetReadableFrames(), 0u);
}

TEST(PhysicalStream, FillingToCapacityLeavesOneFreeSlot)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 8);
    WriteRamp(*stream, 0.0f, 5);
    ASSERT_EQ(ReadAll(*stream, 5).size(), 5u); // r = w = 5: the next fill wraps
    // The seven frames go to slots 5, 6, 7 and 0 to 3, which leaves the write index at 4, one slot
    // behind the read index at 5. That gap is what tells this full ring from an empty one.
    WriteRamp(*stream, 10.0f, 7);
    EXPECT_EQ(stream->GetReadableFrames(), 7u);
    EXPECT_EQ(stream->GetWritableFrames(), 0);
    WriteRamp(*stream, 50.0f, 1); // no room: nothing changes
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(10.0f, 7));
}

TEST(PhysicalStream, ReadAcrossTheWrapWithDestinationStride)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 8);
    WriteRamp(*stream, 0.0f, 6);
    ASSERT_EQ(ReadAll(*stream, 6).size(), 6u); // r = size - 2
    // Starting at slot 6 of 8, the five frames split into two at the end of the ring and three at
    // its start, which is the split the regions below must show.
    WriteRamp(*stream, 100.0f, 5);

    RingRegions regions;
    // Taking the regions does not consume anything: the read further down still gets the same five
    // frames.
    EXPECT_EQ(stream->GetReadRegions(regions, 5), 5u);
    EXPECT_EQ(regions.firstFrames, 2);
    EXPECT_EQ(regions.secondFrames, 3);
    EXPECT_EQ(regions.first[0], 100.0f);
    EXPECT_EQ(regions.first[1], 101.0f);
    EXPECT_EQ(regions.second[0], 102.0f);
    EXPECT_EQ(regions.second[2], 104.0f);

    // The destination stride of 2 places frame i at out[2 * i]. The -7 fill shows that the samples
    // in between, such as those of another channel, are left alone on both sides of the wrap.
    std::vector<float> out(10, -7.0f);
    EXPECT_EQ(stream->ReadInterleavedFloat(out.data(), 2, 5, false, true), 5);
    const std::vector<float> expected = {100, -7, 101, -7, 102, -7, 103, -7, 104, -7};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(stream->GetReadableFrames(), 0u);
}

TEST(PhysicalStream, ShortReadFillsSilenceAlsoWhenMixing)
{
    for (bool mix : {false, true}) {
        AudioDevicePhysicalStreamPtr stream = MakeStream(false, 16);
        WriteRamp(*stream, 1.0f, 3);
        std::vector<float> out(8, 0.25f);
        // Three frames are there for eight asked. The remaining five are set to 0 even in a mixing
        // read, so the 0.25 already in the buffer is lost there and not kept as background.
        EXPECT_EQ(stream->ReadInterleavedFloat(out.data(), 1, 8, mix, true), 3);
        const float base = mix ? 0.25f : 0.0f;
        EXPECT_EQ(out[0], 1.0f + base);
        EXPECT_EQ(out[2], 3.0f + base);
        for (int i = 3; i < 8; ++i)
            EXPECT_EQ(out[std::size_t(i)], 0.0f) << "frame " << i << " mix " << mix;
    }
}

TEST(PhysicalStream, MixClampsTheSumToTheClipLevels)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 16, 16);
    const float level = 32767.0f / 32768.0f;
    EXPECT_EQ(stream->GetClipMaximum(), level);
    EXPECT_EQ(stream->GetClipMinimum(), -1.0f);
    // The clamp applies to the sum and not to the source. The first sum, 0.5 + 0.75 = 1.25, comes
    // down to the maximum, and -0.95 - 0.5 = -1.45 comes up to -1. The last, 2.0 - 1.5 = 0.5, is
    // in range; clamping the 2.0 first would have given about -0.5.
    const float in[4] = {0.5f, -0.25f, -0.95f, 2.0f};
    stream->Write(in, 1, 4);
    float out[4] = {0.75f, 0.25f, -0.5f, -1.5f};
    EXPECT_EQ(stream->ReadInterleavedFloat(out, 1, 4, true, true), 4);
    EXPECT_EQ(out[0], level);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], -1.0f);
    EXPECT_EQ(out[3], 0.5f);
}

TEST(PhysicalStream, PeekLeavesTheFramesConsumeTakesThem)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 16);
    WriteRamp(*stream, 0.0f, 6);
    EXPECT_EQ(ReadAll(*stream, 4, false), Ramp(0.0f, 4));
    // The second peek must return the same frames as the first, since a peek leaves the read index
    // where it is.
    EXPECT_EQ(ReadAll(*stream, 4, false), Ramp(0.0f, 4));
    EXPECT_EQ(stream->GetReadableFrames(), 6u);
    EXPECT_EQ(ReadAll(*stream, 4, true), Ramp(0.0f, 4));
    EXPECT_EQ(stream->GetReadableFrames(), 2u);
    EXPECT_EQ(ReadAll(*stream, 4, true), Ramp(4.0f, 2));
}

TEST(PhysicalStream, WriteReadsTheSourceWithItsStride)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 16);
    const float interleaved[8] = {1, -1, 2, -2, 3, -3, 4, -4};
    // Starting one element in with a stride of 2 picks the second channel of a stereo buffer. The
    // last element read is index 1 + 3 * 2 = 7, the end of the array.
    stream->Write(interleaved + 1, 2, 4);
    EXPECT_EQ(ReadAll(*stream, 4), (std::vector<float>{-1, -2, -3, -4}));
}

// One write into an overwriting ring that already holds some frames, and what must be left
// afterwards.
struct DropCase {
    int prefill;   // frames in the ring (capacity 7) before the write
    int write;     // frames written
    int readable;  // frames readable afterwards
    float first;   // oldest frame left (frames count 0, 1, 2, ...)
};

void PrintTo(const DropCase& c, std::ostream* os)
{
    *os << "prefill " << c.prefill << " write " << c.write;
}


class OverwriteDrop : public ::testing::TestWithParam<DropCase> {};

// When a write does not fit, the ring gives up as many of the oldest frames as the write is long,
// not just the number it is short of. Readers may therefore find free room after an overwrite, and
// the readable count can fall below the capacity.
TEST_P(OverwriteDrop, DropsTheWholeCountOfTheWrite)
{
    const DropCase c = GetParam();
    AudioDevicePhysicalStreamPtr stream = MakeStream(true, 8);
    WriteRamp(*stream, 0.0f, c.prefill);
    // The second ramp continues the numbering of the first, so the frames run from 0 without a gap
    // and the first value left tells how many were dropped.
    WriteRamp(*stream, float(c.prefill), c.write);
    EXPECT_EQ(stream->GetReadableFrames(), std::uint32_t(c.readable));
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(c.first, c.readable));
}

// With 6 held and 2 written there is room for 1, yet 2 are dropped and 2 to 7 remain. With 5 held
// and 7 written the drop of 7 takes the five old frames and the first two new ones, leaving 7 to
// 11. Of 20 frames written at once, the newest seven, 13 to 19, remain.
INSTANTIATE_TEST_SUITE_P(Cases, OverwriteDrop,
                         ::testing::Values(DropCase{3, 4, 7, 0.0f},  // fits exactly: nothing dropped
                                           DropCase{6, 2, 6, 2.0f},  // one frame short: two dropped
                                           DropCase{7, 1, 7, 1.0f},  // full
                                           DropCase{5, 7, 5, 7.0f},  // drop beyond the old frames
                                           DropCase{0, 20, 7, 13.0f} // more than the capacity
                                           ));

TEST(PhysicalStreamRegions, WriteRegionsThenAdvanceWriteIndex)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 8);
    WriteRamp(*stream, 0.0f, 5);
    ASSERT_EQ(ReadAll(*stream, 5).size(), 5u);

    RingRegions regions;
    // With the write index at 5, six frames take slots 5 to 7 and then 0 to 2. A caller has to
    // fill both regions, the first one first, to keep the frames in order.
    stream->GetWriteRegions(regions, 6);
    ASSERT_EQ(regions.firstFrames, 3);
    ASSERT_EQ(regions.secondFrames, 3);
    for (int i = 0; i < 3; ++i) {
        regions.first[i] = float(20 + i);
        regions.second[i] = float(23 + i);
    }
    // Samples stored through the regions stay invisible to a reader until AdvanceWriteIndex
    // publishes them, so the advance has to come after the filling.
    EXPECT_EQ(stream->GetReadableFrames(), 0u);
    stream->AdvanceWriteIndex(6);
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(20.0f, 6));

    // Without overwrite a region never reaches past the room.
    stream->GetWriteRegions(regions, 100);
    EXPECT_EQ(regions.firstFrames + regions.secondFrames, 7);
}

TEST(PhysicalStreamRegions, ReadRegionsThenAdvanceReadIndex)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 8);
    WriteRamp(*stream, 0.0f, 6);
    ASSERT_EQ(ReadAll(*stream, 6).size(), 6u);
    WriteRamp(*stream, 30.0f, 4);

    RingRegions regions;
    // The count asked for is cut to the four frames held. They start at slot 6, so two lie before
    // the wrap and two after it.
    EXPECT_EQ(stream->GetReadRegions(regions, 10), 4u);
    EXPECT_EQ(regions.firstFrames, 2);
    EXPECT_EQ(regions.secondFrames, 2);
    EXPECT_EQ(regions.second[1], 33.0f);
    // Fewer frames may be consumed than the regions offered: three of the four are taken here and
    // frame 33 is still readable.
    EXPECT_TRUE(stream->AdvanceReadIndex(3));
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(33.0f, 1));

    // An advance never passes the write index.
    WriteRamp(*stream, 40.0f, 2);
    // If the index went past the end of the data, the frames written next would be counted
    // wrongly; the ramp from 50 shows that the ring still works from a consistent empty state.
    stream->AdvanceReadIndex(100);
    EXPECT_EQ(stream->GetReadableFrames(), 0u);
    WriteRamp(*stream, 50.0f, 3);
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(50.0f, 3));
}

// A reader takes regions, a writer drops frames under it, and the reader then advances. The
// expected values tell where the read index ends up.
struct AdvanceCase {
    int regionFrames; // frames taken as read regions from a full ring (frames 0 .. 6)
    int dropWrite;    // frames a writer adds (dropping as many) before the advance
    float next;       // first frame readable after AdvanceReadIndex(regionFrames)
    int readable;
};

void PrintTo(const AdvanceCase& c, std::ostream* os)
{
    *os << "regions " << c.regionFrames << " drop " << c.dropWrite;
}


class AdvanceAfterDrop : public ::testing::TestWithParam<AdvanceCase> {};

// A drop between GetReadRegions and AdvanceReadIndex is never undone, and frames already taken
// through the regions are not handed out again.
TEST_P(AdvanceAfterDrop, KeepsTheDropAndSkipsWhatWasRead)
{
    const AdvanceCase c = GetParam();
    AudioDevicePhysicalStreamPtr stream = MakeStream(true, 8);
    WriteRamp(*stream, 0.0f, 7);
    RingRegions regions;
    ASSERT_EQ(stream->GetReadRegions(regions, c.regionFrames), std::uint32_t(c.regionFrames));
    WriteRamp(*stream, 7.0f, c.dropWrite);
    // The result is true when no drop came in between. It is false after a drop even if the reader
    // had gone further, so it tells that frames taken through the regions may have been
    // overwritten meanwhile.
    EXPECT_EQ(stream->AdvanceReadIndex(std::uint32_t(c.regionFrames)), c.dropWrite == 0);
    EXPECT_EQ(stream->GetReadableFrames(), std::uint32_t(c.readable));
    const std::vector<float> got = ReadAll(*stream, 8);
    ASSERT_EQ(got.size(), std::size_t(c.readable));
    EXPECT_EQ(got.front(), c.next);
    // The writer's ramp starts at 7, so the newest frame is 6 + dropWrite; it must survive
    // whichever side moved the read index.
    EXPECT_EQ(got.back(), float(6 + c.dropWrite));
}

// The read index ends at the later of the two positions. After 3 read and 4 dropped it stands at
// frame 4, leaving 4 to 10. After 6 read and 2 dropped it stands at frame 6, leaving 6 to 8.
// Adding both moves up instead would have skipped frames that nobody read.
INSTANTIATE_TEST_SUITE_P(Cases, AdvanceAfterDrop,
                         ::testing::Values(AdvanceCase{3, 0, 3.0f, 4},  // no drop: a plain advance
                                           AdvanceCase{3, 4, 4.0f, 7},  // the drop went further
                                           AdvanceCase{6, 2, 6.0f, 3},  // the reader went further
                                           AdvanceCase{4, 4, 4.0f, 7})); // both reached frame 4

TEST(PhysicalStreamRegions, OverwriteWriteRegionsDropBeforeTheyAreFilled)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(true, 8);
    WriteRamp(*stream, 0.0f, 7);
    RingRegions regions;
    // The full ring has its write index at slot 7, so the three slots are 7, 0 and 1: one frame in
    // the first region and two in the second.
    stream->GetWriteRegions(regions, 3);
    EXPECT_EQ(regions.firstFrames + regions.secondFrames, 3);
    // The oldest three frames are gone as soon as the regions are handed out.
    EXPECT_EQ(stream->GetReadableFrames(), 4u);
    float* slots[3] = {};
    // Maps frame i of the write to its slot: indices below firstFrames lie in the first region,
    // and the others are counted from the start of the second.
    for (int i = 0; i < 3; ++i)
        slots[i] = i < regions.firstFrames ? regions.first + i : regions.second + (i - regions.firstFrames);
    for (int i = 0; i < 3; ++i)
        *slots[i] = float(7 + i);
    stream->AdvanceWriteIndex(3);
    // Frames 3 to 6 survived the drop and 7 to 9 were added, so the ring is full again.
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(3.0f, 7));
}

TEST(PhysicalStream, ResetEmptiesTheRing)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 8);
    WriteRamp(*stream, 0.0f, 5);
    ReadAll(*stream, 2);
    // Three unread frames are discarded here. The fill that follows must find the whole capacity,
    // wherever the indices stood before.
    stream->Reset();
    EXPECT_EQ(stream->GetReadableFrames(), 0u);
    EXPECT_EQ(stream->GetWritableFrames(), 7);
    WriteRamp(*stream, 9.0f, 7);
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(9.0f, 7));
}

// A sample width with the levels it must lead to. The float results are compared exactly.
struct ClipLevelCase {
    int bits;
    float maximum;
    float minimum;
};

// A width of n bits gives a maximum of (2^(n-1) - 1) / 2^(n-1) and a minimum of -1: 8 bits give
// 127/128 and 1 bit gives 0/1 = 0. At 32 bits the quotient is too close to 1 for a float and
// rounds to 1.0. A width of zero or less means no clipping short of the float range.
TEST(PhysicalStream, ClipLevelsFollowTheSampleWidth)
{
    const float big = std::numeric_limits<float>::max();
    const ClipLevelCase cases[] = {
        {24, float(8388607) / float(8388608), -1.0f},
        {16, 32767.0f / 32768.0f, -1.0f},
        {8, 127.0f / 128.0f, -1.0f},
        {1, 0.0f, -1.0f},
        {32, 1.0f, -1.0f},
        {0, big, -big},
        {-3, big, -big},
    };
    for (const ClipLevelCase& c : cases) {
        AudioDevicePhysicalStreamPtr stream = MakeStream(false, 4, c.bits);
        EXPECT_EQ(stream->GetClipMaximum(), c.maximum) << "bits " << c.bits;
        EXPECT_EQ(stream->GetClipMinimum(), c.minimum) << "bits " << c.bits;
    }
    // Both numbers and their quotient are exact in a float, so the 24-bit maximum stays just below
    // 1.0 and does not round up to it.
    EXPECT_EQ(float(8388607) / float(8388608), 0.99999988f);
}

// One sample read as a 16-bit integer, plain or mixed into a value that is already in the
// destination.
struct Int16Case {
    int bits;
    float sample;
    std::int16_t mixedInto; // destination before a mixing read (ignored without mix)
    bool mix;
    std::int16_t expected;
};

void PrintTo(const Int16Case& c, std::ostream* os)
{
    *os << "bits " << c.bits << " sample " << c.sample << (c.mix ? " mixed into " : "");
    if (c.mix)
        *os << c.mixedInto;
}


class ReadInt16 : public ::testing::TestWithParam<Int16Case> {};

// +1.0 must saturate at 32767 on rings whose clip maximum is 1.0 or unbounded.
TEST_P(ReadInt16, ClampsTruncatesAndSaturates)
{
    const Int16Case c = GetParam();
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 4, c.bits);
    stream->Write(&c.sample, 1, 1);
    // The ring holds one frame and two are asked for, so the 77 must be replaced by silence in the
    // mixing cases as well.
    std::int16_t out[2] = {c.mixedInto, 77};
    EXPECT_EQ(stream->ReadInterleavedInt16(out, 1, 2, c.mix, true), 1);
    EXPECT_EQ(out[0], c.expected);
    EXPECT_EQ(out[1], 0);
}

// The clamped sample is multiplied by 32768 and cut toward zero: 0.7 gives 22937.6 and then 22937,
// and -0.7 gives -22937, not -22938. In a mix the destination is first scaled back, so 8192 counts
// as 0.25, and 0.25 + 0.25 = 0.5 gives 16384. A NaN comes out as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInt16,
    ::testing::Values(Int16Case{32, 1.0f, 0, false, 32767}, Int16Case{32, -1.0f, 0, false, -32768},
                      Int16Case{0, 1.0f, 0, false, 32767}, Int16Case{0, 3.0f, 0, false, 32767},
                      Int16Case{0, -3.0f, 0, false, -32768},
                      Int16Case{0, std::numeric_limits<float>::quiet_NaN(), 0, false, 0},
                      Int16Case{24, 1.0f, 0, false, 32767}, Int16Case{16, 1.0f, 0, false, 32767},
                      Int16Case{16, -2.0f, 0, false, -32768}, Int16Case{32, 0.5f, 0, false, 16384},
                      Int16Case{32, 0.7f, 0, false, 22937}, Int16Case{32, -0.7f, 0, false, -22937},
                      Int16Case{32, -0.00001f, 0, false, 0},
                      Int16Case{32, 0.75f, 16384, true, 32767},  // 1.25 clamps to 1.0, saturates
                      Int16Case{32, 0.25f, 8192, true, 16384},
                      Int16Case{32, -0.75f, -16384, true, -32768}));

TEST(SampleConverters, CopyStridedSamplesCopiesWordsBitForBit)
{
    // Two of the words are NaN patterns when seen as floats. A copy that treated the samples as
    // numbers could alter them, and a float comparison could not even confirm them, hence the
    // integer arrays.
    const std::uint32_t source[9] = {1, 2, 3, 0x7FC00001u, 5, 6, 0xFFFFFFFFu, 8, 9};
    std::uint32_t plain[9] = {};
    CopyStridedSamples(source, 1, plain, 9);
    EXPECT_EQ(std::memcmp(plain, source, sizeof(source)), 0);
    std::uint32_t strided[3] = {};
    // The stride applies to the source, which is read at 0, 3 and 6; the destination is packed.
    CopyStridedSamples(source, 3, strided, 3);
    EXPECT_EQ(strided[0], 1u);
    EXPECT_EQ(strided[1], 0x7FC00001u);
    EXPECT_EQ(strided[2], 0xFFFFFFFFu);
}

TEST(SampleConverters, ConvertFloatToFloatClampsAndMixesWithStride)
{
    // The levels lie between two floats: the nearest float to 0.5 + 1e-12 is 0.5 itself. The clamp
    // compares in double and then stores the level rounded to float, and the expected values are
    // rounded the same way.
    const double maximum = 0.5 + 1e-12;
    const double minimum = -0.25 - 1e-12;
    const float source[5] = {0.5f, 0.75f, -0.25f, -1.0f, 0.1f};
    float out[10];
    std::fill(std::begin(out), std::end(out), 9.0f);
    ConvertFloatToFloat(false, source, out, 2, 5, maximum, minimum);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[2], float(maximum));
    EXPECT_EQ(out[4], -0.25f);
    EXPECT_EQ(out[6], float(minimum));
    EXPECT_EQ(out[8], 0.1f);
    EXPECT_EQ(out[1], 9.0f);

    // A mix adds the source to what is there, so mixed[1] becomes -0.5 + 0.75 = 0.25. All the sums
    // stay within -1 and 1, so no clamp hides a wrong addition.
    float mixed[5] = {0.25f, -0.5f, 0.0f, 0.5f, 0.1f};
    ConvertFloatToFloat(true, source, mixed, 1, 5, 1.0, -1.0);
    EXPECT_EQ(mixed[0], 0.75f);
    EXPECT_EQ(mixed[1], 0.25f);
    EXPECT_EQ(mixed[2], -0.25f);
    EXPECT_EQ(mixed[3], -0.5f);
    EXPECT_EQ(mixed[4], 0.1f + 0.1f);
}

// A destination stride of 1 can be served by a faster loop than other strides, and both have to
// give equal results. A sine of amplitude 1.3 crosses both levels, so clamped and unclamped
// samples alternate over the 1000 frames.
TEST(SampleConverters, ContiguousAndStridedPathsAgree)
{
    std::vector<float> source(1000);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = float(std::sin(double(i) * 0.37) * 1.3);
    const int n = int(source.size());
    std::vector<float> flat(source.size(), 0.125f), strided(source.size() * 3, 0.125f);
    std::vector<std::int16_t> flat16(source.size(), 1000), strided16(source.size() * 3, 1000);
    // The buffers are not refilled between the passes: the mixing pass adds to the output of the
    // plain one, which is the same in both layouts.
    for (bool mix : {false, true}) {
        ConvertFloatToFloat(mix, source.data(), flat.data(), 1, n, 0.99999988, -1.0);
        ConvertFloatToFloat(mix, source.data(), strided.data(), 3, n, 0.99999988, -1.0);
        ConvertFloatToInt16(mix, source.data(), flat16.data(), 1, n, 1.0, -1.0);
        ConvertFloatToInt16(mix, source.data(), strided16.data(), 3, n, 1.0, -1.0);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(flat[std::size_t(i)], strided[std::size_t(i) * 3]) << i;
            ASSERT_EQ(flat16[std::size_t(i)], strided16[std::size_t(i) * 3]) << i;
            // Works out the 16-bit result on its own in double: clamp to -1 and 1, scale by 32768,
            // truncate, and cap at 32767, since 1.0 scales to 32768. It depends on the source
            // alone, so it holds for the pass that does not mix.
            const double v = std::min(std::max(double(source[std::size_t(i)]), -1.0), 1.0) * 32768.0;
            if (!mix) {
                ASSERT_EQ(flat16[std::size_t(i)], std::int16_t(std::min(std::trunc(v), 32767.0))) << i;
            }
        }
    }
}

namespace {

// The highest fraction bit of a 32-bit float. In a NaN it tells a quiet one (set) from a
// signalling one (clear); the bits below it carry the payload.
constexpr std::uint32_t kQuietBit = 0x00400000u;

// Results are compared as bits because a NaN is unequal even to itself and 0.0 equals -0.0, so
// float comparisons would fail on the one and miss a lost sign on the other.
std::uint32_t Bits(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof(b));
    return b;
}

float FromBits(std::uint32_t b)
{
    float v;
    std::memcpy(&v, &b, sizeof(v));
    return v;
}

// The float read's rule: clamped to the levels compared in double and stored as float; a NaN
// passes the clamp and comes out quiet with its sign and payload.
std::uint32_t FloatRule(float v, double maximum, double minimum)
{
    // True for a NaN alone. Setting the bit keeps sign and payload: 0x7F800001 becomes 0x7FC00001,
    // and a NaN that is already quiet stays as it is.
    if (v != v)
        return Bits(v) | kQuietBit;
    // Widening to double is exact, so a sample can be told apart from a level that lies between
    // two floats. Infinities fall to the levels, and -0.0 keeps its sign because neither
    // comparison replaces it.
    double d = v;
    d = d > maximum ? maximum : d;
    d = d < minimum ? minimum : d;
    return Bits(float(d));
}

// count samples: signalling and quiet NaNs of both signs with payloads, signed zeros, infinities,
// denormals, the largest floats, the 24-bit levels and their neighbours, and ordinary values in
// between (so that vectors with and without specials occur), a signalling NaN first and last.
std::vector<float> SpecialSamples(int count, std::uint32_t seed)
{
    const float level = float(8388607) / float(8388608);
    const float specials[] = {FromBits(0x7F800001u), FromBits(0xFFA00005u), FromBits(0x7FC00000u),
                              FromBits(0xFFC12345u), 0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(), level, std::nextafter(level, 2.0f), -1.0f,
                              std::nextafter(-1.0f, -2.0f), FromBits(0x7FBFFFFFu)};
    std::vector<float> v(static_cast<std::size_t>(count));
    // A fixed seed gives the same samples on each run, so a failure can be repeated. The sequence
    // wraps modulo 2^32, which unsigned arithmetic defines.
    std::uint32_t x = seed;
    for (int i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top four bits give 0 to 15, and values below 5 pick a special, about 5 in 16
        // samples. Otherwise the upper 23 bits, which are not negative as an int, give a value
        // from -1.5 to 1.5 in steps of 0.001, so ordinary samples cross the levels too.
        v[std::size_t(i)] = (x >> 28) < 5 ? specials[(x >> 8) % std::size(specials)]
                                          : float(int(x >> 9) % 3001 - 1500) / 1000.0f;
    }
    // Needs a count of at least 1. The ends are set last, over whatever the sequence put there, so
    // the first step of a loop and its tail each meet a signalling NaN.
    v.front() = FromBits(0x7F800001u);
    v.back() = FromBits(0xFF800003u);
    return v;
}

} // namespace

// The contiguous float clamp in every placement of source and destination modulo 4 KiB that
// chooses its loop (the destination a little above the source goes from the end down), in place,
// misaligned and at every length around the vector sizes: bit for bit the rule, nothing written
// outside the destination.
TEST(SampleConverters, FloatClampFollowsTheRuleAtEveryPlacement)
{
    struct Levels {
        double maximum, minimum;
    };
    // The second pair falls between floats and so tests the comparison in double. The third leaves
    // finite samples unchanged and brings the infinities to the largest floats.
    const Levels levels[] = {{double(float(8388607) / float(8388608)), -1.0},
                             {0.5 + 1e-12, -0.25 - 1e-12},
                             {double(std::numeric_limits<float>::max()), -double(std::numeric_limits<float>::max())}};
    const int counts[] = {8, 9, 15, 16, 17, 24, 31, 33, 64, 100, 515};
    const std::size_t distances[] = {0, 4, 12, 16, 36, 128, 252, 256, 260, 1024, 2048, 4000, 4092};
    constexpr std::size_t kWords = 4 * 4096 / 4;
    // The extra 4096 bytes make up for the rounding of base to a 4 KiB boundary, which can skip
    // almost that much. All kWords words after base can then be used.
    std::vector<std::uint32_t> arena(kWords + 4096 / 4);
    std::uint32_t* const base = reinterpret_cast<std::uint32_t*>(
        (reinterpret_cast<std::uintptr_t>(arena.data()) + 4095) & ~std::uintptr_t(4095));
    for (const Levels& l : levels)
        for (int count : counts)
            for (std::size_t shift : {0, 1, 3})
                for (std::size_t distance : distances) {
                    for (bool inPlace : {false, true}) {
                        // In place the distance is zero by definition, so the other distances
                        // would repeat the same run.
                        if (inPlace && distance != 0)
                            continue;
                        // The seed depends on count and shift but not on distance or levels, so
                        // each placement gets the same samples and a failure at one distance
                        // points to the loop chosen there.
                        const std::vector<float> samples = SpecialSamples(count, std::uint32_t(count * 7 + shift));
                        float* source = reinterpret_cast<float*>(base + shift);
                        // The destination starts 2048 words, or 8 KiB, further on, which is 0
                        // modulo 4 KiB, so the two addresses differ by exactly distance in that
                        // measure. The longest source ends at word 518 and the furthest
                        // destination near 3589, so the two do not overlap and stay in the arena.
                        float* destination =
                            inPlace ? source : reinterpret_cast<float*>(base + 2048 + shift + distance / 4);
                        // Starts one word before the nearest destination, so that destination[-1]
                        // is a marker even for shift 0 and distance 0. The markers are set anew
                        // for each run, which also removes earlier output.
                        std::fill(base + 2048 - 1, base + kWords - 1, 0xDEADBEEFu);
                        std::memcpy(source, samples.data(), samples.size() * sizeof(float));
                        ConvertFloatToFloat(false, source, destination, 1, count, l.maximum, l.minimum);
                        // The rule is applied to the separate samples vector, since an in-place
                        // run has overwritten its source.
                        for (int i = 0; i < count; ++i)
                            ASSERT_EQ(Bits(destination[i]), FloatRule(samples[std::size_t(i)], l.maximum, l.minimum))
                                << "sample " << i << " of " << count << ", distance " << distance << ", shift "
                                << shift << (inPlace ? ", in place" : "") << ", maximum " << l.maximum;
                        // In place the neighbouring words carry no markers, and with shift 0 the
                        // word before the destination would lie ahead of base.
                        if (!inPlace) {
                            EXPECT_EQ(Bits(destination[-1]), 0xDEADBEEFu);
                            EXPECT_EQ(Bits(destination[count]), 0xDEADBEEFu);
                        }
                    }
                }
}

// A single signalling NaN among ordinary samples, at every position of lengths that run the loops'
// whole steps and their tails, both loop directions, misaligned: it comes out quiet (any NaN the
// loops miss would pass as it was), every other sample as the rule says.
TEST(SampleConverters, ALoneSignallingNaNComesOutQuietWhereverItLies)
{
    // The level is exact in a float, so storing it does not change it. The rule turns the NaN
    // pattern below, 0xFF800003, into 0xFFC00003.
    const double maximum = double(float(8388607) / float(8388608));
    const std::uint32_t sNaN = 0xFF800003u;
    std::vector<std::uint32_t> arena(4 * 4096 / 4);
    std::uint32_t* const base = reinterpret_cast<std::uint32_t*>(
        (reinterpret_cast<std::uintptr_t>(arena.data()) + 4095) & ~std::uintptr_t(4095));
    for (int count : {40, 100, 515})
        for (std::size_t shift : {0, 3})
            for (std::size_t distance : {1024, 16}) // forward loop, backward loop
                for (int at = 0; at < count; ++at) {
                    std::vector<float> samples(static_cast<std::size_t>(count));
                    for (int i = 0; i < count; ++i)
                        samples[std::size_t(i)] = float(i % 37 - 18) / 16.0f;
                    // The other samples are multiples of 1/16 from -1.125 to 1.125, so some are
                    // clamped and none is a NaN. One missed position is therefore reported as the
                    // NaN itself and is not hidden by its neighbours.
                    samples[std::size_t(at)] = FromBits(sNaN);
                    float* source = reinterpret_cast<float*>(base + shift);
                    // 1024 words are 4 KiB, so here too the addresses differ by distance modulo 4
                    // KiB. The longest run ends at word 1798, within the 3073 words that are left
                    // at worst after base is aligned.
                    float* destination = reinterpret_cast<float*>(base + 1024 + shift + distance / 4);
                    std::memcpy(source, samples.data(), samples.size() * sizeof(float));
                    ConvertFloatToFloat(false, source, destination, 1, count, maximum, -1.0);
                    for (int i = 0; i < count; ++i)
                        ASSERT_EQ(Bits(destination[i]), FloatRule(samples[std::size_t(i)], maximum, -1.0))
                            << "sample " << i << " of " << count << ", NaN at " << at << ", distance " << distance
                            << ", shift " << shift;
                }
}

// Ring reads of a normal and an overwrite ring, across the wrap, in whole vectors and with short
// tails: the rule for every sample; the ring itself keeps what was written bit for bit.
TEST(PhysicalStream, FloatReadFollowsTheRuleAndTheRingKeepsTheBits)
{
    for (bool overwrite : {false, true})
        for (int frames : {8, 13, 40, 300}) {
            AudioDevicePhysicalStreamPtr stream = MakeStream(overwrite, 512, 24);
            const double maximum = stream->GetClipMaximum();
            const double minimum = stream->GetClipMinimum();
            // Start near the end of the ring, so that the reads wrap.
            const std::vector<float> lead(std::size_t(512 - 5), 0.0f);
            // Writing and consuming 507 frames leaves both indices five slots before the end, so
            // even the shortest write of 8 splits into 5 and 3.
            stream->Write(lead.data(), 1, int(lead.size()));
            ASSERT_EQ(int(ReadAll(*stream, int(lead.size())).size()), int(lead.size()));
            // Each round starts where the last one ended, so the wrap falls at another place or
            // not at all. With 300 frames the rounds start at slots 507, 295 and 83, and the third
            // does not wrap.
            for (int round = 0; round < 3; ++round) {
                const std::vector<float> samples = SpecialSamples(frames, std::uint32_t(frames + round * 101));
                stream->Write(samples.data(), 1, frames);
                std::vector<float> raw(std::size_t(frames), 7.0f);
                // This copy gives the stored words without clamping or quieting, and it does not
                // consume them: the ReadAll below gets the same frames. It shows that the rule is
                // applied on reading and not on writing.
                ASSERT_EQ(stream->CopyReadRegions(raw.data(), frames), std::uint32_t(frames));
                for (int i = 0; i < frames; ++i)
                    ASSERT_EQ(Bits(raw[std::size_t(i)]), Bits(samples[std::size_t(i)])) << "ring slot " << i;
                const std::vector<float> read = ReadAll(*stream, frames);
                ASSERT_EQ(int(read.size()), frames);
                for (int i = 0; i < frames; ++i)
                    ASSERT_EQ(Bits(read[std::size_t(i)]), FloatRule(samples[std::size_t(i)], maximum, minimum))
                        << "sample " << i << " of " << frames << (overwrite ? ", overwrite" : "") << ", round "
                        << round;
            }
        }
}

// The word copy behind a stride of 1 at every length around its vector sizes and at every
// alignment: bit for bit, nothing written outside.
TEST(SampleConverters, PlainWordCopyAtEveryLengthAndAlignment)
{
    // The sizes cover the worst case: the source is read up to word 7 + 110 = 117 of 120, and the
    // destination is written up to 8 + 110 = 118 of 140. Since to starts at 1, there is a marker
    // on both sides of each copy.
    std::vector<std::uint32_t> source(120), destination(140);
    // Every fifth word is a signalling NaN pattern, which a copy through float arithmetic could
    // quiet. All words differ, so a copy that is off by one word shows.
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = i % 5 == 0 ? 0x7F800001u + std::uint32_t(i) : 0x01020304u * std::uint32_t(i + 1);
    for (std::uint32_t count = 1; count <= 110; ++count)
        for (std::size_t from = 0; from < 8; ++from)
            for (std::size_t to = 1; to < 9; ++to) {
                std::fill(destination.begin(), destination.end(), 0xDEADBEEFu);
                CopyStridedSamples(source.data() + from, 1, destination.data() + to, count);
                // The whole destination is checked, not just the words next to the copy, so a
                // stray write further away is found as well.
                for (std::size_t i = 0; i < destination.size(); ++i) {
                    const bool inside = i >= to && i < to + count;
                    ASSERT_EQ(destination[i], inside ? source[from + i - to] : 0xDEADBEEFu)
                        << "word " << i << ", count " << count << ", from " << from << ", to " << to;
                }
            }
}

// Writes from index 0 that do not wrap, into a ring already holding some frames: whole when they
// fit, else only the room there is (never more than the capacity, a full ring's size included).
TEST(PhysicalStream, UnwrappedWritesTakeTheRoomThereIs)
{
    // stored is the smaller of written and the room, 63 - held.
    struct Case {
        int held, written, stored;
    };
    // Around the limit, 55 held and 8 written just fit, while with 56 held 7 of the 8 are stored.
    // A write of 64, the size of the ring, is cut to 63, and a full ring takes nothing.
    const Case cases[] = {{0, 8, 8},   {0, 63, 63}, {0, 64, 63}, {0, 200, 63}, {1, 62, 62},
                          {1, 63, 62}, {55, 8, 8},  {56, 8, 7},  {62, 9, 1},   {63, 8, 0}};
    for (const Case& c : cases) {
        AudioDevicePhysicalStreamPtr stream = MakeStream(false, 64, 24);
        WriteRamp(*stream, 0.0f, c.held);
        // Starting at 1000 keeps the new frames distinct from those held, so an overwritten old
        // frame could not pass for a right one.
        const std::vector<float> written = Ramp(1000.0f, c.written);
        stream->Write(written.data(), 1, c.written);
        ASSERT_EQ(stream->GetReadableFrames(), std::uint32_t(c.held + c.stored)) << c.held << " + " << c.written;
        std::vector<float> expected = Ramp(0.0f, c.held);
        // A write that is cut keeps its first frames and loses its end, as a ring without
        // overwrite refuses what comes last.
        expected.insert(expected.end(), written.begin(), written.begin() + c.stored);
        std::vector<float> raw(expected.size());
        // Reads without consuming; the advance that follows takes the same number of frames and
        // must leave nothing.
        stream->CopyReadRegions(raw.data(), int(raw.size()));
        EXPECT_EQ(raw, expected) << c.held << " + " << c.written;
        // Nothing beyond them: consumed, the ring is empty.
        stream->AdvanceReadIndex(std::uint32_t(raw.size()));
        EXPECT_EQ(stream->GetReadableFrames(), 0u) << c.held << " + " << c.written;
    }
}

// Reads of whole unwrapped blocks into a buffer of the caller's own, a little above the ring's
// slot modulo 4 KiB (the loop from the end down) and far from it: a lone signalling NaN at every
// position comes out quiet, every other sample as the rule says, and the frames are consumed or,
// for a peek, left.
TEST(PhysicalStream, WholeBlockReadsQuietANaNAnywhereAndConsumeOrPeek)
{
    const std::uint32_t sNaN = 0x7F800011u;
    std::vector<std::uint32_t> arena(3 * 4096 / 4);
    for (int count : {8, 9, 31, 32, 33, 40, 64, 65, 100, 515})
        for (std::size_t distance : {16, 1024})
            for (int at = 0; at < count; ++at) {
                AudioDevicePhysicalStreamPtr stream = MakeStream(false, 1024, 24);
                const double maximum = stream->GetClipMaximum();
                RingRegions slot;
                // Asking for zero frames gives the address of the next slot to be written without
                // reserving anything. The ring is new, so this is slot 0, where the samples will
                // go, and up to 515 of them stay clear of the wrap in a ring of 1024.
                stream->GetWriteRegions(slot, 0);
                const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(arena.data());
                const std::uintptr_t wanted = (reinterpret_cast<std::uintptr_t>(slot.first) + distance) & 4095;
                // Moves up from the start of the arena to the first address equal to wanted modulo
                // 4 KiB. The unsigned difference may wrap: with start at 4000 and wanted at 16,
                // (16 - 4000) & 4095 = 112, and 4112 is 16 modulo 4096. At most 4095 bytes are
                // skipped, which leaves ample room for 515 floats in the three pages.
                float* destination = reinterpret_cast<float*>(start + ((wanted - start) & 4095));
                std::vector<float> samples(static_cast<std::size_t>(count));
                for (int i = 0; i < count; ++i)
                    samples[std::size_t(i)] = float(i % 37 - 18) / 16.0f;
                samples[std::size_t(at)] = FromBits(sNaN);
                stream->Write(samples.data(), 1, count);
                // Even NaN positions consume and odd ones peek, so both ways are run for each
                // count and distance without doubling the loops.
                const bool consume = at % 2 == 0;
                ASSERT_EQ(stream->ReadInterleavedFloat(destination, 1, count, false, consume), count);
                for (int i = 0; i < count; ++i)
                    ASSERT_EQ(Bits(destination[i]), FloatRule(samples[std::size_t(i)], maximum, -1.0))
                        << "sample " << i << " of " << count << ", NaN at " << at << ", distance " << distance;
                EXPECT_EQ(stream->GetReadableFrames(), consume ? 0u : std::uint32_t(count))
                    << count << ", NaN at " << at << ", distance " << distance;
            }
}
