// The word splitter, the "#@#" escaping and the older ";"-separated preference string.
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodeviceclass.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace zunaudiodevice;
using zuncore::UTF16String;

namespace {

std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// Drains the tokenizer and returns what it gave, with checks that hold for each row of the table:
// NextToken succeeds while HasMoreTokens says so, and fails once it no longer does.
std::vector<UTF16String> Split(const UTF16String& text, const UTF16String& delimiters, bool skip)
{
    StringTokenizer tokenizer(text, delimiters, skip);
    std::vector<UTF16String> tokens;
    UTF16String token;
    while (tokenizer.HasMoreTokens()) {
        EXPECT_TRUE(tokenizer.NextToken(token));
        tokens.push_back(token);
        // Ends the loop at 101 tokens, so a tokenizer that does not advance fails the checks below
        // instead of hanging the test run.
        if (tokens.size() > 100)
            break;
    }
    // Filled beforehand so that the check for an empty token proves the failing NextToken clears
    // its output rather than leaving it untouched.
    token = u"stale";
    EXPECT_FALSE(tokenizer.NextToken(token)) << "nothing after the end";
    EXPECT_TRUE(token.empty());
    return tokens;
}

struct TokenCase {
    const char16_t* text;
    const char16_t* delimiters;
    bool skip;
    std::vector<UTF16String> tokens;
    std::uint64_t count; // CountTokens: 0 for an empty text, otherwise the tokens NextToken gives
};

TEST(StringTokenizer, TokensAndCountsOverATableOfTexts)
{
    // Tokens and count are stated apart because they differ for an empty text: NextToken still
    // gives one empty token there, while the count is 0. For "a;;" without skipping, the first
    // separator ends "a", the second ends an empty token, and nothing follows the end, so there
    // are two tokens and not three.
    const TokenCase cases[] = {
        {u"", u";", true, {u""}, 0},
        {u"", u";", false, {u""}, 0},
        {u"a", u";", true, {u"a"}, 1},
        {u"a;b;c", u";", true, {u"a", u"b", u"c"}, 3},
        {u";a", u";", true, {u"", u"a"}, 2},         // a leading separator gives an empty token
        {u";a", u";", false, {u"", u"a"}, 2},
        {u";;a", u";", true, {u"", u"a"}, 2},        // the run after the empty token is skipped
        {u";;a", u";", false, {u"", u"", u"a"}, 3},
        {u"a;", u";", true, {u"a"}, 1},              // a trailing separator adds nothing
        {u"a;", u";", false, {u"a"}, 1},
        {u"a;;", u";", true, {u"a"}, 1},
        {u"a;;", u";", false, {u"a", u""}, 2},
        {u"a;;b", u";", true, {u"a", u"b"}, 2},      // repeated separators count once
        {u"a;;b", u";", false, {u"a", u"", u"b"}, 3}, // the empty value keeps its place
        {u";", u";", true, {u""}, 1},
        {u";", u";", false, {u""}, 1},
        {u" 5", u" ", true, {u"", u"5"}, 2},
        {u"5  ", u" ", true, {u"5"}, 1},
        {u"1  2   3", u" ", true, {u"1", u"2", u"3"}, 3},
        {u"x#@#y;z", u";", true, {u"x#@#y", u"z"}, 2}, // the escape is no separator
        {u"a;,b", u";,", true, {u"a", u"", u"b"}, 3},  // skipping needs a single delimiter character
        {u"a,b;c", u";,", false, {u"a", u"b", u"c"}, 3},
        {u"abc", u"", true, {u"abc"}, 1},
    };
    for (const TokenCase& c : cases) {
        const UTF16String text = c.text;
        SCOPED_TRACE(testing::Message() << "\"" << Narrow(text) << "\" by \"" << Narrow(c.delimiters) << "\""
                                        << (c.skip ? " skipping" : ""));
        EXPECT_EQ(Split(text, c.delimiters, c.skip), c.tokens);
        StringTokenizer tokenizer(text, c.delimiters, c.skip);
        EXPECT_EQ(tokenizer.CountTokens(), c.count);
        UTF16String first;
        // Moves the position before counting again. For "a;b;c" the count must still be 3 once "a"
        // has been taken, not the 2 that remain.
        tokenizer.NextToken(first);
        EXPECT_EQ(tokenizer.CountTokens(), c.count) << "counted from the start, whatever the position";
    }
}

TEST(ListSeparatorEscaping, ReplaceAllNeverSearchesItsReplacementAgain)
{
    struct Case {
        const char16_t *text, *find, *replacement, *expected;
    };
    // The first row would grow without end if the inserted text were searched too: each "a" of
    // "aa" is replaced once, which gives "aaaa". In "#@#@#" the match takes the first three
    // characters, so the overlapping one that starts at the third is gone and "@#" stays. An empty
    // search text changes nothing.
    const Case cases[] = {
        {u"aa", u"a", u"aa", u"aaaa"},
        {u"a;b;c", u";", u"#@#", u"a#@#b#@#c"},
        {u"xyz", u"", u"-", u"xyz"},
        {u"", u";", u"#@#", u""},
        {u"#@#@#", u"#@#", u";", u";@#"},
        {u"abab", u"ab", u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceAll(c.text, c.find, c.replacement), c.expected) << Narrow(c.text);
}

TEST(ListSeparatorEscaping, EscapeAndUnescapeTable)
{
    struct Case {
        const char16_t *plain, *escaped;
    };
    // Checked in both directions. Two neighbouring separators become "#@##@#", which reads back as
    // two whole escapes because the search goes on behind each match.
    const Case roundTrips[] = {
        {u"a;b", u"a#@#b"},
        {u";;", u"#@##@#"},
        {u";Speakers;", u"#@#Speakers#@#"},
        {u"no separator", u"no separator"},
        {u"", u""},
    };
    for (const Case& c : roundTrips) {
        EXPECT_EQ(EscapeListSeparator(c.plain), c.escaped) << Narrow(c.plain);
        EXPECT_EQ(UnescapeListSeparator(c.escaped), c.plain) << Narrow(c.escaped);
    }
    EXPECT_EQ(UnescapeListSeparator(u"a#@#b#@#"), u"a;b;");
    // An escape cut short at the end of the text is ordinary text and stays as it is.
    EXPECT_EQ(UnescapeListSeparator(u"#@"), u"#@");
    // A name that holds the escape itself comes back with ";" in its place: the form cannot tell.
    EXPECT_EQ(EscapeListSeparator(u"Mix #@# Bus"), u"Mix #@# Bus");
    EXPECT_EQ(UnescapeListSeparator(EscapeListSeparator(u"Mix #@# Bus")), u"Mix ; Bus");
}

// --- the older preference string --------------------------------------------------------------

const UTF16String kFirstKey = u"qob.io.audio.test.inputdeviceuid";

// One text and the list expected from it. Where found is false the list is empty, so a failed read
// must also clear what the caller's vector held before.
struct PrefsCase {
    const char* what;
    UTF16String text;
    bool found;
    std::vector<UTF16String> values;
};

TEST(PrefsString, ValuesKeepTheirPlaceAfterTheFirstKey)
{
    // From the first key on, tokens alternate between value and key, and just the position decides
    // which is which. In "A;whatever;B;;C" the empty token between B and C stands where a key
    // would be, so the values are A, B and C. Empty tokens must therefore be kept: if the run
    // after the first key in the output-only text were skipped, the input name's key would be read
    // as the input UID.
    const PrefsCase cases[] = {
        {"output-only setup: empty input UID and name",
         u"qob.io.audio.test.inputdeviceuid;;qob.io.audio.test.inputdevicename;;"
         u"qob.io.audio.test.outputdeviceuid;OUT-1;qob.io.audio.test.outputdevicename;Speakers;"
         u"qob.io.audio.test.masterdevice;0;qob.io.audio.test.samplerate;48000",
         true,
         {u"", u"", u"OUT-1", u"Speakers", u"0", u"48000"}},
        {"other classes' tokens before the first key are skipped",
         u"qob.io.audio.mme.inputdeviceuid;X;qob.io.audio.mme.latency;200;qob.io.audio.test.inputdeviceuid;IN;k;NAME",
         true,
         {u"IN", u"NAME"}},
        {"later keys are not compared", u"qob.io.audio.test.inputdeviceuid;A;whatever;B;;C", true, {u"A", u"B", u"C"}},
        {"a key that ends the text has an empty value", u"qob.io.audio.test.inputdeviceuid;A;k2;", true, {u"A", u""}},
        {"only the first key", u"qob.io.audio.test.inputdeviceuid", true, {u""}},
        {"escaped separators stay escaped here", u"qob.io.audio.test.inputdeviceuid;A#@#B;k;N#@#1", true,
         {u"A#@#B", u"N#@#1"}},
        {"no first key", u"qob.io.audio.mme.inputdeviceuid;X", false, {}},
        {"the key only as part of a token", u"xqob.io.audio.test.inputdeviceuid;X", false, {}},
        {"empty text", u"", false, {}},
    };
    for (const PrefsCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UTF16String> values = {u"stale"};
        EXPECT_EQ(ReadPrefsValues(c.text, kFirstKey, values), c.found);
        EXPECT_EQ(values, c.values);
    }
}

TEST(PrefsString, CommonValuesOfAnOutputOnlySetupLandInTheRightFields)
{
    std::vector<UTF16String> values;
    ASSERT_TRUE(ReadPrefsValues(u"qob.io.audio.test.inputdeviceuid;;qob.io.audio.test.inputdevicename;;"
                                u"qob.io.audio.test.outputdeviceuid;OUT#@#1;qob.io.audio.test.outputdevicename;"
                                u"Line#@#Out;qob.io.audio.test.masterdevice;1;qob.io.audio.test.samplerate;96000",
                                kFirstKey, values));
    // The values fill the fields by position: input UID, input name, output UID, output name,
    // master flag, sample rate. The escape is resolved in this step, so "OUT#@#1" becomes "OUT;1"
    // only after the text has been split. The old UID shows that an empty value overwrites its
    // field.
    AudioDeviceClassPrefs prefs;
    prefs.inputDeviceUID = u"old";
    EXPECT_EQ(ReadCommonPrefs(values, prefs), 6u);
    EXPECT_TRUE(prefs.inputDeviceUID.empty());
    EXPECT_TRUE(prefs.inputDeviceName.empty());
    EXPECT_EQ(prefs.outputDeviceUID, u"OUT;1");
    EXPECT_EQ(prefs.outputDeviceName, u"Line;Out");
    EXPECT_TRUE(prefs.inputIsMaster);
    EXPECT_EQ(prefs.sampleRate, 96000.0f);
}

TEST(PrefsString, SampleRateAndMasterValues)
{
    struct Case {
        const char16_t* rate;
        float expected;
    };
    // The whole text must be a number, apart from blanks around it, and must be finite, not
    // negative and within float range; anything else gives 44100. "1e300" is a valid double but
    // too large for a float, so it falls back as well. A rate of 0 is kept here, while the WASAPI
    // class's JSON reader replaces it.
    const Case rates[] = {
        {u"48000", 48000.0f}, {u"44100.5", 44100.5f}, {u" 96000 ", 96000.0f}, {u"0", 0.0f},
        {u"abc", 44100.0f},   {u"", 44100.0f},        {u"nan", 44100.0f},     {u"inf", 44100.0f},
        {u"-48000", 44100.0f}, {u"1e300", 44100.0f},  {u"1e999", 44100.0f},   {u"48000Hz", 44100.0f},
    };
    for (const Case& c : rates) {
        AudioDeviceClassPrefs prefs;
        ReadCommonPrefs({u"", u"", u"", u"", u"0", c.rate}, prefs);
        EXPECT_EQ(prefs.sampleRate, c.expected) << Narrow(c.rate);
        EXPECT_TRUE(std::isfinite(prefs.sampleRate));
    }
    struct MasterCase {
        const char16_t* value;
        bool master;
    };
    // The flag is compared as text and not parsed as a number: just "1" means true, so "01" and
    // "true" both read as false.
    for (const MasterCase& c : {MasterCase{u"1", true}, MasterCase{u"0", false}, MasterCase{u"true", false},
                                MasterCase{u"01", false}, MasterCase{u"", false}}) {
        AudioDeviceClassPrefs prefs;
        ReadCommonPrefs({u"", u"", u"", u"", c.value, u"48000"}, prefs);
        EXPECT_EQ(prefs.inputIsMaster, c.master) << Narrow(c.value);
    }
}

TEST(PrefsString, MissingValuesCountAsEmpty)
{
    AudioDeviceClassPrefs prefs;
    prefs.outputDeviceName = u"old";
    prefs.inputIsMaster = true;
    // The result is the number of values used, here 2. The four fields without a value are reset
    // instead of keeping what they held: strings become empty, the flag false and the rate 44100.
    EXPECT_EQ(ReadCommonPrefs({u"IN", u"In"}, prefs), 2u);
    EXPECT_EQ(prefs.inputDeviceUID, u"IN");
    EXPECT_EQ(prefs.inputDeviceName, u"In");
    EXPECT_TRUE(prefs.outputDeviceUID.empty());
    EXPECT_TRUE(prefs.outputDeviceName.empty());
    EXPECT_FALSE(prefs.inputIsMaster);
    EXPECT_EQ(prefs.sampleRate, 44100.0f);
    // The count stops at the six common values even when the list is longer, so values behind them
    // are left for the class that owns them.
    EXPECT_EQ(ReadCommonPrefs({u"1", u"2", u"3", u"4", u"1", u"8000", u"extra"}, prefs), 6u);
}

TEST(PrefsString, TestClassReadsItsOwnFamilyFromTheString)
{
    zadtest::TestDeviceClassPtr deviceClass(new zadtest::TestDeviceClass());
    // A string holding just another class's keys is refused. The same object is then used for the
    // second read, so this also shows that a refusal does not block a later success.
    EXPECT_FALSE(deviceClass->ReadPrefsFromString(u"qob.io.audio.mme.inputdeviceuid;X"));
    EXPECT_TRUE(deviceClass->GetPrefs().outputDeviceUID.empty());

    EXPECT_TRUE(deviceClass->ReadPrefsFromString(
        u"qob.io.audio.mme.inputdeviceuid;X;qob.io.audio.test.inputdeviceuid;;qob.io.audio.test.inputdevicename;;"
        u"qob.io.audio.test.outputdeviceuid;OUT;qob.io.audio.test.outputdevicename;A#@#B;"
        u"qob.io.audio.test.masterdevice;0;qob.io.audio.test.samplerate;not a number"));
    const AudioDeviceClassPrefs& prefs = deviceClass->GetPrefs();
    EXPECT_TRUE(prefs.inputDeviceUID.empty());
    EXPECT_EQ(prefs.outputDeviceUID, u"OUT");
    EXPECT_EQ(prefs.outputDeviceName, u"A;B");
    EXPECT_FALSE(prefs.inputIsMaster);
    EXPECT_EQ(prefs.sampleRate, 44100.0f);
    // Counts calls, not successes: the refused string and the accepted one make 2.
    EXPECT_EQ(deviceClass->readPrefsFromStringCount, 2);
}

} // namespace
