// The WAV capture writer against libsndfile: 2, 8 and 64 channels of 32-bit float, 512-frame
// planar blocks as a host's callback hands them over, to a file in a memory file system
// (/dev/shm). The benchmark's time is the caller's CPU time of one block: AudioFileWriter::PutAudio
// (a copy into its ring; its own thread writes the file) against interleaving the block and
// sf_writef_float. Before timing each side writes 4 s of audio into a file of its own, closes it
// and reads it back through libsndfile: both files must hold exactly the samples given, and
// nothing may be dropped. Counter MB_per_s: the bytes of that run over its wall time, the final
// flush included.
#include "support/benchsupport.h"

#include <zunaudiodevice/audiofilewriter.h>

#if ZAD_BENCH_HAVE_PEERS
#include <sndfile.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

using namespace zunaudiodevice;

namespace {

constexpr int kFrames = 512;
constexpr int kRate = 48000;
constexpr int kRunBlocks = 4 * kRate / kFrames;
constexpr int kSignalBlocks = 8;
// The writer's ring (2 MiB of samples): the run waits for its thread before it would overflow.
constexpr std::size_t kRingSamples = 0x200000 / sizeof(float);

std::string Folder()
{
    std::error_code ignored;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ignored) ? std::filesystem::path("/dev/shm")
                                                                                     : std::filesystem::temp_directory_path();
#if defined(__linux__)
    base /= "zad-bench-wav-" + std::to_string(getpid());
#else
    base /= "zad-bench-wav";
#endif
    std::filesystem::create_directories(base, ignored);
    return base.string();
}

zuncore::UTF16String Wide(const std::string& s)
{
    return zuncore::UTF16String(s.begin(), s.end());
}

// kSignalBlocks planar blocks, channel c of block b at Block(b)[c].
struct Signal {
    int channels;
    std::vector<std::vector<float>> samples; // per block, planar
    std::vector<std::vector<float*>> pointers;
    explicit Signal(int c) : channels(c)
    {
        for (int b = 0; b < kSignalBlocks; ++b) {
            samples.push_back(zadbench::MakeSignal(std::size_t(c) * kFrames, 0.7f, std::uint32_t(b + 11)));
            std::vector<float*> p;
            for (int ch = 0; ch < c; ++ch)
                p.push_back(samples.back().data() + std::size_t(ch) * kFrames);
            pointers.push_back(p);
        }
    }
    float** Block(int b) { return pointers[std::size_t(b % kSignalBlocks)].data(); }
    // Interleaved sample of frame k of the run.
    const float& At(long k, int c) const
    {
        return samples[std::size_t((k / kFrames) % kSignalBlocks)][std::size_t(c) * kFrames + std::size_t(k % kFrames)];
    }
    std::size_t RunBytes() const { return std::size_t(kRunBlocks) * kFrames * std::size_t(channels) * sizeof(float); }
};

#if ZAD_BENCH_HAVE_PEERS

// True when the file holds exactly the run's samples.
bool ReadsBack(const std::string& path, const Signal& s, std::string& why)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        why = path + ": libsndfile cannot read it: " + sf_strerror(nullptr);
        return false;
    }
    bool ok = info.channels == s.channels && info.samplerate == kRate && info.frames == sf_count_t(kRunBlocks) * kFrames;
    if (!ok)
        why = path + ": " + std::to_string(info.channels) + " channels, " + std::to_string(info.frames) + " frames";
    std::vector<float> frames(std::size_t(s.channels) * kFrames);
    for (long k = 0; ok && k < long(kRunBlocks) * kFrames; k += kFrames) {
        ok = sf_readf_float(f, frames.data(), kFrames) == kFrames;
        for (int i = 0; ok && i < kFrames; ++i)
            for (int c = 0; ok && c < s.channels; ++c)
                ok = std::memcmp(&frames[std::size_t(i) * std::size_t(s.channels) + std::size_t(c)], &s.At(k + i, c),
                                 sizeof(float)) == 0;
        if (!ok && why.empty())
            why = path + ": the samples differ from those written";
    }
    sf_close(f);
    return ok;
}

