/*
 * Changes entries of the library's platform table for the life of a scope, so that its COM calls
 * land in objects a test can steer and inspect. An enumerator made for the library wraps a real
 * one, and a client registered through it is replaced by a CountingClient that records each call
 * and passes it on. DirectSound calls run from the function table through class factory and
 * property set to the device lists in FakeDirectSound(). Each half keeps its state in a
 * function-local static that its scope resets on construction, so settings are made after the
 * scope exists and before the library's first use.
 */
#pragma once
// Windows seams for the tests, behind _WIN32 (tests/support also builds natively and for fuzzing):
//
// - EnumeratorSpy: the platform table's device enumerator becomes the system's, wrapped. The wrap
//   registers a counting stand-in of each notification client with the system (it forwards every
//   call), so a test sees what the system called and on which thread, and keeps the client the
//   library registered, so a test can call it as the system would.
// - FakeDirectSound: DirectSound as a table of devices: enumeration, the private property set with
//   its description records, DirectSoundCreate with GetCaps, each answer settable.
//
// Include "win/common/winsdk.h" before this header (and before the library fixture).
#ifdef _WIN32

#include "win/common/winsdk.h"

#include "win/common/directsoundhelper.h"
#include "win/common/endpointnotifications.h"
#include "win/common/platform.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zadtest::win {

// IUnknown for a fake of one interface (iid).
template <class Interface>
class FakeUnknown : public Interface {
public:
    // iid has to be the ID of Interface itself, because QueryInterface answers it with a pointer
    // cast to Interface.
    explicit FakeUnknown(const IID& iid) : mIid(iid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        // Both IDs give the same pointer, as COM identity needs. The caller gets its own reference
        // and must release it.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, mIid)) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++mCount; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is kept in a local because mCount no longer exists after the delete. As
        // the decrement is atomic, just one thread can see 0.
        const ULONG count = --mCount;
        if (count == 0)
            delete this;
        return count;
    }

protected:
    // Virtual because Release deletes through this base: the derived destructor must run too, such
    // as the one in SpyEnumerator that releases the real enumerator.
    virtual ~FakeUnknown() = default;

private:
    const IID mIid;
    // Starts at 1, so a new object already carries its creator's reference and can be handed out
    // without an AddRef.
    std::atomic<ULONG> mCount{1};
};

// --- the device enumerator spy ---------------------------------------------------------------------

