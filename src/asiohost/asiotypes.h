#pragma once
// The records, numbers and callbacks that pass between an ASIO host and an ASIO driver, written
// so that they are binary-compatible with the drivers installed on 64-bit Windows:
//
// - Every integer of the driver ABI is 32 bits wide (the ABI says "long", which is 32 bits on
//   Windows): int32_t here. Booleans are 32-bit integers, 0 false and 1 true.
// - Records use 4-byte packing (as the published driver ABI does on Windows), in both builds, so
//   one layout holds everywhere; the static_asserts below pin every size and offset.
// - 64-bit counters (sample positions, time stamps) are two 32-bit halves, the high half first.
// - Sample rates are doubles.
// - The callbacks are plain functions of the platform's C calling convention, in the order
//   bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo.
//
// The header needs nothing but the standard library: the test driver builds with it alone.
#include <cstddef>
#include <cstdint>

namespace zunaudiodevice::asio {

using ASIOBool = std::int32_t;
inline constexpr ASIOBool kAsioFalse = 0;
inline constexpr ASIOBool kAsioTrue = 1;

// The result of every host-layer and driver call: ASE_OK is the only success; every other value is
// a failure. The failures below are what the host layer answers itself (and what drivers commonly
// answer); a driver's own code is passed on unchanged.
using ASIOError = std::int32_t;
inline constexpr ASIOError ASE_OK = 0;
inline constexpr ASIOError kAsioErrorNotPresent = -1000;       // no driver, or it has no such thing
inline constexpr ASIOError kAsioErrorHardware = -999;          // the hardware misbehaves
inline constexpr ASIOError kAsioErrorInvalidParameter = -998;  // an argument is out of range or null
inline constexpr ASIOError kAsioErrorInvalidMode = -997;       // not possible in the current state
inline constexpr ASIOError kAsioErrorNotAdvancing = -996;      // the sample position does not move
inline constexpr ASIOError kAsioErrorNoClock = -995;           // the sample rate cannot be had
inline constexpr ASIOError kAsioErrorNoMemory = -994;

using ASIOSampleRate = double;

// Sample types of a channel's buffers.
using ASIOSampleType = std::int32_t;
inline constexpr ASIOSampleType kAsioInt16BE = 0;
inline constexpr ASIOSampleType kAsioInt24BE = 1; // packed, 3 bytes
inline constexpr ASIOSampleType kAsioInt32BE = 2;
inline constexpr ASIOSampleType kAsioFloat32BE = 3;
inline constexpr ASIOSampleType kAsioFloat64BE = 4;
inline constexpr ASIOSampleType kAsioInt32BE16 = 8; // 32-bit words holding 16, 18, 20 or 24 valid bits
inline constexpr ASIOSampleType kAsioInt32BE18 = 9;
inline constexpr ASIOSampleType kAsioInt32BE20 = 10;
inline constexpr ASIOSampleType kAsioInt32BE24 = 11;
inline constexpr ASIOSampleType kAsioInt16LE = 16;
inline constexpr ASIOSampleType kAsioInt24LE = 17; // packed, 3 bytes
inline constexpr ASIOSampleType kAsioInt32LE = 18;
inline constexpr ASIOSampleType kAsioFloat32LE = 19;
inline constexpr ASIOSampleType kAsioFloat64LE = 20;
inline constexpr ASIOSampleType kAsioInt32LE16 = 24;
inline constexpr ASIOSampleType kAsioInt32LE18 = 25;
inline constexpr ASIOSampleType kAsioInt32LE20 = 26;
inline constexpr ASIOSampleType kAsioInt32LE24 = 27;

// Bytes per sample of a known type; 0 for any other.
constexpr std::int32_t AsioSampleBytes(ASIOSampleType type) noexcept
{
    switch (type) {
    case kAsioInt16BE:
    case kAsioInt16LE:
        return 2;
    case kAsioInt24BE:
    case kAsioInt24LE:
        return 3;
    case kAsioInt32BE:
    case kAsioFloat32BE:
    case kAsioInt32BE16:
    case kAsioInt32BE18:
    case kAsioInt32BE20:
    case kAsioInt32BE24:
    case kAsioInt32LE:
    case kAsioFloat32LE:
    case kAsioInt32LE16:
    case kAsioInt32LE18:
    case kAsioInt32LE20:
    case kAsioInt32LE24:
        return 4;
    case kAsioFloat64BE:
    case kAsioFloat64LE:
        return 8;
    default:
        return 0;
    }
}

// The trace name of a known type; "" for any other.
constexpr const char* AsioSampleTypeName(ASIOSampleType type) noexcept
{
    switch (type) {
    case kAsioInt16BE: return "16 bit int big endian";
    case kAsioInt24BE: return "24 bit int big endian";
    case kAsioInt32BE: return "32 bit int big endian";
    case kAsioFloat32BE: return "32 bit float big endian";
    case kAsioFloat64BE: return "64 bit float big endian";
    case kAsioInt32BE16: return "32 bit int big endian with 16 bit alignment";
    case kAsioInt32BE18: return "32 bit int big endian with 18 bit alignment";
    case kAsioInt32BE20: return "32 bit int big endian with 20 bit alignment";
    case kAsioInt32BE24: return "32 bit int big endian with 24 bit alignment";
    case kAsioInt16LE: return "16 bit int little endian";
    case kAsioInt24LE: return "24 bit int little endian";
    case kAsioInt32LE: return "32 bit int little endian";
    case kAsioFloat32LE: return "32 bit float little endian";
    case kAsioFloat64LE: return "64 bit float little endian";
    case kAsioInt32LE16: return "32 bit int little endian with 16 bit alignment";
    case kAsioInt32LE18: return "32 bit int little endian with 18 bit alignment";
    case kAsioInt32LE20: return "32 bit int little endian with 20 bit alignment";
    case kAsioInt32LE24: return "32 bit int little endian with 24 bit alignment";
    default: return "";
    }
}

// Selectors of the asioMessage callback (the driver asks, the host answers).
enum AsioMessageSelector : std::int32_t {
    kAsioSelectorSupported = 1,   // value: another selector; answer 1 when the host handles it
    kAsioEngineVersion = 2,       // answer: the host's interface version
    kAsioResetRequest = 3,        // the driver must be reloaded
    kAsioBufferSizeChange = 4,    // value: the new buffer size
    kAsioResyncRequest = 5,       // the driver lost samples
    kAsioLatenciesChanged = 6,    // ask the latencies again
    kAsioSupportsTimeInfo = 7,    // answer 1: the driver may call bufferSwitchTimeInfo
    kAsioSupportsTimeCode = 8,
    kAsioMmcCommand = 9,
    kAsioSupportsInputMonitor = 10,
};

// Flags of ASIOTimeInfo::flags.
inline constexpr std::uint32_t kAsioSystemTimeValid = 1;
inline constexpr std::uint32_t kAsioSamplePositionValid = 2;
inline constexpr std::uint32_t kAsioSampleRateValid = 4;
inline constexpr std::uint32_t kAsioSpeedValid = 8;
inline constexpr std::uint32_t kAsioSampleRateChanged = 16;
inline constexpr std::uint32_t kAsioClockSourceChanged = 32;

// Fixed text sizes, terminator included.
inline constexpr std::size_t kAsioNameSize = 32;
inline constexpr std::size_t kAsioErrorMessageSize = 124;

#pragma pack(push, 4)

// A 64-bit counter as two halves (sample positions, nanosecond time stamps).
struct ASIOSamples {
    std::uint32_t hi;
    std::uint32_t lo;
};
using ASIOTimeStamp = ASIOSamples;

constexpr std::int64_t AsioToInt64(const ASIOSamples& value) noexcept
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(value.hi) << 32) | value.lo);
}
constexpr ASIOSamples AsioFromInt64(std::int64_t value) noexcept
{
    const auto bits = static_cast<std::uint64_t>(value);
    return {static_cast<std::uint32_t>(bits >> 32), static_cast<std::uint32_t>(bits)};
}

