#pragma once
// Beep playback on the wave API (AudioDeviceUtils::PlayBeepSoundFileAsync): each device of the list
// plays its own copy of the file on its own handle (CALLBACK_FUNCTION), and the beep is released
// on the main thread when the driver is done with its one buffer.
//
// A playing beep sits in a small locked list under an id; its header's dwUser carries the id. The
// wave callback runs on a system thread and may not close its device: on WOM_DONE it posts the
// release of that id to the main thread's event loop (never a pointer), so a post that comes after
// the beep was released (by the last Shutdown, say) finds nothing and returns. A release clears
// dwUser before it resets, so the WOM_DONE of its own reset posts nothing. The last Shutdown
// stops, closes and frees every beep still in the list. A handle that does not close keeps its
// beep in the list (the driver may still read the header and the samples); the next release tries
// again.
#include "win/common/winsdk.h"

#include <zunaudiodevice/export.h>

#include <cstddef>

namespace zunaudiodevice::win {

// The callback every beep opens with; instance is the beep's header.
ZUNAUDIODEVICE_API void CALLBACK WaveOutDoneCallback(HWAVEOUT handle, UINT message, DWORD_PTR instance,
                                                     DWORD_PTR first, DWORD_PTR second);

// The beeps in the list: started and not released yet.
ZUNAUDIODEVICE_API std::size_t GetPlayingBeepCount();

// On the main thread, at the last Shutdown: every beep in the list is reset, unprepared, closed and
// freed. Returns how many were in the list.
std::size_t ReleaseAllBeeps();

} // namespace zunaudiodevice::win
