// The Windows part of AudioDeviceUtils' lifetime: Initialize and Terminate, installed as the
// library's device-utility hooks when the DLL loads.
#include "win/common/winsdk.h"

#include "asio/asioaudiodevice.h"
#include "win/common/beepplayback.h"
#include "win/common/devicechangemonitor.h"
#include "win/common/directsoundhelper.h"
#include "win/common/endpointnotifications.h"

#include "manager/audiodevicemgrimpl.h"

#include <zunaudiodevice/audiodevicemgr.h>

namespace zunaudiodevice {

bool AudioDeviceUtils::Initialize() { return true; }

// At the last Shutdown, on the main thread, while the DLL is loaded: a loaded ASIO driver is
// stopped, disposed and released (a device that a posted task or the host still holds then touches
// no driver), the classes' device-change windows, notifications, subscriptions and timers end (a
// class may outlive this), the beeps still playing are stopped, closed and freed (their posted
// releases then find nothing), DirectSound is freed and a notification client still there is
// unregistered from the system and disabled; a later use makes new ones.
bool AudioDeviceUtils::Terminate()
{
    AsioAudioDevice::ReleaseCurrentDriver();
    DeviceChangeMonitor::StopAll();
    win::ReleaseAllBeeps();
    DirectSoundHelper::ReleaseInstance();
    ReleaseEndpointNotifications();
    return true;
}

namespace {

void InitializeUtils() { AudioDeviceUtils::Initialize(); }
void TerminateUtils() { AudioDeviceUtils::Terminate(); }

const bool sUtilsHooksInstalled = (SetDeviceUtilsHooks(&InitializeUtils, &TerminateUtils), true);

} // namespace

} // namespace zunaudiodevice
