// The render service cycle over a scripted stream: prefill while stopped, the start and its
// failures, the done reports (dropouts, empty output, the stop on the third empty report), the
// output reset from another thread and from the service thread, the fill's answers, and which of
// them wait for the device mutex. Counted through the host's calls, the device's callbacks and the
// trace lines.
#include "device/outputservice.h"
#include "support/testaudiodevice.h"
#include "support/testthreads.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <zuncore/debug/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#endif

using namespace zunaudiodevice;
using zadtest::TestAudioDevice;

namespace {

// The stream side of the cycle, scripted: it logs what the cycle asked and fills the buffers it is
// told to service through the cycle, as a wave output would.
class ScriptedStream final : public OutputServiceHost {
public:
    bool IsStreamOpen() const override { return open; }
    ErrorCode StartStreams() override
    {
        calls.push_back("start");
        if (onStart)
            onStart();
        if (cycle->IsPreloadPending())
            return kNoError;
        if (startResult == kNoError)
            device->Start();
        return startResult;
    }
    ErrorCode StopStreams() override
    {
        calls.push_back("stop");
        device->Stop();
        return kNoError;
    }
    void ServiceStream() override
    {
        calls.push_back("service");
        int fill = 0;
        bool written = false;
        for (int i = 0; i < freeBuffers; ++i) {
            bool stop = false;
            fill = cycle->Fill(stop, [this] {
                ++renders;
                if (render)
                    render();
            });
            if (stop)
                break;
            written = true;
        }
        cycle->OnBuffersDone(fill, written, doneBuffers, 8);
    }
    void RestartStream() override { calls.push_back("restart"); }
    bool OnServiceThread() const override { return std::this_thread::get_id() == serviceThread; }
    void PauseAfterEmptyPrefill() override { calls.push_back("pause"); }
    const PhysicalStreamVector& GetOutputRings() const override { return rings; }
    void ResetOutputRings() override
    {
        calls.push_back("reset rings");
        for (const auto& ring : rings)
            if (ring)
                ring->Reset();
    }

