// The ASIO device class: the driver list as devices, the records the devices keep up to date, the
// device creation with start retries, the control panel, the property answers and the
// preferences (JSON and the older ";"-separated string).
#include "asio/asioaudiodeviceclass.h"
#include "asio/asiodeviceinternal.h"

#include "library/debugflags.h"
#include "library/mainthread.h"
#include "manager/audiodevicemgrimpl.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/limits.h>

#include <zuncore/config/localizer.h>
#include <zuncore/debug/trace.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/utility/exceptions.h>
#include <zuncore/utility/guid.h>
#include <zuncore/utility/strings.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zunaudiodevice {

namespace zasio = zunaudiodevice::asio;
using zuncore::serialization::Variant;

namespace {

// Looked up in the localizer for the class's display name, so changing it changes which
// translation is found.
constexpr const char* kClassNameKey = "ASIO";
// Names the debug setting that CreateDevice reads as the number of extra start attempts.
constexpr const char* kRetryStartCountKey = "zunaudiodevice.ASIORetryStartCount";

// The structured-exception guard of the control panel names this place.
constexpr const char* kControlPanelGuardFile = "src/win/asio/asioaudiodeviceclass";
constexpr int kControlPanelGuardLine = 884;
constexpr const char* kControlPanelGuardFunction = "zunaudiodevice::AsioAudioDeviceClass::OpenControlPanel";

// These strings are the stored format: renaming one makes its value in saved preferences
// unreachable. This first one also marks a preference set as belonging to this class, and both
// readers refuse a set without it.
constexpr const char* kKeyInputUID = "qob.io.audio.asio.inputdeviceuid";
constexpr const char* kKeyInputName = "qob.io.audio.asio.inputdevicename";
constexpr const char* kKeyOutputUID = "qob.io.audio.asio.outputdeviceuid";
constexpr const char* kKeyOutputName = "qob.io.audio.asio.outputdevicename";
constexpr const char* kKeyMaster = "qob.io.audio.asio.masterdevice";
constexpr const char* kKeySampleRate = "qob.io.audio.asio.samplerate";
constexpr const char* kKeyIOBlockSize = "qob.io.audio.asio.ioblocksize";
constexpr const char* kKeyMinIOBlockSize = "qob.io.audio.asio.min.ioblocksize";
constexpr const char* kKeyMaxIOBlockSize = "qob.io.audio.asio.max.ioblocksize";
constexpr const char* kKeyRates = "qob.io.audio.asio.srvalue";

// Stands in for a rate nobody has asked the driver for yet: in fresh list records, in the
// preferences without a usable device, and as the default of the sample rate property.
constexpr float kPlaceholderRate = 44100.0f;
constexpr std::uint32_t kDefaultIOBlockSize = 512;

zuncore::debug::TraceSite sClassTrace("AsioAudioDeviceClass", 6);

// A function-local static is built on first use, so a factory can be installed even from another
// file's static initializer.
std::mutex& FactoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Callers must hold FactoryMutex for as long as they use the reference.
AsioDriverListFactory& Factory()
{
    static AsioDriverListFactory factory;
    return factory;
}

// The limits a stored pair gives: within the library's limits with minimal <= maximal, else the
// library's limits themselves.
void StoreLimits(AsioAudioDeviceClassPrefs& prefs, std::int64_t minimal, std::int64_t maximal)
{
    // The comparison is done in signed 64 bits, so a negative stored value fails the lower bound
    // instead of wrapping to a large unsigned one.
    const std::int64_t low = GetMinimalIOBlocksize();
    const std::int64_t high = GetMaximalIOBlocksize();
    // The pair is taken or replaced as a whole. For 1024 and 256 the order test fails and both
    // become the library's limits, even if each value alone would be within range.
    if (minimal >= low && maximal <= high && minimal <= maximal) {
        prefs.minimalIOBlockSize = static_cast<std::uint32_t>(minimal);
        prefs.maximalIOBlockSize = static_cast<std::uint32_t>(maximal);
    } else {
        prefs.minimalIOBlockSize = static_cast<std::uint32_t>(low);
        prefs.maximalIOBlockSize = static_cast<std::uint32_t>(high);
    }
}

// An integer value of the older string: optional blanks and sign, then digits (what follows them
// is ignored); 0 when there are none.
std::int64_t ParseInteger(const zuncore::UTF16String& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    // Reads one sign and steps past it; a plus is consumed and leaves the value positive. A second
    // sign is no digit, so "+-5" gives 0, while " -48x" gives -48.
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    std::int64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        any = true;
        // Capping at every digit keeps the 64-bit product from overflowing however long the text
        // is: "99999999999" ends as 2147483647. The sign is applied afterwards, so the lowest
        // result is -2147483647.
        value = std::min<std::int64_t>(value * 10 + (text[i] - u'0'), std::numeric_limits<std::int32_t>::max());
    }
    if (!any)
        return 0;
    return negative ? -value : value;
}

