// The library's self-test suite: device listing, selection, the current device's properties, the
// playback primer and the settings text round trip. Registered by the first Initialize.
#include <zunaudiodevice/audiodevicetests.h>

#include "audioprimer.h"
#include "lineend.h"

#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include "manager/audiodevicemgrimpl.h"

#include <zuncore/proplist/proplist.h>
#include <zuncore/threads/executor.h>
#include <zuncore/utility/strings.h>
#include <zununittesting/testregistry.h>
#include <zununittesting/testsuite.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zunaudiodevice {

// A pointer to a literal is set before dynamic initializers run, so the name is ready when the
// hook below is installed. Registration and CreateTest both take it from here.
const char* const AudioDeviceTests::kSuiteName = "zunaudiodevice";

namespace {

using zuncore::UTF16String;
using zuncore::UTF16StringStream;
using zuncore::UTF8String;
using zuncore::UTF8StringStream;
using zuncore::proplist::PropList;
using zuncore::proplist::PropValue;
using zuncore::proplist::PropValueList;

// Typed by hand, without an extension, and handed to ThrowTestFailure together with __LINE__.
constexpr const char* kSourceFile = "unittests/audiodevicetests";

// The rate a class gives for a device. Starts from 0: a class may fail without writing one.
float NominalRate(const AudioDeviceClassAccessorPtr& deviceClass, const UTF16String& uid)
{
    // The error code is dropped as well, so a null class, an unknown uid or a failed query prints
    // as a rate of 0 and the listing goes on.
    float rate = 0.0f;
    if (deviceClass)
        (void)deviceClass->GetDefaultSampleRate(uid, &rate);
    return rate;
}

// The device lists and the current device's properties take their rates through this one format,
// so their texts can be compared.
UTF16String RateText(float rate) { return zuncore::utility::NumberToString(rate, 1, 2, 31); }

// Runs a case's static function into a wide stream and writes its text to the trace as UTF-8.
void TraceText(const zununittesting::TestContext& context, void (*write)(UTF16StringStream&))
{
    // The text is collected first and converted in one piece. If write throws, the trace gets none
    // of the text gathered so far.
    UTF16StringStream out;
    write(out);
    const UTF8String text = zuncore::utility::UTF16to8(out.str());
    // An unformatted write with an explicit size: a NUL inside a device name does not cut the text
    // short, and no stream width or fill applies.
    context.TraceOut().write(text.data(), static_cast<std::streamsize>(text.size()));
    context.TraceOut().flush();
}

// One line (or, without the line end, one piece) built locale-free, into the trace.
void Emit(std::ostream& trace, const UTF8StringStream& text, bool lineEnd = true)
{
    // Where str() returns a copy, the temporary lives until the end of this full expression, so
    // the pointer stays valid during the write.
    trace.write(text.str().data(), static_cast<std::streamsize>(text.str().size()));
    if (lineEnd)
        WriteLineEnd(trace);
    else
        trace.flush();
}

// One listing within a device class: the heading, the filter passed to GetDeviceInfoMap, and
// whether the rate is appended to each device.
struct Section {
    const char* heading;
    InputOutputType filter;
    bool showsRate;
};

// Printed in this order for each class. The filters overlap: going by the headings, a device with
// 2 inputs and 2 outputs is absent from the first two lists and appears in the other three.
constexpr Section kSections[] = {
    {"Only with inputs:", kInputOnlyDevice, false},
    {"Only with outputs:", kOutputOnlyDevice, false},
    {"Has inputs and maybe outputs:", kHasInputsDevice, true},
    {"Has outputs and maybe inputs:", kHasOutputsDevice, true},
    {"Anything:", kAnyDevice, true},
};

// Hands over the factory's address, not a suite; nothing is built until CreateTest is called.
void RegisterSuite()
{
    zununittesting::TestRegistry::RegisterTest(AudioDeviceTests::kSuiteName, &AudioDeviceTests::CreateTest);
}

// The comma expression calls the setter for its effect and yields true, which gives the static
// something to be initialized with. It runs during this file's dynamic initialization, so nothing
// here may depend on statics of other files. In a static library it runs only if the linker pulls
// this object in.
const bool sSuiteHookInstalled = (SetSelfTestRegistrationHook(&RegisterSuite), true);

} // namespace