    TestAudioDevice* device = nullptr;
    OutputServiceCycle* cycle = nullptr;
    PhysicalStreamVector rings;
    bool open = true;
    ErrorCode startResult = kNoError;
    std::function<void()> onStart;
    std::function<void()> render;
    int freeBuffers = 1;
    int doneBuffers = 1;
    int renders = 0;
    std::thread::id serviceThread = std::this_thread::get_id();
    std::vector<std::string> calls;
};

struct Block {
    std::uint64_t stamp;
    bool preload;
    bool produce;
};

class OutputServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zuncore::debug::EnableTrace("zunaudiodevice", 6);
        zuncore::debug::EnableTrace("Dropout", 6);
        TestAudioDevice::Config config;
        config.inputs = 0;
        config.outputs = 2;
        config.blockSize = 256;
        config.name = u"Test Out";
        device = zadtest::MakeOpenTestDevice(config);
        device->SetIOCallback([this](std::uint64_t stamp, bool preload, bool produce) {
            blocks.push_back({stamp, preload, produce});
            if (produce && hostFrames > 0)
                Produce(hostFrames);
        });
        device->SetMessageCallback([this](AudioDevicePtr, AudioDevice::MessageWhat what, AudioDevice::MessageType type,
                                          int data) { messages.push_back({int(what), int(type), data}); });
        for (int c = 0; c < 2; ++c) {
            AudioDevicePhysicalStreamPtr ring(new AudioDevicePhysicalStream());
            ring->Init(false, 4096, 0);
            ring->AddHostUser(); // a host stream maps both
            stream.rings.push_back(ring);
        }
        cycle = std::make_unique<OutputServiceCycle>(*device, stream, state,
                                                     OutputServiceOptions{"MMEOutputDevice", true, true, false});
        stream.device = device.get();
        stream.cycle = cycle.get();
        stream.render = [this] { Consume(); };
        trace.Clear();
    }
    void TearDown() override
    {
        cycle.reset();
        device->SetIOCallback({});
        zuncore::debug::DisableTrace("zunaudiodevice");
        zuncore::debug::DisableTrace("Dropout");
    }

    void Produce(int frames)
    {
        const std::vector<float> samples(std::size_t(frames), 0.25f);
        for (const auto& ring : stream.rings)
            if (ring->HasHostUsers())
                ring->Write(samples.data(), 1, frames);
    }
    // What a render does to the rings: one block is read from each.
    void Consume()
    {
        for (const auto& ring : stream.rings)
            ring->AdvanceReadIndex(std::min<std::uint32_t>(ring->GetReadableFrames(), 256));
    }
    // The cycle's trace lines: the message after the thread, category and level fields.
    std::vector<std::string> Events() const
    {
        std::vector<std::string> out;
        for (const std::string& line : trace.Lines()) {
            std::size_t at = 0;
            for (int field = 0; field < 3; ++field)
                at = line.find("> ", at) + 2;
            std::string text = line.substr(at);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            out.push_back(text);
        }
        return out;
    }
    int Dropouts() const
    {
        return int(std::count_if(messages.begin(), messages.end(), [](const std::vector<int>& m) {
            return m[0] == AudioDevice::kDeviceMessageRequest && m[1] == AudioDevice::kReportDropouts && m[2] == 3;
        }));
    }
    // A cycle of these options in place of the fixture's.
    void UseOptions(const OutputServiceOptions& options)
    {
        cycle = std::make_unique<OutputServiceCycle>(*device, stream, state, options);
        stream.cycle = cycle.get();
    }
    // Runs ticks until the cycle streams (at most a few).
    void StartStreamingNow()
    {
        hostFrames = 256;
        for (int tick = 0; tick < 4 && state != kMMEDeviceStarted; ++tick)
            cycle->OnServiceTick();
        ASSERT_EQ(state.load(), std::uint32_t(kMMEDeviceStarted));
        stream.calls.clear();
        blocks.clear();
        trace.Clear();
    }

    zadtest::TestAudioDevicePtr device;
    std::atomic<std::uint32_t> state{kMMEDeviceStopped};
    ScriptedStream stream;
    std::unique_ptr<OutputServiceCycle> cycle;
    std::vector<Block> blocks;
    std::vector<std::vector<int>> messages;
    int hostFrames = 0;
    zuncore::debug::TraceCapture trace;
};

TEST_F(OutputServiceTest, WhileStoppedTheHostPrefillsAndTheStartComesAtTheNextTick)
{
    // No audio: every tick asks the host for a block as a preload, pauses, and starts nothing.
    for (int tick = 0; tick < 3; ++tick)
        cycle->OnServiceTick();
    ASSERT_EQ(blocks.size(), 3u);
    for (const Block& block : blocks) {
        EXPECT_EQ(block.stamp, 0u);
        EXPECT_TRUE(block.preload);
    }
    EXPECT_EQ(stream.calls, (std::vector<std::string>{"pause", "pause", "pause"}));
    EXPECT_FALSE(device->IsRunning(false));
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStopped));
    EXPECT_TRUE(Events().empty());

    // The host delivers: the measure after its block finds audio (no pause), the start follows at
    // the next tick, which then refills the buffer as a started device (no preload, the stamp).
    hostFrames = 256;
    blocks.clear();
    stream.calls.clear();
    cycle->OnServiceTick();
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(stream.calls.empty());
    cycle->OnServiceTick();
    EXPECT_EQ(stream.calls, (std::vector<std::string>{"start", "service"}));
    EXPECT_EQ(Events(), std::vector<std::string>{"MMEOutputDevice: Device is started"});
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStarted));
    EXPECT_TRUE(device->IsRunning(false));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_FALSE(blocks.back().preload);
    EXPECT_NE(blocks.back().stamp, 0u);
    EXPECT_EQ(blocks.back().stamp, cycle->GetTickTimeStamp());
    EXPECT_EQ(stream.renders, 1);
}

TEST_F(OutputServiceTest, AnOutputWithoutHostStreamsStreamsSilenceAtOnce)
{
    stream.rings.clear(); // the measure is 0xFFFFFFFF, not a signed -1
    cycle->OnServiceTick();
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStarted));
    EXPECT_EQ(stream.calls, (std::vector<std::string>{"start", "service"}));
}

