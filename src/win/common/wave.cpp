// The wave stream base, WaveIn, WaveOut and the wave helpers.
#include "win/common/winsdk.h"

#include "win/common/wave.h"

#include "win/common/directsoundhelper.h"
#include "win/common/waveapi.h"

#include "device/devicesamples.h"
#include "device/wavebuffers.h"
#include "library/tracing.h"

#include <zunaudiodevice/support.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace zunaudiodevice {

namespace {

constexpr UINT kHeaderSize = sizeof(WAVEHDR);
// The size is passed with every header call and also lays out the buffer block, where the headers
// stand back to back in front of the data.
static_assert(kHeaderSize == 48, "WAVEHDR is 48 bytes on x64");
// A buffer block beyond this is refused like a failed allocation.
constexpr std::uint64_t kMaximalBufferBlock = std::uint64_t(1) << 30;
// Rounds of 50 ms that a stop waits for its thread.
constexpr int kStopRounds = 20;
// 20 rounds of 50 ms give a thread about one second to end before it is terminated.
constexpr DWORD kStopRoundMs = 50;
// Attempts of a close after the first while the driver answers WAVERR_STILLPLAYING.
constexpr int kCloseRetries = 5;
// Five retries of 50 ms add at most 250 ms of pauses to a close, besides the time spent in the
// driver.
constexpr DWORD kCloseRetryMs = 50;
constexpr DWORD kResetRoundMs = 10;

// One table for each direction. Streams enter in their constructors and leave in their
// destructors, and FindLive looks a bare pointer up here before anything behind it is touched.
WaveLiveTable sWaveInTable;
WaveLiveTable sWaveOutTable;

// What a new callback thread gets. Shared by the starter and the thread: the last of the two to
// let go closes the event and frees it, so a starter that stopped waiting leaves nothing dangling.
struct ThreadStart {
    Wave::ThreadRoutine routine;
    Wave* stream;
    HANDLE ready;
    // Begins at 2, one share for the starter and one for the thread, so neither side has to add
    // its own.
    std::atomic<int> users{2};

    void Release()
    {
        if (users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ::CloseHandle(ready);
            delete this;
        }
    }
};

DWORD WINAPI CallbackThreadStart(LPVOID argument)
{
    auto* start = static_cast<ThreadStart*>(argument);
    // Both values are copied out first, because start may be freed as soon as this thread has
    // called Release().
    const Wave::ThreadRoutine routine = start->routine;
    Wave* const stream = start->stream;
    // The first call of a message function makes the thread's queue; from now on a post reaches it.
    MSG message;
    ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    ::SetEvent(start->ready);
    start->Release();
    return routine(stream);
}

// The calls of one direction, by its handle type.
template <class Handle>
struct Direction;

// The handle type picks the driver calls and the caps record at compile time, so the templates
// below are written once for both directions.
template <>
struct Direction<HWAVEIN> {
    using Caps = WAVEINCAPSW;
    static MMRESULT Reset(HWAVEIN h) { return win::Waves().waveInReset(h); }
    static MMRESULT Close(HWAVEIN h) { return win::Waves().waveInClose(h); }
    static MMRESULT Unprepare(HWAVEIN h, WAVEHDR* header) { return win::Waves().waveInUnprepareHeader(h, header, kHeaderSize); }
    static MMRESULT Message(std::uint32_t id, UINT message, DWORD_PTR first, DWORD_PTR second)
    {
        // The wave message call takes a device ID in place of a handle, so the ID is widened to
        // pointer size and cast.
        return win::Waves().waveInMessage(reinterpret_cast<HWAVEIN>(UINT_PTR(id)), message, first, second);
    }
    static MMRESULT GetCaps(std::uint32_t id, Caps* caps) { return win::Waves().waveInGetDevCapsW(id, caps, sizeof(Caps)); }
};

template <>
struct Direction<HWAVEOUT> {
    using Caps = WAVEOUTCAPSW;
    static MMRESULT Reset(HWAVEOUT h) { return win::Waves().waveOutReset(h); }
    static MMRESULT Close(HWAVEOUT h) { return win::Waves().waveOutClose(h); }
    static MMRESULT Unprepare(HWAVEOUT h, WAVEHDR* header)
    {
        return win::Waves().waveOutUnprepareHeader(h, header, kHeaderSize);
    }
    static MMRESULT Message(std::uint32_t id, UINT message, DWORD_PTR first, DWORD_PTR second)
    {
        return win::Waves().waveOutMessage(reinterpret_cast<HWAVEOUT>(UINT_PTR(id)), message, first, second);
    }
    static MMRESULT GetCaps(std::uint32_t id, Caps* caps) { return win::Waves().waveOutGetDevCapsW(id, caps, sizeof(Caps)); }
};

MMRESULT DeviceMessage(std::uint32_t deviceId, bool isInput, UINT message, DWORD_PTR first, DWORD_PTR second)
{
    return isInput ? Direction<HWAVEIN>::Message(deviceId, message, first, second)
                   : Direction<HWAVEOUT>::Message(deviceId, message, first, second);
}

// The driver gives every queued buffer back before the close, and again between attempts while
// it answers WAVERR_STILLPLAYING; the last answer.
template <class Handle>
MMRESULT CloseAfterReset(Handle handle)
{
    using D = Direction<Handle>;
    // Without the reset a driver that still has buffers queued would refuse the close with
    // WAVERR_STILLPLAYING.
    D::Reset(handle);
    MMRESULT result = D::Close(handle);
    // At most six closes in all, the first and five retries. Any answer other than
    // WAVERR_STILLPLAYING, success or not, ends the loop at once.
    for (int attempt = 0; attempt < kCloseRetries && result == WAVERR_STILLPLAYING; ++attempt) {
        D::Reset(handle);
        win::Waves().Pause(kCloseRetryMs);
        result = D::Close(handle);
    }
    return result;
}

// Unprepares every prepared header; the first failure.
template <class Handle>
MMRESULT UnprepareAll(const Wave& stream, Handle handle)
{
    MMRESULT first = MMSYSERR_NOERROR;
    for (int i = 0; i < stream.GetNumBuffers(); ++i) {
        WAVEHDR* header = stream.GetHeader(i);
        // Headers that were never prepared, or are unprepared already, are skipped, so the call
        // can be repeated and also works after a preparation that stopped halfway.
        if (Wave::LoadFlags(header) & WHDR_PREPARED) {
            const MMRESULT result = Direction<Handle>::Unprepare(handle, header);
            // The loop goes on after a failure so the other headers are still unprepared. For the
            // answers success, WAVERR_STILLPLAYING, success the result is WAVERR_STILLPLAYING.
            if (first == MMSYSERR_NOERROR)
                first = result;
        }
    }
    return first;
}

template <class Handle>
MMRESULT PreferredDevice(std::uint32_t& deviceId)
{
    DWORD id = 0;
    DWORD status = 0;
    // WAVE_MAPPER stands in for the device ID, and the driver writes its answers through the two
    // pointers. deviceId keeps its value when the query fails.
    const MMRESULT result =
        Direction<Handle>::Message(WAVE_MAPPER, DRVM_MAPPER_PREFERRED_GET, DWORD_PTR(&id), DWORD_PTR(&status));
    if (result == MMSYSERR_NOERROR)
        deviceId = id;
    return result;
}

// The caps into a zeroed record, copied out on success.
template <class Handle>
MMRESULT ReadCaps(std::uint32_t deviceId, typename Direction<Handle>::Caps& caps)
{
    typename Direction<Handle>::Caps read;
    std::memset(&read, 0, sizeof(read));
    const MMRESULT result = Direction<Handle>::GetCaps(deviceId, &read);
    if (result == MMSYSERR_NOERROR)
        caps = read;
    return result;
}

// The rate range of the caps' format flags; the caps query's answer.
template <class Handle>
MMRESULT CapsRateRange(std::uint32_t deviceId, std::uint32_t& minimumRate, std::uint32_t& maximumRate)
{
    typename Direction<Handle>::Caps caps;
    const MMRESULT result = ReadCaps<Handle>(deviceId, caps);
    // After a failed query the caller's rates keep the values they had.
    if (result == MMSYSERR_NOERROR)
        GetCapsSampleRateRange(caps.wChannels, caps.dwFormats, minimumRate, maximumRate);
    return result;
}

// The probe format: PCM, 2 channels, 44100 Hz, 16 bits.
WAVEFORMATEX ProbeFormat()
{
    WAVEFORMATEX format;
    std::memset(&format, 0, sizeof(format));
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = 44100;
    // 2 channels of 2 bytes make a block of 4 bytes, and 44100 blocks a second make 176400 bytes.
    format.nAvgBytesPerSec = 176400;
    format.nBlockAlign = 4;
    format.wBitsPerSample = 16;
    format.cbSize = 0;
    return format;
}

} // namespace

