// The linear resampler (the library's default kind, made through the registry) on 512-frame
// mono blocks against libsamplerate's SRC_LINEAR and SRC_SINC_FASTEST and speexdsp's resampler at
// qualities 0 and 3, and memcpy of the input bytes. Beside the time each side reports its quality
// on a 441 Hz tone: the largest deviation from the ideal resampled tone (counter deviation, the
// tone's amplitude is 0.5) and the signal-to-error ratio (counter snr_db).
#include "support/benchsupport.h"

#include <zunaudiodevice/audiodeviceresampler.h>

#if ZAD_BENCH_HAVE_PEERS
#include <samplerate.h>
#include <speex/speex_resampler.h>
#endif

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace zunaudiodevice;

namespace {

constexpr int kBlock = 512;
constexpr int kBlocks = 64;
constexpr double kToneHz = 441.0;
constexpr double kToneAmplitude = 0.5;
// Largest deviation from the ideal resampled tone (amplitude 0.5) that passes as the same output:
// linear interpolation of a 441 Hz tone errs by about 3e-4 and speexdsp's lowest quality by a
// few 1e-3, but the library's linear interpolator, down-sampling by a ratio that is no integer,
// interpolates from the frame before a skipped one (its algorithm keeps the previous sample of
// the position, not of the frame) and deviates by up to about 0.03 at 48000 -> 44100.
constexpr double kTolerance = 0.05;

struct Rates {
    int in;
    int out;
    std::string Name() const { return "in:" + std::to_string(in) + "/out:" + std::to_string(out); }
};

const Rates kRates[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}};

std::vector<float> Tone(int rate)
{
    std::vector<float> s(std::size_t(kBlock) * kBlocks);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = float(kToneAmplitude * std::sin(2.0 * zadbench::kPi * kToneHz * double(i) / rate));
    return s;
}

// The output is the input tone at the output rate, shifted by some delay: fit the phase, then
// compare away from both ends.
bool IsResampledTone(const std::vector<float>& y, Rates r, std::string& why, double& deviation, double& snr)
{
    const double expected = double(kBlock) * kBlocks * r.out / r.in;
    if (std::fabs(double(y.size()) - expected) > 64.0) {
        why = "produced " + std::to_string(y.size()) + " frames, expected about " + std::to_string(int(expected));
        return false;
    }
    const double w = 2.0 * zadbench::kPi * kToneHz / r.out;
    const std::size_t from = 400, to = y.size() - 400;
    double i = 0.0, q = 0.0;
    for (std::size_t n = from; n < to; ++n) {
        i += y[n] * std::sin(w * double(n));
        q += y[n] * std::cos(w * double(n));
    }
    const double phase = std::atan2(-q, i);
    double worst = 0.0, error = 0.0, signal = 0.0;
    for (std::size_t n = from; n < to; ++n) {
        const double ideal = kToneAmplitude * std::sin(w * double(n) - phase);
        worst = std::max(worst, std::fabs(y[n] - ideal));
        error += (y[n] - ideal) * (y[n] - ideal);
        signal += ideal * ideal;
    }
    deviation = worst;
    snr = error > 0.0 ? 10.0 * std::log10(signal / error) : 200.0;
    if (worst > kTolerance) {
        why = "deviates from the resampled tone by " + std::to_string(worst);
        return false;
    }
    return true;
}

// Converts all blocks once (checked), then times the conversion of one block at a time.
template <class Side>
void RunSide(benchmark::State& state, Rates r)
{
    const std::vector<float> input = Tone(r.in);
    double deviation = 0.0, snr = 0.0;
    {
        Side side(r);
        std::vector<float> all;
        for (int b = 0; b < kBlocks; ++b) {
            const int n = side.Process(input.data() + std::size_t(b) * kBlock);
            if (n < 0) {
                zadbench::Check(state, false, "the converter did not take its input");
                return;
            }
            all.insert(all.end(), side.Output(), side.Output() + n);
        }
        std::string why;
        const bool ok = Side::Verify(input, all, r, why, deviation, snr);
        if (!zadbench::Check(state, ok, r.Name() + ": " + why))
            return;
    }
    Side side(r);
    int b = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(side.Process(input.data() + std::size_t(b) * kBlock));
        benchmark::ClobberMemory();
        b = (b + 1) % kBlocks;
    }
    zadbench::SetBytes(state, kBlock * sizeof(float));
    // Largest deviation from the ideal resampled tone in the check, and the signal-to-error ratio.
    state.counters["deviation"] = deviation;
    state.counters["snr_db"] = snr;
}

