// The library's script classes as the engine lists them: registered at load (in both builds), with
// their namespaces, items, flag words, types, parameters and texts.
#include "support/libraryfixture.h"
#include "support/scriptlisting.h"

#include <zunaudiodevice/audiodeviceclassobject.h>
#include <zunaudiodevice/audiodeviceinfoobject.h>
#include <zunaudiodevice/audiodeviceobject.h>
#include <zunaudiodevice/audiodevicepropertyinfoobject.h>

#include <zunscripting/scriptengine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace zadtest {
namespace {

using namespace zunscripting;

// Holds the script interface of the library to a hand-written table. LibraryClasses() has one row
// per script class, and the parameterized suite finds each row by name in the engine's listing and
// compares description, namespaces and items. The remaining tests look at the global namespace
// list, the dynamic types the factory makes, and a process exit with script objects still held.
// The listing and factory tests never initialize the library themselves: they depend on the
// registration done at load. A changed text, type or flag word in a script class therefore needs
// the same change in the table.
struct Class {
    // Serves three purposes: the key for the listing lookup, the expected name of the class's own
    // namespace, and the suffix of the generated test name. It must therefore be unique in the
    // table and consist of characters that googletest accepts in a test name.
    const char* name;
    // Compared for equality, so spacing and punctuation count.
    const char* description;
    // The complete list for the class, handed as a whole to ExpectScriptItems.
    std::vector<ExpectedScriptItem> items;
};

// The table is a function-local static, built on the first call, so it is complete whenever the
// suite's parameter generator asks for it, whatever order the program's globals are set up in.
const std::vector<Class>& LibraryClasses()
{
    // An item row gives the flag word, name, type, parameters as {type, name} pairs, and text. The
    // flag words are hexadecimal except the first, 81, which is 0x51. An item without parameters
    // has {}, while sampleRate lists one float parameter that bears its own name. Neighbouring
    // string literals join with nothing between them, so a text split over two lines must carry
    // its own space: "(Normalized " and "values 0...1)." become "(Normalized values 0...1)."
    static const std::vector<Class> classes = {
        {"AudioDevice",
         "Represents the current audio device object. Data like 'sample rate' is editable.",
         {
             {81, "currentAudioDevice", "AudioDevice", {},
              "Get the AudioDeviceObject of the currently active audio device"},
             {0x80001, "inputDeviceClassID", "unsigned", {}, "The class identifier of the input device"},
             {0x80001, "outputDeviceClassID", "unsigned", {}, "The class identifier of the output device"},
             {0x80001, "inputDeviceClassName", "string", {}, "The class name of the input device"},
             {0x80001, "outputDeviceClassName", "string", {}, "The class name of the output device"},
             {0x80001, "inputDeviceName", "string", {}, "The name of the input device"},
             {0x80001, "outputDeviceName", "string", {}, "The name of the output device"},
             {0x80001, "inputDeviceInfo", "AudioDeviceInfoObject", {}, "The info object of the input device"},
             {0x80001, "outputDeviceInfo", "AudioDeviceInfoObject", {}, "The info object of the output device"},
             {0x80001, "numberOfInputChannels", "int", {},
              "If a device doesn't have any input channels, the return value is zero."},
             {0x80001, "numberOfOutputChannels", "int", {},
              "If a device doesn't have any output channels, the return value is zero."},
             {0x80001, "inputChannelNames", "string[]", {}, "Names of input channels"},
             {0x80001, "outputChannelNames", "string[]", {}, "Names of output channels"},
             {0x80002, "sampleRate", "float", {{"float", "sampleRate"}}, "The sample rate of the device"},
             {0x80001, "sampleRatesMatch", "bool", {},
              "True if the sample rates for the output and input device match"},
             {0x80004, "getDeviceLoadStatistics", "PropertyListObject", {},
              "Returns a property list containing avg, min, max and stdev of current device load. (Normalized "
              "values 0...1)."},
             {0x80001, "isAlive", "bool", {}, "True, if the device is still alive, and not disconnected or disabled"},
             {0x80001, "isDeviceRunning", "bool", {},
              "True, if the device and therefore also its subdevices are running (i.e. playing back)"},
             {0x80001, "isResampling", "bool", {}, "True, if any of the device streams is resampling"},
             {0x80001, "inputLatency", "int", {}, "The input latency of the device"},
             {0x80001, "outputLatency", "int", {}, "The output latency of the device"},
             {0x80001, "ioBlockSize", "int", {}, "The I/O blocksize in sample frames of the device"},
             {0x80001, "availableIOBlockSizes", "int[]", {}, "An array of I/O blocksizes the device supports"},
             {0x80001, "availableSampleRates", "float[]", {}, "An array of available sample rates"},
             {0x80004, "propertyInfo", "owned AudioDevicePropertyInfo", {{"int", "property"}},
              "Returns an info object for the given device property ID"},
             {0x80002, "meterInfoUseChannelMapping", "bool", {{"bool", "meterInfoUseChannelMapping"}},
              "If enabled, the device channel mapping is used, i.e. the first channel contains the mapped channel, "
              "thus not refers to the physical channel index."},
             {0x80001, "meterInfoOutput", "float[]", {},
              "An array of floats containing the current maximum audio level per channel. The value is reset after "
              "the call. The array length is 0, if no data is streamed. You need to throttle the frequency in which "
              "you read the property (i.e. query 30fps)."},
             {0x80001, "meterInfoInput", "float[]", {},
              "An array of floats containing the current maximum audio level per channel. The value is reset after "
              "the call. The array length is 0, if no data is streamed.You need to throttle the frequency in which "
              "you read the property (i.e. query 30fps)."},
             {0x80041, "audioDeviceSettings", "AudioDeviceSettings", {}, "Returns audio device settings"},
             {0x1000044, "setCurrentAudioDevice", "bool",
              {{"AudioDeviceInfo", "inputDevice"}, {"AudioDeviceInfo", "outputDevice"}, {"bool", "inputIsMaster"}},
              "Set the currently active audio device"},
         }},
        {"AudioDeviceClass",
         "Holds information about audio device class",
         {
             {0x80001, "classID", "unsigned", {}, "Returns the class identifier"},
             {0x80001, "className", "string", {}, "Returns the class name"},
             {0x80001, "inputDevices", "owned object[]", {},
              "Returns a vector of AudioDeviceInfoObjects refering to input devices"},
             {0x80001, "outputDevices", "owned object[]", {},
              "Returns a vector of AudioDeviceInfoObjects refering to output devices"},
             {0x80004, "propertyInfo", "owned AudioDevicePropertyInfo", {{"int", "property"}},
              "Returns an info object for the given device property ID."},
             {0x80041, "audioDeviceClasses", "owned object[]", {}, "Get a vector of AudioDeviceClassObjects"},
         }},
        {"AudioDeviceInfo",
         "Holds information about audio device depending on class ID and device UID",
         {
             {0x80001, "name", "string", {}, "The name of the device"},
             {0x80001, "uid", "string", {}, "The UID of the device"},
             {0x80001, "numberOfInputChannels", "int", {},
              "If a device doesn't have any input channels, the return value is zero."},
             {0x80001, "numberOfOutputChannels", "int", {},
              "If a device doesn't have any output channels, the return value is zero."},
             {0x80001, "availableIOBlockSizes", "int[]", {}, "An array of I/O blocksizes the device supports"},
             {0x80001, "availableSampleRates", "float[]", {}, "An array of available sample rates"},
         }},
        {"AudioDevicePropertyInfo",
         "Provides information for a given device property ID.A device property specifies whether it is a shared, "
         "available or mutable attribute.It also specifies what kind of value is available (current value/value "
         "list, default value, min/max value.",
         {
             {0x80001, "devicePropertyID", "int", {}, "Returns the device property ID"},
             {0x80001, "shared", "bool", {}, "Returns true whether the device property is a shared attribute"},
             {0x80001, "available", "bool", {}, "Returns true whether the device property is a supported attribute"},
             {0x80001, "mutable", "bool", {}, "Returns true whether the device property is an editable attribute"},
             {0x80001, "hasValue", "bool", {}, "Returns true whether a value for this device property is available"},
             {0x80001, "hasDefaultValue", "bool", {},
              "Returns true whether a default value for this device property is available"},
             {0x80001, "hasMinMaxValues", "bool", {},
              "Returns true whether min and max values for this device property are available"},
             {0x80001, "hasValueList", "bool", {},
              "Returns true whether a value list for this device property is available"},
             {0x80001, "value", "string", {}, "Returns the value for this device property if available"},
             {0x80001, "defaultValue", "string", {}, "Returns the default value for this device property if available"},
             {0x80001, "minMaxValues", "string[]", {},
              "Returns the min and max value for this device property if available"},
             {0x80001, "valueList", "string[]", {}, "Returns the value list for this device property if available"},
         }},
    };
    return classes;
}

// Needs no set-up or shared state, because the listing can be read without an initialized library.
// Each table row becomes a test of its own, so one wrong class does not hide the result of the
// others.
class ScriptClassListing : public ::testing::TestWithParam<Class> {};

// Goes from the outside in: the class must exist, then its description, its two namespaces and
// finally its items are compared. The ASSERT lines guard a pointer or an index used further down;
// the EXPECT lines let the test go on and report several differences in one run.
TEST_P(ScriptClassListing, MatchesTheDefinitionTable)
{
    const Class& expected = GetParam();
    // Kept in a local for the whole test, because Find gives a pointer that is read until the last
    // line.
    const ScriptListing listing = ScriptEngine::GetListing();
    const ScriptObjectListing* listed = listing.Find(expected.name);
    // Has to stop the test here, since the pointer is dereferenced on the next line.
    ASSERT_NE(listed, nullptr) << expected.name << " was not registered at load";
    EXPECT_EQ(listed->description, expected.description);

    // Exactly two entries, and their order matters: the library's namespace, shared by all four
    // classes, comes first with no flags, then the one named after the class with 0x48000. The
    // size is asserted because both entries are indexed below.
    ASSERT_EQ(listed->namespaces.size(), 2u);
    EXPECT_EQ(listed->namespaces[0].name, "zunaudiodevice");
    EXPECT_EQ(listed->namespaces[0].flags, 0u);
    EXPECT_EQ(listed->namespaces[1].name, expected.name);
    EXPECT_EQ(listed->namespaces[1].flags, 0x48000u);

    ExpectScriptItems(listed->items, expected.items);
}

// The generator replaces the running index with the class name, which gives names such as
// LibraryClasses/ScriptClassListing.MatchesTheDefinitionTable/AudioDeviceInfo. A failure then
// names its class, and a single class can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(LibraryClasses, ScriptClassListing, ::testing::ValuesIn(LibraryClasses()),
                         [](const ::testing::TestParamInfo<Class>& info) { return std::string(info.param.name); });

