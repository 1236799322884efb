/*
 * Records float audio to a WAV file through a ring buffer with one producer and one consumer.
 * PutAudio interleaves each block into the ring without taking a lock, and a writer thread moves
 * whole chunks from the ring to disk. The two sides share only the ring and its two indices, each
 * index advanced by one side. The header goes out first with zero sizes; the destructor ends the
 * thread, writes the remainder and then fills the sizes in. If opening fails, no Impl is kept and
 * the public methods do nothing or return 0 or false.
 */
#include <zunaudiodevice/audiofilewriter.h>

#include "library/tracing.h"
#include "streams/interleave.h"

#include <zuncore/filesupport/file.h>
#include <zuncore/threads/executor.h>
#include <zuncore/threads/threadpriority.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace zunaudiodevice {

namespace {

static_assert(std::endian::native == std::endian::little, "the ring's floats go to the file as they are");

constexpr std::uint32_t kChunkFrames = 0x10000;    // frames per disk write
constexpr std::uint32_t kRingBytes = 0x200000;     // 2 MiB
constexpr std::uint32_t kBytesPerSample = 4;
constexpr std::uint32_t kRingSamples = kRingBytes / kBytesPerSample;
// The block align (channels x 4) is a 16-bit field.
constexpr int kMaxChannels = 0xFFFF / kBytesPerSample;
// Largest value a 32-bit RIFF or data size field can hold.
constexpr std::uint64_t kMaxChunkBytes = 0xFFFFFFFFull;
// PutAudio notifies without holding the mutex, so a wake-up can fall between the writer's check
// and its wait. This timeout of 50 ms bounds the delay that causes.
constexpr auto kWriterWait = std::chrono::microseconds(50000);

// The IEEE-float sub-format 00000003-0000-0010-8000-00AA00389B71 as stored.
constexpr unsigned char kFloatSubFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Low byte first, as WAV fields are stored; bits above the lower 16 are dropped.
void Put16(std::vector<unsigned char>& out, std::uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

// Low half first, so 0x0003FFFE becomes FE FF 03 00.
void Put32(std::vector<unsigned char>& out, std::uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Copies exactly four characters, so the tag must have at least that many; the terminator is not
// written.
void PutTag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

} // namespace

class AudioFileWriter::Impl {
public:
    // The ring holds a fixed number of samples, so its length in frames shrinks as channels grow.
    // Stereo gives 524288 / 2 = 262144 frames and chunks of 65536; six channels give 87381 frames
    // and chunks of 43690. Channels must not be 0, which the public constructor checks before it
    // gets here.
    Impl(std::uint32_t channels, std::uint32_t rate, const zuncore::UTF16String& path, std::uint64_t dataByteLimit)
        : mFile(path),
          mRingCapacity(kRingSamples / channels),
          mChunkFrames(std::min(kChunkFrames, mRingCapacity / 2)),
          mChannels(channels),
          mRate(rate),
          mDataByteLimit(std::min(dataByteLimit, kMaxChunkBytes))
    {
    }

    // Creates the file and writes the header; false (with a trace line, no file left) on failure.
    bool Open()
    {
        const zuncore::UTF16String parent = mFile.Parent().GetPath();
        if (!zuncore::filesupport::Dir::Exists(parent)) {
            TraceText("AudioFileWriter: not recording to \"" + UTF8(mFile.GetPath()) +
                      "\": the directory does not exist");
            return false;
        }
        // Only a regular file is replaced: a device node, a FIFO or a symbolic link at the path
        // stays as it is, and nothing is recorded.
        const zuncore::filesupport::FileKind kind = mFile.GetKind();
        if (kind == zuncore::filesupport::FileKind::kOther) {
            TraceText("AudioFileWriter: not recording to \"" + UTF8(mFile.GetPath()) +
                      "\": it is not a regular file");
            return false;
        }
        // An earlier recording at this path is removed, so no old bytes can remain behind a
        // shorter new one.
        if (kind == zuncore::filesupport::FileKind::kRegular)
            mFile.Delete();
        if (!mFile.Create()) {
            TraceText("AudioFileWriter: not recording to \"" + UTF8(mFile.GetPath()) +
                      "\": the file cannot be created");
            return false;
        }
        mStream = std::make_unique<zuncore::filesupport::OPlatformByteStream>(mFile);
        if (!mStream->good() || !WriteHeader()) {
            // The stream is let go before the file is deleted, because Windows generally refuses
            // to delete a file that is still open.
            mStream.reset();
            mFile.Delete();
            TraceText("AudioFileWriter: not recording to \"" + UTF8(mFile.GetPath()) +
                      "\": the file cannot be written");
            return false;
        }
        // Both buffers get their final size here, before the writer thread starts; PutAudio only
        // fills them and never resizes them.
        mRing.assign(static_cast<std::size_t>(mRingCapacity) * mChannels, 0.0f);
        mShifted.assign(mChannels, nullptr);
        return true;
    }

    // Call only after Open has succeeded, since the task uses the stream and the ring at once. The
    // task keeps a plain pointer to this object, which must therefore stay alive until Finish has
    // joined the thread.
    void StartWriterThread()
    {
        mExecutor = zuncore::threads::CreateAsyncThreadedExecutor(
            "zunaudiodevice::AudioFileWriter::Impl", 1, zuncore::threads::ThreadPriority(3),
            zuncore::threads::Task(), zuncore::threads::Task());
        mExecutor->Execute([this] { WriterThreadProc(); });
    }

    // For one calling thread at a time: two concurrent calls would read the same write index and
    // fill the same slots. A block with a null channel pointer is ignored as a whole and not
    // counted as dropped.
    void PutAudio(float** planar, int frames) noexcept
    {
        if (!planar || frames <= 0)
            return;
        for (std::uint32_t c = 0; c < mChannels; ++c)
            if (!planar[c])
                return;
        // This side owns the write index, so a relaxed load is enough. The acquire on the read
        // index pairs with the writer's release, so slots are reused only after their samples have
        // been handed to the stream.
        const std::uint32_t w = mWriteIndex.load(std::memory_order_relaxed);
        const std::uint32_t r = mReadIndex.load(std::memory_order_acquire);
        const std::uint32_t pending = Distance(r, w);
        // One slot stays empty so that a full ring differs from an empty one.
        const std::uint32_t room = mRingCapacity - 1 - pending;
        const std::uint32_t count = std::min(static_cast<std::uint32_t>(frames), room);
        // When room runs short the end of the new block is dropped; frames already in the ring are
        // kept.
        if (count < static_cast<std::uint32_t>(frames))
            mDroppedFrames.fetch_add(static_cast<std::uint32_t>(frames) - count, std::memory_order_relaxed);
        if (count == 0)
            return;

        // A block that reaches past the ring's end is split. With 262144 frames of capacity, a
        // write index of 262000 and 512 new frames, 144 go to the end, 368 to the start, and the
        // new index is 368.
        const std::uint32_t first = std::min(count, mRingCapacity - w);
        Interleave(planar, 0, first, w);
        Interleave(planar, first, count - first, 0);
        const std::uint32_t newWrite = (w + count) % mRingCapacity;
        // The release publishes the samples together with the index; storing it before the copies
        // would let the writer read unfinished frames.
        mWriteIndex.store(newWrite, std::memory_order_release);
        // The pending count may be out of date by now, but only too high, so the worst result is a
        // needless wake-up.
        if (pending + count >= mChunkFrames)
            mWake.notify_one();
    }

    // Does one step of the writer loop on the calling thread, taking the mutex that WriteChunk
    // relies on.
    std::uint32_t RunWriterPass()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return WriteChunk();
    }

    // The indices are loaded separately, so the result is exact only while neither side is moving.
    std::uint32_t PendingFrames() const noexcept
    {
        return Distance(mReadIndex.load(std::memory_order_acquire), mWriteIndex.load(std::memory_order_acquire));
    }

    // The two counters do not overlap: one counts frames the ring had no room for, the other
    // frames it accepted that did not get counted as written.
    std::uint64_t DroppedFrames() const noexcept
    {
        return mDroppedFrames.load(std::memory_order_relaxed) + mLostAtEnd.load(std::memory_order_relaxed);
    }

    // Ends the writer loop, writes what the ring still holds (up to the size limit) and fills in
    // the sizes.
    void Finish()
    {
        {
            // The writer holds this mutex from its check of the flag until it waits, so setting
            // the flag under it ensures that the notification below is not missed.
            std::lock_guard<std::mutex> lock(mMutex);
            mStopFlag.exchange(1, std::memory_order_acq_rel);
        }
        mWake.notify_one();
        // Once the thread is joined, this one is the only consumer, so the code below uses the
        // stream, the read index and the frame count without the mutex. Without a writer thread
        // there is nothing to join.
        if (mExecutor) {
            mExecutor->Finish(true);
            mExecutor->Join();
            mExecutor.reset();
        }

        const std::uint32_t r = mReadIndex.load(std::memory_order_acquire);
        const std::uint32_t w = mWriteIndex.load(std::memory_order_acquire);
        const std::uint32_t pending = Distance(r, w);
        // The inner min keeps the unsigned subtraction from wrapping below zero.
        const std::uint64_t fit = MaxFrames() - std::min(MaxFrames(), mFramesWritten);
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(pending, fit));
        mLostAtEnd.fetch_add(pending - count, std::memory_order_relaxed);
        WriteFrames(r, count);
        // The ring is marked empty even when some of its frames did not fit; those have already
        // been counted as lost.
        mReadIndex.store(w, std::memory_order_release);

        // If no frames were written, both size fields keep the zeros from WriteHeader.
        if (mFramesWritten != 0) {
            // MaxFrames keeps both sizes within 32 bits.
            const std::uint64_t dataBytes = mFramesWritten * mChannels * kBytesPerSample;
            const std::uint32_t dataSize = static_cast<std::uint32_t>(dataBytes);
            // The RIFF size leaves out the first 8 bytes of the file. With the plain header the
            // data size sits at 42, so 1000 data bytes give 1038, which is the file length of 1046
            // less 8.
            const std::uint32_t riffSize = static_cast<std::uint32_t>(dataBytes + mDataSizePosition - 4);
            std::vector<unsigned char> field;
            Put32(field, dataSize);
            mStream->Seek(mDataSizePosition);
            mStream->Write(field.data(), field.size());
            field.clear();
            Put32(field, riffSize);
            // The RIFF size directly follows the four-byte tag at the start of the file.
            mStream->Seek(4);
            mStream->Write(field.data(), field.size());
        }
        mStream->Flush();
        if (!mStream->good())
            TraceText("AudioFileWriter: writing \"" + UTF8(mFile.GetPath()) + "\" failed");
        const std::uint64_t dropped = DroppedFrames();
        if (dropped != 0) {
            TraceText("AudioFileWriter: " + std::to_string(dropped) + " frames dropped from \"" +
                      UTF8(mFile.GetPath()) + "\" (ring full or size limit reached)");
        }
    }

private:
    // Frames from one index forward to the other, across the ring's end if needed: with a capacity
    // of 87381, from 87000 to 100 is 481. Equal indices mean empty.
    std::uint32_t Distance(std::uint32_t from, std::uint32_t to) const noexcept
    {
        return to >= from ? to - from : to + mRingCapacity - from;
    }

