// Ring writes and consuming reads of 512-frame blocks: the library's physical streams (one per
// channel, as a device has them) against boost::lockfree::spsc_queue and the JACK ring buffer,
// each doing the same work, and memcpy of the same bytes (one copy in, one copy out); and ring
// writes from host buffers at fixed places below the ring slot. The write+read sides take their
// blocks from and to the same host windows in turn (zadbench::Windows).
#include "support/benchsupport.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#if ZAD_BENCH_HAVE_PEERS
#include <boost/lockfree/spsc_queue.hpp>
#include <jack/ringbuffer.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr int kFrames = 512;
constexpr int kRingFrames = 2048; // a device ring of three 512-frame blocks, rounded up
constexpr int kCheckBlocks = 9;   // more than one lap of the ring

// One layout of the host's buffers: planar (one buffer per channel, stride 1) or interleaved.
struct Layout {
    int channels;
    bool interleaved;
    int Stride() const { return interleaved ? channels : 1; }
    std::string Name() const
    {
        return "ch:" + std::to_string(channels) + (interleaved ? "/interleaved" : "/planar");
    }
    std::size_t Bytes() const { return std::size_t(channels) * kFrames * sizeof(float); }
    // Start of channel c within a block (frame 0).
    std::size_t Offset(int c) const { return interleaved ? std::size_t(c) : std::size_t(c) * kFrames; }
};

const Layout kLayouts[] = {{1, false}, {8, false}, {8, true}};

// kCheckBlocks blocks of test signal in the layout, and a destination of the same shape.
struct Data {
    Layout layout;
    std::vector<std::vector<float>> source; // per block: planar channels one after the other, or interleaved
    std::vector<float> destination;

    explicit Data(Layout l) : layout(l)
    {
        for (int b = 0; b < kCheckBlocks; ++b) {
            std::vector<std::vector<float>> channels;
            for (int c = 0; c < l.channels; ++c)
                channels.push_back(zadbench::MakeSignal(kFrames, 0.8f, std::uint32_t(b * 31 + c + 1)));
            if (l.interleaved) {
                source.push_back(zadbench::Interleave(channels));
            } else {
                std::vector<float> planar;
                for (const auto& c : channels)
                    planar.insert(planar.end(), c.begin(), c.end());
                source.push_back(std::move(planar));
            }
        }
        destination.assign(std::size_t(l.channels) * kFrames, 0.0f);
    }
};

// Runs blocks through a side and checks them: a lap and more of distinct blocks, then two laps
// of the host windows (every source window and destination window in turn, the same for every
// side); times the blocks over the windows in turn.
template <class Side>
void RunSide(benchmark::State& state, Layout layout)
{
    Data data(layout);
    Side side(layout);
    const std::size_t samples = layout.Bytes() / sizeof(float);
    for (int b = 0; b < kCheckBlocks; ++b) {
        std::fill(data.destination.begin(), data.destination.end(), -7.0f);
        side.Block(layout, data.source[std::size_t(b)].data(), data.destination.data());
        if (!zadbench::Check(state, data.destination == data.source[std::size_t(b)],
                             "ring output differs from its input, block " + std::to_string(b)))
            return;
    }
    const zadbench::Windows from = zadbench::SourceWindows(layout.Bytes());
    const zadbench::Windows to = zadbench::DestinationWindows(layout.Bytes());
    const std::vector<float> signal = zadbench::MakeSignal(samples + 1024, 0.8f, 77);
    std::copy(signal.begin(), signal.end(), from.Get(0) - from.Offset(0) / sizeof(float));
    for (int k = 0; k < 2 * zadbench::kPlacements; ++k) {
        std::fill(to.Get(k), to.Get(k) + samples, -7.0f);
        side.Block(layout, from.Get(k), to.Get(k));
        if (!zadbench::Check(state, std::equal(to.Get(k), to.Get(k) + samples, from.Get(k)),
                             "ring output differs from its input, window " + std::to_string(k)))
            return;
    }
    int k = 0;
    for (auto _ : state) {
        side.Block(layout, from.Get(k), to.Get(k));
        k = (k + 1) % zadbench::kPlacements;
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, layout.Bytes());
}

