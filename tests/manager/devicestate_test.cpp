// The state of the current device that other threads read (diagnostics, scripting, the exported
// getters: names, UIDs, rate and block-size lists, limits, channel maps) while the main thread
// rewrites it: substitutes take over and record choices, group ends restore stacked devices with
// the kept lists, channel maps are set. Run under ThreadSanitizer: no read may race a write.
#include "support/libraryfixture.h"
#include "support/testthreads.h"

#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class DeviceStateReadsTest : public LibraryFixture {
protected:
    Options FixtureOptions() const override
    {
        Options options;
        options.countReleaseWaits = true; // readers hold replaced devices a moment
        return options;
    }
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto in = MakeInputConfig(u"IN", u"Microphone");
        in.availableSampleRates = {44100.0f, 48000.0f};
        in.availableIOBlockSizes = {128, 256, 512};
        auto out = MakeOutputConfig(u"OUT", u"Speakers");
        out.availableSampleRates = {48000.0f, 96000.0f};
        out.availableIOBlockSizes = {256, 512, 1024};
        return {in, out, MakeDuplexConfig(u"DUPLEX", u"Duplex")};
    }
};

// Everything a reader may read of the current device.
void ReadCurrentDeviceState()
{
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    if (!device)
        return;
    (void)device->GetDeviceName(true);
    (void)device->GetDeviceName(false);
    (void)device->GetDeviceUID(true);
    (void)device->GetDeviceUID(false);
    (void)device->GetMasterDeviceUID();
    (void)device->GetAvailableSampleRates();
    (void)device->GetAvailableIOBlockSizes();
    std::uint32_t minimal = 0;
    std::uint32_t maximal = 0;
    device->GetIOBlockSizeLimits(&minimal, &maximal);
    (void)device->GetChannelMap(true);
    (void)device->GetChannelMap(false);
    (void)GetDeviceChannelMap(false);
}

TEST_F(DeviceStateReadsTest, TwoReadersWhileTheMainThreadSwapsSubstitutesAndRestoresDevices)
{
    ASSERT_EQ(SelectMultiDevice(kTestDeviceClassID, u"IN", u"OUT", false, u"", u""), kNoError);
    RepeatingThread first(ReadCurrentDeviceState);
    RepeatingThread second(ReadCurrentDeviceState);
    for (int round = 0; round < 30; ++round) {
        {
            // A substitute takes over, records the choices made inside the group, and the group's
            // end restores what it recorded (a stacked device gets the kept lists).
            ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
            if (round % 2 == 0)
                (void)SelectMultiDevice(kTestDeviceClassID, u"IN", u"OUT", round % 4 == 0, u"", u"");
            else
                (void)SelectDevice(kTestDeviceClassID, u"DUPLEX");
            (void)SetSampleRate(round % 3 == 0 ? 96000.0f : 48000.0f);
            group.SignalSuccess(0, zuncore::UTF16String());
        }
        SetDeviceChannelMaps(zunmediatypes::CreateDefaultChannelMap(round % 2 + 1),
                             zunmediatypes::CreateDefaultChannelMap(2 - round % 2));
        if (const AudioDevicePtr current = Current()) {
            current->SetAvailableSampleRates({44100.0f, 48000.0f});
            current->SetAvailableIOBlockSizes(128, 512);
        }
        Pump();
    }
    EXPECT_TRUE(first.WaitForMoreRounds(10));
    EXPECT_TRUE(second.WaitForMoreRounds(10));
}

} // namespace
