// zunhost: stands in for the host application. It initializes the library on its main thread and
// pumps the event loop, lists the device classes and their devices, selects a device (or the
// default), runs the current device for a while with a sine written by the host's I/O callback
// into an output stream (input streams are read), records what it sent into a WAV file, prints
// progress, dropouts, load statistics and the settings text, takes a saved settings text back,
// runs the library's console commands and its self-test suite, opens a device's control panel,
// and on Windows lists the wave devices with their endpoints and plays WAV files as beeps. On Windows its main thread is a
// single-threaded COM apartment, as a host's is.
//
// Every command and option is a row of the tables below (kCommands, kOptions): the parser refuses
// an option that a command does not list, and the help is written from the same rows. A failure
// ends the program with a non-zero status and one line on stderr that says what failed and what to
// do: 2 for a command line that cannot be used, 1 for something that did not happen, 128 + the
// signal for an interrupted run.
#include <zunaudiodevice/zunaudiodevice.h>

#include <zuncore/config/initconfig.h>
#include <zuncore/console/commandregistry.h>
#include <zuncore/debug/trace.h>
#include <zuncore/filesupport/file.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/serialization/json.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/utility/exceptions.h>
#include <zuncore/utility/strings.h>
#include <zununittesting/testrunner.h>

#include <boost/shared_ptr.hpp>

#include "testdeviceclass.h"

#ifdef _WIN32
#include "win/common/winsdk.h"

#include "win/common/beepplayback.h"

#include "device/beepsound.h"

#include <objbase.h>
#include <shellapi.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef ZUNHOST_VERSION
// Used when the build defines no version. It has to stay a string literal, because the help and
// version output join it to the neighbouring literals at compile time.
#define ZUNHOST_VERSION "unknown"
#endif

namespace zad = zunaudiodevice;

namespace {

// These two limits serve twice: SetBlock checks --block against them, and main passes them to
// Initialize. The help row of --block spells out 16 to 8192 by hand, so it has to change along
// with them.
constexpr int kBlockSizeMinimum = 16;
constexpr int kBlockSizeMaximum = 8192;

// Exit statuses.
constexpr int kFailed = 1;
// For mistakes in the command line itself. Besides the parser's errors, Beep answers it for a
// wrong number of arguments and SelfTest for an unknown case name.
constexpr int kUsage = 2;

// --- text ----------------------------------------------------------------------------------------

std::string Narrow(const zuncore::UTF16String& text)
{
    // The length is passed along, so the copy does not depend on a terminating zero in the
    // converted text.
    const auto utf8 = zuncore::utility::UTF16to8(text);
    return std::string(utf8.data(), utf8.size());
}

// The counterpart of Narrow: the bytes are taken as UTF-8 whatever their source. That does not fit
// every Windows command line, which is why Beep reads its arguments again as UTF-16.
zuncore::UTF16String Wide(const std::string& text) { return zuncore::utility::UTF8to16(text.data(), text.size()); }

// Numbers for people: up to `digits` significant digits, no exponent for ordinary values, the
// same in every locale.
std::string Number(double value, int digits = 6)
{
    // to_chars writes no terminating zero, so the string is built from the range up to end. With
    // the default of 6 digits, 44100 and 192000 come out in full, while 1234567 turns into
    // 1.23457e+06.
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, digits);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

std::string Fixed(double value, int decimals)
{
    // Keeps trailing zeros, unlike Number: Fixed(2, 1) is "2.0", which keeps progress lines even.
    // A value whose digits do not fit into 64 characters comes out as "?" and not cut short.
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimals);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

// Reads the number as four characters, most significant byte first, so 0x6E756C6C becomes "null".
// For a code that FindClass accepted, this gives back the text a user can type after --class.
std::string ClassCode(unsigned id)
{
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((id >> shift) & 0xFF);
        if (c != 0)
            code += c;
    }
    // ParseClass fills short codes up with blanks on the right; dropping them here turns
    // 0x6D6D6520 back into "mme". Only trailing blanks go, so a blank inside a code stays.
    while (!code.empty() && code.back() == ' ')
        code.pop_back();
    return code;
}

std::string ErrorText(zad::ErrorCode code)
{
    return "error " + std::to_string(static_cast<int>(code)) + " (" + Narrow(zad::GetDisplayStringFromErrorCode(code)) +
           ")";
}

std::string Join(const std::vector<std::string>& items, const char* separator = ", ")
{
    // The separator goes in front of an item once there is text, so {"a", "b"} gives "a, b", one
    // item gives no separator, and an empty list gives an empty string. RatesOf and BlocksOf test
    // their lists for emptiness first, to print words instead.
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

// One failure line on stderr; the status to exit with.
int Fail(int status, const std::string& line)
{
    // stdout is flushed first, so that when both streams go to one terminal or file the failure
    // line follows the output that led to it. The function does not exit: most callers return its
    // result, while Run and Console store it and carry on.
    std::cout.flush();
    std::cerr << "zunhost: " << line << "\n";
    return status;
}

// --- the command line ----------------------------------------------------------------------------

struct Options {
    // The row of kCommands to run. After parsing it is empty for the general help, "version" for
    // either spelling of that request, and the named command for "help NAME".
    std::string command;
    // The optional members tell "not given" apart from a value. The plain strings device, input
    // and output use the empty string for that, which works because their setters refuse an empty
    // value.
    std::optional<std::string> classText;
    std::optional<std::string> enable; // the class code to switch on before Initialize
    std::string device;
    std::string input;
    std::string output;
    bool inputMaster = false;
    bool loadDefault = false;
    bool testClass = false;
    bool trace = false;
    bool verbose = false;
    bool help = false;
    // The default holds for run and watch. Panel must not wait without being asked, so it looks
    // for --seconds in the list of given options and does not trust this value.
    double seconds = 2.0;
    // Without a value, Run leaves the device's own rate alone, or takes the one stored in a
    // settings text. With a value, Run also insists that the device reports exactly this rate
    // afterwards.
    std::optional<double> rate;
    std::optional<int> block;
    double frequency = 440.0;
    double level = 0.25;
    std::optional<std::string> wav;
    std::optional<std::string> recordInput;
    std::optional<std::string> settingsIn;
    std::optional<std::string> settingsOut;
    std::string caseName;           // selftest: the one case to run
    std::vector<std::string> words; // console: the command lines; beep: FILE.wav and DEVICES
    // Runs parallel to words, with the same length and order. Beep needs it to find the same
    // arguments again in the UTF-16 command line that Windows keeps.
    std::vector<int> wordPositions; // where each word stands in argv
    // Only the option names, without their values. The parser uses the list to refuse repeats and
    // conflicting selections, and Panel to see whether --seconds was written at all.
    std::vector<std::string> given; // the options as given, in order
};

// A decimal number as a whole (no trailing text, finite), the same in every locale.
bool ParseDouble(const std::string& text, double& value)
{
    // from_chars accepts a leading minus but no plus, so the plus is skipped by hand. An empty
    // text, or a lone "+", leaves nothing to read and is refused.
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+')
        ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    // Requiring end == last refuses trailing text such as "44100Hz", and isfinite refuses "inf"
    // and "nan", which from_chars reads as numbers. For "12x" value has already become 12 when the
    // answer is false, so callers may use it only after true.
    return first != last && error == std::errc() && end == last && std::isfinite(value);
}

bool ParseInteger(const std::string& text, long long& value)
{
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+')
        ++first;
    // Reads base 10 only. "1.5" stops at the dot and fails the end test, and a number too large
    // for long long comes back as an error and not as a wrapped value.
    const auto [end, error] = std::from_chars(first, last, value);
    return first != last && error == std::errc() && end == last;
}

// A setter gets the option's value and answers an error line (empty: taken).
using Setter = std::string (*)(Options&, const std::string& value);

// One row of the option table, which both the parser and the help read. The name has to match a
// whole argument, so the value stands in the argument after it and "--rate=48000" is not
// recognized. For a flag the parser calls set with an empty string.
struct OptionSpec {
    const char* name;
    const char* value;    // the value's placeholder; null: a flag
    const char* commands; // the commands it applies to, separated by blanks
    const char* help;     // with unit, range and default
    Setter set;
};

// Builds lines such as "--block: 10 is not a whole number of frames between 16 and 8192". The text
// in what therefore has to read on from "is not".
std::string RangeError(const char* option, const std::string& value, const std::string& what)
{
    return std::string(option) + ": " + value + " is not " + what;
}

std::string SetRate(Options& o, const std::string& v)
{
    // These values are the limits if the library leaves the references as they are. The question
    // is asked while the command line is parsed, which is before main initializes the library.
    float minimum = 6000.0f, maximum = 192000.0f;
    zad::GetSupportedSampleRateRange(minimum, maximum);
    double rate = 0;
    if (!ParseDouble(v, rate) || rate < minimum || rate > maximum)
        return RangeError("--rate", v, "a sample rate between " + Number(minimum) + " and " + Number(maximum) + " Hz");
    o.rate = rate;
    return {};
}

std::string SetBlock(Options& o, const std::string& v)
{
    long long frames = 0;
    if (!ParseInteger(v, frames) || frames < kBlockSizeMinimum || frames > kBlockSizeMaximum)
        return RangeError("--block", v,
                          "a whole number of frames between " + std::to_string(kBlockSizeMinimum) + " and " +
                              std::to_string(kBlockSizeMaximum));
    // The range check above limits frames to 8192, so the narrowing to int loses nothing.
    o.block = static_cast<int>(frames);
    return {};
}

// A number between minimum and maximum; else the failure line says what the option takes.
std::string SetNumber(double& out, const std::string& v, double minimum, double maximum, const char* option,
                      const char* what)
{
    // The result goes to out only after all checks, so a refused value leaves the default in
    // place. Both limits belong to the range: --level 0 plays silence and --level 1 reaches full
    // scale.
    double value = 0;
    if (!ParseDouble(v, value) || value < minimum || value > maximum)
        return RangeError(option, v, what);
    out = value;
    return {};
}

// A value that may not be empty; whenEmpty is the failure line.
template <class T>
std::string SetNonEmpty(T& out, const std::string& v, const char* whenEmpty)
{
    // The template lets one function fill plain strings and optional strings alike. Refusing the
    // empty value here is what allows Select to read an empty device or input member as "not
    // given".
    if (v.empty())
        return whenEmpty;
    out = v;
    return {};
}

// The help prints the rows in this order. The lambdas capture nothing, which is what lets them
// convert to the plain function pointer Setter. In the flag rows the comma operator sets the
// member first and then answers the empty string that means success. A new option needs a row here
// and a member in Options; the synopses in kCommands are written by hand.
const OptionSpec kOptions[] = {
    {"--class", "C", "list run panel",
     "device class, as its code (null, mult, test, ...) or its number as zunhost list shows it; alone on run: the "
     "class's default device",
     [](Options& o, const std::string& v) {
         return SetNonEmpty(o.classText, v,
                            "--class: the class is empty; give its code as zunhost list shows it, e.g. --class null");
     }},
    {"--device", "UID", "run panel", "the device to select in the class, by its UID (in any case) or its name as zunhost list shows them",
     [](Options& o, const std::string& v) {
         return SetNonEmpty(o.device, v, "--device: the device UID is empty; zunhost list shows the UIDs");
     }},
    {"--input", "UID", "run", "with --output: a stacked device of an input and an output device of the class",
     [](Options& o, const std::string& v) {
         return SetNonEmpty(o.input, v, "--input: the device UID is empty; zunhost list shows the UIDs");
     }},
    {"--output", "UID", "run", "with --input: the output device of the stacked device",
     [](Options& o, const std::string& v) {
         return SetNonEmpty(o.output, v, "--output: the device UID is empty; zunhost list shows the UIDs");
     }},
    {"--input-master", nullptr, "run", "the stacked device's input device is the clock master (default: the output)",
     [](Options& o, const std::string&) { return o.inputMaster = true, std::string(); }},
    {"--default", nullptr, "run", "select the default class's preferred devices",
     [](Options& o, const std::string&) { return o.loadDefault = true, std::string(); }},
    {"--settings", "FILE", "run",
     "select what a settings text saved by --save-settings names (its class, devices and rate)",
     [](Options& o, const std::string& v) {
         return SetNonEmpty(o.settingsIn, v,
                            "--settings: the file name is empty; give a file that --save-settings wrote");
     }},
    {"--rate", "HZ", "run", "sample rate to set after the selection, 6000 to 192000 Hz (default: the device's)",
     SetRate},
    {"--block", "FRAMES", "run",
     "I/O block size to set after the selection, a whole number of frames from 16 to 8192 (default: the device's)",
     SetBlock},
    {"--seconds", "S", "run watch panel",
     "how long to run or watch, 0 to 86400 s (default 2); panel: how long to pump the main loop after the panel "
     "returned (default 0)",
     [](Options& o, const std::string& v) {
         return SetNumber(o.seconds, v, 0, 86400, "--seconds", "a duration between 0 and 86400 s");
     }},
    {"--frequency", "HZ", "run", "frequency of the sine played, 1 to 96000 Hz (default 440)",
     [](Options& o, const std::string& v) {
         return SetNumber(o.frequency, v, 1, 96000, "--frequency", "a frequency between 1 and 96000 Hz");
     }},
    {"--level", "L", "run", "peak level of the sine, 0 to 1 of full scale (default 0.25)",
     [](Options& o, const std::string& v) {
         return SetNumber(o.level, v, 0, 1, "--level", "a level between 0 and 1 (1 is full scale)");
     }},
    {"--wav", "FILE", "run",
     "record what the host played into FILE, a 32-bit float WAV file (a regular file there is replaced)",
     [](Options& o, const std::string& v) {
         return SetNonEmpty(o.wav, v,
                            "--wav: the file name is empty; give the WAV file to record into, e.g. --wav zunhost.wav");
     }},
    {"--record-input", "FILE", "run",
     "record what the host read from the device's inputs into FILE, a 32-bit float WAV file",
     [](Options& o, const std::string& v) {
         return SetNonEmpty(o.recordInput, v, "--record-input: the file name is empty; give the WAV file to record into");
     }},
    {"--save-settings", "FILE", "run", "write the library's settings text into FILE after the run",
     [](Options& o, const std::string& v) {
         return SetNonEmpty(o.settingsOut, v,
                            "--save-settings: the file name is empty; give the file to write the settings text into");
     }},
    {"--verbose", nullptr, "list",
     "each device's channel counts, sample rates and block sizes (* marks the default); with --class always",
     [](Options& o, const std::string&) { return o.verbose = true, std::string(); }},
    {"--case", "NAME", "selftest", "run only the case NAME of the suite (default: every case)",
     [](Options& o, const std::string& v) {
         return SetNonEmpty(o.caseName, v, "--case: the case name is empty; zunhost selftest --case x lists them");
     }},
    {"--test-class", nullptr, "list run console selftest watch",
     "add the test class 'test' (no hardware; its devices play by themselves while started): TEST-DUPLEX (2 in, "
     "2 out), TEST-IN (2 in), TEST-OUT (2 out), 44100 or 48000 Hz, blocks of 64 to 2048 frames; for selftest the "
     "default class",
     [](Options& o, const std::string&) { return o.testClass = true, std::string(); }},
    {"--enable", "C", "list run console selftest watch panel",
     "switch the device class C on before the library starts, as its code (wasp: the WASAPI class, which is off "
     "unless enabled)",
     [](Options& o, const std::string& v) {
         // A code made only of digits is refused because ParseClass would read it as a class
         // number, while EnableClass needs the characters themselves. The limit of four characters
         // matters as well, since EnableClass pads by 4 minus the length. The cast is there
         // because isgraph does not accept negative char values.
         if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") == std::string::npos ||
             std::any_of(v.begin(), v.end(), [](char c) { return !std::isgraph(static_cast<unsigned char>(c)); }))
             return RangeError("--enable", "'" + v + "'",
                               "a class code of one to four letters as zunhost list shows it, e.g. --enable wasp");
         o.enable = v;
         return std::string();
     }},
    {"--trace", nullptr, "list run console endpoints selftest watch panel", "write the library's trace lines to stderr",
     [](Options& o, const std::string&) { return o.trace = true, std::string(); }},
};

