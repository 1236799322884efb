// The library and its stand-ins load as shared libraries of their own, with every dependency
// resolved; on Windows the one GCC runtime that serves them all sits beside the executable.
#include <zunaudiodevice/zunaudiodevice.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Loads each library named by the build's ZAD_SMOKE_LIBRARIES macro, a list of string literals,
// and fails with the system's error if one does not load. Windows and the other platforms have
// separate tests; the Windows ones also compare directories, since a successful load alone does
// not show which copy was found.
const std::vector<std::string> kLibraries = {ZAD_SMOKE_LIBRARIES};

#ifdef _WIN32

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A null module stands for the executable itself.
std::wstring DirectoryOf(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// Windows paths ignore case, so both sides are lowered before comparing.
std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

TEST(Smoke, LibrariesLoadFromTheExecutableDirectory) {
    const std::wstring exeDir = Lower(DirectoryOf(nullptr));
    for (const auto& name : kLibraries) {
        HMODULE module = LoadLibraryW(Widen(name).c_str());
        ASSERT_NE(module, nullptr) << name << ": error " << GetLastError();
        EXPECT_EQ(Lower(DirectoryOf(module)), exeDir) << name;
        FreeLibrary(module);
    }
}

TEST(Smoke, OneGccRuntimeBesideTheExecutable) {
    const std::wstring exeDir = Lower(DirectoryOf(nullptr));
    HMODULE modules[1024];
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcessModules(GetCurrentProcess(), modules, sizeof(modules), &bytes));
    const DWORD count = bytes / sizeof(HMODULE);
    for (const wchar_t* runtime : {L"libstdc++-6.dll", L"libgcc_s_seh-1.dll", L"libwinpthread-1.dll"}) {
        int loaded = 0;
        // EnumProcessModules reports the bytes needed, which can exceed the array; the second
        // bound keeps the index inside it.
        for (DWORD i = 0; i < count && i < 1024; ++i) {
            wchar_t base[MAX_PATH] = {};
            GetModuleBaseNameW(GetCurrentProcess(), modules[i], base, MAX_PATH);
            if (Lower(base) == runtime) {
                ++loaded;
                EXPECT_EQ(Lower(DirectoryOf(modules[i])), exeDir) << "runtime DLL from elsewhere";
            }
        }
        // Zero means the runtime was not loaded, two that a second copy came in.
        EXPECT_EQ(loaded, 1) << std::string(runtime, runtime + wcslen(runtime));
    }
}

#else

TEST(Smoke, LibrariesLoadAsSharedObjects) {
    for (const auto& path : kLibraries) {
        // RTLD_NOW resolves every symbol at once, so a missing one fails here and not at its first
        // call.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << path << ": " << dlerror();
        dlclose(handle);
    }
}

#endif

} // namespace
