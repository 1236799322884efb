#include <zuncore/threads/clock.h>
#include <zuncore/threads/executor.h>

#include "clock_internal.h"
#include "executor_internal.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zuncore::threads {

Executor::~Executor() = default;
ThreadedExecutor::~ThreadedExecutor() = default;

namespace detail {

void RunTaskGuarded(const Task& task, const char* where) noexcept
{
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zuncore: a task of %s threw: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "zuncore: a task of %s threw\n", where);
    }
}

} // namespace detail

namespace {

using detail::TaskKey;
using detail::TaskQueue;

// The longest single timed wait; a wait is only a hint, the clock is read again afterwards.
constexpr std::uint64_t kMaxWaitNanos = 3600ull * 1000000000ull;

// States: running (accepting tasks) -> Finish -> finished (refusing them; threads may still drain)
// -> Join -> joined (no threads). A restartable pool that is joined starts its threads again on the
// next post; every worker belongs to one generation, and a worker of an earlier generation (one
// that Join left to end by itself) ends instead of serving the new one.
class PoolState : public detail::ClockListener, public std::enable_shared_from_this<PoolState> {
public:
    PoolState(UTF8String name, int threadCount, ThreadPriority priority, Task onStart, Task onEnd, bool restartable)
        : mName(std::move(name)),
          mThreadCount(std::max(threadCount, 1)),
          mPriority(priority),
          mOnStart(std::move(onStart)),
          mOnEnd(std::move(onEnd)),
          mRestartable(restartable)
    {
    }

    void Start()
    {
        std::lock_guard<std::mutex> join(mJoinMutex);
        StartListening();
        std::lock_guard<std::mutex> lock(mMutex);
        StartThreadsLocked();
    }

    void Post(const Task& task, unsigned delayMs)
    {
        if (!task)
            return;
        {
            // Notified under the lock: once it is released the poster touches nothing of this
            // state, which a task may already have destroyed by releasing the last reference to it.
            std::lock_guard<std::mutex> lock(mMutex);
            if (mAccepting) {
                EnqueueLocked(task, delayMs);
                return;
            }
            if (!mJoined || !mRestartable)
                return;
        }
        // Joined: start again. The join mutex comes first, as in Join; a Join that runs meanwhile
        // (or another post that restarted first) is seen again under it. Only Join and a restart
        // change the joined state, and both hold it.
        std::lock_guard<std::mutex> join(mJoinMutex);
        bool restart = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mAccepting && (!mJoined || !mRestartable))
                return;
            restart = !mAccepting;
        }
        if (restart)
            StartListening();  // the clock's lock never nests inside mMutex
        std::lock_guard<std::mutex> lock(mMutex);
        if (restart)
            StartThreadsLocked();
        EnqueueLocked(task, delayMs);
    }

    void Finish(bool runPending)
    {
        TaskQueue dropped;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mJoined)
                return;
            mAccepting = false;
            if (!mStopping)
                mDrain = runPending;
            else if (!runPending)
                mDrain = false;
            mStopping = true;
            if (!mDrain)
                dropped.swap(mQueue);
        }
        mCv.notify_all();
        StopListening();
    }

    void Join()
    {
        std::lock_guard<std::mutex> join(mJoinMutex);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mJoined)
                return;
            if (!mStopping) {
                mStopping = true;
                mAccepting = false;
                mDrain = true;
            }
        }
        mCv.notify_all();
        StopListening();
        const std::thread::id self = std::this_thread::get_id();
        for (std::thread& t : mThreads) {
            if (!t.joinable())
                continue;
            if (t.get_id() == self)
                t.detach();  // the last task of this thread is releasing the executor
            else
                t.join();
        }
        mThreads.clear();
        std::lock_guard<std::mutex> lock(mMutex);
        mJoined = true;
    }

    // No more restarts: a joined pool stays joined (posts are dropped).
    void Seal()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRestartable = false;
    }

    void OnClockChanged() noexcept override
    {
        { std::lock_guard<std::mutex> lock(mMutex); }
        mCv.notify_all();
    }

    ~PoolState() { StopListening(); }

