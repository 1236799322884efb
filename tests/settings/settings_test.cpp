// The settings text: written by GetIOSettings, read back by SetIOSettings (JSON and the older ";"
// form), the user data it carries, and texts that are bad in every way a stored text can be.
#include "selection/selectiontestutil.h"

#include <zuncore/debug/debugdatabase.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/serialization/json.h>

#include <atomic>
#include <string>
#include <thread>

using namespace zunaudiodevice;
using namespace zadtest;
namespace ser = zuncore::serialization;

namespace {

// These tests take a settings text from one selection, feed it back through SetIOSettings and
// check the resulting device, user data, messages and return code. Most of them get the text from
// TextFor, then change the device list or the text and select another device, so that a passing
// check cannot come from the earlier selection. The library takes and returns UTF-16 while the
// tests search and edit UTF-8, so Narrow and Wide convert at each crossing. Where a call must
// leave things alone, the tests compare pointers and counters, which also reveals an object that
// was swapped for an equal one.
std::string Narrow(const zuncore::UTF16String& text)
{
    const zuncore::UTF8String utf8 = zuncore::utility::UTF16to8(text);
    return std::string(utf8.data(), utf8.size());
}

zuncore::UTF16String Wide(const std::string& text) { return zuncore::utility::UTF8to16(text); }

class SettingsTest : public SelectionFixture {
protected:
    // Without the stacked class a text that asks for a stacked device fails to open (7).
    Options FixtureOptions() const override
    {
        Options options = SelectionFixture::FixtureOptions();
        options.initEntries = {{"mult-Enabled", false}};
        return options;
    }
    void Configure(TestDeviceClassConfig& config) const override
    {
        // The restore test compares the reopened device's block size with this number, so the two
        // must change together.
        config.prefsDefaultIOBlockSize = 256;
    }

    // A settings text that selects uid, as this library writes it.
    std::string TextFor(const char16_t* uid)
    {
        // Leaves uid selected, so a caller that wants to see the text take effect must select
        // something else first. This is EXPECT because GoogleTest's ASSERT macros need a function
        // that returns void; after a failed selection a text is still returned.
        EXPECT_EQ(SelectDevice(kTestDeviceClassID, uid), kNoError);
        return Narrow(GetIOSettings());
    }
};

TEST_F(SettingsTest, TheTextRestoresDeviceRateBlockSizeAndUserData)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    ASSERT_EQ(SetSampleRate(48000.0f), kNoError);
    zuncore::proplist::PropList nested;
    // A non-ASCII character inside a nested list makes the comparison at the end cover character
    // encoding and nesting as well.
    nested.SetString("name", u"n\u00e4me");
    GetUserData()->SetInt32("host.count", 5);
    GetUserData()->SetPropList("host.nested", nested);
    // A copy of the list itself, so that the later comparison is by content and not by pointer
    // across two sessions.
    const zuncore::proplist::PropList userData = *GetUserData();
    const zuncore::UTF16String text = GetIOSettings();

    // The next session.
    Shutdown();
    zadtest::InitializeLibrary(16, 8192, FixtureOptions().initEntries);
    // The fixture's members date from the session that Shutdown ended and must be fetched again
    // before any helper uses them.
    manager = GetManager();
    testClass = TestDeviceClass::GetInstance();
    // Cleared before reconnecting, so that the phases checked below hold only what the new session
    // sends.
    recorder.Clear();
    recorder.Connect();
    // Starting from the null device shows that the text alone opens OUT-1 below.
    ASSERT_TRUE(CurrentIsNullDevice());

    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, text), kNoError);
    EXPECT_FALSE(CurrentIsNullDevice());
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_EQ(Current()->GetSampleRate(), 48000.0f);
    EXPECT_EQ(Current()->GetIOBlockSize(), 256u); // the class prefs' block size
    EXPECT_EQ(*GetUserData(), userData);
    EXPECT_TRUE(testClass->IsDefault());
    EXPECT_EQ(testClass->GetTestPrefs().outputDeviceUID, u"OUT-1");
    EXPECT_EQ(testClass->GetTestPrefs().sampleRate, 48000.0f);
    // One group around the selection; the class's reading itself sends nothing.
    const auto phases = recorder.Phases();
    // Must be fatal: front() and back() on an empty vector are undefined.
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), Begin(MessageType::kGroupChange));
    EXPECT_EQ(phases.back(), End(MessageType::kGroupChange, 1));
    EXPECT_EQ(releaseWaits, 0u);
}

