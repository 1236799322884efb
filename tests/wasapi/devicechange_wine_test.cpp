// The WASAPI class following device changes under Wine: its message-only window (gone at the last
// Shutdown while the class is held, back at the next Initialize), WM_DEVICECHANGE sent to it as the
// system would (a card's own interface and other device types ignored, anything new one list
// bracket; a removal marks the stacked device's output member only; the remote desktop's arrival
// marks both and restores nothing it did not save; the trace of each change), and through the
// seams: a remote session, the endpoint notifications of a worker thread, a new default endpoint,
// a report from a device.
#include "win/common/winsdk.h"

#include "support/devicechangefixture.h"
#include "support/endpointtable.h"
#include "support/libraryfixture.h"

#include "win/common/devicechangemonitor.h"
#include "win/common/endpointnotifications.h"
#include "win/common/platform.h"
#include "win/wasapi/wasapiaudiodeviceclass.h"

#include "classes/multiaudiodevice.h"
#include "classes/remotesession.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/threads/clock.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using zadtest::InterfaceBroadcast;
using zadtest::kNewDevicePath;
using zadtest::kRemoteDesktopPath;
using zuncore::UTF16String;

namespace {

// The fixture takes both names and finds the window by them, so they must match what the class
// under test registers and creates. A mismatch would leave FindMessageWindow empty-handed, and the
// check that the window is gone would then pass for the wrong reason.
constexpr const wchar_t* kWindowClassName = L"SorvelWasapiMessageWindowClass";
constexpr const wchar_t* kWindowName = L"SorvelWasapiMessageWindow";

// Binds the shared device-change fixture to the WASAPI class. The helpers read the manager,
// recorder and current device at the moment of the call, so they stay right after a test has
// replaced the manager.
class WasapiDeviceChange : public zadtest::DeviceChangeFixture<zadtest::LibraryFixture> {
protected:
    WasapiDeviceChange() : DeviceChangeFixture(kWasapiClassIdentifier, kWindowClassName, kWindowName) {}
    Options FixtureOptions() const override
    {
        // The first test initializes the library a second time by hand and has to repeat this
        // entry there, because that call does not go through these options.
        Options options;
        options.initEntries = {{"wasp-Enabled", true}};
        return options;
    }
    WasapiAudioDeviceClass& Class()
    {
        // The lookup yields a temporary AudioDeviceClassPtr, so the returned reference holds only
        // while something else, such as the manager, keeps the class alive. Fetching it anew also
        // gives the new object after a re-initialization.
        auto* found = dynamic_cast<WasapiAudioDeviceClass*>(manager->FindClass(kWasapiClassIdentifier).get());
        EXPECT_NE(found, nullptr) << "the WASAPI class";
        return *found;
    }
    // Whole list brackets (begin, change, end) recorded; fails on a bracket left open.
    std::size_t ListBrackets() const
    {
        // Counts what was recorded since the last Clear: three messages make one bracket, while
        // four fail the remainder check and still count as one.
        const auto messages = recorder.OfType(zunaudiodevice::MessageType::kDeviceListChanged);
        EXPECT_EQ(messages.size() % 3, 0u) << "a list bracket is open";
        return messages.size() / 3;
    }
    MultiAudioDevice* SelectStacked()
    {
        // Pumping comes before Current() is read, so that messages queued by the selection are
        // handled first. The result is a bare pointer, good only while something holds that
        // device, and null when the current device is not a stacked one, hence the assertion in
        // the callers.
        EXPECT_EQ(SelectMultiDevice(kWasapiClassIdentifier, u"IN: DEFAULT", u"OUT: DEFAULT", false, u"", u""),
                  kNoError);
        Pump();
        auto* stacked = dynamic_cast<MultiAudioDevice*>(Current().get());
        EXPECT_NE(stacked, nullptr);
        return stacked;
    }
    static bool IsWasapi(const AudioDevicePtr& device)
    {
        // An empty pointer gives false as well, so a missing member fails the same assertion as a
        // member of another class.
        return dynamic_cast<WasapiAudioDevice*>(device.get()) != nullptr;
    }
};

TEST_F(WasapiDeviceChange, TheWindowGoesAtTheLastShutdownWhileTheClassIsHeldAndComesBackWithTheNextInitialize)
{
    // The window carries the address of its class object in the user data. The same comparison at
    // the end shows that the second window belongs to the new object and not to the held one.
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&Class()));
    EXPECT_TRUE(Class().GetDeviceChangeMonitor().HasDeviceNotifications());
    EXPECT_TRUE(Class().GetDeviceChangeMonitor().IsSubscribed());

    // This extra reference outlives the last Shutdown. If the window is then gone, the shutdown
    // removed it, since the destructor has not run.
    AudioDeviceClassPtr held = manager->FindClass(kWasapiClassIdentifier);
    auto* heldClass = dynamic_cast<WasapiAudioDeviceClass*>(held.get());
    ASSERT_NE(heldClass, nullptr);
    recorder.Disconnect();
    manager.reset();
    // One Shutdown need not be the last, so the loop runs until the library itself says that it is
    // no longer initialized, however often it was initialized before.
    while (IsInitialized())
        Shutdown();
    Pump();
    // Asked twice, of the system by name and of the held object, so neither a leaked window nor a
    // stale handle goes unnoticed.
    EXPECT_EQ(FindMessageWindow(), nullptr);
    EXPECT_EQ(heldClass->GetDeviceChangeMonitor().GetWindow(), nullptr);
    EXPECT_FALSE(heldClass->GetDeviceChangeMonitor().IsSubscribed());

    zadtest::InitializeLibrary(16, 8192, {{"wasp-Enabled", true}});
    manager = GetManager();
    ASSERT_TRUE(manager);
    recorder.Connect();
    const HWND again = FindMessageWindow();
    ASSERT_NE(again, nullptr);
    // The old object dies while the new window already exists under the same names. Its destructor
    // must not take that window along, so the search has to find the same handle again.
    held.reset();
    EXPECT_EQ(FindMessageWindow(), again);
    EXPECT_EQ(GetWindowLongPtrW(again, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&Class()));
}

