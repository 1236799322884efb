/*
 * Gives each thread an OS-level numeric id and records one of them as the main thread's, with 0
 * meaning none recorded yet; the first thread to claim the role keeps it.
 */
#include <zuncore/threads/threadid.h>

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace zuncore::threads {

namespace {
std::atomic<std::uint64_t> sMainThread{0};
}

std::uint64_t GetCurrentThreadID() noexcept
{
#ifdef _WIN32
    return ::GetCurrentThreadId();
#else
    static thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return id;
#endif
}

bool SetMainThread() noexcept
{
    const std::uint64_t self = GetCurrentThreadID();
    std::uint64_t expected = 0;
    if (sMainThread.compare_exchange_strong(expected, self, std::memory_order_acq_rel))
        return true;
    // A failed exchange loads the stored id into expected, so a repeat call by the main thread
    // still succeeds.
    return expected == self;
}

bool CurrentThreadIsMainThread() noexcept
{
    const std::uint64_t main = sMainThread.load(std::memory_order_acquire);
    return main != 0 && main == GetCurrentThreadID();
}

std::uint64_t GetMainThreadID() noexcept
{
    return sMainThread.load(std::memory_order_acquire);
}

} // namespace zuncore::threads
