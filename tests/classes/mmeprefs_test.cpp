// The MME class's preferences in both stored forms: the JSON object written and read back, the
// reader's defaults for empty strings, members left absent, null numbers, and the values a bad
// settings text carries (wrong types, latencies and rates out of range), which leave the prefs as
// they were; the older string form with its fallbacks.
#include "classes/mmeprefs.h"
#include "support/classprefs.h"
#include "support/stringprinters.h"

#include <zuncore/serialization/json.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zunaudiodevice;
namespace ser = zuncore::serialization;
using zuncore::UTF16String;

namespace {

// Needed only for failure messages in these tests; the preference checks compare the UTF-16
// strings directly.
std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// The baseline for the tests. Each call returns a fresh object, so a test can hand one to the
// reader and compare the result with another that nothing has touched.
MMEAudioDeviceClassPrefs Stored()
{
    MMEAudioDeviceClassPrefs prefs;
    zadtest::SetStoredCommonPrefs(prefs, u"IN-UID", u"OUT-UID");
    // Differs from the older form's fallback of 200, so a fallback can't be mistaken for the
    // stored value.
    prefs.latency = 120.0;
    return prefs;
}

// The shared helper compares the common fields, and the latency of this class is added here. A
// field added to the prefs has to be set in Stored() and compared here too, or the "changes
// nothing" tests will not notice it.
void ExpectSame(const MMEAudioDeviceClassPrefs& a, const MMEAudioDeviceClassPrefs& b)
{
    zadtest::ExpectSameCommonPrefs(a, b);
    EXPECT_EQ(a.latency, b.latency);
}

using Defaults = zadtest::CountedDefaults;

TEST(MMEPrefs, TheObjectHoldsTheSevenMembersAndReadsBackTheSame)
{
    const ser::Variant object = WriteMMEPrefs(Stored());
    // Comparing the whole text pins the member names, their alphabetical order and the number
    // format, such as 120.0 rather than 120.
    EXPECT_EQ(ser::GetJSONUTF8String(object),
              "{\"qob.io.audio.mme.inputdevicename\":\"In: mic\",\"qob.io.audio.mme.inputdeviceuid\":\"IN-UID\","
              "\"qob.io.audio.mme.latency\":120.0,\"qob.io.audio.mme.masterdevice\":true,"
              "\"qob.io.audio.mme.outputdevicename\":\"Out: speakers\",\"qob.io.audio.mme.outputdeviceuid\":\"OUT-UID\","
              "\"qob.io.audio.mme.samplerate\":96000.0}");
    MMEAudioDeviceClassPrefs read;
    Defaults defaults;
    // The object goes through text and the parser before it is read, and `read` starts from its
    // own initial values, so equality has to come from what was written.
    EXPECT_TRUE(ReadMMEPrefs(ser::JSONParse(ser::GetJSONString(object)), read, defaults.Function()));
    ExpectSame(read, Stored());
    // No stored string is empty, so the reader has no reason to ask for a default.
    EXPECT_EQ(defaults.asked, 0);
}

TEST(MMEPrefs, EmptyStringsTakeTheDefaultsAbsentMembersKeepTheirFieldsNullNumbersAreZero)
{
    MMEAudioDeviceClassPrefs prefs = Stored();
    Defaults defaults;
    // The input UID is present though empty: without that member the object would not count as an
    // MME one and nothing would be read.
    EXPECT_TRUE(ReadMMEPrefs(ser::JSONParse(u"{\"qob.io.audio.mme.inputdeviceuid\":\"\","
                                            u"\"qob.io.audio.mme.outputdevicename\":\"\","
                                            u"\"qob.io.audio.mme.samplerate\":null,"
                                            u"\"qob.io.audio.mme.latency\":null}"),
                             prefs, defaults.Function()));
    EXPECT_EQ(prefs.inputDeviceUID, u"default-in-uid");
    EXPECT_EQ(prefs.outputDeviceName, u"default-out-name");
    // Two empty strings, two requests. The absent input name and output UID ask for nothing and
    // keep the values of Stored().
    EXPECT_EQ(defaults.asked, 2);
    EXPECT_EQ(prefs.inputDeviceName, u"In: mic");
    EXPECT_EQ(prefs.outputDeviceUID, u"OUT-UID");
    EXPECT_TRUE(prefs.inputIsMaster);
    // Null is not the same as absent: it overwrites the stored 96000 and 120 with zero.
    EXPECT_EQ(prefs.sampleRate, 0.0f);
    EXPECT_EQ(prefs.latency, 0.0);
}

// False means "not an MME object" and leaves the prefs alone. An MME object with a bad member
// throws instead, so callers have to handle the two outcomes separately.
TEST(MMEPrefs, AnObjectOfAnotherClassIsNotRead)
{
    for (const char16_t* text : {u"[]", u"\"x\"", u"{}", u"{\"qob.io.audio.wasapi.inputdeviceuid\":\"X\"}"}) {
        MMEAudioDeviceClassPrefs prefs = Stored();
        Defaults defaults;
        EXPECT_FALSE(ReadMMEPrefs(ser::JSONParse(text), prefs, defaults.Function())) << Narrow(text);
        ExpectSame(prefs, Stored());
    }
}

TEST(MMEPrefs, ABadMemberThrowsAndChangesNothing)
{
    // Each beside members that read well: both UIDs and the input name.
    const std::u16string head = u"{\"qob.io.audio.mme.inputdeviceuid\":\"NEW-IN\","
                                u"\"qob.io.audio.mme.outputdeviceuid\":\"NEW-OUT\","
                                u"\"qob.io.audio.mme.inputdevicename\":\"NEW\",";
    // Wrong types and values out of range are mixed here. A null device name throws although a
    // null number reads as zero, and in the last row the valid latency of 200 comes before the bad
    // member.
    const char16_t* bad[] = {
        u"\"qob.io.audio.mme.latency\":\"200\"}",
        u"\"qob.io.audio.mme.latency\":-1e300}",
        u"\"qob.io.audio.mme.latency\":1e300}",
        u"\"qob.io.audio.mme.latency\":-1}",
        u"\"qob.io.audio.mme.latency\":4294967296}",
        u"\"qob.io.audio.mme.latency\":true}",
        u"\"qob.io.audio.mme.samplerate\":\"48000\"}",
        u"\"qob.io.audio.mme.samplerate\":-1}",
        u"\"qob.io.audio.mme.samplerate\":1e300}",
        u"\"qob.io.audio.mme.outputdevicename\":7}",
        u"\"qob.io.audio.mme.outputdevicename\":null}",
        u"\"qob.io.audio.mme.latency\":200,\"qob.io.audio.mme.masterdevice\":\"1\"}",
    };
    for (const char16_t* tail : bad) {
        // The head opens the object and each tail closes it, so every text is well-formed JSON and
        // the exception has to come from the reader.
        const std::u16string text = head + tail;
        SCOPED_TRACE(Narrow(UTF16String(text.begin(), text.end())));
        MMEAudioDeviceClassPrefs prefs = Stored();
        Defaults defaults;
        EXPECT_THROW(ReadMMEPrefs(ser::JSONParse(UTF16String(text.begin(), text.end())), prefs, defaults.Function()),
                     std::runtime_error);
        // The good members hold "NEW" values, which would show up here if the reader stored them
        // as it went. All members therefore have to be checked before the first one is assigned.
        ExpectSame(prefs, Stored());
    }
    // A wrong-typed input UID is no MME object either way: it throws before anything is read.
    MMEAudioDeviceClassPrefs prefs = Stored();
    Defaults defaults;
    EXPECT_THROW(ReadMMEPrefs(ser::JSONParse(u"{\"qob.io.audio.mme.inputdeviceuid\":1}"), prefs, defaults.Function()),
                 std::runtime_error);
    ExpectSame(prefs, Stored());
}

// The fraction is dropped before the range counts: -0.5 becomes 0 and 4294967295.5 becomes
// 4294967295, which both fit, while -1 and 4294967296 (2^32) are the first whole values outside.
// The check has to come before any conversion, since converting an out-of-range double to an
// unsigned integer is undefined. NaN needs care because every ordered comparison with it is false.
TEST(MMEPrefs, LatenciesThatTruncateIntoAnUnsignedWordFit)
{
    const std::pair<double, bool> cases[] = {
        {0.0, true},          {200.0, true},  {-0.5, true},   {4294967295.5, true},
        {-1.0, false},        {4294967296.0, false},          {-1e300, false},
        {std::numeric_limits<double>::quiet_NaN(), false},    {std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& [latency, fits] : cases)
        EXPECT_EQ(LatencyFitsMilliseconds(latency), fits) << latency;
    MMEAudioDeviceClassPrefs prefs;
    Defaults defaults;
    EXPECT_TRUE(ReadMMEPrefs(ser::JSONParse(u"{\"qob.io.audio.mme.inputdeviceuid\":\"X\","
                                            u"\"qob.io.audio.mme.latency\":4294967295.5}"),
                             prefs, defaults.Function()));
    // The reader only checks that the latency fits; it stores the value with its fraction.
    EXPECT_EQ(prefs.latency, 4294967295.5);
}

TEST(MMEPrefs, TheOlderStringFormReadsInItsFixedOrderWithItsFallbacks)
{
    struct Case {
        const char* what;
        const char16_t* text;
        float sampleRate;
        double latency;
    };
    // Values are found by position after the input UID key: the later keys are all just "k", and
    // the leading "x;y" is skipped. The order is input UID, input name, output UID, output name,
    // master flag, sample rate, latency.
    const Case cases[] = {
        {"complete", u"x;y;qob.io.audio.mme.inputdeviceuid;IN;k;In: a#@#b;k;OUT;k;Out: c;k;1;k;48000;k;120", 48000.0f, 120.0},
        {"unparsable numbers", u"qob.io.audio.mme.inputdeviceuid;IN;k;In: a#@#b;k;OUT;k;Out: c;k;1;k;fast;k;slow", 44100.0f,
         200.0},
        {"a negative latency", u"qob.io.audio.mme.inputdeviceuid;IN;k;In: a#@#b;k;OUT;k;Out: c;k;1;k;48000;k;-5", 48000.0f,
         200.0},
        {"no latency", u"qob.io.audio.mme.inputdeviceuid;IN;k;In: a#@#b;k;OUT;k;Out: c;k;1;k;48000", 48000.0f, 200.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MMEAudioDeviceClassPrefs prefs;
        // Neither an expected value nor the fallback, so a result of 200 proves that the reader
        // assigned it and did not merely leave the field alone.
        prefs.latency = 7.0;
        EXPECT_TRUE(ReadMMEPrefsFromString(c.text, prefs));
        EXPECT_EQ(prefs.inputDeviceUID, u"IN");
        // The separator can't appear inside a value, so "#@#" stands for ";" and is turned back on
        // reading.
        EXPECT_EQ(prefs.inputDeviceName, u"In: a;b");
        EXPECT_EQ(prefs.outputDeviceUID, u"OUT");
        EXPECT_EQ(prefs.outputDeviceName, u"Out: c");
        EXPECT_TRUE(prefs.inputIsMaster);
        EXPECT_EQ(prefs.sampleRate, c.sampleRate);
        // Unlike the JSON reader, this form does not throw on a bad latency: "slow", -5 and a
        // missing value all become 200.
        EXPECT_EQ(prefs.latency, c.latency);
    }
    MMEAudioDeviceClassPrefs prefs = Stored();
    EXPECT_FALSE(ReadMMEPrefsFromString(u"qob.io.audio.asio.inputdeviceuid;IN", prefs));
    ExpectSame(prefs, Stored());
}

} // namespace