struct Library {
    std::unique_ptr<AudioFileWriter> writer;
    int channels;
    explicit Library(const std::string& path, int c)
        : writer(new AudioFileWriter(c, float(kRate), Wide(path))), channels(c)
    {
    }
    void Put(float** block)
    {
        // Waits (sleeping: no CPU time) for the writer's thread rather than letting the ring drop.
        while (writer->GetPendingFrameCountForTesting() + 2 * kFrames > kRingSamples / std::size_t(channels))
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        writer->PutAudio(block, 0, kFrames);
    }
    bool Close(std::string& why)
    {
        const std::uint64_t dropped = writer->GetDroppedFrameCount();
        writer.reset();
        why = std::to_string(dropped) + " frames dropped";
        return dropped == 0;
    }
};

struct Sndfile {
    SNDFILE* file = nullptr;
    int channels;
    std::vector<float> interleaved;
    Sndfile(const std::string& path, int c) : channels(c), interleaved(std::size_t(c) * kFrames)
    {
        SF_INFO info{};
        info.channels = c;
        info.samplerate = kRate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        file = sf_open(path.c_str(), SFM_WRITE, &info);
    }
    ~Sndfile()
    {
        if (file)
            sf_close(file);
    }
    Sndfile(const Sndfile&) = delete;
    Sndfile& operator=(const Sndfile&) = delete;
    void Put(float** block)
    {
        // A host holding planar blocks interleaves them for libsndfile.
        for (int k = 0; k < kFrames; ++k)
            for (int c = 0; c < channels; ++c)
                interleaved[std::size_t(k) * std::size_t(channels) + std::size_t(c)] = block[c][k];
        sf_writef_float(file, interleaved.data(), kFrames);
    }
    bool Close(std::string& why)
    {
        const bool ok = file && sf_close(file) == 0;
        file = nullptr;
        why = "libsndfile could not write the file";
        return ok;
    }
};

template <class Side>
void Run(benchmark::State& state, int channels)
{
    Signal signal(channels);
    const std::string folder = Folder();
    const std::string path = folder + "/" + (std::is_same_v<Side, Library> ? "lib" : "sndfile") + "-" +
                             std::to_string(channels) + ".wav";
    double mbps = 0.0;
    {
        const auto start = std::chrono::steady_clock::now();
        Side side(path, channels);
        for (int b = 0; b < kRunBlocks; ++b)
            side.Put(signal.Block(b));
        std::string why;
        const bool closed = side.Close(why);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        mbps = double(signal.RunBytes()) / seconds / 1e6;
        if (!zadbench::Check(state, closed, path + ": " + why))
            return;
        if (!zadbench::Check(state, ReadsBack(path, signal, why), why))
            return;
    }
    {
        Side side(path, channels);
        int b = 0;
        for (auto _ : state) {
            side.Put(signal.Block(b++));
            benchmark::ClobberMemory();
        }
        std::string ignored;
        side.Close(ignored);
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(folder, ignored);
    zadbench::SetBytes(state, std::size_t(channels) * kFrames * sizeof(float));
    state.counters["MB_per_s"] = mbps;
}

#endif

void RegisterAll()
{
#if ZAD_BENCH_HAVE_PEERS
    for (int channels : {2, 8, 64}) {
        const std::string group = "wavwriter/ch:" + std::to_string(channels) + "/";
        // A fixed number of blocks per repetition keeps the files small.
        benchmark::RegisterBenchmark((group + "lib").c_str(), Run<Library>, channels)->Iterations(1000);
        benchmark::RegisterBenchmark((group + "libsndfile").c_str(), Run<Sndfile>, channels)->Iterations(1000);
    }
#endif
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
