// The WASAPI streams against fake endpoints: the open over several endpoints, the capture
// interleave with silent and oversized packets, the render spread and its shared-mode room check,
// the exclusive preroll, lost endpoints, and the threads' waits (counted through the platform
// table's wait, never timed).
#include "win/common/winsdk.h"

#include "support/wasapifakes.h"

#include "win/wasapi/wasapistreams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest::win;

namespace {

// The streams' waits: each call is recorded; the first `ready` calls answer as signalled, the
// rest time out after yielding (a thread then spins through timeouts until it is stopped).
struct WaitScript {
    // Guards calls, which a stream's thread appends to while a test reads it. The counter is
    // atomic and needs no lock.
    std::mutex mutex;
    std::vector<std::string> calls; // "2 all 300"
    std::atomic<int> ready{0};
};

// A static, because the wait hook is a plain function pointer and can carry no state of its own.
// It outlives each fixture, so SetUp has to reset it.
WaitScript& Waits()
{
    static WaitScript script;
    return script;
}

DWORD WINAPI ScriptedWait(DWORD count, const HANDLE*, BOOL waitAll, DWORD milliseconds)
{
    WaitScript& waits = Waits();
    {
        std::lock_guard<std::mutex> lock(waits.mutex);
        waits.calls.push_back(std::to_string(count) + (waitAll ? " all " : " any ") + std::to_string(milliseconds));
    }
    // fetch_sub returns the value before the subtraction. With ready at 3 the calls see 3, 2 and 1
    // and answer as signalled; the fourth sees 0 and times out.
    if (waits.ready.fetch_sub(1) > 0)
        return WAIT_OBJECT_0;
    // Puts the counter back to 0 after the subtraction took it below, so that long runs of
    // time-outs do not drive it further down.
    waits.ready.store(0);
    ::Sleep(1);
    return WAIT_TIMEOUT;
}

// Returns a copy taken under the lock, so a test can look at it while the thread goes on
// recording.
std::vector<std::string> WaitCalls()
{
    std::lock_guard<std::mutex> lock(Waits().mutex);
    return Waits().calls;
}

struct LostReports {
    std::atomic<int> count{0};
    std::atomic<int> code{0};
    std::atomic<bool> emptyText{false};
    WasapiStream::EndpointLostCallback Callback()
    {
        // Holds a pointer to this object, so the reports have to outlive the stream that was given
        // the callback.
        return [this](int c, const DeviceChangeVariant& change) {
            const auto* text = boost::get<zuncore::UTF16String>(&change);
            // True only when the change holds the string alternative and that string is empty;
            // another alternative gives false.
            emptyText = text && text->empty();
            code = c;
            // Raised last: a test that spins until count is no longer 0 then finds the code and
            // the text flag already stored.
            ++count;
            return true;
        };
    }
};

// Floats of a ramp: frame f, channel c -> f * 16 + c + 1.
float Ramp(std::uint32_t frame, std::uint32_t channel) { return float(frame * 16 + channel + 1); }

// Sets up two render endpoints, A with 2 channels and B with 1, and two capture endpoints of the
// same shape, so that a stream over one direction has three channels and has to split them
// unevenly. MakeOut() and MakeIn() build the streams with callbacks that count or note their
// calls. A test then either calls RenderToEndpoints() or ReadPackets() itself or lets the stream's
// thread run against the scripted wait.
class WasapiStreamsFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        Waits().calls.clear();
        Waits().ready = 0;
        // From here on the streams' waits go to the script, so no test depends on real endpoint
        // events.
        mScope->WaitForEvents = &ScriptedWait;
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("A", eRender, 1, 2));
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("B", eRender, 2, 1));
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("inA", eCapture, 3, 2));
        FakeWasapi().endpoints.push_back(MakeFakeEndpoint("inB", eCapture, 4, 1));
        // 64 frames against the usual 8 per buffer: the room checks and the preroll counts below
        // are worked out from this size.
        for (auto& endpoint : FakeWasapi().endpoints)
            endpoint.client.bufferFrames = 64;
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, when a thread may still be going. The threads stop
        // before the streams are dropped, because their callbacks use this fixture.
        if (mIn)
            mIn->StopCallbackThread();
        if (mOut)
            mOut->StopCallbackThread();
        mIn.reset();
        mOut.reset();
        // Checked once both streams are gone, so a fake COM object that was not released fails the
        // test that leaked it.
        EXPECT_EQ(FakeWasapi().liveObjects, 0);
    }

    WasapiDeviceRecord Record(bool inputs, bool outputs)
    {
        WasapiDeviceRecord record;
        record.sampleRate = 48000.0f;
        for (const auto& endpoint : FakeWasapi().endpoints) {
            const bool capture = endpoint.flow == eCapture;
            // Skips the endpoints of a direction that was not asked for. Record(false, true) keeps
            // A and B and adds up 2 + 1 = 3 output channels.
            if (capture ? !inputs : !outputs)
                continue;
            record.endpoints.push_back(FakeEndpointRecord(endpoint));
            (capture ? record.numberOfInputChannels : record.numberOfOutputChannels) += endpoint.client.channels;
        }
        // More than one rate, so the reported range has a minimum and a maximum that differ.
        record.probedSampleRates = {44100.0f, 48000.0f, 96000.0f};
        return record;
    }

    void MakeOut(bool shared, std::uint32_t frames = 8)
    {
        const WasapiDeviceRecord record = Record(false, true);
        mOut = new WasapiOut(
            record, shared, 0, record.numberOfOutputChannels, 48000, frames, 20.0, [this] { ++mTicks; },
            [this] { ++mPreServices; },
            [this, shared](WAVEHDR* header, bool&) {
                // Plays the device's part by filling the Wave buffer with the ramp, interleaved
                // over three channels.
                ++mFills;
                const std::uint32_t frames = mOut->GetBufferFrames();
                for (std::uint32_t f = 0; f < frames; ++f)
                    for (std::uint32_t c = 0; c < 3; ++c) {
                        // Shared streams carry 4-byte floats, exclusive ones 2-byte integers.
                        // Frame 1, channel 2 has the value 16 + 2 + 1 = 19 and lies at byte (3 +
                        // 2) * 4 = 20 or (3 + 2) * 2 = 10.
                        if (shared) {
                            const float v = Ramp(f, c);
                            std::memcpy(header->lpData + (f * 3 + c) * 4, &v, 4);
                        } else {
                            const std::int16_t v = std::int16_t(Ramp(f, c));
                            std::memcpy(header->lpData + (f * 3 + c) * 2, &v, 2);
                        }
                    }
                return mFillResult;
            },
            [this](int result, bool written, int done) {
                // Flattens the three arguments into one string, such as "8 written 1", so a test
                // can compare a whole call at once.
                mDone.push_back(std::to_string(result) + (written ? " written " : " none ") + std::to_string(done));
            },
            mLost.Callback());
    }

    void MakeIn(bool shared, std::uint32_t frames = 8)
    {
        const WasapiDeviceRecord record = Record(true, false);
        mIn = new WasapiIn(record, shared, 0, record.numberOfInputChannels, 48000, frames, 20.0,
                           [this](std::uint8_t*) { return ++mCaptures; }, mLost.Callback());
    }

    // Declared first and so destroyed last: the fakes stay in place until the members after it are
    // gone.
    FakeEndpointsScope mScope;
    WasapiOutPtr mOut;
    WasapiInPtr mIn;
    LostReports mLost;
    // Atomic because the service thread raises it while a test may be running; mCaptures is atomic
    // for the same reason.
    std::atomic<int> mTicks{0};
    int mPreServices = 0;
    int mFills = 0;
    int mFillResult = 8;
    std::atomic<int> mCaptures{0};
    std::vector<std::string> mDone;
};

