// The endpoint notification client and the process-wide subscription to it.
#include "win/common/winsdk.h"

#include "win/common/endpointnotifications.h"
#include "win/common/platform.h"

#include "library/mainthread.h"
#include "library/tracing.h"

#include <zunaudiodevice/support.h>

#include <zuncore/threads/eventloop.h>
#include <zuncore/threads/threadid.h>

#include <string>

namespace zunaudiodevice {

namespace {

// The one client (holding one reference) and the number of connections made to it. Read and
// written on the main thread only.
imm::CMMNotificationClient* sNotificationClient = nullptr;
// Counts the connections made through SubscribeEndpointNotifications less those ended through
// UnsubscribeEndpointNotifications. Reaching 0 there releases the client, and a new client starts
// again from 0.
unsigned sSubscriptions = 0;

void TraceUID(const char* prefix, const zuncore::UTF16String& uid)
{
    // The conversion to UTF-8 and the joined string are only made while tracing is on.
    if (LibraryTrace().Enabled())
        TraceText(prefix + UTF8(uid));
}

} // namespace

namespace imm {

CMMNotificationClient::CMMNotificationClient()
{
    // The enumerator is kept even when the registration then fails, so HasEnumerator() says
    // nothing about mRegistered. A null enumerator is what makes SubscribeEndpointNotifications
    // drop the new client.
    if (SUCCEEDED(win::Platform().CreateMMDeviceEnumerator(CLSCTX_ALL, &mEnumerator)) && mEnumerator)
        mRegistered = SUCCEEDED(mEnumerator->RegisterEndpointNotificationCallback(this));
    else
        mEnumerator = nullptr;
    mEnabled.store(true, std::memory_order_release);
}

// Repeats the teardown of Disable() for a client that was released without it. After Disable()
// mEnumerator is null and nothing is unregistered or released a second time.
CMMNotificationClient::~CMMNotificationClient()
{
    mEnabled.store(false, std::memory_order_release);
    if (mEnumerator) {
        if (mRegistered)
            mEnumerator->UnregisterEndpointNotificationCallback(this);
        mEnumerator->Release();
    }
}

void CMMNotificationClient::Disable()
{
    // Cleared before the unregistering, so an emission that runs from here on stays silent even
    // while the system is still delivering calls.
    mEnabled.store(false, std::memory_order_release);
    if (mEnumerator) {
        if (mRegistered)
            mEnumerator->UnregisterEndpointNotificationCallback(this);
        // mRegistered and mEnumerator are reset so that a second Disable(), or the destructor,
        // finds nothing left to undo.
        mRegistered = false;
        mEnumerator->Release();
        mEnumerator = nullptr;
    }
    mSignal.disconnect_all_slots();
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IMMNotificationClient))) {
        // COM rule: the pointer handed out carries its own reference, which the caller gives back
        // with Release().
        AddRef();
        *object = static_cast<IMMNotificationClient*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// Relaxed order is enough because the caller already holds a reference. fetch_add answers the old
// count, hence the + 1.
ULONG STDMETHODCALLTYPE CMMNotificationClient::AddRef() { return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG STDMETHODCALLTYPE CMMNotificationClient::Release()
{
    // With one holder left fetch_sub answers 1 and count is 0. The acquire-release order makes
    // what other threads did with the client visible before the delete.
    const ULONG count = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
        delete this;
    // The local copy is returned because the members are gone once the client has deleted itself.
    return count;
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState)
{
    // No C++ exception may cross the COM boundary into the system's caller. A failed allocation or
    // a throwing slot costs this one notification, and the answer is still S_OK; the other
    // callbacks do the same.
    try {
        NotifyOnMainThread(ChangedWhat::kDeviceState, MapDeviceStateToChange(newState), win::FromWide(deviceId));
    } catch (...) {
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::OnDeviceAdded(LPCWSTR deviceId)
{
    try {
        NotifyOnMainThread(ChangedWhat::kDeviceState, kDeviceArrived, win::FromWide(deviceId));
    } catch (...) {
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::OnDeviceRemoved(LPCWSTR deviceId)
{
    try {
        NotifyOnMainThread(ChangedWhat::kDeviceState, kDeviceGone, win::FromWide(deviceId));
    } catch (...) {
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR deviceId)
{
    try {
        // Flow and role are not passed on. The system calls once for each role, so one change of
        // the default device can emit the same signal several times.
        NotifyOnMainThread(ChangedWhat::kDeviceState, kDefaultDeviceChanged, win::FromWide(deviceId));
    } catch (...) {
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CMMNotificationClient::OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key)
{
    try {
        const zuncore::UTF16String id = win::FromWide(deviceId);
        const PROPERTYKEY changed = key;
        // Only a value that can be read counts; the value itself is not used.
        {
            // This scope releases the store, the device and the enumerator before the notifying
            // methods below open the endpoint again by its UID.
            win::ComPtr<IMMDeviceEnumerator> enumerator;
            win::ComPtr<IMMDevice> device;
            win::ComPtr<IPropertyStore> store;
            win::PropVariantValue value;
            // The chain stops at the first failure, so no call is made through a null pointer. It
            // needs an enumerator of its own: Disable() releases and nulls mEnumerator on the main
            // thread while this runs on a thread of the system.
            if (FAILED(win::Platform().CreateMMDeviceEnumerator(CLSCTX_INPROC_SERVER, enumerator.Put())) || !enumerator ||
                FAILED(enumerator->GetDevice(win::WideText(id), device.Put())) || !device ||
                FAILED(device->OpenPropertyStore(STGM_READ, store.Put())) || !store ||
                FAILED(store->GetValue(changed, value.Put())))
                return S_OK;
        }
        const EndpointPropertyKey which = LookupPropertyKey(win::ToGuid(changed.fmtid), changed.pid);
        if (LibraryTrace().Enabled())
            LibraryTrace().Write(std::string("CMMNotificationClient::OnPropertyValueChanged (") +
                                 EndpointPropertyKeyName(which) + ")");
        // Several keys lead to the same notification and nothing merges them: a change that
        // touches both the device format and the OEM format notifies twice.
        switch (which) {
        case kPKEY_AudioEngine_DeviceFormat:
        case kPKEY_AudioEngine_OEMFormat:
            NotifyDeviceFormat(id);
            break;
        case kPKEY_DeviceInterface_FriendlyName:
        case kPKEY_Device_DeviceDesc:
        case kPKEY_Device_FriendlyName:
            NotifyDeviceName(id);
            break;
        default:
            break;
        }
    } catch (...) {
    }
    return S_OK;
}

void CMMNotificationClient::NotifyDeviceFormat(zuncore::UTF16String const& deviceId)
{
    const zuncore::UTF16String uid = EndpointIdToDeviceUID(deviceId);
    TraceUID("CMMNotificationClient::NotifyDeviceFormat: uid: ", uid);
    support::DeviceFormatProperty format;
    if (support::GetAudioEndpointFormat(uid, format))
        NotifyOnMainThread(ChangedWhat::kPropertyValue, kFormatChanged, format);
}

void CMMNotificationClient::NotifyDeviceName(zuncore::UTF16String const& deviceId)
{
    const zuncore::UTF16String uid = EndpointIdToDeviceUID(deviceId);
    TraceUID("CMMNotificationClient::NotifyDeviceName: uid: ", uid);
    support::DeviceNameProperty name;
    name.deviceUID = uid;
    if (support::GetAudioEndpointDeviceName(uid, name.name))
        NotifyOnMainThread(ChangedWhat::kPropertyValue, kNameChanged, name);
}

void CMMNotificationClient::NotifyOnMainThread(ChangedWhat what, int code, DeviceChangeVariant const& change)
{
    // The library's main thread (the thread that made the manager) once there is one; before, the
    // core library's.
    const bool library = HasLibraryMainThread();
    if (library ? OnLibraryMainThread() : zuncore::threads::CurrentThreadIsMainThread()) {
        EmitSignal(what, code, change);
        return;
    }
    // The post holds the client: a client replaced meanwhile is still there, disabled, when it runs.
    boost::intrusive_ptr<CMMNotificationClient> self(this);
    // The values are captured by copy, because the caller's references end when this method
    // returns, before the task runs.
    const zuncore::threads::Task emit = [self, what, code, change] { self->EmitSignal(what, code, change); };
    if (!library || !PostToLibraryMainThread(emit))
        zuncore::threads::AsyncCallFromMainThread(emit, 0);
}

void CMMNotificationClient::EmitSignal(ChangedWhat what, int code, DeviceChangeVariant const& change)
{
    if (IsEnabled())
        mSignal(what, code, change);
}

} // namespace imm

boost::signals2::connection SubscribeEndpointNotifications(imm::EndpointChangeSlot const& slot)
{
    if (!support::IsCoreAudioVistaAvailable())
        return {};
    if (!sNotificationClient) {
        auto* client = new imm::CMMNotificationClient();
        // Without an enumerator no notification could arrive. The client's only reference is given
        // up and sNotificationClient stays null, so the next subscriber tries again.
        if (!client->HasEnumerator()) {
            client->Disable();
            client->Release();
            return {};
        }
        sNotificationClient = client;
        sSubscriptions = 0;
    }
    boost::signals2::connection connection = sNotificationClient->GetSignal().connect(slot);
    // Counted after connect has returned, so a connect that throws leaves the count as it was.
    ++sSubscriptions;
    return connection;
}

void UnsubscribeEndpointNotifications(boost::signals2::connection& connection)
{
    // A connection that has already ended is not counted down, so calling twice with the same
    // object cannot use up another subscriber's count.
    if (!sNotificationClient || !connection.connected())
        return;
    connection.disconnect();
    // With 2 subscriptions the first call goes from 2 to 1 and returns; the second goes from 1 to
    // 0 and falls through to the release. The test for > 0 keeps the unsigned count from wrapping.
    if (sSubscriptions > 0 && --sSubscriptions > 0)
        return;
    ReleaseEndpointNotifications();
}

void ReleaseEndpointNotifications()
{
    // The globals are cleared before the teardown, so code reached from Disable() or Release()
    // already sees no client.
    imm::CMMNotificationClient* client = sNotificationClient;
    sNotificationClient = nullptr;
    sSubscriptions = 0;
    if (!client)
        return;
    client->Disable();
    // Gives back the global's reference only. A posted emission or a holder of
    // GetEndpointNotificationClient() can keep the disabled object alive longer.
    client->Release();
}

boost::intrusive_ptr<imm::CMMNotificationClient> GetEndpointNotificationClient()
{
    return boost::intrusive_ptr<imm::CMMNotificationClient>(sNotificationClient);
}

} // namespace zunaudiodevice
