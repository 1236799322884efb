// The endpoint helpers: endpoints found by their GUID through the MMDevice API, wave devices mapped
// to endpoints through their function instance IDs.
#include "win/common/winsdk.h"

#include "win/common/endpointhelpers.h"
#include "win/common/platform.h"
#include "win/common/waveapi.h"

#include "classes/endpointchanges.h"

#include <zunaudiodevice/support.h>

#include <cstring>
#include <vector>

namespace zunaudiodevice {

namespace {

// The search key of a uid: braced and upper-cased, as PKEY_AudioEndpoint_GUID reads.
zuncore::UTF16String EndpointGUIDKey(const zuncore::UTF16String& uid)
{
    // Applied to both sides of the comparison, so braces and case do not matter: ab12 and {AB12}
    // both become {AB12}. Only the front is checked, so a uid that starts with a brace must bring
    // its closing one.
    zuncore::UTF16String key = uid;
    if (key.empty() || key.front() != u'{')
        key = u"{" + key + u"}";
    return zuncore::utility::UpperCase(key);
}

// The device format of the uid's endpoint; false when it carries no WAVEFORMATEX start.
bool ReadDeviceFormat(const zuncore::UTF16String& uid, std::uint32_t& rate, std::uint32_t& channels)
{
    // The wrappers release both interfaces on every return path.
    win::ComPtr<IMMDevice> device;
    win::ComPtr<IPropertyStore> store;
    if (!OpenEndpointPropertyStore(uid, device.Put(), store.Put()))
        return false;
    win::PropVariantValue value;
    if (FAILED(store->GetValue(PKEY_AudioEngine_DeviceFormat, value.Put())))
        return false;
    // PROPVARIANT is a union, so the type is tested before the blob's pointer and size are read.
    const PROPVARIANT& v = value.Get();
    // nChannels and nSamplesPerSec lie in the first 8 bytes of the format.
    if (v.vt != VT_BLOB || !v.blob.pBlobData || v.blob.cbSize < offsetof(WAVEFORMATEX, nAvgBytesPerSec))
        return false;
    WORD formatChannels = 0;
    DWORD formatRate = 0;
    // Copied bytewise because the blob need not be aligned for WAVEFORMATEX. Bytes 02 00 at offset
    // 2 and 80 BB 00 00 at offset 4 give 2 channels and 48000 Hz.
    std::memcpy(&formatChannels, v.blob.pBlobData + offsetof(WAVEFORMATEX, nChannels), sizeof(formatChannels));
    std::memcpy(&formatRate, v.blob.pBlobData + offsetof(WAVEFORMATEX, nSamplesPerSec), sizeof(formatRate));
    rate = formatRate;
    channels = formatChannels;
    return true;
}

// The function instance ID of a wave device; false when the device answers none.
bool QueryFunctionInstanceId(std::uint32_t id, bool input, zuncore::UTF16String& out)
{
    // The wave message functions accept a device number in place of an open handle, so the device
    // need not be opened for these queries.
    const auto message = [id, input](UINT msg, DWORD_PTR first, DWORD_PTR second) {
        const win::WaveApi& waves = win::Waves();
        return input ? waves.waveInMessage(reinterpret_cast<HWAVEIN>(static_cast<UINT_PTR>(id)), msg, first, second)
                     : waves.waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(id)), msg, first, second);
    };
    ULONG bytes = 0;
    if (message(DRV_QUERYFUNCTIONINSTANCEIDSIZE, reinterpret_cast<DWORD_PTR>(&bytes), 0) != MMSYSERR_NOERROR)
        return false;
    // The size comes from the driver. If the allocation or the string conversion throws, the
    // device counts as having no instance ID. For 80 bytes the buffer holds 80 / 2 + 2 = 42
    // characters, which leaves two NULs at the end.
    try {
        // At least the bytes asked for, in whole characters, and a NUL the driver need not write.
        std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
        if (message(DRV_QUERYFUNCTIONINSTANCEID, reinterpret_cast<DWORD_PTR>(buffer.data()), bytes) != MMSYSERR_NOERROR)
            return false;
        out = win::FromWide(buffer.data(), buffer.size());
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// On true the caller owns one reference to each interface and must release them. On false neither
// output is written, so wrappers passed in with Put stay as they were.
bool OpenEndpointPropertyStore(zuncore::UTF16String const& uid, IMMDevice** device, IPropertyStore** store,
                               EDataFlow flow)
{
    if (!support::IsCoreAudioVistaAvailable() || !device || !store)
        return false;
    const zuncore::UTF16String key = EndpointGUIDKey(uid);
    win::ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(win::Platform().CreateMMDeviceEnumerator(CLSCTX_ALL, enumerator.Put())) || !enumerator)
        return false;
    win::ComPtr<IMMDeviceCollection> endpoints;
    // Only active endpoints are listed, so a disabled or unplugged one is not found even when its
    // uid is right.
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, endpoints.Put())) || !endpoints)
        return false;
    UINT count = 0;
    if (FAILED(endpoints->GetCount(&count)))
        return false;
    for (UINT i = 0; i < count; ++i) {
        win::ComPtr<IMMDevice> endpoint;
        win::ComPtr<IPropertyStore> properties;
        if (FAILED(endpoints->Item(i, endpoint.Put())) || !endpoint ||
            FAILED(endpoint->OpenPropertyStore(STGM_READ, properties.Put())) || !properties)
            return false;
        win::PropVariantValue value;
        if (FAILED(properties->GetValue(PKEY_AudioEndpoint_GUID, value.Put())))
            return false;
        // An endpoint whose GUID property holds no string cannot match and is passed over; the
        // search goes on with the next one.
        if (!value.IsString())
            continue;
        // Detach hands the references over to the caller; without it the wrappers would release
        // them at the end of this pass.
        if (EndpointGUIDKey(value.Text()) == key) {
            *device = endpoint.Detach();
            *store = properties.Detach();
            return true;
        }
    }
    return false;
}