TEST_F(SettingsTest, MembersAreWrittenInByteOrderOfTheirNames)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    GetUserData()->SetBool("b", true);
    const std::string text = Narrow(GetIOSettings());
    // At the top level "classes" comes before "outputonly" and "userdata"; inside the class entry
    // the "class." names come before the "test." names.
    const std::vector<std::string> inOrder = {
        "\"qob.io.audio.classes\"",         "\"qob.io.audio.class.default\":false", "\"qob.io.audio.class.id\":1952805748",
        "\"qob.io.audio.test.inputdeviceuid\"", "\"qob.io.audio.test.outputdevicename\":\"Speakers\"",
        "\"qob.io.audio.test.samplerate\"",  "\"qob.io.audio.outputonly\":true",   "\"qob.io.audio.userdata\":{\"b\":"};
    std::size_t at = 0;
    for (const std::string& member : inOrder) {
        // Each search starts where the previous match ended, so a member that is present but
        // stands too early counts as missing.
        const std::size_t found = text.find(member, at);
        ASSERT_NE(found, std::string::npos) << member << " in " << text;
        at = found + member.size();
    }
    EXPECT_EQ(text.front(), '{');
    // The three are the classes, the output-only flag and the user data; members of a class entry
    // are nested deeper and do not count.
    EXPECT_EQ(ser::JSONParse(text).Size(), 3u);
}

class NoClassPrefsTest : public SettingsTest {
protected:
    void Configure(TestDeviceClassConfig& config) const override
    {
        // This override replaces the one in SettingsTest, so the block size of 256 is not set
        // here.
        config.writesPrefs = false;
    }
};

TEST_F(NoClassPrefsTest, ClassesWithoutPrefsWriteNoEntry)
{
    // The other texts here carry true for this flag; switching it shows that the written member
    // follows the mode.
    SetOutputOnlyMode(false);
    EXPECT_EQ(Narrow(GetIOSettings()),
              "{\"qob.io.audio.classes\":[],\"qob.io.audio.outputonly\":false,\"qob.io.audio.userdata\":{}}");
}

TEST_F(SettingsTest, AStoredDeviceFoundUnderItsNameIsSelected)
{
    const std::string text = TextFor(u"OUT-1");
    auto devices = Devices();
    // With the UID changed, only the stored name can still lead to this device.
    devices[0].uid = u"OUT-1-RENAMED"; // same name "Speakers", new UID
    // The edits above touch a local copy and take effect only once the class is given the list.
    TestDeviceClass::SetDevices(devices);
    // Moves the selection away from the stored device, so that the UID checked at the end must
    // come from the text.
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), kNoError);
    EXPECT_EQ(CurrentUID(), u"OUT-1-RENAMED");
}

// The stored device is gone (neither its UID nor its name is listed): nothing is opened, the
// current device stays, and the host learns that the settings changed.
TEST_F(SettingsTest, AStoredDeviceThatNoLongerExistsGives6AndKeepsTheCurrentDevice)
{
    const std::string text = TextFor(u"OUT-1");
    auto devices = Devices();
    devices.erase(devices.begin());
    TestDeviceClass::SetDevices(devices);
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    const AudioDevicePtr before = Current();
    recorder.Clear();

    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), kSettingsChanged);
    // Compares the device objects: reopening OUT-2 would give the same UID but another pointer.
    EXPECT_EQ(Current(), before);
    EXPECT_TRUE(IsAudioDeviceWorking(false));
    EXPECT_TRUE(recorder.messages.empty());

    // The same from the null device of a new session.
    manager->SetCurrentDevice(AudioDevicePtr(new NullAudioDevice(true)));
    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), kSettingsChanged);
    EXPECT_EQ(Current()->GetClassID(), kNullClassID);
}

TEST_F(SettingsTest, ADeviceThatFailsToOpenIsTheGroupError)
{
    const std::string text = TextFor(u"OUT-1");
    auto devices = Devices();
    // The device stays in the list, so the lookup succeeds and only the opening fails.
    devices[0].openResult = kDeviceFailedToStart;
    TestDeviceClass::SetDevices(devices);
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), kDeviceFailedToStart);
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), kDeviceFailedToStart);
    // Unlike a stored device that is not listed, one that is found but does not open costs the
    // current device: OUT-2 is gone and a null device takes its place.
    EXPECT_TRUE(CurrentIsNullDevice());
    EXPECT_EQ(CurrentUID(), u"OUT-1"); // the substitute keeps the stored choice for a reload
}

