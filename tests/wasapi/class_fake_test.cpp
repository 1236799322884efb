// The WASAPI class over fake Core Audio endpoints, where Wine cannot show it: cards of several
// endpoints (channel sums, the rate their render endpoints decide, the default endpoints first and
// the others by name), one rate probe per interface name and flow, an endpoint the collection
// cannot fetch, a failing enumerator, the remote session's shared mode, and the stacked device's
// members marked dead when their card leaves the list.
#include "win/common/winsdk.h"

#include "support/libraryfixture.h"
#include "support/wasapifakes.h"

#include "win/wasapi/wasapiaudiodeviceclass.h"

#include "classes/multiaudiodevice.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;
using namespace zadtest::win;
using zuncore::UTF16String;

namespace {

// UTF-8 text, so that names compare with plain literals and print readably in failures.
std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// Each test describes its endpoints with Add, then calls Make. The endpoints, call log and events
// live in the global FakeWasapi(), which the scope brackets for one test.
class WasapiClassFake : public LibraryFixture {
protected:
    void SetUp() override
    {
        // The library starts before the fakes are in place, and TearDown takes them away before
        // the library stops.
        LibraryFixture::SetUp();
        mScope = std::make_unique<FakeEndpointsScope>();
    }
    void TearDown() override
    {
        // The class goes first because it may still hold fake COM objects. Devices made by a test
        // are its locals and are gone by now, so any object still counted below is a leaked
        // reference.
        mClass.reset();
        EXPECT_EQ(FakeWasapi().liveObjects, 0);
        mScope.reset();
        LibraryFixture::TearDown();
    }
    // Returns the stored endpoint, so a test can adjust it at once, before the next Add grows the
    // list.
    FakeEndpoint& Add(const std::string& tag, EDataFlow flow, const wchar_t* card, WORD channels = 2,
                      DWORD rate = 48000)
    {
        // Taken before the push, so endpoints are numbered 1, 2, 3 in the order they are added and
        // no number repeats.
        const int number = int(FakeWasapi().endpoints.size()) + 1;
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint(tag, flow, number, channels, rate));
        FakeWasapi().endpoints.back().interfaceName = card;
        return FakeWasapi().endpoints.back();
    }
    // The class, built over the endpoints added so far (its construction builds the list).
    WasapiAudioDeviceClass& Make()
    {
        mClass.reset(new WasapiAudioDeviceClass());
        return *mClass;
    }
    static std::vector<std::string> Names(const WasapiDeviceRecord& card)
    {
        std::vector<std::string> names;
        for (const DeviceInfo& endpoint : card.endpoints)
            names.push_back(Narrow(endpoint.name));
        return names;
    }
    // Counts the format questions in the fake's call log. An endpoint that was probed shows 16,
    // one that shares another's result shows 0.
    static std::size_t Probes(const std::string& tag)
    {
        return FakeWasapi().Calls("IsFormatSupported " + tag + " ").size();
    }

    std::unique_ptr<FakeEndpointsScope> mScope;
    boost::intrusive_ptr<WasapiAudioDeviceClass> mClass;
};

} // namespace