// A packet of frames x channels floats of value.
FakeCapturePacket FloatPacket(UINT32 frames, std::uint32_t channels, float value, DWORD flags = 0)
{
    FakeCapturePacket packet;
    packet.frames = frames;
    packet.flags = flags;
    // Four bytes per sample. A packet flagged silent still carries its value here, so a reader
    // that ignores the flag shows up as non-zero samples.
    packet.bytes.resize(std::size_t(frames) * channels * 4);
    for (std::size_t i = 0; i < std::size_t(frames) * channels; ++i)
        std::memcpy(packet.bytes.data() + i * 4, &value, 4);
    return packet;
}

float SampleAt(const std::uint8_t* data, std::uint32_t frame, std::uint32_t channel, std::uint32_t channels)
{
    float v;
    // Copied out instead of cast, since a byte buffer promises neither the alignment nor the type
    // of a float.
    std::memcpy(&v, data + (std::size_t(frame) * channels + channel) * 4, 4);
    return v;
}

} // namespace

TEST_F(WasapiStreamsFake, OpenGivesOneClientAndEventPerEndpointAndCloseReleasesThem)
{
    MakeOut(true);
    ASSERT_EQ(mOut->Open(), 0u);
    EXPECT_EQ(mOut->GetClientCount(), 2u);
    EXPECT_EQ(mOut->GetEventCount(), 2u);
    // One attempt, float, all three channels; the Wave buffers of that format.
    EXPECT_EQ(FakeWasapi().Calls("Initialize ").size(), 2u);
    std::uint32_t channels = 0, bytes = 0, frames = 0, bufferBytes = 0;
    int formatIndex = -1;
    mOut->GetFormatInfo(&channels, &bytes, &frames, &bufferBytes, &formatIndex);
    EXPECT_EQ(channels, 3u);
    EXPECT_EQ(bytes, 4u);
    // 3 channels of 4 bytes over 8 frames make 96 bytes.
    EXPECT_EQ(bufferBytes, 3u * 4u * 8u);
    EXPECT_EQ(formatIndex, 4);
    // The rate range of the probed rates.
    float minimum = 0, maximum = 0;
    mOut->GetSampleRateRange(&minimum, &maximum);
    EXPECT_EQ(minimum, 44100.0f);
    EXPECT_EQ(maximum, 96000.0f);

    // Fetched before the close, because the handle value is needed afterwards to show that the
    // event is gone.
    const HANDLE a = FakeWasapi().events["A"];
    EXPECT_EQ(mOut->Close(), 0u);
    EXPECT_EQ(mOut->GetClientCount(), 0u);
    EXPECT_EQ(FakeWasapi().Calls("Stop "), (std::vector<std::string>{"Stop A", "Stop B"}));
    DWORD flags = 0;
    // The call fails on a closed handle, which shows that Close() gave up the event as well as the
    // client.
    EXPECT_FALSE(::GetHandleInformation(a, &flags));
    EXPECT_EQ(FakeWasapi().liveObjects, 0);
}

