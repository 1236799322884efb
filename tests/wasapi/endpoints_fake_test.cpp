// The endpoint functions against fake endpoints: the exclusive open with its aligned retry, the
// format checks, the buffer probe, the checked start, the remote-session probe, and that every
// object obtained is released on every path.
#include "win/common/winsdk.h"

#include "support/wasapifakes.h"

#include "win/wasapi/wasapiendpoints.h"

#include <zuncore/debug/trace.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest::win;

namespace {

// The endpoint in the render direction (also a capture endpoint, as a caller may pass it).
DeviceInfo RenderEndpoint(const FakeEndpoint& fake)
{
    DeviceInfo info = FakeEndpointRecord(fake);
    // The endpoint counts as render because channels are left in the output direction alone,
    // whatever the fake's own flow is.
    info.numberOfInputChannels = 0;
    info.numberOfOutputChannels = fake.client.channels;
    return info;
}

DeviceInfo CaptureEndpoint(const FakeEndpoint& fake)
{
    // Starts from the render record and moves the channels over, so the two helpers differ in
    // direction and nothing else.
    DeviceInfo info = RenderEndpoint(fake);
    info.numberOfOutputChannels = 0;
    info.numberOfInputChannels = fake.client.channels;
    return info;
}

// Sets up three fake endpoints and an event for each test and counts the COM objects still alive
// at the end. A reference lost on any tested path therefore fails the test even if its results
// were right.
class WasapiEndpointsFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: ReadFake addresses endpoints by position, headset 0 and speakers 1.
        // The third argument shows up in the generated GUID, 5A17F001 for the headset.
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("headset", eRender, 1));
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("speakers", eRender, 2, 2, 44100));
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("mic", eCapture, 3, 1));
        // An auto-reset event, initially not signaled. The opens get it as their event handle, and
        // SharedOpenUsesTheEndpointRateInFloat checks that this very handle reaches the client.
        mEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override
    {
        ::CloseHandle(mEvent);
        // Nothing the functions obtained outlives them.
        EXPECT_EQ(FakeWasapi().liveObjects, 0);
    }
    // Find's result is dereferenced at once, so the tag has to be one of those added in SetUp.
    FakeEndpoint& Endpoint(const char* tag) { return *FakeWasapi().Find(tag); }

    // Opens speakers exclusively at 44100 Hz with 10 ms, the client released again.
    bool OpenSpeakersExclusive()
    {
        // The client is released right here, and the caller gets a bool, so liveObjects can be
        // checked straight after the call.
        IAudioClient* client = OpenRenderClient(RenderEndpoint(Endpoint("speakers")), 44100, 10.0, false, mEvent);
        if (client)
            client->Release();
        return client != nullptr;
    }

    // As a member the scope is in place before SetUp adds endpoints, and it is still there when
    // TearDown reads the count of live objects.
    FakeEndpointsScope mScope;
    HANDLE mEvent = nullptr;
};

} // namespace

TEST_F(WasapiEndpointsFake, ExclusiveOpenRetriesOnceWithTheAlignedDuration)
{
    FakeEndpoint& speakers = Endpoint("speakers");
    // The queue holds a single refusal. Once it is used up Initialize succeeds, so the second
    // attempt goes through.
    speakers.client.initializeResults = {AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED};
    speakers.client.bufferFrames = 470;
    ASSERT_TRUE(OpenSpeakersExclusive());
    // Durations are in units of 100 ns. 10 ms at 44100 Hz are 441 frames, taken up to 512: 512 *
    // 10000000 / 44100 = 116099.77, cut to 116099. The refused client then reports 470 frames: 470
    // * 10000000 / 44100 = 106575.96, rounded to 106576. Exclusive mode passes the same value as
    // duration and as period.
    const std::vector<std::string> expected = {
        "Initialize speakers exclusive 786432 116099 116099 16 44100 2 mask 3 pcm",
        "Initialize speakers exclusive 786432 106576 106576 16 44100 2 mask 3 pcm",
    };
    EXPECT_EQ(FakeWasapi().Calls("Initialize "), expected);
    // The refused client went before the second activation; CLSCTX_ALL throughout.
    EXPECT_EQ(FakeWasapi().Calls("Activate speakers"),
              std::vector<std::string>(2, "Activate speakers " + std::to_string(CLSCTX_ALL)));
    // One enumerator is enough for both activations; the retry does not create another.
    EXPECT_EQ(FakeWasapi().Calls("CreateEnumerator"),
              std::vector<std::string>{"CreateEnumerator " + std::to_string(CLSCTX_ALL)});
    // Two releases: the refused client and the one that OpenSpeakersExclusive gives back.
    EXPECT_EQ(FakeWasapi().releasedClients["speakers"], 2);
    // A render client starts with its whole buffer as silence, then runs.
    EXPECT_EQ(FakeWasapi().silentFrames["speakers"], 470u);
    EXPECT_EQ(FakeWasapi().startedClients, 1);
}

