#pragma once
// The wave streams: Wave, the base of the stream wrappers of the Windows device classes (WaveIn and
// WaveOut here, over the wave API; the WASAPI streams build on it too), and the wave helpers that
// describe wave devices.
//
// A Wave holds the stream's shape (device id, channels, bytes per sample, rate, frames per buffer,
// latency), one format record, one block of buffer headers and data, a manual-reset event, an
// atomic stop flag and at most one callback thread. The owner (a device, on its main thread) opens,
// prepares, starts, pauses, resets, unprepares and closes the stream, and stops its thread with
// StopCallbackThread before it lets the stream go.
//
// Callback threads: StartCallbackThread returns once the new thread has its message queue, so a
// stop can always post to it. A thread works only with a strong reference taken through the live
// table of its class (WaveIn::FindLive, WaveOut::FindLive): a stream that is being destroyed is
// never revived, and a stream outlives its thread's use of it. StopCallbackThread sets the stop
// flag, signals the event and posts WM_QUIT (again while the thread lives and the post fails), waits
// up to 20 x 50 ms and only then terminates the thread (traced; the answer is false). Called on
// the stream's own thread it only sets the flag and returns.
//
// Buffers: the headers' dwFlags (the driver's) and dwUser (WaveOut's queued mark: 1 while the
// buffer is with the driver) are read and written atomically. A close that fails keeps the handle
// and the buffers, which the driver may still own; a stream destroyed with such a handle leaves its
// buffer block to the driver.
//
// Every wave API call goes through win::Waves() (win/common/waveapi.h).
#include "win/common/winsdk.h"

#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/refcounted.h>
#include <zuncore/utility/strings.h>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace zunaudiodevice {

class Wave;

// The live streams of one class: 8 slots, entered and left by compare-and-swap. Find takes a strong
// reference only of a stream whose count is not yet zero; Leave returns once no Find can still be
// looking at the stream.
class ZUNAUDIODEVICE_API WaveLiveTable {
public:
    static constexpr int kSlots = 8;

    // False when all slots are taken (the stream is then not entered).
    bool Enter(Wave* stream) noexcept;
    void Leave(Wave* stream) noexcept;
    // The stream with a reference added, or null when it is not in the table or already dying.
    Wave* Find(const void* stream) noexcept;
    bool Contains(const void* stream) const noexcept;

private:
    std::atomic<Wave*> mSlots[kSlots] = {};
    std::atomic<int> mFinders{0};
};

class ZUNAUDIODEVICE_API Wave : public zuncore::utility::RefCountedObject {
public:
    using ThreadRoutine = DWORD(WINAPI*)(LPVOID stream);

    Wave(std::uint32_t deviceId, std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t framesPerBuffer,
         double latencyMs);
    ~Wave() override;
    Wave(const Wave&) = delete;
    Wave& operator=(const Wave&) = delete;

    // The count of its own, so that a callback thread can add a reference only while it is not 0.
    void AddRef() const noexcept override;
    void Release() const noexcept override;
    int GetRefCount() const noexcept override;
    bool TryAddRef() const noexcept;

    virtual std::uint32_t Open() = 0;
    virtual std::uint32_t Close() = 0;
    virtual std::uint32_t Start() = 0;
    virtual std::uint32_t Reset() = 0;
    virtual std::uint32_t Pause() = 0;
    virtual std::uint32_t PrepareBuffers() = 0;
    virtual std::uint32_t UnprepareBuffers() = 0;
    virtual bool StopCallbackThread();
    virtual void SetStopFlag(bool stop);
    // Opens with the format fallback: bytesPerSample down to 1 (extensible records above 2 bytes,
    // 4 bytes float, plain PCM records below), then with 2 and 1 channels again; the last result.
    virtual std::uint32_t OpenWithFallback(int bytesPerSample, int channels, WAVEFORMATEXTENSIBLE& format);
    virtual std::uint32_t OpenDevice(const WAVEFORMATEXTENSIBLE& format) = 0;
    virtual std::uint32_t QueryFormat(std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format) = 0;
    virtual void MakeWaveFormat(std::uint32_t deviceId, std::uint32_t channels, std::uint32_t sampleRate,
                                std::uint32_t bytesPerSample, bool isFloat, WAVEFORMATEXTENSIBLE& format);
    // The buffers of the opened format for the latency (traced); 0, or 12 when there is no memory
    // for them. Frames per buffer 0: nothing is allocated.
    virtual std::uint32_t AllocateBuffers();

    // Starts the callback thread with the priority; false when one exists. Throws AudioDeviceError
    // 22 when the thread cannot be made, 23 when its priority cannot be set (it runs then).
    bool StartCallbackThread(int priority, ThreadRoutine routine);

