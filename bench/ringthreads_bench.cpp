// Rings between two threads: a producer (the benchmark's own thread) and a consumer thread, each
// pinned to a processor of its own and spinning, move 512-frame planar blocks through one ring per
// channel: the library's physical streams (24-bit clip levels, as a device's output rings),
// boost::lockfree::spsc_queue and the JACK ring buffer, at 1, 8 and 64 channels.
//
// One iteration is two runs over the same rings. Streaming: the producer writes whenever the ring
// has room for a block, the consumer reads whenever a block is there; the time per block is the
// benchmark's time. Paced: the producer writes a block and waits until the consumer has read it,
// so that nothing waits in the ring; the time from the start of the write until the producer sees
// the read done is the write-to-read latency (counters lat_p50_ns, lat_p99_ns, lat_max_ns). It is
// taken on the producer's clock alone (clocks of two virtual processors may disagree by more than
// a block takes), so it includes the consumer's signal back. Before any of it is timed the
// consumer checks every sample of three laps of blocks.
//
// The program uses the first two processors it may run on (scripts/bench gives it two).
#include "support/benchsupport.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#if ZAD_BENCH_HAVE_PEERS
#include <boost/lockfree/spsc_queue.hpp>
#include <jack/ringbuffer.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr int kFrames = 512;
constexpr int kRingFrames = 2048; // three blocks of a device ring, rounded up
constexpr int kCheckBlocks = 3 * zadbench::kPlacements; // distinct blocks, several laps of the ring
constexpr int kStreamBlocks = 30000;
constexpr int kPacedBlocks = 20000;

using Clock = std::chrono::steady_clock;

inline std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline void Pause()
{
#if defined(__x86_64__) || defined(_M_X64)
    __builtin_ia32_pause();
#endif
}

// Planar blocks: channel c of block b at Block(b) + c * kFrames, block b in the host's source
// window b (windows in turn, the same for every side; overlapping windows at different places, so
// consecutive blocks differ).
struct Data {
    int channels;
    zadbench::Windows from;
    explicit Data(int c) : channels(c), from(zadbench::SourceWindows(Samples() * sizeof(float)))
    {
        const std::vector<float> s = zadbench::MakeSignal(Samples() + 1024, 0.8f, std::uint32_t(c));
        std::copy(s.begin(), s.end(), from.Get(0) - from.Offset(0) / sizeof(float));
    }
    const float* Block(int b) const { return from.Get(b); }
    std::size_t Samples() const { return std::size_t(channels) * kFrames; }
};

// The sides: TryWrite and TryRead move a whole block on every channel, or nothing. The producer
// asks the last channel for room (the consumer frees the channels in order, the last one last);
// the consumer asks the last channel for frames (the producer fills it last).
struct Library {
    std::vector<AudioDevicePhysicalStreamPtr> rings;
    explicit Library(int channels)
    {
        for (int c = 0; c < channels; ++c) {
            rings.emplace_back(new AudioDevicePhysicalStream());
            rings.back()->Init(false, kRingFrames, 24);
        }
    }
    bool TryWrite(const float* block)
    {
        if (rings.back()->GetWritableFrames() < kFrames)
            return false;
        for (std::size_t c = 0; c < rings.size(); ++c)
            rings[c]->Write(block + c * kFrames, 1, kFrames);
        return true;
    }
    bool TryRead(float* block)
    {
        if (rings.back()->GetReadableFrames() < std::uint32_t(kFrames))
            return false;
        for (std::size_t c = 0; c < rings.size(); ++c)
            rings[c]->ReadInterleavedFloat(block + c * kFrames, 1, kFrames, false, true);
        return true;
    }
};

#if ZAD_BENCH_HAVE_PEERS

struct BoostSpsc {
    std::vector<std::unique_ptr<boost::lockfree::spsc_queue<float>>> queues;
    explicit BoostSpsc(int channels)
    {
        for (int c = 0; c < channels; ++c)
            queues.push_back(std::make_unique<boost::lockfree::spsc_queue<float>>(kRingFrames));
    }
    bool TryWrite(const float* block)
    {
        if (queues.back()->write_available() < std::size_t(kFrames))
            return false;
        for (std::size_t c = 0; c < queues.size(); ++c)
            queues[c]->push(block + c * kFrames, kFrames);
        return true;
    }
    bool TryRead(float* block)
    {
        if (queues.back()->read_available() < std::size_t(kFrames))
            return false;
        for (std::size_t c = 0; c < queues.size(); ++c)
            queues[c]->pop(block + c * kFrames, kFrames);
        return true;
    }
};

struct Jack {
    std::vector<jack_ringbuffer_t*> rings;
    explicit Jack(int channels)
    {
        for (int c = 0; c < channels; ++c)
            rings.push_back(jack_ringbuffer_create(kRingFrames * sizeof(float)));
    }
    ~Jack()
    {
        for (jack_ringbuffer_t* r : rings)
            jack_ringbuffer_free(r);
    }
    Jack(const Jack&) = delete;
    Jack& operator=(const Jack&) = delete;
    static constexpr std::size_t kBytes = kFrames * sizeof(float);
    bool TryWrite(const float* block)
    {
        if (jack_ringbuffer_write_space(rings.back()) < kBytes)
            return false;
        for (std::size_t c = 0; c < rings.size(); ++c)
            jack_ringbuffer_write(rings[c], reinterpret_cast<const char*>(block + c * kFrames), kBytes);
        return true;
    }
    bool TryRead(float* block)
    {
        if (jack_ringbuffer_read_space(rings.back()) < kBytes)
            return false;
        for (std::size_t c = 0; c < rings.size(); ++c)
            jack_ringbuffer_read(rings[c], reinterpret_cast<char*>(block + c * kFrames), kBytes);
        return true;
    }
};

