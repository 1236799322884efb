#pragma once
// What the stacked-device tests share: an initialized library whose only device class besides the
// library's own is the test class, pumped on a manual clock; a recorder of host messages; and a
// host that writes ramps into its output streams and collects what its input streams deliver.
#include "audiodevicemgrimpl.h"
#include "debugflags.h"
#include "multiaudiodevice.h"
#include "nullaudiodevice.h"
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/config/initconfig.h>
#include <zuncore/debug/debugdatabase.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>

#include <boost/signals2.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zadtest {

inline constexpr std::uint32_t kStackedClassID = zunaudiodevice::MakeClassIdentifier('m', 'u', 'l', 't');

struct RecordedMessage {
    zunaudiodevice::MessageWhat what;
    zunaudiodevice::MessageType type;
    int value;
    zuncore::UTF16String name;
};

// A device config of class 'test' with a rate list and a block list.
inline TestAudioDevice::Config Device(const zuncore::UTF16String& uid, std::uint32_t inputs, std::uint32_t outputs,
                                      float rate, std::vector<float> rates, std::uint32_t block,
                                      std::vector<std::uint32_t> blocks)
{
    TestAudioDevice::Config config = MakeDeviceConfig(uid, uid + u" Name", inputs, outputs);
    config.sampleRate = rate;
    config.availableSampleRates = std::move(rates);
    config.blockSize = block;
    config.availableIOBlockSizes = std::move(blocks);
    return config;
}

inline std::vector<std::uint32_t> Blocks(std::uint32_t from, std::uint32_t to)
{
    std::vector<std::uint32_t> out;
    for (std::uint32_t b = from; b <= to; b *= 2)
        out.push_back(b);
    return out;
}

// The host: one output stream that gets a ramp per channel (RampValue), one input stream whose
// frames are collected per channel.
class Host {
public:
    explicit Host(zunaudiodevice::AudioDeviceAccessorPtr device) : mDevice(std::move(device)) {}
    ~Host() { Detach(); }

    void CreateOutput(int channels, float rate = 0.0f)
    {
        output = mDevice->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(channels), rate);
        outputChannels = channels;
    }
    void CreateInput(int channels, float rate = 0.0f)
    {
        input = mDevice->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(channels), rate);
        inputChannels = channels;
        received.assign(static_cast<std::size_t>(channels), {});
    }
    void Attach()
    {
        mDevice->SetIOCallback([this](std::uint64_t, bool, bool produce) { OnIO(produce); });
    }
    void Detach()
    {
        if (mDevice)
            mDevice->SetIOCallback({});
    }
    void Release()
    {
        Detach();
        if (output)
            mDevice->ReleaseStream(output);
        if (input)
            mDevice->ReleaseStream(input);
        output.reset();
        input.reset();
    }

    // Exact in float and inside the rings' clip levels for up to four channels.
    static float RampValue(int channel, std::uint64_t frame)
    {
        return float(channel * 8192 + std::int64_t(frame % 8192)) / 32768.0f;
    }

    std::atomic<int> produceCalls{0};
    std::atomic<int> idleCalls{0};
    zunaudiodevice::AudioDeviceStreamPtr output;
    zunaudiodevice::AudioDeviceStreamPtr input;
    int outputChannels = 0;
    int inputChannels = 0;
    std::uint64_t written = 0;
    std::vector<std::vector<float>> received;

private:
    void OnIO(bool produce)
    {
        if (!produce) {
            ++idleCalls;
            return;
        }
        ++produceCalls;
        const std::uint32_t block = mDevice->GetIOBlockSize();
        if (input) {
            std::vector<std::vector<float>> buffers(static_cast<std::size_t>(inputChannels), std::vector<float>(block));
            std::vector<float*> pointers;
            for (auto& b : buffers)
                pointers.push_back(b.data());
            const std::uint32_t read = input->ReadChannels(pointers.data(), inputChannels, block, false, true);
            for (int c = 0; c < inputChannels; ++c)
                received[std::size_t(c)].insert(received[std::size_t(c)].end(), buffers[std::size_t(c)].begin(),
                                                buffers[std::size_t(c)].begin() + read);
        }
        if (output) {
            std::vector<std::vector<float>> buffers(static_cast<std::size_t>(outputChannels), std::vector<float>(block));
            std::vector<const float*> pointers;
            for (int c = 0; c < outputChannels; ++c) {
                for (std::uint32_t i = 0; i < block; ++i)
                    buffers[std::size_t(c)][i] = RampValue(c, written + i);
                pointers.push_back(buffers[std::size_t(c)].data());
            }
            output->Write(pointers.data(), outputChannels, block);
            written += block;
        }
    }

    zunaudiodevice::AudioDeviceAccessorPtr mDevice;
};

class StackedFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const bool registered = [] {
            RegisterTestDeviceClass();
            return true;
        }();
        (void)registered;
        TestDeviceClassConfig config;
        config.devices = Devices();
        Configure(config);
        TestDeviceClass::SetConfig(config);
        zuncore::config::lazyloader::SetInitializeConfig(InitConfig());
        // Tests hold devices the manager replaces: no sleeping in its wait for the last holder.
        zunaudiodevice::SetReleaseWaitHookForTesting([](unsigned) {});
        zunaudiodevice::Initialize(16, 8192);
        manager = zunaudiodevice::GetManager();
        ASSERT_TRUE(manager);
        connection = zunaudiodevice::GetSignal().connect(
            [this](zunaudiodevice::MessageWhat what, zunaudiodevice::MessageType type, int value,
                   const zuncore::UTF16String&, const zuncore::UTF16String& name) {
                messages.push_back({what, type, value, name});
            });
    }

    void TearDown() override
    {
        connection.disconnect();
        manager.reset();
        zunaudiodevice::Shutdown();
        Pump();
        zunaudiodevice::SetReleaseWaitHookForTesting({});
        zuncore::config::lazyloader::SetInitializeConfig({});
        auto& database = zuncore::debug::DebugDatabase::Instance();
        database.EraseEntry("zunaudiodevice.EnableLoopback");
        database.EraseEntry(zunaudiodevice::kDebugRealtimeBlockingAccess);
        TestDeviceClass::ResetConfig();
    }

    // Input IN-A (2 channels, 64 .. 2048), output OUT-A (2 channels, 128 .. 4096), a duplex device.
    virtual std::vector<TestAudioDevice::Config> Devices() const
    {
        return {Device(u"IN-A", 2, 0, 48000.0f, {44100.0f, 48000.0f, 96000.0f}, 256, Blocks(64, 2048)),
                Device(u"OUT-A", 0, 2, 48000.0f, {48000.0f, 96000.0f}, 512, Blocks(128, 4096)),
                Device(u"DUPLEX", 2, 2, 44100.0f, {44100.0f, 48000.0f}, 512, Blocks(256, 1024))};
    }
    virtual void Configure(TestDeviceClassConfig&) {}
    // Only the library's own classes and the test class; the hardware classes are off.
    virtual boost::shared_ptr<const zuncore::proplist::PropList> InitConfig() const
    {
        zuncore::proplist::PropList sub;
        sub.SetBool("asio-Enabled", false);
        sub.SetBool("mme -Enabled", false);
        sub.SetBool("wasp-Enabled", false);
        boost::shared_ptr<zuncore::proplist::PropList> config(new zuncore::proplist::PropList());
        config->SetPropList("zunaudiodevice", sub);
        return config;
    }

    static std::size_t Pump() { return zuncore::threads::EventLoop::RunUntilIdle(); }
    void Advance(unsigned ms, unsigned stepMs = 100)
    {
        for (unsigned t = 0; t < ms; t += stepMs) {
            clock.Advance(stepMs);
            Pump();
        }
    }

    zunaudiodevice::ErrorCode Select(const zuncore::UTF16String& input, const zuncore::UTF16String& output,
                                     bool inputIsMaster = false, int block = 256, float rate = 48000.0f)
    {
        const zunaudiodevice::ErrorCode result = zunaudiodevice::SelectMultiDevice(
            kTestDeviceClassID, input, output, inputIsMaster, u"", u"", block, rate);
        Pump();
        return result;
    }

    zunaudiodevice::AudioDevicePtr Current() const { return manager->GetCurrentAudioDevice(); }
    zunaudiodevice::MultiAudioDevicePtr Stacked() const
    {
        return zunaudiodevice::MultiAudioDevicePtr(dynamic_cast<zunaudiodevice::MultiAudioDevice*>(Current().get()));
    }
    static TestAudioDevicePtr AsTest(const zunaudiodevice::AudioDevicePtr& device)
    {
        return TestAudioDevicePtr(dynamic_cast<TestAudioDevice*>(device.get()));
    }
    TestAudioDevicePtr InputMember() const { return AsTest(Stacked()->GetInputMember()); }
    TestAudioDevicePtr OutputMember() const { return AsTest(Stacked()->GetOutputMember()); }

    static void SetDebugEntry(const char* name, bool value)
    {
        zuncore::debug::DebugDatabase::Instance().SetEntry(name, value ? "true" : "false");
    }

    std::vector<RecordedMessage> MessagesOfType(zunaudiodevice::MessageType type) const
    {
        std::vector<RecordedMessage> out;
        for (const auto& m : messages)
            if (m.type == type)
                out.push_back(m);
        return out;
    }

    zuncore::threads::ManualClock clock;
    zunaudiodevice::AudioDeviceMgrPtr manager;
    boost::signals2::scoped_connection connection;
    std::vector<RecordedMessage> messages;
};

} // namespace zadtest
