#pragma once
// The one device manager: current device, device classes, the host message signal, the executor on
// the host's main thread, group changes, device and class messages, selection, settings and ports.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/deviceport.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>

#include <zuncore/threads/executor.h>
#include <zuncore/threads/timer.h>
#include <zuncore/utility/strings.h>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zuncore {
class UTF16StringStream;
}
namespace zuncore::proplist {
class PropList;
}

namespace zunaudiodevice {

class AudioDeviceMgrImpl;
using AudioDeviceMgrPtr = boost::shared_ptr<AudioDeviceMgrImpl>;

class ZUNAUDIODEVICE_API AudioDeviceMgrImpl : private boost::noncopyable {
public:
    AudioDeviceMgrImpl();
    virtual ~AudioDeviceMgrImpl();

    // A new manager with its self reference set (what Initialize uses).
    static AudioDeviceMgrPtr Create();
    // Set once, right after construction: lets posted tasks and the timer hold the manager weakly.
    void SetSelf(const AudioDeviceMgrPtr& self);
    bool IsAlive() const;
    // Called by Shutdown (on the main thread) when the manager leaves the process-wide pointer:
    // its posted tasks are dropped from then on, and its debug monitor, its current device and its
    // classes go now, even while someone (a posted task, another thread) still holds the manager.
    void Retire();

    // --- core: messages, current device, classes, posting ---
    MessageSignal& GetSignal();
    void SendMessage(MessageWhat what, MessageType type, int value, zuncore::UTF16String text, zuncore::UTF16String name);
    void SetCurrentDevice(const AudioDevicePtr& device);
    AudioDeviceAccessorPtr GetCurrentDevice() const;
    AudioDevicePtr GetCurrentAudioDevice() const;
    void SetDeviceClasses(const std::vector<AudioDeviceClassPtr>& classes);
    std::vector<AudioDeviceClassPtr> GetDeviceClasses() const;
    AudioDeviceClassPtr FindClass(std::uint32_t classId) const;
    void ExecuteOnUIThread(const boost::function<void()>& task, unsigned delayMs);
    void OnDeviceMessage(AudioDevicePtr sender, AudioDevice::MessageWhat what, AudioDevice::MessageType type, int data);
    void OnDeviceClassMessage(AudioDeviceClass::MessageType type, int data, zuncore::UTF16String text);
    void ProcessDeviceChangedOnUIThread(AudioDevicePtr sender, AudioDevice::MessageWhat what,
                                        AudioDevice::MessageType type, int data);
    void ProcessDeviceClassChangedOnUIThread(AudioDeviceClass::MessageType type, int data, zuncore::UTF16String text);
    // asker: the instance of the device that asked (AudioDevice::GetInstanceID), 0 for the device
    // in use; a restart for a device no longer in use does nothing.
    void RestartDevice(std::uint64_t asker = 0);
    void OnTimedDeviceListChanged();
    int GetDropoutCount();
    unsigned PeekDropoutCount() const;
    ErrorCode GetErrorOccuredDuringLastGroupChange() const;
    void SetSimulateProcessingOnNonFunctionalDevice(bool simulate);
    bool GetSimulateProcessing() const;
    void SimulateProcessingIfNullDevice();
    void LogMessage(MessageType type, bool begin, int count);
    void DumpStatus(zuncore::UTF16StringStream& stream);
    bool IsGroupChangeActive() const;
    unsigned GetGroupDepth() const;
    unsigned GetPendingDeviceMessages() const;

