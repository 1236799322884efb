// The ASIO class over the registered test drivers: its identity, the list with placeholders and
// the records the devices update, the first or last of equal UIDs, the property answers, the
// control panel, and the preferences in JSON and in the older ";"-separated string.
#include "asio/asiofixture.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/proplist/proplist.h>
#include <zuncore/serialization/json.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zunaudiodevice::asio;
using namespace zadtest::asio;
using zuncore::serialization::Variant;

namespace {

using AsioClass = AsioFixture;

// The first 31 characters of both long registrations. They differ only after that point, so the
// two records share this name and can be told apart just by UID or index.
const zuncore::UTF16String kLongName = u"Test ASIO name longer than 31 b";

// Changes the case of a UID, so that the tests can tell the queries that ignore case from those
// that need an exact match.
zuncore::UTF16String Lower(const zuncore::UTF16String& text)
{
    zuncore::UTF16String out = text;
    for (auto& c : out)
        c = zuncore::utility::ToLowerChar(c);
    return out;
}

// Checks the values a record holds until its driver has been opened: two channels each way, 44100
// as the one rate, and a single block size of 0.
void ExpectPlaceholder(const DeviceInfo& info)
{
    EXPECT_EQ(info.numberOfInputChannels, 2u);
    EXPECT_EQ(info.numberOfOutputChannels, 2u);
    EXPECT_EQ(info.sampleRate, 44100.0f);
    EXPECT_EQ(info.availableSampleRates, std::vector<float>{44100.0f});
    EXPECT_EQ(info.availableIOBlockSizes, std::vector<std::uint32_t>{0});
    EXPECT_TRUE(info.clockSourceIndices.empty());
}

TEST_F(AsioClass, IsTheClassASIONeverTheDefaultWithAControlPanel)
{
    // Compared as a bare number, so this check does not follow along if kAsioID is changed.
    EXPECT_EQ(asioClass->GetClassID(), 1634953583u);
    EXPECT_EQ(asioClass->GetClassName(), u"ASIO");
    EXPECT_FALSE(asioClass->IsDefault());
    EXPECT_TRUE(asioClass->HasControlPanel());
    std::vector<unsigned> ids;
    zunaudiodevice::GetDeviceClassList(ids);
    EXPECT_NE(std::find(ids.begin(), ids.end(), kAsioID), ids.end());
    EXPECT_EQ(zunaudiodevice::GetDeviceClassIdentifierByName(u"ASIO"), kAsioID);
}

TEST_F(AsioClass, ListsEveryDriverUnderItsClassIdentifierOrNameWithPlaceholders)
{
    const auto infos = asioClass->GetDeviceInfos();
    // In registry order, with the class ID as the UID. "Odd Driver" has no class ID and is listed
    // under its name instead. The two cut names at the end are equal, but the first belongs to B
    // and the second to A.
    const std::vector<std::pair<zuncore::UTF16String, zuncore::UTF16String>> expected = {
        {kUidOdd, u"Odd Driver"}, {kUidA, u"Test ASIO A"}, {kUidA, u"Test ASIO A copy"},
        {kUidB, u"Test ASIO B"},  {kUidB, kLongName},      {kUidA, kLongName},
    };
    ASSERT_EQ(infos.size(), expected.size());
    int index = 0;
    for (const auto& [driverIndex, info] : infos) {
        SCOPED_TRACE(driverIndex);
        // The keys run from 0 to 5 without gaps in list order, and each record repeats its own key
        // in driverIndex.
        EXPECT_EQ(driverIndex, index);
        EXPECT_EQ(info.driverIndex, static_cast<std::uint32_t>(index));
        EXPECT_EQ(info.deviceUID, expected[index].first);
        EXPECT_EQ(info.name, expected[index].second);
        void* reference = info.driverInfo.systemReference; // a packed field: copied before use
        EXPECT_EQ(reference, SystemReference());
        ExpectPlaceholder(info);
        ++index;
    }

    // The map has one entry per UID: the last record of it.
    DeviceInfoMap map;
    asioClass->GetDeviceInfoMap(map, kAnyDevice);
    // Six records share three UIDs: index 0 is the odd driver, 1, 2 and 5 are A, 3 and 4 are B.
    // A's entry therefore comes from index 5 and carries the cut long name.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(kUidA).name, kLongName);
    EXPECT_EQ(map.at(kUidOdd).name, u"Odd Driver");
    // Placeholders claim two inputs and two outputs, so they pass both filters here, and for the
    // same reason none of them counts as input only below.
    for (InputOutputType filter : {kHasInputsDevice, kHasOutputsDevice}) {
        DeviceInfoMap filtered;
        asioClass->GetDeviceInfoMap(filtered, filter);
        EXPECT_EQ(filtered.size(), 3u);
    }
    DeviceInfoMap none;
    asioClass->GetDeviceInfoMap(none, kInputOnlyDevice);
    EXPECT_TRUE(none.empty());

    // With nothing selected, the default and the preferred device are both the first record, for
    // input and output alike.
    EXPECT_EQ(asioClass->GetDefaultDeviceUID(false), kUidOdd);
    EXPECT_EQ(asioClass->GetDefaultDeviceName(true), u"Odd Driver");
    EXPECT_EQ(asioClass->GetPreferredDeviceUID(true), kUidOdd) << "the stored output device, for both";
    EXPECT_EQ(asioClass->GetPreferredDeviceName(false), u"Odd Driver");
}

TEST_F(AsioClass, EqualUIDsTheQueriesTakeTheFirstOrTheLastAndOnlyExactOnesAreFoundByRate)
{
    DeviceInfo info;
    ASSERT_TRUE(asioClass->GetDeviceInfo(Lower(kUidA), info)) << "any case";
    EXPECT_EQ(info.name, u"Test ASIO A") << "the first";
    ASSERT_TRUE(asioClass->GetDeviceInfo(u"odd driver", info));
    // Ignoring case does not extend to partial names: a mere beginning of the UID finds nothing.
    EXPECT_FALSE(asioClass->GetDeviceInfo(u"ODD", info));

    // Changes index 1, the first of A's three records. The exact-match queries below read the last
    // one, index 5, and so still see 44100.
    asioClass->SetDeviceDefaults(Lower(kUidA), 48000.0f, 1024); // the first record
    float rate = 0.0f;
    EXPECT_EQ(asioClass->GetDefaultSampleRate(kUidA, &rate), kNoError);
    EXPECT_EQ(rate, 44100.0f) << "the last record";
    EXPECT_EQ(asioClass->GetAvailableSampleRates(kUidA), std::vector<float>{44100.0f});
    // A value no record has, so the check after the failed call can show that the output was left
    // untouched.
    rate = 1.0f;
    EXPECT_EQ(asioClass->GetDefaultSampleRate(Lower(kUidA), &rate), kDeviceFeatureNotSupported) << "exact only";
    EXPECT_EQ(rate, 1.0f);
    // An unknown UID gets the standard rates rather than an empty list.
    EXPECT_EQ(asioClass->GetAvailableSampleRates(u"NONE"), GetStandardSampleRates());
    // The block size given to SetDeviceDefaults replaced the placeholder's 0 as the only entry of
    // the first record.
    EXPECT_EQ(asioClass->GetDeviceInfos().at(kAIndex).availableIOBlockSizes, std::vector<std::uint32_t>{1024});

    AudioDevicePtr device;
    AudioDeviceClass::CreateDeviceData data;
    data.deviceUID = Lower(kUidA);
    asioClass->CreateDeviceInstance(device, data);
    ASSERT_TRUE(device);
    // Creation ignores case like GetDeviceInfo but picks the opposite end: index 5 instead of
    // index 1. The UID the device reports is the registered spelling, not the lower-case one that
    // was asked for.
    EXPECT_EQ(device->GetDeviceName(false), kLongName) << "the last";
    EXPECT_EQ(device->GetDeviceUID(false), kUidA);
    EXPECT_EQ(device->GetClassID(), kAsioID);
    // Its cut name is also the first long registration's, which is B's: it opens A's driver.
    ASSERT_EQ(device->Open(), kNoError);
    // Exactly one init call is expected, so opening must not first try the other driver with the
    // same cut name. Class index 0 is A, while a search by name alone would reach B's registration
    // first.
    ASSERT_EQ(Log(kZadInit).size(), 1u);
    EXPECT_EQ(Log(kZadInit)[0].classIndex, 0) << "the driver of the record's own registration";
    EXPECT_EQ(device->Close(), kNoError);
    // The pointer still holds the device made above, so the call has to clear it as well as create
    // nothing.
    data.deviceUID = kNoDeviceUID;
    asioClass->CreateDeviceInstance(device, data);
    EXPECT_FALSE(device) << "no \"No Input\" device";
}

TEST_F(AsioClass, AnOpenedDeviceUpdatesTheFirstRecordOfItsUID)
{
    // The driver is configured before SelectAsio, because the record takes over what the driver
    // reports when the device is opened. Clock 0 keeps its own name, and only clock 1 is renamed.
    ConfigureDriverNow([](ZadAsioConfig& c) {
        c.inputs = 4;
        c.clockCount = 2;
        std::strncpy(c.clockNames[1], "Word Clock", 31);
    });
    ASSERT_EQ(SelectAsio(kUidB), kNoError);
    DeviceInfo info;
    ASSERT_TRUE(asioClass->GetDeviceInfo(kUidB, info));
    EXPECT_EQ(info.numberOfInputChannels, 4u);
    EXPECT_EQ(info.availableSampleRates, (std::vector<float>{44100, 48000}));
    EXPECT_EQ(info.availableIOBlockSizes, (std::vector<std::uint32_t>{64, 128, 256, 512, 1024, 2048}));
    EXPECT_EQ(info.clockSourceIndices, (std::vector<int>{0, 1}));
    EXPECT_EQ(info.clockSourceNames, (std::vector<zuncore::UTF16String>{u"Internal", u"Word Clock"}));
    const auto infos = asioClass->GetDeviceInfos();
    // B is listed at index 3 and again as the first long name at index 4. Just index 3 is updated,
    // and the other record with the same UID keeps its placeholder values.
    EXPECT_EQ(infos.at(kBIndex).numberOfInputChannels, 4u);
    ExpectPlaceholder(infos.at(kLongFirstIndex));

    // A rate change on the open device has to reach the same first record, not just the device
    // itself; both are checked after Pump.
    EXPECT_EQ(zunaudiodevice::SetSampleRate(48000.0f), kNoError);
    Pump();
    EXPECT_EQ(asioClass->GetDeviceInfos().at(kBIndex).sampleRate, 48000.0f);
    EXPECT_EQ(zunaudiodevice::GetCurrentDevice()->GetSampleRate(), 48000.0f);
}

TEST_F(AsioClass, PropertyAnswers)
{
    AudioDevicePropertyInfoValues<float> rate;
    EXPECT_EQ(asioClass->GetPropertyInfo(kPropertySampleRate, &rate), kNoError);
    EXPECT_TRUE(rate.shared && rate.available && rate.mutable_ && rate.hasDefaultValue);
    EXPECT_EQ(rate.defaultValue, 44100.0f);
    // Only mutable_ is expected to depend on this setting. A fresh values object is used next, so
    // nothing is carried over from the first answer.
    zunaudiodevice::GetUserData()->SetBool(kUserData_UseDocumentSamplerate, true);
    AudioDevicePropertyInfoValues<float> following;
    EXPECT_EQ(asioClass->GetPropertyInfo(kPropertySampleRate, &following), kNoError);
    EXPECT_FALSE(following.mutable_) << "the document's rate decides";

    AudioDevicePropertyInfoValues<int> block;
    EXPECT_EQ(asioClass->GetPropertyInfo(kPropertyIOBlockSize, &block), kNoError);
    EXPECT_FALSE(block.shared);
    EXPECT_TRUE(block.available && block.mutable_ && block.hasDefaultValue);
    EXPECT_EQ(block.defaultValue, 512);

    for (AudioDeviceProperty id : {kPropertyLatencyInMilliseconds, kPropertyExclusiveMode}) {
        AudioDevicePropertyInfoValues<int> values;
        // The flags start out true so that the check below proves the call cleared them, rather
        // than finding them false from construction.
        values.shared = values.available = values.mutable_ = true;
        EXPECT_EQ(asioClass->GetPropertyInfo(id, &values), kNoDevicePropertyInfoValuesError);
        EXPECT_FALSE(values.shared || values.available || values.mutable_);
    }
    // The sample rate is a float property. Asked for with int, the call fails and gives no default
    // value, yet it still fills in the flags.
    AudioDevicePropertyInfoValues<int> wrongType;
    EXPECT_EQ(asioClass->GetPropertyInfo(kPropertySampleRate, &wrongType), kNoDevicePropertyInfoValuesError);
    EXPECT_TRUE(wrongType.shared && wrongType.available) << "the flags are set";
    EXPECT_FALSE(wrongType.hasDefaultValue);
    // An identifier the class does not know gives a different error from the known but unsupported
    // properties above.
    AudioDevicePropertyInfoValues<int> other;
    EXPECT_EQ(asioClass->GetPropertyInfo(AudioDeviceProperty(7), &other), kParameterOutOfRange);

    zuncore::proplist::PropList defaults;
    asioClass->GetPropertyDefaults(defaults);
    std::int32_t stored = 0;
    // The same 512 that GetPropertyInfo gives as the default block size, so the two answers must
    // be kept in step.
    ASSERT_TRUE(defaults.GetInt32(kKeyPropertiesDefaultsKey_IOBlockSize, stored));
    EXPECT_EQ(stored, 512);
}

// Whether the class lists anything, by the debug flags and the driver list.
TEST_F(AsioClass, FlagsAndAnEmptyDriverListListNothingAndTheListIsBuiltAgainAtEachUse)
{
    struct Case {
        const char* what;
        const char* asioEnabled;  // null: no entry
        const char* forceNoDevices;
        bool emptyList;
        std::size_t listed;
    };
    // A case lists either all six registrations or none. The enabling entry counts only when it is
    // missing or exactly "true" in lower case, and forcing no devices wins although the class is
    // enabled.
    const std::vector<Case> cases = {
        {"enabled by default", nullptr, nullptr, false, 6},
        {"\"true\"", "true", nullptr, false, 6},
        {"\"TRUE\" is not true", "TRUE", nullptr, false, 0},
        {"\"false\"", "false", nullptr, false, 0},
        {"no devices forced", nullptr, "true", false, 0},
        {"no drivers", nullptr, nullptr, true, 0},
    };
    auto& database = zuncore::debug::DebugDatabase::Instance();
    // Kept because the last case installs a factory of its own; it is put back after each case so
    // that later tests get the usual list.
    const AsioDriverListFactory factory = GetAsioDriverListFactory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the entries of the case before, so that a null in the table really means there is
        // no entry.
        database.Clear();
        if (c.asioEnabled)
            database.SetEntry("AudioAsioEnabled", c.asioEnabled);
        if (c.forceNoDevices)
            database.SetEntry("AudioForceNoDevices", c.forceNoDevices);
        if (c.emptyList)
            SetAsioDriverListFactory([] { return boost::shared_ptr<AsioDrivers>(MakeDriverListOf({}).release()); });
        {
            // A class of its own; the library's list is installed again when it goes.
            const ScopedAsioDriverList restore(GetAsioDriverList());
            // Declared after restore and therefore released before it: the class is gone by the
            // time the library's list is installed again.
            const boost::intrusive_ptr<AsioAudioDeviceClass> own(new AsioAudioDeviceClass());
            EXPECT_EQ(own->GetDeviceInfos().size(), c.listed);
            DeviceInfo info;
            float rate = 0.0f;
            AudioDevicePtr device;
            AudioDeviceClass::CreateDeviceData data;
            data.deviceUID = kUidA;
            own->CreateDeviceInstance(device, data);
            EXPECT_EQ(!!device, c.listed > 0);
            EXPECT_EQ(own->GetDeviceInfo(kUidA, info), c.listed > 0);
            EXPECT_EQ(own->GetDefaultSampleRate(kUidA, &rate), c.listed > 0 ? kNoError : kDeviceFeatureNotSupported);
            EXPECT_EQ(own->GetDefaultDeviceUID(false).empty(), c.listed == 0);
            // Entered for "TRUE" and "false", the two cases where the entry itself emptied the
            // list. Once it reads "true", the same object must find A without being created anew.
            if (c.asioEnabled && c.listed == 0) {
                database.SetEntry("AudioAsioEnabled", "true");
                EXPECT_TRUE(own->GetDeviceInfo(kUidA, info)) << "the empty list is built at the next use";
            }
            device.reset();
        }
        SetAsioDriverListFactory(factory);
    }
}