TEST_F(OutputServiceTest, ARingOnlyAMeterMapsNeitherHoldsTheStartBackNorCountsAsEmpty)
{
    // A third output ring that only a meter maps: the host never writes it.
    AudioDevicePhysicalStreamPtr meter(new AudioDevicePhysicalStream());
    meter->Init(false, 4096, 0);
    stream.rings.push_back(meter);
    hostFrames = 256;
    cycle->OnServiceTick();
    cycle->OnServiceTick();
    ASSERT_EQ(state.load(), std::uint32_t(kMMEDeviceStarted));

    // Streaming while the host delivers: no fill reads as empty, nothing stops.
    stream.calls.clear();
    trace.Clear();
    for (int tick = 0; tick < 6; ++tick)
        cycle->OnServiceTick();
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStarted));
    EXPECT_EQ(std::count(stream.calls.begin(), stream.calls.end(), "service"), 6);
    EXPECT_EQ(std::count(stream.calls.begin(), stream.calls.end(), "stop"), 0);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(meter->GetReadableFrames(), 0u);
}

TEST_F(OutputServiceTest, TwoEmptyReportsTraceTheThirdStopsAndAudioRestarts)
{
    StartStreamingNow();
    hostFrames = 0;
    Consume();
    for (int tick = 0; tick < 3; ++tick)
        cycle->OnServiceTick();
    EXPECT_EQ(Events(), (std::vector<std::string>{"MMEOutputDevice: Output stream empty detected.",
                                                  "MMEOutputDevice: Output stream empty detected.",
                                                  "MMEOutputDevice: Device is stopped."}));
    EXPECT_EQ(std::count(stream.calls.begin(), stream.calls.end(), "stop"), 1);
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStopped));
    EXPECT_FALSE(device->IsRunning(false));

    // Writing again restarts through the prefill.
    trace.Clear();
    hostFrames = 256;
    cycle->OnServiceTick();
    cycle->OnServiceTick();
    EXPECT_EQ(Events(), std::vector<std::string>{"MMEOutputDevice: Device is started"});
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStarted));
}

TEST_F(OutputServiceTest, ANonEmptyReportBetweenEmptyOnesStartsTheCountAgain)
{
    StartStreamingNow();
    for (const int fill : {0, 0, 256, 0, 0})
        cycle->OnBuffersDone(fill, true, 1, 8);
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStarted));
    EXPECT_EQ(Events().size(), 4u);
    cycle->OnBuffersDone(0, true, 1, 8);
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStopped));
}

TEST_F(OutputServiceTest, TooManyBuffersDoneWhileAudioRemainsIsOneDropout)
{
    struct Case {
        const char* what;
        int fill;
        bool written;
        int done;
        bool preloading;
        std::uint32_t state;
        int dropouts;
    };
    const Case cases[] = {
        {"5 of 8 done", 256, true, 5, false, kMMEDeviceStarted, 1},
        {"8 of 8 done", -1, true, 8, false, kMMEDeviceStarted, 1},
        {"4 of 8 done", 256, true, 4, false, kMMEDeviceStarted, 0},
        {"the streams were empty", 0, true, 5, false, kMMEDeviceStarted, 0},
        {"nothing written", 256, false, 5, false, kMMEDeviceStarted, 0},
        {"not started", 256, true, 5, false, kMMEDeviceStarting, 0},
        {"preloading after a reset", 256, true, 5, true, kMMEDeviceStarted, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        trace.Clear();
        state = c.state;
        if (c.preloading) {
            cycle->ResetOutputStreams(); // on the service thread: marks the preload
            state = c.state;
            trace.Clear();
        }
        cycle->OnBuffersDone(c.fill, c.written, c.done, 8);
        EXPECT_EQ(Dropouts(), c.dropouts);
        const auto events = Events();
        const auto dropoutLines = std::count(events.begin(), events.end(),
                                             "Dropout in Test Out too many buffers done compared to empty.");
        EXPECT_EQ(dropoutLines, c.dropouts);
    }
}

TEST_F(OutputServiceTest, AStartThatFailsOrIsOvertakenByAResetEndsStopped)
{
    hostFrames = 256;
    stream.startResult = kDeviceFailedToStart;
    cycle->OnServiceTick(); // prefill
    cycle->OnServiceTick(); // start
    EXPECT_EQ(Events(), std::vector<std::string>{"MMEOutputDevice: Device failed to start"});
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStopped));
    EXPECT_EQ(stream.calls, (std::vector<std::string>{"start", "stop"}));

    // A reset while the stream starts (the host's block of the first fill asks for it).
    stream.startResult = kNoError;
    stream.calls.clear();
    trace.Clear();
    stream.onStart = [this] { cycle->ResetOutputStreams(); };
    cycle->OnServiceTick();
    EXPECT_EQ(Events(), (std::vector<std::string>{"MMEOutputDevice: Device is stopped.",
                                                  "MMEOutputDevice: Device startup aborted. Stopped."}));
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStopped));
    EXPECT_EQ(stream.calls, (std::vector<std::string>{"start", "reset rings", "restart", "stop"}));
    for (const auto& ring : stream.rings)
        EXPECT_EQ(ring->GetReadableFrames(), 0u);
    EXPECT_FALSE(device->IsRunning(false));
}