    // --- selection and settings ---
    ErrorCode SelectDevice(unsigned const& classId, zuncore::UTF16String const& uid);
    ErrorCode SelectMultiDevice(unsigned const& classId, zuncore::UTF16String const& inputUID,
                                zuncore::UTF16String const& outputUID, bool inputIsMaster,
                                zuncore::UTF16String const& inputName, zuncore::UTF16String const& outputName);
    ErrorCode SelectMultiDevice(unsigned const& classId, zuncore::UTF16String const& inputUID,
                                zuncore::UTF16String const& outputUID, bool inputIsMaster,
                                zuncore::UTF16String const& inputName, zuncore::UTF16String const& outputName,
                                int ioBlockSize, float sampleRate);
    ErrorCode LoadDefaultDevice();
    ErrorCode ReloadCurrentDevice();
    void ReleaseCurrentDevice();
    ErrorCode SetSampleRate(float rate);
    ErrorCode SetIOBlockSize(int frames);
    zuncore::UTF16String GetIOSettings();
    ErrorCode SetIOSettings(unsigned const& classId, zuncore::UTF16String const& settings);
    void GetIOSettingsToCarryOver(unsigned& ioBlockSize, float& sampleRate, bool keepSampleRate);
    boost::shared_ptr<zuncore::proplist::PropList> GetUserData() const;
    std::vector<float> GetAvailableSampleRates();
    bool IsAudioDeviceWorking(bool input) const;
    bool IsNullAudioDevice(bool input) const;
    void GetDeviceClassList(std::vector<unsigned>& classIds) const;
    AudioDeviceClassAccessorPtr GetDeviceClass(unsigned const& classId) const;
    zuncore::UTF16String GetDeviceClassName(unsigned const& classId) const;
    unsigned GetDeviceClassIdentifierByName(zuncore::UTF16String const& name) const;
    void GetDeviceInfoMap(unsigned const& classId, DeviceInfoMap& out, InputOutputType filter) const;

    // --- ports and channel maps ---
    DevicePortPtr GetPort(int portID, bool input) const;
    DevicePortSet GetPortList(bool input, bool includeFirstOutputPort) const;
    int GetDefaultStereoOutputPortID() const;
    int GetDefault51OutputPortID() const;
    int GetDefaultStereoInputPortID() const;
    zunmediatypes::ChannelMap GetDeviceChannelMap(bool input) const;
    void SetDeviceChannelMaps(zunmediatypes::ChannelMap const& input, zunmediatypes::ChannelMap const& output,
                              bool announce);
    void UpdatePortsAndChannelMaps();
    void BuildDefaultPorts();

private:
    struct HookGate;

    // The teardown steps of Retire and the destructor that let go of devices and classes: the
    // class hooks are closed, a plain null device takes the current device's place, the class
    // list is emptied. Once.
    void ReleaseDeviceAndClasses();

    // Posts a member function bound to this manager, held weakly: a late task finds nothing (or a
    // retired manager) and only traces "Late arriving " followed by lateName.
    void PostTask(const boost::function<void(AudioDeviceMgrImpl&)>& task, unsigned delayMs, const char* lateName);
    void PostTask(const boost::function<void(AudioDeviceMgrImpl&)>& task, unsigned delayMs);
    // Posts the handler of a device request (which suspended the current device): the operation,
    // then the suspension is lifted unless the device was replaced or change messages are pending.
    // The request is the asker's (see IsDeviceInUse): once the host released that device or
    // selected another, the operation is dropped with the trace "Late arriving " lateName.
    void PostRequest(const boost::function<void(AudioDeviceMgrImpl&)>& operation, const char* lateName,
                     std::uint64_t asker);
    // True when the device with that instance number is the current device or a member of the
    // current stacked device; 0 names the current device. Main thread.
    bool IsDeviceInUse(std::uint64_t asker) const;
    void SuspendCurrentDevice(bool suspended);
    void ReleaseDeviceListBracket();
    // Puts a null substitute of the current device in its place (closing the device).
    void InstallSubstitute();
    // The channel counts and maps a newly selected device may take over.
    struct DeviceShape {
        std::uint32_t inputs = 0;
        std::uint32_t outputs = 0;
        zunmediatypes::ChannelMap inputMap;
        zunmediatypes::ChannelMap outputMap;
    };
    // Runs a setter of the current device inside its change bracket (and the group bracket outside a
    // group change); returns the setter's result.
    ErrorCode ChangeInGroup(MessageType type, int value, const boost::function<ErrorCode(AudioDevice&)>& set);
    // Closes the current real device for a selection (a substitute takes its place) and notes its shape.
    DeviceShape CloseForSelection();
    void ApplyChannelMapsAfterSelection(std::uint32_t inputs, std::uint32_t outputs,
                                        const zunmediatypes::ChannelMap& oldInput,
                                        const zunmediatypes::ChannelMap& oldOutput);

    boost::weak_ptr<AudioDeviceMgrImpl> mSelf;
    std::atomic<bool> mAlive{false};
    // The class hooks reach the manager through this gate; the destructor closes it and waits for
    // calls in flight, so a class that outlives the manager finds nothing.
    std::shared_ptr<HookGate> mHookGate;
    bool mMonitorRegistered = false;
    bool mReleased = false;
    MessageSignal mSignal;
    bool mSendingEnabled = true;
    std::atomic<std::uint32_t> mGroupDepth{0};

