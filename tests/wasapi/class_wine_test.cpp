// The WASAPI class against Wine's endpoints (the table scripts/setup.sh listed; under Wine every
// endpoint is its own card): the card list in build order and its filters, the default and
// preferred devices, the rebuild's timing trace (also when the class is switched off), the
// properties, the exact message brackets of a latency and an exclusive-mode change, devices made
// from the list and the host's audio bit-exact in the recorder file, and the settings text.
#include "win/common/winsdk.h"

#include "support/endpointtable.h"
#include "support/libraryfixture.h"
#include "support/recordings.h"
#include "support/wasapifakes.h"

#include "wasapidevicetest.h"

#include "win/wasapi/wasapiaudiodeviceclass.h"

#include "classes/multiaudiodevice.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/debug/trace.h>
#include <zuncore/serialization/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;
using zuncore::UTF16String;

namespace {

// UTF-8 text for comparison with the table's names and for failure messages.
std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }
// A card's UID is its name in upper case, so "Out: default" gives "OUT: DEFAULT".
UTF16String Upper(const std::string& s) { return zuncore::utility::UpperCase(zuncore::utility::UTF8to16(s)); }

// Counts the lines a list rebuild traces. The elapsed time between the two fragments differs from
// run to run, so the fixed text before and after it is searched for separately.
std::size_t CountTimeLines(const zuncore::debug::TraceCapture& capture)
{
    std::size_t n = 0;
    for (const std::string& line : capture.Lines())
        if (line.find("<Wasapi initialization> <5> Time =  ") != std::string::npos &&
            line.find("second\r\n") != std::string::npos)
            ++n;
    return n;
}

// The library with the WASAPI class switched on (the other hardware classes stay off).
class WasapiClassOnWine : public LibraryFixture {
protected:
    Options FixtureOptions() const override
    {
        Options options;
        options.initEntries = {{"wasp-Enabled", true}};
        return options;
    }
    void SetUp() override
    {
        // The library, and with it the class's list, is up before the table is read; the table
        // serves as the expected answer and does not feed the class. If it cannot be loaded, the
        // ASSERT keeps the test body from running.
        LibraryFixture::SetUp();
        table = LoadEndpointTable();
        ASSERT_TRUE(table.error.empty()) << table.error;
    }
    void TearDown() override
    {
        // Turned off before the library stops, so a trace enabled by one test does not carry over
        // into the next.
        zuncore::debug::DisableTrace("zunaudiodevice");
        zuncore::debug::DisableTrace("Wasapi initialization");
        LibraryFixture::TearDown();
    }
    // The manager owns the class. The reference adds no count and is good only while the library
    // is up, so tests must not keep it past TearDown.
    WasapiAudioDeviceClass& Class()
    {
        auto* found = dynamic_cast<WasapiAudioDeviceClass*>(manager->FindClass(kWasapiClassIdentifier).get());
        EXPECT_NE(found, nullptr) << "the WASAPI class";
        return *found;
    }
    // Makes the null device current, which closes the WASAPI device. A failed ASSERT in here
    // returns to the calling test, which continues.
    void SelectNull() { ASSERT_EQ(SelectDevice(kNullDeviceClassIdentifier, u"NULL"), kNoError); }
    static bool WaitFor(const std::function<bool()>& done, int rounds = 4000) { return PumpUntil(done, rounds); }
    // The endpoints in build order: render, then capture.
    std::vector<EndpointRow> BuildOrder() const
    {
        std::vector<EndpointRow> rows = table.render;
        rows.insert(rows.end(), table.capture.begin(), table.capture.end());
        return rows;
    }

    EndpointTable table;
};

const std::vector<float> kAllProbeRates(kWasapiProbeSampleRates.begin(), kWasapiProbeSampleRates.end());
// Compared entry by entry, so order and repeats count: 64 stands once, 128 to 2048 three times
// each, 16 entries in all.
const std::vector<std::uint32_t> kBlocksAt48000 = {64,  128, 128,  128,  256,  256,  256,  512,
                                                   512, 512, 1024, 1024, 1024, 2048, 2048, 2048};

} // namespace

