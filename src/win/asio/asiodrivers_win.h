#pragma once
// The ASIO drivers of this machine: the subkeys of HKLM\SOFTWARE\ASIO (the registry view of the
// 64-bit process), each with its class identifier in the string value "CLSID", made with
// CoCreateInstance (clsid, null, CLSCTX_INPROC_SERVER, iid = clsid).
//
// Drivers register as apartment-threaded objects: load, call and release them on a thread in a
// single-threaded apartment (the host's main thread). From a thread in the multithreaded
// apartment COM makes the object in another apartment and cannot hand over its interface, so the
// load fails (E_NOINTERFACE).
#include "win/common/winsdk.h"

#include "asiohost/asiohost.h"

#include <zunaudiodevice/export.h>

namespace zunaudiodevice::win {

class ZUNAUDIODEVICE_API WindowsAsioDrivers : public asio::AsioDrivers {
public:
    // Lists the subkeys of root\path once, in the order the registry gives them. A registration
    // whose "CLSID" is missing, not a string (REG_SZ), too long or no class identifier is listed
    // without one.
    explicit WindowsAsioDrivers(HKEY root = HKEY_LOCAL_MACHINE, const wchar_t* path = L"SOFTWARE\\ASIO");
    ~WindowsAsioDrivers() override;

    // What the last CoCreateInstance answered (S_OK before any).
    HRESULT GetLastCreateResult() const noexcept { return mLastCreateResult; }

protected:
    std::unique_ptr<asio::AsioDriver> CreateDriver(std::int32_t index, const zuncore::utility::Guid& classID) override;

private:
    HRESULT mLastCreateResult = S_OK;
};

// The class identifier in the value "CLSID" of a driver's key: read into a bounded buffer and
// terminated there (registry strings need not be), accepted only as REG_SZ that CLSIDFromString
// reads. False, out untouched, for anything else.
ZUNAUDIODEVICE_API bool ReadAsioDriverClassID(HKEY driverKey, GUID& out);

} // namespace zunaudiodevice::win
