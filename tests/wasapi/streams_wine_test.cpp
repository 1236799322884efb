// The WASAPI streams against Wine's endpoints: a float ramp rendered through one endpoint and
// through a card of two endpoints reaches the recorder file bit-exact (read after the close), and
// the capture of the feed holds its sine.
#include "win/common/winsdk.h"

#include "support/endpointtable.h"
#include "support/recordings.h"

#include "win/common/platform.h"
#include "win/wasapi/wasapistreams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class WasapiStreamsOnWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = LoadEndpointTable();
        ASSERT_TRUE(table.error.empty()) << table.error;
        ASSERT_EQ(win::Platform().CreateMMDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
    }

    // A card of these endpoints, each in its own direction, as the class would list it.
    WasapiDeviceRecord Card(std::initializer_list<const char*> names)
    {
        WasapiDeviceRecord card;
        for (const char* name : names) {
            const EndpointRow* row = table.Find(name);
            EXPECT_NE(row, nullptr) << name;
            if (!row)
                continue;
            win::ComPtr<IMMDevice> device;
            EXPECT_EQ(enumerator->GetDevice(reinterpret_cast<LPCWSTR>(row->Id().c_str()), device.Put()), S_OK);
            WasapiDeviceRecord endpoint;
            GetWasapiDeviceInfo(device.Get(), endpoint);
            (row->input ? endpoint.numberOfOutputChannels : endpoint.numberOfInputChannels) = 0;
            card.numberOfInputChannels += endpoint.numberOfInputChannels;
            card.numberOfOutputChannels += endpoint.numberOfOutputChannels;
            card.sampleRate = endpoint.sampleRate;
            card.probedSampleRates = endpoint.probedSampleRates;
            card.endpoints.push_back(endpoint);
        }
        return card;
    }

    EndpointTable table;
    win::ComPtr<IMMDeviceEnumerator> enumerator;
};

// A non-silent float ramp: frame f, channel c.
float RampSample(std::size_t frame, std::uint32_t channel)
{
    return float(int((frame * 7 + channel * 3) % 60000) - 30000 + 1 + (channel & 1)) / 65536.0f;
}

// Renders `buffers` buffers of the ramp over the card's channels through a render thread whose
// tick renders, as the device's does; then silence until every buffer is out. What channels 0 and
// 1 carried, as the recorder's raw float frames.
std::vector<std::uint8_t> RenderRamp(const WasapiDeviceRecord& card, std::uint32_t frames, int buffers)
{
    const std::uint32_t channels = card.numberOfOutputChannels;
    std::vector<std::uint8_t> played;
    std::atomic<int> filled{0};
    std::atomic<int> silentTicks{0};
    WasapiOut* self = nullptr;
    WasapiOutPtr out = new WasapiOut(
        card, true, 0, channels, 48000, frames, 40.0, [&self] { self->RenderToEndpoints(); }, [] {},
        [&](WAVEHDR* header, bool&) {
            const int buffer = filled.load();
            if (buffer >= buffers) {
                ++silentTicks;
                return 0;
            }
            auto* data = reinterpret_cast<float*>(header->lpData);
            for (std::uint32_t f = 0; f < frames; ++f)
                for (std::uint32_t c = 0; c < channels; ++c)
                    data[f * channels + c] = RampSample(std::size_t(buffer) * frames + f, c);
            for (std::uint32_t f = 0; f < frames; ++f)
                for (std::uint32_t c = 0; c < 2; ++c) {
                    const float v = data[f * channels + c];
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
                    played.insert(played.end(), bytes, bytes + 4);
                }
            filled = buffer + 1;
            return int(frames);
        },
        [](int, bool, int) {}, {});
    self = out.get();
    EXPECT_EQ(out->Open(), 0u);
    EXPECT_EQ(out->GetClientCount(), card.endpoints.size());
    EXPECT_TRUE(out->StartServiceThread(THREAD_PRIORITY_ABOVE_NORMAL));
    // The endpoints' buffers hold up to 8192 frames: enough silent buffers after the ramp to push
    // every ramp frame through.
    const int drainTicks = int(16384 / frames) + 4;
    while (silentTicks.load() < drainTicks)
        ::Sleep(5);
    EXPECT_TRUE(out->StopCallbackThread());
    EXPECT_EQ(out->Close(), 0u);
    return played;
}

} // namespace

TEST_F(WasapiStreamsOnWine, OneEndpointRecordsTheRampBitExact)
{
    const WasapiDeviceRecord card = Card({"Out: recorder"});
    ASSERT_EQ(card.numberOfOutputChannels, 2u);
    const std::vector<std::uint8_t> played = RenderRamp(card, 512, 40);
    ASSERT_EQ(played.size(), 512u * 40u * 8u);
    EXPECT_TRUE(RecordedAsPlayed(ReadFileBytes(RecordingFile("ZAD_RECORD_FILE")), played, 8));
}

TEST_F(WasapiStreamsOnWine, TwoEndpointsSplitTheChannels)
{
    // Channels 0 and 1 go to the recorder, 2 and 3 to the speakers.
    const WasapiDeviceRecord card = Card({"Out: recorder", "Out: speakers"});
    ASSERT_EQ(card.numberOfOutputChannels, 4u);
    const std::vector<std::uint8_t> played = RenderRamp(card, 480, 40);
    EXPECT_TRUE(RecordedAsPlayed(ReadFileBytes(RecordingFile("ZAD_RECORD_FILE")), played, 8));
}

TEST_F(WasapiStreamsOnWine, CaptureOfTheFeedHoldsItsSine)
{
    const WasapiDeviceRecord card = Card({"In: feed"});
    ASSERT_EQ(card.numberOfInputChannels, 2u);
    constexpr std::size_t kWanted = 48000;
    std::mutex mutex;
    std::vector<float> left;
    WasapiInPtr in = new WasapiIn(card, true, 0, 2, 48000, 480, 40.0,
                                  [&](std::uint8_t* data) {
                                      std::lock_guard<std::mutex> lock(mutex);
                                      for (std::uint32_t f = 0; f < 480 && left.size() < kWanted; ++f) {
                                          float v;
                                          std::memcpy(&v, data + f * 8, 4);
                                          left.push_back(v);
                                      }
                                      return 0;
                                  },
                                  {});
    ASSERT_EQ(in->Open(), 0u);
    EXPECT_TRUE(in->HasCallbackThread());
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (left.size() >= kWanted)
                break;
        }
        ::Sleep(5);
    }
    EXPECT_EQ(in->Close(), 0u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NEAR(MedianToneLevel(left, 1000.0), 0.5, 0.02);
    EXPECT_LT(MedianToneLevel(left, 2000.0), 0.02);
}
