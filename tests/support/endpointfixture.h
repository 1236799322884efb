#pragma once
// The library as the Windows endpoint tests run it: the library fixture with the device enumerator
// spied on (tests/support/wincomfakes.h), Wine's endpoint table, a recorder of endpoint changes and
// the subscriptions a test made, which the fixture ends. Windows only.
#ifdef _WIN32

#include "win/common/winsdk.h"

#include "support/endpointchangerecorder.h"
#include "support/endpointtable.h"
#include "support/libraryfixture.h"
#include "support/wincomfakes.h"

#include "win/common/endpointnotifications.h"

#include <memory>
#include <vector>

namespace zadtest::win {

class EndpointChangeFixture : public LibraryFixture {
protected:
    void SetUp() override
    {
        spy = std::make_unique<EnumeratorSpyScope>();
        LibraryFixture::SetUp();
        // Initialize constructs every class, and a Windows class switched off subscribes and
        // unsubscribes at once: the counts start after it.
        EnumeratorSpy().registrations = 0;
        EnumeratorSpy().unregistrations = 0;
        table = LoadEndpointTable();
        ASSERT_TRUE(table.error.empty()) << table.error;
        headset = table.Find("Out: headset");
        ASSERT_NE(headset, nullptr);
    }
    void TearDown() override
    {
        for (auto& connection : connections)
            zunaudiodevice::UnsubscribeEndpointNotifications(connection);
        LibraryFixture::TearDown();
        spy.reset();
    }

    // A subscription whose slot records under the given number. The connection is a handle (copies
    // share it); what is left connected is unsubscribed at the end.
    boost::signals2::connection Subscribe(int slot)
    {
        connections.push_back(zunaudiodevice::SubscribeEndpointNotifications(changes.Slot(slot)));
        return connections.back();
    }

    std::unique_ptr<EnumeratorSpyScope> spy;
    EndpointTable table;
    const EndpointRow* headset = nullptr; // "Out: headset"
    EndpointChangeRecorder changes;
    std::vector<boost::signals2::connection> connections;
};

} // namespace zadtest::win

#endif // _WIN32