TEST_F(WasapiEndpointsFake, ExclusiveOpenRefusals)
{
    struct Case {
        const char* what;
        std::deque<HRESULT> initialize;
        HRESULT supported;
        bool opens;
        int initializations;
    };
    // The initialization count shows where an open stopped. Two not-aligned answers end it without
    // a third attempt, and an unsupported format ends it before the first. The other answers of
    // the format check do not decide anything; Initialize does.
    const Case cases[] = {
        {"a second not-aligned answer", {AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED}, S_OK,
         false, 2},
        {"in use", {AUDCLNT_E_DEVICE_IN_USE}, S_OK, false, 1},
        {"S_FALSE from the format check goes on", {}, S_FALSE, true, 1},
        {"another refusal of the format check goes on", {}, E_FAIL, true, 1},
        {"an unsupported format ends", {}, AUDCLNT_E_UNSUPPORTED_FORMAT, false, 0},
    };
    for (const Case& c : cases) {
        // The log runs on across cases, so it is emptied to make the counts below belong to one
        // case.
        FakeWasapi().log.clear();
        FakeEndpoint& speakers = Endpoint("speakers");
        speakers.client.initializeResults = c.initialize;
        // Copied to a local variable, so the lambda keeps its own value when the loop moves on.
        const HRESULT supported = c.supported;
        speakers.client.supports = [supported](AUDCLNT_SHAREMODE, const WAVEFORMATEX&) { return supported; };
        EXPECT_EQ(OpenSpeakersExclusive(), c.opens) << c.what;
        EXPECT_EQ(FakeWasapi().Calls("Initialize ").size(), std::size_t(c.initializations)) << c.what;
        // The exclusive check passes no closest match.
        EXPECT_EQ(FakeWasapi().Calls("IsFormatSupported speakers exclusive 16 44100 2 mask 3 pcm").size(), 1u)
            << c.what;
        // Checked inside the loop as well as in TearDown, so that a leak is reported with the case
        // that caused it.
        EXPECT_EQ(FakeWasapi().liveObjects, 0) << c.what;
    }
}

TEST_F(WasapiEndpointsFake, SharedOpenUsesTheEndpointRateInFloat)
{
    // The requested 96000 Hz are deliberately not the endpoint's rate, which makes it visible
    // which of the two reaches Initialize.
    IAudioClient* client = OpenRenderClient(RenderEndpoint(Endpoint("speakers")), 96000, 120.0, true, mEvent);
    ASSERT_NE(client, nullptr);
    client->Release();
    // No format check in shared mode; 120 ms at the endpoint's 44100 Hz: 5292 -> 8192 frames.
    EXPECT_TRUE(FakeWasapi().Calls("IsFormatSupported").empty());
    // The duration follows from the 8192 frames: 8192 * 10000000 / 44100 = 1857596.37, cut to
    // 1857596. The period is 0 in shared mode, unlike in the exclusive opens.
    EXPECT_EQ(FakeWasapi().Calls("Initialize "),
              std::vector<std::string>{"Initialize speakers shared 786432 1857596 0 32 44100 2 mask 3 float"});
    EXPECT_EQ(FakeWasapi().events["speakers"], mEvent);
}

