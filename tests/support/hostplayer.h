#pragma once
// What the tests of devices that run on their own threads against real endpoints (Wine's) share:
// the host side of a run, and a wait that pumps the main thread's loop.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <zunmediatypes/channelmap.h>

#include <zuncore/threads/eventloop.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace zadtest {

// Pumps the main thread's loop, and sleeps 5 ms, until done() holds; false after the rounds (a
// guard against a hang, never a measurement).
inline bool PumpUntil(const std::function<bool()>& done, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        zuncore::threads::EventLoop::RunUntilIdle();
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct IOCall {
    std::uint64_t stamp;
    bool preload;
    bool running;
};

// The host side of a device run: per channel a source it writes block by block into the device's
// output stream while asked to produce (while play is set and up to frame end), the frames it
// reads from the input stream, every callback's arguments, and the blocks it found no room for.
// When asked to preload it writes up to preloadBlocks blocks at once (a host that fills ahead).
class HostPlayer {
public:
    HostPlayer(const zunaudiodevice::AudioDeviceAccessorPtr& device, std::vector<std::vector<float>> source,
               std::uint32_t inputs = 0, int preloadBlocks = 1)
        : mDevice(device), mSource(std::move(source)), mPreloadBlocks(std::max(preloadBlocks, 1))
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
        device->SetIOCallback([this](std::uint64_t stamp, bool preload, bool produce) { OnIO(stamp, preload, produce); });
    }
    ~HostPlayer() { Stop(); }
    HostPlayer(const HostPlayer&) = delete;
    HostPlayer& operator=(const HostPlayer&) = delete;

    void Stop()
    {
        if (!mDevice)
            return;
        mDevice->SetIOCallback({});
        mDevice->ReleaseAllStreams();
        mDevice.reset();
    }

    bool HasOutput() const { return mOutput != nullptr; }
    std::size_t Written() const { return mWritten.load(); }
    // Blocks the output stream had no room for (outside a preload).
    std::size_t Blocked() const { return mBlocked.load(); }
    std::vector<IOCall> Calls() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    std::size_t CallCount() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls.size();
    }
    std::vector<float> InputChannel(std::size_t c) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return c < mRead.size() ? mRead[c] : std::vector<float>();
    }
    std::size_t InputFrames() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRead.empty() ? 0 : mRead[0].size();
    }

    // While false the host writes nothing (the output streams run empty).
    std::atomic<bool> play{true};
    // The host writes no block that would pass this frame of the source.
    std::atomic<std::size_t> end{std::numeric_limits<std::size_t>::max()};

private:
    void OnIO(std::uint64_t stamp, bool preload, bool produce)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCalls.push_back({stamp, preload, mDevice && mDevice->IsRunning(false)});
        }
        if (!produce)
            return;
        if (mInput && mInput->GetReadableFrames() >= mBlock) {
            mInput->ReadChannels(mInputPointers.data(), int(mInputPointers.size()), mBlock, false, true);
            std::lock_guard<std::mutex> lock(mMutex);
            mRead.resize(mInputBuffers.size());
            for (std::size_t c = 0; c < mInputBuffers.size(); ++c)
                mRead[c].insert(mRead[c].end(), mInputBuffers[c].begin(), mInputBuffers[c].end());
        }
        for (int block = 0; block < (preload ? mPreloadBlocks : 1); ++block) {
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

    zunaudiodevice::AudioDeviceAccessorPtr mDevice;
    std::vector<std::vector<float>> mSource;
    const int mPreloadBlocks;
    std::uint32_t mBlock = 0;
    zunaudiodevice::AudioDeviceStreamPtr mOutput;
    zunaudiodevice::AudioDeviceStreamPtr mInput;
    std::vector<std::vector<float>> mInputBuffers;
    std::vector<float*> mInputPointers;
    std::atomic<std::size_t> mWritten{0};
    std::atomic<std::size_t> mBlocked{0};
    mutable std::mutex mMutex;
    std::vector<IOCall> mCalls;
    std::vector<std::vector<float>> mRead;
};

} // namespace zadtest