TEST_F(WasapiClassOnWine, ListsOneCardPerEndpointInBuildOrderWithItsFilters)
{
    WasapiAudioDeviceClass& wasapi = Class();
    EXPECT_EQ(Narrow(wasapi.GetClassName()), "WASAPI");
    EXPECT_FALSE(wasapi.IsDefault());
    const WasapiCardMap cards = wasapi.GetCards();
    const std::vector<EndpointRow> rows = BuildOrder();
    // Has to be an ASSERT: the loop below indexes rows by the card's position and would run past
    // the end if there were more cards than rows.
    ASSERT_EQ(cards.size(), rows.size());
    ASSERT_EQ(rows.size(), 11u) << "Out: default ... Out: int16, In: default, In: headset, In: feed";
    std::uint32_t key = 0;
    // The map is walked in key order beside a separate counter, which shows that the keys run from
    // 0 without gaps and that each equals the card's own index.
    for (const auto& [cardKey, card] : cards) {
        const EndpointRow& row = rows[key];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cardKey, key);
        EXPECT_EQ(card.index, key);
        EXPECT_EQ(Narrow(card.name), row.name);
        EXPECT_EQ(Narrow(card.interfaceName), row.name);
        EXPECT_EQ(card.deviceUID, Upper(row.name));
        EXPECT_EQ(card.numberOfInputChannels, row.input ? 2u : 0u);
        EXPECT_EQ(card.numberOfOutputChannels, row.input ? 0u : 2u);
        EXPECT_EQ(card.sampleRate, 48000.0f);
        EXPECT_EQ(card.availableSampleRates, std::vector<float>{48000.0f}) << "shared mode";
        EXPECT_EQ(card.availableIOBlockSizes, kBlocksAt48000);
        ASSERT_EQ(card.endpoints.size(), 1u);
        // The endpoint inside the card carries the endpoint's GUID as its UID, while the card's
        // UID comes from its name.
        EXPECT_EQ(Narrow(card.endpoints[0].deviceUID), row.guid);
        EXPECT_EQ(card.endpointPeriodFrames, std::vector<int>{512});
        ++key;
    }
    EXPECT_FALSE(wasapi.IsDeviceListDirty());

    struct FilterCase {
        InputOutputType filter;
        std::size_t count;
    };
    // No card here has both directions, so "only" and "has" filters agree: 3 inputs and 8 outputs,
    // together the 11 of kAnyDevice.
    for (const FilterCase& c : {FilterCase{kAnyDevice, 11}, FilterCase{kInputOnlyDevice, 3},
                                FilterCase{kHasInputsDevice, 3}, FilterCase{kOutputOnlyDevice, 8},
                                FilterCase{kHasOutputsDevice, 8}}) {
        DeviceInfoMap map;
        GetDeviceInfoMap(kWasapiClassIdentifier, map, c.filter);
        EXPECT_EQ(map.size(), c.count) << "filter " << c.filter;
    }
}