TEST_F(WasapiEndpointsFake, OpenFailuresGiveNoClient)
{
    struct Case {
        const char* what;
        std::function<void(FakeEndpoint&)> set;
    };
    // Each row breaks one step of the open, from activation to start. What was obtained before
    // that step has to be released again, and the caller gets null.
    const Case cases[] = {
        {"start refused", [](FakeEndpoint& e) { e.client.startResult = E_FAIL; }},
        {"no service", [](FakeEndpoint& e) { e.client.serviceResult = E_NOINTERFACE; }},
        {"no event", [](FakeEndpoint& e) { e.client.setEventResult = E_INVALIDARG; }},
        {"no mix format", [](FakeEndpoint& e) { e.client.mixFormatResult = E_OUTOFMEMORY; }},
        {"not activated", [](FakeEndpoint& e) { e.activateResult = E_ACCESSDENIED; }},
        {"silence refused", [](FakeEndpoint& e) { e.client.getBufferResults = {AUDCLNT_E_BUFFER_ERROR}; }},
        {"shared initialize refused", [](FakeEndpoint& e) { e.client.initializeResults = {AUDCLNT_E_UNSUPPORTED_FORMAT}; }},
    };
    for (const Case& c : cases) {
        FakeEndpoint fresh = MakeFakeEndpoint("headset", eRender, 1);
        FakeEndpoint& headset = Endpoint("headset");
        // The whole endpoint is overwritten in place, or the failure set by one case would still
        // be there in the next and hide the step under test.
        headset = fresh;
        c.set(headset);
        EXPECT_EQ(OpenRenderClient(RenderEndpoint(headset), 48000, 10.0, true, mEvent), nullptr) << c.what;
        EXPECT_EQ(FakeWasapi().liveObjects, 0) << c.what;
    }
    // One case gets as far as Start and is refused there, so this counter stands for successful
    // starts.
    EXPECT_EQ(FakeWasapi().startedClients, 0);
}

TEST_F(WasapiEndpointsFake, EndpointsMatchByGuidBraceLessInEitherCase)
{
    // The endpoint has the GUID in braces and lower case, the record below without braces and in
    // upper case. They match only if both differences are ignored.
    Endpoint("mic").guid = L"{5a17f003-0000-4000-8000-000000000003}";
    DeviceInfo mic = CaptureEndpoint(Endpoint("mic"));
    mic.deviceUID = u"5A17F003-0000-4000-8000-000000000003";
    IAudioClient* client = OpenCaptureClient(mic, 48000, 10.0, true, mEvent);
    ASSERT_NE(client, nullptr);
    client->Release();
    // A capture client gets no silence; the search walked the capture flow only.
    EXPECT_TRUE(FakeWasapi().Calls("RenderGetBuffer").empty());
    EXPECT_EQ(FakeWasapi().Calls("Activate "), std::vector<std::string>{"Activate mic " + std::to_string(CLSCTX_ALL)});

    DeviceInfo unknown = mic;
    unknown.deviceUID = u"5A17F0FF-0000-4000-8000-0000000000FF";
    EXPECT_EQ(OpenCaptureClient(unknown, 48000, 10.0, true, mEvent), nullptr);
    // A render endpoint is not found through the capture flow.
    DeviceInfo asCapture = CaptureEndpoint(Endpoint("headset"));
    // The headset exists and its GUID is right, so the null comes from the flow being searched and
    // not from an unknown ID.
    EXPECT_EQ(OpenCaptureClient(asCapture, 48000, 10.0, true, mEvent), nullptr);
}

TEST_F(WasapiEndpointsFake, ProbeExclusiveBufferFrames)
{
    WasapiDeviceRecord record;
    // The capture endpoint is listed first on purpose: the order in the record must not decide
    // which one is probed.
    record.endpoints = {CaptureEndpoint(Endpoint("mic")), RenderEndpoint(Endpoint("speakers"))};
    Endpoint("speakers").client.bufferFrames = 448;
    // The answer is what the client reports, 448 frames, and not the 512 that the requested
    // duration amounts to.
    EXPECT_EQ(ProbeExclusiveBufferFrames(record, 44100, 10.0), 448u);
    // The render endpoint comes first, and its client is never started.
    EXPECT_EQ(FakeWasapi().Calls("Initialize "),
              std::vector<std::string>{"Initialize speakers exclusive 786432 116099 116099 16 44100 2 mask 3 pcm"});
    EXPECT_EQ(FakeWasapi().startedClients, 0);

    // Not aligned is the one refusal that still yields a size, because the client can name the
    // frame count it wants. The device in use below gives 0.
    Endpoint("speakers").client.initializeResults = {AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED};
    Endpoint("speakers").client.bufferFrames = 470;
    EXPECT_EQ(ProbeExclusiveBufferFrames(record, 44100, 10.0), 470u);

    Endpoint("speakers").client.initializeResults = {AUDCLNT_E_DEVICE_IN_USE};
    EXPECT_EQ(ProbeExclusiveBufferFrames(record, 44100, 10.0), 0u);
    // The queued refusal was used up by the previous probe, so this 0 comes from the format check
    // alone.
    Endpoint("speakers").client.supports = [](AUDCLNT_SHAREMODE, const WAVEFORMATEX&) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    };
    EXPECT_EQ(ProbeExclusiveBufferFrames(record, 44100, 10.0), 0u);

    // Capture only: the first capture endpoint; no endpoint at all: 0.
    WasapiDeviceRecord captureOnly;
    captureOnly.endpoints = {CaptureEndpoint(Endpoint("mic"))};
    Endpoint("mic").client.bufferFrames = 512;
    EXPECT_EQ(ProbeExclusiveBufferFrames(captureOnly, 48000, 10.0), 512u);
    EXPECT_EQ(ProbeExclusiveBufferFrames(WasapiDeviceRecord(), 48000, 10.0), 0u);
    EXPECT_EQ(FakeWasapi().startedClients, 0);
}

