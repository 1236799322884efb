#pragma once
// The device interface the host sees (AudioDeviceAccessor) and the base of every device
// (AudioDevice): identity, channels, rates, block sizes, streams, the host's I/O callback and the
// I/O block that every device runs on its audio thread.
//
// Threads. The main thread is the thread that made the manager (the one that called the working
// zunaudiodevice::Initialize); it opens, closes, configures and destroys devices. An I/O thread is
// any other thread a device runs on: its audio, driver or wave thread, a timer tick, a stacked
// device's master member. What an I/O thread may do, in every device class:
//   - run ProcessIOBlock, read and write the physical streams (rings), UpdateLoadStatistics,
//     AddTestTone; none of these allocates, locks or waits;
//   - try the device mutex and skip its work when another thread holds it, never wait for it
//     (nor for the stream mutex, nor for any lock the main thread holds while it selects a device,
//     changes a rate or reads the settings);
//   - send device messages (SendDeviceMessage): a dropout report is one atomic add; a change or a
//     request sets the processing-suspended flag at once (SetProcessingSuspendedFlag) and posts the
//     rest, the full SetProcessingSuspended included, to the main thread;
//   - hold a reference to its device only through TryAddRef (a tick or callback never brings back
//     a device whose last reference has gone), and let go of it: a device whose last reference goes
//     on an I/O thread is destroyed on the main thread (see OnLastRelease);
//   - ask its own callback threads to stop (StopCallbackThreads) only by setting their stop flag:
//     a thread never waits for itself.
// Everything structural (channel counts, rings, streams, resamplers, the rate, the block size,
// members) changes on the main thread, with the device mutex held.
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>

#include <zuncore/debug/statistics.h>
#include <zuncore/utility/refcounted.h>
#include <zuncore/utility/strings.h>
#include <zunmediatypes/channelmap.h>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace zunaudiodevice {

class AudioDeviceStream;
class AudioDeviceChannelMapStream;
class AudioDevicePhysicalStream;

using AudioDeviceStreamPtr = boost::intrusive_ptr<AudioDeviceStream>;
using AudioDeviceChannelMapStreamPtr = boost::intrusive_ptr<AudioDeviceChannelMapStream>;
using AudioDevicePhysicalStreamPtr = boost::intrusive_ptr<AudioDevicePhysicalStream>;
using PhysicalStreamVector = std::vector<AudioDevicePhysicalStreamPtr>;

// The host's I/O callback: (time stamp, preload, produce). produce is true when a block is wanted.
using IOCallback = boost::function<void(std::uint64_t timeStamp, bool preload, bool produce)>;

// Posts a task to the manager's main thread after delayMs milliseconds.
using UIThreadExecutor = boost::function<void(boost::function<void()> const& task, unsigned delayMs)>;

// A callback that any thread may call while its owner replaces it now and then (binding,
// takeover, teardown). A call loads the current function without a lock or a copy; a replaced
// function stays alive until the slot goes, so a call in flight never runs a destroyed one.
template <class F>
class CallbackSlot : private boost::noncopyable {
public:
    CallbackSlot() = default;
    // Replaces the function (an empty one clears the slot). Allocates: not for I/O threads.
    void Store(const F& function)
    {
        std::unique_ptr<const F> kept(function.empty() ? nullptr : new F(function));
        std::lock_guard<std::mutex> lock(mMutex);
        mCurrent.store(kept.get(), std::memory_order_release);
        if (kept)
            mKept.push_back(std::move(kept));
    }
    // The current function, or null. Valid while the slot lives.
    const F* Load() const noexcept { return mCurrent.load(std::memory_order_acquire); }

private:
    std::atomic<const F*> mCurrent{nullptr};
    std::mutex mMutex;
    std::vector<std::unique_ptr<const F>> mKept;
};

class ZUNAUDIODEVICE_API AudioDeviceAccessor : public zuncore::utility::RefCountedObject, private boost::noncopyable {
public:
    ~AudioDeviceAccessor() override;

