#pragma once
// A scripted wave API for the tests, behind _WIN32: FakeWaveScope puts FakeWaveApi into the
// library's wave API table (win/common/waveapi.h) and puts the real calls back when it goes.
//
// The fake has devices of each direction (caps, the formats they open, function instance ID and
// interface path; an open of WAVE_MAPPER opens the first), answers in order per call where a test
// scripted them, and logs every call with its device id or handle, format, flags, callback,
// instance and header. Headers are handled as a driver does: prepare sets WHDR_PREPARED, a write or
// add clears WHDR_DONE and sets WHDR_INQUEUE; nothing completes by itself (a test sets WHDR_DONE
// where it wants a buffer back, or calls the callback). Pauses are logged, not waited for. Calls
// may come from any thread (a stream's callback thread).
//
// Include "win/common/winsdk.h" first.
#ifdef _WIN32

#include "win/common/winsdk.h"

#include "win/common/waveapi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zadtest::win {

struct FakeWaveDevice {
    std::wstring name = L"Fake Wave";
    WORD channels = 2;
    DWORD formats = 0xFFFFF; // the caps' dwFormats
    // The answer of an open (or format query) of this format; null: every format opens.
    std::function<MMRESULT(const WAVEFORMATEX&)> accepts;
    std::wstring functionInstanceId; // empty: the driver answers none
    std::wstring interfacePath = L"\\\\?\\fake#wave";
    // DRV_QUERYDEVICEINTERFACESIZE's answer in bytes; 0: the path's with its terminator.
    ULONG reportedInterfaceBytes = 0;
    // DRV_QUERYDEVICEINTERFACE fills the whole buffer with the path repeated, no terminator.
    bool interfaceUnterminated = false;
};

struct WaveCall {
    std::string name;          // "waveOutOpen", ..., "Pause"
    UINT_PTR target = 0;       // the device id (opens, caps, messages) or the handle
    WAVEFORMATEXTENSIBLE format = {}; // opens: the record passed (as far as its cbSize reaches)
    DWORD flags = 0;           // opens: the open flags; Pause: the milliseconds
    DWORD_PTR callback = 0;    // opens
    DWORD_PTR instance = 0;    // opens
    WAVEHDR* header = nullptr; // header calls
    UINT message = 0;          // messages
};

class FakeWaveApi {
public:
    std::vector<FakeWaveDevice> inputs;
    std::vector<FakeWaveDevice> outputs;
    DWORD preferredInput = 0;
    DWORD preferredOutput = 0;
    MMRESULT preferredResult = MMSYSERR_NOERROR;

