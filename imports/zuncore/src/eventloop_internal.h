#pragma once
// The event loop of one thread: a due-ordered queue plus the platform's way of waking the thread
// (src/win: a message-only window; src/posix: a condition variable).
#include <zuncore/threads/executor.h>

#include "clock_internal.h"
#include "executor_internal.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zuncore::threads::detail {

class LoopCore final : public ClockListener {
public:
    // On the adopting thread.
    LoopCore();
    ~LoopCore();
    LoopCore(const LoopCore&) = delete;
    LoopCore& operator=(const LoopCore&) = delete;

    // Any thread.
    void Post(const Task& task, unsigned delayMs);
    void OnClockChanged() noexcept override;

    // Owner thread only. Runs the tasks that are due now; with untilNoneDue also those posted
    // or becoming due meanwhile, otherwise only those posted before the call. Returns the count.
    std::size_t RunDue(bool untilNoneDue);
    // Earliest due time of the queue; false when it is empty.
    bool NextDue(std::uint64_t& due);
    // Ends the loop: later posts are dropped, pending tasks are destroyed.
    void Close();
    bool IsOpen();

    std::thread::id Owner() const noexcept { return mOwner; }
    std::uint64_t TasksRun() const noexcept { return mTasksRun; }

    // Platform part (owner thread unless noted).
    // Token of the wake state before a round (any thread); Pump returns early once it changed.
    std::uint64_t WakeToken();
    // Waits up to waitNanos (UINT64_MAX: no limit) for a wake or a message, then dispatches the
    // pending messages. Sets quit when the thread's quit message came up (it is posted again).
    std::size_t Pump(std::uint64_t waitNanos, std::uint64_t token, bool& quit);
    // After tasks ran: arms the platform's timer for the next due task.
    void Rearm();

#ifdef _WIN32
    void OnWindowMessage(UINT message, WPARAM wParam);
#endif

private:
    void PlatformOpen();
    void PlatformClose();
    // Called with mMutex held after a task was queued; earliest when it is now the first.
    void PlatformPosted(bool earliest);

    const std::thread::id mOwner;
    std::mutex mMutex;
    TaskQueue mQueue;
    std::uint64_t mNextSeq = 0;
    bool mOpen = true;
    std::uint64_t mTasksRun = 0;  // owner thread

#ifdef _WIN32
    HWND mWindow = nullptr;
    std::atomic<bool> mWakePending{false};
    bool mTimerArmed = false;  // owner thread
    void WakeLocked() noexcept;
#else
    std::condition_variable mWakeCv;
    std::uint64_t mWakeCount = 0;
#endif
};

// The calling thread's loop slot, made when create is set (else null when the thread has none).
// When the thread ends, the platform part calls CloseThreadLoop with it on that thread.
std::shared_ptr<LoopCore>* CurrentThreadLoopSlot(bool create);
// Closes the loop and frees the slot (leaves both when the process is exiting).
void CloseThreadLoop(std::shared_ptr<LoopCore>* slot) noexcept;

} // namespace zuncore::threads::detail