// Keys are the wave device numbers at the time of the call. A device that answers no instance ID
// gets no entry, so the keys can have gaps: with three devices and no answer from number 1, they
// are 0 and 2.
std::map<std::uint32_t, zuncore::UTF16String> BuildWaveEndpointMap(bool input)
{
    std::map<std::uint32_t, zuncore::UTF16String> map;
    const UINT count = input ? win::Waves().waveInGetNumDevs() : win::Waves().waveOutGetNumDevs();
    for (UINT id = 0; id < count; ++id) {
        zuncore::UTF16String instanceId;
        if (QueryFunctionInstanceId(id, input, instanceId))
            map.emplace(id, EndpointIdToDeviceUID(instanceId));
    }
    return map;
}

namespace support {

// Major version 6 is Windows Vista, the first with the MMDevice API; OpenEndpointPropertyStore
// relies on this test before it asks for the enumerator.
bool IsCoreAudioVistaAvailable() { return win::Platform().GetMajorVersion() >= 6; }

bool GetAudioEndpointDeviceGUID(std::uint32_t waveDeviceId, bool input, zuncore::UTF16String& uid)
{
    // Builds the whole map for one lookup, which queries every wave device of that direction. To
    // resolve several numbers, build the map once and search it.
    const auto map = BuildWaveEndpointMap(input);
    const auto found = map.find(waveDeviceId);
    if (found == map.end())
        return false;
    uid = found->second;
    return true;
}

bool GetAudioEndpointDeviceName(zuncore::UTF16String const& uid, zuncore::UTF16String& name)
{
    win::ComPtr<IMMDevice> device;
    win::ComPtr<IPropertyStore> store;
    if (!OpenEndpointPropertyStore(uid, device.Put(), store.Put()))
        return false;
    win::PropVariantValue value;
    // The value has to be a string before Text is read; otherwise name keeps its old content.
    if (FAILED(store->GetValue(PKEY_Device_FriendlyName, value.Put())) || !value.IsString())
        return false;
    name = value.Text();
    return true;
}

bool GetAudioEndpointFormat(zuncore::UTF16String const& uid, DeviceFormatProperty& format)
{
    // Read into locals first, so a failed query leaves format unchanged. On success deviceUID is
    // the uid as the caller wrote it, not the braced, upper-cased search key.
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    if (!ReadDeviceFormat(uid, rate, channels))
        return false;
    format.deviceUID = uid;
    format.sampleRate = rate;
    format.channels = channels;
    return true;
}

bool GetAudioEndpointSampleRate(zuncore::UTF16String const& uid, std::uint32_t& rate)
{
    // The channel count is read along with the rate and dropped here. The rate is written only on
    // success.
    std::uint32_t channels = 0;
    return ReadDeviceFormat(uid, rate, channels);
}

} // namespace support

} // namespace zunaudiodevice
