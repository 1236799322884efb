// The MME device class: the wave device list, the MME devices, properties and preferences.
#include "win/common/winsdk.h"

#include "win/mme/mmeaudiodeviceclass.h"

#include "win/common/classproperties.h"
#include "win/common/platform.h"
#include "win/common/wave.h"

#include "classes/classsettingchange.h"
#include "classes/multiaudiodevice.h"
#include "library/mainthread.h"
#include "library/tracing.h"
#include "manager/audiodevicemgrimpl.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/limits.h>
#include <zunaudiodevice/support.h>

#include <zuncore/config/localizer.h>
#include <zuncore/proplist/proplist.h>


#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

namespace zunaudiodevice {

namespace {

constexpr const char* kClassNameKey = "MME";
constexpr const char* kNoInputNameKey = "$$$/zunaudiodevice/NoInput=No Input";
// A caps name this long may have been cut by the caps record.
constexpr std::size_t kCutCapsNameLength = 31;
// The default reported for the latency property, which GetPropertyDefaults passes on. New devices
// take the latency in mPrefs instead.
constexpr int kDefaultPropertyLatency = 200;

// Registered last among the library's classes, as the default class.
AudioDeviceClassCreator<MMEAudioDeviceClass, true> sMMEClassCreator;
// Must stay below the creator: it keeps the creator's address, and objects at namespace scope in
// one source file are initialised in the order of their definition.
AudioDeviceClassRegistrar sMMEClassRegistrar(&sMMEClassCreator, kMMEClassRegistrationOrder);

template <class Caps>
zuncore::UTF16String CapsName(const Caps& caps)
{
    // The name sits in a fixed array, so the bounded length stops at the array's end even if no
    // terminator is there. A zeroed caps record gives an empty name, which AppendWaveDevices takes
    // as a failed query.
    return win::FromWide(caps.szPname, wcsnlen(caps.szPname, MAXPNAMELEN));
}

// The result points into the given list, so it goes stale when RebuildDeviceList refills that
// list. Null means DirectSound knows no device with this wave number.
const DirectSoundDeviceEntry* FindDirectSoundEntry(const std::vector<DirectSoundDeviceEntry>& list,
                                                   std::uint32_t waveDeviceId)
{
    for (const DirectSoundDeviceEntry& entry : list)
        if (entry.waveDeviceNumber == waveDeviceId)
            return &entry;
    return nullptr;
}

} // namespace

LRESULT CALLBACK MMEMessageWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DeviceChangeWindowProc<MMEAudioDeviceClass>(window, message, wParam, lParam);
}

MMEAudioDeviceClass::MMEAudioDeviceClass() : AudioDeviceClass(true)
{
    // The defaults are asked from the wave and DirectSound helpers, not from the device list,
    // which is still unbuilt here. A direction without a usable default keeps empty strings.
    mPrefs.inputDeviceUID = GetDefaultDeviceUID(true);
    mPrefs.inputDeviceName = GetDefaultDeviceName(true);
    mPrefs.outputDeviceUID = GetDefaultDeviceUID(false);
    mPrefs.outputDeviceName = GetDefaultDeviceName(false);
    DeviceChangeMonitor::Setup setup;
    setup.windowClassName = L"SorvelMMEMessageWindowClass";
    setup.windowName = L"SorvelMMEMessageWindow";
    setup.procedure = MMEMessageWindowProc;
    // The monitor and both slots hold a plain pointer to this object, so the monitor has to be
    // stopped before the object goes.
    setup.classObject = this;
    setup.endpointSlot = [this](imm::ChangedWhat what, int code, DeviceChangeVariant change) {
        OnEndpointNotification(what, code, std::move(change));
    };
    setup.timerSlot = [this] { OnDeviceListTimer(); };
    // Started last, once the preferences and the whole setup are filled in, because the slots may
    // be called from here on.
    mDeviceChangeMonitor.Start(setup);
    // The list is built at its first use.
}

MMEAudioDeviceClass::~MMEAudioDeviceClass()
{
    // Before this class's members go: its devices must not reach it any more, nor device changes.
    DisconnectDevices();
    mDeviceChangeMonitor.Stop();
}

