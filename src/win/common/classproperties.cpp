// The property records and the default sample rate the Windows classes answer alike.
#include "win/common/winsdk.h"

#include "win/common/classproperties.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/support.h>

#include <algorithm>
#include <cstdint>

namespace zunaudiodevice {

namespace {

void SetFlags(AudioDevicePropertyInfo& info, bool shared, bool available, bool isMutable)
{
    info.shared = shared;
    info.available = available;
    info.mutable_ = isMutable;
}

} // namespace

// The flags are written before the record's type is checked, so a record that is not of float
// still has them when the error is returned.
ErrorCode AnswerSampleRatePropertyInfo(AudioDevicePropertyInfo& info, bool isMutable)
{
    SetFlags(info, true, true, isMutable);
    auto* values = dynamic_cast<AudioDevicePropertyInfoValues<float>*>(&info);
    if (!values)
        return kNoDevicePropertyInfoValuesError;
    values->defaultValue = kDefaultPropertySampleRate;
    values->hasDefaultValue = true;
    return kNoError;
}

ErrorCode AnswerUnavailablePropertyInfo(AudioDevicePropertyInfo& info)
{
    // The flags are filled in even though an error is returned; here the code tells the caller
    // that there are no values to read.
    SetFlags(info, false, false, false);
    return kNoDevicePropertyInfoValuesError;
}

ErrorCode AnswerLatencyPropertyInfo(AudioDeviceClassAccessor& owner, AudioDevicePropertyInfo& info,
                                    std::optional<int> defaultValue)
{
    SetFlags(info, false, true, true);
    auto* values = dynamic_cast<AudioDevicePropertyInfoValues<int>*>(&info);
    if (!values)
        return kNoDevicePropertyInfoValuesError;
    // When GetLatency fails, value and hasValue stay as the caller passed them, and the answer is
    // still kNoError.
    std::uint32_t latency = 0;
    if (owner.GetLatency(&latency) == kNoError) {
        // Capped at the largest int, since a larger count would not fit: 3000000000 becomes
        // 2147483647.
        values->value = int(std::min<std::uint32_t>(latency, 0x7FFFFFFF));
        values->hasValue = true;
    }
    if (defaultValue) {
        values->defaultValue = *defaultValue;
        values->hasDefaultValue = true;
    }
    return kNoError;
}

ErrorCode AnswerDefaultSampleRate(const zuncore::UTF16String& uid, bool listed, float listedRate, float* out)
{
    if (!listed)
        return kUnknown;
    // The fallback, kept when the endpoint gives no rate and the current device is absent or has
    // another uid.
    float rate = listedRate;
    std::uint32_t endpointRate = 0;
    if (support::GetAudioEndpointSampleRate(uid, endpointRate)) {
        rate = float(endpointRate);
    } else if (const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice()) {
        if (current->GetDeviceUID(false) == uid)
            rate = current->GetSampleRate();
    }
    // out may be null; the result then only tells whether the device is listed.
    if (out)
        *out = rate;
    return kNoError;
}

} // namespace zunaudiodevice
