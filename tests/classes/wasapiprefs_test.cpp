// The WASAPI class's preferences in both stored forms: the JSON object written and read back, the
// reader's defaults, its replacements of 0, absent members, the values a bad settings text carries
// (wrong types and rates throw and leave the prefs as they were; latencies that do not fit count
// as absent), the exclusive-mode flag applied once after the object is in; the older string form
// with its fallbacks; the class's two list rules.
#include "classes/wasapiprefs.h"
#include "support/classprefs.h"
#include "support/stringprinters.h"

#include <zuncore/serialization/json.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zunaudiodevice;
namespace ser = zuncore::serialization;
using zuncore::UTF16String;

namespace {

std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// The reference prefs of these tests. Their latency of 250 and rate of 96000 differ from the 120
// and 44100 that the reader falls back to, so a field that was kept can be told from one that was
// replaced.
WasapiAudioDeviceClassPrefs Stored()
{
    WasapiAudioDeviceClassPrefs prefs;
    zadtest::SetStoredCommonPrefs(prefs, u"IN: MIC", u"OUT: SPEAKERS");
    prefs.latency = 250.0;
    prefs.useExclusiveMode = true;
    return prefs;
}

void ExpectSame(const WasapiAudioDeviceClassPrefs& a, const WasapiAudioDeviceClassPrefs& b)
{
    zadtest::ExpectSameCommonPrefs(a, b);
    EXPECT_EQ(a.latency, b.latency);
    EXPECT_EQ(a.useExclusiveMode, b.useExclusiveMode);
}

// Defaults that say which one was asked for; the exclusive-mode calls with what prefs held then.
struct Hooks : zadtest::CountedDefaults {
    // Holds the values in call order, so one comparison checks both how often the hook ran and
    // with what.
    std::vector<bool> exclusive;
    // The output UID at the moment of each call, which shows whether the other members were
    // already stored by then. It is filled only while prefs is set.
    std::vector<UTF16String> outputAtExclusive;
    // Not owned. It must point to the same object that is passed to the reader; while it is null,
    // a call is recorded but the flag is not stored.
    WasapiAudioDeviceClassPrefs* prefs = nullptr;

