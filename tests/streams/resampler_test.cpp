// The linear resampler, the resampler registry and resampling on the write side of a ring.
#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodeviceresampler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Restores the process-wide resampler choice after each test.
class ResamplerTest : public ::testing::Test {
protected:
    // The registry is a process-wide singleton, and a test may leave another identifier selected,
    // even one that no resampler has. Googletest runs TearDown even after a fatal assertion has
    // ended the test body, so the choice is put back then as well.
    void SetUp() override { mSaved = AudioDeviceResamplerRegistry::GetInstance().GetResamplerToUse(); }
    void TearDown() override { AudioDeviceResamplerRegistry::GetInstance().SetResamplerToUse(mSaved); }

    // Creates through the registry, so the identifier in use decides what comes back, and prepares
    // the resampler before handing it out. An empty pointer passes through unprepared, which
    // leaves the check to the caller.
    static AudioDeviceResamplerPtr Make(int block, float in, float out)
    {
        AudioDeviceResamplerPtr r = AudioDeviceResamplerRegistry::GetInstance().Create(block, in, out);
        if (r)
            r->Prepare();
        return r;
    }

private:
    unsigned mSaved = 0;
};

// Runs input through resampler in blocks of block frames; returns everything produced.
std::vector<float> Convert(AudioDeviceResamplerBase& resampler, const std::vector<float>& input, int block,
                           int* maxPerCall = nullptr)
{
    std::vector<float> out;
    int most = 0;
    // block must be positive, or the loop would not advance. The last piece may be shorter: 1000
    // frames in blocks of 512 run as 512 and 488.
    for (std::size_t at = 0; at < input.size(); at += std::size_t(block)) {
        const int n = int(std::min<std::size_t>(std::size_t(block), input.size() - at));
        const int produced = resampler.Process(input.data() + at, resampler.GetBuffer(), n);
        // The predicted count is an upper bound, not the exact count: 512 frames from 96000 to
        // 48000 predict 258 but yield 256.
        EXPECT_LE(produced, resampler.GetProducedFramesByConversion(n));
        EXPECT_LE(produced, resampler.GetBufferSize());
        most = std::max(most, produced);
        // The next Process call writes into the same buffer, so the samples have to be copied out
        // before the loop goes on.
        out.insert(out.end(), resampler.GetBuffer(), resampler.GetBuffer() + produced);
    }
    if (maxPerCall)
        *maxPerCall = most;
    return out;
}

std::vector<float> Sine(double frequency, double rate, int frames)
{
    std::vector<float> v(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[std::size_t(i)] = float(0.5 * std::sin(2.0 * kPi * frequency * double(i) / rate));
    return v;
}

// Frequency from the rising zero crossings between the first and the last one.
double MeasureFrequency(const std::vector<float>& v, double rate, std::size_t skip)
{
    std::size_t first = 0, last = 0, count = 0;
    // v[skip] is the first sample looked at, as the left side of the first comparison, so a
    // disturbed start of the output can be left out.
    for (std::size_t i = skip + 1; i < v.size(); ++i) {
        // Exactly zero counts as the upper side, so a wave that lands on zero while rising is
        // counted once.
        if (v[i - 1] < 0.0f && v[i] >= 0.0f) {
            if (count == 0)
                first = i;
            last = i;
            ++count;
        }
    }
    // A single crossing spans no period, and with first equal to last the division below would be
    // by zero.
    if (count < 2)
        return 0.0;
    // count crossings enclose count - 1 periods. Crossings at frames 48, 96 and 144 at a rate of
    // 48000 give 2 * 48000 / 96 = 1000 Hz.
    return double(count - 1) * rate / double(last - first);
}

} // namespace

// ratio is input frames per output frame, so it exceeds 1 when the rate goes down. The expected
// produced counts fit ceil(block / ratio) + 2: 512 / 0.91875 is about 557.3, which gives 558 + 2 =
// 560. When the rate goes down, bufferSize is still block + 2, hence 514 beside 258 for the
// halving case.
struct ResamplerSizeCase {
    float in;
    float out;
    int block;
    double ratio;
    int bufferSize;
    int produced; // GetProducedFramesByConversion(block)
};

// Googletest finds PrintTo by argument-dependent lookup, so it must stay in the same namespace as
// the type it prints.
void PrintTo(const ResamplerSizeCase& c, std::ostream* os)
{
    *os << c.in << " to " << c.out << " block " << c.block;
}


// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside ResamplerTest.
class ResamplerSizes : public ResamplerTest, public ::testing::WithParamInterface<ResamplerSizeCase> {};

TEST_P(ResamplerSizes, RatioAndBuffer)
{
    const ResamplerSizeCase c = GetParam();
    AudioDeviceResamplerPtr r = Make(c.block, c.in, c.out);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->GetRatio(), c.ratio);
    EXPECT_EQ(r->GetBufferSize(), c.bufferSize);
    EXPECT_EQ(r->GetProducedFramesByConversion(c.block), c.produced);
    EXPECT_EQ(r->GetIOBlockSize(), c.block);
    EXPECT_EQ(r->GetInputSampleRate(), c.in);
    EXPECT_EQ(r->GetOutputSampleRate(), c.out);
    // The latency is one frame whatever the ratio, which matches the single leading zero that the
    // tests below expect.
    EXPECT_EQ(r->GetLatency(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResamplerSizes,
                         ::testing::Values(ResamplerSizeCase{44100, 48000, 512, 0.91875, 560, 560},
                                           ResamplerSizeCase{96000, 48000, 512, 2.0, 514, 258},
                                           ResamplerSizeCase{48000, 48000, 512, 1.0, 514, 514},
                                           ResamplerSizeCase{48000, 96000, 100, 0.5, 202, 202},
                                           ResamplerSizeCase{48000, 44100, 1, 48000.0 / 44100.0, 3, 3}));

// With a ratio of 2, out[1] is input[0], out[2] is input[2] and out[255] is input[508]. These
// positions fall on whole input frames, so nothing is blended and exact comparison works.
TEST_F(ResamplerTest, HalvingTakesEveryOtherSampleAfterAZero)
{
    AudioDeviceResamplerPtr r = Make(512, 96000, 48000);
    std::vector<float> input(512);
    for (int i = 0; i < 512; ++i)
        input[std::size_t(i)] = float(i + 1);
    ASSERT_EQ(r->Process(input.data(), r->GetBuffer(), 512), 256);
    const float* out = r->GetBuffer();
    EXPECT_EQ(out[0], 0.0f);
    for (int j = 1; j < 256; ++j)
        ASSERT_EQ(out[j], input[std::size_t(2 * (j - 1))]) << j;
}

TEST_F(ResamplerTest, EqualRatesDelayByOneFrameAndResetStartsOver)
{
    AudioDeviceResamplerPtr r = Make(8, 48000, 48000);
    const std::vector<float> input = {0.5f, -0.25f, 0.75f, 1.0f, -1.0f};
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(r->Process(input.data(), r->GetBuffer(), 5), 5);
        const float* out = r->GetBuffer();
        EXPECT_EQ(out[0], 0.0f) << pass;
        for (int i = 1; i < 5; ++i)
            EXPECT_EQ(out[i], input[std::size_t(i - 1)]) << pass;
        // Without this call the second pass would start with -1.0, the last sample of the first
        // pass, instead of zero.
        r->Reset();
    }
    // Without a reset the next block continues from the last sample.
    r->Process(input.data(), r->GetBuffer(), 5);
    r->Process(input.data(), r->GetBuffer(), 5);
    EXPECT_EQ(r->GetBuffer()[0], -1.0f);
}

struct RatePair {
    float in;
    float out;
};

void PrintTo(const RatePair& c, std::ostream* os)
{
    *os << c.in << " to " << c.out;
}


class ResamplerBlocks : public ResamplerTest, public ::testing::WithParamInterface<std::tuple<RatePair, int>> {};

