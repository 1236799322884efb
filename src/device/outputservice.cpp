// The render service cycle of the Windows output devices.
#include "device/outputservice.h"

#include "library/tracing.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <zuncore/debug/trace.h>
#include <zuncore/utility/strings.h>
#include <zuncore/utility/time.h>

#include <string>

namespace zunaudiodevice {

namespace {

zuncore::debug::TraceSite& FillTrace()
{
    // The site is a function-local static, so it is built on first use and then shared by all
    // callers.
    static zuncore::debug::TraceSite site("zunaudiodevice", 7);
    return site;
}

zuncore::debug::TraceSite& DropoutTrace()
{
    static zuncore::debug::TraceSite site("Dropout", 6);
    return site;
}

} // namespace

OutputServiceCycle::OutputServiceCycle(AudioDevice& device, OutputServiceHost& host, std::atomic<std::uint32_t>& state,
                                       const OutputServiceOptions& options)
    : mDevice(device), mHost(host), mState(state), mOptions(options)
{
}

void OutputServiceCycle::TraceEvent(const char* text)
{
    if (LibraryTrace().Enabled())
        LibraryTrace().Write(std::string(mOptions.traceName) + ": " + text);
}

void OutputServiceCycle::TraceFill(std::uint32_t available, std::uint32_t state)
{
    if (!FillTrace().Enabled())
        return;
    FillTrace().Write(std::string(mOptions.traceName) + "::ProcessWriteToBuffer: Available frames=" +
                      std::to_string(available) + " StreamingState=" + std::to_string(state) +
                      " IsRunning=" + (mDevice.IsRunning(false) ? "1" : "0"));
}

void OutputServiceCycle::OnServiceTick()
{
    // The exchange takes the mark and clears it in one step, so a request made after it is kept
    // for the next tick. Several requests before a tick merge into one reset. This comes before
    // the open check, so a closed stream does not hold a reset back.
    if (mResetPending.exchange(0, std::memory_order_acq_rel) >= 1) {
        ResetOutputStreams();
        return;
    }
    if (!mHost.IsStreamOpen())
        return;
    std::unique_lock<zuncore::threads::RecursiveMutex> service(mServiceMutex, std::try_to_lock);
    if (!service.owns_lock())
        return;
    // One stamp serves two purposes: Fill passes it to the host's block, and it is the start of
    // the span given to the load statistics, which therefore includes Preload.
    const std::uint64_t stamp = zuncore::utility::HighPrecisionTime::GetCurrentTime();
    mTickTimeStamp.store(stamp, std::memory_order_release);
    Preload();
    if (!mOptions.serviceOnlyWhileRunning || mDevice.IsRunning(false)) {
        mHost.ServiceStream();
        mDevice.UpdateLoadStatistics(zuncore::utility::HighPrecisionTime::GetCurrentTime(), stamp);
    }
}

// A tick with audio waiting starts the stream. A tick without any runs one host block, and the
// audio from that block is found by the first measurement of a later tick.
void OutputServiceCycle::Preload()
{
    if (GetState() != kMMEDeviceStopped)
        return;
    // A reset leaves this flag at 1. Without clearing it here, StartStreaming would abort each
    // start after a reset.
    mPreload.store(0, std::memory_order_release);
    // Measured only when the device mutex is free at once; a busy mutex counts as no audio. Rings
    // that only meters map are never written by the host and never hold the start back.
    const auto measure = [this]() -> std::uint32_t {
        std::unique_lock<std::recursive_mutex> lock(mDevice.GetMutex(), std::try_to_lock);
        return lock.owns_lock() ? AudioDevice::GetHostReadableFrames(mHost.GetOutputRings()) : 0u;
    };
    // A device without host output streams measures 0xFFFFFFFF and streams silence at once.
    std::uint32_t available = measure();
    if (available >= 1) {
        StartStreaming();
        return;
    }
    if (!mHost.IsStreamOpen())
        return;
    mDevice.ProcessIOBlock(0, true, mDevice.GetIOBlockSize());
    if (!mOptions.pauseAfterEmptyPrefill)
        return;
    available = measure();
    if (available < 1)
        mHost.PauseAfterEmptyPrefill();
}

void OutputServiceCycle::OnBuffersDone(int fillResult, bool anyWritten, int doneCount, int numBuffers)
{
    if (!anyWritten || GetState() != kMMEDeviceStarted)
        return;
    const bool preloading = mPreload.load(std::memory_order_acquire) == 1;
    // The halving is integer division: with 4 buffers the report needs 3 done, with 3 buffers it
    // needs 2. A fill that found the device busy (-1) is nonzero and so counts here too.
    if (!preloading && fillResult != 0 && doneCount > numBuffers / 2) {
        if (DropoutTrace().Enabled()) {
            DropoutTrace().Write("Dropout in " + UTF8(mDevice.GetDeviceName(false)) +
                                 " too many buffers done compared to empty.");
        }
        mDevice.SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 3);
    }
    // Any nonzero answer, -1 included, ends the run of empty reports, so only consecutive ones add
    // up.
    if (fillResult != 0) {
        mEmptyReports = 0;
        return;
    }
    // Outside a preload the first two empty reports are only traced and the third stops the
    // stream. During a preload the first one stops it.
    const std::uint32_t before = mEmptyReports++;
    if (!preloading && before < 2)
        TraceEvent("Output stream empty detected.");
    else
        StopStreaming();
}

