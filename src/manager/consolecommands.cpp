// The library's debug-console commands and their helpers.
#include "manager/consolecommands.h"

#include "manager/audiodevicemgrimpl.h"

#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodeviceresampler.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace zunaudiodevice {

namespace {

using zuncore::UTF16String;
using zuncore::console::ConsoleEndLine;
using zuncore::console::ConsoleOutput;

struct CommandTexts {
    UTF16String name;
    UTF16String help;
    // TakeArguments writes this text when the token count is wrong. It is empty for
    // GetResamplerList, which takes any arguments and never calls TakeArguments.
    UTF16String usage;
};

// Names, help and usage texts, in registration order.
enum CommandIndex { kSelectDevice, kSelectMultiDevice, kGetResamplerList, kSetResampler, kSetSampleRate,
                    // kCommandCount must stay last: it sizes the text table and bounds the loop in
                    // UnregisterConsoleCommands. A new command goes before it and also needs a row
                    // in Texts and a line in RegisterConsoleCommands.
                    kSelectSingleDeviceAndSetSampleRate, kCommandCount };

// The table is a function-local static, built on the first call, and callers get a reference into
// it. The index is not checked, so kCommandCount itself must not be passed.
const CommandTexts& Texts(CommandIndex which)
{
    // Rows are matched to CommandIndex by position alone. A missing row would still compile and
    // leave the last command with empty texts, and swapped rows would give a command another one's
    // name.
    static const CommandTexts texts[kCommandCount] = {
        {u"zunaudiodevice.SelectDevice", u"zunaudiodevice.SelectDevice - Selects an audio device (1-N)",
         u"zunaudiodevice.SelectDevice index"},
        {u"zunaudiodevice.SelectMultiDevice",
         u"zunaudiodevice.SelectMultiDevice index index bool - Creates an aggregated device for input and output",
         u"zunaudiodevice.SelectMultiDevice index index input_is_master"},
        {u"zunaudiodevice.GetResamplerList", u"zunaudiodevice.GetResamplerList - output available resampler", u""},
        {u"zunaudiodevice.SetResampler", u"zunaudiodevice.SetResampler - Selects a resampler (1-N)",
         u"zunaudiodevice.SetResampler index"},
        {u"IO.Audio.SetSampleRate", u"IO.Audio.SetSampleRate - Specifies new device sample rate",
         u"IO.Audio.SetSampleRate <sample rate>"},
        {u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate",
         u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate - Set sample rate on specific device",
         u"zunaudiodevice.SelectSingleDeviceAndSetSampleRate classID[four carachter code as number] "
         u"deviceUID[decoded string]  sampleRate[number]"},
    };
    return texts[which];
}

// Each instantiation is a plain function whose address serves as the creator, so the registry can
// make a command without knowing its type. The new object goes to the caller as a raw pointer, and
// nothing here keeps or deletes it.
template <class T>
zuncore::console::Command* CreateCommand(const UTF16String& name, const UTF16String& help)
{
    return new T(name, help);
}

// Splits at single blanks, runs of blanks counting once; a leading blank gives an empty first token.
std::vector<UTF16String> SplitArguments(const UTF16String& arguments)
{
    std::vector<UTF16String> tokens;
    StringTokenizer tokenizer(arguments, u" ", true);
    UTF16String token;
    while (tokenizer.NextToken(token))
        tokens.push_back(token);
    return tokens;
}

// The tokens when there are exactly count of them; otherwise the usage text is written and false.
bool TakeArguments(const UTF16String& arguments, std::size_t count, CommandIndex which, ConsoleOutput& out,
                   std::vector<UTF16String>& tokens)
{
    if (!arguments.empty())
        tokens = SplitArguments(arguments);
    // The count must match exactly; surplus tokens are not ignored. Because a leading blank yields
    // an empty first token, " 2" counts as two tokens and a command that expects one index answers
    // with its usage text.
    if (arguments.empty() || tokens.size() != count) {
        out << Texts(which).usage << ConsoleEndLine;
        return false;
    }
    return true;
}

// kNoError alone counts as success. Every other code ends in the same "Failed.", so the console
// does not show which error it was.
void WriteResult(ErrorCode code, ConsoleOutput& out)
{
    out << (code == kNoError ? u"Success." : u"Failed.") << ConsoleEndLine;
}

// Runs a command body; an exception of the device layer shows as "Failed.", never reaches the console.
template <class F>
void RunGuardedCommand(ConsoleOutput& out, F&& body)
{
    try {
        // Text the body wrote before an exception stays on the console, so "Failed." can follow a
        // line such as "Selecting ...".
        body();
    } catch (const std::exception&) {
        WriteResult(kUnknown, out);
    }
}

bool ParseNumber(const UTF16String& token, double& value)
{
    bool ok = false;
    value = zuncore::utility::StringToNumber(std::u16string_view(token.data(), token.size()),
                                             zuncore::utility::kNumberFormatPOSIX, &ok);
    // Infinities and NaN are refused here because the callers' range checks rely on ordinary
    // comparisons, which are false for NaN. The value may already have been overwritten when this
    // returns false, so callers parse into a local first.
    return ok && std::isfinite(value);
}

// A class identifier: a number that truncates to a non-negative int.
bool ParseClassIdentifier(const UTF16String& token, std::uint32_t& classId)
{
    int value = 0;
    // The int range limits which class codes can be typed: 1633837924 (0x61626364) fits, while a
    // code whose top byte is 0x80 or more is above 2147483647 and is refused. A token such as
    // "-0.5" truncates to 0 and passes. classId is written on success only.
    if (!ParseConsoleIndex(token, value) || value < 0)
        return false;
    classId = static_cast<std::uint32_t>(value);
    return true;
}

// Set after the last registration and cleared after the last unregistration. The release stores
// pair with the acquire load in the destructor of CommandsAtUnload.
std::atomic<bool> sCommandsRegistered{false};

// Commands still registered when the library is unloaded (a host that never shut it down) leave
// the registry here, while their code is still loaded.
struct CommandsAtUnload {
    // The texts are made first, so that they outlive this object.
    CommandsAtUnload() { Texts(kSelectDevice); }
    // After a regular shutdown the flag is already false and the registry is left alone. Otherwise
    // the creators registered there point into this library and must be removed before it goes
    // away.
    ~CommandsAtUnload()
    {
        if (sCommandsRegistered.load(std::memory_order_acquire))
            UnregisterConsoleCommands();
    }
};
CommandsAtUnload sCommandsAtUnload;

// The comma expression makes the hook call part of this constant's initialization, so both
// functions are handed over when the library's statics are set up, without an explicit call. The
// stored value carries no information.
const bool sHooksInstalled = (SetConsoleCommandHooks(&RegisterConsoleCommands, &UnregisterConsoleCommands), true);

} // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