// One row of the command table. main calls run for the command that was given, and its result
// becomes the exit status. Where takesWords is false, the parser refuses any argument that is not
// an option.
struct CommandSpec {
    const char* name;
    const char* synopsis;
    const char* summary;
    int (*run)(const Options&);
    bool takesWords; // takes arguments that are not options (console)
};

// Declared ahead because the table below takes the address of each, while their bodies come much
// later and use helpers defined in between.
int List(const Options& o);
int Run(const Options& o);
int Console(const Options& o);
int Endpoints(const Options& o);
int SelfTest(const Options& o);
int Beep(const Options& o);
int Watch(const Options& o);
int Panel(const Options& o);

// The order here is the order in the help and in the list of names that error lines show. A
// summary carries no final full stop, since PrintHelp adds one when it describes a single command.
const CommandSpec kCommands[] = {
    {"list", "list [--class C] [--verbose] [--test-class] [--enable C]",
     "numbers the device classes and their devices, with the codes and UIDs that run takes", List, false},
    {"run",
     "run [--class C] [--device UID | --input UID --output UID [--input-master] | --default | --settings FILE]\n"
     "    [--rate HZ] [--block FRAMES] [--seconds S] [--frequency HZ] [--level L] [--wav FILE]\n"
     "    [--record-input FILE] [--save-settings FILE] [--test-class] [--enable C]",
     "selects a device (without a selection: the null device), runs it with a sine and reports what happened "
     "(Ctrl-C stops it early and keeps the WAV file)",
     Run, false},
    {"console", "console [\"COMMAND ARGS\" ...] [--test-class] [--enable C]",
     "runs the library's console commands, one argument each; without one (or with help) lists them", Console, true},
    {"endpoints", "endpoints",
     "Windows build: each waveOut and waveIn device with its audio endpoint's GUID, name and format", Endpoints,
     false},
    {"selftest", "selftest [--case NAME] [--test-class] [--enable C]",
     "runs the library's self-test suite (or its case NAME) and prints each case's trace and result", SelfTest,
     false},
    {"beep", "beep FILE.wav [DEVICES]",
     "Windows build: plays FILE.wav on the wave output devices DEVICES (numbers separated by blanks in one "
     "argument, e.g. \"0 3\"; none: the system's choice) and waits until each is done",
     Beep, true},
    {"watch", "watch [--seconds S] [--test-class]",
     "prints each host message (device list and device changes, restarts, ...) as it arrives, for S seconds or "
     "until Ctrl-C",
     Watch, false},
    {"panel", "panel --class C --device UID [--seconds S] [--enable C]",
     "selects the device, then opens its class's control panel (ASIO: the driver's own dialog)", Panel, false},
};

// Answers a pointer into the static table, so nobody has to free it, or null for an unknown name.
// "help" and "version" are not rows: the parser deals with them before it looks here.
const CommandSpec* FindCommand(const std::string& name)
{
    for (const CommandSpec& command : kCommands)
        if (name == command.name)
            return &command;
    return nullptr;
}

const OptionSpec* FindOption(const std::string& name)
{
    for (const OptionSpec& option : kOptions)
        if (name == option.name)
            return &option;
    return nullptr;
}

bool AppliesTo(const OptionSpec& option, const std::string& command)
{
    // The list is split at blanks and compared word by word, so a command whose name is merely
    // part of another one does not match.
    std::istringstream words(option.commands);
    std::string word;
    while (words >> word)
        if (word == command)
            return true;
    return false;
}

std::string CommandNames()
{
    std::vector<std::string> names;
    for (const CommandSpec& command : kCommands)
        names.push_back(command.name);
    return Join(names);
}

// One entry of a help list: the head in a column of its own, the text wrapped beside it.
void PrintEntry(std::ostream& out, const std::string& head, const std::string& text)
{
    // The text starts in column 24 and lines end at column 100. A head of 22 characters, such as "
    // --save-settings FILE", still fits with two blanks behind it; from 23 characters on, the text
    // starts on the next line.
    constexpr std::size_t kIndent = 24, kWidth = 100;
    std::string line = head.size() + 1 >= kIndent ? head + "\n" + std::string(kIndent, ' ')
                                                  : head + std::string(kIndent - head.size(), ' ');
    std::size_t column = kIndent;
    std::istringstream words(text);
    std::string word;
    bool first = true;
    while (words >> word) {
        // The 1 counts the blank before the word. At column 95 a word of four letters still fits,
        // since 95 + 1 + 4 is 100, and one of five starts a new line. A word that comes first on
        // its line is not moved, so one wider than the whole column cannot produce an empty line.
        if (!first && column + 1 + word.size() > kWidth) {
            line += "\n" + std::string(kIndent, ' ');
            column = kIndent;
            first = true;
        }
        line += (first ? "" : " ") + word;
        column += (first ? 0 : 1) + word.size();
        first = false;
    }
    out << line << "\n";
}

void PrintOptions(std::ostream& out, const std::string& command)
{
    // An empty command means the general help: every option is printed, with the commands it
    // applies to in brackets. With a command, only its own options appear and the brackets are
    // left out.
    for (const OptionSpec& option : kOptions) {
        if (!command.empty() && !AppliesTo(option, command))
            continue;
        const std::string head = std::string("  ") + option.name + (option.value ? std::string(" ") + option.value : "");
        PrintEntry(out, head, std::string(option.help) + (command.empty() ? std::string(" [") + option.commands + "]" : ""));
    }
}

void PrintHelp(std::ostream& out, const CommandSpec* command)
{
    if (command) {
        out << "usage: zunhost " << command->synopsis << "\n\n" << command->summary << ".\n\noptions:\n";
        PrintOptions(out, command->name);
        PrintEntry(out, "  --help", "this text");
        return;
    }
    out << "zunhost " ZUNHOST_VERSION " - stands in for the host application of the zunaudiodevice library\n\n"
           "usage: zunhost COMMAND [OPTIONS]\n"
           "       zunhost help [COMMAND] | COMMAND --help | --help | --version\n\ncommands:\n";
    for (const CommandSpec& c : kCommands)
        PrintEntry(out, std::string("  ") + c.name, c.summary);
    out << "\noptions (the commands each applies to in brackets):\n";
    PrintOptions(out, "");
    out << "\nexit status:\n";
    PrintEntry(out, "  0", "done");
    PrintEntry(out, "  1", "something failed; the line on stderr says what and what to do");
    PrintEntry(out, "  2", "a command line that cannot be used");
    PrintEntry(out, "  130, 143", "the run was interrupted (Ctrl-C, SIGINT) or terminated (SIGTERM); its files are complete");
}

