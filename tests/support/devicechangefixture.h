#pragma once
// What the Wine tests of a Windows class's device changes share: the class's message-only window
// of this process, found after the class built its list; WM_DEVICECHANGE sent to it with a
// device-interface broadcast sized as the system sizes it; a notification call made on a worker
// thread in the multithreaded apartment, as the system makes it; the device-change lines of the
// library's trace.
#include "win/common/winsdk.h"

#include <dbt.h>

#include "support/endpointtable.h"

#include <zunaudiodevice/audiodeviceclass.h>

#include <zuncore/debug/trace.h>
#include <zuncore/utility/strings.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zadtest {

inline const zuncore::UTF16String kRemoteDesktopPath =
    u"\\\\?\\Root#RDPDR#0#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\RdpAudio";
inline const zuncore::UTF16String kNewDevicePath =
    u"\\\\?\\USB#VID_0D8C&PID_0014#5&1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";

// A device-interface broadcast with its name, sized as the system sizes it.
class InterfaceBroadcast {
public:
    explicit InterfaceBroadcast(const zuncore::UTF16String& name)
    {
        const std::size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * 2;
        mStorage.assign((bytes + 7) / 8, 0);
        auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(mStorage.data());
        broadcast->dbcc_size = static_cast<DWORD>(bytes);
        broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        std::memcpy(broadcast->dbcc_name, name.c_str(), (name.size() + 1) * 2);
    }
    LPARAM Param() { return reinterpret_cast<LPARAM>(mStorage.data()); }

private:
    std::vector<std::uint64_t> mStorage;
};

// call() on a worker thread in the multithreaded apartment; returns when it has run.
template <class Call>
void CallOnComWorker(Call call)
{
    std::thread worker([&] {
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        call();
        if (SUCCEEDED(com))
            ::CoUninitialize();
    });
    worker.join();
}

// The library's trace of device changes written while it lives: the messages that begin "Device
// list changed received" or "CoreAudio for Vista", in order (the library's category is enabled
// meanwhile).
class DeviceChangeTraces {
public:
    DeviceChangeTraces() { zuncore::debug::EnableTrace(kCategory, 6); }
    ~DeviceChangeTraces() { zuncore::debug::DisableTrace(kCategory); }
    DeviceChangeTraces(const DeviceChangeTraces&) = delete;
    DeviceChangeTraces& operator=(const DeviceChangeTraces&) = delete;

    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (std::string line : mCapture.Lines()) {
            const std::size_t head = line.find("> <6> ");
            if (head == std::string::npos)
                continue;
            line.erase(0, head + 6);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            if (line.rfind("Device list changed received", 0) == 0 || line.rfind("CoreAudio for Vista", 0) == 0)
                messages.push_back(line);
        }
        return messages;
    }

private:
    static constexpr const char* kCategory = "zunaudiodevice";
    zuncore::debug::TraceCapture mCapture;
};

// Base: a LibraryFixture with the class switched on. SetUp builds the class's list and finds its
// window; the Wine endpoint table is loaded.
template <class Base>
class DeviceChangeFixture : public Base {
protected:
    DeviceChangeFixture(std::uint32_t classID, const wchar_t* windowClassName, const wchar_t* windowName)
        : mClassID(classID), mWindowClassName(windowClassName), mWindowName(windowName)
    {
    }
    void SetUp() override
    {
        Base::SetUp();
        table = LoadEndpointTable();
        ASSERT_TRUE(table.error.empty()) << table.error;
        const zunaudiodevice::AudioDeviceClassPtr found = this->manager->FindClass(mClassID);
        ASSERT_TRUE(found) << "the class";
        zunaudiodevice::DeviceInfoMap map;
        found->GetDeviceInfoMap(map, zunaudiodevice::kAnyDevice); // the list is built
        window = FindMessageWindow();
        ASSERT_NE(window, nullptr);
    }
    // This process's window: message-only windows of every process on the desktop are found alike.
    // A walk ends early when the window it goes on from (another process's) is destroyed meanwhile;
    // it then starts again.
    HWND FindMessageWindow() const
    {
        for (int walk = 0; walk < 16; ++walk) {
            HWND found = nullptr;
            HWND next = nullptr;
            while ((next = FindWindowExW(HWND_MESSAGE, found, mWindowClassName, mWindowName)) != nullptr) {
                found = next;
                DWORD process = 0;
                GetWindowThreadProcessId(found, &process);
                if (process == GetCurrentProcessId())
                    return found;
            }
            if (!found || IsWindow(found))
                return nullptr;
        }
        return nullptr;
    }
    LRESULT Send(WPARAM event, LPARAM param) { return SendMessageW(window, WM_DEVICECHANGE, event, param); }
    LRESULT SendInterface(WPARAM event, const zuncore::UTF16String& path)
    {
        InterfaceBroadcast broadcast(path);
        return Send(event, broadcast.Param());
    }
    // The arrival of listedInterface traces nothing; a new interface's arrival and removal one line
    // each.
    void ExpectInterfaceChangesTraced(const zuncore::UTF16String& listedInterface)
    {
        const std::string path(kNewDevicePath.begin(), kNewDevicePath.end());
        DeviceChangeTraces traces;
        EXPECT_EQ(SendInterface(DBT_DEVICEARRIVAL, listedInterface), 1);
        EXPECT_EQ(SendInterface(DBT_DEVICEARRIVAL, kNewDevicePath), 1);
        EXPECT_EQ(SendInterface(DBT_DEVICEREMOVECOMPLETE, kNewDevicePath), 1);
        EXPECT_EQ(traces.Messages(),
                  (std::vector<std::string>{
                      "Device list changed received (DBT_DEVICEARRIVAL). New device connected:" + path,
                      "Device list changed received (DBT_DEVICEREMOVECOMPLETE). Device disconnected:" + path,
                  }));
    }

    EndpointTable table;
    HWND window = nullptr;

private:
    std::uint32_t mClassID;
    const wchar_t* mWindowClassName;
    const wchar_t* mWindowName;
};

} // namespace zadtest
