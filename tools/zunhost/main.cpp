// zunhost: stands in for the host application. It initializes the library on its main thread and
// pumps the event loop, lists the device classes and their devices, selects a device (or the
// default), runs the current device for a while with a sine written by the host's I/O callback
// into an output stream (input streams are read), records what it sent into a WAV file, prints
// dropouts, load statistics and the settings text, takes a saved settings text back, runs the
// library's console commands and its self-test suite, and on Windows lists the wave devices with
// their endpoints and plays WAV files as beeps. On Windows its main thread is a single-threaded COM
// apartment, as a host's is.
#include <zunaudiodevice/zunaudiodevice.h>

#include <zuncore/console/commandregistry.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/utility/strings.h>
#include <zununittesting/testrunner.h>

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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zad = zunaudiodevice;

namespace {

std::string Narrow(const zuncore::UTF16String& text)
{
    const auto utf8 = zuncore::utility::UTF16to8(text);
    return std::string(utf8.data(), utf8.size());
}

zuncore::UTF16String Wide(const std::string& text) { return zuncore::utility::UTF8to16(text.data(), text.size()); }

std::string ClassCode(unsigned id)
{
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((id >> shift) & 0xFF);
        if (c != 0)
            code += c;
    }
    return code;
}

// A class given as its four characters ("null", "mme ", "test") or as a decimal number.
bool ParseClass(const std::string& text, unsigned& id)
{
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        if (*end != 0 || value > 0xFFFFFFFFull)
            return false;
        id = static_cast<unsigned>(value);
        return true;
    }
    if (text.empty() || text.size() > 4)
        return false;
    id = 0;
    for (std::size_t i = 0; i < 4; ++i)
        id = (id << 8) | static_cast<unsigned char>(i < text.size() ? text[i] : ' ');
    return true;
}

bool ParseNumber(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == 0 && std::isfinite(value);
}

std::string ErrorText(zad::ErrorCode code)
{
    return std::to_string(static_cast<int>(code)) + " (" + Narrow(zad::GetDisplayStringFromErrorCode(code)) + ")";
}

struct Options {
    std::string command;
    std::string classText = "null";
    bool classGiven = false;
    std::string device;
    std::string input;
    std::string output;
    bool inputMaster = false;
    bool loadDefault = false;
    bool testClass = false;
    double seconds = 2.0;
    double rate = 0.0;
    double block = 0.0;
    double frequency = 440.0;
    double level = 0.25;
    std::string wav;
    std::string recordInput;
    std::string settingsIn;
    std::string settingsOut;
    std::vector<std::string> consoleLines;
    std::string caseName;
    int beepFileArgument = 0; // beep: the position of FILE.wav and DEVICES in argv (0: none)
    int beepDevicesArgument = 0;
};