std::uint32_t NonNegativeU32(std::int64_t value)
{
    // Negative input becomes 0 here rather than wrapping in the cast: -1 would otherwise turn into
    // 4294967295.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

void SetAsioDriverListFactory(const AsioDriverListFactory& factory)
{
    // Copied before the lock is taken, then swapped in. As the copy is declared before the lock,
    // it goes after the unlock, so the replaced factory is destroyed without the mutex held.
    AsioDriverListFactory copy(factory);
    std::lock_guard<std::mutex> lock(FactoryMutex());
    Factory().swap(copy);
}

// Hands out a copy, so the caller runs the factory without holding the mutex and a concurrent
// replacement cannot pull it away in mid-call.
AsioDriverListFactory GetAsioDriverListFactory()
{
    std::lock_guard<std::mutex> lock(FactoryMutex());
    return Factory();
}

// --- prefs ---------------------------------------------------------------------------------------------

AsioAudioDeviceClassPrefs::AsioAudioDeviceClassPrefs()
    : minimalIOBlockSize(static_cast<std::uint32_t>(GetMinimalIOBlocksize())),
      maximalIOBlockSize(static_cast<std::uint32_t>(GetMaximalIOBlocksize()))
{
}

std::uint32_t AsioAudioDeviceClassPrefs::GetDefaultIOBlockSize() const { return defaultIOBlockSize; }

// Either pointer may be null when the caller wants only one of the limits.
void AsioAudioDeviceClassPrefs::GetIOBlockSizeLimits(std::uint32_t* minimal, std::uint32_t* maximal) const
{
    if (minimal)
        *minimal = minimalIOBlockSize;
    if (maximal)
        *maximal = maximalIOBlockSize;
}

std::vector<float> AsioAudioDeviceClassPrefs::GetSampleRateList() const { return sampleRateList; }

// --- construction ----------------------------------------------------------------------------------------

AsioAudioDeviceClass::AsioAudioDeviceClass() : AudioDeviceClass(false), mPrefs(new AsioAudioDeviceClassPrefs())
{
    // An empty factory, or one that returns null, leaves the class without a driver list;
    // RebuildDeviceList then does nothing and the queries find no devices.
    if (const AsioDriverListFactory factory = GetAsioDriverListFactory())
        mDrivers = factory();
    // The host layer gets a raw pointer, not a share of the ownership, which is why the destructor
    // has to withdraw it before it lets go of the list.
    if (mDrivers)
        zasio::SetAsioDriverList(mDrivers.get());
    // These calls rebuild a list still marked dirty, so the driver list must be in place before
    // them. They choose the first listed driver, or leave empty strings when there is none.
    mPrefs->inputDeviceUID = GetDefaultDeviceUID(true);
    mPrefs->inputDeviceName = GetDefaultDeviceName(true);
    mPrefs->outputDeviceUID = GetDefaultDeviceUID(false);
    mPrefs->outputDeviceName = GetDefaultDeviceName(false);
    mPrefs->inputIsMaster = false;
}

// The order matters: first cut the callbacks from devices, then release a loaded driver while the
// list still exists, then withdraw the global pointer, and only then drop this class's reference.
AsioAudioDeviceClass::~AsioAudioDeviceClass()
{
    // Before this class's members go: its devices must not reach it any more.
    DisconnectDevices();
    if (!mDrivers)
        return;
    // A device of this list that is still current gives its driver back now, on this thread.
    AsioAudioDevice::ReleaseCurrentDriver(mDrivers.get());
    mDrivers->RemoveCurrentDriver();
    // Another class object may have registered its own list since; only a pointer that is still
    // ours is cleared.
    if (zasio::GetAsioDriverList() == mDrivers.get())
        zasio::SetAsioDriverList(nullptr);
    // Devices share ownership of the list, so it lives on until the last device that holds it has
    // gone.
    mDrivers.reset();
}

// --- the list ------------------------------------------------------------------------------------------------

void AsioAudioDeviceClass::RebuildDeviceList()
{
    // Leaves the old records and the dirty flag untouched, so a later query tries again once the
    // conditions hold.
    if (!ReadDebugFlag(DebugFlagAsioEnabled()) || IsForceNoDevices() || !mDrivers)
        return;
    // Filled aside and swapped in at the end, so the driver list is queried without the mutex and
    // other threads see either the old records or the complete new ones.
    std::map<int, AsioAudioDeviceInfo> infos;
    const std::int32_t count = mDrivers->GetDriverCount();
    for (std::int32_t i = 0; i < count; ++i) {
        AsioAudioDeviceInfo info;
        info.driverInfo.systemReference = GetAsioSystemReference();
        info.driverIndex = static_cast<std::uint32_t>(i);
        // Zero-filled, so a call that writes nothing gives an empty name; strnlen bounds the read
        // even without a terminator.
        char name[zasio::kAsioNameSize] = {};
        mDrivers->GetDriverName(i, name);
        // The listed name is UTF-8 (at most 31 bytes); the device loads the driver by it.
        info.name = zuncore::utility::UTF8to16(name, strnlen(name, sizeof name));
        // The class ID is preferred as the device UID, with the name as the fallback. Both are put
        // in upper case because lookups compare exactly and several callers convert their argument
        // first.
        zuncore::utility::Guid classID;
        info.deviceUID = mDrivers->GetDriverClassID(i, classID) ? zuncore::utility::UpperCase(classID.AsString())
                                                                  : zuncore::utility::UpperCase(info.name);
        // Channels, rate and sizes are placeholders, since the driver is not asked here. Two
        // channels each way let an unopened driver count as input and output; an opened device
        // replaces the whole record through UpdateDeviceInfo.
        info.numberOfInputChannels = 2;
        info.numberOfOutputChannels = 2;
        info.sampleRate = kPlaceholderRate;
        info.availableSampleRates = {kPlaceholderRate};
        // One entry rather than none, so WritePrefs finds a front and a back and writes 0 for both
        // limits until a real size is recorded.
        info.availableIOBlockSizes = {0};
        infos.emplace(i, std::move(info));
    }
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    mDeviceInfos.swap(infos);
    // An empty result stays dirty, so the next query on the main thread looks again; once there is
    // at least one driver, queries stop rescanning.
    mDeviceListDirty.store(mDeviceInfos.empty(), std::memory_order_release);
}

void AsioAudioDeviceClass::RebuildIfDirty()
{
    // Off the main thread a dirty list is not rebuilt; the query answers from the records as they
    // are, possibly none.
    if (mDeviceListDirty.load(std::memory_order_acquire) && OnLibraryMainThread())
        RebuildDeviceList();
}

bool AsioAudioDeviceClass::HandleDeviceListChange()
{
    if (mDeviceListDirty.load(std::memory_order_acquire))
        RebuildDeviceList();
    return false;
}

// The caller must hold mDeviceInfoMutex, and the pointer is good only while it does. UIDs may
// repeat: with the same one at indexes 0 and 2, last = false gives the record of 0 and last = true
// that of 2.
const AsioAudioDeviceInfo* AsioAudioDeviceClass::FindLocked(const zuncore::UTF16String& uid, bool last) const
{
    const AsioAudioDeviceInfo* found = nullptr;
    for (const auto& entry : mDeviceInfos) {
        if (entry.second.deviceUID != uid)
            continue;
        found = &entry.second;
        if (!last)
            break;
    }
    return found;
}

AsioAudioDeviceInfo* AsioAudioDeviceClass::FindLocked(const zuncore::UTF16String& uid)
{
    // The const_cast is sound because this overload is called on a non-const object, whose records
    // are therefore writable. It gives the first match.
    return const_cast<AsioAudioDeviceInfo*>(static_cast<const AsioAudioDeviceClass*>(this)->FindLocked(uid, false));
}

// Returns a copy that can be read without the lock, though the buffer and channel arrays inside
// the records remain shared with the originals.
std::map<int, AsioAudioDeviceInfo> AsioAudioDeviceClass::GetDeviceInfos() const
{
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    return mDeviceInfos;
}

// Reached from a device through the callback that CreateDeviceInstance binds. It overwrites the
// whole record, placeholders included; a UID that is no longer listed is ignored.
void AsioAudioDeviceClass::UpdateDeviceInfo(const AsioAudioDeviceInfo& info)
{
    const zuncore::UTF16String uid = zuncore::utility::UpperCase(info.deviceUID);
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    if (AsioAudioDeviceInfo* entry = FindLocked(uid))
        *entry = info;
}

// Narrows both lists to a single value, so until a device reports again the record offers only
// this rate and this block size. An unknown UID changes nothing.
void AsioAudioDeviceClass::SetDeviceDefaults(const zuncore::UTF16String& uid, float rate, std::uint32_t ioBlockSize)
{
    const zuncore::UTF16String upper = zuncore::utility::UpperCase(uid);
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    if (AsioAudioDeviceInfo* entry = FindLocked(upper)) {
        entry->sampleRate = rate;
        entry->availableSampleRates = {rate};
        entry->availableIOBlockSizes = {ioBlockSize};
    }
}

void AsioAudioDeviceClass::RequestRetryStart()
{
    sClassTrace.Write("RequestRetryStart");
    // Only leaves a mark: stopping and reopening is left to CreateDevice, which reads the flag
    // with acquire after the start. That keeps the request short enough for a thread that is not
    // the main one.
    mRetryStartRequested.store(true, std::memory_order_release);
}

// --- queries --------------------------------------------------------------------------------------------------

std::uint32_t AsioAudioDeviceClass::GetClassID() const { return kAsioClassIdentifier; }

zuncore::UTF16String AsioAudioDeviceClass::GetClassName() const
{
    return zuncore::config::Localizer::Get().GetLocalizedString(kClassNameKey);
}

void AsioAudioDeviceClass::GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter)
{
    RebuildIfDirty();
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    // Assigning by UID means that of two records with the same UID the later one wins; entries
    // already in the map under other UIDs stay.
    for (const auto& entry : mDeviceInfos)
        if (PassesInputOutputFilter(entry.second, filter))
            out[entry.second.deviceUID] = static_cast<const DeviceInfo&>(entry.second);
}