// Parses the command line into o; an error line, or empty.
std::string ParseCommandLine(int argc, char** argv, Options& o)
{
    if (argc < 2)
        return "no command given; the commands are " + CommandNames() + " (zunhost --help says more)";
    // The first argument has to be the command. Options are looked for only after it, except for
    // the help and version spellings handled just below.
    o.command = argv[1];
    if (o.command == "--help" || o.command == "-h" || o.command == "help") {
        o.help = true;
        // "help run" ends up as command "run" with help set, the same state that "run --help"
        // produces, so main needs only one way to print it.
        if (o.command == "help" && argc > 2) {
            if (!FindCommand(argv[2]))
                return std::string("help: no command ") + argv[2] + "; the commands are " + CommandNames();
            o.command = argv[2];
        } else {
            o.command.clear();
        }
        return {};
    }
    if (o.command == "--version" || o.command == "version") {
        o.command = "version";
        return {};
    }
    const CommandSpec* command = FindCommand(o.command);
    if (!command)
        return "no command " + o.command + "; the commands are " + CommandNames() + " (zunhost --help says more)";
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Parsing stops here, and the checks for conflicting options at the end are skipped. "run
        // --input X --help" therefore shows the help although --output is missing. A mistake
        // further left has already been answered with its own error line.
        if (a == "--help" || a == "-h") {
            o.help = true;
            return {};
        }
        // rfind with position 0 only tests whether the argument begins with a dash. A single "-"
        // counts as a word, not as an option.
        if (a.rfind("-", 0) != 0 || a == "-") {
            if (!command->takesWords)
                return o.command + ": unexpected argument " + a + " (zunhost " + o.command + " --help lists the options)";
            o.words.push_back(a);
            o.wordPositions.push_back(i);
            continue;
        }
        const OptionSpec* option = FindOption(a);
        if (!option)
            return o.command + ": no option " + a + " (zunhost " + o.command + " --help lists the options)";
        if (!AppliesTo(*option, o.command))
            return o.command + ": " + a + " does not apply to " + o.command + "; it is for: " + option->commands;
        // Because repeats are refused, each setter runs at most once and no value silently
        // replaces an earlier one.
        if (std::find(o.given.begin(), o.given.end(), a) != o.given.end())
            return o.command + ": " + a + " is given twice";
        o.given.push_back(a);
        std::string value;
        if (option->value) {
            if (i + 1 >= argc)
                return std::string(a) + ": needs a value (" + option->value + ")";
            // The next argument is taken as the value whatever it looks like. "--wav --help" names
            // a file called "--help", and a negative number reaches the setter, which answers with
            // the proper range error.
            value = argv[++i];
        }
        const std::string error = option->set(o, value);
        if (!error.empty())
            return error;
    }
    // Selections that exclude each other.
    const auto has = [&](const char* name) { return std::find(o.given.begin(), o.given.end(), name) != o.given.end(); };
    // Either of the two options makes the selection a stacked one. The check for both of them
    // below then guarantees that input and output are set together, so Select tests only the
    // input.
    const bool stacked = has("--input") || has("--output");
    if (has("--device") && stacked)
        return "run: --device selects one device, --input and --output a stacked one; give one or the other";
    if (stacked && !(has("--input") && has("--output")))
        return "run: a stacked device needs both --input UID and --output UID";
    if (has("--input-master") && !stacked)
        return "run: --input-master applies only to a stacked device (--input UID --output UID)";
    if (has("--default") && (has("--device") || stacked || has("--class") || has("--settings")))
        return "run: --default selects the default class's devices by itself; drop --class, --device, --input, "
               "--output and --settings";
    // --class is left out of this check on purpose: together with --settings it decides which
    // class receives the text, and Select then does not look for the class in the file.
    if (has("--settings") && (has("--device") || stacked))
        return "run: --settings selects the devices the file names; drop --device, --input and --output";
    if (o.command == "panel" && !(has("--class") && has("--device")))
        return "panel: needs --class C and --device UID (zunhost list --class C shows the UIDs)";
    // Select dereferences the class wherever a device or a stacked pair is given, and this check
    // guarantees that there is one. For panel the check above has already required both options.
    if ((has("--device") || stacked) && !has("--class"))
        return "run: " + std::string(has("--device") ? "--device needs" : "--input and --output need") +
               " the device's class: add --class C (zunhost list shows the classes)";
    return {};
}

// --- classes and devices -------------------------------------------------------------------------

// A class given as its code ("null", "test") or as its decimal number; 0 when it is neither.
unsigned ParseClass(const std::string& text)
{
    // Digits alone are read as the class number, from 1 to 0xFFFFFFFF. Anything outside that range
    // gives 0, which callers take as "no class".
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        long long value = 0;
        return ParseInteger(text, value) && value > 0 && value <= 0xFFFFFFFFll ? static_cast<unsigned>(value) : 0u;
    }
    if (text.empty() || text.size() > 4)
        return 0;
    unsigned id = 0;
    // Packs the characters with the first one in the highest byte and blanks for missing ones:
    // "test" becomes 0x74657374 and "mme" becomes 0x6D6D6520. ClassCode undoes this.
    for (std::size_t i = 0; i < 4; ++i)
        id = (id << 8) | static_cast<unsigned char>(i < text.size() ? text[i] : ' ');
    return id;
}

// Switches the class of code on in the "zunaudiodevice" sub-list of the init configuration
// ("<code padded to four characters>-Enabled"), which Initialize reads.
void EnableClass(const std::string& code)
{
    zuncore::proplist::PropList sub;
    // "wasp" gives the key "wasp-Enabled" and "mme" gives "mme -Enabled". The code must have at
    // most four characters, or the unsigned subtraction would wrap round to a huge count; the
    // setter of --enable sees to that.
    sub.SetBool((code + std::string(4 - code.size(), ' ') + "-Enabled").c_str(), true);
    boost::shared_ptr<zuncore::proplist::PropList> config(new zuncore::proplist::PropList());
    config->SetPropList("zunaudiodevice", sub);
    zuncore::config::lazyloader::SetInitializeConfig(config);
}

std::vector<unsigned> ClassList()
{
    std::vector<unsigned> classes;
    zad::GetDeviceClassList(classes);
    return classes;
}

std::string ClassCodes()
{
    std::vector<std::string> codes;
    for (unsigned id : ClassList())
        codes.push_back(ClassCode(id));
    return Join(codes);
}

// The class the text names, or a failure line.
std::optional<unsigned> FindClass(const std::string& text, std::string& error)
{
    // The text has to be readable as a class and the class has to be in the library's current
    // list, so this works only after Initialize. main relies on that to find out whether --enable
    // took effect.
    const unsigned id = ParseClass(text);
    const std::vector<unsigned> classes = ClassList();
    if (id != 0 && std::find(classes.begin(), classes.end(), id) != classes.end())
        return id;
    error = "no device class '" + text + "' here; the classes are: " + ClassCodes() + " (zunhost list)";
    // The hint depends on what was typed: the cause differs between a test class that was not
    // requested, a class that is switched off, and a class that this platform's build does not
    // have.
    if (text == "test")
        error += "; the test class needs --test-class";
    else if (text == "wasp")
#ifdef _WIN32
        error += "; the WASAPI class is off unless enabled: add --enable wasp";
#else
        error += "; the Windows classes exist only in the Windows build (scripts/zunhost --wine)";
#endif
    else if (text == "mme" || text == "asio")
#ifdef _WIN32
        error += "; this Windows class is not built into this library or is switched off in its settings";
#else
        error += "; the Windows classes exist only in the Windows build (scripts/zunhost --wine)";
#endif
    return std::nullopt;
}

zad::DeviceInfoMap Devices(unsigned classId)
{
    // The map is filled afresh on every call, so the answer reflects the devices at that moment.
    // Run also calls this for the listing alone and drops the result.
    zad::DeviceInfoMap devices;
    zad::GetDeviceInfoMap(classId, devices, zad::kAnyDevice);
    return devices;
}

std::string DeviceUIDs(unsigned classId)
{
    std::vector<std::string> uids;
    for (const auto& [uid, info] : Devices(classId))
        uids.push_back(Narrow(uid));
    return uids.empty() ? std::string("none") : Join(uids);
}

// A device of the class by its UID (in any case), else by its name; nothing and the failure line
// when the class lists none of the kind.
std::optional<zuncore::UTF16String> FindDevice(unsigned classId, const std::string& text, std::string& error)
{
    const zad::DeviceInfoMap devices = Devices(classId);
    // Both sides go through the same byte-wise conversion, so what is compared is folded alike.
    // The cast is needed because toupper does not accept negative char values.
    const auto upper = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // All UIDs are tried before any name, so a device whose name happens to equal another device's
    // UID cannot take its place. Names are compared exactly, and if two devices share one, the
    // first in the map's order is chosen.
    for (const auto& [uid, info] : devices)
        if (upper(Narrow(uid)) == upper(text))
            return uid;
    for (const auto& [uid, info] : devices)
        if (Narrow(info.name) == text)
            return uid;
    error = "no device " + text + " in class '" + ClassCode(classId) + "'; its devices: " + DeviceUIDs(classId) +
            " (zunhost list --class " + ClassCode(classId) + ")";
    return std::nullopt;
}

// Puts a star behind the marked value: rates 44100 and 48000 with 48000 marked and the unit " Hz"
// give "44100 48000* Hz". A mark that is not in the list shows no star, and an empty list prints
// "-" without the unit.
template <class T>
std::string ValueList(const std::vector<T>& values, std::optional<T> mark, const char* unit)
{
    if (values.empty())
        return "-";
    std::string text;
    for (const T& v : values)
        text += (text.empty() ? "" : " ") + Number(static_cast<double>(v)) + (mark && *mark == v ? "*" : "");
    return text + unit;
}

