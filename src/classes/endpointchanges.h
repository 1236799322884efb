#pragma once
// What the Windows classes learn about audio endpoints, in portable form: the change records the
// endpoint notification client emits, its signal, the mapping of endpoint states to change codes
// and of change codes to device events, the property keys the client knows, and the rule that
// turns an endpoint ID into a device UID. The client itself lives under src/win/common/.
#include <zunaudiodevice/export.h>
#include <zunaudiodevice/support.h>

#include <zuncore/utility/guid.h>
#include <zuncore/utility/strings.h>

#include <boost/function.hpp>
#include <boost/signals2.hpp>
#include <boost/variant.hpp>

#include <cstdint>

struct _DEV_BROADCAST_HDR;

namespace zunaudiodevice {

// Alternatives 0 to 2 come from the endpoint notification client; 3 is the window path
// (WM_DEVICECHANGE) of the classes.
using DeviceChangeVariant = boost::variant<support::DeviceNameProperty, support::DeviceFormatProperty,
                                           zuncore::UTF16String, _DEV_BROADCAST_HDR*>;

namespace imm {

enum class ChangedWhat : int {
    kDeviceState = 1,   // code: kDefaultDeviceChanged, kDeviceArrived, kDeviceGone or kOtherState;
                        // the variant holds the system's endpoint ID
    kPropertyValue = 2, // code: kNameChanged (DeviceNameProperty) or kFormatChanged (DeviceFormatProperty)
};

// Codes of ChangedWhat::kDeviceState.
inline constexpr int kDefaultDeviceChanged = 1;
inline constexpr int kDeviceArrived = 2; // added or active
inline constexpr int kDeviceGone = 3;    // removed, disabled, not present or unplugged
inline constexpr int kOtherState = -1;
// Codes of ChangedWhat::kPropertyValue.
inline constexpr int kNameChanged = 1;
inline constexpr int kFormatChanged = 2;

// Emitted on the host's main thread only; subscribers run in the order of connection.
using EndpointChangeSignal = boost::signals2::signal<void(ChangedWhat, int, DeviceChangeVariant)>;
using EndpointChangeSlot = boost::function<void(ChangedWhat, int, DeviceChangeVariant)>;

} // namespace imm

// DEVICE_STATE_ACTIVE (1) -> kDeviceArrived; DISABLED (2), NOTPRESENT (4), UNPLUGGED (8) ->
// kDeviceGone; anything else -> kOtherState.
ZUNAUDIODEVICE_API int MapDeviceStateToChange(std::uint32_t deviceState);

// Device events of the classes' device-change handler.
inline constexpr std::uint32_t kDeviceEventNone = 0;
inline constexpr std::uint32_t kDeviceEventArrival = 1;
inline constexpr std::uint32_t kDeviceEventRemoval = 4;
// A ChangedWhat::kDeviceState code -> kDeviceEventArrival (kDeviceArrived), kDeviceEventRemoval
// (kDeviceGone) or kDeviceEventNone.
ZUNAUDIODEVICE_API std::uint32_t MapChangeToDeviceEvent(int code);

// The endpoint property keys the notification client tells apart.
enum EndpointPropertyKey : int {
    kPKEY_AudioEndpoint_FormFactor = 0,
    kPKEY_AudioEndpoint_ControlPanelPageProvider = 1,
    kPKEY_AudioEndpoint_Association = 2,
    kPKEY_AudioEndpoint_PhysicalSpeakers = 3,
    kPKEY_AudioEndpoint_GUID = 4,
    kPKEY_AudioEndpoint_Disable_SysFx = 5,
    kPKEY_AudioEndpoint_FullRangeSpeakers = 6,
    kPKEY_AudioEndpoint_Supports_EventDriven_Mode = 7,
    kPKEY_AudioEndpoint_JackSubType = 8,
    kPKEY_AudioEngine_DeviceFormat = 9,
    kPKEY_AudioEngine_OEMFormat = 10,
    kPKEY_DeviceInterface_FriendlyName = 11,
    kPKEY_Device_DeviceDesc = 12,
    kPKEY_Device_FriendlyName = 13,
    kPKEY_Device_ContainerId = 14,
    kPKEY_Unknown = 15,
};

// The key of a property (format GUID and property id); kPKEY_Unknown for any key not above. The
// table behind it is constant, so any thread may ask.
ZUNAUDIODEVICE_API EndpointPropertyKey LookupPropertyKey(zuncore::utility::Guid const& formatId, std::uint32_t propertyId);
// The key's name as above ("kPKEY_AudioEndpoint_GUID"); "kPKEY_Unknown" for any other value.
ZUNAUDIODEVICE_API const char* EndpointPropertyKeyName(EndpointPropertyKey key);

// The device UID in an endpoint ID or a wave device's function instance ID: the text upper-cased;
// of it, what follows the last "{", and of that what precedes the first "}". Without "{" the
// whole upper-cased text. "{0.0.0.00000000}.{5a17e001-...}" -> "5A17E001-...".
ZUNAUDIODEVICE_API zuncore::UTF16String EndpointIdToDeviceUID(zuncore::UTF16String const& endpointId);

// The GUID in a device path or endpoint ID: the text between the last "{" and the first "}" after
// it, upper-cased; empty when either is missing. "\\?\x#{5a17e001-...}\y" -> "5A17E001-...".
ZUNAUDIODEVICE_API zuncore::UTF16String ExtractBracedGuid(zuncore::UTF16String const& text);

} // namespace zunaudiodevice