// The lookups differ in how they treat case. GetDeviceInfo and DeviceMatchesInterface ignore it,
// while the rate queries and IsListedDeviceUID want the UID exactly as listed.
TEST_F(WasapiClassOnWine, DefaultsPreferencesLookupsAndRates)
{
    WasapiAudioDeviceClass& wasapi = Class();
    EXPECT_EQ(wasapi.GetDefaultDeviceUID(false), u"OUT: DEFAULT");
    EXPECT_EQ(wasapi.GetDefaultDeviceUID(true), u"OUT: DEFAULT") << "the first card has outputs";
    EXPECT_EQ(wasapi.GetDefaultDeviceName(true), u"Out: default") << "whatever the direction";
    // The class's prefs were made from these at construction.
    EXPECT_EQ(wasapi.GetPreferredDeviceUID(true), u"OUT: DEFAULT");
    EXPECT_EQ(wasapi.GetPreferredDeviceName(false), u"Out: default");
    EXPECT_EQ(wasapi.GetWasapiPrefs().latency, 120.0);
    EXPECT_FALSE(wasapi.GetWasapiPrefs().useExclusiveMode);

    DeviceInfo info;
    EXPECT_TRUE(wasapi.GetDeviceInfo(u"in: feed", info)) << "any case";
    EXPECT_EQ(info.deviceUID, u"IN: FEED");
    EXPECT_FALSE(wasapi.GetDeviceInfo(u"IN: NOWHERE", info));
    // 7 is a rate no endpoint has, so finding it unchanged after the failed query proves that
    // nothing was written.
    float rate = 7.0f;
    EXPECT_EQ(wasapi.GetDefaultSampleRate(u"in: feed", &rate), kUnknown) << "exact UID only";
    EXPECT_EQ(rate, 7.0f);
    EXPECT_EQ(wasapi.GetDefaultSampleRate(u"IN: FEED", &rate), kNoError);
    EXPECT_EQ(rate, 48000.0f);
    // The miss is not reported: a UID in the wrong case gets the standard rates, where the listed
    // UID gets the card's single 48000.
    EXPECT_EQ(wasapi.GetAvailableSampleRates(u"in: feed"), GetStandardSampleRates());
    EXPECT_EQ(wasapi.GetAvailableSampleRates(u"IN: FEED"), std::vector<float>{48000.0f});

    EXPECT_TRUE(wasapi.IsListedDeviceUID(u"OUT: RECORDER"));
    EXPECT_FALSE(wasapi.IsListedDeviceUID(u"Out: recorder"));
    EXPECT_TRUE(wasapi.DeviceMatchesInterface(u"OUT: RECORDER", u"OUT: recorder"));
    EXPECT_FALSE(wasapi.DeviceMatchesInterface(u"OUT: RECORDER", u"Out: default"));
    // An interface path with this class GUID matches any UID, even one that is not listed. The
    // stacked-device test below relies on that.
    EXPECT_TRUE(wasapi.DeviceMatchesInterface(u"IN: NOWHERE", u"\\\\?\\x#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"));
}

TEST_F(WasapiClassOnWine, PropertiesAnswerForTheClassAndItsMode)
{
    WasapiAudioDeviceClass& wasapi = Class();
    // The template argument has to suit the property: float for the rate, int for the latency,
    // bool for exclusive mode. A mismatch is tried further down.
    AudioDevicePropertyInfoValues<float> rate;
    EXPECT_EQ(wasapi.GetPropertyInfo(kPropertySampleRate, &rate), kNoError);
    EXPECT_TRUE(rate.shared && rate.available);
    EXPECT_FALSE(rate.mutable_) << "shared mode";
    EXPECT_TRUE(rate.hasDefaultValue);
    // This default belongs to the class; the cards themselves are listed at 48000.
    EXPECT_EQ(rate.defaultValue, 44100.0f);

    AudioDevicePropertyInfoValues<int> block;
    // A property the class does not offer gives the error and leaves the flags clear.
    EXPECT_EQ(wasapi.GetPropertyInfo(kPropertyIOBlockSize, &block), kNoDevicePropertyInfoValuesError);
    EXPECT_FALSE(block.shared || block.available || block.mutable_);

    AudioDevicePropertyInfoValues<int> latency;
    EXPECT_EQ(wasapi.GetPropertyInfo(kPropertyLatencyInMilliseconds, &latency), kNoError);
    EXPECT_FALSE(latency.shared);
    EXPECT_TRUE(latency.available && latency.mutable_ && latency.hasValue);
    EXPECT_FALSE(latency.hasDefaultValue) << "the MME class's has one, this class's none";
    EXPECT_EQ(latency.value, 120);

    AudioDevicePropertyInfoValues<bool> exclusive;
    EXPECT_EQ(wasapi.GetPropertyInfo(kPropertyExclusiveMode, &exclusive), kNoError);
    EXPECT_TRUE(exclusive.available && exclusive.mutable_ && exclusive.hasValue);
    EXPECT_FALSE(exclusive.value);
    // A bool property asked for as float: the call fails but has already filled the flags, so a
    // caller must go by the result and not by available.
    AudioDevicePropertyInfoValues<float> wrong;
    EXPECT_EQ(wasapi.GetPropertyInfo(kPropertyExclusiveMode, &wrong), kNoDevicePropertyInfoValuesError);
    EXPECT_TRUE(wrong.available) << "the flags stay set";

    ASSERT_EQ(wasapi.SetExclusiveMode(true), kNoError);
    Pump();
    EXPECT_EQ(wasapi.GetPropertyInfo(kPropertySampleRate, &rate), kNoError);
    EXPECT_TRUE(rate.mutable_) << "exclusive mode";
    // The rate can be changed only when both conditions hold. Shared mode gave false, exclusive
    // mode true, and exclusive mode with the document's rate gives false again.
    GetUserData()->SetBool(kUserData_UseDocumentSamplerate, true);
    EXPECT_EQ(wasapi.GetPropertyInfo(kPropertySampleRate, &rate), kNoError);
    EXPECT_FALSE(rate.mutable_) << "the document's rate";
    // Put back because the user data lies outside the class and would otherwise affect later
    // queries.
    GetUserData()->SetBool(kUserData_UseDocumentSamplerate, false);

    // A latency no u32 of milliseconds holds is not answered.
    for (const double bad : {-5.0, std::nan(""), 1e300}) {
        // Written straight into the prefs, past SetLatency. The three values fail in different
        // ways: -5 is negative, 1e300 is above 4294967295, and NaN compares false with either
        // bound, so a plain "too small or too large" check would let it through.
        wasapi.GetWasapiPrefs().latency = bad;
        std::uint32_t ms = 7;
        EXPECT_EQ(wasapi.GetLatency(&ms), kParameterOutOfRange) << bad;
        EXPECT_EQ(ms, 7u);
    }
}