std::uint32_t MMEAudioDeviceClass::GetClassID() const { return kMMEClassIdentifier; }

zuncore::UTF16String MMEAudioDeviceClass::GetClassName() const
{
    return zuncore::config::Localizer::Get().GetLocalizedString(kClassNameKey);
}

// --- the list -------------------------------------------------------------------------------------

bool MMEAudioDeviceClass::RebuildIfDirty()
{
    // Off the main thread a dirty list is left as it is: the caller goes on with the old records,
    // and the flag stays set for the next call on the main thread.
    if (!IsDeviceListDirty() || !OnLibraryMainThread())
        return false;
    RebuildDeviceList();
    return true;
}

// Stream and Caps must belong to the same direction. A device that fails is skipped without
// renumbering the others: if device 1 of 3 fails, the records carry wave numbers 0 and 2.
template <class Stream, class Caps>
void MMEAudioDeviceClass::AppendWaveDevices(bool isInput, std::vector<MMEDeviceRecord>& records)
{
    const std::string direction = isInput ? "Input" : "Output";
    const char* stream = isInput ? "WaveIn" : "WaveOut";
    const std::uint32_t count = Stream::GetNumDevices();
    TraceText("RebuildDeviceList Begin - Num " + direction + " Devices: " + std::to_string(count));
    for (std::uint32_t id = 0; id < count; ++id) {
        Caps caps;
        // The result of GetDeviceCaps isn't looked at. Zeroing first makes a failed call show up
        // as an empty name below, rather than as leftover stack contents.
        std::memset(&caps, 0, sizeof(caps));
        Stream::GetDeviceCaps(id, caps);
        const zuncore::UTF16String name = CapsName(caps);
        if (name.empty()) {
            TraceText(std::string(stream) + "::GetDeviceCaps() failed for " + direction +
                      " Device ID: " + std::to_string(id));
            continue;
        }
        MMEDeviceRecord record;
        if (!InitDeviceInfo(id, caps.wChannels, name, record, isInput)) {
            TraceText("InitDeviceInfo() failed for " + direction + " Device ID: " + std::to_string(id));
            continue;
        }
        TraceText("Build Device List: " + direction + " Device UID: " + UTF8(record.deviceUID) + ", " + direction +
                  " Device Interface Name: " + UTF8(record.interfaceName));
        records.push_back(std::move(record));
    }
}

void MMEAudioDeviceClass::RebuildDeviceList()
{
    // Leaves the records and the dirty flag untouched.
    if (IsForceNoDevices())
        return;

    // The new list is built aside and swapped in at the end, so other threads see either the old
    // list or the new one. The mutex can't be held meanwhile: InitDeviceInfo calls
    // GetAvailableSampleRates, which locks it, and a std::mutex can't be locked twice by one
    // thread.
    std::vector<MMEDeviceRecord> records;
    MMEDeviceRecord noInput;
    noInput.deviceUID = kNoDeviceUID;
    noInput.name = zuncore::config::Localizer::Get().GetLocalizedString(kNoInputNameKey);
    noInput.numberOfInputChannels = 2;
    noInput.numberOfOutputChannels = 0;
    noInput.sampleRate = 48000.0f;
    noInput.availableSampleRates = GetStandardSampleRates();
    // Makes OnDeviceListTimer pass over this record, which has no endpoint to ask for a format.
    noInput.withoutEndpoint = true;
    records.push_back(std::move(noInput));

    // Both DirectSound lists have to be fresh before the wave devices are appended, since
    // InitDeviceInfo looks up each wave number in them to find its GUID, description and interface
    // path.
    DirectSoundHelper& directSound = DirectSoundHelper::Instance();
    directSound.GetDeviceList(true, mDirectSoundCaptureDevices);
    directSound.GetDeviceList(false, mDirectSoundRenderDevices);

    AppendWaveDevices<WaveOut, WAVEOUTCAPSW>(false, records);
    AppendWaveDevices<WaveIn, WAVEINCAPSW>(true, records);
    TraceText("RebuildDeviceList End");

    // Taken before the swap, after which the local vector holds the old list. The "No Input"
    // record is in every new list, so a machine without wave devices still ends up with a list
    // that counts as built.
    const bool empty = records.empty();
    {
        std::lock_guard<std::mutex> lock(mRecordsMutex);
        mDeviceRecords.swap(records);
    }
    mDeviceListDirty.store(empty, std::memory_order_release);
}

