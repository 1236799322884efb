// WASAPI endpoint info and stream opening.
#include "win/common/winsdk.h"

#include "win/wasapi/wasapiendpoints.h"

#include "win/common/endpointhelpers.h"
#include "win/common/platform.h"

#include "device/wasapiframes.h"

#include <zuncore/debug/trace.h>

#include <cstring>
#include <string>

namespace zunaudiodevice {

// Both readers walk this table from front to back. The read without the probe appends one block
// size per entry, so the index of a size there is the index of its rate here. Each rate is a whole
// number, so the cast to std::uint32_t in the probe loses nothing.
const std::array<float, 16> kWasapiProbeSampleRates = {6000.0f,  8000.0f,  11025.0f,  12000.0f,  16000.0f,  22050.0f,
                                                        24000.0f, 32000.0f, 44100.0f,  48000.0f,  64000.0f,  88200.0f,
                                                        96000.0f, 128000.0f, 176400.0f, 192000.0f};

namespace {

// EVENTCALLBACK makes the client signal an event, so SetEventHandle has to follow Initialize and
// come before Start. NOPERSIST keeps the session's volume and mute from being remembered across
// restarts.
constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;

void TraceLevel5(const char* category, const char* text)
{
    // The line is formatted after the level check, so a disabled category costs no string work.
    if (zuncore::debug::TraceEnabled(category, 5))
        zuncore::debug::Trace(zuncore::debug::FormatTraceLine(category, 5, text));
}

// A format the system allocated with CoTaskMemAlloc.
class MixFormat {
public:
    MixFormat() = default;
    MixFormat(const MixFormat&) = delete;
    MixFormat& operator=(const MixFormat&) = delete;
    ~MixFormat() { ::CoTaskMemFree(mFormat); }
    // Frees the held format before lending the address, so one object can take several results
    // without a leak. A pointer from an earlier Get() is dead after this call.
    WAVEFORMATEX** Put() noexcept
    {
        ::CoTaskMemFree(mFormat);
        mFormat = nullptr;
        return &mFormat;
    }
    const WAVEFORMATEX* Get() const noexcept { return mFormat; }
    explicit operator bool() const noexcept { return mFormat != nullptr; }
    // The channel mask of an extensible format, else 0.
    DWORD ChannelMask() const noexcept
    {
        // The extensible part adds 22 bytes to WAVEFORMATEX (40 against 18). A smaller cbSize
        // means the mask may lie beyond the allocation, so the cast below must wait for this test.
        if (!mFormat || mFormat->wFormatTag != WAVE_FORMAT_EXTENSIBLE || mFormat->cbSize < 22)
            return 0;
        return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mFormat)->dwChannelMask;
    }

private:
    WAVEFORMATEX* mFormat = nullptr;
};

// Empty text counts as blank, since the loop finds nothing to object to. Only space, tab, CR and
// LF are blank; any other character makes it a name.
bool IsBlank(const zuncore::UTF16String& text)
{
    for (const char16_t c : text)
        if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n')
            return false;
    return true;
}

// The endpoint's format at rate with the mix format's channels and mask: 4-byte float or 2-byte PCM.
WAVEFORMATEXTENSIBLE MakeEndpointFormat(const MixFormat& mix, std::uint32_t rate, bool isFloat)
{
    // The sample size drives every derived field. Stereo at 48000 Hz gives a block align of 4 and
    // 192000 bytes per second as PCM, 8 and 384000 as float.
    const WORD bytes = isFloat ? 4 : 2;
    WAVEFORMATEXTENSIBLE format;
    std::memset(&format, 0, sizeof(format));
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // The mix must hold a format here, because the pointer is used without a test; callers check
    // it first.
    format.Format.nChannels = mix.Get()->nChannels;
    format.Format.nSamplesPerSec = rate;
    format.Format.nAvgBytesPerSec = DWORD(std::uint64_t(format.Format.nChannels) * rate * bytes);
    format.Format.nBlockAlign = WORD(format.Format.nChannels * bytes);
    format.Format.wBitsPerSample = WORD(8 * bytes);
    format.Samples.wValidBitsPerSample = WORD(8 * bytes);
    format.Format.cbSize = 22;
    // Zero when the mix format is not extensible, which leaves the speaker positions unspecified.
    format.dwChannelMask = mix.ChannelMask();
    format.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

// A success code alone is not enough for the callers: they also test the pointer before using it.
HRESULT ActivateClient(IMMDevice* device, win::ComPtr<IAudioClient>& client)
{
    return device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.PutVoid());
}

// The start of an open: the active endpoint of the endpoint's flow whose GUID is its UID,
// activated, with its mix format. False (nothing held) when any step fails or none matches.
bool FindAndActivate(const DeviceInfo& endpoint, win::ComPtr<IMMDevice>& device, win::ComPtr<IAudioClient>& client,
                     MixFormat& mix)
{
    win::ComPtr<IPropertyStore> store;
    // Any input channel makes this a search among capture endpoints; the output count is not
    // looked at. The store only serves the search and is released on return.
    if (!OpenEndpointPropertyStore(endpoint.deviceUID, device.Put(), store.Put(),
                                   endpoint.numberOfInputChannels > 0 ? eCapture : eRender))
        return false;
    if (FAILED(ActivateClient(device.Get(), client)) || !client)
        return false;
    // A mix format of no channels is refused as well, since MakeEndpointFormat would derive a
    // block align of 0 from it.
    if (FAILED(client->GetMixFormat(mix.Put())) || !mix || mix.Get()->nChannels == 0) {
        client.Reset();
        return false;
    }
    return true;
}

// Initializes an exclusive (or shared) client; in exclusive mode a BUFFER_SIZE_NOT_ALIGNED answer
// is retried once on a new client with the aligned duration. The client initialized, or null.
bool InitializeClient(IMMDevice* device, win::ComPtr<IAudioClient>& client, bool shared, std::int64_t duration,
                      const WAVEFORMATEXTENSIBLE& format)
{
    const WAVEFORMATEX* wave = &format.Format;
    // Shared mode takes a periodicity of 0 because the audio engine sets the period. A failure
    // leaves the client in the caller's pointer, which releases it.
    if (shared)
        return SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, duration, 0, wave, nullptr));
    // An event-driven exclusive client needs buffer duration and periodicity to be equal, hence
    // the same value twice.
    HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kStreamFlags, duration, duration, wave, nullptr);
    // After this answer GetBufferSize gives the next aligned size in frames. It has to be read
    // before the client is released, as the replacement knows nothing of it.
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
        UINT32 aligned = 0;
        if (FAILED(client->GetBufferSize(&aligned))) {
            client.Reset();
            return false;
        }
        // A client whose Initialize failed this way cannot simply be initialized again with
        // another duration: it is released and the device activated anew.
        client.Reset();
        const std::int64_t alignedDuration = GetWasapiAlignedDuration(aligned, format.Format.nSamplesPerSec);
        if (FAILED(ActivateClient(device, client)) || !client)
            return false;
        // A second alignment error is not retried; it falls into the failure branch below like any
        // other.
        hr = client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kStreamFlags, alignedDuration, alignedDuration, wave,
                                nullptr);
    }
    if (FAILED(hr)) {
        client.Reset();
        return false;
    }
    return true;
}