// The library: one physical stream per channel, as a device's output rings (24-bit clip levels).
struct Library {
    std::vector<AudioDevicePhysicalStreamPtr> rings;
    explicit Library(Layout l)
    {
        for (int c = 0; c < l.channels; ++c) {
            rings.emplace_back(new AudioDevicePhysicalStream());
            rings.back()->Init(false, kRingFrames, 24);
        }
    }
    void Block(const Layout& d, const float* source, float* destination)
    {
        const int stride = d.Stride();
        for (int c = 0; c < d.channels; ++c)
            rings[std::size_t(c)]->Write(source + d.Offset(c), stride, kFrames);
        for (int c = 0; c < d.channels; ++c)
            rings[std::size_t(c)]->ReadInterleavedFloat(destination + d.Offset(c), std::uint32_t(stride),
                                                        kFrames, false, true);
    }
};

// The library through its regions: the caller copies into and out of the ring.
struct LibraryRegions {
    std::vector<AudioDevicePhysicalStreamPtr> rings;
    explicit LibraryRegions(Layout l)
    {
        for (int c = 0; c < l.channels; ++c) {
            rings.emplace_back(new AudioDevicePhysicalStream());
            rings.back()->Init(false, kRingFrames, 24);
        }
    }
    static void CopyIn(float* to, const float* from, std::int64_t n, int stride)
    {
        if (stride == 1)
            std::memcpy(to, from, std::size_t(n) * sizeof(float));
        else
            for (std::int64_t i = 0; i < n; ++i)
                to[i] = from[i * stride];
    }
    static void CopyOut(float* to, const float* from, std::int64_t n, int stride)
    {
        if (stride == 1)
            std::memcpy(to, from, std::size_t(n) * sizeof(float));
        else
            for (std::int64_t i = 0; i < n; ++i)
                to[i * stride] = from[i];
    }
    void Block(const Layout& d, const float* source, float* destination)
    {
        const int stride = d.Stride();
        for (int c = 0; c < d.channels; ++c) {
            RingRegions r;
            rings[std::size_t(c)]->GetWriteRegions(r, kFrames);
            const float* from = source + d.Offset(c);
            CopyIn(r.first, from, r.firstFrames, stride);
            if (r.second)
                CopyIn(r.second, from + r.firstFrames * stride, r.secondFrames, stride);
            rings[std::size_t(c)]->AdvanceWriteIndex(kFrames);
        }
        for (int c = 0; c < d.channels; ++c) {
            RingRegions r;
            const std::uint32_t n = rings[std::size_t(c)]->GetReadRegions(r, kFrames);
            float* to = destination + d.Offset(c);
            CopyOut(to, r.first, r.firstFrames, stride);
            if (r.second)
                CopyOut(to + r.firstFrames * stride, r.second, r.secondFrames, stride);
            rings[std::size_t(c)]->AdvanceReadIndex(n);
        }
    }
};

// The references copy the same bytes from the host's source into a buffer the size of a ring
// block at a fixed place (memcpy's speed depends on where it lies) and out to the host's
// destination: kMemcpy with memcpy, else with a plain vector loop.
template <bool kMemcpy>
struct Reference {
    zadbench::Placed ring;
    explicit Reference(Layout l) : ring(l.Bytes(), zadbench::kDestinationOffset) {}
    static void Copy(void* d, const void* s, std::size_t n)
    {
        if (kMemcpy)
            std::memcpy(d, s, n);
        else
            zadbench::VectorCopy(d, s, n);
    }
    void Block(const Layout& d, const float* source, float* destination)
    {
        Copy(ring.Get(), source, d.Bytes());
        Copy(destination, ring.Get(), d.Bytes());
    }
};

#if ZAD_BENCH_HAVE_PEERS