    void GetFormatInfo(std::uint32_t* channels, std::uint32_t* bytesPerSample, std::uint32_t* framesPerBuffer,
                       std::uint32_t* bytesPerBuffer, int* formatIndex) const;
    bool HasCallbackThread() const;
    double GetLatency() const;
    void SetLatency(double latencyMs);
    int GetNumBuffers() const;
    std::uint32_t GetBufferFrames() const;
    void SetBufferFrames(std::uint32_t frames);
    std::uint32_t GetSampleRate() const;
    void SetSampleRate(std::uint32_t rate);
    void GetSampleRateRange(float* minimum, float* maximum) const;
    std::uint32_t GetThreadId() const;
    HANDLE GetEvent() const;

    std::uint32_t GetDeviceId() const { return mDeviceId; }
    bool IsStopping() const { return mStop.load(std::memory_order_acquire); }
    // The format last tried or opened.
    const WAVEFORMATEXTENSIBLE& GetFormat() const { return mFormat; }
    // Header i of the buffer block (null past the last one).
    WAVEHDR* GetHeader(int index) const;

    // The header fields shared with the driver and the threads.
    static DWORD LoadFlags(const WAVEHDR* header) noexcept;
    static DWORD_PTR LoadUser(const WAVEHDR* header) noexcept;
    static void StoreUser(WAVEHDR* header, DWORD_PTR value) noexcept;

protected:
    // The header whose address is p, if p is one of the current headers.
    WAVEHDR* FindHeader(const void* p) const;
    // A handle that did not close: the driver may still own the buffers, which are not freed.
    void AbandonBuffers();
    // The open of Open: the format fallback from bytesPerSample, the opened channels and sample
    // size, the buffers (7 when they cannot be had).
    std::uint32_t OpenFormatAndBuffers(int bytesPerSample);

    std::uint32_t mDeviceId;
    std::atomic<HANDLE> mThread{nullptr};
    std::atomic<DWORD> mThreadId{0};
    HANDLE mEvent = nullptr;
    WAVEFORMATEXTENSIBLE mFormat;
    std::atomic<bool> mStop{false};
    std::uint32_t mChannels;
    std::uint32_t mBytesPerSample = 0;
    std::atomic<std::uint32_t> mSampleRate;
    std::uint32_t mMinimalSampleRate = 0;
    std::uint32_t mMaximalSampleRate = 0;
    std::atomic<std::uint32_t> mFramesPerBuffer;
    std::unique_ptr<unsigned char[]> mBufferBlock;
    std::atomic<WAVEHDR*> mHeaders{nullptr};
    std::atomic<int> mNumBuffers{0};
    std::uint32_t mBytesPerBuffer = 0;
    std::atomic<double> mLatency;

private:
    mutable std::atomic<int> mCount{0};
};

using WavePtr = boost::intrusive_ptr<Wave>;

class WaveIn;
class WaveOut;
using WaveInPtr = boost::intrusive_ptr<WaveIn>;
using WaveOutPtr = boost::intrusive_ptr<WaveOut>;

// Capture over waveIn with CALLBACK_THREAD: the callback thread's message loop hands each finished
// buffer (MM_WIM_DATA of the open handle) to the data callback and queues it again.
class ZUNAUDIODEVICE_API WaveIn : public Wave {
public:
    using DataCallback = boost::function<void(WAVEHDR* header)>;

    WaveIn(std::uint32_t deviceId, std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t framesPerBuffer,
           double latencyMs, const DataCallback& data);
    ~WaveIn() override;

    std::uint32_t Open() override;
    std::uint32_t Close() override;
    std::uint32_t Start() override;
    std::uint32_t Reset() override;
    std::uint32_t Pause() override;
    std::uint32_t PrepareBuffers() override;
    std::uint32_t UnprepareBuffers() override;
    bool StopCallbackThread() override;
    std::uint32_t OpenDevice(const WAVEFORMATEXTENSIBLE& format) override;
    std::uint32_t QueryFormat(std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format) override;

    static DWORD WINAPI CallbackThreadProc(LPVOID stream);
    static WaveInPtr FindLive(const void* stream);
    static std::uint32_t GetPreferredWaveDevice(std::uint32_t& deviceId);
    static std::uint32_t GetDeviceCaps(std::uint32_t deviceId, WAVEINCAPSW& caps);
    static std::uint32_t GetNumDevices();
    bool IsOpen() const;
    HWAVEIN GetHandle() const { return mHandle.load(std::memory_order_acquire); }

private:
    std::atomic<HWAVEIN> mHandle{nullptr};
    DataCallback mDataCallback;
};