TEST_F(WasapiDeviceChange, ACardsOwnInterfaceAndOtherDeviceTypesSendNothingAndANewInterfaceOneBracket)
{
    // The kind of broadcast is told by dbcv_devicetype in the common header. The cases below store
    // the addresses of these objects as LPARAM, so the objects must stay in scope until the loop
    // ends.
    DEV_BROADCAST_VOLUME volume;
    std::memset(&volume, 0, sizeof(volume));
    volume.dbcv_size = sizeof(volume);
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    InterfaceBroadcast card(u"Out: default");
    struct Case {
        const char* what;
        WPARAM event;
        LPARAM param;
        std::size_t brackets;
    };
    InterfaceBroadcast fresh(kNewDevicePath);
    // Arrival and removal are not symmetrical for a known card: its arrival changes nothing in the
    // list, its removal gives one bracket. A volume gives none either way.
    const Case cases[] = {
        {"arrival of a card's interface", DBT_DEVICEARRIVAL, card.Param(), 0},
        {"arrival of a volume", DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume), 0},
        {"removal of a volume", DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&volume), 0},
        {"arrival of a new interface", DBT_DEVICEARRIVAL, fresh.Param(), 1},
        {"removal of a card's interface", DBT_DEVICEREMOVECOMPLETE, card.Param(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.Clear();
        // The answer is 1 (TRUE) for ignored messages too, so the number of brackets, not the
        // return value, tells whether a change was taken up.
        EXPECT_EQ(Send(c.event, c.param), 1);
        // The clock moves well past the message before counting, so that a delayed list change is
        // seen, and so is a bracket too many.
        Advance(2100, 100);
        EXPECT_EQ(ListBrackets(), c.brackets);
    }
    // A device's report without an endpoint ID still counts (the MME class's would not).
    recorder.Clear();
    EXPECT_TRUE(Class().OnDeviceChangeMessage(kDeviceEventRemoval, DeviceChangeVariant(UTF16String())));
    Advance(2100, 100);
    EXPECT_EQ(ListBrackets(), 1u);
}

TEST_F(WasapiDeviceChange, EachChangeIsTracedAndWhatIsNoChangeIsNot)
{
    ExpectInterfaceChangesTraced(u"Out: default");
    // GUID and ID come from the same row, because the class is given the ID while the trace is
    // expected to end in the bare GUID.
    const std::string guid = table.Rows(false).front().guid;
    const DeviceChangeVariant id(table.Rows(false).front().Id());
    // Created after the helper above has run, so the comparison covers just the four reports that
    // follow.
    zadtest::DeviceChangeTraces traces;
    for (const std::uint32_t event : {kDeviceEventArrival, kDeviceEventEndpointDisabled, kDeviceEventRemoval})
        EXPECT_TRUE(Class().OnDeviceChangeMessage(event, id));
    // A device's report without an endpoint ID is not traced.
    EXPECT_TRUE(Class().OnDeviceChangeMessage(kDeviceEventRemoval, DeviceChangeVariant(UTF16String())));
    const std::string enabled = "CoreAudio for Vista device state change received. Device enabled:" + guid;
    const std::string disabled = "CoreAudio for Vista device state change received. Device endpoint disabled:" + guid;
    // Four reports leave three lines. Disabling an endpoint and removing it share one text, which
    // is why the second message appears twice.
    EXPECT_EQ(traces.Messages(), (std::vector<std::string>{enabled, disabled, disabled}));
    Advance(2100, 100);
    // The recorder is not cleared in this test: the reports close together end in one bracket, not
    // in one for each of them.
    EXPECT_EQ(ListBrackets(), 1u);
}