struct BoostSpsc {
    std::vector<std::unique_ptr<boost::lockfree::spsc_queue<float>>> queues;
    explicit BoostSpsc(Layout l)
    {
        for (int c = 0; c < l.channels; ++c)
            queues.push_back(std::make_unique<boost::lockfree::spsc_queue<float>>(kRingFrames));
    }
    void Block(const Layout& d, const float* source, float* destination)
    {
        const int stride = d.Stride();
        if (stride == 1) {
            for (int c = 0; c < d.channels; ++c)
                queues[std::size_t(c)]->push(source + d.Offset(c), kFrames);
            for (int c = 0; c < d.channels; ++c)
                queues[std::size_t(c)]->pop(destination + d.Offset(c), kFrames);
        } else {
            for (int c = 0; c < d.channels; ++c) {
                const auto from = zadbench::Strided(source + d.Offset(c), stride);
                queues[std::size_t(c)]->push(from, from + kFrames);
            }
            for (int c = 0; c < d.channels; ++c)
                queues[std::size_t(c)]->pop(zadbench::Strided(destination + d.Offset(c), stride));
        }
    }
};

// kVectors: always through the read and write vectors (the region interface); else planar
// blocks go through jack_ringbuffer_write and jack_ringbuffer_read.
template <bool kVectors>
struct Jack {
    std::vector<jack_ringbuffer_t*> rings;
    explicit Jack(Layout l)
    {
        for (int c = 0; c < l.channels; ++c)
            rings.push_back(jack_ringbuffer_create(kRingFrames * sizeof(float)));
    }
    ~Jack()
    {
        for (jack_ringbuffer_t* r : rings)
            jack_ringbuffer_free(r);
    }
    Jack(const Jack&) = delete;
    Jack& operator=(const Jack&) = delete;
    void Block(const Layout& d, const float* source, float* destination)
    {
        const int stride = d.Stride();
        const std::size_t bytes = kFrames * sizeof(float);
        if (stride == 1 && !kVectors) {
            for (int c = 0; c < d.channels; ++c)
                jack_ringbuffer_write(rings[std::size_t(c)], reinterpret_cast<const char*>(source + d.Offset(c)), bytes);
            for (int c = 0; c < d.channels; ++c)
                jack_ringbuffer_read(rings[std::size_t(c)], reinterpret_cast<char*>(destination + d.Offset(c)),
                                     bytes);
            return;
        }
        // Through the ring's vectors, with a strided copy for interleaved buffers.
        for (int c = 0; c < d.channels; ++c) {
            jack_ringbuffer_data_t v[2];
            jack_ringbuffer_get_write_vector(rings[std::size_t(c)], v);
            const float* from = source + d.Offset(c);
            std::size_t done = 0;
            for (int part = 0; part < 2 && done < kFrames; ++part) {
                float* to = reinterpret_cast<float*>(v[part].buf);
                const std::size_t n = std::min<std::size_t>(v[part].len / sizeof(float), kFrames - done);
                if (stride == 1)
                    std::memcpy(to, from + done, n * sizeof(float));
                else
                    for (std::size_t i = 0; i < n; ++i)
                        to[i] = from[(done + i) * std::size_t(stride)];
                done += n;
            }
            jack_ringbuffer_write_advance(rings[std::size_t(c)], done * sizeof(float));
        }
        for (int c = 0; c < d.channels; ++c) {
            jack_ringbuffer_data_t v[2];
            jack_ringbuffer_get_read_vector(rings[std::size_t(c)], v);
            float* to = destination + d.Offset(c);
            std::size_t done = 0;
            for (int part = 0; part < 2 && done < kFrames; ++part) {
                const float* from = reinterpret_cast<const float*>(v[part].buf);
                const std::size_t n = std::min<std::size_t>(v[part].len / sizeof(float), kFrames - done);
                if (stride == 1)
                    std::memcpy(to + done, from, n * sizeof(float));
                else
                    for (std::size_t i = 0; i < n; ++i)
                        to[(done + i) * std::size_t(stride)] = from[i];
                done += n;
            }
            jack_ringbuffer_read_advance(rings[std::size_t(c)], done * sizeof(float));
        }
    }
};

#endif

// Writes of 1024 frames (4 KiB) into a ring from a host buffer at a chosen distance below the ring
// slot modulo 4 KiB (slots of 1024 frames all lie at the same place modulo 4 KiB), the frames then
// consumed without a copy; the references copy the same bytes between the same two places. 16
// bytes below is the placement where a string move of the C library slowed down tenfold.
constexpr int kPlacedFrames = 1024;

