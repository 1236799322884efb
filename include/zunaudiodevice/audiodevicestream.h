#pragma once
// The host's stream: one direction, a set of channels, one sample rate. AudioDeviceChannelMapStream
// carries one physical stream per channel of its channel map, shared with every other stream
// that maps the same device channel.
#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>
#include <zuncore/utility/refcounted.h>
#include <zunmediatypes/channelmap.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

namespace zunaudiodevice {

class ZUNAUDIODEVICE_API AudioDeviceStream : public zuncore::utility::RefCountedObject,
                                             private boost::noncopyable {
public:
    ~AudioDeviceStream() override;

    virtual std::uint32_t GetReadableFrames() const = 0;
    virtual std::uint32_t GetWritableFrames() const = 0;
    // 0 unless numChannels equals the number of channels; else each channel read into its
    // buffer; the count of the last channel read.
    virtual std::uint32_t ReadChannels(float** channelBuffers, int numChannels, std::uint32_t frames,
                                       bool mix, bool consume) = 0;
    virtual std::uint32_t ReadChannel(float* buffer, int channel, std::uint32_t frames, bool consume) = 0;
    virtual void Write(const float* const* channelBuffers, int numChannels, std::uint32_t frames) = 0;
    // regions holds numChannels entries, one per channel.
    virtual void GetReadRegions(RingRegions* regions, int numChannels, std::uint32_t frames) = 0;
    virtual void AdvanceReadIndex(std::uint32_t frames) = 0;
    virtual void GetWriteRegions(RingRegions* regions, int numChannels, std::uint32_t frames) = 0;
    virtual void AdvanceWriteIndex(std::uint32_t frames) = 0;
    virtual void Reset() = 0;
    virtual std::uint32_t GetBufferSize() const = 0;
    virtual std::uint32_t GetRequestedBufferSize() const = 0;
    virtual const zunmediatypes::ChannelMap& GetChannelMap() const = 0;
    virtual float GetSampleRate() const = 0;
    virtual int GetResamplerLatency() const = 0;
    virtual bool IsInput() const = 0;
    virtual bool IsResampling() const = 0;
    virtual std::uint32_t GetNumberOfChannels() const = 0;
    virtual void EnableMetering(bool enable) = 0;
    virtual bool IsMeteringEnabled() const = 0;
    // For each i < count: the peak and clip count of channel channels[i] (0 and 0 for an index
    // outside the channels). A channel asked for twice in one call reads its meter once. True
    // when some channel completed a meter period since the previous read. Either array may be null.
    virtual bool GetMeterLevels(float* peaks, std::uint32_t* clips, int count, const int* channels) = 0;
    virtual void MarkChannel(int channel) = 0;
    virtual bool IsChannelMarked(int channel) const = 0;
    // Clears every mark; returns the number of channels.
    virtual std::uint32_t ClearChannelMarks() = 0;
};

using AudioDeviceStreamPtr = boost::intrusive_ptr<AudioDeviceStream>;

class AudioDeviceChannelMapStream;
using AudioDeviceChannelMapStreamPtr = boost::intrusive_ptr<AudioDeviceChannelMapStream>;

class ZUNAUDIODEVICE_API AudioDeviceChannelMapStream : public AudioDeviceStream {
public:
    using PhysicalStreams = std::vector<AudioDevicePhysicalStreamPtr>;

    // No physical streams until SetPhysicalStreams.
    AudioDeviceChannelMapStream(bool isInput, const zunmediatypes::ChannelMap& map, float sampleRate,
                                float deviceRate, std::uint32_t ioBlockSize, std::uint32_t bufferFrames);
    ~AudioDeviceChannelMapStream() override;

    // A stream of no device: rates and block size 0, one new physical stream per map channel
    // (overwrite = isInput, bufferFrames frames, no clip levels).
    static AudioDeviceChannelMapStreamPtr Create(bool isInput, const zunmediatypes::ChannelMap& map,
                                                 std::uint32_t bufferFrames);

    std::uint32_t GetReadableFrames() const override;
    std::uint32_t GetWritableFrames() const override;
    std::uint32_t ReadChannels(float** channelBuffers, int numChannels, std::uint32_t frames, bool mix,
                               bool consume) override;
    std::uint32_t ReadChannel(float* buffer, int channel, std::uint32_t frames, bool consume) override;
    void Write(const float* const* channelBuffers, int numChannels, std::uint32_t frames) override;
    void GetReadRegions(RingRegions* regions, int numChannels, std::uint32_t frames) override;
    void AdvanceReadIndex(std::uint32_t frames) override;
    void GetWriteRegions(RingRegions* regions, int numChannels, std::uint32_t frames) override;
    void AdvanceWriteIndex(std::uint32_t frames) override;
    void Reset() override;
    std::uint32_t GetBufferSize() const override;
    std::uint32_t GetRequestedBufferSize() const override;
    const zunmediatypes::ChannelMap& GetChannelMap() const override;
    float GetSampleRate() const override;
    int GetResamplerLatency() const override;
    bool IsInput() const override;
    bool IsResampling() const override;
    std::uint32_t GetNumberOfChannels() const override;
    void EnableMetering(bool enable) override;
    bool IsMeteringEnabled() const override;
    bool GetMeterLevels(float* peaks, std::uint32_t* clips, int count, const int* channels) override;
    void MarkChannel(int channel) override;
    bool IsChannelMarked(int channel) const override;
    std::uint32_t ClearChannelMarks() override;

    // Replaces the physical streams (one per map channel); clears the marks.
    virtual void SetPhysicalStreams(const PhysicalStreams& streams);
    // A copy of the physical streams; the stream keeps empty entries (it stays inert).
    virtual PhysicalStreams TakePhysicalStreams();
    virtual PhysicalStreams GetPhysicalStreams() const;
    // Sets the physical streams up for deviceRate and ioBlockSize: no resampler when the stream
    // rate is 0 or the device rate, else one new resampler per physical stream (converting
    // device rate -> stream rate for an input, stream rate -> device rate for an output), made
    // again only when the device rate or block size changed or one is missing. Always kNoError.
    // A metering-only stream leaves the resamplers of its shared rings alone: it only gives the
    // rings without a resampler the device rate as their meter rate.
    virtual ErrorCode SetupResampling(float deviceRate, std::uint32_t ioBlockSize);

    // A stream opened only to read the meters of the rings it maps (set by the device before the
    // stream is registered): it never attaches, detaches or rebuilds a resampler, never counts as
    // resampling, and its rings count for the device's fill measures only while a host stream maps
    // them too.
    void SetMeteringOnly(bool meteringOnly) { mMeteringOnly = meteringOnly; }
    bool IsMeteringOnly() const { return mMeteringOnly; }

private:
    AudioDevicePhysicalStream* Stream(int channel) const;
    bool HasChannelCount(int numChannels) const;

    bool mIsInput;
    bool mMeteringOnly = false;
    bool mMeteringEnabled = false;
    float mSampleRate;
    // Set up by the device that registered the stream; IsResampling reads it on any thread (also a
    // substitute that holds the stream while that device may still set it up).
    std::atomic<float> mDeviceRate;
    std::uint32_t mIOBlockSize;
    int mNumberOfChannels = 0;
    std::uint32_t mRequestedBufferSize;
    zunmediatypes::ChannelMap mChannelMap;
    PhysicalStreams mPhysicalStreams;
    // Meter values already read within one GetMeterLevels call, per channel.
    std::vector<float> mPeakCache;
    std::vector<std::uint32_t> mClipCache;
    std::vector<std::uint8_t> mChannelMarks;
};

} // namespace zunaudiodevice
