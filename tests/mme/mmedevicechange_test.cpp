// The MME class following device changes under Wine: its message-only window (gone at the last
// Shutdown while a test still holds the class, back at the next Initialize), WM_DEVICECHANGE sent
// to it the way the system would send it (one list bracket per burst, 2000 ms after its last
// message on the manual clock; listed interfaces and other device types ignored; members marked
// dead by removals and by the remote desktop's arrival; the trace of each change), and through the
// seams for what Wine never announces: endpoint state, name and format changes from a worker
// thread, a remote session.
#include "win/common/winsdk.h"

#include "mmetestutil.h"

#include "support/devicechangefixture.h"
#include "support/endpointtable.h"

#include "win/common/devicechangemonitor.h"
#include "win/common/directsoundhelper.h"
#include "win/common/endpointnotifications.h"
#include "win/common/platform.h"

#include "classes/remotesession.h"

#include <zunaudiodevice/audiodevicemessages.h>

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
using zadtest::Narrow;
using zuncore::UTF16String;

namespace {

constexpr const wchar_t* kWindowClassName = L"SorvelMMEMessageWindowClass";
constexpr const wchar_t* kWindowName = L"SorvelMMEMessageWindow";

// Whole milliseconds, rounded down, on the clock that the tests advance by hand.
std::uint64_t NowMs() { return zuncore::threads::Clock::NowNanos() / 1000000u; }

// Shared base of the tests below: it adds filters for list messages and a way to select the
// stacked default pair to the common device change fixture.
class MMEDeviceChange : public zadtest::DeviceChangeFixture<zadtest::MMEFixture> {
protected:
    MMEDeviceChange() : DeviceChangeFixture(kMMEClassIdentifier, kWindowClassName, kWindowName) {}
    std::vector<zadtest::HostMessage> ListMessages() const
    {
        return recorder.OfType(zunaudiodevice::MessageType::kDeviceListChanged);
    }
    // Whole list brackets (begin, change, end) recorded; fails on a bracket left open.
    std::size_t ListBrackets() const
    {
        const auto messages = ListMessages();
        // A complete bracket is three messages. Four would mean one bracket plus a begin still
        // waiting for its end, and the remainder of 1 fails the test.
        EXPECT_EQ(messages.size() % 3, 0u) << "a list bracket is open";
        std::size_t brackets = 0;
        for (const auto& message : messages)
            brackets += message.what == zunaudiodevice::MessageWhat::kEnd ? 1 : 0;
        return brackets;
    }
    // The stacked pair of the system's preferred wave devices.
    MultiAudioDevice* SelectDefaultPair()
    {
        EXPECT_EQ(LoadDefaultDevice(), kNoError);
        Pump();
        // The pointer does not own the device. It is null when the current device is not a stacked
        // one, and since the expectation here does not stop the caller, each caller asserts again.
        auto* stacked = dynamic_cast<MultiAudioDevice*>(Current().get());
        EXPECT_NE(stacked, nullptr);
        return stacked;
    }
    // A null device gives false as well.
    static bool IsMME(const AudioDevicePtr& device) { return dynamic_cast<MMEAudioDevice*>(device.get()) != nullptr; }
};

// --- the window -----------------------------------------------------------------------------------

TEST_F(MMEDeviceChange, TheWindowGoesAtTheLastShutdownWhileTheClassIsHeldAndComesBackWithTheNextInitialize)
{
    const DeviceChangeMonitor& monitor = Class().GetDeviceChangeMonitor();
    EXPECT_EQ(monitor.GetWindow(), window);
    EXPECT_NE(monitor.GetWindowClassAtom(), 0);
    EXPECT_TRUE(monitor.HasDeviceNotifications());
    EXPECT_TRUE(monitor.IsSubscribed());
    // The window carries a pointer to its class object. The same check after the restart tells
    // whether the new window belongs to the new class or still to the old one.
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&Class()));

    // This reference keeps the class alive through the Shutdown, so the window's disappearance
    // cannot be the work of the destructor.
    AudioDeviceClassPtr held = manager->FindClass(kMMEClassIdentifier);
    auto* heldClass = dynamic_cast<MMEAudioDeviceClass*>(held.get());
    ASSERT_NE(heldClass, nullptr);
    recorder.Disconnect();
    manager.reset();
    // Initialize calls may be nested, so Shutdown is repeated until the library reports that it is
    // down.
    while (IsInitialized())
        Shutdown();
    Pump();
    EXPECT_EQ(FindMessageWindow(), nullptr);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(heldClass->GetDeviceChangeMonitor().GetWindow(), nullptr);
    EXPECT_EQ(heldClass->GetDeviceChangeMonitor().GetWindowClassAtom(), 0);
    EXPECT_FALSE(heldClass->GetDeviceChangeMonitor().HasDeviceNotifications());
    EXPECT_FALSE(heldClass->GetDeviceChangeMonitor().IsSubscribed());

    // From here until held is reset two class objects exist, the old one without a window and the
    // new one with its own.
    zadtest::InitializeLibrary(16, 8192, {{"mme -Enabled", true}});
    manager = GetManager();
    ASSERT_TRUE(manager);
    recorder.Connect();
    const HWND again = FindMessageWindow();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetWindowLongPtrW(again, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&Class()));
    EXPECT_TRUE(Class().GetDeviceChangeMonitor().HasDeviceNotifications());
    // The old class goes now and leaves the new window alone.
    held.reset();
    EXPECT_EQ(FindMessageWindow(), again);
    // The fixture's handle still named the destroyed window; later sends need the live one.
    window = again;
    EXPECT_EQ(SendInterface(DBT_DEVICEARRIVAL, kNewDevicePath), 1);
    // 2100 ms is just beyond the 2000 ms that a list bracket stays open after its last message.
    Advance(2100, 100);
    EXPECT_EQ(ListBrackets(), 1u);
}

