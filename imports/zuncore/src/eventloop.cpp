/*
 * Runs delayed tasks on the thread that owns a loop and lets other threads post to it. Post queues
 * a task by due time and tells the platform part; the EventLoop methods alternate between
 * dispatching messages with Pump and running due tasks with RunDue, and RunFor and RunUntil sleep
 * in between. Each thread's loop sits in a per-thread slot and is created on first use, while the
 * main thread's loop can also be reached from other threads through a weak pointer.
 */
#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/threads/threadid.h>

#include "eventloop_internal.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace zuncore::threads {
namespace detail {

LoopCore::LoopCore() : mOwner(std::this_thread::get_id())
{
    PlatformOpen();
    // Comes last, because from here on another thread may call this listener, and the platform
    // part must be open by then.
    AddClockListener(this);
}

// Harmless after Close, which has already removed the listener: removing an absent one changes
// nothing.
LoopCore::~LoopCore() { RemoveClockListener(this); }

void LoopCore::Post(const Task& task, unsigned delayMs)
{
    if (!task)
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen)
        return;
    // The sequence number gives tasks with the same due time distinct keys. DueAfter saturates, so
    // a huge delay cannot wrap round to an early time.
    const TaskKey key{DueAfter(Clock::NowNanos(), delayMs), mNextSeq++};
    // Worked out before the insertion. True means the new task becomes the front one, so a wait
    // timed for a later task would be too long.
    const bool earliest = mQueue.empty() || key < mQueue.begin()->first;
    mQueue.emplace(key, task);
    PlatformPosted(earliest);
}

std::size_t LoopCore::RunDue(bool untilNoneDue)
{
    std::size_t ran = 0;
    std::uint64_t seqLimit = UINT64_MAX;
    // The limit ends the call when a task posted since its start reaches the front, so a task that
    // keeps reposting itself cannot hold the loop here. With mNextSeq at 5, tasks 0 to 4 may run
    // and task 5 stays queued. Passing true lifts the limit.
    if (!untilNoneDue) {
        std::lock_guard<std::mutex> lock(mMutex);
        seqLimit = mNextSeq;
    }
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mOpen || mQueue.empty())
                break;
            auto first = mQueue.begin();
            if (first->first.seq >= seqLimit || first->first.due > Clock::NowNanos())
                break;
            // Taken out under the lock but run and destroyed without it, since a task may post to
            // this loop or close it, and mMutex is not recursive.
            task = std::move(first->second);
            mQueue.erase(first);
        }
        ++mTasksRun;
        ++ran;
        RunTaskGuarded(task, "an event loop");
    }
    return ran;
}

bool LoopCore::NextDue(std::uint64_t& due)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen || mQueue.empty())
        return false;
    due = mQueue.begin()->first.due;
    return true;
}

bool LoopCore::IsOpen()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpen;
}

void CloseThreadLoop(std::shared_ptr<LoopCore>* slot) noexcept
{
    if (ProcessIsExiting()) {
        return;  // leave it be, see ProcessIsExiting
    }
    if (*slot)
        (*slot)->Close();  // the slot stays set meanwhile: posts from task destructors are dropped
    delete slot;
}

void LoopCore::Close()
{
    RemoveClockListener(this);
    TaskQueue pending;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mOpen)
            return;
        mOpen = false;
        // Moves the tasks out so that they are destroyed unlocked: a destructor that posts would
        // otherwise deadlock on mMutex. With mOpen already false, such a post returns at once.
        pending.swap(mQueue);
    }
    PlatformClose();
    // Destructors of pending tasks may post again: those posts are dropped now.
    pending.clear();
}

} // namespace detail