// Locals own everything until the end, so each early return releases what was obtained. The event
// stays the caller's, also on failure. The order is fixed: Initialize, event handle, service,
// silence for a render endpoint, then Start.
IAudioClient* OpenClient(const DeviceInfo& endpoint, std::uint32_t sampleRate, double latencyMs, bool shared,
                         HANDLE event, bool capture)
{
    win::ComPtr<IMMDevice> device;
    win::ComPtr<IAudioClient> client;
    MixFormat mix;
    if (!FindAndActivate(endpoint, device, client, mix))
        return nullptr;
    // Shared mode ignores sampleRate and takes the endpoint's own rate. The range test guards the
    // cast, which is undefined for a float outside the integer's range; a NaN fails the
    // comparisons and becomes 0. A rate of 0.5 truncates to 0 and is refused below too.
    const std::uint32_t rate = shared ? (endpoint.sampleRate > 0.0f && endpoint.sampleRate < 4.0e9f
                                             ? std::uint32_t(endpoint.sampleRate)
                                             : 0u)
                                      : sampleRate;
    if (rate == 0)
        return nullptr;
    // The mode picks the sample type: shared gives 4-byte float, exclusive 2-byte PCM.
    // WasapiOut::WriteShared and WriteExclusive count on these sizes when they compute their
    // bytes.
    const WAVEFORMATEXTENSIBLE format = MakeEndpointFormat(mix, rate, shared);
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    client->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
    const WasapiOpenBuffer buffer = GetWasapiOpenBuffer(latencyMs, rate);
    // Only the definite refusal ends the open here. Any other error is left for Initialize to
    // confirm or overcome.
    if (!shared && client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &format.Format, nullptr) ==
                       AUDCLNT_E_UNSUPPORTED_FORMAT)
        return nullptr;
    if (!InitializeClient(device.Get(), client, shared, buffer.duration, format))
        return nullptr;
    if (!shared) {
        UINT32 frames = 0;
        client->GetBufferSize(&frames);
    }
    // Start fails on an event-driven client that has no handle yet.
    if (FAILED(client->SetEventHandle(event)))
        return nullptr;
    // The service is fetched to prove that the client has the wanted direction, then released. The
    // streams ask for their own when they read or write.
    if (capture) {
        win::ComPtr<IAudioCaptureClient> service;
        if (FAILED(client->GetService(__uuidof(IAudioCaptureClient), service.PutVoid())) || !service)
            return nullptr;
    } else {
        win::ComPtr<IAudioRenderClient> service;
        if (FAILED(client->GetService(__uuidof(IAudioRenderClient), service.PutVoid())) || !service)
            return nullptr;
        // The whole buffer is queued as silence before Start, so the endpoint has something
        // defined to play until the first real write. With the SILENT flag the bytes behind data
        // need not be written.
        UINT32 frames = 0;
        BYTE* data = nullptr;
        if (FAILED(client->GetBufferSize(&frames)) || FAILED(service->GetBuffer(frames, &data)) ||
            FAILED(service->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT)))
            return nullptr;
    }
    // A client that does not start would be a silent stream that reports success.
    if (FAILED(client->Start()))
        return nullptr;
    // Hands the local pointer's reference to the caller; WasapiStream::OpenDevice adopts it
    // without adding one.
    return client.Detach();
}

