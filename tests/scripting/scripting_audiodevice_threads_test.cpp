// Script class "AudioDevice" on an engine thread while the main thread selects devices, changes
// rates, toggles the meters' mapping and remaps, and an I/O thread runs the current device's
// blocks. Runs under ThreadSanitizer too.
#include "scriptingtest.h"
#include "support/testthreads.h"

#include <zunaudiodevice/audiodeviceobject.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace zadtest {
namespace {

using namespace zunscripting;
using zunaudiodevice::AudioDeviceStreamPtr;

constexpr std::uint32_t kBlock = 512;

const char* const kGetters[] = {"inputDeviceClassID", "outputDeviceName",  "numberOfOutputChannels",
                                "outputChannelNames", "sampleRate",        "isResampling",
                                "ioBlockSize",        "availableSampleRates", "meterInfoInput",
                                "meterInfoOutput",    "inputDeviceInfo",   "outputDeviceInfo"};

class AudioDeviceScriptThreadsTest : public LibraryFixture {
protected:
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto duplex = MakeDuplexConfig(u"DUPLEX", u"Interface");
        duplex.availableSampleRates = {44100.0f, 48000.0f};
        auto quad = MakeDeviceConfig(u"QUAD", u"Quad", 4, 4);
        quad.availableSampleRates = {44100.0f, 48000.0f};
        return {duplex, quad};
    }
    Options FixtureOptions() const override
    {
        Options options;
        options.countReleaseWaits = true; // the I/O thread holds the device it runs
        return options;
    }

    // A host stream on the current device that its I/O callback fills with one block per call.
    void InstallHost()
    {
        const TestAudioDevicePtr device = CurrentTestDevice();
        if (!device)
            return;
        const AudioDeviceStreamPtr stream = device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2),
                                                                 device->GetSampleRate());
        if (!stream)
            return;
        device->SetIOCallback([stream](std::uint64_t, bool, bool produce) {
            if (!produce)
                return;
            static const std::vector<float> samples(kBlock, 0.5f);
            const float* channels[2] = {samples.data(), samples.data()};
            stream->Write(channels, 2, kBlock);
        });
    }

    // The main thread's side: count changes of every kind, pumped after each.
    void ChangeDevices(int count, const ScriptObjectPtr& object, const RepeatingThread& reader)
    {
        ScriptEngine engine;
        zunmediatypes::ChannelMap remapped;
        remapped.AddChannel(1);
        remapped.AddChannel(0);
        for (int change = 0; change < count || (reader.rounds.load() < 50 && change < 100000); ++change) {
            switch (change % 5) {
            case 0:
                EXPECT_EQ(zunaudiodevice::SelectDevice(kTestDeviceClassID, change % 10 == 0 ? u"QUAD" : u"DUPLEX"),
                          zunaudiodevice::kNoError);
                InstallHost();
                break;
            case 1:
                zunaudiodevice::SetSampleRate(change % 2 == 0 ? 44100.0f : 48000.0f);
                InstallHost();
                break;
            case 2:
                if (object)
                    engine.Set(object, "meterInfoUseChannelMapping", Value(change % 3 != 0));
                break;
            case 3:
                zunaudiodevice::SetDeviceChannelMaps(zunmediatypes::ChannelMap(), remapped);
                break;
            case 4:
                zunaudiodevice::SetDeviceChannelMaps(zunmediatypes::ChannelMap(),
                                                     zunmediatypes::CreateDefaultChannelMap(2));
                break;
            }
            Pump();
        }
    }

    // The I/O thread: runs a block of whatever test device is current, and plays it.
    std::unique_ptr<RepeatingThread> StartIOThread()
    {
        return std::make_unique<RepeatingThread>([this] {
            const TestAudioDevicePtr device(dynamic_cast<TestAudioDevice*>(manager->GetCurrentAudioDevice().get()));
            if (!device)
                return;
            device->RunBlock(kBlock);
            // As a device plays its rings: only while the main thread does not change them.
            std::unique_lock<std::recursive_mutex> lock(device->GetMutex(), std::try_to_lock);
            if (!lock.owns_lock())
                return;
            std::vector<float> played(kBlock);
            for (std::uint32_t c = 0; c < device->Rings(false).size(); ++c)
                device->ReadOutput(c, played.data(), static_cast<int>(kBlock));
        });
    }
};

TEST_F(AudioDeviceScriptThreadsTest, AnEngineThreadReadsWhileTheMainThreadChangesTheDevice)
{
    ScriptEngine setup;
    const ScriptObjectPtr object = setup.GetStatic("AudioDevice", "currentAudioDevice").GetScriptObject();
    ASSERT_TRUE(object);
    std::atomic<int> unexpected{0};
    std::string firstUnexpected;
    RepeatingThread reader([&] {
        ScriptEngine engine;
        for (const char* member : kGetters) {
            const std::string error = ScriptErrorOf([&] { engine.Get(object, member); });
            if (!error.empty() && unexpected++ == 0)
                firstUnexpected = std::string(member) + ": " + error;
        }
        engine.Call(object, "getDeviceLoadStatistics");
    });
    const auto io = StartIOThread();
    ChangeDevices(200, object, reader);
    reader.Stop();
    io->Stop();
    Pump();
    EXPECT_EQ(unexpected.load(), 0) << firstUnexpected;
    RecordProperty("rounds", reader.rounds.load());

    // The device holds the host's stream and at most the object's two.
    const TestAudioDevicePtr device = CurrentTestDevice();
    ASSERT_TRUE(device);
    std::size_t metering = 0;
    for (const auto& stream : device->Streams())
        metering += stream->IsMeteringOnly() ? 1 : 0;
    EXPECT_LE(metering, 2u);
}

TEST_F(AudioDeviceScriptThreadsTest, ObjectsGoOnTheEngineThreadWhileMessagesFlow)
{
    RepeatingThread engineThread([] {
        ScriptEngine engine;
        ScriptObjectPtr object = ScriptObjectFactory::CreateObject("AudioDevice");
        engine.Get(object, "meterInfoOutput");
        engine.Get(object, "meterInfoInput");
        engine.Set(object, "meterInfoUseChannelMapping", Value(false));
        engine.Get(object, "meterInfoOutput");
        object.reset(); // destroyed here, on the engine thread
    });
    const auto io = StartIOThread();
    ChangeDevices(200, ScriptObjectPtr(), engineThread);
    engineThread.Stop();
    io->Stop();
    Pump();
    const TestAudioDevicePtr device = CurrentTestDevice();
    ASSERT_TRUE(device);
    for (const auto& stream : device->Streams())
        EXPECT_FALSE(stream->IsMeteringOnly()) << "every gone object released its streams";
}

} // namespace
} // namespace zadtest