bool ParseConsoleIndex(const UTF16String& token, int& index)
{
    double value = 0.0;
    if (!ParseNumber(token, value))
        return false;
    // Truncation comes before the range test, so 2147483647.9 becomes 2147483647 and is accepted,
    // while 2147483648 is refused. A double holds both int limits exactly, and the test is needed
    // because casting an out-of-range double to int is undefined. "2.9" gives index 2.
    value = std::trunc(value);
    if (value < static_cast<double>(std::numeric_limits<int>::min()) ||
        value > static_cast<double>(std::numeric_limits<int>::max()))
        return false;
    index = static_cast<int>(value);
    return true;
}

bool ParseConsoleSampleRate(const UTF16String& token, float& rate)
{
    double value = 0.0;
    if (!ParseNumber(token, value) || !(value > 0.0) || value > static_cast<double>(std::numeric_limits<float>::max()))
        return false;
    const float narrowed = static_cast<float>(value);
    // A positive double can still become zero when narrowed: 1e-60 passes the first test but is
    // 0.0f as a float. This second test keeps the promise that the rate is positive, and rate
    // stays unchanged on failure.
    if (!(narrowed > 0.0f))
        return false;
    rate = narrowed;
    return true;
}

// The lists are fetched anew on every call, so a running number holds just for the devices present
// at that moment. The three output arguments are written only when a device is found.
bool FindDeviceByIndex(int index, std::uint32_t& classId, UTF16String& deviceUID, UTF16String& deviceName)
{
    if (index < 1)
        return false;
    std::vector<unsigned> classIds;
    if (GetDeviceClassList(classIds) < 1 || classIds.empty())
        return false;
    // The count runs on across classes instead of restarting. With two devices in the first class
    // and three in the second, index 4 is the second device of the second class. A class without
    // devices uses up no number.
    int number = 1;
    for (const unsigned id : classIds) {
        DeviceInfoMap devices;
        GetDeviceInfoMap(id, devices, kAnyDevice);
        for (const auto& entry : devices) {
            if (number == index) {
                classId = id;
                deviceUID = entry.first;
                deviceName = entry.second.name;
                return true;
            }
            ++number;
        }
    }
    return false;
}