    // The next answers of a call by name ("waveInClose"), used in order; then the call's own.
    void Script(const std::string& call, std::vector<MMRESULT> results)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto& queue = mScript[call];
        queue.insert(queue.end(), results.begin(), results.end());
    }

    std::vector<WaveCall> Calls() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    // The calls of that name, in order.
    std::vector<WaveCall> Calls(const std::string& name) const
    {
        std::vector<WaveCall> out;
        for (const WaveCall& call : Calls())
            if (call.name == name)
                out.push_back(call);
        return out;
    }
    // The names of the calls, in order, without those of the given names.
    std::vector<std::string> Names(const std::vector<std::string>& without = {}) const
    {
        std::vector<std::string> out;
        for (const WaveCall& call : Calls()) {
            bool skip = false;
            for (const auto& name : without)
                skip = skip || call.name == name;
            if (!skip)
                out.push_back(call.name);
        }
        return out;
    }
    void ClearCalls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }

    // --- the calls -------------------------------------------------------------------------------

    UINT GetNumDevs(bool input)
    {
        Log({input ? "waveInGetNumDevs" : "waveOutGetNumDevs"});
        return UINT(Devices(input).size());
    }

    template <class Caps>
    MMRESULT GetDevCaps(bool input, UINT_PTR id, Caps* caps, UINT size)
    {
        Log({input ? "waveInGetDevCapsW" : "waveOutGetDevCapsW", id});
        MMRESULT scripted;
        if (Scripted(input ? "waveInGetDevCapsW" : "waveOutGetDevCapsW", scripted))
            return scripted;
        const FakeWaveDevice* device = Device(input, id);
        if (!device)
            return MMSYSERR_BADDEVICEID;
        if (!caps || size < sizeof(Caps))
            return MMSYSERR_INVALPARAM;
        std::memset(caps, 0, sizeof(Caps));
        caps->wMid = 255;
        caps->wPid = 255;
        wcsncpy(caps->szPname, device->name.c_str(), MAXPNAMELEN - 1);
        caps->dwFormats = device->formats;
        caps->wChannels = device->channels;
        return MMSYSERR_NOERROR;
    }

    MMRESULT Message(bool input, UINT_PTR id, UINT message, DWORD_PTR first, DWORD_PTR second)
    {
        WaveCall call{input ? "waveInMessage" : "waveOutMessage", id};
        call.message = message;
        Log(call);
        if (message == DRVM_MAPPER_PREFERRED_GET) {
            if (id != WAVE_MAPPER)
                return MMSYSERR_NOTSUPPORTED;
            if (preferredResult == MMSYSERR_NOERROR) {
                *reinterpret_cast<DWORD*>(first) = input ? preferredInput : preferredOutput;
                *reinterpret_cast<DWORD*>(second) = 0;
            }
            return preferredResult;
        }
        const FakeWaveDevice* device = Device(input, id);
        if (!device)
            return MMSYSERR_BADDEVICEID;
        switch (message) {
        case DRV_QUERYFUNCTIONINSTANCEIDSIZE:
            if (device->functionInstanceId.empty())
                return MMSYSERR_NOTSUPPORTED;
            *reinterpret_cast<ULONG*>(first) = ULONG((device->functionInstanceId.size() + 1) * sizeof(wchar_t));
            return MMSYSERR_NOERROR;
        case DRV_QUERYFUNCTIONINSTANCEID:
            return CopyText(device->functionInstanceId, first, ULONG(second), false);
        case DRV_QUERYDEVICEINTERFACESIZE:
            *reinterpret_cast<ULONG*>(first) = device->reportedInterfaceBytes
                                                   ? device->reportedInterfaceBytes
                                                   : ULONG((device->interfacePath.size() + 1) * sizeof(wchar_t));
            return MMSYSERR_NOERROR;
        case DRV_QUERYDEVICEINTERFACE:
            return CopyText(device->interfacePath, first, ULONG(second), device->interfaceUnterminated);
        default: return MMSYSERR_NOTSUPPORTED;
        }
    }

    template <class Handle>
    MMRESULT Open(bool input, Handle* handle, UINT id, const WAVEFORMATEX* format, DWORD_PTR callback,
                  DWORD_PTR instance, DWORD flags)
    {
        WaveCall call{input ? "waveInOpen" : "waveOutOpen", id};
        if (format)
            std::memcpy(&call.format, format,
                        std::min<std::size_t>(sizeof(WAVEFORMATEXTENSIBLE),
                                              format->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                                            : sizeof(WAVEFORMATEX)));
        call.flags = flags;
        call.callback = callback;
        call.instance = instance;
        Log(call);
        MMRESULT result;
        if (!Scripted(call.name, result)) {
            // WAVE_MAPPER opens the first device.
            const FakeWaveDevice* device = Device(input, id == WAVE_MAPPER ? 0 : id);
            result = !device ? MMRESULT(MMSYSERR_BADDEVICEID)
                             : (device->accepts && format ? device->accepts(*format) : MMRESULT(MMSYSERR_NOERROR));
        }
        if (result == MMSYSERR_NOERROR && !(flags & WAVE_FORMAT_QUERY) && handle) {
            std::lock_guard<std::mutex> lock(mMutex);
            *handle = reinterpret_cast<Handle>(UINT_PTR(0x5A0000 + ++mOpens));
        }
        return result;
    }

    MMRESULT HandleCall(const char* name, UINT_PTR handle, WAVEHDR* header = nullptr)
    {
        WaveCall call{name, handle};
        call.header = header;
        Log(call);
        MMRESULT result;
        if (Scripted(name, result))
            return result;
        if (!header)
            return MMSYSERR_NOERROR;
        const std::string n = name;
        DWORD& flags = header->dwFlags;
        if (n == "waveInPrepareHeader" || n == "waveOutPrepareHeader")
            flags |= WHDR_PREPARED;
        else if (n == "waveInUnprepareHeader" || n == "waveOutUnprepareHeader")
            flags &= ~DWORD(WHDR_PREPARED);
        else if (n == "waveInAddBuffer" || n == "waveOutWrite")
            flags = (flags & ~DWORD(WHDR_DONE)) | WHDR_INQUEUE;
        return MMSYSERR_NOERROR;
    }

    void Pause(DWORD milliseconds)
    {
        WaveCall call{"Pause"};
        call.flags = milliseconds;
        Log(call);
    }