namespace {

// Reads the fake endpoint through the enumerator, as the class does.
WasapiDeviceRecord ReadFake(int index, bool probe)
{
    // Takes the endpoint by its position among the active ones in both flows. All three interfaces
    // are released before returning, so that the count of live objects covers just what the read
    // functions themselves left behind.
    IMMDeviceEnumerator* enumerator = nullptr;
    EXPECT_EQ(win::Platform().CreateMMDeviceEnumerator(CLSCTX_ALL, &enumerator), S_OK);
    IMMDeviceCollection* collection = nullptr;
    enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &collection);
    IMMDevice* device = nullptr;
    collection->Item(UINT(index), &device);
    WasapiDeviceRecord record;
    // The two reads differ in whether the endpoint is asked about formats, which the tests tell by
    // the IsFormatSupported calls in the log.
    if (probe)
        GetWasapiDeviceInfo(device, record);
    else
        GetWasapiDeviceInfoNoSampleRates(device, record);
    device->Release();
    collection->Release();
    enumerator->Release();
    return record;
}

} // namespace

TEST_F(WasapiEndpointsFake, LocalProbeTakesTheExclusiveAnswers)
{
    FakeEndpoint& headset = Endpoint("headset");
    headset.interfaceName = L" \t\r\n ";
    // Two rates are accepted, and in exclusive mode alone. A probe that asked in shared mode would
    // find nothing.
    headset.client.supports = [](AUDCLNT_SHAREMODE mode, const WAVEFORMATEX& format) {
        return mode == AUDCLNT_SHAREMODE_EXCLUSIVE && (format.nSamplesPerSec == 44100 || format.nSamplesPerSec == 48000)
                   ? S_OK
                   : AUDCLNT_E_UNSUPPORTED_FORMAT;
    };
    const WasapiDeviceRecord record = ReadFake(0, true);
    EXPECT_EQ(record.deviceUID, u"5A17F001-0000-4000-8000-000000000001");
    EXPECT_EQ(record.name, u"headset");
    EXPECT_EQ(record.interfaceName, u"headset"); // blank: the friendly name
    EXPECT_EQ(record.probedSampleRates, (std::vector<float>{44100.0f, 48000.0f}));
    // Two accepted rates give two entries; equal sizes are not merged.
    EXPECT_EQ(record.availableIOBlockSizes, (std::vector<std::uint32_t>{512, 512}));
    EXPECT_EQ(record.periodFrames, 512);
    // Exclusive probes pass no closest match.
    EXPECT_EQ(FakeWasapi().Calls("IsFormatSupported headset exclusive 16 ").size(), 16u);
    EXPECT_TRUE(FakeWasapi().Calls("IsFormatSupported headset shared").empty());
}

TEST_F(WasapiEndpointsFake, RemoteSessionProbesSharedFloatWithTheMixMask)
{
    // The probe asks the platform whether the session is remote, so this one answer turns it from
    // exclusive PCM to shared float.
    mScope->IsRemoteSession = [] { return true; };
    FakeEndpoint& headset = Endpoint("headset");
    headset.client.channels = 6;
    headset.client.channelMask = 0x3F;
    // A closest match is offered at all rates but one, so a probe that took any success code would
    // record sixteen rates instead of one.
    headset.client.supports = [](AUDCLNT_SHAREMODE, const WAVEFORMATEX& format) {
        return format.nSamplesPerSec == 48000 ? S_OK : S_FALSE;
    };
    const WasapiDeviceRecord record = ReadFake(0, true);
    const auto probes = FakeWasapi().Calls("IsFormatSupported headset shared 32 ");
    // An assertion, because the next line indexes the tenth entry.
    ASSERT_EQ(probes.size(), 16u);
    // The mask 63 is the 0x3F set above in decimal, so the endpoint's own mask is passed on and
    // not one derived from a stereo default.
    EXPECT_EQ(probes[9], "IsFormatSupported headset shared 32 48000 6 mask 63 float closest");
    // S_FALSE (a closest match) does not count.
    EXPECT_EQ(record.probedSampleRates, std::vector<float>{48000.0f});
    EXPECT_EQ(record.numberOfOutputChannels, 6u);

    // Nothing accepted: the mix rate and the period stand alone.
    headset.client.supports = [](AUDCLNT_SHAREMODE, const WAVEFORMATEX&) { return AUDCLNT_E_UNSUPPORTED_FORMAT; };
    // The mix rate is changed so that the fallback cannot be mistaken for the 48000 Hz found
    // before.
    headset.client.rate = 44100;
    const WasapiDeviceRecord none = ReadFake(0, true);
    EXPECT_EQ(none.probedSampleRates, std::vector<float>{44100.0f});
    EXPECT_EQ(none.availableIOBlockSizes, std::vector<std::uint32_t>{512});
}

