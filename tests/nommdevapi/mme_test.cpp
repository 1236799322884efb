// The MME class without the MMDevice API: Wine then has no wave device, and only "No Input" is
// listed.
#include "win/common/winsdk.h"

#include "mme/mmetestutil.h"

#include <gtest/gtest.h>

using namespace zunaudiodevice;

namespace {

class MMEWithoutMMDeviceAPI : public zadtest::MMEFixture {};

TEST_F(MMEWithoutMMDeviceAPI, OnlyNoInputIsListed)
{
    DeviceInfoMap map;
    Class().GetDeviceInfoMap(map, kAnyDevice);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, zuncore::UTF16String(kNoDeviceUID));
    EXPECT_FALSE(Class().IsDeviceListDirty());
}

} // namespace
