#pragma once
// The endpoint notification client: the system's IMMNotificationClient calls, which arrive on
// threads of the system, become one process-wide signal emitted on the host's main thread. The
// Windows classes subscribe in their constructors and unsubscribe in their destructors, on the
// main thread; AudioDeviceUtils::Terminate releases a client still there.
#include "win/common/winsdk.h"

#include "classes/endpointchanges.h"

#include <zunaudiodevice/export.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include <atomic>

namespace zunaudiodevice {

namespace imm {

class ZUNAUDIODEVICE_API CMMNotificationClient : public IMMNotificationClient {
public:
    // Count 1. Creates its device enumerator and registers with it (CLSCTX_ALL); enabled.
    CMMNotificationClient();
    CMMNotificationClient(const CMMNotificationClient&) = delete;
    CMMNotificationClient& operator=(const CMMNotificationClient&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMMNotificationClient: each notifies and returns S_OK.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

    EndpointChangeSignal& GetSignal() { return mSignal; }
    bool HasEnumerator() const { return mEnumerator != nullptr; }
    bool IsEnabled() const { return mEnabled.load(std::memory_order_acquire); }

    // The endpoint's device format (kPropertyValue, kFormatChanged) or friendly name
    // (kPropertyValue, kNameChanged), when it can be read.
    void NotifyDeviceFormat(zuncore::UTF16String const& deviceId);
    void NotifyDeviceName(zuncore::UTF16String const& deviceId);
    // Emits at once on the main thread; from any other thread posts the emission to the main
    // thread's loop, holding a reference of the client until it ran, and returns.
    void NotifyOnMainThread(ChangedWhat what, int code, DeviceChangeVariant const& change);
    // Invokes the signal while the client is enabled.
    void EmitSignal(ChangedWhat what, int code, DeviceChangeVariant const& change);

    // Unregisters from the system, disables the client (posted emissions still pending emit
    // nothing), ends every connection and releases the enumerator. Main thread.
    void Disable();

private:
    virtual ~CMMNotificationClient();

    std::atomic<ULONG> mRefCount{1};
    IMMDeviceEnumerator* mEnumerator = nullptr;
    bool mRegistered = false;
    std::atomic<bool> mEnabled{false};
    EndpointChangeSignal mSignal;
};

inline void intrusive_ptr_add_ref(CMMNotificationClient* client) { client->AddRef(); }
inline void intrusive_ptr_release(CMMNotificationClient* client) { client->Release(); }

} // namespace imm

// Connects slot to the process-wide client's signal, creating the client first when there is none.
// An unconnected connection when Core Audio is missing or the client has no device enumerator.
// Main thread.
ZUNAUDIODEVICE_API boost::signals2::connection SubscribeEndpointNotifications(imm::EndpointChangeSlot const& slot);
// Disconnects a connected connection; the last one disables and releases the client. Main thread.
ZUNAUDIODEVICE_API void UnsubscribeEndpointNotifications(boost::signals2::connection& connection);
// Disables and releases the client whatever its subscriptions (AudioDeviceUtils::Terminate); the
// next subscription makes a new one. Main thread.
ZUNAUDIODEVICE_API void ReleaseEndpointNotifications();
// The process-wide client, null when there is none (one reference for the caller).
ZUNAUDIODEVICE_API boost::intrusive_ptr<imm::CMMNotificationClient> GetEndpointNotificationClient();

} // namespace zunaudiodevice