TEST_F(OutputServiceTest, AResetFromAnotherThreadRunsAtTheNextTickAndThePreloadSkipsFills)
{
    StartStreamingNow();
    std::thread([this] { cycle->ResetOutputStreams(); }).join();
    EXPECT_TRUE(cycle->IsResetPending());
    EXPECT_TRUE(stream.calls.empty()) << "nothing happens on the calling thread";
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStarted));

    cycle->OnServiceTick();
    EXPECT_FALSE(cycle->IsResetPending());
    EXPECT_EQ(stream.calls, (std::vector<std::string>{"reset rings", "stop", "restart"}));
    EXPECT_EQ(Events(), std::vector<std::string>{"MMEOutputDevice: Device is stopped."});
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStopped));
    EXPECT_TRUE(cycle->IsPreloadPending());
    EXPECT_TRUE(blocks.empty()) << "the reset tick does nothing else";

    // Until a prefill has run, a fill leaves the buffer and ends the refill.
    trace.Clear();
    bool stop = false;
    EXPECT_EQ(cycle->Fill(stop, [this] { ++stream.renders; }), 0);
    EXPECT_TRUE(stop);
    EXPECT_EQ(stream.renders, 1) << "from StartStreamingNow only";
    EXPECT_EQ(Events(), std::vector<std::string>{"MMEOutputDevice: Stream reset during preload. Skip."});
    cycle->Preload();
    EXPECT_FALSE(cycle->IsPreloadPending());
}

TEST_F(OutputServiceTest, NothingWaitsForADeviceMutexAnotherThreadHolds)
{
    StartStreamingNow();
    zadtest::Gate gate;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(device->GetMutex());
        gate.Arrive();
    });
    ASSERT_TRUE(gate.WaitArrived());

    bool stop = false;
    EXPECT_EQ(cycle->Fill(stop, [this] { ++stream.renders; }), -1) << "the buffer stays as it was";
    EXPECT_FALSE(stop);
    cycle->ResetOutputStreams(); // on the service thread, but the device is busy
    EXPECT_TRUE(cycle->IsResetPending()) << "left for a later tick";
    EXPECT_TRUE(stream.calls.empty());
    const std::size_t blocksBefore = blocks.size();
    state = kMMEDeviceStopped;
    cycle->Preload(); // the measure counts as no audio; the host's block is skipped too
    EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStopped));
    EXPECT_EQ(blocks.size(), blocksBefore);
    gate.Open();
    holder.join();

    stream.calls.clear();
    cycle->OnServiceTick();
    EXPECT_FALSE(cycle->IsResetPending());
    EXPECT_EQ(stream.calls.front(), "reset rings");
}