TEST_F(WasapiDeviceChange, ARemovalHoldingTheAudioInterfaceClassMarksTheOutputMemberOnly)
{
    MultiAudioDevice* stacked = SelectStacked();
    ASSERT_NE(stacked, nullptr);
    const AudioDevicePtr input = stacked->GetInputMember();
    const AudioDevicePtr output = stacked->GetOutputMember();
    // The members must be WASAPI devices before their IsAlive answers say anything about this
    // class.
    ASSERT_TRUE(IsWasapi(input) && IsWasapi(output));
    recorder.Clear();
    EXPECT_EQ(SendInterface(DBT_DEVICEREMOVECOMPLETE, u"\\\\?\\SWD#MMDEVAPI#x#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"), 1);
    // Checked before the clock moves: the marking happens while the message is being handled, the
    // list change comes later.
    EXPECT_TRUE(input->IsAlive());
    EXPECT_FALSE(output->IsAlive());
    Advance(2100, 100);
    EXPECT_EQ(ListBrackets(), 1u);
}

TEST_F(WasapiDeviceChange, TheRemoteDesktopsArrivalMarksBothMembersAndASessionMovesTheOutputToTheFirstCard)
{
    MultiAudioDevice* stacked = SelectStacked();
    ASSERT_NE(stacked, nullptr);
    // Holding both members by pointer keeps them available for the checks, whatever the stacked
    // device does with them meanwhile.
    const AudioDevicePtr input = stacked->GetInputMember();
    const AudioDevicePtr output = stacked->GetOutputMember();
    recorder.Clear();
    EXPECT_EQ(SendInterface(DBT_DEVICEARRIVAL, kRemoteDesktopPath), 1);
    EXPECT_FALSE(input->IsAlive());
    EXPECT_FALSE(output->IsAlive());
    // The arrival sets this state at once, and the later list change takes it back to none.
    EXPECT_EQ(Class().GetRemoteSessionState(),
              std::uint32_t(WasapiRemoteSession::kRemoteSessionState_LoggedInCompleted));
    Advance(2100, 100);
    EXPECT_EQ(ListBrackets(), 1u);
    // Wine is no remote session and nothing was saved: nothing is restored.
    EXPECT_EQ(Class().GetRemoteSessionState(), std::uint32_t(WasapiRemoteSession::kRemoteSessionState_None));
    EXPECT_EQ(stacked->GetDeviceUID(false), u"OUT: DEFAULT");
    EXPECT_EQ(Class().GetWasapiPrefs().latency, 120.0);

    // A session: the output goes to the first card, latency 300 ms; afterwards it comes back.
    static bool remote = true;
    remote = true;
    win::PlatformOverride platform;
    platform->IsRemoteSession = [] { return remote; };
    // The preference differs from the stacked device's output on purpose. At the end OUT: DEFAULT
    // comes back in both places, which shows that the device's own output was saved and not this
    // headset.
    Class().GetWasapiPrefs().outputDeviceUID = u"OUT: HEADSET";
    UTF16String firstUID, firstName;
    ASSERT_TRUE(Class().GetFirstCard(firstUID, firstName));
    // Called directly, so the session state is evaluated at this point without a device message or
    // a wait.
    EXPECT_TRUE(Class().HandleDeviceListChange());
    EXPECT_EQ(stacked->GetDeviceUID(false), firstUID);
    EXPECT_EQ(stacked->GetDeviceName(false), firstName);
    EXPECT_EQ(Class().GetWasapiPrefs().outputDeviceUID, firstUID);
    EXPECT_EQ(Class().GetWasapiPrefs().latency, 300.0);
    remote = false;
    EXPECT_TRUE(Class().HandleDeviceListChange());
    EXPECT_EQ(stacked->GetDeviceUID(false), u"OUT: DEFAULT");
    EXPECT_EQ(Class().GetWasapiPrefs().outputDeviceUID, u"OUT: DEFAULT");
    EXPECT_EQ(Class().GetWasapiPrefs().latency, 120.0);
}