private:
    const std::vector<FakeWaveDevice>& Devices(bool input) const { return input ? inputs : outputs; }
    const FakeWaveDevice* Device(bool input, UINT_PTR id) const
    {
        const auto& devices = Devices(input);
        return id < devices.size() ? &devices[id] : nullptr;
    }
    void Log(const WaveCall& call)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(call);
    }
    bool Scripted(const std::string& name, MMRESULT& result)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mScript.find(name);
        if (found == mScript.end() || found->second.empty())
            return false;
        result = found->second.front();
        found->second.pop_front();
        return true;
    }
    static MMRESULT CopyText(const std::wstring& text, DWORD_PTR buffer, ULONG bytes, bool unterminated)
    {
        auto* out = reinterpret_cast<wchar_t*>(buffer);
        const std::size_t room = bytes / sizeof(wchar_t);
        if (!out || room == 0)
            return MMSYSERR_INVALPARAM;
        if (unterminated) {
            for (std::size_t i = 0; i < room; ++i)
                out[i] = text.empty() ? L'X' : text[i % text.size()];
            return MMSYSERR_NOERROR;
        }
        if (room < text.size() + 1)
            return MMSYSERR_MOREDATA;
        std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        return MMSYSERR_NOERROR;
    }

    mutable std::mutex mMutex;
    std::map<std::string, std::deque<MMRESULT>> mScript;
    std::vector<WaveCall> mCalls;
    UINT mOpens = 0;
};

inline FakeWaveApi*& CurrentFakeWaveApi()
{
    static FakeWaveApi* fake = nullptr;
    return fake;
}

