// DirectSound device records through the DirectSound private property set.
#include "win/common/winsdk.h"

#include "win/common/directsoundhelper.h"

#include <algorithm>
#include <cstring>

namespace zunaudiodevice {

namespace {

using DescriptionRecord = DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA;
// The description record holds three pointers, so 56 bytes is its 64-bit size. Both sizes matter
// at run time: one is the smallest buffer ReadDescription passes, the other goes into dwSize.
static_assert(sizeof(DescriptionRecord) == 56, "the fixed description record");
static_assert(sizeof(DSCAPS) == 96, "DSCAPS as DirectSound takes it");

// A record answer beyond this is no description record: the device is skipped.
constexpr ULONG kMaxRecordBytes = 1u << 20;

// Deleted by ReleaseInstance only: nothing frees DirectSound at unload, under the loader lock.
DirectSoundHelper* sInstance = nullptr;

bool IsNullGUID(const GUID& guid)
{
    // The all-zero GUID has two uses: the callback takes it for the primary device, and FindGUID
    // reads it as no match.
    static const GUID kNull = {};
    return std::memcmp(&guid, &kNull, sizeof(GUID)) == 0;
}

zuncore::UTF16String TextOr(LPCWSTR text, const char16_t* fallback)
{
    return text ? win::FromWide(text) : zuncore::UTF16String(fallback);
}

// Reads the device's description record into buffer (at least a whole record); false when the
// property set gives none.
bool ReadDescription(IKsPropertySet* set, const GUID& guid, std::vector<unsigned char>& buffer)
{
    // The first call passes the fixed record, with DeviceId as the key, to learn how many bytes
    // the full answer needs.
    DescriptionRecord record;
    std::memset(&record, 0, sizeof(record));
    record.DeviceId = guid;
    ULONG needed = 0;
    if (FAILED(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0, &record,
                        sizeof(record), &needed)) ||
        needed == 0 || needed > kMaxRecordBytes)
        return false;
    // The property may report less than the fixed record: the buffer always holds one whole.
    const ULONG size = std::max<ULONG>(needed, sizeof(record));
    // A needed size of 200 gives a buffer of 200 bytes, while 40 is raised to 56. The record is
    // then copied in because the second call reads DeviceId from the buffer.
    buffer.assign(size, 0);
    std::memcpy(buffer.data(), &record, sizeof(record));
    ULONG returned = 0;
    // The text pointers of the answer can lead into the buffer itself, so the buffer must live
    // until the strings have been copied out.
    return SUCCEEDED(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0,
                              buffer.data(), size, &returned));
}

} // namespace

DirectSoundHelper& DirectSoundHelper::Instance()
{
    if (!sInstance)
        sInstance = new DirectSoundHelper();
    return *sInstance;
}

void DirectSoundHelper::ReleaseInstance()
{
    // References from Instance are invalid after this. Clearing the pointer lets the next Instance
    // call build a new helper, and deleting a null pointer is harmless.
    delete sInstance;
    sInstance = nullptr;
}

DirectSoundHelper::DirectSoundHelper()
{
    win::DirectSoundLibrary library;
    // If loading fails, the entry points in mState stay null. Enumerate then calls nothing, and
    // the searches end without a match.
    if (win::Platform().LoadDirectSound(library)) {
        mState.library = library;
        mLoaded = true;
    }
}

DirectSoundHelper::~DirectSoundHelper()
{
    if (mLoaded)
        win::Platform().FreeDirectSound(mState.library);
    mState.library = win::DirectSoundLibrary();
}

BOOL CALLBACK DirectSoundHelper::OnEnumerateDevice(LPGUID guid, LPCWSTR, LPCWSTR, LPVOID context)
{
    auto* state = static_cast<DirectSoundHelperState*>(context);
    // For DirectSound, FALSE ends the enumeration and TRUE asks for the next device. In the code
    // below, TRUE therefore means that this device does not fit or that a listing goes on.
    if (!state || state->mode == DirectSoundHelperState::kIdle)
        return FALSE;
    if (!guid || IsNullGUID(*guid))
        return TRUE; // the primary device
    if (!state->library.dllGetClassObject)
        return FALSE;

    // The private class object comes straight from the library's own entry point, not through
    // COM's registry lookup.
    win::ComPtr<IClassFactory> factory;
    if (FAILED(state->library.dllGetClassObject(CLSID_DirectSoundPrivate, IID_IClassFactory, factory.PutVoid())) ||
        !factory)
        return FALSE;
    win::ComPtr<IKsPropertySet> set;
    const HRESULT created = factory->CreateInstance(nullptr, IID_IKsPropertySet, set.PutVoid());
    factory.Reset();
    if (FAILED(created) || !set)
        return FALSE;

    // Nothing may leave this callback as an exception: DirectSound's frames are below.
    try {
        std::vector<unsigned char> buffer;
        if (!ReadDescription(set.Get(), *guid, buffer))
            return TRUE; // no record: skipped
        DescriptionRecord record;
        std::memcpy(&record, buffer.data(), sizeof(record));
        switch (state->mode) {
        case DirectSoundHelperState::kFindByWaveDeviceNumber:
            // The first match ends the search. When number 1 is wanted and the devices report 0, 1
            // and 2, the first returns TRUE, the second stores its GUID and returns FALSE, and the
            // third is not visited.
            if (record.WaveDeviceId != state->waveDeviceNumber)
                return TRUE;
            state->description = TextOr(record.Description, u"");
            state->guid = *guid;
            state->interfacePath = TextOr(record.Interface, kUnknownAudioInterface);
            return FALSE;
        case DirectSoundHelperState::kFindByGUID:
            if (std::memcmp(guid, &state->guid, sizeof(GUID)) != 0)
                return TRUE;
            state->description = TextOr(record.Description, u"");
            state->interfacePath = TextOr(record.Interface, kUnknownAudioInterface);
            // Replaces kNoWaveDevice, which is how GetDeviceDescription learns that a device
            // matched.
            state->waveDeviceNumber = record.WaveDeviceId;
            return FALSE;
        case DirectSoundHelperState::kListRender:
        case DirectSoundHelperState::kListCapture:
            // Both listing modes store the same fields; the direction was settled by the function
            // that Enumerate picked.
            state->entries.push_back({win::ToGuid(*guid).AsString(), TextOr(record.Description, u""),
                                      TextOr(record.Interface, kUnknownAudioInterface),
                                      static_cast<std::uint32_t>(record.WaveDeviceId)});
            return TRUE;
        default:
            return FALSE;
        }
    } catch (...) {
        return FALSE;
    }
}