// Both readers; probe selects the rate probe.
void ReadEndpoint(IMMDevice* device, WasapiDeviceRecord& out, bool probe)
{
    if (!device)
        return;
    {
        // An endpoint that cannot give its id is left unread and out stays untouched. The text is
        // dropped at the end of the scope.
        win::CoTaskText id;
        if (FAILED(device->GetId(id.Put())) || !id.Get())
            return;
    }
    {
        win::ComPtr<IPropertyStore> store;
        if (FAILED(device->OpenPropertyStore(STGM_READ, store.Put())) || !store) {
            TraceLevel5(probe ? "GetWasapiDeviceInfo()" : "GetWasapiDeviceInfoNoSampleRates()",
                        "Could not query properties ");
            return;
        }
        // Each property is optional: one that is missing or not a string leaves its field as the
        // caller passed it, and the read goes on.
        win::PropVariantValue value;
        if (SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_GUID, value.Put())) && value.IsString())
            out.deviceUID = WasapiEndpointUID(value.Text());
        if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, value.Put())) && value.IsString())
            out.name = value.Text();
        if (SUCCEEDED(store->GetValue(PKEY_DeviceInterface_FriendlyName, value.Put())) && value.IsString())
            out.interfaceName = value.Text();
        // Runs after both names are read, since the fallback needs the friendly name. If that is
        // empty too, both stay empty.
        if (IsBlank(out.interfaceName))
            out.interfaceName = out.name;
    }
    win::ComPtr<IAudioClient> client;
    // From here on a failure keeps the names and UID already stored, while the format fields hold
    // their old values.
    if (FAILED(ActivateClient(device, client)) || !client)
        return;
    MixFormat mix;
    if (FAILED(client->GetMixFormat(mix.Put())) || !mix) {
        TraceLevel5("GetWasapiDeviceInfo()", "Could not get the mix format.");
        return;
    }
    const WAVEFORMATEX& format = *mix.Get();
    // The flow is not asked for, so both counts get the mix format's channels. Code that opens an
    // endpoint takes a non-zero input count as capture, so a render endpoint needs its input count
    // cleared first.
    out.numberOfInputChannels = format.nChannels;
    out.numberOfOutputChannels = format.nChannels;
    out.reserved = 0;
    out.availableSampleRates.clear();
    out.availableIOBlockSizes.clear();
    out.sampleRate = float(format.nSamplesPerSec);
    const double mixRate = double(format.nSamplesPerSec);

    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    // A device that does not tell its period does not fail the read: the period counts as 0 and
    // the computation goes on.
    if (FAILED(client->GetDevicePeriod(&defaultPeriod, &minimumPeriod)))
        defaultPeriod = 0;
    // Periods are in units of 100 ns: 100000 is 10 ms, or 480 frames at 48000 Hz. As 480 is no
    // power of two, the duration is adjusted first and then turned back into frames.
    const std::int64_t period = RoundFramesToPowerOfTwo(std::int64_t(defaultPeriod), mixRate);
    out.periodFrames = int(DurationToRoundedFrames(period, mixRate));

    if (!probe) {
        for (const float rate : kWasapiProbeSampleRates)
            out.availableIOBlockSizes.push_back(WasapiBlockSizeForRate(rate, mixRate, period));
        return;
    }
    // A remote session is probed in shared mode, any other in exclusive mode. The same flag
    // selects float or PCM below, as in OpenClient, so the probe asks for the sample type an open
    // in that mode would use.
    const bool shared = win::Platform().IsRemoteSession();
    const AUDCLNT_SHAREMODE mode = shared ? AUDCLNT_SHAREMODE_SHARED : AUDCLNT_SHAREMODE_EXCLUSIVE;
    for (const float rate : kWasapiProbeSampleRates) {
        const WAVEFORMATEXTENSIBLE probeFormat = MakeEndpointFormat(mix, std::uint32_t(rate), shared);
        HRESULT hr;
        if (shared) {
            // Shared mode wants a place for the closest match.
            WAVEFORMATEX* closest = nullptr;
            // For a near match the system allocates the closest format, which is freed right
            // after. In the other cases the pointer stays null, which CoTaskMemFree accepts.
            hr = client->IsFormatSupported(mode, &probeFormat.Format, &closest);
            ::CoTaskMemFree(closest);
        } else {
            hr = client->IsFormatSupported(mode, &probeFormat.Format, nullptr);
        }
        // S_FALSE is a success code too, but means that only a similar format would do. SUCCEEDED
        // would therefore list rates the endpoint did not accept.
        if (hr == S_OK) {
            out.probedSampleRates.push_back(rate);
            out.availableIOBlockSizes.push_back(WasapiBlockSizeForRate(rate, mixRate, period));
        }
    }
    // When no rate was accepted the record still gets one pair, the mix rate with the device
    // period, so both lists have an entry.
    if (out.availableIOBlockSizes.empty()) {
        out.availableIOBlockSizes.push_back(std::uint32_t(out.periodFrames));
        out.probedSampleRates.push_back(out.sampleRate);
    }
}

} // namespace