void Usage()
{
    std::cerr <<
        "usage: zunhost list [--class C] [--test-class]\n"
        "       zunhost run [--class C] [--device D | --input D --output D [--input-master] | --default]\n"
        "                   [--settings FILE] [--rate HZ] [--block FRAMES] [--seconds S] [--frequency HZ]\n"
        "                   [--level L] [--wav FILE] [--record-input FILE] [--save-settings FILE] [--test-class]\n"
        "       zunhost console \"COMMAND ARGS\" [\"COMMAND ARGS\" ...] [--test-class]\n"
        "       zunhost endpoints   (Windows: each waveOut and waveIn device with its endpoint)\n"
        "       zunhost selftest [--case NAME] [--test-class]\n"
        "       zunhost beep FILE.wav [DEVICES]   (Windows: plays FILE.wav on the wave output devices\n"
        "                   DEVICES, numbers separated by blanks in one argument, e.g. \"0 3\"; none: the\n"
        "                   system's choice; waits until each is done)\n"
        "C is a class as its four characters (null, mme, asio, wasp, test) or a number; D a device of C by its\n"
        "UID or its name (as zunhost list --class C shows them).\n"
        "--test-class adds the test device class 'test' with a duplex, an input and an output device\n"
        "that play by themselves; for selftest it is the default class.\n";
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    if (argc < 2)
        return false;
    o.command = argv[1];
    if (o.command != "list" && o.command != "run" && o.command != "console" && o.command != "endpoints" &&
        o.command != "selftest" && o.command != "beep")
        return false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        const auto number = [&](double& out) { return i + 1 < argc && ParseNumber(argv[++i], out); };
        bool ok = true;
        if (a == "--class")
            ok = value(o.classText) && (o.classGiven = true);
        else if (a == "--device")
            ok = value(o.device);
        else if (a == "--input")
            ok = value(o.input);
        else if (a == "--output")
            ok = value(o.output);
        else if (a == "--input-master")
            o.inputMaster = true;
        else if (a == "--default")
            o.loadDefault = true;
        else if (a == "--test-class")
            o.testClass = true;
        else if (a == "--seconds")
            ok = number(o.seconds) && o.seconds >= 0 && o.seconds <= 86400;
        else if (a == "--rate")
            ok = number(o.rate) && o.rate > 0;
        else if (a == "--block")
            ok = number(o.block) && o.block >= 1 && o.block <= 1 << 20;
        else if (a == "--frequency")
            ok = number(o.frequency) && o.frequency > 0;
        else if (a == "--level")
            ok = number(o.level) && o.level >= 0 && o.level <= 1;
        else if (a == "--wav")
            ok = value(o.wav);
        else if (a == "--record-input")
            ok = value(o.recordInput);
        else if (a == "--settings")
            ok = value(o.settingsIn);
        else if (a == "--save-settings")
            ok = value(o.settingsOut);
        else if (o.command == "selftest" && a == "--case")
            ok = value(o.caseName);
        else if (o.command == "endpoints")
            ok = false;
        else if (o.command == "beep" && o.beepFileArgument == 0)
            o.beepFileArgument = i;
        else if (o.command == "beep" && o.beepDevicesArgument == 0)
            o.beepDevicesArgument = i;
        else if (o.command == "console" && a.rfind("--", 0) != 0)
            o.consoleLines.push_back(a);
        else
            ok = false;
        if (!ok) {
            std::cerr << "zunhost: bad argument " << a << "\n";
            return false;
        }
    }
    if (o.command == "beep" && o.beepFileArgument == 0) {
        std::cerr << "zunhost: beep needs the WAV file to play\n";
        return false;
    }
    return true;
}

// Test-class devices have no hardware: each plays by itself while started, at its own pace.
void RegisterTestClass(bool asDefault)
{
    zadtest::RegisterTestDeviceClass();
    zadtest::TestDeviceClassConfig config;
    config.devices = {zadtest::MakeDuplexConfig(u"TEST-DUPLEX", u"Test Duplex"),
                      zadtest::MakeInputConfig(u"TEST-IN", u"Test Input"),
                      zadtest::MakeOutputConfig(u"TEST-OUT", u"Test Output")};
    for (auto& device : config.devices)
        device.selfPlaying = true;
    config.isDefaultClass = asDefault;
    zadtest::TestDeviceClass::SetConfig(config);
}

template <class List>
std::string Joined(const List& values)
{
    std::ostringstream out;
    for (const auto& v : values)
        out << (out.tellp() > 0 ? " " : "") << v;
    return values.empty() ? std::string("-") : out.str();
}

// Every class, or only the one asked for with its devices' rates and block sizes too.
int ListDevices(const Options& o)
{
    std::vector<unsigned> classes;
    zad::GetDeviceClassList(classes);
    unsigned only = 0;
    if (o.classGiven) {
        if (!ParseClass(o.classText, only)) {
            std::cerr << "zunhost: bad class " << o.classText << "\n";
            return 2;
        }
        if (std::find(classes.begin(), classes.end(), only) == classes.end()) {
            std::cerr << "zunhost: list: no class '" << o.classText << "' in this build; zunhost list shows the classes\n";
            return 1;
        }
        classes = {only};
    }
    for (unsigned id : classes) {
        std::cout << "class '" << ClassCode(id) << "' (" << id << "): " << Narrow(zad::GetDeviceClassName(id)) << "\n";
        zad::DeviceInfoMap devices;
        zad::GetDeviceInfoMap(id, devices, zad::InputOutputType(0));
        for (const auto& [uid, info] : devices) {
            std::cout << "  " << Narrow(uid) << "  \"" << Narrow(info.name) << "\"  in " << info.numberOfInputChannels
                      << "  out " << info.numberOfOutputChannels << "  " << info.sampleRate << " Hz\n";
            if (o.classGiven)
                std::cout << "    rates: " << Joined(info.availableSampleRates)
                          << "\n    block sizes: " << Joined(info.availableIOBlockSizes) << "\n";
        }
        if (devices.empty())
            std::cout << "  (no devices listed)\n";
    }
    return 0;
}

