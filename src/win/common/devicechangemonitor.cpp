// The device-change window, the device notifications, the endpoint subscription and the
// format-change countdown of a Windows class, and the list AudioDeviceUtils::Terminate ends; what
// the classes answer alike to a device interface's arrival or removal, to an endpoint's new name or
// format and to members they no longer list.
#include "win/common/winsdk.h"

#include "win/common/devicechangemonitor.h"

#include "win/common/endpointnotifications.h"

#include "classes/multiaudiodevice.h"
#include "library/tracing.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace zunaudiodevice {

namespace {

// KSCATEGORY_AUDIO and the audio device-interface class {28D78FAD-5A12-11D1-AE5B-0000F803A8C2}.
constexpr GUID kInterfaceClasses[2] = {
    {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    {0x28D78FAD, 0x5A12, 0x11D1, {0xAE, 0x5B, 0x00, 0x00, 0xF8, 0x03, 0xA8, 0xC2}},
};

// The asserted sizes are those of a 64-bit build, so a 32-bit build stops here. Start passes
// sizeof of both records to Windows in their own size fields.
static_assert(sizeof(WNDCLASSEXW) == 80, "the window class record");
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "the notification filter");

// The pointers are not owned: Start adds a monitor and Stop removes it, and the destructor calls
// Stop so that no pointer outlives its object. The vector is touched only with mutex held.
struct MonitorList {
    std::mutex mutex;
    std::vector<DeviceChangeMonitor*> monitors;
};

MonitorList& Monitors()
{
    // Built on the first call, so the list exists before the first monitor joins it, whatever the
    // order of static initialisation.
    static MonitorList list;
    return list;
}

} // namespace

zuncore::UTF16String DeviceInterfaceName(const _DEV_BROADCAST_HDR* header, bool& found)
{
    // The device type is checked through the common header before the cast below, because the
    // longer record's fields exist only for this type.
    found = header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE;
    if (!found)
        return {};
    const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    const std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    // A sender that gives its size bounds the name; one without a size ends it at its NUL.
    if (header->dbch_size != 0 && header->dbch_size <= nameOffset)
        return {};
    // The name starts at offset 28, so a stated size of 48 allows (48 - 28) / 2 = 10 characters. A
    // stated size of 28 or less has already returned an empty name, with found still true.
    const std::size_t limit =
        header->dbch_size != 0 ? (header->dbch_size - nameOffset) / sizeof(wchar_t) : std::size_t(32767);
    return win::FromWide(device->dbcc_name, wcsnlen(device->dbcc_name, limit));
}

bool OnDeviceInterfaceChange(std::uint32_t event, const DeviceChangeVariant& change, RemoteSessionTracker& remoteSession,
                             const boost::function<bool(const zuncore::UTF16String& path)>& isListed,
                             const boost::function<void(const zuncore::UTF16String& path)>& markDead)
{
    // boost::get on a pointer gives null when the variant holds another type; that ends as a null
    // header, which is no interface, and the function returns false.
    const auto* const* header = boost::get<_DEV_BROADCAST_HDR*>(&change);
    bool isInterface = false;
    const zuncore::UTF16String path = DeviceInterfaceName(header ? *header : nullptr, isInterface);
    if (!isInterface)
        return false;
    // Whatever is not an arrival is handled as a removal in the else branch, so a caller has to
    // pass one of the two interface events and nothing else.
    if (event == kDeviceEventInterfaceArrival) {
        // This test comes before the remote desktop check: a listed path leaves the session
        // tracker untouched and is not traced.
        if (isListed(path))
            return false;
        if (IsRemoteDesktopDevicePath(path))
            remoteSession.OnRemoteDesktopDevice(true);
        TraceText("Device list changed received (DBT_DEVICEARRIVAL). New device connected:" + UTF8(path));
    } else {
        TraceText("Device list changed received (DBT_DEVICEREMOVECOMPLETE). Device disconnected:" + UTF8(path));
        // A removed remote desktop device changes the session state instead of marking members
        // dead. Either way the function returns true, even if markDead finds no member with that
        // path.
        if (IsRemoteDesktopDevicePath(path))
            remoteSession.OnRemoteDesktopDevice(false);
        else
            markDead(path);
    }
    return true;
}

