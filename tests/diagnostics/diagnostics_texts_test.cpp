// The texts of a diagnostics evaluation: problem messages, resolve hints with keyword and kind,
// refusals, CanProcess and the usage-log words, over hand-made evaluations.
#include "diagfixture.h"

#include <zunaudiodevice/diagnostics.h>

#include <zuncore/config/initconfig.h>
#include <zuncore/config/localizer.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace zunaudiodevice::diagnostics;
using zuncore::UTF16String;

namespace {

// Checks the texts derived from an evaluation without any device: Make builds a Diagnostics from
// three numbers, and the functions under test turn it into messages, hints, keywords, permissions
// and usage-log words. Each constant below is a whole localization key, a path and the English
// text joined by an equals sign. ExpectKey checks the two halves separately, first without and
// then with a translation. Translations and the client name are process-wide, so the fixture
// resets both after each test.
constexpr const char* kMessage_NotInitialized =
    "$$$/zunaudiodevice/diagnostics/message/NotInitialized=There is a problem initializing playback and recording.";
// Names the output device but is expected for recording: it describes the master on the other side
// of the input being judged. The input text below is the playback one.
constexpr const char* kMessage_Output_MasterNotWorking =
    "$$$/zunaudiodevice/diagnostics/message/Output_MasterNotWorking=The default output device is connected, but not responding.  This may occur when a mismatched or disconnected device is configured as the Master Clock.";
constexpr const char* kMessage_Input_MasterNotWorking =
    "$$$/zunaudiodevice/diagnostics/message/Input_MasterNotWorking=The default input device is connected, but not responding.  This may occur when a mismatched or disconnected device is configured as the Master Clock.";
constexpr const char* kMessage_NoInputSelected =
    "$$$/zunaudiodevice/diagnostics/message/NoInputSelected=There is no default input device selected, or the previous device is unavailable.";
constexpr const char* kMessage_NoOutputSelected =
    "$$$/zunaudiodevice/diagnostics/message/NoOutputSelected=There is no default output device selected, or the previous device is unavailable.";
constexpr const char* kMessage_InputNotConnected =
    "$$$/zunaudiodevice/diagnostics/message/InputNotConnected=The default input device is not responding and may be disconnected.";
constexpr const char* kMessage_OutputNotConnected =
    "$$$/zunaudiodevice/diagnostics/message/OutputNotConnected=The default output device is not responding and may be disconnected.";
constexpr const char* kMessage_InputNotWorking =
    "$$$/zunaudiodevice/diagnostics/message/InputNotWorking=The default input device appears connected, but is not responding.";
constexpr const char* kMessage_OutputNotWorking =
    "$$$/zunaudiodevice/diagnostics/message/OutputNotWorking=The default output device appears connected, but is not responding.";
constexpr const char* kMessage_NoInputChannels =
    "$$$/zunaudiodevice/diagnostics/message/NoInputChannels=The default input device does not report any available channels.";
constexpr const char* kMessage_NoOutputChannels =
    "$$$/zunaudiodevice/diagnostics/message/NoOutputChannels=The default output device does not report any available channels.";
constexpr const char* kMessage_NoInputMapping =
    "$$$/zunaudiodevice/diagnostics/message/NoInputMapping=The default input device has no channels selected.";
constexpr const char* kMessage_NoOutputMapping =
    "$$$/zunaudiodevice/diagnostics/message/NoOutputMapping=The default output device has no channels selected.";
// The English half equals that of NotInitialized above. Without a translation the two cannot be
// told apart, so the path is what shows that the right key was used.
constexpr const char* kMessage_OutputOnly =
    "$$$/zunaudiodevice/diagnostics/message/OutputOnly=There is a problem initializing playback and recording.";
constexpr const char* kResolve_NotInitialized =
    "$$$/zunaudiodevice/diagnostics/resolve/NotInitialized=Please restart the application or reboot the computer and try again.";
constexpr const char* kResolve_Output_MasterNotWorking =
    "$$$/zunaudiodevice/diagnostics/resolve/Output_MasterNotWorking=Select a working device as the Master Clock.";
// Shares its English text with the output version, so once more the path alone separates the two.
constexpr const char* kResolve_Input_MasterNotWorking =
    "$$$/zunaudiodevice/diagnostics/resolve/Input_MasterNotWorking=Select a working device as the Master Clock.";
constexpr const char* kResolve_NoInputSelected =
    "$$$/zunaudiodevice/diagnostics/resolve/NoInputSelected=Select a valid default input device.";
constexpr const char* kResolve_NoOutputSelected =
    "$$$/zunaudiodevice/diagnostics/resolve/NoOutputSelected=Select a valid default output device.";
constexpr const char* kResolve_InputNotConnected =
    "$$$/zunaudiodevice/diagnostics/resolve/InputNotConnected=Check your audio device and confirm device settings, or select a different default input device.";
constexpr const char* kResolve_OutputNotConnected =
    "$$$/zunaudiodevice/diagnostics/resolve/OutputNotConnected=Check your audio device and confirm device settings, or select a different default output device.";
// Reads the same as the InputNotConnected hint; the keys stay separate so that each can be
// translated on its own.
constexpr const char* kResolve_InputNotWorking =
    "$$$/zunaudiodevice/diagnostics/resolve/InputNotWorking=Check your audio device and confirm device settings, or select a different default input device.";
constexpr const char* kResolve_OutputNotWorking =
    "$$$/zunaudiodevice/diagnostics/resolve/OutputNotWorking=Check your audio device and confirm device settings, or select a different default output device.";
constexpr const char* kResolve_NoInputChannels =
    "$$$/zunaudiodevice/diagnostics/resolve/NoInputChannels=Check your audio device and confirm device settings, or select a different default output device.";
constexpr const char* kResolve_NoOutputChannels =
    "$$$/zunaudiodevice/diagnostics/resolve/NoOutputChannels=Check your audio device and confirm device settings, or select a different default output device.";
constexpr const char* kResolve_NoInputMapping =
    "$$$/zunaudiodevice/diagnostics/resolve/NoInputMapping=Configure channel mapping.";
constexpr const char* kResolve_NoOutputMapping =
    "$$$/zunaudiodevice/diagnostics/resolve/NoOutputMapping=Configure channel mapping.";

// Takes plain numbers so that tests can also pass values outside the named states, such as 42 or
// -1. The order is general, input, output: recording is judged by the second argument and playback
// by the third.
DiagnosticsPtr Make(int general, int input, int output)
{
    DiagnosticsPtr d(new Diagnostics());
    d->generalState = static_cast<DiagnosticState>(general);
    d->inputState = static_cast<DiagnosticState>(input);
    d->outputState = static_cast<DiagnosticState>(output);
    return d;
}

// produce() gives the English text of key without a translation and the translation of the key's
// path once one is set: that proves both halves of the key byte for byte. A null key: empty text.
void ExpectKey(const std::function<UTF16String()>& produce, const char* key)
{
    // The localizer is shared by the whole process, so leftovers from earlier calls are cleared
    // before the English text is checked.
    auto& localizer = zuncore::config::Localizer::Get();
    localizer.ClearTranslations();
    // There is no path to translate for an empty text, so one call is enough here. With a key,
    // produce runs twice and must therefore set up its outputs afresh each time.
    if (!key) {
        EXPECT_EQ(produce(), UTF16String());
        return;
    }
    const std::string whole(key);
    // Splits at the first equals sign: the path goes in front of it and the English text behind
    // it, so a later equals sign would belong to the text.
    const std::size_t equals = whole.find('=');
    ASSERT_NE(equals, std::string::npos);
    EXPECT_EQ(produce(), zuncore::utility::UTF8to16(whole.substr(equals + 1)));
    // If the code used another path, this translation would not be found and the English text
    // would come back instead of the marker.
    localizer.SetTranslation(whole.substr(0, equals).c_str(), u"<translated>");
    EXPECT_EQ(produce(), UTF16String(u"<translated>"));
    localizer.ClearTranslations();
}

class DiagnosticTextTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a test that stops halfway does not hand its translation
    // or client name on to the next one.
    void TearDown() override
    {
        zuncore::config::Localizer::Get().ClearTranslations();
        zuncore::config::SetClientName(UTF16String());
    }
};