    WasapiPrefsDefault Defaults() { return Function(); }
    // The returned function captures this object by pointer, so the Hooks must outlive each read
    // that uses it. With prefs set, the function stores the flag itself, as the owner of the prefs
    // would.
    WasapiPrefsExclusive Exclusive()
    {
        return [this](bool value) {
            exclusive.push_back(value);
            if (prefs) {
                outputAtExclusive.push_back(prefs->outputDeviceUID);
                prefs->useExclusiveMode = value;
            }
        };
    }
};

ser::Variant Parse(const std::u16string& text) { return ser::JSONParse(UTF16String(text.begin(), text.end())); }

TEST(WasapiPrefs, TheObjectHoldsTheEightMembersAndReadsBackTheSame)
{
    const ser::Variant object = WriteWasapiPrefs(Stored());
    // The exact text fixes the member names, their alphabetical order and the value types: numbers
    // with a decimal point, flags as booleans. The reader throws for a flag stored as text or a
    // rate stored as text, so a change of type here would make the written settings unreadable.
    EXPECT_EQ(ser::GetJSONUTF8String(object),
              "{\"qob.io.audio.wasapi.inputdevicename\":\"In: mic\",\"qob.io.audio.wasapi.inputdeviceuid\":\"IN: MIC\","
              "\"qob.io.audio.wasapi.latency\":250.0,\"qob.io.audio.wasapi.masterdevice\":true,"
              "\"qob.io.audio.wasapi.outputdevicename\":\"Out: speakers\","
              "\"qob.io.audio.wasapi.outputdeviceuid\":\"OUT: SPEAKERS\",\"qob.io.audio.wasapi.samplerate\":96000.0,"
              "\"qob.io.audio.wasapi.useexclusivemode\":true}");
    WasapiAudioDeviceClassPrefs read;
    Hooks hooks;
    // Needed for the comparison below, since the hook is what puts the flag into the prefs under
    // test.
    hooks.prefs = &read;
    EXPECT_TRUE(ReadWasapiPrefs(ser::JSONParse(ser::GetJSONString(object)), read, hooks.Defaults(), hooks.Exclusive()));
    ExpectSame(read, Stored());
    // No stored string is empty, so there was no reason to ask for a default.
    EXPECT_EQ(hooks.asked, 0);
    // The flag goes through the hook once, after every other member is in.
    EXPECT_EQ(hooks.exclusive, std::vector<bool>{true});
    EXPECT_EQ(hooks.outputAtExclusive, std::vector<UTF16String>{u"OUT: SPEAKERS"});
}

TEST(WasapiPrefs, EmptyStringsTakeTheDefaultsZerosTheirReplacementsAbsentMembersKeepTheirFields)
{
    WasapiAudioDeviceClassPrefs prefs = Stored();
    Hooks hooks;
    EXPECT_TRUE(ReadWasapiPrefs(Parse(u"{\"qob.io.audio.wasapi.inputdeviceuid\":\"\","
                                      u"\"qob.io.audio.wasapi.outputdevicename\":\"\","
                                      u"\"qob.io.audio.wasapi.samplerate\":0,"
                                      u"\"qob.io.audio.wasapi.latency\":0}"),
                                prefs, hooks.Defaults(), hooks.Exclusive()));
    EXPECT_EQ(prefs.inputDeviceUID, u"default-in-uid");
    EXPECT_EQ(prefs.outputDeviceName, u"default-out-name");
    // One question for each of the two empty strings. Absent names and UIDs do not ask; they keep
    // the stored text.
    EXPECT_EQ(hooks.asked, 2);
    EXPECT_EQ(prefs.inputDeviceName, u"In: mic");
    EXPECT_EQ(prefs.outputDeviceUID, u"OUT: SPEAKERS");
    EXPECT_TRUE(prefs.inputIsMaster);
    EXPECT_EQ(prefs.sampleRate, 44100.0f);
    EXPECT_EQ(prefs.latency, 120.0);
    EXPECT_TRUE(prefs.useExclusiveMode);
    EXPECT_TRUE(hooks.exclusive.empty()) << "no member, no call";

    // Without a hook the flag goes straight in.
    EXPECT_TRUE(ReadWasapiPrefs(Parse(u"{\"qob.io.audio.wasapi.inputdeviceuid\":\"X\","
                                      u"\"qob.io.audio.wasapi.useexclusivemode\":false}"),
                                prefs, hooks.Defaults(), {}));
    // The earlier read left the flag true, so false can only come from this object.
    EXPECT_FALSE(prefs.useExclusiveMode);
}

TEST(WasapiPrefs, AnObjectOfAnotherClassIsNotRead)
{
    // Four inputs without a member of this class: an array, a plain string, an empty object and
    // another class's object. They give false and no exception, which lets a caller tell "not my
    // settings" from "my settings, but damaged", the case that throws in the next test.
    for (const char16_t* text : {u"[]", u"\"x\"", u"{}", u"{\"qob.io.audio.mme.inputdeviceuid\":\"X\"}"}) {
        WasapiAudioDeviceClassPrefs prefs = Stored();
        Hooks hooks;
        EXPECT_FALSE(ReadWasapiPrefs(ser::JSONParse(text), prefs, hooks.Defaults(), hooks.Exclusive())) << Narrow(text);
        ExpectSame(prefs, Stored());
        EXPECT_TRUE(hooks.exclusive.empty());
    }
}

TEST(WasapiPrefs, AWrongTypedMemberThrowsAndChangesNothingNotEvenTheMembersBeforeIt)
{
    // Each after members that read well (the keys are read in table order: both UIDs and the
    // input name come first), and beside a good exclusive-mode flag that must not be applied.
    const std::u16string head = u"{\"qob.io.audio.wasapi.inputdeviceuid\":\"NEW-IN\","
                                u"\"qob.io.audio.wasapi.outputdeviceuid\":\"NEW-OUT\","
                                u"\"qob.io.audio.wasapi.inputdevicename\":\"NEW\",";
    const std::u16string flag = u",\"qob.io.audio.wasapi.useexclusivemode\":false}";
    // Joined behind the head, each row is well-formed JSON with one wrong value, so the refusal
    // comes from the reader and not from the parser. The last row has no common tail because the
    // flag itself is wrong there: the number 1 instead of a boolean. A rate of 1e300 is a number
    // but does not fit, and for a rate that is an error, unlike for a latency.
    const std::u16string bad[] = {
        u"\"qob.io.audio.wasapi.masterdevice\":\"1\"" + flag,
        u"\"qob.io.audio.wasapi.samplerate\":\"48000\"" + flag,
        u"\"qob.io.audio.wasapi.samplerate\":-1" + flag,
        u"\"qob.io.audio.wasapi.samplerate\":1e300" + flag,
        u"\"qob.io.audio.wasapi.latency\":\"200\"" + flag,
        u"\"qob.io.audio.wasapi.latency\":true" + flag,
        u"\"qob.io.audio.wasapi.outputdevicename\":7" + flag,
        u"\"qob.io.audio.wasapi.latency\":200,\"qob.io.audio.wasapi.useexclusivemode\":1}",
    };
    for (const std::u16string& tail : bad) {
        const std::u16string text = head + tail;
        SCOPED_TRACE(Narrow(UTF16String(text.begin(), text.end())));
        WasapiAudioDeviceClassPrefs prefs = Stored();
        Hooks hooks;
        EXPECT_THROW(ReadWasapiPrefs(Parse(text), prefs, hooks.Defaults(), hooks.Exclusive()), std::runtime_error);
        // Reading is all or nothing: although the three members in the head are good, neither
        // "NEW-IN", "NEW-OUT" nor "NEW" may show up in the prefs.
        ExpectSame(prefs, Stored());
        EXPECT_TRUE(hooks.exclusive.empty()) << "nothing is applied from a refused object";
    }
}

// The rows put the limits at -1 and 4294967296, both excluded: -0.5 and 4294967295.5 are taken,
// -1.0 and 4294967296.0 are not. These are the values whose whole part fits an unsigned 32-bit
// number, yet the fraction itself is kept. An empty Variant leaves the latency at 250, and a
// fitting 0 becomes 120.
TEST(WasapiPrefs, ALatencyThatDoesNotFitCountsAsAbsent)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // (value, what the latency reads as; 250 = kept)
    const std::pair<ser::Variant, double> cases[] = {
        {ser::Variant(-1e300), 250.0}, {ser::Variant(1e300), 250.0},         {ser::Variant(-1.0), 250.0},
        {ser::Variant(4294967296.0), 250.0}, {ser::Variant(nan), 250.0},     {ser::Variant(inf), 250.0},
        {ser::Variant(-inf), 250.0},   {ser::Variant(), 250.0},              {ser::Variant(4294967295.5), 4294967295.5},
        {ser::Variant(-0.5), -0.5},    {ser::Variant(300.0), 300.0},         {ser::Variant(0.0), 120.0},
    };
    for (const auto& [value, latency] : cases) {
        SCOPED_TRACE(Narrow(ser::GetJSONString(value)));
        // Built member by member and not parsed from text, because JSON has no way to write NaN or
        // infinity.
        ser::Variant object = ser::Variant::MakeObject();
        ser::AddToObject(object, kWasapiPrefsInputDeviceUID, ser::Variant(u"NEW-IN"));
        ser::AddToObject(object, kWasapiPrefsLatency, value);
        WasapiAudioDeviceClassPrefs prefs = Stored();
        Hooks hooks;
        EXPECT_TRUE(ReadWasapiPrefs(object, prefs, hooks.Defaults(), hooks.Exclusive()));
        EXPECT_EQ(prefs.latency, latency);
        EXPECT_EQ(prefs.inputDeviceUID, u"NEW-IN") << "the rest is read";
    }
}

