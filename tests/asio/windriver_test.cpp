// Windows only: what the machine's driver list and COM add to the host layer, under Wine against
// the registered test driver: apartments, the DLL's unload answer, a driver that faults in its
// control panel, and what the registry may hold in a driver's "CLSID".
#include "win/common/winsdk.h"

#include "asio/asiobench.h"

#include "asiodriver/testdriver.h"
#include "asiohost/asiohost.h"
#include "win/asio/asiodrivers_win.h"

#include <zuncore/utility/exceptions.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

using namespace zunaudiodevice::asio;
using zunaudiodevice::win::ReadAsioDriverClassID;
using zunaudiodevice::win::WindowsAsioDrivers;

namespace {

// Each test gets its own driver list and hands it to the host layer through `installed`, so the
// free functions such as ASIOInit and ASIOExit act on the driver that `drivers` loaded. The
// driver's configuration, log and counters belong to the process, not the fixture, which is why
// SetUp resets them.
class AsioWindowsDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        control = zadtest::asio::DriverControl(error);
        ASSERT_NE(control, nullptr) << error;
        // The reset restores the configuration and empties the log and call counts, but leaves the
        // count of live objects alone. An object leaked by one test would therefore still show in
        // the next one's TearDown.
        control->reset();
        installed.emplace(&drivers);
    }
    void TearDown() override
    {
        // The list is uninstalled first, then the driver is released, and only then are the live
        // objects counted. Counting earlier would include a driver that the test left loaded.
        installed.reset();
        drivers.RemoveCurrentDriver();
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so `control` can still be
        // null here.
        if (control) {
            EXPECT_EQ(control->liveObjects(), 0);
        }
    }
    // Reads the whole configuration, changes the copy and writes all of it back, so fields that
    // `change` leaves alone keep their values. The plain function pointer accepts only lambdas
    // without captures.
    void Configure(void (*change)(ZadAsioConfig&))
    {
        ZadAsioConfig config;
        control->getConfig(&config);
        change(config);
        control->setConfig(&config);
    }

    const ZadAsioControl* control = nullptr;
    WindowsAsioDrivers drivers;
    std::optional<ScopedAsioDriverList> installed;
};

TEST_F(AsioWindowsDriver, LoadsOnTheSTAMainThreadAndFailsFromAnMTAThread)
{
    // The test main made this thread an STA, as a host's main thread is.
    ASSERT_TRUE(drivers.LoadDriver("Test ASIO A"));
    EXPECT_EQ(drivers.GetLastCreateResult(), S_OK);
    drivers.RemoveCurrentDriver();

    // The driver registers as apartment-threaded: from the multithreaded apartment COM makes it
    // in an apartment of its own and cannot hand its interface over.
    bool loaded = true;
    HRESULT created = S_OK;
    HRESULT initialized = E_FAIL;
    std::thread worker([&] {
        initialized = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            // The inner scope destroys this list before CoUninitialize, so nothing COM made for it
            // is let go after the thread has left its apartment.
            WindowsAsioDrivers elsewhere;
            loaded = elsewhere.LoadDriver("Test ASIO A");
            created = elsewhere.GetLastCreateResult();
            ASIOSampleRate rate = 0;
            EXPECT_EQ(ASIOGetSampleRate(&rate), kAsioErrorNotPresent) << "nothing became current";
        }
        // Only a successful CoInitializeEx may be balanced by CoUninitialize; S_FALSE counts as
        // success too.
        if (SUCCEEDED(initialized))
            ::CoUninitialize();
    });
    // The lambda captures locals by reference. Joining keeps them alive for the worker and makes
    // its writes visible to the checks that follow.
    worker.join();
    ASSERT_EQ(initialized, S_OK);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(created, E_NOINTERFACE);
    EXPECT_EQ(drivers.GetCurrentDriver(), nullptr);

    // The main thread still loads.
    ASSERT_TRUE(drivers.LoadDriver("Test ASIO B"));
    ASIODriverInfo info = {};
    EXPECT_EQ(ASIOInit(&info), ASE_OK);
}

TEST_F(AsioWindowsDriver, TheDLLCanUnloadOnceExitReleasedItsObject)
{
    // GetModuleHandleW finds only a module that is already loaded and adds no reference, so this
    // handle must not be passed to FreeLibrary. The fixture's SetUp has brought the DLL in by now.
    HMODULE module = ::GetModuleHandleW(L"zad_asio_testdriver.dll");
    ASSERT_NE(module, nullptr);
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    // The step through void* avoids the warning some compilers give for a direct cast between
    // unrelated function pointer types.
    const auto canUnloadNow = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(::GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(canUnloadNow, nullptr);

    EXPECT_EQ(canUnloadNow(), S_OK);
    ASSERT_TRUE(drivers.LoadDriver("Test ASIO A"));
    // One live object is enough for S_FALSE, even with no server lock held.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(ASIOExit(), ASE_OK);
    EXPECT_EQ(canUnloadNow(), S_OK);
    EXPECT_EQ(control->liveObjects(), 0);
}

TEST_F(AsioWindowsDriver, AFaultInTheControlPanelIsTakenByTheGuard)
{
    Configure([](ZadAsioConfig& c) { c.controlPanelFault = 1; });
    ASSERT_TRUE(drivers.LoadDriver("Test ASIO A"));
    // The starting value 1 is not ASE_OK, so an untouched `result` can be told from a call that
    // came back successfully.
    ASIOError result = 1;
    const bool returned = zuncore::utility::exceptions::RunGuarded(__FILE__, __LINE__, "ControlPanel",
                                                                    [&] { result = ASIOControlPanel(); });
    EXPECT_FALSE(returned) << "the access violation was handled";
    EXPECT_EQ(result, 1) << "the call never returned";
    zuncore::utility::exceptions::SEHReport report;
    ASSERT_TRUE(zuncore::utility::exceptions::GetLastSEHReport(report));
    // This is the Windows status code for an access violation.
    EXPECT_EQ(report.code, 0xC0000005u);
    // The driver logs this call just before it faults. The logging at its normal exit is never
    // reached, so the count is exactly 1.
    EXPECT_EQ(control->callCount(kZadControlPanel), 1);

    // The driver goes on answering.
    Configure([](ZadAsioConfig& c) { c.controlPanelFault = 0; });
    EXPECT_EQ(ASIOControlPanel(), ASE_OK);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASIOGetSampleRate(&rate), ASE_OK);
}

