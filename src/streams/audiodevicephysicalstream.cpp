// The ring buffer of one device channel: single producer, single consumer, lock-free and
// allocation-free on the audio path.
#include "streams/sampleconverters.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <zunaccelerate/utility/minmax.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

// Vectorise loops of unknown length also at -O2 (GCC's default -O2 model only takes loops that
// need no scalar remainder).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

// The rings' general paths stay out of the common ones, which then need no registers saved.
#if defined(__GNUC__)
#define ZAD_RING_NOINLINE __attribute__((noinline))
#else
#define ZAD_RING_NOINLINE
#endif

namespace zunaudiodevice {

namespace {

constexpr int kMaxSize = 1 << 30;
// Frames an overwrite-mode read validates at a time.
constexpr std::uint32_t kValidatedChunk = 256;

inline std::uint64_t PackMeter(float peak, std::uint32_t clips)
{
    return std::uint64_t(std::bit_cast<std::uint32_t>(peak)) | (std::uint64_t(clips) << 32);
}

inline float PeakOf(std::uint64_t v)
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(v));
}

inline std::uint32_t ClipsOf(std::uint64_t v)
{
    return static_cast<std::uint32_t>(v >> 32);
}

inline bool Later(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b) > 0;
}

// Clips from index start while i < end - 1: a sample beyond the level, or a sample at the level
// followed by another one at the level.
std::uint32_t CountClipsAbove(const float* s, std::uint32_t start, std::uint32_t end, float level)
{
    std::uint32_t count = 0;
    const std::ptrdiff_t last = std::ptrdiff_t(end) - 1;
    for (std::ptrdiff_t i = start; i < last; ++i)
        count += std::uint32_t(s[i] > level) | (std::uint32_t(s[i] == level) & std::uint32_t(s[i + 1] == level));
    return count;
}

std::uint32_t CountClipsBelow(const float* s, std::uint32_t start, std::uint32_t end, float level)
{
    std::uint32_t count = 0;
    const std::ptrdiff_t last = std::ptrdiff_t(end) - 1;
    for (std::ptrdiff_t i = start; i < last; ++i)
        count += std::uint32_t(s[i] < level) | (std::uint32_t(s[i] == level) & std::uint32_t(s[i + 1] == level));
    return count;
}

// Whether some sample is >= level (<= level); NaN samples are neither.
bool AnyAtOrAbove(const float* s, std::uint32_t count, float level)
{
    std::uint32_t any = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        any |= std::uint32_t(s[i] >= level);
    return any != 0;
}

bool AnyAtOrBelow(const float* s, std::uint32_t count, float level)
{
    std::uint32_t any = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        any |= std::uint32_t(s[i] <= level);
    return any != 0;
}

void CopyFrames(float* destination, const float* source, std::ptrdiff_t stride, std::uint32_t count)
{
    if (stride == 1)
        detail::CopyWords(reinterpret_cast<const std::uint32_t*>(source), reinterpret_cast<std::uint32_t*>(destination),
                          count);
    else
        CopyStridedSamples(reinterpret_cast<const std::uint32_t*>(source), int(stride),
                           reinterpret_cast<std::uint32_t*>(destination), count);
}

// Sample memory of an overwrite ring, which a reader may load while a dropping writer stores to
// it. The reader validates what it loaded against the read index afterwards and keeps only the
// samples no drop reached (see ReadValidated), so all it needs is that each 32-bit sample is
// written and read in one access: x86 vector and string moves of aligned floats do that, and they
// keep both sides as fast as the normal mode. ThreadSanitizer would report those loads as the
// races they knowingly are; it is told to ignore the accesses of these copies only (and nothing
// else: the indices and every other access stay checked, on the code that ships).
#if defined(__SANITIZE_THREAD__)
#define ZAD_RING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZAD_RING_TSAN 1
#endif
#endif

#if defined(ZAD_RING_TSAN)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
struct RacyLoads {
    RacyLoads() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
    ~RacyLoads() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
};
#else
struct RacyLoads {};
#endif

// The validation step of a reader of an overwrite ring: a read-modify-write with release order on
// the read index, so that the sample loads before it are ordered before it (a plain acquire load
// would not order them), and answering where a writer's drop has moved the index by now. A writer
// drops with an acquire compare-exchange on the same index before it overwrites, so either the
// reader's loads come first, or the reader sees the drop and leaves those frames out.
inline std::uint32_t ValidateReadIndex(const std::atomic<std::uint32_t>& readIndex)
{
    return const_cast<std::atomic<std::uint32_t>&>(readIndex).fetch_add(0, std::memory_order_acq_rel);
}