    virtual std::uint32_t GetClassID() const = 0;
    virtual std::uint32_t GetDeviceClassID(bool isInput) const = 0;
    virtual zuncore::UTF16String GetDeviceName(bool isInput) const = 0;
    virtual zuncore::UTF16String GetDeviceUID(bool isInput) const = 0;
    virtual std::uint32_t GetNumberOfChannels(bool isInput) const = 0;
    virtual void GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names) = 0;
    virtual zunmediatypes::ChannelMap GetChannelMap(bool isInput) const = 0;
    virtual float GetSampleRate() const = 0;
    virtual bool SampleRatesMatch() const = 0;
    virtual void GetLoadStatistics(double* average, double* minimum, double* maximum, double* standardDeviation) const = 0;
    virtual bool IsAlive() const = 0;
    virtual bool IsRunning(bool isInput) const = 0;
    virtual bool IsResampling() const = 0;
    virtual std::uint32_t GetLatency(bool isInput) const = 0;
    virtual std::uint32_t GetIOBlockSize() const = 0;
    virtual std::vector<std::uint32_t> GetAvailableIOBlockSizes() const = 0;
    virtual std::vector<float> GetAvailableSampleRates() = 0;
    virtual void SetAvailableSampleRates(const std::vector<float>& rates) = 0;
    virtual void GetIOBlockSizeLimits(std::uint32_t* minimal, std::uint32_t* maximal) const = 0;
    virtual void SetAvailableIOBlockSizes(std::uint32_t minimal, std::uint32_t maximal) = 0;
    virtual zuncore::UTF16String GetMasterDeviceUID() const = 0;
    virtual bool IsInputMaster() const = 0;
    virtual std::uint32_t GetClockSource(bool isInput) const = 0;
    virtual zuncore::UTF16String GetClockSourceName(std::uint32_t index, bool isInput) const = 0;
    virtual bool HasControlPanel(bool isInput) const = 0;
    virtual void OpenControlPanel(bool isInput) = 0;
    virtual IOCallback GetIOCallback() const = 0;
    virtual IOCallback SetIOCallback(const IOCallback& callback) = 0;
    virtual double GetIOBlockInterval(std::uint64_t& lastStamp) = 0;
    virtual std::recursive_mutex& GetMutex() = 0;
    virtual AudioDeviceStreamPtr CreateStream(bool isInput, const zunmediatypes::ChannelMap& map, float rate) = 0;
    virtual void ReleaseStream(const AudioDeviceStreamPtr& stream) = 0;
    virtual void ReleaseAllStreams() = 0;
    virtual void ResetStream(const AudioDeviceStreamPtr& stream) = 0;
    virtual void ResetOutputStreams() = 0;
    virtual std::uint32_t GetIOBlockSizeForSampleRate(float rate) const = 0;
    virtual bool HasSettingsChanged() const = 0;
    virtual ErrorCode StartInput() = 0;
    virtual ErrorCode StartOutput() = 0;
    virtual ErrorCode Start() = 0;
    virtual ErrorCode Stop() = 0;
    virtual bool IsAlwaysRunning() const = 0;
    virtual bool IsInputStopped() const = 0;
    virtual bool IsSameDevice() const = 0;
};

using AudioDeviceAccessorPtr = boost::intrusive_ptr<AudioDeviceAccessor>;

class AudioDevice;
using AudioDevicePtr = boost::intrusive_ptr<AudioDevice>;

class ZUNAUDIODEVICE_API AudioDevice : public AudioDeviceAccessor {
public:
    // Device messages: changes the device went through and requests to the manager.
    enum MessageWhat : std::uint32_t {
        kDeviceMessageBegin = 1,
        kDeviceMessageChange = 2,
        kDeviceMessageEnd = 3,
        kDeviceMessageRequest = 4,
    };
    enum MessageType : std::uint32_t {
        kSampleRateChanged = 0,
        kIOBlockSizeChanged = 1,
        kClockSourceChanged = 2,
        kChannelConfigChanged = 3,
        kNameChanged = 4,
        kRequestRestart = 6,
        kRequestSampleRate = 7,
        kRequestIOBlockSize = 8,
        kRequestReload = 9,
        kReportDropouts = 10,
    };
    using MessageCallback = boost::function<void(AudioDevicePtr, MessageWhat, MessageType, int)>;

    AudioDevice(std::uint32_t ioBlockSize, float sampleRate);
    ~AudioDevice() override;