TEST_F(WasapiStreamsFake, NoEndpointOpens)
{
    std::vector<HANDLE> events;
    const WasapiDeviceRecord record = Record(false, true);
    // The last argument replaces the function that opens a client. The other callbacks stay empty,
    // as the stream never gets as far as running.
    mOut = new WasapiOut(record, true, 0, 3, 48000, 8, 20.0, {}, {}, {}, {}, {},
                         [&events](const DeviceInfo&, std::uint32_t, double, bool, HANDLE event) -> IAudioClient* {
                             events.push_back(event);
                             return nullptr;
                         });
    EXPECT_EQ(mOut->Open(), kWasapiNoEndpointOpened);
    // Two calls: the first endpoint's refusal does not keep the second from being tried.
    ASSERT_EQ(events.size(), 2u);
    DWORD flags = 0;
    for (const HANDLE event : events)
        EXPECT_FALSE(::GetHandleInformation(event, &flags));
    EXPECT_EQ(mOut->GetEventCount(), 0u);

    // A start that fails gives no client either: none opened, no capture thread.
    for (auto& endpoint : FakeWasapi().endpoints)
        endpoint.client.startResult = E_FAIL;
    MakeIn(true);
    EXPECT_EQ(mIn->Open(), kWasapiNoEndpointOpened);
    EXPECT_FALSE(mIn->HasCallbackThread());
    EXPECT_EQ(FakeWasapi().startedClients, 0);
}

TEST_F(WasapiStreamsFake, DestroyedUnclosedStreamsReleaseTheirClients)
{
    // No service thread is started for this one, so it can be dropped without a stop. The capture
    // stream below starts its thread in Open().
    MakeOut(false);
    ASSERT_EQ(mOut->Open(), 0u);
    MakeIn(true);
    ASSERT_EQ(mIn->Open(), 0u);
    // The owner stops a stream's thread before it lets the stream go.
    EXPECT_TRUE(mIn->StopCallbackThread());
    mIn.reset();
    mOut.reset();
    EXPECT_EQ(FakeWasapi().liveObjects, 0);
    // Released exactly once, by the destructor, since neither stream was closed.
    EXPECT_EQ(FakeWasapi().releasedClients["A"], 1);
    EXPECT_EQ(FakeWasapi().releasedClients["inB"], 1);
}