// Collects everything in a local record. With a DirectSound entry the output is written on success
// alone; without one it is written before the probe, so the caller must drop it when the result is
// false.
bool MMEAudioDeviceClass::InitDeviceInfo(std::uint32_t waveDeviceId, std::uint32_t channels,
                                         const zuncore::UTF16String& capsName, MMEDeviceRecord& record, bool isInput)
{
    MMEDeviceRecord made;
    // A channel count of 0xFFFF isn't a real number of channels and is taken as stereo; any other
    // count is used as it stands, so 6 stays 6.
    const std::uint32_t count = channels == 0xFFFF ? 2 : channels;
    made.numberOfInputChannels = isInput ? count : 0;
    made.numberOfOutputChannels = isInput ? 0 : count;
    made.availableIOBlockSizes = kMMEBlockSizeList;
    made.name = capsName;

    const DirectSoundDeviceEntry* entry =
        FindDirectSoundEntry(isInput ? mDirectSoundCaptureDevices : mDirectSoundRenderDevices, waveDeviceId);
    zuncore::UTF16String uid = entry ? entry->guidText : zuncore::UTF16String();

    // Both limits start at 44100. If the query leaves them so, 44100 is the one rate that can pass
    // the filter below.
    std::uint32_t minimal = 44100;
    std::uint32_t maximal = 44100;
    GetWaveDeviceSampleRateRange(waveDeviceId, isInput, minimal, maximal);
    // Looks the UID up in the records of the previous list, which are still in place during a
    // rebuild, and otherwise gets the base class's rates.
    std::vector<float> rates = GetAvailableSampleRates(uid);
    // Both limits are inclusive: with a range of 44100 to 96000, the rates 44100, 48000 and 96000
    // stay, while 22050 and 192000 go.
    rates.erase(std::remove_if(rates.begin(), rates.end(),
                               [&](float rate) { return rate < float(minimal) || rate > float(maximal); }),
                rates.end());
    // The suffix keeps the two directions of one product apart: "Line" becomes "Line-in" for
    // recording and "Line-out" for playback.
    const zuncore::UTF16String nameUID = capsName + (isInput ? u"-in" : u"-out");

    // Without a DirectSound entry there is no GUID to ask an endpoint for its format or name. The
    // rate stays 0 for unknown, the caps name is kept, and a trial open decides whether the device
    // is listed.
    if (!entry) {
        made.withoutEndpoint = true;
        made.deviceUID = nameUID;
        made.availableSampleRates = std::move(rates);
        made.sampleRate = 0.0f;
        made.waveDeviceId = waveDeviceId;
        record = std::move(made);
        return isInput ? ProbeWaveInOpen(waveDeviceId) : ProbeWaveOutOpen(waveDeviceId);
    }

    made.withoutEndpoint = false;
    // An entry may come without a GUID text; the name then serves as the UID here too.
    if (uid.empty())
        uid = nameUID;
    made.availableSampleRates = std::move(rates);
    support::DeviceFormatProperty format;
    made.sampleRate = support::GetAudioEndpointFormat(uid, format) ? float(format.sampleRate) : 0.0f;
    // With Core Audio present, a readable endpoint format replaces the trial open, and a device
    // without one is left out. Otherwise the trial open decides, and a rate of 0 is accepted.
    if (support::IsCoreAudioVistaAvailable()) {
        if (made.sampleRate == 0.0f)
            return false;
    } else if (!(isInput ? ProbeWaveInOpen(waveDeviceId) : ProbeWaveOutOpen(waveDeviceId))) {
        return false;
    }
    // The endpoint's name comes first. Failing that, a caps name of exactly 31 characters gives
    // way to the DirectSound description, while one of 30 is complete and stays.
    zuncore::UTF16String endpointName;
    if (support::GetAudioEndpointDeviceName(uid, endpointName))
        made.name = endpointName;
    else if (capsName.size() == kCutCapsNameLength)
        made.name = entry->description;
    made.interfaceName = entry->interfacePath;
    // Stored in upper case, so the lookups that compare exactly miss a GUID written in lower case;
    // FindRecord with anyCase finds it.
    made.deviceUID = zuncore::utility::UpperCase(uid);
    made.waveDeviceId = waveDeviceId;
    record = std::move(made);
    return true;
}