std::string Column(const std::string& text, std::size_t width)
{
    // At least one blank follows the text in either case, so neighbouring columns stay apart even
    // when an entry is wider than its column.
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The null device the library runs when nothing else is selected: its class lists no devices.
void DescribeCurrentNullDevice(const char* indent)
{
    const zad::AudioDeviceAccessorPtr device = zad::GetCurrentDevice();
    // Prints nothing when a real device is current, since the line would then describe the wrong
    // device.
    if (!device || !zad::IsNullAudioDevice(false))
        return;
    std::cout << indent << "(the null device: runs when nothing else is selected; " << device->GetNumberOfChannels(true)
              << " in, " << device->GetNumberOfChannels(false) << " out, " << Number(device->GetSampleRate())
              << " Hz, block " << device->GetIOBlockSize() << "; run without --class uses it)\n";
}

int List(const Options& o)
{
    std::vector<unsigned> classes = ClassList();
    // One class is listed with every device's rates and block sizes.
    const bool verbose = o.verbose || o.classText.has_value();
    if (o.classText) {
        std::string error;
        const std::optional<unsigned> id = FindClass(*o.classText, error);
        if (!id)
            return Fail(kFailed, error);
        classes = {*id};
    }
    if (classes.empty())
        return Fail(kFailed, "the library lists no device class; the library did not start its classes");
    // Counts the classes shown, so with --class the single class is number 1 whatever its place in
    // the full list. The numbers only help reading; --class takes the code or the class id printed
    // behind them.
    std::size_t classNumber = 0;
    for (unsigned id : classes) {
        ++classNumber;
        std::cout << classNumber << ". class " << Column(ClassCode(id), 5) << Narrow(zad::GetDeviceClassName(id))
                  << " (--class " << ClassCode(id) << " or --class " << id << ")\n";
        const zad::DeviceInfoMap devices = Devices(id);
        // First pass over the devices: each column becomes as wide as its longest entry plus two,
        // and at least 6. The widths must be known before the heading is printed.
        std::size_t uidWidth = 6, nameWidth = 6;
        for (const auto& [uid, info] : devices) {
            uidWidth = std::max(uidWidth, Narrow(uid).size() + 2);
            nameWidth = std::max(nameWidth, Narrow(info.name).size() + 2);
        }
        if (devices.empty()) {
            if (id == zad::kMultiDeviceClassIdentifier)
                std::cout << "   (no devices of its own: run --class C --input UID --output UID stacks two of class C)\n";
            else
                std::cout << "   (no devices listed)\n";
            // The null device does not appear in its class's list, so its properties are read from
            // the running device instead.
            if (id == zad::kNullDeviceClassIdentifier)
                DescribeCurrentNullDevice("   ");
            continue;
        }
        std::cout << "   " << Column("#", 6) << Column("UID", uidWidth) << Column("name", nameWidth) << Column("in", 4)
                  << Column("out", 5) << "rate\n";
        std::size_t deviceNumber = 0;
        const zad::AudioDeviceClassAccessorPtr deviceClass = zad::GetDeviceClass(id);
        for (const auto& [uid, info] : devices) {
            ++deviceNumber;
            const std::string number = std::to_string(classNumber) + "." + std::to_string(deviceNumber);
            std::cout << "   " << Column(number, 6) << Column(Narrow(uid), uidWidth) << Column(Narrow(info.name), nameWidth)
                      << Column(std::to_string(info.numberOfInputChannels), 4)
                      << Column(std::to_string(info.numberOfOutputChannels), 5) << Number(info.sampleRate) << " Hz\n";
            if (!verbose)
                continue;
            std::optional<float> defaultRate;
            // A rate of zero or less is not treated as a default, so no value gets a star then.
            if (info.sampleRate > 0)
                defaultRate = info.sampleRate;
            std::optional<std::uint32_t> defaultBlock;
            if (deviceClass) {
                zad::AudioDevicePropertyInfoValues<int> blockInfo;
                // The class is asked for its default block size, not the device, so every device
                // of the class gets the same mark. The value counts only if the call succeeded and
                // reports a default above zero.
                if (deviceClass->GetPropertyInfo(zad::kPropertyIOBlockSize, &blockInfo) == zad::ErrorCode(0) &&
                    blockInfo.hasDefaultValue && blockInfo.defaultValue > 0)
                    defaultBlock = static_cast<std::uint32_t>(blockInfo.defaultValue);
            }
            // Without a default from the class, a device with a single block size has no other
            // choice, so that size is marked: one that offers only 512 shows "512*".
            if (!defaultBlock && info.availableIOBlockSizes.size() == 1)
                defaultBlock = info.availableIOBlockSizes.front();
            const std::string pad(9, ' ');
            std::cout << pad << "channels: " << info.numberOfInputChannels << " in, " << info.numberOfOutputChannels
                      << " out\n"
                      << pad << "rates: " << ValueList(info.availableSampleRates, defaultRate, " Hz") << "\n"
                      << pad << "block sizes: " << ValueList(info.availableIOBlockSizes, defaultBlock, " frames")
                      << "\n";
        }
    }
    if (!verbose)
        std::cout << "(zunhost list --verbose adds each device's rates and block sizes)\n";
    return 0;
}

// --- run -----------------------------------------------------------------------------------------

// Ctrl-C and SIGTERM end a run early; a second one ends the program at once.
std::atomic<int> sStopSignal{0};

// Only an atomic exchange and _Exit happen here, because little else is allowed in a signal
// handler. The first signal finds 0 and is just noted, for the loops in Run and Watch to see. The
// second finds a value and ends the process at once: two times Ctrl-C gives 128 + 2 = 130. Nothing
// is flushed or closed on that path.
extern "C" void OnStopSignal(int signal)
{
    if (sStopSignal.exchange(signal) != 0)
        std::_Exit(128 + signal);
}

#ifdef _WIN32
// Windows calls this on a thread of its own, which is one reason for the atomic variable.
// Ctrl-Break and closing the console count as Ctrl-C. For other events FALSE hands the decision to
// the next handler.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    OnStopSignal(SIGINT);
    return TRUE;
}
#endif

// Watch calls this at its start, Run only once the device is running. Until then a Ctrl-C has the
// system's normal effect and ends the program.
void CatchStopSignals()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
#endif
}

// What the host's I/O callback works with. Buffers are made before the device runs.
struct HostStreams {
    // Run fills in everything on the main thread before it installs the callback, and takes the
    // callback away before it closes the writers. Between those points the callback alone works
    // with the buffers, the phase and the writers; the main thread reads the counters and the
    // output stream's meters.
    zad::AudioDeviceStreamPtr output;
    zad::AudioDeviceStreamPtr input;
    std::vector<std::vector<float>> outputBuffers;
    std::vector<std::vector<float>> inputBuffers;
    // These point into the channel vectors above, one pointer per channel. Once they are taken,
    // the vectors must not be resized, or the pointers would dangle.
    std::vector<float*> outputPointers;
    std::vector<float*> inputPointers;
    std::unique_ptr<zad::AudioFileWriter> writer;
    std::unique_ptr<zad::AudioFileWriter> inputWriter;
    // The frames moved per call. It is read from the device once and also sets the buffer sizes,
    // so it must not grow later.
    std::uint32_t block = 0;
    double phase = 0.0;
    // Radians per frame, 2 pi times the frequency divided by the sample rate: 440 Hz at 44100 Hz
    // gives about 0.0627.
    double phaseStep = 0.0;
    float level = 0.25f;
    // Atomic because the main thread reads them while the callback counts. Relaxed order is
    // enough, as they are plain totals and no other data is handed over through them.
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> framesWritten{0};
    std::atomic<std::uint64_t> framesRead{0};

    void OnIO(bool produce)
    {
        // Counted before the test of produce, so calls that ask for no audio count too. Run takes
        // any call as the sign that the device is alive.
        callbacks.fetch_add(1, std::memory_order_relaxed);
        if (!produce)
            return;
        // Takes input only in whole blocks and at most one per call. With less than that waiting,
        // the frames stay in the stream for a later call.
        if (input && input->GetReadableFrames() >= block) {
            input->ReadChannels(inputPointers.data(), static_cast<int>(inputPointers.size()), block, false, true);
            framesRead.fetch_add(block, std::memory_order_relaxed);
            // Recorded straight after the read, from the same buffers, so the file follows the
            // blocks that framesRead counts.
            if (inputWriter)
                inputWriter->PutAudio(inputPointers.data(), 0, static_cast<int>(block));
        }
        // One block of the sine per call that asks for audio and finds room in the output stream
        // (any call without one): to the device and into the capture file, so that the file holds
        // exactly what the device was given.
        if (output && output->GetWritableFrames() < block)
            return;
        // With an output stream this point is reached only if a whole block fits. The return above
        // leaves the phase untouched, so a skipped call causes no jump in the sine: the next block
        // goes on where the last one ended.
        for (std::uint32_t k = 0; k < block; ++k) {
            const float v = static_cast<float>(std::sin(phase) * level);
            phase += phaseStep;
            for (auto& channel : outputBuffers)
                channel[k] = v;
        }
        // Brings the phase back to less than one full turn after each block. The sine stays the
        // same, but over a long run the number would otherwise grow and lose the precision that
        // the small step needs.
        phase = std::fmod(phase, 2.0 * std::numbers::pi);
        if (output) {
            output->Write(const_cast<const float* const*>(outputPointers.data()), static_cast<int>(outputPointers.size()),
                          block);
            framesWritten.fetch_add(block, std::memory_order_relaxed);
        }
        // Does not ask for a stream: if the device has outputs but gave no stream, the sine still
        // goes into the file. The pointers are empty only when the device has no output channels.
        if (writer && !outputPointers.empty())
            writer->PutAudio(outputPointers.data(), 0, static_cast<int>(block));
    }
};

// The whole content of a file, or a failure line.
std::optional<std::string> ReadTextFile(const std::string& path, const char* option, std::string& error)
{
    const zuncore::filesupport::File file(Wide(path));
    // The kind is looked up before opening, so that a missing file and a directory each get a line
    // of their own and not a general open error.
    const zuncore::filesupport::FileKind kind = file.GetKind();
    if (kind == zuncore::filesupport::FileKind::kNone) {
        error = std::string(option) + ": " + path + " does not exist; give a file that --save-settings wrote";
        return std::nullopt;
    }
    if (kind == zuncore::filesupport::FileKind::kDirectory) {
        error = std::string(option) + ": " + path + " is a directory; give a file that --save-settings wrote";
        return std::nullopt;
    }
    std::FILE* in = file.OpenStdio("rb");
    if (!in) {
        error = std::string(option) + ": " + path + " cannot be read (" + std::strerror(errno) +
                "); check its permissions";
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    std::size_t count = 0;
    // fread answers 0 both at the end of the file and on an error. ferror tells them apart and has
    // to be asked before fclose, after which the stream may no longer be used.
    while ((count = std::fread(chunk, 1, sizeof(chunk), in)) > 0)
        text.append(chunk, count);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        error = std::string(option) + ": reading " + path + " failed; check the file";
        return std::nullopt;
    }
    // A file of nothing but blanks and line ends is reported as empty here, which says more than
    // the "not JSON" line that would follow later.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        error = std::string(option) + ": " + path + " is empty; give a file that --save-settings wrote";
        return std::nullopt;
    }
    return text;
}

// Writes text into path; a failure line, or empty. Every step is checked, the flush and the close too.
std::string WriteTextFile(const std::string& path, const std::string& text, const char* option)
{
    const zuncore::filesupport::File file(Wide(path));
    if (file.GetKind() == zuncore::filesupport::FileKind::kDirectory)
        return std::string(option) + ": " + path + " is a directory; give a file name";
    std::FILE* out = file.OpenStdio("wb");
    if (!out)
        return std::string(option) + ": " + path + " cannot be created (" + std::strerror(errno) +
               "); check that its directory exists and is writable";
    // Written data may sit in the buffer until the flush or the close, so a full disk can show up
    // only there. In the next steps "&& ok" stands last on purpose: the flush and the close then
    // run even after an earlier failure, and the file gets closed in any case.
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = std::fflush(out) == 0 && ok;
    const int savedErrno = errno;
    ok = std::fclose(out) == 0 && ok;
    if (!ok)
        return std::string(option) + ": writing " + path + " failed (" + std::strerror(savedErrno) +
               "); the settings text is not saved: check the disk and the path";
    return {};
}

