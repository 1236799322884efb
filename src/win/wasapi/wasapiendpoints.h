#pragma once
// The WASAPI class's view of Core Audio endpoints: what it lists about an endpoint (identity,
// names, mix format, device period, accepted rates and the block sizes that follow) in a
// WasapiDeviceRecord, the default endpoint of a flow, and one endpoint opened as a started,
// event-driven IAudioClient for the WASAPI streams.
//
// Everything runs on the caller's thread, which has COM initialized (the host's main thread; the
// library never initializes COM), activates with CLSCTX_ALL, goes through the platform table's
// device enumerator and releases every object it obtained on every path. Nothing throws.
//
// UIDs are the endpoint GUIDs in upper case without braces (Wine and Windows store them braced);
// endpoints are matched brace-less in either case.
#include "win/common/winsdk.h"

#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <boost/function.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace zunaudiodevice {

// One WASAPI device of the class (a sound card) or, while the list is built, one endpoint.
struct ZUNAUDIODEVICE_API WasapiDeviceRecord : DeviceInfo {
    zuncore::UTF16String interfaceName; // the sound card the endpoint belongs to
    std::uint32_t index = 0;
    std::uint32_t reserved = 0;
    int periodFrames = 0; // the default device period in frames at the mix rate, a power of two
    std::vector<DeviceInfo> endpoints;
    std::vector<std::uint32_t> endpointReserved;
    std::vector<int> endpointPeriodFrames;
    std::vector<float> probedSampleRates; // the rates the endpoint accepted when probed
};

// The rates an endpoint is probed with, in this order.
ZUNAUDIODEVICE_API extern const std::array<float, 16> kWasapiProbeSampleRates;

// The interface friendly name of the endpoint, or its friendly name when that is blank; empty for
// a null device or an unreadable property store (traced at level 5).
ZUNAUDIODEVICE_API zuncore::UTF16String GetInterfaceName(IMMDevice* device);

// Reads the endpoint into out and probes the rates it accepts: exclusive 16-bit PCM, shared float
// in a remote session. A read that fails keeps what was read so far.
ZUNAUDIODEVICE_API void GetWasapiDeviceInfo(IMMDevice* device, WasapiDeviceRecord& out);
// The same without the probe: one block size per probe rate; probedSampleRates stays.
ZUNAUDIODEVICE_API void GetWasapiDeviceInfoNoSampleRates(IMMDevice* device, WasapiDeviceRecord& out);

// The default multimedia endpoint of the flow: its interface name and name (both empty when there
// is none).
ZUNAUDIODEVICE_API void GetDefaultEndpointInfo(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                                               zuncore::UTF16String& interfaceName, zuncore::UTF16String& name);

// The endpoint (a capture endpoint when it has input channels) opened and started: shared float at
// the endpoint's rate, or exclusive 16-bit PCM at sampleRate, event-driven on the event, a buffer of
// latencyMs rounded to a power of two of frames (exclusive: retried once with the aligned size the
// endpoint asks for); a render endpoint starts with its whole buffer silent. One reference for the
// caller; null when any step fails.
ZUNAUDIODEVICE_API IAudioClient* OpenCaptureClient(const DeviceInfo& endpoint, std::uint32_t sampleRate,
                                                   double latencyMs, bool shared, HANDLE event);
ZUNAUDIODEVICE_API IAudioClient* OpenRenderClient(const DeviceInfo& endpoint, std::uint32_t sampleRate,
                                                  double latencyMs, bool shared, HANDLE event);

// The signature of the two openers, as the WASAPI streams take them.
using WasapiEndpointOpener = boost::function<IAudioClient*(const DeviceInfo& endpoint, std::uint32_t sampleRate,
                                                           double latencyMs, bool shared, HANDLE event)>;

// The buffer frames of an exclusive initialization of the record's first render endpoint (else its
// first capture endpoint) at the rate and latency, the client never started; 0 when it fails.
ZUNAUDIODEVICE_API std::uint32_t ProbeExclusiveBufferFrames(const WasapiDeviceRecord& record, std::uint32_t sampleRate,
                                                            double latencyMs);

// The UID form of an endpoint GUID text: braces dropped, upper case.
ZUNAUDIODEVICE_API zuncore::UTF16String WasapiEndpointUID(const zuncore::UTF16String& guid);

} // namespace zunaudiodevice