// A key of the test's own (HKCU), so the machine's drivers stay as registered.
class AsioRegistryValues : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time in separate keys.
        path = L"Software\\zad-asio-values-" + std::to_wstring(::GetCurrentProcessId());
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                                    nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override
    {
        if (root)
            ::RegCloseKey(root);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
    }
    // The caller owns the returned key and must close it. A failed creation is recorded without
    // ending the test, and the result is then null.
    HKEY Driver(const wchar_t* name)
    {
        HKEY key = nullptr;
        EXPECT_EQ(::RegCreateKeyExW(root, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
        return key;
    }

    std::wstring path;
    HKEY root = nullptr;
};

TEST_F(AsioRegistryValues, OnlyAStringThatReadsAsAClassIdentifierCounts)
{
    const std::wstring a = L"{5A51D0A1-0000-4000-8000-0000000000A1}";
    const GUID classA = {0x5A51D0A1, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1}};
    struct Case {
        const wchar_t* name;
        DWORD type;
        std::wstring text; // written as its characters, the terminator only when terminated
        bool terminated;
        bool valid;
    } cases[] = {
        {L"terminated", REG_SZ, a, true, true},
        {L"unterminated", REG_SZ, a, false, true},
        {L"lower case", REG_SZ, L"{5a51d0a1-0000-4000-8000-0000000000a1}", true, true},
        {L"expandable", REG_EXPAND_SZ, a, true, false},
        {L"several strings", REG_MULTI_SZ, a + L'\0', true, false},
        {L"text after it", REG_SZ, a + L"x", true, false},
        {L"no braces", REG_SZ, a.substr(1, 36), true, false},
        {L"not one", REG_SZ, L"Test ASIO A", true, false},
        {L"empty", REG_SZ, L"", true, false},
        {L"fills the buffer", REG_SZ, std::wstring(63, L'7'), false, false},
        {L"longer than the buffer", REG_SZ, a + std::wstring(300, L' '), true, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        HKEY key = Driver(c.name);
        // The length decides whether the terminator is stored. The 38 characters of `a` give 78
        // bytes with it and 76 without; the empty string still gives 2. Reading one character past
        // size() is allowed because c_str() ends in a null.
        const DWORD bytes = static_cast<DWORD>((c.text.size() + (c.terminated ? 1 : 0)) * sizeof(wchar_t));
        ASSERT_EQ(::RegSetValueExW(key, L"CLSID", 0, c.type, reinterpret_cast<const BYTE*>(c.text.c_str()), bytes),
                  ERROR_SUCCESS);
        GUID read = GUID_NULL;
        EXPECT_EQ(ReadAsioDriverClassID(key, read), c.valid) << "case " << i;
        // A refused value must also leave the output as it was. The lower case row must give the
        // same GUID as `a`, since hexadecimal digits have no case.
        EXPECT_TRUE(IsEqualGUID(read, c.valid ? classA : GUID_NULL)) << "case " << i;
        ::RegCloseKey(key);
    }
    // Not a string at all, or no value.
    HKEY binary = Driver(L"binary");
    ::RegSetValueExW(binary, L"CLSID", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&classA), sizeof classA);
    HKEY dword = Driver(L"dword");
    const DWORD number = 0x5A51D0A1;
    ::RegSetValueExW(dword, L"CLSID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    HKEY none = Driver(L"none");
    for (HKEY key : {binary, dword, none}) {
        GUID read = GUID_NULL;
        EXPECT_FALSE(ReadAsioDriverClassID(key, read));
        EXPECT_TRUE(IsEqualGUID(read, GUID_NULL));
        ::RegCloseKey(key);
    }

    // The list lists every one, with a class identifier only where the value counts.
    WindowsAsioDrivers list(HKEY_CURRENT_USER, path.c_str());
    // The 11 rows plus the binary, DWORD and missing values make 14 entries.
    ASSERT_EQ(list.GetDriverCount(), static_cast<std::int32_t>(std::size(cases)) + 3);
    int withClass = 0;
    for (std::int32_t i = 0; i < list.GetDriverCount(); ++i) {
        zuncore::utility::Guid id;
        withClass += list.GetDriverClassID(i, id) ? 1 : 0;
    }
    // The three are the terminated, unterminated and lower case rows.
    EXPECT_EQ(withClass, 3);
}

} // namespace