TEST_F(WasapiEndpointsFake, ReadWithoutProbeAndReadFailures)
{
    WasapiDeviceRecord record = ReadFake(1, false);
    EXPECT_EQ(record.sampleRate, 44100.0f);
    // Without asking the endpoint there are sixteen sizes, as many as the probing tests try rates.
    EXPECT_EQ(record.availableIOBlockSizes.size(), 16u);
    EXPECT_TRUE(record.probedSampleRates.empty());
    EXPECT_TRUE(FakeWasapi().Calls("IsFormatSupported").empty());

    // Both names are enabled, yet the first line below carries GetWasapiDeviceInfo() although it
    // comes from the read without a probe. Filter on that name for either function.
    zuncore::debug::EnableTrace("GetWasapiDeviceInfo()", 5);
    zuncore::debug::EnableTrace("GetWasapiDeviceInfoNoSampleRates()", 5);
    zuncore::debug::TraceCapture capture;
    Endpoint("speakers").client.mixFormatResult = E_FAIL;
    record = ReadFake(1, false);
    EXPECT_EQ(record.deviceUID, u"5A17F002-0000-4000-8000-000000000002"); // read before the failure
    EXPECT_EQ(record.sampleRate, 0.0f);
    // The mix format still fails at this point, but there is no third line: the read ends at the
    // property store, before it gets that far, and so leaves the UID empty.
    Endpoint("speakers").storeResult = E_ACCESSDENIED;
    record = ReadFake(1, true);
    EXPECT_TRUE(record.deviceUID.empty());
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("<GetWasapiDeviceInfo()> <5> Could not get the mix format."), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("<GetWasapiDeviceInfo()> <5> Could not query properties "), std::string::npos) << lines[1];
    zuncore::debug::DisableTrace("GetWasapiDeviceInfo()");
    zuncore::debug::DisableTrace("GetWasapiDeviceInfoNoSampleRates()");
}

TEST_F(WasapiEndpointsFake, InterfaceNameAndDefaultEndpoint)
{
    IMMDeviceEnumerator* enumerator = nullptr;
    ASSERT_EQ(win::Platform().CreateMMDeviceEnumerator(CLSCTX_ALL, &enumerator), S_OK);
    // Both strings start with old text, so the checks show that they are overwritten, and with a
    // null enumerator emptied rather than left alone.
    zuncore::UTF16String interfaceName = u"old";
    zuncore::UTF16String name = u"old";
    GetDefaultEndpointInfo(enumerator, eCapture, interfaceName, name);
    EXPECT_EQ(interfaceName, u"Fake Card");
    EXPECT_EQ(name, u"mic");
    GetDefaultEndpointInfo(nullptr, eCapture, interfaceName, name);
    EXPECT_TRUE(interfaceName.empty() && name.empty());

    IMMDevice* device = nullptr;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &device), S_OK);
    EXPECT_EQ(GetInterfaceName(device), u"Fake Card");
    // The device was obtained before this change and still gives the new answer, so the properties
    // are read at the call. A name of nothing but white space falls back to the friendly name.
    Endpoint("headset").interfaceName = L"\n";
    EXPECT_EQ(GetInterfaceName(device), u"headset");
    Endpoint("headset").storeResult = E_FAIL;
    // An unreadable property store and a null device both give an empty name, with no fallback.
    EXPECT_TRUE(GetInterfaceName(device).empty());
    EXPECT_TRUE(GetInterfaceName(nullptr).empty());
    device->Release();
    enumerator->Release();
}
