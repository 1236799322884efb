#pragma once
// Endpoint helpers: what Core Audio says about one audio endpoint, named by its UID (the text of
// its GUID, 36 characters in upper case without braces; the functions take it with or without
// braces, in either case). None throws; on false the output arguments keep what they held.
//
// The functions exist only in the Windows build; the header compiles everywhere, so that portable
// code can carry the two records.
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <cstdint>

namespace zunaudiodevice::support {

// An endpoint's friendly name.
struct DeviceNameProperty {
    zuncore::UTF16String deviceUID;
    zuncore::UTF16String name;
};

// An endpoint's device format (PKEY_AudioEngine_DeviceFormat): its rate and channel count.
struct DeviceFormatProperty {
    zuncore::UTF16String deviceUID;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
};

// True when the system reports a major version of 6 or more (Core Audio exists).
ZUNAUDIODEVICE_API bool IsCoreAudioVistaAvailable();

// The endpoint UID of a waveIn (input) or waveOut device, from the device's function instance ID.
// False, uid untouched, when that device answers no ID.
ZUNAUDIODEVICE_API bool GetAudioEndpointDeviceGUID(std::uint32_t waveDeviceId, bool input, zuncore::UTF16String& uid);

// The friendly name (PKEY_Device_FriendlyName) of the active endpoint with that UID.
ZUNAUDIODEVICE_API bool GetAudioEndpointDeviceName(zuncore::UTF16String const& uid, zuncore::UTF16String& name);

// {uid as passed, rate, channels} of the active endpoint's device format.
ZUNAUDIODEVICE_API bool GetAudioEndpointFormat(zuncore::UTF16String const& uid, DeviceFormatProperty& format);

// The rate of the active endpoint's device format.
ZUNAUDIODEVICE_API bool GetAudioEndpointSampleRate(zuncore::UTF16String const& uid, std::uint32_t& rate);

} // namespace zunaudiodevice::support
