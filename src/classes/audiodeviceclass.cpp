// The device class base: defaults, callbacks, the device creation sequence and the records that
// cross the class boundary.
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/limits.h>

#include "classes/nullaudiodevice.h"

#include <zuncore/config/localizer.h>
#include <zuncore/proplist/proplist.h>

#include <thread>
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

// The device's message callback holds this binding, not the class. A message counts itself in
// while it is handled, without a lock (device threads send through here). The class clears owner
// before it is destroyed and waits until the messages counted in on other threads have left; a
// message that arrives later finds no owner. A handler may release the last reference of its own
// class: the closing thread does not wait for the messages it is inside itself, and the class is
// deleted once the outermost of them has returned.
struct AudioDeviceClass::Binding {
    explicit Binding(AudioDeviceClass* c) : owner(c) {}

    // The bindings the calling thread is inside, innermost first (frames live on its stack).
    struct Frame {
        const Binding* binding;
        Frame* outer;
    };
    static thread_local Frame* tFrames;

    template <class F>
    void Call(F&& handle)
    {
        Frame frame{this, tFrames};
        tFrames = &frame;
        inFlight.fetch_add(1, std::memory_order_seq_cst);
        struct Leave {
            Binding& binding;
            Frame& frame;
            ~Leave()
            {
                tFrames = frame.outer;
                binding.inFlight.fetch_sub(1, std::memory_order_seq_cst);
                if (binding.deleteAfter.load(std::memory_order_acquire) == &frame) {
                    binding.deleteAfter.store(nullptr, std::memory_order_relaxed);
                    delete binding.pendingDelete;
                }
            }
        } leave{*this, frame};
        if (AudioDeviceClass* c = owner.load(std::memory_order_seq_cst))
            handle(*c);
    }

    // True when the class may be deleted now; false when the calling thread is inside a message of
    // this binding: then cls is deleted when the outermost one returns.
    bool Close(const AudioDeviceClass* cls)
    {
        owner.store(nullptr, std::memory_order_seq_cst);
        int own = 0;
        const Frame* outermost = nullptr;
        for (const Frame* f = tFrames; f; f = f->outer) {
            if (f->binding == this) {
                ++own;
                outermost = f;
            }
        }
        while (inFlight.load(std::memory_order_seq_cst) > own)
            std::this_thread::yield();
        if (!outermost || !cls)
            return true;
        pendingDelete = cls;
        deleteAfter.store(outermost, std::memory_order_release);
        return false;
    }

    std::atomic<AudioDeviceClass*> owner;
    std::atomic<int> inFlight{0};
    const AudioDeviceClass* pendingDelete = nullptr;
    std::atomic<const Frame*> deleteAfter{nullptr};
};

thread_local AudioDeviceClass::Binding::Frame* AudioDeviceClass::Binding::tFrames = nullptr;

AudioDeviceClass::AudioDeviceClass(bool offersNoInputDevice)
    : mOffersNoInputDevice(offersNoInputDevice), mBinding(std::make_shared<Binding>(this))
{
}

AudioDeviceClass::~AudioDeviceClass()
{
    // A class destroyed without its last Release (never reference counted) is cut off here.
    DisconnectDevices();
}

void AudioDeviceClass::OnLastRelease() const noexcept
{
    // Before any destructor runs: a device message in flight still sees a whole object.
    if (!mBinding || mBinding->Close(this))
        delete this;
}

void AudioDeviceClass::DisconnectDevices() noexcept
{
    if (mBinding)
        mBinding->Close(nullptr);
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
    device->SetMessageCallback(MakeDeviceMessageCallback());
    out = std::move(device);
}

AudioDevice::MessageCallback AudioDeviceClass::MakeDeviceMessageCallback() const
{
    return BindToClass<AudioDevicePtr, AudioDevice::MessageWhat, AudioDevice::MessageType, int>(
        [](AudioDeviceClass& owner, AudioDevicePtr sender, AudioDevice::MessageWhat what, AudioDevice::MessageType type,
           int value) { owner.HandleDeviceMessage(std::move(sender), what, type, value); });
}

void AudioDeviceClass::CallThroughBinding(const std::shared_ptr<Binding>& binding,
                                          void (*invoke)(void*, AudioDeviceClass&), void* call)
{
    binding->Call([&](AudioDeviceClass& owner) { invoke(call, owner); });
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
    // The slot keeps the function alive even when the handler lets go of this class.
    if (const DeviceMessageCallback* callback = mDeviceMessageCallback.Load())
        (*callback)(std::move(device), what, type, data);
}

// ---------------------------------------------------------------------------------------------
// Non-virtual members

void AudioDeviceClass::SetDefaultClass() { mDefaultClass = true; }

void AudioDeviceClass::TakeCurrentDeviceIntoPrefs(AudioDeviceClassPrefs& prefs)
{
    const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
    DeviceInfo info;
    if (current && GetDeviceInfo(current->GetDeviceUID(false), info)) {
        prefs.inputDeviceUID = current->GetDeviceUID(true);
        prefs.inputDeviceName = current->GetDeviceName(true);
        prefs.outputDeviceUID = current->GetDeviceUID(false);
        prefs.outputDeviceName = current->GetDeviceName(false);
        prefs.inputIsMaster = current->IsInputMaster();
        prefs.sampleRate = current->GetSampleRate();
    } else {
        prefs.inputDeviceUID = GetDefaultDeviceUID(true);
        prefs.inputDeviceName = GetDefaultDeviceName(true);
        prefs.outputDeviceUID = GetDefaultDeviceUID(false);
        prefs.outputDeviceName = GetDefaultDeviceName(false);
        prefs.inputIsMaster = false;
        prefs.sampleRate = 44100.0f;
    }
}

void AudioDeviceClass::SendClassMessage(MessageType type, int data, zuncore::UTF16String text)
{
    if (const ClassMessageCallback* callback = mClassMessageCallback.Load())
        (*callback)(type, data, std::move(text));
}

void AudioDeviceClass::SetClassMessageCallback(const ClassMessageCallback& callback)
{
    mClassMessageCallback.Store(callback);
}

void AudioDeviceClass::SetDeviceMessageCallback(const DeviceMessageCallback& callback)
{
    mDeviceMessageCallback.Store(callback);
}

void AudioDeviceClass::SetUIThreadExecutor(const UIThreadExecutor& executor)
{
    UIThreadExecutor copy(executor);
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mUIThreadExecutor.swap(copy);
}

UIThreadExecutor& AudioDeviceClass::GetUIThreadExecutor() { return mUIThreadExecutor; }

} // namespace zunaudiodevice