TEST(WasapiPrefs, TheOlderStringFormReadsInItsFixedOrderWithItsFallbacks)
{
    struct Case {
        const char* what;
        const char16_t* text;
        float sampleRate;
        double latency;
        bool exclusive;
    };
    // Behind the first key the values are input UID, input name, output UID, output name, master
    // flag, rate, latency and exclusive flag; the "k" tokens stand in for keys, which are not
    // compared. A latency that is missing, unparsable or out of range becomes 120 here, while the
    // JSON reader keeps the previous value for one that does not fit.
    const Case cases[] = {
        {"complete", u"x;y;qob.io.audio.wasapi.inputdeviceuid;IN;k;In: a#@#b;k;OUT;k;Out: c;k;1;k;48000;k;300;k;1",
         48000.0f, 300.0, true},
        {"unparsable numbers",
         u"qob.io.audio.wasapi.inputdeviceuid;IN;k;In: a#@#b;k;OUT;k;Out: c;k;1;k;fast;k;slow;k;0", 44100.0f, 120.0,
         false},
        {"latencies that do not fit", u"qob.io.audio.wasapi.inputdeviceuid;IN;k;In: a#@#b;k;OUT;k;Out: c;k;1;k;48000;k;-1e300;k;true",
         48000.0f, 120.0, false},
        {"no latency, no flag", u"qob.io.audio.wasapi.inputdeviceuid;IN;k;In: a#@#b;k;OUT;k;Out: c;k;1;k;48000", 48000.0f,
         120.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WasapiAudioDeviceClassPrefs prefs;
        // The latency of 7 and the inverted flag match no expected result, so a field that the
        // reader merely left alone fails the checks below.
        prefs.latency = 7.0;
        prefs.useExclusiveMode = !c.exclusive;
        Hooks hooks;
        hooks.prefs = &prefs;
        EXPECT_TRUE(ReadWasapiPrefsFromString(c.text, prefs, hooks.Exclusive()));
        EXPECT_EQ(prefs.inputDeviceUID, u"IN");
        EXPECT_EQ(prefs.inputDeviceName, u"In: a;b");
        EXPECT_EQ(prefs.outputDeviceUID, u"OUT");
        EXPECT_EQ(prefs.outputDeviceName, u"Out: c");
        EXPECT_TRUE(prefs.inputIsMaster);
        EXPECT_EQ(prefs.sampleRate, c.sampleRate);
        EXPECT_EQ(prefs.latency, c.latency);
        // The hook runs once even when the string has no flag, then with false. The JSON reader
        // makes no call for an absent flag.
        EXPECT_EQ(hooks.exclusive, std::vector<bool>{c.exclusive});
        EXPECT_EQ(prefs.useExclusiveMode, c.exclusive);
    }
    WasapiAudioDeviceClassPrefs prefs = Stored();
    Hooks hooks;
    EXPECT_FALSE(ReadWasapiPrefsFromString(u"qob.io.audio.mme.inputdeviceuid;IN", prefs, hooks.Exclusive()));
    ExpectSame(prefs, Stored());
    EXPECT_TRUE(hooks.exclusive.empty());
}

TEST(WasapiListRules, ATextNamesACardByTheAudioInterfaceClassOrItsInterfaceNameInAnyCase)
{
    struct Case {
        const char16_t* text;
        const char16_t* cardInterface;
        bool matches;
    };
    // Two separate rules. The braced id of the first two rows matches in either case and anywhere
    // in the text, but must be complete: without its closing brace it does not count. The
    // interface name must equal the whole text apart from case, so "Out: default" does not match
    // "Out: default2". Two empty texts are equal and still do not match.
    const Case cases[] = {
        {u"\\\\?\\USB#VID_1#6&1&0#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}\\global", u"", true},
        {u"{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}", u"Speakers", true},
        {u"\\\\?\\x#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave", u"Speakers", false},
        {u"out: default", u"Out: default", true},
        {u"Out: default", u"Out: default2", false},
        {u"", u"", false},
        {u"anything", u"", false},
        {u"{28D78FAD-5A12-11D1-AE5B-0000F803A8C2", u"X", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WasapiTextMatchesInterface(c.text, c.cardInterface), c.matches)
            << Narrow(c.text) << " / " << Narrow(c.cardInterface);

    // A type local to this test is enough, since the lookup works on a map whose entries have a
    // deviceUID.
    struct Card {
        UTF16String deviceUID;
    };
    // The search goes through the entries' UIDs and not the map's keys: "IN: FEED" is found
    // although its key is 3.
    const std::map<std::uint32_t, Card> cards = {{0, {u"OUT: DEFAULT"}}, {3, {u"IN: FEED"}}};
    EXPECT_TRUE(IsListedCardUID(cards, u"IN: FEED"));
    EXPECT_FALSE(IsListedCardUID(cards, u"in: feed")) << "exact";
    EXPECT_FALSE(IsListedCardUID(std::map<std::uint32_t, Card>(), u""));
}

} // namespace
