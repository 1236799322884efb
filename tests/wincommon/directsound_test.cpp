// The DirectSound helper: Wine's DirectSound against the endpoint table, and fakes for what Wine
// does not answer (real wave device numbers, short records, failing class objects, rates).
#include "win/common/winsdk.h"

#include "support/endpointtable.h"
#include "support/wincomfakes.h"

#include "win/common/directsoundhelper.h"
#include "win/common/platform.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zunaudiodevice;
using zuncore::UTF16String;
using zadtest::win::FakeDirectSound;
using zadtest::win::FakeDirectSoundDevice;

namespace {

// UTF-8 text for comparing with the table's strings and for readable failure messages.
std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// --- Wine -------------------------------------------------------------------------------------------

class WineDirectSound : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The helper keeps the DirectSound it loaded, so one left from an earlier test has to go
        // before this test asks Wine.
        DirectSoundHelper::ReleaseInstance();
        table = zadtest::LoadEndpointTable();
        // A fatal failure in SetUp keeps the test body from running, so the tests can index the
        // table's rows without checking for a load error.
        ASSERT_TRUE(table.error.empty()) << table.error;
    }
    void TearDown() override { DirectSoundHelper::ReleaseInstance(); }
    zadtest::EndpointTable table;
};

TEST_F(WineDirectSound, ListsEveryEndpointOfTheFlowInOrderWithoutThePrimary)
{
    // Render and capture are separate lists, each compared with its own rows of the table.
    for (const bool input : {false, true}) {
        const auto& rows = table.Rows(input);
        // The list starts with an entry that belongs to no device. It must be gone afterwards,
        // since the helper replaces the caller's contents and returns the new size.
        std::vector<DirectSoundDeviceEntry> list = {{u"stale", u"", u"", 9}};
        ASSERT_EQ(DirectSoundHelper::Instance().GetDeviceList(input, list), static_cast<int>(rows.size()));
        ASSERT_EQ(list.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(Narrow(list[i].guidText), rows[i].guid) << "entry " << i;
            EXPECT_EQ(Narrow(list[i].description), rows[i].name) << "entry " << i;
            EXPECT_EQ(Narrow(list[i].interfacePath), "Interface") << "Wine's literal interface path";
            // Wine echoes the record: every device has the wave number the record went in with.
            EXPECT_EQ(list[i].waveDeviceNumber, 0u) << "entry " << i;
        }
        // A second listing is fresh, not appended, and the first list is the caller's to keep.
        std::vector<DirectSoundDeviceEntry> again;
        EXPECT_EQ(DirectSoundHelper::Instance().GetDeviceList(input, again), static_cast<int>(rows.size()));
        EXPECT_EQ(again.size(), rows.size());
        EXPECT_EQ(list.size(), rows.size());
    }
}

TEST_F(WineDirectSound, FindsByWaveNumberAndByGUID)
{
    DirectSoundHelper& helper = DirectSoundHelper::Instance();
    // Every record says wave number 0 under Wine: 0 finds the first entry, 1 none.
    UTF16String guid = u"untouched";
    // The same wave number names a different device in each flow, so the input flag decides which
    // list is searched.
    ASSERT_TRUE(helper.GetDeviceGUIDString(0, false, guid));
    EXPECT_EQ(Narrow(guid), table.render[0].guid);
    ASSERT_TRUE(helper.GetDeviceGUIDString(0, true, guid));
    EXPECT_EQ(Narrow(guid), table.capture[0].guid);
    // A failed lookup must leave the caller's string alone. The marker is set again because the
    // lookups above overwrote it.
    guid = u"untouched";
    EXPECT_FALSE(helper.GetDeviceGUIDString(1, false, guid));
    EXPECT_EQ(Narrow(guid), "untouched");

    for (const bool input : {false, true})
        for (const auto& row : table.Rows(input)) {
            UTF16String description = u"kept";
            // GUID text is accepted in braces here, although the list gives it without them. The
            // fake tests below pass the bare form.
            EXPECT_TRUE(helper.GetDeviceDescription(u"{" + row.Guid() + u"}", input, description));
            EXPECT_EQ(Narrow(description), row.name);
        }
    UTF16String description = u"kept";
    // True does not mean that a device was found. An unknown GUID, a GUID of the other flow and
    // text that is no GUID all answer true and leave the description as it was, so only the string
    // tells the caller.
    EXPECT_TRUE(helper.GetDeviceDescription(u"5A17E0FF-0000-4000-8000-0000000000FF", false, description));
    EXPECT_TRUE(helper.GetDeviceDescription(table.capture[1].Guid(), false, description)) << "the other flow";
    EXPECT_TRUE(helper.GetDeviceDescription(u"no guid", false, description));
    EXPECT_EQ(Narrow(description), "kept");
}

