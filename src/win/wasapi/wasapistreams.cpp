// The WASAPI capture and render streams.
#include "win/common/winsdk.h"

#include "win/wasapi/wasapistreams.h"

#include "win/common/platform.h"

#include <avrt.h>

#include <algorithm>
#include <cstring>

namespace zunaudiodevice {

namespace {

// Bounds a capture wait, so the thread looks at the stop flag again after at most about this long
// even when no endpoint signals.
constexpr DWORD kCaptureWaitMs = 300;
// Bounds a render wait. The thread ticks after a timeout as well, so a silent endpoint slows the
// ticks but does not end them.
constexpr DWORD kRenderWaitMs = 500;
// Rounds a shared write waits for room before it counts the endpoint as lost.
constexpr int kSharedWriteRounds = 50;
// With 50 rounds there are 49 sleeps, since the last round gives up instead of sleeping. That
// makes about 49 ms at best, and more where the system timer is coarse.
constexpr DWORD kSharedWriteRoundMs = 1;

// A stream enters its table in its constructor and leaves it in its destructor. The thread
// procedures receive a bare pointer and look it up here before they touch it.
WaveLiveTable sWasapiInTable;
WaveLiveTable sWasapiOutTable;

// MMCSS "Audio" for the life of a stream thread.
class MmcssScope {
public:
    // Has to be a local of the thread it is for, because both the request and the revert act on
    // the calling thread. If the request fails the handle stays null and the thread runs on at its
    // normal priority.
    MmcssScope()
    {
        DWORD task = 0;
        mHandle = ::AvSetMmThreadCharacteristicsW(L"Audio", &task);
    }
    ~MmcssScope()
    {
        if (mHandle)
            ::AvRevertMmThreadCharacteristics(mHandle);
    }
    // A copy would revert the same handle twice.
    MmcssScope(const MmcssScope&) = delete;
    MmcssScope& operator=(const MmcssScope&) = delete;

private:
    HANDLE mHandle = nullptr;
};

// Copies frames of channels samples (sampleBytes each) between two interleaved layouts.
void CopyChannels(std::uint8_t* destination, std::size_t destinationStride, const std::uint8_t* source,
                  std::size_t sourceStride, std::size_t frameBytes, std::uint32_t frames)
{
    // The strides let one loop both spread and gather. For a 16-bit stereo endpoint in a 4-channel
    // stream frameBytes is 4, the stream's stride 8 and the endpoint's 4. The two areas must not
    // overlap, as memcpy requires.
    for (std::uint32_t f = 0; f < frames; ++f)
        std::memcpy(destination + std::size_t(f) * destinationStride, source + std::size_t(f) * sourceStride,
                    frameBytes);
}

} // namespace

// --- WasapiStream ---------------------------------------------------------------------------------

WasapiStream::WasapiStream(const WasapiDeviceRecord& record, bool shared, bool isInput, std::uint32_t deviceId,
                           std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t framesPerBuffer,
                           double latencyMs, const EndpointLostCallback& endpointLost,
                           const WasapiEndpointOpener& opener)
    : Wave(deviceId, channels, sampleRate, framesPerBuffer, latencyMs),
      mRecord(record),
      mShared(shared),
      mIsInput(isInput),
      mEndpointLost(endpointLost),
      mOpener(opener)
{
}

// Releases clients and events only. Stopping the thread that uses them is the work of Close.
WasapiStream::~WasapiStream() { ReleaseClients(); }

// Nothing is left to do in these steps: the opener hands over clients that are already started,
// and samples travel through the clients' own buffers.
std::uint32_t WasapiStream::Start() { return 0; }
std::uint32_t WasapiStream::Reset() { return 0; }
std::uint32_t WasapiStream::PrepareBuffers() { return 0; }
std::uint32_t WasapiStream::UnprepareBuffers() { return 0; }
// Each format is accepted, because OpenDevice ignores the one it is given and the opener builds
// its own.
std::uint32_t WasapiStream::QueryFormat(std::uint32_t, const WAVEFORMATEXTENSIBLE&) { return 0; }

// Without a thread there is nothing to stop and the answer is true, so Close can be called on a
// stream that was not started.
bool WasapiStream::StopCallbackThread()
{
    return mThread.load(std::memory_order_acquire) ? Wave::StopCallbackThread() : true;
}

// Zero means that the endpoint has no part in this stream's direction. The loops over the
// endpoints skip it and give it no channel offset.
std::uint32_t WasapiStream::EndpointChannels(const DeviceInfo& endpoint) const
{
    return mIsInput ? endpoint.numberOfInputChannels : endpoint.numberOfOutputChannels;
}

void WasapiStream::ReleaseClients()
{
    // Clients are stopped and released before the events close, since a running client still
    // signals its event. Clearing both lists makes a second call harmless, as when the destructor
    // follows Close.
    for (auto& client : mClients)
        if (client) {
            client->Stop();
            client.Reset();
        }
    mClients.clear();
    for (const HANDLE event : mEvents)
        ::CloseHandle(event);
    mEvents.clear();
}

std::uint32_t WasapiStream::Close()
{
    // The thread waits on the events and uses the clients: it goes first.
    StopCallbackThread();
    ReleaseClients();
    return 0;
}

bool WasapiStream::HasClient(const zuncore::UTF16String& uid) const
{
    // Slot i of mClients belongs to endpoint i of the record. Before an open the list is empty, so
    // the answer is false.
    for (std::size_t i = 0; i < mClients.size() && i < mRecord.endpoints.size(); ++i)
        if (mClients[i] && mRecord.endpoints[i].deviceUID == uid)
            return true;
    return false;
}

std::size_t WasapiStream::GetClientCount() const
{
    // The list has a slot for each endpoint, also those that did not open, so its size would count
    // too many.
    return std::size_t(std::count_if(mClients.begin(), mClients.end(), [](const auto& c) { return bool(c); }));
}

std::uint32_t WasapiStream::OpenDevice(const WAVEFORMATEXTENSIBLE&)
{
    ReleaseClients();
    // Slots keep the record's order and a failed endpoint leaves a null one, while mEvents holds
    // only the events in use. If the second of three endpoints fails, slots 0 and 2 are filled and
    // there are two events.
    mClients.resize(mRecord.endpoints.size());
    bool any = false;
    for (std::size_t i = 0; i < mRecord.endpoints.size(); ++i) {
        const DeviceInfo& endpoint = mRecord.endpoints[i];
        // One wait takes at most MAXIMUM_WAIT_OBJECTS handles, so endpoints beyond that number are
        // not opened.
        if (EndpointChannels(endpoint) == 0 || mEvents.size() >= MAXIMUM_WAIT_OBJECTS)
            continue;
        // An auto-reset event, initially unsignalled. It is created before the client because the
        // opener ties it to the client before starting it.
        const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!event)
            continue;
        IAudioClient* client = mOpener ? mOpener(endpoint, GetSampleRate(), GetLatency(), mShared, event) : nullptr;
        if (!client) {
            ::CloseHandle(event);
            continue;
        }
        // The opener's reference is taken over. Client and event are stored together, so
        // ReleaseClients finds both.
        mClients[i] = win::ComPtr<IAudioClient>::Adopt(client);
        mEvents.push_back(event);
        any = true;
    }
    // One opened endpoint is enough for success. The others stay null slots, which read as silence
    // and swallow writes.
    return any ? 0 : kWasapiNoEndpointOpened;
}