void TraceEndpointStateChange(const DeviceChangeVariant& change, const char* state)
{
    if (const auto* id = boost::get<zuncore::UTF16String>(&change)) {
        const zuncore::UTF16String guid = ExtractBracedGuid(*id);
        if (!guid.empty())
            TraceText(std::string("CoreAudio for Vista device state change received. ") + state + UTF8(guid));
    }
}

void OnEndpointPropertyChange(int code, const DeviceChangeVariant& change, const ForEachEndpointEntry& forEachEntry,
                              const boost::function<void(const zuncore::UTF16String& uid)>& reportChanged,
                              const boost::function<void()>& formatChanged)
{
    if (code == imm::kNameChanged) {
        const auto* property = boost::get<support::DeviceNameProperty>(&change);
        if (!property)
            return;
        // Copies are collected first and worked through after forEachEntry has returned. The
        // visitor runs under the class's lock, and SetDeviceName and reportChanged must not be
        // called while it is held.
        std::vector<DeviceInfo> renamed;
        forEachEntry(property->deviceUID, [&](DeviceInfo& entry) {
            entry.name = property->name;
            renamed.push_back(entry);
        });
        for (const DeviceInfo& entry : renamed) {
            // The current device is fetched again for each entry, since reportChanged may have led
            // to another one. When it is null or no stacked device, the cast gives null and just
            // the report is made.
            const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
            if (auto* stacked = dynamic_cast<MultiAudioDevice*>(current.get()))
                stacked->SetDeviceName(property->name, entry.numberOfInputChannels > 0);
            reportChanged(entry.deviceUID);
        }
    } else if (code == imm::kFormatChanged) {
        const auto* property = boost::get<support::DeviceFormatProperty>(&change);
        if (!property)
            return;
        // Of the property only the UID is used here. The rate becomes 0 rather than the new value,
        // and several changes within the countdown end in one new query.
        forEachEntry(property->deviceUID, [](DeviceInfo& entry) { entry.sampleRate = 0.0f; });
        formatChanged();
    }
}

void TakeEndpointFormat(DeviceInfo& entry, const support::DeviceFormatProperty& format)
{
    // An entry with outputs and inputs changes its output count alone. With 2 outputs, 1 input and
    // a format of 48000 Hz and 6 channels it ends at 48000 Hz, 6 outputs and 1 input; an entry
    // with neither takes just the rate.
    entry.sampleRate = float(format.sampleRate);
    if (entry.numberOfOutputChannels > 0)
        entry.numberOfOutputChannels = format.channels;
    else if (entry.numberOfInputChannels > 0)
        entry.numberOfInputChannels = format.channels;
}

bool MarkUnlistedCurrentMembersDead(const boost::function<bool(const AudioDevice& member)>& unlisted)
{
    // Held until the function returns, so that the raw pointer from the cast stays valid during
    // the loop.
    const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
    const auto* stacked = dynamic_cast<const MultiAudioDevice*>(current.get());
    if (!stacked)
        return false;
    bool marked = false;
    // Either side may be empty. IsAlive is asked before unlisted, so a member that is already dead
    // neither reaches the class's lookup nor makes the result true.
    for (const AudioDevicePtr& member : {stacked->GetInputMember(), stacked->GetOutputMember()}) {
        if (member && member->IsAlive() && unlisted(*member)) {
            member->MarkDead();
            marked = true;
        }
    }
    return marked;
}

void RestartAfterFormatChange(const AudioDeviceAccessorPtr& current, bool matched, std::uint32_t classId)
{
    if (!matched)
        return;
    const AudioDevicePtr device(dynamic_cast<AudioDevice*>(current.get()));
    if (!device || device->GetDeviceClassID(false) != classId)
        return;
    // The old rate is dropped before the restart is requested, so that whoever handles the request
    // no longer finds it on the device. Without a callback the rate is still cleared, but no
    // restart is asked for.
    device->SetSampleRate(0.0f);
    if (const AudioDevice::MessageCallback callback = device->GetMessageCallback())
        callback(device, AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestRestart, 0);
}

DeviceChangeMonitor::DeviceChangeMonitor() = default;

// Stop may already have run through StopAll; a second run finds null handles and does nothing with
// them. It disarms the timer but leaves its slot connected, so the connection is cut here.
DeviceChangeMonitor::~DeviceChangeMonitor()
{
    Stop();
    mTimerConnection.disconnect();
}