// Each call builds a fresh suite and keeps no pointer to it, so the result belongs to the caller.
zununittesting::Test* AudioDeviceTests::CreateTest()
{
    using Case = zununittesting::TestCase<AudioDeviceTests>;
    using Base = zununittesting::TestCaseBase<AudioDeviceTests>;
    auto* suite = new zununittesting::TestSuite(kSuiteName);
    suite->AddTest(new Case("GetDeviceList", Base(&AudioDeviceTests::GetDeviceListTest)));
    suite->AddTest(new Case("SelectDevices", Base(&AudioDeviceTests::SelectDevicesTest)));
    // Bound directly because it writes to the trace line by line. The other four cases go through
    // small adapters that supply a wide stream by way of TraceText.
    suite->AddTest(new Case("PopulateDeviceProperties", Base(&AudioDeviceTests::PopulateDeviceProperties)));
    suite->AddTest(new Case("TestPrimer", Base(&AudioDeviceTests::TestPrimerTest)));
    suite->AddTest(new Case("TestSerialization", Base(&AudioDeviceTests::TestSerializationTest)));
    return suite;
}

void AudioDeviceTests::GetDeviceListTest(const zununittesting::TestContext& context) { TraceText(context, &GetDeviceList); }
void AudioDeviceTests::SelectDevicesTest(const zununittesting::TestContext& context) { TraceText(context, &SelectDevices); }
void AudioDeviceTests::TestPrimerTest(const zununittesting::TestContext& context) { TraceText(context, &TestPrimer); }
void AudioDeviceTests::TestSerializationTest(const zununittesting::TestContext& context)
{
    TraceText(context, &TestSerialization360);
}

// --- 1: the device lists -------------------------------------------------------------------------

void AudioDeviceTests::GetDeviceList(UTF16StringStream& out)
{
    std::vector<unsigned> classes;
    GetDeviceClassList(classes);
    for (const unsigned id : classes) {
        out << "Found following devices in class " << GetDeviceClassName(id) << ":";
        WriteLineEnd(out);
        // Fetched once per class. It may be null, which NominalRate accepts.
        const AudioDeviceClassAccessorPtr deviceClass = GetDeviceClass(id);
        for (const Section& section : kSections) {
            out << section.heading;
            WriteLineEnd(out);
            // A new map for each section, so no entry from an earlier filter can show up under the
            // wrong heading.
            DeviceInfoMap devices;
            GetDeviceInfoMap(id, devices, section.filter);
            // Numbering restarts with each heading, so the same device can be 3 in one list and 1
            // in another.
            int n = 1;
            for (const auto& [uid, info] : devices) {
                out << n++ << "." << info.name;
                if (section.showsRate) {
                    out << "  (";
                    // Only the unfiltered list needs the tag, as the other headings already tell
                    // the direction. Inputs are tested first: a device with 2 inputs and 2 outputs
                    // prints "Has Inputs", and "Has Outputs" means no more than that there are no
                    // inputs.
                    if (section.filter == kAnyDevice)
                        out << (info.numberOfInputChannels > 0 ? "Has Inputs" : "Has Outputs") << ", ";
                    out << "Nominal Rate:" << RateText(NominalRate(deviceClass, uid)) << ")";
                }
                WriteLineEnd(out);
            }
        }
    }
}

// --- 2: selections -------------------------------------------------------------------------------

