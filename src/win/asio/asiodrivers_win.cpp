/*
 * Turns registry entries into a list of ASIO drivers and makes the COM object of one on request.
 * The constructor walks the subkeys once, reads each class identifier through
 * ReadAsioDriverClassID and passes name and identifier to AddDriver. CreateDriver later takes an
 * identifier, asks COM for the object and wraps it in ComAsioDriver, which forwards the host
 * layer's calls to it. The constructor itself creates no COM object, so a registration that cannot
 * be loaded is still listed and fails only in CreateDriver.
 */
#include "win/common/winsdk.h"

#include "win/asio/asiodrivers_win.h"
#include "win/asio/asiodriverinterface.h"

#include <string>

namespace zunaudiodevice::win {

namespace {

// A driver's COM object as the host layer calls it; released with the wrapper.
class ComAsioDriver final : public asio::AsioDriver {
public:
    // The methods call through the pointer without a check, so object must not be null;
    // CreateDriver tests it before wrapping. Results and error codes pass through unchanged.
    explicit ComAsioDriver(ComPtr<IAsioDriver> object) : mObject(std::move(object)) {}

    asio::ASIOBool Init(void* systemReference) override { return mObject->Init(systemReference); }
    void GetDriverName(char* name) override { mObject->GetDriverName(name); }
    std::int32_t GetDriverVersion() override { return mObject->GetDriverVersion(); }
    void GetErrorMessage(char* text) override { mObject->GetErrorMessage(text); }
    asio::ASIOError Start() override { return mObject->Start(); }
    asio::ASIOError Stop() override { return mObject->Stop(); }
    asio::ASIOError GetChannels(std::int32_t* inputs, std::int32_t* outputs) override
    {
        return mObject->GetChannels(inputs, outputs);
    }
    asio::ASIOError GetLatencies(std::int32_t* input, std::int32_t* output) override
    {
        return mObject->GetLatencies(input, output);
    }
    asio::ASIOError GetBufferSize(std::int32_t* minimum, std::int32_t* maximum, std::int32_t* preferred,
                                  std::int32_t* granularity) override
    {
        return mObject->GetBufferSize(minimum, maximum, preferred, granularity);
    }
    asio::ASIOError CanSampleRate(asio::ASIOSampleRate rate) override { return mObject->CanSampleRate(rate); }
    asio::ASIOError GetSampleRate(asio::ASIOSampleRate* rate) override { return mObject->GetSampleRate(rate); }
    asio::ASIOError SetSampleRate(asio::ASIOSampleRate rate) override { return mObject->SetSampleRate(rate); }
    asio::ASIOError GetClockSources(asio::ASIOClockSource* clocks, std::int32_t* count) override
    {
        return mObject->GetClockSources(clocks, count);
    }
    asio::ASIOError SetClockSource(std::int32_t index) override { return mObject->SetClockSource(index); }
    asio::ASIOError GetSamplePosition(asio::ASIOSamples* position, asio::ASIOTimeStamp* time) override
    {
        return mObject->GetSamplePosition(position, time);
    }
    asio::ASIOError GetChannelInfo(asio::ASIOChannelInfo* info) override { return mObject->GetChannelInfo(info); }
    asio::ASIOError CreateBuffers(asio::ASIOBufferInfo* infos, std::int32_t count, std::int32_t size,
                                  asio::ASIOCallbacks* callbacks) override
    {
        return mObject->CreateBuffers(infos, count, size, callbacks);
    }
    asio::ASIOError DisposeBuffers() override { return mObject->DisposeBuffers(); }
    asio::ASIOError ControlPanel() override { return mObject->ControlPanel(); }
    asio::ASIOError Future(std::int32_t selector, void* option) override { return mObject->Future(selector, option); }
    asio::ASIOError OutputReady() override { return mObject->OutputReady(); }

private:
    ComPtr<IAsioDriver> mObject;
};

// Owns one registry handle and closes it at the end of the scope, early returns included. Copying
// is deleted because two owners would close the same handle twice. Open overwrites the handle
// without closing an earlier one, so use one object for each key.
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey()
    {
        if (mKey)
            ::RegCloseKey(mKey);
    }
    bool Open(HKEY parent, const wchar_t* path)
    {
        return ::RegOpenKeyExW(parent, path, 0, KEY_READ, &mKey) == ERROR_SUCCESS;
    }
    HKEY Get() const { return mKey; }

private:
    HKEY mKey = nullptr;
};

} // namespace

bool ReadAsioDriverClassID(HKEY driverKey, GUID& out)
{
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" is 38 characters; a longer value is no class id.
    wchar_t text[64] = {};
    DWORD type = 0;
    // One character is held back for the terminator: 128 bytes of buffer, 126 offered. A longer
    // value makes the query fail with ERROR_MORE_DATA.
    DWORD bytes = sizeof text - sizeof text[0];
    if (::RegQueryValueExW(driverKey, L"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    // The query returns the size in bytes. An identifier stored with its terminator gives 78, so
    // index 39 is written; the largest answer, 126, gives index 63, the last element.
    text[bytes / sizeof text[0]] = L'\0';
    // Parsed into a local first, so that a failed parse leaves out as it was.
    GUID parsed;
    if (FAILED(::CLSIDFromString(text, &parsed)))
        return false;
    out = parsed;
    return true;
}

WindowsAsioDrivers::WindowsAsioDrivers(HKEY root, const wchar_t* path)
{
    RegistryKey drivers;
    if (!drivers.Open(root, path))
        return;
    for (DWORD i = 0;; ++i) {
        // Key names have at most 255 characters.
        wchar_t name[256] = {};
        // Counts the terminator on the way in but not on the way out, so it is set again for each
        // key; after a four-letter name it would otherwise offer room for only 4 characters.
        DWORD length = 256;
        const LSTATUS status = ::RegEnumKeyExW(drivers.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
        // A name that does not fit is skipped and the walk goes on; any other failure, normally
        // ERROR_NO_MORE_ITEMS, ends it with the drivers found so far.
        if (status == ERROR_MORE_DATA)
            continue;
        if (status != ERROR_SUCCESS)
            break;
        name[length < 256 ? length : 255] = L'\0';
        GUID clsid;
        // Stays false when the key cannot be opened or has no usable identifier; clsid is then
        // uninitialised and must not be read. The driver is still added, with a null identifier.
        bool hasClassID = false;
        RegistryKey driver;
        if (driver.Open(drivers.Get(), name))
            hasClassID = ReadAsioDriverClassID(driver.Get(), clsid);
        const zuncore::UTF8String utf8 = zuncore::utility::UTF16to8(AsUTF16(name));
        const zuncore::utility::Guid classID = hasClassID ? ToGuid(clsid) : zuncore::utility::Guid();
        AddDriver(std::string(utf8.data(), utf8.size()), hasClassID ? &classID : nullptr);
    }
}

WindowsAsioDrivers::~WindowsAsioDrivers() { RemoveCurrentDriver(); }

std::unique_ptr<asio::AsioDriver> WindowsAsioDrivers::CreateDriver(std::int32_t, const zuncore::utility::Guid& classID)
{
    const GUID clsid = ToGUID(classID);
    IAsioDriver* object = nullptr;
    // Kept on success and failure alike, for GetLastCreateResult.
    mLastCreateResult =
        ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&object));
    if (FAILED(mLastCreateResult) || !object)
        return nullptr;
    // CoCreateInstance returned a reference that the caller owns; the wrapper takes it over.
    return std::make_unique<ComAsioDriver>(ComPtr<IAsioDriver>::Adopt(object));
}

} // namespace zunaudiodevice::win