// --- WM_DEVICECHANGE ----------------------------------------------------------------------------

TEST_F(MMEDeviceChange, ABurstOfArrivalsMakesOneListBracketThatEnds2000msAfterTheLast)
{
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        // The appended digit makes three different paths, so each arrival is a new interface.
        EXPECT_EQ(SendInterface(DBT_DEVICEARRIVAL, kNewDevicePath + UTF16String(1, char16_t(u'0' + i))), 1);
        Pump(); // the manager takes the class message from its loop
        last = NowMs();
        EXPECT_TRUE(Class().IsDeviceListDirty());
        Advance(300);
    }
    // 300 + 1600 = 1900 ms after the last arrival the bracket must still be open. That is already
    // 2500 ms after the first one, so a delay not restarted by each arrival would have ended it.
    // The next 200 ms pass the limit.
    Advance(1600);
    EXPECT_EQ(ListMessages().size(), 1u);
    Advance(200);
    const auto messages = ListMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].phase(), zadtest::Begin(zunaudiodevice::MessageType::kDeviceListChanged));
    EXPECT_EQ(messages[1].phase(), zadtest::Change(zunaudiodevice::MessageType::kDeviceListChanged, 0));
    EXPECT_EQ(messages[2].phase(), zadtest::End(zunaudiodevice::MessageType::kDeviceListChanged, 1));
    EXPECT_EQ(messages[2].atMs - last, 2000u);
}