std::vector<MMEDeviceRecord> MMEAudioDeviceClass::GetDeviceRecords() const
{
    // Returns a copy, so callers can walk the records, or call methods that lock the mutex,
    // without holding it themselves.
    std::lock_guard<std::mutex> lock(mRecordsMutex);
    return mDeviceRecords;
}

// The first match wins. Without a match the output is left untouched, and callers that ignore the
// result work with the record they passed in.
bool MMEAudioDeviceClass::FindRecord(const zuncore::UTF16String& uid, bool anyCase, MMEDeviceRecord& out) const
{
    const zuncore::UTF16String wanted = anyCase ? zuncore::utility::UpperCase(uid) : uid;
    std::lock_guard<std::mutex> lock(mRecordsMutex);
    for (const MMEDeviceRecord& record : mDeviceRecords) {
        if ((anyCase ? zuncore::utility::UpperCase(record.deviceUID) : record.deviceUID) == wanted) {
            out = record;
            return true;
        }
    }
    return false;
}

bool MMEAudioDeviceClass::IsListedDeviceUID(const zuncore::UTF16String& uid)
{
    std::lock_guard<std::mutex> lock(mRecordsMutex);
    return std::any_of(mDeviceRecords.begin(), mDeviceRecords.end(),
                       [&](const MMEDeviceRecord& record) { return record.deviceUID == uid; });
}

void MMEAudioDeviceClass::MarkUnlistedMembersDead()
{
    // A member that isn't an MMEAudioDevice is left alone, because its UID says nothing about this
    // list.
    const bool marked = MarkUnlistedCurrentMembersDead([this](const AudioDevice& member) {
        return dynamic_cast<const MMEAudioDevice*>(&member) && !IsListedDeviceUID(member.GetDeviceUID(false));
    });
    if (marked) {
        SetDeviceListDirty();
        SendClassMessage(kDeviceListChanged, 0, zuncore::UTF16String());
    }
}

void MMEAudioDeviceClass::GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter)
{
    // The members are checked right after a rebuild, the moment at which a device in use can have
    // dropped out of the list.
    if (RebuildIfDirty())
        MarkUnlistedMembersDead();
    for (const MMEDeviceRecord& record : GetDeviceRecords())
        if (PassesInputOutputFilter(record, filter))
            out[record.deviceUID] = static_cast<const DeviceInfo&>(record);
}

bool MMEAudioDeviceClass::GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out)
{
    RebuildIfDirty();
    MMEDeviceRecord record;
    if (!FindRecord(uid, true, record))
        return false;
    // Copies the DeviceInfo part alone; the wave number and interface path stay inside this class.
    out = static_cast<const DeviceInfo&>(record);
    return true;
}

ErrorCode MMEAudioDeviceClass::GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out)
{
    // Doesn't rebuild the list. For an unlisted UID the record keeps its initial values, and the
    // listed flag tells the helper so.
    MMEDeviceRecord record;
    const bool listed = FindRecord(uid, false, record);
    return AnswerDefaultSampleRate(uid, listed, record.sampleRate, out);
}

std::vector<float> MMEAudioDeviceClass::GetAvailableSampleRates(const zuncore::UTF16String& uid)
{
    // The base class's rates are the fallback for a UID without a record. They are fetched before
    // the mutex is taken.
    std::vector<float> rates = AudioDeviceClass::GetAvailableSampleRates(uid);
    std::lock_guard<std::mutex> lock(mRecordsMutex);
    for (const MMEDeviceRecord& record : mDeviceRecords)
        if (record.deviceUID == uid)
            rates = record.availableSampleRates;
    return rates;
}

// --- default and preferred devices ----------------------------------------------------------------