// Filled by ASIOInit. systemReference goes in (the host's main window on Windows); the rest
// comes back from the driver.
struct ASIODriverInfo {
    std::int32_t asioVersion;
    std::int32_t driverVersion;
    char name[kAsioNameSize];
    char errorMessage[kAsioErrorMessageSize];
    void* systemReference;
};

struct ASIOClockSource {
    std::int32_t index;
    std::int32_t associatedChannel;
    std::int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[kAsioNameSize];
};

// ASIOGetChannelInfo: channel and isInput go in, the rest comes back.
struct ASIOChannelInfo {
    std::int32_t channel;
    ASIOBool isInput;
    ASIOBool isActive;
    std::int32_t channelGroup;
    ASIOSampleType type;
    char name[kAsioNameSize];
};

// ASIOCreateBuffers: isInput and channelNumber go in, the two buffer halves come back.
struct ASIOBufferInfo {
    ASIOBool isInput;
    std::int32_t channelNumber;
    void* buffers[2];
};

struct ASIOTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    std::uint32_t flags;
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    std::uint32_t flags;
    char future[64];
};

struct ASIOTime {
    std::int32_t reserved[4];
    ASIOTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOCallbacks {
    void (*bufferSwitch)(std::int32_t bufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate rate);
    std::int32_t (*asioMessage)(std::int32_t selector, std::int32_t value, void* message, double* option);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* time, std::int32_t bufferIndex, ASIOBool directProcess);
};

#pragma pack(pop)

static_assert(sizeof(void*) == 8, "the layout below is the 64-bit one");
static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, lo) == 4);
static_assert(sizeof(ASIODriverInfo) == 172);
static_assert(offsetof(ASIODriverInfo, name) == 8 && offsetof(ASIODriverInfo, errorMessage) == 40 &&
              offsetof(ASIODriverInfo, systemReference) == 164);
static_assert(sizeof(ASIOClockSource) == 48 && offsetof(ASIOClockSource, isCurrentSource) == 12 &&
              offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, type) == 16 &&
              offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOBufferInfo) == 24 && offsetof(ASIOBufferInfo, channelNumber) == 4 &&
              offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOTimeInfo) == 48 && offsetof(ASIOTimeInfo, systemTime) == 8 &&
              offsetof(ASIOTimeInfo, samplePosition) == 16 && offsetof(ASIOTimeInfo, sampleRate) == 24 &&
              offsetof(ASIOTimeInfo, flags) == 32);
static_assert(sizeof(ASIOTimeCode) == 84 && offsetof(ASIOTimeCode, timeCodeSamples) == 8 &&
              offsetof(ASIOTimeCode, flags) == 16 && offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(ASIOTime) == 148 && offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOCallbacks) == 32 && offsetof(ASIOCallbacks, sampleRateDidChange) == 8 &&
              offsetof(ASIOCallbacks, asioMessage) == 16 && offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 24);

} // namespace zunaudiodevice::asio
