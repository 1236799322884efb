#pragma once
// What the WASAPI device tests share: records of cards made from endpoints as the class lists
// them, and a host that plays a prepared source through a device's output stream and reads its
// input stream, counting its callbacks and frames.
#include "win/common/winsdk.h"

#include "win/wasapi/wasapiaudiodevice.h"

#include <zunaudiodevice/audiodevicestream.h>

#include <zunmediatypes/channelmap.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zadtest {

// A card of these endpoint records (each read as GetWasapiDeviceInfo reads it, with the
// direction it does not have zeroed), as the class builds one.
inline zunaudiodevice::WasapiDeviceRecord CardOf(const std::vector<zunaudiodevice::WasapiDeviceRecord>& endpoints)
{
    zunaudiodevice::WasapiDeviceRecord card;
    for (const auto& endpoint : endpoints) {
        if (card.endpoints.empty()) {
            static_cast<zunaudiodevice::DeviceInfo&>(card) = endpoint;
            card.numberOfInputChannels = card.numberOfOutputChannels = 0;
            card.interfaceName = endpoint.interfaceName;
            card.periodFrames = endpoint.periodFrames;
            card.probedSampleRates = endpoint.probedSampleRates;
        }
        card.numberOfInputChannels += endpoint.numberOfInputChannels;
        card.numberOfOutputChannels += endpoint.numberOfOutputChannels;
        card.endpoints.push_back(endpoint);
        card.endpointReserved.push_back(endpoint.reserved);
        card.endpointPeriodFrames.push_back(endpoint.periodFrames);
    }
    return card;
}

// Plays source (one vector per channel) block by block while asked to produce and while play is
// set, up to four blocks at once when asked to preload (a host fills ahead then); reads the input
// stream when it has one.
class DeviceHost {
public:
    DeviceHost(const zunaudiodevice::AudioDevicePtr& device, std::vector<std::vector<float>> source,
               std::uint32_t inputs = 0)
        : mDevice(device), mSource(std::move(source))
    {
        mBlock = device->GetIOBlockSize();
        if (!mSource.empty())
            mOutput = device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(int(mSource.size())), 0.0f);
        if (inputs > 0) {
            mInput = device->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(int(inputs)), 0.0f);
            mInputBuffers.assign(inputs, std::vector<float>(mBlock));
            for (auto& buffer : mInputBuffers)
                mInputPointers.push_back(buffer.data());
        }
        device->SetIOCallback([this](std::uint64_t, bool preload, bool produce) { OnIO(preload, produce); });
    }
    ~DeviceHost() { Stop(); }
    void Stop()
    {
        if (!mDevice)
            return;
        mDevice->SetIOCallback({});
        mDevice->ReleaseAllStreams();
        mDevice.reset();
    }

    std::size_t Written() const { return mWritten.load(); }
    std::size_t Calls() const { return mCalls.load(); }
    std::size_t Blocked() const { return mBlocked.load(); }
    std::vector<float> InputChannel(std::size_t c) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return c < mRead.size() ? mRead[c] : std::vector<float>();
    }
    // Plays the source's next frames up to end (while play is set).
    std::atomic<std::size_t> end{0};
    std::atomic<bool> play{true};

private:
    void OnIO(bool preload, bool produce)
    {
        ++mCalls;
        if (!produce)
            return;
        if (mInput && mInput->GetReadableFrames() >= mBlock) {
            mInput->ReadChannels(mInputPointers.data(), int(mInputPointers.size()), mBlock, false, true);
            std::lock_guard<std::mutex> lock(mMutex);
            mRead.resize(mInputBuffers.size());
            for (std::size_t c = 0; c < mInputBuffers.size(); ++c)
                mRead[c].insert(mRead[c].end(), mInputBuffers[c].begin(), mInputBuffers[c].end());
        }
        for (int block = 0; block < (preload ? 4 : 1); ++block) {
            const std::size_t at = mWritten.load();
            if (!mOutput || !play.load() || at + mBlock > std::min(end.load(), mSource.front().size()))
                return;
            if (mOutput->GetWritableFrames() < mBlock) {
                if (!preload)
                    ++mBlocked;
                return;
            }
            std::vector<const float*> pointers;
            for (const auto& channel : mSource)
                pointers.push_back(channel.data() + at);
            mOutput->Write(pointers.data(), int(pointers.size()), mBlock);
            mWritten.store(at + mBlock);
        }
    }

    zunaudiodevice::AudioDevicePtr mDevice;
    std::vector<std::vector<float>> mSource;
    std::uint32_t mBlock = 0;
    zunaudiodevice::AudioDeviceStreamPtr mOutput;
    zunaudiodevice::AudioDeviceStreamPtr mInput;
    std::vector<std::vector<float>> mInputBuffers;
    std::vector<float*> mInputPointers;
    mutable std::mutex mMutex;
    std::vector<std::vector<float>> mRead;
    std::atomic<std::size_t> mWritten{0};
    std::atomic<std::size_t> mCalls{0};
    std::atomic<std::size_t> mBlocked{0};
};

} // namespace zadtest
