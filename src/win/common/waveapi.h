#pragma once
// The process-wide table of the wave API: every waveIn* and waveOut* call of the library (the wave
// streams, the wave helpers, the endpoint helpers, the MME devices and the beep go through it),
// plus the pause of the streams' retry and drain loops. Each entry holds the real call by default;
// a test installs a scripted wave API through WaveApiOverride (on the main thread, while no wave
// stream of the library is open or has a thread), which puts the table back when it goes. Wine
// cannot show some answers of real drivers (WAVERR_STILLPLAYING, real interface paths, a device that
// refuses formats), and the tests count the pauses instead of waiting them out.
#include "win/common/winsdk.h"

#include <zunaudiodevice/export.h>

namespace zunaudiodevice::win {

struct WaveApi {
    UINT (*waveInGetNumDevs)();
    MMRESULT (*waveInGetDevCapsW)(UINT_PTR deviceId, LPWAVEINCAPSW caps, UINT size);
    MMRESULT (*waveInMessage)(HWAVEIN device, UINT message, DWORD_PTR first, DWORD_PTR second);
    MMRESULT (*waveInOpen)(LPHWAVEIN handle, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                           DWORD_PTR instance, DWORD flags);
    MMRESULT (*waveInClose)(HWAVEIN handle);
    MMRESULT (*waveInPrepareHeader)(HWAVEIN handle, LPWAVEHDR header, UINT size);
    MMRESULT (*waveInUnprepareHeader)(HWAVEIN handle, LPWAVEHDR header, UINT size);
    MMRESULT (*waveInAddBuffer)(HWAVEIN handle, LPWAVEHDR header, UINT size);
    MMRESULT (*waveInStart)(HWAVEIN handle);
    MMRESULT (*waveInStop)(HWAVEIN handle);
    MMRESULT (*waveInReset)(HWAVEIN handle);

    UINT (*waveOutGetNumDevs)();
    MMRESULT (*waveOutGetDevCapsW)(UINT_PTR deviceId, LPWAVEOUTCAPSW caps, UINT size);
    MMRESULT (*waveOutMessage)(HWAVEOUT device, UINT message, DWORD_PTR first, DWORD_PTR second);
    MMRESULT (*waveOutOpen)(LPHWAVEOUT handle, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                            DWORD_PTR instance, DWORD flags);
    MMRESULT (*waveOutClose)(HWAVEOUT handle);
    MMRESULT (*waveOutPrepareHeader)(HWAVEOUT handle, LPWAVEHDR header, UINT size);
    MMRESULT (*waveOutUnprepareHeader)(HWAVEOUT handle, LPWAVEHDR header, UINT size);
    MMRESULT (*waveOutWrite)(HWAVEOUT handle, LPWAVEHDR header, UINT size);
    MMRESULT (*waveOutPause)(HWAVEOUT handle);
    MMRESULT (*waveOutRestart)(HWAVEOUT handle);
    MMRESULT (*waveOutReset)(HWAVEOUT handle);

    // Sleep: the pauses between close attempts and between the drain rounds of WaveOut::Reset.
    void (*Pause)(DWORD milliseconds);
};

// The table the library calls through.
ZUNAUDIODEVICE_API WaveApi& Waves();
// The real calls (winmm and Sleep).
ZUNAUDIODEVICE_API const WaveApi& SystemWaves();

// Keeps the table as it was and puts it back when it goes; set entries through it.
class WaveApiOverride {
public:
    WaveApiOverride() : mSaved(Waves()) {}
    WaveApiOverride(const WaveApiOverride&) = delete;
    WaveApiOverride& operator=(const WaveApiOverride&) = delete;
    ~WaveApiOverride() { Waves() = mSaved; }
    WaveApi* operator->() const { return &Waves(); }

private:
    WaveApi mSaved;
};

} // namespace zunaudiodevice::win
