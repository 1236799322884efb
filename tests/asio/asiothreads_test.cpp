// Callbacks from threads the main thread does not know, while it opens, starts, reloads and
// destroys ASIO devices, and the class's records written from a driver thread while others read
// them. Run under ThreadSanitizer (the tsan preset); counted, never timed.
#include "asio/asiofixture.h"
#include "support/testthreads.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using namespace zunaudiodevice::asio;
using namespace zadtest::asio;

namespace {

using AsioDeviceThreads = AsioFixture;

TEST_F(AsioDeviceThreads, ForeignCallbacksDuringOpenStartReloadAndDestruction)
{
    // The caller is the driver's only switching thread (the driver switches by hand): a driver
    // never switches from two threads at once. Buffer switches and harmless messages all the time;
    // resets and rate changes (which reload the current device, or make an open try again) while
    // storm is on.
    std::atomic<bool> storm{false};
    zadtest::RepeatingThread caller([&] {
        AsioAudioDevice::BufferSwitch(0, kAsioTrue);
        ASIOTime time{};
        AsioAudioDevice::BufferSwitchTimeInfo(&time, 1, kAsioTrue);
        (void)AsioAudioDevice::AsioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr);
        (void)AsioAudioDevice::GetCurrentDevice();
        if (storm.load()) {
            (void)AsioAudioDevice::AsioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            (void)AsioAudioDevice::AsioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);
            AsioAudioDevice::SampleRateDidChange(44100);
        }
    });
    // Until no device is current and no driver is loaded: a callback that held the last reference
    // queued the device's deletion for the main loop, and until then the dying device (which no
    // one can reference any more) keeps its driver (bounded rounds, a guard against a hang).
    const auto released = [&] { return !AsioAudioDevice::GetCurrentDevice() && control->liveObjects() == 0; };
    const auto noneCurrent = [&] {
        for (int i = 0; i < 100000; ++i) {
            Pump();
            if (released())
                break;
            std::this_thread::yield();
        }
        return released();
    };
    const auto stormFor = [&](int rounds) {
        storm = true;
        EXPECT_TRUE(caller.WaitForMoreRounds(rounds));
    };
    // The storm is over once the caller's round that may have seen it is over: a reset it sent
    // later than the last pump would post a reload that reopens a device released meanwhile (the
    // manager reloads whatever its substitute stands for).
    const auto calm = [&] {
        storm = false;
        EXPECT_TRUE(caller.WaitForMoreRounds(1));
    };
    int opened = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        storm = round % 4 == 3; // now and then also during the open
        AsioAudioDevicePtr device = MakeDevice(round % 2 ? kAIndex : kBIndex);
        const ErrorCode result = device->Open();
        ASSERT_TRUE(result == kNoError || (result == kDeviceFailedToOpen && storm)) << result;
        if (result == kNoError) {
            ++opened;
            EXPECT_EQ(device->Start(), kNoError);
            const AudioDeviceStreamPtr stream =
                device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
            stormFor(20); // reloads of the running device
            if (round % 3 == 0)
                (void)device->Close();
        }
        device.reset(); // destroyed with resets arriving: here, or by the loop when a callback had it last
        calm();
        EXPECT_TRUE(noneCurrent());

        // Through the class and the manager: select, reload while it runs, release.
        const ErrorCode selected = SelectAsio(kUidB);
        EXPECT_EQ(selected, kNoError);
        stormFor(20);
        Pump(); // the posted reloads, with more arriving
        calm();
        Pump();
        zunaudiodevice::ReleaseCurrentDevice();
        EXPECT_TRUE(noneCurrent());
    }
    caller.Stop();
    EXPECT_GE(opened, 10);
    EXPECT_EQ(control->liveObjects(), 0);
}

TEST_F(AsioDeviceThreads, RecordsWrittenOnADriverThreadWhileOthersReadThem)
{
    // A stacked device of one ASIO device for both sides: it asks the class for its rates.
    ASSERT_EQ(zunaudiodevice::SelectMultiDevice(kAsioID, kUidB, kUidB, false, u"", u""), kNoError);
    Pump();
    const AudioDeviceAccessorPtr stacked = zunaudiodevice::GetCurrentDevice();
    const AsioAudioDevicePtr device = AsioAudioDevice::GetCurrentDevice();
    ASSERT_TRUE(stacked && device);
    ASSERT_EQ(stacked->GetClassID(), zadtest::kStackedClassID);
    AsioAudioDeviceClass* const deviceClass = asioClass;
    // What a device reports from the driver's thread: through its bound callback, and directly.
    zadtest::RepeatingThread driver([&] {
        device->NotifyInfoChanged();
        AsioAudioDeviceInfo info = device->GetInfo();
        info.availableSampleRates.push_back(96000.0f);
        deviceClass->UpdateDeviceInfo(info);
    });
    std::atomic<std::size_t> seen{0};
    zadtest::RepeatingThread reader([&] {
        seen += deviceClass->GetAvailableSampleRates(kUidB).size();
        seen += stacked->GetAvailableSampleRates().size();
        DeviceInfo info;
        (void)deviceClass->GetDeviceInfo(kUidB, info);
        DeviceInfoMap map;
        deviceClass->GetDeviceInfoMap(map, kAnyDevice);
        float rate = 0.0f;
        (void)deviceClass->GetDefaultSampleRate(kUidB, &rate);
        (void)device->GetAvailableSampleRates();
    });
    for (int round = 0; round < 200; ++round) {
        deviceClass->SetDeviceDefaults(kUidB, 48000.0f, 512);
        AudioDevicePtr made;
        AudioDeviceClass::CreateDeviceData data;
        data.deviceUID = kUidB;
        deviceClass->CreateDeviceInstance(made, data);
        EXPECT_TRUE(made);
        (void)deviceClass->GetAvailableSampleRates(kUidB);
        (void)stacked->GetAvailableSampleRates();
    }
    EXPECT_TRUE(driver.WaitForMoreRounds(5));
    EXPECT_TRUE(reader.WaitForMoreRounds(5));
    driver.Stop();
    reader.Stop();
    EXPECT_GT(seen.load(), 0u);
}

} // namespace
