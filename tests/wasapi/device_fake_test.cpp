// The WASAPI device against fake endpoints, where Wine cannot answer: an exclusive card (the probed
// block, the preroll around the open, the suspension and the stop), the refusal of differing output
// rates, an open in which nothing opens, a lost endpoint reaching the device-change callback, and
// that a device released unclosed leaves no client taken.
#include "win/common/winsdk.h"

#include "support/libraryfixture.h"
#include "support/wasapifakes.h"

#include "wasapidevicetest.h"

#include "win/wasapi/wasapiaudiodevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;
using namespace zadtest::win;

namespace {

WasapiDeviceRecord FakeRecord(const FakeEndpoint& fake)
{
    WasapiDeviceRecord record = FakeEndpointRecord(fake);
    record.periodFrames = 512;
    record.availableIOBlockSizes = {512};
    record.probedSampleRates = {44100.0f, 48000.0f};
    return record;
}

class WasapiDeviceFake : public LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        mScope = std::make_unique<FakeEndpointsScope>();
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("main", eRender, 1, 2, 48000));
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("rear", eRender, 2, 2, 44100));
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("mic", eCapture, 3, 1, 48000));
        for (auto& endpoint : FakeWasapi().endpoints)
            endpoint.client.bufferFrames = 448;
    }
    void TearDown() override
    {
        EXPECT_EQ(FakeWasapi().liveObjects, 0);
        mScope.reset();
        LibraryFixture::TearDown();
    }
    WasapiDeviceRecord Card(std::initializer_list<const char*> tags)
    {
        std::vector<WasapiDeviceRecord> endpoints;
        for (const char* tag : tags)
            endpoints.push_back(FakeRecord(*FakeWasapi().Find(tag)));
        return CardOf(endpoints);
    }

    std::unique_ptr<FakeEndpointsScope> mScope;
};

} // namespace

TEST_F(WasapiDeviceFake, ExclusiveCardTakesTheProbedBlockAndPrerollsSilence)
{
    WasapiAudioDevicePtr device(new WasapiAudioDevice(Card({"main", "mic"}), 10.0, false, 1024, 44100.0f, {}));
    // The probe's buffer (exclusive 16-bit at the asked rate, never started) is the block.
    EXPECT_EQ(device->GetIOBlockSize(), 448u);
    EXPECT_EQ(device->GetSampleRate(), 44100.0f);
    EXPECT_EQ(FakeWasapi().startedClients, 0);
    FakeWasapi().log.clear();
    ASSERT_EQ(device->Open(), kNoError);
    // One exclusive client per endpoint, at the device's rate; the render buffer starts silent
    // and the open's preroll adds a whole buffer of silence.
    EXPECT_EQ(FakeWasapi().Calls("Initialize main"),
              std::vector<std::string>{"Initialize main exclusive 786432 116099 116099 16 44100 2 mask 3 pcm"});
    EXPECT_EQ(FakeWasapi().Calls("Initialize mic"),
              std::vector<std::string>{"Initialize mic exclusive 786432 116099 116099 16 44100 1 mask 1 pcm"});
    EXPECT_EQ(FakeWasapi().silentFrames["main"], 2u * 448u);
    EXPECT_EQ(device->GetBitsPerSample(false, 0), 16u);
    EXPECT_EQ(device->GetBitsPerSample(true, 0), 16u);
    EXPECT_TRUE(device->SampleRatesMatch());
    // Exclusive latencies: no output share in the input's.
    EXPECT_EQ(device->GetLatency(false), 896u);
    EXPECT_EQ(device->GetLatency(true), 1323u);

    // A suspension prerolls silence, a resume does not.
    device->SetProcessingSuspended(true);
    EXPECT_EQ(FakeWasapi().silentFrames["main"], 3u * 448u);
    EXPECT_TRUE(device->IsProcessingSuspended());
    device->SetProcessingSuspended(true);
    EXPECT_EQ(FakeWasapi().silentFrames["main"], 3u * 448u);
    device->SetProcessingSuspended(false);
    EXPECT_EQ(FakeWasapi().silentFrames["main"], 3u * 448u);

    EXPECT_EQ(device->StopStreams(), kNoError);
    EXPECT_FALSE(device->AreStreamsOpen());
    EXPECT_EQ(FakeWasapi().releasedClients["main"], 2); // the probe's and the open's
    EXPECT_EQ(FakeWasapi().releasedClients["mic"], 1);
}

