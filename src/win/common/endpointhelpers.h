#pragma once
// The steps behind the exported endpoint helpers of <zunaudiodevice/support.h>.
#include "win/common/winsdk.h"

#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <cstdint>
#include <map>

namespace zunaudiodevice {

// The active endpoint of the flow (eAll: either) whose PKEY_AudioEndpoint_GUID is the uid (both
// with or without braces, in either case), with its property store open for reading: one reference
// of each for the caller. False when Core Audio is missing, no endpoint matches or a call fails.
ZUNAUDIODEVICE_API bool OpenEndpointPropertyStore(zuncore::UTF16String const& uid, IMMDevice** device,
                                                  IPropertyStore** store, EDataFlow flow = eAll);

// Wave device id -> endpoint UID of every waveIn (input) or waveOut device that answers its
// function instance ID (EndpointIdToDeviceUID of it). Made anew on every call.
ZUNAUDIODEVICE_API std::map<std::uint32_t, zuncore::UTF16String> BuildWaveEndpointMap(bool input);

} // namespace zunaudiodevice
