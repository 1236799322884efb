// Endpoint states and change codes, the endpoint property keys and the endpoint ID text rule.
#include "classes/endpointchanges.h"

#include <array>
#include <cstddef>

namespace zunaudiodevice {

namespace {

// The DEVICE_STATE_* values of the Windows audio API, written out so that this portable code
// builds without the system headers. Each is a single bit, but MapDeviceStateToChange compares the
// whole value and does not test bits.
constexpr std::uint32_t kStateActive = 0x1;
constexpr std::uint32_t kStateDisabled = 0x2;
constexpr std::uint32_t kStateNotPresent = 0x4;
constexpr std::uint32_t kStateUnplugged = 0x8;

// A property key as the system publishes it.
struct KnownKey {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
    std::uint32_t propertyId;
    EndpointPropertyKey key;
    const char* name;
};

// Each macro gives the first four initializers of a KnownKey, the braced data4 included, so a
// table row goes on with the property ID. They are undefined right after the table.
#define ZAD_AUDIO_ENDPOINT_FMTID 0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}
#define ZAD_DEVICE_FMTID 0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}

// The size is written out: a row more than 15 does not compile, while a row fewer leaves a
// zero-filled entry with a null name and key 0, the value of kPKEY_AudioEndpoint_FormFactor.
// Change the number together with the rows and the enum.
constexpr std::array<KnownKey, 15> kKnownKeys = {{
    {ZAD_AUDIO_ENDPOINT_FMTID, 0, kPKEY_AudioEndpoint_FormFactor, "kPKEY_AudioEndpoint_FormFactor"},
    {ZAD_AUDIO_ENDPOINT_FMTID, 1, kPKEY_AudioEndpoint_ControlPanelPageProvider,
     "kPKEY_AudioEndpoint_ControlPanelPageProvider"},
    {ZAD_AUDIO_ENDPOINT_FMTID, 2, kPKEY_AudioEndpoint_Association, "kPKEY_AudioEndpoint_Association"},
    {ZAD_AUDIO_ENDPOINT_FMTID, 3, kPKEY_AudioEndpoint_PhysicalSpeakers, "kPKEY_AudioEndpoint_PhysicalSpeakers"},
    {ZAD_AUDIO_ENDPOINT_FMTID, 4, kPKEY_AudioEndpoint_GUID, "kPKEY_AudioEndpoint_GUID"},
    {ZAD_AUDIO_ENDPOINT_FMTID, 5, kPKEY_AudioEndpoint_Disable_SysFx, "kPKEY_AudioEndpoint_Disable_SysFx"},
    {ZAD_AUDIO_ENDPOINT_FMTID, 6, kPKEY_AudioEndpoint_FullRangeSpeakers, "kPKEY_AudioEndpoint_FullRangeSpeakers"},
    {ZAD_AUDIO_ENDPOINT_FMTID, 7, kPKEY_AudioEndpoint_Supports_EventDriven_Mode,
     "kPKEY_AudioEndpoint_Supports_EventDriven_Mode"},
    {ZAD_AUDIO_ENDPOINT_FMTID, 8, kPKEY_AudioEndpoint_JackSubType, "kPKEY_AudioEndpoint_JackSubType"},
    {0xf19f064d, 0x082c, 0x4e27, {0xbc, 0x73, 0x68, 0x82, 0xa1, 0xbb, 0x8e, 0x4c}, 0, kPKEY_AudioEngine_DeviceFormat,
     "kPKEY_AudioEngine_DeviceFormat"},
    {0xe4870e26, 0x3cc5, 0x4cd2, {0xba, 0x46, 0xca, 0x0a, 0x9a, 0x70, 0xed, 0x04}, 3, kPKEY_AudioEngine_OEMFormat,
     "kPKEY_AudioEngine_OEMFormat"},
    {0x026e516e, 0xb814, 0x414b, {0x83, 0xcd, 0x85, 0x6d, 0x6f, 0xef, 0x48, 0x22}, 2,
     kPKEY_DeviceInterface_FriendlyName, "kPKEY_DeviceInterface_FriendlyName"},
    {ZAD_DEVICE_FMTID, 2, kPKEY_Device_DeviceDesc, "kPKEY_Device_DeviceDesc"},
    {ZAD_DEVICE_FMTID, 14, kPKEY_Device_FriendlyName, "kPKEY_Device_FriendlyName"},
    {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}, 2, kPKEY_Device_ContainerId,
     "kPKEY_Device_ContainerId"},
}};

#undef ZAD_AUDIO_ENDPOINT_FMTID
#undef ZAD_DEVICE_FMTID

bool Matches(const KnownKey& known, const zuncore::utility::Guid& formatId, std::uint32_t propertyId)
{
    // Both parts of the key must match, because neither is unique alone: property ID 2 occurs
    // under four format IDs in the table, and the endpoint format ID covers nine rows.
    if (known.propertyId != propertyId || known.data1 != formatId.Data1() || known.data2 != formatId.Data2() ||
        known.data3 != formatId.Data3())
        return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (known.data4[i] != formatId.Data4()[i])
            return false;
    return true;
}

} // namespace