TEST_F(WasapiStreamsFake, CaptureInterleavesEndpointsAtTheirChannelOffsets)
{
    MakeIn(true);
    ASSERT_EQ(mIn->Open(), 0u); // its thread only sees timeouts (shared: it reads nothing)
    FakeEndpoint& a = *FakeWasapi().Find("inA");
    FakeEndpoint& b = *FakeWasapi().Find("inB");
    {
        // The capture thread is already running, so the script may only change under the fakes'
        // lock.
        std::lock_guard<std::mutex> lock(FakeWasapi().mutex);
        // A offers 3 + 2 + 10 = 15 frames for a buffer of 8, so the last packet is used in part.
        // The silent packets carry 0.5 and 0.125, values that must not turn up in the result.
        a.client.packets = {FloatPacket(3, 2, 0.25f), FloatPacket(2, 2, 0.5f, AUDCLNT_BUFFERFLAGS_SILENT),
                            FloatPacket(10, 2, 0.75f)};
        b.client.packets = {FloatPacket(8, 1, 0.125f, AUDCLNT_BUFFERFLAGS_SILENT)};
    }
    // The count is compared with its earlier value, so the check covers just the one cycle read
    // here.
    const int before = mCaptures;
    mIn->ReadPackets();
    EXPECT_EQ(mCaptures, before + 1);
    const std::uint8_t* data = mIn->GetInterleavedBuffer();
    // A: 3 frames of 0.25, 2 silent frames, then 3 of the 10-frame packet (its surplus released
    // unread); B, the third channel at stride 12 bytes, silent throughout.
    const float expectedA[8] = {0.25f, 0.25f, 0.25f, 0.0f, 0.0f, 0.75f, 0.75f, 0.75f};
    for (std::uint32_t f = 0; f < 8; ++f) {
        EXPECT_EQ(SampleAt(data, f, 0, 3), expectedA[f]) << f;
        EXPECT_EQ(SampleAt(data, f, 1, 3), expectedA[f]) << f;
        EXPECT_EQ(SampleAt(data, f, 2, 3), 0.0f) << f;
    }
    // The last release names all 10 frames although 3 were used: WASAPI takes back a capture
    // packet whole or not at all.
    EXPECT_EQ(FakeWasapi().Calls("CaptureReleaseBuffer inA"),
              (std::vector<std::string>{"CaptureReleaseBuffer inA 3", "CaptureReleaseBuffer inA 2",
                                        "CaptureReleaseBuffer inA 10"}));

    // A cycle without packets gives zeros, not the last cycle again.
    mIn->ReadPackets();
    for (std::uint32_t f = 0; f < 8; ++f)
        EXPECT_EQ(SampleAt(data, f, 0, 3), 0.0f) << f;
    EXPECT_EQ(mLost.count, 0);
    EXPECT_EQ(mIn->Close(), 0u);
}

TEST_F(WasapiStreamsFake, CaptureLossIsReportedOnceAndStopsTheStream)
{
    struct Case {
        const char* what;
        // Changes the script of a stream that is already open, so the fault meets the reads and
        // not the open.
        std::function<void(FakeEndpoint&)> set;
        bool lost;
    };
    // The result lists put an S_OK in front where a first call has to succeed before the fault.
    // Only an invalidated device counts as lost; a plain buffer error leaves the stream running.
    const Case cases[] = {
        {"service gone", [](FakeEndpoint& e) { e.client.serviceResults = {S_OK, AUDCLNT_E_DEVICE_INVALIDATED}; }, true},
        {"buffer invalidated",
         [](FakeEndpoint& e) { e.client.getBufferResults = {AUDCLNT_E_DEVICE_INVALIDATED}; }, true},
        {"drain buffer invalidated",
         [](FakeEndpoint& e) {
             e.client.packets = {FloatPacket(2, 2, 0.5f), FloatPacket(2, 2, 0.5f)};
             e.client.getBufferResults = {S_OK, AUDCLNT_E_DEVICE_INVALIDATED};
         },
         true},
        {"drain buffer refused",
         [](FakeEndpoint& e) {
             e.client.packets = {FloatPacket(2, 2, 0.5f), FloatPacket(2, 2, 0.5f)};
             e.client.getBufferResults = {S_OK, AUDCLNT_E_BUFFER_ERROR};
         },
         false},
    };
    for (const Case& c : cases) {
        mLost.count = 0;
        MakeIn(true);
        ASSERT_EQ(mIn->Open(), 0u) << c.what;
        // Drops the calls of the open and of earlier cases, so the releases counted below belong
        // to this case alone.
        FakeWasapi().log.clear();
        {
            std::lock_guard<std::mutex> lock(FakeWasapi().mutex);
            c.set(*FakeWasapi().Find("inA"));
        }
        mIn->ReadPackets();
        // The second read is what tests "once": the endpoint is lost already and must not be
        // reported again.
        mIn->ReadPackets();
        EXPECT_EQ(mLost.count, c.lost ? 1 : 0) << c.what;
        EXPECT_EQ(mIn->IsStopping(), c.lost) << c.what;
        if (c.lost) {
            EXPECT_EQ(mLost.code, 4) << c.what;
            EXPECT_TRUE(mLost.emptyText) << c.what;
        }
        // A refused drain buffer is neither copied nor released.
        if (std::string(c.what) == "drain buffer refused") {
            // Two releases over the two reads, one for each buffer that was handed out; the
            // refused GetBuffer adds none.
            EXPECT_EQ(FakeWasapi().Calls("CaptureReleaseBuffer inA").size(), 2u) << c.what;
        }
        {
            std::lock_guard<std::mutex> lock(FakeWasapi().mutex);
            // Gives the endpoint a fresh script, so leftover packets and results do not reach the
            // next case. The buffer size is set again because SetUp had changed it.
            FakeWasapi().Find("inA")->client = MakeFakeEndpoint("inA", eCapture, 3, 2).client;
            FakeWasapi().Find("inA")->client.bufferFrames = 64;
        }
        EXPECT_EQ(mIn->Close(), 0u);
    }
}