void LoadShared(float* destination, const float* source, std::uint32_t count)
{
    // Through the library's copy, not an inlined string move (slow for short pieces).
    [[maybe_unused]] const RacyLoads racy;
    detail::CopyWords(reinterpret_cast<const std::uint32_t*>(source), reinterpret_cast<std::uint32_t*>(destination),
                      count);
}

// True when [a, a + count) and [b, b + count) do not meet.
inline bool Apart(const float* a, const float* b, int count)
{
    const std::size_t bytes = std::size_t(count) * sizeof(float);
    return detail::Apart(a, bytes, b, bytes);
}

struct ToFloat {
    void operator()(bool mix, const float* source, float* destination, std::ptrdiff_t stride, int count,
                    float maximum, float minimum) const
    {
        // A read into a buffer of the caller's own goes straight to the vector loop.
        if (stride == 1 && !mix && count >= detail::kClampContiguousMinimum && Apart(source, destination, count)) {
            detail::gClampContiguous(source, destination, count, maximum, minimum);
            return;
        }
        detail::ClampSamples(mix, source, destination, stride, count, maximum, minimum);
    }
};

struct ToInt16 {
    void operator()(bool mix, const float* source, std::int16_t* destination, std::ptrdiff_t stride, int count,
                    float maximum, float minimum) const
    {
        detail::ConvertSamplesToInt16(mix, source, destination, stride, count, maximum, minimum);
    }
};

// The read of an overwrite ring, whose writer may drop (and then overwrite) frames while they are
// copied: copy a piece, then look at the read index; frames below it may have been overwritten
// and are left out. The rest was read intact (the writer drops before it overwrites). Returns the
// frames delivered, packed from destination frame 0 on (the caller silences the rest).
template <class Sample, class Converter>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
std::uint32_t ReadValidated(const float* buffer, std::uint32_t mask, std::uint32_t size,
                            const std::atomic<std::uint32_t>& readIndex, std::uint32_t r0, std::uint32_t n,
                            Sample* destination, std::ptrdiff_t stride, bool mix, float maximum, float minimum,
                            Converter convert)
{
    std::uint32_t got = 0;
    std::uint32_t pos = r0;
    const std::uint32_t end = r0 + n;
    if (!mix) {
        // Without mixing the piece is converted straight into the destination; frames a drop
        // reached are then squeezed out by moving the rest of the piece down.
        while (pos != end) {
            const std::uint32_t c = std::min(end - pos, kValidatedChunk);
            const std::uint32_t slot = pos & mask;
            const std::uint32_t first = std::min<std::uint32_t>(c, size - slot);
            Sample* d = destination + std::ptrdiff_t(got) * stride;
            {
                [[maybe_unused]] const RacyLoads racy;
                convert(false, buffer + slot, d, stride, int(first), maximum, minimum);
                if (c > first)
                    convert(false, buffer, d + std::ptrdiff_t(first) * stride, stride, int(c - first), maximum,
                            minimum);
            }
            const std::uint32_t r1 = ValidateReadIndex(readIndex);
            const std::uint32_t skip = Later(r1, pos) ? std::min(r1 - pos, c) : 0;
            if (skip > 0)
                for (std::uint32_t i = 0; i < c - skip; ++i)
                    d[std::ptrdiff_t(i) * stride] = d[std::ptrdiff_t(i + skip) * stride];
            got += c - skip;
            pos += c;
        }
        return got;
    }
    float piece[kValidatedChunk];
    while (pos != end) {
        const std::uint32_t c = std::min(end - pos, kValidatedChunk);
        const std::uint32_t slot = pos & mask;
        const std::uint32_t first = std::min<std::uint32_t>(c, size - slot);
        LoadShared(piece, buffer + slot, first);
        if (c > first)
            LoadShared(piece + first, buffer, c - first);
        const std::uint32_t r1 = ValidateReadIndex(readIndex);
        const std::uint32_t skip = Later(r1, pos) ? std::min(r1 - pos, c) : 0;
        convert(mix, piece + skip, destination + std::ptrdiff_t(got) * stride, stride, int(c - skip), maximum,
                minimum);
        got += c - skip;
        pos += c;
    }
    return got;
}

} // namespace