std::uint32_t WasapiStream::OpenEndpoints()
{
    // Opening again goes through a full close, so no thread is still using the clients or buffers
    // about to be replaced.
    const std::uint32_t closed = Close();
    if (closed != 0)
        return closed;
    // Lets a reopened stream report a loss again, as the flag allows one report per open.
    mLostReported.store(false, std::memory_order_release);
    // One attempt: the endpoints take the mode's samples whatever the format says, so a fallback
    // would only reopen them.
    const std::uint32_t bytes = GetEndpointSampleBytes();
    // At least one channel is put into the format even for a stream of none, which keeps its
    // fields non-zero.
    MakeWaveFormat(mDeviceId, std::max<std::uint32_t>(mChannels, 1), GetSampleRate(), bytes, mShared, mFormat);
    const std::uint32_t result = OpenDevice(mFormat);
    if (result != 0)
        return result;
    mBytesPerSample = bytes;
    if (AllocateBuffers() != 0)
        return kDeviceFailedToOpen;
    AllocateStreamBuffers();
    return 0;
}

void WasapiStream::ReportEndpointLost()
{
    // The stop flag is set on each call, but the exchange lets only the first caller reach the
    // callback. The callback runs on the thread that found the loss. During a write that thread
    // holds mClientMutex, so the callback must not come back into PrerollSilence, which locks the
    // same mutex.
    SetStopFlag(true);
    if (mLostReported.exchange(true, std::memory_order_acq_rel))
        return;
    if (mEndpointLost)
        mEndpointLost(kWasapiEndpointLost, DeviceChangeVariant(zuncore::UTF16String()));
}

