#pragma once
// The MME class's preferences and their two stored forms: the class's object in the settings text
// (JSON, keys "qob.io.audio.mme.*") and the older ";"-separated string. Portable: the readers take
// outside input and are tested and fuzzed in both builds.
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>

#include <zuncore/serialization/json.h>
#include <zuncore/utility/strings.h>

#include <boost/function.hpp>

#include <cstdint>

namespace zunaudiodevice {

inline constexpr const char* kMMEPrefsInputDeviceUID = "qob.io.audio.mme.inputdeviceuid";
inline constexpr const char* kMMEPrefsInputDeviceName = "qob.io.audio.mme.inputdevicename";
inline constexpr const char* kMMEPrefsOutputDeviceUID = "qob.io.audio.mme.outputdeviceuid";
inline constexpr const char* kMMEPrefsOutputDeviceName = "qob.io.audio.mme.outputdevicename";
inline constexpr const char* kMMEPrefsMasterDevice = "qob.io.audio.mme.masterdevice";
inline constexpr const char* kMMEPrefsSampleRate = "qob.io.audio.mme.samplerate";
inline constexpr const char* kMMEPrefsLatency = "qob.io.audio.mme.latency";

inline constexpr double kMMEDefaultLatency = 200.0;

class ZUNAUDIODEVICE_API MMEAudioDeviceClassPrefs : public AudioDeviceClassPrefs {
public:
    ~MMEAudioDeviceClassPrefs() override;
    double latency = kMMEDefaultLatency; // milliseconds
};

// Whether a latency is a number of milliseconds that truncates into a u32 (NaN, the infinities,
// -1 and below, 2^32 and above do not).
ZUNAUDIODEVICE_API bool LatencyFitsMilliseconds(double latency);
// What a class's GetLatency answers for its latency: the whole milliseconds (0 for a latency
// between -1 and 0), or 21 with nothing written when it does not fit or ms is null.
ZUNAUDIODEVICE_API ErrorCode AnswerLatencyMilliseconds(double latency, std::uint32_t* ms);

// The default device UID (isUID) or name of a direction, for the values the settings leave empty.
using MMEPrefsDefault = boost::function<zuncore::UTF16String(bool isInput, bool isUID)>;

// The class's object: the seven members (samplerate and latency as doubles).
ZUNAUDIODEVICE_API zuncore::serialization::Variant WriteMMEPrefs(const MMEAudioDeviceClassPrefs& prefs);

// Reads the class's object into prefs. False, nothing read, when object is no object or has no
// input device UID member. An empty string takes the direction's default; a member that is absent
// keeps its field; a null samplerate or latency reads as 0. A member of the wrong type, a
// samplerate that is no finite rate of 0 or more within float range, and a latency that does not
// fit (LatencyFitsMilliseconds) throw std::runtime_error with prefs as they were: the whole
// object is read into a copy first.
ZUNAUDIODEVICE_API bool ReadMMEPrefs(const zuncore::serialization::Variant& object, MMEAudioDeviceClassPrefs& prefs,
                                     const MMEPrefsDefault& defaults);

// Reads the older string form from its first key "qob.io.audio.mme.inputdeviceuid" on: the six
// common values (ReadCommonPrefs), then the latency (200 when it does not parse or does not fit).
// False, nothing read, when the text has no such key.
ZUNAUDIODEVICE_API bool ReadMMEPrefsFromString(const zuncore::UTF16String& text, MMEAudioDeviceClassPrefs& prefs);

} // namespace zunaudiodevice
