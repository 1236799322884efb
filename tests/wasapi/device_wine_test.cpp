// The WASAPI device against Wine's endpoints, built from records as the class makes them: the
// block, rate and latencies it chooses, its channel names, the host's audio bit-exact in the
// recorder file through one endpoint and through a card of two, the start, empty and stop traces,
// a capture-only card, Wine's refusals, the deferred output reset and the deletion of a device
// released on its render thread.
#include "win/common/winsdk.h"

#include "support/endpointtable.h"
#include "support/libraryfixture.h"
#include "support/recordings.h"

#include "wasapidevicetest.h"

#include "win/common/platform.h"
#include "win/wasapi/wasapiaudiodevice.h"

#include <zuncore/debug/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class WasapiDeviceOnWine : public LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        table = LoadEndpointTable();
        ASSERT_TRUE(table.error.empty()) << table.error;
        ASSERT_EQ(win::Platform().CreateMMDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
    }

    // The endpoint as the class reads it, in its own direction only.
    WasapiDeviceRecord EndpointRecord(const char* name)
    {
        const EndpointRow* row = table.Find(name);
        EXPECT_NE(row, nullptr) << name;
        WasapiDeviceRecord record;
        if (!row)
            return record;
        win::ComPtr<IMMDevice> device;
        EXPECT_EQ(enumerator->GetDevice(reinterpret_cast<LPCWSTR>(row->Id().c_str()), device.Put()), S_OK);
        GetWasapiDeviceInfo(device.Get(), record);
        (row->input ? record.numberOfOutputChannels : record.numberOfInputChannels) = 0;
        return record;
    }
    WasapiDeviceRecord Card(std::initializer_list<const char*> names)
    {
        std::vector<WasapiDeviceRecord> endpoints;
        for (const char* name : names)
            endpoints.push_back(EndpointRecord(name));
        return CardOf(endpoints);
    }

    static bool WaitFor(const std::function<bool()>& done, int rounds = 4000) { return PumpUntil(done, rounds); }

    EndpointTable table;
    win::ComPtr<IMMDeviceEnumerator> enumerator;
};

std::size_t CountLines(const zuncore::debug::TraceCapture& capture, const std::string& text)
{
    const auto lines = capture.Lines();
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("<zunaudiodevice> <6> " + text + "\r\n") != std::string::npos;
    }));
}

// A stereo ramp of frames; every 1000th left sample is full scale. played gets the float bytes of
// channels 0 and 1 as the recorder stores them (full scale clipped to the largest float below 1).
std::vector<std::vector<float>> Ramp(std::size_t frames, std::size_t channels, std::vector<std::uint8_t>& played)
{
    std::vector<std::vector<float>> ramp(channels, std::vector<float>(frames));
    for (std::size_t k = 0; k < frames; ++k) {
        for (std::size_t c = 0; c < channels; ++c)
            ramp[c][k] = (c % 2 ? -1.0f : 1.0f) * float(k + 1 + c * 3) * 0x1p-20f;
        if (k % 1000 == 7)
            ramp[0][k] = 1.0f;
        for (std::size_t c = 0; c < 2; ++c) {
            std::uint32_t bits;
            std::memcpy(&bits, &ramp[c][k], 4);
            if (ramp[c][k] == 1.0f)
                bits = 0x3F7FFFFEu;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&bits);
            played.insert(played.end(), bytes, bytes + 4);
        }
    }
    return ramp;
}

} // namespace