// Expects a monitor that is not started: the handles are overwritten without being released. The
// class object must stay valid until Stop, because the window procedure and the slots can reach it
// until then.
void DeviceChangeMonitor::Start(const Setup& setup)
{
    WNDCLASSEXW windowClass;
    // Zeroing also leaves hInstance null, the same value that Stop gives to UnregisterClassW.
    std::memset(&windowClass, 0, sizeof(windowClass));
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = 0;
    windowClass.lpfnWndProc = setup.procedure;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW));
    windowClass.lpszClassName = setup.windowClassName;
    // Gives 0 on failure, for example when a class of that name is still registered. The window is
    // then not created, and the atom of 0 tells Stop that there is nothing to unregister.
    mWindowClassAtom = RegisterClassExW(&windowClass);
    if (mWindowClassAtom != 0)
        mMessageWindow = CreateWindowExW(WS_EX_TOPMOST, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(mWindowClassAtom)),
                                         setup.windowName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (mMessageWindow) {
        // SetWindowLongPtrW returns the previous value, which is 0 for a new window and also 0 on
        // failure. The last error tells the two apart only if it is cleared first.
        SetLastError(0);
        SetWindowLongPtrW(mMessageWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(setup.classObject));
        if (GetLastError() == 0 &&
            GetWindowLongPtrW(mMessageWindow, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(setup.classObject)) {
            // A message-only window receives no broadcasts, so device changes reach it through
            // these registrations. They come after the class object is stored, so that the first
            // message already finds it.
            for (int i = 0; i < 2; ++i) {
                DEV_BROADCAST_DEVICEINTERFACE_W filter;
                std::memset(&filter, 0, sizeof(filter));
                filter.dbcc_size = sizeof(filter);
                filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
                filter.dbcc_classguid = kInterfaceClasses[i];
                mDeviceNotifications[i] = RegisterDeviceNotificationW(mMessageWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            }
        }
    }
    // From here on the steps run even if the window failed: endpoint changes and the countdown do
    // not depend on it.
    mEndpointConnection = SubscribeEndpointNotifications(setup.endpointSlot);
    mFormatChangeTimer.SetDuration(kFormatChangeTimerMs);
    mTimerConnection = mFormatChangeTimer.Connect(setup.timerSlot);

    MonitorList& list = Monitors();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.monitors.push_back(this);
    mListed = true;
}

void DeviceChangeMonitor::Stop()
{
    // Without this flag a second Stop would search the list again. The lock is released at the end
    // of this block, before the calls into Windows.
    if (mListed) {
        MonitorList& list = Monitors();
        std::lock_guard<std::mutex> lock(list.mutex);
        list.monitors.erase(std::remove(list.monitors.begin(), list.monitors.end(), this), list.monitors.end());
        mListed = false;
    }
    UnsubscribeEndpointNotifications(mEndpointConnection);
    mEndpointConnection = boost::signals2::connection();
    for (HDEVNOTIFY& notification : mDeviceNotifications) {
        if (notification)
            UnregisterDeviceNotification(notification);
        notification = nullptr;
    }
    if (mMessageWindow) {
        // DestroyWindow sends messages to the window procedure. With the user data cleared first,
        // none of them can reach the class object.
        SetWindowLongPtrW(mMessageWindow, GWLP_USERDATA, 0);
        DestroyWindow(mMessageWindow);
        mMessageWindow = nullptr;
    }
    if (mWindowClassAtom != 0) {
        // The window has to be gone by now, since a class with an existing window cannot be
        // unregistered. The atom takes the place of the class name, as in CreateWindowExW.
        UnregisterClassW(reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(mWindowClassAtom)), nullptr);
        mWindowClassAtom = 0;
    }
    mFormatChangeTimer.Disarm();
}

void DeviceChangeMonitor::ArmFormatTimer() { mFormatChangeTimer.ArmTimer(); }

bool DeviceChangeMonitor::IsFormatTimerArmed() const { return mFormatChangeTimer.IsArmed(); }

void DeviceChangeMonitor::StopAll()
{
    // Stop locks the same mutex and erases from the same vector. Calling it inside the locked
    // block would deadlock, and looping over the list itself would invalidate the iterators, so a
    // copy is used.
    std::vector<DeviceChangeMonitor*> monitors;
    {
        MonitorList& list = Monitors();
        std::lock_guard<std::mutex> lock(list.mutex);
        monitors = list.monitors;
    }
    for (DeviceChangeMonitor* monitor : monitors)
        monitor->Stop();
}

} // namespace zunaudiodevice
