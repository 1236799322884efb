/*
 * Gives the ASIO tests one set of functions over two back ends, picked at compile time: the
 * registry and a loaded driver DLL on Windows, a fake driver list and directly linked driver
 * functions elsewhere. Callers need no platform checks, since both branches define the same
 * functions. DriverControl hands out a pointer to one static table, so its callers all work on the
 * same driver configuration. Natively, PrepareAsioClass connects MakeDriverList and
 * SystemReference to the library, so it has to run before the class is used. OwnAsioFile keeps the
 * claimed path in the object, so Claim and Remove belong on the same instance.
 */
#ifdef _WIN32
#include "win/common/winsdk.h"

#include "win/asio/asiodrivers_win.h"
#else
#include "asio/fakeasiodrivers.h"

#include "asio/asioaudiodeviceclass.h"

#include <boost/shared_ptr.hpp>
#endif

#include "asio/asiobench.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace zadtest::asio {

#ifdef _WIN32

namespace {

template <class F>
bool Find(HMODULE module, const char* name, F& out)
{
    // F is deduced from the table field passed in, so the declared field type alone decides the
    // signature; GetProcAddress checks just the name.
    out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return out != nullptr;
}

} // namespace

const ZadAsioControl* DriverControl(std::string& error)
{
    static ZadAsioControl control;
    static std::string failure;
    // The lambda runs on the first call and its outcome is kept. After a failure, later calls
    // report the same text again, even if the driver has been registered in the meantime.
    static const bool loaded = [] {
        // The path COM loads class A from.
        const wchar_t* key = L"CLSID\\{5A51D0A1-0000-4000-8000-0000000000A1}\\InprocServer32";
        wchar_t path[1024] = {};
        // One element is held back: 2048 - 2 = 2046 bytes may be written, so the last wchar_t
        // stays zero. A longer path makes the query fail and counts as not registered.
        DWORD bytes = sizeof path - sizeof path[0];
        if (::RegGetValueW(HKEY_CLASSES_ROOT, key, nullptr, RRF_RT_REG_SZ, nullptr, path, &bytes) !=
            ERROR_SUCCESS) {
            failure = "the test ASIO driver is not registered (scripts/test-asio-driver register "
                      "build/mingw/bin/zad_asio_testdriver.dll)";
            return false;
        }
        // The module is not freed, because control keeps pointers into it for the rest of the
        // process.
        HMODULE module = ::LoadLibraryW(path);
        if (!module) {
            failure = "the registered test ASIO driver does not load";
            return false;
        }
        // The chain stops at the first missing export and may leave the table half filled, which
        // is why it is handed out only when loaded is true.
        if (!Find(module, "zad_asio_reset", control.reset) || !Find(module, "zad_asio_get_config", control.getConfig) ||
            !Find(module, "zad_asio_set_config", control.setConfig) ||
            !Find(module, "zad_asio_log_size", control.logSize) ||
            !Find(module, "zad_asio_log_entry", control.logEntry) ||
            !Find(module, "zad_asio_call_count", control.callCount) ||
            !Find(module, "zad_asio_live_objects", control.liveObjects) ||
            !Find(module, "zad_asio_switch_count", control.switchCount) ||
            !Find(module, "zad_asio_switch", control.doSwitch) ||
            !Find(module, "zad_asio_message_from_thread", control.messageFromThread) ||
            !Find(module, "zad_asio_rate_change_from_thread", control.rateChangeFromThread) ||
            !Find(module, "zad_asio_thread_id", control.threadId) ||
            !Find(module, "zad_asio_output_path", control.outputPath)) {
            failure = "the registered test ASIO driver lacks its configuration functions";
            return false;
        }
        return true;
    }();
    if (!loaded)
        error = failure;
    return loaded ? &control : nullptr;
}

std::unique_ptr<zunaudiodevice::asio::AsioDrivers> MakeDriverList()
{
    return std::make_unique<zunaudiodevice::win::WindowsAsioDrivers>();
}

