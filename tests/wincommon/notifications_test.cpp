// The endpoint notification client through the enumerator spy: the system's calls made from a
// worker thread on the registered client with Wine's endpoint ids (Wine itself only ever calls
// OnDefaultDeviceChanged), the shared client, and posts that outlive their client.
#include "win/common/winsdk.h"

#include "support/endpointfixture.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/debug/trace.h>
#include <zuncore/threads/eventloop.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using zadtest::EndpointChange;
using zadtest::FormatChange;
using zadtest::IdChange;
using zadtest::NameChange;
using zadtest::win::EnumeratorSpy;

namespace {

// A thread of the system: its own multi-threaded apartment.
void OnSystemThread(const std::function<void()>& calls)
{
    // Capturing by reference is fine because the join below keeps the caller's function object
    // alive until the thread has ended.
    std::thread worker([&calls] {
        // The result is kept because only a successful call, S_FALSE included, may be balanced
        // with CoUninitialize.
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        calls();
        if (SUCCEEDED(com))
            ::CoUninitialize();
    });
    // After the join the calls have returned, but whatever they posted to the main thread stays
    // queued until a test pumps the event loop. The tests rely on this gap between call and
    // delivery.
    worker.join();
}

// Widens character by character, which is right for ASCII only. Endpoint ids qualify: they consist
// of hex digits, dots, hyphens and braces.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Keeps the level 6 lines of the library that name the client, cut down to the text from the class
// name to the end of the line. The prefix and the line break are dropped, so the result can be
// compared with plain literals.
std::vector<std::string> NotificationTraces(const zuncore::debug::TraceCapture& capture)
{
    std::vector<std::string> out;
    for (const std::string& line : capture.Lines()) {
        const auto at = line.find("CMMNotificationClient::");
        if (at != std::string::npos && line.find("<zunaudiodevice> <6> ") != std::string::npos)
            out.push_back(line.substr(at, line.find_last_not_of("\r\n") + 1 - at));
    }
    return out;
}

class EndpointNotifications : public zadtest::win::EndpointChangeFixture {
protected:
    // The pointer the spied enumerator was given at registration, null once the client has
    // unregistered. Ask again after a client was replaced, since the earlier pointer belongs to
    // the old one.
    IMMNotificationClient* Registered() const { return EnumeratorSpy().client; }
};

TEST_F(EndpointNotifications, SystemCallsReachEverySlotOnTheMainThreadInConnectionOrder)
{
    // The order of these two calls is the order in which the slots must be called later.
    Subscribe(1);
    Subscribe(2);
    ASSERT_TRUE(connections[0].connected() && connections[1].connected());
    IMMNotificationClient* client = Registered();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client, GetEndpointNotificationClient().get()) << "the one client registered itself";

