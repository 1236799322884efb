// The wave streams and helpers when Wine has no sound device at all.
#include "win/common/winsdk.h"

#include "win/common/wave.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace zunaudiodevice;

namespace {

// Queries the wave helpers, then the stream classes, for device 0 and for the mapper on a system
// with no inputs and no outputs. Helpers report failure by a zero, false or error result, streams
// by the code that Open returns. Constructing a stream for a missing device is allowed.
TEST(NoWaveDevices, NothingToCountProbeOrOpen)
{
    EXPECT_EQ(WaveOut::GetNumDevices(), 0u);
    EXPECT_EQ(WaveIn::GetNumDevices(), 0u);
    // The 7 shows that the call writes id even though it returns 0.
    std::uint32_t id = 7;
    EXPECT_EQ(WaveOut::GetPreferredWaveDevice(id), 0u);
    EXPECT_EQ(id, 0xFFFFFFFFu) << "the mapper prefers no device";
    id = 7;
    EXPECT_EQ(WaveIn::GetPreferredWaveDevice(id), 0u);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_FALSE(ProbeWaveOutOpen(0));
    EXPECT_FALSE(ProbeWaveInOpen(0));
    EXPECT_FALSE(ProbeWaveOutOpen(WAVE_MAPPER));

    zuncore::UTF16String text = u"kept";
    EXPECT_FALSE(GetWaveDeviceGUIDString(0, false, text));
    EXPECT_FALSE(GetWaveDeviceGUIDString(0, true, text));
    EXPECT_FALSE(GetWaveDeviceInterfaceName(0, false, text));
    EXPECT_EQ(text, zuncore::UTF16String(u"kept"));
    // Distinct nonzero values show that a failed range query leaves both outputs as they were.
    std::uint32_t minimum = 1, maximum = 2;
    EXPECT_EQ(GetWaveDeviceSampleRateRange(0, false, minimum, maximum), MMRESULT(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(minimum, 1u);
    EXPECT_EQ(maximum, 2u);
}

TEST(NoWaveDevices, StreamsFailToOpenWithTheLastAnswer)
{
    for (const std::uint32_t device : {0u, std::uint32_t(WAVE_MAPPER)}) {
        WaveOutPtr out(new WaveOut(device, 2, 48000, 480, 40.0, {}, {}, {}, {}));
        EXPECT_EQ(out->Open(), MMRESULT(MMSYSERR_BADDEVICEID)) << device;
        EXPECT_FALSE(out->IsOpen());
        EXPECT_EQ(out->GetNumBuffers(), 0);
    }
    // Device 0 has no caps to take a range from (the mapper still answers its own caps).
    WaveOutPtr out(new WaveOut(0, 2, 48000, 480, 40.0, {}, {}, {}, {}));
    // Starting at -1 proves that both limits are written as 0 and not merely left alone.
    float low = -1, high = -1;
    out->GetSampleRateRange(&low, &high);
    EXPECT_EQ(low, 0.0f);
    EXPECT_EQ(high, 0.0f);

    WaveInPtr in(new WaveIn(0, 2, 48000, 480, 40.0, {}));
    EXPECT_EQ(in->Open(), MMRESULT(MMSYSERR_BADDEVICEID));
    EXPECT_FALSE(in->IsOpen());
    // Stopping reports success although the failed Open left no open stream.
    EXPECT_TRUE(in->StopCallbackThread());
}

} // namespace
