#include "testaudiodevice.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

namespace zadtest {

std::atomic<int> TestAudioDevice::sLiveDevices{0};

TestAudioDevice::TestAudioDevice(const Config& config)
    : AudioDevice(config.blockSize, config.sampleRate), mConfig(config)
{
    SetDeviceUID(config.uid);
    SetDeviceName(config.name);
    ++sLiveDevices;
}

TestAudioDevice::~TestAudioDevice() { --sLiveDevices; }

zunaudiodevice::ErrorCode TestAudioDevice::Open()
{
    ++openCount;
    if (mConfig.openResult != zunaudiodevice::ErrorCode(0))
        return mConfig.openResult;
    SetNumberOfChannels(mConfig.inputs, mConfig.outputs);
    ResizePhysicalStreams(mConfig.inputs, mConfig.outputs);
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
