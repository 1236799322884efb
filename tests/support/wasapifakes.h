/*
 * The test's endpoint scripts drive a chain of COM objects: the enumerator yields a collection or
 * a device, the device yields a property store or an audio client, and the client yields the
 * capture or render service. These objects hold references into the endpoint vector of one
 * process-wide state, so endpoints are added after the scope starts and before the code under test
 * enumerates. Scripted answers are consumed from the endpoint rather than from a client, so a
 * second client continues where the first one stopped. The state's mutex is not recursive: code
 * that holds it appends to the log directly and must not call Log or create or release a fake
 * object.
 */
#pragma once
// Fake Core Audio endpoints for the WASAPI tests, behind _WIN32: FakeEndpointsScope puts an
// enumerator over FakeWasapi()'s endpoints into the platform table (and the real one back when it
// goes). Each endpoint has its flow, GUID text, names and a script for the clients activated on it:
// mix format, device period, the answers of IsFormatSupported, Initialize (in order), GetBufferSize,
// padding, Start, the services and their buffers, and the capture packets. Every call is logged by
// name with its endpoint ("Initialize speakers exclusive 106666 106666"); the last event handle a
// client was given can be signalled by the test. Calls may come from the streams' threads.
//
// Include "win/common/winsdk.h" first.
#ifdef _WIN32

#include "win/common/winsdk.h"

#include "win/common/platform.h"
#include "win/wasapi/wasapiendpoints.h"

#include "support/wincomfakes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zadtest::win {

// One scripted capture packet. The bytes may be left empty or short, because the capture client
// brings them to the full packet size when it hands the packet out.
struct FakeCapturePacket {
    UINT32 frames = 0;
    DWORD flags = 0;
    std::vector<std::uint8_t> bytes; // frames x the client's frame bytes
};

// What the clients of one endpoint answer.
struct FakeClientScript {
    // These fields through mixBits shape the answer of GetMixFormat only; Initialize does not
    // compare the format it is given with them.
    WORD channels = 2;
    DWORD rate = 48000;
    bool extensible = true;
    DWORD channelMask = 3;
    WORD mixBits = 32;         // float mix format
    HRESULT mixFormatResult = S_OK;
    // REFERENCE_TIME counts units of 100 ns, so 100000 is 10 ms and the minimum of 30000 is 3 ms.
    REFERENCE_TIME defaultPeriod = 100000;
    REFERENCE_TIME minimumPeriod = 30000;
    // IsFormatSupported's answer for (mode, format); null: S_OK.
    std::function<HRESULT(AUDCLNT_SHAREMODE, const WAVEFORMATEX&)> supports;
    std::deque<HRESULT> initializeResults; // in order, then S_OK
    UINT32 bufferFrames = 1024;          // GetBufferSize (also the aligned size after a refusal)
    std::deque<HRESULT> paddingResults;  // in order, then S_OK
    std::deque<UINT32> paddings;         // in order, then padding
    UINT32 padding = 0;
    HRESULT startResult = S_OK;
    HRESULT setEventResult = S_OK;
    HRESULT serviceResult = S_OK;       // GetService
    std::deque<HRESULT> serviceResults; // in order before serviceResult
    // Capture and render services of the endpoint draw from this same queue. Only failures are
    // returned from it; a success code is used up and the call goes on as usual.
    std::deque<HRESULT> getBufferResults; // the services' GetBuffer, in order, then S_OK
    std::deque<FakeCapturePacket> packets;
};

// Fake devices, clients and services keep references to this object, so it must neither move nor
// be destroyed while one of them can still use it. Changes to its script reach clients that
// already exist.
struct FakeEndpoint {
    // The tag is also the key of the per-endpoint maps in the state, so two endpoints with the
    // same tag would mix their events, rendered bytes and counts.
    std::string tag; // the log's name of it
    EDataFlow flow = eRender;
    std::wstring id;   // "{0.0.0.00000000}.{GUID}"
    std::wstring guid; // PKEY_AudioEndpoint_GUID as stored, "{...}"
    std::wstring name;
    std::wstring interfaceName;
    HRESULT itemResult = S_OK; // what the collection's Item answers for it
    HRESULT storeResult = S_OK;
    HRESULT activateResult = S_OK;
    FakeClientScript client;
};