TEST_F(MMEDeviceChange, WhatIsNoNewInterfaceSendsNothingAndStillAnswersOne)
{
    // Under Wine every listed endpoint record's interface name is "Interface".
    DEV_BROADCAST_VOLUME volume;
    std::memset(&volume, 0, sizeof(volume));
    volume.dbcv_size = sizeof(volume);
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    volume.dbcv_unitmask = 1u << 4;
    // The cases below hold plain message parameters, not copies, so the volume and both broadcasts
    // must live until the loop is over.
    InterfaceBroadcast listed(u"Interface");
    InterfaceBroadcast fresh(kNewDevicePath);
    struct Case {
        const char* what;
        WPARAM event;
        LPARAM param;
    };
    const Case cases[] = {
        {"arrival of a listed interface", DBT_DEVICEARRIVAL, listed.Param()},
        {"arrival of a volume", DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume)},
        {"removal of a volume", DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&volume)},
        {"arrival without a header", DBT_DEVICEARRIVAL, 0},
        {"node change", DBT_DEVNODES_CHANGED, fresh.Param()},
        {"query remove", DBT_DEVICEQUERYREMOVE, fresh.Param()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.Clear();
        // The answer 1 matters for the query too: to Windows it means that the removal may go
        // ahead.
        EXPECT_EQ(Send(c.event, c.param), 1);
        // The clock runs past the delay each time, so a bracket that was merely postponed would
        // show up as well.
        Advance(2100, 100);
        EXPECT_TRUE(ListMessages().empty());
    }
    // An endpoint gone without its ID, and an event nobody sends.
    EXPECT_TRUE(Class().OnDeviceChangeMessage(kDeviceEventRemoval, DeviceChangeVariant(support::DeviceFormatProperty())));
    EXPECT_TRUE(Class().OnDeviceChangeMessage(3, DeviceChangeVariant(UTF16String(u"{x}"))));
    Advance(2100, 100);
    EXPECT_TRUE(ListMessages().empty());
}

TEST_F(MMEDeviceChange, EachChangeIsTracedAndWhatIsNoChangeIsNot)
{
    ExpectInterfaceChangesTraced(u"Interface");
    const zadtest::EndpointRow& out = table.Rows(false).front();
    // Created after the interface checks, so it collects only the traces of the three calls that
    // follow.
    zadtest::DeviceChangeTraces traces;
    EXPECT_TRUE(Class().OnDeviceChangeMessage(kDeviceEventArrival, DeviceChangeVariant(out.Id())));
    EXPECT_TRUE(Class().OnDeviceChangeMessage(kDeviceEventEndpointDisabled, DeviceChangeVariant(out.Id())));
    // An endpoint no record has is not traced.
    EXPECT_TRUE(Class().OnDeviceChangeMessage(kDeviceEventRemoval, DeviceChangeVariant(UTF16String(u"{x}"))));
    const std::string state = "CoreAudio for Vista device state change received. ";
    EXPECT_EQ(traces.Messages(),
              (std::vector<std::string>{state + "Device enabled:" + out.guid, state + "Device disabled:" + out.guid}));
    Advance(2100, 100);
    // Both state changes fall within one burst and share a single bracket.
    EXPECT_EQ(ListBrackets(), 1u);
}

TEST_F(MMEDeviceChange, ARemovalHoldingTheAudioInterfaceClassMarksTheInputMemberOnly)
{
    MultiAudioDevice* stacked = SelectDefaultPair();
    ASSERT_NE(stacked, nullptr);
    // These references keep the original members alive after the stacked device has replaced them,
    // so they can still be examined and compared.
    const AudioDevicePtr input = stacked->GetInputMember();
    const AudioDevicePtr output = stacked->GetOutputMember();
    ASSERT_TRUE(IsMME(input) && IsMME(output));
    recorder.Clear();
    EXPECT_EQ(SendInterface(DBT_DEVICEREMOVECOMPLETE,
                            u"\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.{5a17e001-0000-4000-8000-000000000001}#"
                            u"{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"),
              1);
    // The member is marked dead while the message is handled. Replacing it waits for the end of
    // the bracket, which is why the clock is advanced before the members are looked at again.
    EXPECT_FALSE(input->IsAlive());
    EXPECT_TRUE(output->IsAlive());
    Advance(2100, 100);
    ASSERT_EQ(ListBrackets(), 1u);
    // The dead input member was replaced; the output member runs on.
    EXPECT_FALSE(IsMME(stacked->GetInputMember()));
    EXPECT_EQ(stacked->GetOutputMember(), output);

    // A removal that names no member marks nothing and still reports the change.
    recorder.Clear();
    EXPECT_EQ(SendInterface(DBT_DEVICEREMOVECOMPLETE, kNewDevicePath), 1);
    EXPECT_TRUE(output->IsAlive());
    Advance(2100, 100);
    EXPECT_EQ(ListBrackets(), 1u);
}

