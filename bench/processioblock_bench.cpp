// One device period of AudioDevice::ProcessIOBlock at 48 kHz with N input and N output channels
// (one host stream each side): the device writes a captured block into its input rings, runs the
// I/O block, whose callback reads the input stream and writes one block to the output stream, and
// reads the played block from its output rings. The host's callback does no work of its own, so
// every nanosecond is the library's. memcpy does the same four copies per channel.
#include "support/benchsupport.h"
#include "support/testaudiodevice.h"

#include <zunaudiodevice/audiodevicestream.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zunaudiodevice;

namespace {

// Measures what one device period costs as audio passes from capture through the host to playback.
// RunSide drives Library and Memcpy through the same steps: construction over a shared Buffers,
// Ready, then Period, which takes a captured block and must leave the same samples in played.
// Several periods are checked before the timed loop starts. Overhead runs the device with a
// callback that touches no audio, which shows the fixed cost apart from that of moving samples.
// Blocks lie planar throughout, one channel after the other.
constexpr float kRate = 48000.0f;
// Each check period has its own captured block, so samples left over from an earlier period do not
// pass for the current one.
constexpr int kCheckPeriods = 5;

struct Shape {
    int channels;
    int frames;
    std::string Name() const { return "ch:" + std::to_string(channels) + "/frames:" + std::to_string(frames); }
    std::size_t SamplesPerDirection() const { return std::size_t(channels) * std::size_t(frames); }
};

// Captured blocks (one per check period), what the device played, and the host's buffers.
struct Buffers {
    Shape shape;
    std::vector<std::vector<float>> captured;
    std::vector<float> played;
    // Sized once in the constructor and not resized afterwards, because Library keeps pointers
    // into it.
    std::vector<float> host;
    explicit Buffers(Shape s) : shape(s), played(s.SamplesPerDirection()), host(s.SamplesPerDirection())
    {
        for (int p = 0; p < kCheckPeriods; ++p)
            captured.push_back(zadbench::MakeSignal(s.SamplesPerDirection(), 0.8f, std::uint32_t(p + 1)));
    }
    // Works on any vector of at least channels x frames samples, the rings of Memcpy included.
    // With 256 frames, channel 2 starts at sample 512.
    float* Channel(std::vector<float>& v, int c) { return v.data() + std::size_t(c) * std::size_t(shape.frames); }
};

// The callback captures this object's address, so the object must stay where it was built. The
// Buffers passed in must outlive its use, since hostChannels points into the host vector.
struct Library {
    Shape shape;
    zadtest::TestAudioDevicePtr device;
    AudioDeviceStreamPtr input;
    AudioDeviceStreamPtr output;
    std::vector<float*> hostChannels;

