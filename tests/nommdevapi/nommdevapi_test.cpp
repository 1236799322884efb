// The endpoint helpers and the notification subscription in a process without the MMDevice API
// (Wine's mmdevapi disabled): the UID functions answer false and subscriptions stay unconnected.
#include "win/common/winsdk.h"

#include "win/common/endpointnotifications.h"

#include <zunaudiodevice/support.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace zunaudiodevice;
using zuncore::UTF16String;

namespace {

// Calls the endpoint lookups and the notification subscription and checks that each reports
// failure and leaves the caller's values alone. Results are filled beforehand, so a partial write
// would show.
TEST(WithoutMMDeviceAPI, NoEndpointAnswersAndNoSubscriptionConnects)
{
    const char* overrides = std::getenv("WINEDLLOVERRIDES");
    ASSERT_NE(overrides, nullptr);
    // Only shows that the run was started with an override naming mmdevapi; the calls below show
    // its effect.
    ASSERT_NE(std::string(overrides).find("mmdevapi"), std::string::npos) << overrides;

    for (const bool input : {false, true}) {
        UTF16String uid = u"untouched";
        EXPECT_FALSE(support::GetAudioEndpointDeviceGUID(0, input, uid));
        EXPECT_EQ(uid, u"untouched");
    }
    const UTF16String headset = u"5A17E003-0000-4000-8000-000000000003";
    UTF16String name = u"kept";
    support::DeviceFormatProperty format{u"kept", 7, 3};
    std::uint32_t rate = 7;
    EXPECT_FALSE(support::GetAudioEndpointDeviceName(headset, name));
    EXPECT_FALSE(support::GetAudioEndpointFormat(headset, format));
    EXPECT_FALSE(support::GetAudioEndpointSampleRate(headset, rate));
    EXPECT_EQ(name, u"kept");
    EXPECT_EQ(format.sampleRate, 7u);
    EXPECT_EQ(rate, 7u);

    // The subscription still returns a connection object, so callers must ask connected() to learn
    // whether they will be told of changes.
    boost::signals2::connection connection = SubscribeEndpointNotifications([](auto, int, const auto&) {});
    EXPECT_FALSE(connection.connected());
    EXPECT_FALSE(GetEndpointNotificationClient());
    // Unsubscribing a connection that was never made must be harmless, so that callers can clean
    // up without a check.
    UnsubscribeEndpointNotifications(connection);
}

} // namespace