bool AsioAudioDeviceClass::IsDefault() const { return false; }

zuncore::UTF16String AsioAudioDeviceClass::GetDefaultDeviceName(bool)
{
    RebuildIfDirty();
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    if (mDeviceInfos.empty())
        return {};
    // The map is keyed by driver index, so its first entry is the first driver listed.
    const AsioAudioDeviceInfo& first = mDeviceInfos.begin()->second;
    return first.numberOfInputChannels >= 1 || first.numberOfOutputChannels >= 1 ? first.name : zuncore::UTF16String();
}

zuncore::UTF16String AsioAudioDeviceClass::GetDefaultDeviceUID(bool isInput)
{
    RebuildIfDirty();
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    if (mDeviceInfos.empty())
        return {};
    const AsioAudioDeviceInfo& first = mDeviceInfos.begin()->second;
    // The && binds first: a record with outputs answers for both directions, while one with 2
    // inputs and 0 outputs answers only when isInput is true.
    return (isInput && first.numberOfInputChannels >= 1) || first.numberOfOutputChannels >= 1 ? first.deviceUID
                                                                                              : zuncore::UTF16String();
}

// The direction is ignored here and in the next query: the preferred output device answers for
// input as well.
zuncore::UTF16String AsioAudioDeviceClass::GetPreferredDeviceName(bool) { return mPrefs->outputDeviceName; }
zuncore::UTF16String AsioAudioDeviceClass::GetPreferredDeviceUID(bool) { return mPrefs->outputDeviceUID; }