// Probing and opening are separate matters: the cards list the probed rates in exclusive mode
// although Wine then refuses to open the device.
TEST_F(WasapiClassOnWine, ExclusiveModeListsTheProbedRatesAndDevicesOpenFromTheList)
{
    WasapiAudioDeviceClass& wasapi = Class();
    ASSERT_EQ(wasapi.SetExclusiveMode(true), kNoError);
    Pump();
    for (const char16_t* uid : {u"OUT: DEFAULT", u"OUT: SPEAKERS", u"IN: HEADSET"}) {
        EXPECT_EQ(wasapi.GetAvailableSampleRates(uid), kAllProbeRates) << Narrow(uid);
        DeviceInfo info;
        ASSERT_TRUE(wasapi.GetDeviceInfo(uid, info));
        EXPECT_EQ(info.availableSampleRates, kAllProbeRates) << Narrow(uid);
    }
    // Wine refuses exclusive event mode: the device does not open.
    EXPECT_EQ(SelectDevice(kWasapiClassIdentifier, u"OUT: DEFAULT"), kDeviceFailedToOpen);
    // Back to shared mode before the next selection, which would otherwise fail to open in the
    // same way.
    ASSERT_EQ(wasapi.SetExclusiveMode(false), kNoError);
    Pump();
    EXPECT_EQ(wasapi.GetAvailableSampleRates(u"OUT: DEFAULT"), std::vector<float>{48000.0f});
    ASSERT_EQ(SelectDevice(kWasapiClassIdentifier, u"out: speakers"), kNoError) << "any case";
    // A raw pointer into the current device: valid until another one is selected, so it is not
    // used after SelectNull.
    const auto* device = dynamic_cast<WasapiAudioDevice*>(Current().get());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->IsShared());
    EXPECT_EQ(device->GetDeviceLatency(), 120.0);
    // The device reports the card's listed UID, not the lower-case spelling it was selected by.
    EXPECT_EQ(device->GetDeviceUID(false), u"OUT: SPEAKERS");
    SelectNull();
}