namespace {

using detail::LoopCore;

class LoopExecutor final : public Executor {
public:
    explicit LoopExecutor(std::shared_ptr<LoopCore> core) : mCore(std::move(core)) {}

protected:
    void DoPost(const Task& task, unsigned delayMs) override { mCore->Post(task, delayMs); }

private:
    std::shared_ptr<LoopCore> mCore;
};

// The main thread's loop. Leaked on purpose: read during static destruction too.
struct MainLoop {
    std::mutex mutex;
    std::weak_ptr<LoopCore> core;
};
MainLoop& GetMainLoop()
{
    static MainLoop* main = new MainLoop;
    return *main;
}

LoopCore* CurrentCore(bool create)
{
    std::shared_ptr<LoopCore>* slot = detail::CurrentThreadLoopSlot(create);
    if (!slot)
        return nullptr;
    if (!*slot && create) {
        *slot = std::make_shared<LoopCore>();
        // The main thread (the first to claim it) has the main loop.
        if (SetMainThread()) {
            MainLoop& main = GetMainLoop();
            std::lock_guard<std::mutex> lock(main.mutex);
            main.core = *slot;
        }
    }
    return slot->get();
}

std::shared_ptr<LoopCore> CurrentCoreShared(bool create)
{
    CurrentCore(create);
    std::shared_ptr<LoopCore>* slot = detail::CurrentThreadLoopSlot(false);
    return slot ? *slot : std::shared_ptr<LoopCore>();
}

// One round: dispatch what is pending, run what is due, until nothing is left.
void RunUntilIdleOn(LoopCore& core, bool& quit)
{
    for (;;) {
        // Progress is judged by the core's own counter, not by RunDue's result, so tasks run while
        // Pump dispatches messages count as well.
        const std::uint64_t before = core.TasksRun();
        const std::size_t messages = core.Pump(0, core.WakeToken(), quit);
        core.RunDue(true);
        core.Rearm();
        if (quit || (messages == 0 && core.TasksRun() == before))
            return;
    }
}

// Reads the steady clock directly, so RunUntil times out in real time even while a manual clock
// stands still.
std::uint64_t SteadyNanos()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

// The executor shares ownership of the core and may outlive its thread's loop; posts made after
// the loop has closed are dropped.
ExecutorPtr AdaptCurrentEventLoopAsExecutor(bool createIfNeeded)
{
    std::shared_ptr<LoopCore> core = CurrentCoreShared(createIfNeeded);
    if (!core)
        return ExecutorPtr();
    return boost::make_shared<LoopExecutor>(std::move(core));
}

void AsyncCallFromMainThread(const Task& fn, unsigned delayMs)
{
    std::shared_ptr<LoopCore> core;
    {
        MainLoop& main = GetMainLoop();
        std::lock_guard<std::mutex> lock(main.mutex);
        // The shared pointer keeps the core alive through Post even if the main thread closes its
        // loop meanwhile. With no main loop, the call is dropped.
        core = main.core.lock();
    }
    if (core)
        core->Post(fn, delayMs);
}

std::size_t EventLoop::RunUntilIdle()
{
    LoopCore& core = *CurrentCore(true);
    const std::uint64_t before = core.TasksRun();
    bool quit = false;
    RunUntilIdleOn(core, quit);
    return static_cast<std::size_t>(core.TasksRun() - before);
}

std::size_t EventLoop::RunFor(unsigned ms)
{
    LoopCore& core = *CurrentCore(true);
    const std::uint64_t before = core.TasksRun();
    const std::uint64_t end = detail::DueAfter(Clock::NowNanos(), ms);
    bool quit = false;
    for (;;) {
        // Taken before the tasks are run and handed to the wait below, so that Pump can tell
        // whether a wake came in between.
        const std::uint64_t token = core.WakeToken();
        RunUntilIdleOn(core, quit);
        // Waiting does not move a manual clock, so one round is all that can be done.
        if (quit || Clock::IsManual())
            break;
        const std::uint64_t now = Clock::NowNanos();
        // Tested after a round, so RunFor(0) still runs what is due.
        if (now >= end)
            break;
        // With 50 ms left and the next task due in 20 ms, the wait is 20 ms; with an empty queue
        // it is the full 50 ms.
        std::uint64_t wait = end - now;
        std::uint64_t due = 0;
        if (core.NextDue(due))
            wait = std::min(wait, detail::NanosUntil(due, now));
        core.Pump(wait, token, quit);
        if (quit)
            break;
    }
    return static_cast<std::size_t>(core.TasksRun() - before);
}

bool EventLoop::RunUntil(const boost::function<bool()>& done, unsigned timeoutMs)
{
    LoopCore& core = *CurrentCore(true);
    const std::uint64_t deadline = detail::DueAfter(SteadyNanos(), timeoutMs);
    bool quit = false;
    for (;;) {
        const std::uint64_t token = core.WakeToken();
        RunUntilIdleOn(core, quit);
        // Tested ahead of the deadline, so a condition met in the last round counts as success,
        // and a timeout of 0 still gets one round.
        if (done())
            return true;
        const std::uint64_t realNow = SteadyNanos();
        if (quit || realNow >= deadline)
            return false;
        std::uint64_t wait = deadline - realNow;
        std::uint64_t due = 0;
        // Due times on a manual clock say nothing about real waiting time, so the wait then covers
        // all that is left until the deadline, unless a wake ends it.
        if (!Clock::IsManual() && core.NextDue(due))
            wait = std::min(wait, detail::NanosUntil(due, Clock::NowNanos()));
        core.Pump(wait, token, quit);
    }
}

bool EventLoop::CurrentThreadHasLoop() { return CurrentCore(false) != nullptr; }

} // namespace zuncore::threads