private:
    // Both the join mutex and mMutex are held.
    void StartThreadsLocked()
    {
        mAccepting = true;
        mStopping = false;
        mDrain = false;
        mJoined = false;
        const std::uint64_t generation = ++mGeneration;
        const std::shared_ptr<PoolState> self = shared_from_this();
        for (int i = 0; i < mThreadCount; ++i)
            mThreads.emplace_back([self, generation] { self->Worker(generation); });
    }

    void EnqueueLocked(const Task& task, unsigned delayMs)
    {
        const TaskKey key{detail::DueAfter(Clock::NowNanos(), delayMs), mNextSeq++};
        mQueue.emplace(key, task);
        mCv.notify_one();
    }

    void StartListening()
    {
        std::lock_guard<std::mutex> lock(mListenMutex);
        if (!mListening) {
            detail::AddClockListener(this);
            mListening = true;
        }
    }

    void StopListening()
    {
        std::lock_guard<std::mutex> lock(mListenMutex);
        if (mListening) {
            detail::RemoveClockListener(this);
            mListening = false;
        }
    }

    void Worker(std::uint64_t generation)
    {
        detail::ApplyThreadPriority(mPriority);
        if (mOnStart)
            detail::RunTaskGuarded(mOnStart, mName.c_str());
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (generation != mGeneration)
                break;
            if (mStopping && !(mDrain && !mQueue.empty()))
                break;
            if (mQueue.empty()) {
                mCv.wait(lock);
                continue;
            }
            auto first = mQueue.begin();
            if (!mStopping) {
                const std::uint64_t now = Clock::NowNanos();
                if (first->first.due > now) {
                    if (Clock::IsManual())
                        mCv.wait(lock);
                    else
                        mCv.wait_for(lock, std::chrono::nanoseconds(std::min(first->first.due - now, kMaxWaitNanos)));
                    continue;
                }
            }
            Task task = std::move(first->second);
            mQueue.erase(first);
            lock.unlock();
            detail::RunTaskGuarded(task, mName.c_str());
            task = Task();  // its destructor may post
            lock.lock();
        }
        lock.unlock();
        if (mOnEnd)
            detail::RunTaskGuarded(mOnEnd, mName.c_str());
    }

    const UTF8String mName;
    const int mThreadCount;
    const ThreadPriority mPriority;
    const Task mOnStart;
    const Task mOnEnd;

    std::mutex mMutex;
    std::condition_variable mCv;
    TaskQueue mQueue;
    std::uint64_t mNextSeq = 0;
    std::uint64_t mGeneration = 0;
    bool mAccepting = false;
    bool mStopping = false;
    bool mDrain = false;
    bool mJoined = false;
    bool mRestartable;

    // Held by Join and by a restart, before mMutex.
    std::mutex mJoinMutex;
    std::vector<std::thread> mThreads;

    std::mutex mListenMutex;
    bool mListening = false;
};

class PoolExecutor final : public ThreadedExecutor {
public:
    PoolExecutor(const char* name, int threadCount, ThreadPriority priority, const Task& onStart, const Task& onEnd,
                 bool restartable)
        : ThreadedExecutor(UTF8String(name ? name : "")),
          mState(std::make_shared<PoolState>(GetName(), threadCount, priority, onStart, onEnd, restartable))
    {
        mState->Start();
    }

    ~PoolExecutor() override
    {
        if (detail::ProcessIsExiting()) {
            // The threads are gone and may have died holding the state's locks: leave it be.
            new std::shared_ptr<PoolState>(std::move(mState));
            return;
        }
        mState->Seal();
        mState->Finish(false);
        mState->Join();
    }

    void Finish(bool runPendingTasks) override { mState->Finish(runPendingTasks); }
    void Join() override { mState->Join(); }

protected:
    void DoPost(const Task& task, unsigned delayMs) override { mState->Post(task, delayMs); }

private:
    std::shared_ptr<PoolState> mState;
};

// Ends the process-wide pool at process exit (its tasks still pending are dropped). The pool
// object itself stays, so late posts during the rest of the exit are dropped, not crashes.
struct CPUBoundPoolReaper {
    PoolExecutor* pool;
    ~CPUBoundPoolReaper()
    {
        if (detail::ProcessIsExiting())
            return;
        pool->Finish(false);
        pool->Join();
    }
};

} // namespace

ThreadedExecutorPtr CreateAsyncThreadedExecutor(const char* name, int threadCount, ThreadPriority priority,
                                                const Task& onThreadStart, const Task& onThreadEnd,
                                                const ThreadAttributes&)
{
    return boost::make_shared<PoolExecutor>(name, threadCount, priority, onThreadStart, onThreadEnd, true);
}

ExecutorPtr GetCPUBoundExecutor()
{
    static ExecutorPtr* pool = [] {
        const unsigned hw = std::thread::hardware_concurrency();
        const int threads = static_cast<int>(std::clamp(hw / 2, 2u, 4u));
        return new ExecutorPtr(boost::make_shared<PoolExecutor>("zuncore.CPUBound", threads, kThreadPriorityNormal,
                                                                Task(), Task(), false));
    }();
    static CPUBoundPoolReaper reaper{static_cast<PoolExecutor*>(pool->get())};
    return *pool;
}

} // namespace zuncore::threads