// On an unknown UID the result is false and out keeps its former content.
bool AsioAudioDeviceClass::GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out)
{
    RebuildIfDirty();
    const zuncore::UTF16String upper = zuncore::utility::UpperCase(uid);
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    const AsioAudioDeviceInfo* entry = FindLocked(upper, false);
    if (!entry)
        return false;
    out = static_cast<const DeviceInfo&>(*entry);
    return true;
}

ErrorCode AsioAudioDeviceClass::GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out)
{
    RebuildIfDirty();
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    const AsioAudioDeviceInfo* entry = FindLocked(uid, true);
    if (!entry)
        return kDeviceFeatureNotSupported;
    // A null out is allowed and makes the call a mere test of whether the device is listed. The
    // rate is the placeholder until a device or the preferences have recorded another.
    if (out)
        *out = entry->sampleRate;
    return kNoError;
}

std::vector<float> AsioAudioDeviceClass::GetAvailableSampleRates(const zuncore::UTF16String& uid)
{
    RebuildIfDirty();
    // The base class's answer serves only when no record matches. It is fetched before the lock,
    // because the mutex is not recursive and must not be held if that call comes back to a query
    // here.
    std::vector<float> rates = AudioDeviceClass::GetAvailableSampleRates(uid);
    std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
    if (const AsioAudioDeviceInfo* entry = FindLocked(uid, true))
        rates = entry->availableSampleRates;
    return rates;
}