    // State other threads read is published under this small mutex (never held across calls out).
    mutable std::mutex mStateMutex;
    std::vector<AudioDeviceClassPtr> mClasses;
    AudioDevicePtr mCurrentDevice;
    boost::shared_ptr<zuncore::proplist::PropList> mUserData;
    DevicePortSet mInputPorts;
    DevicePortSet mOutputPorts;

    boost::shared_ptr<zuncore::threads::Executor> mExecutor;
    std::unique_ptr<zuncore::threads::IdleCountdownTimer> mDeviceListTimer;
    boost::signals2::scoped_connection mTimerConnection;
    std::atomic<std::uint32_t> mDropoutCount{0};
    ScSignalBeginEndPtr mDeviceListBracket;
    bool mGroupChangeActive = false;
    ErrorCode mGroupError = ErrorCode(0);
    std::atomic<std::uint32_t> mPendingDeviceMessages{0};
    zuncore::UTF16String mLastInputUID;
    zuncore::UTF16String mLastOutputUID;
    std::uint32_t mReloadDepth = 0;
    bool mKeepSampleRate = false;
    bool mSimulateProcessing = false;
};

// target (when it has no channels yet) becomes source, cut to its first `channels` channels.
ZUNAUDIODEVICE_API void MakeDefaultChannelMap(zunmediatypes::ChannelMap const& source, int channels,
                                              zunmediatypes::ChannelMap& target);

// The process-wide manager (empty before Initialize and after the last Shutdown), read safely.
ZUNAUDIODEVICE_API AudioDeviceMgrPtr GetManager();
// Sends through the manager that runs the calling code (see ScopedMessageRoute), else through the
// process-wide one; nothing without a manager.
ZUNAUDIODEVICE_API void SendManagerMessage(MessageWhat what, MessageType type, int value, zuncore::UTF16String text,
                                           zuncore::UTF16String name);
// The manager's signal; raises the input-contract violation without a manager.
ZUNAUDIODEVICE_API MessageSignal& GetSignal();
// "AudioForceNoDevices": the hardware classes list no devices while it is set.
ZUNAUDIODEVICE_API bool IsForceNoDevices();

// While it lives, brackets made on this thread send through manager (a manager's posted tasks,
// its timer and its destructor run under one), so work of one manager never reaches another.
class ZUNAUDIODEVICE_API ScopedMessageRoute : private boost::noncopyable {
public:
    explicit ScopedMessageRoute(AudioDeviceMgrImpl* manager);
    ~ScopedMessageRoute();

private:
    AudioDeviceMgrImpl* mPrevious;
};

// Whether Initialize keeps the class: every class unless its key ("<four characters>-Enabled",
// read from subList, the "zunaudiodevice" sub-list of the init configuration) holds false; WASAPI
// ('wasp') only when the key holds true. subList may be null.
ZUNAUDIODEVICE_API bool ClassEnableFilter(std::uint32_t const& classId, const zuncore::proplist::PropList* subList);
ZUNAUDIODEVICE_API zuncore::UTF8String ClassEnableKey(std::uint32_t classId);

// Replaces the 50 ms sleep of SetCurrentDevice's wait for the old device's last holder (empty: sleep
// again). round counts from 1.
using ReleaseWaitHook = boost::function<void(unsigned round)>;
ZUNAUDIODEVICE_API void SetReleaseWaitHookForTesting(const ReleaseWaitHook& hook);

// Lifetime hooks, set by static initializers of the library's own sources: the console commands
// (registered by every working Initialize, unregistered by the last Shutdown), the self-test suite
// (registered by the first working Initialize of the process) and the platform part of
// AudioDeviceUtils (initialized after the classes, terminated first at Shutdown). Unset hooks do
// nothing.
using LifetimeHook = void (*)();
ZUNAUDIODEVICE_API void SetConsoleCommandHooks(LifetimeHook registerCommands, LifetimeHook unregisterCommands);
ZUNAUDIODEVICE_API void SetSelfTestRegistrationHook(LifetimeHook registerSuite);
ZUNAUDIODEVICE_API void SetDeviceUtilsHooks(LifetimeHook initialize, LifetimeHook terminate);

} // namespace zunaudiodevice