zuncore::UTF16String MMEAudioDeviceClass::GetDefaultDeviceUID(bool isInput)
{
    if (IsForceNoDevices())
        return {};
    std::uint32_t id = 0;
    const std::uint32_t found = isInput ? WaveIn::GetPreferredWaveDevice(id) : WaveOut::GetPreferredWaveDevice(id);
    if (found != MMSYSERR_NOERROR)
        return {};
    zuncore::UTF16String guid;
    if (GetWaveDeviceGUIDString(id, isInput, guid))
        return guid;
    // When the preferred device has no GUID, device 0 is tried instead, unless it was the
    // preferred one and has just failed.
    if (id != 0 && GetWaveDeviceGUIDString(0, isInput, guid))
        return guid;
    return {};
}

zuncore::UTF16String MMEAudioDeviceClass::GetDefaultDeviceName(bool isInput)
{
    if (IsForceNoDevices())
        return {};
    std::uint32_t id = 0;
    const std::uint32_t found = isInput ? WaveIn::GetPreferredWaveDevice(id) : WaveOut::GetPreferredWaveDevice(id);
    zuncore::UTF16String guid;
    // Here a preferred device without a GUID gives an empty name; device 0 isn't tried as it is
    // for the UID.
    if (found != MMSYSERR_NOERROR || !GetWaveDeviceGUIDString(id, isInput, guid))
        return {};
    zuncore::UTF16String description;
    DirectSoundHelper::Instance().GetDeviceDescription(guid, isInput, description);
    return description;
}

zuncore::UTF16String MMEAudioDeviceClass::GetPreferredDeviceName(bool isInput)
{
    return isInput ? mPrefs.inputDeviceName : mPrefs.outputDeviceName;
}

zuncore::UTF16String MMEAudioDeviceClass::GetPreferredDeviceUID(bool isInput)
{
    return isInput ? mPrefs.inputDeviceUID : mPrefs.outputDeviceUID;
}

// Handed to ReadMMEPrefs by ReadPrefs, as the source of default UIDs and names.
zuncore::UTF16String MMEAudioDeviceClass::DefaultFor(bool isInput, bool isUID)
{
    return isUID ? GetDefaultDeviceUID(isInput) : GetDefaultDeviceName(isInput);
}

// --- devices --------------------------------------------------------------------------------------

void MMEAudioDeviceClass::CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data)
{
    // The base class gets the first try; the MME list is consulted when it made nothing.
    AudioDeviceClass::CreateDeviceInstance(out, data);
    if (out)
        return;
    RebuildIfDirty();
    MMEDeviceRecord record;
    if (!FindRecord(data.deviceUID, true, record))
        return;
    // The latency comes from the class preferences, while block size and rate come from the
    // request. A rate of 0 asks an input device for its record's rate.
    out = CreateMMEDevice(record, mPrefs.latency, data.ioBlockSize, data.sampleRate);
}

// --- properties -----------------------------------------------------------------------------------

ErrorCode MMEAudioDeviceClass::GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info)
{
    // A null record goes to the base class, since the answers below dereference it.
    if (!info)
        return AudioDeviceClass::GetPropertyInfo(id, info);
    switch (id) {
    case kPropertySampleRate: return AnswerSampleRatePropertyInfo(*info, false);
    // Neither block size nor exclusive mode is offered as a property of this class.
    case kPropertyIOBlockSize:
    case kPropertyExclusiveMode: return AnswerUnavailablePropertyInfo(*info);
    case kPropertyLatencyInMilliseconds: return AnswerLatencyPropertyInfo(*this, *info, kDefaultPropertyLatency);
    default: return AudioDeviceClass::GetPropertyInfo(id, info);
    }
}

ErrorCode MMEAudioDeviceClass::GetLatency(std::uint32_t* ms) { return AnswerLatencyMilliseconds(mPrefs.latency, ms); }

ErrorCode MMEAudioDeviceClass::SetLatency(int ms)
{
    // The store runs inside the helper's brackets. Devices made later pick the value up in
    // CreateDeviceInstance.
    return ChangeClassSettingInBrackets(ms, [&] { mPrefs.latency = ms; });
}