bool AsioAudioDeviceClass::HasControlPanel() const { return true; }

void AsioAudioDeviceClass::OpenControlPanel()
{
    // The call names no driver, so which panel opens depends on the host layer's state. Its result
    // is dropped, as this method has no way to report it.
    zuncore::utility::exceptions::RunGuarded(kControlPanelGuardFile, kControlPanelGuardLine, kControlPanelGuardFunction,
                                             [] { (void)zasio::ASIOControlPanel(); });
}

ErrorCode AsioAudioDeviceClass::GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info)
{
    switch (id) {
    case kPropertySampleRate: {
        if (!info)
            return kParameterOutOfRange;
        bool useDocumentRate = false;
        // Without user data the flag stays false and the rate can be changed; when the document's
        // rate is to be used, the property is shown as not changeable.
        if (const boost::shared_ptr<zuncore::proplist::PropList> userData = GetUserData())
            userData->GetBool(kUserData_UseDocumentSamplerate, useDocumentRate);
        info->shared = true;
        info->available = true;
        info->mutable_ = !useDocumentRate;
        // The flags above are already set, so a caller who passes the plain base type still gets
        // them along with the error code. The value type must match exactly: float for the rate,
        // int for the block size.
        auto* values = dynamic_cast<AudioDevicePropertyInfoValues<float>*>(info);
        if (!values)
            return kNoDevicePropertyInfoValuesError;
        values->defaultValue = kPlaceholderRate;
        values->hasDefaultValue = true;
        return kNoError;
    }
    case kPropertyIOBlockSize: {
        if (!info)
            return kParameterOutOfRange;
        info->shared = false;
        info->available = true;
        info->mutable_ = true;
        auto* values = dynamic_cast<AudioDevicePropertyInfoValues<int>*>(info);
        if (!values)
            return kNoDevicePropertyInfoValuesError;
        values->defaultValue = static_cast<int>(kDefaultIOBlockSize);
        values->hasDefaultValue = true;
        return kNoError;
    }
    case kPropertyLatencyInMilliseconds:
    case kPropertyExclusiveMode:
        if (!info)
            return kParameterOutOfRange;
        // Both properties are reported as unavailable. The flags are valid although an error code
        // is returned, because there are no values to go with them.
        info->shared = false;
        info->available = false;
        info->mutable_ = false;
        return kNoDevicePropertyInfoValuesError;
    default:
        return AudioDeviceClass::GetPropertyInfo(id, info);
    }
}

// The preferences object is assigned in place when it is read, never exchanged, so this reference
// stays good across reads.
AudioDeviceClassPrefs& AsioAudioDeviceClass::GetPrefs() { return *mPrefs; }

// --- devices --------------------------------------------------------------------------------------------------

void AsioAudioDeviceClass::CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data)
{
    // A device the base class supplies is used as it is; the code below runs only when it left out
    // empty.
    AudioDeviceClass::CreateDeviceInstance(out, data);
    if (out)
        return;
    RebuildIfDirty();
    const zuncore::UTF16String uid = zuncore::utility::UpperCase(data.deviceUID);
    AsioAudioDeviceInfo info;
    {
        // The record is copied and the lock released before the device is built, since a device
        // that reports a change ends in UpdateDeviceInfo, which takes the same mutex.
        std::lock_guard<std::mutex> lock(mDeviceInfoMutex);
        // An unlisted UID leaves out empty without an error, and CreateDevice then returns a null
        // device rather than throwing.
        const AsioAudioDeviceInfo* entry = FindLocked(uid, true);
        if (!entry)
            return;
        info = *entry;
    }
    const auto infoChanged = BindToClass<const AsioAudioDeviceInfo&>(
        [](AudioDeviceClass& owner, const AsioAudioDeviceInfo& changed) {
            static_cast<AsioAudioDeviceClass&>(owner).UpdateDeviceInfo(changed);
        });
    out = AudioDevicePtr(new AsioAudioDevice(info, data.ioBlockSize, data.sampleRate, infoChanged, mDrivers));
}

