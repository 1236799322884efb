#pragma once
// The WASAPI class's preferences and their two stored forms: the class's object in the settings
// text (JSON, keys "qob.io.audio.wasapi.*") and the older ";"-separated string; with them the two
// portable list rules of the class (a listed UID, a device path naming a card). Portable: the
// readers take outside input and are tested and fuzzed in both builds.
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/export.h>

#include <zuncore/serialization/json.h>
#include <zuncore/utility/strings.h>

#include <boost/function.hpp>

#include <algorithm>

namespace zunaudiodevice {

inline constexpr const char* kWasapiPrefsInputDeviceUID = "qob.io.audio.wasapi.inputdeviceuid";
inline constexpr const char* kWasapiPrefsInputDeviceName = "qob.io.audio.wasapi.inputdevicename";
inline constexpr const char* kWasapiPrefsOutputDeviceUID = "qob.io.audio.wasapi.outputdeviceuid";
inline constexpr const char* kWasapiPrefsOutputDeviceName = "qob.io.audio.wasapi.outputdevicename";
inline constexpr const char* kWasapiPrefsMasterDevice = "qob.io.audio.wasapi.masterdevice";
inline constexpr const char* kWasapiPrefsSampleRate = "qob.io.audio.wasapi.samplerate";
inline constexpr const char* kWasapiPrefsLatency = "qob.io.audio.wasapi.latency";
inline constexpr const char* kWasapiPrefsUseExclusiveMode = "qob.io.audio.wasapi.useexclusivemode";

inline constexpr double kWasapiDefaultLatency = 120.0;
inline constexpr float kWasapiDefaultSampleRate = 44100.0f;

class ZUNAUDIODEVICE_API WasapiAudioDeviceClassPrefs : public AudioDeviceClassPrefs {
public:
    ~WasapiAudioDeviceClassPrefs() override;
    double latency = kWasapiDefaultLatency; // milliseconds
    bool useExclusiveMode = false;
};

// The default device UID (isUID) or name of a direction, for the values the settings leave empty.
using WasapiPrefsDefault = boost::function<zuncore::UTF16String(bool isInput, bool isUID)>;
// How a read exclusive-mode flag is applied (the class stores it inside its change brackets).
using WasapiPrefsExclusive = boost::function<void(bool exclusive)>;

// The class's object: the eight members (samplerate and latency as doubles).
ZUNAUDIODEVICE_API zuncore::serialization::Variant WriteWasapiPrefs(const WasapiAudioDeviceClassPrefs& prefs);

// Reads the class's object into prefs. False, nothing read, when object is no object or has no
// input device UID member. An empty input UID, and an empty string of the three others that are
// present, take the direction's default; an absent member keeps its field; a samplerate of 0 or
// null reads as 44100, a latency of 0 as 120; a null latency, and one that does not fit a u32 of
// milliseconds (LatencyFitsMilliseconds), counts as absent. A member of the wrong type, or a samplerate that is
// no finite rate of 0 or more within float range, throws std::runtime_error with prefs as they
// were: the whole object is read into a copy first. Once the copy is in, a useexclusivemode member
// goes to exclusive (or straight into prefs when exclusive is empty).
ZUNAUDIODEVICE_API bool ReadWasapiPrefs(const zuncore::serialization::Variant& object, WasapiAudioDeviceClassPrefs& prefs,
                                        const WasapiPrefsDefault& defaults, const WasapiPrefsExclusive& exclusive);

// Reads the older string form from its first key "qob.io.audio.wasapi.inputdeviceuid" on: the six
// common values (ReadCommonPrefs), the latency (120 when it does not parse or does not fit), the
// exclusive-mode flag (true exactly for "1"; missing: false), which then goes to exclusive as
// above. False, nothing read, when the text has no such key; else true.
ZUNAUDIODEVICE_API bool ReadWasapiPrefsFromString(const zuncore::UTF16String& text, WasapiAudioDeviceClassPrefs& prefs,
                                                  const WasapiPrefsExclusive& exclusive);

// Whether a device path or endpoint ID names the card whose interface name is cardInterface: its
// braced GUID is the audio device-interface class {28D78FAD-5A12-11D1-AE5B-0000F803A8C2}, or the
// whole text equals the interface name in either case (an empty interface name names nothing).
ZUNAUDIODEVICE_API bool WasapiTextMatchesInterface(const zuncore::UTF16String& text,
                                                   const zuncore::UTF16String& cardInterface);

// Whether a record of cards (any map of records with a deviceUID) lists uid exactly.
template <class CardMap>
bool IsListedCardUID(const CardMap& cards, const zuncore::UTF16String& uid)
{
    return std::any_of(cards.begin(), cards.end(), [&](const auto& entry) { return entry.second.deviceUID == uid; });
}

} // namespace zunaudiodevice
