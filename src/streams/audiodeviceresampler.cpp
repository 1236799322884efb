// Resampler base, creator base and the registry of resampler kinds.
#include <zunaudiodevice/audiodeviceresampler.h>

#include <zuncore/config/localizer.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zunaudiodevice {

namespace {

// ceil(frames / ratio) as an int; a ratio that is not a positive finite number (a rate of 0)
// is taken as 1 so that the sizes stay finite.
int FramesAtRatio(int frames, double ratio)
{
    // Written as a negated test so that NaN (0 divided by 0) also lands here: a plain ratio <= 0.0
    // is false for NaN and would let it through.
    if (!(ratio > 0.0) || !std::isfinite(ratio))
        ratio = 1.0;
    const double f = std::ceil(double(frames) / ratio);
    // Half the int range, so that the callers can add their 2 spare frames to the result without
    // overflow.
    constexpr double kLimit = double(std::numeric_limits<int>::max() / 2);
    return f > kLimit ? int(kLimit) : int(f);
}

} // namespace

AudioDeviceResamplerBase::AudioDeviceResamplerBase(int ioBlockSize, float inputSampleRate,
                                                   float outputSampleRate)
    : mIOBlockSize(std::max(ioBlockSize, 1))
    , mInputSampleRate(inputSampleRate)
    , mOutputSampleRate(outputSampleRate)
    , mRatio(double(inputSampleRate) / double(outputSampleRate))
{
    // Takes the larger of the two sides of the conversion: 512 frames from 44100 to 48000 have a
    // ratio of 0.91875 and need 558, so the size is 560; from 96000 to 48000 the 512 input frames
    // win over 256 and it is 514.
    mBufferSize = std::max(mIOBlockSize, FramesAtRatio(mIOBlockSize, mRatio)) + 2;
    mBuffer.assign(std::size_t(mBufferSize), 0.0f);
    // Some thread libraries set a mutex up on its first lock (winpthreads allocates then): do it
    // here rather than in the first Process on the audio thread.
    mMutex.lock();
    mMutex.unlock();
}

AudioDeviceResamplerBase::~AudioDeviceResamplerBase() = default;

int AudioDeviceResamplerBase::GetProducedFramesByConversion(int inputFrames) const
{
    // An upper bound rather than an exact count: 480 frames at a ratio of 2 give 242, and 0 frames
    // still give 2.
    return FramesAtRatio(inputFrames, mRatio) + 2;
}

// The name key is kept as a pointer, not copied, so its characters must outlive the creator.
AudioDeviceResamplerCreatorBase::AudioDeviceResamplerCreatorBase(bool isDefault, std::uint32_t identifier,
                                                                 const char* nameKey)
    : mIsDefault(isDefault)
    , mIdentifier(identifier)
    , mNameKey(nameKey)
{
}

AudioDeviceResamplerCreatorBase::~AudioDeviceResamplerCreatorBase() = default;

bool AudioDeviceResamplerCreatorBase::IsDefault() const
{
    return mIsDefault;
}

std::uint32_t AudioDeviceResamplerCreatorBase::GetID() const
{
    return mIdentifier;
}

zuncore::UTF16String AudioDeviceResamplerCreatorBase::GetName() const
{
    return zuncore::config::Localizer::Get().GetLocalizedString(GetNameKey());
}

const char* AudioDeviceResamplerCreatorBase::GetNameKey() const
{
    return mNameKey;
}

AudioDeviceResamplerRegistry::AudioDeviceResamplerRegistry() = default;

AudioDeviceResamplerRegistry::~AudioDeviceResamplerRegistry() = default;

AudioDeviceResamplerRegistry& AudioDeviceResamplerRegistry::GetInstance()
{
    // Built on the first call, so registrars that are static objects in other source files can
    // register whatever order they are initialized in.
    static AudioDeviceResamplerRegistry registry;
    return registry;
}

void AudioDeviceResamplerRegistry::Register(const RegistryEntry& entry)
{
    // Create dereferences each creator without a check, so null ones must be kept out here. The
    // list is changed without a lock: registration must not overlap a Create on another thread.
    if (entry.creator)
        mEntries.push_back(entry);
}

void AudioDeviceResamplerRegistry::SetResamplerToUse(unsigned identifier)
{
    mResamplerToUse.store(identifier, std::memory_order_relaxed);
}

unsigned AudioDeviceResamplerRegistry::GetResamplerToUse() const
{
    return mResamplerToUse.load(std::memory_order_relaxed);
}

AudioDeviceResamplerPtr AudioDeviceResamplerRegistry::Create(int ioBlockSize, float inputSampleRate,
                                                             float outputSampleRate) const
{
    // Read once, so that a concurrent SetResamplerToUse cannot change the choice halfway through
    // the search.
    const std::uint32_t use = mResamplerToUse.load(std::memory_order_relaxed);
    for (const RegistryEntry& entry : mEntries) {
        // 0 stands for the default kind, so a creator whose own ID is 0 cannot be picked by ID.
        // The first match in registration order wins.
        const bool match = use == 0 ? entry.creator->IsDefault() : entry.creator->GetID() == use;
        if (match)
            return entry.creator->Create(ioBlockSize, inputSampleRate, outputSampleRate);
    }
    // An identifier that nobody registered ends here too, with no fallback to the default kind, so
    // callers must handle null.
    return nullptr;
}

AudioDeviceResamplerRegistrar::AudioDeviceResamplerRegistrar(AudioDeviceResamplerCreatorBase* creator)
{
    AudioDeviceResamplerRegistry::RegistryEntry entry;
    entry.creator = creator;
    AudioDeviceResamplerRegistry::GetInstance().Register(entry);
}

} // namespace zunaudiodevice