TEST_F(AsioClass, TheControlPanelIsTheCurrentDriversAndNothingWithoutOne)
{
    // No device is selected yet, so the call must return without reaching a driver, and the count
    // stays 0.
    asioClass->OpenControlPanel();
    EXPECT_EQ(control->callCount(kZadControlPanel), 0);
    ASSERT_EQ(SelectAsio(kUidB), kNoError);
    asioClass->OpenControlPanel();
    EXPECT_EQ(control->callCount(kZadControlPanel), 1);
}

// --- preferences ---------------------------------------------------------------------------------------

std::string Json(const Variant& v)
{
    const auto text = zuncore::serialization::GetJSONUTF8String(v);
    return std::string(text.data(), text.size());
}

// Takes any JSON text, not just objects: a test below passes an array to see it refused.
Variant Object(const std::string& json) { return zuncore::serialization::JSONParse(json); }

TEST_F(AsioClass, WritesItsTenKeysFromTheListOrFromTheCurrentDevice)
{
    // No device is selected yet, so the values come from the first record: its UID and name, its
    // 44100 as rate and rate list, and 0 for both limits, like the placeholder's only size.
    const Variant listed = asioClass->WritePrefs();
    EXPECT_EQ(listed.Size(), 10u);
    EXPECT_EQ(GetVariantInObject(listed, "qob.io.audio.asio.inputdeviceuid").GetString(), kUidOdd);
    EXPECT_EQ(GetVariantInObject(listed, "qob.io.audio.asio.outputdevicename").GetString(), u"Odd Driver");
    EXPECT_FALSE(GetVariantInObject(listed, "qob.io.audio.asio.masterdevice").GetBool());
    EXPECT_EQ(GetVariantInObject(listed, "qob.io.audio.asio.samplerate").GetDouble(), 44100.0);
    EXPECT_EQ(GetVariantInObject(listed, "qob.io.audio.asio.ioblocksize").GetInt32(), 512);
    EXPECT_EQ(GetVariantInObject(listed, "qob.io.audio.asio.min.ioblocksize").GetInt32(), 0);
    EXPECT_EQ(GetVariantInObject(listed, "qob.io.audio.asio.max.ioblocksize").GetInt32(), 0);
    EXPECT_EQ(Json(GetVariantInObject(listed, "qob.io.audio.asio.srvalue")), "[44100.0]");

    ASSERT_EQ(SelectAsio(kUidB), kNoError);
    const Variant current = asioClass->WritePrefs();
    EXPECT_EQ(GetVariantInObject(current, "qob.io.audio.asio.outputdeviceuid").GetString(), kUidB);
    // B was selected by UID, and a device is created from the last record of its UID. That is
    // index 4, so the name is the cut long one and not "Test ASIO B".
    EXPECT_EQ(GetVariantInObject(current, "qob.io.audio.asio.inputdevicename").GetString(), kLongName);
    EXPECT_EQ(GetVariantInObject(current, "qob.io.audio.asio.ioblocksize").GetInt32(), 256);
    // The limits are the ends of the size list the driver reports, 64 to 2048, in place of the
    // zeros of the unopened record.
    EXPECT_EQ(GetVariantInObject(current, "qob.io.audio.asio.min.ioblocksize").GetInt32(), 64);
    EXPECT_EQ(GetVariantInObject(current, "qob.io.audio.asio.max.ioblocksize").GetInt32(), 2048);
    EXPECT_EQ(Json(GetVariantInObject(current, "qob.io.audio.asio.srvalue")), "[44100.0,48000.0]");

    // Read back: the same prefs, and the stored block size becomes the record's only size.
    auto& prefs = static_cast<AsioAudioDeviceClassPrefs&>(asioClass->GetPrefs());
    // A copy, because prefs refers to the class's own object. Blanking that object next makes sure
    // the values compared afterwards come from the JSON.
    const AsioAudioDeviceClassPrefs written = prefs;
    prefs = AsioAudioDeviceClassPrefs();
    EXPECT_TRUE(asioClass->ReadPrefs(current));
    EXPECT_EQ(prefs.outputDeviceUID, written.outputDeviceUID);
    EXPECT_EQ(prefs.inputDeviceName, written.inputDeviceName);
    EXPECT_EQ(prefs.defaultIOBlockSize, 256u);
    EXPECT_EQ(prefs.minimalIOBlockSize, 64u);
    EXPECT_EQ(prefs.maximalIOBlockSize, 2048u);
    EXPECT_EQ(prefs.sampleRateList, (std::vector<float>{44100, 48000}));
    EXPECT_EQ(prefs.GetDefaultIOBlockSize(), 256u);
    EXPECT_EQ(prefs.GetSampleRateList(), (std::vector<float>{44100, 48000}));
    EXPECT_EQ(asioClass->GetDeviceInfos().at(kBIndex).availableIOBlockSizes, std::vector<std::uint32_t>{256});
}

