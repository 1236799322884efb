#pragma once
// Sample-rate converters on the write side of a physical stream, and the process-wide registry of
// converter kinds. The library registers the linear interpolator ('lin ') at load; it is the
// default kind.
#include <zunaudiodevice/export.h>
#include <zuncore/utility/refcounted.h>
#include <zuncore/utility/strings.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zunaudiodevice {

// One converter, owned by the physical stream it converts for. Process is called with at most
// GetIOBlockSize input frames and writes its output into GetBuffer, which holds the most frames
// such a call can produce.
class ZUNAUDIODEVICE_API AudioDeviceResamplerBase : public zuncore::utility::RefCountedObject,
                                                    private boost::noncopyable {
public:
    // An I/O block size below 1 is taken as 1. The ratio is input frames per output frame.
    AudioDeviceResamplerBase(int ioBlockSize, float inputSampleRate, float outputSampleRate);
    ~AudioDeviceResamplerBase() override;

    // Delay of the conversion in input frames.
    virtual int GetLatency() = 0;
    // Back to the state after construction.
    virtual void Reset() = 0;
    // Called once before the first Process.
    virtual void Prepare() = 0;
    // Converts inputFrames contiguous frames (at most GetIOBlockSize) into output; returns the
    // frames produced (at most GetProducedFramesByConversion(inputFrames)).
    virtual int Process(const float* input, float* output, int inputFrames) = 0;

    float* GetBuffer() { return mBuffer.data(); }
    int GetIOBlockSize() const { return mIOBlockSize; }
    float GetInputSampleRate() const { return mInputSampleRate; }
    float GetOutputSampleRate() const { return mOutputSampleRate; }
    double GetRatio() const { return mRatio; }
    // ceil(inputFrames / ratio) + 2.
    int GetProducedFramesByConversion(int inputFrames) const;
    // Frames in GetBuffer: max(ioBlockSize, ceil(ioBlockSize / ratio)) + 2.
    int GetBufferSize() const { return mBufferSize; }

protected:
    int mIOBlockSize;
    int mBufferSize;
    std::vector<float> mBuffer;
    // Guards the derived class's conversion state.
    std::mutex mMutex;
    float mInputSampleRate;
    float mOutputSampleRate;
    double mRatio;
};

using AudioDeviceResamplerPtr = boost::intrusive_ptr<AudioDeviceResamplerBase>;

// Makes converters of one kind. Lives as long as the process; not reference counted.
class ZUNAUDIODEVICE_API AudioDeviceResamplerCreatorBase {
public:
    AudioDeviceResamplerCreatorBase(bool isDefault, std::uint32_t identifier, const char* nameKey);
    virtual ~AudioDeviceResamplerCreatorBase();

    virtual bool IsDefault() const;
    // Four-character code, e.g. 'lin ' = 0x6C696E20.
    virtual std::uint32_t GetID() const;
    // The localized text of GetNameKey.
    virtual zuncore::UTF16String GetName() const;
    virtual AudioDeviceResamplerPtr Create(int ioBlockSize, float inputSampleRate,
                                           float outputSampleRate) const = 0;
    virtual const char* GetNameKey() const;

private:
    bool mIsDefault;
    std::uint32_t mIdentifier;
    const char* mNameKey;
};

// The creator of Resampler, a class constructible from (int ioBlockSize, float inputSampleRate,
// float outputSampleRate). Tag tells creators of one class apart.
template <class Resampler, int Tag>
class AudioDeviceResamplerCreator : public AudioDeviceResamplerCreatorBase {
public:
    AudioDeviceResamplerCreator(bool isDefault, std::uint32_t identifier, const char* nameKey)
        : AudioDeviceResamplerCreatorBase(isDefault, identifier, nameKey)
    {
    }

    AudioDeviceResamplerPtr Create(int ioBlockSize, float inputSampleRate,
                                   float outputSampleRate) const override
    {
        return AudioDeviceResamplerPtr(new Resampler(ioBlockSize, inputSampleRate, outputSampleRate));
    }
};

class ZUNAUDIODEVICE_API AudioDeviceResamplerRegistry {
public:
    struct ZUNAUDIODEVICE_API RegistryEntry {
        AudioDeviceResamplerCreatorBase* creator = nullptr;
    };
    using EntryList = std::vector<RegistryEntry>;
    using const_iterator = EntryList::const_iterator;

    // The one registry, made on first use.
    static AudioDeviceResamplerRegistry& GetInstance();

    virtual ~AudioDeviceResamplerRegistry();

    // Appends an entry (static initialization; not concurrent with Create).
    void Register(const RegistryEntry& entry);
    const_iterator RegistryEntryBegin() const { return mEntries.begin(); }
    const_iterator RegistryEntryEnd() const { return mEntries.end(); }

    // Identifier of the kind Create makes from now on; 0 = the default kind.
    void SetResamplerToUse(unsigned identifier);
    unsigned GetResamplerToUse() const;

    // A converter of the chosen kind: the first entry whose identifier equals the choice, or with
    // choice 0 the first default entry. Null when no entry matches (an unknown identifier does
    // not fall back to the default).
    AudioDeviceResamplerPtr Create(int ioBlockSize, float inputSampleRate, float outputSampleRate) const;

private:
    AudioDeviceResamplerRegistry();
    AudioDeviceResamplerRegistry(const AudioDeviceResamplerRegistry&) = delete;
    AudioDeviceResamplerRegistry& operator=(const AudioDeviceResamplerRegistry&) = delete;

    EntryList mEntries;
    std::atomic<std::uint32_t> mResamplerToUse{0};
};

// A static object of this type registers its creator with the registry at load.
class ZUNAUDIODEVICE_API AudioDeviceResamplerRegistrar {
public:
    explicit AudioDeviceResamplerRegistrar(AudioDeviceResamplerCreatorBase* creator);
};

// Identifier of the linear interpolator.
inline constexpr std::uint32_t kLinearResamplerID = 0x6C696E20; // 'lin '

} // namespace zunaudiodevice