void MMEAudioDeviceClass::GetPropertyDefaults(zuncore::proplist::PropList& out)
{
    out.Clear();
    // Passed as the plain info record and filled by the latency case of GetPropertyInfo, so the
    // default written here is the 200 ms of that answer.
    AudioDevicePropertyInfoValues<int> record;
    if (GetPropertyInfo(kPropertyLatencyInMilliseconds, &record) == kNoError && record.hasDefaultValue)
        out.SetInt32(kKeyPropertiesDefaultsKey_LatencyInMilliseconds, record.defaultValue);
}

// --- preferences ----------------------------------------------------------------------------------

AudioDeviceClassPrefs& MMEAudioDeviceClass::GetPrefs() { return mPrefs; }

bool MMEAudioDeviceClass::ReadPrefsFromString(const zuncore::UTF16String& text)
{
    ReadMMEPrefsFromString(text, mPrefs);
    return false;
}

zuncore::serialization::Variant MMEAudioDeviceClass::WritePrefs()
{
    // Refreshes the preferences from the current device first, so that what is written reflects
    // the device in use.
    TakeCurrentDeviceIntoPrefs(mPrefs);
    return WriteMMEPrefs(mPrefs);
}

bool MMEAudioDeviceClass::ReadPrefs(const zuncore::serialization::Variant& object)
{
    return ReadMMEPrefs(object, mPrefs, [this](bool isInput, bool isUID) { return DefaultFor(isInput, isUID); });
}

// --- device changes -------------------------------------------------------------------------------

void MMEAudioDeviceClass::MarkListChanged()
{
    // The flag is set before the message goes out, so a listener that asks for the devices in
    // response gets a rebuild and not the old list.
    SetDeviceListDirty();
    SendClassMessage(kDeviceListChanged, 0, zuncore::UTF16String());
}

bool MMEAudioDeviceClass::OnDeviceChangeMessage(std::uint32_t event, const DeviceChangeVariant& change)
{
    switch (event) {
    case kDeviceEventArrival:
        TraceEndpointStateChange(change, "Device enabled:");
        MarkListChanged();
        break;
    case kDeviceEventEndpointDisabled:
    case kDeviceEventRemoval: {
        // Gives null when the change carries something other than a string; the event is then
        // dropped without touching the list.
        const auto* id = boost::get<zuncore::UTF16String>(&change);
        if (!id)
            break;
        const zuncore::UTF16String guid = ExtractBracedGuid(*id);
        MMEDeviceRecord record;
        if (FindRecord(guid, false, record) && !record.interfaceName.empty()) {
            TraceText("CoreAudio for Vista device state change received. Device disabled:" + UTF8(guid));
            // Has to come before MarkListChanged: the member is matched through the old records,
            // and a rebuild could already have removed this one.
            MarkMemberDeadIfMatching(record.interfaceName);
        }
        MarkListChanged();
        break;
    }
    case kDeviceEventInterfaceArrival:
    case kDeviceEventInterfaceRemoval: {
        const auto isListed = [this](const zuncore::UTF16String& path) {
            // Searches a copy, so the mutex isn't held during the comparison.
            const std::vector<MMEDeviceRecord> records = GetDeviceRecords();
            return std::any_of(records.begin(), records.end(),
                               [&](const MMEDeviceRecord& record) { return record.interfaceName == path; });
        };
        const auto markDead = [this](const zuncore::UTF16String& path) { MarkMemberDeadIfMatching(path); };
        if (OnDeviceInterfaceChange(event, change, mRemoteSession, isListed, markDead))
            MarkListChanged();
        break;
    }
    default: break;
    }
    // True for every event, including those the switch ignores.
    return true;
}

void MMEAudioDeviceClass::OnEndpointNotification(imm::ChangedWhat what, int code, DeviceChangeVariant change)
{
    switch (what) {
    case imm::ChangedWhat::kDeviceState:
        // Wine renumbers wave device 0 at once: a new default makes the list stale, with no message.
        if (code == imm::kDefaultDeviceChanged)
            SetDeviceListDirty();
        else
            OnDeviceChangeMessage(MapChangeToDeviceEvent(code), change);
        break;
    // A state change runs through the same handler as the window messages, whereas a property
    // change edits the records in place without marking the list dirty.
    case imm::ChangedWhat::kPropertyValue: OnEndpointPropertyChanged(code, change); break;
    default: break;
    }
}