TEST_F(AsioClass, ReadsJSONOnlyWithItsFirstKeyAndKeepsLimitsWithinTheLibrarysOnes)
{
    auto& prefs = static_cast<AsioAudioDeviceClassPrefs&>(asioClass->GetPrefs());
    const AsioAudioDeviceClassPrefs before = prefs;
    // The input device UID is the key that marks the object as this class's. Without it the answer
    // is false and the stored preferences stay as they were, even though another known key is
    // present.
    EXPECT_FALSE(asioClass->ReadPrefs(Object("{\"qob.io.audio.asio.outputdeviceuid\":\"X\"}")));
    EXPECT_FALSE(asioClass->ReadPrefs(Object("[1]")));
    EXPECT_EQ(prefs.outputDeviceUID, before.outputDeviceUID);

    // An output device the list does not know reads as 44100 whatever was stored; empty texts are
    // the defaults.
    ASSERT_TRUE(asioClass->ReadPrefs(Object("{\"qob.io.audio.asio.inputdeviceuid\":\"\",\"qob.io.audio.asio."
                                            "outputdeviceuid\":\"GONE\",\"qob.io.audio.asio.samplerate\":96000,"
                                            "\"qob.io.audio.asio.masterdevice\":true}")));
    // The empty text was replaced by the default device, whereas the unknown but non-empty "GONE"
    // is kept as it is.
    EXPECT_EQ(prefs.inputDeviceUID, kUidOdd);
    EXPECT_EQ(prefs.outputDeviceUID, u"GONE");
    EXPECT_EQ(prefs.sampleRate, 44100.0f);
    EXPECT_TRUE(prefs.inputIsMaster);

    // The limits are taken or dropped as a pair. They must be in order and lie within 16 to 8192;
    // otherwise both fall back, so 8 and 2048 read as 16 and 8192, not as 16 and 2048. A minimum
    // of -1 is corrected in this way and does not throw.
    struct Limits {
        std::int32_t minimal, maximal;
        std::uint32_t readMinimal, readMaximal;
    };
    // The fixture's library limits are 16 and 8192.
    for (const Limits& l : std::vector<Limits>{{64, 2048, 64, 2048}, {16, 8192, 16, 8192}, {2048, 64, 16, 8192},
                                               {8, 2048, 16, 8192}, {64, 16384, 16, 8192}, {-1, 2048, 16, 8192}}) {
        SCOPED_TRACE(std::to_string(l.minimal) + " " + std::to_string(l.maximal));
        ASSERT_TRUE(asioClass->ReadPrefs(Object("{\"qob.io.audio.asio.inputdeviceuid\":\"A\","
                                                "\"qob.io.audio.asio.min.ioblocksize\":" +
                                                std::to_string(l.minimal) + ",\"qob.io.audio.asio.max.ioblocksize\":" +
                                                std::to_string(l.maximal) + "}")));
        EXPECT_EQ(prefs.minimalIOBlockSize, l.readMinimal);
        EXPECT_EQ(prefs.maximalIOBlockSize, l.readMaximal);
    }

    // A value of the wrong kind: refused whole, nothing changed.
    const AsioAudioDeviceClassPrefs kept = prefs;
    // In the first four texts the UID "Z" is valid and stands before the bad value. Finding the
    // old UID afterwards shows that nothing is stored until the whole object has been read. Unlike
    // a negative limit, a negative block size is refused.
    for (const char* bad : {"{\"qob.io.audio.asio.inputdeviceuid\":\"Z\",\"qob.io.audio.asio.ioblocksize\":\"256\"}",
                            "{\"qob.io.audio.asio.inputdeviceuid\":\"Z\",\"qob.io.audio.asio.ioblocksize\":-256}",
                            "{\"qob.io.audio.asio.inputdeviceuid\":\"Z\",\"qob.io.audio.asio.srvalue\":[44100,\"x\"]}",
                            "{\"qob.io.audio.asio.inputdeviceuid\":\"Z\",\"qob.io.audio.asio.srvalue\":44100}",
                            "{\"qob.io.audio.asio.inputdeviceuid\":7}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(asioClass->ReadPrefs(Object(bad)), std::runtime_error);
        EXPECT_EQ(prefs.inputDeviceUID, kept.inputDeviceUID);
        EXPECT_EQ(prefs.defaultIOBlockSize, kept.defaultIOBlockSize);
        EXPECT_EQ(prefs.sampleRateList, kept.sampleRateList);
    }
}

TEST_F(AsioClass, ReadsTheOlderStringAndAnswersFalse)
{
    auto& prefs = static_cast<AsioAudioDeviceClassPrefs&>(asioClass->GetPrefs());
    // Fields alternate between key and value. Only the first key is looked for by name, so the
    // leading "x" is skipped and the later keys can be any text; the values count by position.
    // "#@#" stands for ";" inside a value, so "A#@#1" reads as "A;1". The 2 near the end is the
    // number of rates that follow.
    EXPECT_FALSE(asioClass->ReadPrefsFromString(
        u"x;qob.io.audio.asio.inputdeviceuid;A#@#1;k;n;k;O;k;m;k;1;k;96000;k;256;k;64;k;2048;k;2;k;44100;k;48000"));
    EXPECT_EQ(prefs.inputDeviceUID, u"A;1");
    EXPECT_EQ(prefs.inputDeviceName, u"n");
    EXPECT_EQ(prefs.outputDeviceUID, u"O");
    EXPECT_EQ(prefs.outputDeviceName, u"m");
    EXPECT_TRUE(prefs.inputIsMaster);
    EXPECT_EQ(prefs.sampleRate, 96000.0f) << "an output device the list does not know keeps the stored rate";
    EXPECT_EQ(prefs.defaultIOBlockSize, 256u);
    EXPECT_EQ(prefs.minimalIOBlockSize, 64u);
    EXPECT_EQ(prefs.maximalIOBlockSize, 2048u);
    EXPECT_EQ(prefs.sampleRateList, (std::vector<float>{44100, 48000}));

    struct Case {
        const char16_t* text;
        float rate;
        std::uint32_t minimal, maximal;
        std::vector<float> rates;
    };
    // In the first text B is listed, so its 44100 replaces the stored 96000, and the limits 2048
    // and 64 are out of order and become 16 and 8192. In the second the rate "x" is no number and
    // reads as 44100, and a count of 5 yields the two rates present. The third shows that a huge
    // count must not be relied on for the length.
    const std::vector<Case> cases = {
        // A listed output device gives its own rate; the stored size becomes its only one.
        {u"qob.io.audio.asio.inputdeviceuid;I;k;i;k;5A51D0B1-0000-4000-8000-0000000000B1;k;o;k;0;k;96000;k;128;k;2048;"
         u"k;64;k;1;k;48000",
         44100.0f, 16, 8192, {48000}},
        // The count stops at the last value there is.
        {u"qob.io.audio.asio.inputdeviceuid;I;k;i;k;O;k;o;k;0;k;x;k;256;k;64;k;2048;k;5;k;44100;k;48000",
         44100.0f, 64, 2048, {44100, 48000}},
        {u"qob.io.audio.asio.inputdeviceuid;I;k;i;k;O;k;o;k;0;k;48000;k;256;k;64;k;2048;k;2147483647;k;32000",
         48000.0f, 64, 2048, {32000}},
        // Nothing after the common six: sizes 0, limits the library's, no rates.
        {u"qob.io.audio.asio.inputdeviceuid;I;k;i;k;O;k;o;k;0;k;22050", 22050.0f, 16, 8192, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zuncore::utility::UTF16to8(c.text).c_str());
        // The answer is false even when the string was read, so it says nothing about success; the
        // checks that follow look at the preferences themselves.
        EXPECT_FALSE(asioClass->ReadPrefsFromString(c.text));
        EXPECT_EQ(prefs.sampleRate, c.rate);
        EXPECT_EQ(prefs.minimalIOBlockSize, c.minimal);
        EXPECT_EQ(prefs.maximalIOBlockSize, c.maximal);
        EXPECT_EQ(prefs.sampleRateList, c.rates);
    }
    // Left by the first case, which names B as output with size 128. The later cases name the
    // unlisted "O" and so do not touch this record.
    EXPECT_EQ(asioClass->GetDeviceInfos().at(kBIndex).availableIOBlockSizes, std::vector<std::uint32_t>{128});

    // Without the first key nothing is read.
    const AsioAudioDeviceClassPrefs before = prefs;
    // A well-formed string with the key of another class. As false is also the answer to a string
    // that was read, the unchanged UID is what proves that this one was ignored.
    EXPECT_FALSE(asioClass->ReadPrefsFromString(u"qob.io.audio.mme.inputdeviceuid;X;k;Y"));
    EXPECT_EQ(prefs.inputDeviceUID, before.inputDeviceUID);
}

} // namespace
