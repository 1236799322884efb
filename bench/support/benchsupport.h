#pragma once
// Shared by the benchmark programs: test signals, strided iterators, the equivalence check that
// runs before a side is timed, and main().
//
// Names: every benchmark is "<group>/<params...>/<side>". The sides of one group do the same work
// on the same data: "lib" is this library, "memcpy" copies the same bytes with memcpy, any other
// side is a peer library. scripts/bench prints, per group, lib/peer and lib/memcpy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace zadbench {

constexpr double kPi = 3.14159265358979323846;

inline bool& AnyCheckFailed()
{
    static bool failed = false;
    return failed;
}

// The benchmark stops with an error (and the program exits non-zero) when the outputs of its
// side are not what the group expects; nothing is timed then.
inline bool Check(benchmark::State& state, bool ok, const std::string& what)
{
    if (!ok) {
        AnyCheckFailed() = true;
        std::fprintf(stderr, "check failed: %s\n", what.c_str());
        state.SkipWithError(what.c_str());
    }
    return ok;
}

// A music-like test signal: three sines and some noise, peak below amplitude.
inline std::vector<float> MakeSignal(std::size_t count, float amplitude, std::uint32_t seed = 1)
{
    std::vector<float> s(count);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        const double noise = (double(x >> 8) / double(1u << 24)) * 2.0 - 1.0;
        const double t = double(i);
        const double v = 0.45 * std::sin(2.0 * kPi * t * 441.0 / 48000.0 + seed) +
                         0.25 * std::sin(2.0 * kPi * t * 1979.0 / 48000.0) +
                         0.15 * std::sin(2.0 * kPi * t * 7013.0 / 48000.0) + 0.1 * noise;
        s[i] = float(v * amplitude);
    }
    return s;
}

inline std::vector<float> Interleave(const std::vector<std::vector<float>>& channels)
{
    const std::size_t n = channels.empty() ? 0 : channels[0].size();
    std::vector<float> out(n * channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (std::size_t i = 0; i < n; ++i)
            out[i * channels.size() + c] = channels[c][i];
    return out;
}

// Random-access iterator over every stride-th element (for the peers' iterator interfaces).
template <class T>
struct StridedIterator {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_const_t<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    T* p = nullptr;
    std::ptrdiff_t stride = 1;

    reference operator*() const { return *p; }
    reference operator[](difference_type n) const { return p[n * stride]; }
    StridedIterator& operator++() { p += stride; return *this; }
    StridedIterator operator++(int) { StridedIterator t = *this; p += stride; return t; }
    StridedIterator& operator--() { p -= stride; return *this; }
    StridedIterator operator--(int) { StridedIterator t = *this; p -= stride; return t; }
    StridedIterator& operator+=(difference_type n) { p += n * stride; return *this; }
    StridedIterator& operator-=(difference_type n) { p -= n * stride; return *this; }
    friend StridedIterator operator+(StridedIterator a, difference_type n) { return a += n; }
    friend StridedIterator operator+(difference_type n, StridedIterator a) { return a += n; }
    friend StridedIterator operator-(StridedIterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const StridedIterator& a, const StridedIterator& b) { return (a.p - b.p) / a.stride; }
    friend bool operator==(const StridedIterator& a, const StridedIterator& b) { return a.p == b.p; }
    friend bool operator!=(const StridedIterator& a, const StridedIterator& b) { return a.p != b.p; }
    friend bool operator<(const StridedIterator& a, const StridedIterator& b) { return a.p < b.p; }
};

template <class T>
StridedIterator<T> Strided(T* p, std::ptrdiff_t stride)
{
    return StridedIterator<T>{p, stride};
}

// Bytes moved per iteration, so that the report shows a rate as well.
inline void SetBytes(benchmark::State& state, std::size_t bytesPerIteration)
{
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytesPerIteration));
}

// Memory at a fixed place: bytes from offset past a 4 KiB boundary (offset < 4096). The copy
// routines of the C library take placement-dependent paths (aliasing of source and destination
// modulo 4 KiB, alignment), so references and sides use buffers placed alike.
class Placed {
public:
    Placed(std::size_t bytes, std::size_t offset) : mRaw(std::malloc(bytes + offset + 4096)), mOffset(offset) {}
    ~Placed() { std::free(mRaw); }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;
    template <class T = void>
    T* Get() const
    {
        const std::uintptr_t boundary = (reinterpret_cast<std::uintptr_t>(mRaw) + 4095) & ~std::uintptr_t(4095);
        return reinterpret_cast<T*>(boundary + mOffset);
    }

private:
    void* mRaw;
    std::size_t mOffset;
};