#ifdef __linux__
// The scheduler's state of one of this process's threads: 'S' while it sleeps (in a lock), 'R'
// while it runs or may run, '?' once it has gone (the read then fails; no stream, which would
// throw).
char ThreadState(long tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return '?';
    char text[512];
    const ssize_t length = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (length <= 0)
        return '?';
    const std::string stat(text, std::size_t(length));
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Runs step on a thread that serves as the service thread while the test thread holds the device
// mutex: true once that thread sleeps inside step (it waits for the mutex), false when step
// returned first. The mutex is released before the thread is joined either way.
bool StepWaitsForTheDeviceMutex(TestAudioDevice& device, ScriptedStream& stream, const std::function<void()>& step)
{
    std::unique_lock<std::recursive_mutex> held(device.GetMutex());
    std::atomic<long> tid{0};
    std::atomic<bool> returned{false};
    std::thread service([&] {
        stream.serviceThread = std::this_thread::get_id();
        tid.store(long(::syscall(SYS_gettid)));
        step();
        returned.store(true);
    });
    // A guard against a hang, not a measurement.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool asleep = false;
    while (!asleep && !returned.load() && std::chrono::steady_clock::now() < guard) {
        std::this_thread::yield();
        asleep = tid.load() != 0 && ThreadState(tid.load()) == 'S';
    }
    asleep = asleep && !returned.load();
    held.unlock();
    service.join();
    stream.serviceThread = std::this_thread::get_id();
    return asleep;
}

TEST_F(OutputServiceTest, WithWaitForDeviceMutexTheFillAndTheServiceThreadsResetWaitForItOtherwiseNot)
{
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "waitForDeviceMutex" : "the default");
        device->Stop();
        state = kMMEDeviceStopped;
        for (const auto& ring : stream.rings)
            ring->Reset();
        UseOptions(OutputServiceOptions{"WasapiAudioDevice", false, false, false, wait});
        StartStreamingNow();
        const int rendersBefore = stream.renders;

        // Waiting, the fill runs the host's block and the render once the mutex is free; trying,
        // it leaves the buffer as it was.
        int fill = -2;
        bool stop = false;
        EXPECT_EQ(StepWaitsForTheDeviceMutex(*device, stream, [&] {
                      fill = cycle->Fill(stop, [this] { ++stream.renders; });
                  }),
                  wait);
        EXPECT_FALSE(stop);
        if (wait) {
            EXPECT_GE(fill, 256) << "the frames the host's block left in the output streams";
            EXPECT_EQ(blocks.size(), 1u);
            EXPECT_EQ(stream.renders, rendersBefore + 1);
        } else {
            EXPECT_EQ(fill, -1);
            EXPECT_TRUE(blocks.empty());
            EXPECT_EQ(stream.renders, rendersBefore);
        }

        // Waiting, the reset on the service thread runs at once; trying, it is left for a later tick.
        EXPECT_EQ(StepWaitsForTheDeviceMutex(*device, stream, [this] { cycle->ResetOutputStreams(); }), wait);
        EXPECT_EQ(cycle->IsResetPending(), !wait);
        if (wait) {
            EXPECT_EQ(stream.calls, (std::vector<std::string>{"reset rings", "stop", "restart"}));
            EXPECT_EQ(Events(), std::vector<std::string>{"WasapiAudioDevice: Device is stopped."});
            EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStopped));
        } else {
            EXPECT_TRUE(stream.calls.empty());
            EXPECT_EQ(state.load(), std::uint32_t(kMMEDeviceStarted));
        }
        cycle->ClearResetPending();
    }
}
#endif

TEST_F(OutputServiceTest, ASuspendedDeviceOrAClosedStreamIsLeftAlone)
{
    StartStreamingNow();
    device->SetProcessingSuspendedFlag(true);
    bool stop = false;
    EXPECT_EQ(cycle->Fill(stop, [this] { ++stream.renders; }), -1);
    device->SetProcessingSuspendedFlag(false);

    stream.open = false;
    cycle->OnServiceTick();
    EXPECT_TRUE(stream.calls.empty());
    EXPECT_TRUE(blocks.empty());
}

} // namespace