// The array needs room for MAXIMUM_WAIT_OBJECTS handles. They are copies and stay owned by the
// stream, valid until ReleaseClients; Close stops the thread before it gets there.
DWORD WasapiStream::CopyEvents(HANDLE* waits) const
{
    const std::size_t count = std::min<std::size_t>(mEvents.size(), MAXIMUM_WAIT_OBJECTS);
    std::copy(mEvents.begin(), mEvents.begin() + std::ptrdiff_t(count), waits);
    return DWORD(count);
}

// --- WasapiIn -------------------------------------------------------------------------------------

WasapiIn::WasapiIn(const WasapiDeviceRecord& record, bool shared, std::uint32_t deviceId, std::uint32_t channels,
                   std::uint32_t sampleRate, std::uint32_t framesPerBuffer, double latencyMs, const DataCallback& data,
                   const EndpointLostCallback& endpointLost, const WasapiEndpointOpener& opener)
    : WasapiStream(record, shared, true, deviceId, channels, sampleRate, framesPerBuffer, latencyMs, endpointLost,
                   opener),
      mData(data)
{
    sWasapiInTable.Enter(this);
    GetWaveDeviceSampleRateRange(0, true, mMinimalSampleRate, mMaximalSampleRate);
}

WasapiIn::~WasapiIn() { sWasapiInTable.Leave(this); }

WasapiInPtr WasapiIn::FindLive(const void* stream)
{
    return WasapiInPtr(static_cast<WasapiIn*>(sWasapiInTable.Find(stream)), false);
}

void WasapiIn::AllocateStreamBuffers()
{
    // Both buffers have the same size but different layouts: mEndpointBlock holds one endpoint's
    // frames after the other's, mInterleaved holds all channels frame by frame. Four 16-bit
    // channels of 512 frames take 4096 bytes in each.
    const std::size_t bytes = std::size_t(mChannels) * GetEndpointSampleBytes() * GetBufferFrames();
    mEndpointBlock.assign(bytes, 0);
    mInterleaved.assign(bytes, 0);
}

std::uint32_t WasapiIn::Open()
{
    const std::uint32_t result = OpenEndpoints();
    // A stream of no channels gets its thread even though no endpoint opened, and the caller still
    // sees the open's error. With no events to wait for, that thread calls the data callback on a
    // timer. Nothing starts at 0 frames, or when a thread exists already.
    if (GetBufferFrames() != 0 && (result == 0 || mChannels == 0) && GetThreadId() == 0) {
        // A past stop left the stop event signalled.
        ::ResetEvent(mEvent);
        if (!StartCallbackThread(THREAD_PRIORITY_ABOVE_NORMAL, &WasapiIn::CaptureThreadProc))
            return kDeviceFailedToOpen;
    }
    return result;
}

std::uint32_t WasapiIn::Pause() { return 0; }