TEST_F(WasapiStreamsFake, RenderSpreadsTheBufferOverTheEndpoints)
{
    // Both sample formats go through the same spread: floats when shared, 16-bit integers when
    // exclusive.
    for (const bool shared : {true, false}) {
        FakeWasapi().rendered.clear();
        MakeOut(shared);
        ASSERT_EQ(mOut->Open(), 0u);
        mOut->RenderToEndpoints();
        EXPECT_EQ(mFills, 1);
        mFills = 0;
        // The fill returned 8 frames, the endpoints were written, and one buffer is reported done.
        EXPECT_EQ(mDone, std::vector<std::string>{"8 written 1"});
        mDone.clear();
        const std::size_t bytes = shared ? 4 : 2;
        const auto& a = FakeWasapi().rendered["A"];
        const auto& b = FakeWasapi().rendered["B"];
        // A takes two of the three channels: 8 * 2 * 4 = 64 bytes when shared, 32 when exclusive.
        // B gets half of that.
        ASSERT_EQ(a.size(), 8 * 2 * bytes);
        ASSERT_EQ(b.size(), 8 * 1 * bytes);
        for (std::uint32_t f = 0; f < 8; ++f) {
            // Reads sample i in either format and returns it as a float, so one set of
            // expectations serves both modes.
            const auto at = [bytes](const std::vector<std::uint8_t>& v, std::size_t i) {
                if (bytes == 4) {
                    float x;
                    std::memcpy(&x, v.data() + i * 4, 4);
                    return x;
                }
                std::int16_t x;
                std::memcpy(&x, v.data() + i * 2, 2);
                return float(x);
            };
            // The interleaved buffer is cut by channel: from frame 2, holding 33, 34, 35, A gets
            // 33 and 34 and B gets 35.
            EXPECT_EQ(at(a, f * 2), Ramp(f, 0)) << f;
            EXPECT_EQ(at(a, f * 2 + 1), Ramp(f, 1)) << f;
            EXPECT_EQ(at(b, f), Ramp(f, 2)) << f;
        }
        EXPECT_EQ(mOut->Close(), 0u);
    }
}

TEST_F(WasapiStreamsFake, ZeroFramesPerBufferGiveNoBufferAndNoTick)
{
    MakeOut(true, 0);
    // Zero frames do not make the open fail; the stream opens and then has nothing to render.
    ASSERT_EQ(mOut->Open(), 0u);
    EXPECT_EQ(mOut->GetHeader(0), nullptr);
    mOut->RenderToEndpoints();
    // The cycle ends before the first callback, so the device is neither prepared nor asked for
    // data.
    EXPECT_EQ(mPreServices, 0);
    EXPECT_EQ(mFills, 0);
    EXPECT_TRUE(mDone.empty());
}