TEST_F(WasapiDeviceFake, OpenRefusals)
{
    // Shared: every output endpoint must run at the device's rate.
    WasapiAudioDevicePtr device(new WasapiAudioDevice(Card({"main", "rear"}), 120.0, true, 1024, 48000.0f, {}));
    EXPECT_EQ(device->Open(), kWasapiOutputDeviceMustHaveSameSampleRateError);
    EXPECT_TRUE(FakeWasapi().Calls("Initialize").empty());
    device.reset();

    // Nothing opens (every start refused): 7, and nothing stays taken.
    for (auto& endpoint : FakeWasapi().endpoints)
        endpoint.client.startResult = E_FAIL;
    device = new WasapiAudioDevice(Card({"main", "mic"}), 120.0, true, 1024, 48000.0f, {});
    EXPECT_EQ(device->Open(), kDeviceFailedToOpen);
    EXPECT_FALSE(device->AreStreamsOpen());
    EXPECT_EQ(FakeWasapi().liveObjects, 0);

    // The render side opens but the capture side does not: 7 as well, and the render client goes.
    FakeWasapi().Find("main")->client.startResult = S_OK;
    EXPECT_EQ(device->Open(), kDeviceFailedToOpen);
    EXPECT_EQ(FakeWasapi().liveObjects, 0);
    EXPECT_EQ(MapWasapiOpenResult(kWasapiNoEndpointOpened), kDeviceFailedToOpen);
    EXPECT_EQ(MapWasapiOpenResult(12), kUnknown);
    EXPECT_EQ(MapWasapiOpenResult(0), kNoError);
}

TEST_F(WasapiDeviceFake, ChannelNamesMarkEndpointsWithoutAClient)
{
    FakeWasapi().Find("rear")->client.rate = 48000;
    FakeWasapi().Find("rear")->client.startResult = E_FAIL;
    WasapiDeviceRecord card = Card({"main", "rear"});
    card.endpoints[1].sampleRate = 48000.0f;
    WasapiAudioDevicePtr device(new WasapiAudioDevice(card, 120.0, true, 1024, 48000.0f, {}));
    ASSERT_EQ(device->Open(), kNoError);
    std::vector<zuncore::UTF16String> names;
    device->GetChannelNames(false, names);
    EXPECT_EQ(names, (std::vector<zuncore::UTF16String>{u"main 1", u"main 2", u"rear 1 (Unavailable)",
                                                        u"rear 2 (Unavailable)"}));
    // No capture endpoint: the input names are cleared to none.
    names = {u"old"};
    device->GetChannelNames(true, names);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(device->Close(), kNoError);
}

TEST_F(WasapiDeviceFake, ALostEndpointReachesTheDeviceChangeCallbackOnce)
{
    std::atomic<int> lost{0};
    std::atomic<int> code{0};
    WasapiAudioDevicePtr device(new WasapiAudioDevice(
        Card({"main"}), 120.0, true, 1024, 48000.0f, [&](int c, const DeviceChangeVariant& change) {
            const auto* text = boost::get<zuncore::UTF16String>(&change);
            if (text && text->empty())
                code = c;
            ++lost;
            return true;
        }));
    ASSERT_EQ(device->Open(), kNoError);
    FakeWasapi().Find("main")->client.paddingResults = {AUDCLNT_E_DEVICE_INVALIDATED, AUDCLNT_E_DEVICE_INVALIDATED};
    ASSERT_EQ(device->Start(), kNoError);
    // The endpoint's event wakes the render thread, whose tick finds the endpoint gone.
    ::SetEvent(FakeWasapi().events["main"]);
    for (int i = 0; i < 4000 && lost == 0; ++i)
        ::Sleep(1);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(code, kWasapiEndpointLost);
    EXPECT_TRUE(device->GetRenderStream().IsStopping());
    EXPECT_EQ(device->StopStreams(), kNoError);
    EXPECT_EQ(lost, 1);
}

TEST_F(WasapiDeviceFake, ADeviceReleasedUnclosedLeavesNothingTaken)
{
    WasapiAudioDevicePtr device(new WasapiAudioDevice(Card({"main", "mic"}), 10.0, false, 1024, 48000.0f, {}));
    ASSERT_EQ(device->Open(), kNoError);
    ASSERT_EQ(device->Start(), kNoError);
    EXPECT_GT(FakeWasapi().liveObjects, 0);
    device.reset();
    Pump();
    EXPECT_EQ(FakeWasapi().liveObjects, 0);
    EXPECT_EQ(FakeWasapi().Calls("Stop main").size(), 1u);
    EXPECT_EQ(FakeWasapi().Calls("Stop mic").size(), 1u);
}
