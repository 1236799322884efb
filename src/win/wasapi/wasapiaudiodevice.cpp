// The WASAPI device.
#include "win/common/winsdk.h"

#include "win/wasapi/wasapiaudiodevice.h"

#include "device/wasapiframes.h"

#include <zunaudiodevice/limits.h>

#include <zuncore/config/localizer.h>
#include <zuncore/utility/time.h>

#include <mutex>
#include <string>

namespace zunaudiodevice {

namespace {

OutputServiceOptions ServiceOptions()
{
    OutputServiceOptions options;
    options.traceName = "WasapiAudioDevice";
    // The render fill blocks on the device mutex instead of skipping a buffer, so a thread that
    // holds that mutex must not wait for the render thread, or the two would deadlock.
    options.waitForDeviceMutex = true;
    return options;
}

// truncate(rate) as the streams take it; a rate that is no count of frames per second gives 0.
std::uint32_t WholeRate(float rate) { return rate >= 1.0f && rate < 4.0e9f ? std::uint32_t(rate) : 0u; }

} // namespace

ErrorCode MapWasapiOpenResult(std::uint32_t result)
{
    if (result == 0)
        return kNoError;
    return result == kWasapiNoEndpointOpened ? kDeviceFailedToOpen : kUnknown;
}

// --- the cycle's host ----------------------------------------------------------------------------

bool WasapiAudioDevice::ServiceHost::IsStreamOpen() const { return mDevice.AreStreamsOpen(); }
ErrorCode WasapiAudioDevice::ServiceHost::StartStreams() { return mDevice.StartStreams(); }
// The cycle's stop maps to the device's CloseStreams, not to its StopStreams: the latter also ends
// the callback threads, among them the render thread the cycle's tick runs on, and closes the
// streams.
ErrorCode WasapiAudioDevice::ServiceHost::StopStreams() { return mDevice.CloseStreams(); }
void WasapiAudioDevice::ServiceHost::ServiceStream() { mDevice.mOut->RenderToEndpoints(); }
// Goes straight to the stream: unlike StartStreams it neither checks for a pending preload nor
// calls BaseStart.
void WasapiAudioDevice::ServiceHost::RestartStream() { mDevice.mOut->Start(); }
bool WasapiAudioDevice::ServiceHost::OnServiceThread() const
{
    // The answer depends on the calling thread, so it must be asked on the thread whose role is in
    // question and not cached for another.
    return ::GetCurrentThreadId() == mDevice.mOut->GetThreadId();
}
void WasapiAudioDevice::ServiceHost::PauseAfterEmptyPrefill() {}
const PhysicalStreamVector& WasapiAudioDevice::ServiceHost::GetOutputRings() const
{
    return mDevice.GetPhysicalStreams(false);
}
// The qualified call is needed: the device's own override hands the reset to the cycle, so a
// virtual call from here would lead back into the cycle instead of reaching the rings.
void WasapiAudioDevice::ServiceHost::ResetOutputRings() { mDevice.AudioDevice::ResetOutputStreams(); }

// --- construction ----------------------------------------------------------------------------------

WasapiAudioDevice::WasapiAudioDevice(const WasapiDeviceRecord& record, double latencyMs, bool shared,
                                     std::uint32_t ioBlockSize, float sampleRate,
                                     const DeviceChangeCallback& deviceChange)
    : AudioDevice(ioBlockSize, sampleRate),
      mRecord(record),
      mShared(shared),
      mLatency(latencyMs),
      mDeviceChange(deviceChange),
      mServiceHost(*this),
      mCycle(*this, mServiceHost, mState, ServiceOptions()),
      mRenderHost(*this, false, &mCycle.GetPreloadFlag()),
      mCaptureHost(*this, true)
{
    SetDeviceUID(record.deviceUID);
    SetDeviceName(record.name);

    // A rate of 0 takes the supported rate picked for the record's own. A shared device also fits
    // a requested rate to the record's list, while an exclusive one keeps the requested rate as it
    // is.
    float rate = sampleRate;
    if (rate == 0.0f)
        rate = PickSupportedSampleRate(record.availableSampleRates, record.sampleRate);
    else if (shared)
        rate = PickSupportedSampleRate(record.availableSampleRates, rate);
    // The streams take whole frames per second, so 44100.5 becomes 44100 for them, while the base
    // class below still gets the float rate.
    const std::uint32_t wholeRate = WholeRate(rate);

    // The limits are still the library's here.
    const std::uint32_t fallback =
        GetWasapiDefaultBlockSize(rate, GetMinimalIOBlockSize(), GetMaximalIOBlockSize(), latencyMs);
    // An exclusive device asks the probe first and uses the fallback when that gives 0. A shared
    // one takes the first endpoint period, so a front entry of 480 makes 480-frame blocks, and
    // without a usable period it picks from the record's block sizes.
    std::uint32_t block = 0;
    if (!shared) {
        block = ProbeExclusiveBufferFrames(record, wholeRate, latencyMs);
        if (block == 0)
            block = fallback;
    } else if (!record.endpointPeriodFrames.empty() && record.endpointPeriodFrames.front() > 0) {
        block = std::uint32_t(record.endpointPeriodFrames.front());
    } else {
        // The picker works with int, so the fallback is capped at 0x7FFFFFFF to keep it from
        // turning negative. A pick of 0 or less becomes block size 0.
        const int picked = PickSupportedBlockSize(record.availableIOBlockSizes, int(std::min<std::uint32_t>(fallback, 0x7FFFFFFF)));
        block = picked > 0 ? std::uint32_t(picked) : 0u;
    }
    // The chosen size is passed as both bounds. This has to come after the fallback above, which
    // is computed from the wider limits in force until now.
    SetAvailableIOBlockSizes(block, block);
    AudioDevice::SetIOBlockSize(block);
    AudioDevice::SetSampleRate(rate);

    // The callbacks hold a plain pointer because the device owns the stream: a counted reference
    // stored here would form a ring that keeps both alive for good. They call virtual methods, so
    // an override in a derived class is reached.
    mOut = new WasapiOut(
        record, shared, 0, record.numberOfOutputChannels, wholeRate, block, latencyMs, [this] { OnServiceTick(); },
        [this] { OnPreService(); }, [this](WAVEHDR* header, bool& stop) { return ProcessWriteToBuffer(header, stop); },
        [this](int fillResult, bool written, int doneCount) { OnBuffersDone(fillResult, written, doneCount); },
        deviceChange);
    // Replaces the 8000 to 192000 defaults with the render stream's own range, which SetSampleRate
    // later checks against. It needs the stream built just above.
    mOut->GetSampleRateRange(&mMinimalSampleRate, &mMaximalSampleRate);
    mRenderScratch.Reserve(record.numberOfOutputChannels, block);
    mIn = new WasapiIn(record, shared, 0, record.numberOfInputChannels, wholeRate, block, latencyMs,
                       [this](std::uint8_t* data) { return ProcessReadFromBuffer(data); }, deviceChange);
    mCaptureScratch.Reserve(record.numberOfInputChannels, block);
}

WasapiAudioDevice::~WasapiAudioDevice()
{
    // The host's callback is dropped first, while the threads may still run. The StopStreams call
    // that follows resolves to this class's version, since in a destructor an override of a
    // derived class is no longer reached.
    SetIOCallback({});
    // Both threads end and both streams close before anything goes: no client stays taken.
    StopStreams();
    mIn.reset();
    mOut.reset();
}

std::uint32_t WasapiAudioDevice::GetClassID() const { return kWasapiClassIdentifier; }

std::uint32_t WasapiAudioDevice::GetState() const { return mState.load(std::memory_order_acquire); }

void WasapiAudioDevice::GetSampleRateLimits(float* minimal, float* maximal) const
{
    if (minimal)
        *minimal = mMinimalSampleRate;
    if (maximal)
        *maximal = mMaximalSampleRate;
}

// --- open, close, start, stop ----------------------------------------------------------------------

ErrorCode WasapiAudioDevice::Open()
{
    // A card with inputs only is given one output on the device side, though its render stream is
    // never opened below. ProcessReadFromBuffer drains that output and GetChannelNames lists an
    // empty name for it.
    const std::uint32_t inputs = mRecord.numberOfInputChannels;
    std::uint32_t outputs = mRecord.numberOfOutputChannels;
    if (inputs > 0 && outputs == 0)
        outputs = 1;
    {
        // The stream mutex is taken before the device mutex. Code that needs both must keep this
        // order, or two threads could each hold one and wait for the other.
        std::lock_guard<std::recursive_mutex> streamLock(GetStreamMutex());
        std::lock_guard<std::recursive_mutex> deviceLock(GetMutex());
        SetNumberOfChannels(inputs, outputs);
        ResizePhysicalStreams(inputs, outputs);
    }
    // In shared mode each endpoint with outputs has to run at the device's rate already. Input
    // endpoints are left to SampleRatesMatch. No stream has been opened yet, so this return has
    // nothing to close.
    if (mShared)
        for (const DeviceInfo& endpoint : mRecord.endpoints)
            if (endpoint.numberOfOutputChannels > 0 && endpoint.sampleRate != GetSampleRate())
                return kWasapiOutputDeviceMustHaveSameSampleRateError;

    // Sized here, on the main thread, before the capture thread starts.
    const std::uint32_t block = GetIOBlockSize();
    // Reserved again although the constructor did so, because the block size may have changed
    // since and a capture-only card now has one output instead of none.
    mRenderScratch.Reserve(outputs, block);
    mCaptureScratch.Reserve(inputs, block);
    mDrainScratch.Reserve(1, block);
    // Four bytes for each frame hold one channel of the widest sample format, so a block of 480
    // frames gives 1920 bytes.
    mDrainBuffer.assign(std::size_t(block) * 4, 0);

    // Both results start at 0, which means success, so a direction without channels is skipped and
    // doesn't fail the open.
    std::uint32_t render = 0;
    std::uint32_t capture = 0;
    if (mRecord.numberOfOutputChannels > 0) {
        render = mOut->Open();
        if (render == 0) {
            mOut->PrepareBuffers();
            render = mOut->Pause();
        }
    }
    if (mRecord.numberOfInputChannels > 0) {
        capture = mIn->Open();
        if (capture == 0)
            mIn->Pause();
    }
    if (render != 0 || capture != 0) {
        // Nothing stays taken by a failed open.
        Close();
        // When both directions failed, the render result is the one reported.
        return MapWasapiOpenResult(render != 0 ? render : capture);
    }
    UpdateLatency();
    // Set last and with release order, so a thread that reads true through AreStreamsOpen also
    // sees the opened streams and the latencies written before it.
    mStreamsOpen.store(true, std::memory_order_release);
    return kNoError;
}

ErrorCode WasapiAudioDevice::Close()
{
    // Cleared before the streams are touched, so the cycle's IsStreamOpen already answers false
    // while they are being taken down. A failed Open comes here too, with the flag not yet set.
    mStreamsOpen.store(false, std::memory_order_release);
    mOut->UnprepareBuffers();
    const std::uint32_t render = mOut->Close();
    const std::uint32_t capture = mIn->Close();
    return render != 0 && capture != 0 ? kDeviceFailedToCloseProperly : kNoError;
}

ErrorCode WasapiAudioDevice::Start()
{
    // Only the service thread is started for the render side. The stream itself starts later
    // through StartStreams, which the cycle calls by way of its host, whereas capture is started
    // here directly.
    if (!mOut->StartServiceThread(THREAD_PRIORITY_ABOVE_NORMAL))
        return kDeviceFailedToStart;
    if (mIn->PrepareBuffers() != 0 || mIn->Start() != 0)
        return kDeviceFailedToStart;
    return kNoError;
}

// Ends the render thread and, if the device was running, resets capture, but closes neither
// stream. StopStreams is the full shutdown.
ErrorCode WasapiAudioDevice::Stop()
{
    if (mOut->HasCallbackThread())
        mOut->StopCallbackThread();
    mState.store(kMMEDeviceStopped, std::memory_order_release);
    if (IsRunning(false)) {
        mState.store(kMMEDeviceStopping, std::memory_order_release);
        // The capture buffers are unprepared only after a successful reset; otherwise the stream
        // may still be using them.
        if (mIn->Reset() == 0) {
            mIn->UnprepareBuffers();
            mIn->Pause();
        }
        mState.store(kMMEDeviceStopped, std::memory_order_release);
    }
    return BaseStop();
}

void WasapiAudioDevice::StopCallbackThreads()
{
    if (mOut->HasCallbackThread())
        mOut->StopCallbackThread();
    if (mIn->HasCallbackThread())
        mIn->StopCallbackThread();
}

ErrorCode WasapiAudioDevice::StartStreams()
{
    // The pending reset is cleared even when the start is then put off. With a preload still
    // pending the answer is kNoError though nothing was started, so that result alone doesn't mean
    // the device runs.
    mCycle.ClearResetPending();
    if (mCycle.IsPreloadPending())
        return kNoError;
    const std::uint32_t result = mOut->Start();
    if (result != 0)
        return kDeviceFailedToStart;
    // Reached only after the stream has started, so a failed start leaves the base class's running
    // state untouched.
    BaseStart();
    return kNoError;
}

ErrorCode WasapiAudioDevice::CloseStreams()
{
    BaseStop();
    // The pause is tried only after a successful reset, but the tick time stamp is cleared in
    // either case, so that the next start doesn't measure from an old tick.
    std::uint32_t result = mOut->Reset();
    if (result == 0)
        result = mOut->Pause();
    mCycle.ClearTickTimeStamp();
    return result != 0 ? kDeviceFailedToStop : kNoError;
}

// The threads end first, so neither is working on a stream while it is reset and closed. Close
// runs whatever came before, and an error from CloseStreams takes precedence over one from Close.
ErrorCode WasapiAudioDevice::StopStreams()
{
    mState.store(kMMEDeviceStopping, std::memory_order_release);
    StopCallbackThreads();
    ErrorCode result = kNoError;
    if (IsRunning(false))
        result = CloseStreams();
    mState.store(kMMEDeviceStopped, std::memory_order_release);
    const ErrorCode closed = Close();
    return result != kNoError ? result : closed;
}

// --- settings ----------------------------------------------------------------------------------------

ErrorCode WasapiAudioDevice::SetSampleRate(float rate)
{
    // Written as a negated range test so that a NaN rate, for which both comparisons are false, is
    // refused as well.
    if (!(rate >= mMinimalSampleRate && rate <= mMaximalSampleRate))
        return kDeviceSampleRateNotSupported;
    mOut->SetSampleRate(WholeRate(rate));
    mIn->SetSampleRate(WholeRate(rate));
    AudioDevice::SetSampleRate(rate);
    return kNoError;
}

ErrorCode WasapiAudioDevice::SetIOBlockSize(std::uint32_t frames)
{
    if (frames < GetMinimalIOBlockSize() || frames > GetMaximalIOBlockSize())
        return kParameterOutOfRange;
    // An unchanged size returns before the streams are touched, so their buffers are not set up
    // again for nothing.
    if (frames == GetIOBlockSize())
        return kNoError;
    AudioDevice::SetIOBlockSize(frames);
    mOut->SetBufferFrames(frames);
    mIn->SetBufferFrames(frames);
    UpdateLatency();
    return kNoError;
}

ErrorCode WasapiAudioDevice::SetLatency(double ms)
{
    mLatency = ms;
    bool changed = false;
    for (Wave* stream : {static_cast<Wave*>(mOut.get()), static_cast<Wave*>(mIn.get())})
        if (stream->GetLatency() != ms) {
            stream->SetLatency(ms);
            changed = true;
        }
    if (changed)
        UpdateLatency();
    return kNoError;
}

// The reported latencies depend on the requested latency, the rate, the block size and the sharing
// mode, so a change to one of these shows only after this has run again.
void WasapiAudioDevice::UpdateLatency()
{
    const WasapiLatency latency = GetWasapiLatency(mLatency, GetSampleRate(), GetIOBlockSize(), mShared);
    AudioDevice::SetLatency(false, latency.output);
    AudioDevice::SetLatency(true, latency.input);
}

std::uint32_t WasapiAudioDevice::BitsOfStream(const Wave& stream)
{
    int formatIndex = kSampleFormatUnknown;
    stream.GetFormatInfo(nullptr, nullptr, nullptr, nullptr, &formatIndex);
    switch (formatIndex) {
    case kSampleFormatUInt8: return 8;
    case kSampleFormatInt16: return 16;
    case kSampleFormatInt32: return 32;
    default: return 24; // packed 24-bit, float and unknown alike
    }
}

std::uint32_t WasapiAudioDevice::GetBitsPerSample(bool isInput, std::uint32_t) const
{
    return BitsOfStream(isInput ? static_cast<const Wave&>(*mIn) : static_cast<const Wave&>(*mOut));
}

void WasapiAudioDevice::GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names)
{
    // Returns before the clear, so with no endpoints the caller's list keeps what it held.
    if (mRecord.endpoints.empty())
        return;
    names.clear();
    const WasapiStream& stream = isInput ? static_cast<const WasapiStream&>(*mIn) : static_cast<const WasapiStream&>(*mOut);
    const zuncore::UTF16String unavailable =
        u" (" +
        zuncore::config::Localizer::Get().GetLocalizedString("$$$/Quorbend/IO/Audio/Wasapi/NotAvailable=Unavailable") +
        u")";
    for (const DeviceInfo& endpoint : mRecord.endpoints) {
        const std::uint32_t channels = isInput ? endpoint.numberOfInputChannels : endpoint.numberOfOutputChannels;
        if (channels == 0)
            continue;
        const bool open = stream.HasClient(endpoint.deviceUID);
        // Numbering restarts at 1 for each endpoint: one named "Speakers" with two channels gives
        // "Speakers 1" and "Speakers 2", each with the suffix when the stream has no client for
        // that endpoint.
        for (std::uint32_t channel = 1; channel <= channels; ++channel) {
            zuncore::UTF16String name = endpoint.name + u" " + zuncore::utility::UTF8to16(std::to_string(channel));
            if (!open)
                name += unavailable;
            names.push_back(name);
        }
    }
    if (!isInput && mRecord.numberOfOutputChannels == 0 && mRecord.numberOfInputChannels > 0)
        names.push_back(zuncore::UTF16String());
}