    // AudioDeviceAccessor
    std::uint32_t GetDeviceClassID(bool isInput) const override;
    zuncore::UTF16String GetDeviceName(bool isInput) const override;
    zuncore::UTF16String GetDeviceUID(bool isInput) const override;
    std::uint32_t GetNumberOfChannels(bool isInput) const override;
    void GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names) override;
    zunmediatypes::ChannelMap GetChannelMap(bool isInput) const override;
    float GetSampleRate() const override;
    bool SampleRatesMatch() const override;
    void GetLoadStatistics(double* average, double* minimum, double* maximum, double* standardDeviation) const override;
    bool IsAlive() const override;
    bool IsRunning(bool isInput) const override;
    bool IsResampling() const override;
    std::uint32_t GetLatency(bool isInput) const override;
    std::uint32_t GetIOBlockSize() const override;
    std::vector<std::uint32_t> GetAvailableIOBlockSizes() const override;
    std::vector<float> GetAvailableSampleRates() override;
    void SetAvailableSampleRates(const std::vector<float>& rates) override;
    void GetIOBlockSizeLimits(std::uint32_t* minimal, std::uint32_t* maximal) const override;
    void SetAvailableIOBlockSizes(std::uint32_t minimal, std::uint32_t maximal) override;
    zuncore::UTF16String GetMasterDeviceUID() const override;
    bool IsInputMaster() const override;
    std::uint32_t GetClockSource(bool isInput) const override;
    zuncore::UTF16String GetClockSourceName(std::uint32_t index, bool isInput) const override;
    bool HasControlPanel(bool isInput) const override;
    void OpenControlPanel(bool isInput) override;
    IOCallback GetIOCallback() const override;
    IOCallback SetIOCallback(const IOCallback& callback) override;
    double GetIOBlockInterval(std::uint64_t& lastStamp) override;
    std::recursive_mutex& GetMutex() override;
    AudioDeviceStreamPtr CreateStream(bool isInput, const zunmediatypes::ChannelMap& map, float rate) override;
    void ReleaseStream(const AudioDeviceStreamPtr& stream) override;
    void ReleaseAllStreams() override;
    void ResetStream(const AudioDeviceStreamPtr& stream) override;
    void ResetOutputStreams() override;
    std::uint32_t GetIOBlockSizeForSampleRate(float rate) const override;
    bool HasSettingsChanged() const override;
    ErrorCode StartInput() override;
    ErrorCode StartOutput() override;
    ErrorCode Start() override;
    ErrorCode Stop() override;
    bool IsAlwaysRunning() const override;
    bool IsInputStopped() const override;
    bool IsSameDevice() const override;

    // Operations every device adds.
    virtual ErrorCode Open() = 0;
    virtual ErrorCode Close() = 0;
    virtual void SetDeviceUID(const zuncore::UTF16String& uid);
    virtual void SetDeviceName(const zuncore::UTF16String& name);
    virtual ErrorCode SetSampleRate(float rate);
    virtual ErrorCode SetIOBlockSize(std::uint32_t frames);
    virtual ErrorCode SetClockSource(std::uint32_t index, bool isInput);
    // Main thread: under the device mutex (a block in flight ends first). I/O threads use
    // SetProcessingSuspendedFlag and post this call to the main thread.
    virtual void SetProcessingSuspended(bool suspended);
    virtual AudioDeviceStreamPtr CreateChannelMapStream(bool isInput, const zunmediatypes::ChannelMap& map,
                                                        std::uint32_t bufferFrames, float rate);
    virtual void MarkDead();
    virtual bool ReplaceDeadMembers();
    virtual bool HasIndependentSampleRate() const;
    virtual void ProcessIOBlock(std::uint64_t timeStamp, bool preload, std::uint32_t frames);
    virtual void SendDeviceMessage(MessageWhat what, MessageType type, int data);
    virtual void BuildDefaultChannelNames(bool isInput);
    virtual std::uint32_t GetBitsPerSample(bool isInput, std::uint32_t channel) const;
    // Ends the threads that call into this device. Called on one of those threads, it only sets
    // their stop flag and returns: a thread never waits for itself.
    virtual void StopCallbackThreads();
    virtual void SetNumberOfChannels(std::uint32_t inputs, std::uint32_t outputs);

    // A number no other device of this process had: names the device without holding it (a
    // posted request checks by it that the device that asked is still in use). Never 0.
    std::uint64_t GetInstanceID() const;

    // For derived classes, the class framework and the manager.
    std::uint32_t GetMinimalIOBlockSize() const;
    std::uint32_t GetMaximalIOBlockSize() const;
    void SetAvailableIOBlockSizeList(const std::vector<std::uint32_t>& sizes);
    void SetLatency(bool isInput, std::uint32_t frames);
    void SetChannelMaps(const zunmediatypes::ChannelMap& input, const zunmediatypes::ChannelMap& output);
    // Replaces that direction's map as it is (also by an empty one).
    void SetChannelMap(bool isInput, const zunmediatypes::ChannelMap& map);
    void SetUIThreadExecutor(const UIThreadExecutor& executor);
    void PostToUIThread(const boost::function<void()>& task, unsigned delayMs = 0);
    void SetMessageCallback(const MessageCallback& callback);
    MessageCallback GetMessageCallback() const;
    void SetDrivenByOwner();
    bool IsDrivenByOwner() const;
    bool IsProcessingSuspended() const;
    // Any thread, never waiting: only the flag that makes ProcessIOBlock skip from its next block.
    void SetProcessingSuspendedFlag(bool suspended);
    // Minimum readable (or writable) frames over the non-empty entries; 0xFFFFFFFF without any.
    static std::uint32_t GetAvailableFrames(bool writable, const PhysicalStreamVector& streams);
    // Minimum readable frames over the entries that host streams map (AudioDevicePhysicalStream::
    // HasHostUsers); 0xFFFFFFFF without any. ProcessIOBlock's measure: rings opened only for
    // metering never hold the host back.
    static std::uint32_t GetHostReadableFrames(const PhysicalStreamVector& streams);
    void UpdateLoadStatistics(const std::uint64_t& now, const std::uint64_t& blockStart);
    float GetLatestLoad() const;
    std::uint64_t GetLatestIOTimeStamp() const;

    // A stream at the device rate opened only to read meters (AudioDeviceChannelMapStream::
    // IsMeteringOnly): CreateStream, and CreateChannelMapStream for a stacked device's twin, with
    // the streams they make marked before registration. Main thread or a script thread.
    AudioDeviceStreamPtr CreateMeteringStream(bool isInput, const zunmediatypes::ChannelMap& map);
    AudioDeviceStreamPtr CreateMeteringChannelMapStream(bool isInput, const zunmediatypes::ChannelMap& map,
                                                        std::uint32_t bufferFrames, float rate);

    // Streams: registration, resampling set-up over every registered stream.
    AudioDeviceStreamPtr RegisterStream(const AudioDeviceChannelMapStreamPtr& stream);
    ErrorCode SetupStreamResampling(float rate);
    bool StreamsHaveSampleRate(float rate) const;
    std::size_t GetNumberOfStreams() const;

    // Test tone on captured input (first channel only) when "zunaudiodevice.EnableTestTone" is on.
    void AddTestTone(std::uint32_t channel, float* samples, int stride, int frames);
    void AddTestTone(std::uint32_t channel, std::int16_t* samples, int stride, int frames);

