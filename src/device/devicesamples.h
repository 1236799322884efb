#pragma once
// The sample step between a device's physical streams and an interleaved device buffer, in both
// directions, for the five sample formats of the Windows wave and WASAPI devices (the format index
// of the opened stream):
//
//   index  device sample               render (float v, after the ring's clip levels)
//   0      unsigned 8-bit, 1 byte      v * 128 + 128, rounded, saturated to 0..255, NaN 128
//   1      signed 16-bit, 2 bytes      v * 2^15, rounded, saturated, NaN 0
//   2      signed 24-bit, 3 bytes      v * 2^23, rounded, saturated, NaN 0 (packed little-endian)
//   3      signed 32-bit, 4 bytes      v * 2^31, rounded, saturated (+1.0 gives 0x7FFFFFFF), NaN 0
//   4      IEEE float, 4 bytes         v (a signalling NaN made quiet)
//
// "Rounded" is to the nearest integer, halves to even; the infinities saturate. Capture scales
// back: (b - 128) / 256 (so 8-bit spans -0.5 .. +0.49609375), 2^-15, 2^-23, 2^-31; float is taken
// as it is. Any other index renders a silent buffer of zero bytes without reading the streams and
// captures nothing.
//
// Render: every channel of the buffer reads its frames from the entry of the same index (consuming
// them); an empty entry, and the frames past those a ring held, are silence. A channel that read
// more than 0 and fewer than the device's I/O block size frames makes the buffer a dropout: once
// per buffer, however many channels ran short, and only when the device runs and is not
// preloading, the trace "Dropout in <name> on output stream(s)." (category "Dropout", level 6) and
// one dropout report. Capture: each non-empty entry gets its channel, with the test tone added
// (AudioDevice::AddTestTone), through the ring's Write.
//
// The Windows devices' InterleaveOutputStreams and DeinterleaveInput (WASAPI and MME) are these two
// calls; the WASAPI device itself treats a capture stream with 0 channels as an unknown format.
//
// Both run on the device's audio thread for every buffer: no allocation, no lock; the device owns
// a DeviceSampleScratch sized on its main thread. The stream vector must not change during a call
// (the devices call with their device mutex held). Buffers larger than the scratch are done in
// pieces, so a scratch that is too small costs time, never memory safety.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zunaudiodevice {

enum SampleFormatIndex : int {
    kSampleFormatUnknown = -1,
    kSampleFormatUInt8 = 0,
    kSampleFormatInt16 = 1,
    kSampleFormatInt24 = 2,
    kSampleFormatInt32 = 3,
    kSampleFormatFloat32 = 4,
};

// Bytes of one sample of the format index; 0 for an index that is no format.
ZUNAUDIODEVICE_API int GetSampleFormatBytes(int formatIndex);

// What the conversions ask of the device they run for.
class ZUNAUDIODEVICE_API DeviceBufferHost {
public:
    virtual std::uint32_t GetIOBlockSize() const = 0;
    // The device runs (AudioDeviceAccessor::IsRunning of the direction).
    virtual bool IsRunning() const = 0;
    // The device preloads its output after a reset: short reads are expected then.
    virtual bool IsPreloading() const = 0;
    // The name in the dropout trace (asked only when that trace is on).
    virtual zuncore::UTF8String GetDeviceName() const = 0;
    // One dropout: AudioDevice::SendDeviceMessage(request, report dropouts, 1).
    virtual void ReportDropout() = 0;
    virtual void AddTestTone(std::uint32_t channel, float* samples, int stride, int frames) = 0;

protected:
    ~DeviceBufferHost() = default;
};

// The host of an AudioDevice: its block size, running flag (of the direction), output name, device
// messages and test tone, and the device's own preload flag (null: never preloading, e.g. capture).
class ZUNAUDIODEVICE_API AudioDeviceBufferHost final : public DeviceBufferHost {
public:
    AudioDeviceBufferHost(AudioDevice& device, bool isInput, const std::atomic<std::uint32_t>* preloadFlag = nullptr);

    std::uint32_t GetIOBlockSize() const override;
    bool IsRunning() const override;
    bool IsPreloading() const override;
    zuncore::UTF8String GetDeviceName() const override;
    void ReportDropout() override;
    void AddTestTone(std::uint32_t channel, float* samples, int stride, int frames) override;

private:
    AudioDevice& mDevice;
    bool mIsInput;
    const std::atomic<std::uint32_t>* mPreloadFlag;
};

// The device-owned scratch of the conversions. Reserve on the main thread (it allocates); the
// conversions only use what it holds.
class ZUNAUDIODEVICE_API DeviceSampleScratch {
public:
    // Room for buffers of channels x frames samples.
    void Reserve(std::uint32_t channels, std::uint32_t frames);
    std::uint32_t GetChannels() const { return mChannels; }
    std::uint32_t GetFrames() const { return mFrames; }

private:
    friend struct DeviceSampleAccess;
    std::uint32_t mChannels = 0;
    std::uint32_t mFrames = 0;
    std::vector<float> mSamples;
    std::vector<float*> mPlanes;
    std::vector<AudioDevicePhysicalStreamPtr> mStreams; // entries beyond a short stream list
    std::vector<std::uint32_t> mFramesRead;
    std::vector<std::uint32_t> mFramesTotal;
};

// Render: fills bufferBytes of buffer (channels interleaved, frames = bufferBytes / (channels x
// sample bytes); a remainder is left as it is) from streams, as above. Nothing for channels < 1 or
// a null buffer; a scratch reserved for fewer channels than the buffer has renders silence.
ZUNAUDIODEVICE_API void RenderDeviceBuffer(DeviceBufferHost& host, const PhysicalStreamVector& streams, int formatIndex,
                                           std::uint32_t channels, std::uint32_t bufferBytes, void* buffer,
                                           DeviceSampleScratch& scratch);

// Capture: writes the frames of bufferBytes of buffer into streams, as above. Nothing for
// channels < 1, a null buffer or a scratch reserved for fewer channels than the buffer has.
ZUNAUDIODEVICE_API void CaptureDeviceBuffer(DeviceBufferHost& host, const void* buffer, int formatIndex,
                                            std::uint32_t channels, std::uint32_t bufferBytes,
                                            const PhysicalStreamVector& streams, DeviceSampleScratch& scratch);

// The 8-bit steps on their own: count samples.
ZUNAUDIODEVICE_API void ConvertFloatToUInt8(const float* source, std::uint8_t* destination, std::size_t count);
ZUNAUDIODEVICE_API void ConvertUInt8ToFloat(const std::uint8_t* source, float* destination, std::size_t count);

} // namespace zunaudiodevice
