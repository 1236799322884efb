#pragma once
// Result codes of the device operations, their display texts, the library's exception and the
// fixed device strings.
#include <zunaudiodevice/export.h>
#include <zuncore/utility/strings.h>

#include <cstdint>
#include <exception>
#include <map>
#include <string>

namespace zunaudiodevice {

enum ErrorCode : std::int32_t {
    kNoError = 0,
    kUnknown = 1,
    kNotInitialized = 2,
    kNoDeviceAvailable = 3,
    kNoOutputDeviceAvailable = 4,
    kNoInputDeviceAvailable = 5,
    kSettingsChanged = 6,
    kDeviceFailedToOpen = 7,
    kDeviceFailedToCloseProperly = 8,
    kDeviceFailedToStart = 9,
    kDeviceFailedToStop = 10,
    kDeviceExclusivelyTakenByAnotherProcess = 11,
    kDeviceMemoryAllocationFailed = 12,
    kDeviceSampleRateNotSupported = 13,
    kDeviceFailedToSetIOBuffersize = 14,
    kDeviceFailedToSetSampleRate = 15,
    kDeviceFailedToRestart = 16,
    kDeviceFailedToSetClockSource = 17,
    kDeviceFailedToStartIsAlreadyRunning = 18,
    kDeviceUIDInvalid = 19,
    kDeviceFeatureNotSupported = 20,
    kParameterOutOfRange = 21,
    kCreateOutputDeviceThreadFailed = 22,
    kSetDeviceThreadPriorityFailed = 23,
    kMMEDeviceBadWaveFormat = 24,
    kMMEDeviceAlreadyAllocated = 25,
    kMMEDeviceGenericError = 26,
    kMMEDeviceQueryWaveFormatError = 27,
    kWasapiOutputDeviceMustHaveSameSampleRateError = 28,
    kNoDevicePropertyInfoValuesError = 29,
    kSevereErrorOccurred = 30,
};

// The display text of code, localized when the library was initialized; empty before the first
// Initialize and for values outside kNoError .. kSevereErrorOccurred.
ZUNAUDIODEVICE_API zuncore::UTF16String GetDisplayStringFromErrorCode(ErrorCode code);

// A copy of all display texts (empty before the first Initialize).
ZUNAUDIODEVICE_API std::map<ErrorCode, std::u16string> GetErrorCodeStringMap();

// Thrown inside device creation; the manager returns its code.
class ZUNAUDIODEVICE_API AudioDeviceError : public std::exception {
public:
    explicit AudioDeviceError(ErrorCode code);
    AudioDeviceError(ErrorCode code, const zuncore::UTF16String& message);
    AudioDeviceError(const AudioDeviceError& other);
    AudioDeviceError& operator=(const AudioDeviceError& other);
    ~AudioDeviceError() override;

    virtual ErrorCode GetErrorCode() const;
    virtual zuncore::UTF16String GetErrorString() const;

private:
    zuncore::UTF16String mMessage;
    ErrorCode mCode;
};

enum AudioDeviceStringType : std::int32_t {
    kNotWorkingDeviceString = 0, // " (Not working)": suffix of a dead device's substitute
    kMultiDeviceString = 1,      // "Multi Device": name of a stacked device
    kInternalClockString = 2,    // "Internal": clock source of devices without a clock choice
};

// The localized text of type (localized on every call); empty for any other value. Needs no
// Initialize.
ZUNAUDIODEVICE_API zuncore::UTF16String GetAudioDeviceString(AudioDeviceStringType type);

} // namespace zunaudiodevice