    const std::wstring id = Wide(headset->id);
    // Well formed, but its GUID belongs to no endpoint, so a lookup of the format finds nothing.
    const std::wstring unknownId = L"{0.0.0.00000000}.{5A17E0FF-0000-4000-8000-0000000000FF}";
    const PROPERTYKEY unknownKey = {{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}}, 3};
    // Pairs one call of the system with what slot 1 has to receive. An empty list means that the
    // call must not reach the slots at all.
    struct Call {
        std::function<HRESULT()> call;
        std::vector<EndpointChange> expected; // for slot 1; slot 2 gets the same right after
    };
    // An active state reports 2 like an added device. Disabled, not present and unplugged report 3
    // like a removed one, and 16, which is none of the four state bits 1, 2, 4 and 8, reports -1.
    // A changed default reports 1, with an empty id when there is no device. Property changes
    // carry the endpoint's GUID instead of its id.
    const std::vector<Call> calls = {
        {[&] { return client->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_ACTIVE); }, {IdChange(1, 2, headset->id)}},
        {[&] { return client->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_DISABLED); }, {IdChange(1, 3, headset->id)}},
        {[&] { return client->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_NOTPRESENT); }, {IdChange(1, 3, headset->id)}},
        {[&] { return client->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_UNPLUGGED); }, {IdChange(1, 3, headset->id)}},
        {[&] { return client->OnDeviceStateChanged(id.c_str(), 16); }, {IdChange(1, -1, headset->id)}},
        {[&] { return client->OnDeviceAdded(id.c_str()); }, {IdChange(1, 2, headset->id)}},
        {[&] { return client->OnDeviceRemoved(id.c_str()); }, {IdChange(1, 3, headset->id)}},
        {[&] { return client->OnDefaultDeviceChanged(eCapture, eCommunications, id.c_str()); },
         {IdChange(1, 1, headset->id)}},
        {[&] { return client->OnDefaultDeviceChanged(eRender, eConsole, nullptr); }, {IdChange(1, 1, "")}},
        {[&] { return client->OnPropertyValueChanged(id.c_str(), PKEY_AudioEngine_DeviceFormat); },
         {FormatChange(1, headset->guid, 48000, 2)}},
        {[&] { return client->OnPropertyValueChanged(id.c_str(), PKEY_Device_DeviceDesc); },
         {NameChange(1, headset->guid, headset->name)}},
        {[&] { return client->OnPropertyValueChanged(id.c_str(), PKEY_AudioEndpoint_JackSubType); }, {}},
        {[&] { return client->OnPropertyValueChanged(id.c_str(), unknownKey); }, {}},
        {[&] { return client->OnPropertyValueChanged(unknownId.c_str(), PKEY_AudioEngine_DeviceFormat); }, {}},
    };

    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    // Capturing lasts until the main thread has pumped, so it catches the lines of the calls
    // themselves and those written while the posts run.
    zuncore::debug::TraceCapture traces;
    // Filled by the worker and read only after it was joined, so no lock is needed.
    std::vector<HRESULT> results;
    OnSystemThread([&] {
        for (const auto& c : calls)
            results.push_back(c.call());
    });
    EXPECT_EQ(changes.Count(), 0u) << "nothing reaches a slot before the main thread pumps";
    // Runs the queued posts on this thread, which is where the slots are called.
    zuncore::threads::EventLoop::RunUntilIdle();
    zuncore::debug::DisableTrace("zunaudiodevice");

    std::vector<EndpointChange> expected;
    for (const auto& c : calls)
        for (EndpointChange e : c.expected) {
            // Each change appears twice in a row, for slot 1 and then for slot 2, before the next
            // change begins. Eleven of the fourteen calls expect a change, which makes 22 entries.
            // The loop variable is a copy, so setting its slot leaves the table alone.
            expected.push_back(e);
            e.slot = 2;
            expected.push_back(e);
        }
    EXPECT_EQ(changes.Changes(), expected);
    // The system gets S_OK from the ignored calls too: an unknown state, key or endpoint is no
    // error to it.
    EXPECT_EQ(results, std::vector<HRESULT>(calls.size(), S_OK));
    const std::string uid = headset->guid;
    // Five property calls leave six lines. The format and the name call write two each, the jack
    // type and the unknown key one each, and the call with the unknown endpoint id adds none.
    EXPECT_EQ(NotificationTraces(traces), (std::vector<std::string>{
                                              "CMMNotificationClient::OnPropertyValueChanged (kPKEY_AudioEngine_DeviceFormat)",
                                              "CMMNotificationClient::NotifyDeviceFormat: uid: " + uid,
                                              "CMMNotificationClient::OnPropertyValueChanged (kPKEY_Device_DeviceDesc)",
                                              "CMMNotificationClient::NotifyDeviceName: uid: " + uid,
                                              "CMMNotificationClient::OnPropertyValueChanged (kPKEY_AudioEndpoint_JackSubType)",
                                              "CMMNotificationClient::OnPropertyValueChanged (kPKEY_Unknown)",
                                          }));

    // On the main thread itself the signal is emitted at once.
    changes.Clear();
    // There is no pump between this call and the check, so a change that was posted instead of
    // emitted would be missing.
    EXPECT_EQ(client->OnDeviceRemoved(id.c_str()), S_OK);
    EXPECT_EQ(changes.Changes(), (std::vector<EndpointChange>{IdChange(1, 3, headset->id), IdChange(2, 3, headset->id)}));
}

TEST_F(EndpointNotifications, SubscriptionsShareOneClientUntilTheLastGoes)
{
    boost::signals2::connection first = Subscribe(1);
    boost::signals2::connection second = Subscribe(2);
    // This reference keeps the first client alive to the end of the test. A later client can't be
    // allocated at the same address, which makes the comparison of the two pointers below
    // reliable.
    const auto client = GetEndpointNotificationClient();
    ASSERT_TRUE(client);
    // Two subscriptions but a single registration: the second one joined the existing client.
    EXPECT_EQ(EnumeratorSpy().registrations, 1);

    UnsubscribeEndpointNotifications(first);
    EXPECT_FALSE(first.connected());
    UnsubscribeEndpointNotifications(first); // no longer connected: gives nothing back
    // Had the repeated call counted as another departure, the client would be gone now although
    // slot 2 is still connected.
    EXPECT_EQ(GetEndpointNotificationClient(), client);
    EXPECT_TRUE(second.connected());
    EXPECT_EQ(EnumeratorSpy().unregistrations, 0);

    // The last one unregisters from the system at once, though the client object lives on here.
    UnsubscribeEndpointNotifications(second);
    EXPECT_FALSE(GetEndpointNotificationClient());
    EXPECT_EQ(EnumeratorSpy().unregistrations, 1);
    EXPECT_EQ(EnumeratorSpy().client, nullptr);
    EXPECT_FALSE(client->IsEnabled());

    boost::signals2::connection third = Subscribe(3);
    EXPECT_TRUE(third.connected());
    EXPECT_NE(GetEndpointNotificationClient(), client) << "a new client";
    // The counter runs over the whole test, so 2 means one registration for each of the two
    // clients.
    EXPECT_EQ(EnumeratorSpy().registrations, 2);
}

