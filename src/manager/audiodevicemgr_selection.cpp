// The manager's selection and settings: choosing single and stacked devices, the default device,
// reload and release, sample rate and block size changes inside group brackets, the settings text,
// the user data and the class queries.
#include "manager/audiodevicemgrimpl.h"
#include "library/debugflags.h"
#include "classes/nullaudiodevice.h"
#include "classes/stackeddeviceaccess.h"
#include "library/tracing.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/proplist/proplist.h>
#include <zuncore/serialization/json.h>
#include <zuncore/utility/strings.h>

#include <boost/make_shared.hpp>

#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zunaudiodevice {

// --- the stacked device's side of the manager ----------------------------------------------------

StackedDeviceAccess::~StackedDeviceAccess() = default;

// A dynamic_cast of a null pointer yields null, so an empty device needs no test of its own. The
// result points into the device and is valid only while the caller holds a reference to it.
const StackedDeviceAccess* AsStackedDevice(const AudioDeviceAccessor* device)
{
    return dynamic_cast<const StackedDeviceAccess*>(device);
}

MultiDeviceCreateData::MultiDeviceCreateData(const AudioDeviceClassPtr& memberClass_,
                                             const zuncore::UTF16String& inputUID,
                                             const zuncore::UTF16String& outputUID, bool inputIsMaster_,
                                             std::uint32_t ioBlockSize_, float sampleRate_,
                                             const zuncore::UTF16String& inputName,
                                             const zuncore::UTF16String& outputName)
    : memberClass(memberClass_), inputDeviceUID(inputUID), outputDeviceUID(outputUID), inputIsMaster(inputIsMaster_),
      inputDeviceName(inputName), outputDeviceName(outputName)
{
    ioBlockSize = ioBlockSize_;
    sampleRate = sampleRate_;
    // Asks for the device to be started as part of its creation, as SelectDevice does for a single
    // device.
    startDevice = true;
}

MultiDeviceCreateData::~MultiDeviceCreateData() = default;

