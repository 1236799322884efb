// The wave API table with the real calls. The entries are plain functions of this unit (an
// imported function's address is no constant), so the table is constant-initialized.
#include "win/common/winsdk.h"

#include "win/common/waveapi.h"

namespace zunaudiodevice::win {

namespace {

// Forwards wave calls one to one to winmm and keeps two tables of these forwarders: a constant one
// and a writable copy that starts out equal to it. Callers reach the writable copy through
// Waves(), so replacing an entry there redirects later calls, while SystemWaves() still gives the
// real ones. Arguments and results pass through unchanged, so error codes reach the caller as
// winmm gave them. Nothing here locks the writable table, so entries must not change while another
// thread may be calling through it.
UINT InGetNumDevs() { return ::waveInGetNumDevs(); }
MMRESULT InGetDevCaps(UINT_PTR id, LPWAVEINCAPSW caps, UINT size) { return ::waveInGetDevCapsW(id, caps, size); }
MMRESULT InMessage(HWAVEIN device, UINT message, DWORD_PTR first, DWORD_PTR second)
{
    return ::waveInMessage(device, message, first, second);
}
MMRESULT InOpen(LPHWAVEIN handle, UINT id, LPCWAVEFORMATEX format, DWORD_PTR callback, DWORD_PTR instance, DWORD flags)
{
    return ::waveInOpen(handle, id, format, callback, instance, flags);
}
MMRESULT InClose(HWAVEIN handle) { return ::waveInClose(handle); }
MMRESULT InPrepare(HWAVEIN handle, LPWAVEHDR header, UINT size) { return ::waveInPrepareHeader(handle, header, size); }
MMRESULT InUnprepare(HWAVEIN handle, LPWAVEHDR header, UINT size)
{
    return ::waveInUnprepareHeader(handle, header, size);
}
MMRESULT InAddBuffer(HWAVEIN handle, LPWAVEHDR header, UINT size) { return ::waveInAddBuffer(handle, header, size); }
MMRESULT InStart(HWAVEIN handle) { return ::waveInStart(handle); }
MMRESULT InStop(HWAVEIN handle) { return ::waveInStop(handle); }
MMRESULT InReset(HWAVEIN handle) { return ::waveInReset(handle); }

UINT OutGetNumDevs() { return ::waveOutGetNumDevs(); }
MMRESULT OutGetDevCaps(UINT_PTR id, LPWAVEOUTCAPSW caps, UINT size) { return ::waveOutGetDevCapsW(id, caps, size); }
MMRESULT OutMessage(HWAVEOUT device, UINT message, DWORD_PTR first, DWORD_PTR second)
{
    return ::waveOutMessage(device, message, first, second);
}
MMRESULT OutOpen(LPHWAVEOUT handle, UINT id, LPCWAVEFORMATEX format, DWORD_PTR callback, DWORD_PTR instance,
                 DWORD flags)
{
    return ::waveOutOpen(handle, id, format, callback, instance, flags);
}
MMRESULT OutClose(HWAVEOUT handle) { return ::waveOutClose(handle); }
MMRESULT OutPrepare(HWAVEOUT handle, LPWAVEHDR header, UINT size) { return ::waveOutPrepareHeader(handle, header, size); }
MMRESULT OutUnprepare(HWAVEOUT handle, LPWAVEHDR header, UINT size)
{
    return ::waveOutUnprepareHeader(handle, header, size);
}
MMRESULT OutWrite(HWAVEOUT handle, LPWAVEHDR header, UINT size) { return ::waveOutWrite(handle, header, size); }
MMRESULT OutPause(HWAVEOUT handle) { return ::waveOutPause(handle); }
MMRESULT OutRestart(HWAVEOUT handle) { return ::waveOutRestart(handle); }
MMRESULT OutReset(HWAVEOUT handle) { return ::waveOutReset(handle); }

void SystemPause(DWORD milliseconds) { ::Sleep(milliseconds); }

// The entries are matched to the fields of WaveApi by position alone. A swap of two entries with
// the same signature, such as InPrepare and InUnprepare, still compiles and calls the wrong
// function, so a new field needs its entry at the same place here.
constexpr WaveApi kSystemWaves = {
    &InGetNumDevs, &InGetDevCaps, &InMessage,  &InOpen,        &InClose,      &InPrepare,
    &InUnprepare,  &InAddBuffer,  &InStart,    &InStop,        &InReset,      &OutGetNumDevs,
    &OutGetDevCaps, &OutMessage,  &OutOpen,    &OutClose,      &OutPrepare,   &OutUnprepare,
    &OutWrite,     &OutPause,     &OutRestart, &OutReset,      &SystemPause,
};

// Being filled at constant initialization, the copy is already usable by static constructors of
// other units.
WaveApi sWaves = kSystemWaves;

} // namespace

// Hands out the table itself, not a copy: a write through the reference is process-wide.
WaveApi& Waves() { return sWaves; }

const WaveApi& SystemWaves() { return kSystemWaves; }

} // namespace zunaudiodevice::win
