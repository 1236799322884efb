#include "testaudiodevice.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <algorithm>
#include <mutex>

namespace zadtest {

namespace {
std::mutex& LiveMutex()
{
    static std::mutex sMutex;
    return sMutex;
}
std::vector<TestAudioDevice*>& LiveList()
{
    static std::vector<TestAudioDevice*> sList;
    return sList;
}
// Leaked: devices may go in exit handlers, after the statics of this file.
std::vector<std::thread::id>& DestructionThreads()
{
    static auto* sThreads = new std::vector<std::thread::id>();
    return *sThreads;
}
} // namespace

std::atomic<int> TestAudioDevice::sLiveDevices{0};

TestAudioDevice::TestAudioDevice(const Config& config)
    : AudioDevice(config.blockSize, config.sampleRate), mConfig(config)
{
    SetDeviceUID(config.uid);
    SetDeviceName(config.name);
    ++sLiveDevices;
    std::lock_guard<std::mutex> lock(LiveMutex());
    LiveList().push_back(this);
}

TestAudioDevice::~TestAudioDevice()
{
    {
        std::lock_guard<std::mutex> lock(LiveMutex());
        auto& list = LiveList();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        DestructionThreads().push_back(std::this_thread::get_id());
    }
    --sLiveDevices;
}

std::vector<std::thread::id> TestAudioDevice::GetDestructionThreads()
{
    std::lock_guard<std::mutex> lock(LiveMutex());
    return DestructionThreads();
}

void TestAudioDevice::ClearDestructionThreads()
{
    std::lock_guard<std::mutex> lock(LiveMutex());
    DestructionThreads().clear();
}

std::vector<TestAudioDevicePtr> TestAudioDevice::GetLiveDevices()
{
    std::vector<TestAudioDevicePtr> result;
    std::lock_guard<std::mutex> lock(LiveMutex());
    for (TestAudioDevice* device : LiveList())
        if (device->GetRefCount() > 0) // not while it is made or once its last reference went
            result.emplace_back(device);
    return result;
}

TestAudioDevicePtr TestAudioDevice::FindLiveDevice(const zuncore::UTF16String& uid)
{
    const auto live = GetLiveDevices();
    for (auto it = live.rbegin(); it != live.rend(); ++it)
        if ((*it)->GetDeviceUID(false) == uid)
            return *it;
    return {};
}

void TestAudioDevice::SendChange(MessageType type, int data)
{
    SendDeviceMessage(kDeviceMessageBegin, type, 0);
    SendDeviceMessage(kDeviceMessageChange, type, data);
    SendDeviceMessage(kDeviceMessageEnd, type, 1);
}

zunaudiodevice::ErrorCode TestAudioDevice::Open()
{
    ++openCount;
    if (mConfig.openResult != zunaudiodevice::ErrorCode(0))
        return mConfig.openResult;
    SetNumberOfChannels(mConfig.inputs, mConfig.outputs);
    ResizePhysicalStreams(mConfig.inputs, mConfig.outputs);
    if (!mConfig.availableIOBlockSizes.empty()) {
        SetAvailableIOBlockSizes(mConfig.availableIOBlockSizes.front(), mConfig.availableIOBlockSizes.back());
        SetAvailableIOBlockSizeList(mConfig.availableIOBlockSizes);
    }
    if (!mConfig.availableSampleRates.empty())
        SetAvailableSampleRates(mConfig.availableSampleRates);
    return zunaudiodevice::ErrorCode(0);
}

zunaudiodevice::ErrorCode TestAudioDevice::Close()
{
    ++closeCount;
    return zunaudiodevice::ErrorCode(0);
}

zunaudiodevice::ErrorCode TestAudioDevice::Start()
{
    ++startCount;
    if (mConfig.startResult != zunaudiodevice::ErrorCode(0))
        return mConfig.startResult;
    return AudioDevice::Start();
}

zunaudiodevice::ErrorCode TestAudioDevice::Stop()
{
    ++stopCount;
    return AudioDevice::Stop();
}

zunaudiodevice::ErrorCode TestAudioDevice::SetSampleRate(float rate)
{
    if (mConfig.sampleRateResult != zunaudiodevice::ErrorCode(0))
        return mConfig.sampleRateResult;
    return AudioDevice::SetSampleRate(rate);
}

zunaudiodevice::ErrorCode TestAudioDevice::SetIOBlockSize(std::uint32_t frames)
{
    if (mConfig.blockSizeResult != zunaudiodevice::ErrorCode(0))
        return mConfig.blockSizeResult;
    return AudioDevice::SetIOBlockSize(frames);
}

void TestAudioDevice::RunBlock(std::uint32_t frames, std::uint64_t timeStamp, bool preload)
{
    ProcessIOBlock(timeStamp, preload, frames);
}

std::uint32_t TestAudioDevice::WriteInput(std::uint32_t channel, const float* samples, int frames)
{
    const auto& rings = GetPhysicalStreams(true);
    if (channel >= rings.size() || !rings[channel])
        return 0;
    rings[channel]->Write(samples, 1, frames);
    return static_cast<std::uint32_t>(frames);
}

std::uint32_t TestAudioDevice::ReadOutput(std::uint32_t channel, float* samples, int frames)
{
    const auto& rings = GetPhysicalStreams(false);
    if (channel >= rings.size() || !rings[channel])
        return 0;
    return static_cast<std::uint32_t>(rings[channel]->ReadInterleavedFloat(samples, 1, frames, false, true));
}

TestAudioDevicePtr MakeOpenTestDevice(const TestAudioDevice::Config& config)
{
    TestAudioDevicePtr device(new TestAudioDevice(config));
    device->Open();
    return device;
}

} // namespace zadtest