namespace {

// SetIOSettings looks up the classes, user data and output-only keys that GetIOSettings writes.
// Renaming one of them would make that part of already stored settings be ignored.
constexpr const char* kSettingsClasses = "qob.io.audio.classes";
constexpr const char* kSettingsClassID = "qob.io.audio.class.id";
constexpr const char* kSettingsClassDefault = "qob.io.audio.class.default";
constexpr const char* kSettingsUserData = "qob.io.audio.userdata";
constexpr const char* kSettingsOutputOnly = "qob.io.audio.outputonly";

// Matches the plain null device and the substitutes alike, because both are NullAudioDevice
// objects. Code that must tell them apart compares the class identifier too.
NullAudioDevice* AsNullDevice(const AudioDevicePtr& device) { return dynamic_cast<NullAudioDevice*>(device.get()); }

// The member class of a stacked device or of the substitute of one; 0 when there is none.
std::uint32_t MemberClassOf(const AudioDevicePtr& device)
{
    if (const NullAudioDevice* substitute = AsNullDevice(device))
        return substitute->GetSubstitutedClassID();
    if (const StackedDeviceAccess* stacked = AsStackedDevice(device.get()))
        return stacked->GetMemberClassID();
    return 0;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Strips spaces and tabs only, so a line break at the end stays. Text made of blanks alone brings
// first up to last and gives an empty string.
zuncore::UTF16String TrimBlanks(const zuncore::UTF16String& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsBlank(text[first]))
        ++first;
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// The stored output device of a class that the class no longer lists, neither by UID nor by name.
bool IsStoredOutputDeviceMissing(AudioDeviceClass& deviceClass)
{
    const AudioDeviceClassPrefs& prefs = deviceClass.GetPrefs();
    // A preference without both UID and name is not reported as missing, because there is too
    // little to search for.
    if (prefs.outputDeviceUID.empty() || prefs.outputDeviceName.empty())
        return false;
    DeviceInfo info;
    if (deviceClass.GetDeviceInfo(prefs.outputDeviceUID, info))
        return false;
    // The name is the second chance: a device that came back under another UID but kept its name
    // still counts as present.
    const unsigned classId = deviceClass.GetClassID();
    return !AudioDeviceUtils::FindDeviceByName(classId, prefs.outputDeviceName, info, false);
}

// Turns the flag off for a scope and puts back the saved value rather than true, so an outer scope
// that had already disabled it is respected.
struct ScopedSendingDisabled {
    explicit ScopedSendingDisabled(bool& flag) : mFlag(flag), mSaved(flag) { mFlag = false; }
    ~ScopedSendingDisabled() { mFlag = mSaved; }
    bool& mFlag;
    bool mSaved;
};

// Marks a reload in progress. The destructor lowers the counter on each way out of the scope,
// exceptions included; otherwise ReloadCurrentDevice would refuse further calls.
struct ScopedReloadDepth {
    explicit ScopedReloadDepth(std::uint32_t& depth) : mDepth(depth) { ++mDepth; }
    ~ScopedReloadDepth() { --mDepth; }
    std::uint32_t& mDepth;
};

} // namespace

// --- selection ---------------------------------------------------------------------------------

void AudioDeviceMgrImpl::GetIOSettingsToCarryOver(unsigned& ioBlockSize, float& sampleRate, bool keepSampleRate)
{
    const AudioDevicePtr device = GetCurrentAudioDevice();
    // Zeroed before the device test, so a caller gets 0 and 0.0 when there is no current device.
    ioBlockSize = 0;
    sampleRate = 0.0f;
    if (!device)
        return;
    // The class of the output side is tried first, and the device's own class is the fallback.
    AudioDeviceClassPtr deviceClass = FindClass(device->GetDeviceClassID(false));
    if (!deviceClass)
        deviceClass = FindClass(device->GetClassID());

    // These stay false when no class is found, so both values are then taken over from the device.
    bool blockSizeShared = false;
    bool sampleRateShared = false;
    if (deviceClass) {
        AudioDevicePropertyInfoValues<int> blockSizeInfo;
        AudioDevicePropertyInfoValues<float> sampleRateInfo;
        deviceClass->GetPropertyInfo(kPropertyIOBlockSize, &blockSizeInfo);
        deviceClass->GetPropertyInfo(kPropertySampleRate, &sampleRateInfo);
        blockSizeShared = blockSizeInfo.shared;
        sampleRateShared = sampleRateInfo.shared;
    }
    // A property the class reports as shared is not carried over and is passed as zero. For a
    // shared rate on a device at 48000, the result is 0.0, or 48000 when keepSampleRate is set.
    // The block size has no such override.
    ioBlockSize = blockSizeShared ? 0u : device->GetIOBlockSize();
    sampleRate = (keepSampleRate || !sampleRateShared) ? device->GetSampleRate() : 0.0f;
}

// Opens one device in place of the current one. The old device gives way first, the new one is
// created with the carried-over settings, and only a success installs it and signals success.
// After a failure the device left by CloseForSelection stays current and the error code is
// returned.
ErrorCode AudioDeviceMgrImpl::SelectDevice(unsigned const& classId, zuncore::UTF16String const& uid)
{
    if (uid.empty())
        return kDeviceUIDInvalid;

    // Opened after the UID test, so a call with an empty UID sends no message.
    ScSignalBeginEnd bracket(MessageType::kNewDeviceSelected, kInvalidDeviceUID);

    if (mGroupChangeActive) {
        // Only recorded: the device opens when the outermost group ends.
        ErrorCode result = kUnknown;
        // Recording needs a null device as the current one; with anything else nothing is stored
        // and the call returns kUnknown.
        const AudioDevicePtr current = GetCurrentAudioDevice();
        if (NullAudioDevice* substitute = AsNullDevice(current)) {
            substitute->SetSubstituteIdentity(classId, 0, zuncore::UTF16String(), uid, false, zuncore::UTF16String(),
                                              zuncore::UTF16String());
            substitute->SetUseSubstitutedClass(false);
            result = kNoError;
        }
        bracket.SignalSuccess(0, zuncore::UTF16String());
        return result;
    }

    // Must come before CreateDevice, so that the old device has been swapped out when the new one
    // opens. The saved counts and maps are needed again at the end.
    const DeviceShape old = CloseForSelection();

    unsigned ioBlockSize = 0;
    float sampleRate = 0.0f;
    GetIOSettingsToCarryOver(ioBlockSize, sampleRate, mKeepSampleRate);

    ErrorCode result = kNoError;
    AudioDevicePtr device;
    if (const AudioDeviceClassPtr deviceClass = FindClass(classId)) {
        AudioDeviceClass::CreateDeviceData data;
        data.deviceUID = uid;
        data.ioBlockSize = ioBlockSize;
        data.sampleRate = sampleRate;
        data.startDevice = true;
        try {
            deviceClass->CreateDevice(device, data);
            if (!device)
                result = kDeviceFailedToOpen;
        } catch (const AudioDeviceError& error) {
            // Drops whatever CreateDevice may have stored before it threw. Exceptions of other
            // types are not caught here and reach the caller.
            device.reset();
            result = error.GetErrorCode();
        }
    } else {
        result = kDeviceFailedToOpen;
    }

    if (result == kNoError) {
        SetCurrentDevice(device);
        // Given up as soon as the manager holds the device: SetCurrentDevice waits for other
        // holders of an outgoing device, so no spare reference should linger while the calls below
        // run.
        device.reset();
        mDropoutCount.store(0);
        bracket.SignalSuccess(0, zuncore::UTF16String());
        ApplyChannelMapsAfterSelection(old.inputs, old.outputs, old.inputMap, old.outputMap);
    }
    return result;
}

// Reads the settings before the other overload swaps the device out, so they come from the device
// that is current at the time of the call.
ErrorCode AudioDeviceMgrImpl::SelectMultiDevice(unsigned const& classId, zuncore::UTF16String const& inputUID,
                                                zuncore::UTF16String const& outputUID, bool inputIsMaster,
                                                zuncore::UTF16String const& inputName,
                                                zuncore::UTF16String const& outputName)
{
    unsigned ioBlockSize = 0;
    float sampleRate = 0.0f;
    GetIOSettingsToCarryOver(ioBlockSize, sampleRate, mKeepSampleRate);
    return SelectMultiDevice(classId, inputUID, outputUID, inputIsMaster, inputName, outputName,
                             static_cast<int>(ioBlockSize), sampleRate);
}

// Opens an input and an output device of one member class as a stacked device. It follows the same
// steps as SelectDevice, with block size and rate given by the caller.
ErrorCode AudioDeviceMgrImpl::SelectMultiDevice(unsigned const& classId, zuncore::UTF16String const& inputUID,
                                                zuncore::UTF16String const& outputUID, bool inputIsMaster,
                                                zuncore::UTF16String const& inputName,
                                                zuncore::UTF16String const& outputName, int ioBlockSize,
                                                float sampleRate)
{
    ScSignalBeginEnd bracket(MessageType::kNewDeviceSelected, kInvalidDeviceUID);

    // The stacked class cannot be the class of its own members.
    if (classId == kMultiDeviceClassIdentifier)
        return kDeviceUIDInvalid;

    if (mGroupChangeActive) {
        ErrorCode result = kUnknown;
        const AudioDevicePtr current = GetCurrentAudioDevice();
        if (NullAudioDevice* substitute = AsNullDevice(current)) {
            // The stacked class is recorded as the identity and classId as the class of its
            // members, which lets a later reopening rebuild the same pair.
            substitute->SetSubstituteIdentity(kMultiDeviceClassIdentifier, classId, inputUID, outputUID, inputIsMaster,
                                              inputName, outputName);
            result = kNoError;
        }
        bracket.SignalSuccess(0, zuncore::UTF16String());
        return result;
    }

    const DeviceShape old = CloseForSelection();

    ErrorCode result = kNoError;
    AudioDevicePtr device;
    const AudioDeviceClassPtr memberClass = FindClass(classId);
    const AudioDeviceClassPtr stackedClass = FindClass(kMultiDeviceClassIdentifier);
    // The two lookups fail with different codes: an unknown member class is the caller's wrong
    // identifier, whereas a stacked class that cannot be found means nothing can be opened.
    if (!memberClass) {
        result = kDeviceUIDInvalid;
    } else if (!stackedClass) {
        result = kDeviceFailedToOpen;
    } else {
        // A negative block size is turned into 0 here; cast directly, -1 would become 4294967295.
        const MultiDeviceCreateData data(memberClass, inputUID, outputUID, inputIsMaster,
                                         ioBlockSize > 0 ? std::uint32_t(ioBlockSize) : 0u, sampleRate, inputName,
                                         outputName);
        try {
            stackedClass->CreateDevice(device, data);
            if (!device)
                result = kDeviceFailedToOpen;
        } catch (const AudioDeviceError& error) {
            device.reset();
            result = error.GetErrorCode();
        }
    }

    if (result == kNoError && mSimulateProcessing) {
        // Without an output member a started substitute keeps the host's callback running.
        const StackedDeviceAccess* stacked = AsStackedDevice(device.get());
        if (stacked && !stacked->GetMemberDevice(false)) {
            AudioDevicePtr substitute = NullAudioDeviceClass::CreateSubstituteDevice(device);
            substitute->Start();
            // Releases this function's reference to the stacked device. The raw pointer above
            // refers to that object and must not be used after this point.
            device = substitute;
        }
    }

    if (result == kNoError) {
        SetCurrentDevice(device);
        device.reset();
        mDropoutCount.store(0);
        bracket.SignalSuccess(0, zuncore::UTF16String());
    }
    // The request made by SetSampleRate holds for one selection and is cleared whether that worked
    // or not. The group branch above returns earlier and leaves it set, so it is still there when
    // the group's end reopens the device.
    mKeepSampleRate = false;
    if (result == kNoError)
        ApplyChannelMapsAfterSelection(old.inputs, old.outputs, old.inputMap, old.outputMap);
    return result;
}

// Makes room for a new device and reports the shape to restore later. The shape is read after the
// swap, so it normally comes from the substitute that was created from the old device. Without a
// current device the default-built shape is returned.
AudioDeviceMgrImpl::DeviceShape AudioDeviceMgrImpl::CloseForSelection()
{
    // A stacked device whose output member is a null device also counts as null here, so it is not
    // replaced at this point.
    if (!IsNullAudioDevice(false))
        InstallSubstitute();
    DeviceShape shape;
    if (const AudioDevicePtr old = GetCurrentAudioDevice()) {
        shape.inputs = old->GetNumberOfChannels(true);
        shape.outputs = old->GetNumberOfChannels(false);
        shape.inputMap = old->GetChannelMap(true);
        shape.outputMap = old->GetChannelMap(false);
    }
    return shape;
}

// Carries the old channel maps over to the new device. If both channel counts match, the old maps
// are set unchanged. If either differs, the new device's own maps are used and only an empty one
// is filled from the old map. Going from 2 in and 8 out to 2 in and 2 out takes the second path
// for both sides, and an empty output map receives the first two old entries.
void AudioDeviceMgrImpl::ApplyChannelMapsAfterSelection(std::uint32_t inputs, std::uint32_t outputs,
                                                        const zunmediatypes::ChannelMap& oldInput,
                                                        const zunmediatypes::ChannelMap& oldOutput)
{
    const AudioDevicePtr device = GetCurrentAudioDevice();
    if (!device)
        return;
    const std::uint32_t newInputs = device->GetNumberOfChannels(true);
    const std::uint32_t newOutputs = device->GetNumberOfChannels(false);
    if (newInputs == inputs && newOutputs == outputs) {
        device->SetChannelMaps(oldInput, oldOutput);
    } else {
        zunmediatypes::ChannelMap inputMap = device->GetChannelMap(true);
        zunmediatypes::ChannelMap outputMap = device->GetChannelMap(false);
        MakeDefaultChannelMap(oldInput, static_cast<int>(newInputs), inputMap);
        MakeDefaultChannelMap(oldOutput, static_cast<int>(newOutputs), outputMap);
        device->SetChannelMaps(inputMap, outputMap);
    }
    // Comes last because the default ports are derived from the maps that were just set.
    BuildDefaultPorts();
}

// The first class marked as default decides, and its result is returned even if it fails; no other
// class is tried.
ErrorCode AudioDeviceMgrImpl::LoadDefaultDevice()
{
    for (const AudioDeviceClassPtr& deviceClass : GetDeviceClasses())
        if (deviceClass->IsDefault())
            return deviceClass->SelectPreferredDevices(true, GetOutputOnlyMode());
    return kNoDeviceAvailable;
}

// Closes and reopens the current device under its own identity. It first collects UIDs, names and
// class, then goes through the normal selection, which reads the settings to carry over. Called
// while a reload is already running, it returns kUnknown instead of recursing.
ErrorCode AudioDeviceMgrImpl::ReloadCurrentDevice()
{
    if (!IsAlive()) {
        TraceText("Late arriving ReloadCurrentDevice");
        return kNotInitialized;
    }
    const std::vector<AudioDeviceClassPtr> classes = GetDeviceClasses();
    zuncore::UTF16String inputUID;
    zuncore::UTF16String outputUID;
    zuncore::UTF16String inputName;
    zuncore::UTF16String outputName;
    bool inputIsMaster = false;
    std::uint32_t classId = 0;
    {
        // This reference must be gone before the selection below, since SetCurrentDevice waits for
        // other holders. That is why the identity is copied into locals and the block ends first.
        const AudioDevicePtr current = GetCurrentAudioDevice();
        // A plain null device has nothing behind it to reopen, which counts as success. A
        // substitute has another class identifier and goes on, so the device it stands for is
        // reloaded.
        if (!current || current->GetClassID() == kNullDeviceClassIdentifier)
            return kNoError;
        outputUID = current->GetDeviceUID(false);
        classId = current->GetClassID();
        // The class that lists the output UID now takes precedence over the one the device
        // reports. The stacked class is skipped because the members' class is wanted. If no class
        // lists the UID, the device's own identifier is kept.
        for (const AudioDeviceClassPtr& deviceClass : classes) {
            if (deviceClass->GetClassID() == kMultiDeviceClassIdentifier)
                continue;
            DeviceInfo info;
            if (deviceClass->GetDeviceInfo(outputUID, info)) {
                classId = deviceClass->GetClassID();
                break;
            }
        }
        // A stacked device (or its substitute) reloads through the class of its members.
        if (classId == kMultiDeviceClassIdentifier)
            classId = MemberClassOf(current);

        if (mReloadDepth > 0)
            return kUnknown;
        inputUID = current->GetDeviceUID(true);
        inputIsMaster = current->IsInputMaster();
        inputName = current->GetDeviceName(true);
        outputName = current->GetDeviceName(false);
    }

    ScopedReloadDepth depth(mReloadDepth);
    // Clears the result of an earlier group change, so callers that still need it have to copy it
    // before they reload.
    mGroupError = kNoError;
    if (GetOutputOnlyMode())
        return SelectDevice(classId, outputUID);
    unsigned ioBlockSize = 0;
    float sampleRate = 0.0f;
    GetIOSettingsToCarryOver(ioBlockSize, sampleRate, mKeepSampleRate);
    return SelectMultiDevice(classId, inputUID, outputUID, inputIsMaster, inputName, outputName,
                             static_cast<int>(ioBlockSize), sampleRate);
}

// Tests the current device itself, unlike CloseForSelection, so a stacked device is replaced even
// when its output member is a null device. If a null device is already current, nothing happens.
void AudioDeviceMgrImpl::ReleaseCurrentDevice()
{
    if (!AsNullDevice(GetCurrentAudioDevice()))
        InstallSubstitute();
}

void AudioDeviceMgrImpl::InstallSubstitute()
{
    // No reference to the old device may stay here: SetCurrentDevice waits for its other holders.
    AudioDevicePtr substitute = NullAudioDeviceClass::CreateSubstituteDevice(GetCurrentAudioDevice());
    // Takes a local variable that refers to the substitute only; the reference to the old device
    // was a temporary and ended with the statement above.
    SetCurrentDevice(substitute);
}

// --- sample rate and block size ----------------------------------------------------------------

ErrorCode AudioDeviceMgrImpl::ChangeInGroup(MessageType type, int value,
                                            const boost::function<ErrorCode(AudioDevice&)>& set)
{
    // Outside a group change the group bracket is opened here: its begin swaps in the substitute
    // that records the change, its end reopens the real device (the group error tells how).
    ScSignalBeginEndPtr group;
    if (!mGroupChangeActive)
        group = new ScSignalBeginEnd(MessageType::kGroupChange, kInvalidDeviceUID);
    ErrorCode result = kNoError;
    {
        // Fetched after the group has begun, so it is the device now current and not the one that
        // was swapped out. The block ends this reference and the inner bracket before the group
        // ends, because reopening the device waits for its other holders.
        const AudioDevicePtr device = GetCurrentAudioDevice();
        ScSignalBeginEnd bracket(type, device ? device->GetDeviceUID(false) : kInvalidDeviceUID);
        result = device ? set(*device) : kUnknown;
        bracket.SignalSuccess(value, zuncore::UTF16String());
    }
    if (group) {
        group->SignalSuccess(0, zuncore::UTF16String());
        // Ended explicitly rather than at the return, so the reopening has run and mGroupError is
        // set when the caller looks at it.
        group.reset();
    }
    return result;
}

// Changes the rate by recording it on the substitute and letting the group's end reopen the device
// with it. The first result tells only whether the value was accepted there; whether the reopening
// worked shows in mGroupError. If it failed, the device is reloaded and the group's error is still
// returned.
ErrorCode AudioDeviceMgrImpl::SetSampleRate(float rate)
{
    if (!IsAlive()) {
        TraceText("Late arriving SetSampleRate");
        return kNotInitialized;
    }
    // NaN needs the isfinite test, because the comparison NaN <= 0 is false.
    if (!std::isfinite(rate) || rate <= 0.0f)
        return kParameterOutOfRange;

    // The message carries whole hertz; a huge rate (any float up to 3.4e38 gets here) saturates.
    const int value = rate < 2.0e9f ? static_cast<int>(rate) : std::numeric_limits<int>::max();
    // Kept before the group's end reopens the device, so the reopened device keeps the new rate.
    mKeepSampleRate = true;
    const ErrorCode result = ChangeInGroup(MessageType::kDeviceSampleRateChanged, value,
                                           [rate](AudioDevice& device) { return device.SetSampleRate(rate); });
    if (result != kNoError)
        return result;
    // Copied now because ReloadCurrentDevice resets the member, and this is the value the caller
    // must get.
    const ErrorCode groupError = mGroupError;
    if (groupError == kNoError)
        return kNoError;

    ReloadCurrentDevice();
    std::string message = "Failed to set samplerate though supported by device ";
    if (const AudioDevicePtr device = GetCurrentAudioDevice())
        message += UTF8(device->GetDeviceName(false));
    TraceText(message);
    // Switched off after a failed change, in the list object that other holders of the user data
    // share.
    if (const boost::shared_ptr<zuncore::proplist::PropList> userData = GetUserData())
        userData->SetBool(kUserData_UseDocumentSamplerate, false);
    // Returned even if the reload succeeded, so the caller learns that the requested rate was not
    // taken.
    return groupError;
}

// Follows the same path as SetSampleRate, with the error taken from the reopening at the group's
// end. It does not touch mKeepSampleRate, so a shared rate is not held on to.
ErrorCode AudioDeviceMgrImpl::SetIOBlockSize(int frames)
{
    if (!IsAlive()) {
        TraceText("Late arriving SetIOBlockSize");
        return kNotInitialized;
    }
    if (frames <= 0)
        return kParameterOutOfRange;

    const ErrorCode result = ChangeInGroup(MessageType::kDeviceIOBlockSizeChanged, frames, [frames](AudioDevice& device) {
        // The cast keeps the value, since frames below 1 were turned away above.
        return device.SetIOBlockSize(static_cast<std::uint32_t>(frames));
    });
    if (result != kNoError)
        return result;
    // Saved before the reload below clears it.
    const ErrorCode groupError = mGroupError;
    if (groupError == kNoError)
        return kNoError;

    TraceText("Failed to set IO blocksize though supported by device");
    ReloadCurrentDevice();
    return groupError;
}

// --- the settings text -------------------------------------------------------------------------

zuncore::UTF16String AudioDeviceMgrImpl::GetIOSettings()
{
    using namespace zuncore::serialization;
    // The text is one object holding an array with an entry per class, the user data and the
    // output-only flag. SetIOSettings reads the same layout.
    Variant classes = Variant::MakeArray();
    for (const AudioDeviceClassPtr& deviceClass : GetDeviceClasses()) {
        Variant prefs;
        // A class that cannot write its preferences is left out, and the others are still saved.
        try {
            prefs = deviceClass->WritePrefs();
        } catch (const std::exception&) {
            continue;
        }
        if (!prefs.IsObject())
            continue;
        AddToObject(prefs, kSettingsClassID, Variant(std::uint32_t(deviceClass->GetClassID())));
        AddToObject(prefs, kSettingsClassDefault, Variant(deviceClass->IsDefault()));
        AppendToArray(classes, prefs);
    }

    Variant root = Variant::MakeObject();
    AddToObject(root, kSettingsClasses, classes);
    if (const boost::shared_ptr<zuncore::proplist::PropList> userData = GetUserData()) {
        try {
            AddToObject(root, kSettingsUserData, JSONConvert<zuncore::proplist::PropList>::ToJSON(*userData));
        } catch (const std::runtime_error&) {
            // A list nested too deeply to be written: left out, so reading the text keeps the list.
        }
    }
    AddToObject(root, kSettingsOutputOnly, Variant(GetOutputOnlyMode()));
    return GetJSONString(root);
}

// Applies a settings text in three stages. First the classes read their preferences, either from
// JSON or from the older string form, and the class with the given identifier becomes the default.
// Then that class selects its preferred devices inside a group change. Last, the result is taken
// from the reopening and from the state of the device now current. Text that no class can read
// leaves the device alone, unless the debug flag is set.
ErrorCode AudioDeviceMgrImpl::SetIOSettings(unsigned const& classId, zuncore::UTF16String const& settings)
{
    using namespace zuncore::serialization;
    const std::vector<AudioDeviceClassPtr> classes = GetDeviceClasses();
    const zuncore::UTF16String trimmed = TrimBlanks(settings);
    // The size test stands first because front() and back() must not be called on an empty string.
    const bool isObject = trimmed.size() >= 2 && trimmed.front() == u'{' && trimmed.back() == u'}';
    const bool ignoreSettings = ReadDebugFlag(DebugFlagIgnoreSetIOSettings());

    AudioDeviceClassPtr chosen;
    bool outputOnly = false;
    bool applicable = true;
    if (!isObject || ignoreSettings) {
        // The older ";"-separated preference string.
        bool anyRead = false;
        // The call stands left of the || on purpose: the other way round, the first success would
        // stop the remaining classes from reading the text.
        for (const AudioDeviceClassPtr& deviceClass : classes)
            anyRead = deviceClass->ReadPrefsFromString(settings) || anyRead;
        // A text no class reads (an empty text among them) changes nothing.
        applicable = anyRead || ignoreSettings;
        if (applicable) {
            for (const AudioDeviceClassPtr& deviceClass : classes) {
                if (deviceClass->GetClassID() == classId) {
                    deviceClass->SetDefaultClass();
                    chosen = deviceClass;
                    break;
                }
            }
        }
    } else {
        // Sending is off only while the text is read. The flag is restored at the end of this
        // branch, before the devices are selected further down.
        ScopedSendingDisabled silent(mSendingEnabled);
        Variant root;
        try {
            root = JSONParse(settings);
        } catch (const std::runtime_error&) {
            root = Variant(); // malformed: as if the object were empty
        }
        if (ObjectHasProperty(root, kSettingsClasses)) {
            const Variant entries = GetVariantInObject(root, kSettingsClasses);
            // A value that is not an array counts as having no entries.
            const std::size_t count = entries.IsArray() ? entries.Size() : 0;
            for (std::size_t i = 0; i < count; ++i) {
                const Variant entry = entries.At(i);
                if (!entry.IsObject())
                    continue;
                // Each entry goes to the first class that accepts it, and the break keeps later
                // classes from reading it too. A class that throws counts as a refusal, so the
                // next one is tried.
                for (const AudioDeviceClassPtr& deviceClass : classes) {
                    bool accepted = false;
                    try {
                        accepted = deviceClass->ReadPrefs(entry);
                    } catch (const std::runtime_error&) {
                        accepted = false;
                    }
                    if (!accepted)
                        continue;
                    // The requested class is chosen only if it accepted an entry from the text.
                    // Without one, chosen stays empty and no selection is made below.
                    if (!chosen && deviceClass->GetClassID() == classId) {
                        deviceClass->SetDefaultClass();
                        chosen = deviceClass;
                    }
                    break;
                }
            }
        }
        if (ObjectHasProperty(root, kSettingsUserData)) {
            try {
                // Built before the lock is taken, so a conversion that throws leaves the current
                // list untouched. After the swap the old list is released once the mutex is free,
                // because the lock was declared later.
                auto userData = boost::make_shared<zuncore::proplist::PropList>(
                    JSONConvert<zuncore::proplist::PropList>::FromJSON(GetVariantInObject(root, kSettingsUserData)));
                std::lock_guard<std::mutex> lock(mStateMutex);
                mUserData.swap(userData);
            } catch (const std::runtime_error&) {
                // Not a user-data list: the current list stays.
            }
        }
        if (ObjectHasProperty(root, kSettingsOutputOnly)) {
            const Variant value = GetVariantInObject(root, kSettingsOutputOnly);
            if (value.IsBool())
                outputOnly = value.GetBool(); // anything else counts as absent
        }
    }

    ErrorCode result = kNoError;
    bool decided = false;
    if (!applicable) {
        // An empty text means there is nothing to choose from; unreadable text is reported as
        // changed settings.
        result = trimmed.empty() ? kNoOutputDeviceAvailable : kSettingsChanged;
        decided = true;
    } else if (chosen && !ignoreSettings && IsStoredOutputDeviceMissing(*chosen)) {
        // Nothing to open: the current device stays.
        result = kSettingsChanged;
        decided = true;
    } else if (chosen && !ignoreSettings) {
        ErrorCode selection = kNoError;
        {
            // Within the group the selection is only recorded, so its result does not yet say
            // whether a device opened. The device is opened when the bracket ends, which is why
            // the block closes before the result is judged.
            ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
            selection = chosen->SelectPreferredDevices(false, outputOnly);
            group.SignalSuccess(0, zuncore::UTF16String());
        }
        if (selection != kNoError) {
            result = selection;
            decided = true;
        }
    }
    chosen.reset();

    if (!decided) {
        // The error of the reopening comes first. Without one, a null output or an output that is
        // not working still turns the result into an error.
        result = mGroupError;
        if (result == kNoError && (IsNullAudioDevice(false) || !IsAudioDeviceWorking(false)))
            result = trimmed.empty() ? kNoOutputDeviceAvailable : kSettingsChanged;
    }

    // Reached on each path, failed selections included, so that simulated processing continues
    // without a real output.
    if (mSimulateProcessing && IsNullAudioDevice(false))
        if (const AudioDevicePtr device = GetCurrentAudioDevice())
            device->Start();
    return result;
}

// The caller shares the list. It stays valid after SetIOSettings installs another one, but changes
// made to it then no longer reach the manager.
boost::shared_ptr<zuncore::proplist::PropList> AudioDeviceMgrImpl::GetUserData() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mUserData;
}