TEST_F(MMEDeviceChange, TheRemoteDesktopsArrivalMarksBothMembersAndAfterTheBracketNothingSavedIsRestored)
{
    MultiAudioDevice* stacked = SelectDefaultPair();
    ASSERT_NE(stacked, nullptr);
    const UTF16String outputUID = stacked->GetDeviceUID(false);
    const AudioDevicePtr input = stacked->GetInputMember();
    const AudioDevicePtr output = stacked->GetOutputMember();
    recorder.Clear();

    // The path in another case is no remote desktop's: nothing marked, a list change all the same.
    UTF16String lower = kRemoteDesktopPath;
    // Ten characters are swapped for ten others from position 4 on, so the path differs in
    // spelling but not in length. It shows that the comparison is case sensitive.
    lower.replace(4, 10, u"root#rdpdr");
    EXPECT_EQ(SendInterface(DBT_DEVICEARRIVAL, lower), 1);
    EXPECT_TRUE(input->IsAlive());
    EXPECT_TRUE(output->IsAlive());
    EXPECT_EQ(Class().GetRemoteSessionState(), std::uint32_t(MMERemoteSession::kRemoteSessionState_None));
    Advance(2100, 100);
    EXPECT_EQ(ListBrackets(), 1u);

    recorder.Clear();
    EXPECT_EQ(SendInterface(DBT_DEVICEARRIVAL, kRemoteDesktopPath), 1);
    EXPECT_FALSE(input->IsAlive());
    EXPECT_FALSE(output->IsAlive());
    // The arrival alone sets this state, before the clock moves. Once the bracket ends, the
    // session is checked again and the state falls back to none.
    EXPECT_EQ(Class().GetRemoteSessionState(), std::uint32_t(MMERemoteSession::kRemoteSessionState_LoggedInCompleted));
    Advance(2100, 100);
    ASSERT_EQ(ListBrackets(), 1u);
    // No session (Wine's SM_REMOTESESSION is 0) and nothing saved: the choice stays as it was.
    EXPECT_EQ(Class().GetRemoteSessionState(), std::uint32_t(MMERemoteSession::kRemoteSessionState_None));
    EXPECT_EQ(stacked->GetDeviceUID(false), outputUID);
    // 200 is the normal latency; a switch to a remote session would have left 400 here.
    EXPECT_EQ(Class().GetMMEPrefs().latency, 200.0);
    EXPECT_FALSE(Class().GetMMEPrefs().outputDeviceUID.empty());
}

// --- through the seams --------------------------------------------------------------------------

