// "TestPrimer" end to end on the default device, a self-playing test device (44100 Hz, 512-frame
// blocks) whose takes record what it played, one take per pass: the input played through in the
// first pass, the tone in the second, one contiguous run of it, its phase carried on from the
// first pass, and nothing left on the device afterwards. Frames are checked, never times.
#include "selftestsupport.h"

#include "unittests/audioprimer.h"

#include "support/libraryfixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

constexpr float kRate = 44100.0f;
constexpr std::uint32_t kSourceBlock = 8192;

struct Shape {
    std::uint32_t inputs;
    std::uint32_t outputs;
};

class PrimerTest : public LibraryFixture {
protected:
    explicit PrimerTest(Shape shape) : mShape(shape) {}

    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto device = MakeDeviceConfig(u"PRIMED", u"Primed", mShape.inputs, mShape.outputs);
        device.sampleRate = kRate;
        device.availableSampleRates = {kRate};
        device.availableIOBlockSizes = {512};
        device.selfPlaying = true;
        device.playbackLog = log;
        return {device};
    }
    void Configure(TestDeviceClassConfig& config) const override { config.isDefaultClass = true; }
    Options FixtureOptions() const override
    {
        Options options;
        options.countReleaseWaits = true;
        return options;
    }

    // Runs the case; its trace must be the line that ends it.
    std::vector<PlaybackLog::Take> RunPrimer()
    {
        log->SetProbe([] { return std::int64_t(SineGeneratorStream::GetPhase()); });
        const zununittesting::TestCaseResult result = RunSelfTestCase("TestPrimer");
        EXPECT_TRUE(result.passed) << result.message;
        EXPECT_EQ(result.trace, "Primer test done\r\n");
        Pump();
        const auto takes = log->GetTakes();
        EXPECT_EQ(takes.size(), 2u) << "one take per pass";
        for (const auto& take : takes) {
            EXPECT_EQ(take.uid, u"PRIMED");
            EXPECT_EQ(take.sampleRate, kRate);
            EXPECT_EQ(take.blockSize, 512u);
            EXPECT_EQ(take.dropped, 0u);
        }
        return takes;
    }

    // Frames of the take played before its first short period.
    static std::size_t MainRun(const PlaybackLog::Take& take)
    {
        return take.gaps.empty() ? take.played.front().size() : take.gaps.front();
    }

    // Every frame played, on every channel, continues the tone from phase: the count of frames
    // that do not (0 when it is one contiguous run of the sine).
    static std::size_t FramesOffTheTone(const PlaybackLog::Take& take, std::int32_t phase)
    {
        std::size_t off = 0;
        for (const auto& channel : take.played)
            for (std::size_t i = 0; i < channel.size(); ++i)
                off += channel[i] != SineGeneratorStream::Sample(
                                         SineGeneratorStream::Advance(phase, static_cast<std::uint32_t>(i), kRate), kRate);
        return off;
    }

    // The phase went on from `from` by whole source blocks (at least one).
    static bool AdvancedByWholeBlocks(std::int32_t from, std::int32_t to)
    {
        for (std::uint32_t blocks = 1; blocks < 4000; ++blocks)
            if (SineGeneratorStream::Advance(from, blocks * kSourceBlock, kRate) == to)
                return true;
        return false;
    }

    // The longest the tone can have been played: more than the source ring holds (32767 frames),
    // so the worker must have refilled it.
    static constexpr std::size_t kRefilled = 4 * kSourceBlock;

    const Shape mShape;
    std::shared_ptr<PlaybackLog> log = std::make_shared<PlaybackLog>(std::size_t(kRate) * 12);
};

class DuplexPrimerTest : public PrimerTest {
protected:
    DuplexPrimerTest() : PrimerTest({2, 2}) {}
};
class OutputOnlyPrimerTest : public PrimerTest {
protected:
    OutputOnlyPrimerTest() : PrimerTest({0, 2}) {}
};
class MonoOutputPrimerTest : public PrimerTest {
protected:
    MonoOutputPrimerTest() : PrimerTest({2, 1}) {}
};

TEST_F(DuplexPrimerTest, PlaysTheInputThenOneContiguousRunOfTheTone)
{
    const std::int32_t before = SineGeneratorStream::GetPhase();
    const auto takes = RunPrimer();
    ASSERT_EQ(takes.size(), 2u);
    const PlaybackLog::Take& first = takes[0];
    const PlaybackLog::Take& second = takes[1];
    EXPECT_EQ(first.probe, before);

    // Pass 1 monitors the input: the ramp the device captured, channel 1 negated, frame by frame.
    const std::size_t monitored = MainRun(first);
    ASSERT_GE(monitored, kRefilled);
    const auto& left = first.played[0];
    const auto& right = first.played[1];
    const std::uint64_t offset = static_cast<std::uint64_t>(left[0] * 1024.0f);
    std::size_t offRamp = 0;
    for (std::size_t i = 0; i < monitored; ++i)
        offRamp += left[i] != TestAudioDevice::InputRampSample(0, offset + i) ||
                   right[i] != TestAudioDevice::InputRampSample(1, offset + i);
    EXPECT_EQ(offRamp, 0u);

    // Pass 2 plays the tone: everything it played is one run of the sine, both channels, going on
    // from where pass 1 left the shared phase.
    ASSERT_GE(MainRun(second), kRefilled);
    EXPECT_EQ(FramesOffTheTone(second, static_cast<std::int32_t>(second.probe)), 0u);
    EXPECT_NE(second.probe, first.probe);
    EXPECT_TRUE(AdvancedByWholeBlocks(static_cast<std::int32_t>(first.probe), static_cast<std::int32_t>(second.probe)));

    // Nothing is left on the device: no callback, no stream, no ring.
    const AudioDevicePtr current = Current();
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->GetIOCallback().empty());
    EXPECT_EQ(current->GetNumberOfStreams(), 0u);
    for (const auto& device : TestDeviceClass::GetLiveDevices()) {
        EXPECT_EQ(device->GetNumberOfStreams(), 0u);
        for (const bool isInput : {true, false})
            for (const auto& ring : device->Rings(isInput))
                EXPECT_FALSE(ring);
    }
}

// Without inputs the input stream request (no channels) fails: both passes play the tone, the
// second going on from the first.
TEST_F(OutputOnlyPrimerTest, PlaysTheToneInBothPasses)
{
    const auto takes = RunPrimer();
    ASSERT_EQ(takes.size(), 2u);
    for (const auto& take : takes) {
        ASSERT_GE(MainRun(take), kRefilled);
        EXPECT_EQ(FramesOffTheTone(take, static_cast<std::int32_t>(take.probe)), 0u);
    }
    EXPECT_TRUE(AdvancedByWholeBlocks(static_cast<std::int32_t>(takes[0].probe), static_cast<std::int32_t>(takes[1].probe)));
}

// One output channel: the primer's two-channel writes do not fit its one-channel stream, and the
// device plays nothing in either pass.
TEST_F(MonoOutputPrimerTest, StaysSilent)
{
    const auto takes = RunPrimer();
    for (const auto& take : takes) {
        ASSERT_EQ(take.played.size(), 1u);
        std::size_t loud = 0;
        for (const float sample : take.played[0])
            loud += sample != 0.0f;
        EXPECT_EQ(loud, 0u);
        EXPECT_GT(take.periods, 0u);
    }
}

} // namespace
