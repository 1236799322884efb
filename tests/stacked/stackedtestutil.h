/*
 * Opens pairs of test devices as one stacked device and plays both of its neighbours, the hardware
 * below and the host above. A test selects a pair through StackedFixture, reaches the members
 * behind the current device and runs blocks on them, which stands in for the hardware clock. Those
 * blocks arrive in Host, which first collects a block of input and then writes the next block of
 * its ramp. Streams are created before the host is attached, because the callback uses them
 * without a lock.
 */
#pragma once
// What the stacked-device tests share: the library fixture with three devices of the test class,
// and a host that writes ramps into its output streams and collects what its input streams deliver.
#include "classes/multiaudiodevice.h"
#include "library/debugflags.h"
#include "support/libraryfixture.h"

#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/debug/debugdatabase.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zadtest {

// A device config of class 'test' with a rate list and a block list.
inline TestAudioDevice::Config Device(const zuncore::UTF16String& uid, std::uint32_t inputs, std::uint32_t outputs,
                                      float rate, std::vector<float> rates, std::uint32_t block,
                                      std::vector<std::uint32_t> blocks)
{
    // The display name differs from the UID, so a test can tell which of the two a call returned.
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
    // Both ends are included: 64 to 2048 gives 64, 128, 256, 512, 1024 and 2048. The start must be
    // above 0, since doubling 0 never gets past the end.
    for (std::uint32_t b = from; b <= to; b *= 2)
        out.push_back(b);
    return out;
}

// The host: one output stream that gets a ramp per channel (RampValue), one input stream whose
// frames are collected per channel.
class Host {
public:
    explicit Host(zunaudiodevice::AudioDeviceAccessorPtr device) : mDevice(std::move(device)) {}
    // The callback holds a pointer to this object, so it has to be removed before the object goes.
    // Streams are not given back here; Release does that.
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
        // One empty list per channel. Creating the input again discards what was collected before.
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
        // Detached first, so that no new callback finds a stream that is being released. The
        // handles are cleared afterwards, which makes a second call harmless.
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
        // The channel selects a band and the frame a step in it, so a sample shows where it came
        // from. Channel 1 at frame 8195 gives (8192 + 3) / 32768. Channel 3 peaks at 32767 /
        // 32768, just below 1, and the ramp repeats after 8192 frames.
        return float(channel * 8192 + std::int64_t(frame % 8192)) / 32768.0f;
    }

    // Atomic because a device may call back on a thread other than the one the test reads from.
    std::atomic<int> produceCalls{0};
    std::atomic<int> idleCalls{0};
    zunaudiodevice::AudioDeviceStreamPtr output;
    zunaudiodevice::AudioDeviceStreamPtr input;
    int outputChannels = 0;
    int inputChannels = 0;
    // Frames written so far. The ramp continues from here, so a lost or repeated block shows as a
    // jump.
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
        // Asked anew on each call, because tests change the block size while a device is open.
        const std::uint32_t block = mDevice->GetIOBlockSize();
        if (input) {
            std::vector<std::vector<float>> buffers(static_cast<std::size_t>(inputChannels), std::vector<float>(block));
            std::vector<float*> pointers;
            for (auto& b : buffers)
                pointers.push_back(b.data());
            // Fewer frames than a block may be delivered. The copy below stops at this count, so
            // the zeros the buffer started with are not taken for input.
            const std::uint32_t read = input->ReadChannels(pointers.data(), inputChannels, block, false, true);
            for (int c = 0; c < inputChannels; ++c)
                received[std::size_t(c)].insert(received[std::size_t(c)].end(), buffers[std::size_t(c)].begin(),
                                                buffers[std::size_t(c)].begin() + read);
        }
        if (output) {
            std::vector<std::vector<float>> buffers(static_cast<std::size_t>(outputChannels), std::vector<float>(block));
            std::vector<const float*> pointers;
            for (int c = 0; c < outputChannels; ++c) {
                // With blocks of 256 the second call starts at frame 256, not at 0.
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

class StackedFixture : public LibraryFixture {
protected:
    void TearDown() override
    {
        // The library is shut down before its debug entries go. The database is shared by the
        // whole process, so entries left behind would reach the tests that follow.
        LibraryFixture::TearDown();
        auto& database = zuncore::debug::DebugDatabase::Instance();
        database.EraseEntry("zunaudiodevice.EnableLoopback");
        database.EraseEntry(zunaudiodevice::kDebugRealtimeBlockingAccess);
    }

    // Tests hold devices the manager replaces: no sleeping in its wait for the last holder.
    Options FixtureOptions() const override
    {
        Options options;
        options.countReleaseWaits = true;
        return options;
    }

    // Input IN-A (2 channels, 64 .. 2048), output OUT-A (2 channels, 128 .. 4096), a duplex device.
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        // The lists overlap only in part on purpose: IN-A and OUT-A share the rates 48000 and
        // 96000 and the blocks 128 to 2048, so negotiation has something to cut on either side.
        return {Device(u"IN-A", 2, 0, 48000.0f, {44100.0f, 48000.0f, 96000.0f}, 256, Blocks(64, 2048)),
                Device(u"OUT-A", 0, 2, 48000.0f, {48000.0f, 96000.0f}, 512, Blocks(128, 4096)),
                Device(u"DUPLEX", 2, 2, 44100.0f, {44100.0f, 48000.0f}, 512, Blocks(256, 1024))};
    }

    void Advance(unsigned ms, unsigned stepMs = 100) { LibraryFixture::Advance(ms, stepMs); }

    zunaudiodevice::ErrorCode Select(const zuncore::UTF16String& input, const zuncore::UTF16String& output,
                                     bool inputIsMaster = false, int block = 256, float rate = 48000.0f)
    {
        const zunaudiodevice::ErrorCode result = zunaudiodevice::SelectMultiDevice(
            kTestDeviceClassID, input, output, inputIsMaster, u"", u"", block, rate);
        // Messages caused by the selection are handled here, so a test that clears the recorder
        // next starts from a settled state.
        Pump();
        return result;
    }

    zunaudiodevice::MultiAudioDevicePtr Stacked() const
    {
        // Null when the current device is not a stacked one, for example the substitute after a
        // failed open.
        return zunaudiodevice::MultiAudioDevicePtr(dynamic_cast<zunaudiodevice::MultiAudioDevice*>(Current().get()));
    }
    static TestAudioDevicePtr AsTest(const zunaudiodevice::AudioDevicePtr& device)
    {
        // Null for a member that was exchanged for a null device, and for an empty slot.
        return TestAudioDevicePtr(dynamic_cast<TestAudioDevice*>(device.get()));
    }
    // Needs a stacked device to be current, as the result of Stacked is used unchecked. With one
    // device on both sides the input slot is empty and this returns null.
    TestAudioDevicePtr InputMember() const { return AsTest(Stacked()->GetInputMember()); }
    TestAudioDevicePtr OutputMember() const { return AsTest(Stacked()->GetOutputMember()); }

    static void SetDebugEntry(const char* name, bool value)
    {
        zuncore::debug::DebugDatabase::Instance().SetEntry(name, value ? "true" : "false");
    }
};

} // namespace zadtest