TEST_F(WasapiStreamsFake, SharedRenderWaitsForRoomOnEveryEndpoint)
{
    MakeOut(true);
    ASSERT_EQ(mOut->Open(), 0u);
    // Only B is short: 4 frames are free and 8 are needed. A has room but must not be written
    // either, or the two endpoints would drift apart.
    FakeWasapi().Find("B")->client.padding = 60; // 64 - 60 < 8
    FakeWasapi().rendered.clear();
    mOut->RenderToEndpoints();
    EXPECT_EQ(mPreServices, 0);
    EXPECT_EQ(mFills, 0);
    EXPECT_TRUE(mDone.empty());
    // Tests the map itself, because looking up "A" or "B" with [] would add an entry.
    EXPECT_TRUE(FakeWasapi().rendered.empty());
    // 64 - 56 leaves exactly 8 frames, the least that is enough.
    FakeWasapi().Find("B")->client.padding = 56;
    mOut->RenderToEndpoints();
    EXPECT_EQ(mFills, 1);
    EXPECT_EQ(FakeWasapi().rendered["B"].size(), 8u * 4u);
    // A full buffer is a reason to wait for a later tick and not a lost endpoint.
    EXPECT_EQ(mLost.count, 0);
}

TEST_F(WasapiStreamsFake, RenderLossIsReportedOnceAndEndsTheRenderThread)
{
    struct Case {
        const char* what;
        std::function<void(FakeClientScript&)> set;
    };
    const Case cases[] = {
        {"padding", [](FakeClientScript& c) { c.paddingResults = {AUDCLNT_E_DEVICE_INVALIDATED}; }},
        {"service", [](FakeClientScript& c) { c.serviceResults = {S_OK, AUDCLNT_E_DEVICE_INVALIDATED}; }},
        {"buffer", [](FakeClientScript& c) { c.getBufferResults = {S_OK, AUDCLNT_E_DEVICE_INVALIDATED}; }},
        // Room when the tick looks, none ever after while the write waits for it.
        {"no room", [](FakeClientScript& c) { c.paddings = {0}, c.padding = 64; }},
    };
    for (const Case& c : cases) {
        mLost.count = 0;
        // In this test the counter is raised by the done callback, so it counts finished buffers
        // and not ticks.
        mTicks = 0;
        const WasapiDeviceRecord record = Record(false, true);
        // The tick needs the stream before the constructor has returned it, so it captures this
        // pointer by reference. It is set below, before the service thread can tick, and has to
        // outlive that thread.
        WasapiOut* self = nullptr;
        // The tick renders, as the device's does.
        mOut = new WasapiOut(
            record, true, 0, 3, 48000, 8, 20.0, [&self] { self->RenderToEndpoints(); }, [] {},
            [](WAVEHDR*, bool&) { return 8; }, [this](int, bool, int) { ++mTicks; }, mLost.Callback());
        self = mOut.get();
        ASSERT_EQ(mOut->Open(), 0u) << c.what;
        {
            std::lock_guard<std::mutex> lock(FakeWasapi().mutex);
            c.set(FakeWasapi().Find("A")->client);
        }
        Waits().ready = 1000000; // every wait answers at once: only the stop flag ends the thread
        ASSERT_TRUE(mOut->StartServiceThread(THREAD_PRIORITY_NORMAL)) << c.what;
        // Waits for the report without a time limit; from then on the code and the text can be
        // read too.
        while (mLost.count == 0)
            ::SwitchToThread();
        // The loss set the stop flag itself: the thread ends after the tick that found it.
        EXPECT_TRUE(mOut->IsStopping()) << c.what;
        EXPECT_TRUE(mOut->StopCallbackThread()) << c.what;
        // Takes back the many signalled answers that were not used up, so they do not carry over
        // into later waits.
        Waits().ready = 0;
        EXPECT_EQ(mLost.count, 1) << c.what;
        EXPECT_EQ(mLost.code, 4) << c.what;
        EXPECT_TRUE(mLost.emptyText) << c.what;
        // Allows for one good buffer ahead of the loss, as in the "buffer" case, where the first
        // GetBuffer succeeds.
        EXPECT_LE(mTicks, 2) << c.what;
        EXPECT_EQ(mOut->Close(), 0u);
        // Dropped inside the loop, while self and this case's script are still there for its
        // callbacks.
        mOut.reset();
        {
            std::lock_guard<std::mutex> lock(FakeWasapi().mutex);
            // The next case needs a healthy A again, with the buffer size that SetUp gave it.
            FakeWasapi().Find("A")->client = MakeFakeEndpoint("A", eRender, 1, 2).client;
            FakeWasapi().Find("A")->client.bufferFrames = 64;
        }
    }
}