// Host buffers at several places, the same for every side of a group: window k of `bytes` starts
// (first + k * step) mod 4 KiB past a 4 KiB boundary of one region, so that the windows share most
// of their cache lines while their distances modulo 4 KiB to a ring's storage (4 KiB aliasing of
// loads with earlier stores) and their alignments differ. A side's time over the windows in turn
// is less a matter of where one process happens to place its buffers.
constexpr int kPlacements = 8;

class Windows {
public:
    Windows(std::size_t bytes, std::size_t first, std::size_t step) : mRegion(bytes + 4096, 0)
    {
        for (int k = 0; k < kPlacements; ++k)
            mOffset[k] = (first + std::size_t(k) * step) % 4096;
    }
    float* Get(int k) const { return mRegion.Get<float>() + mOffset[k % kPlacements] / sizeof(float); }
    std::size_t Offset(int k) const { return mOffset[k % kPlacements]; }

private:
    Placed mRegion;
    std::size_t mOffset[kPlacements];
};

// The windows of the host's sources (64-byte aligned, 512 bytes apart) and destinations (16-byte
// aligned, every distance to the source window of the same k a different one).
inline Windows SourceWindows(std::size_t bytes) { return Windows(bytes, 0, 512); }
inline Windows DestinationWindows(std::size_t bytes) { return Windows(bytes, 272, 1552); }

// Where the benchmarks put their sources and destinations: the source on a 4 KiB boundary, the
// destination 1 KiB past one (no 4 KiB aliasing of loads with earlier stores, 64-byte aligned).
constexpr std::size_t kSourceOffset = 0;
constexpr std::size_t kDestinationOffset = 1024;

// A plain copy loop of 32-byte vectors (AVX when the processor has it), the second reference
// beside memcpy: what a simple vector copy of the same bytes costs, whatever the C library does.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(_M_X64))
__attribute__((target("avx"))) inline void VectorCopyAvx(void* to, const void* from, std::size_t bytes)
{
    unsigned char* d = static_cast<unsigned char*>(to);
    const unsigned char* s = static_cast<const unsigned char*>(from);
    std::size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        typedef float v8 __attribute__((vector_size(32), aligned(1)));
        const v8 a = *reinterpret_cast<const v8*>(s + i);
        const v8 b = *reinterpret_cast<const v8*>(s + i + 32);
        *reinterpret_cast<v8*>(d + i) = a;
        *reinterpret_cast<v8*>(d + i + 32) = b;
    }
    std::memcpy(d + i, s + i, bytes - i);
}

inline void VectorCopy(void* to, const void* from, std::size_t bytes)
{
    static const bool avx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    if (avx)
        VectorCopyAvx(to, from, bytes);
    else
        std::memcpy(to, from, bytes);
}
#else
inline void VectorCopy(void* to, const void* from, std::size_t bytes)
{
    std::memcpy(to, from, bytes);
}
#endif

// The first two processors the calling thread could run on when this was first asked (Linux;
// elsewhere 0 and 1 when the machine has two). False when there are fewer.
inline bool TwoProcessors(int out[2])
{
#if defined(__linux__)
    static const std::vector<int> allowed = [] {
        std::vector<int> cpus;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0)
            for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
                if (CPU_ISSET(cpu, &set))
                    cpus.push_back(cpu);
        return cpus;
    }();
    if (allowed.size() < 2)
        return false;
    out[0] = allowed[0];
    out[1] = allowed[1];
    return true;
#else
    out[0] = 0;
    out[1] = 1;
    return std::thread::hardware_concurrency() >= 2;
#endif
}

// Keeps the calling thread on one processor (Linux only).
inline void PinCurrentThread(int cpu)
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
#else
    (void)cpu;
#endif
}

inline int Main(int argc, char** argv, void (*registerAll)())
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (AnyCheckFailed()) {
        std::fprintf(stderr, "some sides did not produce the output their group expects\n");
        return 1;
    }
    return 0;
}

} // namespace zadbench

#define ZAD_BENCH_MAIN(registerAll) \
    int main(int argc, char** argv) { return zadbench::Main(argc, argv, registerAll); }