// The private helpers below are inline: only this file uses them, and so the audio paths call no
// helper through the shared library's symbol table.

AudioDevicePhysicalStream::AudioDevicePhysicalStream() = default;

AudioDevicePhysicalStream::~AudioDevicePhysicalStream() = default;

void AudioDevicePhysicalStream::Init(bool overwrite, int requestedSize, int bits)
{
    mBits = bits;
    if (bits >= 1) {
        if (bits >= 64) {
            mClipMaximum = 1.0f;
        } else {
            const std::int64_t m = std::int64_t(1) << (bits - 1);
            mClipMaximum = float(m - 1) / float(m);
        }
        mClipMinimum = -1.0f;
    } else {
        mClipMaximum = std::numeric_limits<float>::max();
        mClipMinimum = -std::numeric_limits<float>::max();
    }

    int size = 1;
    while (size < requestedSize && size < kMaxSize)
        size *= 2;
    mSize = size;
    mMask = std::uint32_t(size - 1);
    mOverwrite = overwrite;
    mRequestedSize = requestedSize;

    // 16 floats more, for the 64-byte boundary.
    mStorage.reset(new float[std::size_t(size) + 16]);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mStorage.get());
    mBuffer = reinterpret_cast<float*>((start + 63) & ~std::uintptr_t(63));
    mReadIndex.store(0, std::memory_order_relaxed);
    mWriteIndex.store(0, std::memory_order_release);
    mRegionPending = false;
}