// ---------------------------------------------------------------------------------------------
// Bad texts never crash and never cost the current configuration

struct BadTextCase {
    // Becomes the suffix of the test name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::string text;
    // The two results differ for texts that parse but select nothing: "{}" gives kNoError while a
    // device works, yet kSettingsChanged when only the null device is there.
    ErrorCode withDevice;     // a working device is current
    ErrorCode withNullDevice; // the plain null device is current
};

class BadTextTest : public SettingsTest, public ::testing::WithParamInterface<BadTextCase> {};

TEST_P(BadTextTest, NothingChanges)
{
    const BadTextCase& c = GetParam();
    for (const bool withDevice : {true, false}) {
        SCOPED_TRACE(withDevice ? "with a device" : "with the null device");
        if (withDevice)
            ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
        else
            manager->SetCurrentDevice(AudioDevicePtr(new NullAudioDevice(true)));
        GetUserData()->SetInt32("keep", 1);
        const auto userData = GetUserData();
        const AudioDevicePtr before = Current();
        // Read after the selection above, so that its device is already counted. An unchanged
        // count proves that no device was created and dropped again, which comparing the current
        // device alone could miss.
        const int created = testClass->createCount.load();
        recorder.Clear();

        EXPECT_EQ(SetIOSettings(kTestDeviceClassID, Wide(c.text)), withDevice ? c.withDevice : c.withNullDevice);
        EXPECT_EQ(Current(), before);
        EXPECT_EQ(testClass->createCount.load(), created);
        // The same pointer means the list was not replaced; the "keep" entry below shows that it
        // was not emptied in place either.
        EXPECT_EQ(GetUserData(), userData);
        std::int32_t keep = 0;
        EXPECT_TRUE(GetUserData()->GetInt32("keep", keep));
        EXPECT_TRUE(recorder.messages.empty());
        // A text that applies makes its class the default, as the restore test shows; these must
        // not.
        EXPECT_FALSE(testClass->IsDefault());
    }
}

// Whether the braces are closed decides the result: "unterminated_json" lacks its last brace and
// ends like plain garbage, while "malformed_json" has it and ends like "{}". Empty and blank texts
// have a result of their own.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadTextTest,
    ::testing::Values(
        BadTextCase{"not_json", "garbage", kSettingsChanged, kSettingsChanged},
        BadTextCase{"not_json_with_separators", "a;b;;c", kSettingsChanged, kSettingsChanged},
        BadTextCase{"empty", "", kNoOutputDeviceAvailable, kNoOutputDeviceAvailable},
        BadTextCase{"blank", " \t ", kNoOutputDeviceAvailable, kNoOutputDeviceAvailable},
        // Malformed JSON reads as an empty settings object.
        BadTextCase{"unterminated_json", "{\"qob.io.audio.classes\": [", kSettingsChanged, kSettingsChanged},
        BadTextCase{"malformed_json", "{\"qob.io.audio.classes\": [}", kNoError, kSettingsChanged},
        BadTextCase{"malformed_json_closed", "{not json}", kNoError, kSettingsChanged},
        BadTextCase{"too_deep", "{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}", kNoError,
                    kSettingsChanged},
        BadTextCase{"empty_object", "{}", kNoError, kSettingsChanged},
        BadTextCase{"classes_not_an_array", "{\"qob.io.audio.classes\": 5}", kNoError, kSettingsChanged},
        BadTextCase{"class_entries_not_objects", "{\"qob.io.audio.classes\": [1, \"x\", null, [], {}]}", kNoError,
                    kSettingsChanged},
        BadTextCase{"entry_of_no_class", "{\"qob.io.audio.classes\": [{\"qob.io.audio.class.id\": 1}]}", kNoError,
                    kSettingsChanged},
        BadTextCase{"userdata_a_number", "{\"qob.io.audio.userdata\": 5}", kNoError, kSettingsChanged},
        BadTextCase{"userdata_not_a_list", "{\"qob.io.audio.userdata\": {\"k\": 5}}", kNoError, kSettingsChanged},
        BadTextCase{"userdata_bad_value",
                    "{\"qob.io.audio.userdata\": {\"k\": {\"type\": \"int32\", \"value\": \"five\"}}}", kNoError,
                    kSettingsChanged},
        BadTextCase{"outputonly_a_string", "{\"qob.io.audio.outputonly\": \"yes\"}", kNoError, kSettingsChanged}),
    [](const auto& info) { return std::string(info.param.name); });