struct Library {
    AudioDeviceResamplerPtr resampler;
    explicit Library(Rates r)
        : resampler(AudioDeviceResamplerRegistry::GetInstance().Create(kBlock, float(r.in), float(r.out)))
    {
        resampler->Prepare();
    }
    int Process(const float* in) { return resampler->Process(in, resampler->GetBuffer(), kBlock); }
    const float* Output() { return resampler->GetBuffer(); }
    static bool Verify(const std::vector<float>&, const std::vector<float>& out, Rates r, std::string& why,
                       double& deviation, double& snr)
    {
        return IsResampledTone(out, r, why, deviation, snr);
    }
};

struct Memcpy {
    std::vector<float> out = std::vector<float>(kBlock);
    explicit Memcpy(Rates) {}
    int Process(const float* in)
    {
        std::memcpy(out.data(), in, kBlock * sizeof(float));
        return kBlock;
    }
    const float* Output() { return out.data(); }
    static bool Verify(const std::vector<float>& in, const std::vector<float>& out, Rates, std::string& why,
                       double& deviation, double& snr)
    {
        deviation = 0.0;
        snr = 200.0;
        why = "memcpy differs";
        return in == out;
    }
};

#if ZAD_BENCH_HAVE_PEERS

template <int kConverter>
struct Samplerate {
    SRC_STATE* state;
    double ratio;
    std::vector<float> out = std::vector<float>(4 * kBlock);
    explicit Samplerate(Rates r) : ratio(double(r.out) / r.in)
    {
        int error = 0;
        state = src_new(kConverter, 1, &error);
    }
    ~Samplerate() { src_delete(state); }
    Samplerate(const Samplerate&) = delete;
    Samplerate& operator=(const Samplerate&) = delete;
    int Process(const float* in)
    {
        SRC_DATA d{};
        d.data_in = in;
        d.input_frames = kBlock;
        d.data_out = out.data();
        d.output_frames = long(out.size());
        d.src_ratio = ratio;
        d.end_of_input = 0;
        if (src_process(state, &d) != 0 || d.input_frames_used != kBlock)
            return -1;
        return int(d.output_frames_gen);
    }
    const float* Output() { return out.data(); }
    static bool Verify(const std::vector<float>&, const std::vector<float>& out, Rates r, std::string& why,
                       double& deviation, double& snr)
    {
        return IsResampledTone(out, r, why, deviation, snr);
    }
};

template <int kQuality>
struct Speex {
    SpeexResamplerState* state;
    std::vector<float> out = std::vector<float>(4 * kBlock);
    explicit Speex(Rates r)
    {
        int error = 0;
        state = speex_resampler_init(1, spx_uint32_t(r.in), spx_uint32_t(r.out), kQuality, &error);
    }
    ~Speex() { speex_resampler_destroy(state); }
    Speex(const Speex&) = delete;
    Speex& operator=(const Speex&) = delete;
    int Process(const float* in)
    {
        spx_uint32_t inLength = kBlock;
        spx_uint32_t outLength = spx_uint32_t(out.size());
        if (speex_resampler_process_float(state, 0, in, &inLength, out.data(), &outLength) != 0 || inLength != kBlock)
            return -1;
        return int(outLength);
    }
    const float* Output() { return out.data(); }
    static bool Verify(const std::vector<float>&, const std::vector<float>& out, Rates r, std::string& why,
                       double& deviation, double& snr)
    {
        return IsResampledTone(out, r, why, deviation, snr);
    }
};

#endif

void RegisterAll()
{
    for (const Rates& r : kRates) {
        const std::string group = "resample/" + r.Name() + "/";
        benchmark::RegisterBenchmark((group + "lib").c_str(), RunSide<Library>, r);
#if ZAD_BENCH_HAVE_PEERS
        benchmark::RegisterBenchmark((group + "src_linear").c_str(), RunSide<Samplerate<SRC_LINEAR>>, r);
        benchmark::RegisterBenchmark((group + "src_sinc_fastest").c_str(), RunSide<Samplerate<SRC_SINC_FASTEST>>, r);
        benchmark::RegisterBenchmark((group + "speex_q0").c_str(), RunSide<Speex<0>>, r);
        benchmark::RegisterBenchmark((group + "speex_q3").c_str(), RunSide<Speex<3>>, r);
#endif
        benchmark::RegisterBenchmark((group + "memcpy").c_str(), RunSide<Memcpy>, r);
    }
}

} // namespace

ZAD_BENCH_MAIN(RegisterAll)