// What the test sets up and what the fakes record, shared by the test's thread and the stream
// threads. The mutex guards the log, the counters, the maps and the result queues; Find and the
// enumerator walk the endpoints without it, so the vector must not change while they may run.
struct FakeWasapiState {
    std::vector<FakeEndpoint> endpoints;
    HRESULT createResult = S_OK;
    int liveObjects = 0;   // fake COM objects alive
    int activations = 0;
    // Counts successful Start calls. Stop does not lower it, so a client that is started, stopped
    // and started again adds two.
    int startedClients = 0;
    std::vector<std::string> log;
    // The handle is stored as given, without duplication, so it can be signalled only as long as
    // its owner keeps it open.
    std::map<std::string, HANDLE> events;            // per endpoint, the last event set
    // Output of successive clients on one endpoint is appended to the same vector; the formats are
    // not recorded here, so the test has to know the frame size.
    std::map<std::string, std::vector<std::uint8_t>> rendered; // per endpoint, what was released (not silent)
    std::map<std::string, UINT32> silentFrames;        // per endpoint, frames released as silence
    std::map<std::string, int> releasedClients;        // per endpoint, clients whose last reference went
    std::mutex mutex;

    // Returns the first endpoint with that tag, or null. The pointer goes stale when the vector
    // grows, so fetch it after the last endpoint was added.
    FakeEndpoint* Find(const std::string& tag)
    {
        for (auto& endpoint : endpoints)
            if (endpoint.tag == tag)
                return &endpoint;
        return nullptr;
    }
    // Takes the mutex itself, so a caller that already holds it would deadlock; such callers push
    // to the log member directly.
    void Log(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(line);
    }
    // Returns a copy, so the test can go through it while stream threads keep logging.
    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    // The logged calls that start with prefix.
    std::vector<std::string> Calls(const std::string& prefix)
    {
        // The match is on plain text, not on words: "Start speakers" also finds "Start speakers2".
        // A prefix longer than the line compares unequal and is skipped.
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& line : log)
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line);
        return out;
    }
};

inline FakeWasapiState& FakeWasapi()
{
    // A function-local static in an inline function is one object for the whole program, so test
    // files and the fakes they include share the same state.
    static FakeWasapiState state;
    return state;
}

// Converts character by character without any encoding, so it is meant for ASCII text such as
// GUIDs and plain names.
inline std::string FakeNarrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Takes the next scripted result, or the fallback once the queue is empty. With {E_FAIL} and the
// default fallback the first call gives E_FAIL and later ones S_OK. It does not lock; the callers
// here hold the state's mutex.
inline HRESULT PopResult(std::deque<HRESULT>& queue, HRESULT otherwise = S_OK)
{
    if (queue.empty())
        return otherwise;
    const HRESULT hr = queue.front();
    queue.pop_front();
    return hr;
}

// Counts itself among the live fake objects.
template <class Interface>
class FakeCounted : public FakeUnknown<Interface> {
public:
    // Locks the state's mutex, so a fake object has to be created with that mutex free. GetService
    // and Activate drop their lock first for this reason.
    explicit FakeCounted(const IID& iid) : FakeUnknown<Interface>(iid)
    {
        std::lock_guard<std::mutex> lock(FakeWasapi().mutex);
        ++FakeWasapi().liveObjects;
    }

protected:
    // Locks again, so the last reference to a fake must not be released by code that holds the
    // mutex.
    ~FakeCounted() override
    {
        std::lock_guard<std::mutex> lock(FakeWasapi().mutex);
        --FakeWasapi().liveObjects;
    }
};