// Cutting a stream into blocks of any size yields what converting it in one piece yields, and
// about total / ratio frames.
TEST_P(ResamplerBlocks, BlocksConvertLikeOnePiece)
{
    const RatePair rates = std::get<0>(GetParam());
    const int block = std::get<1>(GetParam());
    // The extra half block makes the final block a short one for each size above 1: with 64 the
    // total is 9632, which is 150 full blocks and 32 frames.
    const int total = 9600 + block / 2;
    std::vector<float> input(static_cast<std::size_t>(total));
    // A slow sine plus a small pattern that repeats after 7 frames, so that a frame lost or
    // shifted at a block seam changes the output.
    for (int i = 0; i < total; ++i)
        input[std::size_t(i)] = float(std::sin(double(i) * 0.01)) + float(i % 7) * 0.01f;

    AudioDeviceResamplerPtr blocked = Make(block, rates.in, rates.out);
    // The block size is the full length here, so one Process call can take the entire input.
    AudioDeviceResamplerPtr whole = Make(total, rates.in, rates.out);
    ASSERT_TRUE(blocked && whole);
    const std::vector<float> a = Convert(*blocked, input, block);
    const std::vector<float> b = Convert(*whole, input, total);
    const double predicted = double(total) / blocked->GetRatio();
    // The count is rarely a whole number: 9600 frames from 44100 to 48000 predict about 10448.98,
    // so two frames of slack are allowed.
    EXPECT_NEAR(double(a.size()), predicted, 2.0);
    ASSERT_EQ(a.size(), b.size());
    // Equality is exact, so the read position carried between calls must not pick up rounding that
    // depends on where the stream is cut.
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i], b[i]) << "frame " << i;
}

// The small blocks matter most at steep ratios. From 192000 to 44100 the ratio is about 4.35, so
// with one-frame blocks most calls produce nothing, while from 22050 to 96000 one input frame
// yields several output frames.
INSTANTIATE_TEST_SUITE_P(Rates, ResamplerBlocks,
                         ::testing::Combine(::testing::Values(RatePair{44100, 48000}, RatePair{48000, 44100},
                                                              RatePair{96000, 48000}, RatePair{48000, 22050},
                                                              RatePair{192000, 44100}, RatePair{88200, 48000},
                                                              RatePair{22050, 96000}),
                                            ::testing::Values(1, 3, 7, 64, 511, 512)));

struct SineCase {
    float in;
    float out;
    double frequency;
};

void PrintTo(const SineCase& c, std::ostream* os)
{
    *os << c.in << " to " << c.out << " at " << c.frequency << " Hz";
}


class ResamplerSine : public ResamplerTest, public ::testing::WithParamInterface<SineCase> {};

TEST_P(ResamplerSine, KeepsTheFrequency)
{
    const SineCase c = GetParam();
    AudioDeviceResamplerPtr r = Make(512, c.in, c.out);
    const std::vector<float> input = Sine(c.frequency, c.in, int(c.in)); // one second
    const std::vector<float> out = Convert(*r, input, 512);
    EXPECT_NEAR(double(out.size()), double(c.out), 2.0);
    const double measured = MeasureFrequency(out, c.out, 4);
    // Each end of the measured span is off by less than a frame, which is tiny over one second of
    // output, so 0.2 percent (2 Hz at 1000 Hz) leaves ample room.
    EXPECT_NEAR(measured, c.frequency, c.frequency * 0.002) << c.in << " -> " << c.out;
}

INSTANTIATE_TEST_SUITE_P(Conversions, ResamplerSine,
                         ::testing::Values(SineCase{44100, 48000, 1000.0}, SineCase{48000, 44100, 1000.0},
                                           SineCase{96000, 48000, 997.0}, SineCase{48000, 22050, 440.0},
                                           SineCase{192000, 44100, 1500.0}));

TEST_F(ResamplerTest, DegenerateRatesProduceNothingAndStayBounded)
{
    const float input[4] = {1, 2, 3, 4};
    for (RatePair rates : {RatePair{0, 48000}, RatePair{48000, 0}, RatePair{-1, 48000}}) {
        // A block size of 0 is raised to 1, and the buffer keeps at least the 1 + 2 frames that a
        // one-frame block needs, even though these rates give no usable ratio.
        AudioDeviceResamplerPtr r = Make(0, rates.in, rates.out);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetIOBlockSize(), 1);
        EXPECT_GE(r->GetBufferSize(), 3);
        EXPECT_EQ(r->Process(input, r->GetBuffer(), 1), 0);
    }
}

