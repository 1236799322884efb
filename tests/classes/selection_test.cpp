// What a class does through the manager: selecting its preferred devices and recognising the
// current device. Runs an initialized library with the test device class.
#include "support/libraryfixture.h"

#include "classes/nullaudiodevice.h"

#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/threads/eventloop.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using zadtest::TestAudioDevice;
using zadtest::TestDeviceClass;
using zadtest::TestDeviceClassConfig;
using zuncore::UTF16String;

namespace {

// Runs the library for one test at a time. The order is fixed: the class is registered in SetUp,
// its config is set and the library initialized in Start(), and TearDown() undoes this in reverse.
// Tests then reach the class through the pointer Start() returns and the device through the
// manager's global functions.
class ClassWithManager : public ::testing::Test {
protected:
    void SetUp() override { zadtest::RegisterTestDeviceClass(); }
    // Shutdown runs only if Start() got as far as initializing the library. The event loop is
    // drained after it, so that work still queued is done before the config goes back to its
    // defaults and the next test begins.
    void TearDown() override
    {
        if (started)
            Shutdown();
        zuncore::threads::EventLoop::RunUntilIdle();
        TestDeviceClass::ResetConfig();
    }

    // The config is static and has to be in place before InitializeLibrary, so that the library
    // starts with the devices of this test. A function that returns a value cannot use ASSERT, so
    // a missing instance is only reported here and callers must check the pointer.
    TestDeviceClass* Start(const TestDeviceClassConfig& config)
    {
        TestDeviceClass::SetConfig(config);
        zadtest::InitializeLibrary(16, 8192);
        started = true;
        TestDeviceClass* live = TestDeviceClass::GetInstance();
        EXPECT_NE(live, nullptr);
        EXPECT_EQ(GetDeviceClass(zadtest::kTestDeviceClassID).get(), live) << "the manager's own instance";
        return live;
    }
    // The text "(none)" keeps a missing current device apart from the plain null device, whose UID
    // is empty.
    static UTF16String CurrentOutputUID()
    {
        const AudioDeviceAccessorPtr current = GetCurrentDevice();
        return current ? current->GetDeviceUID(false) : UTF16String(u"(none)");
    }