// A device of the class by its UID (in any case), else by its name; empty when none is listed.
zuncore::UTF16String FindDevice(unsigned classId, const std::string& text)
{
    zad::DeviceInfoMap devices;
    zad::GetDeviceInfoMap(classId, devices, zad::InputOutputType(0));
    const auto upper = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& [uid, info] : devices)
        if (upper(Narrow(uid)) == upper(text))
            return uid;
    for (const auto& [uid, info] : devices)
        if (Narrow(info.name) == text)
            return uid;
    return {};
}

// What the host's I/O callback works with. Buffers are made before the device runs.
struct HostStreams {
    zad::AudioDeviceStreamPtr output;
    zad::AudioDeviceStreamPtr input;
    std::vector<std::vector<float>> outputBuffers;
    std::vector<std::vector<float>> inputBuffers;
    std::vector<float*> outputPointers;
    std::vector<float*> inputPointers;
    std::unique_ptr<zad::AudioFileWriter> writer;
    std::unique_ptr<zad::AudioFileWriter> inputWriter;
    std::uint32_t block = 0;
    double phase = 0.0;
    double phaseStep = 0.0;
    float level = 0.25f;
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> framesWritten{0};
    std::atomic<std::uint64_t> framesRead{0};

    void OnIO(bool produce)
    {
        callbacks.fetch_add(1, std::memory_order_relaxed);
        if (!produce)
            return;
        if (input && input->GetReadableFrames() >= block) {
            input->ReadChannels(inputPointers.data(), static_cast<int>(inputPointers.size()), block, false, true);
            framesRead.fetch_add(block, std::memory_order_relaxed);
            if (inputWriter)
                inputWriter->PutAudio(inputPointers.data(), 0, static_cast<int>(block));
        }
        // One block of the sine per call that asks for audio and finds room in the output stream
        // (any call without one): to the device and into the capture file, so that the file holds
        // exactly what the device was given.
        if (output && output->GetWritableFrames() < block)
            return;
        for (std::uint32_t k = 0; k < block; ++k) {
            const float v = static_cast<float>(std::sin(phase) * level);
            phase += phaseStep;
            for (auto& channel : outputBuffers)
                channel[k] = v;
        }
        phase = std::fmod(phase, 2.0 * std::numbers::pi);
        if (output) {
            output->Write(const_cast<const float* const*>(outputPointers.data()), static_cast<int>(outputPointers.size()),
                          block);
            framesWritten.fetch_add(block, std::memory_order_relaxed);
        }
        if (writer && !outputPointers.empty())
            writer->PutAudio(outputPointers.data(), 0, static_cast<int>(block));
    }
};

