// The primer's streams change on the test thread while the device's audio thread runs OnIO and the
// worker refills the source: run under ThreadSanitizer (the tsan preset) this must stay clean.
#include "unittests/audioprimer.h"

#include "support/testaudiodevice.h"

#include <zuncore/threads/executor.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace zunaudiodevice;

namespace {

// Waits (generously, as a guard) until OnIO has moved more blocks than before.
bool WaitForMoreBlocks(const AudioPrimer& primer, std::uint64_t before)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (primer.GetBlocksMoved() <= before) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

TEST(AudioPrimerRace, SetStreamsWhileTheDeviceRunsOnIO)
{
    zadtest::TestAudioDevice::Config config;
    config.sampleRate = 44100.0f;
    config.blockSize = 64;
    config.selfPlaying = true;
    const zadtest::TestAudioDevicePtr device = zadtest::MakeOpenTestDevice(config);
    const auto executor = zuncore::threads::CreateAsyncThreadedExecutor("primer race", 1,
                                                                        zuncore::threads::ThreadPriority(5), {}, {});
    const auto primer = boost::make_shared<AudioPrimer>(device, 1024, 2, 44100.0f, true, executor, true);
    primer->GetSource().PrefetchBlock();
    (void)device->SetIOCallback(boost::bind(&AudioPrimer::OnIO, primer, boost::placeholders::_1,
                                            boost::placeholders::_2, boost::placeholders::_3));
    ASSERT_EQ(device->Start(), kNoError);

    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        const AudioDeviceStreamPtr input = device->CreateStream(true, zunmediatypes::ChannelMap(2), 44100.0f);
        const AudioDeviceStreamPtr output = device->CreateStream(false, zunmediatypes::ChannelMap(2), 44100.0f);
        ASSERT_TRUE(input && output);
        primer->SetStreams(input, output);
        executor->Post(boost::bind(&AudioPrimer::Run, primer, true));
        ASSERT_TRUE(WaitForMoreBlocks(*primer, primer->GetBlocksMoved())) << "round " << round;
        // Swapped while blocks run: the input goes, then both (which ends the worker).
        primer->SetStreams(AudioDeviceStreamPtr(), output);
        primer->SetStreams({}, {});
        device->ReleaseStream(input);
        device->ReleaseStream(output);
    }
    executor->Finish(true);
    executor->Join();
    (void)device->SetIOCallback({});
    ASSERT_EQ(device->Stop(), kNoError);
    EXPECT_GE(primer->GetBlocksMoved(), std::uint64_t(kRounds));
}

} // namespace