TEST_F(WineDirectSound, RateRangeOfRenderDevicesOnly)
{
    // 1 and 2 are values no device here reports, so they show whether the outputs were written.
    std::uint32_t minimum = 1, maximum = 2;
    ASSERT_TRUE(DirectSoundHelper::Instance().GetSampleRateRange(0, false, minimum, maximum));
    EXPECT_EQ(minimum, 100u);
    EXPECT_EQ(maximum, 200000u);
    // Set back once for both failing calls: neither a capture device nor an unknown wave number
    // may write the range.
    minimum = 1, maximum = 2;
    EXPECT_FALSE(DirectSoundHelper::Instance().GetSampleRateRange(0, true, minimum, maximum));
    EXPECT_FALSE(DirectSoundHelper::Instance().GetSampleRateRange(1, false, minimum, maximum)) << "no such number";
    EXPECT_EQ(minimum, 1u);
    EXPECT_EQ(maximum, 2u);
}

// --- fakes --------------------------------------------------------------------------------------------

const GUID kG1 = {0x11111111, 0x1111, 0x4111, {0x81, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x01}};
const GUID kG2 = {0x22222222, 0x2222, 0x4222, {0x82, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x02}};
const GUID kG3 = {0x33333333, 0x3333, 0x4333, {0x83, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x03}};
const GUID kMic = {0x44444444, 0x4444, 0x4444, {0x84, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x04}};
// The fields of the GUIDs above as text, without braces: the first two bytes of the last array
// form the fourth group (0x81, 0x11 is 8111) and the other six the fifth. They hold only decimal
// digits, so letter case plays no part in the comparisons.
constexpr const char* kG1Text = "11111111-1111-4111-8111-111111111101";
constexpr const char* kG2Text = "22222222-2222-4222-8222-222222222202";
constexpr const char* kG3Text = "33333333-3333-4333-8333-333333333303";

class FakedDirectSound : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Unlike Wine's records, these carry distinct wave numbers. The third has null texts, to
        // show what the helper puts in their place.
        FakeDirectSound().render = {{kG1, 0, L"Speakers", L"\\\\?\\hdaudio#speakers"},
                                    {kG2, 1, L"Headphones", L"\\\\?\\usb#headphones"},
                                    {kG3, 2, nullptr, nullptr}};
        // The microphone has wave number 0 like the speakers, since numbers count within one flow.
        FakeDirectSound().capture = {{kMic, 0, L"Microphone", L"\\\\?\\usb#mic"}};
    }
    // As a member it is constructed before SetUp fills in the devices and destroyed after
    // TearDown, so it surrounds the whole test.
    zadtest::win::FakeDirectSoundScope scope;
};

