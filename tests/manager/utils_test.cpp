// AudioDeviceUtils with devices of the test class: finding a device by name and choosing a rate.
#include "support/libraryfixture.h"

#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class FindDeviceByNameTest : public LibraryFixture {};

TEST_F(FindDeviceByNameTest, TakesTheFirstExactNameOfTheWantedDirection)
{
    DeviceInfo info;
    // The last argument picks the direction: false looks for outputs, true for inputs.
    ASSERT_TRUE(AudioDeviceUtils::FindDeviceByName(kTestDeviceClassID, u"Headphones", info, false));
    EXPECT_EQ(info.deviceUID, u"OUT-2");
    EXPECT_EQ(info.numberOfOutputChannels, 2u);

    info = DeviceInfo();
    // A marker that a failed search must leave alone. The three searches below miss by direction,
    // by letter case and by device class.
    info.name = u"untouched";
    EXPECT_FALSE(AudioDeviceUtils::FindDeviceByName(kTestDeviceClassID, u"Headphones", info, true)); // no inputs
    EXPECT_FALSE(AudioDeviceUtils::FindDeviceByName(kTestDeviceClassID, u"headphones", info, false));
    EXPECT_FALSE(AudioDeviceUtils::FindDeviceByName(kNullClassID, u"Headphones", info, false));
    EXPECT_EQ(info.name, u"untouched");

    // OUT-1 is found when inputs are wanted, so unlike OUT-2 it has both directions.
    ASSERT_TRUE(AudioDeviceUtils::FindDeviceByName(kTestDeviceClassID, u"Speakers", info, true));
    EXPECT_EQ(info.deviceUID, u"OUT-1");
}

struct RateCase {
    const char* name;
    std::vector<float> available;
    float wanted;
    float expected;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

// Opens a device whose rate list comes from the test parameter. It runs at 96000, which no case
// asks for, so the current rate cannot settle the search.
class BestRateTest : public LibraryFixture, public ::testing::WithParamInterface<RateCase> {
protected:
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto device = MakeOutputConfig(u"RATES", u"Rates");
        device.sampleRate = 96000.0f;
        device.availableSampleRates = GetParam().available;
        return {device};
    }
};

// An exact entry comes first, then twice the rate, then half, then the smallest distance. With
// 22050 and 48000 for 44100, half wins although 48000 is only 3900 away. 44056 and 44144 are both
// 44 away, and the earlier one stays.
TEST_P(BestRateTest, PrefersTwiceThenHalfThenTheNearest)
{
    const RateCase& c = GetParam();
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"RATES"), kNoError);
    // Were the current rate the wanted one, it would be returned without looking at the list.
    ASSERT_NE(Current()->GetSampleRate(), c.wanted);
    ASSERT_EQ(GetAvailableSampleRates(), c.available);
    EXPECT_EQ(AudioDeviceUtils::FindSampleRateBestMatch(c.wanted), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rates, BestRateTest,
                         ::testing::Values(RateCase{"twice", {22050, 48000, 88200}, 44100, 88200},
                                           RateCase{"half", {22050, 48000}, 44100, 22050},
                                           RateCase{"nearest", {32000, 48000}, 44100, 48000},
                                           RateCase{"tie_keeps_the_earlier", {44056, 44144}, 44100, 44056},
                                           RateCase{"exact_before_twice", {44100, 48000, 88200}, 44100, 44100},
                                           RateCase{"single", {8000}, 44100, 8000}),
                         [](const auto& info) { return std::string(info.param.name); });

class CurrentRateTest : public LibraryFixture {
protected:
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto device = MakeOutputConfig(u"ODD", u"Odd Rates");
        device.sampleRate = 44100.0f;
        device.availableSampleRates = {22050.0f, 88200.0f};
        return {device};
    }
};

// 44100 is missing from the list, which alone would give 88200 as twice the rate. For 48000
// neither 96000 nor 24000 is listed, and 22050 is 25950 away against 40200 for 88200.
TEST_F(CurrentRateTest, TheCurrentRateWinsBeforeTheList)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"ODD"), kNoError);
    ASSERT_EQ(Current()->GetSampleRate(), 44100.0f);
    EXPECT_EQ(AudioDeviceUtils::FindSampleRateBestMatch(44100.0f), 44100.0f);
    EXPECT_EQ(AudioDeviceUtils::FindSampleRateBestMatch(48000.0f), 22050.0f); // nearest of the list
}

} // namespace