TEST_F(WasapiClassOnWine, LatencyAndExclusiveModeChangesSendTheirTwoBrackets)
{
    WasapiAudioDeviceClass& wasapi = Class();
    // The latency messages carry the current device's UID, so a card has to be open first. The
    // pump and the Clear below remove the messages of this selection.
    ASSERT_EQ(SelectDevice(kWasapiClassIdentifier, u"OUT: SPEAKERS"), kNoError);
    Pump();
    struct Message {
        MessageWhat what;
        MessageType type;
        int value;
        std::string name;
        // Lets EXPECT_EQ compare whole vectors, so a missing, extra or misplaced message fails the
        // test.
        bool operator==(const Message& o) const
        {
            return what == o.what && type == o.type && value == o.value && name == o.name;
        }
    };
    const auto messages = [&] {
        std::vector<Message> out;
        for (const HostMessage& m : recorder.messages) {
            // The text is checked here because Message does not keep it.
            EXPECT_TRUE(m.text.empty());
            out.push_back({m.what, m.type, m.value, Narrow(m.name)});
        }
        return out;
    };
    // The latency bracket lies inside the group bracket. For 250: group begin, latency begin,
    // latency change with 250, group change, latency end, group end. The ends carry 1, and the
    // group's messages name the device "INVALID".
    const auto expected = [](int value) {
        const std::string u = "OUT: SPEAKERS";
        return std::vector<Message>{{MessageWhat::kBegin, MessageType::kGroupChange, 0, "INVALID"},
                                    {MessageWhat::kBegin, MessageType::kDeviceClassLatencyChanged, 0, u},
                                    {MessageWhat::kChange, MessageType::kDeviceClassLatencyChanged, value, u},
                                    {MessageWhat::kChange, MessageType::kGroupChange, 0, "INVALID"},
                                    {MessageWhat::kEnd, MessageType::kDeviceClassLatencyChanged, 1, u},
                                    {MessageWhat::kEnd, MessageType::kGroupChange, 1, "INVALID"}};
    };
    recorder.Clear();
    ASSERT_EQ(wasapi.SetLatency(250), kNoError);
    Pump();
    EXPECT_EQ(messages(), expected(250));
    EXPECT_EQ(wasapi.GetWasapiPrefs().latency, 250.0);
    // The group end reopened the device with the new latency.
    const auto* device = dynamic_cast<WasapiAudioDevice*>(Current().get());
    // The device is fetched again after the pump, since the group end reopened it and an earlier
    // pointer might be stale.
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetDeviceLatency(), 250.0);

    recorder.Clear();
    // The mode is already off, yet the same messages are sent. They carry the latency type, with
    // the 250 set above as the value, and not the mode.
    ASSERT_EQ(wasapi.SetExclusiveMode(false), kNoError);
    Pump();
    EXPECT_EQ(messages(), expected(250)) << "the latency inside";
    // Starts as true so that the false below must have been written by the call.
    bool exclusive = true;
    EXPECT_EQ(wasapi.GetExclusiveMode(&exclusive), kNoError);
    EXPECT_FALSE(exclusive);
    SelectNull();
}

TEST_F(WasapiClassOnWine, ACardFromTheListPlaysTheHostBitExactIntoTheRecorder)
{
    const std::string file = RecordingFile("ZAD_RECORD_FILE");
    ASSERT_FALSE(file.empty()) << "ZAD_RECORD_FILE is not set (run through scripts/wine-run)";
    ASSERT_EQ(SelectDevice(kWasapiClassIdentifier, u"out: recorder"), kNoError);
    const AudioDevicePtr device = Current();
    ASSERT_TRUE(dynamic_cast<WasapiAudioDevice*>(device.get()));
    // 20480 frames, so the ramp below ends at 20480/65536 = 0.3125 and stays clear of full scale.
    constexpr std::size_t kFrames = 512 * 40;
    std::vector<std::vector<float>> source(2, std::vector<float>(kFrames));
    std::vector<std::uint8_t> played;
    for (std::size_t k = 0; k < kFrames; ++k)
        for (std::size_t c = 0; c < 2; ++c) {
            // Multiples of 2 to the power of -16, which a float holds exactly, so the file can be
            // compared byte for byte. The second channel is the first one negated, which would
            // expose swapped channels.
            source[c][k] = (c ? -1.0f : 1.0f) * float(k + 1) * 0x1p-16f;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&source[c][k]);
            // Builds the expected file contents, left then right, 8 bytes a frame: 20480 frames
            // give 163840 bytes.
            played.insert(played.end(), bytes, bytes + 4);
        }
    {
        // Passes 0 where the two-direction card test passes 2: this card has no inputs.
        HostPlayer host(device, source, 0, kFillAhead);
        host.end = kFrames;
        ASSERT_TRUE(WaitFor([&] { return host.Written() == kFrames; })) << host.Written();
        const std::size_t calls = host.CallCount();
        // Silence pushes the last frames out of the endpoint's buffer before the close.
        ASSERT_TRUE(WaitFor([&] { return host.CallCount() >= calls + 40; }));
    }
    // The order matters: the host is gone with its block, this closes the device, and only then is
    // the recorder's file read.
    SelectNull();
    EXPECT_TRUE(RecordedAsPlayed(ReadFileBytes(file), played, 8));
}

