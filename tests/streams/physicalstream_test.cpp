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

std::vector<float> Ramp(float first, int count)
{
    std::vector<float> v(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        v[std::size_t(i)] = first + float(i);
    return v;
}

void WriteRamp(AudioDevicePhysicalStream& stream, float first, int count)
{
    const std::vector<float> v = Ramp(first, count);
    stream.Write(v.data(), 1, count);
}

std::vector<float> ReadAll(AudioDevicePhysicalStream& stream, int frames, bool consume = true)
{
    std::vector<float> v(static_cast<std::size_t>(frames), -99.0f);
    const int got = stream.ReadInterleavedFloat(v.data(), 1, frames, false, consume);
    v.resize(std::size_t(got));
    return v;
}

} // namespace

struct SizeCase {
    int requested;
    int size;
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << "requested " << c.requested;
}


class PhysicalStreamSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PhysicalStreamSize, RoundsUpToAPowerOfTwoAndKeepsOneSlotFree)
{
    const SizeCase c = GetParam();
    for (bool overwrite : {false, true}) {
        AudioDevicePhysicalStreamPtr stream = MakeStream(overwrite, c.requested);
        EXPECT_EQ(stream->GetSize(), c.size);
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
        const float first = overwrite ? 6.0f : 0.0f;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], first + float(i)) << "frame " << i;
        EXPECT_EQ(stream->GetReadableFrames(), 0u);
        EXPECT_EQ(stream->GetWritableFrames(), c.size - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PhysicalStreamSize,
                         ::testing::Values(SizeCase{-5, 1}, SizeCase{0, 1}, SizeCase{1, 1}, SizeCase{2, 2},
                                           SizeCase{3, 4}, SizeCase{1000, 1024}, SizeCase{1024, 1024},
                                           SizeCase{1025, 2048}));

TEST(PhysicalStream, CapacityZeroReadsSilence)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(true, 1);
    WriteRamp(*stream, 1.0f, 4);
    float out[4] = {5, 5, 5, 5};
    EXPECT_EQ(stream->ReadInterleavedFloat(out, 1, 4, true, true), 0);
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
    RingRegions regions;
    EXPECT_EQ(stream->GetReadRegions(regions, 4), 0u);
    stream->GetWriteRegions(regions, 4);
    EXPECT_EQ(regions.firstFrames + regions.secondFrames, 0);
}

TEST(PhysicalStream, UninitializedStreamIsInert)
{
    AudioDevicePhysicalStream stream;
    float in[3] = {1, 2, 3};
    stream.Write(in, 1, 3);
    EXPECT_EQ(stream.GetReadableFrames(), 0u);
    EXPECT_EQ(stream.GetWritableFrames(), 0);
    float out[3] = {7, 7, 7};
    EXPECT_EQ(stream.ReadInterleavedFloat(out, 1, 3, false, true), 0);
    EXPECT_EQ(out[0], 0.0f);
    RingRegions regions;
    EXPECT_EQ(stream.GetReadRegions(regions, 3), 0u);
    stream.AdvanceReadIndex(3);
    stream.AdvanceWriteIndex(3);
    EXPECT_EQ(stream.GetReadableFrames(), 0u);
}

TEST(PhysicalStream, FillingToCapacityLeavesOneFreeSlot)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 8);
    WriteRamp(*stream, 0.0f, 5);
    ASSERT_EQ(ReadAll(*stream, 5).size(), 5u); // r = w = 5: the next fill wraps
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
    WriteRamp(*stream, 100.0f, 5);

    RingRegions regions;
    EXPECT_EQ(stream->GetReadRegions(regions, 5), 5u);
    EXPECT_EQ(regions.firstFrames, 2);
    EXPECT_EQ(regions.secondFrames, 3);
    EXPECT_EQ(regions.first[0], 100.0f);
    EXPECT_EQ(regions.first[1], 101.0f);
    EXPECT_EQ(regions.second[0], 102.0f);
    EXPECT_EQ(regions.second[2], 104.0f);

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
    stream->Write(interleaved + 1, 2, 4);
    EXPECT_EQ(ReadAll(*stream, 4), (std::vector<float>{-1, -2, -3, -4}));
}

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

