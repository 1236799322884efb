// The DirectSound helper in a process that cannot load DirectSound (Wine's dsound disabled): no
// device, no rates, descriptions left as they were.
#include "win/common/winsdk.h"

#include "win/common/directsoundhelper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using zuncore::UTF16String;

namespace {

// Asks the DirectSound helper for GUIDs, lists, descriptions and rates for both directions, and
// tells "not touched" from "cleared" by filling each result beforehand.
TEST(WithoutDirectSound, TheHelperFindsNothing)
{
    const char* overrides = std::getenv("WINEDLLOVERRIDES");
    ASSERT_NE(overrides, nullptr);
    // Only shows that the run was started with an override naming dsound; the calls below show
    // that nothing is found.
    ASSERT_NE(std::string(overrides).find("dsound"), std::string::npos) << overrides;

    DirectSoundHelper& helper = DirectSoundHelper::Instance();
    for (const bool input : {false, true}) {
        UTF16String guid = u"untouched";
        EXPECT_FALSE(helper.GetDeviceGUIDString(0, input, guid));
        EXPECT_EQ(guid, u"untouched");
        // Starts with a stale entry, since the list, unlike the strings, must be emptied.
        std::vector<DirectSoundDeviceEntry> list = {{u"stale", u"", u"", 0}};
        EXPECT_EQ(helper.GetDeviceList(input, list), 0);
        EXPECT_TRUE(list.empty());
        UTF16String description = u"kept";
        // Answers true although nothing was found, so a caller cannot take the result as proof of
        // a new description.
        EXPECT_TRUE(helper.GetDeviceDescription(u"5A17E001-0000-4000-8000-000000000001", input, description));
        EXPECT_EQ(description, u"kept");
    }
    std::uint32_t minimum = 1, maximum = 2;
    EXPECT_FALSE(helper.GetSampleRateRange(0, false, minimum, maximum));
    EXPECT_EQ(minimum, 1u);
    EXPECT_EQ(maximum, 2u);
    DirectSoundHelper::ReleaseInstance();
}

} // namespace
