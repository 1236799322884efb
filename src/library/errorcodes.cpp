/*
 * Turns error codes and a few device labels into localized text, and carries a code with its
 * message in AudioDeviceError. BuildErrorCodeStrings runs the key table through the localizer once
 * and fills a map shared by the whole library; the display functions then read that map without a
 * lock. Until it has run, lookups by code give empty text. Device labels take another path: they
 * are localized on each request and do not depend on the map.
 */
#include "library/errorcodes_internal.h"

#include <zuncore/config/localizer.h>

#include <cstddef>
#include <iterator>

namespace zunaudiodevice {

namespace {

// Indexed by code.
constexpr const char* kErrorCodeKeys[] = {
    "$$$/Quorbend/IO/Audio/NoError=No error",
    "$$$/Quorbend/IO/Audio/Unknown=An unknown error occurred.",
    "$$$/Quorbend/IO/Audio/NotInitialized=The audio I/O manager has not been initialized.",
    "$$$/Quorbend/IO/Audio/NoDeviceAvailable=No audio device is available.",
    "$$$/Quorbend/IO/Audio/NoOutputDeviceAvailable=No output device is available.",
    "$$$/Quorbend/IO/Audio/NoInputDeviceAvailable=No input device is available.",
    "$$$/Quorbend/IO/Audio/SettingsChanged=The previous audio device configuration is no longer available.",
    "$$$/Quorbend/IO/Audio/DeviceFailedToOpen=The device could not be opened.",
    "$$$/Quorbend/IO/Audio/DeviceFailedToCloseProperly=The device did not close properly.",
    "$$$/Quorbend/IO/Audio/DeviceFailedToStart=The device did not start.",
    "$$$/Quorbend/IO/Audio/DeviceFailedToStop=The device did not stop.",
    "$$$/Quorbend/IO/Audio/DeviceExclusivelyTakenByAnotherProcess=The device is currently in use by another process. Close other applications and attempt to select the device again.",
    "$$$/Quorbend/IO/Audio/DeviceMemoryAllocationFailed=The allocation of device specific memory could not be completed.",
    "$$$/Quorbend/IO/Audio/DeviceSampleRateNotSupported=The sample rate is not supported by the current audio device.",
    "$$$/Quorbend/IO/Audio/DeviceFailedToSetIOBuffersize=The device buffer size could not be set.",
    "$$$/Quorbend/IO/Audio/DeviceFailedToSetSampleRate=The device sample rate could not be set.",
    "$$$/Quorbend/IO/Audio/DeviceFailedToRestart=The device could not be restarted.",
    "$$$/Quorbend/IO/Audio/DeviceFailedToSetClockSource=The device clock source could not be set.",
    "$$$/Quorbend/IO/Audio/DeviceFailedToStartIsAlreadyRunning=The device is already running.",
    "$$$/Quorbend/IO/Audio/DeviceUIDInvalid=The device identifier is invalid.",
    "$$$/Quorbend/IO/Audio/DeviceFeatureNotSupported=Internal Error: The device does not support this feature.",
    "$$$/Quorbend/IO/Audio/ParameterOutOfRange=The parameter is out of range.",
    "$$$/Quorbend/IO/Audio/CreateOutputDeviceThreadFailed=The MME callback thread could not be created.",
    "$$$/Quorbend/IO/Audio/SetDeviceThreadPriorityFailed=The MME callback thread priority could not be set.",
    "$$$/Quorbend/IO/Audio/MMEDeviceBadWaveFormat=MME device bad wave format error.",
    "$$$/Quorbend/IO/Audio/MMEDeviceAlreadyAllocated=The device is currently unavailable because it is already in use.",
    "$$$/Quorbend/IO/Audio/MMEDeviceGenericError=MME device internal error.",
    "$$$/Quorbend/IO/Audio/MMEDeviceQueryWaveFormatError=MME device query wave format error.",
    "$$$/Quorbend/IO/Audio/WasapiOutputDeviceMustHaveSameSampleRateError=All of the output devices belonging to the same physical sound card must have the same default sample rate. Please set them in the control panel.",
    "$$$/Quorbend/IO/Audio/NoDevicePropertyInfoValuesError=Device property not found.",
    "$$$/Quorbend/IO/Audio/SevereErrorOccurred=A severe error has occurred. Please restart the application.",
};
// The position in the table is the code, so a missing or extra row would shift texts onto the
// wrong codes; this stops the build when the length is off. It cannot detect two rows that were
// swapped.
static_assert(std::size(kErrorCodeKeys) == kSevereErrorOccurred + 1);

struct DeviceStringEntry {
    AudioDeviceStringType type;
    const char* key;
};

// Found by comparing the type and not by position, so the order of these rows is free.
constexpr DeviceStringEntry kDeviceStrings[] = {
    {kNotWorkingDeviceString, "$$$/Quorbend/IO/Audio/AudioDeviceString/NotWorkingDevice= (Not working)"},
    {kMultiDeviceString, "$$$/Quorbend/IO/Audio/AudioDeviceString/MultiDevice=Multi Device"},
    {kInternalClockString, "$$$/Quorbend/IO/Audio/AudioDeviceString/InternalClock=Internal"},
};

// Lives from first use until the library is unloaded; Shutdown leaves it alone.
std::map<ErrorCode, std::u16string>& ErrorTexts()
{
    // Made on the first call, so a caller that comes before BuildErrorCodeStrings finds an empty
    // map and not an unconstructed one.
    static std::map<ErrorCode, std::u16string> texts;
    return texts;
}

} // namespace

void BuildErrorCodeStrings()
{
    const auto& localizer = zuncore::config::Localizer::Get();
    auto& texts = ErrorTexts();
    for (std::size_t code = 0; code < std::size(kErrorCodeKeys); ++code) {
        const zuncore::UTF16String text = localizer.GetLocalizedString(kErrorCodeKeys[code]);
        // Assignment through the index creates the entry or overwrites it, so a repeated run
        // refreshes the texts without adding entries. The element-wise copy converts between the
        // two string types.
        texts[static_cast<ErrorCode>(code)] = std::u16string(text.begin(), text.end());
    }
}

zuncore::UTF16String GetDisplayStringFromErrorCode(ErrorCode code)
{
    const auto& texts = ErrorTexts();
    // Uses find because indexing would insert an empty entry for an unknown code, turning a read
    // of the shared map into a write.
    const auto it = texts.find(code);
    if (it == texts.end())
        return {};
    return zuncore::UTF16String(it->second.begin(), it->second.end());
}

// Returns a copy, so the caller's map does not follow a later rebuild. The copying itself reads
// the shared map and must not overlap BuildErrorCodeStrings.
std::map<ErrorCode, std::u16string> GetErrorCodeStringMap()
{
    return ErrorTexts();
}

// Leaves the message empty; the text for the code is not looked up here. A caller who wants it
// asks GetDisplayStringFromErrorCode.
AudioDeviceError::AudioDeviceError(ErrorCode code) : mCode(code) {}

// The message is kept as given and is not checked against the text stored for the code.
AudioDeviceError::AudioDeviceError(ErrorCode code, const zuncore::UTF16String& message)
    : mMessage(message), mCode(code)
{
}

AudioDeviceError::AudioDeviceError(const AudioDeviceError& other) = default;
AudioDeviceError& AudioDeviceError::operator=(const AudioDeviceError& other) = default;
AudioDeviceError::~AudioDeviceError() = default;

ErrorCode AudioDeviceError::GetErrorCode() const
{
    return mCode;
}

// Gives the message from construction, which is empty for an error built from a code alone.
zuncore::UTF16String AudioDeviceError::GetErrorString() const
{
    return mMessage;
}

// A type without a row gives an empty string.
zuncore::UTF16String GetAudioDeviceString(AudioDeviceStringType type)
{
    for (const DeviceStringEntry& entry : kDeviceStrings)
        if (entry.type == type)
            return zuncore::config::Localizer::Get().GetLocalizedString(entry.key);
    return {};
}

} // namespace zunaudiodevice