void AsioAudioDeviceClass::CreateDevice(AudioDevicePtr& out, const CreateDeviceData& data)
{
    // Cleared first and set only at the very end, so a caller never sees a half-opened device,
    // whether this returns early or throws.
    out.reset();
    AudioDevicePtr made;
    CreateDeviceInstance(made, data);
    const AsioAudioDevicePtr device(dynamic_cast<AsioAudioDevice*>(made.get()));
    if (!device)
        return;
    // The typed pointer holds its own reference by now. Dropping this one leaves no spare handle,
    // so an exception below lets go of the device along with the local pointer.
    made.reset();
    device->SetUIThreadExecutor(GetUIThreadExecutor());

    const std::int32_t count = asiodetail::ReadDebugCount(kRetryStartCountKey);
    const auto retryStart = BindToClass<>(
        [](AudioDeviceClass& owner) { static_cast<AsioAudioDeviceClass&>(owner).RequestRetryStart(); });
    AsioAudioDevice* raw = device.get();
    // Captures a raw pointer, which is enough because the setter is declared after the device
    // pointer and so is destroyed before it.
    const ScopedFunctionSetter::Setter setReload = [raw](const ScopedFunctionSetter::Function& f) {
        raw->SetReloadFunction(f);
    };
    // The setting counts extra attempts. With 1, a retry request on attempt 1 passes the test 1 >
    // 1 and loops, and a request on attempt 2 throws; with 0, the first request already throws.
    for (std::int32_t attempt = 1;; ++attempt) {
        // Cleared for each attempt, or a request that belonged to the previous one would force yet
        // another round.
        mRetryStartRequested.store(false, std::memory_order_release);
        const ErrorCode opened = device->Open();
        if (opened != kNoError)
            throw AudioDeviceError(opened);
        bool retry = false;
        {
            // While this scope lasts, a reload asked for by the driver only sets the retry flag
            // instead of running the normal reload in the middle of the start. Leaving the scope,
            // also by an exception, puts the previous function back.
            const ScopedFunctionSetter setter(setReload, retryStart, device->GetReloadFunction());
            if (data.startDevice) {
                if (sClassTrace.Enabled()) {
                    zuncore::UTF8StringStream line;
                    line << "Start device, " << attempt << " attempt";
                    sClassTrace.Write(line.str());
                }
                // Only a reload request leads to another attempt; a start that fails outright ends
                // the creation at once.
                const ErrorCode started = device->Start();
                if (started != kNoError)
                    throw AudioDeviceError(started);
            }
            retry = mRetryStartRequested.load(std::memory_order_acquire);
            if (retry) {
                // Removed before the stop and close, so that an attempt about to be repeated sends
                // no messages. The real callback is installed only on a device that is kept.
                device->SetMessageCallback(AudioDevice::MessageCallback());
                (void)device->Stop();
                (void)device->Close();
            } else {
                device->SetMessageCallback(MakeDeviceMessageCallback());
            }
        }
        if (!retry)
            break;
        if (attempt > count)
            throw AudioDeviceError(kDeviceFailedToStart);
    }
    out = device;
    sClassTrace.Write("Device opened and started");
}

// --- preferences -------------------------------------------------------------------------------------------