    // The frames the data chunk may hold: its own 32-bit size and the RIFF size (data bytes +
    // data size position - 4) stay within 32 bits.
    std::uint64_t MaxFrames() const noexcept
    {
        // For stereo without a lower limit this leaves 4294967295 - 38 bytes, or 536870907 whole
        // frames of 8 bytes. The position must already have been set by WriteHeader.
        const std::uint64_t riffRoom = kMaxChunkBytes - (mDataSizePosition - 4);
        return std::min(mDataByteLimit, riffRoom) / (static_cast<std::uint64_t>(mChannels) * kBytesPerSample);
    }

    // Copies count frames, starting at frame from of the source, to ringFrame; the caller makes
    // sure they do not pass the ring's end. The offset is nonzero only for the second piece of a
    // split block, which needs shifted channel pointers.
    void Interleave(float** planar, std::uint32_t from, std::uint32_t count, std::uint32_t ringFrame) noexcept
    {
        if (count == 0)
            return;
        const float* const* sources = planar;
        if (from != 0) {
            for (std::uint32_t c = 0; c < mChannels; ++c)
                mShifted[c] = planar[c] + from;
            sources = mShifted.data();
        }
        // Without levels the samples are copied bit for bit.
        InterleaveChannels(sources, nullptr, static_cast<int>(mChannels), static_cast<int>(count),
                           DeviceSampleFormat::kFloat32, mRing.data() + static_cast<std::size_t>(ringFrame) * mChannels);
    }

