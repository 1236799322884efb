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
