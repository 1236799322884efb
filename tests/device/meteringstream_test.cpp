// Streams opened only for metering leave the host's audio alone: the resamplers of the rings they
// share, "isResampling", the number of callbacks per period and the stacked device's copies.
#include "support/testaudiodevice.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <gtest/gtest.h>

#include <vector>

using namespace zunaudiodevice;
using zadtest::MakeOpenTestDevice;
using zadtest::TestAudioDevice;
using zadtest::TestAudioDevicePtr;

namespace {

constexpr std::uint32_t kBlock = 512;

zunmediatypes::ChannelMap DefaultMap(int channels) { return zunmediatypes::CreateDefaultChannelMap(channels); }

TestAudioDevice::Config Outputs(std::uint32_t outputs)
{
    TestAudioDevice::Config config;
    config.inputs = 2;
    config.outputs = outputs;
    config.sampleRate = 48000.0f;
    config.blockSize = kBlock;
    return config;
}

const AudioDeviceChannelMapStream& AsChannelMap(const AudioDeviceStreamPtr& stream)
{
    return dynamic_cast<const AudioDeviceChannelMapStream&>(*stream);
}

// Frames the output ring of channel 0 holds after the host wrote `frames` frames at its own rate.
std::uint32_t RingFramesAfterWrite(const AudioDeviceStreamPtr& host, std::uint32_t frames)
{
    const std::vector<float> samples(frames, 0.5f);
    const float* channels[2] = {samples.data(), samples.data()};
    host->Write(channels, 2, frames);
    return host->GetReadableFrames();
}

TEST(MeteringStream, IsMarkedAtCreationAndNeverCountsAsResampling)
{
    const TestAudioDevicePtr device = MakeOpenTestDevice(Outputs(2));
    const AudioDeviceStreamPtr meter = device->CreateMeteringStream(false, DefaultMap(2));
    ASSERT_TRUE(meter);
    EXPECT_TRUE(AsChannelMap(meter).IsMeteringOnly());
    EXPECT_EQ(meter->GetSampleRate(), 48000.0f);
    EXPECT_EQ(device->Rings(false)[0]->GetMeterPeriod(), 720) << "its own rings meter at the device rate";
    const AudioDeviceStreamPtr host = device->CreateStream(false, DefaultMap(2), 48000.0f);
    EXPECT_FALSE(AsChannelMap(host).IsMeteringOnly());

    // The device rate moves: only host streams follow it into resampling.
    ASSERT_EQ(device->AudioDevice::SetSampleRate(96000.0f), kNoError);
    ASSERT_EQ(device->SetupStreamResampling(96000.0f), kNoError);
    EXPECT_FALSE(meter->IsResampling());
    EXPECT_TRUE(host->IsResampling());
    device->ReleaseStream(host);
    EXPECT_FALSE(device->IsResampling()) << "a metering stream alone never resamples";
}

TEST(MeteringStream, AHostStreamAt44100KeepsConvertingInBothAddressOrders)
{
    // The stream set runs set-up in address order: the meter is registered after the host stream,
    // once at a lower and once at a higher address.
    for (const bool meterFirst : {true, false}) {
        SCOPED_TRACE(meterFirst ? "meter at the lower address" : "meter at the higher address");
        const TestAudioDevicePtr device = MakeOpenTestDevice(Outputs(2));
        // Candidates made in turn; a pair in the wanted order is taken from them.
        std::vector<AudioDeviceChannelMapStreamPtr> hosts;
        std::vector<AudioDeviceChannelMapStreamPtr> meters;
        for (int i = 0; i < 8; ++i) {
            hosts.emplace_back(
                new AudioDeviceChannelMapStream(false, DefaultMap(2), 44100.0f, 48000.0f, kBlock, 3 * kBlock));
            meters.emplace_back(
                new AudioDeviceChannelMapStream(false, DefaultMap(2), 48000.0f, 48000.0f, kBlock, 3 * kBlock));
        }
        AudioDeviceChannelMapStreamPtr host;
        AudioDeviceChannelMapStreamPtr meter;
        for (const auto& h : hosts)
            for (const auto& m : meters)
                if (!host && (m.get() < h.get()) == meterFirst) {
                    host = h;
                    meter = m;
                }
        ASSERT_TRUE(host) << "no pair in that order among the candidates";
        const AudioDeviceStreamPtr registered = device->RegisterStream(host);
        ASSERT_TRUE(registered);
        meter->SetMeteringOnly(true);
        ASSERT_TRUE(device->RegisterStream(meter));
        for (const auto& ring : device->Rings(false))
            EXPECT_TRUE(ring->GetResampler()) << "the shared ring lost its resampler";
        EXPECT_TRUE(device->IsResampling());
        // 441 frames at 44100 Hz enter the 48000 Hz ring as about 480.
        const std::uint32_t frames = RingFramesAfterWrite(registered, 441);
        EXPECT_GE(frames, 470u);
        EXPECT_LE(frames, 490u);
    }
}

// Two blocks per period on a four-output device whose host stream maps channels 0 and 1.
int CallbacksPerPeriod(bool withOutputMeter, bool withInputMeter)
{
    const TestAudioDevicePtr device = MakeOpenTestDevice(Outputs(4));
    const AudioDeviceStreamPtr host = device->CreateStream(false, DefaultMap(2), 48000.0f);
    AudioDeviceStreamPtr outputMeter;
    AudioDeviceStreamPtr inputMeter;
    if (withOutputMeter)
        outputMeter = device->CreateMeteringStream(false, DefaultMap(4));
    if (withInputMeter)
        inputMeter = device->CreateMeteringStream(true, DefaultMap(2));
    const std::vector<float> samples(kBlock, 0.25f);
    int calls = 0;
    device->SetIOCallback([&](std::uint64_t, bool, bool produce) {
        if (!produce)
            return;
        ++calls;
        const float* channels[2] = {samples.data(), samples.data()};
        host->Write(channels, 2, kBlock);
    });
    std::vector<float> played(2 * kBlock);
    for (int period = 0; period < 4; ++period) {
        device->RunBlock(2 * kBlock);
        for (std::uint32_t channel = 0; channel < 4; ++channel)
            device->ReadOutput(channel, played.data(), static_cast<int>(2 * kBlock));
    }
    return calls;
}

TEST(MeteringStream, NeverHoldsBackTheHostsCallbacks)
{
    struct Case {
        const char* name;
        bool outputMeter;
        bool inputMeter;
    };
    for (const Case& c : {Case{"no meter", false, false}, Case{"output meter on all four", true, false},
                          Case{"input meter", false, true}, Case{"both", true, true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallbacksPerPeriod(c.outputMeter, c.inputMeter), 8) << "two callbacks in each of four periods";
    }
}

TEST(MeteringStream, ReleaseGivesBackOnlyItsOwnRings)
{
    const TestAudioDevicePtr device = MakeOpenTestDevice(Outputs(4));
    const AudioDeviceStreamPtr host = device->CreateStream(false, DefaultMap(2), 48000.0f);
    const AudioDeviceStreamPtr meter = device->CreateMeteringStream(false, DefaultMap(4));
    ASSERT_EQ(device->Streams().size(), 2u);
    const auto& rings = device->Rings(false);
    EXPECT_TRUE(rings[0]->HasHostUsers());
    EXPECT_FALSE(rings[2]->HasHostUsers());
    device->ReleaseStream(meter);
    EXPECT_EQ(device->Streams().size(), 1u);
    EXPECT_TRUE(rings[0] && rings[0]->HasHostUsers());
    EXPECT_FALSE(rings[2]) << "the rings only the meter used are gone";
    device->ReleaseStream(meter); // a second time: not held any more, nothing happens
    EXPECT_EQ(device->Streams().size(), 1u);
}

} // namespace
