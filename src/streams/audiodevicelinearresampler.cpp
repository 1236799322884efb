// The linear interpolator and its registration as the default resampler kind ('lin ').
#include "streams/audiodevicelinearresampler.h"

#include <cmath>

namespace zunaudiodevice {

AudioDeviceLinearResampler::AudioDeviceLinearResampler(int ioBlockSize, float inputSampleRate,
                                                       float outputSampleRate)
    : AudioDeviceResamplerBase(ioBlockSize, inputSampleRate, outputSampleRate)
    , mStep(mRatio)
{
}

AudioDeviceLinearResampler::~AudioDeviceLinearResampler() = default;

int AudioDeviceLinearResampler::GetLatency()
{
    return 1;
}

void AudioDeviceLinearResampler::Reset()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPosition = 0.0;
    mIndex = 0;
    mPreviousSample = 0.0;
    mPendingSkip = 0;
}

void AudioDeviceLinearResampler::Prepare()
{
}

int AudioDeviceLinearResampler::Process(const float* input, float* output, int inputFrames)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A rate of 0 (or a non-number) gives no usable step: nothing is produced.
    if (!(mStep > 0.0) || !std::isfinite(mStep) || inputFrames <= 0)
        return 0;

    std::int64_t remaining = inputFrames;
    std::int64_t at = 0;
    // The position may have run past the end of the previous block: those frames are skipped
    // here, so that a stream cut into blocks converts exactly like the stream in one piece.
    if (mPendingSkip > 0) {
        const std::int64_t skip = mPendingSkip < remaining ? mPendingSkip : remaining;
        at = skip;
        remaining -= skip;
        mPendingSkip -= skip;
        if (remaining == 0)
            return 0;
    }

    double p = mPosition;
    std::int64_t k = mIndex;
    double y0 = mPreviousSample;
    const double step = mStep;
    int produced = 0;
    while (remaining > 0) {
        const double y1 = input[at];
        output[produced++] = static_cast<float>((y1 - y0) * (p - double(k)) + y0);
        p += step;
        const std::int64_t next = static_cast<std::int64_t>(p);
        const std::int64_t n = next - k;
        y0 = n > 0 ? y1 : y0;
        at += n;
        remaining -= n;
        k = next;
    }
    mPendingSkip = -remaining;
    mPosition = p;
    mIndex = k;
    mPreviousSample = y0;
    return produced;
}

namespace {

AudioDeviceResamplerCreator<AudioDeviceLinearResampler, 1> gLinearResamplerCreator(
    true, kLinearResamplerID,
    "$$$/Quorbend/IO/Audio/private/Resampler/AudioDeviceLinearResampler/LinearInterpolator="
    "Linear Interpolator");

const AudioDeviceResamplerRegistrar gLinearResamplerRegistrar(&gLinearResamplerCreator);

} // namespace

} // namespace zunaudiodevice