TEST_F(ResamplerTest, PhysicalStreamResamplesStridedWritesInBlocks)
{
    AudioDevicePhysicalStreamPtr stream(new AudioDevicePhysicalStream());
    stream->Init(false, 8192, 0);
    // The write below is much longer than this block size, so the stream has to feed the resampler
    // in pieces: 1000 frames are 15 blocks of 64 and one of 40.
    stream->SetResampler(Make(64, 48000, 24000));
    EXPECT_EQ(stream->GetResamplerLatency(), 1);

    // Interleaved stereo: the right channel carries the ramp.
    std::vector<float> interleaved(2 * 1000);
    for (int i = 0; i < 1000; ++i) {
        // The left channel holds a constant that must not show up in the output, so a wrong stride
        // or offset is noticed.
        interleaved[std::size_t(2 * i)] = -5.0f;
        interleaved[std::size_t(2 * i + 1)] = float(i + 1);
    }
    // Starting one sample in with a stride of 2 picks the right channel alone.
    stream->Write(interleaved.data() + 1, 2, 1000);
    ASSERT_EQ(stream->GetReadableFrames(), 500u);
    std::vector<float> out(500);
    stream->ReadInterleavedFloat(out.data(), 1, 500, false, true);
    EXPECT_EQ(out[0], 0.0f);
    // Every other ramp value arrives after the leading zero: out[1] is 1, out[2] is 3 and out[499]
    // is 997.
    for (int j = 1; j < 500; ++j)
        ASSERT_EQ(out[std::size_t(j)], float(2 * (j - 1) + 1)) << j;

    stream->Reset(); // resets the resampler too
    const float one = 7.0f;
    stream->Write(&one, 1, 1);
    ASSERT_EQ(stream->GetReadableFrames(), 1u);
    stream->ReadInterleavedFloat(out.data(), 1, 1, false, true);
    // Zero shows that the resampler's history went too; otherwise a sample of the old ramp would
    // come out first.
    EXPECT_EQ(out[0], 0.0f);

    // With no resampler set, written frames reach the ring unchanged and undelayed, so the 7 comes
    // straight back.
    stream->SetResampler(nullptr);
    EXPECT_EQ(stream->GetResamplerLatency(), 0);
    stream->Write(&one, 1, 1);
    stream->ReadInterleavedFloat(out.data(), 1, 1, false, true);
    EXPECT_EQ(out[0], 7.0f);
}

TEST_F(ResamplerTest, LinearInterpolatorIsRegisteredAtLoad)
{
    AudioDeviceResamplerRegistry& registry = AudioDeviceResamplerRegistry::GetInstance();
    // Counts matching entries instead of stopping at the first, so that a double registration
    // fails as well. The test registers nothing itself; the entry has to be there already.
    int linear = 0;
    for (auto it = registry.RegistryEntryBegin(); it != registry.RegistryEntryEnd(); ++it) {
        ASSERT_NE(it->creator, nullptr);
        if (it->creator->GetID() != kLinearResamplerID)
            continue;
        ++linear;
        EXPECT_TRUE(it->creator->IsDefault());
        // The key carries the default text after the equals sign, and GetName is expected to
        // return that text.
        EXPECT_STREQ(it->creator->GetNameKey(),
                     "$$$/Quorbend/IO/Audio/private/Resampler/AudioDeviceLinearResampler/LinearInterpolator="
                     "Linear Interpolator");
        EXPECT_TRUE(it->creator->GetName() == zuncore::UTF16String(u"Linear Interpolator"));
        AudioDeviceResamplerPtr r = it->creator->Create(256, 44100, 48000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetIOBlockSize(), 256);
    }
    EXPECT_EQ(linear, 1);
    // The identifier packs four characters with the first in the highest byte, giving 0x6C696E20;
    // the trailing space fills the fourth place.
    EXPECT_EQ(kLinearResamplerID, std::uint32_t('l') << 24 | std::uint32_t('i') << 16 | std::uint32_t('n') << 8 | ' ');
}

TEST_F(ResamplerTest, UnknownIdentifierMakesNoResamplerAndZeroRestoresTheDefault)
{
    AudioDeviceResamplerRegistry& registry = AudioDeviceResamplerRegistry::GetInstance();
    registry.SetResamplerToUse(0x78787878); // 'xxxx'
    // An identifier without a registered creator yields an empty pointer; there is no silent
    // fallback to the default.
    EXPECT_FALSE(registry.Create(512, 44100, 48000));
    registry.SetResamplerToUse(kLinearResamplerID);
    EXPECT_TRUE(registry.Create(512, 44100, 48000));
    // Zero is not looked up as an identifier but stands for the default, so Create works again.
    registry.SetResamplerToUse(0);
    AudioDeviceResamplerPtr r = registry.Create(512, 44100, 48000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetLatency(), 1);
}