Variant AsioAudioDeviceClass::WritePrefs()
{
    AsioAudioDeviceClassPrefs& prefs = *mPrefs;
    const AudioDeviceAccessorPtr device = zunaudiodevice::GetCurrentDevice();
    DeviceInfo info;
    std::uint32_t minimal = 0;
    std::uint32_t maximal = 0;
    std::vector<float> rates;
    // The current device may belong to another device class; finding its output UID among this
    // class's records is the test. If it is not there, the preferences fall back to the defaults.
    if (device && GetDeviceInfo(device->GetDeviceUID(false), info)) {
        prefs.inputDeviceUID = device->GetDeviceUID(true);
        prefs.inputDeviceName = device->GetDeviceName(true);
        prefs.outputDeviceUID = device->GetDeviceUID(false);
        prefs.outputDeviceName = device->GetDeviceName(false);
        prefs.inputIsMaster = device->IsInputMaster();
        prefs.defaultIOBlockSize = device->GetIOBlockSize();
        prefs.sampleRate = device->GetSampleRate();
        device->GetIOBlockSizeLimits(&minimal, &maximal);
        rates = device->GetAvailableSampleRates();
    } else {
        prefs.inputDeviceUID = GetDefaultDeviceUID(true);
        prefs.inputDeviceName = GetDefaultDeviceName(true);
        prefs.outputDeviceUID = GetDefaultDeviceUID(false);
        prefs.outputDeviceName = GetDefaultDeviceName(false);
        prefs.inputIsMaster = false;
        prefs.defaultIOBlockSize = kDefaultIOBlockSize;
        prefs.sampleRate = kPlaceholderRate;
        if (GetDeviceInfo(prefs.outputDeviceUID, info)) {
            rates = info.availableSampleRates;
            // The first and last sizes serve as the limits, which relies on ascending order. A
            // list of {512} gives 512 for both; an empty list leaves both at 0.
            if (!info.availableIOBlockSizes.empty()) {
                minimal = info.availableIOBlockSizes.front();
                maximal = info.availableIOBlockSizes.back();
            }
        }
    }
    // Writing also updates the stored preferences object itself, so after this call the getters
    // agree with what was written out.
    prefs.minimalIOBlockSize = minimal;
    prefs.maximalIOBlockSize = maximal;
    prefs.sampleRateList = rates;

    // The limits and block size are unsigned but stored as signed 32-bit values; anything above
    // 2147483647 is capped, so ReadPrefs will not meet a negative number.
    const auto toInt32 = [](std::uint32_t v) {
        return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
    };
    Variant object = Variant::MakeObject();
    AddToObject(object, kKeyInputUID, Variant(prefs.inputDeviceUID));
    AddToObject(object, kKeyInputName, Variant(prefs.inputDeviceName));
    AddToObject(object, kKeyOutputUID, Variant(prefs.outputDeviceUID));
    AddToObject(object, kKeyOutputName, Variant(prefs.outputDeviceName));
    AddToObject(object, kKeyMaster, Variant(prefs.inputIsMaster));
    AddToObject(object, kKeySampleRate, Variant(static_cast<double>(prefs.sampleRate)));
    AddToObject(object, kKeyIOBlockSize, Variant(toInt32(prefs.defaultIOBlockSize)));
    AddToObject(object, kKeyMinIOBlockSize, Variant(toInt32(prefs.minimalIOBlockSize)));
    AddToObject(object, kKeyMaxIOBlockSize, Variant(toInt32(prefs.maximalIOBlockSize)));
    Variant list = Variant::MakeArray();
    for (const float rate : prefs.sampleRateList)
        AppendToArray(list, Variant(rate));
    AddToObject(object, kKeyRates, list);
    return object;
}