// --- live tables ----------------------------------------------------------------------------------

bool WaveLiveTable::Enter(Wave* stream) noexcept
{
    // Takes the first empty slot by compare-exchange, so two streams entering at the same time
    // cannot get the same one. False when every slot is taken.
    for (auto& slot : mSlots) {
        Wave* empty = nullptr;
        if (slot.compare_exchange_strong(empty, stream, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

void WaveLiveTable::Leave(Wave* stream) noexcept
{
    bool left = false;
    // All slots are gone through, so no entry of the stream stays behind. The wait below is only
    // needed when a slot was in fact cleared.
    for (auto& slot : mSlots) {
        Wave* expected = stream;
        if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
            left = true;
    }
    // A Find that read the slot before it was cleared may still be adding its reference: the
    // stream's memory stays until it is done (it finds the count at 0 and takes none).
    while (left && mFinders.load(std::memory_order_seq_cst) != 0)
        ::SwitchToThread();
}

Wave* WaveLiveTable::Find(const void* stream) noexcept
{
    if (!stream)
        return nullptr;
    // Announced before the slots are read and withdrawn after the last touch of p; Leave waits for
    // this count to reach 0 before the stream's memory can go.
    mFinders.fetch_add(1, std::memory_order_seq_cst);
    Wave* found = nullptr;
    for (auto& slot : mSlots) {
        Wave* p = slot.load(std::memory_order_seq_cst);
        // The argument is only compared as an address and never dereferenced, so it may point to a
        // stream that is long gone.
        if (p && p == stream) {
            // A stream whose count has already fallen to 0 is in its destructor: TryAddRef refuses
            // and the result stays null.
            if (p->TryAddRef())
                found = p;
            break;
        }
    }
    mFinders.fetch_sub(1, std::memory_order_seq_cst);
    return found;
}

bool WaveLiveTable::Contains(const void* stream) const noexcept
{
    // No reference is taken, so the answer can be out of date as soon as it is given. Code that
    // goes on to use the stream needs Find.
    for (const auto& slot : mSlots)
        if (stream && slot.load(std::memory_order_acquire) == stream)
            return true;
    return false;
}

// --- Wave -----------------------------------------------------------------------------------------

Wave::Wave(std::uint32_t deviceId, std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t framesPerBuffer,
           double latencyMs)
    : mDeviceId(deviceId),
      mEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      mChannels(channels),
      mSampleRate(sampleRate),
      mFramesPerBuffer(framesPerBuffer),
      mLatency(latencyMs)
{
    // Until a device is opened the format is all zero, and GetSampleFormatIndex answers
    // kSampleFormatUnknown for its 0 bits.
    std::memset(&mFormat, 0, sizeof(mFormat));
}

Wave::~Wave()
{
    if (mEvent)
        ::CloseHandle(mEvent);
    // Left by a stop on the thread itself, or by a thread that ended on its own.
    if (HANDLE thread = mThread.exchange(nullptr))
        ::CloseHandle(thread);
}

void Wave::AddRef() const noexcept { mCount.fetch_add(1, std::memory_order_relaxed); }

void Wave::Release() const noexcept
{
    // The thread that takes the count from 1 to 0 deletes the stream. Acquire-release order lets
    // the destructor see what the other holders wrote.
    if (mCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

int Wave::GetRefCount() const noexcept { return mCount.load(std::memory_order_acquire); }

// Unlike AddRef this never raises a count from 0, which would revive a stream whose destructor is
// running. A failed exchange reloads count, so the loop tests the new value before trying again.
bool Wave::TryAddRef() const noexcept
{
    int count = mCount.load(std::memory_order_acquire);
    while (count > 0) {
        if (mCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

bool Wave::StartCallbackThread(int priority, ThreadRoutine routine)
{
    // A recorded thread blocks a new start even when it has already ended; StopCallbackThread
    // called from another thread clears the record.
    if (mThread.load(std::memory_order_acquire))
        return false;
    // Cleared before the thread exists. Later, the new thread could still see the flag of an
    // earlier stop and leave at once.
    mStop.store(false, std::memory_order_release);
    auto* start = new (std::nothrow) ThreadStart{routine, this, ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!start || !start->ready) {
        if (start && !start->ready)
            delete start;
        throw AudioDeviceError(kCreateOutputDeviceThreadFailed);
    }
    DWORD id = 0;
    const HANDLE thread = ::CreateThread(nullptr, 0, &CallbackThreadStart, start, 0, &id);
    if (!thread) {
        ::CloseHandle(start->ready);
        // No thread exists to give back its share, so the record is deleted here and not through
        // Release().
        delete start;
        throw AudioDeviceError(kCreateOutputDeviceThreadFailed);
    }
    // The thread makes its queue first. One that cannot start (under the loader lock, say) must
    // not hang the caller: the stop's post retries cover a queue that is not there yet.
    const HANDLE waits[2] = {start->ready, thread};
    ::WaitForMultipleObjects(2, waits, FALSE, 10000);
    // The wait ended with the queue made, the thread gone or 10 seconds passed. In each case the
    // starter gives up only its own share; the thread gives up the other.
    start->Release();
    // The ID is stored before the handle, because StopCallbackThread and HasCallbackThread look at
    // the handle first and then expect a valid ID.
    mThreadId.store(id, std::memory_order_release);
    mThread.store(thread, std::memory_order_release);
    // By now the thread is running and recorded, so after this exception it still takes
    // StopCallbackThread() to end it.
    if (!::SetThreadPriority(thread, priority))
        throw AudioDeviceError(kSetDeviceThreadPriorityFailed);
    return true;
}

bool Wave::StopCallbackThread()
{
    const HANDLE thread = mThread.load(std::memory_order_acquire);
    // The event is signalled even without a recorded thread, so anyone else waiting on it wakes
    // up.
    if (!thread) {
        if (mEvent)
            ::SetEvent(mEvent);
        return true;
    }
    // The flag comes before the event and the message: a thread woken by either must find it set,
    // or it would go back to waiting.
    mStop.store(true, std::memory_order_seq_cst);
    if (mEvent)
        ::SetEvent(mEvent);
    // A call on the thread itself returns with mThread and mThreadId still set; the destructor
    // closes the handle later.
    const DWORD id = mThreadId.load(std::memory_order_acquire);
    // On its own thread a wait would wait for itself: the thread ends when it sees the flag.
    if (id == ::GetCurrentThreadId())
        return true;
    // WM_QUIT ends the message loop of WaveIn, while the service thread of WaveOut is woken by the
    // event. The post fails as long as the thread has no message queue, so the rounds below repeat
    // it until one succeeds.
    bool posted = ::PostThreadMessageW(id, WM_QUIT, 0, 0) != FALSE;
    bool ended = false;
    for (int round = 0; round < kStopRounds && !ended; ++round) {
        ended = ::WaitForSingleObject(thread, kStopRoundMs) != WAIT_TIMEOUT;
        if (!ended && !posted)
            posted = ::PostThreadMessageW(id, WM_QUIT, 0, 0) != FALSE;
    }
    if (!ended) {
        TraceText("Wave::StopCallbackThread: thread " + std::to_string(id) + " did not end; terminated");
        ::TerminateThread(thread, 0);
    }
    ::CloseHandle(thread);
    mThread.store(nullptr, std::memory_order_release);
    mThreadId.store(0, std::memory_order_release);
    // False tells the caller that the thread had to be terminated.
    return ended;
}

void Wave::SetStopFlag(bool stop) { mStop.store(stop, std::memory_order_seq_cst); }

std::uint32_t Wave::OpenFormatAndBuffers(int bytesPerSample)
{
    // mFormat receives the format the device accepted, which can have fewer channels or bytes than
    // were asked for. The members below are taken from it because AllocateBuffers sizes the
    // buffers by them.
    const std::uint32_t result = OpenWithFallback(bytesPerSample, int(mChannels), mFormat);
    if (result != MMSYSERR_NOERROR)
        return result;
    mBytesPerSample = mFormat.Format.wBitsPerSample / 8u;
    mChannels = mFormat.Format.nChannels;
    // When the allocation fails the device stays open; the next Open(), a Close() or the
    // destructor closes it.
    return AllocateBuffers() == 0 ? 0 : std::uint32_t(kDeviceFailedToOpen);
}

std::uint32_t Wave::OpenWithFallback(int bytesPerSample, int channels, WAVEFORMATEXTENSIBLE& format)
{
    if (bytesPerSample < 1 || bytesPerSample > 4 || channels < 1)
        return MMSYSERR_INVALPARAM;
    const std::uint32_t rate = mSampleRate.load(std::memory_order_acquire);
    std::uint32_t result = MMSYSERR_NOERROR;
    // For 3 bytes and 6 channels this tries 3, 2 and 1 bytes with 6 channels, then the same with 2
    // and with 1: at most nine opens. Sample size is given up before channels, and the answer of
    // the last attempt is returned.
    for (;;) {
        for (int bytes = bytesPerSample; bytes > 0; --bytes) {
            std::memset(&format, 0, sizeof(format));
            // Above 2 bytes the extensible format is used, with 4 bytes asked for as float and 3
            // bytes as integer PCM. For 1 or 2 bytes only the WAVEFORMATEX part is filled and the
            // rest stays zero.
            if (bytes > 2)
                MakeWaveFormat(mDeviceId, std::uint32_t(channels), rate, std::uint32_t(bytes), bytes == 4, format);
            else
                MakeWaveFormatEx(rate, std::uint32_t(channels), std::uint32_t(bytes), false, format.Format);
            result = OpenDevice(format);
            if (result == MMSYSERR_NOERROR)
                return result;
        }
        if (channels > 2)
            channels = 2;
        else if (channels > 1)
            channels = 1;
        else
            return result;
    }
}

void Wave::MakeWaveFormat(std::uint32_t, std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t bytesPerSample,
                          bool isFloat, WAVEFORMATEXTENSIBLE& format)
{
    MakeWaveFormatExtensible(sampleRate, channels, bytesPerSample, isFloat, format);
}

std::uint32_t Wave::AllocateBuffers()
{
    const std::uint32_t frames = mFramesPerBuffer.load(std::memory_order_acquire);
    // No frames means no buffers: this is a success, and a block from an earlier open is left as
    // it is.
    if (frames == 0)
        return 0;
    const int count = GetBufferCountForLatency(mSampleRate.load(std::memory_order_acquire), mChannels,
                                               mBytesPerSample, frames, mLatency.load(std::memory_order_acquire));
    const std::uint64_t bytesPerBuffer =
        std::uint64_t(frames) * (mFormat.Format.wBitsPerSample / 8u) * mFormat.Format.nChannels;
    // 480 frames of 16-bit stereo are 480 * 2 * 2 = 1920 bytes, so 4 buffers need (1920 + 48) * 4
    // = 7872 bytes. The 64-bit arithmetic lets a large request reach the limit test below instead
    // of wrapping at 32 bits.
    const std::uint64_t blockBytes = (bytesPerBuffer + kHeaderSize) * std::uint64_t(count);
    const double latency = GetBufferLatencyMs(mFormat.Format.nChannels, mBytesPerSample, frames,
                                              mFormat.Format.nSamplesPerSec);
    TraceText(FormatBufferAllocationTrace(frames, count, std::uint32_t(bytesPerBuffer), latency));

    // The pointer and the count are cleared before the block is freed, so a lookup that begins
    // after this finds no header.
    mHeaders.store(nullptr, std::memory_order_release);
    mNumBuffers.store(0, std::memory_order_release);
    mBufferBlock.reset();
    mBytesPerBuffer = 0;
    if (bytesPerBuffer > 0xFFFFFFFFu || blockBytes > kMaximalBufferBlock)
        return kDeviceMemoryAllocationFailed;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[std::size_t(blockBytes)]);
    if (!block)
        return kDeviceMemoryAllocationFailed;
    // The zeroes matter: dwFlags 0 is a header not yet prepared, and dwUser 0 is one that WaveOut
    // takes as free.
    std::memset(block.get(), 0, std::size_t(blockBytes));
    auto* headers = reinterpret_cast<WAVEHDR*>(block.get());
    // The data begins right behind the last header, at byte 192 for 4 headers.
    unsigned char* data = block.get() + std::size_t(count) * kHeaderSize;
    for (int i = 0; i < count; ++i) {
        headers[i].lpData = reinterpret_cast<LPSTR>(data + std::size_t(i) * std::size_t(bytesPerBuffer));
        headers[i].dwBufferLength = DWORD(bytesPerBuffer);
    }
    mBufferBlock = std::move(block);
    mBytesPerBuffer = std::uint32_t(bytesPerBuffer);
    // The count goes in first and the headers last, so a reader that sees the new pointer also
    // sees the count and the filled headers. GetHeader and FindHeader load them in the matching
    // order.
    mNumBuffers.store(count, std::memory_order_release);
    mHeaders.store(headers, std::memory_order_release);
    return 0;
}

// Lets the block go without freeing it. The destructors use this when the close failed, because
// the driver may then still read or write the headers and the data.
void Wave::AbandonBuffers()
{
    mHeaders.store(nullptr, std::memory_order_release);
    mNumBuffers.store(0, std::memory_order_release);
    (void)mBufferBlock.release();
}

void Wave::GetFormatInfo(std::uint32_t* channels, std::uint32_t* bytesPerSample, std::uint32_t* framesPerBuffer,
                         std::uint32_t* bytesPerBuffer, int* formatIndex) const
{
    // Each output may be null. The channels and sizes are those of the last successful open, which
    // can be lower than what the constructor was given.
    if (channels)
        *channels = mChannels;
    if (bytesPerSample)
        *bytesPerSample = mBytesPerSample;
    if (framesPerBuffer)
        *framesPerBuffer = mFramesPerBuffer.load(std::memory_order_acquire);
    if (bytesPerBuffer)
        *bytesPerBuffer = mBytesPerBuffer;
    if (formatIndex)
        *formatIndex = GetSampleFormatIndex(mFormat);
}

bool Wave::HasCallbackThread() const
{
    return mThread.load(std::memory_order_acquire) && mThreadId.load(std::memory_order_acquire) != 0;
}

double Wave::GetLatency() const { return mLatency.load(std::memory_order_acquire); }
void Wave::SetLatency(double latencyMs) { mLatency.store(latencyMs, std::memory_order_release); }
int Wave::GetNumBuffers() const { return mNumBuffers.load(std::memory_order_acquire); }
std::uint32_t Wave::GetBufferFrames() const { return mFramesPerBuffer.load(std::memory_order_acquire); }
void Wave::SetBufferFrames(std::uint32_t frames) { mFramesPerBuffer.store(frames, std::memory_order_release); }
std::uint32_t Wave::GetSampleRate() const { return mSampleRate.load(std::memory_order_acquire); }
void Wave::SetSampleRate(std::uint32_t rate) { mSampleRate.store(rate, std::memory_order_release); }

void Wave::GetSampleRateRange(float* minimum, float* maximum) const
{
    if (minimum)
        *minimum = float(mMinimalSampleRate);
    if (maximum)
        *maximum = float(mMaximalSampleRate);
}

std::uint32_t Wave::GetThreadId() const { return mThreadId.load(std::memory_order_acquire); }
HANDLE Wave::GetEvent() const { return mEvent; }

WAVEHDR* Wave::GetHeader(int index) const
{
    // Null when there are no buffers or the index is out of range.
    WAVEHDR* headers = mHeaders.load(std::memory_order_acquire);
    return headers && index >= 0 && index < mNumBuffers.load(std::memory_order_acquire) ? headers + index : nullptr;
}

// Turns an address taken from a thread message into a header of the current block. The address is
// compared only, so one from an earlier block gives null and is never read.
WAVEHDR* Wave::FindHeader(const void* p) const
{
    WAVEHDR* headers = mHeaders.load(std::memory_order_acquire);
    const int count = mNumBuffers.load(std::memory_order_acquire);
    for (int i = 0; headers && i < count; ++i)
        if (p == headers + i)
            return headers + i;
    return nullptr;
}

DWORD Wave::LoadFlags(const WAVEHDR* header) noexcept
{
    // The driver changes dwFlags from its own side, so the field is read atomically. The cast is
    // there because atomic_ref takes a non-const object; nothing is written.
    return std::atomic_ref<DWORD>(const_cast<WAVEHDR*>(header)->dwFlags).load(std::memory_order_acquire);
}

DWORD_PTR Wave::LoadUser(const WAVEHDR* header) noexcept
{
    return std::atomic_ref<DWORD_PTR>(const_cast<WAVEHDR*>(header)->dwUser).load(std::memory_order_acquire);
}

void Wave::StoreUser(WAVEHDR* header, DWORD_PTR value) noexcept
{
    // dwUser belongs to the application, not the driver. WaveOut keeps its own mark there: 1 for a
    // buffer handed to the device, 0 for a free one.
    std::atomic_ref<DWORD_PTR>(header->dwUser).store(value, std::memory_order_release);
}

// --- WaveIn ---------------------------------------------------------------------------------------

WaveIn::WaveIn(std::uint32_t deviceId, std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t framesPerBuffer,
               double latencyMs, const DataCallback& data)
    : Wave(deviceId, channels, sampleRate, framesPerBuffer, latencyMs), mDataCallback(data)
{
    sWaveInTable.Enter(this);
    // When no range can be found the two members keep their initial values.
    GetWaveDeviceSampleRateRange(deviceId, true, mMinimalSampleRate, mMaximalSampleRate);
}

WaveIn::~WaveIn()
{
    // Leaves the table first, so that no new reference can be made while the rest of the stream is
    // taken down.
    sWaveInTable.Leave(this);
    if (IsOpen() && Close() != MMSYSERR_NOERROR)
        AbandonBuffers();
}

WaveInPtr WaveIn::FindLive(const void* stream)
{
    // Find has already added the reference, so false makes the smart pointer adopt it and not add
    // a second. The cast holds because only WaveIn enters streams in this table.
    return WaveInPtr(static_cast<WaveIn*>(sWaveInTable.Find(stream)), false);
}

std::uint32_t WaveIn::Open()
{
    if (IsOpen()) {
        const std::uint32_t closed = Close();
        // A device that will not close ends the attempt here: its handle and its buffers stay as
        // they are, since the driver may still be using them.
        if (closed != MMSYSERR_NOERROR)
            return closed;
    }
    // Without frames there is nothing to record into: success, but no device is opened and
    // IsOpen() stays false.
    if (mFramesPerBuffer.load(std::memory_order_acquire) == 0)
        return 0;
    // The thread has to exist before the device is opened, because OpenDevice passes its ID to the
    // driver as the target of the messages. A thread from an earlier open is used again.
    if (mThreadId.load(std::memory_order_acquire) == 0) {
        // Above 50 ms of latency there is enough buffered time for a lower priority; at 50 ms or
        // less the thread runs as time critical.
        const int priority = GetLatency() > 50.0 ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_TIME_CRITICAL;
        if (!StartCallbackThread(priority, &WaveIn::CallbackThreadProc))
            return kDeviceFailedToOpen;
    }
    // Begins at 3 bytes, so capture is tried with 24, 16 and 8 bits and never as float.
    return OpenFormatAndBuffers(3);
}

std::uint32_t WaveIn::Close()
{
    const HWAVEIN handle = GetHandle();
    if (!handle)
        return 0;
    const MMRESULT result = CloseAfterReset(handle);
    // After a failure the handle is kept, so IsOpen() stays true and the close can be tried again.
    if (result == MMSYSERR_NOERROR)
        mHandle.store(nullptr, std::memory_order_release);
    return result;
}

std::uint32_t WaveIn::Start()
{
    if (const HWAVEIN handle = GetHandle())
        win::Waves().waveInStart(handle);
    return 0;
}

std::uint32_t WaveIn::Reset()
{
    const HWAVEIN handle = GetHandle();
    return handle ? win::Waves().waveInReset(handle) : 0;
}

std::uint32_t WaveIn::Pause()
{
    const HWAVEIN handle = GetHandle();
    // waveInStop keeps the empty buffers queued, so Start() can go on with them; Reset() gives
    // them all back.
    return handle ? win::Waves().waveInStop(handle) : 0;
}

std::uint32_t WaveIn::PrepareBuffers()
{
    const HWAVEIN handle = GetHandle();
    if (!handle)
        return 0;
    const win::WaveApi& waves = win::Waves();
    for (int i = 0; i < GetNumBuffers(); ++i) {
        WAVEHDR* header = GetHeader(i);
        // A header must be prepared before it can be queued. The first failure ends the loop with
        // the earlier headers already queued; the reset in Close() returns those.
        MMRESULT result = waves.waveInPrepareHeader(handle, header, kHeaderSize);
        if (result == MMSYSERR_NOERROR)
            result = waves.waveInAddBuffer(handle, header, kHeaderSize);
        if (result != MMSYSERR_NOERROR)
            return result;
    }
    return 0;
}

std::uint32_t WaveIn::UnprepareBuffers()
{
    const HWAVEIN handle = GetHandle();
    // Works only while the device is open: after a successful Close() there is no handle and
    // nothing is unprepared, so this has to come before it.
    return handle ? UnprepareAll(*this, handle) : 0;
}

bool WaveIn::StopCallbackThread()
{
    // Without a thread this skips the base method, which would signal the event all the same.
    return mThread.load(std::memory_order_acquire) ? Wave::StopCallbackThread() : true;
}

std::uint32_t WaveIn::OpenDevice(const WAVEFORMATEXTENSIBLE& format)
{
    HWAVEIN handle = nullptr;
    // CALLBACK_THREAD makes the driver post its messages to the thread whose ID is given.
    // MM_WIM_DATA then carries the handle in wParam and the header in lParam, which
    // CallbackThreadProc checks.
    const MMRESULT result = win::Waves().waveInOpen(&handle, mDeviceId, &format.Format, DWORD_PTR(GetThreadId()), 0,
                                                    CALLBACK_THREAD);
    if (result == MMSYSERR_NOERROR)
        mHandle.store(handle, std::memory_order_release);
    return result;
}

std::uint32_t WaveIn::QueryFormat(std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format)
{
    // WAVE_FORMAT_QUERY only asks whether the device would take the format; no handle is made, so
    // there is nothing to close.
    return win::Waves().waveInOpen(nullptr, deviceId, &format.Format, 0, 0, WAVE_FORMAT_QUERY);
}

DWORD WINAPI WaveIn::CallbackThreadProc(LPVOID stream)
{
    // The stream may be gone before its thread gets to run, so the pointer is looked up first. The
    // reference in self then keeps the stream alive for as long as the loop runs.
    const WaveInPtr self = FindLive(stream);
    if (!self || self->IsStopping())
        return 0;
    MSG message;
    // GetMessageW answers 0 for WM_QUIT and -1 for an error, and both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Only buffers of the open handle: a message of a closed handle may name freed headers.
        const HWAVEIN handle = self->GetHandle();
        WAVEHDR* header = message.message == MM_WIM_DATA && handle && HWAVEIN(message.wParam) == handle
                              ? self->FindHeader(reinterpret_cast<const void*>(message.lParam))
                              : nullptr;
        if (header) {
            const DWORD flags = LoadFlags(header);
            // Done and still prepared is a recorded buffer to deliver. Done but no longer prepared
            // means the buffers are being taken down, and the thread stops.
            if ((flags & WHDR_DONE) && (flags & WHDR_PREPARED)) {
                if (self->mDataCallback)
                    self->mDataCallback(header);
                // The same header goes back into the queue once the callback has returned, so the
                // callback must be finished with the data by then. A refused buffer would be
                // missing from the queue for good, and the thread stops.
                if (win::Waves().waveInAddBuffer(handle, header, kHeaderSize) != MMSYSERR_NOERROR)
                    self->SetStopFlag(true);
            } else if (flags & WHDR_DONE) {
                self->SetStopFlag(true);
            }
        }
        // Looked at after each message, since SetStopFlag alone sends nothing that would end the
        // loop.
        if (self->IsStopping())
            break;
    }
    return 0;
}

std::uint32_t WaveIn::GetPreferredWaveDevice(std::uint32_t& deviceId) { return PreferredDevice<HWAVEIN>(deviceId); }

std::uint32_t WaveIn::GetDeviceCaps(std::uint32_t deviceId, WAVEINCAPSW& caps) { return ReadCaps<HWAVEIN>(deviceId, caps); }

std::uint32_t WaveIn::GetNumDevices() { return win::Waves().waveInGetNumDevs(); }

bool WaveIn::IsOpen() const { return GetHandle() != nullptr; }

// --- WaveOut --------------------------------------------------------------------------------------

WaveOut::WaveOut(std::uint32_t deviceId, std::uint32_t channels, std::uint32_t sampleRate,
                 std::uint32_t framesPerBuffer, double latencyMs, const TickCallback& tick,
                 const PreServiceCallback& preService, const FillCallback& fill, const DoneReportCallback& doneReport)
    : Wave(deviceId, channels, sampleRate, framesPerBuffer, latencyMs),
      mTick(tick),
      mPreService(preService),
      mFill(fill),
      mDoneReport(doneReport)
{
    sWaveOutTable.Enter(this);
    GetWaveDeviceSampleRateRange(deviceId, false, mMinimalSampleRate, mMaximalSampleRate);
}

WaveOut::~WaveOut()
{
    sWaveOutTable.Leave(this);
    if (IsOpen() && Close() != MMSYSERR_NOERROR)
        AbandonBuffers();
}

WaveOutPtr WaveOut::FindLive(const void* stream)
{
    return WaveOutPtr(static_cast<WaveOut*>(sWaveOutTable.Find(stream)), false);
}

std::uint32_t WaveOut::Open()
{
    if (IsOpen()) {
        const std::uint32_t closed = Close();
        if (closed != MMSYSERR_NOERROR)
            return closed;
    }
    // Begins at 4 bytes, so 32-bit float is tried first and then 24, 16 and 8 bits. Unlike WaveIn
    // no thread is needed yet, because the driver signals mEvent.
    return OpenFormatAndBuffers(4);
}

std::uint32_t WaveOut::Close()
{
    const HWAVEOUT handle = GetHandle();
    if (!handle)
        return 0;
    const MMRESULT result = CloseAfterReset(handle);
    if (result == MMSYSERR_NOERROR)
        mHandle.store(nullptr, std::memory_order_release);
    return result;
}

std::uint32_t WaveOut::Start()
{
    if (const HWAVEOUT handle = GetHandle())
        win::Waves().waveOutRestart(handle);
    return 0;
}

std::uint32_t WaveOut::Reset()
{
    const HWAVEOUT handle = GetHandle();
    if (!handle)
        return 0;
    const win::WaveApi& waves = win::Waves();
    const MMRESULT result = waves.waveOutReset(handle);
    // The wait is bounded by the latency: 200 ms gives 20 rounds of 10 ms, and 5 ms truncates to 0
    // and becomes 1. The upper bound keeps the conversion to int in range.
    const double rounds = std::trunc(GetLatency() / 10.0);
    const int maximalRounds = rounds >= 1.0 ? (rounds < 1e9 ? int(rounds) : 1000000000) : 1;
    const int count = GetNumBuffers();
    for (int round = 0; round < maximalRounds; ++round) {
        int free = 0;
        for (int i = 0; i < count; ++i) {
            WAVEHDR* header = GetHeader(i);
            // Counted before the done flag is looked at, so a header freed in this round counts
            // only in the next. Even when the driver returns everything at once, that takes a
            // second round with a pause between; with every header already free the loop ends in
            // the first.
            if (LoadUser(header) == 0)
                ++free;
            if (LoadFlags(header) & WHDR_DONE)
                StoreUser(header, 0);
        }
        if (free >= count)
            break;
        waves.Pause(kResetRoundMs);
    }
    return result;
}

std::uint32_t WaveOut::Pause()
{
    const HWAVEOUT handle = GetHandle();
    return handle ? win::Waves().waveOutPause(handle) : 0;
}

std::uint32_t WaveOut::PrepareBuffers()
{
    // The headers are prepared but not queued. Their dwUser stays 0, so ServiceBuffers finds them
    // free and fills them.
    if (const HWAVEOUT handle = GetHandle())
        for (int i = 0; i < GetNumBuffers(); ++i)
            win::Waves().waveOutPrepareHeader(handle, GetHeader(i), kHeaderSize);
    return 0;
}

std::uint32_t WaveOut::UnprepareBuffers()
{
    const HWAVEOUT handle = GetHandle();
    return handle ? UnprepareAll(*this, handle) : 0;
}

bool WaveOut::StopCallbackThread()
{
    return mThread.load(std::memory_order_acquire) ? Wave::StopCallbackThread() : true;
}

std::uint32_t WaveOut::OpenDevice(const WAVEFORMATEXTENSIBLE& format)
{
    HWAVEOUT handle = nullptr;
    // With CALLBACK_EVENT the driver sets mEvent when it opens or closes the device and when it
    // finishes a buffer. The event does not say which, so ServiceBuffers looks at the headers.
    const MMRESULT result =
        win::Waves().waveOutOpen(&handle, mDeviceId, &format.Format, DWORD_PTR(mEvent), 0, CALLBACK_EVENT);
    if (result == MMSYSERR_NOERROR)
        mHandle.store(handle, std::memory_order_release);
    return result;
}

std::uint32_t WaveOut::QueryFormat(std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format)
{
    return win::Waves().waveOutOpen(nullptr, deviceId, &format.Format, 0, 0, WAVE_FORMAT_QUERY);
}

bool WaveOut::StartServiceThread(int priority) { return StartCallbackThread(priority, &WaveOut::ServiceThreadProc); }

DWORD WaveOut::GetServiceTimeout(std::uint32_t framesPerBuffer, std::uint32_t sampleRate)
{
    if (sampleRate == 0)
        return 1;
    // The play time of one buffer in whole milliseconds: 480 frames at 48000 Hz give 10, and 64
    // frames give 1.33, cut to 1. Anything below 1 becomes 1, so the wait never turns into a pure
    // poll.
    const float ms = std::trunc(float(framesPerBuffer) * 1000.0f / float(sampleRate));
    if (!(ms >= 1.0f))
        return 1;
    // 4294967040 is 0xFFFFFF00, the largest float below 2 to the power of 32. The cap keeps the
    // cast in range and the result below INFINITE.
    return ms < 4294967040.0f ? DWORD(ms) : DWORD(0xFFFFFF00u);
}

DWORD WINAPI WaveOut::ServiceThreadProc(LPVOID stream)
{
    const WaveOutPtr self = FindLive(stream);
    if (!self)
        return 0;
    const TickCallback tick = self->mTick;
    if (!tick)
        return 0;
    // Worked out once, so a later change of frames or rate does not affect a thread that is
    // already running.
    const DWORD timeout = GetServiceTimeout(self->GetBufferFrames(), self->GetSampleRate());
    while (!self->IsStopping()) {
        const HANDLE event = self->GetEvent();
        if (!event)
            break;
        // A timeout only brings the loop back to the stop flag; tick is not called for it. The
        // event is manual-reset and stays signalled until ServiceBuffers resets it before a write.
        if (::WaitForSingleObject(event, timeout) == WAIT_TIMEOUT)
            continue;
        // The stop's signal is no buffer.
        if (self->IsStopping())
            break;
        tick();
    }
    return 0;
}

void WaveOut::ServiceIfOpen()
{
    if (IsOpen())
        ServiceBuffers();
}

void WaveOut::ServiceBuffers()
{
    mPreService();
    const int count = GetNumBuffers();
    int done = 0;
    bool anyFree = false;
    for (int i = 0; i < count; ++i) {
        WAVEHDR* header = GetHeader(i);
        // dwUser 0 also covers headers that were never written, for which the driver has set no
        // done flag. This is how the first call gets to fill all of them.
        if (LoadUser(header) == 0)
            anyFree = true;
        if (LoadFlags(header) & WHDR_DONE) {
            StoreUser(header, 0);
            ++done;
            anyFree = true;
        }
    }
    int fillResult = 0;
    bool written = false;
    if (anyFree) {
        const HWAVEOUT handle = GetHandle();
        for (int i = 0; i < count; ++i) {
            // Asked again before each buffer, so a stop takes effect between two fills. Without a
            // recorded service thread nothing is filled, so StartServiceThread has to come before
            // the first servicing.
            if (IsStopping() || !mThread.load(std::memory_order_acquire))
                break;
            WAVEHDR* header = GetHeader(i);
            if (LoadUser(header) != 0)
                continue;
            bool stop = false;
            // The callback fills the header's data. When it sets stop, this header stays free and
            // unwritten, and its result is the one that is reported.
            fillResult = mFill(header, stop);
            if (stop)
                break;
            ::ResetEvent(mEvent);
            // The event was reset before this write, so the signal for the end of this buffer
            // cannot be wiped out. A buffer finished just before the reset is still found by its
            // done flag in a later pass.
            win::Waves().waveOutWrite(handle, header, kHeaderSize);
            StoreUser(header, 1);
            written = true;
        }
    }
    // Reported even when nothing was free or the filling was cut short: the result of the last
    // fill, whether anything was written, and the number of headers found done.
    mDoneReport(fillResult, written, done);
}

std::uint32_t WaveOut::GetPreferredWaveDevice(std::uint32_t& deviceId) { return PreferredDevice<HWAVEOUT>(deviceId); }

std::uint32_t WaveOut::GetDeviceCaps(std::uint32_t deviceId, WAVEOUTCAPSW& caps)
{
    return ReadCaps<HWAVEOUT>(deviceId, caps);
}

std::uint32_t WaveOut::GetNumDevices() { return win::Waves().waveOutGetNumDevs(); }

bool WaveOut::IsOpen() const { return GetHandle() != nullptr; }

// --- wave helpers ---------------------------------------------------------------------------------

void MakeWaveFormatEx(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t bytesPerSample, bool isFloat,
                      WAVEFORMATEX& format)
{
    format.wFormatTag = isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    format.nChannels = WORD(channels);
    format.nSamplesPerSec = sampleRate;
    format.wBitsPerSample = WORD(8 * bytesPerSample);
    // 48000 Hz with 2 channels of 2 bytes gives a block of 4 bytes and 192000 bytes a second.
    format.nBlockAlign = WORD(bytesPerSample * channels);
    format.nAvgBytesPerSec = format.nBlockAlign * sampleRate;
    format.cbSize = 0;
}

void MakeWaveFormatExtensible(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t bytesPerSample,
                              bool isFloat, WAVEFORMATEXTENSIBLE& format)
{
    std::memset(&format, 0, sizeof(format));
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = WORD(channels);
    format.Format.nSamplesPerSec = sampleRate;
    format.Format.wBitsPerSample = WORD(8 * bytesPerSample);
    format.Samples.wValidBitsPerSample = WORD(8 * bytesPerSample);
    format.Format.nBlockAlign = WORD(bytesPerSample * channels);
    format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * sampleRate;
    // 22 is the number of bytes that WAVEFORMATEXTENSIBLE adds behind WAVEFORMATEX.
    format.Format.cbSize = 22;
    // Sets the lowest bits, one per channel: 2 channels give 3 and 6 give 0x3F. A shift by 32 or
    // more would be undefined, hence the separate case.
    format.dwChannelMask = channels >= 32 ? 0xFFFFFFFFu : (DWORD(1) << channels) - 1;
    // Float is only described for 4 bytes; with any other size the request is written as PCM.
    format.SubFormat = isFloat && bytesPerSample == 4 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
}

int GetSampleFormatIndex(const WAVEFORMATEXTENSIBLE& format)
{
    switch (format.Format.wBitsPerSample) {
    case 8: return kSampleFormatUInt8;
    case 16: return kSampleFormatInt16;
    case 24: return kSampleFormatInt24;
    case 32:
        // Only 32 bits can be either integer or float, so the tag decides, and for the extensible
        // tag the subformat does. The smaller sizes are settled by their bits alone.
        switch (format.Format.wFormatTag) {
        case WAVE_FORMAT_PCM: return kSampleFormatInt32;
        case WAVE_FORMAT_IEEE_FLOAT: return kSampleFormatFloat32;
        case WAVE_FORMAT_EXTENSIBLE:
            return IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ? kSampleFormatFloat32
                                                                                 : kSampleFormatInt32;
        default: return kSampleFormatUnknown;
        }
    default: return kSampleFormatUnknown;
    }
}

ErrorCode MapMMSysErrorToErrorCode(std::uint32_t result)
{
    switch (result) {
    case MMSYSERR_ALLOCATED: return kMMEDeviceAlreadyAllocated;
    case WAVERR_BADFORMAT: return kMMEDeviceBadWaveFormat;
    default: return kMMEDeviceGenericError;
    }
}

bool GetWaveDeviceGUIDString(std::uint32_t deviceId, bool isInput, zuncore::UTF16String& guid)
{
    // The endpoint's own GUID comes first; DirectSound is asked only when that cannot be had.
    if (support::GetAudioEndpointDeviceGUID(deviceId, isInput, guid))
        return true;
    return DirectSoundHelper::Instance().GetDeviceGUIDString(deviceId, isInput, guid);
}

bool GetWaveDeviceInterfaceName(std::uint32_t deviceId, bool isInput, zuncore::UTF16String& name)
{
    try {
        ULONG size = 0;
        // Asked in two steps: first the size of the name in bytes, then the name itself into a
        // buffer made for it.
        if (DeviceMessage(deviceId, isInput, DRV_QUERYDEVICEINTERFACESIZE, DWORD_PTR(&size), 0) !=
            MMSYSERR_NOERROR)
            return false;
        // A driver's answer: a path is never longer than 32767 characters.
        if (size > 65536)
            return false;
        // One wide character for each byte is more room than the name needs. The extra zero-filled
        // element keeps the text terminated and the buffer non-empty for a size of 0.
        std::vector<wchar_t> buffer(std::size_t(size) + 1, L'\0');
        if (DeviceMessage(deviceId, isInput, DRV_QUERYDEVICEINTERFACE, DWORD_PTR(buffer.data()), size) !=
            MMSYSERR_NOERROR)
            return false;
        // size is in bytes: at most size / 2 - 1 characters before the terminator.
        name = win::FromWide(buffer.data(), size >= 2 ? size / 2 - 1 : 0);
        return true;
    } catch (...) {
        return false;
    }
}

std::uint32_t GetWaveDeviceSampleRateRange(std::uint32_t deviceId, bool isInput, std::uint32_t& minimumRate,
                                           std::uint32_t& maximumRate)
{
    std::uint32_t minimum = 0;
    std::uint32_t maximum = 0;
    // DirectSound's answer goes into locals, so a failed attempt does not touch the caller's
    // values before the caps are asked.
    if (DirectSoundHelper::Instance().GetSampleRateRange(deviceId, isInput, minimum, maximum)) {
        minimumRate = minimum;
        maximumRate = maximum;
        return 0;
    }
    return isInput ? CapsRateRange<HWAVEIN>(deviceId, minimumRate, maximumRate)
                   : CapsRateRange<HWAVEOUT>(deviceId, minimumRate, maximumRate);
}

bool ProbeWaveInOpen(std::uint32_t deviceId)
{
    // The device is really opened, with one common format and no callback, and closed at once. The
    // answer holds for this moment only: a device in use elsewhere can refuse now and open later.
    const WAVEFORMATEX format = ProbeFormat();
    HWAVEIN handle = nullptr;
    if (win::Waves().waveInOpen(&handle, deviceId, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
        return false;
    win::Waves().waveInClose(handle);
    return true;
}

bool ProbeWaveOutOpen(std::uint32_t deviceId)
{
    const WAVEFORMATEX format = ProbeFormat();
    HWAVEOUT handle = nullptr;
    if (win::Waves().waveOutOpen(&handle, deviceId, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
        return false;
    win::Waves().waveOutClose(handle);
    return true;
}

} // namespace zunaudiodevice