bool WasapiAudioDevice::SampleRatesMatch() const
{
    // Without a capture client there is no match at all. With one, an exclusive device matches at
    // once, while a shared one compares the rate of every endpoint, render ones included.
    if (mIn->GetClientCount() == 0)
        return false;
    if (mShared)
        for (const DeviceInfo& endpoint : mRecord.endpoints)
            if (endpoint.sampleRate != GetSampleRate())
                return false;
    return true;
}

// --- suspension and resets -----------------------------------------------------------------------------

void WasapiAudioDevice::SetProcessingSuspended(bool suspended)
{
    std::lock_guard<std::recursive_mutex> lock(GetMutex());
    // A repeated request returns here, so the stream is not started or paused twice for the same
    // state.
    if (IsProcessingSuspended() == suspended)
        return;
    if (!suspended) {
        // The two directions mirror each other: the flag is cleared before the stream starts,
        // since a fill answers -1 while it is set, and it is set only after the pause has done its
        // work.
        SetProcessingSuspendedFlag(false);
        mOut->Start();
    } else {
        // The exclusive silence preroll; the render thread's writes wait for it.
        mOut->Pause();
        SetProcessingSuspendedFlag(true);
    }
}

void WasapiAudioDevice::ResetStream(const AudioDeviceStreamPtr& stream) { AudioDevice::ResetStream(stream); }

