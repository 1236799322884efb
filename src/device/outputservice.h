#pragma once
// The render service cycle of the Windows output devices (the MME output device; the WASAPI device
// runs the same cycle under its own name): on every wake-up of the device's service thread a tick
// carries out an output reset that another thread asked for, lets the host prefill the output
// streams while the device is stopped, starts the stream once audio waits, refills the finished
// buffers and watches the done reports for dropouts and for an output that ran empty.
//
// States (MMEDeviceState): 1 stopped -> 2 starting -> 4 started -> 8 stopping -> 1. The cycle runs
// on the service thread only, except ResetOutputStreams (any thread: off the service thread it
// only marks the reset for the next tick) and the flag reads. It never waits for a lock another
// thread may hold: the device mutex and the service mutex are tried, and a tick that finds one
// busy does its work at a later tick (with OutputServiceOptions::waitForDeviceMutex the fill and
// the reset wait for the device mutex). It allocates nothing (the traces build their text only
// when they are enabled).
//
// How a device uses it: it owns one cycle over its own state word and implements
// OutputServiceHost; its service thread calls OnServiceTick on every wake-up; its stream's refill
// calls Fill once per free buffer (with a render step that writes the buffer from the output
// rings while the device mutex is held) and OnBuffersDone once per refill; its
// ResetOutputStreams forwards to the cycle. Its StartStreams clears the reset mark
// (ClearResetPending), queues the first buffers through the refill, and starts playback only when
// IsPreloadPending is false (a reset came in meanwhile otherwise); it returns 0 when it started
// nothing for that reason. A device without rings that host streams map (rings only meters map
// are left out) measures 0xFFFFFFFF frames and so starts at once and plays silence.
//
// Traces (category "zunaudiodevice", level 6, "<name>: " first): "Device is started", "Device
// failed to start", "Device startup aborted. Stopped.", "Device is stopped.", "Output stream
// empty detected.", "Stream reset during preload. Skip."; category "Dropout": "Dropout in <device
// name> too many buffers done compared to empty.".
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>

#include <zuncore/threads/mutex.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zunaudiodevice {

enum MMEDeviceState : std::uint32_t {
    kMMEDeviceStopped = 1,
    kMMEDeviceStarting = 2,
    kMMEDeviceStarted = 4,
    kMMEDeviceStopping = 8,
};

// What the cycle asks of the device it serves. Called on the service thread.
class ZUNAUDIODEVICE_API OutputServiceHost {
public:
    // The output stream is open (a tick does nothing otherwise).
    virtual bool IsStreamOpen() const = 0;
    // Queues the first buffers and starts playback; 0 or the device's error code. It may find the
    // preload flag set (a reset came in) and then start nothing.
    virtual ErrorCode StartStreams() = 0;
    // Stops playback and takes the queued buffers back; 0 or the device's error code.
    virtual ErrorCode StopStreams() = 0;
    // Reclaims the finished buffers, refills them (OutputServiceCycle::Fill) and queues them, then
    // reports (OutputServiceCycle::OnBuffersDone).
    virtual void ServiceStream() = 0;
    // Restarts the stream's output after a reset.
    virtual void RestartStream() = 0;
    // The calling thread is the device's service thread.
    virtual bool OnServiceThread() const = 0;
    // A prefill found no audio (only with OutputServiceOptions::pauseAfterEmptyPrefill).
    virtual void PauseAfterEmptyPrefill() = 0;
    // The output physical streams (read with the device mutex held).
    virtual const PhysicalStreamVector& GetOutputRings() const = 0;
    // Resets every output physical stream (the base device's ResetOutputStreams).
    virtual void ResetOutputRings() = 0;

protected:
    ~OutputServiceHost() = default;
};

struct OutputServiceOptions {
    // The traces' name: "MMEOutputDevice", "WasapiAudioDevice".
    const char* traceName = "";
    // A prefill that ran the host's block measures again and, still without audio, pauses.
    bool pauseAfterEmptyPrefill = false;
    // The tick services the stream only while the device runs.
    bool serviceOnlyWhileRunning = false;
    // Fill writes its level-7 trace "<name>::ProcessWriteToBuffer: Available frames=...".
    bool traceFill = false;
    // Fill and the reset on the service thread wait for the device mutex instead of trying it (the
    // WASAPI render path: the main thread never waits for the service thread while it holds it).
    bool waitForDeviceMutex = false;
};

