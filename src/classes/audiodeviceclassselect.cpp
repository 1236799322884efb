// What a class asks of the manager: selecting its preferred devices and telling whether a pair of
// UIDs is the current device. Both go through the exported functions, on the manager's thread.
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/utility/strings.h>

#include <cmath>

namespace zunaudiodevice {

namespace {

// A list that holds no usable rate (the base prefs answer {0}) would leave the device without any
// rate to offer; such a list is not handed on.
bool HasUsableRate(const std::vector<float>& rates)
{
    for (float rate : rates)
        if (std::isfinite(rate) && rate > 0.0f)
            return true;
    return false;
}

} // namespace

ErrorCode AudioDeviceClass::SelectPreferredDevices(bool useDefaultDevices, bool outputOnly)
{
    AudioDeviceClassPrefs& prefs = GetPrefs();
    const unsigned id = GetClassID();

    const bool hasInputPref = !prefs.inputDeviceUID.empty() && !prefs.inputDeviceName.empty();
    const bool hasOutputPref = !prefs.outputDeviceUID.empty() && !prefs.outputDeviceName.empty();

    DeviceInfoMap list;
    const bool inputsListed = zunaudiodevice::GetDeviceInfoMap(id, list, kHasInputsDevice) > 0;
    const bool outputsListed = zunaudiodevice::GetDeviceInfoMap(id, list, kHasOutputsDevice) > 0;

    if (!outputsListed && !hasOutputPref)
        return (inputsListed || hasInputPref) ? kNoOutputDeviceAvailable : kNoDeviceAvailable;

    zuncore::UTF16String inUID = useDefaultDevices ? GetDefaultDeviceUID(true) : prefs.inputDeviceUID;
    zuncore::UTF16String outUID = useDefaultDevices ? GetDefaultDeviceUID(false) : prefs.outputDeviceUID;

    // A stored device that is no longer listed under its UID may still be there under its name.
    DeviceInfo info;
    if (!outputOnly && !GetDeviceInfo(inUID, info)) {
        DeviceInfo byName;
        if (AudioDeviceUtils::FindDeviceByName(id, prefs.inputDeviceName, byName, true))
            inUID = byName.deviceUID;
    }
    if (!GetDeviceInfo(outUID, info)) {
        DeviceInfo byName;
        if (AudioDeviceUtils::FindDeviceByName(id, prefs.outputDeviceName, byName, false))
            outUID = byName.deviceUID;
    }

    const ErrorCode selected = outputOnly
                                   ? zunaudiodevice::SelectDevice(id, outUID)
                                   : zunaudiodevice::SelectMultiDevice(id, inUID, outUID, prefs.inputIsMaster,
                                                                       prefs.inputDeviceName, prefs.outputDeviceName);
    if (selected != kNoError)
        return selected;

    // Inside a group change the selection is only recorded on the null substitute; it takes the
    // class's block size, limits and rates for the device that opens at the group's end.
    if (zunaudiodevice::IsNullAudioDevice(false)) {
        const ErrorCode sized = zunaudiodevice::SetIOBlockSize(static_cast<int>(prefs.GetDefaultIOBlockSize()));
        if (sized != kNoError)
            return sized;
        if (AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice()) {
            std::uint32_t minimal = 0;
            std::uint32_t maximal = 0;
            prefs.GetIOBlockSizeLimits(&minimal, &maximal);
            if (minimal != 0 && maximal != 0)
                current->SetAvailableIOBlockSizes(minimal, maximal);
            const std::vector<float> rates = prefs.GetSampleRateList();
            if (HasUsableRate(rates))
                current->SetAvailableSampleRates(rates);
        }
    }

    if ((!inputsListed && hasInputPref && !hasOutputPref) || (!outputsListed && hasOutputPref))
        return kSettingsChanged;
    return kNoError;
}

bool AudioDeviceClass::IsCurrentDevice(zuncore::UTF16String inputUID, zuncore::UTF16String outputUID)
{
    const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
    if (!current)
        return false;
    using zuncore::utility::UpperCase;
    return UpperCase(current->GetDeviceUID(false)) == UpperCase(outputUID) &&
           UpperCase(current->GetDeviceUID(true)) == UpperCase(inputUID);
}

} // namespace zunaudiodevice