// Each of the four classes lists two namespaces, which makes eight mentions but only five distinct
// names. The global list must hold those five, with "zunaudiodevice" merged into one entry.
TEST(ScriptClassRegistration, SharedNamespacesAreListedOnceAndInitializedOnce)
{
    // False means there was nothing left to do. True would show that this call, and not the load,
    // had set the namespaces up, and the checks below would then prove nothing about registration
    // at load.
    EXPECT_FALSE(ScriptDefinitions::InitializeNamespaces()) << "done at load";
    // Name and flags are stored as a pair so that one comparison below covers both.
    std::vector<std::pair<zuncore::UTF8String, std::uint32_t>> ours;
    // The list is global to the program, so other namespaces may be in it. rfind with position 0
    // can match only at the start, which makes it a prefix test: "AudioDeviceInfo" passes, a name
    // with "AudioDevice" further in does not. A further class whose name starts that way would be
    // counted too and needs an entry in expected.
    for (const ScriptNamespace& space : ScriptDefinitions::GetNamespaces())
        if (space.name == "zunaudiodevice" || space.name.rfind("AudioDevice", 0) == 0)
            ours.emplace_back(space.name, space.flags);
    const std::vector<std::pair<zuncore::UTF8String, std::uint32_t>> expected = {
        {"zunaudiodevice", 0u}, {"AudioDevice", 0x48000u}, {"AudioDeviceClass", 0x48000u},
        {"AudioDeviceInfo", 0x48000u}, {"AudioDevicePropertyInfo", 0x48000u}};
    // The order of the class namespaces follows the order the library's sources were loaded in.
    EXPECT_EQ(ours.size(), expected.size());
    // Together with the equal sizes this proves that both lists hold the same entries: five
    // distinct pairs, all found in a list of five, leave no room for a duplicate or a stranger.
    for (const auto& entry : expected)
        EXPECT_NE(std::find(ours.begin(), ours.end(), entry), ours.end()) << entry.first;
    // States the rule for the shared namespace by itself, so that a failure shows how often it was
    // listed.
    EXPECT_EQ(std::count_if(ours.begin(), ours.end(), [](const auto& e) { return e.first == "zunaudiodevice"; }), 1);
}

