// "TestSerialization": the typed entries go into the user data and the settings text survives a
// write and read-back; a class whose prefs change between two writes makes it fail, with the
// message and the location of the check.
#include "selftestsupport.h"

#include "support/libraryfixture.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/proplist/proplist.h>

#include <gtest/gtest.h>

#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class SerializationTest : public LibraryFixture {
protected:
    void Configure(TestDeviceClassConfig& config) const override
    {
        config.isDefaultClass = true;
        config.prefsChangeOnEveryWrite = changingPrefs;
    }
    bool changingPrefs = false;
};

class ChangingPrefsSerializationTest : public SerializationTest {
protected:
    ChangingPrefsSerializationTest() { changingPrefs = true; }
};

TEST_F(SerializationTest, RoundTripsTheTypedEntriesAndKeepsThem)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    for (int run = 0; run < 2; ++run) {  // a second run finds its entries already there
        SCOPED_TRACE(run);
        const zununittesting::TestCaseResult result = RunSelfTestCase("TestSerialization");
        EXPECT_TRUE(result.passed) << zununittesting::DescribeFailure(result);
        EXPECT_EQ(result.trace, "TestSerialization360 test done\r\n");
        Pump();
    }
    EXPECT_EQ(CurrentUID(), u"OUT-1");  // nothing was selected again

    // The entries stay in the user data, with their types, and so in the host's settings text.
    const auto data = GetUserData();
    ASSERT_TRUE(data);
    std::uint16_t u16 = 0;
    EXPECT_TRUE(data->GetUInt16("ui16", u16));
    EXPECT_EQ(u16, 12);
    float f = 0;
    EXPECT_TRUE(data->GetFloat("floatVal", f));
    EXPECT_EQ(f, 1.23f);
    zuncore::proplist::PropValueList list;
    ASSERT_TRUE(data->GetList("ui16Arr", list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2], zuncore::proplist::PropValue(std::uint16_t(78)));
    ASSERT_TRUE(data->GetList("doubleValArr", list));
    EXPECT_EQ(list[1], zuncore::proplist::PropValue(3.45));
    const auto* sub = data->FindPropList("Sub List");
    ASSERT_NE(sub, nullptr);
    zuncore::UTF16String text;
    EXPECT_TRUE(sub->GetString("sub list entry", text));
    EXPECT_EQ(text, u"sub list entry string utf16");
    EXPECT_EQ(data->size(), 21u);
    const std::string settings = zuncore::utility::UTF16to8(GetIOSettings()).c_str();
    EXPECT_NE(settings.find("\"ui16\":{\"type\":\"uint16\",\"value\":12}"), std::string::npos) << settings;
}

TEST_F(ChangingPrefsSerializationTest, FailsWithTheMessageAndLocationOfTheCheck)
{
    ExpectSerializationFailure(RunSelfTestCase("TestSerialization"),
                               "false : Different setting strings are returned during round tripping.",
                               "Different setting strings");
}

} // namespace
