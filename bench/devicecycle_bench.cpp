// The device cycles.
//
// null_cycle: the null device's timer at 48 kHz for blocks of 64 to 2048 frames, run for a few
// seconds (at least 100 periods) with a host callback that notes when each block comes. Counters:
// the period error (time between two blocks less the nominal period) p50, p99 and the largest in
// microseconds, late ticks (blocks that came more than half a period after their due time, counted
// from the first block) and the drift over the run in parts per million. The benchmark's time is
// the mean time between blocks.
//
// stacked_cycle: one master period of a stacked device of two test devices with 2, 8 or 64
// channels each way, 256-frame blocks at 48 kHz, loopback off and on: the input member captures
// a block, the output member runs its block (the stacked cycle: input rings to the stacked rings,
// the host's callback reading its input stream and writing it to its output stream, the stacked
// output rings to the member), and the played block is taken from the output member. Before
// timing the played blocks are checked against the captured ones (with loopback, channel 0 plays
// what was looped back: silence). memcpy does the six copies per channel and period.
#include "support/benchsupport.h"
#include "support/testdeviceclass.h"

#include "classes/multiaudiodevice.h"
#include "classes/nullaudiodevice.h"
#include "library/debugflags.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/debug/debugdatabase.h>
#include <zuncore/threads/eventloop.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr float kRate = 48000.0f;

// --- the null device ------------------------------------------------------------------------------

std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void NullCycle(benchmark::State& state, int block)
{
    const double period = double(block) / double(kRate) * 1e9;
    const double seconds = std::max(2.0, 100.0 * period * 1e-9);
    std::vector<std::int64_t> arrivals;
    arrivals.reserve(std::size_t(seconds * 1e9 / period) + 1000);
    std::atomic<bool> recording{false};
    std::uint64_t lastStamp = 0;
    NullAudioDevicePtr device(new NullAudioDevice(true));
    device->SetSampleRate(kRate);
    device->SetIOBlockSize(std::uint32_t(block));
    // The device calls once per block; a stamp that repeats is the same block.
    device->SetIOCallback([&](std::uint64_t stamp, bool, bool) {
        if (recording.load(std::memory_order_acquire) && stamp != lastStamp && arrivals.size() < arrivals.capacity())
            arrivals.push_back(Now());
        lastStamp = stamp;
    });
    if (!zadbench::Check(state, device->GetIOBlockSize() == std::uint32_t(block), "the null device refused the block size"))
        return;
    std::vector<double> errors;
    double late = 0.0, drift = 0.0, mean = 0.0;
    for (auto _ : state) {
        arrivals.clear();
        recording.store(true, std::memory_order_release);
        device->Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        device->Stop();
        recording.store(false, std::memory_order_release);
        if (!zadbench::Check(state, arrivals.size() >= 50, "the null device ran " + std::to_string(arrivals.size()) + " blocks"))
            return;
        const std::size_t n = arrivals.size();
        for (std::size_t i = 1; i < n; ++i) {
            errors.push_back(std::fabs(double(arrivals[i] - arrivals[i - 1]) - period) * 1e-3);
            if (double(arrivals[i] - arrivals[0]) - double(i) * period > 0.5 * period)
                late += 1.0;
        }
        const double span = double(arrivals[n - 1] - arrivals[0]);
        drift = (span - double(n - 1) * period) / (double(n - 1) * period) * 1e6;
        mean = span / double(n - 1);
        state.SetIterationTime(mean * 1e-9);
    }
    device->SetIOCallback({});
    std::sort(errors.begin(), errors.end());
    if (!errors.empty()) {
        state.counters["err_p50_us"] = errors[errors.size() / 2];
        state.counters["err_p99_us"] = errors[errors.size() * 99 / 100];
        state.counters["err_max_us"] = errors.back();
    }
    state.counters["late_ticks"] = late;
    state.counters["drift_ppm"] = drift;
    state.counters["period_ns"] = period;
}