TEST_F(WasapiDeviceChange, EndpointNotificationsOfAWorkerReachTheClassOnTheMainThread)
{
    ASSERT_EQ(SelectDevice(kWasapiClassIdentifier, u"OUT: SPEAKERS"), kNoError);
    Pump();
    const auto client = GetEndpointNotificationClient();
    ASSERT_TRUE(client);
    const std::string& speakersId = table.Find("Out: speakers")->id;
    const std::string& headsetId = table.Find("Out: headset")->id;
    // Calls the client on a worker thread, then pumps so that the main thread handles what the
    // call left for it. Widening the ID character by character is enough because it is plain
    // ASCII.
    const auto fromWorker = [&](const std::string& narrowId, auto call) {
        const std::wstring id(narrowId.begin(), narrowId.end());
        zadtest::CallOnComWorker([&] { call(*client, id.c_str()); });
        Pump();
    };
    const auto format = [](imm::CMMNotificationClient& c, const wchar_t* id) {
        c.OnPropertyValueChanged(id, PKEY_AudioEngine_DeviceFormat);
    };
    recorder.Clear();
    // Two format changes 300 ms apart, of another card: the current card restarts once, 500 ms
    // after the second.
    fromWorker(headsetId, format);
    Advance(300);
    fromWorker(headsetId, format);
    // Nanoseconds become milliseconds to match atMs. The value is read after the second
    // notification, as the expected 500 ms count from there.
    const std::uint64_t second = zuncore::threads::Clock::NowNanos() / 1000000u;
    // This point is 790 ms after the first notification and 490 ms after the second. A wait
    // counted from the first would have ended at 500 ms, so the empty result proves that the
    // second notification started it afresh.
    Advance(490);
    EXPECT_TRUE(recorder.OfType(zunaudiodevice::MessageType::kGroupChange).empty());
    Advance(500);
    std::size_t restarts = 0;
    for (const auto& message : recorder.OfType(zunaudiodevice::MessageType::kGroupChange)) {
        // Groups nested inside a restart also send a begin message. Counting just the outermost
        // ones keeps one restart from looking like several.
        if (message.what == zunaudiodevice::MessageWhat::kBegin && message.outermost) {
            ++restarts;
            EXPECT_EQ(message.atMs - second, 500u);
        }
    }
    EXPECT_EQ(restarts, 1u);
    EXPECT_EQ(CurrentUID(), u"OUT: SPEAKERS");

    // A name change is one device-changed bracket; a state change a list change; a new default
    // nothing at all.
    recorder.Clear();
    fromWorker(speakersId, [](imm::CMMNotificationClient& c, const wchar_t* id) {
        c.OnPropertyValueChanged(id, PKEY_Device_DeviceDesc);
    });
    // Three messages are one bracket: begin, change and end.
    EXPECT_EQ(recorder.OfType(zunaudiodevice::MessageType::kDeviceChanged).size(), 3u);
    // The side of the current stacked device that the renamed endpoint is takes the new name.
    ASSERT_EQ(SelectMultiDevice(kWasapiClassIdentifier, u"IN: HEADSET", u"OUT: SPEAKERS", false, u"", u""), kNoError);
    Pump();
    auto* stacked = dynamic_cast<MultiAudioDevice*>(Current().get());
    ASSERT_NE(stacked, nullptr);
    const UTF16String inputName = stacked->GetDeviceName(true);
    // A wrong name is planted on the output side, since an update to the name already there could
    // not be told from no update at all.
    stacked->SetDeviceName(u"Old name", false);
    fromWorker(speakersId, [](imm::CMMNotificationClient& c, const wchar_t* id) {
        c.OnPropertyValueChanged(id, PKEY_Device_DeviceDesc);
    });
    EXPECT_EQ(stacked->GetDeviceName(false), table.Find("Out: speakers")->Name());
    EXPECT_EQ(stacked->GetDeviceName(true), inputName);
    recorder.Clear();
    fromWorker(speakersId, [](imm::CMMNotificationClient& c, const wchar_t* id) {
        c.OnDeviceStateChanged(id, DEVICE_STATE_DISABLED);
    });
    fromWorker(speakersId, [](imm::CMMNotificationClient& c, const wchar_t* id) {
        c.OnDefaultDeviceChanged(eRender, eConsole, id);
    });
    Advance(2100, 100);
    EXPECT_EQ(ListBrackets(), 1u);
}

} // namespace
