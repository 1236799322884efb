#pragma once
// The MME devices: one wave device each, made by the MME class from its record. A record with
// input channels gives an MMEInputDevice over one WaveIn (its capture thread converts every filled
// buffer into the input rings and runs the I/O block), any other an MMEOutputDevice over one
// WaveOut (its service thread runs the render service cycle of device/outputservice.h). A
// recording and playback setup is one of each inside the stacked device.
//
// The wave threads reach their device through a plain pointer: every entry point takes its
// reference with TryAddRef and does nothing once the last reference has gone; the destructors
// (on the main thread) stop the threads before anything else goes.
#include "win/common/winsdk.h"

#include "win/common/wave.h"

#include "device/devicesamples.h"
#include "device/outputservice.h"

#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace zunaudiodevice {

inline constexpr std::uint32_t kMMEClassIdentifier = MakeClassIdentifier('m', 'm', 'e', ' ');

// The block sizes of every MME device: 128, 256, 512, 1024, 2048.
ZUNAUDIODEVICE_API extern const std::vector<std::uint32_t> kMMEBlockSizeList;

// One wave device of one direction, as the MME class lists it.
struct ZUNAUDIODEVICE_API MMEDeviceRecord : DeviceInfo {
    zuncore::UTF16String interfaceName; // the device interface path; empty when there is none
    std::uint32_t waveDeviceId = 0;     // waveIn number of an input record, waveOut number of an output one
    bool withoutEndpoint = false;       // no DirectSound GUID (the UID is made from the name); "No Input"
};

class ZUNAUDIODEVICE_API MMEAudioDevice : public AudioDevice {
public:
    ~MMEAudioDevice() override;

    std::uint32_t GetClassID() const override;
    bool IsRunning(bool isInput) const override;
    ErrorCode Start() override;
    ErrorCode Stop() override;
    ErrorCode SetSampleRate(float rate) override;
    ErrorCode SetIOBlockSize(std::uint32_t frames) override;

    using AudioDevice::SetLatency;
    // The wave stream's latency in milliseconds (used at the next open).
    virtual ErrorCode SetLatency(double ms) = 0;
    virtual ErrorCode StartWave() = 0;
    virtual ErrorCode StopWave() = 0;
    virtual void UpdateLatency() = 0;

    // MMEDeviceState.
    std::uint32_t GetState() const;
    void SetState(std::uint32_t state);
    // The block size for a rate: the first doubling of the minimal block size beyond 20 ms of
    // audio (capped at the maximal one), a quarter of it below 50 ms of latency, half of it up to
    // 70 ms; never below the minimal block size.
    int ComputeBufferSize(float rate) const;
    const MMEDeviceRecord& GetRecord() const { return mRecord; }
    // The latency the device was made with (ms).
    double GetDeviceLatency() const { return mLatency; }
    void GetSampleRateLimits(float* minimal, float* maximal) const;
    bool IsOpen() const { return mOpen.load(std::memory_order_acquire); }
    // The stream (for tests).
    virtual Wave& GetWave() const = 0;

protected:
    // Construction steps 1 and 2.
    MMEAudioDevice(const MMEDeviceRecord& record, double latencyMs, std::uint32_t ioBlockSize, float sampleRate);
    // Construction steps 3 to 5: the rate, the rate range and the block size; the chosen rate.
    float ChooseRateAndBlockSize(float sampleRate, bool isInput);
    // The setters and answers both directions share, on the device's stream.
    ErrorCode SetWaveSampleRate(Wave& wave, float rate);
    ErrorCode SetWaveIOBlockSize(Wave& wave, std::uint32_t frames);
    ErrorCode SetWaveLatency(Wave& wave, double ms);
    static std::uint32_t GetWaveBitsPerSample(const Wave& wave);
    // Open for both directions: the channels and rings, the stream opened (an output's buffers
    // prepared) and paused, then the channels and rings of what opened and the latency.
    ErrorCode OpenWave(Wave& wave, bool isInput, std::uint32_t channels);

    MMEDeviceRecord mRecord;
    float mMinimalSampleRate = 8000.0f;
    float mMaximalSampleRate = 96000.0f;
    DeviceSampleScratch mScratch;
    std::atomic<bool> mOpen{false};
    std::atomic<std::uint32_t> mState{kMMEDeviceStopped};
    double mLatency;
};

