// The peak and clip meter of a physical stream (UpdateMeter on 512-frame blocks at 48 kHz, the
// meter read after each block as a level display polls it) on a quiet and on a clipping signal,
// against memcpy and a vector copy loop of the same bytes.
#include "support/benchsupport.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr int kBlock = 512;
constexpr int kBlocks = 16;

struct Signal {
    const char* name;
    bool clipping;
};

const Signal kSignals[] = {{"quiet", false}, {"clipping", true}};

std::vector<float> MakeInput(bool clipping)
{
    std::vector<float> s = zadbench::MakeSignal(std::size_t(kBlock) * kBlocks, clipping ? 1.6f : 0.05f, 3);
    if (clipping)
        for (float& v : s)
            v = std::clamp(v, -1.0f, 1.0f); // runs of full-scale samples, beyond the 24-bit clip level
    return s;
}

struct Meter {
    AudioDevicePhysicalStreamPtr stream{new AudioDevicePhysicalStream()};
    Meter()
    {
        stream->Init(false, 2048, 24);
        stream->SetSampleRate(48000.0f);
        stream->EnableMetering(true);
    }
};

void Lib(benchmark::State& state, Signal signal)
{
    const std::vector<float> input = MakeInput(signal.clipping);
    {
        // One meter period: its peak is the largest magnitude (5.0 once anything clipped).
        Meter m;
        const int period = m.stream->GetMeterPeriod();
        m.stream->UpdateMeter(input.data(), std::uint32_t(period));
        float peak = 0.0f;
        std::uint32_t clips = 0;
        const bool ready = m.stream->GetMeter(&peak, &clips);
        float largest = 0.0f;
        for (int i = 0; i < period; ++i)
            largest = std::max(largest, std::fabs(input[std::size_t(i)]));
        const bool ok = signal.clipping ? (ready && peak == 5.0f && clips > 0)
                                        : (ready && peak == largest && clips == 0);
        if (!zadbench::Check(state, ok, std::string(signal.name) + ": meter peak " + std::to_string(peak) + ", " +
                                            std::to_string(clips) + " clips"))
            return;
    }
    Meter m;
    int b = 0;
    float peak = 0.0f;
    std::uint32_t clips = 0;
    for (auto _ : state) {
        m.stream->UpdateMeter(input.data() + std::size_t(b) * kBlock, kBlock);
        benchmark::DoNotOptimize(m.stream->GetMeter(&peak, &clips));
        b = (b + 1) % kBlocks;
    }
    zadbench::SetBytes(state, kBlock * sizeof(float));
}

// The references copy each block between buffers at fixed places: kMemcpy with memcpy, else with
// a plain vector loop.
template <bool kMemcpy>
void Copy(benchmark::State& state, Signal signal)
{
    const std::vector<float> input = MakeInput(signal.clipping);
    const std::size_t bytes = kBlock * sizeof(float);
    zadbench::Placed from(bytes * kBlocks, zadbench::kSourceOffset), to(bytes, zadbench::kDestinationOffset);
    std::memcpy(from.Get(), input.data(), bytes * kBlocks);
    int b = 0;
    for (auto _ : state) {
        const float* block = from.Get<float>() + std::size_t(b) * kBlock;
        if (kMemcpy)
            std::memcpy(to.Get(), block, bytes);
        else
            zadbench::VectorCopy(to.Get(), block, bytes);
        benchmark::ClobberMemory();
        b = (b + 1) % kBlocks;
    }
    zadbench::SetBytes(state, kBlock * sizeof(float));
}

void RegisterAll()
{
    for (const Signal& s : kSignals) {
        const std::string group = std::string("meter/") + s.name + "/";
        benchmark::RegisterBenchmark((group + "lib").c_str(), Lib, s);
        benchmark::RegisterBenchmark((group + "memcpy").c_str(), Copy<true>, s);
        benchmark::RegisterBenchmark((group + "copyloop").c_str(), Copy<false>, s);
    }
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