// The pointer form of dynamic_cast gives null both for a null object and for one of another type,
// so a single check covers an unknown name and a wrong class. The temporary smart pointer lives
// until the comparison is done. Only the type is checked; the objects get no Initialize call here.
TEST(ScriptClassRegistration, TheFactoryMakesEachClass)
{
    using namespace zunaudiodevice::scripting;
    EXPECT_NE(dynamic_cast<AudioDeviceClassObject*>(ScriptObjectFactory::CreateObject("AudioDeviceClass").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<AudioDeviceInfoObject*>(ScriptObjectFactory::CreateObject("AudioDeviceInfo").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<AudioDevicePropertyInfoObject*>(
                  ScriptObjectFactory::CreateObject("AudioDevicePropertyInfo").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<AudioDeviceObject*>(ScriptObjectFactory::CreateObject("AudioDevice").get()), nullptr);
}

// Objects of every class, factory objects among them, still alive when the process exits: the
// exit is clean (under ASan: no leak, no use after free).
TEST(ScriptClassRegistrationDeathTest, AProcessWithScriptObjectsExitsCleanly)
{
    // In this style the child process starts the test binary afresh and runs only this test,
    // instead of carrying on from a fork of the parent. Load, registration and static destruction
    // thus all take place in a new process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, so nothing it sets is seen by the parent, which judges only how
    // the child ended. std::exit destroys statics such as kept but not the block's locals, so the
    // script objects in kept are released after Shutdown() has already run. Exit code 0 also
    // requires that kept is not empty.
    EXPECT_EXIT(
        {
            zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
            TestDeviceClass::SetDevices({MakeDuplexConfig(u"DUPLEX", u"Duplex")});
            InitializeLibrary();
            static ScriptObjectVector kept;
            ScriptEngine engine;
            kept = engine.GetStatic("AudioDeviceClass", "audioDeviceClasses").GetScriptObjectVector();
            for (const ScriptObjectPtr& deviceClass : ScriptObjectVector(kept)) {
                // Reading the list makes device objects that belong to the script side; they are
                // stored below so that they outlive this loop.
                const ScriptObjectVector devices = engine.Get(deviceClass, "outputDevices").GetScriptObjectVector();
                // Appends to kept while the loop walks a copy of it. Walking kept itself would
                // leave invalid iterators after a reallocation, and would also reach the device
                // objects, which have no "outputDevices" item.
                kept.insert(kept.end(), devices.begin(), devices.end());
                // Adds an object returned by a method call, next to those that came from
                // properties.
                kept.push_back(engine.Call(deviceClass, "propertyInfo", {Value(0)}).GetScriptObject());
            }
            const ScriptObjectPtr device = engine.GetStatic("AudioDevice", "currentAudioDevice").GetScriptObject();
            engine.Get(device, "meterInfoOutput");
            kept.push_back(device);
            kept.push_back(engine.GetStatic("AudioDevice", "audioDeviceSettings").GetScriptObject());
            zunaudiodevice::Shutdown();
            std::exit(kept.empty() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace zadtest