class ZUNAUDIODEVICE_API OutputServiceCycle {
public:
    // state is the device's own state word (also read and written outside the cycle).
    OutputServiceCycle(AudioDevice& device, OutputServiceHost& host, std::atomic<std::uint32_t>& state,
                       const OutputServiceOptions& options);
    OutputServiceCycle(const OutputServiceCycle&) = delete;
    OutputServiceCycle& operator=(const OutputServiceCycle&) = delete;

    // Every wake-up of the service thread.
    void OnServiceTick();
    // Stopped: lets the host fill the output streams, and starts once they hold audio.
    void Preload();
    // One free buffer (called through ServiceStream). Tries the device mutex (waits for it with
    // waitForDeviceMutex): busy or processing suspended gives -1 and leaves the buffer as it was.
    // After a reset that has not been preloaded yet (and not started): stop := true, 0. Otherwise
    // the host's block, then render() with the device mutex held; the readable frames of the rings
    // host streams map after the block (0xFFFFFFFF without any; rings only meters map are left out).
    template <class Render>
    int Fill(bool& stop, Render&& render);
    // Once per ServiceStream: fillResult is the last fill's answer (0: the output streams were
    // empty), doneCount the buffers found finished of numBuffers.
    void OnBuffersDone(int fillResult, bool anyWritten, int doneCount, int numBuffers);
    void StartStreaming();
    void StopStreaming();
    // Off the service thread: marks the reset for the next tick. On it: the reset itself (the
    // device mutex is tried, busy leaves the reset marked for a later tick; with
    // waitForDeviceMutex it is waited for).
    void ResetOutputStreams();

    // StartStreams' part of the protocol.
    void ClearResetPending() { mResetPending.store(0, std::memory_order_release); }
    bool IsPreloadPending() const { return mPreload.load(std::memory_order_acquire) == 1; }
    const std::atomic<std::uint32_t>& GetPreloadFlag() const { return mPreload; }
    bool IsResetPending() const { return mResetPending.load(std::memory_order_acquire) != 0; }

    std::uint64_t GetTickTimeStamp() const { return mTickTimeStamp.load(std::memory_order_acquire); }
    void ClearTickTimeStamp() { mTickTimeStamp.store(0, std::memory_order_release); }
    std::uint32_t GetState() const { return mState.load(std::memory_order_acquire); }
    void SetState(std::uint32_t state) { mState.store(state, std::memory_order_release); }

private:
    void TraceFill(std::uint32_t available, std::uint32_t state);
    void TraceEvent(const char* text);
    void ResetOnServiceThread();

    AudioDevice& mDevice;
    OutputServiceHost& mHost;
    std::atomic<std::uint32_t>& mState;
    const OutputServiceOptions mOptions;
    zuncore::threads::RecursiveMutex mServiceMutex;
    std::atomic<std::uint64_t> mTickTimeStamp{0};
    std::uint32_t mEmptyReports = 0; // service thread only
    std::atomic<std::uint32_t> mPreload{0};
    std::atomic<std::uint32_t> mResetPending{0};
};

template <class Render>
int OutputServiceCycle::Fill(bool& stop, Render&& render)
{
    std::unique_lock<std::recursive_mutex> lock(mDevice.GetMutex(), std::defer_lock);
    if (mOptions.waitForDeviceMutex)
        lock.lock();
    else if (!lock.try_lock())
        return -1;
    if (mDevice.IsProcessingSuspended())
        return -1;
    const std::uint32_t state = GetState();
    if (mPreload.load(std::memory_order_acquire) != 0 && state != kMMEDeviceStarted) {
        TraceEvent("Stream reset during preload. Skip.");
        stop = true;
        return 0;
    }
    mDevice.ProcessIOBlock(GetTickTimeStamp(), state != kMMEDeviceStarted, mDevice.GetIOBlockSize());
    const std::uint32_t available = AudioDevice::GetHostReadableFrames(mHost.GetOutputRings());
    if (mOptions.traceFill)
        TraceFill(available, state);
    render();
    return static_cast<int>(available);
}

} // namespace zunaudiodevice
