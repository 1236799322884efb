// Diagnostics of the current device: the state of each side, the problem texts, the resolve hints
// with their keywords, and the words of the usage log.
#include <zunaudiodevice/diagnostics.h>

#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include "classes/nullaudiodevice.h"
#include "classes/stackeddeviceaccess.h"

#include <zuncore/config/initconfig.h>
#include <zuncore/config/localizer.h>

namespace zunaudiodevice::diagnostics {

namespace {

// Message keys.
constexpr const char* kMessageNotInitialized =
    "$$$/zunaudiodevice/diagnostics/message/NotInitialized=There is a problem initializing playback and recording.";
// The side in this name is that of the failing master, not the side being asked about:
// MessageKeyForState returns this text for the input side, whose master is the output.
constexpr const char* kMessageOutputMasterNotWorking =
    "$$$/zunaudiodevice/diagnostics/message/Output_MasterNotWorking=The default output device is connected, but not "
    "responding.  This may occur when a mismatched or disconnected device is configured as the Master Clock.";
// The counterpart for the output side, used when the input device is the master and fails.
constexpr const char* kMessageInputMasterNotWorking =
    "$$$/zunaudiodevice/diagnostics/message/Input_MasterNotWorking=The default input device is connected, but not "
    "responding.  This may occur when a mismatched or disconnected device is configured as the Master Clock.";
constexpr const char* kMessageNoInputSelected =
    "$$$/zunaudiodevice/diagnostics/message/NoInputSelected=There is no default input device selected, or the "
    "previous device is unavailable.";
constexpr const char* kMessageNoOutputSelected =
    "$$$/zunaudiodevice/diagnostics/message/NoOutputSelected=There is no default output device selected, or the "
    "previous device is unavailable.";
constexpr const char* kMessageInputNotConnected =
    "$$$/zunaudiodevice/diagnostics/message/InputNotConnected=The default input device is not responding and may be "
    "disconnected.";
constexpr const char* kMessageOutputNotConnected =
    "$$$/zunaudiodevice/diagnostics/message/OutputNotConnected=The default output device is not responding and may be "
    "disconnected.";
constexpr const char* kMessageInputNotWorking =
    "$$$/zunaudiodevice/diagnostics/message/InputNotWorking=The default input device appears connected, but is not "
    "responding.";
constexpr const char* kMessageOutputNotWorking =
    "$$$/zunaudiodevice/diagnostics/message/OutputNotWorking=The default output device appears connected, but is not "
    "responding.";
constexpr const char* kMessageNoInputChannels =
    "$$$/zunaudiodevice/diagnostics/message/NoInputChannels=The default input device does not report any available "
    "channels.";
constexpr const char* kMessageNoOutputChannels =
    "$$$/zunaudiodevice/diagnostics/message/NoOutputChannels=The default output device does not report any available "
    "channels.";
// This differs from the missing-channels text above: here the device does report channels, but the
// channel map in use contains none of them.
constexpr const char* kMessageNoInputMapping =
    "$$$/zunaudiodevice/diagnostics/message/NoInputMapping=The default input device has no channels selected.";
constexpr const char* kMessageNoOutputMapping =
    "$$$/zunaudiodevice/diagnostics/message/NoOutputMapping=The default output device has no channels selected.";
// Used for the input side only, when output-only mode is on.
constexpr const char* kMessageOutputOnly =
    "$$$/zunaudiodevice/diagnostics/message/OutputOnly=There is a problem initializing playback and recording.";

// Resolve keys.
constexpr const char* kResolveNotInitialized =
    "$$$/zunaudiodevice/diagnostics/resolve/NotInitialized=Please restart the application or reboot the computer and "
    "try again.";
// HintForState places this under inputKey, since the input side is the one that suffers from a
// failing output master.
constexpr const char* kResolveOutputMasterNotWorking =
    "$$$/zunaudiodevice/diagnostics/resolve/Output_MasterNotWorking=Select a working device as the Master Clock.";
constexpr const char* kResolveInputMasterNotWorking =
    "$$$/zunaudiodevice/diagnostics/resolve/Input_MasterNotWorking=Select a working device as the Master Clock.";
constexpr const char* kResolveNoInputSelected =
    "$$$/zunaudiodevice/diagnostics/resolve/NoInputSelected=Select a valid default input device.";
constexpr const char* kResolveNoOutputSelected =
    "$$$/zunaudiodevice/diagnostics/resolve/NoOutputSelected=Select a valid default output device.";
constexpr const char* kResolveInputNotConnected =
    "$$$/zunaudiodevice/diagnostics/resolve/InputNotConnected=Check your audio device and confirm device settings, or "
    "select a different default input device.";
constexpr const char* kResolveOutputNotConnected =
    "$$$/zunaudiodevice/diagnostics/resolve/OutputNotConnected=Check your audio device and confirm device settings, or "
    "select a different default output device.";
constexpr const char* kResolveInputNotWorking =
    "$$$/zunaudiodevice/diagnostics/resolve/InputNotWorking=Check your audio device and confirm device settings, or "
    "select a different default input device.";
constexpr const char* kResolveOutputNotWorking =
    "$$$/zunaudiodevice/diagnostics/resolve/OutputNotWorking=Check your audio device and confirm device settings, or "
    "select a different default output device.";
constexpr const char* kResolveNoInputChannels =
    "$$$/zunaudiodevice/diagnostics/resolve/NoInputChannels=Check your audio device and confirm device settings, or "
    "select a different default output device.";
constexpr const char* kResolveNoOutputChannels =
    "$$$/zunaudiodevice/diagnostics/resolve/NoOutputChannels=Check your audio device and confirm device settings, or "
    "select a different default output device.";
constexpr const char* kResolveNoInputMapping =
    "$$$/zunaudiodevice/diagnostics/resolve/NoInputMapping=Configure channel mapping.";
constexpr const char* kResolveNoOutputMapping =
    "$$$/zunaudiodevice/diagnostics/resolve/NoOutputMapping=Configure channel mapping.";

// Hint words and direction words of the keyword.
constexpr const char* kWordInit = "Init";
// These words go into the keyword as they are, without passing through Localized, so the keyword's
// ending does not depend on the user's language.
constexpr const char* kWordMaster = "Master";
constexpr const char* kWordDevice = "Device";
constexpr const char* kWordConnected = "Connected";
constexpr const char* kWordWork = "Work";
constexpr const char* kWordChannel = "Channel";
constexpr const char* kWordMap = "Map";
// Input is "Record" and output is "Render" in keywords. The lower-case tags below use the same
// pairing for the usage log.
constexpr const char* kDirectionRecord = "Record";
constexpr const char* kDirectionRender = "Render";

// Usage-log tags.
constexpr const char* kTagGeneral = "general";
constexpr const char* kTagRender = "render";
constexpr const char* kTagRecord = "record";

// The public functions call this before anything else, because afterwards they treat every
// function that is not the one they compare with as the other one. Without the check an unknown
// value would be answered as playback or record.
bool IsKnownFunction(ProcessingFunction function)
{
    return function == kProcessingPlayback || function == kProcessingRecord;
}

// Serves the general state as well as the side states, which is why it takes a plain integer.
const char* UsageLogWord(std::int32_t state)
{
    switch (state) {
    case kStateNotInitialized:
        return "NotInitialized";
    case kStateMasterNotWorking:
        return "MasterNotWorking";
    case kStateNullDevice:
        return "NullDevice";
    case kStateNullDeviceUID:
        return "NullDeviceUID";
    case kStateOutputOnly:
        return "OutputOnly";
    case kStateNotWorking:
        return "NotWorking";
    case kStateNoChannels:
        return "NoChannels";
    case kStateNoChannelMapping:
        return "NoChannelMapping";
    // Any state without a case is logged as "ok", not just kStateOK, so a new state needs its own
    // case to show up in the log.
    default:
        return "ok";
    }
}

// The UID of the device the null device of one side stands for; false when no null device stands
// for that side. A stacked device's null member is a single device: its own UID (the output side of
// a substitute) names the member it replaced, while its input side names no device. The current
// device itself, when it is a null device, answers for the side asked.
bool FindNullDeviceUID(const AudioDeviceAccessorPtr& device, bool input, zuncore::UTF16String& uid)
{
    if (const StackedDeviceAccess* stacked = AsStackedDevice(device.get())) {
        const AudioDevicePtr member = stacked->GetMemberDevice(input);
        // dynamic_cast on a null pointer gives null, so a missing member takes the same way out as
        // a member that is a real device.
        if (!dynamic_cast<const NullAudioDevice*>(member.get()))
            return false;
        uid = member->GetDeviceUID(false);
        return true;
    }
    if (!dynamic_cast<const NullAudioDevice*>(device.get()))
        return false;
    uid = device->GetDeviceUID(input);
    return true;
}

// Finds the first cause that applies to one side, without regard to the master; GetDiagnostics
// adds that afterwards. The device must be non-null and the current one, because several of the
// queries below take only the side and no device.
DiagnosticState DirectionState(const AudioDeviceAccessorPtr& device, bool input)
{
    // The tests run from the basic cause to the specific one, and the first hit is reported. A
    // device that does not work is not asked for its channels, and a working device with two
    // channels but an empty map ends in kStateNoChannelMapping.
    if (!IsNullAudioDevice(input)) {
        if (!IsAudioDeviceWorking(input))
            return kStateNotWorking;
        if (device->GetNumberOfChannels(input) == 0)
            return kStateNoChannels;
        if (GetDeviceChannelMap(input).GetNumberOfChannels() == 0)
            return kStateNoChannelMapping;
        return kStateOK;
    }
    zuncore::UTF16String uid;
    if (!FindNullDeviceUID(device, input, uid))
        return kStateNullDevice;
    // An empty or placeholder UID means the null device stands for no particular device, which is
    // reported as nothing selected. Any other UID names a device that was chosen but is now
    // replaced by the null device, and is reported as not connected.
    if (uid.empty() || uid == kInvalidDeviceUID || uid == kNoDeviceUID)
        return kStateNullDevice;
    return kStateNullDeviceUID;
}

// Tells whether a state of the master side also explains trouble on the other side. Missing
// channels, a missing mapping and output-only mode are left out, so they stay a matter of the side
// they occur on.
bool BlamesMaster(DiagnosticState state)
{
    return state == kStateNullDevice || state == kStateNullDeviceUID || state == kStateNotWorking;
}

zuncore::UTF16String Localized(const char* key) { return zuncore::config::Localizer::Get().GetLocalizedString(key); }

// The client name without blanks, title-cased, then the direction and the word.
zuncore::UTF16String MakeKeyword(const char* word, bool input)
{
    // Entries without a hint carry a null word, and their keyword is completely empty rather than
    // the client name and direction alone.
    if (!word)
        return zuncore::UTF16String();
    const zuncore::UTF16String client = zuncore::config::GetClientName();
    const auto isBlankOrTab = [](char16_t c) { return c == u' ' || c == u'\t'; };
    std::size_t begin = 0;
    std::size_t end = client.size();
    while (begin < end && isBlankOrTab(client[begin]))
        ++begin;
    while (end > begin && isBlankOrTab(client[end - 1]))
        --end;
    zuncore::UTF16String name;
    // The trimming above removes blanks and tabs at both ends, while this loop drops only blanks
    // inside the name; a tab in the middle stays. " my app " becomes "myapp".
    for (std::size_t i = begin; i < end; ++i)
        if (client[i] != u' ')
            name.push_back(client[i]);
    // Title-casing comes after the blanks are removed, so it sees one unbroken name, and before
    // the suffixes are added, so their capitals are not affected. With an empty client name the
    // keyword is just direction and word, such as "RecordInit".
    zuncore::utility::ToTitleCase(name);
    name.append(zuncore::utility::AsciiToUTF16(input ? kDirectionRecord : kDirectionRender));
    name.append(zuncore::utility::AsciiToUTF16(word));
    return name;
}

// Holds the keys for both sides, so that HintForState needs only the state;
// GetProcessingResolveHint picks the side.
struct HintEntry {
    const char* inputKey;
    const char* outputKey;
    const char* word;
    // Passed on unchanged to the caller as flags; 0 goes with entries that have no hint and with
    // the hint for a missing initialization.
    unsigned kind;
};

// The resolve hint of a side's state under general state 1; null keys for no hint.
HintEntry HintForState(std::int32_t state)
{
    switch (state) {
    case kStateMasterNotWorking:
        // The keys are crossed on purpose: GetDiagnostics gives the input side this state only
        // when the output is the master, so the input's hint has to speak of the output master,
        // and the other way round.
        return {kResolveOutputMasterNotWorking, kResolveInputMasterNotWorking, kWordMaster, 1};
    case kStateNullDevice:
        return {kResolveNoInputSelected, kResolveNoOutputSelected, kWordDevice, 1};
    case kStateNullDeviceUID:
        return {kResolveInputNotConnected, kResolveOutputNotConnected, kWordConnected, 3};
    case kStateNotWorking:
        return {kResolveInputNotWorking, kResolveOutputNotWorking, kWordWork, 3};
    case kStateNoChannels:
        return {kResolveNoInputChannels, kResolveNoOutputChannels, kWordChannel, 3};
    case kStateNoChannelMapping:
        return {kResolveNoInputMapping, kResolveNoOutputMapping, kWordMap, 4};
    default:
        // Reached for kStateOK and also for kStateOutputOnly, which has a problem text in
        // MessageKeyForState but no hint, since nothing is to be repaired there.
        return {nullptr, nullptr, nullptr, 0};
    }
}

// The problem text key of a side's state under general state 1; null for an empty text. State 3
// names the other side (the master that is not working).
const char* MessageKeyForState(std::int32_t state, bool input)
{
    switch (state) {
    case kStateMasterNotWorking:
        return input ? kMessageOutputMasterNotWorking : kMessageInputMasterNotWorking;
    case kStateNullDevice:
        return input ? kMessageNoInputSelected : kMessageNoOutputSelected;
    case kStateNullDeviceUID:
        return input ? kMessageInputNotConnected : kMessageOutputNotConnected;
    case kStateOutputOnly:
        // GetDiagnostics puts this state on the input side only, so the output side has no text
        // for it.
        return input ? kMessageOutputOnly : nullptr;
    case kStateNotWorking:
        return input ? kMessageInputNotWorking : kMessageOutputNotWorking;
    case kStateNoChannels:
        return input ? kMessageNoInputChannels : kMessageNoOutputChannels;
    case kStateNoChannelMapping:
        return input ? kMessageNoInputMapping : kMessageNoOutputMapping;
    default:
        return nullptr;
    }
}

} // namespace

// The return value says whether there is something to report, not whether the call worked: true
// means that at least one state is not kStateOK. out is set in both cases.
bool GetDiagnostics(DiagnosticsPtr& out)
{
    DiagnosticsPtr result(new Diagnostics());
    // The device is fetched once and held in this local, so the master query and both side checks
    // start from the same device object.
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    if (!device) {
        result->generalState = kStateNotInitialized;
    } else {
        const bool inputIsMaster = device->IsInputMaster();
        // In output-only mode the input side is not examined at all; its state is fixed, whatever
        // device is present.
        result->inputState = GetOutputOnlyMode() ? kStateOutputOnly : DirectionState(device, true);
        result->outputState = DirectionState(device, false);
        // Only a side that is fine by itself is overruled, so a fault of its own stays visible.
        // Example: the input is master and its device is gone (kStateNullDeviceUID) while the
        // output is kStateOK; the output then becomes kStateMasterNotWorking. The two tests need
        // opposite values of inputIsMaster, so at most one of them acts.
        if (result->outputState == kStateOK && inputIsMaster && BlamesMaster(result->inputState))
            result->outputState = kStateMasterNotWorking;
        if (result->inputState == kStateOK && !inputIsMaster && BlamesMaster(result->outputState))
            result->inputState = kStateMasterNotWorking;
    }
    out = result;
    return result->generalState != kStateOK || result->inputState != kStateOK || result->outputState != kStateOK;
}

// Missing diagnostics and unknown functions count as unable to process. The sides are judged
// separately, so output-only mode rules out recording while playback remains possible.
bool CanProcess(ProcessingFunction function, const DiagnosticsPtr& diagnostics)
{
    if (!diagnostics || !IsKnownFunction(function) || diagnostics->generalState != kStateOK)
        return false;
    const DiagnosticState state =
        function == kProcessingPlayback ? diagnostics->outputState : diagnostics->inputState;
    return state == kStateOK;
}

bool GetProcessingDiagnosticsMessage(ProcessingFunction function, const DiagnosticsPtr& diagnostics,
                                     zuncore::UTF16String& message)
{
    // False means unusable arguments and leaves message as it was. True with an empty message
    // means there is no problem text for this side.
    if (!diagnostics || !IsKnownFunction(function))
        return false;
    const bool input = function == kProcessingRecord;
    const char* key = nullptr;
    // A missing initialization hides the side states, since without a device they were not
    // examined. A general state other than these two leaves the key null and the text empty.
    if (diagnostics->generalState == kStateNotInitialized)
        key = kMessageNotInitialized;
    else if (diagnostics->generalState == kStateOK)
        key = MessageKeyForState(input ? diagnostics->inputState : diagnostics->outputState, input);
    message = key ? Localized(key) : zuncore::UTF16String();
    return true;
}

bool GetProcessingResolveHint(ProcessingFunction function, const DiagnosticsPtr& diagnostics,
                              zuncore::UTF16String& hint, zuncore::UTF16String& keyword,
                              zuncore::utility::Flags<unsigned>& kind)
{
    if (!diagnostics || !IsKnownFunction(function))
        return false;
    const bool input = function == kProcessingRecord;
    HintEntry entry{nullptr, nullptr, nullptr, 0};
    // Both sides get the same key because the advice does not depend on the direction; only the
    // keyword still tells them apart, ending in "RecordInit" or "RenderInit".
    if (diagnostics->generalState == kStateNotInitialized)
        entry = {kResolveNotInitialized, kResolveNotInitialized, kWordInit, 0};
    else if (diagnostics->generalState == kStateOK)
        entry = HintForState(input ? diagnostics->inputState : diagnostics->outputState);
    const char* key = input ? entry.inputKey : entry.outputKey;
    // All three outputs are written on every successful call, so values from an earlier call do
    // not linger: without a hint the two strings become empty and kind becomes 0.
    hint = key ? Localized(key) : zuncore::UTF16String();
    keyword = MakeKeyword(entry.word, input);
    kind = entry.kind;
    return true;
}

void GetUsageLogData(const DiagnosticsPtr& diagnostics, UsageLogData& out)
{
    // Without diagnostics the log data stays as the caller passed it, and no entry claims a state.
    if (!diagnostics)
        return;
    // Always three entries, healthy sides included, which appear as "ok". The words are fixed and
    // not localized, so log entries read the same in every language.
    out.insert(UsageLogPair(kTagGeneral, UsageLogWord(diagnostics->generalState)));
    out.insert(UsageLogPair(kTagRender, UsageLogWord(diagnostics->outputState)));
    out.insert(UsageLogPair(kTagRecord, UsageLogWord(diagnostics->inputState)));
}

} // namespace zunaudiodevice::diagnostics
