#pragma once
// What the Windows classes answer alike: the property records of the sample rate, the latency and
// a property a class does not have, and a listed device's default sample rate.
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/errorcodes.h>

#include <zuncore/utility/strings.h>

#include <optional>

namespace zunaudiodevice {

inline constexpr float kDefaultPropertySampleRate = 44100.0f;

// The sample rate: shared, available, mutable as given; its default 44100 in a float record
// (kNoDevicePropertyInfoValuesError for a record of another type).
ErrorCode AnswerSampleRatePropertyInfo(AudioDevicePropertyInfo& info, bool isMutable);

// A property the class does not have: neither shared, available nor mutable, and no values.
ErrorCode AnswerUnavailablePropertyInfo(AudioDevicePropertyInfo& info);

// The latency: available and mutable, not shared; in an int record the class's GetLatency as its
// value when it answers one, and defaultValue as its default when there is one.
ErrorCode AnswerLatencyPropertyInfo(AudioDeviceClassAccessor& owner, AudioDevicePropertyInfo& info,
                                    std::optional<int> defaultValue);

// The default sample rate of uid (kUnknown when the class does not list it): its endpoint's rate,
// else the current device's when that is uid, else listedRate.
ErrorCode AnswerDefaultSampleRate(const zuncore::UTF16String& uid, bool listed, float listedRate, float* out);

} // namespace zunaudiodevice
