// The host's stream over one physical stream per channel of its channel map.
#include <zunaudiodevice/audiodevicestream.h>

#include <algorithm>
#include <bit>
#include <limits>

namespace zunaudiodevice {

namespace {

// "No value" in the peak cache: the all-ones bit pattern.
const float kNoCachedPeak = std::bit_cast<float>(0xFFFFFFFFu);

// Callers pass unsigned 32-bit counts, while the physical streams are given int here. Without the
// limit 0x80000000 would turn negative; with it the count becomes 2147483647.
inline int ClampFrames(std::uint32_t frames)
{
    return frames > std::uint32_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                   : int(frames);
}

} // namespace

AudioDeviceStream::~AudioDeviceStream() = default;

// Only stores the settings. SetPhysicalStreams has to follow to install the channels and size the
// per-channel arrays, and resamplers come with SetupResampling.
AudioDeviceChannelMapStream::AudioDeviceChannelMapStream(bool isInput, const zunmediatypes::ChannelMap& map,
                                                         float sampleRate, float deviceRate,
                                                         std::uint32_t ioBlockSize, std::uint32_t bufferFrames)
    : mIsInput(isInput)
    , mSampleRate(sampleRate)
    , mDeviceRate(deviceRate)
    , mIOBlockSize(ioBlockSize)
    , mRequestedBufferSize(bufferFrames)
    , mChannelMap(map)
{
}

AudioDeviceChannelMapStream::~AudioDeviceChannelMapStream() = default;

AudioDeviceChannelMapStreamPtr AudioDeviceChannelMapStream::Create(bool isInput, const zunmediatypes::ChannelMap& map,
                                                                   std::uint32_t bufferFrames)
{
    // Both rates start at 0. A sample rate of 0 makes SetupResampling accept whatever rate the
    // device has, without a resampler.
    AudioDeviceChannelMapStreamPtr stream(new AudioDeviceChannelMapStream(isInput, map, 0.0f, 0.0f, 0, bufferFrames));
    PhysicalStreams streams;
    const int channels = map.GetNumberOfChannels();
    // A negative channel count cast to size_t would be huge and make reserve throw. As 0 it is
    // harmless, and the loop below then creates nothing.
    streams.reserve(std::size_t(std::max(channels, 0)));
    for (int i = 0; i < channels; ++i) {
        AudioDevicePhysicalStreamPtr physical(new AudioDevicePhysicalStream());
        physical->Init(isInput, ClampFrames(bufferFrames), 0);
        physical->AddUser();
        streams.push_back(std::move(physical));
    }
    stream->SetPhysicalStreams(streams);
    return stream;
}

// Returns a borrowed pointer. It is null for an index out of range and also for a slot emptied by
// TakePhysicalStreams, so callers must test it.
AudioDevicePhysicalStream* AudioDeviceChannelMapStream::Stream(int channel) const
{
    if (channel < 0 || std::size_t(channel) >= mPhysicalStreams.size())
        return nullptr;
    return mPhysicalStreams[std::size_t(channel)].get();
}

// The count has to match exactly: a two-channel stream refuses 1 and 3. Zero is refused even when
// the stream has no channels.
bool AudioDeviceChannelMapStream::HasChannelCount(int numChannels) const
{
    return numChannels >= 1 && numChannels == mNumberOfChannels;
}

// Channel 0 answers for the whole stream, which holds only while all channels are read and
// advanced by the same number of frames.
std::uint32_t AudioDeviceChannelMapStream::GetReadableFrames() const
{
    const AudioDevicePhysicalStream* first = Stream(0);
    return first ? first->GetReadableFrames() : 0;
}

// Also judged by channel 0 alone. Write skips a channel whose buffer is null, so leaving one out
// lets its ring fall out of step with this figure.
std::uint32_t AudioDeviceChannelMapStream::GetWritableFrames() const
{
    const AudioDevicePhysicalStream* first = Stream(0);
    return first ? std::uint32_t(first->GetWritableFrames()) : 0;
}

// A channel with a null buffer is skipped and nothing is consumed from it. The result is the count
// of the last channel read, or 0 if there was none.
std::uint32_t AudioDeviceChannelMapStream::ReadChannels(float** channelBuffers, int numChannels,
                                                        std::uint32_t frames, bool mix, bool consume)
{
    if (!channelBuffers || !HasChannelCount(numChannels))
        return 0;
    std::uint32_t read = 0;
    for (int i = 0; i < numChannels; ++i) {
        AudioDevicePhysicalStream* stream = Stream(i);
        if (stream && channelBuffers[i])
            read = std::uint32_t(stream->ReadInterleavedFloat(channelBuffers[i], 1, ClampFrames(frames), mix, consume));
    }
    return read;
}

// Asks a single stream to consume, so a caller that sets consume must do the same for the other
// channels to keep them aligned.
std::uint32_t AudioDeviceChannelMapStream::ReadChannel(float* buffer, int channel, std::uint32_t frames, bool consume)
{
    if (channel < 0 || channel >= mNumberOfChannels || !buffer)
        return 0;
    AudioDevicePhysicalStream* stream = Stream(channel);
    return stream ? std::uint32_t(stream->ReadInterleavedFloat(buffer, 1, ClampFrames(frames), false, consume)) : 0;
}

void AudioDeviceChannelMapStream::Write(const float* const* channelBuffers, int numChannels, std::uint32_t frames)
{
    if (!channelBuffers || !HasChannelCount(numChannels))
        return;
    for (int i = 0; i < numChannels; ++i) {
        AudioDevicePhysicalStream* stream = Stream(i);
        if (stream && channelBuffers[i])
            stream->Write(channelBuffers[i], 1, ClampFrames(frames));
    }
}

// The array needs numChannels entries. If the channel count is refused it stays untouched, so its
// contents mean nothing then; a released channel gets a default-constructed entry instead. The
// read index is moved separately, by AdvanceReadIndex.
void AudioDeviceChannelMapStream::GetReadRegions(RingRegions* regions, int numChannels, std::uint32_t frames)
{
    if (!regions || !HasChannelCount(numChannels))
        return;
    for (int i = 0; i < numChannels; ++i) {
        AudioDevicePhysicalStream* stream = Stream(i);
        if (stream)
            stream->GetReadRegions(regions[i], ClampFrames(frames));
        else
            regions[i] = RingRegions();
    }
}

void AudioDeviceChannelMapStream::AdvanceReadIndex(std::uint32_t frames)
{
    for (const AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams)
        if (stream)
            stream->AdvanceReadIndex(frames);
}

// Follows the rules of GetReadRegions. The caller fills the regions first and then calls
// AdvanceWriteIndex, which moves all channels by the same number of frames.
void AudioDeviceChannelMapStream::GetWriteRegions(RingRegions* regions, int numChannels, std::uint32_t frames)
{
    if (!regions || !HasChannelCount(numChannels))
        return;
    for (int i = 0; i < numChannels; ++i) {
        AudioDevicePhysicalStream* stream = Stream(i);
        if (stream)
            stream->GetWriteRegions(regions[i], ClampFrames(frames));
        else
            regions[i] = RingRegions();
    }
}

void AudioDeviceChannelMapStream::AdvanceWriteIndex(std::uint32_t frames)
{
    for (const AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams)
        if (stream)
            stream->AdvanceWriteIndex(frames);
}

void AudioDeviceChannelMapStream::Reset()
{
    for (const AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams)
        if (stream)
            stream->Reset();
}

// Once the physical streams are released, the size requested at construction stands in for theirs.
std::uint32_t AudioDeviceChannelMapStream::GetBufferSize() const
{
    const AudioDevicePhysicalStream* first = Stream(0);
    return first ? std::uint32_t(first->GetRequestedSize()) : mRequestedBufferSize;
}

std::uint32_t AudioDeviceChannelMapStream::GetRequestedBufferSize() const
{
    return mRequestedBufferSize;
}

const zunmediatypes::ChannelMap& AudioDeviceChannelMapStream::GetChannelMap() const
{
    return mChannelMap;
}

float AudioDeviceChannelMapStream::GetSampleRate() const
{
    return mSampleRate;
}

// SetupResampling requests the same rates and block size for each channel, so the first channel's
// latency serves for all.
int AudioDeviceChannelMapStream::GetResamplerLatency() const
{
    const AudioDevicePhysicalStream* first = Stream(0);
    return first ? first->GetResamplerLatency() : 0;
}

bool AudioDeviceChannelMapStream::IsInput() const
{
    return mIsInput;
}

// The exact float comparison works because SetupResampling copies the sample rate into mDeviceRate
// when no conversion is needed. With 44100 for the host and 48000 for the device this gives true.
bool AudioDeviceChannelMapStream::IsResampling() const
{
    return !mMeteringOnly && GetSampleRate() != mDeviceRate;
}

std::uint32_t AudioDeviceChannelMapStream::GetNumberOfChannels() const
{
    return std::uint32_t(mNumberOfChannels);
}

void AudioDeviceChannelMapStream::EnableMetering(bool enable)
{
    mMeteringEnabled = enable;
    for (const AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams)
        if (stream)
            stream->EnableMetering(enable);
}

// The stored flag alone is not enough: a stream installed after EnableMetering may have its meter
// off. Released slots are skipped, so with no streams left the flag decides.
bool AudioDeviceChannelMapStream::IsMeteringEnabled() const
{
    if (!mMeteringEnabled)
        return false;
    for (const AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams)
        if (stream && !stream->IsMeteringEnabled())
            return false;
    return true;
}

// The arrays need count entries, and either may be null if the caller does not want it. Returns
// true if at least one GetMeter call did; an early false leaves the arrays unwritten.
bool AudioDeviceChannelMapStream::GetMeterLevels(float* peaks, std::uint32_t* clips, int count, const int* channels)
{
    if (!channels || count <= 0)
        return false;
    // The marker is a NaN, and any ordered comparison with NaN is false, so the test for a peak
    // above 0 below fails and the first request for a channel goes to its meter. For channels {1,
    // 1} with a peak of 0.5, the second entry gets 0.5 from the cache.
    std::fill(mPeakCache.begin(), mPeakCache.end(), kNoCachedPeak);
    bool any = false;
    for (int i = 0; i < count; ++i) {
        const int c = channels[i];
        // An unknown channel gets zeros and does not end the call, so the results stay aligned
        // with the channel list.
        if (c < 0 || c >= mNumberOfChannels) {
            if (peaks)
                peaks[i] = 0.0f;
            if (clips)
                clips[i] = 0;
            continue;
        }
        const std::size_t slot = std::size_t(c);
        // A meter is read once per call: a second read would find it already handed over.
        if (mPeakCache[slot] > 0.0f) {
            if (peaks)
                peaks[i] = mPeakCache[slot];
            if (clips)
                clips[i] = mClipCache[slot];
            continue;
        }
        // A released stream has no meter left: its channels read 0.
        float peak = 0.0f;
        std::uint32_t clipCount = 0;
        if (AudioDevicePhysicalStream* stream = Stream(c))
            any |= stream->GetMeter(&peak, &clipCount);
        if (peaks)
            peaks[i] = peak;
        if (clips)
            clips[i] = clipCount;
        // Peak and clip count are stored together, so the clip cache needs no marker of its own.
        mPeakCache[slot] = peak;
        mClipCache[slot] = clipCount;
    }
    return any;
}

// Indexes outside the current channels are ignored here, and IsChannelMarked reports them as
// unmarked.
void AudioDeviceChannelMapStream::MarkChannel(int channel)
{
    if (channel >= 0 && std::size_t(channel) < mChannelMarks.size())
        mChannelMarks[std::size_t(channel)] = 1;
}

bool AudioDeviceChannelMapStream::IsChannelMarked(int channel) const
{
    return channel >= 0 && std::size_t(channel) < mChannelMarks.size() && mChannelMarks[std::size_t(channel)] != 0;
}

// Returns the number of channels, not how many marks were set.
std::uint32_t AudioDeviceChannelMapStream::ClearChannelMarks()
{
    std::fill(mChannelMarks.begin(), mChannelMarks.end(), std::uint8_t(0));
    return std::uint32_t(mNumberOfChannels);
}

// Sizes the caches and marks together with the channel count, which is what lets GetMeterLevels
// index them after checking only mNumberOfChannels. The streams are shared with the caller's list,
// and earlier marks are lost.
void AudioDeviceChannelMapStream::SetPhysicalStreams(const PhysicalStreams& streams)
{
    mPhysicalStreams = streams;
    mNumberOfChannels = int(streams.size());
    mPeakCache.assign(streams.size(), kNoCachedPeak);
    mClipCache.assign(streams.size(), 0);
    mChannelMarks.assign(streams.size(), 0);
}

// Empties the slots but keeps them, so the channel count and the per-channel arrays stay valid.
// This is why the loops over mPhysicalStreams test for null.
AudioDeviceChannelMapStream::PhysicalStreams AudioDeviceChannelMapStream::TakePhysicalStreams()
{
    PhysicalStreams taken = mPhysicalStreams;
    for (AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams)
        stream.reset();
    return taken;
}

AudioDeviceChannelMapStream::PhysicalStreams AudioDeviceChannelMapStream::GetPhysicalStreams() const
{
    return mPhysicalStreams;
}

ErrorCode AudioDeviceChannelMapStream::SetupResampling(float deviceRate, std::uint32_t ioBlockSize)
{
    if (mMeteringOnly) {
        // The rings belong to the host's streams: their resamplers stay as those set them up.
        mDeviceRate = GetSampleRate();
        mIOBlockSize = ioBlockSize;
        // A stream that has a resampler keeps its rate; the others follow the device, and only
        // when their rate differs.
        for (const AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams)
            if (stream && !stream->GetResampler() && stream->GetSampleRate() != deviceRate)
                stream->SetSampleRate(deviceRate);
        return kNoError;
    }
    const float rate = GetSampleRate();
    // No conversion is needed if the host set no rate or the rates match. The streams then run at
    // the device rate, and a resampler left from an earlier setup is removed.
    if (rate == 0.0f || rate == deviceRate) {
        mDeviceRate = rate;
        mIOBlockSize = ioBlockSize;
        for (const AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams) {
            if (stream) {
                stream->SetSampleRate(deviceRate);
                stream->SetResampler(nullptr);
            }
        }
        return kNoError;
    }

    // The rates and block size may already match although no resampler was made, for example when
    // the constructor was given 44100 and 48000. Checking the streams catches that case, and also
    // retries after the registry returned null.
    bool missing = false;
    if (IsResampling()) {
        for (const AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams)
            if (stream && !stream->GetResampler())
                missing = true;
    }
    // Repeating a call with the same rate and block size ends here, so resamplers already in use
    // are not replaced.
    const bool changed = mDeviceRate != deviceRate || mIOBlockSize != ioBlockSize;
    if (!missing && !changed)
        return kNoError;

    mDeviceRate = deviceRate;
    mIOBlockSize = ioBlockSize;
    const int block = ioBlockSize > std::uint32_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                   : int(ioBlockSize);
    AudioDeviceResamplerRegistry& registry = AudioDeviceResamplerRegistry::GetInstance();
    for (const AudioDevicePhysicalStreamPtr& stream : mPhysicalStreams) {
        if (!stream)
            continue;
        // The source rate comes before the target rate. With a host at 44100 and a device at
        // 48000, input converts 48000 to 44100 and output 44100 to 48000. Each channel gets a
        // resampler of its own.
        AudioDeviceResamplerPtr resampler =
            mIsInput ? registry.Create(block, deviceRate, rate) : registry.Create(block, rate, deviceRate);
        // Prepared before the stream receives it, so the stream is not handed one that still needs
        // setting up.
        if (resampler)
            resampler->Prepare();
        // With a resampler in place the stream carries the host's rate, unlike the branch without
        // conversion, which sets the device rate.
        stream->SetSampleRate(rate);
        stream->SetResampler(std::move(resampler));
    }
    return kNoError;
}

} // namespace zunaudiodevice
