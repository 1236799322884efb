#pragma once
// The process-wide platform table: the system calls of the Windows classes that a test must be
// able to replace because Wine cannot show what they answer on Windows (endpoint notifications
// other than a default change, remote sessions, an old system, DirectSound's device records, the
// WASAPI streams' waits).
// Each entry holds the real call by default. Tests replace entries through PlatformOverride, on
// the main thread while no notification or device thread is using them, and the guard puts the
// table back when it goes.
#include "win/common/winsdk.h"

#include <zunaudiodevice/export.h>

namespace zunaudiodevice::win {

// The entry points of DirectSound that the library uses, loaded at run time.
struct DirectSoundLibrary {
    using EnumerateW = HRESULT(WINAPI*)(LPDSENUMCALLBACKW callback, LPVOID context);
    using Create = HRESULT(WINAPI*)(LPCGUID device, LPDIRECTSOUND* out, LPUNKNOWN outer);
    using CaptureCreate = HRESULT(WINAPI*)(LPCGUID device, LPDIRECTSOUNDCAPTURE* out, LPUNKNOWN outer);
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID clsid, REFIID iid, LPVOID* out);

    HMODULE module = nullptr; // what FreeDirectSound gives back; may stay null
    EnumerateW directSoundEnumerateW = nullptr;
    Create directSoundCreate = nullptr;
    EnumerateW directSoundCaptureEnumerateW = nullptr;
    CaptureCreate directSoundCaptureCreate = nullptr;
    GetClassObject dllGetClassObject = nullptr;
};

struct WindowsPlatform {
    // CoCreateInstance of CLSID_MMDeviceEnumerator in the given class context.
    HRESULT (*CreateMMDeviceEnumerator)(DWORD classContext, IMMDeviceEnumerator** out);
    // GetSystemMetrics(SM_REMOTESESSION) != 0.
    bool (*IsRemoteSession)();
    // The major version GetVersionExW reports; 0 when it fails.
    DWORD (*GetMajorVersion)();
    // Loads <system directory>\dsound.dll when it exists and looks up its entry points (each null
    // when missing); false, library untouched, without it.
    bool (*LoadDirectSound)(DirectSoundLibrary& library);
    // Frees what LoadDirectSound loaded.
    void (*FreeDirectSound)(DirectSoundLibrary& library);
    // WaitForMultipleObjects: the WASAPI streams' wait on their endpoints' events.
    DWORD (*WaitForEvents)(DWORD count, const HANDLE* events, BOOL waitAll, DWORD milliseconds);
};

// The table every Windows class reads.
ZUNAUDIODEVICE_API WindowsPlatform& Platform();
// The real calls.
ZUNAUDIODEVICE_API const WindowsPlatform& SystemPlatform();

// Keeps the table as it was made and puts it back when it goes; set entries through it.
class PlatformOverride {
public:
    PlatformOverride() : mSaved(Platform()) {}
    PlatformOverride(const PlatformOverride&) = delete;
    PlatformOverride& operator=(const PlatformOverride&) = delete;
    ~PlatformOverride() { Platform() = mSaved; }
    WindowsPlatform* operator->() const { return &Platform(); }

private:
    WindowsPlatform mSaved;
};

} // namespace zunaudiodevice::win