DWORD WINAPI WasapiIn::CaptureThreadProc(LPVOID stream)
{
    MmcssScope mmcss;
    // The stream may be gone by the time the new thread runs, so the pointer is looked up before
    // anything is read from it.
    const WasapiInPtr self = FindLive(stream);
    if (!self)
        return 0;
    HANDLE waits[MAXIMUM_WAIT_OBJECTS];
    const DWORD count = self->CopyEvents(waits);
    const HANDLE stop = self->GetEvent();
    while (!self->IsStopping()) {
        // A wait on no handles would fail at once and spin the loop, so the stop event's timeout
        // paces it instead.
        if (count == 0) {
            self->ReadPackets();
            // The stop signals this event: a stop need not wait out the pause.
            ::WaitForSingleObject(stop, kCaptureWaitMs);
            continue;
        }
        // Waits for all endpoints, so that one cycle combines packets of the same period.
        const DWORD answer = win::Platform().WaitForEvents(count, waits, TRUE, kCaptureWaitMs);
        if (self->IsStopping())
            break;
        // A shared cycle is skipped when an endpoint did not signal in time. An exclusive stream
        // reads anyway, which lets GetPackets notice a lost device.
        if (answer == WAIT_TIMEOUT && self->IsShared())
            continue;
        self->ReadPackets();
        // A wait that timed out consumed none of the signals, so endpoints that did fire are
        // cleared here before the next round.
        for (DWORD i = 0; i < count; ++i)
            ::ResetEvent(waits[i]);
    }
    return 0;
}

void WasapiIn::ReadPackets()
{
    const std::uint32_t frames = GetBufferFrames();
    const std::uint32_t sampleBytes = GetEndpointSampleBytes();
    const std::size_t stride = std::size_t(mChannels) * sampleBytes;
    // The buffers are sized by the open for its frames and channels; a cycle never runs past them.
    if (mInterleaved.size() < stride * frames || mEndpointBlock.size() < stride * frames)
        return;
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < mRecord.endpoints.size(); ++i) {
        const std::uint32_t channels = EndpointChannels(mRecord.endpoints[i]);
        if (channels == 0)
            continue;
        // An endpoint goes in whole or not at all. With 3 channels and two stereo endpoints the
        // first takes channels 0 and 1, the second would need 4 and ends the loop, and channel 2
        // keeps its zeros. The sum is 64-bit so that it cannot wrap.
        if (std::uint64_t(offset) + channels > mChannels)
            break;
        // Each endpoint's block starts after those before it: offset 2 with 2-byte samples and 512
        // frames begins at byte 2048.
        std::uint8_t* block = mEndpointBlock.data() + std::size_t(sampleBytes) * offset * frames;
        GetPackets(block, i, channels);
        const std::size_t frameBytes = std::size_t(channels) * sampleBytes;
        CopyChannels(mInterleaved.data() + std::size_t(offset) * sampleBytes, stride, block, frameBytes, frameBytes,
                     frames);
        // Advances also for an endpoint without a client, so later endpoints keep their channels.
        // The missing one's block still has the zeros from the open.
        offset += channels;
    }
    // Called each cycle, even if no packet came, so the receiver keeps its pace. The buffer is
    // used again by the next cycle.
    if (mData)
        mData(mInterleaved.data());
}

void WasapiIn::GetPackets(std::uint8_t* block, std::size_t endpoint, std::uint32_t channels)
{
    if (endpoint >= mClients.size() || !mClients[endpoint])
        return;
    IAudioClient* client = mClients[endpoint].Get();
    const std::uint32_t capacity = GetBufferFrames();
    const std::size_t frameBytes = std::size_t(channels) * GetEndpointSampleBytes();
    // Cleared first, so a short, silent or failed read leaves silence in the rest of the block
    // instead of the last cycle's samples.
    std::memset(block, 0, frameBytes * capacity);
    win::ComPtr<IAudioCaptureClient> capture;
    if (FAILED(client->GetService(__uuidof(IAudioCaptureClient), capture.PutVoid())) || !capture) {
        ReportEndpointLost();
        return;
    }
    // One packet: its frames up to the capacity (none of a silent one), released whole. False
    // when the buffer could not be had (a lost endpoint is reported).
    std::uint32_t taken = 0;
    const auto takePacket = [&]() -> bool {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        // An empty buffer is a success code with 0 frames: nothing is copied, and the loop below
        // then asks for the next packet.
        const HRESULT hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED)
                ReportEndpointLost();
            return false;
        }
        // With a capacity of 480 and 400 taken, a packet of 160 frames gives 80 and the other 80
        // are dropped.
        const std::uint32_t copied = std::min<std::uint32_t>(frames, capacity - taken);
        if (data && copied > 0 && !(flags & AUDCLNT_BUFFERFLAGS_SILENT))
            std::memcpy(block + std::size_t(taken) * frameBytes, data, std::size_t(copied) * frameBytes);
        // A packet can be released only whole, so this passes the frames received, not the frames
        // copied.
        capture->ReleaseBuffer(frames);
        // Silent frames count as taken, so samples after them land at the right place in time.
        taken += copied;
        return true;
    };
    // The first packet is taken without asking for its size. When it fills the block, as a whole
    // exclusive buffer can, the loop does not run and GetNextPacketSize, which is meant for shared
    // streams, is not called.
    if (!takePacket())
        return;
    while (taken < capacity) {
        UINT32 next = 0;
        const HRESULT hr = capture->GetNextPacketSize(&next);
        if (FAILED(hr)) {
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED)
                ReportEndpointLost();
            return;
        }
        // No further packet ends the read early; the rest of the block stays silent.
        if (next == 0 || !takePacket())
            return;
    }
}