void DirectSoundHelper::Enumerate(bool input)
{
    // The callers set mode and the search key in mState beforehand. The enumeration is
    // synchronous, so the results are there when it returns, and mode goes back to kIdle even when
    // the entry point is missing.
    const auto enumerate = input ? mState.library.directSoundCaptureEnumerateW : mState.library.directSoundEnumerateW;
    if (enumerate)
        enumerate(&DirectSoundHelper::OnEnumerateDevice, &mState);
    mState.mode = DirectSoundHelperState::kIdle;
}

bool DirectSoundHelper::FindGUID(std::uint32_t waveDeviceNumber, bool input)
{
    // Results of an earlier search are cleared first. A GUID left over from it would make the test
    // at the end report a match that this search did not find.
    mState.interfacePath.clear();
    mState.description.clear();
    mState.guid = GUID{};
    mState.waveDeviceNumber = waveDeviceNumber;
    mState.mode = DirectSoundHelperState::kFindByWaveDeviceNumber;
    Enumerate(input);
    return !IsNullGUID(mState.guid);
}

bool DirectSoundHelper::GetDeviceGUIDString(std::uint32_t waveDeviceNumber, bool input, zuncore::UTF16String& guidText)
{
    if (!FindGUID(waveDeviceNumber, input))
        return false;
    guidText = win::ToGuid(mState.guid).AsString();
    return true;
}

bool DirectSoundHelper::GetDeviceDescription(zuncore::UTF16String const& guidText, bool input,
                                             zuncore::UTF16String& description)
{
    zuncore::utility::Guid parsed;
    zuncore::utility::Guid::StringToGUID(guidText, parsed);
    mState.guid = win::ToGUID(parsed);
    mState.interfacePath.clear();
    mState.description.clear();
    mState.waveDeviceNumber = DirectSoundHelperState::kNoWaveDevice;
    mState.mode = DirectSoundHelperState::kFindByGUID;
    Enumerate(input);
    // Without a match the caller's description keeps its old value, since the return value does
    // not tell the two cases apart.
    if (mState.waveDeviceNumber != DirectSoundHelperState::kNoWaveDevice)
        description = mState.description;
    return true;
}

int DirectSoundHelper::GetDeviceList(bool input, std::vector<DirectSoundDeviceEntry>& list)
{
    mState.entries.clear();
    mState.mode = input ? DirectSoundHelperState::kListCapture : DirectSoundHelperState::kListRender;
    Enumerate(input);
    // The swap moves the caller's former contents into mState.entries, where the next listing
    // clears them.
    mState.entries.swap(list);
    return static_cast<int>(list.size());
}

bool DirectSoundHelper::GetSampleRateRange(std::uint32_t waveDeviceNumber, bool input, std::uint32_t& minimumRate,
                                           std::uint32_t& maximumRate)
{
    if (!FindGUID(waveDeviceNumber, input) || input || !mState.library.directSoundCreate)
        return false;
    win::ComPtr<IDirectSound> sound;
    // A local copy, so the call does not take a pointer into the shared search state.
    const GUID guid = mState.guid;
    if (FAILED(mState.library.directSoundCreate(&guid, sound.Put(), nullptr)) || !sound)
        return false;
    DSCAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.dwSize = sizeof(caps);
    // The minimum and maximum are used as a range only when the device reports continuous rates.
    // On every false return both outputs keep their values.
    if (sound->GetCaps(&caps) != S_OK || (caps.dwFlags & DSCAPS_CONTINUOUSRATE) == 0)
        return false;
    minimumRate = caps.dwMinSecondarySampleRate;
    maximumRate = caps.dwMaxSecondarySampleRate;
    return true;
}

} // namespace zunaudiodevice