// --- state queries -----------------------------------------------------------------------------

std::vector<float> AudioDeviceMgrImpl::GetAvailableSampleRates()
{
    const AudioDevicePtr device = GetCurrentAudioDevice();
    if (!device)
        return {};
    // In output-only mode the class is asked first, by output UID. An empty answer falls through
    // to the device's own list.
    if (GetOutputOnlyMode()) {
        if (const AudioDeviceClassPtr deviceClass = FindClass(device->GetClassID())) {
            std::vector<float> rates = deviceClass->GetAvailableSampleRates(device->GetDeviceUID(false));
            if (!rates.empty())
                return rates;
        }
    }
    return device->GetAvailableSampleRates();
}

// A null device or substitute counts as null for both directions, and a stacked device is judged
// by the member on the requested side. No current device gives false, so false alone does not
// prove that a real device is open.
bool AudioDeviceMgrImpl::IsNullAudioDevice(bool input) const
{
    const AudioDevicePtr device = GetCurrentAudioDevice();
    if (!device)
        return false;
    if (AsNullDevice(device))
        return true;
    // An absent member is not a null device either and also gives false.
    if (const StackedDeviceAccess* stacked = AsStackedDevice(device.get()))
        return AsNullDevice(stacked->GetMemberDevice(input)) != nullptr;
    return false;
}

