#pragma once
// The device of one ASIO driver. It loads and initializes the driver through the ASIO host layer,
// negotiates block size, channels and rate, makes the driver's double buffers, answers the four
// host callbacks and moves each half buffer between the driver and its physical streams.
//
// One driver at a time: the process keeps one current device, the one whose driver is loaded.
// The callbacks carry no context and act on it; an open while another device is current fails
// (7) and leaves that device alone, and only the current device touches the driver (start, stop,
// close, destruction, the queries of rates and sizes).
//
// Threads. Open, Close, Start, Stop, the setters and the destructor run on the main thread. The
// driver calls back on threads of its own: a callback reaches the current device only through a
// reference it takes while the device lives (TryAddRef), and a close or a destruction first takes
// the device out of reach and waits for a callback that is just taking one. The buffer switch
// reads only what the open made for the buffers (their frames, records and scratch), never the
// block size that a reload or a setter changes.
// First: on Windows it brings <windows.h> and drops the macro that renames GetClassName.
#include <zunaudiodevice/audiodeviceclass.h>

#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/export.h>

#include "asiohost/asiohost.h"

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zunaudiodevice {

inline constexpr std::uint32_t kAsioClassIdentifier = MakeClassIdentifier('a', 's', 'i', 'o');

// One registered driver: its device record and what the last open learnt. A value; copies share
// the two arrays and the callbacks record.
struct ZUNAUDIODEVICE_API AsioAudioDeviceInfo : DeviceInfo {
    AsioAudioDeviceInfo();

    asio::ASIODriverInfo driverInfo{};
    std::uint32_t driverIndex = 0;
    std::uint32_t ioBlockSize = 0; // the size the buffers are made with
    boost::shared_array<asio::ASIOBufferInfo> bufferInfos;   // totalChannels, inputs first
    boost::shared_array<asio::ASIOChannelInfo> channelInfos; // parallel to bufferInfos
    std::uint32_t totalChannels = 0;
    boost::shared_ptr<asio::ASIOCallbacks> callbacks; // zeroed until a device fills it
    bool outputReadySupported = false;
};

class AsioAudioDevice;
using AsioAudioDevicePtr = boost::intrusive_ptr<AsioAudioDevice>;

// Calls setter (value) now and setter (previous) when it goes.
class ZUNAUDIODEVICE_API ScopedFunctionSetter : private boost::noncopyable {
public:
    using Function = boost::function<void()>;
    using Setter = boost::function<void(const Function&)>;
    // An empty setter throws boost::bad_function_call.
    ScopedFunctionSetter(const Setter& setter, const Function& value, const Function& previous);
    ~ScopedFunctionSetter();

private:
    Setter mSetter;
    Function mPrevious;
};

// What ASIOInit is given as its system reference (the host's window on Windows); null unless a
// platform installs a source. The Windows library installs GetDesktopWindow.
using AsioSystemReferenceSource = void* (*)();
ZUNAUDIODEVICE_API void SetAsioSystemReferenceSource(AsioSystemReferenceSource source) noexcept;
ZUNAUDIODEVICE_API void* GetAsioSystemReference() noexcept;

class ZUNAUDIODEVICE_API AsioAudioDevice : public AudioDevice {
public:
    using InfoChangedCallback = boost::function<void(const AsioAudioDeviceInfo&)>;
    using ReloadFunction = boost::function<void()>;

    AsioAudioDevice(const AsioAudioDeviceInfo& info, std::uint32_t ioBlockSize, float sampleRate,
                    const InfoChangedCallback& infoChanged, const boost::shared_ptr<asio::AsioDrivers>& drivers);
    ~AsioAudioDevice() override;

    // AudioDeviceAccessor
    std::uint32_t GetClassID() const override;
    // The driver's channel names; a name several channels share gets " 1", " 2", ... Before the
    // first open the list is left as it is.
    void GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names) override;
    std::vector<float> GetAvailableSampleRates() override;
    // The driver's rate or preferred size differs from the device's.
    bool HasSettingsChanged() const override;
    ErrorCode Start() override; // 9 unless current and the driver starts
    ErrorCode Stop() override;  // 0 when not running; 10 unless current and the driver stops

    // AudioDevice
    ErrorCode Open() override;  // 7 after the last failed attempt, or while another device is current
    ErrorCode Close() override; // 8 when not current; stops a running driver before its buffers go
    ErrorCode SetSampleRate(float rate) override;     // 15 when the driver cannot; 0 adopts its rate
    ErrorCode SetIOBlockSize(std::uint32_t frames) override; // 21 outside the limits; next open

    ReloadFunction GetReloadFunction() const;
    // Any thread may run the function while the main thread replaces it; an empty one does nothing.
    void SetReloadFunction(const ReloadFunction& function);
    void InvokeReloadFunction();
    void NotifyInfoChanged();
    boost::shared_ptr<asio::AsioDrivers> GetDrivers() const;
    AsioAudioDeviceInfo GetInfo() const;

    // The default reload: asks the driver for its rate and preferred size, suspends processing,
    // reports what changed and asks the manager to reload the device. Only for the current device.
    void ReloadDevice();

    // One half buffer of every channel, on the driver's thread (see asiobufferswitch.cpp).
    void ProcessAsioBuffers(asio::ASIOTime* time, std::int32_t bufferIndex, asio::ASIOBool directProcess);

    // The host callbacks of the driver; they act on the current device.
    static void BufferSwitch(std::int32_t bufferIndex, asio::ASIOBool directProcess);
    static asio::ASIOTime* BufferSwitchTimeInfo(asio::ASIOTime* time, std::int32_t bufferIndex,
                                                asio::ASIOBool directProcess);
    static void SampleRateDidChange(asio::ASIOSampleRate rate);
    static std::int32_t AsioMessage(std::int32_t selector, std::int32_t value, void* message, double* option);

    // The device whose driver is loaded, referenced; null when none (or it is being destroyed).
    static AsioAudioDevicePtr GetCurrentDevice();
    // Main thread: stops, disposes and releases the loaded driver of the current device (of the
    // given driver list only, when one is given) and makes none current: the last Shutdown, a
    // class that goes. False when there was nothing to release.
    static bool ReleaseCurrentDriver(const asio::AsioDrivers* list = nullptr);

private:
    friend class AsioAudioDeviceInitializer;
    struct SwitchSetup;

    bool IsCurrent() const noexcept;
    // Takes this device out of the callbacks' reach (when it is current) and waits for a callback
    // that is taking a reference; true when it was current.
    bool Uncurrent() noexcept;
    // Stops a running driver, disposes the buffers, releases the driver. After Uncurrent.
    void ReleaseDriver(bool wasRunning);
    // Close and destruction: no-op reload and no message callback, then out of reach, the driver
    // stopped and released, the buffer switch's set-up freed.
    void ReleaseQuietly();
    void ReplaceSetup(std::unique_ptr<SwitchSetup> setup) noexcept;
    void SendInfoChanged(const AsioAudioDeviceInfo& info) const;
    bool SetDriverRate(float& rate) const; // the open's rate step; only for the current device
    void TraceSampleType() const;

    mutable std::mutex mInfoMutex; // mInfo; never held across a call out
    AsioAudioDeviceInfo mInfo;
    InfoChangedCallback mInfoChangedCallback;
    std::atomic<bool> mReloadInProgress{false};
    CallbackSlot<ReloadFunction> mReloadFunction;
    boost::shared_ptr<asio::AsioDrivers> mDrivers;
    std::atomic<bool> mBuffersCreated{false};
    // What the buffer switch works with, made by the open; freed only once no callback can reach
    // this device.
    std::atomic<const SwitchSetup*> mSetup{nullptr};
};