    bool WriteHeader()
    {
        // Only six channels get the extensible format with its channel mask; every other count
        // gets the plain float format.
        const bool extensible = mChannels == 6;
        const std::uint32_t extraSize = extensible ? 22 : 0;
        std::vector<unsigned char> h;
        PutTag(h, "RIFF");
        Put32(h, 0);
        PutTag(h, "WAVE");
        PutTag(h, "fmt ");
        // The format chunk is 16 bytes of fixed fields plus the 2-byte extra size, so 18, or 40
        // with the 22 extra bytes.
        Put32(h, extraSize + 18);
        Put16(h, extensible ? 0xFFFE : 3);
        Put16(h, mChannels);
        Put32(h, mRate);
        // Bytes per second; the public constructor has refused combinations whose product exceeds
        // 32 bits.
        Put32(h, mChannels * mRate * kBytesPerSample);
        Put16(h, mChannels * kBytesPerSample);
        Put16(h, 32);
        Put16(h, extraSize);
        if (extensible) {
            // Valid bits equal to the sample size: readers take a smaller value (0 included) for
            // padded samples, which some of them refuse.
            Put16(h, 32);
            Put32(h, 0x3F); // channel mask
            h.insert(h.end(), std::begin(kFloatSubFormat), std::end(kFloatSubFormat));
        }
        PutTag(h, "data");
        // Finish returns to this offset: 42 for the plain header, 64 for the extensible one.
        mDataSizePosition = h.size();
        Put32(h, 0);
        mReadIndex.store(0);
        mWriteIndex.store(0);
        return mStream->Write(h.data(), h.size());
    }