    bool started = false;
};

// Both sides have to match for a true result; one equal UID is not enough. Before any selection
// the null device is current, so two empty UIDs match and a real output UID does not.
TEST_F(ClassWithManager, IsCurrentDeviceComparesBothUIDsWithoutRegardToCase)
{
    TestDeviceClassConfig config;
    // The UID holds a letter outside ASCII, so the rows with GERÄT pass only if case is folded for
    // such letters too.
    config.devices = {zadtest::MakeDuplexConfig(u"Out-Gerät-1", u"Mixed Case")};
    TestDeviceClass* live = Start(config);
    ASSERT_NE(live, nullptr);

    EXPECT_TRUE(live->IsCurrentDevice(u"", u"")) << "the plain null device has empty UIDs";
    EXPECT_FALSE(live->IsCurrentDevice(u"", u"Out-Gerät-1"));

    ASSERT_EQ(SelectDevice(zadtest::kTestDeviceClassID, u"Out-Gerät-1"), kNoError);
    struct Case {
        const char16_t *input, *output;
        bool current;
    };
    // The last row differs by one trailing space and must fail, so nothing is trimmed before the
    // comparison.
    const Case cases[] = {
        {u"Out-Gerät-1", u"Out-Gerät-1", true},
        {u"out-gerät-1", u"OUT-GERÄT-1", true},
        {u"OUT-GERÄT-1", u"out-gerät-1", true},
        {u"", u"Out-Gerät-1", false}, // a single device answers its UID for the input side too
        {u"Out-Gerät-1", u"Out-Gerät-2", false},
        {u"Out-Gerät-1", u"", false},
        {u"Out-Gerät-1 ", u"Out-Gerät-1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(live->IsCurrentDevice(c.input, c.output), c.current)
            << zuncore::utility::UTF16to8(UTF16String(c.input)).c_str() << " / "
            << zuncore::utility::UTF16to8(UTF16String(c.output)).c_str();
    }
}

// --- SelectPreferredDevices ----------------------------------------------------------------

struct StoredPrefs {
    // Empty strings mean nothing is stored for that side. A row may stop early: {u"IN-A", u"Mic"}
    // stores an input and leaves the output empty.
    const char16_t* inputUID = u"";
    const char16_t* inputName = u"";
    const char16_t* outputUID = u"";
    const char16_t* outputName = u"";
};

// Rows fill this by position, so the order of the fields matters. A new field belongs at the end
// with a default value, or the existing rows would shift or have to change.
struct SelectCase {
    const char* name;
    std::vector<TestAudioDevice::Config> devices;
    StoredPrefs prefs;
    bool useDefaultDevices;
    ErrorCode expected;
    const char16_t* current; // the current device's output UID afterwards; null: a null device
    // When empty, the class falls back to its first listed output: the row with mic, OUT-A and
    // OUT-B ends on OUT-A.
    const char16_t* defaultOutput = u"";
    bool outputOnly = true; // false: a stacked device of the class's input and output
    const char16_t* currentInput = nullptr; // checked when set
};

// gtest finds this by argument-dependent lookup and prints the row's name instead of the bytes of
// the struct. It has to stay in the namespace of SelectCase for that.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

// Works on its own copy. The device drops out of the listing but can still be created by its UID,
// which is what sets the kSettingsChanged rows apart from those that fail to open.
TestAudioDevice::Config Hidden(TestAudioDevice::Config config)
{
    config.listed = false;
    return config;
}

// The device stays listed and is found, so the error comes from the start and not from the lookup.
TestAudioDevice::Config FailsStart(TestAudioDevice::Config config)
{
    config.startResult = kDeviceFailedToStart;
    return config;
}

std::vector<SelectCase> SelectCases()
{
    using zadtest::MakeDuplexConfig;
    using zadtest::MakeInputConfig;
    using zadtest::MakeOutputConfig;
    const auto outA = MakeOutputConfig(u"OUT-A", u"Speakers");
    const auto outB = MakeOutputConfig(u"OUT-B", u"Headphones");
    const auto mic = MakeInputConfig(u"IN-A", u"Mic");
    // A stored device is sought by UID, then by name: OLD-UID is not listed, but its name
    // Headphones leads to OUT-B with kNoError. A stored output that is unlisted but can be made
    // gives kSettingsChanged; one that cannot gives kDeviceFailedToOpen. With nothing stored,
    // OUT-A listed and no defaults allowed, the result is kDeviceUIDInvalid. A UID stored without
    // a name counts as nothing stored.
    return {
        {"nothing_listed_nothing_stored", {}, {}, false, kNoDeviceAvailable, nullptr},
        {"nothing_listed_nothing_stored_defaults", {}, {}, true, kNoDeviceAvailable, nullptr},
        {"uid_without_name_is_not_stored", {}, {u"", u"", u"OUT-X", u""}, false, kNoDeviceAvailable, nullptr},
        {"only_inputs_listed", {mic}, {}, false, kNoOutputDeviceAvailable, nullptr},
        {"only_an_input_stored", {}, {u"IN-A", u"Mic"}, false, kNoOutputDeviceAvailable, nullptr},
        {"default_output", {outA, outB}, {}, true, kNoError, u"OUT-B", u"OUT-B"},
        {"first_output_is_the_default", {mic, outA, outB}, {}, true, kNoError, u"OUT-A"},
        {"stored_output_listed", {outA, outB}, {u"", u"", u"OUT-B", u"Headphones"}, false, kNoError, u"OUT-B"},
        {"stored_uid_gone_found_by_name", {outA, outB}, {u"", u"", u"OLD-UID", u"Headphones"}, false, kNoError,
         u"OUT-B"},
        {"stored_output_unlisted_but_there", {Hidden(MakeOutputConfig(u"HIDDEN", u"Hidden"))},
         {u"", u"", u"HIDDEN", u"Hidden"}, false, kSettingsChanged, u"HIDDEN"},
        {"stored_input_unlisted_no_output_stored", {outA}, {u"IN-GONE", u"Gone Mic"}, true, kSettingsChanged,
         u"OUT-A"},
        {"stored_output_gone", {}, {u"", u"", u"GONE", u"Gone"}, false, kDeviceFailedToOpen, nullptr},
        {"stored_output_fails_to_start", {FailsStart(MakeOutputConfig(u"BAD", u"Bad"))},
         {u"", u"", u"BAD", u"Bad"}, false, kDeviceFailedToStart, nullptr},
        {"nothing_stored_but_outputs_listed", {outA}, {}, false, kDeviceUIDInvalid, nullptr},
        {"duplex_default", {MakeDuplexConfig(u"DUPLEX", u"Interface")}, {}, true, kNoError, u"DUPLEX"},
        {"stacked_pair_from_prefs", {mic, outA}, {u"IN-A", u"Mic", u"OUT-A", u"Speakers"}, false, kNoError, u"OUT-A",
         u"", false, u"IN-A"},
        {"stacked_pair_input_found_by_name", {mic, outA}, {u"IN-OLD", u"Mic", u"OUT-A", u"Speakers"}, false, kNoError,
         u"OUT-A", u"", false, u"IN-A"},
        {"stacked_output_only_listed_input_stored", {outA}, {u"IN-GONE", u"Gone"}, true, kSettingsChanged, u"OUT-A",
         u"", false},
    };
}

// Joins the library fixture with the row parameter, so each row starts and shuts down the library
// of its own and no selection carries over.
class SelectPreferredDevicesTest : public ClassWithManager, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectPreferredDevicesTest, ResultsOverListedDevicesAndStoredPrefs)
{
    const SelectCase& c = GetParam();
    TestDeviceClassConfig config;
    config.devices = c.devices;
    config.defaultOutputUID = c.defaultOutput;
    TestDeviceClass* live = Start(config);
    ASSERT_NE(live, nullptr);
    // A reference into the live class, so these writes are what SelectPreferredDevices reads. They
    // come after Start(), because the instance does not exist earlier.
    AudioDeviceClassPrefs& prefs = live->GetPrefs();
    prefs.inputDeviceUID = c.prefs.inputUID;
    prefs.inputDeviceName = c.prefs.inputName;
    prefs.outputDeviceUID = c.prefs.outputUID;
    prefs.outputDeviceName = c.prefs.outputName;