    Library(Shape s, Buffers& b) : shape(s)
    {
        zadtest::TestAudioDevice::Config config;
        config.inputs = std::uint32_t(s.channels);
        config.outputs = std::uint32_t(s.channels);
        config.sampleRate = kRate;
        config.blockSize = std::uint32_t(s.frames);
        device = zadtest::MakeOpenTestDevice(config);
        const zunmediatypes::ChannelMap map = zunmediatypes::CreateDefaultChannelMap(s.channels);
        input = device->CreateStream(true, map, 0.0f);
        output = device->CreateStream(false, map, 0.0f);
        for (int c = 0; c < s.channels; ++c)
            hostChannels.push_back(b.Channel(b.host, c));
        // Input and output share the same host buffers, so what was read goes out unchanged. A
        // call without produce moves nothing.
        device->SetIOCallback([this](std::uint64_t, bool, bool produce) {
            if (!produce)
                return;
            const std::uint32_t frames = std::uint32_t(shape.frames);
            input->ReadChannels(hostChannels.data(), shape.channels, frames, false, true);
            output->Write(hostChannels.data(), shape.channels, frames);
        });
    }
    // Must hold before the first Period, because the callback uses both streams without testing
    // them.
    bool Ready() const { return input && output; }
    // The order matters: the callback run by RunBlock reads what WriteInput stored, and ReadOutput
    // then fetches what the callback wrote in this same period.
    void Period(Buffers& b, std::vector<float>& captured)
    {
        for (int c = 0; c < shape.channels; ++c)
            device->WriteInput(std::uint32_t(c), b.Channel(captured, c), shape.frames);
        device->RunBlock(std::uint32_t(shape.frames));
        for (int c = 0; c < shape.channels; ++c)
            device->ReadOutput(std::uint32_t(c), b.Channel(b.played, c), shape.frames);
    }
};

// Follows the library's path buffer by buffer: captured, inputRing, host, outputRing, played. Each
// copy moves one channel, 1024 bytes for 256 frames, rather than the whole block at once.
struct Memcpy {
    Shape shape;
    std::vector<float> inputRing, outputRing;
    // The Buffers argument is unused; it is there so that RunSide can construct either side the
    // same way.
    Memcpy(Shape s, Buffers&) : shape(s), inputRing(s.SamplesPerDirection()), outputRing(s.SamplesPerDirection()) {}
    bool Ready() const { return true; }
    void Period(Buffers& b, std::vector<float>& captured)
    {
        const std::size_t bytes = std::size_t(shape.frames) * sizeof(float);
        for (int c = 0; c < shape.channels; ++c)
            std::memcpy(b.Channel(inputRing, c), b.Channel(captured, c), bytes);
        for (int c = 0; c < shape.channels; ++c) {
            std::memcpy(b.Channel(b.host, c), b.Channel(inputRing, c), bytes);
            std::memcpy(b.Channel(outputRing, c), b.Channel(b.host, c), bytes);
        }
        for (int c = 0; c < shape.channels; ++c)
            std::memcpy(b.Channel(b.played, c), b.Channel(outputRing, c), bytes);
    }
};

template <class Side>
void RunSide(benchmark::State& state, Shape shape)
{
    // Declared before side, so it is destroyed after it and the pointers Library holds stay valid.
    Buffers buffers(shape);
    Side side(shape, buffers);
    if (!zadbench::Check(state, side.Ready(), "the device made no streams"))
        return;
    for (int p = 0; p < kCheckPeriods; ++p) {
        // Overwrites the last period's result, so samples the side fails to write show up in the
        // comparison.
        std::fill(buffers.played.begin(), buffers.played.end(), -7.0f);
        side.Period(buffers, buffers.captured[std::size_t(p)]);
        // Exact equality demands that a block comes out in the very period it went in, with no
        // delay, gain or clipping on the way.
        if (!zadbench::Check(state, buffers.played == buffers.captured[std::size_t(p)],
                             shape.Name() + ": the device played something else than it captured, period " +
                                 std::to_string(p)))
            return;
    }
    // Each timed period captures the first block again, so the source stays at one address.
    for (auto _ : state) {
        side.Period(buffers, buffers.captured[0]);
        benchmark::DoNotOptimize(buffers.played.data());
        benchmark::ClobberMemory();
    }
    // Bytes through the library: captured in, played out.
    zadbench::SetBytes(state, 2 * shape.SamplesPerDirection() * sizeof(float));
    // The time the block lasts in real time, to set beside the measured time: 64 frames give about
    // 1333333 ns, 1024 frames about 21333333 ns.
    state.counters["period_ns"] = double(shape.frames) / double(kRate) * 1e9;
}

// The I/O block's own bookkeeping: input and output measured, the callback called once (it
// writes nothing, so the loop ends after one round), no audio moved.
void Overhead(benchmark::State& state, Shape shape)
{
    zadtest::TestAudioDevice::Config config;
    config.inputs = std::uint32_t(shape.channels);
    config.outputs = std::uint32_t(shape.channels);
    config.sampleRate = kRate;
    config.blockSize = std::uint32_t(shape.frames);
    zadtest::TestAudioDevicePtr device = zadtest::MakeOpenTestDevice(config);
    const zunmediatypes::ChannelMap map = zunmediatypes::CreateDefaultChannelMap(shape.channels);
    AudioDeviceStreamPtr input = device->CreateStream(true, map, 0.0f);
    AudioDeviceStreamPtr output = device->CreateStream(false, map, 0.0f);
    int calls = 0;
    // Adding 1 for a producing call and 1000 for any other lets one number prove both facts: calls
    // is 1 only after exactly one call, made to produce. One call of each kind would give 1001.
    device->SetIOCallback([&calls](std::uint64_t, bool, bool produce) { calls += produce ? 1 : 1000; });
    const std::vector<float> block(std::size_t(shape.frames), 0.25f);
    // Input is written for the checked block only; the timed loop runs further blocks without
    // supplying more.
    for (int c = 0; c < shape.channels; ++c)
        device->WriteInput(std::uint32_t(c), block.data(), shape.frames);
    device->RunBlock(std::uint32_t(shape.frames));
    if (!zadbench::Check(state, input && output && calls == 1, "the callback was not called once to produce"))
        return;
    // No byte count is set after this loop, since no audio passes through the callback.
    for (auto _ : state)
        device->RunBlock(std::uint32_t(shape.frames));
    state.counters["period_ns"] = double(shape.frames) / double(kRate) * 1e9;
}

void RegisterAll()
{
    // Nine shapes with two sides each give 18 benchmarks, with names such as
    // processioblock/ch:2/frames:64/lib.
    for (int channels : {2, 16, 64}) {
        for (int frames : {64, 256, 1024}) {
            const Shape shape{channels, frames};
            const std::string group = "processioblock/" + shape.Name() + "/";
            benchmark::RegisterBenchmark((group + "lib").c_str(), RunSide<Library>, shape);
            benchmark::RegisterBenchmark((group + "memcpy").c_str(), RunSide<Memcpy>, shape);
        }
    }
    // The block size is fixed at 256 frames, so these three differ in channel count alone.
    for (int channels : {2, 16, 64}) {
        const Shape shape{channels, 256};
        benchmark::RegisterBenchmark(("processioblock_overhead/" + shape.Name() + "/lib").c_str(), Overhead, shape);
    }
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
