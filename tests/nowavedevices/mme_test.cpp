// The MME class on a system without any sound device: only "No Input" is listed, no default is
// named, and the default device cannot be loaded.
#include "win/common/winsdk.h"

#include "mme/mmetestutil.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <gtest/gtest.h>

using namespace zunaudiodevice;

namespace {

class MMEWithoutDevices : public zadtest::MMEFixture {};

TEST_F(MMEWithoutDevices, OnlyNoInputAndNoDefaultDevice)
{
    DeviceInfoMap map;
    Class().GetDeviceInfoMap(map, kAnyDevice);
    ASSERT_EQ(map.size(), 1u);
    const DeviceInfo& none = map.begin()->second;
    EXPECT_EQ(map.begin()->first, zuncore::UTF16String(kNoDeviceUID));
    EXPECT_EQ(none.numberOfInputChannels, 2u);
    EXPECT_EQ(none.sampleRate, 48000.0f);
    EXPECT_FALSE(Class().IsDeviceListDirty());
    EXPECT_TRUE(Class().GetDefaultDeviceUID(false).empty());
    EXPECT_TRUE(Class().GetDefaultDeviceUID(true).empty());
    EXPECT_EQ(LoadDefaultDevice(), kNoOutputDeviceAvailable);
}

} // namespace
