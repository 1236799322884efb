// What a construction of the MME class costs (every Initialize constructs it, enabled or not):
// the wave and DirectSound calls it makes against Wine's devices. It asks for the default devices
// only; the list is built at its first use.
#include "win/common/winsdk.h"

#include "mmetestutil.h"


#include "win/common/directsoundhelper.h"
#include "win/common/platform.h"
#include "win/common/waveapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

using namespace zunaudiodevice;

namespace {

// Looking up a name that was never counted creates it with 0, so the expectations can ask about
// calls that did not happen.
std::map<std::string, int>& Counts()
{
    static std::map<std::string, int> counts;
    return counts;
}

// The counting functions forward to SystemWaves() and not through the overridden table, which
// would lead straight back to them.
UINT CountInNum() { ++Counts()["waveInGetNumDevs"]; return win::SystemWaves().waveInGetNumDevs(); }
UINT CountOutNum() { ++Counts()["waveOutGetNumDevs"]; return win::SystemWaves().waveOutGetNumDevs(); }
MMRESULT CountInCaps(UINT_PTR id, LPWAVEINCAPSW caps, UINT size)
{
    ++Counts()["waveInGetDevCapsW"];
    return win::SystemWaves().waveInGetDevCapsW(id, caps, size);
}
MMRESULT CountOutCaps(UINT_PTR id, LPWAVEOUTCAPSW caps, UINT size)
{
    ++Counts()["waveOutGetDevCapsW"];
    return win::SystemWaves().waveOutGetDevCapsW(id, caps, size);
}
MMRESULT CountInMessage(HWAVEIN d, UINT m, DWORD_PTR a, DWORD_PTR b)
{
    ++Counts()["waveInMessage"];
    return win::SystemWaves().waveInMessage(d, m, a, b);
}
MMRESULT CountOutMessage(HWAVEOUT d, UINT m, DWORD_PTR a, DWORD_PTR b)
{
    ++Counts()["waveOutMessage"];
    return win::SystemWaves().waveOutMessage(d, m, a, b);
}
MMRESULT CountInOpen(LPHWAVEIN h, UINT id, LPCWAVEFORMATEX f, DWORD_PTR cb, DWORD_PTR i, DWORD flags)
{
    ++Counts()["waveInOpen"];
    return win::SystemWaves().waveInOpen(h, id, f, cb, i, flags);
}
MMRESULT CountOutOpen(LPHWAVEOUT h, UINT id, LPCWAVEFORMATEX f, DWORD_PTR cb, DWORD_PTR i, DWORD flags)
{
    ++Counts()["waveOutOpen"];
    return win::SystemWaves().waveOutOpen(h, id, f, cb, i, flags);
}

// The real enumeration functions of the last loaded library. They are kept here because the
// replacements must have the exact DirectSound signature, which has no room for them.
win::DirectSoundLibrary::EnumerateW sRender = nullptr;
win::DirectSoundLibrary::EnumerateW sCapture = nullptr;
HRESULT WINAPI CountRenderEnumerate(LPDSENUMCALLBACKW callback, LPVOID context)
{
    ++Counts()["DirectSoundEnumerateW"];
    return sRender(callback, context);
}
HRESULT WINAPI CountCaptureEnumerate(LPDSENUMCALLBACKW callback, LPVOID context)
{
    ++Counts()["DirectSoundCaptureEnumerateW"];
    return sCapture(callback, context);
}
bool CountingLoad(win::DirectSoundLibrary& library)
{
    // Counted before the attempt, so a load that fails counts too.
    ++Counts()["dsound.dll loads"];
    if (!win::SystemPlatform().LoadDirectSound(library))
        return false;
    sRender = library.directSoundEnumerateW;
    sCapture = library.directSoundCaptureEnumerateW;
    // A missing function stays null, so the caller still sees that it is absent instead of calling
    // a wrapper with nothing behind it.
    library.directSoundEnumerateW = sRender ? &CountRenderEnumerate : nullptr;
    library.directSoundCaptureEnumerateW = sCapture ? &CountCaptureEnumerate : nullptr;
    return true;
}

TEST(MMEClassCost, ConstructionAsksForTheDefaultsAndBuildsNoList)
{
    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
    // An instance left from an earlier test would already have its library, and the construction
    // below might then never go through CountingLoad.
    DirectSoundHelper::ReleaseInstance();
    win::WaveApiOverride waves;
    waves->waveInGetNumDevs = &CountInNum;
    waves->waveOutGetNumDevs = &CountOutNum;
    waves->waveInGetDevCapsW = &CountInCaps;
    waves->waveOutGetDevCapsW = &CountOutCaps;
    waves->waveInMessage = &CountInMessage;
    waves->waveOutMessage = &CountOutMessage;
    waves->waveInOpen = &CountInOpen;
    waves->waveOutOpen = &CountOutOpen;
    win::PlatformOverride platform;
    platform->LoadDirectSound = &CountingLoad;
    // Emptied after the overrides are in place and just before the construction, so nothing
    // earlier is counted.
    Counts().clear();
    {
        MMEAudioDeviceClass mme;
        EXPECT_TRUE(mme.IsDeviceListDirty()) << "no list yet";
        std::string made;
        // Built before the lookups below, which would add entries of 0 to the map; the text
        // therefore lists just the calls that were made.
        for (const auto& [call, count] : Counts())
            made += call + " " + std::to_string(count) + "; ";
        RecordProperty("calls", made);
        EXPECT_EQ(Counts()["waveOutGetDevCapsW"] + Counts()["waveInGetDevCapsW"], 0) << made;
        EXPECT_EQ(Counts()["waveOutOpen"] + Counts()["waveInOpen"], 0) << made;
        EXPECT_EQ(Counts()["dsound.dll loads"], 1) << made;
        // Compares the first nine characters, up to and including the first hyphen, of the
        // preferred output device's UID.
        EXPECT_EQ(zadtest::Narrow(mme.GetPreferredDeviceUID(false)).substr(0, 9), "5A17E001-");
    }
    // The helper may hold the counting wrappers by now. Dropping it makes the next user load the
    // library afresh.
    DirectSoundHelper::ReleaseInstance();
}

} // namespace
