/*
 * Keeps a process-wide list of named functions and times each by calling it with a State that says
 * how often its loop should turn. RegisterBenchmark fills the list and Initialize takes the filter
 * from the command line; both must come before RunSpecifiedBenchmarks, which walks the list.
 * Looping over the State starts and stops the clock, and the runner then reads the seconds or the
 * error back to print a row or try again with more iterations.
 */
#pragma once
// The part of Google Benchmark's interface that the programs in bench/ use, for builds that have
// no Google Benchmark (the Windows cross build: Debian ships it for Linux only). Each benchmark
// runs until it has taken at least 0.2 s, or for its fixed iterations; the time per iteration
// (the manual time where a benchmark gives one) is printed. No repetitions, no JSON: the numbers that count come from the Linux build with the real library.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace benchmark {

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

class Counter {
public:
    Counter(double v = 0.0) : value(v) {}
    operator double() const { return value; }
    double value;
};

class State {
public:
    // Marked unused, so that "for (auto _ : state)" draws no warning.
    struct __attribute__((unused)) Value {};
    class Iterator {
    public:
        Iterator(State* state, std::int64_t left) : mState(state), mLeft(left) {}
        Value operator*() const { return Value(); }
        Iterator& operator++() { --mLeft; return *this; }
        // The argument is ignored: the count held here decides, and the check that finds it used
        // up also stops the clock. With 2 iterations the checks see 2, 1 and 0, so the body runs
        // twice.
        bool operator!=(const Iterator&)
        {
            if (mLeft > 0)
                return true;
            if (mState)
                mState->Stop();
            return false;
        }

    private:
        State* mState;
        std::int64_t mLeft;
    };

    explicit State(std::int64_t iterations) : mIterations(iterations) {}

    // The clock starts here, so setup before the loop is not timed. An error set before the loop
    // makes the count 0, and the body is skipped.
    Iterator begin()
    {
        mStart = std::chrono::steady_clock::now();
        return Iterator(this, mError ? 0 : mIterations);
    }
    Iterator end() { return Iterator(nullptr, 0); }

    std::int64_t iterations() const { return mIterations; }
    // Benchmarks with UseManualTime report the sum of these in place of the measured time.
    void SetIterationTime(double seconds)
    {
        mManualSeconds += seconds;
        mHasManualTime = true;
    }
    void SetBytesProcessed(std::int64_t bytes) { mBytes = bytes; }
    void SetItemsProcessed(std::int64_t) {}
    void SetLabel(const std::string&) {}
    void SkipWithError(const char* message)
    {
        mError = true;
        mMessage = message ? message : "";
    }
    bool error_occurred() const { return mError; }

    std::map<std::string, Counter> counters;

    double Seconds() const { return mHasManualTime ? mManualSeconds : mSeconds; }
    std::int64_t Bytes() const { return mBytes; }
    const std::string& Message() const { return mMessage; }

private:
    void Stop() { mSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count(); }

    std::int64_t mIterations;
    std::chrono::steady_clock::time_point mStart;
    double mSeconds = 0.0;
    double mManualSeconds = 0.0;
    bool mHasManualTime = false;
    std::int64_t mBytes = 0;
    bool mError = false;
    std::string mMessage;
};

namespace internal {

class Benchmark {
public:
    Benchmark(std::string name, std::function<void(State&)> fn) : mName(std::move(name)), mFunction(std::move(fn)) {}
    Benchmark* Unit(TimeUnit) { return this; }
    Benchmark* UseRealTime() { return this; }
    // Changes nothing: a call to SetIterationTime is what selects manual time.
    Benchmark* UseManualTime() { return this; }
    Benchmark* Iterations(std::int64_t n)
    {
        mFixedIterations = n;
        return this;
    }
    std::int64_t FixedIterations() const { return mFixedIterations; }
    const std::string& Name() const { return mName; }
    void Run(State& state) { mFunction(state); }

private:
    std::string mName;
    std::function<void(State&)> mFunction;
    std::int64_t mFixedIterations = 0;
};

inline std::vector<std::unique_ptr<Benchmark>>& Registry()
{
    // Built on first use, so registering from a static initializer works. Holding pointers keeps
    // each Benchmark at its address when the vector grows, which the pointer returned by
    // RegisterBenchmark relies on.
    static std::vector<std::unique_ptr<Benchmark>> registry;
    return registry;
}

inline std::string& Filter()
{
    static std::string filter;
    return filter;
}

} // namespace internal

