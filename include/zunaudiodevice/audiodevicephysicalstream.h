#pragma once
// The ring buffer of one device channel in one direction: a single-producer, single-consumer
// queue of float samples, with an optional resampler on the write side and a peak/clip meter on
// what is written.
#include <zunaudiodevice/audiodeviceresampler.h>
#include <zunaudiodevice/export.h>
#include <zuncore/utility/refcounted.h>

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zunaudiodevice {

// The two parts of one ring access; second is null and secondFrames 0 when it does not wrap.
struct RingRegions {
    float* first = nullptr;
    std::int64_t firstFrames = 0;
    float* second = nullptr;
    std::int64_t secondFrames = 0;
};

// Threads: one writer (Write, GetWriteRegions, AdvanceWriteIndex, GetWritableFrames), one reader
// (ReadInterleaved*, GetReadRegions, AdvanceReadIndex, GetReadableFrames), one metering thread
// (GetMeter, EnableMetering). Init, SetResampler, SetSampleRate and Reset run while neither the
// writer nor the reader does.
//
// Indices are free-running 32-bit frame counters (the slot is counter & mask), so that the
// order of two positions is always known. The writer publishes frames with a release store of
// the write index; the reader frees them with a release update of the read index.
//
// Overwrite mode: a write that does not fit first drops the oldest frames (the read index moves
// by the whole count written, an acquire compare-exchange), then copies. A reader that overlapped
// a drop keeps only the frames the drop did not reach (it checks the read index with a release
// read-modify-write after its copy) and never goes back behind the writer's read index, so it
// never hands out a frame older than one it has already handed out. Region users of an overwrite
// ring that a writer overruns may see overwritten frames: CopyReadRegions with
// GetDroppedRegionFrames tells them which (AdvanceReadIndex answers false too).
class ZUNAUDIODEVICE_API AudioDevicePhysicalStream : public zuncore::utility::RefCountedObject {
public:
    AudioDevicePhysicalStream();
    ~AudioDevicePhysicalStream() override;

    AudioDevicePhysicalStream(const AudioDevicePhysicalStream&) = delete;
    AudioDevicePhysicalStream& operator=(const AudioDevicePhysicalStream&) = delete;

    // size = the smallest power of two >= requestedSize (1 for requestedSize <= 1, at most 2^30);
    // capacity size - 1. bits sets the clip levels: (2^(bits-1) - 1) / 2^(bits-1) and -1;
    // bits < 1: nothing clips.
    void Init(bool overwrite, int requestedSize, int bits);

    std::uint32_t AddUser();
    std::uint32_t RemoveUser();
    // The users that are host streams, not streams opened only for metering. The device changes
    // the count under its device mutex; a ring without host users is left out of its fill measures.
    void AddHostUser();
    void RemoveHostUser();
    bool HasHostUsers() const;

    void SetResampler(boost::intrusive_ptr<AudioDeviceResamplerBase> resampler);
    boost::intrusive_ptr<AudioDeviceResamplerBase> GetResampler() const;
    int GetResamplerLatency() const;

    int GetSize() const { return mSize; }
    int GetRequestedSize() const { return mRequestedSize; }
    float GetClipMaximum() const { return mClipMaximum; }
    float GetClipMinimum() const { return mClipMinimum; }

    std::uint32_t GetReadableFrames() const;
    int GetWritableFrames() const;

    // Regions of min(readable, frames) frames at the read index; returns that count. The read
    // index seen here is the base of the next AdvanceReadIndex.
    std::uint32_t GetReadRegions(RingRegions& regions, int frames);
    // Consumes frames from the base seen by the latest GetReadRegions (the current read index
    // when none is pending), at most the frames readable from that base. The read index never
    // moves back: when an overwrite drop has already moved it past the consumed frames it stays.
    // True when no drop moved the index since the base was seen (the regions were intact).
    bool AdvanceReadIndex(std::uint32_t frames);

    // Copies min(readable, frames) frames from the read index into destination (contiguous) and,
    // as GetReadRegions, takes that read index as the base of the next AdvanceReadIndex. Returns
    // the count. A writer in overwrite mode may drop and overwrite some of them meanwhile.
    std::uint32_t CopyReadRegions(float* destination, int frames);
    // The frames from the base of the pending read regions that a writer's drop has reached by now
    // (0 in normal mode): what a copy taken from the regions must leave out at its start; the
    // frames after them were intact when they were copied.
    std::uint32_t GetDroppedRegionFrames();

    // Regions for frames frames at the write index, at most the writable frames (overwrite mode:
    // at most the capacity; the oldest frames are dropped first when there is too little room).
    void GetWriteRegions(RingRegions& regions, int frames);
    // Publishes frames placed in the write regions (capped as in GetWriteRegions).
    void AdvanceWriteIndex(std::uint32_t frames);

    // Writes frames (source frame i at source[i * sourceStride]) through the resampler when one
    // is set. Without overwrite a write never exceeds the writable frames (the rest is dropped);
    // in overwrite mode a write keeps the newest frames and drops the oldest ones.
    void Write(const float* source, int sourceStride, int frames);

    // Converts up to frames frames into destination (frame i at destination[i * stride]),
    // clipped to the clip levels; with mix the samples are added to the destination. Frames past
    // the ones read are set to 0. consume frees the frames read. Returns the frames read.
    int ReadInterleavedFloat(float* destination, std::uint32_t destinationStride, int frames, bool mix,
                             bool consume);
    int ReadInterleavedInt16(std::int16_t* destination, std::uint32_t destinationStride, int frames,
                             bool mix, bool consume);

    // Empties the ring and resets the resampler.
    void Reset();

    void EnableMetering(bool enable);
    bool IsMeteringEnabled() const;
    // Meter period = trunc(rate * 0.015) frames for rate > 0, else 512.
    void SetSampleRate(float rate);
    float GetSampleRate() const { return mSampleRate; }
    int GetMeterPeriod() const { return mMeterPeriod; }
    void UpdateMeter(const float* samples, std::uint32_t frames);
    // Peak and clip count accumulated since the last hand-over (a clipped run reports 5.0).
    // True, and the values start again from 0, when a meter period has completed since then.
    bool GetMeter(float* peak, std::uint32_t* clips);

private:
    std::uint32_t Readable(std::uint32_t w, std::uint32_t r) const;
    std::uint32_t Writable(std::uint32_t w, std::uint32_t r) const;
    // Overwrite mode: drops frames frames when fewer are writable.
    void MakeRoom(std::uint32_t w, std::uint32_t frames);
    // Moves the read index to target unless it already lies there or beyond; true when it still
    // held expected.
    bool ConsumeTo(std::uint32_t expected, std::uint32_t target);
    void CopyIntoRing(std::uint32_t w, const float* source, std::ptrdiff_t sourceStride, std::uint32_t n);
    void WriteFrames(const float* source, std::ptrdiff_t sourceStride, std::uint32_t n);
    // Write's general path: strided sources, overwrite mode, resampling, metering, a wrapping block.
    void WriteGeneral(const float* source, int sourceStride, int frames);
    void WriteResampled(const float* source, std::ptrdiff_t sourceStride, int frames);
    template <class Sample, class Converter>
    int ReadFrames(Sample* destination, std::uint32_t stride, int frames, bool mix, bool consume,
                   Converter convert);

    // The fields are grouped by the threads that change them, and the groups of the two indices
    // lie at least a cache line apart from each other and from the rest: an update of one index
    // then does not take the other side's line away (the object itself is not over-aligned).
    static constexpr std::size_t kLine = 64;

    // Set while neither side runs; read by both.
    std::atomic<std::uint32_t> mUsers{0};
    std::atomic<std::uint32_t> mHostUsers{0};
    int mBits = 24;
    bool mOverwrite = false;
    int mRequestedSize = 0;
    int mSize = 0;
    std::uint32_t mMask = 0;
    // The samples: mStorage from its first 64-byte boundary on.
    float* mBuffer = nullptr;
    std::unique_ptr<float[]> mStorage;
    boost::intrusive_ptr<AudioDeviceResamplerBase> mResampler;
    float mClipMaximum = 1.0f;
    float mClipMinimum = -1.0f;
    int mMeterPeriod = 512;
    float mSampleRate = 0.0f;
    std::atomic<bool> mMeteringEnabled{false};

    // The writer's.
    char mWriterGap[kLine] = {};
    std::atomic<std::uint32_t> mWriteIndex{0};
    int mMeteredFrames = 0;
    // Strided sources are gathered here before they reach the resampler.
    std::vector<float> mGather;

    // The reader's (an overwrite ring's writer moves it too, when it drops).
    char mReaderGap[kLine] = {};
    std::atomic<std::uint32_t> mReadIndex{0};
    // The read index the pending read regions were taken from.
    std::uint32_t mRegionBase = 0;
    bool mRegionPending = false;

    // Writer and metering thread.
    char mMeterGap[kLine] = {};
    std::atomic<std::uint32_t> mMeterReady{0};
    // Peak (float bits, low word) and clip count (high word), changed as one value.
    std::atomic<std::uint64_t> mMeterValues{0};
};

using AudioDevicePhysicalStreamPtr = boost::intrusive_ptr<AudioDevicePhysicalStream>;

// Sample converters shared with the device classes.
// destination[i] = source[i * sourceStride], 32-bit words copied bit for bit.
ZUNAUDIODEVICE_API void CopyStridedSamples(const std::uint32_t* source, int sourceStride,
                                           std::uint32_t* destination, std::uint32_t count);
// v = source[i] (+ destination[i * destinationStride] with mix), clamped to [minimum, maximum]
// (compared in double), stored as float.
ZUNAUDIODEVICE_API void ConvertFloatToFloat(bool mix, const float* source, float* destination,
                                            int destinationStride, int count, double maximum,
                                            double minimum);
// v = source[i] (+ destination[i * destinationStride] / 32768 with mix), clamped as above;
// destination = trunc(v * 32768) saturated to -32768 .. 32767 (NaN gives 0).
ZUNAUDIODEVICE_API void ConvertFloatToInt16(bool mix, const float* source, std::int16_t* destination,
                                            int destinationStride, int count, double maximum,
                                            double minimum);

} // namespace zunaudiodevice