protected:
    // The last reference went: on the main thread (or while there is none) the device is deleted
    // here, unless an I/O block runs on this thread; otherwise its deletion is queued for the main
    // thread's loop (run there, at the last zunaudiodevice::Shutdown, or at the latest at process
    // exit).
    void OnLastRelease() const noexcept override;

    // Sizes both physical-stream vectors to the channel counts (entries empty); under both mutexes.
    void ResizePhysicalStreams(std::uint32_t inputs, std::uint32_t outputs);
    // The rings of one direction. The audio thread reads them while it holds the device mutex.
    const PhysicalStreamVector& GetPhysicalStreams(bool isInput) const;
    void SetInputStopped(bool stopped);
    void SetAlwaysRunningMember(bool alwaysRunning);
    // The registered streams (a copy), held ones included.
    std::vector<AudioDeviceChannelMapStreamPtr> GetStreams() const;
    // Holds a stream another device registered (a substitute keeps the host's streams valid): its
    // rings stay that device's, which may still run them under its own locks, so this device never
    // sets them up, takes them or changes their users; releasing the stream here only drops it.
    void AddStreamToSet(const AudioDeviceChannelMapStreamPtr& stream);
    std::recursive_mutex& GetStreamMutex() const;
    // Base start and stop: the running flag.
    ErrorCode BaseStart();
    ErrorCode BaseStop();