    // Writes count frames from ring frame r on (in two pieces when they reach past the ring's end).
    void WriteFrames(std::uint32_t r, std::uint32_t count)
    {
        if (count == 0)
            return;
        // After one failed write nothing more is attempted, and later frames are counted as lost.
        if (mWriteFailed) {
            mLostAtEnd.fetch_add(count, std::memory_order_relaxed);
            return;
        }
        const std::uint32_t first = std::min(count, mRingCapacity - r);
        const std::size_t frameBytes = static_cast<std::size_t>(mChannels) * kBytesPerSample;
        bool ok = mStream->Write(mRing.data() + static_cast<std::size_t>(r) * mChannels, first * frameBytes);
        if (ok && count > first)
            ok = mStream->Write(mRing.data(), (count - first) * frameBytes);
        if (ok) {
            // Only frames whose write succeeded completely count, so the sizes filled in later do
            // not include a partly written chunk.
            mFramesWritten += count;
        } else {
            mWriteFailed = true;
            mLostAtEnd.fetch_add(count, std::memory_order_relaxed);
        }
    }

    // One chunk when a chunk is pending and fits under the size limit; the mutex is held.
    std::uint32_t WriteChunk()
    {
        const std::uint32_t r = mReadIndex.load(std::memory_order_relaxed);
        const std::uint32_t w = mWriteIndex.load(std::memory_order_acquire);
        // Near the size limit a whole chunk no longer fits and stays in the ring. PutAudio then
        // drops frames once the ring is full, and Finish writes as many of the rest as still fit.
        if (Distance(r, w) < mChunkFrames || mFramesWritten + mChunkFrames > MaxFrames())
            return 0;
        const std::uint64_t before = mFramesWritten;
        WriteFrames(r, mChunkFrames);
        // The index moves on even after a failed write, so the ring keeps draining.
        mReadIndex.store((r + mChunkFrames) % mRingCapacity, std::memory_order_release);
        return static_cast<std::uint32_t>(mFramesWritten - before);
    }