TEST_F(WasapiClassOnWine, SettingsTextHoldsTheClassAndReadsItBack)
{
    namespace ser = zuncore::serialization;
    WasapiAudioDeviceClass& wasapi = Class();
    SelectNull();
    const ser::Variant json = ser::JSONParse(GetIOSettings());
    const ser::Variant classes = ser::GetVariantInObject(json, "qob.io.audio.classes");
    // Stays a non-object if no entry has the class's ID, which the ASSERT after the loop turns
    // into a failure showing the whole settings text.
    ser::Variant mine;
    for (std::size_t i = 0; i < classes.Size(); ++i)
        if (ser::GetVariantInObject(classes.At(i), "qob.io.audio.class.id").GetUInt32() == kWasapiClassIdentifier)
            mine = classes.At(i);
    ASSERT_TRUE(mine.IsObject()) << Narrow(GetIOSettings());
    EXPECT_EQ(Narrow(ser::GetVariantInObject(mine, kWasapiPrefsOutputDeviceUID).GetString()), "OUT: DEFAULT");
    EXPECT_EQ(ser::GetVariantInObject(mine, kWasapiPrefsSampleRate).GetDouble(), 48000.0) << "the default's rate";
    EXPECT_EQ(ser::GetVariantInObject(mine, kWasapiPrefsLatency).GetDouble(), 120.0);
    EXPECT_FALSE(ser::GetVariantInObject(mine, kWasapiPrefsUseExclusiveMode).GetBool());
    EXPECT_FALSE(ser::GetVariantInObject(mine, "qob.io.audio.class.default").GetBool());

    // Empty strings take the defaults; zeros their replacements.
    EXPECT_TRUE(wasapi.ReadPrefs(ser::JSONParse(std::string_view(
        "{\"qob.io.audio.wasapi.inputdeviceuid\":\"\",\"qob.io.audio.wasapi.outputdevicename\":\"\","
        "\"qob.io.audio.wasapi.samplerate\":0,\"qob.io.audio.wasapi.latency\":0}"))));
    // The empty UID and name were replaced by the default device's. The zero rate below becomes
    // 44100, not that device's 48000, and the zero latency 120.
    EXPECT_EQ(wasapi.GetWasapiPrefs().inputDeviceUID, u"OUT: DEFAULT");
    EXPECT_EQ(wasapi.GetWasapiPrefs().outputDeviceName, u"Out: default");
    EXPECT_EQ(wasapi.GetWasapiPrefs().sampleRate, 44100.0f);
    EXPECT_EQ(wasapi.GetWasapiPrefs().latency, 120.0);
    // Key and value alternate, and values count by position: the later keys are just "k", yet the
    // third value "c" lands in outputDeviceUID. "soon" is no number, and the latency stays at 120.
    EXPECT_FALSE(wasapi.ReadPrefsFromString(
        u"qob.io.audio.wasapi.inputdeviceuid;a;k;b;k;c;k;d;k;0;k;48000;k;soon;k;0"))
        << "false even after a complete read";
    EXPECT_EQ(wasapi.GetWasapiPrefs().latency, 120.0);
    EXPECT_EQ(wasapi.GetWasapiPrefs().outputDeviceUID, u"c");

    // A device by a settings text, its UID in another case.
    const std::string select = "{\"qob.io.audio.classes\":[{\"qob.io.audio.class.id\":2002875248,"
                               "\"qob.io.audio.class.default\":true,\"qob.io.audio.wasapi.inputdeviceuid\":\"out: recorder\","
                               "\"qob.io.audio.wasapi.outputdeviceuid\":\"out: recorder\","
                               "\"qob.io.audio.wasapi.latency\":200}],\"qob.io.audio.outputonly\":false}";
    // The number in the text is the class's identifier, by which its entry is recognised; the two
    // must stay equal.
    EXPECT_EQ(SetIOSettings(kWasapiClassIdentifier, zuncore::utility::UTF8to16(select)), kNoError);
    Pump();
    // Upper-cased before comparing, so the check does not depend on which spelling of the UID the
    // current device reports.
    EXPECT_EQ(zuncore::utility::UpperCase(CurrentUID()), u"OUT: RECORDER") << "the card was found";
    EXPECT_EQ(wasapi.GetWasapiPrefs().latency, 200.0);

    // A wrong-typed member or a latency that does not fit: the class is skipped or keeps its latency.
    struct Case {
        // Spliced into the JSON as it stands, so it must be a complete key and value without a
        // comma.
        const char* member;
        ErrorCode answerWithNull; // the null device current
        bool read;                // the other members were read
    };
    // A wrong type rejects the entry as a whole, so even its valid input UID is not taken. A
    // latency of the right type but out of range costs only itself: "NEW" is read and 130 is kept.
    for (const Case& c : {Case{"\"qob.io.audio.wasapi.latency\":\"200\"", kSettingsChanged, false},
                          Case{"\"qob.io.audio.wasapi.masterdevice\":3", kSettingsChanged, false},
                          Case{"\"qob.io.audio.wasapi.latency\":-1e300", kNoError, true}}) {
        // Each round starts from the null device, on which the expected answers depend, and from
        // prefs that neither the defaults nor the settings text would produce.
        SelectNull();
        wasapi.GetWasapiPrefs().latency = 130.0;
        wasapi.GetWasapiPrefs().inputDeviceUID = u"KEPT";
        const std::string settings = std::string("{\"qob.io.audio.classes\":[{\"qob.io.audio.class.id\":2002875248,"
                                                 "\"qob.io.audio.class.default\":true,"
                                                 "\"qob.io.audio.wasapi.inputdeviceuid\":\"NEW\",") +
                                     c.member + "}],\"qob.io.audio.outputonly\":false}";
        const ErrorCode answer = SetIOSettings(kWasapiClassIdentifier, zuncore::utility::UTF8to16(settings));
        Pump();
        if (!c.read) {
            EXPECT_EQ(answer, c.answerWithNull) << settings;
        }
        EXPECT_EQ(wasapi.GetWasapiPrefs().latency, 130.0) << settings;
        EXPECT_EQ(Narrow(wasapi.GetWasapiPrefs().inputDeviceUID), c.read ? "NEW" : "KEPT") << settings;
    }
    // NaN cannot stand in JSON text; it reaches the reader only as a value.
    ser::Variant object = ser::Variant::MakeObject();
    ser::AddToObject(object, kWasapiPrefsInputDeviceUID, ser::Variant(u"X"));
    ser::AddToObject(object, kWasapiPrefsLatency, ser::Variant(std::numeric_limits<double>::quiet_NaN()));
    // The read succeeds although the NaN is passed over; 130 is still the value set in the last
    // round above.
    EXPECT_TRUE(wasapi.ReadPrefs(object));
    EXPECT_EQ(wasapi.GetWasapiPrefs().latency, 130.0);
    SelectNull();
}