// Seven endpoints under two interface names. The cards follow the collection's order, so "Studio
// Card", named by the first endpoint, has key 0 and "Camera" key 1.
TEST_F(WasapiClassFake, ACardSumsItsEndpointsAndListsTheDefaultsFirstThenTheOthersByName)
{
    // Collection order; the fake's default endpoint of a flow is its first.
    Add("Speakers", eRender, L"Studio Card", 2, 44100);
    Add("Headphones", eRender, L"Studio Card", 2, 48000);
    Add("Line out", eRender, L"Studio Card", 2, 48000);
    Add("Mic", eCapture, L"Studio Card", 1, 44100);
    Add("Aux in", eCapture, L"Studio Card", 2, 44100);
    Add("Webcam", eCapture, L"Camera", 1, 32000);
    Add("Webcam 2", eCapture, L"Camera", 1, 16000);
    WasapiAudioDeviceClass& wasapi = Make();
    const WasapiCardMap cards = wasapi.GetCards();
    ASSERT_EQ(cards.size(), 2u);

    const WasapiDeviceRecord& studio = cards.at(0);
    EXPECT_EQ(Narrow(studio.name), "Studio Card");
    EXPECT_EQ(studio.deviceUID, u"STUDIO CARD");
    // Mic 1 + Aux in 2 = 3 inputs; the three render endpoints of 2 channels each make 6 outputs.
    EXPECT_EQ(studio.numberOfInputChannels, 3u);
    EXPECT_EQ(studio.numberOfOutputChannels, 6u);
    EXPECT_EQ(studio.sampleRate, 48000.0f) << "the last render endpoint decides (44100, then 48000)";
    // In shared mode the card offers its own rate alone. The probed rates are kept apart in
    // probedSampleRates and show once exclusive mode is on, as checked below.
    EXPECT_EQ(studio.availableSampleRates, std::vector<float>{48000.0f});
    // Mic and Speakers are the first of their flows and so the defaults. The rest are sorted by
    // name across both flows: Aux in, Headphones, Line out.
    EXPECT_EQ(Names(studio), (std::vector<std::string>{"Mic", "Speakers", "Aux in", "Headphones", "Line out"}));
    // These lists run parallel to endpoints, one entry for each of the five.
    ASSERT_EQ(studio.endpointPeriodFrames.size(), 5u);
    ASSERT_EQ(studio.endpointReserved.size(), 5u);

    const WasapiDeviceRecord& camera = cards.at(1);
    EXPECT_EQ(camera.index, 1u);
    EXPECT_EQ(camera.numberOfInputChannels, 2u);
    EXPECT_EQ(camera.numberOfOutputChannels, 0u);
    // Unlike render endpoints, later capture endpoints do not replace the rate: 32000 stands
    // although Webcam 2 has 16000.
    EXPECT_EQ(camera.sampleRate, 32000.0f) << "no render endpoint: the first rate";
    EXPECT_EQ(Names(camera), (std::vector<std::string>{"Webcam", "Webcam 2"})) << "holds no default";

    // One probe per interface name and flow: the first endpoint of each.
    const std::map<std::string, std::size_t> expected = {{"Speakers", 16}, {"Headphones", 0}, {"Line out", 0},
                                                         {"Mic", 16},      {"Aux in", 0},     {"Webcam", 16},
                                                         {"Webcam 2", 0}};
    // The zeros matter as much as the 16s: Headphones differs from Speakers in rate and is still
    // not probed by itself.
    for (const auto& [tag, count] : expected)
        EXPECT_EQ(Probes(tag), count) << tag;
    // Every endpoint of a card and flow shares the first one's probed rates.
    EXPECT_EQ(studio.probedSampleRates.size(), 16u);
    ASSERT_EQ(wasapi.SetExclusiveMode(true), kNoError);
    EXPECT_EQ(wasapi.GetAvailableSampleRates(u"STUDIO CARD"), studio.probedSampleRates);
    EXPECT_EQ(wasapi.GetDefaultDeviceUID(true), u"STUDIO CARD");
    EXPECT_EQ(wasapi.GetDefaultDeviceName(false), u"Studio Card");
}

TEST_F(WasapiClassFake, AnEndpointTheCollectionCannotFetchCostsNoOtherEndpointItsPlace)
{
    Add("Out A", eRender, L"Out A");
    // Asking the collection for this item fails, which leaves a hole between two good endpoints.
    Add("Out B", eRender, L"Out B").itemResult = E_FAIL;
    Add("Out C", eRender, L"Out C");
    Add("In A", eCapture, L"In A");
    Add("In B", eCapture, L"In B");
    WasapiAudioDeviceClass& wasapi = Make();
    std::vector<std::string> names;
    for (const auto& [key, card] : wasapi.GetCards())
        names.push_back(Narrow(card.name));
    // The failed item is skipped and does not end the walk: Out C behind it and the capture
    // endpoints still get their cards, four out of five.
    EXPECT_EQ(names, (std::vector<std::string>{"Out A", "Out C", "In A", "In B"}));
}

TEST_F(WasapiClassFake, ListQueriesWithoutAnEnumeratorAnswerEmpty)
{
    Add("Out A", eRender, L"Out A");
    // Set before Make, because construction already builds the list and has to meet the failure.
    FakeWasapi().createResult = E_FAIL;
    WasapiAudioDeviceClass& wasapi = Make();
    EXPECT_TRUE(wasapi.GetCards().empty());
    EXPECT_TRUE(wasapi.IsDeviceListDirty()) << "built again at the next query";
    EXPECT_TRUE(wasapi.GetDefaultDeviceUID(false).empty());
    DeviceInfo info;
    EXPECT_FALSE(wasapi.GetDeviceInfo(u"OUT A", info));
    float rate = 7.0f;
    EXPECT_EQ(wasapi.GetDefaultSampleRate(u"OUT A", &rate), kUnknown);
    // An unknown UID is answered with the standard rates, not with an empty list.
    EXPECT_EQ(wasapi.GetAvailableSampleRates(u"OUT A"), GetStandardSampleRates());
    AudioDevicePtr device;
    AudioDeviceClass::CreateDeviceData data;
    data.deviceUID = u"OUT A";
    // The call gives no result of its own here; a device that could not be made shows as a pointer
    // left null.
    wasapi.CreateDeviceInstance(device, data);
    EXPECT_FALSE(device);
    // The enumerator comes back: the next query builds the list.
    FakeWasapi().createResult = S_OK;
    // Nothing asks for a rebuild explicitly. The list stayed dirty after the failure, so this
    // query builds it and clears the mark.
    EXPECT_EQ(wasapi.GetDefaultDeviceUID(false), u"OUT A");
    EXPECT_FALSE(wasapi.IsDeviceListDirty());
}