struct PlacedWrite {
    AudioDevicePhysicalStreamPtr ring{new AudioDevicePhysicalStream()};
    std::unique_ptr<zadbench::Placed> host;
    float* slot = nullptr;
    explicit PlacedWrite(std::size_t below)
    {
        ring->Init(false, 2 * kPlacedFrames, 24);
        RingRegions r;
        ring->GetWriteRegions(r, 0);
        slot = r.first;
        const std::size_t offset = ((reinterpret_cast<std::uintptr_t>(slot) & 4095) + 4096 - below) & 4095;
        host = std::make_unique<zadbench::Placed>(kPlacedFrames * sizeof(float), offset);
        const std::vector<float> signal = zadbench::MakeSignal(kPlacedFrames, 0.8f, 5);
        std::memcpy(host->Get(), signal.data(), kPlacedFrames * sizeof(float));
    }
};

template <int kSide> // 0: the ring's Write, 1: memcpy, 2: the vector copy loop
void RunPlacedWrite(benchmark::State& state, std::size_t below)
{
    PlacedWrite p(below);
    const float* host = p.host->Get<float>();
    if (kSide == 0) {
        p.ring->Write(host, 1, kPlacedFrames);
        std::vector<float> back(kPlacedFrames);
        p.ring->CopyReadRegions(back.data(), kPlacedFrames);
        p.ring->AdvanceReadIndex(kPlacedFrames);
        if (!zadbench::Check(state, std::memcmp(back.data(), host, kPlacedFrames * sizeof(float)) == 0,
                             "ring holds other samples than written"))
            return;
    }
    for (auto _ : state) {
        if (kSide == 0) {
            p.ring->Write(host, 1, kPlacedFrames);
            p.ring->AdvanceReadIndex(kPlacedFrames);
        } else if (kSide == 1) {
            std::memcpy(p.slot, host, kPlacedFrames * sizeof(float));
        } else {
            zadbench::VectorCopy(p.slot, host, kPlacedFrames * sizeof(float));
        }
        benchmark::DoNotOptimize(p.slot);
        benchmark::ClobberMemory();
    }
    zadbench::SetBytes(state, kPlacedFrames * sizeof(float));
}

void RegisterAll()
{
    for (std::size_t below : {std::size_t(0), std::size_t(16), std::size_t(1024)}) {
        const std::string group = "ring_write_placed/frames:1024/below:" + std::to_string(below) + "/";
        benchmark::RegisterBenchmark((group + "lib").c_str(), RunPlacedWrite<0>, below);
        benchmark::RegisterBenchmark((group + "memcpy").c_str(), RunPlacedWrite<1>, below);
        benchmark::RegisterBenchmark((group + "copyloop").c_str(), RunPlacedWrite<2>, below);
    }
    for (const Layout& l : kLayouts) {
        const std::string group = "ring_write_read/" + l.Name() + "/";
        benchmark::RegisterBenchmark((group + "lib").c_str(), RunSide<Library>, l);
#if ZAD_BENCH_HAVE_PEERS
        benchmark::RegisterBenchmark((group + "boost_spsc").c_str(), RunSide<BoostSpsc>, l);
        benchmark::RegisterBenchmark((group + "jack").c_str(), RunSide<Jack<false>>, l);
#endif
        benchmark::RegisterBenchmark((group + "memcpy").c_str(), RunSide<Reference<true>>, l);
        benchmark::RegisterBenchmark((group + "copyloop").c_str(), RunSide<Reference<false>>, l);
    }
    // Regions: the caller copies; the JACK ring's read and write vectors are the same idea.
    for (const Layout& l : kLayouts) {
        const std::string group = "ring_regions/" + l.Name() + "/";
        benchmark::RegisterBenchmark((group + "lib").c_str(), RunSide<LibraryRegions>, l);
#if ZAD_BENCH_HAVE_PEERS
        benchmark::RegisterBenchmark((group + "jack").c_str(), RunSide<Jack<true>>, l);
#endif
        benchmark::RegisterBenchmark((group + "memcpy").c_str(), RunSide<Reference<true>>, l);
        benchmark::RegisterBenchmark((group + "copyloop").c_str(), RunSide<Reference<false>>, l);
    }
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
