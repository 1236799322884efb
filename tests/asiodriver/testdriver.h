#pragma once
// The test ASIO driver: what it answers, how a test configures it and what it records.
//
// zad_asio_testdriver.dll (Windows) serves two class identifiers, kZadAsioClassA and
// kZadAsioClassB, from one engine (testdriverengine.cpp); natively the tests' fake driver list
// runs the same engine in the test executable. A test configures it through the C functions
// below: under Wine it loads the DLL from the path COM loads it from, so both share the engine's
// globals.
//
// Without configuration it is what zunhost runs: realtime switching from its own thread, 2 inputs
// and 2 outputs of Float32 (19), rates 44100 (current) and 48000, buffer sizes 64 to 2048 in
// powers of two with 256 preferred, one clock source "Internal", outputReady supported.
//
// What it does besides answering:
// - createBuffers allocates both halves of every channel, filled with 0xAB, and (when the
//   environment names a file in ZAD_ASIO_FILE) truncates that file; after every buffer switch the
//   halves of that switch of every output channel, in the order of the buffer records, are
//   appended to it (flushed by stop and disposeBuffers);
// - realtime mode: start asks the host whether it takes bufferSwitchTimeInfo (asioMessage
//   kAsioSelectorSupported and kAsioSupportsTimeInfo, unless timeInfoMode says), then its thread
//   switches halves 0, 1, 0, ... once per buffer duration until stop, which joins it; manual mode:
//   nothing switches until zad_asio_switch, which runs on the caller's thread;
// - every driver call, every callback into the host and every object made and released is logged
//   with the calling thread's id and the class (0 for A, 1 for B).
#include "asiohost/asiotypes.h"

#include <cstdint>

#ifdef _WIN32
#define ZAD_ASIO_CALL __cdecl
#else
#define ZAD_ASIO_CALL
#endif

// {5A51D0A1-0000-4000-8000-0000000000A1} and {5A51D0B1-0000-4000-8000-0000000000B1}.
inline constexpr const char* kZadAsioClassA = "{5A51D0A1-0000-4000-8000-0000000000A1}";
inline constexpr const char* kZadAsioClassB = "{5A51D0B1-0000-4000-8000-0000000000B1}";

// What the log and the failure and injection tables name: the driver's methods in the order of
// the driver interface, then the callbacks into the host, then the object's life.
enum ZadAsioCall : std::int32_t {
    kZadInit,
    kZadGetDriverName,
    kZadGetDriverVersion,
    kZadGetErrorMessage,
    kZadStart,
    kZadStop,
    kZadGetChannels,
    kZadGetLatencies,
    kZadGetBufferSize,
    kZadCanSampleRate,
    kZadGetSampleRate,
    kZadSetSampleRate,
    kZadGetClockSources,
    kZadSetClockSource,
    kZadGetSamplePosition,
    kZadGetChannelInfo,
    kZadCreateBuffers,
    kZadDisposeBuffers,
    kZadControlPanel,
    kZadFuture,
    kZadOutputReady,
    kZadDriverCallCount, // the driver's methods end here
    kZadCallbackBufferSwitch = kZadDriverCallCount,
    kZadCallbackBufferSwitchTimeInfo,
    kZadCallbackAsioMessage,
    kZadCallbackSampleRateDidChange,
    kZadObjectCreated,
    kZadObjectReleased,
    kZadCallCount
};

inline constexpr std::int32_t kZadAsioMaxChannels = 16;
inline constexpr std::int32_t kZadAsioMaxRates = 24;
inline constexpr std::int32_t kZadAsioMaxClocks = 4;
inline constexpr std::int32_t kZadAsioMaxInjections = 4;

struct ZadAsioChannel {
    zunaudiodevice::asio::ASIOSampleType type;
    char name[32]; // copied as 32 bytes: a name of 32 characters has no terminator
    std::int32_t group;
};

// A failure on a driver call: code != 0 makes the call answer code (init answers false, and its
// error message is the configured one); times > 0 fails only the first times calls, 0 every one.
struct ZadAsioFailure {
    zunaudiodevice::asio::ASIOError code;
    std::int32_t times;
};

// A callback into the host made at the end of a driver call (once the driver has the callbacks,
// that is from createBuffers on; kZadObjectReleased: while the object goes).
enum ZadAsioInjectionKind : std::int32_t { kZadInjectNothing, kZadInjectMessage, kZadInjectRateChange };
struct ZadAsioInjection {
    std::int32_t call; // a ZadAsioCall of the driver, or kZadObjectReleased
    std::int32_t kind; // ZadAsioInjectionKind
    std::int32_t selector;
    std::int32_t value;
    double rate;
    std::int32_t times; // > 0: only at the first times calls of call since the reset; 0: at every one
};

