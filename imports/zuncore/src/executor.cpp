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

class PoolState : public detail::ClockListener {
public:
    PoolState(UTF8String name, ThreadPriority priority, Task onStart, Task onEnd)
        : mName(std::move(name)), mPriority(priority), mOnStart(std::move(onStart)), mOnEnd(std::move(onEnd))
    {
    }

    void Start(const std::shared_ptr<PoolState>& self, int threadCount)
    {
        detail::AddClockListener(this);
        mListening = true;
        for (int i = 0; i < threadCount; ++i)
            mThreads.emplace_back([self] { self->Worker(); });
    }

    void Post(const Task& task, unsigned delayMs)
    {
        if (!task)
            return;
        // Notified under the lock: once it is released the poster touches nothing of this state,
        // which a task may already have destroyed by releasing the last reference to it.
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mAccepting)
            return;
        const TaskKey key{detail::DueAfter(Clock::NowNanos(), delayMs), mNextSeq++};
        mQueue.emplace(key, task);
        mCv.notify_one();
    }

    void Finish(bool runPending)
    {
        TaskQueue dropped;
        {
            std::lock_guard<std::mutex> lock(mMutex);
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
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mStopping) {
                mStopping = true;
                mAccepting = false;
                mDrain = true;
            }
        }
        mCv.notify_all();
        StopListening();
        std::lock_guard<std::mutex> lock(mJoinMutex);
        const std::thread::id self = std::this_thread::get_id();
        for (std::thread& t : mThreads) {
            if (!t.joinable())
                continue;
            if (t.get_id() == self)
                t.detach();  // the last task of this thread is releasing the executor
            else
                t.join();
        }
    }

    void OnClockChanged() noexcept override
    {
        { std::lock_guard<std::mutex> lock(mMutex); }
        mCv.notify_all();
    }

    ~PoolState() { StopListening(); }

private:
    void StopListening()
    {
        std::lock_guard<std::mutex> lock(mListenMutex);
        if (mListening) {
            detail::RemoveClockListener(this);
            mListening = false;
        }
    }

    void Worker()
    {
        detail::ApplyThreadPriority(mPriority);
        if (mOnStart)
            detail::RunTaskGuarded(mOnStart, mName.c_str());
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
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
    const ThreadPriority mPriority;
    const Task mOnStart;
    const Task mOnEnd;

    std::mutex mMutex;
    std::condition_variable mCv;
    TaskQueue mQueue;
    std::uint64_t mNextSeq = 0;
    bool mAccepting = true;
    bool mStopping = false;
    bool mDrain = false;

    std::mutex mJoinMutex;
    std::vector<std::thread> mThreads;

    std::mutex mListenMutex;
    bool mListening = false;
};

class PoolExecutor final : public ThreadedExecutor {
public:
    PoolExecutor(const char* name, int threadCount, ThreadPriority priority, const Task& onStart, const Task& onEnd)
        : ThreadedExecutor(UTF8String(name ? name : "")),
          mState(std::make_shared<PoolState>(GetName(), priority, onStart, onEnd))
    {
        mState->Start(mState, std::max(threadCount, 1));
    }

    ~PoolExecutor() override
    {
        if (detail::ProcessIsExiting()) {
            // The threads are gone and may have died holding the state's locks: leave it be.
            new std::shared_ptr<PoolState>(std::move(mState));
            return;
        }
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
    return boost::make_shared<PoolExecutor>(name, threadCount, priority, onThreadStart, onThreadEnd);
}

ExecutorPtr GetCPUBoundExecutor()
{
    static ExecutorPtr* pool = [] {
        const unsigned hw = std::thread::hardware_concurrency();
        const int threads = static_cast<int>(std::clamp(hw / 2, 2u, 4u));
        return new ExecutorPtr(boost::make_shared<PoolExecutor>("zuncore.CPUBound", threads, kThreadPriorityNormal,
                                                                Task(), Task()));
    }();
    static CPUBoundPoolReaper reaper{static_cast<PoolExecutor*>(pool->get())};
    return *pool;
}

} // namespace zuncore::threads