void OutputServiceCycle::StartStreaming()
{
    SetState(kMMEDeviceStarting);
    const ErrorCode started = mHost.StartStreams();
    // The flag is tested before the error code because StartStreams also returns 0 when a reset
    // kept it from starting anything.
    if (mPreload.load(std::memory_order_acquire) == 1) {
        // A reset came in during the start.
        TraceEvent("Device startup aborted. Stopped.");
        mHost.StopStreams();
        for (const auto& ring : mHost.GetOutputRings())
            if (ring)
                ring->Reset();
        SetState(kMMEDeviceStopped);
    } else if (started != kNoError) {
        TraceEvent("Device failed to start");
        mHost.StopStreams();
        SetState(kMMEDeviceStopped);
    } else {
        TraceEvent("Device is started");
        SetState(kMMEDeviceStarted);
    }
    mEmptyReports = 0;
}

void OutputServiceCycle::StopStreaming()
{
    TraceEvent("Device is stopped.");
    SetState(kMMEDeviceStopping);
    if (mDevice.IsRunning(false))
        mHost.StopStreams();
    // Stopped is set whether or not the streams had to be stopped, which lets the next Preload
    // start over.
    SetState(kMMEDeviceStopped);
}

// Off the service thread this returns before anything has been reset, so the caller can't count on
// empty rings afterwards.
void OutputServiceCycle::ResetOutputStreams()
{
    if (!mHost.OnServiceThread()) {
        mResetPending.store(1, std::memory_order_release);
        return;
    }
    ResetOnServiceThread();
}

void OutputServiceCycle::ResetOnServiceThread()
{
    std::unique_lock<std::recursive_mutex> lock(mDevice.GetMutex(), std::defer_lock);
    if (mOptions.waitForDeviceMutex) {
        lock.lock();
    } else if (!lock.try_lock()) {
        // The main thread holds the device: the next tick tries again.
        mResetPending.store(1, std::memory_order_release);
        return;
    }
    // The old value is put back at the end, so a device that was already suspended stays
    // suspended. The device mutex is recursive and would not keep out a Fill on this same thread;
    // the flag does, with -1.
    const bool suspended = mDevice.IsProcessingSuspended();
    mDevice.SetProcessingSuspendedFlag(true);
    SetState(kMMEDeviceStopping);
    // Set before the stream restarts and kept until the next Preload, so that a Fill before then
    // skips the host's block.
    mPreload.store(1, std::memory_order_release);
    mHost.ResetOutputRings();
    StopStreaming();
    mHost.RestartStream();
    mDevice.SetProcessingSuspendedFlag(suspended);
}

} // namespace zunaudiodevice