zuncore::UTF8String PercentDecode(const zuncore::UTF8String& text)
{
    zuncore::UTF8String result(text);
    std::size_t at = result.find('%');
    while (at != zuncore::UTF8String::npos) {
        // At the end of the text fewer than two characters may follow the "%". In "100%" the sign
        // is at position 3 of 4, so digits is 0, the stream is empty and the "%" is replaced by a
        // zero byte.
        const std::size_t digits = std::min<std::size_t>(2, result.size() - at - 1);
        std::istringstream stream(std::string(result.data() + at + 1, digits));
        // The classic locale keeps the parsing independent of a global locale the host may have
        // set, for example its digit grouping.
        stream.imbue(std::locale::classic());
        int value = 0;
        stream >> std::hex >> value;
        if (stream.fail())
            value = 0;
        // The mask brings whatever the stream read into one byte: "%-1" is read as -1 and stored
        // as 0xFF. The "%" and its digits shrink to this single byte.
        result.replace(at, digits + 1, 1, static_cast<char>(static_cast<unsigned char>(value & 0xFF)));
        // The search resumes after the decoded byte, so a "%" that was itself decoded starts no
        // new escape: "%2541" becomes "%41" and not "A".
        at = result.find('%', at + 1);
    }
    return result;
}

// Decoding works on UTF-8 because one character may be spread over several escapes: "%C3%A9" gives
// the bytes C3 A9, which the conversion back joins into one character. A UID containing blanks can
// be typed as one token by writing them as "%20".
UTF16String DecodeDeviceUID(const UTF16String& uid)
{
    return zuncore::utility::UTF8to16(PercentDecode(zuncore::utility::UTF16to8(uid)));
}

void RegisterConsoleCommands()
{
    using zuncore::console::CommandRegistry;
    CommandRegistry& registry = CommandRegistry::Instance();
    // Name and help come from the same table row, so each line below only has to pair an index
    // with its matching command type.
    const auto add = [&registry](CommandIndex which, zuncore::console::CommandCreator creator) {
        registry.RegisterCommand(Texts(which).name, Texts(which).help, creator);
    };
    add(kSelectDevice, &CreateCommand<ConsoleCommands::SelectDevice>);
    add(kSelectMultiDevice, &CreateCommand<ConsoleCommands::SelectMultiDevice>);
    add(kGetResamplerList, &CreateCommand<ConsoleCommands::GetResamplerList>);
    add(kSetResampler, &CreateCommand<ConsoleCommands::SetResampler>);
    add(kSetSampleRate, &CreateCommand<ConsoleCommands::SetSampleRate>);
    add(kSelectSingleDeviceAndSetSampleRate, &CreateCommand<ConsoleCommands::SelectSingleDeviceAndSetSampleRate>);
    sCommandsRegistered.store(true, std::memory_order_release);
}