int Run(const Options& o)
{
    unsigned classId = 0;
    if (!ParseClass(o.classText, classId)) {
        std::cerr << "zunhost: bad class " << o.classText << "\n";
        return 2;
    }
    zad::ErrorCode result = zad::ErrorCode(0);
    // Devices given by UID or name become UIDs.
    const auto resolve = [&](const std::string& text, zuncore::UTF16String& uid) {
        if (text.empty())
            return true;
        uid = FindDevice(classId, text);
        if (uid.empty())
            std::cerr << "zunhost: no device \"" << text << "\" in class '" << o.classText
                      << "'; zunhost list --class " << o.classText << " shows its devices\n";
        return !uid.empty();
    };
    zuncore::UTF16String deviceUID, inputUID, outputUID;
    if (!resolve(o.device, deviceUID) || !resolve(o.input, inputUID) || !resolve(o.output, outputUID))
        return 1;
    if (!o.settingsIn.empty()) {
        std::ifstream in(o.settingsIn, std::ios::binary);
        if (!in) {
            std::cerr << "zunhost: cannot read " << o.settingsIn << "\n";
            return 2;
        }
        std::stringstream text;
        text << in.rdbuf();
        result = zad::SetIOSettings(classId, Wide(text.str()));
        std::cout << "SetIOSettings: " << ErrorText(result) << "\n";
    } else if (o.loadDefault) {
        result = zad::LoadDefaultDevice();
        std::cout << "LoadDefaultDevice: " << ErrorText(result) << "\n";
    } else if (!o.input.empty() || !o.output.empty()) {
        result = zad::SelectMultiDevice(classId, inputUID, outputUID, o.inputMaster, u"", u"");
        std::cout << "SelectMultiDevice: " << ErrorText(result) << "\n";
    } else if (!o.device.empty()) {
        result = zad::SelectDevice(classId, deviceUID);
        std::cout << "SelectDevice: " << ErrorText(result) << "\n";
    }
    if (o.rate > 0) {
        const auto r = zad::SetSampleRate(static_cast<float>(o.rate));
        std::cout << "SetSampleRate " << o.rate << ": " << ErrorText(r) << "\n";
    }
    if (o.block > 0) {
        const auto r = zad::SetIOBlockSize(static_cast<int>(o.block));
        std::cout << "SetIOBlockSize " << o.block << ": " << ErrorText(r) << "\n";
    }
    zuncore::threads::EventLoop::RunUntilIdle();

    zad::AudioDeviceAccessorPtr device = zad::GetCurrentDevice();
    if (!device) {
        std::cerr << "zunhost: no current device\n";
        return 1;
    }
    const std::uint32_t outputs = device->GetNumberOfChannels(false);
    const std::uint32_t inputs = device->GetNumberOfChannels(true);
    std::cout << "device: \"" << Narrow(device->GetDeviceName(false)) << "\" class '" << ClassCode(device->GetClassID())
              << "' " << device->GetSampleRate() << " Hz, block " << device->GetIOBlockSize() << ", in " << inputs
              << ", out " << outputs << (zad::IsNullAudioDevice(false) ? " (null device)" : "") << "\n";

    auto host = std::make_shared<HostStreams>();
    host->block = device->GetIOBlockSize();
    host->level = static_cast<float>(o.level);
    const float rate = device->GetSampleRate();
    host->phaseStep = rate > 0 ? 2.0 * std::numbers::pi * o.frequency / rate : 0.0;
    if (outputs > 0) {
        host->output = device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(static_cast<int>(outputs)), 0.0f);
        if (!host->output)
            std::cout << "no output stream on this device: the sine goes only to the capture file\n";
        host->outputBuffers.assign(outputs, std::vector<float>(std::max<std::uint32_t>(host->block, 1), 0.0f));
        for (auto& b : host->outputBuffers)
            host->outputPointers.push_back(b.data());
        if (!o.wav.empty())
            host->writer = std::make_unique<zad::AudioFileWriter>(static_cast<int>(outputs), rate, Wide(o.wav));
    }
    if (inputs > 0) {
        host->input = device->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(static_cast<int>(inputs)), 0.0f);
        host->inputBuffers.assign(inputs, std::vector<float>(std::max<std::uint32_t>(host->block, 1), 0.0f));
        for (auto& b : host->inputBuffers)
            host->inputPointers.push_back(b.data());
        if (!o.recordInput.empty())
            host->inputWriter = std::make_unique<zad::AudioFileWriter>(static_cast<int>(inputs), rate, Wide(o.recordInput));
    } else if (!o.recordInput.empty()) {
        std::cerr << "zunhost: --record-input: the device has no inputs; choose one with --input\n";
        return 1;
    }
    device->SetIOCallback([host](std::uint64_t, bool, bool produce) { host->OnIO(produce); });
    if (!device->IsRunning(false))
        device->Start();

    zad::GetDropoutCount();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(o.seconds);
    while (std::chrono::steady_clock::now() < end)
        zuncore::threads::EventLoop::RunFor(20);
    device->SetIOCallback({});
    device->ReleaseAllStreams();
    host->writer.reset();
    host->inputWriter.reset();

    double avg = 0, mn = 0, mx = 0, sd = 0;
    device->GetLoadStatistics(&avg, &mn, &mx, &sd);
    std::cout << "callbacks: " << host->callbacks.load() << "\n"
              << "frames written: " << host->framesWritten.load() << ", frames read: " << host->framesRead.load() << "\n"
              << "dropouts: " << zad::GetDropoutCount() << "\n"
              << "load (avg/min/max/std-dev): " << avg << " / " << mn << " / " << mx << " / " << sd << "\n";
    const zuncore::UTF16String settings = zad::GetIOSettings();
    std::cout << "settings: " << Narrow(settings) << "\n";
    if (!o.settingsOut.empty()) {
        std::ofstream out(o.settingsOut, std::ios::binary);
        out << Narrow(settings);
        if (!out) {
            std::cerr << "zunhost: cannot write " << o.settingsOut << "\n";
            return 1;
        }
    }
    if (!o.recordInput.empty() && host->framesRead.load() == 0) {
        std::cerr << "zunhost: --record-input: no input arrived; " << o.recordInput << " holds no audio\n";
        return 1;
    }
    return result == zad::ErrorCode(0) ? 0 : 1;
}