// The class whose devices a settings text selects: the entry marked default, else the only entry.
std::optional<unsigned> SettingsClass(const std::string& text, const std::string& path, std::string& error)
{
    using namespace zuncore::serialization;
    Variant root;
    try {
        // A text that is not JSON fails here with its own message. JSON of another shape gets past
        // this point and ends in the "names no device class" line below.
        root = JSONParse(std::string_view(text));
    } catch (const std::exception&) {
        error = "--settings: " + path + " is not a settings text (not JSON); give a file that --save-settings wrote";
        return std::nullopt;
    }
    std::vector<unsigned> classes;
    std::optional<unsigned> marked;
    try {
        if (root.IsObject() && ObjectHasProperty(root, "qob.io.audio.classes")) {
            const Variant entries = GetVariantInObject(root, "qob.io.audio.classes");
            // The array test is part of the loop condition, so a value of another type under this
            // key simply gives no entries. Entries without a class id are passed over.
            for (std::size_t i = 0; entries.IsArray() && i < entries.Size(); ++i) {
                const Variant entry = entries.At(i);
                if (!entry.IsObject() || !ObjectHasProperty(entry, "qob.io.audio.class.id"))
                    continue;
                const double id = GetVariantInObject(entry, "qob.io.audio.class.id").GetDouble();
                // Written as a negation so that a NaN is refused too, since all comparisons with
                // it are false. The limit keeps the conversion to unsigned within range.
                if (!(id > 0 && id <= 0xFFFFFFFFu))
                    continue;
                classes.push_back(static_cast<unsigned>(id));
                if (ObjectHasProperty(entry, "qob.io.audio.class.default")) {
                    const Variant isDefault = GetVariantInObject(entry, "qob.io.audio.class.default");
                    if (isDefault.IsBool() && isDefault.GetBool())
                        marked = static_cast<unsigned>(id);
                }
            }
        }
    } catch (const std::exception&) {
        classes.clear();
    }
    // The entry marked default wins, however many others there are. Without a mark a single entry
    // is clear enough, while with several the user has to decide: a text listing null and test
    // without a mark ends in the request for --class.
    if (marked)
        return marked;
    if (classes.size() == 1)
        return classes.front();
    if (classes.empty())
        error = "--settings: " + path + " names no device class; it selects nothing. Save one after a run that "
                "selects a device (run --class C --device UID --save-settings FILE)";
    else
        error = "--settings: " + path + " names several classes and marks none as the default; add --class C";
    return std::nullopt;
}

// Why the writer could not record into path: looked up after it failed.
std::string WavFailure(const char* option, const std::string& path)
{
    const zuncore::filesupport::File file(Wide(path));
    // The directory is examined first, because if it is missing, the kind of the file itself
    // explains nothing.
    const zuncore::filesupport::File parent = file.Parent();
    const std::string start = std::string(option) + ": cannot record into " + path + ": ";
    if (!zuncore::filesupport::Dir::Exists(parent.GetPath()))
        return start + "the directory " + Narrow(parent.GetPath()) + " does not exist; create it or pick another path";
    switch (file.GetKind()) {
    case zuncore::filesupport::FileKind::kDirectory:
        return start + "it is a directory; give a file name";
    case zuncore::filesupport::FileKind::kOther:
        return start + "it is not a regular file (a device, a pipe or a link); give a regular file's path";
    default:
        return start + "the file cannot be created; check that the directory is writable and the disk has room";
    }
}

std::string DeviceName(const zad::AudioDeviceAccessorPtr& device)
{
    // A device with different names for its two sides prints both, input first, as in "Mic" ->
    // "Speakers". Equal names are printed once, and if only one side has a name, that one is used.
    const std::string output = Narrow(device->GetDeviceName(false));
    const std::string input = Narrow(device->GetDeviceName(true));
    if (!output.empty() && !input.empty() && output != input)
        return "\"" + input + "\" -> \"" + output + "\"";
    if (!output.empty() || !input.empty())
        return "\"" + (output.empty() ? input : output) + "\"";
    return zad::IsNullAudioDevice(false) ? "(none: the null device)" : "(none)";
}

std::string RatesOf(const zad::AudioDeviceAccessorPtr& device)
{
    std::vector<std::string> rates;
    for (float r : device->GetAvailableSampleRates())
        rates.push_back(Number(r));
    return rates.empty() ? std::string("no list") : Join(rates, " ") + " Hz";
}

std::string BlocksOf(const zad::AudioDeviceAccessorPtr& device)
{
    std::vector<std::string> sizes;
    for (std::uint32_t s : device->GetAvailableIOBlockSizes())
        sizes.push_back(std::to_string(s));
    return sizes.empty() ? std::string("no list") : Join(sizes, " ") + " frames";
}

// Selects what the options ask for; a failure line, or empty. A settings text's stored rate,
// which the class read from it, comes back in storedRate: the host sets it after the selection.
std::string Select(const Options& o, std::optional<float>& storedRate)
{
    std::optional<unsigned> classId;
    if (o.classText) {
        // The class is settled before anything else, so the branches below can dereference it.
        // They run in the order settings, default, stacked pair, single device; the parser has
        // already refused combinations that would fit two of them.
        std::string error;
        classId = FindClass(*o.classText, error);
        if (!classId)
            return error;
    }
    zad::ErrorCode result = zad::ErrorCode(0);
    if (o.settingsIn) {
        std::string error;
        const std::optional<std::string> text = ReadTextFile(*o.settingsIn, "--settings", error);
        if (!text)
            return error;
        // An explicit --class takes precedence, and the file is then not searched for a class of
        // its own.
        if (!classId) {
            classId = SettingsClass(*text, *o.settingsIn, error);
            if (!classId)
                return error;
        }
        result = zad::SetIOSettings(*classId, Wide(*text));
        if (result != zad::ErrorCode(0))
            return "--settings " + *o.settingsIn + ": the library did not select what it names: " + ErrorText(result) +
                   "; the devices it names may be missing (zunhost list)";
        const zad::AudioDeviceClassAccessorPtr accessor = zad::GetDeviceClass(*classId);
        // The accessor does not offer the preferences itself, so the cast looks for the class
        // object behind it. If that is another type, the pointer is null and no stored rate is
        // reported. A rate of 0 counts as "none stored".
        if (auto* deviceClass = dynamic_cast<zad::AudioDeviceClass*>(accessor.get()))
            if (const float rate = deviceClass->GetPrefs().sampleRate; rate > 0)
                storedRate = rate;
        return {};
    }
    if (o.loadDefault) {
        result = zad::LoadDefaultDevice();
        if (result != zad::ErrorCode(0))
            return "--default: no default device could be loaded (" + ErrorText(result) +
                   "); no class here is a default class yet: select one with --class C --device UID";
        return {};
    }
    // Testing the input alone is enough, because the parser accepts --input and --output only
    // together and only with --class.
    if (!o.input.empty()) {
        std::string error;
        const std::optional<zuncore::UTF16String> input = FindDevice(*classId, o.input, error);
        if (!input)
            return error;
        const std::optional<zuncore::UTF16String> output = FindDevice(*classId, o.output, error);
        if (!output)
            return error;
        result = zad::SelectMultiDevice(*classId, *input, *output, o.inputMaster, u"", u"");
        if (result != zad::ErrorCode(0))
            return "the stacked device of " + o.input + " and " + o.output + " did not open: " + ErrorText(result);
        return {};
    }
    if (!classId)
        return {}; // the current device, as the library chose it
    std::string uid = o.device;
    if (uid.empty()) {
        // With --class alone the class's default device is used: the default for output first and,
        // where there is none, as with a class that only records, the default for input.
        if (const zad::AudioDeviceClassAccessorPtr deviceClass = zad::GetDeviceClass(*classId)) {
            uid = Narrow(deviceClass->GetDefaultDeviceUID(false));
            if (uid.empty())
                uid = Narrow(deviceClass->GetDefaultDeviceUID(true));
        }
        if (uid.empty()) {
            // The null class lists no devices, so looking one up by UID could not succeed. Giving
            // up the current device has the wanted effect.
            if (*classId == zad::kNullDeviceClassIdentifier) {
                zad::ReleaseCurrentDevice(); // the null device runs when nothing is selected
                return {};
            }
            return "class '" + ClassCode(*classId) + "' has no default device; give --device UID (its devices: " +
                   DeviceUIDs(*classId) + ")";
        }
    }
    std::string error;
    // The default UID goes through the same lookup as a typed one, so a default that the class
    // does not list ends in a clear failure line and is not passed to SelectDevice.
    const std::optional<zuncore::UTF16String> found = FindDevice(*classId, uid, error);
    if (!found)
        return error;
    result = zad::SelectDevice(*classId, *found);
    if (result != zad::ErrorCode(0))
        return "device " + uid + " of class '" + ClassCode(*classId) + "' did not open: " + ErrorText(result);
    return {};
}