// --- WasapiOut ------------------------------------------------------------------------------------

WasapiOut::WasapiOut(const WasapiDeviceRecord& record, bool shared, std::uint32_t deviceId, std::uint32_t channels,
                     std::uint32_t sampleRate, std::uint32_t framesPerBuffer, double latencyMs, const TickCallback& tick,
                     const PreServiceCallback& preService, const FillCallback& fill,
                     const DoneReportCallback& doneReport, const EndpointLostCallback& endpointLost,
                     const WasapiEndpointOpener& opener)
    : WasapiStream(record, shared, false, deviceId, channels, sampleRate, framesPerBuffer, latencyMs, endpointLost,
                   opener),
      mTick(tick),
      mPreService(preService),
      mFill(fill),
      mDoneReport(doneReport)
{
    sWasapiOutTable.Enter(this);
    // Starts as an inverted range, so a record without usable rates leaves the minimum above the
    // maximum. Rates of 44100 and 48000 narrow it to exactly those two.
    mMinimalSampleRate = 192000;
    mMaximalSampleRate = 0;
    for (const float rate : record.probedSampleRates) {
        // Written as a negation so that a NaN, which fails every comparison, is skipped too. The
        // bounds keep the cast defined.
        if (!(rate >= 0.0f && rate < 4.0e9f))
            continue;
        const std::uint32_t whole = std::uint32_t(rate);
        mMinimalSampleRate = std::min(mMinimalSampleRate, whole);
        mMaximalSampleRate = std::max(mMaximalSampleRate, whole);
    }
}

WasapiOut::~WasapiOut() { sWasapiOutTable.Leave(this); }

WasapiOutPtr WasapiOut::FindLive(const void* stream)
{
    return WasapiOutPtr(static_cast<WasapiOut*>(sWasapiOutTable.Find(stream)), false);
}

void WasapiOut::AllocateStreamBuffers()
{
    // Room for all endpoints' blocks one after the other; RenderToEndpoints splits the interleaved
    // data into it.
    mScratch.assign(std::size_t(mChannels) * GetEndpointSampleBytes() * GetBufferFrames(), 0);
}

// Unlike capture, opening starts no thread: that is left to StartServiceThread.
std::uint32_t WasapiOut::Open() { return OpenEndpoints(); }

std::uint32_t WasapiOut::Pause()
{
    // Only exclusive endpoints get a buffer of silence here. In shared mode the call has no
    // effect, and in neither mode does it stop the clients.
    if (!mShared)
        PrerollAll();
    return 0;
}

void WasapiOut::PrerollAll()
{
    for (std::size_t i = 0; i < mRecord.endpoints.size(); ++i)
        if (EndpointChannels(mRecord.endpoints[i]) > 0)
            PrerollSilence(i);
}

void WasapiOut::PrerollSilence(std::size_t endpoint)
{
    // Waits for the lock, while RenderToEndpoints only tries it. A render pass that collides with
    // this gives up its cycle instead of blocking the audio thread.
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (endpoint >= mClients.size() || !mClients[endpoint])
        return;
    IAudioClient* client = mClients[endpoint].Get();
    win::ComPtr<IAudioRenderClient> render;
    if (FAILED(client->GetService(__uuidof(IAudioRenderClient), render.PutVoid())) || !render)
        return;
    UINT32 frames = 0;
    BYTE* data = nullptr;
    // When the endpoint has no free buffer GetBuffer fails and nothing is queued; that is not
    // reported as a loss.
    if (SUCCEEDED(client->GetBufferSize(&frames)) && SUCCEEDED(render->GetBuffer(frames, &data)))
        render->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT);
}