// A plain TEST, because the fixture would switch the class on and would start the library before
// the trace could be enabled. The steps at the end do the cleaning up a fixture otherwise does.
TEST(WasapiClassSwitchedOff, IsBuiltOnceAndDestroyedYetTracesItsRebuild)
{
    // Trace and capture must both be running before InitializeLibrary, since the one rebuild
    // looked for happens inside it.
    zuncore::debug::EnableTrace("Wasapi initialization", 5);
    zuncore::debug::TraceCapture capture;
    InitializeLibrary();
    std::vector<unsigned> classes;
    GetDeviceClassList(classes);
    EXPECT_EQ(std::count(classes.begin(), classes.end(), kWasapiClassIdentifier), 0);
    EXPECT_EQ(CountTimeLines(capture), 1u);
    Shutdown();
    // Runs what is still queued after the shutdown, so that it does not reach the next test.
    zuncore::threads::EventLoop::RunUntilIdle();
    // Puts back an empty configuration, so the next library start does not inherit this one's.
    zuncore::config::lazyloader::SetInitializeConfig({});
    zuncore::debug::DisableTrace("Wasapi initialization");
}

TEST_F(WasapiClassOnWine, StackedMembersAreMarkedDeadWhenTheirCardGoesOrChanges)
{
    WasapiAudioDeviceClass& wasapi = Class();
    // Holds its own references, so the members can still be asked whether they live after the
    // stacked device has let go of them.
    struct Members {
        AudioDevicePtr input, output;
    };
    const auto select = [&] {
        EXPECT_EQ(SelectMultiDevice(kWasapiClassIdentifier, u"IN: HEADSET", u"OUT: SPEAKERS", false, u"", u""),
                  kNoError);
        Pump();
        const auto* stacked = dynamic_cast<MultiAudioDevice*>(Current().get());
        EXPECT_NE(stacked, nullptr);
        // If the cast fails the members are null, which alive() reports as dead: the test then
        // fails at its comparisons instead of crashing.
        return stacked ? Members{stacked->GetInputMember(), stacked->GetOutputMember()} : Members{};
    };
    const auto alive = [](const Members& m) {
        return std::make_pair(m.input && m.input->IsAlive(), m.output && m.output->IsAlive());
    };

    // The audio interface class names every card: only the output member goes.
    Members members = select();
    ASSERT_EQ(alive(members), std::make_pair(true, true));
    // By the matching rule this path fits the input card as well; that the input stays alive shows
    // that only the output member is considered.
    wasapi.MarkOutputMemberDeadIfMatching(u"\\\\?\\root#media#0000#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}\\wave");
    EXPECT_EQ(alive(members), std::make_pair(true, false));
    // Names the input's own card, a direct match, and still leaves the input member alone.
    wasapi.MarkOutputMemberDeadIfMatching(u"In: headset");
    EXPECT_TRUE(members.input->IsAlive()) << "the input member is never marked here";

    // The output's card gains an endpoint: the rebuild marks the output member.
    members = select();
    {
        // Replaces Wine's endpoints for this block only, while the stacked device selected before
        // it stays current.
        zadtest::win::FakeEndpointsScope fakes;
        auto speakers = zadtest::win::MakeFakeEndpoint("Out: speakers", eRender, 1);
        speakers.interfaceName = L"Out: speakers";
        auto second = zadtest::win::MakeFakeEndpoint("Out: speakers 2", eRender, 2);
        // The same interface name puts this endpoint on the speakers' card, so three endpoints
        // make two cards. That card keeps its UID, so it is the change, not an absence, that marks
        // the output member.
        second.interfaceName = L"Out: speakers";
        auto headset = zadtest::win::MakeFakeEndpoint("In: headset", eCapture, 3);
        headset.interfaceName = L"In: headset";
        zadtest::win::FakeWasapi().endpoints = {speakers, second, headset};
        // Rebuilds at once and compares with the members in use; the headset's card is unchanged
        // and its member lives on.
        wasapi.HandleDeviceListChange();
        EXPECT_EQ(wasapi.GetCards().size(), 2u);
        EXPECT_EQ(alive(members), std::make_pair(true, false));
    }

    // The input's card is gone: the list query marks the input member and reports a list change.
    wasapi.SetDeviceListDirty();
    DeviceInfoMap map;
    // The fakes are gone but the list still describes them, so it is marked dirty and queried to
    // bring Wine's cards back before the next selection.
    wasapi.GetDeviceInfoMap(map, kAnyDevice); // the Wine list again
    members = select();
    // Drops the messages of the selection, so those read at the end come from the lost card.
    recorder.Clear();
    {
        zadtest::win::FakeEndpointsScope fakes;
        auto speakers = zadtest::win::MakeFakeEndpoint("Out: speakers", eRender, 1);
        speakers.interfaceName = L"Out: speakers";
        zadtest::win::FakeWasapi().endpoints = {speakers};
        wasapi.SetDeviceListDirty();
        // The map still holds Wine's cards from the query above; without this the size check could
        // not tell old entries from new.
        map.clear();
        wasapi.GetDeviceInfoMap(map, kAnyDevice);
        EXPECT_EQ(map.size(), 1u);
        // The mirror of the case before: the headset's card is missing, so the input member is
        // marked, while the speakers' card stays and its member with it.
        EXPECT_EQ(alive(members), std::make_pair(false, true));
        EXPECT_TRUE(wasapi.IsDeviceListDirty()) << "built again at the next query";
    }
    Pump();
    const auto changes = recorder.OfType(MessageType::kDeviceListChanged);
    ASSERT_FALSE(changes.empty());
    // The change is announced as a bracket, so its first message is the begin.
    EXPECT_EQ(changes.front().what, MessageWhat::kBegin);
    SelectNull();
}