namespace wavethunks {
inline FakeWaveApi& F() { return *CurrentFakeWaveApi(); }
inline UINT InGetNumDevs() { return F().GetNumDevs(true); }
inline MMRESULT InGetDevCaps(UINT_PTR id, LPWAVEINCAPSW caps, UINT size) { return F().GetDevCaps(true, id, caps, size); }
inline MMRESULT InMessage(HWAVEIN d, UINT m, DWORD_PTR a, DWORD_PTR b) { return F().Message(true, UINT_PTR(d), m, a, b); }
inline MMRESULT InOpen(LPHWAVEIN h, UINT id, LPCWAVEFORMATEX f, DWORD_PTR cb, DWORD_PTR instance, DWORD flags)
{
    return F().Open(true, h, id, f, cb, instance, flags);
}
inline MMRESULT InClose(HWAVEIN h) { return F().HandleCall("waveInClose", UINT_PTR(h)); }
inline MMRESULT InPrepare(HWAVEIN h, LPWAVEHDR w, UINT) { return F().HandleCall("waveInPrepareHeader", UINT_PTR(h), w); }
inline MMRESULT InUnprepare(HWAVEIN h, LPWAVEHDR w, UINT) { return F().HandleCall("waveInUnprepareHeader", UINT_PTR(h), w); }
inline MMRESULT InAddBuffer(HWAVEIN h, LPWAVEHDR w, UINT) { return F().HandleCall("waveInAddBuffer", UINT_PTR(h), w); }
inline MMRESULT InStart(HWAVEIN h) { return F().HandleCall("waveInStart", UINT_PTR(h)); }
inline MMRESULT InStop(HWAVEIN h) { return F().HandleCall("waveInStop", UINT_PTR(h)); }
inline MMRESULT InReset(HWAVEIN h) { return F().HandleCall("waveInReset", UINT_PTR(h)); }
inline UINT OutGetNumDevs() { return F().GetNumDevs(false); }
inline MMRESULT OutGetDevCaps(UINT_PTR id, LPWAVEOUTCAPSW caps, UINT size) { return F().GetDevCaps(false, id, caps, size); }
inline MMRESULT OutMessage(HWAVEOUT d, UINT m, DWORD_PTR a, DWORD_PTR b) { return F().Message(false, UINT_PTR(d), m, a, b); }
inline MMRESULT OutOpen(LPHWAVEOUT h, UINT id, LPCWAVEFORMATEX f, DWORD_PTR cb, DWORD_PTR instance, DWORD flags)
{
    return F().Open(false, h, id, f, cb, instance, flags);
}
inline MMRESULT OutClose(HWAVEOUT h) { return F().HandleCall("waveOutClose", UINT_PTR(h)); }
inline MMRESULT OutPrepare(HWAVEOUT h, LPWAVEHDR w, UINT) { return F().HandleCall("waveOutPrepareHeader", UINT_PTR(h), w); }
inline MMRESULT OutUnprepare(HWAVEOUT h, LPWAVEHDR w, UINT) { return F().HandleCall("waveOutUnprepareHeader", UINT_PTR(h), w); }
inline MMRESULT OutWrite(HWAVEOUT h, LPWAVEHDR w, UINT) { return F().HandleCall("waveOutWrite", UINT_PTR(h), w); }
inline MMRESULT OutPause(HWAVEOUT h) { return F().HandleCall("waveOutPause", UINT_PTR(h)); }
inline MMRESULT OutRestart(HWAVEOUT h) { return F().HandleCall("waveOutRestart", UINT_PTR(h)); }
inline MMRESULT OutReset(HWAVEOUT h) { return F().HandleCall("waveOutReset", UINT_PTR(h)); }
inline void Pause(DWORD ms) { F().Pause(ms); }
} // namespace wavethunks

// While it lives, the library's wave API is the fake (one scope at a time).
class FakeWaveScope {
public:
    FakeWaveScope()
    {
        CurrentFakeWaveApi() = &mFake;
        using namespace wavethunks;
        *mTable.operator->() = zunaudiodevice::win::WaveApi{
            &InGetNumDevs, &InGetDevCaps,  &InMessage,   &InOpen,        &InClose,     &InPrepare,
            &InUnprepare,  &InAddBuffer,   &InStart,     &InStop,        &InReset,     &OutGetNumDevs,
            &OutGetDevCaps, &OutMessage,   &OutOpen,     &OutClose,      &OutPrepare,  &OutUnprepare,
            &OutWrite,     &OutPause,      &OutRestart,  &OutReset,      &wavethunks::Pause,
        };
    }
    // The table is put back (mTable goes first) before the fake goes.
    ~FakeWaveScope() = default;
    FakeWaveScope(const FakeWaveScope&) = delete;
    FakeWaveScope& operator=(const FakeWaveScope&) = delete;

    FakeWaveApi& operator*() { return mFake; }
    FakeWaveApi* operator->() { return &mFake; }

private:
    FakeWaveApi mFake;
    zunaudiodevice::win::WaveApiOverride mTable;
};

} // namespace zadtest::win

#endif // _WIN32