TEST_F(EndpointNotifications, AClientWithoutEnumeratorConnectsNothing)
{
    // Makes the creation of the enumerator fail, as on a system where its class is not registered.
    EnumeratorSpy().createResult = REGDB_E_CLASSNOTREG;
    boost::signals2::connection connection = Subscribe(1);
    EXPECT_FALSE(connection.connected());
    EXPECT_FALSE(GetEndpointNotificationClient());
    EnumeratorSpy().createResult = S_OK;
    // The earlier failure must not be remembered; with creation working again, a client comes up
    // as usual.
    EXPECT_TRUE(Subscribe(2).connected()) << "the next subscription tries again";
}

// A worker's post is still queued when every slot unsubscribes and a new one subscribes: the post
// holds its own client, which is disabled by then, so no slot is called.
TEST_F(EndpointNotifications, APostOfAReplacedClientEmitsNothing)
{
    boost::signals2::connection old = Subscribe(1);
    const auto oldClient = GetEndpointNotificationClient();
    IMMNotificationClient* registered = Registered();
    const std::wstring id = Wide(headset->id);
    // The call has returned by the end of this line, and its post waits in the queue until the
    // first RunUntilIdle below.
    OnSystemThread([&] { registered->OnDeviceAdded(id.c_str()); });

    UnsubscribeEndpointNotifications(old);
    // Connected before the pump on purpose: a post that looked up the current client instead of
    // its own would reach this slot.
    Subscribe(2);
    ASSERT_NE(GetEndpointNotificationClient(), oldClient);
    // Ours and the post's.
    EXPECT_EQ(oldClient->AddRef(), 3u);
    oldClient->Release();

    zuncore::threads::EventLoop::RunUntilIdle();
    EXPECT_EQ(changes.Count(), 0u);
    // Now only the reference held here and the one just added are left.
    EXPECT_EQ(oldClient->AddRef(), 2u) << "the post let go of it";
    oldClient->Release();

    // The new client's own posts arrive.
    IMMNotificationClient* current = Registered();
    OnSystemThread([&] { current->OnDeviceRemoved(id.c_str()); });
    zuncore::threads::EventLoop::RunUntilIdle();
    // Slot 1 was disconnected together with the old client, so the change arrives once, at slot 2.
    EXPECT_EQ(changes.Changes(), (std::vector<EndpointChange>{IdChange(2, 3, headset->id)}));
}

// Likewise across the last Shutdown and a new Initialize: Terminate unregisters and disables the
// client whatever its subscriptions.
TEST_F(EndpointNotifications, TerminateReleasesTheClientAndItsPostsEmitNothing)
{
    boost::signals2::connection before = Subscribe(1);
    IMMNotificationClient* registered = Registered();
    const std::wstring id = Wide(headset->id);
    // Leaves a post in the queue that has to survive both the shutdown and the new start below.
    OnSystemThread([&] { registered->OnDeviceAdded(id.c_str()); });

    zunaudiodevice::Shutdown();
    // The subscription is still connected when Shutdown runs, so this unregistration doesn't come
    // from a last unsubscribe.
    EXPECT_EQ(EnumeratorSpy().unregistrations, 1);
    EXPECT_FALSE(GetEndpointNotificationClient());
    EXPECT_FALSE(before.connected());
    UnsubscribeEndpointNotifications(before); // what a class does later: nothing

    zadtest::InitializeLibrary();
    // The classes of the new Initialize that are switched off have come and gone.
    const int registrations = EnumeratorSpy().registrations;
    // Initializing may register clients for a while, so the count taken above is the base for the
    // last check, and no client may remain from it.
    EXPECT_EQ(GetEndpointNotificationClient(), nullptr);
    boost::signals2::connection after = Subscribe(2);
    ASSERT_TRUE(after.connected());
    // The post from before the shutdown runs only here, while slot 2 is connected and would record
    // it.
    zuncore::threads::EventLoop::RunUntilIdle();
    EXPECT_EQ(changes.Count(), 0u);
    EXPECT_EQ(EnumeratorSpy().registrations, registrations + 1);
}

} // namespace