// Braces go only as a pair: "{0a1b}" becomes "0A1B", "{}" becomes empty, and "{0a1b" just turns to
// upper case. Text without braces passes through, so applying this twice changes nothing more.
zuncore::UTF16String WasapiEndpointUID(const zuncore::UTF16String& guid)
{
    zuncore::UTF16String uid = guid;
    if (uid.size() >= 2 && uid.front() == u'{' && uid.back() == u'}')
        uid = uid.substr(1, uid.size() - 2);
    return zuncore::utility::UpperCase(uid);
}

// Applies the same fallback as ReadEndpoint but reads only the property store, so it works for an
// endpoint whose client cannot be activated.
zuncore::UTF16String GetInterfaceName(IMMDevice* device)
{
    if (!device)
        return {};
    win::ComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.Put())) || !store) {
        TraceLevel5("GetInterfaceName()", "Could not query properties ");
        return {};
    }
    zuncore::UTF16String name;
    zuncore::UTF16String interfaceName;
    win::PropVariantValue value;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, value.Put())) && value.IsString())
        name = value.Text();
    if (SUCCEEDED(store->GetValue(PKEY_DeviceInterface_FriendlyName, value.Put())) && value.IsString())
        interfaceName = value.Text();
    return IsBlank(interfaceName) ? name : interfaceName;
}