std::unique_ptr<zunaudiodevice::asio::AsioDrivers> MakeDriverListOf(const std::vector<ListedDriver>& drivers)
{
    using zunaudiodevice::win::WideText;
    // The process id keeps test processes that run at the same time out of each other's key.
    const zuncore::UTF16String path =
        zuncore::utility::UTF8to16("Software\\zad-asio-test-" + std::to_string(::GetCurrentProcessId()));
    HKEY root = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, WideText(path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root, nullptr) !=
        ERROR_SUCCESS)
        return nullptr;
    // Names should differ: RegCreateKeyExW opens a key that already exists, so a repeated name
    // shares one key and a later class ID replaces the earlier one.
    for (const ListedDriver& driver : drivers) {
        HKEY key = nullptr;
        const zuncore::UTF16String name = zuncore::utility::UTF8to16(driver.name);
        if (::RegCreateKeyExW(root, WideText(name), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            continue;
        if (!driver.classID.empty()) {
            // The byte count includes the terminating null: a 38-character class ID is stored as
            // 39 * 2 = 78 bytes.
            const zuncore::UTF16String text = zuncore::utility::UTF8to16(driver.classID);
            ::RegSetValueExW(key, L"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(WideText(text)),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        }
        ::RegCloseKey(key);
    }
    ::RegCloseKey(root);
    auto list = std::make_unique<zunaudiodevice::win::WindowsAsioDrivers>(HKEY_CURRENT_USER, WideText(path));
    ::RegDeleteTreeW(HKEY_CURRENT_USER, WideText(path));
    return list;
}

void* SystemReference() { return ::GetDesktopWindow(); }

void PrepareAsioClass() {}

#else

const ZadAsioControl* DriverControl(std::string&)
{
    // The table is filled by position, so this order must match the field order of ZadAsioControl.
    static const ZadAsioControl control = {
        zad_asio_reset,          zad_asio_get_config,          zad_asio_set_config,
        zad_asio_log_size,       zad_asio_log_entry,           zad_asio_call_count,
        zad_asio_live_objects,   zad_asio_switch_count,        zad_asio_switch,
        zad_asio_message_from_thread, zad_asio_rate_change_from_thread, zad_asio_thread_id,
        zad_asio_output_path,
    };
    return &control;
}

std::unique_ptr<zunaudiodevice::asio::AsioDrivers> MakeDriverList()
{
    std::vector<FakeRegistration> registrations;
    // A null classID, as "Odd Driver" has, becomes an empty text, since a std::string cannot be
    // built from null.
    for (const Registration& r : RegisteredDrivers())
        registrations.push_back({r.name, r.classID ? r.classID : ""});
    return std::make_unique<FakeAsioDrivers>(registrations);
}

std::unique_ptr<zunaudiodevice::asio::AsioDrivers> MakeDriverListOf(const std::vector<ListedDriver>& drivers)
{
    std::vector<FakeRegistration> registrations;
    for (const ListedDriver& driver : drivers)
        registrations.push_back({driver.name, driver.classID});
    return std::make_unique<FakeAsioDrivers>(registrations);
}

void* SystemReference()
{
    // Just the address matters: it is non-null and the same at each call, so tests can compare
    // against it.
    static int window;
    return &window;
}

void PrepareAsioClass()
{
    // Static because the registry is given its address, which must stay valid after this function
    // returns.
    static zunaudiodevice::AudioDeviceClassCreator<zunaudiodevice::AsioAudioDeviceClass, false> creator;
    zunaudiodevice::AudioDeviceClassRegistry::GetInstance().Register(&creator, zunaudiodevice::kAsioClassRegistrationOrder);
    zunaudiodevice::SetAsioSystemReferenceSource([]() -> void* { return SystemReference(); });
    zunaudiodevice::SetAsioDriverListFactory(
        [] { return boost::shared_ptr<zunaudiodevice::asio::AsioDrivers>(MakeDriverList().release()); });
}

#endif

void OwnAsioFile::Claim(const char* stem)
{
#ifndef _WIN32
    // A name set from outside wins. mPath then stays empty, so Remove leaves that file and the
    // variable alone.
    if (std::getenv("ZAD_ASIO_FILE"))
        return;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset: stem "x" in process 123 then gives "/tmp/x-123.raw".
    mPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-" + std::to_string(::getpid()) + ".raw";
    ::setenv("ZAD_ASIO_FILE", mPath.c_str(), 1);
#else
    (void)stem;
#endif
}

void OwnAsioFile::Remove()
{
#ifndef _WIN32
    // Empty means that nothing was claimed or that it was already removed, so a repeated call does
    // nothing.
    if (mPath.empty())
        return;
    std::remove(mPath.c_str());
    ::unsetenv("ZAD_ASIO_FILE");
    mPath.clear();
#endif
}

} // namespace zadtest::asio