enum ZadAsioTimeInfoMode : std::int32_t {
    kZadTimeInfoAsk,    // ask the host at start
    kZadTimeInfoNever,  // bufferSwitch
    kZadTimeInfoAlways, // bufferSwitchTimeInfo
};

struct ZadAsioConfig {
    char driverName[32]; // copied as 32 bytes
    std::int32_t driverVersion;
    char errorMessage[124];
    std::int32_t realtime; // 0: manual switching
    std::int32_t timeInfoMode;
    std::int32_t inputs, outputs;
    ZadAsioChannel inputChannels[kZadAsioMaxChannels];
    ZadAsioChannel outputChannels[kZadAsioMaxChannels];
    std::int32_t minimumSize, maximumSize, preferredSize, granularity;
    double rates[kZadAsioMaxRates];
    std::int32_t rateCount;
    double currentRate;
    std::int32_t inputLatency, outputLatency;
    // clockCount is what getClockSources reports; at most kZadAsioMaxClocks records are written.
    std::int32_t clockCount;
    char clockNames[kZadAsioMaxClocks][32]; // copied as 32 bytes
    std::int32_t currentClock;
    zunaudiodevice::asio::ASIOError outputReadyAnswer;
    ZadAsioFailure failures[kZadDriverCallCount];
    ZadAsioInjection injections[kZadAsioMaxInjections];
    std::int32_t controlPanelFault; // non-zero: controlPanel raises an access violation
};

struct ZadAsioLogEntry {
    std::int32_t call;       // ZadAsioCall
    std::int32_t classIndex; // 0 A, 1 B
    std::uint64_t thread;    // zad_asio_thread_id of the calling thread
    std::int32_t result;     // the answer (ASIOError, ASIOBool, version, the host's answer)
    std::int32_t argument;   // buffer index, selector, channel, clock index, buffer size, clock room
    double value;            // a rate
    const void* pointer;     // init's system reference
};

extern "C" {
// Defaults, no failures, no injections, an empty log and zeroed counters.
void ZAD_ASIO_CALL zad_asio_reset(void);
void ZAD_ASIO_CALL zad_asio_get_config(ZadAsioConfig* config);
void ZAD_ASIO_CALL zad_asio_set_config(const ZadAsioConfig* config);
std::int32_t ZAD_ASIO_CALL zad_asio_log_size(void);
// 1 and the entry, or 0 past the end. The log keeps its first 100000 entries.
std::int32_t ZAD_ASIO_CALL zad_asio_log_entry(std::int32_t index, ZadAsioLogEntry* entry);
// How often call happened since the reset (not capped).
std::int32_t ZAD_ASIO_CALL zad_asio_call_count(std::int32_t call);
// Driver objects alive.
std::int32_t ZAD_ASIO_CALL zad_asio_live_objects(void);
// The buffer switches of the newest object since its buffers were made.
std::int64_t ZAD_ASIO_CALL zad_asio_switch_count(void);
// One buffer switch of the newest object on the calling thread: ASE_OK, or kAsioErrorNotPresent
// without an object with buffers.
zunaudiodevice::asio::ASIOError ZAD_ASIO_CALL zad_asio_switch(std::int32_t index, std::int32_t useTimeInfo);
// asioMessage / sampleRateDidChange of the newest object, called on a thread of the driver's own
// and joined: ASE_OK (with the host's answer), or kAsioErrorNotPresent before createBuffers.
zunaudiodevice::asio::ASIOError ZAD_ASIO_CALL zad_asio_message_from_thread(std::int32_t selector, std::int32_t value,
                                                                           std::int32_t* answer);
zunaudiodevice::asio::ASIOError ZAD_ASIO_CALL zad_asio_rate_change_from_thread(double rate);
// The id the log gives the calling thread.
std::uint64_t ZAD_ASIO_CALL zad_asio_thread_id(void);
// The file the outputs are appended to, as the driver opens it: its length, 0 when
// ZAD_ASIO_FILE is not set (or the buffer is too small).
std::int32_t ZAD_ASIO_CALL zad_asio_output_path(char* buffer, std::int32_t size);
}

// The functions above as a table, for a test that reaches them through GetProcAddress.
struct ZadAsioControl {
    decltype(&zad_asio_reset) reset;
    decltype(&zad_asio_get_config) getConfig;
    decltype(&zad_asio_set_config) setConfig;
    decltype(&zad_asio_log_size) logSize;
    decltype(&zad_asio_log_entry) logEntry;
    decltype(&zad_asio_call_count) callCount;
    decltype(&zad_asio_live_objects) liveObjects;
    decltype(&zad_asio_switch_count) switchCount;
    decltype(&zad_asio_switch) doSwitch;
    decltype(&zad_asio_message_from_thread) messageFromThread;
    decltype(&zad_asio_rate_change_from_thread) rateChangeFromThread;
    decltype(&zad_asio_thread_id) threadId;
    decltype(&zad_asio_output_path) outputPath;
};