#endif

enum class Mode { kCheck = 1, kStream, kPaced, kQuit };

// The consumer thread and what the two threads share. Every field the other thread reads lies
// on a cache line of its own.
template <class Side>
struct Pair {
    const Data& data;
    Side& side;
    // The latest request: run number times 8 plus the mode.
    alignas(64) std::atomic<int> request{0};
    alignas(64) std::atomic<int> consumed{0};   // blocks the consumer has read in this run
    alignas(64) std::atomic<int> finished{0};   // runs the consumer has completed
    alignas(64) bool checkFailed = false;
    std::int64_t lastRead = 0;                  // time the consumer finished the run
    std::vector<std::int64_t> latency;          // paced: per block
    zadbench::Windows destination;                // the host's destination windows, in turn
    std::thread thread;

    Pair(const Data& d, Side& s, int consumerCpu)
        : data(d), side(s), latency(kPacedBlocks), destination(zadbench::DestinationWindows(d.Samples() * sizeof(float)))
    {
        thread = std::thread([this, consumerCpu] {
            zadbench::PinCurrentThread(consumerCpu);
            Consume();
        });
    }
    ~Pair()
    {
        Request(Mode::kQuit);
        thread.join();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    static int Blocks(Mode m) { return m == Mode::kCheck ? kCheckBlocks : m == Mode::kStream ? kStreamBlocks : kPacedBlocks; }

    int runs = 0;
    void Request(Mode m) { request.store(++runs * 8 + int(m), std::memory_order_release); }

    void Consume()
    {
        int done = 0;
        int seen = 0;
        for (;;) {
            int r;
            while ((r = request.load(std::memory_order_acquire)) == seen)
                Pause();
            seen = r;
            const Mode m = Mode(r % 8);
            if (m == Mode::kQuit)
                return;
            const int blocks = Blocks(m);
            for (int b = 0; b < blocks; ++b) {
                float* const to = destination.Get(b);
                if (m == Mode::kCheck)
                    std::fill(to, to + data.Samples(), -7.0f);
                while (!side.TryRead(to))
                    Pause();
                if (m == Mode::kCheck && std::memcmp(to, data.Block(b), data.Samples() * sizeof(float)) != 0)
                    checkFailed = true;
                consumed.store(b + 1, std::memory_order_release);
            }
            lastRead = Now();
            ++done;
            finished.store(done, std::memory_order_release);
        }
    }

    // Runs one mode on the producer's side and waits for the consumer; the time from the first
    // write to the last read.
    std::int64_t Run(Mode m)
    {
        consumed.store(0, std::memory_order_relaxed);
        const int before = finished.load(std::memory_order_acquire);
        const int blocks = Blocks(m);
        Request(m);
        const std::int64_t start = Now();
        for (int b = 0; b < blocks; ++b) {
            const std::int64_t written = m == Mode::kPaced ? Now() : 0;
            while (!side.TryWrite(data.Block(b)))
                Pause();
            if (m == Mode::kPaced) {
                while (consumed.load(std::memory_order_acquire) != b + 1)
                    Pause();
                latency[std::size_t(b)] = Now() - written;
            }
        }
        while (finished.load(std::memory_order_acquire) == before)
            Pause();
        return lastRead - start;
    }
};

template <class Side>
void RunSide(benchmark::State& state, int channels)
{
    int cpus[2];
    if (!zadbench::Check(state, zadbench::TwoProcessors(cpus), "needs two processors to run on"))
        return;
    zadbench::PinCurrentThread(cpus[0]);
    const Data data(channels);
    Side side(channels);
    Pair<Side> pair(data, side, cpus[1]);
    pair.Run(Mode::kCheck);
    if (!zadbench::Check(state, !pair.checkFailed, "ring output differs from its input"))
        return;
    std::vector<std::int64_t> all;
    for (auto _ : state) {
        const std::int64_t streamed = pair.Run(Mode::kStream);
        state.SetIterationTime(double(streamed) * 1e-9 / kStreamBlocks);
        pair.Run(Mode::kPaced);
        all.insert(all.end(), pair.latency.begin(), pair.latency.end());
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        state.counters["lat_p50_ns"] = double(all[all.size() / 2]);
        state.counters["lat_p99_ns"] = double(all[all.size() * 99 / 100]);
        state.counters["lat_max_ns"] = double(all.back());
    }
    zadbench::SetBytes(state, data.Samples() * sizeof(float));
}

void RegisterAll()
{
    for (int channels : {1, 8, 64}) {
        const std::string group = "ring_threads/ch:" + std::to_string(channels) + "/";
        benchmark::RegisterBenchmark((group + "lib").c_str(), RunSide<Library>, channels)->UseManualTime()->Iterations(1);
#if ZAD_BENCH_HAVE_PEERS
        benchmark::RegisterBenchmark((group + "boost_spsc").c_str(), RunSide<BoostSpsc>, channels)
            ->UseManualTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark((group + "jack").c_str(), RunSide<Jack>, channels)->UseManualTime()->Iterations(1);
#endif
    }
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
