#pragma once
// What the MME tests share: the library with the MME class switched on, its class object, and a
// host that plays a prepared source through the current device's output stream (and reads its
// input stream), counting frames and recording the arguments of its I/O callbacks.
#include "win/common/winsdk.h"

#include "support/libraryfixture.h"

#include "win/mme/mmeaudiodevice.h"
#include "win/mme/mmeaudiodeviceclass.h"

#include "classes/multiaudiodevice.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <zunmediatypes/channelmap.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zadtest {

inline std::string Narrow(const zuncore::UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// The library initialized with the MME class enabled (the other hardware classes stay off).
class MMEFixture : public LibraryFixture {
protected:
    Options FixtureOptions() const override
    {
        Options options;
        options.initEntries = {{"mme -Enabled", true}};
        return options;
    }
    zunaudiodevice::MMEAudioDeviceClass& Class()
    {
        auto* found = dynamic_cast<zunaudiodevice::MMEAudioDeviceClass*>(
            manager->FindClass(zunaudiodevice::kMMEClassIdentifier).get());
        EXPECT_NE(found, nullptr) << "the MME class";
        return *found;
    }
    // Pumps and sleeps a little until done() holds; false after the rounds.
    static bool WaitFor(const std::function<bool()>& done, int rounds = 3000)
    {
        for (int round = 0; round < rounds; ++round) {
            Pump();
            if (done())
                return true;
            ::Sleep(5);
        }
        return false;
    }
    // The current device's MME output device (the device itself or the stacked pair's member).
    zunaudiodevice::MMEOutputDevice* CurrentOutput() const
    {
        const auto device = Current();
        if (auto* output = dynamic_cast<zunaudiodevice::MMEOutputDevice*>(device.get()))
            return output;
        if (auto* stacked = dynamic_cast<zunaudiodevice::MultiAudioDevice*>(device.get()))
            return dynamic_cast<zunaudiodevice::MMEOutputDevice*>(stacked->GetOutputMember().get());
        return nullptr;
    }
};

struct IOCall {
    std::uint64_t stamp;
    bool preload;
    bool running;
};

// The host side of a run: per channel a source it writes block by block while asked to produce
// (and while play is set), the frames it read from the input stream, every callback's arguments.
class HostPlayer {
public:
    HostPlayer(const zunaudiodevice::AudioDeviceAccessorPtr& device, std::vector<std::vector<float>> source,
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
        device->SetIOCallback([this](std::uint64_t stamp, bool preload, bool produce) { OnIO(stamp, preload, produce); });
    }
    ~HostPlayer() { Stop(); }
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
        const std::size_t at = mWritten.load();
        if (!mOutput || !play.load() || at + mBlock > mSource.front().size() || mOutput->GetWritableFrames() < mBlock)
            return;
        std::vector<const float*> pointers;
        for (const auto& channel : mSource)
            pointers.push_back(channel.data() + at);
        mOutput->Write(pointers.data(), int(pointers.size()), mBlock);
        mWritten.store(at + mBlock);
    }

    zunaudiodevice::AudioDeviceAccessorPtr mDevice;
    std::vector<std::vector<float>> mSource;
    std::uint32_t mBlock = 0;
    zunaudiodevice::AudioDeviceStreamPtr mOutput;
    zunaudiodevice::AudioDeviceStreamPtr mInput;
    std::vector<std::vector<float>> mInputBuffers;
    std::vector<float*> mInputPointers;
    std::atomic<std::size_t> mWritten{0};
    mutable std::mutex mMutex;
    std::vector<IOCall> mCalls;
    std::vector<std::vector<float>> mRead;
};

} // namespace zadtest