TEST_F(WasapiClassFake, ARemoteSessionOpensInSharedModeWhateverThePrefsSay)
{
    Add("Out A", eRender, L"Out A");
    WasapiAudioDeviceClass& wasapi = Make();
    // The preference asks for exclusive mode, so a shared device below can come from the remote
    // session alone.
    wasapi.GetWasapiPrefs().useExclusiveMode = true;
    wasapi.GetWasapiPrefs().latency = 80.0;
    struct Case {
        bool remote;
        bool shared;
    };
    // The local case is the control: it shows the preference being honoured. The unary plus turns
    // each lambda into a function pointer, giving both arms of the conditional one type.
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        (*mScope)->IsRemoteSession = c.remote ? +[] { return true; } : +[] { return false; };
        AudioDevicePtr device;
        AudioDeviceClass::CreateDeviceData data;
        data.deviceUID = u"out a";
        wasapi.CreateDeviceInstance(device, data);
        auto* made = dynamic_cast<WasapiAudioDevice*>(device.get());
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->IsShared(), c.shared) << "remote " << c.remote;
        EXPECT_EQ(made->GetDeviceLatency(), 80.0);
    }
}

TEST_F(WasapiClassFake, ALostEndpointMarksTheListChangedUntilTheClassIsGone)
{
    Add("Out A", eRender, L"Out A");
    WasapiAudioDeviceClass& wasapi = Make();
    AudioDeviceClass::CreateDeviceData data;
    data.deviceUID = u"OUT A";
    // Both devices are made while the class lives: the first reports to it, the second reports
    // after it is gone.
    AudioDevicePtr first, second;
    wasapi.CreateDeviceInstance(first, data);
    wasapi.CreateDeviceInstance(second, data);
    auto* a = dynamic_cast<WasapiAudioDevice*>(first.get());
    auto* b = dynamic_cast<WasapiAudioDevice*>(second.get());
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->Open(), kNoError);
    ASSERT_EQ(b->Open(), kNoError);
    std::atomic<int> messages{0};
    wasapi.SetClassMessageCallback([&](AudioDeviceClass::MessageType type, int, UTF16String text) {
        EXPECT_EQ(type, AudioDeviceClass::kDeviceListChanged);
        EXPECT_TRUE(text.empty());
        ++messages;
    });
    // The render thread's tick finds the endpoint gone; its stop joins the thread.
    const auto lose = [&](WasapiAudioDevice& device) {
        FakeWasapi().Find("Out A")->client.paddingResults = {AUDCLNT_E_DEVICE_INVALIDATED, AUDCLNT_E_DEVICE_INVALIDATED};
        // A failed ASSERT in this lambda leaves the lambda, not the test, which goes on after the
        // call.
        ASSERT_EQ(device.Start(), kNoError);
        ::SetEvent(FakeWasapi().events["Out A"]);
        // Waits by sleeping, up to 4000 times 1 ms, and not by pumping: a pump would deliver the
        // report before the test has checked that no message has arrived yet.
        for (int i = 0; i < 4000 && !device.GetRenderStream().IsStopping(); ++i)
            ::Sleep(1);
        ASSERT_TRUE(device.GetRenderStream().IsStopping());
        EXPECT_EQ(device.StopStreams(), kNoError);
    };
    lose(*a);
    EXPECT_EQ(messages, 0) << "the report is handled on the main thread";
    // Runs the report waiting for the main thread; the message and the dirty mark both come from
    // it.
    Pump();
    EXPECT_EQ(messages, 1);
    EXPECT_TRUE(wasapi.IsDeviceListDirty());
    // From here the reference wasapi dangles, so the remaining lines use the devices only.
    mClass.reset();
    lose(*b); // the class is gone: the report reaches nothing
    Pump();
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(a->Close(), kNoError);
    EXPECT_EQ(b->Close(), kNoError);
}