bool AsioAudioDeviceClass::ReadPrefs(const Variant& object)
{
    using zuncore::serialization::GetVariantInObject;
    using zuncore::serialization::ObjectHasProperty;
    if (!object.IsObject() || !ObjectHasProperty(object, kKeyInputUID))
        return false;

    // Read whole first: a value of the wrong kind leaves the layer as std::runtime_error with the
    // prefs and the records as they were.
    AsioAudioDeviceClassPrefs staged = *mPrefs;
    // Three cases: an absent key keeps the current preference, an empty string selects the default
    // device's value, and other text is taken as stored.
    const auto text = [&](const char* key, const zuncore::UTF16String& fallback, zuncore::UTF16String& field) {
        if (!ObjectHasProperty(object, key))
            return;
        const zuncore::UTF16String value = GetVariantInObject(object, key).GetString();
        field = value.empty() ? fallback : value;
    };
    text(kKeyInputUID, GetDefaultDeviceUID(true), staged.inputDeviceUID);
    text(kKeyInputName, GetDefaultDeviceName(true), staged.inputDeviceName);
    text(kKeyOutputUID, GetDefaultDeviceUID(false), staged.outputDeviceUID);
    text(kKeyOutputName, GetDefaultDeviceName(false), staged.outputDeviceName);
    if (ObjectHasProperty(object, kKeyMaster))
        staged.inputIsMaster = GetVariantInObject(object, kKeyMaster).GetBool();
    if (ObjectHasProperty(object, kKeySampleRate)) {
        // The stored number does not decide: the output device's listed rate does.
        DeviceInfo info;
        // Depends on the output UID having been read into the staged copy above; moving this
        // earlier would look up the rate of the old device.
        staged.sampleRate = GetDeviceInfo(staged.outputDeviceUID, info) ? info.sampleRate : kPlaceholderRate;
    }
    const bool hasBlockSize = ObjectHasProperty(object, kKeyIOBlockSize);
    if (hasBlockSize) {
        const std::int32_t size = GetVariantInObject(object, kKeyIOBlockSize).GetInt32();
        // Refused before the cast, which would turn -1 into 4294967295 frames.
        if (size < 0)
            throw std::runtime_error("qob.io.audio.asio.ioblocksize is negative");
        staged.defaultIOBlockSize = static_cast<std::uint32_t>(size);
    }
    // One limit without the other is ignored, because StoreLimits can only judge them as a pair.
    if (ObjectHasProperty(object, kKeyMinIOBlockSize) && ObjectHasProperty(object, kKeyMaxIOBlockSize))
        StoreLimits(staged, GetVariantInObject(object, kKeyMinIOBlockSize).GetInt32(),
                    GetVariantInObject(object, kKeyMaxIOBlockSize).GetInt32());
    if (ObjectHasProperty(object, kKeyRates)) {
        const Variant list = GetVariantInObject(object, kKeyRates);
        if (!list.IsArray())
            throw std::runtime_error("qob.io.audio.asio.srvalue is not an array");
        // Collected separately, so an element of the wrong kind throws before the staged list is
        // touched.
        std::vector<float> rates;
        for (std::size_t i = 0; i < list.Size(); ++i)
            rates.push_back(list.At(i).GetFloat());
        staged.sampleRateList = std::move(rates);
    }

    *mPrefs = std::move(staged);
    // Runs after the preferences are committed, so nothing that can fail on bad input is left when
    // the device record changes. Without a stored block size the record keeps its lists.
    if (hasBlockSize)
        SetDeviceDefaults(mPrefs->outputDeviceUID, mPrefs->sampleRate, mPrefs->defaultIOBlockSize);
    return true;
}

bool AsioAudioDeviceClass::ReadPrefsFromString(const zuncore::UTF16String& text)
{
    std::vector<zuncore::UTF16String> values;
    if (!ReadPrefsValues(text, zuncore::utility::AsciiToUTF16(kKeyInputUID), values))
        return false;
    AsioAudioDeviceClassPrefs& prefs = *mPrefs;
    ReadCommonPrefs(values, prefs);
    DeviceInfo info;
    if (GetDeviceInfo(prefs.outputDeviceUID, info))
        prefs.sampleRate = info.sampleRate;
    // A text that ends early reads as empty values, which ParseInteger turns into 0, so older
    // strings with fewer fields need no special case.
    const auto value = [&](std::size_t i) { return i < values.size() ? values[i] : zuncore::UTF16String(); };
    // The fields go by position: 6 is the block size, 7 and 8 the limits, 9 the number of rates,
    // and the rates start at 10.
    prefs.defaultIOBlockSize = NonNegativeU32(ParseInteger(value(6)));
    SetDeviceDefaults(prefs.outputDeviceUID, prefs.sampleRate, prefs.defaultIOBlockSize);
    StoreLimits(prefs, ParseInteger(value(7)), ParseInteger(value(8)));
    // The count stops at the last value the text has.
    const std::size_t first = 10;
    // Tested before subtracting because the sizes are unsigned: with 8 values, 8 - 10 would wrap
    // to a huge count.
    const std::size_t available = values.size() > first ? values.size() - first : 0;
    // With 12 values and a stated count of 4, only 2 rates are present, so 2 are read; a negative
    // count reads none.
    const std::size_t count = std::min<std::size_t>(NonNegativeU32(ParseInteger(value(9))), available);
    std::vector<float> rates;
    rates.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        rates.push_back(static_cast<float>(ParseInteger(values[first + i])));
    prefs.sampleRateList = std::move(rates);
    return false;
}

} // namespace zunaudiodevice
