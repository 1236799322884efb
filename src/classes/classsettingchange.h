#pragma once
// The host messages around a change of a device class's setting (latency, exclusive mode): a group
// change around a class-latency change of the current device. The group's begin makes the manager
// put the null device in the current device's place; its end opens the device again, now with the
// new setting.
#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/errorcodes.h>

#include <zuncore/utility/strings.h>

namespace zunaudiodevice {

// Runs change inside the two brackets; value is the latency change's success value. 0.
template <class Change>
ErrorCode ChangeClassSettingInBrackets(int value, const Change& change)
{
    ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
    {
        const AudioDeviceAccessorPtr current = GetCurrentDevice();
        ScSignalBeginEnd latency(MessageType::kDeviceClassLatencyChanged,
                                 current ? current->GetDeviceUID(false) : zuncore::UTF16String());
        change();
        latency.SignalSuccess(value, zuncore::UTF16String());
        group.SignalSuccess(0, zuncore::UTF16String());
    }
    return kNoError;
}

} // namespace zunaudiodevice