TEST_F(MMEDeviceChange, InARemoteSessionTheOutputMovesToTheFirstDirectSoundRenderDeviceAndComesBackAfter)
{
    MultiAudioDevice* stacked = SelectDefaultPair();
    ASSERT_NE(stacked, nullptr);
    // Taken before the session starts, as the values that must come back once it ends.
    const UTF16String outputUID = stacked->GetDeviceUID(false);
    const UTF16String outputName = stacked->GetDeviceName(false);
    const float rate = stacked->GetSampleRate();
    std::vector<DirectSoundDeviceEntry> render;
    DirectSoundHelper::Instance().GetDeviceList(false, render);
    ASSERT_FALSE(render.empty());

    static bool remote = true;
    // The initializer above runs once per process and the test leaves the variable false, so a
    // repeated run needs this assignment. It is static because the lambda below captures nothing.
    remote = true;
    win::PlatformOverride platform;
    platform->IsRemoteSession = [] { return remote; };
    // Called directly, which skips the 2000 ms delay. It returns true on entering the session and
    // again on leaving it, and false at the end when nothing is left to switch.
    EXPECT_TRUE(Class().HandleDeviceListChange());
    // The GUID text is upper-cased before the comparison because the device and the preferences
    // hold their UIDs in upper case.
    EXPECT_EQ(stacked->GetDeviceUID(false), zuncore::utility::UpperCase(render.front().guidText));
    EXPECT_EQ(stacked->GetOutputMember()->GetDeviceUID(false), zuncore::utility::UpperCase(render.front().guidText));
    EXPECT_EQ(stacked->GetDeviceName(false), render.front().description);
    EXPECT_EQ(Class().GetMMEPrefs().outputDeviceUID, zuncore::utility::UpperCase(render.front().guidText));
    // The session runs with its own latency and sample rate. The earlier latency of 200 is saved
    // meanwhile and checked again after the session.
    EXPECT_EQ(Class().GetMMEPrefs().latency, 400.0);
    EXPECT_EQ(Class().GetMMEPrefs().sampleRate, 22050.0f);
    EXPECT_EQ(Class().GetRemoteSessionState(), std::uint32_t(MMERemoteSession::kRemoteSessionState_LoggedInCompleted));

    remote = false;
    EXPECT_TRUE(Class().HandleDeviceListChange());
    EXPECT_EQ(Class().GetRemoteSessionState(), std::uint32_t(MMERemoteSession::kRemoteSessionState_None));
    EXPECT_EQ(stacked->GetDeviceUID(false), outputUID);
    EXPECT_EQ(stacked->GetDeviceName(false), outputName);
    EXPECT_EQ(stacked->GetSampleRate(), rate);
    EXPECT_EQ(Class().GetMMEPrefs().outputDeviceUID, outputUID);
    EXPECT_EQ(Class().GetMMEPrefs().latency, 200.0);
    EXPECT_FALSE(Class().HandleDeviceListChange());
}

class MMEEndpointChange : public MMEDeviceChange {
protected:
    // A notification of the system's client, made on a worker thread as the system makes it.
    template <class Call>
    void FromWorker(Call call)
    {
        const auto client = GetEndpointNotificationClient();
        ASSERT_TRUE(client);
        // The lambda uses locals by reference, so the worker's call has to be over before this
        // function returns. Pump then runs on the test's thread what the notification left for it.
        zadtest::CallOnComWorker([&] { call(*client); });
        Pump();
    }
    const zadtest::EndpointRow& DefaultOut() const { return table.Rows(false).front(); }
    // Returns a copy, so a test has to call it again to see a later state. When no record matches,
    // it reports a failure and returns an empty record rather than stopping the test.
    MMEDeviceRecord RecordOf(const zadtest::EndpointRow& row)
    {
        for (const MMEDeviceRecord& record : Class().GetDeviceRecords())
            if (Narrow(record.deviceUID) == row.guid)
                return record;
        ADD_FAILURE() << "no record of " << row.name;
        return {};
    }
};

TEST_F(MMEEndpointChange, FormatChanges300msApartMarkTheRateAndRestartTheDeviceOnce500msAfterTheSecond)
{
    ASSERT_EQ(SelectDevice(kMMEClassIdentifier, DefaultOut().Guid()), kNoError);
    Pump();
    recorder.Clear();
    // The client's interface takes wide characters, so the ID is widened one character at a time,
    // which is enough for plain ASCII text.
    const std::wstring id(DefaultOut().id.begin(), DefaultOut().id.end());
    const auto formatChange = [&](imm::CMMNotificationClient& client) {
        client.OnPropertyValueChanged(id.c_str(), PKEY_AudioEngine_DeviceFormat);
    };
    FromWorker(formatChange);
    // A rate of 0 marks the record as outdated from the notification on; the actual rate returns
    // with the restart.
    EXPECT_EQ(RecordOf(DefaultOut()).sampleRate, 0.0f);
    Advance(300);
    FromWorker(formatChange);
    const std::uint64_t second = NowMs();
    // 490 ms after the second change is 790 ms after the first. Nothing has restarted yet, so the
    // second change began the 500 ms wait anew instead of adding a restart of its own.
    Advance(490);
    EXPECT_TRUE(recorder.OfType(zunaudiodevice::MessageType::kGroupChange).empty());
    EXPECT_EQ(RecordOf(DefaultOut()).sampleRate, 0.0f);
    Advance(500);
    EXPECT_EQ(RecordOf(DefaultOut()).sampleRate, 48000.0f);
    const auto groups = recorder.OfType(zunaudiodevice::MessageType::kGroupChange);
    std::size_t begins = 0;
    for (const auto& message : groups) {
        // A restart may open further group brackets inside its own, so just the outermost begins
        // are counted. The time is exact: 500 ms after the second change.
        if (message.what == zunaudiodevice::MessageWhat::kBegin && message.outermost) {
            ++begins;
            EXPECT_EQ(message.atMs - second, 500u);
        }
    }
    EXPECT_EQ(begins, 1u);
    EXPECT_EQ(CurrentUID(), DefaultOut().Guid());
}