int Run(const Options& o)
{
    // Every class lists its devices first, as a host does when it starts: a class that builds its
    // list later, for the settings text after the run, would probe-open devices after this one
    // played (under Wine such an open empties a recording endpoint's file).
    for (unsigned id : ClassList())
        Devices(id);
    std::optional<float> storedRate;
    const std::string selectError = Select(o, storedRate);
    if (!selectError.empty())
        return Fail(kFailed, selectError);
    // Lets work that the selection queued on the main loop run before the rate and block size are
    // changed. The same is done after each of those changes, so that the values read back later
    // are settled ones.
    zuncore::threads::EventLoop::RunUntilIdle();
    // A rate on the command line beats the stored one, which is then not even tried.
    if (storedRate && !o.rate) {
        // The saved rate where the device takes it; else the device's own, and a note says so.
        const zad::ErrorCode r = zad::SetSampleRate(*storedRate);
        zuncore::threads::EventLoop::RunUntilIdle();
        const zad::AudioDeviceAccessorPtr device = zad::GetCurrentDevice();
        // Only a note, unlike the failure for --rate below: the stored rate was a wish from an
        // earlier run, while --rate is a direct order. The device keeps running at its own rate.
        if (device && (r != zad::ErrorCode(0) || device->GetSampleRate() != *storedRate))
            std::cout << "note: the saved rate " << Number(*storedRate) << " Hz does not apply to this device; it runs at "
                      << Number(device->GetSampleRate()) << " Hz" << std::endl;
    }
    if (o.rate) {
        const zad::ErrorCode r = zad::SetSampleRate(static_cast<float>(*o.rate));
        zuncore::threads::EventLoop::RunUntilIdle();
        if (r != zad::ErrorCode(0))
            return Fail(kFailed, "--rate " + Number(*o.rate) + ": the library refused it: " + ErrorText(r));
    }
    if (o.block) {
        const zad::ErrorCode r = zad::SetIOBlockSize(*o.block);
        zuncore::threads::EventLoop::RunUntilIdle();
        if (r != zad::ErrorCode(0))
            return Fail(kFailed, "--block " + std::to_string(*o.block) + ": the library refused it: " + ErrorText(r));
    }

    // Fetched only now, after the selection and all changes, so the rest of the run works with the
    // device that came out of them.
    zad::AudioDeviceAccessorPtr device = zad::GetCurrentDevice();
    if (!device)
        return Fail(kFailed, "the library has no current device; run zunhost list to see what is there");
    // What was asked and what the device does may differ: read it back.
    if (o.rate && device->GetSampleRate() != static_cast<float>(*o.rate))
        return Fail(kFailed, "--rate " + Number(*o.rate) + ": the device runs at " + Number(device->GetSampleRate()) +
                                 " Hz instead; its rates: " + RatesOf(device));
    if (o.block && device->GetIOBlockSize() != static_cast<std::uint32_t>(*o.block))
        return Fail(kFailed, "--block " + std::to_string(*o.block) + ": the device runs with blocks of " +
                                 std::to_string(device->GetIOBlockSize()) + " frames instead; its sizes: " +
                                 BlocksOf(device));

    const std::uint32_t outputs = device->GetNumberOfChannels(false);
    const std::uint32_t inputs = device->GetNumberOfChannels(true);
    const float rate = device->GetSampleRate();
    std::cout << "device: " << DeviceName(device) << ", class '" << ClassCode(device->GetClassID()) << "', "
              << Number(rate) << " Hz, block " << device->GetIOBlockSize() << " frames, " << inputs << " in, "
              << outputs << " out" << (zad::IsNullAudioDevice(false) ? " (null device)" : "") << std::endl;

    // Shared, because the callback keeps a reference of its own. The buffers and streams therefore
    // live as long as either the callback or this function still holds them.
    auto host = std::make_shared<HostStreams>();
    host->block = device->GetIOBlockSize();
    host->level = static_cast<float>(o.level);
    // A device that reports no rate gets a step of 0. The phase then stays at 0 and the output is
    // silence, and the division by zero is avoided.
    host->phaseStep = rate > 0 ? 2.0 * std::numbers::pi * o.frequency / rate : 0.0;
    if (outputs > 0) {
        host->output = device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(static_cast<int>(outputs)), 0.0f);
        if (host->output)
            host->output->EnableMetering(true);
        else
            std::cout << "note: the device takes no output stream; the sine goes only to the WAV file" << std::endl;
        // At least one frame per channel, so every channel pointer refers to real memory even if
        // the block size is 0. The pointers are collected after assign, because assign may move
        // the data.
        host->outputBuffers.assign(outputs, std::vector<float>(std::max<std::uint32_t>(host->block, 1), 0.0f));
        for (auto& b : host->outputBuffers)
            host->outputPointers.push_back(b.data());
    }
    if (o.wav) {
        if (outputs == 0)
            return Fail(kFailed, "--wav: the device has no outputs, so nothing is played to record; pick a device "
                                 "with outputs (zunhost list)");
        // Opened before the callback is installed and before the device may have to be started, so
        // a path that cannot be written ends the command without playing anything. Streams made up
        // to here are released on the way out.
        host->writer = std::make_unique<zad::AudioFileWriter>(static_cast<int>(outputs), rate, Wide(*o.wav));
        if (!host->writer->IsOpen()) {
            device->ReleaseAllStreams();
            return Fail(kFailed, WavFailure("--wav", *o.wav));
        }
    }
    if (inputs > 0) {
        host->input = device->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(static_cast<int>(inputs)), 0.0f);
        host->inputBuffers.assign(inputs, std::vector<float>(std::max<std::uint32_t>(host->block, 1), 0.0f));
        for (auto& b : host->inputBuffers)
            host->inputPointers.push_back(b.data());
    }
    if (o.recordInput) {
        if (inputs == 0) {
            device->ReleaseAllStreams();
            return Fail(kFailed, "--record-input: the device has no inputs; pick one with inputs (--input UID or a "
                                 "duplex --device, zunhost list)");
        }
        // The input gets a file of its own with the device's input channel count, so --wav and
        // --record-input can be used together.
        host->inputWriter = std::make_unique<zad::AudioFileWriter>(static_cast<int>(inputs), rate, Wide(*o.recordInput));
        if (!host->inputWriter->IsOpen()) {
            device->ReleaseAllStreams();
            return Fail(kFailed, WavFailure("--record-input", *o.recordInput));
        }
    }
    // Installed last, when buffers, streams and writers are complete, because a device that
    // already runs may call it at once. Capturing host by value gives the callback its own share
    // of the data.
    device->SetIOCallback([host](std::uint64_t, bool, bool produce) { host->OnIO(produce); });
    // A device the selection started may count as running only once the host has given it audio
    // (a WASAPI card preloads first, a capture-only card never does), and a second Start fails:
    // start it only when it neither runs nor calls the host within a second.
    const auto started = [&] { return device->IsRunning(false) || host->callbacks.load() > 0; };
    // 200 rounds of 5 ms make the one second of waiting; a device that shows life earlier ends the
    // loop at once. The event loop is pumped meanwhile, since a device may need it to get going.
    for (int round = 0; round < 200 && !started(); ++round)
        zuncore::threads::EventLoop::RunFor(5);
    if (!started()) {
        // Inside this block started is the result of Start and hides the function of the same
        // name. On failure the callback is removed before the streams are released, so it cannot
        // reach for a stream that is going away.
        const zad::ErrorCode started = device->Start();
        if (started != zad::ErrorCode(0)) {
            device->SetIOCallback({});
            device->ReleaseAllStreams();
            return Fail(kFailed, "the device did not start: " + ErrorText(started));
        }
    }

    CatchStopSignals();
    // The result is dropped on purpose. The later calls are added up, each standing for the
    // dropouts since the call before, so this one keeps whatever happened during start-up out of
    // the total.
    zad::GetDropoutCount();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(o.seconds);
    // Moved on by exactly one second per report and not set from the current time, so the delays
    // of the 20 ms rounds do not add up over a long run.
    auto nextReport = start + std::chrono::seconds(1);
    // Asks for the meters of channels 0 to outputs - 1 in their natural order.
    std::vector<int> meterChannels(outputs);
    for (std::uint32_t c = 0; c < outputs; ++c)
        meterChannels[c] = static_cast<int>(c);
    std::vector<float> peaks(outputs, 0.0f);
    std::vector<std::uint32_t> clips(outputs, 0);
    int dropouts = 0;
    // The audio runs in the callback; this loop only pumps events and reports. A stop signal or
    // the end of the time is noticed after at most one round of about 20 ms plus whatever the
    // events take. With --seconds 0 the first test already ends it.
    while (sStopSignal.load() == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        if (now >= nextReport) {
            dropouts += zad::GetDropoutCount();
            std::cout << Fixed(std::chrono::duration<double>(now - start).count(), 1) << " / " << Fixed(o.seconds, 1)
                      << " s, callbacks " << host->callbacks.load() << ", dropouts " << dropouts;
            // If the stream answers that it has no levels, the line says so, since printing the
            // zeros in peaks would look like silence.
            if (host->output &&
                host->output->GetMeterLevels(peaks.data(), clips.data(), static_cast<int>(outputs), meterChannels.data())) {
                std::cout << ", output peak";
                for (float p : peaks)
                    std::cout << " " << Fixed(p, 3);
            } else if (outputs > 0) {
                std::cout << ", output peak not metered";
            }
            std::cout << std::endl;
            nextReport += std::chrono::seconds(1);
        }
        zuncore::threads::EventLoop::RunFor(20);
    }
    // Taken before anything is shut down, so the time covers the playing and not the closing of
    // files.
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The order matters. The callback goes first, because it uses the streams and both writers;
    // then the streams are released; only after that are the writers closed.
    device->SetIOCallback({});
    device->ReleaseAllStreams();
    // Has to be asked before the reset below destroys the writer. A number other than 0 appears
    // behind the file name as lost frames.
    const std::uint64_t wavDropped = host->writer ? host->writer->GetDroppedFrameCount() : 0;
    host->writer.reset(); // writes the rest and the sizes
    host->inputWriter.reset();
    // Adds the dropouts since the last progress line, so the final total covers the whole run.
    dropouts += zad::GetDropoutCount();

    double avg = 0, mn = 0, mx = 0, sd = 0;
    device->GetLoadStatistics(&avg, &mn, &mx, &sd);
    // The library's values are fractions of the block period: 0.125 is printed as "12.5 %".
    const auto percent = [](double v) { return Fixed(v * 100.0, 1) + " %"; };
    std::cout << "ran " << Fixed(ran, 2) << " s: callbacks " << host->callbacks.load() << ", frames written "
              << host->framesWritten.load() << ", frames read " << host->framesRead.load() << ", dropouts " << dropouts
              << "\n";
    // Average and maximum both at zero are read as "not measured", because a device that measured
    // real work would show at least a maximum above zero.
    if (avg == 0 && mx == 0)
        std::cout << "load: not measured (this device does not measure it)\n";
    else
        std::cout << "load: " << percent(avg) << " of the block period on average (min " << percent(mn) << ", max "
                  << percent(mx) << ", std-dev " << percent(sd) << ")\n";
    if (o.wav)
        std::cout << "wav: " << *o.wav << (wavDropped ? " (" + std::to_string(wavDropped) + " frames lost)" : "") << "\n";
    if (o.recordInput)
        std::cout << "input recorded: " << *o.recordInput << "\n";
    const zuncore::UTF16String settings = zad::GetIOSettings();
    std::cout << "settings: " << Narrow(settings) << std::endl;
    // From here on a failure is noted and not returned at once, so the remaining checks still get
    // to print their own lines.
    int status = 0;
    if (o.settingsOut) {
        const std::string error = WriteTextFile(*o.settingsOut, Narrow(settings), "--save-settings");
        if (!error.empty())
            status = Fail(kFailed, error);
    }
    // Skipped after a stop signal, since a run cut short may not have had the time to receive any
    // input.
    if (o.recordInput && host->framesRead.load() == 0 && sStopSignal.load() == 0)
        status = Fail(kFailed, "--record-input: no input arrived; " + *o.recordInput + " holds no audio");
    // Comes last because it overrides any earlier status: a caller sees 130 after Ctrl-C even if
    // saving the settings failed as well. By now the files are closed, so the line can promise
    // what they hold.
    if (const int signal = sStopSignal.load(); signal != 0)
        return Fail(128 + signal, std::string(signal == SIGINT ? "interrupted" : "terminated") + " after " +
                                      Fixed(ran, 1) + " of " + Fixed(o.seconds, 1) + " s" +
                                      (o.wav ? "; " + *o.wav + " holds what was played until then" : ""));
    return status;
}

// --- watch ---------------------------------------------------------------------------------------