// One row: a general state, the state of the judged side and what is expected from the message and
// hint calls. Both calls are expected to return true in each row, even where the texts are empty.
struct TextCase {
    const char* name;
    int general;
    int state; // of the side the function judges; the other side is 1
    ProcessingFunction function;
    // Null stands for an empty text. This and hintKey are independent: "output_only_rec" has a
    // message but no hint.
    const char* messageKey;
    const char* hintKey;
    const char* keyword; // with the client name "My App"
    // The expected flags are compared as one number. They do not tell whether there is a hint:
    // "general_not_initialized_play" has a hint and a kind of 0.
    unsigned kind;
};

// Makes GoogleTest print the row's name for a failed case in place of the bytes of the struct.
inline void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DiagnosticTextTableTest : public DiagnosticTextTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(DiagnosticTextTableTest, GivesTheMessageHintKeywordAndKindOfTheSide)
{
    const TextCase& c = GetParam();
    zuncore::config::SetClientName(u"My App");
    const bool record = c.function == kProcessingRecord;
    // Puts the state on the side the function looks at and 1, which is OK, on the other. For
    // "master_rec" this gives Make(1, 3, 1), for "master_play" Make(1, 1, 3).
    const DiagnosticsPtr d = Make(c.general, record ? c.state : 1, record ? 1 : c.state);

    ExpectKey(
        [&] {
            // Set again on each call, because ExpectKey may call twice. The old content also
            // proves that a row without a key really empties the string.
            UTF16String message = u"stale";
            EXPECT_TRUE(GetProcessingDiagnosticsMessage(c.function, d, message));
            return message;
        },
        c.messageKey);

    ExpectKey(
        [&] {
            UTF16String hint = u"stale";
            UTF16String keyword = u"stale";
            // 99 occurs in no row, so a kind that was not written would be noticed even where 0 is
            // expected.
            zuncore::utility::Flags<unsigned> kind(99u);
            EXPECT_TRUE(GetProcessingResolveHint(c.function, d, hint, keyword, kind));
            // Checked inside the lambda and so in both passes: the keyword must stay the same when
            // the hint itself is translated.
            EXPECT_EQ(keyword, zuncore::utility::UTF8to16(c.keyword));
            EXPECT_EQ(kind.Get(), c.kind);
            return hint;
        },
        c.hintKey);
}