TEST_F(MMEEndpointChange, ANameChangeIsOneDeviceChangedBracketAndStateChangesAreListChanges)
{
    const std::wstring id(DefaultOut().id.begin(), DefaultOut().id.end());
    FromWorker([&](imm::CMMNotificationClient& client) { client.OnPropertyValueChanged(id.c_str(), PKEY_Device_DeviceDesc); });
    const auto changed = recorder.OfType(zunaudiodevice::MessageType::kDeviceChanged);
    // All three messages are there without advancing the clock: a name change is reported at once,
    // unlike a list change.
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[0].phase(), zadtest::Begin(zunaudiodevice::MessageType::kDeviceChanged));
    EXPECT_EQ(changed[2].phase(), zadtest::End(zunaudiodevice::MessageType::kDeviceChanged, 1));
    // The name field of the bracket carries the device's UID, not its display name.
    EXPECT_EQ(changed[0].name, DefaultOut().Guid());
    EXPECT_EQ(RecordOf(DefaultOut()).name, DefaultOut().Name());

    recorder.Clear();
    FromWorker([&](imm::CMMNotificationClient& client) { client.OnDeviceStateChanged(id.c_str(), DEVICE_STATE_ACTIVE); });
    // A state change sends just the begin at first; the rest of the bracket follows after the
    // usual delay.
    EXPECT_EQ(ListMessages().size(), 1u);
    Advance(2100, 100);
    EXPECT_EQ(ListBrackets(), 1u);

    // The side of the current stacked device that the renamed endpoint is takes the new name.
    MultiAudioDevice* stacked = SelectDefaultPair();
    ASSERT_NE(stacked, nullptr);
    // The check is only meaningful if the renamed endpoint is the output side of the current pair.
    ASSERT_EQ(stacked->GetDeviceUID(false), DefaultOut().Guid());
    const UTF16String inputName = stacked->GetDeviceName(true);
    // The endpoint's real name has not changed, so a wrong one is planted first. Otherwise an
    // update that never happened would go unnoticed.
    stacked->SetDeviceName(u"Old name", false);
    FromWorker([&](imm::CMMNotificationClient& client) { client.OnPropertyValueChanged(id.c_str(), PKEY_Device_DeviceDesc); });
    EXPECT_EQ(stacked->GetDeviceName(false), DefaultOut().Name());
    EXPECT_EQ(stacked->GetDeviceName(true), inputName);

    // A disabled endpoint: its record's interface name is Wine's shared "Interface", so the input
    // member (checked first) is the one marked.
    const AudioDevicePtr input = stacked->GetInputMember();
    const AudioDevicePtr output = stacked->GetOutputMember();
    recorder.Clear();
    FromWorker([&](imm::CMMNotificationClient& client) { client.OnDeviceStateChanged(id.c_str(), DEVICE_STATE_DISABLED); });
    EXPECT_FALSE(input->IsAlive());
    EXPECT_TRUE(output->IsAlive());
    EXPECT_EQ(ListMessages().size(), 1u);
    Advance(2100, 100);
    EXPECT_EQ(ListBrackets(), 1u);
}

} // namespace