TEST_F(WasapiDeviceOnWine, RecorderDeviceChoosesItsShapeAndPlaysTheHostBitExact)
{
    const std::string file = RecordingFile("ZAD_RECORD_FILE");
    ASSERT_FALSE(file.empty()) << "ZAD_RECORD_FILE is not set (run through scripts/wine-run)";
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture capture;
    WasapiAudioDevicePtr device(new WasapiAudioDevice(Card({"Out: recorder"}), 120.0, true, 1024, 0.0f, {}));
    EXPECT_EQ(device->GetClassID(), kWasapiClassIdentifier);
    EXPECT_EQ(device->GetSampleRate(), 48000.0f);
    EXPECT_EQ(device->GetIOBlockSize(), 512u);
    EXPECT_EQ(device->GetAvailableIOBlockSizes(), std::vector<std::uint32_t>{512});
    ASSERT_EQ(device->Open(), kNoError);
    EXPECT_EQ(device->GetLatency(false), 5632u);
    EXPECT_EQ(device->GetLatency(true), 17152u);
    EXPECT_EQ(device->GetBitsPerSample(false, 0), 24u) << "float";
    std::vector<zuncore::UTF16String> names;
    device->GetChannelNames(false, names);
    EXPECT_EQ(names, (std::vector<zuncore::UTF16String>{u"Out: recorder 1", u"Out: recorder 2"}));
    EXPECT_FALSE(device->SampleRatesMatch()) << "no capture client";

    constexpr std::size_t kFrames = 512 * 60;
    std::vector<std::uint8_t> played;
    HostPlayer host(device, Ramp(kFrames, 2, played), 0, kFillAhead);
    host.end = kFrames / 2;
    ASSERT_EQ(device->Start(), kNoError);
    // The host prefills, the device starts, plays the first half and stops on the third empty
    // output in a row.
    ASSERT_TRUE(WaitFor([&] { return CountLines(capture, "WasapiAudioDevice: Device is stopped.") == 1; }));
    EXPECT_EQ(host.Written(), kFrames / 2);
    EXPECT_EQ(CountLines(capture, "WasapiAudioDevice: Device is started"), 1u);
    EXPECT_EQ(CountLines(capture, "WasapiAudioDevice: Output stream empty detected."), 2u);
    EXPECT_EQ(device->GetState(), kMMEDeviceStopped);
    // It preloads again and starts again once the host writes again.
    host.end = kFrames;
    ASSERT_TRUE(WaitFor([&] { return CountLines(capture, "WasapiAudioDevice: Device is stopped.") == 2; }));
    EXPECT_EQ(host.Written(), kFrames);
    EXPECT_EQ(CountLines(capture, "WasapiAudioDevice: Device is started"), 2u);
    EXPECT_EQ(CountLines(capture, "WasapiAudioDevice: Output stream empty detected."), 4u);
    // Silence pushes the last frames out of the endpoint's buffer (8192 frames) before the close.
    const std::size_t calls = host.CallCount();
    ASSERT_TRUE(WaitFor([&] { return host.CallCount() >= calls + 40; }));
    EXPECT_EQ(device->Stop(), kNoError);
    EXPECT_EQ(device->StopStreams(), kNoError);
    host.Stop();
    zuncore::debug::DisableTrace("zunaudiodevice");
    EXPECT_TRUE(RecordedAsPlayed(ReadFileBytes(file), played, 8));
}

TEST_F(WasapiDeviceOnWine, TwoEndpointsOfACardSplitTheHostChannels)
{
    const std::string file = RecordingFile("ZAD_RECORD_FILE");
    ASSERT_FALSE(file.empty());
    WasapiAudioDevicePtr device(new WasapiAudioDevice(Card({"Out: recorder", "Out: speakers"}), 120.0, true, 1024, 0.0f, {}));
    ASSERT_EQ(device->Open(), kNoError);
    EXPECT_EQ(device->GetNumberOfChannels(false), 4u);
    std::vector<zuncore::UTF16String> names;
    device->GetChannelNames(false, names);
    EXPECT_EQ(names, (std::vector<zuncore::UTF16String>{u"Out: recorder 1", u"Out: recorder 2", u"Out: speakers 1",
                                                        u"Out: speakers 2"}));
    constexpr std::size_t kFrames = 512 * 40;
    std::vector<std::uint8_t> played;
    HostPlayer host(device, Ramp(kFrames, 4, played), 0, kFillAhead);
    host.end = kFrames;
    ASSERT_EQ(device->Start(), kNoError);
    ASSERT_TRUE(WaitFor([&] { return host.Written() == kFrames; }));
    const std::size_t calls = host.CallCount();
    ASSERT_TRUE(WaitFor([&] { return host.CallCount() >= calls + 40; }));
    EXPECT_EQ(device->StopStreams(), kNoError);
    host.Stop();
    EXPECT_TRUE(RecordedAsPlayed(ReadFileBytes(file), played, 8));
}

TEST_F(WasapiDeviceOnWine, CaptureOnlyCardDrivesTheCycleFromItsCaptureThread)
{
    WasapiAudioDevicePtr device(new WasapiAudioDevice(Card({"In: feed"}), 120.0, true, 1024, 0.0f, {}));
    ASSERT_EQ(device->Open(), kNoError);
    EXPECT_EQ(device->GetNumberOfChannels(true), 2u);
    EXPECT_EQ(device->GetNumberOfChannels(false), 1u);
    std::vector<zuncore::UTF16String> names;
    device->GetChannelNames(false, names);
    EXPECT_EQ(names, std::vector<zuncore::UTF16String>{u""});
    device->GetChannelNames(true, names);
    EXPECT_EQ(names, (std::vector<zuncore::UTF16String>{u"In: feed 1", u"In: feed 2"}));
    EXPECT_TRUE(device->SampleRatesMatch());
    // The host writes its one output every block; the capture thread drains it, so it never fills.
    constexpr std::size_t kFrames = 48000 * 4;
    HostPlayer host(device, std::vector<std::vector<float>>(1, std::vector<float>(kFrames, 0.25f)), 2, kFillAhead);
    host.end = kFrames;
    ASSERT_EQ(device->Start(), kNoError);
    ASSERT_TRUE(WaitFor([&] { return host.InputChannel(0).size() >= 48000; }));
    EXPECT_GT(host.Written(), 48000u - 2048u);
    EXPECT_EQ(host.Blocked(), 0u);
    EXPECT_EQ(device->StopStreams(), kNoError);
    const std::vector<float> left = host.InputChannel(0);
    host.Stop();
    EXPECT_NEAR(MedianToneLevel(left, 1000.0), 0.5, 0.02);
    EXPECT_LT(MedianToneLevel(left, 2000.0), 0.02);
}