// A bad member costs only itself: the rest of the text applies.
TEST_F(SettingsTest, UserDataOfTheWrongTypeIsIgnored)
{
    std::string text = TextFor(u"OUT-1");
    const std::string member = "\"qob.io.audio.userdata\":{}";
    // Relies on the user data being empty when the text was written, since only then does the
    // member read exactly "{}".
    const std::size_t at = text.find(member);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, member.size(), "\"qob.io.audio.userdata\":[1,2]");
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    const auto userData = GetUserData();

    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), kNoError);
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    // The pointer is unchanged although the selection was applied, so the bad member neither
    // replaced the list nor stopped the rest.
    EXPECT_EQ(GetUserData(), userData);
}

struct OutputOnlyCase {
    const char* name;
    const char* member; // nullptr: absent
    ErrorCode expected;
};

class OutputOnlyMemberTest : public SettingsTest, public ::testing::WithParamInterface<OutputOnlyCase> {};

// Only a bool selects a single output device; anything else counts as absent (false), which asks
// for a stacked device (and no stacked class is present here).
TEST_P(OutputOnlyMemberTest, OnlyABoolCounts)
{
    const OutputOnlyCase& c = GetParam();
    std::string text = TextFor(u"OUT-1");
    // The leading comma belongs to the match, so that dropping the member leaves valid JSON:
    // "],<member>,<userdata>" becomes "],<userdata>". This works because the classes are written
    // before it.
    const std::string member = ",\"qob.io.audio.outputonly\":true";
    const std::size_t at = text.find(member);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, member.size(), c.member ? std::string(",\"qob.io.audio.outputonly\":") + c.member : std::string());
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);

    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), c.expected);
    // Holds for the failing rows too, because the null device that steps in keeps the stored UID.
    // The next check tells the two outcomes apart.
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_EQ(IsAudioDeviceWorking(false), c.expected == kNoError);
    EXPECT_TRUE(GetOutputOnlyMode()); // the stored flag is never changed by the text
}

// The string "true" and the number 1 are there as lookalikes: both must end like the absent
// member, not like the bool.
INSTANTIATE_TEST_SUITE_P(Members, OutputOnlyMemberTest,
                         ::testing::Values(OutputOnlyCase{"true", "true", kNoError},
                                           OutputOnlyCase{"false", "false", kDeviceFailedToOpen},
                                           OutputOnlyCase{"absent", nullptr, kDeviceFailedToOpen},
                                           OutputOnlyCase{"string", "\"true\"", kDeviceFailedToOpen},
                                           OutputOnlyCase{"number", "1", kDeviceFailedToOpen},
                                           OutputOnlyCase{"null", "null", kDeviceFailedToOpen}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// User data

TEST_F(SettingsTest, AUserDataPointerFetchedBeforeNoLongerReachesTheList)
{
    // Must come before TextFor, which writes the text that carries this entry.
    GetUserData()->SetInt32("stored", 7);
    const std::string text = TextFor(u"OUT-1");
    const auto earlier = GetUserData();

    ASSERT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), kNoError);
    const auto now = GetUserData();
    EXPECT_NE(now, earlier);
    std::int32_t stored = 0;
    EXPECT_TRUE(now->GetInt32("stored", stored));
    EXPECT_EQ(stored, 7);
    // Writing through the old pointer must still work, but the entry lands in a list that the
    // manager no longer uses, so neither the new list nor the next text shows it. Code that keeps
    // such a pointer across SetIOSettings loses its edits.
    earlier->SetInt32("late", 1);
    EXPECT_FALSE(now->Has("late"));
    EXPECT_EQ(Narrow(GetIOSettings()).find("\"late\""), std::string::npos);

    // A text without the member keeps the list.
    ASSERT_EQ(SetIOSettings(kTestDeviceClassID, u"{}"), kNoError);
    EXPECT_EQ(GetUserData(), now);
}

