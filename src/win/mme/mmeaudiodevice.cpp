// The MME input and output devices.
#include "win/common/winsdk.h"

#include "win/mme/mmeaudiodevice.h"

#include "win/common/waveapi.h"

#include <zunaudiodevice/limits.h>

#include <zuncore/utility/time.h>

#include <algorithm>
#include <cmath>

namespace zunaudiodevice {

// Runs wave input and output as audio devices: a shared base picks rate, block size and channel
// count, and two subclasses drive a wave stream each. Captured buffers go from the wave's callback
// into the physical streams and on to ProcessIOBlock. For output, the wave's service thread
// reports ticks, fills and finished buffers to mCycle, which shares the device state and acts on
// the wave through the small hooks near the end. Teardown stops the wave's thread before the wave
// is reset and closed. The list must stay ascending, as its front and back serve as the smallest
// and largest block size.
const std::vector<std::uint32_t> kMMEBlockSizeList = {128, 256, 512, 1024, 2048};

namespace {

// The pause of a prefill that found no audio.
constexpr DWORD kEmptyPrefillPauseMs = 10;

// A rate as the wave streams take it: truncated; 0 for anything that is no rate.
std::uint32_t WaveRate(float rate)
{
    // Written as a negated comparison so that NaN lands here too, along with negative rates and
    // those below 1.
    if (!(rate >= 1.0f))
        return 0;
    // Casting a float beyond the integer's range is undefined, so large rates are capped first.
    // 4294967040 is the largest float below 2^32 and equals 0xFFFFFF00. An ordinary rate just
    // loses its fraction: 44100.7 gives 44100.
    return rate < 4294967040.0f ? std::uint32_t(rate) : 0xFFFFFF00u;
}

// Room for any buffer of the device: its channels at the largest block size.
std::uint32_t ScratchFrames() { return kMMEBlockSizeList.back(); }

const OutputServiceOptions kOutputServiceOptions = {"MMEOutputDevice", true, true, true};

} // namespace

// --- MMEAudioDevice -------------------------------------------------------------------------------

MMEAudioDevice::MMEAudioDevice(const MMEDeviceRecord& record, double latencyMs, std::uint32_t ioBlockSize,
                               float sampleRate)
    : AudioDevice(ioBlockSize, sampleRate), mRecord(record), mLatency(latencyMs)
{
    // Reserved for the wider direction at 2048 frames, which covers each block size the range set
    // below allows.
    mScratch.Reserve(std::max(record.numberOfInputChannels, record.numberOfOutputChannels), ScratchFrames());
    SetDeviceUID(record.deviceUID);
    SetDeviceName(record.name);
    SetAvailableIOBlockSizes(kMMEBlockSizeList.front(), kMMEBlockSizeList.back());
}

MMEAudioDevice::~MMEAudioDevice() = default;

std::uint32_t MMEAudioDevice::GetClassID() const { return kMMEClassIdentifier; }
bool MMEAudioDevice::IsRunning(bool isInput) const { return AudioDevice::IsRunning(isInput); }
ErrorCode MMEAudioDevice::Start() { return AudioDevice::Start(); }
ErrorCode MMEAudioDevice::Stop() { return AudioDevice::Stop(); }
ErrorCode MMEAudioDevice::SetSampleRate(float rate) { return AudioDevice::SetSampleRate(rate); }
ErrorCode MMEAudioDevice::SetIOBlockSize(std::uint32_t frames) { return AudioDevice::SetIOBlockSize(frames); }

// Pairs with the release store in SetState: a thread that sees a new state also sees what was
// written before it. The output device's cycle works on the same variable.
std::uint32_t MMEAudioDevice::GetState() const { return mState.load(std::memory_order_acquire); }
void MMEAudioDevice::SetState(std::uint32_t state) { mState.store(state, std::memory_order_release); }

// Doubles the block until it is longer than 20 ms or the maximum stops it, then shrinks it for low
// latencies. At 44100 Hz, 20 ms are 882 frames, so 128 grows to 1024; a latency below 50 ms makes
// that 256, one from 50 to 70 ms 512, and a higher one keeps 1024.
int MMEAudioDevice::ComputeBufferSize(float rate) const
{
    const std::uint32_t minimal = GetMinimalIOBlockSize();
    const std::uint32_t maximal = GetMaximalIOBlockSize();
    const double twentyMs = std::trunc(double(rate) * 0.02);
    std::uint32_t block = minimal;
    // NaN compares false: the minimum stays.
    while (double(block) <= twentyMs && std::uint64_t(block) * 2 <= maximal)
        block *= 2;
    if (mLatency < 50.0)
        block /= 4;
    else if (mLatency <= 70.0)
        block /= 2;
    // The division can fall below the minimum. At 8000 Hz (160 frames) the block grows to 256, a
    // quarter of which is 64, and this lifts it back to 128.
    return int(std::max(block, minimal));
}

void MMEAudioDevice::GetSampleRateLimits(float* minimal, float* maximal) const
{
    if (minimal)
        *minimal = mMinimalSampleRate;
    if (maximal)
        *maximal = mMaximalSampleRate;
}

// Runs in the constructors of the subclasses before mWave exists. The setters are therefore called
// on AudioDevice by name; those of the subclasses dereference mWave. The block size derived here
// replaces the one the constructor handed to the base.
float MMEAudioDevice::ChooseRateAndBlockSize(float sampleRate, bool isInput)
{
    // A rate of 0 means no preference and picks one from the record.
    const float rate =
        sampleRate != 0.0f ? sampleRate : PickSupportedSampleRate(mRecord.availableSampleRates, mRecord.sampleRate);
    // If the query leaves these alone, the accepted range is 44100 Hz only.
    std::uint32_t minimal = 44100;
    std::uint32_t maximal = 44100;
    GetWaveDeviceSampleRateRange(mRecord.waveDeviceId, isInput, minimal, maximal);
    mMinimalSampleRate = float(minimal);
    mMaximalSampleRate = float(maximal);
    const int block = PickSupportedBlockSize(mRecord.availableIOBlockSizes, ComputeBufferSize(rate));
    AudioDevice::SetIOBlockSize(std::uint32_t(block));
    AudioDevice::SetSampleRate(rate);
    return rate;
}

ErrorCode MMEAudioDevice::SetWaveSampleRate(Wave& wave, float rate)
{
    // Negated so that NaN, which fails both comparisons, is refused as well.
    if (!(rate >= mMinimalSampleRate && rate <= mMaximalSampleRate))
        return kDeviceSampleRateNotSupported;
    if (rate == GetSampleRate())
        return kNoError;
    // The wave gets the truncated rate while the device keeps the float it was given.
    wave.SetSampleRate(WaveRate(rate));
    return AudioDevice::SetSampleRate(rate);
}

ErrorCode MMEAudioDevice::SetWaveIOBlockSize(Wave& wave, std::uint32_t frames)
{
    if (frames < GetMinimalIOBlockSize() || frames > GetMaximalIOBlockSize())
        return kParameterOutOfRange;
    if (frames == GetIOBlockSize())
        return kNoError;
    // The new size has to be stored before UpdateLatency, which multiplies GetIOBlockSize() by the
    // wave's buffer count.
    AudioDevice::SetIOBlockSize(frames);
    wave.SetBufferFrames(frames);
    UpdateLatency();
    return kNoError;
}

ErrorCode MMEAudioDevice::SetWaveLatency(Wave& wave, double ms)
{
    if (ms == wave.GetLatency())
        return kNoError;
    wave.SetLatency(ms);
    UpdateLatency();
    return kNoError;
}

std::uint32_t MMEAudioDevice::GetWaveBitsPerSample(const Wave& wave)
{
    // Stays unknown if the wave fills in nothing, which reports 24 bits.
    int index = kSampleFormatUnknown;
    wave.GetFormatInfo(nullptr, nullptr, nullptr, nullptr, &index);
    switch (index) {
    case kSampleFormatUInt8: return 8;
    case kSampleFormatInt16: return 16;
    case kSampleFormatInt24: return 24;
    case kSampleFormatInt32: return 32;
    // Float samples report 24, the precision of a 32-bit float's significand, and not their
    // storage size.
    case kSampleFormatFloat32: return 24;
    case kSampleFormatUnknown: return 24;
    default: return 0;
    }
}

// Sets the streams up for the requested channels, opens the wave and leaves it paused, so that no
// audio runs until a later start. The streams are then resized to what was really opened: a
// request for 2 channels that opened 1 ends with one physical stream. This matters because capture
// and render pass the wave's channel count together with these streams.
ErrorCode MMEAudioDevice::OpenWave(Wave& wave, bool isInput, std::uint32_t channels)
{
    AudioDevice::SetNumberOfChannels(isInput ? channels : 0, isInput ? 0 : channels);
    ResizePhysicalStreams(isInput ? channels : 0, isInput ? 0 : channels);
    std::uint32_t result = wave.Open();
    if (result == MMSYSERR_NOERROR) {
        // An input queues its buffers when it starts.
        if (!isInput)
            wave.PrepareBuffers();
        result = wave.Pause();
    }
    if (result != MMSYSERR_NOERROR)
        return MapMMSysErrorToErrorCode(result);
    // The format fallback may have opened fewer channels.
    std::uint32_t opened = 0;
    wave.GetFormatInfo(&opened, nullptr, nullptr, nullptr, nullptr);
    AudioDevice::SetNumberOfChannels(isInput ? opened : 0, isInput ? 0 : opened);
    ResizePhysicalStreams(isInput ? opened : 0, isInput ? 0 : opened);
    UpdateLatency();
    // Set last and with release order, so that a thread that acquires it as true also sees the
    // final channel count and latency.
    mOpen.store(true, std::memory_order_release);
    return kNoError;
}

// --- MMEInputDevice -------------------------------------------------------------------------------

MMEInputDevice::MMEInputDevice(const MMEDeviceRecord& record, double latencyMs, std::uint32_t ioBlockSize,
                               float sampleRate)
    : MMEAudioDevice(record, latencyMs, ioBlockSize, sampleRate), mBufferHost(*this, true)
{
    const float rate = ChooseRateAndBlockSize(sampleRate, true);
    // At most two channels are captured, even if the record has more: 8 gives 2. Open() must apply
    // the same limit, as it sizes the streams for this wave.
    const std::uint32_t channels = std::min<std::uint32_t>(record.numberOfInputChannels, 2);
    // The callback holds a bare this, so the wave and its thread must not outlive the device.
    mWave.reset(new WaveIn(record.waveDeviceId, channels, WaveRate(rate), GetIOBlockSize(), latencyMs,
                           [this](WAVEHDR* header) { ProcessReadFromBuffer(header); }));
}

MMEInputDevice::~MMEInputDevice()
{
    // Drops the client's callback first, so that the teardown below no longer reaches it.
    SetIOCallback({});
    // The capture thread goes before the reset and the close: it would queue the returned buffers
    // again.
    if (mWave->HasCallbackThread())
        mWave->StopCallbackThread();
    StopWave();
    Close();
    // Destroyed here, while the members its callback uses are still alive.
    mWave.reset();
}

ErrorCode MMEInputDevice::Open()
{
    return OpenWave(*mWave, true, std::min<std::uint32_t>(mRecord.numberOfInputChannels, 2));
}

ErrorCode MMEInputDevice::Close()
{
    mOpen.store(false, std::memory_order_release);
    return mWave->Close() > 0 ? kDeviceFailedToCloseProperly : kNoError;
}

// Opens the wave on demand, since Stop() closes it. If opening fails, the state is left as it was.
ErrorCode MMEInputDevice::Start()
{
    if (!mWave->IsOpen()) {
        const ErrorCode opened = Open();
        if (opened != kNoError)
            return opened;
    }
    return StartWave();
}

ErrorCode MMEInputDevice::Stop()
{
    // As Shutdown: the capture thread first, so that the reset's buffers are not queued again.
    if (mWave->HasCallbackThread())
        mWave->StopCallbackThread();
    // The result of stopping is the one returned; that of closing is not reported.
    const ErrorCode stopped = StopWave();
    Close();
    return stopped;
}

ErrorCode MMEInputDevice::StartWave()
{
    SetState(kMMEDeviceStarting);
    // The buffers are queued before the wave starts, so the driver has somewhere to record from
    // the first sample on.
    std::uint32_t result = mWave->PrepareBuffers();
    if (result == MMSYSERR_NOERROR)
        result = mWave->Start();
    if (result != MMSYSERR_NOERROR) {
        SetState(kMMEDeviceStopped);
        return kDeviceFailedToStart;
    }
    // Only now does IsStreaming() turn true. A buffer delivered before this point is processed
    // with the second argument of ProcessIOBlock set to true.
    const ErrorCode started = AudioDevice::Start();
    SetState(kMMEDeviceStarted);
    return started;
}

// Does nothing on a device that is not streaming, so Shutdown() and the destructor can call it
// after Stop(). Expects the capture thread to be gone already.
ErrorCode MMEInputDevice::StopWave()
{
    if (!IsStreaming())
        return kNoError;
    SetState(kMMEDeviceStopping);
    AudioDevice::Stop();
    ErrorCode result = kNoError;
    // The reset makes the driver give back its queued buffers. A header that is still queued
    // cannot be unprepared, so a failed reset skips that step.
    if (mWave->Reset() == MMSYSERR_NOERROR) {
        mWave->UnprepareBuffers();
        if (mWave->Pause() != MMSYSERR_NOERROR)
            result = kDeviceFailedToStop;
    } else {
        result = kDeviceFailedToStop;
    }
    SetState(kMMEDeviceStopped);
    return result;
}

ErrorCode MMEInputDevice::SetLatency(double ms) { return SetWaveLatency(*mWave, ms); }

void MMEInputDevice::UpdateLatency()
{
    // Latency in frames: 4 buffers of 256 make 1024. The clamp keeps a negative count from turning
    // into a huge unsigned number.
    AudioDevice::SetLatency(true, GetIOBlockSize() * std::uint32_t(std::max(mWave->GetNumBuffers(), 0)));
}

ErrorCode MMEInputDevice::SetSampleRate(float rate) { return SetWaveSampleRate(*mWave, rate); }
ErrorCode MMEInputDevice::SetIOBlockSize(std::uint32_t frames) { return SetWaveIOBlockSize(*mWave, frames); }
std::uint32_t MMEInputDevice::GetBitsPerSample(bool, std::uint32_t) const { return GetWaveBitsPerSample(*mWave); }

void MMEInputDevice::StopCallbackThreads()
{
    if (mWave->HasCallbackThread())
        mWave->StopCallbackThread();
}

bool MMEInputDevice::IsStreaming() const { return IsRunning(true); }

ErrorCode MMEInputDevice::Shutdown()
{
    if (mWave->HasCallbackThread())
        mWave->StopCallbackThread();
    StopWave();
    Close();
    return kNoError;
}

// Runs for each captured buffer: copies its samples into the physical streams and then processes
// one block, even when the copy was skipped.
int MMEInputDevice::ProcessReadFromBuffer(WAVEHDR* header)
{
    // A device whose last reference has gone is not brought back.
    if (!TryAddRef())
        return 0;
    // Holds the reference taken above until the return, so the device is not destroyed in the
    // middle of the callback.
    const AudioDevicePtr self(this, false);
    std::uint32_t channels = 0;
    std::uint32_t bytesPerBuffer = 0;
    int formatIndex = kSampleFormatUnknown;
    mWave->GetFormatInfo(&channels, nullptr, nullptr, &bytesPerBuffer, &formatIndex);
    // A buffer the reset returned early holds only what was recorded.
    const std::uint32_t bytes = std::min<std::uint32_t>(header->dwBytesRecorded, bytesPerBuffer);
    if (formatIndex >= kSampleFormatUInt8 && formatIndex <= kSampleFormatFloat32) {
        // The capture thread does not wait for the device mutex. If another thread holds it, the
        // samples of this buffer are dropped, but the block below is still processed.
        std::unique_lock<std::recursive_mutex> lock(GetMutex(), std::try_to_lock);
        if (lock.owns_lock())
            DeinterleaveInput(header->lpData, formatIndex, channels, bytes);
    }
    ProcessIOBlock(zuncore::utility::HighPrecisionTime::GetCurrentTime(), !IsStreaming(), GetIOBlockSize());
    return 0;
}

void MMEInputDevice::DeinterleaveInput(const void* data, int formatIndex, std::uint32_t channels, std::uint32_t bytes)
{
    CaptureDeviceBuffer(mBufferHost, data, formatIndex, channels, bytes, GetPhysicalStreams(true), mScratch);
}

// --- MMEOutputDevice ------------------------------------------------------------------------------

MMEOutputDevice::MMEOutputDevice(const MMEDeviceRecord& record, double latencyMs, std::uint32_t ioBlockSize,
                                 float sampleRate)
    : MMEAudioDevice(record, latencyMs, ioBlockSize, sampleRate),
      mCycle(*this, *this, mState, kOutputServiceOptions),
      mBufferHost(*this, false, &mCycle.GetPreloadFlag())
{
    const float rate = ChooseRateAndBlockSize(sampleRate, false);
    // The callbacks capture this, so the destructor has to end the wave before the members go.
    // Unlike the input, the output asks for all channels of the record.
    mWave.reset(new WaveOut(
        record.waveDeviceId, record.numberOfOutputChannels, WaveRate(rate), GetIOBlockSize(), latencyMs,
        [this] { OnServiceTick(); }, [this] { OnPreService(); },
        [this](WAVEHDR* header, bool& stop) { return ProcessWriteToBuffer(header, stop); },
        [this](int fillResult, bool written, int doneCount) { OnBuffersDone(fillResult, written, doneCount); }));
}

MMEOutputDevice::~MMEOutputDevice()
{
    SetIOCallback({});
    // Set before the thread is stopped, as the cycle reads the same state and a last tick may
    // still be running.
    SetState(kMMEDeviceStopping);
    if (mWave->HasCallbackThread())
        mWave->StopCallbackThread();
    if (IsRunning(false))
        StopWave();
    SetState(kMMEDeviceStopped);
    Close();
    mWave.reset();
}

double MMEOutputDevice::GetIOBlockInterval(std::uint64_t& lastStamp) { return AudioDevice::GetIOBlockInterval(lastStamp); }

// The base class must be named here; a plain call would recurse.
void MMEOutputDevice::ResetStream(const AudioDeviceStreamPtr& stream) { AudioDevice::ResetStream(stream); }

void MMEOutputDevice::ResetOutputStreams() { mCycle.ResetOutputStreams(); }

ErrorCode MMEOutputDevice::Open() { return OpenWave(*mWave, false, mRecord.numberOfOutputChannels); }

ErrorCode MMEOutputDevice::Close()
{
    mOpen.store(false, std::memory_order_release);
    // Headers have to be unprepared before their device is closed. StopWave() leaves this to
    // Close(), whereas the input does it while stopping.
    mWave->UnprepareBuffers();
    return mWave->Close() > 0 ? kDeviceFailedToCloseProperly : kNoError;
}

// Starts the service thread only; the wave itself is started by StartWave(). Success thus does not
// yet mean that audio plays. A latency of 50 ms or less gets the time-critical priority, 60 ms the
// milder one.
ErrorCode MMEOutputDevice::Start()
{
    const int priority = mWave->GetLatency() > 50.0 ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_TIME_CRITICAL;
    return mWave->StartServiceThread(priority) ? kNoError : kDeviceFailedToStart;
}

ErrorCode MMEOutputDevice::Stop()
{
    if (mWave->HasCallbackThread())
        mWave->StopCallbackThread();
    // Stored after the thread has stopped, so that no tick can overwrite it.
    SetState(kMMEDeviceStopped);
    return AudioDevice::Stop();
}

// Fills the buffers before starting the wave. If the preload is still pending afterwards, it
// returns kNoError without having started anything, so callers must not take success as proof that
// the device runs.
ErrorCode MMEOutputDevice::StartWave()
{
    mCycle.ClearResetPending();
    mWave->ServiceIfOpen();
    if (mCycle.IsPreloadPending())
        return kNoError;
    if (mWave->Start() != MMSYSERR_NOERROR)
        return kDeviceFailedToStart;
    return AudioDevice::Start();
}

ErrorCode MMEOutputDevice::StopWave()
{
    AudioDevice::Stop();
    ErrorCode result = kNoError;
    if (mWave->Reset() == MMSYSERR_NOERROR) {
        if (mWave->Pause() != MMSYSERR_NOERROR)
            result = kDeviceFailedToStop;
    } else {
        result = kDeviceFailedToStop;
    }
    // Keeps the tick time of this run from being carried into the next one.
    mCycle.ClearTickTimeStamp();
    return result;
}

ErrorCode MMEOutputDevice::SetLatency(double ms) { return SetWaveLatency(*mWave, ms); }

void MMEOutputDevice::UpdateLatency()
{
    AudioDevice::SetLatency(false, GetIOBlockSize() * std::uint32_t(std::max(mWave->GetNumBuffers(), 0)));
}

ErrorCode MMEOutputDevice::SetSampleRate(float rate) { return SetWaveSampleRate(*mWave, rate); }
ErrorCode MMEOutputDevice::SetIOBlockSize(std::uint32_t frames) { return SetWaveIOBlockSize(*mWave, frames); }

// Pauses the wave before setting the flag and clears the flag before restarting, so the wave is
// not started while processing still counts as suspended. A repeated value changes nothing.
void MMEOutputDevice::SetProcessingSuspended(bool suspended)
{
    std::lock_guard<std::recursive_mutex> lock(GetMutex());
    if (suspended == IsProcessingSuspended())
        return;
    if (suspended) {
        mWave->Pause();
        AudioDevice::SetProcessingSuspended(true);
    } else {
        AudioDevice::SetProcessingSuspended(false);
        mWave->Start();
    }
}

std::uint32_t MMEOutputDevice::GetBitsPerSample(bool, std::uint32_t) const { return GetWaveBitsPerSample(*mWave); }

void MMEOutputDevice::StopCallbackThreads()
{
    if (mWave->HasCallbackThread())
        mWave->StopCallbackThread();
}

ErrorCode MMEOutputDevice::Shutdown()
{
    SetState(kMMEDeviceStopping);
    if (mWave->HasCallbackThread())
        mWave->StopCallbackThread();
    const ErrorCode stopped = IsRunning(false) ? StopWave() : kNoError;
    SetState(kMMEDeviceStopped);
    const ErrorCode closed = Close();
    // Closing is attempted even if stopping failed; the earlier error wins.
    return stopped != kNoError ? stopped : closed;
}

void MMEOutputDevice::OnServiceTick()
{
    // A device whose last reference has gone is not brought back.
    if (!TryAddRef())
        return;
    // Keeps the device alive for the whole tick, during which the cycle calls back into it.
    const AudioDevicePtr self(this, false);
    mCycle.OnServiceTick();
}

void MMEOutputDevice::Preload() { mCycle.Preload(); }
void MMEOutputDevice::StartStreaming() { mCycle.StartStreaming(); }
void MMEOutputDevice::StopStreaming() { mCycle.StopStreaming(); }
void MMEOutputDevice::OnPreService() {}

int MMEOutputDevice::ProcessWriteToBuffer(WAVEHDR* header, bool& stop)
{
    // The cycle decides whether the lambda runs and what is returned. The lambda renders the full
    // dwBufferLength, while capture is limited to the bytes recorded.
    return mCycle.Fill(stop, [this, header] {
        std::uint32_t channels = 0;
        int formatIndex = kSampleFormatUnknown;
        mWave->GetFormatInfo(&channels, nullptr, nullptr, nullptr, &formatIndex);
        InterleaveOutputStreams(header->lpData, formatIndex, channels, header->dwBufferLength);
    });
}

void MMEOutputDevice::InterleaveOutputStreams(void* data, int formatIndex, std::uint32_t channels, std::uint32_t bytes)
{
    RenderDeviceBuffer(mBufferHost, GetPhysicalStreams(false), formatIndex, channels, bytes, data, mScratch);
}

void MMEOutputDevice::OnBuffersDone(int fillResult, bool anyWritten, int doneCount)
{
    // Adds the current buffer count, which the wave's callback does not supply.
    mCycle.OnBuffersDone(fillResult, anyWritten, doneCount, mWave->GetNumBuffers());
}

// From here on the device answers the cycle, which got it by reference in the constructor.
bool MMEOutputDevice::IsStreamOpen() const { return IsOpen(); }
ErrorCode MMEOutputDevice::StartStreams() { return StartWave(); }
ErrorCode MMEOutputDevice::StopStreams() { return StopWave(); }
void MMEOutputDevice::ServiceStream() { mWave->ServiceBuffers(); }
// Restarts only the wave; StartStreams() also refills the buffers and starts the base device.
void MMEOutputDevice::RestartStream() { mWave->Start(); }
// True only for a caller on the wave's own thread.
bool MMEOutputDevice::OnServiceThread() const { return mWave->GetThreadId() == ::GetCurrentThreadId(); }
// Goes through the table, so a test can replace the wait.
void MMEOutputDevice::PauseAfterEmptyPrefill() { win::Waves().Pause(kEmptyPrefillPauseMs); }
const PhysicalStreamVector& MMEOutputDevice::GetOutputRings() const { return GetPhysicalStreams(false); }
// Names the base because this class's own ResetOutputStreams() leads into the cycle.
void MMEOutputDevice::ResetOutputRings() { AudioDevice::ResetOutputStreams(); }

// --- the factory ----------------------------------------------------------------------------------

MMEAudioDevicePtr CreateMMEDevice(const MMEDeviceRecord& record, double latencyMs, std::uint32_t ioBlockSize,
                                  float sampleRate)
{
    // Input is checked first: a record with 2 inputs and 2 outputs becomes an input device. One
    // with neither gives a null pointer, which callers have to check for.
    if (record.numberOfInputChannels >= 1)
        return MMEAudioDevicePtr(new MMEInputDevice(record, latencyMs, ioBlockSize, sampleRate));
    if (record.numberOfOutputChannels >= 1)
        return MMEAudioDevicePtr(new MMEOutputDevice(record, latencyMs, ioBlockSize, sampleRate));
    return {};
}

} // namespace zunaudiodevice