std::uint32_t AudioDevicePhysicalStream::AddUser()
{
    return mUsers.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::uint32_t AudioDevicePhysicalStream::RemoveUser()
{
    return mUsers.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

void AudioDevicePhysicalStream::AddHostUser() { mHostUsers.fetch_add(1, std::memory_order_acq_rel); }

void AudioDevicePhysicalStream::RemoveHostUser()
{
    std::uint32_t users = mHostUsers.load(std::memory_order_acquire);
    while (users > 0 && !mHostUsers.compare_exchange_weak(users, users - 1, std::memory_order_acq_rel)) {
    }
}

bool AudioDevicePhysicalStream::HasHostUsers() const { return mHostUsers.load(std::memory_order_acquire) > 0; }

void AudioDevicePhysicalStream::SetResampler(boost::intrusive_ptr<AudioDeviceResamplerBase> resampler)
{
    if (resampler && mGather.size() < std::size_t(resampler->GetIOBlockSize()))
        mGather.resize(std::size_t(resampler->GetIOBlockSize()));
    mResampler = std::move(resampler);
}

boost::intrusive_ptr<AudioDeviceResamplerBase> AudioDevicePhysicalStream::GetResampler() const
{
    return mResampler;
}

int AudioDevicePhysicalStream::GetResamplerLatency() const
{
    return mResampler ? mResampler->GetLatency() : 0;
}

inline std::uint32_t AudioDevicePhysicalStream::Readable(std::uint32_t w, std::uint32_t r) const
{
    const std::uint32_t d = w - r;
    if (static_cast<std::int32_t>(d) <= 0)
        return 0;
    return d < mMask ? d : mMask;
}

inline std::uint32_t AudioDevicePhysicalStream::Writable(std::uint32_t w, std::uint32_t r) const
{
    return mMask - Readable(w, r);
}

std::uint32_t AudioDevicePhysicalStream::GetReadableFrames() const
{
    // The write index first: a read index loaded later never lags it by more than the capacity.
    const std::uint32_t w = mWriteIndex.load(std::memory_order_acquire);
    const std::uint32_t r = mReadIndex.load(std::memory_order_acquire);
    return Readable(w, r);
}

int AudioDevicePhysicalStream::GetWritableFrames() const
{
    const std::uint32_t w = mWriteIndex.load(std::memory_order_acquire);
    const std::uint32_t r = mReadIndex.load(std::memory_order_acquire);
    return int(Writable(w, r));
}

inline void AudioDevicePhysicalStream::MakeRoom(std::uint32_t w, std::uint32_t frames)
{
    std::uint32_t r = mReadIndex.load(std::memory_order_acquire);
    for (;;) {
        if (Writable(w, r) >= frames)
            return;
        // The oldest frames go, the whole count and not only the deficit. Acquire: the samples
        // that overwrite the dropped frames are stored after it (see ValidateReadIndex).
        if (mReadIndex.compare_exchange_weak(r, r + frames, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
            return;
    }
}

inline bool AudioDevicePhysicalStream::ConsumeTo(std::uint32_t expected, std::uint32_t target)
{
    if (!mOverwrite) {
        // Only the reader moves the read index of a normal ring.
        mReadIndex.store(target, std::memory_order_release);
        return true;
    }
    std::uint32_t current = expected;
    if (mReadIndex.compare_exchange_strong(current, target, std::memory_order_acq_rel,
                                           std::memory_order_relaxed))
        return true;
    // A drop moved the index meanwhile: it never goes back, and it still passes the frames
    // consumed here unless the drop already went further.
    while (Later(target, current)) {
        if (mReadIndex.compare_exchange_weak(current, target, std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
            break;
    }
    return false;
}

inline void AudioDevicePhysicalStream::CopyIntoRing(std::uint32_t w, const float* source, std::ptrdiff_t sourceStride,
                                             std::uint32_t n)
{
    const std::uint32_t slot = w & mMask;
    const std::uint32_t first = std::min<std::uint32_t>(n, std::uint32_t(mSize) - slot);
    float* buffer = mBuffer;
    CopyFrames(buffer + slot, source, sourceStride, first);
    if (n > first)
        CopyFrames(buffer, source + std::ptrdiff_t(first) * sourceStride, sourceStride, n - first);
    if (mMeteringEnabled.load(std::memory_order_relaxed)) {
        UpdateMeter(buffer + slot, first);
        if (n > first)
            UpdateMeter(buffer, n - first);
    }
}

inline void AudioDevicePhysicalStream::WriteFrames(const float* source, std::ptrdiff_t sourceStride, std::uint32_t n)
{
    if (n == 0 || !mBuffer)
        return;
    const std::uint32_t w = mWriteIndex.load(std::memory_order_relaxed);
    if (mOverwrite) {
        if (n > mMask) {
            // Only the newest frames fit.
            source += std::ptrdiff_t(n - mMask) * sourceStride;
            n = mMask;
        }
        if (n == 0)
            return;
        MakeRoom(w, n);
    } else {
        const std::uint32_t r = mReadIndex.load(std::memory_order_acquire);
        n = std::min(n, Writable(w, r));
        if (n == 0)
            return;
    }
    CopyIntoRing(w, source, sourceStride, n);
    mWriteIndex.store(w + n, std::memory_order_release);
}

void AudioDevicePhysicalStream::Write(const float* source, int sourceStride, int frames)
{
    // The common case without the general path's steps: a normal ring, a buffer of the caller's
    // own, all of it fitting in one piece, no metering. It saves no registers: everything else is
    // a tail call (restores after the copy would load from the stack behind its pending stores).
    if (sourceStride == 1 && frames >= 8 && source && mBuffer && !mOverwrite && !mResampler &&
        !mMeteringEnabled.load(std::memory_order_relaxed)) {
        const std::uint32_t n = std::uint32_t(frames);
        const std::uint32_t w = mWriteIndex.load(std::memory_order_relaxed); // only the writer moves it
        const std::uint32_t r = mReadIndex.load(std::memory_order_acquire);
        const std::uint32_t slot = w & mMask;
        // Room for all of it (the readable frames w - r plus n at most the capacity), unwrapped.
        if (std::uint64_t(w - r) + n <= mMask && slot + n <= std::uint32_t(mSize)) {
            detail::gCopyPublish(reinterpret_cast<const std::uint32_t*>(source),
                                 reinterpret_cast<std::uint32_t*>(mBuffer + slot), n, &mWriteIndex, w + n);
            return;
        }
    }
    WriteGeneral(source, sourceStride, frames);
}

ZAD_RING_NOINLINE void AudioDevicePhysicalStream::WriteGeneral(const float* source, int sourceStride, int frames)
{
    if (!source || frames <= 0 || !mBuffer)
        return;
    // SetResampler never runs during a write: the ring's own reference keeps the resampler.
    if (!mResampler) {
        WriteFrames(source, sourceStride, std::uint32_t(frames));
        return;
    }
    WriteResampled(source, sourceStride, frames);
}

ZAD_RING_NOINLINE void AudioDevicePhysicalStream::WriteResampled(const float* source, std::ptrdiff_t stride,
                                                                 int frames)
{
    AudioDeviceResamplerBase* const resampler = mResampler.get();
    const int block = std::max(resampler->GetIOBlockSize(), 1);
    float* converted = resampler->GetBuffer();
    std::ptrdiff_t offset = 0;
    while (frames > 0) {
        int chunk = std::min(frames, block);
        const float* input = source + offset;
        if (stride != 1) {
            chunk = std::min<int>(chunk, int(mGather.size()));
            if (chunk == 0)
                return;
            for (int i = 0; i < chunk; ++i)
                mGather[std::size_t(i)] = input[std::ptrdiff_t(i) * stride];
            input = mGather.data();
        }
        const int produced = resampler->Process(input, converted, chunk);
        if (produced > 0)
            WriteFrames(converted, 1, std::uint32_t(produced));
        frames -= chunk;
        if (frames > 0)
            offset += std::ptrdiff_t(chunk) * stride;
    }
}

template <class Sample, class Converter>
ZAD_RING_NOINLINE int AudioDevicePhysicalStream::ReadFrames(Sample* destination, std::uint32_t destinationStride, int frames,
                                          bool mix, bool consume, Converter convert)
{
    if (!destination || frames <= 0)
        return 0;
    const std::ptrdiff_t stride = int(destinationStride);
    const float maximum = mClipMaximum;
    const float minimum = mClipMinimum;
    std::uint32_t got = 0;
    if (consume)
        mRegionPending = false;
    if (mBuffer) {
        const std::uint32_t w = mWriteIndex.load(std::memory_order_acquire);
        const std::uint32_t r0 = mReadIndex.load(std::memory_order_acquire);
        const std::uint32_t n = std::min(Readable(w, r0), std::uint32_t(frames));
        if (n > 0) {
            const float* buffer = mBuffer;
            if (!mOverwrite) {
                const std::uint32_t slot = r0 & mMask;
                const std::uint32_t first = std::min<std::uint32_t>(n, std::uint32_t(mSize) - slot);
                convert(mix, buffer + slot, destination, stride, int(first), maximum, minimum);
                if (n > first)
                    convert(mix, buffer, destination + std::ptrdiff_t(first) * stride, stride, int(n - first),
                            maximum, minimum);
                got = n;
            } else {
                got = ReadValidated(buffer, mMask, std::uint32_t(mSize), mReadIndex, r0, n, destination, stride, mix,
                                    maximum, minimum, convert);
            }
            if (consume)
                ConsumeTo(r0, r0 + n);
        }
    }
    for (std::uint32_t i = got; i < std::uint32_t(frames); ++i)
        destination[std::ptrdiff_t(i) * stride] = Sample(0);
    return int(got);
}

int AudioDevicePhysicalStream::ReadInterleavedFloat(float* destination, std::uint32_t destinationStride, int frames,
                                                    bool mix, bool consume)
{
    // The common case without the general path's steps: a normal ring read whole and in one piece
    // into a buffer of the caller's own.
    if (destinationStride == 1 && !mix && !mOverwrite && mBuffer && destination &&
        frames >= detail::kClampContiguousMinimum) {
        const std::uint32_t w = mWriteIndex.load(std::memory_order_acquire);
        const std::uint32_t r0 = mReadIndex.load(std::memory_order_relaxed); // only the reader moves it
        const std::uint32_t slot = r0 & mMask;
        const float* const source = mBuffer + slot;
        if (Readable(w, r0) >= std::uint32_t(frames) && slot + std::uint32_t(frames) <= std::uint32_t(mSize) &&
            Apart(source, destination, frames)) {
            if (consume)
                mRegionPending = false;
            return detail::gClampRelease(source, destination, frames, mClipMaximum, mClipMinimum,
                                         consume ? &mReadIndex : nullptr, r0 + std::uint32_t(frames));
        }
    }
    return ReadFrames(destination, destinationStride, frames, mix, consume, ToFloat());
}

int AudioDevicePhysicalStream::ReadInterleavedInt16(std::int16_t* destination, std::uint32_t destinationStride,
                                                    int frames, bool mix, bool consume)
{
    return ReadFrames(destination, destinationStride, frames, mix, consume, ToInt16());
}

std::uint32_t AudioDevicePhysicalStream::GetReadRegions(RingRegions& regions, int frames)
{
    regions = RingRegions();
    if (!mBuffer)
        return 0;
    const std::uint32_t w = mWriteIndex.load(std::memory_order_acquire);
    const std::uint32_t r0 = mReadIndex.load(std::memory_order_acquire);
    const std::uint32_t n = frames > 0 ? std::min(Readable(w, r0), std::uint32_t(frames)) : 0;
    mRegionBase = r0;
    mRegionPending = true;
    const std::uint32_t slot = r0 & mMask;
    regions.first = mBuffer + slot;
    if (slot + n <= std::uint32_t(mSize)) {
        regions.firstFrames = n;
    } else {
        regions.firstFrames = std::uint32_t(mSize) - slot;
        regions.second = mBuffer;
        regions.secondFrames = n - (std::uint32_t(mSize) - slot);
    }
    return n;
}

bool AudioDevicePhysicalStream::AdvanceReadIndex(std::uint32_t frames)
{
    if (!mBuffer) {
        mRegionPending = false;
        return true;
    }
    const std::uint32_t w = mWriteIndex.load(std::memory_order_acquire);
    const std::uint32_t base = mRegionPending ? mRegionBase : mReadIndex.load(std::memory_order_acquire);
    mRegionPending = false;
    // Never past the write index.
    const std::uint32_t available = Later(w, base) ? w - base : 0;
    return ConsumeTo(base, base + std::min(frames, available));
}

std::uint32_t AudioDevicePhysicalStream::CopyReadRegions(float* destination, int frames)
{
    RingRegions regions;
    const std::uint32_t n = destination ? GetReadRegions(regions, frames) : 0;
    const auto copy = [this](float* to, const float* from, std::int64_t count) {
        if (count <= 0)
            return;
        if (mOverwrite)
            LoadShared(to, from, std::uint32_t(count));
        else
            std::memcpy(to, from, std::size_t(count) * sizeof(float));
    };
    copy(destination, regions.first, regions.firstFrames);
    copy(destination + regions.firstFrames, regions.second, regions.secondFrames);
    return n;
}

std::uint32_t AudioDevicePhysicalStream::GetDroppedRegionFrames()
{
    if (!mOverwrite || !mRegionPending || !mBuffer)
        return 0;
    const std::uint32_t r1 = ValidateReadIndex(mReadIndex);
    return Later(r1, mRegionBase) ? r1 - mRegionBase : 0;
}

void AudioDevicePhysicalStream::GetWriteRegions(RingRegions& regions, int frames)
{
    regions = RingRegions();
    if (!mBuffer)
        return;
    const std::uint32_t w = mWriteIndex.load(std::memory_order_relaxed);
    std::uint32_t n = frames > 0 ? std::uint32_t(frames) : 0;
    if (mOverwrite) {
        n = std::min(n, mMask);
        if (n > 0)
            MakeRoom(w, n);
    } else {
        n = std::min(n, Writable(w, mReadIndex.load(std::memory_order_acquire)));
    }
    const std::uint32_t slot = w & mMask;
    regions.first = mBuffer + slot;
    if (slot + n <= std::uint32_t(mSize)) {
        regions.firstFrames = n;
    } else {
        regions.firstFrames = std::uint32_t(mSize) - slot;
        regions.second = mBuffer;
        regions.secondFrames = n - (std::uint32_t(mSize) - slot);
    }
}

void AudioDevicePhysicalStream::AdvanceWriteIndex(std::uint32_t frames)
{
    if (!mBuffer || frames == 0)
        return;
    const std::uint32_t w = mWriteIndex.load(std::memory_order_relaxed);
    std::uint32_t n = frames;
    if (mOverwrite) {
        n = std::min(n, mMask);
        if (n > 0)
            MakeRoom(w, n);
    } else {
        n = std::min(n, Writable(w, mReadIndex.load(std::memory_order_acquire)));
    }
    mWriteIndex.store(w + n, std::memory_order_release);
}

void AudioDevicePhysicalStream::Reset()
{
    // Runs while neither side does.
    mReadIndex.store(0, std::memory_order_relaxed);
    mWriteIndex.store(0, std::memory_order_release);
    mRegionPending = false;
    if (mResampler)
        mResampler->Reset();
}

void AudioDevicePhysicalStream::EnableMetering(bool enable)
{
    mMeteringEnabled.store(enable, std::memory_order_relaxed);
    mMeterValues.store(0, std::memory_order_relaxed);
}

bool AudioDevicePhysicalStream::IsMeteringEnabled() const
{
    return mMeteringEnabled.load(std::memory_order_relaxed);
}

void AudioDevicePhysicalStream::SetSampleRate(float rate)
{
    mSampleRate = rate;
    mMeteredFrames = 0;
    if (rate > 0.0f) {
        const double frames = std::trunc(double(rate) * 0.015);
        // At least one frame, so that a period always ends.
        mMeterPeriod = frames < 1.0 ? 1 : (frames > double(kMaxSize) ? kMaxSize : int(frames));
    } else {
        mMeterPeriod = 512;
    }
}

void AudioDevicePhysicalStream::UpdateMeter(const float* samples, std::uint32_t frames)
{
    if (!samples || frames == 0)
        return;
    const float clipMaximum = mClipMaximum;
    const float clipMinimum = mClipMinimum;
    std::uint64_t values = mMeterValues.load(std::memory_order_relaxed);
    // A clip needs a sample at or beyond a clip level, and a chunk's scans run on to the last
    // sample of the call: when no sample of the call reaches a level, its scans can only count 0
    // and are left out. A call of one chunk learns that from the chunk's own extremes.
    const bool oneChunk = frames <= std::uint32_t(std::max(mMeterPeriod - mMeteredFrames, 1));
    bool reachesMaximum = true;
    bool reachesMinimum = true;
    if (!oneChunk) {
        reachesMaximum = AnyAtOrAbove(samples, frames, clipMaximum);
        reachesMinimum = AnyAtOrBelow(samples, frames, clipMinimum);
    }
    std::uint32_t remaining = frames;
    while (remaining > 0) {
        const std::uint32_t left = std::uint32_t(std::max(mMeterPeriod - mMeteredFrames, 1));
        const std::uint32_t chunk = std::min(remaining, left);
        float minimum = 0.0f, maximum = 0.0f;
        int minimumIndex = 0, maximumIndex = 0;
        zunaccelerate::utility::MinMaxIndex(samples, int(chunk), &minimum, &maximum, &minimumIndex,
                                            &maximumIndex);
        if (oneChunk) {
            reachesMaximum = maximum >= clipMaximum;
            reachesMinimum = minimum <= clipMinimum;
        }
        // The metering thread may clear the values meanwhile: then count again from its zeros.
        for (;;) {
            float peak = PeakOf(values);
            std::uint32_t clips = ClipsOf(values);
            if (maximum >= peak && reachesMaximum)
                clips += CountClipsAbove(samples, std::uint32_t(maximumIndex), remaining, clipMaximum);
            if (-minimum >= peak && reachesMinimum)
                clips += CountClipsBelow(samples, std::uint32_t(minimumIndex), remaining, clipMinimum);
            if (clips > 0)
                peak = 5.0f;
            peak = std::max(peak, std::max(maximum, -minimum));
            const std::uint64_t updated = PackMeter(peak, clips);
            if (mMeterValues.compare_exchange_weak(values, updated, std::memory_order_relaxed,
                                                   std::memory_order_relaxed)) {
                values = updated;
                break;
            }
        }
        mMeteredFrames += int(chunk);
        if (mMeteredFrames >= mMeterPeriod) {
            mMeteredFrames = 0;
            mMeterReady.store(1, std::memory_order_release);
        }
        samples += chunk;
        remaining -= chunk;
    }
}

bool AudioDevicePhysicalStream::GetMeter(float* peak, std::uint32_t* clips)
{
    std::uint32_t ready = 1;
    const bool handedOver =
        mMeterReady.compare_exchange_strong(ready, 0, std::memory_order_acq_rel, std::memory_order_acquire);
    // On a hand-over the values are taken and cleared in one step, so that nothing the writer
    // adds in between is lost.
    const std::uint64_t values = handedOver ? mMeterValues.exchange(0, std::memory_order_acq_rel)
                                            : mMeterValues.load(std::memory_order_acquire);
    if (peak)
        *peak = PeakOf(values);
    if (clips)
        *clips = ClipsOf(values);
    return handedOver;
}

} // namespace zunaudiodevice