// --- the stacked device ---------------------------------------------------------------------------

constexpr std::uint32_t kBlock = 256;
constexpr int kCheckPeriods = 4;

zuncore::UTF16String Uid(const char* side, int channels)
{
    const std::string text = std::string(side) + "-" + std::to_string(channels);
    return zuncore::UTF16String(text.begin(), text.end());
}

void SetDebugEntry(const char* name, bool value)
{
    zuncore::debug::DebugDatabase::Instance().SetEntry(name, value ? "true" : "false");
}

struct Stacked {
    int channels;
    MultiAudioDevicePtr device;
    zadtest::TestAudioDevicePtr input, output;
    AudioDeviceStreamPtr hostInput, hostOutput;
    std::vector<float> host;
    std::vector<float*> hostChannels;
    std::vector<std::vector<float>> captured;
    std::vector<float> played;

    Stacked(int c, bool loopback) : channels(c), host(std::size_t(c) * kBlock), played(std::size_t(c) * kBlock)
    {
        SetDebugEntry(kDebugRealtimeBlockingAccess, loopback);
        SetDebugEntry("zunaudiodevice.EnableLoopback", loopback);
        if (SelectMultiDevice(zadtest::kTestDeviceClassID, Uid("IN", c), Uid("OUT", c), false, u"", u"", kBlock, kRate) !=
            ErrorCode(0))
            return;
        zuncore::threads::EventLoop::RunUntilIdle();
        device = MultiAudioDevicePtr(dynamic_cast<MultiAudioDevice*>(GetCurrentDevice().get()));
        if (!device)
            return;
        input = zadtest::TestAudioDevicePtr(dynamic_cast<zadtest::TestAudioDevice*>(device->GetInputMember().get()));
        output = zadtest::TestAudioDevicePtr(dynamic_cast<zadtest::TestAudioDevice*>(device->GetOutputMember().get()));
        const zunmediatypes::ChannelMap map = zunmediatypes::CreateDefaultChannelMap(c);
        hostInput = device->CreateStream(true, map, 0.0f);
        hostOutput = device->CreateStream(false, map, 0.0f);
        for (int ch = 0; ch < c; ++ch)
            hostChannels.push_back(host.data() + std::size_t(ch) * kBlock);
        device->SetIOCallback([this](std::uint64_t, bool, bool produce) {
            if (!produce)
                return;
            hostInput->ReadChannels(hostChannels.data(), channels, kBlock, false, true);
            hostOutput->Write(hostChannels.data(), channels, kBlock);
        });
        for (int p = 0; p < kCheckPeriods; ++p)
            captured.push_back(zadbench::MakeSignal(std::size_t(c) * kBlock, 0.8f, std::uint32_t(p + 5)));
    }
    ~Stacked()
    {
        if (device)
            device->SetIOCallback({});
        SetDebugEntry(kDebugRealtimeBlockingAccess, false);
        SetDebugEntry("zunaudiodevice.EnableLoopback", false);
    }
    bool Ready() const { return device && input && output && hostInput && hostOutput; }
    void Period(const std::vector<float>& block)
    {
        for (int c = 0; c < channels; ++c)
            input->WriteInput(std::uint32_t(c), block.data() + std::size_t(c) * kBlock, int(kBlock));
        output->RunBlock(kBlock);
        for (int c = 0; c < channels; ++c)
            output->ReadOutput(std::uint32_t(c), played.data() + std::size_t(c) * kBlock, int(kBlock));
    }
};