bool WasapiOut::StartServiceThread(int priority)
{
    // One thread per stream: a second call is refused and leaves the running one alone.
    if (mThread.load(std::memory_order_acquire))
        return false;
    // Queued before the thread exists, so the first exclusive period is silence rather than
    // whatever the buffer held.
    if (!mShared)
        PrerollAll();
    return StartCallbackThread(priority, &WasapiOut::RenderThreadProc);
}

DWORD WINAPI WasapiOut::RenderThreadProc(LPVOID stream)
{
    MmcssScope mmcss;
    const WasapiOutPtr self = FindLive(stream);
    if (!self)
        return 0;
    HANDLE waits[MAXIMUM_WAIT_OBJECTS];
    const DWORD count = self->CopyEvents(waits);
    // With no events the stop flag ends the loop before it begins; waiting on no handles would
    // fail at once and spin.
    if (count == 0)
        self->SetStopFlag(true);
    const TickCallback tick = self->mTick;
    if (!tick)
        return 0;
    // Shared endpoints wake the thread one by one, and CanRenderShared then decides whether all
    // have room. Exclusive endpoints are waited for together, as each takes a full buffer per
    // cycle.
    const BOOL waitAll = self->IsShared() ? FALSE : TRUE;
    while (!self->IsStopping()) {
        win::Platform().WaitForEvents(count, waits, waitAll, kRenderWaitMs);
        if (self->IsStopping())
            break;
        tick();
        // A wait for any event resets just the one that ended it. The others are cleared here, so
        // they do not cause further ticks for the same period.
        for (DWORD i = 0; i < count; ++i)
            ::ResetEvent(waits[i]);
    }
    return 0;
}

// All opened endpoints need room for a full buffer before the fill runs, because samples once
// produced could not be held back for a slow one. The caller holds mClientMutex.
bool WasapiOut::CanRenderShared()
{
    const std::uint32_t frames = GetBufferFrames();
    for (std::size_t i = 0; i < mRecord.endpoints.size() && i < mClients.size(); ++i) {
        if (EndpointChannels(mRecord.endpoints[i]) == 0 || !mClients[i])
            continue;
        UINT32 padding = 0;
        if (FAILED(mClients[i]->GetCurrentPadding(&padding))) {
            ReportEndpointLost();
            return false;
        }
        UINT32 size = 0;
        // The first comparison protects the unsigned subtraction from wrapping. With a size of
        // 1024 and a padding of 600 there is room for 424 frames, too few for a buffer of 512.
        if (FAILED(mClients[i]->GetBufferSize(&size)) || size < padding || size - padding < frames)
            return false;
    }
    return true;
}

void WasapiOut::RenderToEndpoints()
{
    WAVEHDR* header = GetHeader(0);
    const std::uint32_t frames = GetBufferFrames();
    const std::uint32_t sampleBytes = GetEndpointSampleBytes();
    const std::size_t stride = std::size_t(mChannels) * sampleBytes;
    // No buffer at 0 frames per buffer, or one the open did not size for these frames.
    if (!header || !header->lpData || header->dwBufferLength < stride * frames || mScratch.size() < stride * frames)
        return;
    {
        // The lock covers only the check and is released before the callbacks, so they can run
        // long or call Pause without a deadlock. A pass that ends here has filled nothing and
        // makes no done report.
        std::unique_lock<std::mutex> lock(mClientMutex, std::try_to_lock);
        if (!lock.owns_lock() || (mShared && !CanRenderShared()))
            return;
    }
    if (mPreService)
        mPreService();
    // A fill that writes nothing (suspended, skipped) sends silence, never the last buffer again.
    std::memset(header->lpData, 0, header->dwBufferLength);
    bool stop = false;
    const int result = mFill ? mFill(header, stop) : 0;
    {
        // Clients may have been in other use during the fill, so the lock is tried again. If it is
        // taken, this buffer is dropped, but the done report below still goes out.
        std::unique_lock<std::mutex> lock(mClientMutex, std::try_to_lock);
        if (lock.owns_lock()) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
            std::uint32_t offset = 0;
            for (std::size_t i = 0; i < mRecord.endpoints.size(); ++i) {
                const std::uint32_t channels = EndpointChannels(mRecord.endpoints[i]);
                if (channels == 0)
                    continue;
                if (std::uint64_t(offset) + channels > mChannels)
                    break;
                // Blocks lie one after the other in mScratch, each with only its endpoint's
                // channels, which is the layout WriteBlock copies in one piece.
                std::uint8_t* block = mScratch.data() + std::size_t(frames) * sampleBytes * offset;
                const std::size_t frameBytes = std::size_t(channels) * sampleBytes;
                CopyChannels(block, frameBytes, data + std::size_t(offset) * sampleBytes, stride, frameBytes, frames);
                if (mShared)
                    WriteShared(block, i, channels);
                else
                    WriteExclusive(block, i, channels);
                offset += channels;
            }
        }
    }
    // Each filled buffer is reported, written or not, so the receiver's count of finished buffers
    // matches the fills.
    if (mDoneReport)
        mDoneReport(result, true, 1);
}

