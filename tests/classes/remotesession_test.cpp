// The remote desktop's device paths, the interface rule of the member checks, and the remote
// session state machine on a stacked device of test devices: the session seen by a list change
// (saved, switched at every call, restored afterwards), a session seen only by its device's arrival
// (nothing saved, nothing restored), a removal, a current device that is not stacked, the states
// in both numberings and the traces.
#include "support/libraryfixture.h"

#include "classes/multiaudiodevice.h"
#include "classes/remotesession.h"

#include <zuncore/debug/trace.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zunaudiodevice;
using zadtest::kTestDeviceClassID;
using zuncore::UTF16String;

namespace {

// Gives the failure messages UTF-8 text. The result is a std::string built from c_str(), so it
// owns its copy and does not depend on the temporary conversion result.
std::string Narrow(const UTF16String& text) { return std::string(zuncore::utility::UTF16to8(text).c_str()); }

// Pins the search text down from both sides: text before or after it does not matter, but a change
// of case or a dropped character within it does. Together the rows fix it as two backslashes, a
// question mark, a backslash and then Root#RDPDR# with its closing number sign.
TEST(RemoteDesktopDevicePath, FindsTheRedirectedAudioPrefixExactlyAnywhereInThePath)
{
    struct Case {
        const char16_t* path;
        bool remote;
    };
    // The false rows break one thing at a time: lower case in the third, no closing # in the
    // fourth, a single leading backslash in the fifth. The last is a well-formed path of another
    // bus that shares the same interface class GUID, so the GUID alone must not count as remote.
    const Case cases[] = {
        {u"\\\\?\\Root#RDPDR#0#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\x", true},
        {u"prefix \\\\?\\Root#RDPDR#", true},
        {u"\\\\?\\root#rdpdr#0#{6994ad04-93ef-11d0-a3cc-00a0c9223196}", false},
        {u"\\\\?\\Root#RDPDR", false},
        {u"\\?\\Root#RDPDR#0", false},
        {u"", false},
        {u"\\\\?\\HDAUDIO#FUNC_01#{6994ad04-93ef-11d0-a3cc-00a0c9223196}", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsRemoteDesktopDevicePath(c.path), c.remote) << Narrow(c.path);
}

// Two rules apply in turn. Text that carries the 28d78fad class GUID, in either case, matches
// whatever interface name is given; other text has to equal the name, ignoring case.
TEST(DeviceInterfaceRule, TheAudioInterfaceClassMatchesAnyDeviceElseTheInterfaceNameInAnyCase)
{
    struct Case {
        const char16_t* text;
        const char16_t* interfaceName;
        bool matches;
    };
    // An empty interface name is no wildcard: it matches empty text, but neither "Interface" nor a
    // path with the 6994ad04 class. The first two rows do match against an empty and an unrelated
    // name, because their GUID decides before the name is looked at.
    const Case cases[] = {
        {u"\\\\?\\x#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}\\y", u"", true},
        {u"{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}", u"Something else", true},
        {u"\\\\?\\x#{6994ad04-93ef-11d0-a3cc-00a0c9223196}", u"", false},
        {u"interface", u"Interface", true},
        {u"\\\\?\\HDAUDIO#A", u"\\\\?\\hdaudio#a", true},
        {u"\\\\?\\HDAUDIO#A", u"\\\\?\\HDAUDIO#B", false},
        {u"", u"", true},
        {u"Interface", u"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceInterfaceMatches(c.text, c.interfaceName), c.matches)
            << Narrow(c.text) << " / " << Narrow(c.interfaceName);
}

// A class as the state machine sees it: a session flag, a session device, prefs and a latency.
class FakeSessionClass : public RemoteSessionClass {
public:
    // Tests flip the flag between calls to HandleDeviceListChange to begin or end a session; the
    // tracker learns of it at its next call.
    bool IsRemoteSession() override { return remote; }
    // An empty targetUID stands for a session without a device of its own. In that case the result
    // is false and both output strings are left as the caller passed them.
    bool GetRemoteSessionTarget(UTF16String& uid, UTF16String& name) override
    {
        if (targetUID.empty())
            return false;
        uid = targetUID;
        name = targetName;
        return true;
    }
    // Returned by reference, so what the tracker writes while switching or restoring shows up
    // directly in owner.prefs, where the tests read it.
    AudioDeviceClassPrefs& GetSessionPrefs() override { return prefs; }
    double GetSessionPrefsLatency() override { return latency; }
    void SetSessionPrefsLatency(double value) override { latency = value; }

    bool remote = false;
    // Lower case, while Devices() lists SESSION-OUT. A switch that used this text unchanged would
    // fail the UID checks on the member, the stacked device and the prefs.
    UTF16String targetUID = u"session-out";
    UTF16String targetName = u"Session Output";
    AudioDeviceClassPrefs prefs;
    double latency = 200.0;
};

// Puts a RemoteSessionTracker between two things it reads and changes: the library's current
// device and the owner's flag, prefs and latency. A test selects a device first, then builds the
// tracker, then drives it through owner.remote or OnRemoteDesktopDevice and compares both sides.
class RemoteSessionTest : public zadtest::LibraryFixture {
protected:
    std::vector<zadtest::TestAudioDevice::Config> Devices() const override
    {
        auto in = zadtest::MakeInputConfig(u"IN-1", u"Microphone");
        auto out = zadtest::MakeOutputConfig(u"OUT-1", u"Speakers");
        auto session = zadtest::MakeOutputConfig(u"SESSION-OUT", u"Session Output");
        // The loop goes over pointers so that the three local configs themselves change before
        // they are returned. Every device needs both 48000, the rate outside a session, and 22050,
        // the rate expected during one; otherwise the switch or the restore could not reach the
        // expected rate.
        for (auto* config : {&in, &out, &session}) {
            config->sampleRate = 48000.0f;
            config->availableSampleRates = {22050.0f, 44100.0f, 48000.0f};
        }
        return {in, out, session};
    }
    // The prefs name the same output and rate that SelectStacked() selects, so device and prefs
    // agree before a session starts and a restore can be checked against one set of values.
    void SetUp() override
    {
        LibraryFixture::SetUp();
        owner.prefs.outputDeviceUID = u"OUT-1";
        owner.prefs.outputDeviceName = u"Speakers";
        owner.prefs.sampleRate = 48000.0f;
    }
    // Returns void because the gtest ASSERT macros need that. Tests that want a stacked device
    // call it before the tracker acts, since the tracker works on whatever device is current at
    // that moment.
    void SelectStacked()
    {
        ASSERT_EQ(SelectMultiDevice(kTestDeviceClassID, u"IN-1", u"OUT-1", false, u"", u"", 512, 48000.0f), kNoError);
        Pump();
        ASSERT_NE(Stacked(), nullptr);
    }
    // Looks the current device up afresh at each call and gives null when it is not a stacked one.
    // The raw pointer owns nothing, so use it at once and call again after a switch instead of
    // keeping it.
    MultiAudioDevice* Stacked() const { return dynamic_cast<MultiAudioDevice*>(Current().get()); }

    FakeSessionClass owner;
};

// Runs one whole session: the first call saves and switches, the second only switches again, the
// third restores and clears the saved strings, and the fourth finds nothing to do. The return
// value is true exactly for the three calls that switched or restored something.
TEST_F(RemoteSessionTest, ASessionSavesTheOutputSwitchesItAtEveryCallAndTheEndRestoresIt)
{
    SelectStacked();
    RemoteSessionTracker tracker(kMMERemoteSessionStyle, owner);
    owner.remote = true;
    // Tracing has to be on before the first tracker call, since the expected list below starts
    // with that call's lines. Level 6 is also the marker the lines are cut at.
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture trace;

    EXPECT_TRUE(tracker.HandleDeviceListChange());
    EXPECT_EQ(tracker.GetState(), std::uint32_t(MMERemoteSession::kRemoteSessionState_LoggedInCompleted));
    EXPECT_EQ(tracker.SavedOutputDeviceUID(), u"OUT-1");
    EXPECT_EQ(tracker.SavedOutputDeviceName(), u"Speakers");
    EXPECT_EQ(tracker.SavedSampleRate(), 48000.0f);
    EXPECT_EQ(tracker.SavedPrefsSampleRate(), 48000.0f);
    EXPECT_EQ(tracker.SavedPrefsLatency(), 200.0);
    // The session device's UID upper-cased, on the member, the stacked device and the prefs.
    EXPECT_EQ(Stacked()->GetDeviceUID(false), u"SESSION-OUT");
    EXPECT_EQ(Stacked()->GetOutputMember()->GetDeviceUID(false), u"SESSION-OUT");
    EXPECT_EQ(Stacked()->GetDeviceName(false), u"Session Output");
    EXPECT_EQ(Stacked()->GetSampleRate(), 22050.0f);
    EXPECT_EQ(owner.prefs.outputDeviceUID, u"SESSION-OUT");
    EXPECT_EQ(owner.prefs.outputDeviceName, u"Session Output");
    EXPECT_EQ(owner.prefs.sampleRate, 22050.0f);
    EXPECT_EQ(owner.latency, 400.0);

    // Again while the session lasts: switched again, nothing saved again.
    owner.latency = 123.0;
    // Latency goes from 123 to 400 and not to 246, so it is not doubled from whatever value is
    // found. The saved latency must stay 200: saving again here would store the session's own
    // values and spoil the later restore.
    EXPECT_TRUE(tracker.HandleDeviceListChange());
    EXPECT_EQ(owner.latency, 400.0);
    EXPECT_EQ(tracker.SavedOutputDeviceUID(), u"OUT-1");
    EXPECT_EQ(tracker.SavedPrefsLatency(), 200.0);

    owner.remote = false;
    EXPECT_TRUE(tracker.HandleDeviceListChange());
    EXPECT_EQ(tracker.GetState(), std::uint32_t(MMERemoteSession::kRemoteSessionState_None));
    EXPECT_EQ(Stacked()->GetDeviceUID(false), u"OUT-1");
    EXPECT_EQ(Stacked()->GetOutputMember()->GetDeviceUID(false), u"OUT-1");
    EXPECT_EQ(Stacked()->GetDeviceName(false), u"Speakers");
    EXPECT_EQ(Stacked()->GetSampleRate(), 48000.0f);
    EXPECT_EQ(owner.prefs.outputDeviceUID, u"OUT-1");
    EXPECT_EQ(owner.prefs.outputDeviceName, u"Speakers");
    EXPECT_EQ(owner.prefs.sampleRate, 48000.0f);
    EXPECT_EQ(owner.latency, 200.0);
    // Empty saved strings mark that no choice is held, so a later session saves the output anew.
    EXPECT_TRUE(tracker.SavedOutputDeviceUID().empty());
    EXPECT_TRUE(tracker.SavedOutputDeviceName().empty());
    // Outside a session with nothing to do.
    EXPECT_FALSE(tracker.HandleDeviceListChange());

    // Keeps the lines about this function alone and cuts each one behind the four characters of
    // "<6> ", which drops whatever the trace writes before the message.
    std::vector<std::string> texts;
    for (const std::string& line : trace.Lines())
        if (line.find("HandleDeviceListChange") != std::string::npos)
            texts.push_back(line.substr(line.find("<6> ") + 4));
    // In call order: two lines for the start of the session, one for the repeated call, three for
    // its end. The last call, outside a session, adds none. The comparison covers order and line
    // endings as well.
    const std::vector<std::string> expected = {
        "MMEAudioDeviceClass::HandleDeviceListChange: kRemoteSessionState_LoggedInStarted\r\n",
        "MMEAudioDeviceClass::HandleDeviceListChange: kRemoteSessionState_LoggedInCompleted\r\n",
        "MMEAudioDeviceClass::HandleDeviceListChange: kRemoteSessionState_LoggedInCompleted\r\n",
        "MMEAudioDeviceClass::HandleDeviceListChange: mRemoteSessionState == kRemoteSessionState_LoggedOut\r\n",
        "HandleDeviceListChange: has multi audio device\r\n",
        "HandleDeviceListChange: has output device\r\n",
    };
    EXPECT_EQ(texts, expected);
    zuncore::debug::DisableTrace("zunaudiodevice");
}

// An arrival moves the state to LoggedInCompleted without saving anything. The next list change
// finds owner.remote false and ends the session, and it must return false because there is no
// saved choice to put back.
TEST_F(RemoteSessionTest, AnArrivalAloneMarksBothMembersAndTheEndRestoresNothing)
{
    SelectStacked();
    RemoteSessionTracker tracker(kWasapiRemoteSessionStyle, owner);
    tracker.OnRemoteDesktopDevice(true);
    EXPECT_EQ(tracker.GetState(), std::uint32_t(WasapiRemoteSession::kRemoteSessionState_LoggedInCompleted));
    // Both members lose their alive mark, the input too, although a session replaces only the
    // output.
    EXPECT_FALSE(Stacked()->GetInputMember()->IsAlive());
    EXPECT_FALSE(Stacked()->GetOutputMember()->IsAlive());

    // Nothing was saved: the device and the prefs stay as they are (no empty UID, no latency 0).
    EXPECT_FALSE(tracker.HandleDeviceListChange());
    EXPECT_EQ(tracker.GetState(), std::uint32_t(WasapiRemoteSession::kRemoteSessionState_None));
    EXPECT_EQ(Stacked()->GetDeviceUID(false), u"OUT-1");
    EXPECT_EQ(owner.prefs.outputDeviceUID, u"OUT-1");
    EXPECT_EQ(owner.prefs.sampleRate, 48000.0f);
    EXPECT_EQ(owner.latency, 200.0);
}

// A removal sets LoggedOut even though no login came before it. That state must not block a new
// session: the next call with the flag set saves OUT-1 and switches as from the start.
TEST_F(RemoteSessionTest, ARemovalLogsOutAndTheNextSessionLookSavesAfresh)
{
    SelectStacked();
    RemoteSessionTracker tracker(kMMERemoteSessionStyle, owner);
    tracker.OnRemoteDesktopDevice(false);
    EXPECT_EQ(tracker.GetState(), std::uint32_t(MMERemoteSession::kRemoteSessionState_LoggedOut));
    EXPECT_FALSE(Stacked()->GetInputMember()->IsAlive());
    EXPECT_FALSE(Stacked()->GetOutputMember()->IsAlive());

    owner.remote = true;
    EXPECT_TRUE(tracker.HandleDeviceListChange());
    EXPECT_EQ(tracker.GetState(), std::uint32_t(MMERemoteSession::kRemoteSessionState_LoggedInCompleted));
    EXPECT_EQ(tracker.SavedOutputDeviceUID(), u"OUT-1");
}

TEST_F(RemoteSessionTest, WithoutAStackedDeviceOrASessionDeviceNothingMovesAndTheSavedChoiceStays)
{
    // The null device is current: an arrival changes nothing.
    RemoteSessionTracker tracker(kWasapiRemoteSessionStyle, owner);
    // With no stacked device the arrival is ignored altogether, so the state stays None instead of
    // LoggedInCompleted.
    tracker.OnRemoteDesktopDevice(true);
    EXPECT_EQ(tracker.GetState(), std::uint32_t(WasapiRemoteSession::kRemoteSessionState_None));

    // One device of its own: saved, not switched; the end finds no stacked device and keeps it.
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    Pump();
    owner.remote = true;
    // Here the state and the result part ways: the session counts as logged in and OUT-1 is saved,
    // but false is returned because there is no stacked device to switch.
    EXPECT_FALSE(tracker.HandleDeviceListChange());
    EXPECT_EQ(tracker.GetState(), std::uint32_t(WasapiRemoteSession::kRemoteSessionState_LoggedInCompleted));
    EXPECT_EQ(tracker.SavedOutputDeviceUID(), u"OUT-1");
    EXPECT_EQ(CurrentUID(), u"OUT-1");
    EXPECT_EQ(owner.latency, 200.0);

    owner.remote = false;
    EXPECT_FALSE(tracker.HandleDeviceListChange());
    EXPECT_EQ(tracker.GetState(), std::uint32_t(WasapiRemoteSession::kRemoteSessionState_None));
    // The saved UID is cleared by a restore, not by the end of the session as such. No restore
    // took place here, so it is kept.
    EXPECT_EQ(tracker.SavedOutputDeviceUID(), u"OUT-1");

    // A stacked device but no session device: saved, not switched.
    SelectStacked();
    // The first tracker still holds OUT-1 from the step before, so only a new one can show that
    // the save happens in this case as well.
    RemoteSessionTracker second(kWasapiRemoteSessionStyle, owner);
    owner.remote = true;
    // Makes GetRemoteSessionTarget() return false, which leaves the tracker nothing to switch to.
    owner.targetUID.clear();
    EXPECT_FALSE(second.HandleDeviceListChange());
    EXPECT_EQ(Stacked()->GetDeviceUID(false), u"OUT-1");
    EXPECT_EQ(second.SavedOutputDeviceUID(), u"OUT-1");
}

} // namespace