template <class Fn, class... Args>
internal::Benchmark* RegisterBenchmark(const char* name, Fn&& fn, Args&&... args)
{
    // The arguments are copied into the closure and passed to fn as lvalues, so the same copies
    // serve every pass.
    auto bound = [fn = std::forward<Fn>(fn), args...](State& state) mutable { fn(state, args...); };
    internal::Registry().push_back(std::make_unique<internal::Benchmark>(name, std::move(bound)));
    return internal::Registry().back().get();
}

template <class T>
inline void DoNotOptimize(T& value)
{
    // Emits no instruction, but the compiler must assume that value is read and changed here, so
    // it has to be computed and stored.
    asm volatile("" : "+m"(value) : : "memory");
}

template <class T>
inline void DoNotOptimize(const T& value)
{
    asm volatile("" : : "m"(value) : "memory");
}

inline void ClobberMemory()
{
    asm volatile("" : : : "memory");
}

// Understands --benchmark_filter=SUBSTRING; other --benchmark_ options are ignored.
inline void Initialize(int* argc, char** argv)
{
    // Arguments that stay are moved down in place behind argv[0]. For "prog
    // --benchmark_filter=ch:8 x" the filter becomes "ch:8", x moves to index 1 and the count drops
    // from 3 to 2.
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--benchmark_filter=", 19) == 0)
            internal::Filter() = a + 19;
        else if (std::strncmp(a, "--benchmark_", 12) != 0)
            argv[kept++] = argv[i];
    }
    *argc = kept;
}

inline bool ReportUnrecognizedArguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        std::fprintf(stderr, "%s: unrecognized argument '%s'\n", argv[0], argv[i]);
    return argc > 1;
}

inline std::size_t RunSpecifiedBenchmarks()
{
    std::size_t run = 0;
    std::printf("%-56s %14s %12s\n", "Benchmark", "Time (ns)", "Iterations");
    for (const auto& b : internal::Registry()) {
        if (!internal::Filter().empty() && b->Name().find(internal::Filter()) == std::string::npos)
            continue;
        std::int64_t n = b->FixedIterations() > 0 ? b->FixedIterations() : 1;
        for (;;) {
            // A fresh State for each pass keeps manual time and errors from carrying over; the
            // function repeats its setup too.
            State state(n);
            b->Run(state);
            if (state.error_occurred()) {
                std::printf("%-56s ERROR: %s\n", b->Name().c_str(), state.Message().c_str());
                break;
            }
            if (b->FixedIterations() > 0 || state.Seconds() >= 0.2 || n >= (std::int64_t(1) << 40)) {
                std::printf("%-56s %14.1f %12lld\n", b->Name().c_str(), state.Seconds() * 1e9 / double(n),
                            static_cast<long long>(n));
                break;
            }
            // Aims at 0.3 s, above the 0.2 s needed, so that the next pass is likely to be the
            // last. The factor stays within 2 to 100, because very short passes predict badly: a
            // quick function goes from 1 to 101 to 10101 iterations.
            const double grow = state.Seconds() > 0.0 ? 0.3 / state.Seconds() : 100.0;
            n = std::int64_t(double(n) * (grow < 2.0 ? 2.0 : (grow > 100.0 ? 100.0 : grow))) + 1;
        }
        // Benchmarks that reported an error count too; filtered ones do not.
        ++run;
    }
    return run;
}

inline void Shutdown() {}

} // namespace benchmark