// Prints every host message on the main thread as it arrives: the time since the watch began, the
// phase (begin and end with the bracket depth, change), the type, value, text and device name.
class MessagePrinter : public zad::AudioDeviceMessageReceiver {
public:
    // Listening starts in the constructor's body, when the start time and the counter already have
    // their values, so a message that arrives at once can be printed.
    MessagePrinter() : AudioDeviceMessageReceiver(false), mStart(std::chrono::steady_clock::now()) { StartListening(); }
    // Disconnects while the object is still whole. Left to the base class, a message could arrive
    // when the overrides below no longer exist.
    ~MessagePrinter() override { Disconnect(); }
    std::size_t Count() const { return mCount; }

protected:
    void OnAudioIOBeginMessage(bool outermost, zad::MessageType type, int value, const zuncore::UTF16String& text,
                               const zuncore::UTF16String& name) override
    {
        Print(outermost ? "begin" : "begin (inner)", type, value, text, name);
    }
    void OnAudioIOEndMessage(bool outermost, zad::MessageType type, int value, const zuncore::UTF16String& text,
                             const zuncore::UTF16String& name) override
    {
        Print(outermost ? "end" : "end (inner)", type, value, text, name);
    }
    void OnAudioIOProcessChange(zad::MessageType type, int value, const zuncore::UTF16String& text,
                                const zuncore::UTF16String& name) override
    {
        Print("change", type, value, text, name);
    }

private:
    void Print(const char* phase, zad::MessageType type, int value, const zuncore::UTF16String& text,
               const zuncore::UTF16String& name)
    {
        ++mCount;
        // A type without a name is shown by its number, so an unknown message still appears and is
        // counted.
        const char* typeName = zad::GetMessageTypeName(type);
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
        std::cout << Fixed(at, 3) << " s " << phase << " "
                  << (typeName ? std::string(typeName) : "type " + std::to_string(static_cast<unsigned>(type)))
                  << " value " << value;
        if (!text.empty())
            std::cout << " text \"" << Narrow(text) << "\"";
        if (!name.empty())
            std::cout << " name \"" << Narrow(name) << "\"";
        // Flushes each line, so that messages show up as they happen even when the output goes
        // into a pipe or a file.
        std::cout << std::endl;
    }

    std::chrono::steady_clock::time_point mStart;
    std::size_t mCount = 0;
};

int Watch(const Options& o)
{
    // Set up before the announcement, since that line already tells the user that Ctrl-C stops the
    // watch.
    CatchStopSignals();
    std::cout << "watching the host messages for " << Fixed(o.seconds, 1) << " s (Ctrl-C stops)" << std::endl;
    MessagePrinter printer;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(o.seconds);
    while (sStopSignal.load() == 0 && std::chrono::steady_clock::now() < end)
        zuncore::threads::EventLoop::RunFor(20);
    // Runs what is still queued when the time is up, so messages already on their way are printed
    // and are part of the count below.
    zuncore::threads::EventLoop::RunUntilIdle();
    const double watched = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << printer.Count() << " message" << (printer.Count() == 1 ? "" : "s") << " in " << Fixed(watched, 1)
              << " s" << std::endl;
    if (const int signal = sStopSignal.load(); signal != 0)
        return Fail(128 + signal, std::string(signal == SIGINT ? "interrupted" : "terminated") + " after " +
                                      Fixed(watched, 1) + " of " + Fixed(o.seconds, 1) + " s");
    return 0;
}

// --- console -------------------------------------------------------------------------------------

void ListConsoleCommands()
{
    auto& registry = zuncore::console::CommandRegistry::Instance();
    std::cout << "console commands (zunhost console \"NAME ARGS\"):\n";
    for (const zuncore::UTF16String& name : registry.GetCommandNames()) {
        const zuncore::console::Command* command = registry.Find(name);
        // Falls back to the bare name if the registry lists a command but does not find it.
        std::cout << "  " << (command ? Narrow(command->GetHelpText()) : Narrow(name)) << "\n";
    }
}

int Console(const Options& o)
{
    // A lone "help" is answered here with the list and does not go to the registry; with further
    // arguments beside it, "help" is executed like any other line.
    if (o.words.empty() || (o.words.size() == 1 && o.words.front() == "help")) {
        ListConsoleCommands();
        return 0;
    }
    int status = 0;
    // Each argument is one complete command line. A failure does not stop the loop: the remaining
    // lines still run, and status stays failed because nothing sets it back to 0.
    for (const std::string& line : o.words) {
        zuncore::console::ConsoleOutput out;
        // The name runs up to the first blank. Without a blank, find answers npos and substr takes
        // the whole line.
        const std::string name = line.substr(0, line.find(' '));
        const bool found = zuncore::console::CommandRegistry::Instance().Execute(Wide(line), out);
        // Work that the command queued on the main loop runs before its answer is read and before
        // the next command starts.
        zuncore::threads::EventLoop::RunUntilIdle();
        std::string answer = Narrow(out.str());
        // Carriage returns are dropped so that the comparison with the name and "\n" further down
        // works whichever line ends the command wrote.
        answer.erase(std::remove(answer.begin(), answer.end(), '\r'), answer.end());
        std::cout << "> " << line << "\n" << answer << std::flush;
        if (!found) {
            status = Fail(kFailed, "console: no command " + name + " (zunhost console help lists them)");
        } else if (answer.find("Failed.") != std::string::npos) {
            status = Fail(kFailed, "console: " + line + " answered \"Failed.\"; check its arguments (zunhost console "
                                   "help) and zunhost list");
        } else if (answer.rfind(name + " ", 0) == 0 || answer == name + "\n") {
            // A command given the wrong arguments answers its usage line.
            status = Fail(kFailed, "console: " + line + " did not run: wrong arguments; its usage: " +
                                       answer.substr(0, answer.find('\n')));
        }
    }
    return status;
}

// --- endpoints -----------------------------------------------------------------------------------

// Per waveOut and waveIn id: the caps name, the endpoint GUID, the endpoint's name and format.
int Endpoints(const Options&)
{
#ifdef _WIN32
    if (!zad::support::IsCoreAudioVistaAvailable())
        return Fail(kFailed, "endpoints: this system has no Core Audio endpoints (Windows before Vista)");
    // Counts the devices that have an endpoint. Devices without one are still printed, but if none
    // has one the command fails at the end.
    int listed = 0;
    for (const bool input : {false, true}) {
        const UINT count = input ? waveInGetNumDevs() : waveOutGetNumDevs();
        std::cout << (input ? "waveIn" : "waveOut") << ": " << count << " devices\n";
        for (UINT id = 0; id < count; ++id) {
            std::u16string caps;
            if (input) {
                WAVEINCAPSW c{};
                // wchar_t has 16 bits on Windows, which is why the name can be read as char16_t.
                // If the query fails, caps stays empty and the device appears with an empty name,
                // so the numbering stays complete.
                if (waveInGetDevCapsW(id, &c, sizeof(c)) == MMSYSERR_NOERROR)
                    caps = reinterpret_cast<const char16_t*>(c.szPname);
            } else {
                WAVEOUTCAPSW c{};
                if (waveOutGetDevCapsW(id, &c, sizeof(c)) == MMSYSERR_NOERROR)
                    caps = reinterpret_cast<const char16_t*>(c.szPname);
            }
            std::cout << "  " << id << "  \"" << Narrow(zuncore::UTF16String(caps.begin(), caps.end())) << "\"";
            zuncore::UTF16String uid;
            if (!zad::support::GetAudioEndpointDeviceGUID(id, input, uid)) {
                std::cout << "  (no endpoint)\n";
                continue;
            }
            ++listed;
            std::cout << "  " << Narrow(uid);
            zuncore::UTF16String name;
            // A missing name or format is printed as such and does not end the line, since the
            // GUID found above is useful by itself.
            if (zad::support::GetAudioEndpointDeviceName(uid, name))
                std::cout << "  \"" << Narrow(name) << "\"";
            else
                std::cout << "  (no endpoint name)";
            zad::support::DeviceFormatProperty format;
            if (zad::support::GetAudioEndpointFormat(uid, format))
                std::cout << "  " << format.sampleRate << " Hz, " << format.channels << " ch";
            else
                std::cout << "  (no device format)";
            std::cout << "\n";
        }
    }
    if (listed == 0)
        return Fail(kFailed, "endpoints: no wave device names an audio endpoint; check that the system has sound "
                             "devices and its audio endpoint service (MMDevice API) runs");
    return 0;
#else
    return Fail(kFailed, "endpoints: audio endpoints exist only in the Windows build; run the mingw build's "
                         "zunhost.exe (scripts/zunhost --wine endpoints)");
#endif
}

// --- selftest ------------------------------------------------------------------------------------

// Prints each case's trace and result as the suite runs; the event loop is pumped between cases.
class SelfTestReport : public zununittesting::TestRunListener {
public:
    void OnCaseStart(const std::string& name) override { std::cout << "[ RUN      ] " << name << std::endl; }
    void OnCaseEnd(const zununittesting::TestCaseResult& result) override
    {
        std::cout << result.trace;
        // The result line must start in the first column, so a line break is added when a trace
        // does not end with one.
        if (!result.trace.empty() && result.trace.back() != '\n')
            std::cout << "\n";
        if (result.passed)
            std::cout << "[       OK ] " << result.name << std::endl;
        else
            std::cout << "[  FAILED  ] " << result.name << ": " << zununittesting::DescribeFailure(result) << std::endl;
        // Work that a case left on the main loop runs here and does not spill into the next case.
        zuncore::threads::EventLoop::RunUntilIdle();
    }
};

int SelfTest(const Options& o)
{
    const std::string suite = zad::AudioDeviceTests::kSuiteName;
    const std::vector<std::string> cases = zununittesting::ListTestCases(suite);
    if (cases.empty())
        return Fail(kFailed, "selftest: the library registered no test suite \"" + suite + "\"; the library is built "
                             "without its self tests");
    // Stays empty without --case, and an empty selection makes RunTest run the whole suite.
    std::vector<std::string> selected;
    if (!o.caseName.empty()) {
        // Checked here and not in the parser, because the case names come from the library. It
        // still counts as a mistake in the command line, hence the usage status, and the line
        // lists the valid names.
        if (std::find(cases.begin(), cases.end(), o.caseName) == cases.end())
            return Fail(kUsage, "selftest: no case " + o.caseName + " in the suite; the cases are: " + Join(cases, " "));
        selected.push_back(o.caseName);
    }
    SelfTestReport report;
    const zununittesting::TestRunResult run = zununittesting::RunTest(suite, selected, &report);
    std::cout << run.cases.size() << " case(s): " << run.passed << " passed, " << run.failed << " failed\n";
    if (run.failed > 0) {
        std::vector<std::string> names;
        for (const auto& result : run.cases)
            if (!result.passed)
                names.push_back(result.name);
        return Fail(kFailed, std::to_string(run.failed) + " self-test case(s) failed (" + Join(names) +
                                 "); see the trace above each result");
    }
    return 0;
}

// --- beep ----------------------------------------------------------------------------------------

