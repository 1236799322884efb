// The peak and clip meter of AudioDevicePhysicalStream and its hand-over through GetMeter.
#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using namespace zunaudiodevice;

namespace {

// The largest positive sample of a 16-bit device as a float. 32767 and the power-of-two divisor
// are exact in a float, so the tests can compare the result with EXPECT_EQ.
const float kLevel16 = 32767.0f / 32768.0f;

// The ring does not overwrite, so a test has to stay within size - 1 unread frames; the default of
// 4096 leaves ample room for the longest write here, 1440 frames. A rate of 0 selects the fallback
// period of 512 frames.
AudioDevicePhysicalStreamPtr MakeMeteredStream(int bits, float rate, int size = 4096)
{
    AudioDevicePhysicalStreamPtr stream(new AudioDevicePhysicalStream());
    stream->Init(false, size, bits);
    stream->SetSampleRate(rate);
    stream->EnableMetering(true);
    return stream;
}

} // namespace

// A short run of samples with the peak and clip count it must produce. A peak of 5.0 stands for a
// run in which at least one clip was counted; otherwise the peak is the largest absolute sample.
struct MeterCase {
    const char* name;
    std::vector<float> samples;
    float peak;
    std::uint32_t clips;
};

void PrintTo(const MeterCase& c, std::ostream* os)
{
    *os << c.name;
}


class MeterRun : public ::testing::TestWithParam<MeterCase> {};

// 16-bit ring: clip levels 32767/32768 and -1.
TEST_P(MeterRun, PeakAndClipCount)
{
    const MeterCase& c = GetParam();
    AudioDevicePhysicalStreamPtr stream = MakeMeteredStream(16, 0.0f);
    stream->Write(c.samples.data(), 1, int(c.samples.size()));
    // Both start at values that no case expects, so a GetMeter that returned false without filling
    // its outputs would fail the comparisons below.
    float peak = -1.0f;
    std::uint32_t clips = 99;
    EXPECT_FALSE(stream->GetMeter(&peak, &clips)); // the period (512 frames) has not ended
    EXPECT_EQ(peak, c.peak);
    EXPECT_EQ(clips, c.clips);
}

// A sample beyond a clip level counts by itself, while one exactly at a level counts when the
// sample before it was at that level too. RunAtMaximum has four such samples in a row and
// therefore 3 clips, SingleAtMaximum has one and no clip, and BothSides has two samples beyond the
// levels and 2 clips.
INSTANTIATE_TEST_SUITE_P(
    Runs, MeterRun,
    ::testing::Values(MeterCase{"Quiet", {0.5f, -0.25f, 0.1f, 0.0f}, 0.5f, 0},
                      MeterCase{"NegativePeak", {0.25f, -0.75f, 0.5f, 0.0f}, 0.75f, 0},
                      MeterCase{"Silence", {0.0f, 0.0f, 0.0f}, 0.0f, 0},
                      MeterCase{"SingleAtMaximum", {0.1f, kLevel16, 0.2f, 0.0f}, kLevel16, 0},
                      MeterCase{"PairAtMaximum", {0.1f, kLevel16, kLevel16, 0.0f}, 5.0f, 1},
                      MeterCase{"RunAtMaximum", {kLevel16, kLevel16, kLevel16, kLevel16, 0.0f}, 5.0f, 3},
                      MeterCase{"SingleAboveMaximum", {0.1f, 1.5f, 0.2f, 0.0f}, 5.0f, 1},
                      MeterCase{"PairAtMinimum", {0.1f, -1.0f, -1.0f, 0.0f}, 5.0f, 1},
                      MeterCase{"SingleAtMinimum", {0.1f, -1.0f, 0.3f, 0.0f}, 1.0f, 0},
                      MeterCase{"SingleBelowMinimum", {0.1f, -1.25f, 0.3f, 0.0f}, 5.0f, 1},
                      MeterCase{"BothSides", {1.25f, -1.5f, 0.0f, 0.0f}, 5.0f, 2},
                      MeterCase{"LoudButUnclipped", {-0.999f, 0.9995f, 0.0f}, 0.9995f, 0}),
    [](const ::testing::TestParamInfo<MeterCase>& info) { return std::string(info.param.name); });

struct PeriodCase {
    float rate;
    int period;
};

void PrintTo(const PeriodCase& c, std::ostream* os)
{
    *os << "rate " << c.rate;
}


class MeterPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(MeterPeriod, HandsOverOncePerPeriod)
{
    const PeriodCase c = GetParam();
    AudioDevicePhysicalStreamPtr stream = MakeMeteredStream(24, c.rate);
    EXPECT_EQ(stream->GetMeterPeriod(), c.period);

    std::vector<float> samples(static_cast<std::size_t>(c.period), 0.25f);
    samples[3] = 0.5f;
    stream->Write(samples.data(), 1, c.period - 1);
    float peak = 0.0f;
    std::uint32_t clips = 7;
    EXPECT_FALSE(stream->GetMeter(&peak, &clips));
    EXPECT_EQ(peak, 0.5f); // the running values, not cleared
    EXPECT_EQ(clips, 0u);