private:
    void ReleaseStreamLocked(const AudioDeviceChannelMapStreamPtr& stream);

    friend struct DeferredDestruction;

    const std::uint64_t mInstanceID;
    mutable std::recursive_mutex mDeviceMutex;
    // Replaced under the device mutex; ProcessIOBlock keeps its own reference while it calls, so a
    // callback that replaces itself (or releases the device) is never destroyed while it runs.
    std::shared_ptr<const IOCallback> mIOCallback;
    mutable std::recursive_mutex mStreamMutex;
    // Non-zero while CreateMeteringStream runs; under the stream mutex.
    std::uint32_t mMeteringCreations = 0;
    std::atomic<std::uint64_t> mLatestIOTimeStamp{0};
    std::set<AudioDeviceChannelMapStreamPtr> mStreams;
    // The entries of mStreams that AddStreamToSet holds for another device; under the stream mutex.
    std::set<const AudioDeviceChannelMapStream*> mHeldStreams;
    std::atomic<std::uint32_t> mNumberOfInputChannels{0};
    PhysicalStreamVector mInputPhysicalStreams;
    std::atomic<std::uint32_t> mNumberOfOutputChannels{0};
    PhysicalStreamVector mOutputPhysicalStreams;
    std::atomic<float> mSampleRate;
    std::atomic<std::uint32_t> mRunning{0};
    bool mChannelNamesStale = true;
    std::vector<zuncore::UTF16String> mInputChannelNames;
    std::vector<zuncore::UTF16String> mOutputChannelNames;
    std::atomic<bool> mProcessingSuspended{false};
    std::atomic<bool> mInputStopped{false};
    bool mAlwaysRunning;
    std::atomic<std::uint32_t> mIOBlockSize;
    // Identity, lists, limits and channel maps: the main thread rewrites them while other threads
    // (diagnostics, scripting, the exported getters) read them. Under this small lock, never held
    // across a call out; getters copy.
    mutable std::mutex mStateMutex;
    zuncore::UTF16String mDeviceName;
    zuncore::UTF16String mDeviceUID;
    std::uint32_t mMaximalIOBlockSize;
    std::uint32_t mMinimalIOBlockSize;
    std::vector<std::uint32_t> mAvailableIOBlockSizes;
    std::vector<float> mAvailableSampleRates;
    zunmediatypes::ChannelMap mInputChannelMap;
    zunmediatypes::ChannelMap mOutputChannelMap;
    std::atomic<std::uint32_t> mInputLatency{0};
    std::atomic<std::uint32_t> mOutputLatency{0};
    // Called by any thread that sends a message, replaced by the class on the main thread.
    CallbackSlot<MessageCallback> mMessageCallback;
    UIThreadExecutor mUIThreadExecutor;
    std::atomic<bool> mDead{false};
    std::atomic<bool> mDrivenByOwner{false};
    // Written by the audio thread under a spin flag it only tries; read under the same flag.
    mutable std::atomic_flag mLoadLock = ATOMIC_FLAG_INIT;
    zuncore::debug::DebugStatisticCounterRolling<double, 64> mLoadStatistics;
    std::atomic<double> mLatestLoad{0.0};
    // Next in the queue of devices waiting for their deletion on the main thread.
    mutable const AudioDevice* mNextDeferred = nullptr;
};

// Deletes the devices queued by OnLastRelease; returns how many. On the main thread (the library
// runs it there by itself; exported for tests).
ZUNAUDIODEVICE_API std::size_t RunDeferredDeviceDestructions();
// The devices waiting in that queue.
ZUNAUDIODEVICE_API std::size_t GetDeferredDeviceDestructionCount();

// Scoped device-message bracket: begin on construction, change per SignalSuccess, end on destruction.
class ZUNAUDIODEVICE_API ScDeviceSignalBeginEnd : private boost::noncopyable {
public:
    ScDeviceSignalBeginEnd(const AudioDevicePtr& device, const AudioDevice::MessageCallback& callback,
                           AudioDevice::MessageType type);
    ~ScDeviceSignalBeginEnd();
    void SignalSuccess(int data);

private:
    AudioDevicePtr mDevice;
    AudioDevice::MessageCallback mCallback;
    AudioDevice::MessageType mType;
    bool mSuccess = false;
};

} // namespace zunaudiodevice