TEST_F(WasapiDeviceOnWine, WinesRefusalsFailTheOpen)
{
    // Exclusive event mode is refused: the probe gives 0 and the constructor's own block stands;
    // the open answers 7.
    WasapiAudioDevicePtr exclusive(new WasapiAudioDevice(Card({"Out: speakers"}), 120.0, false, 1024, 48000.0f, {}));
    EXPECT_EQ(exclusive->GetIOBlockSize(), 1024u);
    EXPECT_EQ(exclusive->Open(), kDeviceFailedToOpen);
    // The integer-only endpoints refuse shared float.
    for (const char* name : {"Out: intonly", "Out: int24", "Out: int16"}) {
        WasapiAudioDevicePtr device(new WasapiAudioDevice(Card({name}), 120.0, true, 1024, 0.0f, {}));
        EXPECT_EQ(device->Open(), kDeviceFailedToOpen) << name;
    }
}

TEST_F(WasapiDeviceOnWine, AnOutputResetFromTheMainThreadActsOnTheNextTick)
{
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture capture;
    WasapiAudioDevicePtr device(new WasapiAudioDevice(Card({"Out: speakers"}), 120.0, true, 1024, 0.0f, {}));
    ASSERT_EQ(device->Open(), kNoError);
    std::vector<std::uint8_t> played;
    HostPlayer host(device, Ramp(48000 * 20, 2, played), 0, kFillAhead);
    host.end = 48000 * 20;
    ASSERT_EQ(device->Start(), kNoError);
    ASSERT_TRUE(WaitFor([&] { return device->GetState() == kMMEDeviceStarted; }))
        << device->GetState() << " " << host.Written() << " " << host.CallCount() << " " << capture.Count();
    device->ResetOutputStreams();
    EXPECT_TRUE(device->GetServiceCycle().IsResetPending());
    EXPECT_EQ(CountLines(capture, "WasapiAudioDevice: Device is stopped."), 0u);
    // The render thread stops streaming, preloads and starts again.
    ASSERT_TRUE(WaitFor([&] { return CountLines(capture, "WasapiAudioDevice: Device is started") == 2; }));
    EXPECT_FALSE(device->GetServiceCycle().IsResetPending());
    EXPECT_EQ(CountLines(capture, "WasapiAudioDevice: Device is stopped."), 1u);
    EXPECT_EQ(device->StopStreams(), kNoError);
    host.Stop();
    zuncore::debug::DisableTrace("zunaudiodevice");
}

namespace {

// A device that tells on which thread it was destroyed.
class WatchedDevice : public WasapiAudioDevice {
public:
    using WasapiAudioDevice::WasapiAudioDevice;
    ~WatchedDevice() override { destroyedOn = ::GetCurrentThreadId(); }
    static inline std::atomic<DWORD> destroyedOn{0};
};

} // namespace

TEST_F(WasapiDeviceOnWine, ALastReferenceDroppedOnTheRenderThreadDeletesTheDeviceOnTheMainThread)
{
    WatchedDevice::destroyedOn = 0;
    WasapiAudioDevicePtr device(new WatchedDevice(Card({"Out: speakers"}), 120.0, true, 1024, 0.0f, {}));
    std::atomic<bool> armed{false}, inCallback{false}, released{false};
    std::atomic<DWORD> callbackThread{0};
    device->SetIOCallback([&](std::uint64_t, bool, bool) {
        if (!armed.exchange(false))
            return;
        callbackThread = ::GetCurrentThreadId();
        inCallback = true;
        // The tick holds the device while the main thread lets go of it.
        for (int round = 0; round < 4000 && !released; ++round)
            ::Sleep(1);
    });
    ASSERT_EQ(device->Open(), kNoError);
    ASSERT_EQ(device->Start(), kNoError);
    const DWORD render = device->GetRenderStream().GetThreadId();
    armed = true;
    ASSERT_TRUE(WaitFor([&] { return inCallback.load(); }));
    device.reset();
    released = true;
    ASSERT_TRUE(WaitFor([&] { return WatchedDevice::destroyedOn.load() != 0; }));
    EXPECT_EQ(callbackThread.load(), render);
    EXPECT_EQ(WatchedDevice::destroyedOn.load(), ::GetCurrentThreadId());
}

TEST(WasapiDeviceLimits, TheBlockLoopStopsAtTheMaximum)
{
    // Limits 16/512 at 48000 Hz: the doubling would pass 512 while the block is below 20 ms.
    InitializeLibrary(16, 512);
    WasapiDeviceRecord record;
    record.sampleRate = 48000.0f;
    WasapiAudioDevicePtr device(new WasapiAudioDevice(record, 120.0, false, 512, 48000.0f, {}));
    EXPECT_EQ(device->GetIOBlockSize(), 512u);
    device.reset();
    while (zunaudiodevice::IsInitialized())
        zunaudiodevice::Shutdown();
}