void WasapiOut::WriteShared(const std::uint8_t* block, std::size_t endpoint, std::uint32_t channels)
{
    if (endpoint >= mClients.size() || !mClients[endpoint])
        return;
    IAudioClient* client = mClients[endpoint].Get();
    win::ComPtr<IAudioRenderClient> render;
    if (FAILED(client->GetService(__uuidof(IAudioRenderClient), render.PutVoid())) || !render) {
        ReportEndpointLost();
        return;
    }
    const std::uint32_t frames = GetBufferFrames();
    // CanRenderShared found room earlier, but it is measured again for this endpoint, with short
    // sleeps until a full buffer fits. The caller holds mClientMutex throughout, so the number of
    // rounds also bounds how long PrerollSilence can be kept waiting.
    for (int round = 0;; ++round) {
        UINT32 padding = 0;
        UINT32 size = 0;
        if (FAILED(client->GetCurrentPadding(&padding))) {
            ReportEndpointLost();
            return;
        }
        if (FAILED(client->GetBufferSize(&size)))
            return;
        if (size >= padding && size - padding >= frames)
            break;
        // An endpoint that never takes a buffer is as good as gone.
        if (round + 1 >= kSharedWriteRounds || IsStopping()) {
            ReportEndpointLost();
            return;
        }
        ::Sleep(kSharedWriteRoundMs);
    }
    // Four bytes per sample for the float format of shared mode: 512 stereo frames make 4096
    // bytes.
    WriteBlock(render.Get(), block, std::size_t(frames) * channels * 4);
}

void WasapiOut::WriteExclusive(const std::uint8_t* block, std::size_t endpoint, std::uint32_t channels)
{
    if (endpoint >= mClients.size() || !mClients[endpoint])
        return;
    win::ComPtr<IAudioRenderClient> render;
    // A missing service only skips this write, whereas WriteShared treats it as a loss.
    if (FAILED(mClients[endpoint]->GetService(__uuidof(IAudioRenderClient), render.PutVoid())) || !render)
        return;
    // Two bytes per sample for exclusive 16-bit PCM. There is no padding check, as an event-driven
    // exclusive endpoint takes a whole buffer at each signal.
    WriteBlock(render.Get(), block, std::size_t(GetBufferFrames()) * channels * 2);
}

// The byte count has to equal the stream's buffer frames times the endpoint's frame size, because
// GetBuffer reserves room for exactly those frames.
void WasapiOut::WriteBlock(IAudioRenderClient* render, const std::uint8_t* block, std::size_t bytes)
{
    const std::uint32_t frames = GetBufferFrames();
    BYTE* data = nullptr;
    const HRESULT hr = render->GetBuffer(frames, &data);
    // Only an invalidated device counts as lost. Any other refusal, such as a buffer not free yet,
    // drops this block and the stream goes on.
    if (FAILED(hr) || !data) {
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED)
            ReportEndpointLost();
        return;
    }
    std::memcpy(data, block, bytes);
    // Releases the same number of frames that was requested; the 0 flag marks the samples as real
    // data to be played.
    render->ReleaseBuffer(frames, 0);
}

} // namespace zunaudiodevice
