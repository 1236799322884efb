#pragma once
// Whether playback and recording can work with the current device, with a localized problem text,
// a localized resolve hint (with a keyword and a hint kind) and state words for the usage log.
#include <zunaudiodevice/export.h>

#include <zuncore/utility/flags.h>
#include <zuncore/utility/strings.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <set>
#include <utility>

namespace zunaudiodevice::diagnostics {

enum DiagnosticState : std::int32_t {
    kStateOK = 1,                // "ok"
    kStateNotInitialized = 2,    // "NotInitialized": the layer is not initialized (general only)
    kStateMasterNotWorking = 3,  // "MasterNotWorking": this side is fine, the other (clock master) is not
    kStateNullDevice = 4,        // "NullDevice": a null device, no real device chosen
    kStateNullDeviceUID = 5,     // "NullDeviceUID": a null device stands in for a missing chosen device
    kStateOutputOnly = 6,        // "OutputOnly": input in output-only mode
    kStateNotWorking = 7,        // "NotWorking": the device of this side is not working
    kStateNoChannels = 8,        // "NoChannels": the device reports no channels for this side
    kStateNoChannelMapping = 9,  // "NoChannelMapping": the channel map of this side is empty
};

enum ProcessingFunction : std::int32_t {
    kProcessingPlayback = 1, // judged by outputState
    kProcessingRecord = 2,   // judged by inputState
};

struct Diagnostics {
    DiagnosticState generalState = kStateOK;
    DiagnosticState inputState = kStateOK;
    DiagnosticState outputState = kStateOK;
};

using DiagnosticsPtr = boost::shared_ptr<Diagnostics>;
using UsageLogPair = std::pair<zuncore::UTF8String, zuncore::UTF8String>;
using UsageLogData = std::set<UsageLogPair>;

// A new evaluation of the current device in out; true when any state is not kStateOK.
ZUNAUDIODEVICE_API bool GetDiagnostics(DiagnosticsPtr& out);

// True when diagnostics is set, its general state is kStateOK and so is the state of function.
ZUNAUDIODEVICE_API bool CanProcess(ProcessingFunction function, const DiagnosticsPtr& diagnostics);

// The localized problem text of function (empty when there is none). False, message untouched,
// for an empty pointer or an unknown function.
ZUNAUDIODEVICE_API bool GetProcessingDiagnosticsMessage(ProcessingFunction function, const DiagnosticsPtr& diagnostics,
                                                        zuncore::UTF16String& message);

// The localized resolve hint of function, its keyword (client name, "Record" or "Render" and a
// hint word; empty without a hint) and its kind (0 without a hint and when not initialized, 1 for
// master and device choice, 3 for connection, working and channels, 4 for channel mapping).
// False, outputs untouched, for an empty pointer or an unknown function.
ZUNAUDIODEVICE_API bool GetProcessingResolveHint(ProcessingFunction function, const DiagnosticsPtr& diagnostics,
                                                 zuncore::UTF16String& hint, zuncore::UTF16String& keyword,
                                                 zuncore::utility::Flags<unsigned>& kind);

// Inserts ("general", word), ("render", word) and ("record", word), the word of the general,
// output and input state ("ok" for a value outside 1 to 9); nothing for an empty pointer.
ZUNAUDIODEVICE_API void GetUsageLogData(const DiagnosticsPtr& diagnostics, UsageLogData& out);

} // namespace zunaudiodevice::diagnostics