void StackedCycle(benchmark::State& state, int channels, bool loopback)
{
    Stacked s(channels, loopback);
    if (!zadbench::Check(state, s.Ready(), "no stacked device with its streams"))
        return;
    // The first period plays the rings' preload of silence in some configurations: skip it.
    s.Period(s.captured[0]);
    for (int p = 1; p < kCheckPeriods; ++p) {
        std::fill(s.played.begin(), s.played.end(), -7.0f);
        s.Period(s.captured[std::size_t(p)]);
        std::vector<float> expected = s.captured[std::size_t(p)];
        if (loopback)
            std::fill(expected.begin(), expected.begin() + kBlock, 0.0f);
        if (!zadbench::Check(state, s.played == expected,
                             "the stacked device played something else than it captured, period " + std::to_string(p)))
            return;
    }
    for (auto _ : state) {
        s.Period(s.captured[1]);
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, 2 * std::size_t(channels) * kBlock * sizeof(float));
    state.counters["period_ns"] = double(kBlock) / double(kRate) * 1e9;
}

// Six copies per channel and period: device to input member ring, to the stacked input ring, to
// the host, to the stacked output ring, to the output member ring, to the device.
void StackedMemcpy(benchmark::State& state, int channels)
{
    const std::size_t bytes = std::size_t(channels) * kBlock * sizeof(float);
    std::vector<zadbench::Placed*> buffers;
    for (int i = 0; i < 7; ++i)
        buffers.push_back(new zadbench::Placed(bytes, std::size_t(i % 4) * zadbench::kDestinationOffset));
    const std::vector<float> signal = zadbench::MakeSignal(std::size_t(channels) * kBlock, 0.8f, 5);
    std::memcpy(buffers[0]->Get(), signal.data(), bytes);
    auto period = [&] {
        for (int i = 0; i < 6; ++i)
            for (int c = 0; c < channels; ++c)
                std::memcpy(buffers[std::size_t(i + 1)]->Get<float>() + std::size_t(c) * kBlock,
                            buffers[std::size_t(i)]->Get<float>() + std::size_t(c) * kBlock, kBlock * sizeof(float));
    };
    period();
    if (zadbench::Check(state, std::memcmp(buffers[6]->Get(), signal.data(), bytes) == 0, "copies differ")) {
        for (auto _ : state) {
            period();
            benchmark::ClobberMemory();
        }
        zadbench::SetBytes(state, 2 * bytes);
    }
    for (zadbench::Placed* b : buffers)
        delete b;
}

const int kStackedChannels[] = {2, 8, 64};

void RegisterAll()
{
    // The library with the test class: an input and an output device per channel count.
    zadtest::RegisterTestDeviceClass();
    zadtest::TestDeviceClassConfig config;
    for (int c : kStackedChannels) {
        auto in = zadtest::MakeDeviceConfig(Uid("IN", c), Uid("IN", c), std::uint32_t(c), 0);
        auto out = zadtest::MakeDeviceConfig(Uid("OUT", c), Uid("OUT", c), 0, std::uint32_t(c));
        for (auto* d : {&in, &out}) {
            d->blockSize = kBlock;
            d->availableSampleRates = {kRate};
        }
        config.devices.push_back(in);
        config.devices.push_back(out);
    }
    zadtest::TestDeviceClass::SetConfig(config);
    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
    Initialize(16, 8192);

    for (int block = 64; block <= 2048; block *= 2)
        benchmark::RegisterBenchmark(("null_cycle/frames:" + std::to_string(block) + "/lib").c_str(), NullCycle, block)
            ->UseManualTime()
            ->Iterations(1);
    for (int c : kStackedChannels) {
        for (bool loopback : {false, true}) {
            const std::string group =
                "stacked_cycle/ch:" + std::to_string(c) + (loopback ? "/loopback:on/" : "/loopback:off/");
            benchmark::RegisterBenchmark((group + "lib").c_str(), StackedCycle, c, loopback);
            benchmark::RegisterBenchmark((group + "memcpy").c_str(), StackedMemcpy, c);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int status = zadbench::Main(argc, argv, RegisterAll);
    while (IsInitialized())
        Shutdown();
    zuncore::threads::EventLoop::RunUntilIdle();
    return status;
}
