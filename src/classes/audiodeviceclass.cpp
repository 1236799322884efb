// The device class base: defaults, callbacks, the device creation sequence and the records that
// cross the class boundary.
#include <zunaudiodevice/audiodeviceclass.h>

#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/limits.h>

#include "classes/nullaudiodevice.h"

#include <zuncore/config/localizer.h>
#include <zuncore/proplist/proplist.h>

#include <utility>

namespace zunaudiodevice {

const zuncore::UTF16String kNoDeviceUID = u"00000000-0000-0000-0000-00000000";
const zuncore::UTF16String kInvalidDeviceUID = u"INVALID";
const char* const kKeyPropertiesDefaultsKey_IOBlockSize = "PropertiesDefaultsIOBlockSize";
const char* const kKeyPropertiesDefaultsKey_LatencyInMilliseconds = "PropertiesDefaultsLatencyInMilliseconds";
const zuncore::UTF16String kListSeparatorEscape = u"#@#";

namespace {
const char* const kNoInputDeviceNameKey = "$$$/zunaudiodevice/NoInput=No Input";
}

bool PassesInputOutputFilter(const DeviceInfo& info, InputOutputType filter)
{
    const bool hasInputs = info.numberOfInputChannels >= 1;
    const bool hasOutputs = info.numberOfOutputChannels >= 1;
    switch (filter) {
    case kAnyDevice:
        return true;
    case kInputOnlyDevice:
        return hasInputs && !hasOutputs;
    case kHasInputsDevice:
        return hasInputs;
    case kOutputOnlyDevice:
        return hasOutputs && !hasInputs;
    case kHasOutputsDevice:
        return hasOutputs;
    }
    return false;
}

AudioDevicePropertyInfo::~AudioDevicePropertyInfo() = default;
AudioDeviceClassAccessor::~AudioDeviceClassAccessor() = default;
AudioDeviceClass::CreateDeviceData::~CreateDeviceData() = default;

// ---------------------------------------------------------------------------------------------
// Prefs

AudioDeviceClassPrefs::~AudioDeviceClassPrefs() = default;

std::uint32_t AudioDeviceClassPrefs::GetDefaultIOBlockSize() const { return 512; }

void AudioDeviceClassPrefs::GetIOBlockSizeLimits(std::uint32_t* minimal, std::uint32_t* maximal) const
{
    if (minimal)
        *minimal = 512;
    if (maximal)
        *maximal = 512;
}

std::vector<float> AudioDeviceClassPrefs::GetSampleRateList() const { return {0.0f}; }

// ---------------------------------------------------------------------------------------------
// Binding between a class and the devices it made

// The device's message callback holds this binding, not the class. The class clears owner before
// it is destroyed; a message handled on another thread holds mutex, so teardown waits for it to
// finish, and a message that arrives once closing is set returns without touching the class.
// The mutex is recursive: a message handler may release the last reference of its own class.
struct AudioDeviceClass::Binding {
    explicit Binding(AudioDeviceClass* c) : owner(c) {}
    std::atomic<bool> closing{false};
    std::recursive_mutex mutex;
    AudioDeviceClass* owner;
};

AudioDeviceClass::AudioDeviceClass(bool offersNoInputDevice)
    : mOffersNoInputDevice(offersNoInputDevice), mBinding(std::make_shared<Binding>(this))
{
}

AudioDeviceClass::~AudioDeviceClass()
{
    // A class destroyed without its last Release (never reference counted) is cut off here.
    DisconnectDevices();
}

void AudioDeviceClass::AddRef() const noexcept { mClassRefCount.fetch_add(1, std::memory_order_relaxed); }

void AudioDeviceClass::Release() const noexcept
{
    if (mClassRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Before any destructor runs: a device message in flight still sees a whole object.
        const_cast<AudioDeviceClass*>(this)->DisconnectDevices();
        delete this;
    }
}

int AudioDeviceClass::GetRefCount() const noexcept { return mClassRefCount.load(std::memory_order_acquire); }

void AudioDeviceClass::DisconnectDevices() noexcept
{
    if (!mBinding)
        return;
    mBinding->closing.store(true, std::memory_order_release);
    std::lock_guard<std::recursive_mutex> lock(mBinding->mutex);
    mBinding->owner = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Accessor defaults

bool AudioDeviceClass::IsDefault() const { return mDefaultClass; }
zuncore::UTF16String AudioDeviceClass::GetDefaultDeviceName(bool) { return u"AudioDeviceClass"; }
zuncore::UTF16String AudioDeviceClass::GetDefaultDeviceUID(bool) { return {}; }
zuncore::UTF16String AudioDeviceClass::GetPreferredDeviceName(bool) { return {}; }
zuncore::UTF16String AudioDeviceClass::GetPreferredDeviceUID(bool) { return {}; }
bool AudioDeviceClass::GetDeviceInfo(const zuncore::UTF16String&, DeviceInfo&) { return false; }

ErrorCode AudioDeviceClass::GetDefaultSampleRate(const zuncore::UTF16String&, float* out)
{
    if (out)
        *out = 44100.0f;
    return kUnknown;
}

zuncore::UTF16String AudioDeviceClass::GetClockSourceName() const { return GetAudioDeviceString(kInternalClockString); }
bool AudioDeviceClass::HasControlPanel() const { return false; }
void AudioDeviceClass::OpenControlPanel() {}

ErrorCode AudioDeviceClass::GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info)
{
    if (id > kPropertyIOBlockSize || !info)
        return kParameterOutOfRange;
    info->shared = true;
    return kNoDevicePropertyInfoValuesError;
}

ErrorCode AudioDeviceClass::GetLatency(std::uint32_t*) { return kDeviceFeatureNotSupported; }
ErrorCode AudioDeviceClass::SetLatency(int) { return kDeviceFeatureNotSupported; }
ErrorCode AudioDeviceClass::GetExclusiveMode(bool*) { return kDeviceFeatureNotSupported; }
ErrorCode AudioDeviceClass::SetExclusiveMode(bool) { return kDeviceFeatureNotSupported; }
void AudioDeviceClass::SetOpenFlagA(bool value) { mOpenFlagA = value; }
void AudioDeviceClass::SetOpenFlagB(bool value) { mOpenFlagB = value; }
void AudioDeviceClass::SetOpenFlagC(bool value) { mOpenFlagC = value; }
bool AudioDeviceClass::GetOpenFlagA() const { return mOpenFlagA; }
bool AudioDeviceClass::GetOpenFlagB() const { return mOpenFlagB; }
bool AudioDeviceClass::GetOpenFlagC() const { return mOpenFlagC; }
bool AudioDeviceClass::OffersNoInputDevice() const { return mOffersNoInputDevice; }

void AudioDeviceClass::GetPropertyDefaults(zuncore::proplist::PropList& out)
{
    out.Clear();
    AudioDevicePropertyInfoValues<int> record;
    if (GetPropertyInfo(kPropertyIOBlockSize, &record) == kNoError && record.hasDefaultValue)
        out.SetInt32(kKeyPropertiesDefaultsKey_IOBlockSize, record.defaultValue);
}

// ---------------------------------------------------------------------------------------------
// Operations the base adds

AudioDeviceClassPrefs& AudioDeviceClass::GetPrefs()
{
    static AudioDeviceClassPrefs sBasePrefs;
    return sBasePrefs;
}

void AudioDeviceClass::CreateDevice(AudioDevicePtr& out, const CreateDeviceData& data)
{
    out.reset();
    AudioDevicePtr device;
    CreateDeviceInstance(device, data);
    if (!device)
        return;

    UIThreadExecutor executor;
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        executor = mUIThreadExecutor;
    }
    device->SetUIThreadExecutor(executor);