// Short names that keep the rows of the table readable.
constexpr ProcessingFunction kPlay = kProcessingPlayback;
constexpr ProcessingFunction kRec = kProcessingRecord;

// The rows go through the states 1 to 9 for both functions, then unknown side states, then general
// states other than 1. Row names become part of the test names, so they have to be unique and may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    States, DiagnosticTextTableTest,
    ::testing::Values(
        TextCase{"ok_play", 1, 1, kPlay, nullptr, nullptr, "", 0},
        TextCase{"ok_rec", 1, 1, kRec, nullptr, nullptr, "", 0},
        // State 2 on a side (only the general state uses it) gives nothing.
        TextCase{"side_not_initialized_play", 1, 2, kPlay, nullptr, nullptr, "", 0},
        TextCase{"side_not_initialized_rec", 1, 2, kRec, nullptr, nullptr, "", 0},
        // The master text names the other side.
        TextCase{"master_play", 1, 3, kPlay, kMessage_Input_MasterNotWorking, kResolve_Input_MasterNotWorking,
                 "MyappRenderMaster", 1},
        TextCase{"master_rec", 1, 3, kRec, kMessage_Output_MasterNotWorking, kResolve_Output_MasterNotWorking,
                 "MyappRecordMaster", 1},
        TextCase{"null_play", 1, 4, kPlay, kMessage_NoOutputSelected, kResolve_NoOutputSelected, "MyappRenderDevice", 1},
        TextCase{"null_rec", 1, 4, kRec, kMessage_NoInputSelected, kResolve_NoInputSelected, "MyappRecordDevice", 1},
        TextCase{"null_uid_play", 1, 5, kPlay, kMessage_OutputNotConnected, kResolve_OutputNotConnected,
                 "MyappRenderConnected", 3},
        TextCase{"null_uid_rec", 1, 5, kRec, kMessage_InputNotConnected, kResolve_InputNotConnected,
                 "MyappRecordConnected", 3},
        // Output-only: a record message, no playback message, no hint on either side.
        TextCase{"output_only_play", 1, 6, kPlay, nullptr, nullptr, "", 0},
        TextCase{"output_only_rec", 1, 6, kRec, kMessage_OutputOnly, nullptr, "", 0},
        TextCase{"not_working_play", 1, 7, kPlay, kMessage_OutputNotWorking, kResolve_OutputNotWorking,
                 "MyappRenderWork", 3},
        TextCase{"not_working_rec", 1, 7, kRec, kMessage_InputNotWorking, kResolve_InputNotWorking, "MyappRecordWork", 3},
        TextCase{"no_channels_play", 1, 8, kPlay, kMessage_NoOutputChannels, kResolve_NoOutputChannels,
                 "MyappRenderChannel", 3},
        TextCase{"no_channels_rec", 1, 8, kRec, kMessage_NoInputChannels, kResolve_NoInputChannels,
                 "MyappRecordChannel", 3},
        TextCase{"no_mapping_play", 1, 9, kPlay, kMessage_NoOutputMapping, kResolve_NoOutputMapping, "MyappRenderMap", 4},
        TextCase{"no_mapping_rec", 1, 9, kRec, kMessage_NoInputMapping, kResolve_NoInputMapping, "MyappRecordMap", 4},
        TextCase{"unknown_state_play", 1, 42, kPlay, nullptr, nullptr, "", 0},
        TextCase{"unknown_state_rec", 1, -1, kRec, nullptr, nullptr, "", 0},
        // Not initialized wins over the side's state; kind 0 with the word Init.
        TextCase{"general_not_initialized_play", 2, 7, kPlay, kMessage_NotInitialized, kResolve_NotInitialized,
                 "MyappRenderInit", 0},
        TextCase{"general_not_initialized_rec", 2, 1, kRec, kMessage_NotInitialized, kResolve_NotInitialized,
                 "MyappRecordInit", 0},
        // Any other general state: empty texts, still answered.
        TextCase{"general_other_play", 3, 7, kPlay, nullptr, nullptr, "", 0},
        TextCase{"general_other_rec", 9, 4, kRec, nullptr, nullptr, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal differs from an empty answer: here the calls return false and leave the outputs as
// they were, while an unknown state in the table above returns true and clears them.
TEST_F(DiagnosticTextTest, EmptyPointerAndUnknownFunctionsAreRefusedWithOutputsUntouched)
{
    // State 4 has a message and a hint on both sides. With this evaluation a refusal can only come
    // from the function number.
    const DiagnosticsPtr set = Make(1, 4, 4);
    const struct {
        const char* name;
        DiagnosticsPtr diagnostics;
        int function;
    } cases[] = {{"empty_play", DiagnosticsPtr(), 1}, {"empty_rec", DiagnosticsPtr(), 2}, {"function_0", set, 0},
                 {"function_3", set, 3},         {"function_neg", set, -1},         {"function_big", set, 0x7FFFFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Valid functions are 1 for playback and 2 for recording. The cases take the neighbours 0
        // and 3, a negative number and the largest 32-bit one, so a check of one bound alone would
        // fail.
        const auto function = static_cast<ProcessingFunction>(c.function);
        UTF16String message = u"kept";
        UTF16String hint = u"kept hint";
        UTF16String keyword = u"kept keyword";
        // Starts at a value other than 0, so that clearing the flags on a refusal would show.
        zuncore::utility::Flags<unsigned> kind(7u);
        EXPECT_FALSE(CanProcess(function, c.diagnostics));
        EXPECT_FALSE(GetProcessingDiagnosticsMessage(function, c.diagnostics, message));
        EXPECT_FALSE(GetProcessingResolveHint(function, c.diagnostics, hint, keyword, kind));
        EXPECT_EQ(message, UTF16String(u"kept"));
        EXPECT_EQ(hint, UTF16String(u"kept hint"));
        EXPECT_EQ(keyword, UTF16String(u"kept keyword"));
        EXPECT_EQ(kind.Get(), 7u);
    }
}

TEST_F(DiagnosticTextTest, CanProcessNeedsTheGeneralAndTheFunctionsOwnStateOk)
{
    // The columns are general, input, output, then playback and record. In {1, 6, 1} the input is
    // output-only: recording is refused and playback goes on. In {7, 1, 1} both sides are OK and
    // the general state alone refuses both. An unknown state such as 42 counts as not OK.
    const struct {
        int general, input, output;
        bool playback, record;
    } cases[] = {
        {1, 1, 1, true, true},  {1, 6, 1, true, false}, {1, 1, 9, false, true}, {1, 3, 5, false, false},
        {2, 1, 1, false, false}, {7, 1, 1, false, false}, {1, 42, 1, true, false},
    };
    for (const auto& c : cases) {
        // Rows have no names here, so the three states are written into the failure text.
        SCOPED_TRACE(testing::Message() << c.general << "/" << c.input << "/" << c.output);
        const DiagnosticsPtr d = Make(c.general, c.input, c.output);
        EXPECT_EQ(CanProcess(kProcessingPlayback, d), c.playback);
        EXPECT_EQ(CanProcess(kProcessingRecord, d), c.record);
    }
}

// Spaces are removed wherever they stand, then the first letter is raised and the others are
// lowered over the whole rest: "  My App  " becomes "Myapp" and not "MyApp". An empty client name
// leaves just the side and the word.
TEST_F(DiagnosticTextTest, KeywordIsTheClientNameWithoutBlanksTitleCasedThenSideAndWord)
{
    const struct {
        const char16_t* client;
        const char* playback;
        const char* record;
    } cases[] = {
        {u"", "RenderWork", "RecordWork"},
        {u"  My App  ", "MyappRenderWork", "MyappRecordWork"},
        {u"\t my APP\t", "MyappRenderWork", "MyappRecordWork"},
        {u"studio  one  pro", "StudiooneproRenderWork", "StudiooneproRecordWork"},
        // Tabs are trimmed only at the ends; inside they stay.
        {u"Big\tTool", "Big\ttoolRenderWork", "Big\ttoolRecordWork"},
    };
    // State 7 on both sides gives the word "Work" for either function, so the rows differ only by
    // the client name.
    const DiagnosticsPtr d = Make(1, 7, 7);
    for (const auto& c : cases) {
        zuncore::config::SetClientName(c.client);
        SCOPED_TRACE(zuncore::utility::UTF16to8(UTF16String(c.client)));
        UTF16String hint;
        UTF16String keyword;
        zuncore::utility::Flags<unsigned> kind;
        ASSERT_TRUE(GetProcessingResolveHint(kProcessingPlayback, d, hint, keyword, kind));
        EXPECT_EQ(keyword, zuncore::utility::UTF8to16(c.playback));
        // Uses the same variables as the playback call, so the keyword has to be replaced and not
        // appended to.
        ASSERT_TRUE(GetProcessingResolveHint(kProcessingRecord, d, hint, keyword, kind));
        EXPECT_EQ(keyword, zuncore::utility::UTF8to16(c.record));
    }
}

// The order is general, render, record, where render is the output. Make takes the input before
// the output, so the last two arguments change places between the two helpers.
UsageLogData Words(const char* general, const char* render, const char* record)
{
    return {{"general", general}, {"render", render}, {"record", record}};
}

// A newly constructed Diagnostics already has the three states at OK; the evaluation that finds no
// problem needs to set nothing.
TEST_F(DiagnosticTextTest, UsageLogOfAFreshEvaluationIsOkThrice)
{
    UsageLogData out;
    GetUsageLogData(DiagnosticsPtr(new Diagnostics()), out);
    EXPECT_EQ(out, Words("ok", "ok", "ok"));
}

// There is no return value to signal the refusal. The caller's entries stay, and not even the
// "general" word is added.
TEST_F(DiagnosticTextTest, UsageLogOfAnEmptyPointerAddsNothing)
{
    UsageLogData out = {{"kept", "entry"}};
    GetUsageLogData(DiagnosticsPtr(), out);
    EXPECT_EQ(out, (UsageLogData{{"kept", "entry"}}));
}

TEST_F(DiagnosticTextTest, UsageLogNamesEveryStateAndReadsUnknownValuesAsOk)
{
    // The word for a state is at index state - 1, as the states start at 1: state 4 gives
    // words[3], "NullDevice". The order must follow the numbers of DiagnosticState.
    const char* words[] = {"ok",         "NotInitialized", "MasterNotWorking", "NullDevice",      "NullDeviceUID",
                           "OutputOnly", "NotWorking",     "NoChannels",       "NoChannelMapping"};
    for (int state = 1; state <= 9; ++state) {
        SCOPED_TRACE(state);
        UsageLogData out;
        // The same state goes into the three fields, so side states are also named when they occur
        // as the general state and the other way round.
        GetUsageLogData(Make(state, state, state), out);
        EXPECT_EQ(out, Words(words[state - 1], words[state - 1], words[state - 1]));
    }
    UsageLogData out;
    // Values below and above the range 1 to 9 are logged as "ok". This is unlike CanProcess, which
    // refuses an unknown state, so an "ok" in the log does not prove that processing was possible.
    GetUsageLogData(Make(0, 10, -3), out);
    EXPECT_EQ(out, Words("ok", "ok", "ok"));
    // Render is the output state, record the input state.
    out.clear();
    // Different states on the two sides catch a swap that the loop above cannot see: input 6 must
    // come out as the record word "OutputOnly" and output 9 as the render word "NoChannelMapping".
    GetUsageLogData(Make(1, 6, 9), out);
    EXPECT_EQ(out, Words("ok", "NoChannelMapping", "OutputOnly"));
}

} // namespace