void WasapiAudioDevice::ResetOutputStreams() { mCycle.ResetOutputStreams(); }

// --- the render thread ---------------------------------------------------------------------------------

void WasapiAudioDevice::OnServiceTick()
{
    // A device whose last reference has gone is not brought back.
    if (!TryAddRef())
        return;
    // The false adopts the reference TryAddRef has just taken. Adding another here would leave the
    // count one too high, and the device would never be deleted.
    const AudioDevicePtr self(this, false);
    mCycle.OnServiceTick();
}

void WasapiAudioDevice::Preload() { mCycle.Preload(); }
void WasapiAudioDevice::StartStreaming() { mCycle.StartStreaming(); }
void WasapiAudioDevice::StopStreaming() { mCycle.StopStreaming(); }
void WasapiAudioDevice::OnPreService() {}

int WasapiAudioDevice::ProcessWriteToBuffer(WAVEHDR* header, bool& stop)
{
    if (!TryAddRef())
        return -1;
    const AudioDevicePtr self(this, false);
    return mCycle.Fill(stop, [this, header] {
        std::uint32_t channels = 0;
        std::uint32_t bytesPerBuffer = 0;
        int formatIndex = kSampleFormatUnknown;
        mOut->GetFormatInfo(&channels, nullptr, nullptr, &bytesPerBuffer, &formatIndex);
        // The smaller of the two sizes bounds the write, so a header shorter than the stream's
        // buffer is not overrun: 1920 bytes for the format and 960 in the header write 960.
        InterleaveOutputStreams(header->lpData, formatIndex, channels,
                                std::min<std::uint32_t>(bytesPerBuffer, header->dwBufferLength));
    });
}