int MapDeviceStateToChange(std::uint32_t deviceState)
{
    // Compared as a whole, so a combination such as 0x3 (active and disabled) or 0 lands in the
    // default branch.
    switch (deviceState) {
    case kStateActive:
        return imm::kDeviceArrived;
    case kStateDisabled:
    case kStateNotPresent:
    case kStateUnplugged:
        return imm::kDeviceGone;
    default:
        return imm::kOtherState;
    }
}

std::uint32_t MapChangeToDeviceEvent(int code)
{
    // Takes only codes of ChangedWhat::kDeviceState. The property codes reuse the same numbers:
    // kFormatChanged is 2, like kDeviceArrived, and would come out as an arrival. A change of
    // default device (1) gives no event.
    if (code == imm::kDeviceArrived)
        return kDeviceEventArrival;
    if (code == imm::kDeviceGone)
        return kDeviceEventRemoval;
    return kDeviceEventNone;
}

EndpointPropertyKey LookupPropertyKey(zuncore::utility::Guid const& formatId, std::uint32_t propertyId)
{
    for (const KnownKey& known : kKnownKeys)
        if (Matches(known, formatId, propertyId))
            return known.key;
    return kPKEY_Unknown;
}

const char* EndpointPropertyKeyName(EndpointPropertyKey key)
{
    // The result points to a string literal, so it stays valid for the whole run and the caller
    // must not free it.
    for (const KnownKey& known : kKnownKeys)
        if (known.key == key)
            return known.name;
    return "kPKEY_Unknown";
}

zuncore::UTF16String EndpointIdToDeviceUID(zuncore::UTF16String const& endpointId)
{
    zuncore::UTF16String text = zuncore::utility::UpperCase(endpointId);
    const std::size_t open = text.rfind(u'{');
    if (open == zuncore::UTF16String::npos)
        return text;
    // For "{0.0.0.00000000}.{ab}" the last "{" is at index 17, so 18 characters go and "AB}" is
    // left; the cut at "}" below leaves "AB". Without a closing "}" the rest of the text stays as
    // it is.
    text.erase(0, open + 1);
    const std::size_t close = text.find(u'}');
    if (close != zuncore::UTF16String::npos)
        text.erase(close);
    return text;
}

zuncore::UTF16String ExtractBracedGuid(zuncore::UTF16String const& text)
{
    const std::size_t open = text.rfind(u'{');
    if (open == zuncore::UTF16String::npos)
        return {};
    // The search starts behind the last "{", so a "}" of an earlier group does not count. Unlike
    // EndpointIdToDeviceUID, a text without a complete pair gives an empty result, and so does
    // "{}".
    const std::size_t close = text.find(u'}', open + 1);
    if (close == zuncore::UTF16String::npos)
        return {};
    return zuncore::utility::UpperCase(text.substr(open + 1, close - open - 1));
}

} // namespace zunaudiodevice