bool AudioDeviceMgrImpl::IsAudioDeviceWorking(bool input) const
{
    const AudioDevicePtr device = GetCurrentAudioDevice();
    if (!device || !device->IsAlive())
        return false;
    if (const StackedDeviceAccess* stacked = AsStackedDevice(device.get())) {
        const AudioDevicePtr member = stacked->GetMemberDevice(input);
        const bool working = member && member->IsAlive();
        // When both sides are the same device, the other member may answer for this one. With no
        // input member but a living output member, the input counts as working.
        if (!working && device->IsSameDevice()) {
            const AudioDevicePtr other = stacked->GetMemberDevice(!input);
            return other && other->IsAlive();
        }
        return working;
    }
    // Outside the stacked case the direction plays no part: being alive is enough for input and
    // output.
    return true;
}

// --- class queries -----------------------------------------------------------------------------

void AudioDeviceMgrImpl::GetDeviceClassList(std::vector<unsigned>& classIds) const
{
    // Appends to the list without clearing it, so entries the caller already had remain in front.
    for (const AudioDeviceClassPtr& deviceClass : GetDeviceClasses())
        classIds.push_back(deviceClass->GetClassID());
}

AudioDeviceClassAccessorPtr AudioDeviceMgrImpl::GetDeviceClass(unsigned const& classId) const
{
    // The temporary from FindClass keeps its reference until the returned pointer has been built
    // from the raw one. An unknown class gives an empty accessor.
    return AudioDeviceClassAccessorPtr(FindClass(classId).get());
}

zuncore::UTF16String AudioDeviceMgrImpl::GetDeviceClassName(unsigned const& classId) const
{
    if (const AudioDeviceClassPtr deviceClass = FindClass(classId))
        return deviceClass->GetClassName();
    return zuncore::UTF16String();
}

// Names are compared exactly, case included, and the first match wins.
unsigned AudioDeviceMgrImpl::GetDeviceClassIdentifierByName(zuncore::UTF16String const& name) const
{
    for (const AudioDeviceClassPtr& deviceClass : GetDeviceClasses())
        if (deviceClass->GetClassName() == name)
            return deviceClass->GetClassID();
    return kInvalidDeviceClassIdentifier;
}

void AudioDeviceMgrImpl::GetDeviceInfoMap(unsigned const& classId, DeviceInfoMap& out, InputOutputType filter) const
{
    const AudioDeviceClassPtr deviceClass = FindClass(classId);
    if (!deviceClass)
        return;
    // Filled separately and swapped in at the end, so an unknown class or an exception leaves the
    // caller's map as it was. On success the old entries are replaced, not merged.
    DeviceInfoMap fresh;
    deviceClass->GetDeviceInfoMap(fresh, filter);
    out.swap(fresh);
}

} // namespace zunaudiodevice