// One open of a device: the attempts with their retries and the twelve steps of each.
class ZUNAUDIODEVICE_API AsioAudioDeviceInitializer : private boost::noncopyable {
public:
    // Throws AudioDeviceError (7) for a null device or one without a driver list.
    AsioAudioDeviceInitializer(const AsioAudioDevicePtr& device, float sampleRate, std::uint32_t ioBlockSize,
                               const AsioAudioDeviceInfo& info);
    // True when an attempt got through every step; a failure leaves no driver loaded. While it
    // runs, a reload the driver asks for only requests another attempt
    // ("zunaudiodevice.ASIORetryOpenCount" more, 1 by default).
    bool OpenWithRetries();
    bool Initialize();
    void RequestRetry();

    const AsioAudioDeviceInfo& GetInfo() const { return mInfo; }

private:
    friend class AsioAudioDevice;
    bool Fail(const char* text) const;
    bool GetBufferSizes(std::uint32_t* minimum, std::uint32_t* maximum);
    bool GetChannels();
    bool CreateBuffers(std::uint32_t* inputLatency, std::uint32_t* outputLatency);
    bool GetSampleRates();
    bool GetClockSources();
    bool Retrying() const { return mRetryRequested->load(std::memory_order_acquire); }

    AsioAudioDevicePtr mDevice;
    boost::shared_ptr<asio::AsioDrivers> mDrivers;
    AsioAudioDeviceInfo mInfo;
    std::uint32_t mMinimalBufferSize = 0;
    std::uint32_t mMaximalBufferSize = 0;
    std::uint32_t mInputLatency = 0;
    std::uint32_t mOutputLatency = 0;
    float mSampleRate;
    // Shared with the reload function it installs: a driver thread may still hold that function
    // after this object has gone.
    std::shared_ptr<std::atomic<bool>> mRetryRequested;
    bool mBuffersCreated = false;
};

} // namespace zunaudiodevice
