#pragma once
// The WASAPI device ('wasp'): one sound card with all its render and capture endpoints, opened in
// shared or exclusive mode, made by the WASAPI class from its WasapiDeviceRecord. It owns one
// WasapiOut and one WasapiIn. The render thread drives the device through the render service
// cycle of device/outputservice.h: a deferred output reset, the preload until the host has
// produced audio, the start of streaming, one I/O block per buffer converted into the endpoints'
// format, and the stop after three empty outputs in a row. The capture thread converts each
// captured buffer into the input rings and runs the I/O block itself (a capture-only card's single
// output is drained there).
//
// Locks: the render fill and an output reset on the render thread wait for the device mutex (the
// one I/O path that does; the main thread never waits for the render thread while it holds it);
// the tick only tries the service mutex. The streams' threads reach the device through a plain
// pointer: every entry point takes its reference with TryAddRef and does nothing once the last
// one has gone; a device whose last reference goes on one of those threads is deleted on the main
// thread, and its destructor stops both threads and closes both streams before anything else.
#include "win/common/winsdk.h"

#include "win/wasapi/wasapiendpoints.h"
#include "win/wasapi/wasapistreams.h"

#include "device/devicesamples.h"
#include "device/outputservice.h"

#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>

#include <boost/function.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

namespace zunaudiodevice {

inline constexpr std::uint32_t kWasapiClassIdentifier = MakeClassIdentifier('w', 'a', 's', 'p');

// An open result of a stream as the device answers it: kWasapiNoEndpointOpened -> 7, any other
// non-zero result -> 1, 0 -> 0.
ZUNAUDIODEVICE_API ErrorCode MapWasapiOpenResult(std::uint32_t result);

class ZUNAUDIODEVICE_API WasapiAudioDevice : public AudioDevice {
public:
    using DeviceChangeCallback = WasapiStream::EndpointLostCallback;

    // A sample rate of 0 asks for the record's rate. The device-change callback is each stream's
    // endpoint-lost callback.
    WasapiAudioDevice(const WasapiDeviceRecord& record, double latencyMs, bool shared, std::uint32_t ioBlockSize,
                      float sampleRate, const DeviceChangeCallback& deviceChange);
    ~WasapiAudioDevice() override;

    std::uint32_t GetClassID() const override;
    void GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names) override;
    bool SampleRatesMatch() const override;
    void ResetStream(const AudioDeviceStreamPtr& stream) override;
    // Off the render thread: marks the reset for the next tick.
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

    using AudioDevice::SetLatency;
    virtual ErrorCode SetLatency(double ms);
    virtual ErrorCode StartStreams();
    virtual ErrorCode CloseStreams();
    virtual ErrorCode StopStreams();
    virtual void UpdateLatency();
    // The render thread's wake-up.
    virtual void OnServiceTick();
    virtual void Preload();
    virtual void StartStreaming();
    virtual void StopStreaming();
    virtual void OnPreService();
    // The render buffer, on the render thread: waits for the device mutex; -1 while processing is
    // suspended, 0 for a reset not yet preloaded, else the frames the output streams held after the
    // host's block (0xFFFFFFFF without any).
    virtual int ProcessWriteToBuffer(WAVEHDR* header, bool& stop);
    virtual void OnBuffersDone(int fillResult, bool anyWritten, int doneCount);
    // One captured buffer, on the capture thread; 0.
    virtual int ProcessReadFromBuffer(std::uint8_t* data);

    bool IsShared() const { return mShared; }
    double GetDeviceLatency() const { return mLatency; }
    const WasapiDeviceRecord& GetRecord() const { return mRecord; }
    bool AreStreamsOpen() const { return mStreamsOpen.load(std::memory_order_acquire); }
    std::uint32_t GetState() const;
    void GetSampleRateLimits(float* minimal, float* maximal) const;
    WasapiOut& GetRenderStream() const { return *mOut; }
    WasapiIn& GetCaptureStream() const { return *mIn; }
    const OutputServiceCycle& GetServiceCycle() const { return mCycle; }

private:
    // The cycle's view of the device.
    class ServiceHost final : public OutputServiceHost {
    public:
        explicit ServiceHost(WasapiAudioDevice& device) : mDevice(device) {}
        bool IsStreamOpen() const override;
        ErrorCode StartStreams() override;
        ErrorCode StopStreams() override;
        void ServiceStream() override;
        void RestartStream() override;
        bool OnServiceThread() const override;
        void PauseAfterEmptyPrefill() override;
        const PhysicalStreamVector& GetOutputRings() const override;
        void ResetOutputRings() override;

    private:
        WasapiAudioDevice& mDevice;
    };

    void InterleaveOutputStreams(void* data, int formatIndex, std::uint32_t channels, std::uint32_t bytes);
    void DeinterleaveInput(const void* data, int formatIndex, std::uint32_t channels, std::uint32_t bytes);
    static std::uint32_t BitsOfStream(const Wave& stream);

    WasapiDeviceRecord mRecord;
    const bool mShared;
    double mLatency;
    std::atomic<bool> mStreamsOpen{false};
    std::atomic<std::uint32_t> mState{kMMEDeviceStopped};
    float mMinimalSampleRate = 8000.0f;
    float mMaximalSampleRate = 192000.0f;
    DeviceChangeCallback mDeviceChange;
    ServiceHost mServiceHost;
    OutputServiceCycle mCycle;
    AudioDeviceBufferHost mRenderHost;
    AudioDeviceBufferHost mCaptureHost;
    DeviceSampleScratch mRenderScratch;
    DeviceSampleScratch mCaptureScratch;
    DeviceSampleScratch mDrainScratch;
    // A capture-only card's one output, drained into it on the capture thread (sized by the open).
    std::vector<std::uint8_t> mDrainBuffer;
    WasapiOutPtr mOut;
    WasapiInPtr mIn;
};

using WasapiAudioDevicePtr = boost::intrusive_ptr<WasapiAudioDevice>;

} // namespace zunaudiodevice