// Forwards the system's calls to the library's client and counts them.
class CountingClient : public FakeUnknown<IMMNotificationClient> {
public:
    explicit CountingClient(IMMNotificationClient* target)
        : FakeUnknown(__uuidof(IMMNotificationClient)), mTarget(target)
    {
    }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override
    {
        // Counted before forwarding, as in the other handlers, so by the time the client reacts
        // the count already includes the call. The client's own result goes back to the system.
        Count();
        return mTarget->OnDeviceStateChanged(id, state);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override
    {
        Count();
        return mTarget->OnDeviceAdded(id);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override
    {
        Count();
        return mTarget->OnDeviceRemoved(id);
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override
    {
        {
            // The lock ends before the client is called; otherwise a client that led back to
            // Defaults() on this thread would wait for itself. A null id, meaning that there is no
            // default device, is stored as an empty string.
            std::lock_guard<std::mutex> lock(mMutex);
            mDefaults.push_back({flow, role, id ? std::wstring(id) : std::wstring()});
        }
        Count();
        return mTarget->OnDefaultDeviceChanged(flow, role, id);
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override
    {
        Count();
        return mTarget->OnPropertyValueChanged(id, key);
    }

    // Calls made by the system, and whether any came on the thread that registered.
    std::atomic<int> calls{0};
    std::atomic<bool> onRegisteringThread{false};

    struct DefaultCall {
        EDataFlow flow;
        ERole role;
        std::wstring id;
    };
    // The OnDefaultDeviceChanged calls of one flow, in order.
    std::vector<DefaultCall> Defaults(EDataFlow flow) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<DefaultCall> out;
        for (const auto& call : mDefaults)
            if (call.flow == flow)
                out.push_back(call);
        return out;
    }

private:
    void Count()
    {
        // The flag is set before the count goes up, so a test that waits for calls to change and
        // then reads the flag sees the value belonging to that call. Once true, it stays true.
        if (::GetCurrentThreadId() == mRegisteringThread)
            onRegisteringThread = true;
        ++calls;
    }

    // Borrowed without an AddRef: the client must live for as long as the system can call this
    // proxy.
    IMMNotificationClient* mTarget;
    // Taken at construction, which happens inside RegisterEndpointNotificationCallback and
    // therefore on the registering thread.
    DWORD mRegisteringThread = ::GetCurrentThreadId();
    mutable std::mutex mMutex;
    std::vector<DefaultCall> mDefaults;
};

struct EnumeratorSpyState {
    HRESULT createResult = S_OK;      // a failure makes CreateMMDeviceEnumerator answer it
    int created = 0;                  // enumerators handed out
    int registrations = 0;
    int unregistrations = 0;
    IMMNotificationClient* client = nullptr;         // the last client the library registered
    // Kept after unregistration so that its counts can still be read. The next successful
    // registration or a scope's reset replaces it.
    zunaudiodevice::win::ComPtr<CountingClient> proxy; // what the system calls for it
};

inline EnumeratorSpyState& EnumeratorSpy()
{
    static EnumeratorSpyState state;
    return state;
}

class SpyEnumerator : public FakeUnknown<IMMDeviceEnumerator> {
public:
    // Takes over the caller's reference to real without an AddRef; the destructor gives it back.
    explicit SpyEnumerator(IMMDeviceEnumerator* real) : FakeUnknown(__uuidof(IMMDeviceEnumerator)), mReal(real) {}

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override
    {
        return mReal->EnumAudioEndpoints(flow, mask, out);
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override
    {
        return mReal->GetDefaultAudioEndpoint(flow, role, out);
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override { return mReal->GetDevice(id, out); }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        if (!client)
            return E_POINTER;
        EnumeratorSpyState& spy = EnumeratorSpy();
        // The proxy is bound to client before the system learns of it, so a notification arriving
        // during registration is already forwarded.
        auto proxy = zunaudiodevice::win::ComPtr<CountingClient>::Adopt(new CountingClient(client));
        const HRESULT hr = mReal->RegisterEndpointNotificationCallback(proxy.Get());
        // A failed registration leaves the previous client and proxy in place, and the new proxy
        // goes with the local pointer.
        if (SUCCEEDED(hr)) {
            ++spy.registrations;
            spy.client = client;
            spy.proxy = proxy;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        EnumeratorSpyState& spy = EnumeratorSpy();
        // Only the latest registered client is known. A null, a different client or a second
        // unregistration gets E_INVALIDARG and is not counted.
        if (!client || client != spy.client || !spy.proxy)
            return E_INVALIDARG;
        // The system was given the proxy, so it has to be named here; the system does not know the
        // library's own pointer.
        const HRESULT hr = mReal->UnregisterEndpointNotificationCallback(spy.proxy.Get());
        ++spy.unregistrations;
        spy.client = nullptr;
        return hr;
    }

private:
    ~SpyEnumerator() override { mReal->Release(); }

    IMMDeviceEnumerator* mReal;
};

inline HRESULT CreateSpyEnumerator(DWORD classContext, IMMDeviceEnumerator** out)
{
    EnumeratorSpyState& spy = EnumeratorSpy();
    // Answered before a real enumerator is made: created does not change and *out is not written.
    if (FAILED(spy.createResult))
        return spy.createResult;
    IMMDeviceEnumerator* real = nullptr;
    // Asks SystemPlatform() instead of the table the scope changed, whose entry is this very
    // function.
    const HRESULT hr = zunaudiodevice::win::SystemPlatform().CreateMMDeviceEnumerator(classContext, &real);
    if (FAILED(hr))
        return hr;
    ++spy.created;
    *out = new SpyEnumerator(real);
    return S_OK;
}

// While it lives the library's enumerators are spies; it starts and ends without a client.
class EnumeratorSpyScope {
public:
    EnumeratorSpyScope()
    {
        // Releasing comes before the reset and the new table entry, so that ending an earlier
        // registration leaves no trace in the fresh counters.
        zunaudiodevice::ReleaseEndpointNotifications();
        EnumeratorSpy() = EnumeratorSpyState();
        mPlatform->CreateMMDeviceEnumerator = &CreateSpyEnumerator;
    }
    ~EnumeratorSpyScope()
    {
        // This body runs before mPlatform is destroyed, so the spy is still installed. The state
        // must be reset last: unregistering looks up spy.client and spy.proxy, and with both
        // cleared the proxy would stay registered with the system.
        zunaudiodevice::ReleaseEndpointNotifications();
        EnumeratorSpy() = EnumeratorSpyState();
    }
    EnumeratorSpyScope(const EnumeratorSpyScope&) = delete;
    EnumeratorSpyScope& operator=(const EnumeratorSpyScope&) = delete;

private:
    zunaudiodevice::win::PlatformOverride mPlatform;
};

// --- DirectSound ---------------------------------------------------------------------------------------

struct FakeDirectSoundDevice {
    GUID guid;
    ULONG waveDeviceNumber;
    const wchar_t* description; // null: the record names none
    // Handed out as a bare pointer, like description, so the text must outlive its readers; string
    // literals do.
    const wchar_t* interfacePath;
};

struct FakeDirectSoundState {
    std::vector<FakeDirectSoundDevice> render;
    std::vector<FakeDirectSoundDevice> capture;
    bool hasCreate = true;
    bool hasGetClassObject = true;
    ULONG reportedRecordSize = sizeof(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA); // the first read's answer
    // Compared with the count before it rises: 0 fails the first call, 1 only the second, and -1
    // matches none.
    int failGetClassObjectAt = -1; // the call (from 0) of DllGetClassObject that fails
    HRESULT capsResult = S_OK;
    DWORD capsFlags = DSCAPS_CONTINUOUSRATE;
    DWORD minRate = 4000;
    DWORD maxRate = 96000;

    // What happened.
    int loads = 0;
    int frees = 0;
    int getClassObjectCalls = 0;
    int enumerations = 0;
    std::vector<ULONG> fullReadSizes;    // the buffer size of each second read
    std::vector<bool> fullReadHadRecord; // whether that buffer began with the fixed record
};

inline FakeDirectSoundState& FakeDirectSound()
{
    static FakeDirectSoundState state;
    return state;
}

// Searches render before capture, so a GUID in both lists finds the render device. The pointer is
// valid until that list is changed.
inline const FakeDirectSoundDevice* FindFakeDevice(const GUID& guid)
{
    for (const auto* list : {&FakeDirectSound().render, &FakeDirectSound().capture})
        for (const auto& device : *list)
            if (IsEqualGUID(device.guid, guid))
                return &device;
    return nullptr;
}

class FakePropertySet : public FakeUnknown<IKsPropertySet> {
public:
    FakePropertySet() : FakeUnknown(IID_IKsPropertySet) {}

    HRESULT STDMETHODCALLTYPE Get(REFGUID set, ULONG id, LPVOID, ULONG, LPVOID data, ULONG size, ULONG* returned) override
    {
        using Record = DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA;
        if (!IsEqualGUID(set, DSPROPSETID_DirectSoundDevice) || id != DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W || !data)
            return E_NOTIMPL;
        FakeDirectSoundState& fake = FakeDirectSound();
        // The caller names the device in DeviceId, which follows two 4-byte fields: 8 + 16 = 24
        // bytes must be present before it can be read.
        if (size < sizeof(GUID) + 8)
            return E_INVALIDARG;
        Record* record = static_cast<Record*>(data);
        const FakeDirectSoundDevice* device = FindFakeDevice(record->DeviceId);
        if (!device)
            return E_FAIL;
        // The first valid read of each object only reports a size and leaves the record alone,
        // whatever the buffer's size; later ones fill it. The counter belongs to the object, so a
        // new property set starts with a size read again.
        if (mReads++ == 0) {
            if (returned)
                *returned = fake.reportedRecordSize;
            return S_OK;
        }
        // Logged before the size check, so a read refused for a short buffer also shows up. With a
        // reported size of 30 and a caller that allocates just that, the entry is 30 and the
        // answer E_INVALIDARG.
        fake.fullReadSizes.push_back(size);
        fake.fullReadHadRecord.push_back(IsEqualGUID(record->DeviceId, device->guid));
        if (size < sizeof(Record))
            return E_INVALIDARG; // what a real set does with a buffer that cannot take the record
        // The casts only fit the record's non-const fields. The texts still belong to the fake, so
        // callers must neither write nor free them.
        record->Description = const_cast<LPWSTR>(device->description);
        record->Module = const_cast<LPWSTR>(L"fake.vxd");
        record->Interface = const_cast<LPWSTR>(device->interfacePath);
        record->WaveDeviceId = device->waveDeviceNumber;
        if (returned)
            *returned = size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Set(REFGUID, ULONG, LPVOID, ULONG, LPVOID, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID, ULONG, ULONG* support) override
    {
        if (support)
            *support = 1; // KSPROPERTY_SUPPORT_GET
        return S_OK;
    }

private:
    int mReads = 0;
};

class FakeClassFactory : public FakeUnknown<IClassFactory> {
public:
    FakeClassFactory() : FakeUnknown(IID_IClassFactory) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // IID_IUnknown is refused as well. Each success makes a new property set, whose reads
        // start from zero.
        if (!IsEqualIID(iid, IID_IKsPropertySet))
            return E_NOINTERFACE;
        *object = static_cast<IKsPropertySet*>(new FakePropertySet());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

class FakeDirectSoundObject : public FakeUnknown<IDirectSound> {
public:
    FakeDirectSoundObject() : FakeUnknown(IID_IDirectSound) {}

    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC, LPLPDIRECTSOUNDBUFFER, IUnknown*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetCaps(LPDSCAPS caps) override
    {
        // DirectSound callers set dwSize before the call; a structure without it is refused and
        // left unfilled.
        if (!caps || caps->dwSize != sizeof(DSCAPS))
            return DSERR_INVALIDPARAM;
        const FakeDirectSoundState& fake = FakeDirectSound();
        caps->dwFlags = fake.capsFlags;
        caps->dwMinSecondarySampleRate = fake.minRate;
        caps->dwMaxSecondarySampleRate = fake.maxRate;
        // The fields are filled even when capsResult is a failure.
        return fake.capsResult;
    }
    HRESULT STDMETHODCALLTYPE DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER, LPLPDIRECTSOUNDBUFFER) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Compact() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSpeakerConfig(LPDWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSpeakerConfig(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Initialize(LPCGUID) override { return E_NOTIMPL; }
};

inline HRESULT WINAPI FakeEnumerate(const std::vector<FakeDirectSoundDevice>& devices, LPDSENUMCALLBACKW callback,
                                    LPVOID context)
{
    ++FakeDirectSound().enumerations;
    // As in DirectSound, the primary driver comes first with a null GUID. Two devices thus give
    // three callbacks, and an empty list still gives one. A callback returning FALSE ends the
    // enumeration, which still answers DS_OK.
    if (!callback(nullptr, L"Primary Sound Driver", L"", context))
        return DS_OK;
    for (const auto& device : devices) {
        // The callback takes a non-const pointer, so it gets a copy that lives only for this turn
        // of the loop; a caller that needs the GUID later must copy it.
        GUID guid = device.guid;
        if (!callback(&guid, device.description ? device.description : L"", L"fake.vxd", context))
            break;
    }
    return DS_OK;
}

inline HRESULT WINAPI FakeDirectSoundEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context)
{
    return FakeEnumerate(FakeDirectSound().render, callback, context);
}

inline HRESULT WINAPI FakeDirectSoundCaptureEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context)
{
    return FakeEnumerate(FakeDirectSound().capture, callback, context);
}

inline HRESULT WINAPI FakeDirectSoundCreate(LPCGUID guid, LPDIRECTSOUND* out, LPUNKNOWN)
{
    if (!out)
        return DSERR_INVALIDPARAM;
    *out = nullptr;
    // Only render devices can be created. A null guid matches nothing, so the default device gives
    // DSERR_NODRIVER with *out null.
    for (const auto& device : FakeDirectSound().render)
        if (guid && IsEqualGUID(device.guid, *guid)) {
            *out = new FakeDirectSoundObject();
            return DS_OK;
        }
    return DSERR_NODRIVER;
}

// Capture devices can be enumerated and described, but not opened.
inline HRESULT WINAPI FakeDirectSoundCaptureCreate(LPCGUID, LPDIRECTSOUNDCAPTURE* out, LPUNKNOWN)
{
    if (out)
        *out = nullptr;
    return DSERR_NODRIVER;
}

inline HRESULT WINAPI FakeDllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out)
{
    FakeDirectSoundState& fake = FakeDirectSound();
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // Calls refused further down for a wrong class or interface are counted too, so they shift
    // which call failGetClassObjectAt hits.
    if (fake.getClassObjectCalls++ == fake.failGetClassObjectAt)
        return E_FAIL;
    if (!IsEqualCLSID(clsid, CLSID_DirectSoundPrivate))
        return CLASS_E_CLASSNOTAVAILABLE;
    if (!IsEqualIID(iid, IID_IClassFactory))
        return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(new FakeClassFactory());
    return S_OK;
}

inline bool FakeLoadDirectSound(zunaudiodevice::win::DirectSoundLibrary& library)
{
    FakeDirectSoundState& fake = FakeDirectSound();
    ++fake.loads;
    // No DLL stands behind the table, so FakeFreeDirectSound has no module to unload and just
    // clears the pointers.
    library.module = nullptr;
    library.directSoundEnumerateW = &FakeDirectSoundEnumerateW;
    library.directSoundCreate = fake.hasCreate ? &FakeDirectSoundCreate : nullptr;
    library.directSoundCaptureEnumerateW = &FakeDirectSoundCaptureEnumerateW;
    library.directSoundCaptureCreate = &FakeDirectSoundCaptureCreate;
    library.dllGetClassObject = fake.hasGetClassObject ? &FakeDllGetClassObject : nullptr;
    // Loading succeeds even with hasCreate or hasGetClassObject off: a missing export shows as a
    // null pointer in the table.
    return true;
}

inline void FakeFreeDirectSound(zunaudiodevice::win::DirectSoundLibrary& library)
{
    ++FakeDirectSound().frees;
    library = zunaudiodevice::win::DirectSoundLibrary();
}

// While it lives the DirectSound helper runs on FakeDirectSound (set it up first: the helper loads
// on its first use); it starts and ends without a helper.
class FakeDirectSoundScope {
public:
    FakeDirectSoundScope()
    {
        // An existing helper goes while the previous table entries are still in place, so a
        // library loaded through them is also freed through them.
        zunaudiodevice::DirectSoundHelper::ReleaseInstance();
        FakeDirectSound() = FakeDirectSoundState();
        mPlatform->LoadDirectSound = &FakeLoadDirectSound;
        mPlatform->FreeDirectSound = &FakeFreeDirectSound;
    }
    // Runs before mPlatform is destroyed, so the helper is freed through FakeFreeDirectSound. The
    // state is not reset here, so loads and frees can still be compared after the scope ends.
    ~FakeDirectSoundScope() { zunaudiodevice::DirectSoundHelper::ReleaseInstance(); }
    FakeDirectSoundScope(const FakeDirectSoundScope&) = delete;
    FakeDirectSoundScope& operator=(const FakeDirectSoundScope&) = delete;

private:
    zunaudiodevice::win::PlatformOverride mPlatform;
};

} // namespace zadtest::win

#endif // _WIN32