TEST_F(FakedDirectSound, RealWaveNumbersAndRecordsWithoutTexts)
{
    DirectSoundHelper& helper = DirectSoundHelper::Instance();
    const std::pair<std::uint32_t, const char*> byNumber[] = {{0, kG1Text}, {1, kG2Text}, {2, kG3Text}};
    for (const auto& [number, text] : byNumber) {
        UTF16String guid;
        ASSERT_TRUE(helper.GetDeviceGUIDString(number, false, guid)) << number;
        EXPECT_EQ(Narrow(guid), text);
    }
    std::vector<DirectSoundDeviceEntry> list;
    ASSERT_EQ(helper.GetDeviceList(false, list), 3);
    EXPECT_EQ(Narrow(list[1].description), "Headphones");
    EXPECT_EQ(Narrow(list[1].interfacePath), "\\\\?\\usb#headphones");
    EXPECT_EQ(list[1].waveDeviceNumber, 1u);
    // The two missing texts are treated differently: a null description becomes an empty string, a
    // null interface path a fixed placeholder.
    EXPECT_EQ(Narrow(list[2].description), "") << "no description";
    EXPECT_EQ(Narrow(list[2].interfacePath), "Unknown Audio Interface") << "no interface path";
    // The same vector is used again: its three render entries give way to the single capture
    // entry.
    ASSERT_EQ(helper.GetDeviceList(true, list), 1);
    EXPECT_EQ(Narrow(list[0].description), "Microphone");

    UTF16String description = u"kept";
    EXPECT_TRUE(helper.GetDeviceDescription(zuncore::utility::UTF8to16(kG2Text), false, description));
    EXPECT_EQ(Narrow(description), "Headphones");
    EXPECT_TRUE(helper.GetDeviceDescription(zuncore::utility::UTF8to16(kG3Text), false, description));
    EXPECT_EQ(Narrow(description), "") << "found: the record's empty description";
}

// A property set that reports a size below the fixed record still gets a whole record to fill.
TEST_F(FakedDirectSound, AShortSizeAnswerStillReadsWholeRecords)
{
    FakeDirectSound().reportedRecordSize = 40;
    std::vector<DirectSoundDeviceEntry> list;
    ASSERT_EQ(DirectSoundHelper::Instance().GetDeviceList(false, list), 3);
    EXPECT_EQ(Narrow(list[0].description), "Speakers");
    // The wave number is the last field of the record, so a buffer cut to the reported size would
    // lose it first.
    EXPECT_EQ(list[2].waveDeviceNumber, 2u);
    // Each of the three devices is read in full once, and each read has to offer at least the
    // fixed record, whatever size was reported.
    ASSERT_EQ(FakeDirectSound().fullReadSizes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(FakeDirectSound().fullReadSizes[i], sizeof(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA));
        EXPECT_TRUE(FakeDirectSound().fullReadHadRecord[i]) << "the fixed record leads the buffer";
    }
}

TEST_F(FakedDirectSound, AFailingClassObjectStopsAtItsDevice)
{
    // The position counts from 0. The listing ends there without reporting an error: the device
    // before it stays in the list and the return value is 1.
    FakeDirectSound().failGetClassObjectAt = 1; // the second device
    std::vector<DirectSoundDeviceEntry> list;
    ASSERT_EQ(DirectSoundHelper::Instance().GetDeviceList(false, list), 1);
    EXPECT_EQ(Narrow(list[0].guidText), kG1Text);

    // A search stops there too: the third device is never reached.
    FakeDirectSound().getClassObjectCalls = 0;
    // The count of calls was just cleared, so the failure meets the search at the second device
    // again. Wave number 2 exists, but it belongs to the device behind that one.
    FakeDirectSound().failGetClassObjectAt = 1;
    UTF16String guid = u"untouched";
    EXPECT_FALSE(DirectSoundHelper::Instance().GetDeviceGUIDString(2, false, guid));
    EXPECT_EQ(Narrow(guid), "untouched");
}

// One scripted answer to the capability query. The field found is both the expected return value
// and whether the range is written.
struct RateCase {
    const char* what;
    HRESULT capsResult;
    DWORD capsFlags;
    bool hasCreate;
    bool found;
};

