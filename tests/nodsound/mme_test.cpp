// The MME class when DirectSound cannot be loaded: no device finds its endpoint, so every device
// is listed by its caps name with the caps rates.
#include "win/common/winsdk.h"

#include "mme/mmetestutil.h"

#include "support/endpointtable.h"

#include <zunaudiodevice/limits.h>

#include <gtest/gtest.h>

using namespace zunaudiodevice;

namespace {

// Repeats the device listing with DirectSound out of reach and matches each wave device to the row
// of the endpoint table with its direction and wave id.
class MMEWithoutDirectSound : public zadtest::MMEFixture {};

TEST_F(MMEWithoutDirectSound, EveryDeviceIsListedByItsCapsNameWithTheCapsRates)
{
    const zadtest::EndpointTable table = zadtest::LoadEndpointTable();
    ASSERT_TRUE(table.error.empty()) << table.error;
    DeviceInfoMap map;
    // Builds the list; the records read next come from it.
    Class().GetDeviceInfoMap(map, kAnyDevice);
    const std::vector<MMEDeviceRecord> records = Class().GetDeviceRecords();
    ASSERT_EQ(records.size(), 1 + table.waveOutCount + table.waveInCount);
    std::vector<float> capsRates;
    for (float rate : GetStandardSampleRates())
        if (rate >= 11025 && rate <= 96000)
            capsRates.push_back(rate);
    // Pins the expected list at 19 rates, so that an empty one could not match by accident.
    ASSERT_EQ(capsRates.size(), 19u);
    // Starts at 1 because record 0 is "No Input", which has no row in the table.
    for (std::size_t i = 1; i < records.size(); ++i) {
        const MMEDeviceRecord& record = records[i];
        // The records do not name a direction, so it is taken from the channels: a wave device has
        // either inputs or outputs.
        const bool input = record.numberOfInputChannels > 0;
        const auto& row = table.Rows(input)[record.waveDeviceId];
        EXPECT_EQ(zadtest::Narrow(record.deviceUID), row.name + (input ? "-in" : "-out"));
        EXPECT_TRUE(record.withoutEndpoint);
        EXPECT_EQ(record.sampleRate, 0.0f);
        EXPECT_EQ(record.availableSampleRates, capsRates) << row.name;
    }
    EXPECT_TRUE(Class().GetDefaultDeviceName(false).empty()) << "the name comes from DirectSound";
}

} // namespace
