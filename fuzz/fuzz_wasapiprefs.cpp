// The WASAPI class's prefs readers with arbitrary text: the first byte picks the JSON object reader
// or the older ";" string form. A JSON text that does not parse, or an object the reader refuses
// with std::runtime_error, must leave the prefs exactly as they were.
#include "classes/mmeprefs.h"
#include "classes/wasapiprefs.h"

#include <zuncore/serialization/json.h>
#include <zuncore/utility/strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

bool Same(const zunaudiodevice::WasapiAudioDeviceClassPrefs& a, const zunaudiodevice::WasapiAudioDeviceClassPrefs& b)
{
    // Bitwise for the numbers: a NaN read in is not equal to itself.
    return a.inputDeviceUID == b.inputDeviceUID && a.inputDeviceName == b.inputDeviceName &&
           a.outputDeviceUID == b.outputDeviceUID && a.outputDeviceName == b.outputDeviceName &&
           a.inputIsMaster == b.inputIsMaster && std::memcmp(&a.sampleRate, &b.sampleRate, sizeof(float)) == 0 &&
           std::memcmp(&a.latency, &b.latency, sizeof(double)) == 0 && a.useExclusiveMode == b.useExclusiveMode;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace zad = zunaudiodevice;
    zad::WasapiAudioDeviceClassPrefs prefs;
    prefs.inputDeviceUID = u"IN";
    prefs.outputDeviceUID = u"OUT";
    const zad::WasapiAudioDeviceClassPrefs before = prefs;
    const bool json = size && (data[0] & 1);
    const char* text = reinterpret_cast<const char*>(data) + (size ? 1 : 0);
    const zuncore::UTF16String wide = zuncore::utility::UTF8to16(text, size ? size - 1 : 0);
    if (json) {
        zuncore::serialization::Variant object;
        try {
            object = zuncore::serialization::JSONParse(wide);
        } catch (const std::runtime_error&) {
            return 0;
        }
        try {
            zad::ReadWasapiPrefs(object, prefs, [](bool, bool) { return zuncore::UTF16String(u"DEFAULT"); }, {});
        } catch (const std::runtime_error&) {
            if (!Same(prefs, before))
                std::abort();
            return 0;
        }
    } else {
        zad::ReadWasapiPrefsFromString(wide, prefs, {});
    }
    // Whatever was read, the latency a class answers with fits its milliseconds.
    if (!zad::LatencyFitsMilliseconds(prefs.latency))
        std::abort();
    return 0;
}