TEST_F(SettingsTest, OtherThreadsReadTheUserDataWhileTextsReplaceIt)
{
    const std::string text = TextFor(u"OUT-1");
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // Fetched anew on each pass, so that the reads meet lists from before and after a
            // replacement.
            if (const auto userData = GetUserData())
                (void)userData->size();
            ++reads;
        }
    });
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), kNoError);
    // The reader may be scheduled late; without this wait all twenty replacements could be over
    // before it read anything.
    while (reads.load() < 10)
        std::this_thread::yield();
    stop = true;
    reader.join();
}

// Two threads edit the one list (as the host and a script do) while the main thread writes the
// settings text and reads it back; run under ThreadSanitizer.
class UserDataThreadsTest : public SettingsTest {};

TEST_F(UserDataThreadsTest, TwoEditorsWhileTheMainThreadWritesAndReadsTheText)
{
    std::atomic<bool> stop{false};
    std::atomic<int> edits{0};
    std::atomic<int> firstEdits{0};
    // Each editor has a key of its own, whose value can be checked at the end, and one key that
    // both set and erase so that their edits collide.
    const auto editor = [&](const char* own, const char* shared) {
        zuncore::proplist::PropList nested;
        nested.SetUTF8String("by", own);
        // Counts up from 0, so a stored value can never be mistaken for the -1 used as a marker at
        // the end.
        for (std::int32_t n = 0; !stop.load(); ++n) {
            // The manager's own list, as the host and the script classes fetch it.
            const auto userData = GetUserData();
            userData->SetInt32(own, n);
            userData->SetPropList(shared, nested);
            std::int32_t value = 0;
            (void)userData->GetInt32(own, value);
            (void)userData->Erase(shared);
            (void)userData->size();
            ++edits;
            if (std::string(own) == "first")
                ++firstEdits;
        }
    };
    std::thread first(editor, "first", "shared");
    std::thread second(editor, "second", "shared");
    for (int i = 0; i < 50; ++i) {
        const std::string text = Narrow(GetIOSettings());
        ASSERT_NE(text.find("\"qob.io.audio.userdata\""), std::string::npos);
        // True for i = 24 and i = 49, so the list is replaced twice, the second time on the last
        // pass.
        if (i % 25 == 24) {
            ASSERT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), kNoError); // replaces the list
        }
    }
    // Two more edits of "first": at least one fetched the list the last replacement left.
    const int firstBefore = firstEdits.load();
    // An edit already under way when the count was read may still hold the replaced list. With
    // firstBefore at 40, edit 41 can be that one, but edit 42 starts after it and fetches the
    // current list. Without it "first" could be missing below.
    while (edits.load() < 100 || firstEdits.load() < firstBefore + 2)
        std::this_thread::yield();
    stop = true;
    first.join();
    second.join();
    std::int32_t value = -1;
    EXPECT_TRUE(GetUserData()->GetInt32("first", value));
    EXPECT_GE(value, 0);
}

// ---------------------------------------------------------------------------------------------
// Debug flag and simulated processing

TEST_F(SettingsTest, WithAudioIgnoreSetIOSettingsTheTextIsOnlyHandedToTheClasses)
{
    const std::string text = TextFor(u"OUT-2");
    // The text names OUT-2, so the UID would change if the text were applied.
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    const int created = testClass->createCount.load();
    // The entry sits in a process-wide database and must be erased at the end, or later tests in
    // the same process would have their texts ignored too.
    zuncore::debug::DebugDatabase::Instance().SetEntry("AudioIgnoreSetIOSettings", "true");

    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, Wide(text)), kNoError);
    // The class receives the text itself exactly once, and its other way of reading prefs is not
    // used.
    EXPECT_EQ(testClass->readPrefsFromStringCount.load(), 1);
    EXPECT_EQ(testClass->readPrefsCount.load(), 0);
    EXPECT_EQ(testClass->createCount.load(), created);
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_TRUE(testClass->IsDefault());
    zuncore::debug::DebugDatabase::Instance().EraseEntry("AudioIgnoreSetIOSettings");
}

TEST_F(SettingsTest, SimulatedProcessingStartsTheNullDeviceATextLeaves)
{
    SetSimulateProcessingOnNonFunctionalDevice(true);
    EXPECT_EQ(SetIOSettings(kTestDeviceClassID, u"garbage"), kSettingsChanged);
    EXPECT_TRUE(CurrentIsNullDevice());
    // The text is rejected and the null device stays, yet the call must still have set it running.
    EXPECT_TRUE(Current()->IsRunning(false));
    // Ends the processing that the call started, before the fixture is torn down.
    Current()->Stop();
}

} // namespace
