// Inputs the fuzz targets found, kept as regression tests.
#include "support/libraryfixture.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicestream.h>
#include <zunaudiodevice/limits.h>

#include <zunmediatypes/channelmap.h>

#include <zuncore/console/commandregistry.h>
#include <zuncore/threads/eventloop.h>

#include <gtest/gtest.h>

namespace {

using namespace zunaudiodevice;

// A stream rate far from the device's once sized the resampler buffer at 4 GiB (fuzz_streams).
TEST(FuzzFinding, StreamRatesOutsideTheSupportedRangeGiveNoStream)
{
    zadtest::TestAudioDevicePtr device = zadtest::MakeOpenTestDevice({});
    // The refused rates matter in relation to the device's own, so the test stops here if the
    // helper no longer opens at 48000 Hz.
    ASSERT_EQ(device->GetSampleRate(), 48000.0f);
    float minRate = 0.0f;
    float maxRate = 0.0f;
    GetSupportedSampleRateRange(minRate, maxRate);
    const zunmediatypes::ChannelMap map = zunmediatypes::ChannelMap::CreateDefaultChannelMap(2);

    struct Case {
        float rate;
        bool usable;
    };
    // minRate / 2 and maxRate * 2 follow whatever limits the library reports, so changing the
    // limits leaves those two cases outside. Zero must give a stream while 1.0e-30f must not, so
    // the library cannot treat all rates below minRate alike.
    const Case cases[] = {{0.0f, true},     {minRate, true},  {maxRate, true},   {44100.0f, true},
                          {1.0e-30f, false}, {1.0f, false},    {minRate / 2, false}, {maxRate * 2, false},
                          {3.0e38f, false}};
    for (const bool isInput : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (isInput ? "input " : "output ") << c.rate);
            AudioDeviceStreamPtr stream = device->CreateStream(isInput, map, c.rate);
            EXPECT_EQ(static_cast<bool>(stream), c.usable);
            if (stream)
                device->ReleaseStream(stream);
        }
    }
    // The four usable rates give eight streams over both directions, all released in the loop. A
    // count above zero means a refused rate left a stream registered.
    EXPECT_EQ(device->GetNumberOfStreams(), 0u);
}

} // namespace

namespace {

// "IO.Audio.SetSampleRate 48000111111111111" once converted 4.8e16 to int for the rate message
// (undefined behaviour; fuzz_console).
TEST(FuzzFinding, HugeSampleRatesThroughTheConsoleLeaveTheLibraryAnswering)
{
    zadtest::RegisterTestDeviceClass();
    zadtest::TestDeviceClassConfig config;
    config.devices = {zadtest::MakeDuplexConfig(u"DUPLEX", u"Interface")};
    // The configuration is set before the library initializes, so the class already has DUPLEX to
    // offer when the library starts.
    zadtest::TestDeviceClass::SetConfig(config);
    zadtest::InitializeLibrary(16, 8192);
    zuncore::threads::EventLoop::RunUntilIdle();
    // 2147483648 is one more than a 32-bit int can hold; the other two are far beyond even 64
    // bits.
    for (const char16_t* line : {u"IO.Audio.SetSampleRate 48000111111111111111111111111111",
                                 u"IO.Audio.SetSampleRate 340000000000000000000000000000000000000",
                                 u"IO.Audio.SetSampleRate 2147483648"}) {
        zuncore::console::ConsoleOutput out;
        EXPECT_TRUE(zuncore::console::CommandRegistry::Instance().Execute(line, out));
        zuncore::threads::EventLoop::RunUntilIdle();
        EXPECT_TRUE(zunaudiodevice::IsInitialized());
        EXPECT_TRUE(zunaudiodevice::GetCurrentDevice());
    }
    (void)zunaudiodevice::SetSampleRate(3.0e38f);
    // The direct call skips the console's parsing. Its result is ignored: only a surviving current
    // device counts.
    EXPECT_TRUE(zunaudiodevice::GetCurrentDevice());
    zunaudiodevice::Shutdown();
    zuncore::threads::EventLoop::RunUntilIdle();
    zadtest::TestDeviceClass::ResetConfig();
}

} // namespace