    // This single frame completes the period, and its value tops the earlier 0.5, so the peak
    // handed over must take in the completing frame itself.
    const float last = 0.75f;
    stream->Write(&last, 1, 1);
    EXPECT_TRUE(stream->GetMeter(&peak, &clips));
    EXPECT_EQ(peak, 0.75f);
    // Handed over: the next period starts from zero.
    EXPECT_FALSE(stream->GetMeter(&peak, &clips));
    EXPECT_EQ(peak, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Rates, MeterPeriod,
                         ::testing::Values(PeriodCase{44100.0f, 661}, PeriodCase{48000.0f, 720},
                                           PeriodCase{0.0f, 512}, PeriodCase{-1.0f, 512},
                                           PeriodCase{96000.0f, 1440}, PeriodCase{22050.0f, 330},
                                           PeriodCase{8000.0f, 120}));

// 10 * 0.015 = 0.15 would round down to 0 frames, so the period is held at a minimum of 1 and one
// frame ends it. Both outputs of GetMeter may be null.
TEST(Meter, TinyRateStillEndsPeriods)
{
    AudioDevicePhysicalStreamPtr stream = MakeMeteredStream(24, 10.0f);
    EXPECT_EQ(stream->GetMeterPeriod(), 1);
    const float sample = 0.5f;
    stream->Write(&sample, 1, 1);
    EXPECT_TRUE(stream->GetMeter(nullptr, nullptr));
}

TEST(Meter, AClippedPeriodReportsFiveAndItsClipCount)
{
    AudioDevicePhysicalStreamPtr stream = MakeMeteredStream(16, 0.0f);
    std::vector<float> samples(512, 0.1f);
    samples[100] = 1.0f;
    samples[101] = 1.0f; // 1.0 is above the 16-bit maximum: two clips
    samples[300] = -1.0f;
    samples[301] = -1.0f; // a pair at the minimum: one clip
    stream->Write(samples.data(), 1, 512);
    float peak = 0.0f;
    std::uint32_t clips = 0;
    EXPECT_TRUE(stream->GetMeter(&peak, &clips));
    EXPECT_EQ(peak, 5.0f);
    EXPECT_EQ(clips, 3u);
    // The hand-over above cleared the clip count, and a null peak does not keep the count from
    // being written.
    EXPECT_FALSE(stream->GetMeter(nullptr, &clips));
    EXPECT_EQ(clips, 0u);
}

TEST(Meter, ValuesAccumulateUntilTheyAreHandedOver)
{
    AudioDevicePhysicalStreamPtr stream = MakeMeteredStream(24, 0.0f);
    // Two periods in one write, the loudest sample in the first one.
    std::vector<float> samples(1100, 0.2f);
    samples[10] = -0.9f;
    samples[700] = 0.6f;
    // 1100 frames end the 512-frame period twice, at 512 and at 1024. With no poll in between, the
    // second end must not discard the 0.9 of the first period, and one GetMeter hands over both
    // together.
    stream->Write(samples.data(), 1, int(samples.size()));
    float peak = 0.0f;
    EXPECT_TRUE(stream->GetMeter(&peak, nullptr));
    EXPECT_EQ(peak, 0.9f);
    // The remaining 76 frames do not complete a period.
    stream->Write(samples.data() + 1000, 1, 100);
    // 76 + 100 = 176 frames are still short of 512.
    EXPECT_FALSE(stream->GetMeter(&peak, nullptr));
    EXPECT_EQ(peak, 0.2f);
}

TEST(Meter, WrittenRegionIsMeteredAcrossTheWrap)
{
    AudioDevicePhysicalStreamPtr stream = MakeMeteredStream(24, 0.0f, 8);
    const float first[6] = {0, 0, 0, 0, 0, 0};
    stream->Write(first, 1, 6);
    float sink[6];
    // Consuming the six frames moves both indices to 6 and frees their room. With them still held,
    // the capacity of 7 would take one more frame and the -0.8 would not be stored.
    stream->ReadInterleavedFloat(sink, 1, 6, false, true);
    const float wrapped[4] = {0.1f, 0.2f, 0.3f, -0.8f}; // the last two land at the ring's start
    stream->Write(wrapped, 1, 4);
    float peak = 0.0f;
    stream->GetMeter(&peak, nullptr);
    EXPECT_EQ(peak, 0.8f);
}

TEST(Meter, DisabledMeterIgnoresWritesAndEnablingClearsTheValues)
{
    AudioDevicePhysicalStreamPtr stream(new AudioDevicePhysicalStream());
    stream->Init(false, 4096, 24);
    EXPECT_FALSE(stream->IsMeteringEnabled());
    std::vector<float> samples(600, 0.5f);
    // 600 frames would have ended a 512-frame period had the meter been on.
    stream->Write(samples.data(), 1, 600);
    float peak = 1.0f;
    EXPECT_FALSE(stream->GetMeter(&peak, nullptr));
    EXPECT_EQ(peak, 0.0f);

    stream->EnableMetering(true);
    EXPECT_TRUE(stream->IsMeteringEnabled());
    stream->Write(samples.data(), 1, 300);
    stream->EnableMetering(true); // clears peak and clips, keeps the frames of the period
    // 300 + 212 = 512 ends the period. Had the second EnableMetering restarted the frame count,
    // GetMeter would return false here.
    stream->Write(samples.data(), 1, 212);
    EXPECT_TRUE(stream->GetMeter(&peak, nullptr));
    EXPECT_EQ(peak, 0.5f);
}