TEST_F(WasapiStreamsFake, ExclusivePrerollFillsEveryEndpointWithSilence)
{
    MakeOut(false);
    ASSERT_EQ(mOut->Open(), 0u);
    // Starts the count after the open, so the 64 frames below come from Pause() alone.
    FakeWasapi().silentFrames.clear();
    EXPECT_EQ(mOut->Pause(), 0u);
    // The whole endpoint buffer is filled with silence, 64 frames, and not just one Wave buffer of
    // 8.
    EXPECT_EQ(FakeWasapi().silentFrames["A"], 64u);
    EXPECT_EQ(FakeWasapi().silentFrames["B"], 64u);
    // The render thread's start prerolls first.
    ASSERT_TRUE(mOut->StartServiceThread(THREAD_PRIORITY_NORMAL));
    // A second start is refused while the thread exists, and it must not preroll again: the count
    // below stays at 64 + 64 = 128.
    EXPECT_FALSE(mOut->StartServiceThread(THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(FakeWasapi().silentFrames["A"], 128u);
    EXPECT_TRUE(mOut->StopCallbackThread());
    EXPECT_EQ(mOut->Close(), 0u);

    // Shared mode has no preroll.
    MakeOut(true);
    ASSERT_EQ(mOut->Open(), 0u);
    FakeWasapi().silentFrames.clear();
    EXPECT_EQ(mOut->Pause(), 0u);
    EXPECT_TRUE(FakeWasapi().silentFrames.empty());
}

TEST_F(WasapiStreamsFake, ThreadsWaitForAnyOrAllEndpoints)
{
    struct Case {
        bool render;
        bool shared;
        // In the form ScriptedWait records: number of handles, any or all, time-out in
        // milliseconds.
        const char* wait;
    };
    const Case cases[] = {
        {true, true, "2 any 500"},
        {true, false, "2 all 500"},
        {false, true, "2 all 300"},
        {false, false, "2 all 300"},
    };
    for (const Case& c : cases) {
        // Safe without the lock, since the last case's thread has ended and the next has not
        // started.
        Waits().calls.clear();
        mTicks = 0;
        mCaptures = 0;
        // Three signalled waits, then time-outs, so each thread goes through both outcomes.
        Waits().ready = 3;
        if (c.render) {
            MakeOut(c.shared);
            ASSERT_EQ(mOut->Open(), 0u);
            ASSERT_TRUE(mOut->StartServiceThread(THREAD_PRIORITY_NORMAL));
            // The fifth call is recorded only after the thread has dealt with the fourth, so three
            // signalled waits and at least one time-out are complete by then. That is where the 4
            // for exclusive capture below comes from.
            while (WaitCalls().size() < 5)
                ::SwitchToThread();
            EXPECT_TRUE(mOut->StopCallbackThread());
        } else {
            MakeIn(c.shared);
            // Capture has no separate start: Open() brings up the thread that waits.
            ASSERT_EQ(mIn->Open(), 0u);
            while (WaitCalls().size() < 5)
                ::SwitchToThread();
            EXPECT_TRUE(mIn->StopCallbackThread());
        }
        // Copied after the stop, so the list no longer grows while it is compared with the tick
        // count.
        const auto calls = WaitCalls();
        ASSERT_GE(calls.size(), 5u);
        EXPECT_EQ(calls.front(), c.wait);
        if (c.render) {
            // Every wait ticks, signalled or not (the last one may have seen the stop).
            const std::size_t ticks = std::size_t(mTicks.load());
            // A wait is recorded before its tick. If the thread sees the stop in between, there is
            // one tick fewer than there are waits.
            EXPECT_TRUE(ticks == calls.size() || ticks + 1 == calls.size()) << c.wait << ": " << ticks;
        } else {
            // Three signalled waits read; time-outs read in exclusive mode only.
            if (c.shared)
                EXPECT_EQ(mCaptures, 3) << c.wait;
            else
                EXPECT_GE(mCaptures, 4) << c.wait;
        }
        // The streams go without a Close(), which is allowed once their threads have stopped; the
        // destructors release the clients.
        mOut.reset();
        mIn.reset();
    }
}