void AudioDeviceTests::SelectDevices(UTF16StringStream& out)
{
    std::vector<unsigned> classes;
    GetDeviceClassList(classes);
    for (const unsigned id : classes) {
        // Declared inside the loop, so a multi device is built from two devices of the same class.
        UTF16String inputUID;
        UTF16String outputUID;
        DeviceInfoMap outputs;
        GetDeviceInfoMap(id, outputs, kHasOutputsDevice);
        for (const auto& [uid, info] : outputs) {
            // A real selection, not a query, and the device chosen before is not put back. A
            // failure is written out and the loop goes on.
            const ErrorCode result = SelectDevice(id, uid);
            out << "Selecting " << info.name << (result == kNoError ? " succeeded." : " failed.");
            WriteLineEnd(out);
            // Keeps the last output-only device that could be selected. With A (0 in, 2 out), B (2
            // in, 2 out) and C (0 in, 2 out) all succeeding, outputUID ends as C; if C fails it
            // stays A.
            if (result == kNoError && info.numberOfInputChannels == 0 && info.numberOfOutputChannels > 0)
                outputUID = uid;
        }
        DeviceInfoMap inputs;
        GetDeviceInfoMap(id, inputs, kInputOnlyDevice);
        // Input-only devices are not selected on their own, just remembered, and the last one
        // wins. The channel counts are checked again, so a device with outputs cannot get in even
        // if the filter lets it through.
        for (const auto& [uid, info] : inputs)
            if (info.numberOfInputChannels > 0 && info.numberOfOutputChannels == 0)
                inputUID = uid;
        // Both halves are needed. A class lacking an input-only device or a selectable output-only
        // one writes no multi device line.
        if (!inputUID.empty() && !outputUID.empty()) {
            const ErrorCode result = SelectMultiDevice(id, inputUID, outputUID, false, UTF16String(), UTF16String());
            out << "Created multi device " << (result == kNoError ? "successful." : "unsuccessful.");
            WriteLineEnd(out);
        }
    }
}

// --- 3: the current device's properties ----------------------------------------------------------

void AudioDeviceTests::PopulateDeviceProperties(const zununittesting::TestContext& context)
{
    std::ostream& trace = context.TraceOut();
    // The shared accessor is held to the end of the function, so the properties below come from
    // one device even if the selection changes meanwhile.
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    if (!device) {
        trace << kSelfTestNoDeviceLine;
        WriteLineEnd(trace);
        return;
    }
    // The fold chains the parts into one text before anything reaches the trace: with 2 inputs and
    // 2 outputs, the four parts of the channel line become "Num Inputs/Outputs:2/2".
    const auto line = [&trace](auto&&... parts) {
        UTF8StringStream text;
        (text << ... << parts);
        Emit(trace, text);
    };

    const std::uint32_t id = device->GetClassID();
    UTF16String code;
    // Takes the identifier apart from the highest byte down, one character each: 0x41424344 gives
    // 0x41, 0x42, 0x43, 0x44, so "ABCD". The shift must be signed, since the loop ends when it
    // reaches -8.
    for (int shift = 24; shift >= 0; shift -= 8)
        code.push_back(static_cast<char16_t>((id >> shift) & 0xFFu));
    line("DeviceClass:", code);
    line("DeviceName:", device->GetDeviceName(false));
    line("Num Inputs/Outputs:", device->GetNumberOfChannels(true), "/", device->GetNumberOfChannels(false));
    line("Sample Rate:", RateText(device->GetSampleRate()));
    line("I/O Blocksize:", device->GetIOBlockSize());
    for (const bool isInput : {true, false}) {
        line(isInput ? "Input Channels:" : "Output Channels:");
        // Fresh for each direction, so input names cannot be repeated among the outputs.
        std::vector<UTF16String> names;
        device->GetChannelNames(isInput, names);
        for (const UTF16String& name : names) {
            UTF8StringStream text;
            text << "  " << name;
            // No line end: the names run on in one line, so "L" and "R" come out as "  L  R".
            Emit(trace, text, false);
        }
    }
    // Asked of the class by UID, whereas the sample rate above comes from the device itself, so
    // the two can differ.
    line("Nominal Rate:", RateText(NominalRate(GetDeviceClass(id), device->GetDeviceUID(false))));
}

// --- 4: the playback primer ----------------------------------------------------------------------

void AudioDeviceTests::TestPrimer(UTF16StringStream& out)
{
    constexpr std::uint32_t kFrames = 8192;
    constexpr std::uint32_t kChannels = 2;
    constexpr float kRate = 44100.0f;
    const zuncore::threads::ThreadedExecutorPtr executor = zuncore::threads::CreateAsyncThreadedExecutor(
        "zunaudiodevice::AudioDeviceTests::TestPrimer", 1, zuncore::threads::ThreadPriority(5),
        zuncore::threads::Task(), zuncore::threads::Task());
    // The device input (where there is one with two channels) played through, then the tone.
    const bool played = RunPrimerPass(out, kFrames, kChannels, kRate, true, executor, true) &&
                        RunPrimerPass(out, kFrames, kChannels, kRate, true, executor, false);
    // Reached whichever way the passes went. A pass that finds no device returns before its own
    // Finish and Join, so the worker has to be ended here.
    executor->Finish(true);
    executor->Join();
    // RunPrimerPass has already written the reason, so no closing line follows it.
    if (!played)
        return;
    out << "Primer test done";
    WriteLineEnd(out);
}