void UnregisterConsoleCommands()
{
    using zuncore::console::CommandRegistry;
    CommandRegistry& registry = CommandRegistry::Instance();
    // Removal goes by name, using the same table as registration, so a command added to the enum
    // and the table is covered here without a change.
    for (int which = 0; which < kCommandCount; ++which)
        registry.UnregisterCommand(Texts(static_cast<CommandIndex>(which)).name);
    sCommandsRegistered.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Commands

namespace ConsoleCommands {

SelectDevice::~SelectDevice() = default;
SelectMultiDevice::~SelectMultiDevice() = default;
GetResamplerList::~GetResamplerList() = default;
SetResampler::~SetResampler() = default;
SetSampleRate::~SetSampleRate() = default;
SelectSingleDeviceAndSetSampleRate::~SelectSingleDeviceAndSetSampleRate() = default;

void SelectDevice::Execute(const UTF16String& arguments, ConsoleOutput& out)
{
    std::vector<UTF16String> tokens;
    if (!TakeArguments(arguments, 1, kSelectDevice, out, tokens))
        return;
    RunGuardedCommand(out, [&] {
        // The result starts as a failure, so a token that is no index and a number without a
        // device both end in "Failed." without a device being touched.
        ErrorCode result = kDeviceFailedToOpen;
        int index = 0;
        std::uint32_t classId = 0;
        UTF16String uid;
        UTF16String name;
        if (ParseConsoleIndex(tokens[0], index) && FindDeviceByIndex(index, classId, uid, name)) {
            // The qualification is needed: inside this member function the bare name SelectDevice
            // means the command class, not the library function.
            result = zunaudiodevice::SelectDevice(classId, uid);
            out << u"Selecting " << name << ConsoleEndLine;
        }
        WriteResult(result, out);
    });
}

void SelectMultiDevice::Execute(const UTF16String& arguments, ConsoleOutput& out)
{
    std::vector<UTF16String> tokens;
    if (!TakeArguments(arguments, 3, kSelectMultiDevice, out, tokens))
        return;
    RunGuardedCommand(out, [&] {
        ErrorCode result = kDeviceFailedToOpen;
        int inputIndex = 0;
        int outputIndex = 0;
        // The third argument is read as a number, not a word: any value that truncates to nonzero
        // makes the input the master, "0.5" counts as 0, and "true" makes the command fail.
        int master = 0;
        std::uint32_t inputClass = 0;
        std::uint32_t outputClass = 0;
        UTF16String inputUID;
        UTF16String outputUID;
        UTF16String inputName;
        UTF16String outputName;
        // Both members must exist and belong to one class: a stacked device has one member class.
        if (ParseConsoleIndex(tokens[0], inputIndex) && ParseConsoleIndex(tokens[1], outputIndex) &&
            ParseConsoleIndex(tokens[2], master) && FindDeviceByIndex(inputIndex, inputClass, inputUID, inputName) &&
            FindDeviceByIndex(outputIndex, outputClass, outputUID, outputName) && inputClass == outputClass) {
            result = zunaudiodevice::SelectMultiDevice(outputClass, inputUID, outputUID, master != 0, UTF16String(),
                                                       UTF16String());
        }
        WriteResult(result, out);
    });
}

void GetResamplerList::Execute(const UTF16String&, ConsoleOutput& out)
{
    const AudioDeviceResamplerRegistry& registry = AudioDeviceResamplerRegistry::GetInstance();
    int number = 1;
    for (auto it = registry.RegistryEntryBegin(); it != registry.RegistryEntryEnd(); ++it, ++number) {
        // An entry without a creator is not listed but still uses up its number, since the loop
        // header advances it. With entry 2 of 3 lacking a creator the list shows 1 and 3, and
        // SetResampler must count the same way for 3 to pick the same entry.
        if (!it->creator)
            continue;
        char digits[16];
        std::snprintf(digits, sizeof digits, "%i", number);
        out << digits << u". " << it->creator->GetName() << ConsoleEndLine;
    }
}

void SetResampler::Execute(const UTF16String& arguments, ConsoleOutput& out)
{
    std::vector<UTF16String> tokens;
    if (!TakeArguments(arguments, 1, kSetResampler, out, tokens))
        return;
    int index = 0;
    if (!ParseConsoleIndex(tokens[0], index))
        return;
    AudioDeviceResamplerRegistry& registry = AudioDeviceResamplerRegistry::GetInstance();
    int number = 1;
    for (auto it = registry.RegistryEntryBegin(); it != registry.RegistryEntryEnd(); ++it, ++number) {
        // The numbering has to match that of GetResamplerList. A number that is not listed there
        // matches nothing here, and the current resampler stays in use.
        if (number != index || !it->creator)
            continue;
        // The running number matters only on the console; the registry is told the creator's own
        // ID.
        registry.SetResamplerToUse(it->creator->GetID());
        out << u"Now use " << it->creator->GetName() << ConsoleEndLine;
        return;
    }
}

void SetSampleRate::Execute(const UTF16String& arguments, ConsoleOutput& out)
{
    std::vector<UTF16String> tokens;
    if (!TakeArguments(arguments, 1, kSetSampleRate, out, tokens))
        return;
    RunGuardedCommand(out, [&] {
        float rate = 0.0f;
        // A rate that does not parse is answered with an error code directly, and the device layer
        // is not called.
        const ErrorCode result =
            ParseConsoleSampleRate(tokens[0], rate) ? zunaudiodevice::SetSampleRate(rate) : kParameterOutOfRange;
        WriteResult(result, out);
    });
}

void SelectSingleDeviceAndSetSampleRate::Execute(const UTF16String& arguments, ConsoleOutput& out)
{
    std::vector<UTF16String> tokens;
    if (!TakeArguments(arguments, 3, kSelectSingleDeviceAndSetSampleRate, out, tokens))
        return;
    RunGuardedCommand(out, [&] {
        // Every argument is checked before anything changes.
        std::uint32_t classId = 0;
        float rate = 0.0f;
        ErrorCode result = kParameterOutOfRange;
        if (ParseClassIdentifier(tokens[0], classId) && ParseConsoleSampleRate(tokens[2], rate)) {
            result = zunaudiodevice::SelectDevice(classId, DecodeDeviceUID(tokens[1]));
            // SetSampleRate takes no device argument, so the selection has to succeed first;
            // otherwise the rate would be requested without the intended device having been
            // chosen. If the rate then fails, "Failed." is written and the new selection is not
            // undone here.
            if (result == kNoError)
                result = zunaudiodevice::SetSampleRate(rate);
        }
        WriteResult(result, out);
    });
}

} // namespace ConsoleCommands

} // namespace zunaudiodevice
