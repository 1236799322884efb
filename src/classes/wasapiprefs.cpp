// The WASAPI class's preferences in the settings text and in the older string form.
#include "classes/wasapiprefs.h"

#include "classes/endpointchanges.h"
#include "classes/mmeprefs.h"

#include <zuncore/utility/guid.h>
#include <zuncore/utility/strings.h>

#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace zunaudiodevice {

namespace ser = zuncore::serialization;

namespace {

// The audio device-interface class whose arrival or removal concerns every card.
constexpr const char16_t* kAudioInterfaceClassGuid = u"28D78FAD-5A12-11D1-AE5B-0000F803A8C2";

// With a callback set, prefs.useExclusiveMode is not written here; storing the flag is then up to
// the callback. Both readers therefore call this last, when the other fields are in place.
void ApplyExclusive(bool value, WasapiAudioDeviceClassPrefs& prefs, const WasapiPrefsExclusive& exclusive)
{
    if (exclusive)
        exclusive(value);
    else
        prefs.useExclusiveMode = value;
}

} // namespace

WasapiAudioDeviceClassPrefs::~WasapiAudioDeviceClassPrefs() = default;

// Strings go in as they are: JSON quotes them itself, so the "#@#" escape of the string form is
// not applied, and ReadWasapiPrefs does not undo one.
ser::Variant WriteWasapiPrefs(const WasapiAudioDeviceClassPrefs& prefs)
{
    ser::Variant object = ser::Variant::MakeObject();
    ser::AddToObject(object, kWasapiPrefsInputDeviceUID, ser::Variant(prefs.inputDeviceUID));
    ser::AddToObject(object, kWasapiPrefsInputDeviceName, ser::Variant(prefs.inputDeviceName));
    ser::AddToObject(object, kWasapiPrefsOutputDeviceUID, ser::Variant(prefs.outputDeviceUID));
    ser::AddToObject(object, kWasapiPrefsOutputDeviceName, ser::Variant(prefs.outputDeviceName));
    ser::AddToObject(object, kWasapiPrefsMasterDevice, ser::Variant(prefs.inputIsMaster));
    ser::AddToObject(object, kWasapiPrefsSampleRate, ser::Variant(double(prefs.sampleRate)));
    ser::AddToObject(object, kWasapiPrefsLatency, ser::Variant(prefs.latency));
    ser::AddToObject(object, kWasapiPrefsUseExclusiveMode, ser::Variant(prefs.useExclusiveMode));
    return object;
}

bool ReadWasapiPrefs(const ser::Variant& object, WasapiAudioDeviceClassPrefs& prefs, const WasapiPrefsDefault& defaults,
                     const WasapiPrefsExclusive& exclusive)
{
    // The input UID key marks the object as this class's own; its value may still be empty.
    if (!object.IsObject() || !ser::ObjectHasProperty(object, kWasapiPrefsInputDeviceUID))
        return false;
    // The getters below may throw on a member of the wrong type, so they fill a copy. It starts
    // from prefs, which is how absent members keep their present values.
    WasapiAudioDeviceClassPrefs read(prefs);
    const auto readString = [&](const char* key, zuncore::UTF16String& field, bool isInput, bool isUID) {
        if (!ser::ObjectHasProperty(object, key))
            return;
        zuncore::UTF16String value = ser::GetVariantInObject(object, key).GetString();
        // defaults is called just for a present but empty string. It must be set in that case,
        // because calling an empty boost::function throws.
        field = value.empty() ? defaults(isInput, isUID) : std::move(value);
    };
    const auto has = [&](const char* key) { return ser::ObjectHasProperty(object, key); };
    readString(kWasapiPrefsInputDeviceUID, read.inputDeviceUID, true, true);
    readString(kWasapiPrefsInputDeviceName, read.inputDeviceName, true, false);
    readString(kWasapiPrefsOutputDeviceUID, read.outputDeviceUID, false, true);
    readString(kWasapiPrefsOutputDeviceName, read.outputDeviceName, false, false);
    if (has(kWasapiPrefsMasterDevice))
        read.inputIsMaster = ser::GetVariantInObject(object, kWasapiPrefsMasterDevice).GetBool();
    if (has(kWasapiPrefsSampleRate)) {
        const ser::Variant member = ser::GetVariantInObject(object, kWasapiPrefsSampleRate);
        const double rate = member.IsNull() ? 0.0 : member.GetDouble();
        // Written as a negated range so that NaN, which fails every comparison, is refused as
        // well.
        if (!(rate >= 0.0 && rate <= double(std::numeric_limits<float>::max())))
            throw std::runtime_error("qob.io.audio.wasapi.samplerate is no sample rate");
        read.sampleRate = rate == 0.0 ? kWasapiDefaultSampleRate : float(rate);
    }
    if (has(kWasapiPrefsLatency)) {
        // A non-finite latency is stored as null.
        const ser::Variant member = ser::GetVariantInObject(object, kWasapiPrefsLatency);
        // -1 stands in for null: LatencyFitsMilliseconds refuses it, so the field keeps its value.
        const double latency = member.IsNull() ? -1.0 : member.GetDouble();
        if (LatencyFitsMilliseconds(latency))
            read.latency = latency == 0.0 ? kWasapiDefaultLatency : latency;
    }
    const bool hasExclusive = has(kWasapiPrefsUseExclusiveMode);
    // Read before prefs is assigned, since GetBool may throw and prefs must then be untouched.
    const bool exclusiveValue =
        hasExclusive ? ser::GetVariantInObject(object, kWasapiPrefsUseExclusiveMode).GetBool() : false;
    // From here on prefs is changed; the callback below already sees the new device and rate
    // values.
    prefs = read;
    if (hasExclusive)
        ApplyExclusive(exclusiveValue, prefs, exclusive);
    return true;
}

bool ReadWasapiPrefsFromString(const zuncore::UTF16String& text, WasapiAudioDeviceClassPrefs& prefs,
                               const WasapiPrefsExclusive& exclusive)
{
    std::vector<zuncore::UTF16String> values;
    if (!ReadPrefsValues(text, zuncore::utility::AsciiToUTF16(kWasapiPrefsInputDeviceUID), values))
        return false;
    // used is also the index of the first value after the common ones. With eight values it is 6,
    // so values[6] is the latency and values[7] the flag; with four it is 4, nothing follows, and
    // the defaults 120 and false apply.
    const std::size_t used = ReadCommonPrefs(values, prefs);
    double latency = kWasapiDefaultLatency;
    if (used < values.size()) {
        const zuncore::UTF16String& token = values[used];
        // The fallback is assigned again because the parse may have succeeded with a number that
        // does not fit.
        if (!zuncore::utility::StringToNumber(std::u16string_view(token.data(), token.size()), latency) ||
            !LatencyFitsMilliseconds(latency))
            latency = kWasapiDefaultLatency;
    }
    prefs.latency = latency;
    const bool exclusiveValue = used + 1 < values.size() && values[used + 1] == u"1";
    ApplyExclusive(exclusiveValue, prefs, exclusive);
    return true;
}

bool WasapiTextMatchesInterface(const zuncore::UTF16String& text, const zuncore::UTF16String& cardInterface)
{
    // This test ignores cardInterface, so an audio-class path matches each card, even one with an
    // empty interface name.
    if (ExtractBracedGuid(text) == zuncore::UTF16String(kAudioInterfaceClassGuid))
        return true;
    return !cardInterface.empty() &&
           zuncore::utility::UpperCase(text) == zuncore::utility::UpperCase(cardInterface);
}

} // namespace zunaudiodevice