    EXPECT_EQ(live->SelectPreferredDevices(c.useDefaultDevices, c.outputOnly), c.expected);
    // A null c.current stands for a failed selection, after which the null device has to be
    // current. Checking the error code alone would miss a device left half selected.
    if (c.current) {
        EXPECT_EQ(CurrentOutputUID(), c.current);
        EXPECT_FALSE(IsNullAudioDevice(false));
        if (c.currentInput) {
            EXPECT_EQ(GetCurrentDevice()->GetDeviceUID(true), c.currentInput);
        }
    } else {
        EXPECT_TRUE(IsNullAudioDevice(false));
    }
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, SelectPreferredDevicesTest, ::testing::ValuesIn(SelectCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class SelectInsideGroupChange : public ClassWithManager {
protected:
    // Stores an input that can only be found by name, next to an output found by UID. The block
    // size values 256, 128 and 1024 all differ, so a mix-up of default, minimum and maximum would
    // show in the checks.
    TestDeviceClass* StartWith(std::vector<float> prefsRates)
    {
        TestDeviceClassConfig config;
        config.devices = {zadtest::MakeInputConfig(u"IN-A", u"Mic"), zadtest::MakeOutputConfig(u"OUT-A", u"Speakers")};
        config.prefsDefaultIOBlockSize = 256;
        config.prefsMinimalIOBlockSize = 128;
        config.prefsMaximalIOBlockSize = 1024;
        config.prefsSampleRateList = std::move(prefsRates);
        TestDeviceClass* live = Start(config);
        // Start() reports a missing instance without stopping, so the prefs are touched only when
        // there is one.
        if (live) {
            AudioDeviceClassPrefs& prefs = live->GetPrefs();
            prefs.inputDeviceUID = u"IN-OLD"; // no longer listed under this UID, still under its name
            prefs.inputDeviceName = u"Mic";
            prefs.outputDeviceUID = u"OUT-A";
            prefs.outputDeviceName = u"Speakers";
            prefs.inputIsMaster = true;
        }
        return live;
    }
};

TEST_F(SelectInsideGroupChange, RecordsTheChoiceAndGivesTheSubstituteTheClassDefaults)
{
    TestDeviceClass* live = StartWith({44100.0f, 96000.0f});
    ASSERT_NE(live, nullptr);
    // The group change lasts as long as this object, to the end of the test body. It has to be
    // opened before the selection, and all checks have to run while it is open, since they look at
    // the substitute and not at a real device.
    ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
    ASSERT_TRUE(IsNullAudioDevice(false));

    EXPECT_EQ(live->SelectPreferredDevices(false, false), kNoError);
    const AudioDeviceAccessorPtr current = GetCurrentDevice();
    auto* substitute = dynamic_cast<NullAudioDevice*>(current.get());
    ASSERT_NE(substitute, nullptr) << "inside a group change the selection is only recorded";
    EXPECT_EQ(substitute->GetDeviceUID(true), u"IN-A") << "found by its name";
    // The substitute answers with the pair of a stacked device: different UIDs for input and
    // output, with the input as master as stored in the prefs.
    EXPECT_EQ(substitute->GetDeviceUID(false), u"OUT-A");
    EXPECT_TRUE(substitute->IsInputMaster());
    EXPECT_EQ(substitute->GetIOBlockSize(), 256u);
    std::uint32_t minimal = 0, maximal = 0;
    substitute->GetIOBlockSizeLimits(&minimal, &maximal);
    EXPECT_EQ(minimal, 128u);
    EXPECT_EQ(maximal, 1024u);
    EXPECT_EQ(substitute->GetAvailableSampleRates(), (std::vector<float>{44100.0f, 96000.0f}));
}

// A list that holds only 0 has no usable rate. Handing it on would replace the substitute's own
// rates, so the list read before the selection must come back unchanged, with every rate above
// zero.
TEST_F(SelectInsideGroupChange, ARateListWithoutAnyRateIsNotHandedOn)
{
    TestDeviceClass* live = StartWith({0.0f}); // what the base prefs answer
    ASSERT_NE(live, nullptr);
    ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
    const std::vector<float> before = GetCurrentDevice()->GetAvailableSampleRates();
    EXPECT_EQ(live->SelectPreferredDevices(false, true), kNoError);
    const std::vector<float> after = GetCurrentDevice()->GetAvailableSampleRates();
    EXPECT_EQ(after, before);
    for (float rate : after)
        EXPECT_GT(rate, 0.0f);
}

// Nothing is listed at all. Outside a group change the same kind of prefs end in
// kDeviceFailedToOpen, as the row stored_output_gone shows; here no device is opened, so AWAY is
// recorded and the caller is told that the settings differ.
TEST_F(SelectInsideGroupChange, StoredOutputNotListedStillRecordsAndReportsSettingsChanged)
{
    TestDeviceClassConfig config;
    TestDeviceClass* live = Start(config);
    ASSERT_NE(live, nullptr);
    live->GetPrefs().outputDeviceUID = u"AWAY";
    live->GetPrefs().outputDeviceName = u"Away";
    ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
    EXPECT_EQ(live->SelectPreferredDevices(false, true), kSettingsChanged);
    EXPECT_EQ(CurrentOutputUID(), u"AWAY");
}

} // namespace