void GetWasapiDeviceInfo(IMMDevice* device, WasapiDeviceRecord& out) { ReadEndpoint(device, out, true); }

void GetWasapiDeviceInfoNoSampleRates(IMMDevice* device, WasapiDeviceRecord& out) { ReadEndpoint(device, out, false); }

void GetDefaultEndpointInfo(IMMDeviceEnumerator* enumerator, EDataFlow flow, zuncore::UTF16String& interfaceName,
                            zuncore::UTF16String& name)
{
    // Both results are cleared first, so each early return leaves them empty instead of holding
    // the previous default.
    interfaceName.clear();
    name.clear();
    if (!enumerator)
        return;
    win::ComPtr<IMMDevice> device;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eMultimedia, device.Put())) || !device)
        return;
    WasapiDeviceRecord record;
    // The names do not depend on the probe, so the reader that skips the format queries is enough.
    GetWasapiDeviceInfoNoSampleRates(device.Get(), record);
    interfaceName = record.interfaceName;
    name = record.name;
}

IAudioClient* OpenCaptureClient(const DeviceInfo& endpoint, std::uint32_t sampleRate, double latencyMs, bool shared,
                                HANDLE event)
{
    // The flag only chooses the service to ask for. The flow searched comes from the endpoint's
    // input channel count, so an endpoint of the wrong kind ends in null at GetService.
    return OpenClient(endpoint, sampleRate, latencyMs, shared, event, true);
}

IAudioClient* OpenRenderClient(const DeviceInfo& endpoint, std::uint32_t sampleRate, double latencyMs, bool shared,
                               HANDLE event)
{
    return OpenClient(endpoint, sampleRate, latencyMs, shared, event, false);
}

std::uint32_t ProbeExclusiveBufferFrames(const WasapiDeviceRecord& record, std::uint32_t sampleRate, double latencyMs)
{
    // Two passes in order: a render endpoint anywhere in the list wins over a capture endpoint
    // that comes before it.
    const DeviceInfo* endpoint = nullptr;
    for (const auto& candidate : record.endpoints)
        if (candidate.numberOfOutputChannels > 0) {
            endpoint = &candidate;
            break;
        }
    if (!endpoint)
        for (const auto& candidate : record.endpoints)
            if (candidate.numberOfInputChannels > 0) {
                endpoint = &candidate;
                break;
            }
    if (!endpoint || sampleRate == 0)
        return 0;
    win::ComPtr<IMMDevice> device;
    win::ComPtr<IAudioClient> client;
    MixFormat mix;
    if (!FindAndActivate(*endpoint, device, client, mix))
        return 0;
    // False selects 16-bit PCM, the format an exclusive open uses, so the answer holds for such an
    // open at this rate.
    const WAVEFORMATEXTENSIBLE format = MakeEndpointFormat(mix, sampleRate, false);
    const WasapiOpenBuffer buffer = GetWasapiOpenBuffer(latencyMs, sampleRate);
    if (client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &format.Format, nullptr) == AUDCLNT_E_UNSUPPORTED_FORMAT)
        return 0;
    if (!InitializeClient(device.Get(), client, false, buffer.duration, format))
        return 0;
    // InitializeClient may have replaced the client for the aligned retry, so the size is asked of
    // the one it left. The client needs no event handle, as it is released without being started.
    UINT32 frames = 0;
    if (FAILED(client->GetBufferSize(&frames)))
        return 0;
    return frames;
}

} // namespace zunaudiodevice
