// Which device classes Initialize keeps: the "<code>-Enabled" keys of the init configuration's
// "zunaudiodevice" sub-list, WASAPI off unless enabled.
#include "support/libraryfixture.h"

#include <zuncore/config/initconfig.h>
#include <zuncore/proplist/proplist.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Four characters packed into one number. The codes must fill all four places, hence the trailing
// blank in kMme, which reappears in its key.
constexpr std::uint32_t kMult = MakeClassIdentifier('m', 'u', 'l', 't');
constexpr std::uint32_t kAsio = MakeClassIdentifier('a', 's', 'i', 'o');
constexpr std::uint32_t kWasp = MakeClassIdentifier('w', 'a', 's', 'p');
constexpr std::uint32_t kMme = MakeClassIdentifier('m', 'm', 'e', ' ');

TEST(ClassEnableKey, IsTheFourCharactersAndTheSuffix)
{
    EXPECT_EQ(ClassEnableKey(kAsio), "asio-Enabled");
    EXPECT_EQ(ClassEnableKey(kMme), "mme -Enabled");
    // The code ends at its first null character: 'a', 'b', 0, 'c' gives "ab", and the 'c' behind
    // it is dropped.
    EXPECT_EQ(ClassEnableKey(MakeClassIdentifier('a', 'b', '\0', 'c')), "ab-Enabled");
    // With all four characters null only the suffix is left.
    EXPECT_EQ(ClassEnableKey(0), "-Enabled");
}

struct FilterCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // Values are PropValue and not bool, so a case can also store a value of the wrong type.
    std::vector<std::pair<const char*, zuncore::proplist::PropValue>> entries;
    bool withSubList; // false: no sub-list at all
    std::uint32_t classId;
    bool enabled;
};
// Found by googletest through the argument's namespace. Failures then show the case's name in
// place of its raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class ClassEnableFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ClassEnableFilterTest, Decides)
{
    const FilterCase& c = GetParam();
    zuncore::proplist::PropList subList;
    for (const auto& entry : c.entries)
        subList.Set(entry.first, entry.second);
    // Without a sub-list the filter gets a null pointer and must fall back to the class's default.
    EXPECT_EQ(ClassEnableFilter(c.classId, c.withSubList ? &subList : nullptr), c.enabled);
}

using PV = zuncore::proplist::PropValue;

