// How the audio path scales: one device period of AudioDevice::ProcessIOBlock (the test device
// with N inputs and N outputs, the host's callback reading its input stream and writing it to
// its output stream, the device writing its input rings and reading its output rings) and the
// planar write and read of N physical streams, for 2, 8, 64 and 256 channels and blocks of 32 to
// 4096 frames at 48 kHz. Warm: period after period on the same buffers. Cold: a 4 MiB buffer
// (eight times the second-level cache) is walked between periods (untimed), 100 periods per
// repetition, so that the period finds its data in the shared last-level cache at best. Counters:
// ns_per_channel_frame, and the share of the period through period_ns.
#include "support/benchsupport.h"
#include "support/testaudiodevice.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr float kRate = 48000.0f;

// Touches every cache line of a buffer much larger than the second-level cache.
void Evict()
{
    static std::vector<unsigned char> buffer(std::size_t(4) << 20);
    for (std::size_t i = 0; i < buffer.size(); i += 64)
        buffer[i] = static_cast<unsigned char>(buffer[i] + 1);
    benchmark::ClobberMemory();
}

struct Grid {
    int channels;
    int frames;
};

struct Device {
    Grid grid;
    zadtest::TestAudioDevicePtr device;
    AudioDeviceStreamPtr input, output;
    std::vector<float> captured, played, host;
    std::vector<float*> hostChannels;
    explicit Device(Grid g)
        : grid(g), captured(zadbench::MakeSignal(Samples(), 0.8f, 3)), played(Samples()), host(Samples())
    {
        zadtest::TestAudioDevice::Config config;
        config.inputs = std::uint32_t(g.channels);
        config.outputs = std::uint32_t(g.channels);
        config.sampleRate = kRate;
        config.blockSize = std::uint32_t(g.frames);
        device = zadtest::MakeOpenTestDevice(config);
        const zunmediatypes::ChannelMap map = zunmediatypes::CreateDefaultChannelMap(g.channels);
        input = device->CreateStream(true, map, 0.0f);
        output = device->CreateStream(false, map, 0.0f);
        for (int c = 0; c < g.channels; ++c)
            hostChannels.push_back(host.data() + std::size_t(c) * std::size_t(g.frames));
        device->SetIOCallback([this](std::uint64_t, bool, bool produce) {
            if (!produce)
                return;
            input->ReadChannels(hostChannels.data(), grid.channels, std::uint32_t(grid.frames), false, true);
            output->Write(hostChannels.data(), grid.channels, std::uint32_t(grid.frames));
        });
    }
    std::size_t Samples() const { return std::size_t(grid.channels) * std::size_t(grid.frames); }
    bool Ready() const { return input && output && device->GetIOBlockSize() == std::uint32_t(grid.frames); }
    void Period()
    {
        const std::size_t f = std::size_t(grid.frames);
        for (int c = 0; c < grid.channels; ++c)
            device->WriteInput(std::uint32_t(c), captured.data() + std::size_t(c) * f, grid.frames);
        device->RunBlock(std::uint32_t(grid.frames));
        for (int c = 0; c < grid.channels; ++c)
            device->ReadOutput(std::uint32_t(c), played.data() + std::size_t(c) * f, grid.frames);
    }
    bool Check() const { return played == captured; }
};

struct Rings {
    Grid grid;
    std::vector<AudioDevicePhysicalStreamPtr> rings;
    std::vector<float> captured, played;
    explicit Rings(Grid g) : grid(g), captured(zadbench::MakeSignal(Samples(), 0.8f, 3)), played(Samples())
    {
        for (int c = 0; c < g.channels; ++c) {
            rings.emplace_back(new AudioDevicePhysicalStream());
            rings.back()->Init(false, 3 * g.frames, 24);
        }
    }
    std::size_t Samples() const { return std::size_t(grid.channels) * std::size_t(grid.frames); }
    bool Ready() const { return true; }
    void Period()
    {
        const std::size_t f = std::size_t(grid.frames);
        for (int c = 0; c < grid.channels; ++c)
            rings[std::size_t(c)]->Write(captured.data() + std::size_t(c) * f, 1, grid.frames);
        for (int c = 0; c < grid.channels; ++c)
            rings[std::size_t(c)]->ReadInterleavedFloat(played.data() + std::size_t(c) * f, 1, grid.frames, false, true);
    }
    bool Check() const { return played == captured; }
};

template <class Side>
void Run(benchmark::State& state, Grid grid, bool cold)
{
    Side side(grid);
    if (!zadbench::Check(state, side.Ready(), "the device did not take the block size or made no streams"))
        return;
    for (int p = 0; p < 3; ++p) {
        std::fill(side.played.begin(), side.played.end(), -7.0f);
        side.Period();
        if (!zadbench::Check(state, side.Check(), "played something else than was captured"))
            return;
    }
    double total = 0.0;
    for (auto _ : state) {
        if (cold)
            Evict();
        const auto start = std::chrono::steady_clock::now();
        side.Period();
        benchmark::ClobberMemory();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double channelFrames = double(grid.channels) * double(grid.frames);
    if (state.iterations() > 0)
        state.counters["ns_per_channel_frame"] = total * 1e9 / (double(state.iterations()) * channelFrames);
    state.counters["period_ns"] = double(grid.frames) / double(kRate) * 1e9;
}

void RegisterAll()
{
    for (bool cold : {false, true}) {
        for (int channels : {2, 8, 64, 256}) {
            for (int frames : {32, 128, 512, 2048, 4096}) {
                const Grid grid{channels, frames};
                const std::string shape =
                    "ch:" + std::to_string(channels) + "/frames:" + std::to_string(frames) + (cold ? "/cold" : "/warm");
                auto* device =
                    benchmark::RegisterBenchmark(("scaling_processioblock/" + shape + "/lib").c_str(), Run<Device>, grid, cold)
                        ->UseManualTime();
                auto* rings = benchmark::RegisterBenchmark(("scaling_ring/" + shape + "/lib").c_str(), Run<Rings>, grid, cold)
                                  ->UseManualTime();
                if (cold) {
                    device->Iterations(100);
                    rings->Iterations(100);
                }
            }
        }
    }
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