using MMEAudioDevicePtr = boost::intrusive_ptr<MMEAudioDevice>;

class ZUNAUDIODEVICE_API MMEInputDevice : public MMEAudioDevice {
public:
    // A sample rate of 0 asks for the record's rate.
    MMEInputDevice(const MMEDeviceRecord& record, double latencyMs, std::uint32_t ioBlockSize, float sampleRate);
    ~MMEInputDevice() override;

    ErrorCode Start() override;
    ErrorCode Stop() override;
    ErrorCode Open() override;
    ErrorCode Close() override;
    ErrorCode SetSampleRate(float rate) override;
    ErrorCode SetIOBlockSize(std::uint32_t frames) override;
    std::uint32_t GetBitsPerSample(bool isInput, std::uint32_t channel) const override;
    void StopCallbackThreads() override;

    ErrorCode SetLatency(double ms) override;
    ErrorCode StartWave() override;
    ErrorCode StopWave() override;
    void UpdateLatency() override;

    virtual bool IsStreaming() const;
    virtual ErrorCode Shutdown();
    // One filled buffer, on the capture thread; 0.
    virtual int ProcessReadFromBuffer(WAVEHDR* header);

    Wave& GetWave() const override { return *mWave; }

private:
    void DeinterleaveInput(const void* data, int formatIndex, std::uint32_t channels, std::uint32_t bytes);

    WaveInPtr mWave;
    AudioDeviceBufferHost mBufferHost;
};

class ZUNAUDIODEVICE_API MMEOutputDevice : public MMEAudioDevice, private OutputServiceHost {
public:
    MMEOutputDevice(const MMEDeviceRecord& record, double latencyMs, std::uint32_t ioBlockSize, float sampleRate);
    ~MMEOutputDevice() override;

    double GetIOBlockInterval(std::uint64_t& lastStamp) override;
    void ResetStream(const AudioDeviceStreamPtr& stream) override;
    void ResetOutputStreams() override;
    ErrorCode Start() override;
    ErrorCode Stop() override;
    ErrorCode Open() override;
    ErrorCode Close() override;
    ErrorCode SetSampleRate(float rate) override;
    ErrorCode SetIOBlockSize(std::uint32_t frames) override;
    void SetProcessingSuspended(bool suspended) override;
    std::uint32_t GetBitsPerSample(bool isInput, std::uint32_t channel) const override;
    void StopCallbackThreads() override;

    ErrorCode SetLatency(double ms) override;
    ErrorCode StartWave() override;
    ErrorCode StopWave() override;
    void UpdateLatency() override;

    virtual ErrorCode Shutdown();
    // The service thread's wake-up.
    virtual void OnServiceTick();
    virtual void Preload();
    virtual void StartStreaming();
    virtual void StopStreaming();
    virtual void OnPreService();
    // One free buffer, from WaveOut::ServiceBuffers: -1 (left as it was), 0 (nothing to play) or the
    // frames the output streams held after the host's block.
    virtual int ProcessWriteToBuffer(WAVEHDR* header, bool& stop);
    virtual void OnBuffersDone(int fillResult, bool anyWritten, int doneCount);

    Wave& GetWave() const override { return *mWave; }
    const OutputServiceCycle& GetServiceCycle() const { return mCycle; }

private:
    void InterleaveOutputStreams(void* data, int formatIndex, std::uint32_t channels, std::uint32_t bytes);

    // OutputServiceHost
    bool IsStreamOpen() const override;
    ErrorCode StartStreams() override;
    ErrorCode StopStreams() override;
    void ServiceStream() override;
    void RestartStream() override;
    bool OnServiceThread() const override;
    void PauseAfterEmptyPrefill() override;
    const PhysicalStreamVector& GetOutputRings() const override;
    void ResetOutputRings() override;

    WaveOutPtr mWave;
    OutputServiceCycle mCycle;
    AudioDeviceBufferHost mBufferHost;
};

// An MMEInputDevice for a record with inputs, else an MMEOutputDevice for one with outputs, else
// nothing.
ZUNAUDIODEVICE_API MMEAudioDevicePtr CreateMMEDevice(const MMEDeviceRecord& record, double latencyMs,
                                                     std::uint32_t ioBlockSize, float sampleRate);

} // namespace zunaudiodevice