TEST_P(OverwriteDrop, DropsTheWholeCountOfTheWrite)
{
    const DropCase c = GetParam();
    AudioDevicePhysicalStreamPtr stream = MakeStream(true, 8);
    WriteRamp(*stream, 0.0f, c.prefill);
    WriteRamp(*stream, float(c.prefill), c.write);
    EXPECT_EQ(stream->GetReadableFrames(), std::uint32_t(c.readable));
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(c.first, c.readable));
}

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
    stream->GetWriteRegions(regions, 6);
    ASSERT_EQ(regions.firstFrames, 3);
    ASSERT_EQ(regions.secondFrames, 3);
    for (int i = 0; i < 3; ++i) {
        regions.first[i] = float(20 + i);
        regions.second[i] = float(23 + i);
    }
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
    EXPECT_EQ(stream->GetReadRegions(regions, 10), 4u);
    EXPECT_EQ(regions.firstFrames, 2);
    EXPECT_EQ(regions.secondFrames, 2);
    EXPECT_EQ(regions.second[1], 33.0f);
    EXPECT_TRUE(stream->AdvanceReadIndex(3));
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(33.0f, 1));

    // An advance never passes the write index.
    WriteRamp(*stream, 40.0f, 2);
    stream->AdvanceReadIndex(100);
    EXPECT_EQ(stream->GetReadableFrames(), 0u);
    WriteRamp(*stream, 50.0f, 3);
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(50.0f, 3));
}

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
    EXPECT_EQ(stream->AdvanceReadIndex(std::uint32_t(c.regionFrames)), c.dropWrite == 0);
    EXPECT_EQ(stream->GetReadableFrames(), std::uint32_t(c.readable));
    const std::vector<float> got = ReadAll(*stream, 8);
    ASSERT_EQ(got.size(), std::size_t(c.readable));
    EXPECT_EQ(got.front(), c.next);
    EXPECT_EQ(got.back(), float(6 + c.dropWrite));
}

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
    stream->GetWriteRegions(regions, 3);
    EXPECT_EQ(regions.firstFrames + regions.secondFrames, 3);
    // The oldest three frames are gone as soon as the regions are handed out.
    EXPECT_EQ(stream->GetReadableFrames(), 4u);
    float* slots[3] = {};
    for (int i = 0; i < 3; ++i)
        slots[i] = i < regions.firstFrames ? regions.first + i : regions.second + (i - regions.firstFrames);
    for (int i = 0; i < 3; ++i)
        *slots[i] = float(7 + i);
    stream->AdvanceWriteIndex(3);
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(3.0f, 7));
}

TEST(PhysicalStream, ResetEmptiesTheRing)
{
    AudioDevicePhysicalStreamPtr stream = MakeStream(false, 8);
    WriteRamp(*stream, 0.0f, 5);
    ReadAll(*stream, 2);
    stream->Reset();
    EXPECT_EQ(stream->GetReadableFrames(), 0u);
    EXPECT_EQ(stream->GetWritableFrames(), 7);
    WriteRamp(*stream, 9.0f, 7);
    EXPECT_EQ(ReadAll(*stream, 8), Ramp(9.0f, 7));
}

struct ClipLevelCase {
    int bits;
    float maximum;
    float minimum;
};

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
    EXPECT_EQ(float(8388607) / float(8388608), 0.99999988f);
}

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
    std::int16_t out[2] = {c.mixedInto, 77};
    EXPECT_EQ(stream->ReadInterleavedInt16(out, 1, 2, c.mix, true), 1);
    EXPECT_EQ(out[0], c.expected);
    EXPECT_EQ(out[1], 0);
}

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
    const std::uint32_t source[9] = {1, 2, 3, 0x7FC00001u, 5, 6, 0xFFFFFFFFu, 8, 9};
    std::uint32_t plain[9] = {};
    CopyStridedSamples(source, 1, plain, 9);
    EXPECT_EQ(std::memcmp(plain, source, sizeof(source)), 0);
    std::uint32_t strided[3] = {};
    CopyStridedSamples(source, 3, strided, 3);
    EXPECT_EQ(strided[0], 1u);
    EXPECT_EQ(strided[1], 0x7FC00001u);
    EXPECT_EQ(strided[2], 0xFFFFFFFFu);
}

TEST(SampleConverters, ConvertFloatToFloatClampsAndMixesWithStride)
{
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

    float mixed[5] = {0.25f, -0.5f, 0.0f, 0.5f, 0.1f};
    ConvertFloatToFloat(true, source, mixed, 1, 5, 1.0, -1.0);
    EXPECT_EQ(mixed[0], 0.75f);
    EXPECT_EQ(mixed[1], 0.25f);
    EXPECT_EQ(mixed[2], -0.25f);
    EXPECT_EQ(mixed[3], -0.5f);
    EXPECT_EQ(mixed[4], 0.1f + 0.1f);
}

TEST(SampleConverters, ContiguousAndStridedPathsAgree)
{
    std::vector<float> source(1000);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = float(std::sin(double(i) * 0.37) * 1.3);
    const int n = int(source.size());
    std::vector<float> flat(source.size(), 0.125f), strided(source.size() * 3, 0.125f);
    std::vector<std::int16_t> flat16(source.size(), 1000), strided16(source.size() * 3, 1000);
    for (bool mix : {false, true}) {
        ConvertFloatToFloat(mix, source.data(), flat.data(), 1, n, 0.99999988, -1.0);
        ConvertFloatToFloat(mix, source.data(), strided.data(), 3, n, 0.99999988, -1.0);
        ConvertFloatToInt16(mix, source.data(), flat16.data(), 1, n, 1.0, -1.0);
        ConvertFloatToInt16(mix, source.data(), strided16.data(), 3, n, 1.0, -1.0);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(flat[std::size_t(i)], strided[std::size_t(i) * 3]) << i;
            ASSERT_EQ(flat16[std::size_t(i)], strided16[std::size_t(i) * 3]) << i;
            const double v = std::min(std::max(double(source[std::size_t(i)]), -1.0), 1.0) * 32768.0;
            if (!mix) {
                ASSERT_EQ(flat16[std::size_t(i)], std::int16_t(std::min(std::trunc(v), 32767.0))) << i;
            }
        }
    }
}