// S_FALSE is a success code that a SUCCEEDED check would let through, so its row shows that the
// helper compares with S_OK itself. The continuous rate flag is needed as well.
TEST_F(FakedDirectSound, RateRangeOnlyForExactlyOKAndContinuousRates)
{
    const RateCase cases[] = {
        {"S_OK, continuous", S_OK, DSCAPS_CONTINUOUSRATE | DSCAPS_PRIMARYSTEREO, true, true},
        {"S_FALSE", S_FALSE, DSCAPS_CONTINUOUSRATE, true, false},
        {"no continuous rates", S_OK, DSCAPS_PRIMARYSTEREO, true, false},
        {"failure", DSERR_GENERIC, DSCAPS_CONTINUOUSRATE, true, false},
        {"no DirectSoundCreate", S_OK, DSCAPS_CONTINUOUSRATE, false, false},
    };
    for (const auto& c : cases) {
        // DirectSound is loaded once per helper, so without this release a later case would run on
        // what an earlier one had loaded, and hasCreate could go unnoticed.
        DirectSoundHelper::ReleaseInstance();
        FakeDirectSound().capsResult = c.capsResult;
        FakeDirectSound().capsFlags = c.capsFlags;
        FakeDirectSound().hasCreate = c.hasCreate;
        std::uint32_t minimum = 1, maximum = 2;
        EXPECT_EQ(DirectSoundHelper::Instance().GetSampleRateRange(1, false, minimum, maximum), c.found) << c.what;
        // Wave number 1 is the headphones. On success both limits come from the fake's
        // capabilities; otherwise both keep the values set above.
        EXPECT_EQ(minimum, c.found ? 4000u : 1u) << c.what;
        EXPECT_EQ(maximum, c.found ? 96000u : 2u) << c.what;
    }
}

TEST_F(FakedDirectSound, WithoutTheClassObjectEntryNothingIsFound)
{
    // DirectSound without its class object entry counts as having no devices: an empty listing
    // returns 0, and a lookup fails without touching its output.
    FakeDirectSound().hasGetClassObject = false;
    std::vector<DirectSoundDeviceEntry> list;
    EXPECT_EQ(DirectSoundHelper::Instance().GetDeviceList(false, list), 0);
    UTF16String guid = u"untouched";
    EXPECT_FALSE(DirectSoundHelper::Instance().GetDeviceGUIDString(0, false, guid));
    EXPECT_EQ(Narrow(guid), "untouched");
}

// DirectSound is loaded once per helper and given back by Terminate (never at unload); the next use
// loads it again.
TEST_F(FakedDirectSound, TerminateFreesDirectSoundAndTheNextUseLoadsIt)
{
    UTF16String guid;
    EXPECT_TRUE(DirectSoundHelper::Instance().GetDeviceGUIDString(0, false, guid));
    EXPECT_TRUE(DirectSoundHelper::Instance().GetDeviceGUIDString(1, false, guid));
    // Two lookups share a single load, because the instance lives on between calls.
    EXPECT_EQ(FakeDirectSound().loads, 1);
    EXPECT_EQ(FakeDirectSound().frees, 0);

    EXPECT_TRUE(AudioDeviceUtils::Terminate());
    EXPECT_EQ(FakeDirectSound().frees, 1);
    EXPECT_TRUE(AudioDeviceUtils::Terminate()) << "nothing left to give back";
    // The second Terminate succeeds too but frees nothing, so each load is matched by one free.
    EXPECT_EQ(FakeDirectSound().frees, 1);

    EXPECT_TRUE(DirectSoundHelper::Instance().GetDeviceGUIDString(2, false, guid));
    EXPECT_EQ(Narrow(guid), kG3Text);
    // The lookup after Terminate works without any set-up by the caller, at the cost of a second
    // load.
    EXPECT_EQ(FakeDirectSound().loads, 2);
}

} // namespace