// Hands out the endpoint's scripted packets one at a time. It refers to the endpoint and not to
// the audio client, and its frame size is fixed when GetService creates it.
class FakeCaptureClient : public FakeCounted<IAudioCaptureClient> {
public:
    FakeCaptureClient(FakeEndpoint& endpoint, UINT32 frameBytes)
        : FakeCounted(__uuidof(IAudioCaptureClient)), mEndpoint(endpoint), mFrameBytes(frameBytes)
    {
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override
    {
        FakeWasapiState& fake = FakeWasapi();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.log.push_back("CaptureGetBuffer " + mEndpoint.tag);
        // The scripted failure is taken before the packets are looked at, so a failing call leaves
        // the packet queued and the next call can still deliver it.
        const HRESULT hr = PopResult(mEndpoint.client.getBufferResults);
        if (FAILED(hr))
            return hr;
        auto& packets = mEndpoint.client.packets;
        if (packets.empty()) {
            *data = nullptr;
            *frames = 0;
            *flags = 0;
            // This is a success code, so FAILED does not catch it; the caller has to look at the
            // code or at the frame count of 0.
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        // The packet leaves the queue here and not in ReleaseBuffer, so GetNextPacketSize already
        // reports the following one while this one is held. The copy in mHeld keeps the returned
        // pointer valid until the next packet is taken.
        mHeld = packets.front();
        packets.pop_front();
        // Missing bytes become zeros and surplus ones are cut: 4 frames of 8 bytes always give 32
        // bytes, so the reader never runs past the data whatever the test supplied.
        mHeld.bytes.resize(std::size_t(mHeld.frames) * mFrameBytes);
        *data = mHeld.bytes.data();
        *frames = mHeld.frames;
        *flags = mHeld.flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override
    {
        // Only logged: the frame count has no effect on the queue, so releasing 0 frames does not
        // bring the packet back as a real client would.
        FakeWasapi().Log("CaptureReleaseBuffer " + mEndpoint.tag + " " + std::to_string(frames));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override
    {
        FakeWasapiState& fake = FakeWasapi();
        std::lock_guard<std::mutex> lock(fake.mutex);
        *frames = mEndpoint.client.packets.empty() ? 0 : mEndpoint.client.packets.front().frames;
        return S_OK;
    }

private:
    FakeEndpoint& mEndpoint;
    UINT32 mFrameBytes;
    FakeCapturePacket mHeld;
};

// Gives the stream a buffer of its own to write to and, on release, copies what was written into
// the state, where the test can compare it.
class FakeRenderClient : public FakeCounted<IAudioRenderClient> {
public:
    FakeRenderClient(FakeEndpoint& endpoint, UINT32 frameBytes)
        : FakeCounted(__uuidof(IAudioRenderClient)), mEndpoint(endpoint), mFrameBytes(frameBytes)
    {
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override
    {
        FakeWasapiState& fake = FakeWasapi();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.log.push_back("RenderGetBuffer " + mEndpoint.tag + " " + std::to_string(frames));
        const HRESULT hr = PopResult(mEndpoint.client.getBufferResults);
        if (FAILED(hr))
            return hr;
        // The buffer is filled with 0xEE so that bytes the stream fails to write show up in the
        // rendered data instead of passing for silence.
        mBuffer.assign(std::size_t(frames) * mFrameBytes, 0xEE);
        *data = mBuffer.data();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override
    {
        FakeWasapiState& fake = FakeWasapi();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.log.push_back("RenderReleaseBuffer " + mEndpoint.tag + " " + std::to_string(frames) + " " +
                           std::to_string(flags));
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
            // The buffer's content is ignored for a silent release, so only the frame count is
            // kept and nothing is added to the rendered bytes.
            fake.silentFrames[mEndpoint.tag] += frames;
        } else {
            auto& out = fake.rendered[mEndpoint.tag];
            // Releasing fewer frames than requested keeps only the front part: with 8-byte frames,
            // 480 requested and 100 released append 800 bytes. The minimum keeps the copy inside
            // the buffer when more is released than was requested.
            const std::size_t bytes = std::min(mBuffer.size(), std::size_t(frames) * mFrameBytes);
            out.insert(out.end(), mBuffer.begin(), mBuffer.begin() + std::ptrdiff_t(bytes));
        }
        return S_OK;
    }

private:
    FakeEndpoint& mEndpoint;
    UINT32 mFrameBytes;
    std::vector<std::uint8_t> mBuffer;
};

inline std::string ModeName(AUDCLNT_SHAREMODE mode) { return mode == AUDCLNT_SHAREMODE_SHARED ? "shared" : "exclusive"; }

// "16 48000 2 mask 3" of a format.
inline std::string FormatText(const WAVEFORMATEX& format)
{
    // A default mix format reads "32 48000 2 mask 3 float". The mask and the sample type are added
    // only for an extensible format, so a plain float format gives just the three numbers.
    std::string text = std::to_string(format.wBitsPerSample) + " " + std::to_string(format.nSamplesPerSec) + " " +
                       std::to_string(format.nChannels);
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The cast relies on the tag: a format marked extensible must really be a whole
        // WAVEFORMATEXTENSIBLE, since the fields behind the basic part are read.
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        text += " mask " + std::to_string(extensible.dwChannelMask);
        text += IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ? " float" : " pcm";
    }
    return text;
}

// Answers from the endpoint's script and logs most of its calls. It enforces no call order, but a
// service takes over the frame size known at that moment, so Initialize has to succeed before
// GetService for buffers to have a size.
class FakeAudioClient : public FakeCounted<IAudioClient> {
public:
    explicit FakeAudioClient(FakeEndpoint& endpoint) : FakeCounted(__uuidof(IAudioClient)), mEndpoint(endpoint) {}

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID) override
    {
        FakeWasapiState& fake = FakeWasapi();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.log.push_back("Initialize " + mEndpoint.tag + " " + ModeName(mode) + " " + std::to_string(flags) + " " +
                           std::to_string(duration) + " " + std::to_string(periodicity) + " " + FormatText(*format));
        // Scripting a refusal such as AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED makes the first attempt
        // fail; GetBufferSize then gives bufferFrames for the retry, which gets S_OK once the
        // queue is empty, even on a newly activated client.
        const HRESULT hr = PopResult(mEndpoint.client.initializeResults);
        if (hr == S_OK) {
            // The frame size comes from the format the caller passed and not from the script's mix
            // format: 16 bits with 2 channels give 4 bytes. After a refusal it keeps its former
            // value, 0 on a new client.
            mFrameBytes = format->nBlockAlign;
            mInitialized = true;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override
    {
        FakeWasapi().Log("GetBufferSize " + mEndpoint.tag);
        *frames = mEndpoint.client.bufferFrames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override
    {
        *latency = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* padding) override
    {
        FakeWasapiState& fake = FakeWasapi();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.log.push_back("GetCurrentPadding " + mEndpoint.tag);
        const HRESULT hr = PopResult(mEndpoint.client.paddingResults);
        // A padding value is used up even when the result is a failure, so the two queues advance
        // together: results {E_FAIL} with paddings {256, 0} give E_FAIL with 256, then S_OK with
        // 0.
        auto& paddings = mEndpoint.client.paddings;
        *padding = paddings.empty() ? mEndpoint.client.padding : paddings.front();
        if (!paddings.empty())
            paddings.pop_front();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override
    {
        FakeWasapi().Log("IsFormatSupported " + mEndpoint.tag + " " + ModeName(mode) + " " + FormatText(*format) +
                         (closest ? " closest" : ""));
        if (closest)
            *closest = nullptr;
        // The callback runs after Log has released the mutex, so it may log or use the state
        // itself. It can be called on a stream's thread.
        return mEndpoint.client.supports ? mEndpoint.client.supports(mode, *format) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** out) override
    {
        const FakeClientScript& script = mEndpoint.client;
        if (FAILED(script.mixFormatResult)) {
            *out = nullptr;
            return script.mixFormatResult;
        }
        // The caller owns the block and frees it with CoTaskMemFree. The full extensible size is
        // allocated even for a plain format, because the fields of the extended part are written
        // below in both cases.
        auto* format = static_cast<WAVEFORMATEXTENSIBLE*>(::CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        std::memset(format, 0, sizeof(*format));
        format->Format.wFormatTag = script.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT;
        format->Format.nChannels = script.channels;
        format->Format.nSamplesPerSec = script.rate;
        format->Format.wBitsPerSample = script.mixBits;
        // With the defaults, 2 channels of 32 bits give 2 * 32 / 8 = 8 bytes per frame and 8 *
        // 48000 = 384000 bytes per second.
        format->Format.nBlockAlign = WORD(script.channels * script.mixBits / 8);
        format->Format.nAvgBytesPerSec = format->Format.nBlockAlign * script.rate;
        // 22 is the size of the extended part, 40 bytes less the 18 of WAVEFORMATEX; 0 tells
        // readers that nothing follows the basic format.
        format->Format.cbSize = script.extensible ? 22 : 0;
        format->Samples.wValidBitsPerSample = script.mixBits;
        format->dwChannelMask = script.channelMask;
        format->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        *out = &format->Format;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override
    {
        if (defaultPeriod)
            *defaultPeriod = mEndpoint.client.defaultPeriod;
        if (minimumPeriod)
            *minimumPeriod = mEndpoint.client.minimumPeriod;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        FakeWasapiState& fake = FakeWasapi();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.log.push_back("Start " + mEndpoint.tag);
        if (SUCCEEDED(mEndpoint.client.startResult))
            ++fake.startedClients;
        return mEndpoint.client.startResult;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        FakeWasapi().Log("Stop " + mEndpoint.tag);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override
    {
        FakeWasapiState& fake = FakeWasapi();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.log.push_back("SetEventHandle " + mEndpoint.tag);
        // Recorded before the scripted result is returned, so the test sees the handle even when
        // the call reports a failure.
        fake.events[mEndpoint.tag] = event;
        return mEndpoint.client.setEventResult;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override
    {
        FakeWasapiState& fake = FakeWasapi();
        std::unique_lock<std::mutex> lock(fake.mutex);
        fake.log.push_back("GetService " + mEndpoint.tag);
        *out = nullptr;
        // The queue comes first and serviceResult is the lasting answer after it, so a test can
        // fail one request and let later ones pass, or fail them without end.
        const HRESULT hr = PopResult(mEndpoint.client.serviceResults, mEndpoint.client.serviceResult);
        if (FAILED(hr))
            return hr;
        // The service's constructor locks the same mutex to count itself, so holding it any longer
        // would deadlock.
        lock.unlock();
        if (IsEqualIID(iid, __uuidof(IAudioCaptureClient)))
            *out = static_cast<IAudioCaptureClient*>(new FakeCaptureClient(mEndpoint, mFrameBytes));
        else if (IsEqualIID(iid, __uuidof(IAudioRenderClient)))
            *out = static_cast<IAudioRenderClient*>(new FakeRenderClient(mEndpoint, mFrameBytes));
        else
            return E_NOINTERFACE;
        return S_OK;
    }

protected:
    ~FakeAudioClient() override
    {
        std::lock_guard<std::mutex> lock(FakeWasapi().mutex);
        // This lock ends with the destructor's body, before the base destructor takes the mutex
        // again to lower the live count.
        ++FakeWasapi().releasedClients[mEndpoint.tag];
    }

private:
    FakeEndpoint& mEndpoint;
    UINT32 mFrameBytes = 0;
    bool mInitialized = false;
};

// Knows three keys: the endpoint's GUID, its friendly name and the name of its interface.
class FakePropertyStore : public FakeCounted<IPropertyStore> {
public:
    explicit FakePropertyStore(FakeEndpoint& endpoint) : FakeCounted(IID_IPropertyStore), mEndpoint(endpoint) {}

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override
    {
        *count = 3;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override
    {
        ::PropVariantInit(value);
        const std::wstring* text = nullptr;
        if (IsEqualPropertyKey(key, PKEY_AudioEndpoint_GUID))
            text = &mEndpoint.guid;
        else if (IsEqualPropertyKey(key, PKEY_Device_FriendlyName))
            text = &mEndpoint.name;
        else if (IsEqualPropertyKey(key, PKEY_DeviceInterface_FriendlyName))
            text = &mEndpoint.interfaceName;
        // An unknown key succeeds with an empty variant, as a real store does for a property that
        // is not set, so the caller has to check the type.
        if (!text)
            return S_OK; // VT_EMPTY
        // The terminator is included: a GUID text of 38 characters needs 39 * 2 = 78 bytes. The
        // string belongs to the variant, and PropVariantClear frees it.
        const std::size_t bytes = (text->size() + 1) * sizeof(wchar_t);
        value->vt = VT_LPWSTR;
        value->pwszVal = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
        std::memcpy(value->pwszVal, text->c_str(), bytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }

private:
    FakeEndpoint& mEndpoint;
};

// The three failure points of an endpoint are separate: itemResult is answered by the collection,
// storeResult and activateResult here, so a test can break one step and leave the others working.
class FakeMMDevice : public FakeCounted<IMMDevice> {
public:
    explicit FakeMMDevice(FakeEndpoint& endpoint) : FakeCounted(__uuidof(IMMDevice)), mEndpoint(endpoint) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT*, void** out) override
    {
        FakeWasapiState& fake = FakeWasapi();
        {
            // The inner block ends the lock before the client is created, whose constructor needs
            // the mutex. Attempts that fail below are logged and counted as activations too.
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.log.push_back("Activate " + mEndpoint.tag + " " + std::to_string(context));
            ++fake.activations;
        }
        *out = nullptr;
        if (FAILED(mEndpoint.activateResult))
            return mEndpoint.activateResult;
        if (!IsEqualIID(iid, __uuidof(IAudioClient)))
            return E_NOINTERFACE;
        *out = static_cast<IAudioClient*>(new FakeAudioClient(mEndpoint));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** out) override
    {
        *out = nullptr;
        if (FAILED(mEndpoint.storeResult))
            return mEndpoint.storeResult;
        *out = new FakePropertyStore(mEndpoint);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override
    {
        const std::size_t bytes = (mEndpoint.id.size() + 1) * sizeof(wchar_t);
        *id = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
        std::memcpy(*id, mEndpoint.id.c_str(), bytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override
    {
        *state = DEVICE_STATE_ACTIVE;
        return S_OK;
    }

private:
    FakeEndpoint& mEndpoint;
};

// A fixed list of endpoint pointers taken at enumeration. An endpoint whose itemResult fails still
// counts in GetCount, so callers meet a failing index in the middle of the list and have to go on
// past it.
class FakeCollection : public FakeCounted<IMMDeviceCollection> {
public:
    explicit FakeCollection(std::vector<FakeEndpoint*> endpoints)
        : FakeCounted(__uuidof(IMMDeviceCollection)), mEndpoints(std::move(endpoints))
    {
    }
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override
    {
        *count = UINT(mEndpoints.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override
    {
        *out = nullptr;
        if (index >= mEndpoints.size())
            return E_INVALIDARG;
        if (FAILED(mEndpoints[index]->itemResult))
            return mEndpoints[index]->itemResult;
        *out = new FakeMMDevice(*mEndpoints[index]);
        return S_OK;
    }

private:
    std::vector<FakeEndpoint*> mEndpoints;
};

class FakeEnumerator : public FakeCounted<IMMDeviceEnumerator> {
public:
    FakeEnumerator() : FakeCounted(__uuidof(IMMDeviceEnumerator)) {}

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD, IMMDeviceCollection** out) override
    {
        std::vector<FakeEndpoint*> endpoints;
        // Endpoints come in the order the test added them. The state mask is ignored, since the
        // fake devices report themselves as active.
        for (auto& endpoint : FakeWasapi().endpoints)
            if (flow == eAll || endpoint.flow == flow)
                endpoints.push_back(&endpoint);
        *out = new FakeCollection(std::move(endpoints));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** out) override
    {
        *out = nullptr;
        // The default is the first endpoint of that flow whatever the role, so the order of adding
        // decides it. Its itemResult is not consulted, as no collection is involved.
        for (auto& endpoint : FakeWasapi().endpoints)
            if (endpoint.flow == flow) {
                *out = new FakeMMDevice(endpoint);
                return S_OK;
            }
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice** out) override
    {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override { return S_OK; }
};

// Has the signature of the platform table's entry. On a scripted failure it returns without
// writing to out, so the caller must not rely on the pointer then.
inline HRESULT CreateFakeEnumerator(DWORD classContext, IMMDeviceEnumerator** out)
{
    FakeWasapi().Log("CreateEnumerator " + std::to_string(classContext));
    if (FAILED(FakeWasapi().createResult))
        return FakeWasapi().createResult;
    *out = new FakeEnumerator();
    return S_OK;
}

// An endpoint of the fake with a GUID made from its number: {5A17F0nn-0000-4000-8000-0000000000nn}.
inline FakeEndpoint MakeFakeEndpoint(const std::string& tag, EDataFlow flow, int number, WORD channels = 2,
                                     DWORD rate = 48000)
{
    wchar_t guid[64];
    // The number is written as two hex digits, so 10 ends in 0A. Keep it between 0 and 255, as a
    // larger one would lengthen the GUID, and give each endpoint its own number, since its UID is
    // derived from this text.
    std::swprintf(guid, 64, L"{5A17F0%02X-0000-4000-8000-0000000000%02X}", number, number);
    FakeEndpoint endpoint;
    endpoint.tag = tag;
    endpoint.flow = flow;
    endpoint.guid = guid;
    endpoint.id = std::wstring(flow == eCapture ? L"{0.0.1.00000000}." : L"{0.0.0.00000000}.") + guid;
    endpoint.name = std::wstring(tag.begin(), tag.end());
    endpoint.interfaceName = L"Fake Card";
    endpoint.client.channels = channels;
    endpoint.client.rate = rate;
    // One bit per channel from the lowest up: 2 channels give 3 and 6 give 63. The case for 32 and
    // more avoids shifting a 32-bit value by its full width, which is undefined.
    endpoint.client.channelMask = channels >= 32 ? 0xFFFFFFFFu : (DWORD(1) << channels) - 1;
    return endpoint;
}

// The endpoint as the WASAPI class lists it: its UID, name, rate and channels in its direction.
inline zunaudiodevice::WasapiDeviceRecord FakeEndpointRecord(const FakeEndpoint& fake)
{
    zunaudiodevice::WasapiDeviceRecord record;
    // The UID comes from the stored GUID and not from the longer endpoint id, so changing only the
    // id of a fake leaves the expected record as it is.
    record.deviceUID = zunaudiodevice::WasapiEndpointUID(zuncore::utility::UTF8to16(FakeNarrow(fake.guid)));
    record.name = zuncore::utility::UTF8to16(FakeNarrow(fake.name));
    (fake.flow == eCapture ? record.numberOfInputChannels : record.numberOfOutputChannels) = fake.client.channels;
    record.sampleRate = float(fake.client.rate);
    return record;
}

// While it lives the library's enumerators are fakes over FakeWasapi() (reset when it starts), and
// the remote-session and wait entries of the platform table are the test's to set.
class FakeEndpointsScope {
public:
    FakeEndpointsScope()
    {
        // The reset takes no lock and empties the vector the fakes refer to, so objects and stream
        // threads of an earlier test must be gone by now. liveObjects is left alone, because an
        // object still alive would later lower a zeroed count below 0.
        FakeWasapi().endpoints.clear();
        FakeWasapi().createResult = S_OK;
        FakeWasapi().activations = 0;
        FakeWasapi().startedClients = 0;
        FakeWasapi().log.clear();
        FakeWasapi().events.clear();
        FakeWasapi().rendered.clear();
        FakeWasapi().silentFrames.clear();
        FakeWasapi().releasedClients.clear();
        mPlatform->CreateMMDeviceEnumerator = &CreateFakeEnumerator;
        // Remote sessions are off by default, so results do not depend on how the machine running
        // the tests is logged in to.
        mPlatform->IsRemoteSession = [] { return false; };
    }
    FakeEndpointsScope(const FakeEndpointsScope&) = delete;
    FakeEndpointsScope& operator=(const FakeEndpointsScope&) = delete;
    zunaudiodevice::win::WindowsPlatform* operator->() const { return mPlatform.operator->(); }

private:
    // Constructed before the constructor's body runs, so the entries set there go into the
    // override. Through the arrow operator a test replaces further entries for the scope's
    // lifetime.
    zunaudiodevice::win::PlatformOverride mPlatform;
};

} // namespace zadtest::win

#endif // _WIN32