void WasapiAudioDevice::OnBuffersDone(int fillResult, bool anyWritten, int doneCount)
{
    mCycle.OnBuffersDone(fillResult, anyWritten, doneCount, mOut->GetNumBuffers());
}

// --- the capture thread --------------------------------------------------------------------------------

int WasapiAudioDevice::ProcessReadFromBuffer(std::uint8_t* data)
{
    if (!TryAddRef())
        return 0;
    const AudioDevicePtr self(this, false);
    std::uint32_t channels = 0;
    std::uint32_t bytesPerSample = 0;
    std::uint32_t frames = 0;
    std::uint32_t bytesPerBuffer = 0;
    int formatIndex = kSampleFormatUnknown;
    mIn->GetFormatInfo(&channels, &bytesPerSample, &frames, &bytesPerBuffer, &formatIndex);
    // A capture stream of 0 channels has no format.
    if (mRecord.numberOfInputChannels == 0)
        formatIndex = kSampleFormatUnknown;
    {
        // Capture only tries the device mutex. When another thread holds it, this buffer's samples
        // are dropped and the drain is skipped, but the I/O block below still runs.
        std::unique_lock<std::recursive_mutex> lock(GetMutex(), std::try_to_lock);
        if (lock.owns_lock()) {
            // The product is formed in 64 bits and capped before narrowing, so it can't wrap to a
            // small count. 480 frames of 2 channels at 2 bytes give 1920, limited further by the
            // stream's buffer size.
            const std::uint32_t bytes = std::min<std::uint32_t>(
                bytesPerBuffer, std::uint32_t(std::min<std::uint64_t>(std::uint64_t(frames) * channels * bytesPerSample,
                                                                     0xFFFFFFFFu)));
            DeinterleaveInput(data, formatIndex, channels, bytes);
            // A capture-only card's single output is drained here, its samples discarded.
            if (mRecord.numberOfOutputChannels == 0 && mRecord.numberOfInputChannels > 0) {
                // Counts one channel only: 480 frames of packed 24-bit samples take 1440 bytes and
                // fit the 1920 reserved by Open. A larger amount is not drained in part but
                // skipped whole.
                const std::uint64_t drainBytes = std::uint64_t(frames) * bytesPerSample;
                if (drainBytes <= mDrainBuffer.size())
                    RenderDeviceBuffer(mRenderHost, GetPhysicalStreams(false), formatIndex, 1, std::uint32_t(drainBytes),
                                       mDrainBuffer.data(), mDrainScratch);
            }
        }
    }
    // Runs after the scope above has released its lock, so this method doesn't hold the device
    // mutex on entering the host's block. With no capture client no block is run.
    if (mIn->GetClientCount() > 0)
        ProcessIOBlock(zuncore::utility::HighPrecisionTime::GetCurrentTime(), false, frames);
    return 0;
}

void WasapiAudioDevice::InterleaveOutputStreams(void* data, int formatIndex, std::uint32_t channels,
                                                std::uint32_t bytes)
{
    RenderDeviceBuffer(mRenderHost, GetPhysicalStreams(false), formatIndex, channels, bytes, data, mRenderScratch);
}

void WasapiAudioDevice::DeinterleaveInput(const void* data, int formatIndex, std::uint32_t channels,
                                          std::uint32_t bytes)
{
    // Capture has its own scratch because it runs on a different thread from the render fill, and
    // sharing one would let them overwrite each other's samples.
    CaptureDeviceBuffer(mCaptureHost, data, formatIndex, channels, bytes, GetPhysicalStreams(true), mCaptureScratch);
}

} // namespace zunaudiodevice
