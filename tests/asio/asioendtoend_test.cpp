// The ASIO class as a host uses it, with the driver switching from its own thread: a selected
// device plays what the host's I/O callback writes, bit for bit, into the driver's output file; the
// last Shutdown gives the driver back even while the host still holds the device; a control panel
// that faults returns (Windows).
#include "asio/asiofixture.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/utility/exceptions.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using namespace zunaudiodevice::asio;
using namespace zadtest::asio;

namespace {

class AsioEndToEnd : public AsioFixture {
protected:
    void ConfigureDriver(ZadAsioConfig& c) const override { c.realtime = 1; }

    // Pumps the main loop until done or a bounded number of rounds (a guard, not a measurement).
    template <class Predicate>
    bool PumpUntil(Predicate done)
    {
        for (int round = 0; round < 20000 && !done(); ++round) {
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
};

// The host writes a ramp into both outputs (the second negated) from its I/O callback on the
// driver's thread. The file holds, switch by switch, each output's half: after the blocks played
// before the host's first block, the ramp continues exactly, frame for frame.
TEST_F(AsioEndToEnd, TheDriverPlaysTheHostsSamplesBitExact)
{
    ASSERT_EQ(SelectAsio(kUidB), kNoError);
    AudioDeviceAccessorPtr device = zunaudiodevice::GetCurrentDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetSampleRate(), 44100.0f);
    ASSERT_TRUE(device->IsRunning(false));
    const std::uint32_t block = device->GetIOBlockSize();
    ASSERT_EQ(block, 256u);
    AudioDeviceStreamPtr output = device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
    ASSERT_TRUE(output);

    struct Host {
        AudioDeviceStreamPtr output;
        std::uint32_t block;
        std::uint32_t next = 0; // the ramp's next frame
        std::vector<float> left, right;
        std::atomic<int> written{0}; // blocks
        std::atomic<std::uint64_t> thread{0};
    };
    auto host = std::make_shared<Host>();
    host->output = output;
    host->block = block;
    host->left.resize(block);
    host->right.resize(block);
    device->SetIOCallback([host, this](std::uint64_t, bool, bool produce) {
        host->thread = control->threadId();
        if (!produce || host->output->GetWritableFrames() < host->block)
            return;
        for (std::uint32_t k = 0; k < host->block; ++k, ++host->next) {
            host->left[k] = static_cast<float>(host->next % 65536) / 65536.0f;
            host->right[k] = -host->left[k];
        }
        const float* planes[2] = {host->left.data(), host->right.data()};
        host->output->Write(planes, 2, host->block);
        ++host->written;
    });
    EXPECT_TRUE(PumpUntil([&] { return host->written >= 40; }));
    device->SetIOCallback({});
    EXPECT_NE(host->thread.load(), control->threadId()) << "the callback runs on the driver's thread";
    host->output.reset();
    output.reset();
    device.reset();
    zunaudiodevice::ReleaseCurrentDevice(); // stops and disposes: the file is complete
    EXPECT_TRUE(PumpUntil([&] { return control->liveObjects() == 0; }));

    char path[1024];
    ASSERT_GT(control->outputPath(path, sizeof path), 0) << "ZAD_ASIO_FILE names no file";
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t switchBytes = 2u * block * sizeof(float);
    ASSERT_EQ(bytes.size() % switchBytes, 0u);
    const std::size_t switches = bytes.size() / switchBytes;
    ASSERT_GE(switches, 40u);
    // Silent switches (before the host's first block, after its last one, or one that found the
    // device's mutex held) consume nothing: the ramp goes on after them.
    std::size_t frame = 0; // ramp frames found so far
    for (std::size_t s = 0; s < switches; ++s) {
        std::vector<float> left(block), right(block);
        std::memcpy(left.data(), bytes.data() + s * switchBytes, block * sizeof(float));
        std::memcpy(right.data(), bytes.data() + s * switchBytes + block * sizeof(float), block * sizeof(float));
        bool silent = true;
        for (std::uint32_t k = 0; k < block; ++k)
            silent = silent && left[k] == 0.0f && right[k] == 0.0f;
        if (silent)
            continue;
        for (std::uint32_t k = 0; k < block; ++k, ++frame) {
            const float expected = static_cast<float>(frame % 65536) / 65536.0f;
            ASSERT_EQ(left[k], expected) << "switch " << s << " frame " << k;
            ASSERT_EQ(right[k], -expected) << "switch " << s << " frame " << k;
        }
    }
    EXPECT_GE(frame, 38u * block) << "what the host wrote, but for what was still in the stream at the stop";
}

TEST_F(AsioEndToEnd, TheLastShutdownGivesTheDriverBackWhileTheHostHoldsTheDevice)
{
    ASSERT_EQ(SelectAsio(kUidB), kNoError);
    AudioDeviceAccessorPtr held = zunaudiodevice::GetCurrentDevice();
    ASSERT_TRUE(held);
    ASSERT_TRUE(AsioAudioDevice::GetCurrentDevice());
    recorder.Disconnect();
    manager.reset();
    zunaudiodevice::Shutdown();
    EXPECT_FALSE(zunaudiodevice::IsInitialized());
    EXPECT_EQ(control->liveObjects(), 0) << "the driver is released";
    EXPECT_FALSE(AsioAudioDevice::GetCurrentDevice());
    EXPECT_EQ(GetAsioDriverList(), nullptr);
    const std::int32_t logged = control->logSize();
    EXPECT_FALSE(held->IsRunning(false));
    EXPECT_EQ(held->Stop(), kNoError);
    held.reset();
    EXPECT_EQ(control->logSize(), logged) << "the device reaches no driver as it goes";
}

#ifdef _WIN32
TEST_F(AsioEndToEnd, AControlPanelThatFaultsReturnsAndTheDriverAnswersAfterwards)
{
    ConfigureDriverNow([](ZadAsioConfig& c) { c.controlPanelFault = 1; });
    ASSERT_EQ(SelectAsio(kUidB), kNoError);
    zunaudiodevice::GetDeviceClass(kAsioID)->OpenControlPanel();
    zuncore::utility::exceptions::SEHReport report;
    ASSERT_TRUE(zuncore::utility::exceptions::GetLastSEHReport(report));
    EXPECT_EQ(report.code, 0xC0000005u);
    EXPECT_STREQ(report.file, "src/win/asio/asioaudiodeviceclass");
    EXPECT_EQ(report.line, 884);
    EXPECT_STREQ(report.function, "zunaudiodevice::AsioAudioDeviceClass::OpenControlPanel");
    EXPECT_EQ(report.verdict, zuncore::utility::exceptions::kSEHExecuteHandler);
    EXPECT_FALSE(zunaudiodevice::GetCurrentDevice()->HasSettingsChanged());
    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASIOGetSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
}
#endif

} // namespace