// Render over waveOut with CALLBACK_EVENT: the service thread wakes on the event the driver
// signals when a buffer completes and calls the tick; the owner's tick calls ServiceBuffers, which
// refills the free buffers through the fill callback.
class ZUNAUDIODEVICE_API WaveOut : public Wave {
public:
    using TickCallback = boost::function<void()>;
    using PreServiceCallback = boost::function<void()>;
    // (header to fill, stop: set to end the refill) -> fill result.
    using FillCallback = boost::function<int(WAVEHDR* header, bool& stop)>;
    // (last fill result, 0 without a fill; any buffer written; buffers found done).
    using DoneReportCallback = boost::function<void(int fillResult, bool written, int doneCount)>;

    WaveOut(std::uint32_t deviceId, std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t framesPerBuffer,
            double latencyMs, const TickCallback& tick, const PreServiceCallback& preService, const FillCallback& fill,
            const DoneReportCallback& doneReport);
    ~WaveOut() override;

    std::uint32_t Open() override;
    std::uint32_t Close() override;
    std::uint32_t Start() override;
    // waveOutReset, then up to truncate(latency / 10) rounds (at least one), 10 ms apart, until
    // every header is back; waveOutReset's answer.
    std::uint32_t Reset() override;
    std::uint32_t Pause() override;
    std::uint32_t PrepareBuffers() override;
    std::uint32_t UnprepareBuffers() override;
    bool StopCallbackThread() override;
    std::uint32_t OpenDevice(const WAVEFORMATEXTENSIBLE& format) override;
    std::uint32_t QueryFormat(std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format) override;

    bool StartServiceThread(int priority);
    static DWORD WINAPI ServiceThreadProc(LPVOID stream);
    void ServiceIfOpen();
    void ServiceBuffers();
    // The service thread's wait: truncate(frames x 1000 / rate) ms, at least 1.
    static DWORD GetServiceTimeout(std::uint32_t framesPerBuffer, std::uint32_t sampleRate);

    static WaveOutPtr FindLive(const void* stream);
    static std::uint32_t GetPreferredWaveDevice(std::uint32_t& deviceId);
    static std::uint32_t GetDeviceCaps(std::uint32_t deviceId, WAVEOUTCAPSW& caps);
    static std::uint32_t GetNumDevices();
    bool IsOpen() const;
    HWAVEOUT GetHandle() const { return mHandle.load(std::memory_order_acquire); }

private:
    std::atomic<HWAVEOUT> mHandle{nullptr};
    TickCallback mTick;
    PreServiceCallback mPreService;
    FillCallback mFill;
    DoneReportCallback mDoneReport;
};

// --- wave helpers ---------------------------------------------------------------------------------

// {tag 3 (float) or 1 (PCM), channels, rate, 8 x bytes bits, align bytes x channels, cbSize 0}.
ZUNAUDIODEVICE_API void MakeWaveFormatEx(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t bytesPerSample,
                                         bool isFloat, WAVEFORMATEX& format);
// The 40-byte extensible record: channel mask of the lowest bits, SubFormat IEEE float for 4-byte
// float, else PCM.
ZUNAUDIODEVICE_API void MakeWaveFormatExtensible(std::uint32_t sampleRate, std::uint32_t channels,
                                                 std::uint32_t bytesPerSample, bool isFloat,
                                                 WAVEFORMATEXTENSIBLE& format);
// The sample format index of a record (device/devicesamples.h): 8 -> 0, 16 -> 1, 24 -> 2, 32-bit
// PCM -> 3, 32-bit float -> 4, anything else -1.
ZUNAUDIODEVICE_API int GetSampleFormatIndex(const WAVEFORMATEXTENSIBLE& format);
// MMSYSERR_ALLOCATED -> 25, WAVERR_BADFORMAT -> 24, any other -> 26 (for non-zero results).
ZUNAUDIODEVICE_API ErrorCode MapMMSysErrorToErrorCode(std::uint32_t result);
// The endpoint GUID of the wave device, else the GUID DirectSound gives for its wave number.
ZUNAUDIODEVICE_API bool GetWaveDeviceGUIDString(std::uint32_t deviceId, bool isInput, zuncore::UTF16String& guid);
// The device interface path the driver names (DRV_QUERYDEVICEINTERFACE); false when it names none.
ZUNAUDIODEVICE_API bool GetWaveDeviceInterfaceName(std::uint32_t deviceId, bool isInput, zuncore::UTF16String& name);
// DirectSound's rate range of a render device, else the one of the device caps' format flags; 0, or
// the caps query's failure (nothing written then).
ZUNAUDIODEVICE_API std::uint32_t GetWaveDeviceSampleRateRange(std::uint32_t deviceId, bool isInput,
                                                              std::uint32_t& minimumRate, std::uint32_t& maximumRate);
// The device opens (and is closed again) with 16-bit stereo PCM at 44100 Hz.
ZUNAUDIODEVICE_API bool ProbeWaveInOpen(std::uint32_t deviceId);
ZUNAUDIODEVICE_API bool ProbeWaveOutOpen(std::uint32_t deviceId);

} // namespace zunaudiodevice