// --- 5: the settings text round trip -------------------------------------------------------------

void AudioDeviceTests::TestSerialization360(UTF16StringStream& out)
{
    constexpr const char* kFunction = "zunaudiodevice::AudioDeviceTests::TestSerialization360";
    // The shared pointer leads to the user data itself, so the entries set below stay there after
    // the test.
    const boost::shared_ptr<PropList> list = GetUserData();
    if (!list)
        zununittesting::ThrowTestFailure("The library is not initialized: there is no user data to write and read back.",
                                         {kFunction, kSourceFile, __LINE__});

    // Each item is wrapped according to its own static type. That is why the calls spell out
    // UTF16String or std::uint16_t: a bare 34 would be an int and become a different kind of
    // value.
    const auto values = [](auto... items) { return PropValueList{PropValue(items)...}; };
    // From here on each type is written once as a single value and once as a list of three, so
    // both forms go through the text.
    list->SetString("utf16str", u"My UTF16String");
    list->SetList("utf16strArr", values(UTF16String(u"My UTF16String 1"), UTF16String(u"My UTF16String 2"),
                                        UTF16String(u"My UTF16String 3")));
    list->SetUTF8String("utf8str", "My UTF8String");
    list->SetList("utf8strArr",
                  values(UTF8String("My UTF8String 1"), UTF8String("My UTF8String 2"), UTF8String("My UTF8String 3")));
    list->SetBool("boolVal", true);
    list->SetList("boolValArr", values(false, true, false));
    list->SetUInt16("ui16", 12);
    list->SetList("ui16Arr", values(std::uint16_t(34), std::uint16_t(56), std::uint16_t(78)));
    list->SetUInt32("ui32", 123);
    list->SetList("ui32Arr", values(std::uint32_t(456), std::uint32_t(789), std::uint32_t(987)));
    // The signed types get negative values, so the sign has to survive too.
    list->SetInt32("i32", -12);
    list->SetList("i32Arr", values(std::int32_t(-34), std::int32_t(-56), std::int32_t(-78)));
    list->SetInt64("i64", -1234);
    list->SetList("i64Arr", values(std::int64_t(-2345), std::int64_t(-3456), std::int64_t(-4567)));
    list->SetUInt64("ui64", 1234);
    list->SetList("ui64Arr", values(std::uint64_t(2345), std::uint64_t(3456), std::uint64_t(4567)));
    // 1.23 has no exact binary form. If the text were rounded and read back as another float, the
    // second text could differ from the first.
    list->SetFloat("floatVal", 1.23f);
    list->SetList("floatValArr", values(2.34f, 3.45f, 4.56f));
    list->SetDouble("doubleVal", 123.456);
    list->SetList("doubleValArr", values(2.34, 3.45, 4.56));
    // A list inside the list, under a key with spaces, to put nesting and such keys through the
    // text as well.
    PropList sub;
    sub.SetString("sub list entry", u"sub list entry string utf16");
    list->SetPropList("Sub List", sub);

    // No class given: none is chosen and nothing is selected again.
    const UTF16String first = GetIOSettings();
    (void)SetIOSettings(kInvalidDeviceClassIdentifier, first);
    // Texts are compared, not values: written, read back, written again. The order of the entries
    // therefore has to be stable along with their contents.
    const UTF16String second = GetIOSettings();
    if (first != second)
        zununittesting::ThrowTestFailure(
            std::string("false") + " : " + "Different setting strings are returned during round tripping.",
            {kFunction, kSourceFile, __LINE__});
    out << "TestSerialization360 test done";
    WriteLineEnd(out);
}

} // namespace zunaudiodevice
