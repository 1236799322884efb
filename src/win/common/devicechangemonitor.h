#pragma once
// How a Windows class watches the machine's sound devices: a message-only window that receives
// WM_DEVICECHANGE for the two audio device-interface classes, a slot on the endpoint-change signal,
// and a 500 ms countdown that collects endpoint format changes. Everything here is made, used and
// ended on the host's main thread.
//
// Every started monitor is on one process-wide list: AudioDeviceUtils::Terminate ends them all at
// the last Shutdown (a class may outlive it, held by a posted task or a test), so that the window
// classes are free again for the next Initialize; a class's destructor then skips what is gone.
#include "win/common/winsdk.h"

#include <dbt.h>

#include "classes/endpointchanges.h"
#include "classes/remotesession.h"

#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodeviceclass.h>

#include <zunaudiodevice/export.h>

#include <zuncore/threads/timer.h>

#include <boost/function.hpp>
#include <boost/signals2/connection.hpp>

#include <cstdint>

namespace zunaudiodevice {

// Device events of OnDeviceChangeMessage from WM_DEVICECHANGE (its wParam).
inline constexpr std::uint32_t kDeviceEventInterfaceArrival = DBT_DEVICEARRIVAL;        // 0x8000
inline constexpr std::uint32_t kDeviceEventInterfaceRemoval = DBT_DEVICEREMOVECOMPLETE; // 0x8004
inline constexpr std::uint32_t kDeviceEventEndpointDisabled = 2;

inline constexpr unsigned kFormatChangeTimerMs = 500;

// The window procedure of a class C with bool C::OnDeviceChangeMessage(u32, DeviceChangeVariant
// const&): WM_DEVICECHANGE goes to the class object in the window's GWLP_USERDATA, as the message's
// result; everything else (and WM_DEVICECHANGE before the object is stored) to DefWindowProcW.
template <class C>
LRESULT DeviceChangeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* cls = reinterpret_cast<C*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_DEVICECHANGE && cls)
        return cls->OnDeviceChangeMessage(static_cast<std::uint32_t>(wParam),
                                          DeviceChangeVariant(reinterpret_cast<_DEV_BROADCAST_HDR*>(lParam)))
                   ? 1
                   : 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

// The dbcc_name of a device-interface broadcast (empty for anything else: null, another device
// type, a size too small for a name). found tells whether it was a device interface.
ZUNAUDIODEVICE_API zuncore::UTF16String DeviceInterfaceName(const _DEV_BROADCAST_HDR* header, bool& found);

// A device interface arrived or was removed (kDeviceEventInterfaceArrival or ...Removal, the
// broadcast header in change). Nothing happens for what is no device interface, nor for the
// arrival of an interface the class lists (isListed). Otherwise the change is traced; the remote
// desktop's device goes to remoteSession, and any other removed interface to markDead (the members
// of the current device it names). True when the class's list changed.
bool OnDeviceInterfaceChange(std::uint32_t event, const DeviceChangeVariant& change, RemoteSessionTracker& remoteSession,
                             const boost::function<bool(const zuncore::UTF16String& path)>& isListed,
                             const boost::function<void(const zuncore::UTF16String& path)>& markDead);

// Traces an endpoint's state change ("... Device enabled:" and the like, state) when change holds
// an endpoint ID with a braced GUID.
void TraceEndpointStateChange(const DeviceChangeVariant& change, const char* state);

// Calls visit on each entry a class lists for the endpoint uid (the MME class's records, the
// WASAPI class's card endpoints), under the class's lock.
using EndpointEntryVisitor = boost::function<void(DeviceInfo& entry)>;
using ForEachEndpointEntry =
    boost::function<void(const zuncore::UTF16String& uid, const EndpointEntryVisitor& visit)>;

// An endpoint's property changed (imm::kPropertyValue). kNameChanged: every entry of the endpoint
// takes the new name; for each, the current stacked device's side (input when the entry has
// inputs) is renamed and reportChanged gets the entry's UID. kFormatChanged: the entries' rate is
// cleared (asked again when the format countdown ends) and formatChanged arms that countdown.
// Any other code, or a change without the property: nothing.
void OnEndpointPropertyChange(int code, const DeviceChangeVariant& change, const ForEachEndpointEntry& forEachEntry,
                              const boost::function<void(const zuncore::UTF16String& uid)>& reportChanged,
                              const boost::function<void()>& formatChanged);

// The endpoint's format taken by an entry the format countdown asked again: its rate, and the
// channel count of its side (output when it has outputs, else input when it has inputs).
void TakeEndpointFormat(DeviceInfo& entry, const support::DeviceFormatProperty& format);

// Marks dead each alive member of the current stacked device that unlisted names (the class's own
// devices it no longer lists). True when it marked one.
bool MarkUnlistedCurrentMembersDead(const boost::function<bool(const AudioDevice& member)>& unlisted);

// The end of a format countdown that gave an endpoint of current (the current device) a new
// format (matched): when current is a device of the class classId (by its output side), its rate
// is set to 0 and it asks its manager for a restart.
void RestartAfterFormatChange(const AudioDeviceAccessorPtr& current, bool matched, std::uint32_t classId);

class ZUNAUDIODEVICE_API DeviceChangeMonitor {
public:
    struct Setup {
        const wchar_t* windowClassName;
        const wchar_t* windowName;
        WNDPROC procedure;
        void* classObject; // what the window's GWLP_USERDATA holds
        imm::EndpointChangeSlot endpointSlot;
        boost::function<void()> timerSlot;
    };

    // The timer binds to this thread's loop (the main thread's).
    DeviceChangeMonitor();
    ~DeviceChangeMonitor();
    DeviceChangeMonitor(const DeviceChangeMonitor&) = delete;
    DeviceChangeMonitor& operator=(const DeviceChangeMonitor&) = delete;

    // Registers the window class, creates the window, stores the class object and registers both
    // device notifications (a failing step skips the later window steps), subscribes to endpoint
    // changes, sets the timer to 500 ms and connects it. Joins the process-wide list.
    void Start(const Setup& setup);
    // Unsubscribes, unregisters the notifications, clears GWLP_USERDATA, destroys the window,
    // unregisters the window class and disarms the timer; leaves the list. Idempotent.
    void Stop();

    // (Re)arms the format-change countdown.
    void ArmFormatTimer();
    bool IsFormatTimerArmed() const;

    HWND GetWindow() const { return mMessageWindow; }
    ATOM GetWindowClassAtom() const { return mWindowClassAtom; }
    bool HasDeviceNotifications() const { return mDeviceNotifications[0] && mDeviceNotifications[1]; }
    bool IsSubscribed() const { return mEndpointConnection.connected(); }

    // Stops every monitor on the list (AudioDeviceUtils::Terminate).
    static void StopAll();

private:
    HWND mMessageWindow = nullptr;
    ATOM mWindowClassAtom = 0;
    HDEVNOTIFY mDeviceNotifications[2] = {nullptr, nullptr};
    boost::signals2::connection mEndpointConnection;
    zuncore::threads::IdleCountdownTimer mFormatChangeTimer;
    boost::signals2::scoped_connection mTimerConnection;
    bool mListed = false;
};

} // namespace zunaudiodevice