    // Nothing the device says while it opens and starts reaches the class: it has no callback yet.
    const ErrorCode opened = device->Open();
    if (opened != kNoError)
        throw AudioDeviceError(opened);
    if (data.startDevice) {
        const ErrorCode started = device->Start();
        if (started != kNoError)
            throw AudioDeviceError(started);
    }

    // Bound to the binding, not to the class: a device that outlives its class finds nothing.
    std::shared_ptr<Binding> binding = mBinding;
    device->SetMessageCallback(
        [binding](AudioDevicePtr sender, AudioDevice::MessageWhat what, AudioDevice::MessageType type, int value) {
            if (binding->closing.load(std::memory_order_acquire))
                return;
            std::lock_guard<std::recursive_mutex> lock(binding->mutex);
            if (AudioDeviceClass* owner = binding->owner)
                owner->HandleDeviceMessage(std::move(sender), what, type, value);
        });
    out = std::move(device);
}

std::vector<float> AudioDeviceClass::GetAvailableSampleRates(const zuncore::UTF16String&)
{
    return GetStandardSampleRates();
}

bool AudioDeviceClass::ReadPrefsFromString(const zuncore::UTF16String&) { return false; }
zuncore::serialization::Variant AudioDeviceClass::WritePrefs() { return {}; }
bool AudioDeviceClass::ReadPrefs(const zuncore::serialization::Variant&) { return false; }
bool AudioDeviceClass::HandleDeviceListChange() { return false; }
void AudioDeviceClass::RebuildDeviceList() {}

void AudioDeviceClass::CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data)
{
    out.reset();
    if (!mOffersNoInputDevice || data.deviceUID != kNoDeviceUID)
        return;
    AudioDevicePtr device(new NullAudioDevice(false));
    device->SetDeviceUID(kNoDeviceUID);
    device->SetDeviceName(zuncore::config::Localizer::Get().GetLocalizedString(kNoInputDeviceNameKey));
    device->SetSampleRate(0.0f);
    device->SetIOBlockSize(0);
    out = std::move(device);
}

void AudioDeviceClass::HandleDeviceMessage(AudioDevicePtr device, AudioDevice::MessageWhat what,
                                           AudioDevice::MessageType type, int data)
{
    DeviceMessageCallback callback;
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        callback = mDeviceMessageCallback;
    }
    // Called on the copy: the handler may let go of this class.
    if (callback)
        callback(std::move(device), what, type, data);
}

// ---------------------------------------------------------------------------------------------
// Non-virtual members

void AudioDeviceClass::SetDefaultClass() { mDefaultClass = true; }

void AudioDeviceClass::SendClassMessage(MessageType type, int data, zuncore::UTF16String text)
{
    ClassMessageCallback callback;
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        callback = mClassMessageCallback;
    }
    if (callback)
        callback(type, data, std::move(text));
}

void AudioDeviceClass::SetClassMessageCallback(const ClassMessageCallback& callback)
{
    ClassMessageCallback copy(callback);
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mClassMessageCallback.swap(copy);
}

void AudioDeviceClass::SetDeviceMessageCallback(const DeviceMessageCallback& callback)
{
    DeviceMessageCallback copy(callback);
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mDeviceMessageCallback.swap(copy);
}

void AudioDeviceClass::SetUIThreadExecutor(const UIThreadExecutor& executor)
{
    UIThreadExecutor copy(executor);
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mUIThreadExecutor.swap(copy);
}

UIThreadExecutor& AudioDeviceClass::GetUIThreadExecutor() { return mUIThreadExecutor; }

} // namespace zunaudiodevice
