// The platform table with the real calls.
#include "win/common/winsdk.h"

#include "win/common/platform.h"

#include <cstring>

namespace zunaudiodevice::win {

namespace {

HRESULT CreateSystemEnumerator(DWORD classContext, IMMDeviceEnumerator** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // COM must be initialized on the calling thread; without it this fails and *out stays null.
    return ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, classContext, __uuidof(IMMDeviceEnumerator),
                              reinterpret_cast<void**>(out));
}

bool SystemIsRemoteSession() { return ::GetSystemMetrics(SM_REMOTESESSION) != 0; }

DWORD SystemMajorVersion()
{
    OSVERSIONINFOW info;
    std::memset(&info, 0, sizeof(info));
    // GetVersionExW fails unless the size is filled in first. It reports 6.2 to a process whose
    // manifest does not name a later Windows, so the major version can be 6 on a newer system.
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const BOOL ok = ::GetVersionExW(&info);
#pragma GCC diagnostic pop
    return ok ? info.dwMajorVersion : 0;
}

template <class F>
F Lookup(HMODULE module, const char* name)
{
    // The step through void* keeps the compiler from warning about a cast between unlike function
    // types. A missing name stays null.
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

bool LoadSystemDirectSound(DirectSoundLibrary& library)
{
    char path[MAX_PATH + 16];
    const UINT length = ::GetSystemDirectoryA(path, MAX_PATH);
    // 0 is a failure, and a length of MAX_PATH or more means the buffer was too small. What passes
    // is at most 259 characters, so with the 11 of the file name and the terminator 271 of the 276
    // bytes are used.
    if (length == 0 || length >= MAX_PATH)
        return false;
    std::strcat(path, "\\dsound.dll");
    // MMIO_EXIST only asks whether the file is there, so the nonzero answer is no handle and needs
    // no close.
    if (!::mmioOpenA(path, nullptr, MMIO_EXIST))
        return false;
    const HMODULE module = ::LoadLibraryA(path);
    if (!module)
        return false;
    library.module = module;
    library.directSoundEnumerateW = Lookup<DirectSoundLibrary::EnumerateW>(module, "DirectSoundEnumerateW");
    library.directSoundCreate = Lookup<DirectSoundLibrary::Create>(module, "DirectSoundCreate");
    library.directSoundCaptureEnumerateW = Lookup<DirectSoundLibrary::EnumerateW>(module, "DirectSoundCaptureEnumerateW");
    library.directSoundCaptureCreate = Lookup<DirectSoundLibrary::CaptureCreate>(module, "DirectSoundCaptureCreate");
    library.dllGetClassObject = Lookup<DirectSoundLibrary::GetClassObject>(module, "DllGetClassObject");
    return true;
}

void FreeSystemDirectSound(DirectSoundLibrary& library)
{
    if (library.module)
        ::FreeLibrary(library.module);
    // The entry points go with the module, since they point into code that may now be unloaded. A
    // second call finds a null module and frees nothing.
    library = DirectSoundLibrary();
}

DWORD SystemWaitForEvents(DWORD count, const HANDLE* events, BOOL waitAll, DWORD milliseconds)
{
    return ::WaitForMultipleObjects(count, events, waitAll, milliseconds);
}

// The entries are positional: their order must match the members of WindowsPlatform.
constexpr WindowsPlatform kSystemPlatform = {
    &CreateSystemEnumerator, &SystemIsRemoteSession, &SystemMajorVersion, &LoadSystemDirectSound,
    &FreeSystemDirectSound,  &SystemWaitForEvents,
};

// Constant-initialized: valid before any other static of the library runs.
WindowsPlatform sPlatform = kSystemPlatform;

} // namespace

WindowsPlatform& Platform() { return sPlatform; }

const WindowsPlatform& SystemPlatform() { return kSystemPlatform; }

} // namespace zunaudiodevice::win