void MMEAudioDeviceClass::OnEndpointPropertyChanged(int code, const DeviceChangeVariant& change)
{
    // The visitor runs with mRecordsMutex held, so it must not call back into a method that locks
    // it. The other two slots take no lock here.
    OnEndpointPropertyChange(
        code, change,
        [this](const zuncore::UTF16String& uid, const EndpointEntryVisitor& visit) {
            std::lock_guard<std::mutex> lock(mRecordsMutex);
            for (MMEDeviceRecord& record : mDeviceRecords)
                if (record.deviceUID == uid)
                    visit(record);
        },
        [this](const zuncore::UTF16String& uid) { SendClassMessage(kDeviceChanged, 0, uid); },
        [this] { mDeviceChangeMonitor.ArmFormatTimer(); });
}

void MMEAudioDeviceClass::OnDeviceListTimer()
{
    // The endpoints are asked without the lock; only this thread changes the records.
    std::vector<MMEDeviceRecord> records = GetDeviceRecords();
    const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
    bool matched = false;
    for (MMEDeviceRecord& record : records) {
        // Asks just for records that have an endpoint but no known rate yet; one that still has no
        // format keeps its 0 and can be tried at the next timer.
        support::DeviceFormatProperty format;
        if (record.withoutEndpoint || record.sampleRate != 0.0f ||
            !support::GetAudioEndpointFormat(record.deviceUID, format))
            continue;
        TakeEndpointFormat(record, format);
        // Stays true once a refreshed record belongs to the current device, whatever records
        // follow.
        matched = matched || AudioDeviceUtils::AudioDeviceMatchesUID(current, record.deviceUID);
    }
    {
        std::lock_guard<std::mutex> lock(mRecordsMutex);
        mDeviceRecords.swap(records);
    }
    // Called after the lock is released and the new records are in place, so a restarting device
    // can look up its refreshed format.
    RestartAfterFormatChange(current, matched, GetClassID());
}

bool MMEAudioDeviceClass::DeviceMatchesInterface(const zuncore::UTF16String& uid, const zuncore::UTF16String& text)
{
    MMEDeviceRecord record;
    FindRecord(uid, false, record);
    return DeviceInterfaceMatches(text, record.interfaceName);
}

void MMEAudioDeviceClass::MarkMemberDeadIfMatching(const zuncore::UTF16String& text)
{
    const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
    // Members can be reached through a stacked device alone; with any other current device, or
    // none, nothing is marked.
    const auto* stacked = dynamic_cast<const MultiAudioDevice*>(current.get());
    if (!stacked)
        return;
    // Input is checked first and the loop ends at the first match, so one call marks at most one
    // member.
    for (const bool input : {true, false}) {
        if (!DeviceMatchesInterface(current->GetDeviceUID(input), text))
            continue;
        const AudioDevicePtr member = input ? stacked->GetInputMember() : stacked->GetOutputMember();
        // The cast also gives null for an absent member or one of another class, and neither is
        // marked.
        if (auto* device = dynamic_cast<MMEAudioDevice*>(member.get()))
            device->MarkDead();
        return;
    }
}

bool MMEAudioDeviceClass::HandleDeviceListChange()
{
    // Brings the DirectSound render list up to date as well, from which GetRemoteSessionTarget
    // takes its answer.
    RebuildIfDirty();
    return mRemoteSession.HandleDeviceListChange();
}

bool MMEAudioDeviceClass::IsRemoteSession() { return win::Platform().IsRemoteSession(); }

bool MMEAudioDeviceClass::GetRemoteSessionTarget(zuncore::UTF16String& uid, zuncore::UTF16String& name)
{
    if (mDirectSoundRenderDevices.empty())
        return false;
    // The first render entry is the target. With an empty list both outputs stay as the caller set
    // them.
    uid = mDirectSoundRenderDevices.front().guidText;
    name = mDirectSoundRenderDevices.front().description;
    return true;
}

} // namespace zunaudiodevice