// Plays a WAV file as a beep on the wave output devices of the list, then pumps the main loop until
// every beep was closed again (each closes when its device is done with it).
int Beep(const Options& o)
{
    // The number of words is checked here because the parser takes any number of them. It comes
    // before the platform switch, so wrong usage gets the same answer in every build.
    if (o.words.empty() || o.words.size() > 2)
        return Fail(kUsage, "beep: give the WAV file and at most one list of devices (zunhost beep --help)");
#ifdef _WIN32
    // The arguments as UTF-16: names outside the ANSI code page survive.
    zuncore::UTF16String file = Wide(o.words[0]);
    zuncore::UTF16String devices = o.words.size() > 1 ? Wide(o.words[1]) : zuncore::UTF16String();
    int count = 0;
    // Windows keeps the full command line in UTF-16. Splitting it again gives the same positions
    // as argv, with the program at 0, so the stored positions pick out the same arguments. If the
    // split fails or is shorter, the versions converted from argv stay in use. The array belongs
    // to the caller and is freed with LocalFree.
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        if (o.wordPositions[0] < count)
            file = zad::win::FromWide(wide[o.wordPositions[0]]);
        if (o.words.size() > 1 && o.wordPositions[1] < count)
            devices = zad::win::FromWide(wide[o.wordPositions[1]]);
        LocalFree(wide);
    }
    const std::string fileText = Narrow(file);
    const std::string listText = devices.empty() ? std::string("the system's choice (WAVE_MAPPER)") : "\"" + Narrow(devices) + "\"";
    // Loaded here to refuse an unusable file with a clear line and to work out how long it plays;
    // the playing itself gets only the file name.
    const std::optional<zad::WaveFileData> wav = zad::LoadWaveFile(file);
    if (!wav)
        return Fail(kFailed, "beep: cannot play " + fileText +
                                 ": it cannot be read or is no WAV file of a \"fmt \" chunk followed directly by its "
                                 "\"data\" chunk");
    const std::size_t listed = zad::SplitBeepDeviceList(devices).size();
    // Beeps are counted before and after the start, so the difference is the number of devices
    // that really began to play. No events are pumped in between, which would let a short beep
    // finish and fall out of the count.
    const std::size_t before = zad::win::GetPlayingBeepCount();
    const bool lastStarted = zad::AudioDeviceUtils::PlayBeepSoundFileAsync(file, devices);
    const std::size_t started = zad::win::GetPlayingBeepCount() - before;
    std::cout << "beep: " << fileText << " started on " << started << " of " << listed << " device(s) of " << listText
              << "\n";

    // As long as the file plays, and some time for the devices to report.
    const std::uint32_t bytesPerSecond = std::uint32_t(wav->format[8]) | std::uint32_t(wav->format[9]) << 8 |
                                         std::uint32_t(wav->format[10]) << 16 | std::uint32_t(wav->format[11]) << 24;
    // The rate is put together from four bytes of the format, lowest first. At 176400 bytes per
    // second, 352800 bytes of samples last 2 seconds, and with the 10 seconds added below the wait
    // is 12000 ms. A rate of 0 cannot be divided by, so 60 seconds are assumed.
    const double seconds = bytesPerSecond ? double(wav->samples.size()) / bytesPerSecond : 60.0;
    // The duration is capped at one hour, so a nonsensical rate in the file cannot make the wait
    // endless or overflow the milliseconds.
    const unsigned waitMs = static_cast<unsigned>(std::min(seconds, 3600.0) * 1000.0) + 10000;
    // The loop has to be pumped, not just slept through, because the beeps are closed through it.
    // A false answer means that time ran out with beeps still open.
    if (!zuncore::threads::EventLoop::RunUntil([] { return zad::win::GetPlayingBeepCount() == 0; }, waitMs))
        return Fail(kFailed, "beep: " + std::to_string(zad::win::GetPlayingBeepCount()) + " beep(s) still playing after " +
                                 std::to_string(waitMs / 1000) + " s; they are stopped now");
    if (!lastStarted || started < listed)
        return Fail(kFailed, "beep: " + std::to_string(listed - started) + " of " + std::to_string(listed) +
                                 " device(s) of " + listText +
                                 " did not play the file; `zunhost endpoints` lists the wave output devices by number");
    std::cout << "beep: done, every device closed\n";
    return 0;
#else
    return Fail(kFailed, "beep: beeps play on Windows wave devices only; run the mingw build's zunhost.exe "
                         "(scripts/zunhost --wine beep FILE.wav [DEVICES])");
#endif
}

// --- panel ---------------------------------------------------------------------------------------

// Selects the device, then opens its class's control panel (a driver's dialog may return only once
// it is closed) and pumps the main loop for --seconds while a panel that stays open needs it.
int Panel(const Options& o)
{
    std::string error;
    const std::optional<unsigned> classId = FindClass(*o.classText, error);
    if (!classId)
        return Fail(kFailed, error);
    const zad::AudioDeviceClassAccessorPtr deviceClass = zad::GetDeviceClass(*classId);
    // Tested before the device is selected, so a class without a panel does not change the current
    // device for nothing.
    if (!deviceClass || !deviceClass->HasControlPanel())
        return Fail(kFailed, "panel: class '" + ClassCode(*classId) + "' has no control panel");
    const std::optional<zuncore::UTF16String> uid = FindDevice(*classId, o.device, error);
    if (!uid)
        return Fail(kFailed, error);
    const zad::ErrorCode selected = zad::SelectDevice(*classId, *uid);
    zuncore::threads::EventLoop::RunUntilIdle();
    if (selected != zad::ErrorCode(0))
        return Fail(kFailed, "panel: device " + o.device + " of class '" + ClassCode(*classId) +
                                 "' did not open: " + ErrorText(selected) + "; its panel opens only for the selected device");
    namespace exceptions = zuncore::utility::exceptions;
    exceptions::SEHReport before;
    // An earlier fault may already have left a report. It is kept for comparison, so that only a
    // new one is blamed on the panel.
    const bool hadReport = exceptions::GetLastSEHReport(before);
    deviceClass->OpenControlPanel();
    exceptions::SEHReport after;
    // Three things must hold: there is a report, its verdict says that the fault was caught and
    // not passed on, and it differs from the one seen before the panel was opened.
    if (exceptions::GetLastSEHReport(after) && after.verdict != exceptions::kSEHContinueSearch &&
        (!hadReport || std::memcmp(&before, &after, sizeof before) != 0)) {
        std::ostringstream code;
        code << std::hex << after.code;
        return Fail(kFailed, "panel: the control panel of " + o.device + " faulted (exception 0x" + code.str() +
                                 ") and was stopped; the device stays selected");
    }
    std::cout << "panel: the control panel of " << o.device << " returned" << std::endl;
    // Looks for the option itself, since seconds holds its default of 2 even when nothing was
    // given, and panel should then return at once.
    if (std::find(o.given.begin(), o.given.end(), "--seconds") != o.given.end()) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
        while (std::chrono::steady_clock::now() < end)
            zuncore::threads::EventLoop::RunFor(20);
    }
    return 0;
}

// --- the program ---------------------------------------------------------------------------------

// Test-class devices have no hardware: each plays by itself while started, at its own pace.
void RegisterTestClass(bool asDefault)
{
    // Called before Initialize, so the class and its devices are known when the library starts its
    // classes. For selftest the class is also made the default.
    zadtest::RegisterTestDeviceClass();
    zadtest::TestDeviceClassConfig config;
    config.devices = {zadtest::MakeDuplexConfig(u"TEST-DUPLEX", u"Test Duplex"),
                      zadtest::MakeInputConfig(u"TEST-IN", u"Test Input"),
                      zadtest::MakeOutputConfig(u"TEST-OUT", u"Test Output")};
    for (auto& device : config.devices) {
        // With no hardware to drive them, the devices have to produce their own calls, or the
        // host's callback would not run.
        device.selfPlaying = true;
        device.availableSampleRates = {44100.0f, 48000.0f};
        device.availableIOBlockSizes = {64, 128, 256, 512, 1024, 2048};
    }
    // Has to be one of the sizes listed for the devices above.
    config.defaultIOBlockSize = 512;
    config.isDefaultClass = asDefault;
    // Handed over only once the configuration is complete, the devices as well as the class-wide
    // settings.
    zadtest::TestDeviceClass::SetConfig(config);
}

// The main thread is a COM single-threaded apartment while it lives (Windows).
class ComApartment {
public:
    ComApartment()
    {
#ifdef _WIN32
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // SUCCEEDED also covers S_FALSE, the answer when COM was already running on this thread;
        // that too needs a matching CoUninitialize. After a real failure there must be none, so
        // the result is remembered. The program goes on with a warning, as devices that need no
        // COM still work.
        mInitialized = SUCCEEDED(hr);
        if (!mInitialized)
            std::cerr << "zunhost: COM did not start on the main thread (0x" << std::hex
                      << static_cast<unsigned long>(hr) << std::dec << "): devices may be missing\n";
#endif
    }
    ~ComApartment()
    {
#ifdef _WIN32
        if (mInitialized)
            CoUninitialize();
#endif
    }
    // A copy would release the apartment a second time in its destructor, so copying is ruled out.
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    // Stays false where there is no COM, and on Windows if the start failed.
    bool mInitialized = false;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // Nothing of the library is started before the command line is accepted, so mistakes, help and
    // version requests are answered without touching a device.
    const std::string error = ParseCommandLine(argc, argv, options);
    if (!error.empty())
        return Fail(kUsage, error);
    if (options.help) {
        PrintHelp(std::cout, options.command.empty() ? nullptr : FindCommand(options.command));
        return 0;
    }
    if (options.command == "version") {
        std::cout << "zunhost " ZUNHOST_VERSION " ("
#ifdef _WIN32
                     "Windows"
#else
                     "native"
#endif
                     " build)\n";
        return 0;
    }
    // Switched on before everything below, so the library's own start is part of the trace.
    if (options.trace)
        zuncore::debug::EnableTrace("*", 10);
    if (options.testClass)
        RegisterTestClass(options.command == "selftest");
    // Lives until main returns, and so beyond the Shutdown calls below: devices that use COM are
    // gone before the apartment closes. Moving it below Initialize would start the library without
    // COM.
    const ComApartment apartment;
    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
    // The configuration must be in place before Initialize, which reads it; afterwards the switch
    // would come too late.
    if (options.enable)
        EnableClass(*options.enable);
    zad::Initialize(kBlockSizeMinimum, kBlockSizeMaximum);
    zuncore::threads::EventLoop::RunUntilIdle();
    if (options.enable) {
        std::string error;
        // Switching a class on does not guarantee that this build or system has it, so the
        // library's list is checked before the command runs. This early exit shuts the library
        // down just as the normal one does.
        if (!FindClass(*options.enable, error)) {
            zad::Shutdown();
            zuncore::threads::EventLoop::RunUntilIdle();
            return Fail(kFailed, "--enable: " + error);
        }
    }
    // The lookup cannot answer null here: the parser accepts only names from the table, and the
    // help and version requests have already returned.
    const int status = FindCommand(options.command)->run(options);
    // Reached whether the command succeeded or failed, because commands return a status and do not
    // exit. The last pump runs whatever the shutdown queued while the main thread's loop still
    // exists.
    zad::Shutdown();
    zuncore::threads::EventLoop::RunUntilIdle();
    return status;
}
