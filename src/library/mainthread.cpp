/*
 * Remembers which thread is the library's main thread and the executor that reaches its loop, so
 * that other threads can test for it and post work to it.
 */
#include "library/mainthread.h"

#include <zuncore/threads/threadid.h>

#include <atomic>
#include <mutex>

namespace zunaudiodevice {

namespace {

std::atomic<std::uint64_t> sMainThreadID{0};

struct MainLoop {
    std::mutex mutex;
    zuncore::threads::ExecutorPtr loop;
};

// Leaked on purpose: devices released during static destruction still ask for it.
MainLoop& GetMainLoop()
{
    static MainLoop* main = new MainLoop;
    return *main;
}

} // namespace

void SetLibraryMainThread(const zuncore::threads::ExecutorPtr& loop)
{
    {
        MainLoop& main = GetMainLoop();
        std::lock_guard<std::mutex> lock(main.mutex);
        main.loop = loop;
    }
    // Stored after the loop, so a thread that sees an ID here also finds the loop in place.
    sMainThreadID.store(zuncore::threads::GetCurrentThreadID(), std::memory_order_release);
}

bool OnLibraryMainThread() noexcept
{
    const std::uint64_t main = sMainThreadID.load(std::memory_order_acquire);
    return main == 0 || main == zuncore::threads::GetCurrentThreadID();
}

bool HasLibraryMainThread() noexcept { return sMainThreadID.load(std::memory_order_acquire) != 0; }

bool PostToLibraryMainThread(const zuncore::threads::Task& task, unsigned delayMs)
{
    zuncore::threads::ExecutorPtr loop;
    {
        MainLoop& main = GetMainLoop();
        std::lock_guard<std::mutex> lock(main.mutex);
        // Copied under the lock and used outside it, so Post does not run with the mutex held.
        loop = main.loop;
    }
    if (!loop || !task)
        return false;
    loop->Post(task, delayMs);
    return true;
}

} // namespace zunaudiodevice