// Only a boolean under the exact key decides; anything else leaves the default. The text "true"
// therefore does not turn WASAPI on, and the number 0 does not turn ASIO off. "mme-Enabled" lacks
// the blank of the code and is ignored, so MME stays on.
INSTANTIATE_TEST_SUITE_P(
    Keys, ClassEnableFilterTest,
    ::testing::Values(FilterCase{"no_config_null", {}, false, kNullClassID, true},
                      FilterCase{"no_config_mult", {}, false, kMult, true},
                      FilterCase{"no_config_test", {}, false, kTestDeviceClassID, true},
                      FilterCase{"no_config_asio", {}, false, kAsio, true},
                      FilterCase{"no_config_mme", {}, false, kMme, true},
                      FilterCase{"no_config_wasapi", {}, false, kWasp, false},
                      FilterCase{"empty_sub_list_wasapi", {}, true, kWasp, false},
                      FilterCase{"wasapi_enabled", {{"wasp-Enabled", PV(true)}}, true, kWasp, true},
                      FilterCase{"wasapi_disabled", {{"wasp-Enabled", PV(false)}}, true, kWasp, false},
                      FilterCase{"wasapi_as_text", {{"wasp-Enabled", PV("true")}}, true, kWasp, false},
                      FilterCase{"asio_disabled", {{"asio-Enabled", PV(false)}}, true, kAsio, false},
                      FilterCase{"asio_as_number", {{"asio-Enabled", PV(std::int32_t(0))}}, true, kAsio, true},
                      FilterCase{"mme_disabled", {{"mme -Enabled", PV(false)}}, true, kMme, false},
                      FilterCase{"mme_key_without_blank", {{"mme-Enabled", PV(false)}}, true, kMme, true},
                      FilterCase{"other_class_key", {{"asio-Enabled", PV(false)}}, true, kMme, true},
                      FilterCase{"null_disabled", {{"null-Enabled", PV(false)}}, true, kNullClassID, false}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A stand-in for the Windows-only WASAPI class, so the off-by-default rule shows natively.
class FakeWasapiClass : public AudioDeviceClass {
public:
    FakeWasapiClass() : AudioDeviceClass(false) {}
    // The filter goes by this code, so the class is treated exactly like WASAPI.
    std::uint32_t GetClassID() const override { return kWasp; }
    zuncore::UTF16String GetClassName() const override { return u"Fake WASAPI"; }
    void GetDeviceInfoMap(DeviceInfoMap&, InputOutputType) override {}
};
// Defined before the registrar, which takes its address. Both are static, so the class is
// registered before any test runs.
AudioDeviceClassCreator<FakeWasapiClass, false> sFakeWasapiCreator;
AudioDeviceClassRegistrar sFakeWasapiRegistrar(&sFakeWasapiCreator);
#endif

class InitConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestClassOnce(); }
    void TearDown() override
    {
        // Tests may end while still initialized, so this shuts down until nothing is left.
        while (IsInitialized())
            Shutdown();
        // An empty pointer removes the configuration, so the next test starts without one.
        zuncore::config::lazyloader::SetInitializeConfig({});
    }
    // Call it before Initialize, which applies the keys. Each call replaces the whole
    // configuration: keys of an earlier call no longer count.
    static void Configure(const std::vector<std::pair<const char*, bool>>& keys)
    {
        zuncore::proplist::PropList subList;
        for (const auto& key : keys)
            subList.SetBool(key.first, key.second);
        auto config = boost::make_shared<zuncore::proplist::PropList>();
        config->SetPropList("zunaudiodevice", subList);
        zuncore::config::lazyloader::SetInitializeConfig(config);
    }
    static std::vector<unsigned> Classes()
    {
        std::vector<unsigned> ids;
        GetDeviceClassList(ids);
        return ids;
    }
    static bool Has(const std::vector<unsigned>& ids, std::uint32_t id)
    {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
};

TEST_F(InitConfigurationTest, WithoutConfigurationEveryClassButWasapiIsKept)
{
    // The counters run on over the whole process, so tests compare differences and not absolute
    // values.
    const int constructed = TestDeviceClass::GetConstructedCount();
    Initialize(16, 8192);
    const auto ids = Classes();
    EXPECT_TRUE(Has(ids, kMult));
    EXPECT_TRUE(Has(ids, kNullClassID));
    EXPECT_TRUE(Has(ids, kTestDeviceClassID));
    EXPECT_FALSE(Has(ids, kWasp));
    EXPECT_EQ(TestDeviceClass::GetConstructedCount(), constructed + 1);
}

TEST_F(InitConfigurationTest, TheSubListSwitchesClassesOnAndOff)
{
    Configure({{"null-Enabled", false}, {"wasp-Enabled", true}, {"test-Enabled", true}});
    const int destroyed = TestDeviceClass::GetDestroyedCount();
    Initialize(16, 8192);
    const auto ids = Classes();
    EXPECT_FALSE(Has(ids, kNullClassID));
    EXPECT_TRUE(Has(ids, kTestDeviceClassID));
#ifndef _WIN32
    EXPECT_TRUE(Has(ids, kWasp));
#endif
    // Ends the first round, which destroys its test class instance, so that the next Initialize
    // picks its classes anew.
    Shutdown();

    Configure({{"test-Enabled", false}});
    Initialize(16, 8192);
    EXPECT_FALSE(Has(Classes(), kTestDeviceClassID));
    // On again, because the second configuration no longer holds the "null-Enabled" key.
    EXPECT_TRUE(Has(Classes(), kNullClassID));
    // The rejected class was built and destroyed at once.
    EXPECT_EQ(TestDeviceClass::GetDestroyedCount(), destroyed + 2);
    // A class that was filtered out cannot be selected, although it is still registered.
    EXPECT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kDeviceFailedToOpen);
}

TEST_F(InitConfigurationTest, StackedSelectionsFailWhenTheStackedClassIsOff)
{
    Configure({{"mult-Enabled", false}});
    TestDeviceClassConfig config;
    // Both devices exist in the test class, which stays on, so the failures below come from the
    // missing stacked class.
    config.devices = {MakeInputConfig(u"IN-1", u"Mic"), MakeOutputConfig(u"OUT-1", u"Speakers")};
    TestDeviceClass::SetConfig(config);
    Initialize(16, 8192);
    EXPECT_FALSE(GetDeviceClass(kMult));
    // Both forms must fail alike, without and with a buffer size and sample rate.
    EXPECT_EQ(SelectMultiDevice(kTestDeviceClassID, u"IN-1", u"OUT-1", false, u"Mic", u"Speakers"), kDeviceFailedToOpen);
    EXPECT_EQ(SelectMultiDevice(kTestDeviceClassID, u"IN-1", u"OUT-1", false, u"Mic", u"Speakers", 512, 48000.0f),
              kDeviceFailedToOpen);
    // The device configuration is static in TestDeviceClass and would otherwise carry over into
    // later tests.
    TestDeviceClass::ResetConfig();
}

} // namespace