    // The mutex is held throughout except inside wait_for, which is when RunWriterPass or Finish
    // can take it.
    void WriterThreadProc()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Chunks that became pending while one was written go out at once: a wake-up that came
        // during a write is not waited for again.
        while (mStopFlag.load(std::memory_order_acquire) == 0) {
            // Zero also comes back after a failed write or at the size limit, so the loop waits in
            // those cases instead of spinning.
            if (WriteChunk() == 0)
                mWake.wait_for(lock, kWriterWait);
        }
    }

    // Finish resets this before the object goes. As the first member it would otherwise be
    // destroyed last, after the ring and mutex its task uses.
    zuncore::threads::ThreadedExecutorPtr mExecutor;
    zuncore::filesupport::File mFile;
    std::unique_ptr<zuncore::filesupport::OPlatformByteStream> mStream;
    std::atomic<std::uint32_t> mWriteIndex{0}; // advanced by PutAudio only
    std::atomic<std::uint32_t> mReadIndex{0};  // advanced by the writer only
    // Not atomic: changed under the mutex, or by Finish after the join.
    std::uint64_t mFramesWritten = 0;
    std::uint64_t mDataSizePosition = 0;
    const std::uint32_t mRingCapacity; // frames
    // Must stay declared after mRingCapacity, because members are initialized in declaration order
    // and this one is computed from it.
    const std::uint32_t mChunkFrames;  // at most half the ring, so that a chunk can become pending
    std::vector<float> mRing;          // interleaved frames
    std::vector<const float*> mShifted; // PutAudio's channel pointers past the ring's end
    const std::uint32_t mChannels;
    const std::uint32_t mRate;
    const std::uint64_t mDataByteLimit;
    std::atomic<std::uint32_t> mStopFlag{0};
    std::mutex mMutex;
    std::condition_variable mWake;
    std::atomic<std::uint64_t> mDroppedFrames{0}; // by PutAudio
    std::atomic<std::uint64_t> mLostAtEnd{0};     // by the writer: size limit or failed writes
    bool mWriteFailed = false;
};

AudioFileWriter::AudioFileWriter(int channels, float sampleRate, const zuncore::UTF16String& path)
    : AudioFileWriter(channels, sampleRate, path, TestingOptions())
{
}

AudioFileWriter::AudioFileWriter(int channels, float sampleRate, const zuncore::UTF16String& path,
                                 const TestingOptions& options)
{
    // NaN fails both comparisons.
    const bool rateOk = sampleRate >= 1.0f && sampleRate < 4294967296.0f;
    const bool channelsOk = channels >= 1 && channels <= kMaxChannels;
    // The conversion runs only for a rate in range, since converting any other float is undefined.
    // Fractions are cut, so 44100.9 becomes 44100.
    const std::uint32_t rate = rateOk ? static_cast<std::uint32_t>(sampleRate) : 0;
    if (!rateOk || !channelsOk ||
        static_cast<std::uint64_t>(channels) * rate * kBytesPerSample > 0xFFFFFFFFull) {
        char rateText[32];
        // Nine significant digits are enough to identify any float. to_chars adds no terminator,
        // so the text ends at end.ptr.
        const auto end = std::to_chars(rateText, rateText + sizeof rateText, static_cast<double>(sampleRate),
                                       std::chars_format::general, 9);
        TraceText("AudioFileWriter: not recording to \"" + UTF8(path) + "\": " + std::to_string(channels) +
                  " channels at " + std::string(rateText, end.ptr) + " Hz do not fit a WAV file");
        return;
    }
    auto impl = std::make_unique<Impl>(static_cast<std::uint32_t>(channels), rate, path, options.dataByteLimit);
    if (!impl->Open())
        return;
    if (options.startWriterThread)
        impl->StartWriterThread();
    // Set only once everything has succeeded, which is what IsOpen reports. Moving the pointer
    // leaves the Impl at its address, so the running task's pointer stays valid.
    mImpl = std::move(impl);
}

// Blocks until the writer thread has ended and the remaining frames are written. PutAudio must not
// be running or called any more.
AudioFileWriter::~AudioFileWriter()
{
    if (mImpl)
        mImpl->Finish();
}

// The channel count passed here is ignored: planar must hold as many pointers as the constructor
// was given channels.
void AudioFileWriter::PutAudio(float** planar, int, int frames)
{
    if (mImpl)
        mImpl->PutAudio(planar, frames);
}

bool AudioFileWriter::IsOpen() const noexcept { return mImpl != nullptr; }

std::uint64_t AudioFileWriter::GetDroppedFrameCount() const noexcept
{
    return mImpl ? mImpl->DroppedFrames() : 0;
}

std::uint32_t AudioFileWriter::RunWriterPassForTesting()
{
    return mImpl ? mImpl->RunWriterPass() : 0;
}

std::uint32_t AudioFileWriter::GetPendingFrameCountForTesting() const noexcept
{
    return mImpl ? mImpl->PendingFrames() : 0;
}

} // namespace zunaudiodevice