int Console(const Options& o)
{
    int status = 0;
    for (const std::string& line : o.consoleLines) {
        zuncore::console::ConsoleOutput out;
        const bool found = zuncore::console::CommandRegistry::Instance().Execute(Wide(line), out);
        zuncore::threads::EventLoop::RunUntilIdle();
        std::cout << "> " << line << "\n" << Narrow(out.str());
        if (!found) {
            std::cout << "unknown command\n";
            status = 1;
        }
    }
    return status;
}

// Per waveOut and waveIn id: the caps name, the endpoint GUID, the endpoint's name and format.
int Endpoints()
{
#ifdef _WIN32
    if (!zad::support::IsCoreAudioVistaAvailable()) {
        std::cerr << "zunhost: endpoints: this system has no Core Audio endpoints (Windows before Vista)\n";
        return 1;
    }
    int listed = 0;
    for (const bool input : {false, true}) {
        const UINT count = input ? waveInGetNumDevs() : waveOutGetNumDevs();
        std::cout << (input ? "waveIn" : "waveOut") << ": " << count << " devices\n";
        for (UINT id = 0; id < count; ++id) {
            std::u16string caps;
            if (input) {
                WAVEINCAPSW c{};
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
    if (listed == 0) {
        std::cerr << "zunhost: endpoints: no wave device names an audio endpoint; check that the system has sound "
                     "devices and its audio endpoint service (MMDevice API) runs\n";
        return 1;
    }
    return 0;
#else
    std::cerr << "zunhost: endpoints: audio endpoints exist only in the Windows build; run the mingw build's "
                 "zunhost.exe (scripts/wine-run build/mingw/bin/zunhost.exe endpoints)\n";
    return 1;
#endif
}

// Plays a WAV file as a beep on the wave output devices of the list, then pumps the main loop until
// every beep was closed again (each closes when its device is done with it).
int Beep(const Options& o, char** argv)
{
#ifdef _WIN32
    // The arguments as UTF-16: names outside the ANSI code page survive.
    zuncore::UTF16String file = Wide(argv[o.beepFileArgument]);
    zuncore::UTF16String devices = o.beepDevicesArgument ? Wide(argv[o.beepDevicesArgument]) : zuncore::UTF16String();
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        if (o.beepFileArgument < count)
            file = zad::win::FromWide(wide[o.beepFileArgument]);
        if (o.beepDevicesArgument && o.beepDevicesArgument < count)
            devices = zad::win::FromWide(wide[o.beepDevicesArgument]);
        LocalFree(wide);
    }
    const std::string fileText = Narrow(file);
    const std::string listText = devices.empty() ? std::string("the system's choice (WAVE_MAPPER)") : "\"" + Narrow(devices) + "\"";
    const std::optional<zad::WaveFileData> wav = zad::LoadWaveFile(file);
    if (!wav) {
        std::cerr << "zunhost: beep: cannot play " << fileText
                  << ": it cannot be read or is no WAV file of a \"fmt \" chunk followed directly by its \"data\" chunk\n";
        return 1;
    }
    const std::size_t listed = zad::SplitBeepDeviceList(devices).size();
    const std::size_t before = zad::win::GetPlayingBeepCount();
    const bool lastStarted = zad::AudioDeviceUtils::PlayBeepSoundFileAsync(file, devices);
    const std::size_t started = zad::win::GetPlayingBeepCount() - before;
    std::cout << "beep: " << fileText << " started on " << started << " of " << listed << " device(s) of " << listText
              << "\n";

    // As long as the file plays, and some time for the devices to report.
    const std::uint32_t bytesPerSecond = std::uint32_t(wav->format[8]) | std::uint32_t(wav->format[9]) << 8 |
                                         std::uint32_t(wav->format[10]) << 16 | std::uint32_t(wav->format[11]) << 24;
    const double seconds = bytesPerSecond ? double(wav->samples.size()) / bytesPerSecond : 60.0;
    const unsigned waitMs = static_cast<unsigned>(std::min(seconds, 3600.0) * 1000.0) + 10000;
    if (!zuncore::threads::EventLoop::RunUntil([] { return zad::win::GetPlayingBeepCount() == 0; }, waitMs)) {
        std::cerr << "zunhost: beep: " << zad::win::GetPlayingBeepCount() << " beep(s) still playing after "
                  << waitMs / 1000 << " s; they are stopped now\n";
        return 1;
    }
    if (!lastStarted || started < listed) {
        std::cerr << "zunhost: beep: " << (listed - started) << " of " << listed << " device(s) of " << listText
                  << " did not play the file; `zunhost endpoints` lists the wave output devices by number\n";
        return 1;
    }
    std::cout << "beep: done, every device closed\n";
    return 0;
#else
    (void)o;
    (void)argv;
    std::cerr << "zunhost: beep: beeps play on Windows wave devices only; run the mingw build's zunhost.exe "
                 "(scripts/wine-run build/mingw/bin/zunhost.exe beep FILE.wav [DEVICES])\n";
    return 1;
#endif
}

// The main thread is a COM single-threaded apartment while it lives (Windows).
class ComApartment {
public:
    ComApartment()
    {
#ifdef _WIN32
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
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
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool mInitialized = false;
};

// Prints each case's trace and result as the suite runs; the event loop is pumped between cases.
class SelfTestReport : public zununittesting::TestRunListener {
public:
    void OnCaseStart(const std::string& name) override { std::cout << "[ RUN      ] " << name << std::endl; }
    void OnCaseEnd(const zununittesting::TestCaseResult& result) override
    {
        std::cout << result.trace;
        if (!result.trace.empty() && result.trace.back() != '\n')
            std::cout << "\n";
        if (result.passed)
            std::cout << "[       OK ] " << result.name << std::endl;
        else
            std::cout << "[  FAILED  ] " << result.name << ": " << zununittesting::DescribeFailure(result) << std::endl;
        zuncore::threads::EventLoop::RunUntilIdle();
    }
};

int SelfTest(const Options& o)
{
    const std::string suite = zad::AudioDeviceTests::kSuiteName;
    const std::vector<std::string> cases = zununittesting::ListTestCases(suite);
    if (cases.empty()) {
        std::cerr << "zunhost: the library registered no test suite \"" << suite << "\"\n";
        return 1;
    }
    std::vector<std::string> selected;
    if (!o.caseName.empty()) {
        if (std::find(cases.begin(), cases.end(), o.caseName) == cases.end()) {
            std::cerr << "zunhost: no case " << o.caseName << " in the suite; the cases are:";
            for (const std::string& name : cases)
                std::cerr << " " << name;
            std::cerr << "\n";
            return 2;
        }
        selected.push_back(o.caseName);
    }
    SelfTestReport report;
    const zununittesting::TestRunResult run = zununittesting::RunTest(suite, selected, &report);
    std::cout << run.cases.size() << " case(s): " << run.passed << " passed, " << run.failed << " failed\n";
    if (run.failed > 0) {
        std::string names;
        for (const auto& result : run.cases)
            if (!result.passed)
                names += (names.empty() ? "" : ", ") + result.name;
        std::cerr << "zunhost: " << run.failed << " self-test case(s) failed (" << names
                  << "); see the trace above each result\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        Usage();
        return 2;
    }
    if (options.testClass)
        RegisterTestClass(options.command == "selftest");
    const ComApartment apartment;
    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
    zad::Initialize(16, 8192);
    int status = 0;
    if (options.command == "list")
        status = ListDevices(options);
    else if (options.command == "run")
        status = Run(options);
    else if (options.command == "endpoints")
        status = Endpoints();
    else if (options.command == "selftest")
        status = SelfTest(options);
    else if (options.command == "beep")
        status = Beep(options, argv);
    else
        status = Console(options);
    zad::Shutdown();
    zuncore::threads::EventLoop::RunUntilIdle();
    return status;
}
