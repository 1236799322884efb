// The MME class's preferences in the settings text and in the older string form.
#include "classes/mmeprefs.h"

#include <zuncore/utility/strings.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace zunaudiodevice {

namespace ser = zuncore::serialization;

MMEAudioDeviceClassPrefs::~MMEAudioDeviceClassPrefs() = default;

// The bounds are exclusive because the conversion truncates toward zero: -0.5 becomes 0 and
// 4294967295.9 becomes 4294967295. Converting a value outside them to a u32 would be undefined
// behaviour. NaN fails both comparisons.
bool LatencyFitsMilliseconds(double latency) { return latency > -1.0 && latency < 4294967296.0; }

ErrorCode AnswerLatencyMilliseconds(double latency, std::uint32_t* ms)
{
    // Tested before anything is converted or written, so a caller that gets the error finds its
    // variable untouched.
    if (!ms || !LatencyFitsMilliseconds(latency))
        return kParameterOutOfRange;
    *ms = latency > 0.0 ? std::uint32_t(latency) : 0u;
    return kNoError;
}

ser::Variant WriteMMEPrefs(const MMEAudioDeviceClassPrefs& prefs)
{
    ser::Variant object = ser::Variant::MakeObject();
    // ReadMMEPrefs takes the presence of this member as the sign of a stored object, so it has to
    // be written even when the UID is empty.
    ser::AddToObject(object, kMMEPrefsInputDeviceUID, ser::Variant(prefs.inputDeviceUID));
    ser::AddToObject(object, kMMEPrefsInputDeviceName, ser::Variant(prefs.inputDeviceName));
    ser::AddToObject(object, kMMEPrefsOutputDeviceUID, ser::Variant(prefs.outputDeviceUID));
    ser::AddToObject(object, kMMEPrefsOutputDeviceName, ser::Variant(prefs.outputDeviceName));
    ser::AddToObject(object, kMMEPrefsMasterDevice, ser::Variant(prefs.inputIsMaster));
    ser::AddToObject(object, kMMEPrefsSampleRate, ser::Variant(double(prefs.sampleRate)));
    ser::AddToObject(object, kMMEPrefsLatency, ser::Variant(prefs.latency));
    return object;
}

bool ReadMMEPrefs(const ser::Variant& object, MMEAudioDeviceClassPrefs& prefs, const MMEPrefsDefault& defaults)
{
    if (!object.IsObject() || !ser::ObjectHasProperty(object, kMMEPrefsInputDeviceUID))
        return false;
    MMEAudioDeviceClassPrefs read(prefs);
    // Three cases: an absent key leaves the field alone, an empty string asks defaults for this
    // direction and kind, and any other text is taken over. defaults is called only for a key that
    // is present but empty.
    const auto readString = [&](const char* key, zuncore::UTF16String& field, bool isInput, bool isUID) {
        if (!ser::ObjectHasProperty(object, key))
            return;
        zuncore::UTF16String value = ser::GetVariantInObject(object, key).GetString();
        field = value.empty() ? defaults(isInput, isUID) : std::move(value);
    };
    // A number member; a null one reads as 0. False when absent.
    const auto readNumber = [&](const char* key, double& value) {
        if (!ser::ObjectHasProperty(object, key))
            return false;
        const ser::Variant member = ser::GetVariantInObject(object, key);
        value = member.IsNull() ? 0.0 : member.GetDouble();
        return true;
    };
    readString(kMMEPrefsInputDeviceUID, read.inputDeviceUID, true, true);
    readString(kMMEPrefsInputDeviceName, read.inputDeviceName, true, false);
    readString(kMMEPrefsOutputDeviceUID, read.outputDeviceUID, false, true);
    readString(kMMEPrefsOutputDeviceName, read.outputDeviceName, false, false);
    if (ser::ObjectHasProperty(object, kMMEPrefsMasterDevice))
        read.inputIsMaster = ser::GetVariantInObject(object, kMMEPrefsMasterDevice).GetBool();
    double value = 0.0;
    if (readNumber(kMMEPrefsSampleRate, value)) {
        // Written as a positive range test so that NaN fails it too. The upper bound has to be
        // checked before the narrowing below, since a double beyond the float range has no defined
        // conversion.
        if (!(value >= 0.0 && value <= double(std::numeric_limits<float>::max())))
            throw std::runtime_error("qob.io.audio.mme.samplerate is no sample rate");
        read.sampleRate = float(value);
    }
    if (readNumber(kMMEPrefsLatency, value)) {
        if (!LatencyFitsMilliseconds(value))
            throw std::runtime_error("qob.io.audio.mme.latency is no latency in milliseconds");
        read.latency = value;
    }
    prefs = read;
    return true;
}

bool ReadMMEPrefsFromString(const zuncore::UTF16String& text, MMEAudioDeviceClassPrefs& prefs)
{
    std::vector<zuncore::UTF16String> values;
    if (!ReadPrefsValues(text, zuncore::utility::AsciiToUTF16(kMMEPrefsInputDeviceUID), values))
        return false;
    // The result is used as the index of the first value behind the common ones: with six values
    // consumed, the latency is values[6]. A text that ends there is accepted and gets the default.
    const std::size_t used = ReadCommonPrefs(values, prefs);
    double latency = kMMEDefaultLatency;
    if (used < values.size()) {
        const zuncore::UTF16String& token = values[used];
        // A failed parse may have left something in latency, so the default is set again. Unlike
        // the JSON reader, this form does not reject the whole text for a bad latency.
        if (!zuncore::utility::StringToNumber(std::u16string_view(token.data(), token.size()), latency) ||
            !LatencyFitsMilliseconds(latency))
            latency = kMMEDefaultLatency;
    }
    // Assigned on every successful read, so a text without a latency resets the field to 200 and
    // does not keep the earlier value.
    prefs.latency = latency;
    return true;
}

} // namespace zunaudiodevice
