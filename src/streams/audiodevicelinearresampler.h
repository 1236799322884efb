#pragma once
// Linear interpolation between neighbouring input frames; the output lags the input by one frame.
#include <zunaudiodevice/audiodeviceresampler.h>

#include <cstdint>

namespace zunaudiodevice {

class ZUNAUDIODEVICE_API AudioDeviceLinearResampler : public AudioDeviceResamplerBase {
public:
    AudioDeviceLinearResampler(int ioBlockSize, float inputSampleRate, float outputSampleRate);
    ~AudioDeviceLinearResampler() override;

    int GetLatency() override;
    void Reset() override;
    void Prepare() override;
    int Process(const float* input, float* output, int inputFrames) override;

private:
    // Read position in input frames; grows until Reset.
    double mPosition = 0.0;
    double mStep;
    // Input frame reached (trunc of the position).
    std::int64_t mIndex = 0;
    double mPreviousSample = 0.0;
    // Input frames the position has already passed beyond the end of the previous block.
    std::int64_t mPendingSkip = 0;
};

} // namespace zunaudiodevice
