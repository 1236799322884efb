#pragma once
// Facts about a waveIn/waveOut device that the wave API does not give (a stable GUID, a description,
// the device interface path, the render rates), from DirectSound, which is loaded at run time from
// the system directory. One helper serves the process; its users call it on the host's main thread
// only (it keeps its search in one shared state, and DirectSound calls back synchronously).
#include "win/common/winsdk.h"

#include "win/common/platform.h"

#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <cstdint>
#include <vector>

namespace zunaudiodevice {

// The interface path of a device whose record names none.
inline constexpr char16_t kUnknownAudioInterface[] = u"Unknown Audio Interface";

struct DirectSoundDeviceEntry {
    zuncore::UTF16String guidText;      // as zuncore::utility::Guid::AsString writes it
    zuncore::UTF16String description;   // empty when DirectSound gives none
    zuncore::UTF16String interfacePath; // kUnknownAudioInterface when DirectSound gives none
    std::uint32_t waveDeviceNumber = 0; // the waveIn (capture) or waveOut (render) number
};

struct DirectSoundHelperState {
    enum SearchMode : std::uint32_t {
        kIdle = 0,
        kFindByWaveDeviceNumber = 1,
        kFindByGUID = 2,
        kListRender = 5,
        kListCapture = 6, // kListRender + input
    };
    static constexpr std::uint32_t kNoWaveDevice = 0xFFFFFFFFu;

    std::uint32_t mode = kIdle;
    std::uint32_t waveDeviceNumber = kNoWaveDevice; // key of kFindByWaveDeviceNumber, result of kFindByGUID
    GUID guid = {};                                 // result of kFindByWaveDeviceNumber (zero: none), key of kFindByGUID
    zuncore::UTF16String interfacePath;
    zuncore::UTF16String description;
    std::vector<DirectSoundDeviceEntry> entries;   // result of the listings
    win::DirectSoundLibrary library;               // entry points null when missing
};

class ZUNAUDIODEVICE_API DirectSoundHelper {
public:
    // The process-wide helper, made (and DirectSound loaded) on the first call after start-up or
    // after ReleaseInstance.
    static DirectSoundHelper& Instance();
    // Deletes the helper and frees DirectSound (AudioDeviceUtils::Terminate: at the last Shutdown,
    // never from a static destructor, where the loader lock is held).
    static void ReleaseInstance();

    // The GUID text of the device with that wave device number; false, output untouched, when none.
    bool GetDeviceGUIDString(std::uint32_t waveDeviceNumber, bool input, zuncore::UTF16String& guidText);
    // Always true; the description is set only when a device has that GUID.
    bool GetDeviceDescription(zuncore::UTF16String const& guidText, bool input, zuncore::UTF16String& description);
    // Every capture (input) or render device in DirectSound's order, exchanged into list; their number.
    int GetDeviceList(bool input, std::vector<DirectSoundDeviceEntry>& list);
    // The render device's secondary-buffer rate range; false for capture devices and when unknown.
    bool GetSampleRateRange(std::uint32_t waveDeviceNumber, bool input, std::uint32_t& minimumRate,
                            std::uint32_t& maximumRate);

    // DirectSound's enumeration callback; context is the state.
    static BOOL CALLBACK OnEnumerateDevice(LPGUID guid, LPCWSTR description, LPCWSTR module, LPVOID context);

    virtual ~DirectSoundHelper();

private:
    DirectSoundHelper();
    DirectSoundHelper(const DirectSoundHelper&) = delete;
    DirectSoundHelper& operator=(const DirectSoundHelper&) = delete;

    void Enumerate(bool input);
    bool FindGUID(std::uint32_t waveDeviceNumber, bool input);

    DirectSoundHelperState mState;
    bool mLoaded = false; // LoadDirectSound succeeded: FreeDirectSound gives it back
};

} // namespace zunaudiodevice
