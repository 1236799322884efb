// The endpoint helpers against Wine's endpoints (the table scripts/setup.sh listed) and, for an old
// system, against the platform table.
#include "win/common/winsdk.h"

#include "support/endpointtable.h"
#include "support/wincomfakes.h"

#include "win/common/endpointhelpers.h"
#include "win/common/endpointnotifications.h"
#include "win/common/platform.h"

#include <zunaudiodevice/support.h>

#include <gtest/gtest.h>

#include <string>

using namespace zunaudiodevice;
using zuncore::UTF16String;

namespace {

std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// Folds only A to Z, which is enough for the hex digits of a GUID: "5A17E0FF" becomes "5a17e0ff",
// while digits, hyphens and braces stay as they are.
UTF16String Lower(const std::string& s)
{
    std::string lower = s;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return zuncore::utility::UTF8to16(lower);
}

class EndpointHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running. The exact row counts matter
        // because the tests loop over the rows, and a loop over an empty table would pass without
        // checking anything; two tests also index render[0] and render[1] directly.
        table = zadtest::LoadEndpointTable();
        ASSERT_TRUE(table.error.empty()) << table.error;
        ASSERT_EQ(table.render.size(), 8u);
        ASSERT_EQ(table.capture.size(), 3u);
    }
    zadtest::EndpointTable table;
};

TEST_F(EndpointHelpers, WaveDevicesMapToTheirEndpointGUIDs)
{
    ASSERT_TRUE(support::IsCoreAudioVistaAvailable());
    for (const bool input : {false, true}) {
        for (const auto& row : table.Rows(input)) {
            // Preset so that a call which returned true without writing its output would fail the
            // comparison below.
            UTF16String uid = u"untouched";
            ASSERT_TRUE(support::GetAudioEndpointDeviceGUID(row.waveId, input, uid)) << row.name;
            EXPECT_EQ(Narrow(uid), row.guid) << row.name << " (wave id " << row.waveId << ")";
        }
        // Past the last wave id: false, the output as it was.
        const unsigned past = input ? table.waveInCount : table.waveOutCount;
        // Wave ids count from 0, so the device count is the first id past the end. Matching it
        // with the row count shows that the table lists every wave device of this direction.
        EXPECT_EQ(past, table.Rows(input).size());
        UTF16String uid = u"untouched";
        EXPECT_FALSE(support::GetAudioEndpointDeviceGUID(past, input, uid));
        EXPECT_FALSE(support::GetAudioEndpointDeviceGUID(0xFFFFFFFFu, input, uid)); // WAVE_MAPPER
        // One check covers both refusals, since the two calls shared this string.
        EXPECT_EQ(Narrow(uid), "untouched");
        EXPECT_EQ(BuildWaveEndpointMap(input).size(), table.Rows(input).size());
    }
}

TEST_F(EndpointHelpers, NameFormatAndRateForTheUIDInAnyForm)
{
    for (const bool input : {false, true}) {
        for (const auto& row : table.Rows(input)) {
            // The GUID as listed and in lower case, each with and without braces. The helpers have
            // to find the same endpoint for all four.
            const UTF16String forms[] = {row.Guid(), u"{" + row.Guid() + u"}", Lower(row.guid),
                                         u"{" + Lower(row.guid) + u"}"};
            for (const UTF16String& uid : forms) {
                UTF16String name;
                ASSERT_TRUE(support::GetAudioEndpointDeviceName(uid, name)) << Narrow(uid);
                EXPECT_EQ(Narrow(name), row.name) << Narrow(uid);

                support::DeviceFormatProperty format;
                ASSERT_TRUE(support::GetAudioEndpointFormat(uid, format)) << Narrow(uid);
                // The property carries the caller's own spelling, braces and case included, so it
                // is compared with uid and not with row.guid.
                EXPECT_EQ(Narrow(format.deviceUID), Narrow(uid)) << "the uid as passed";
                EXPECT_EQ(format.sampleRate, 48000u) << Narrow(uid);
                EXPECT_EQ(format.channels, 2u) << Narrow(uid);

                std::uint32_t rate = 0;
                ASSERT_TRUE(support::GetAudioEndpointSampleRate(uid, rate)) << Narrow(uid);
                EXPECT_EQ(rate, 48000u);
            }
        }
    }
}

TEST_F(EndpointHelpers, AUIDOfNoEndpointLeavesTheOutputs)
{
    const UTF16String unknown[] = {u"5A17E0FF-0000-4000-8000-0000000000FF", u"", u"{}",
                                   zuncore::utility::UTF8to16(table.render[0].id)}; // an endpoint id is no uid
    for (const UTF16String& uid : unknown) {
        UTF16String name = u"kept";
        // None of these presets equals a real answer (48000 Hz, 2 channels), so even a partly
        // written output would show after a refused call.
        support::DeviceFormatProperty format{u"kept", 7, 3};
        std::uint32_t rate = 7;
        EXPECT_FALSE(support::GetAudioEndpointDeviceName(uid, name)) << Narrow(uid);
        EXPECT_FALSE(support::GetAudioEndpointFormat(uid, format)) << Narrow(uid);
        EXPECT_FALSE(support::GetAudioEndpointSampleRate(uid, rate)) << Narrow(uid);
        EXPECT_EQ(Narrow(name), "kept");
        EXPECT_EQ(Narrow(format.deviceUID), "kept");
        EXPECT_EQ(format.sampleRate, 7u);
        EXPECT_EQ(format.channels, 3u);
        EXPECT_EQ(rate, 7u);
    }
}

// A system before Vista: no endpoint by UID and no notifications; the wave device map does not
// ask the version.
TEST_F(EndpointHelpers, BeforeCoreAudioOnlyTheWaveMapAnswers)
{
    // The spy is in place before any helper runs, so its count at the end covers the UID lookups
    // as well as the subscription.
    zadtest::win::EnumeratorSpyScope spy;
    win::PlatformOverride platform;
    // Vista reports major version 6, so 5 is the nearest major version without Core Audio.
    platform->GetMajorVersion = [] { return DWORD(5); };
    EXPECT_FALSE(support::IsCoreAudioVistaAvailable());

    // A real endpoint, which the same calls do find in the test above on the actual system. Their
    // refusal here therefore comes from the version alone.
    const auto& row = table.render[1];
    UTF16String name = u"kept";
    support::DeviceFormatProperty format{u"kept", 7, 3};
    std::uint32_t rate = 7;
    EXPECT_FALSE(support::GetAudioEndpointDeviceName(row.Guid(), name));
    EXPECT_FALSE(support::GetAudioEndpointFormat(row.Guid(), format));
    EXPECT_FALSE(support::GetAudioEndpointSampleRate(row.Guid(), rate));
    EXPECT_EQ(Narrow(name), "kept");
    EXPECT_EQ(format.sampleRate, 7u);
    EXPECT_EQ(rate, 7u);

    boost::signals2::connection connection = SubscribeEndpointNotifications([](auto, int, const auto&) {});
    EXPECT_FALSE(connection.connected());
    EXPECT_FALSE(GetEndpointNotificationClient());
    EXPECT_EQ(zadtest::win::EnumeratorSpy().created, 0) << "no enumerator is even made";

    // The version override is still in force here, so this success shows that the wave map does
    // without the check.
    UTF16String uid;
    EXPECT_TRUE(support::GetAudioEndpointDeviceGUID(row.waveId, false, uid));
    EXPECT_EQ(Narrow(uid), row.guid);
}

} // namespace
