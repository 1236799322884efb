// Event loop wake-up without a window system: a condition variable that posts and clock changes
// signal; only EventLoop's pump runs the tasks.
#include "../eventloop_internal.h"

#include <algorithm>
#include <chrono>

namespace zuncore::threads::detail {

namespace {
// One hour; a longer finite wait is cut to this, so Pump can return with neither a wake nor the
// due time reached.
constexpr std::uint64_t kMaxWaitNanos = 3600ull * 1000000000ull;
}

void LoopCore::PlatformOpen() {}

void LoopCore::PlatformClose()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mWakeCount;
    }
    mWakeCv.notify_all();
}

// Takes no lock, since the caller holds mMutex and locking it twice would deadlock. The flag is
// ignored: a later task wakes the thread too.
void LoopCore::PlatformPosted(bool)
{
    ++mWakeCount;
    mWakeCv.notify_all();
}

void LoopCore::OnClockChanged() noexcept
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mWakeCount;
    }
    mWakeCv.notify_all();
}

std::uint64_t LoopCore::WakeToken()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWakeCount;
}

// A wake between WakeToken and this call is not lost: with token 7, a post raises the count to 8
// and the predicate holds at once. It also filters spurious wake-ups.
std::size_t LoopCore::Pump(std::uint64_t waitNanos, std::uint64_t token, bool& quit)
{
    quit = false;
    // There are no window messages to dispatch here, so a zero wait has nothing to do.
    if (waitNanos == 0)
        return 0;
    std::unique_lock<std::mutex> lock(mMutex);
    const auto woken = [&] { return mWakeCount != token; };
    if (waitNanos == UINT64_MAX)
        mWakeCv.wait(lock, woken);
    else
        mWakeCv.wait_for(lock, std::chrono::nanoseconds(std::min(waitNanos, kMaxWaitNanos)), woken);
    return 0;
}

void LoopCore::Rearm() {}

} // namespace zuncore::threads::detail

namespace zuncore::threads::detail {
namespace {

// Being thread_local, its destructor runs as the thread ends and closes the loop on that same
// thread.
struct ThreadLoopSlot {
    std::shared_ptr<LoopCore>* slot = nullptr;
    ~ThreadLoopSlot()
    {
        if (slot)
            CloseThreadLoop(slot);
        slot = nullptr;
    }
};
thread_local ThreadLoopSlot tThreadLoop;

} // namespace

std::shared_ptr<LoopCore>* CurrentThreadLoopSlot(bool create)
{
    ThreadLoopSlot& local = tThreadLoop;
    // The new slot starts with an empty pointer, not with a loop.
    if (!local.slot && create)
        local.slot = new std::shared_ptr<LoopCore>();
    return local.slot;
}

} // namespace zuncore::threads::detail
