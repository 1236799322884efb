// Threaded executors: the process-wide CPU-bound pool and dedicated threads.
#include <zuncore/threads/clock.h>
#include <zuncore/threads/executor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace zuncore::threads;

namespace {

// Posts tasks to the shared CPU-bound pool and to executors with their own threads, then checks
// order, thread identity and what becomes of pending tasks. Tasks report from worker threads
// through Recorder or promises, and the test thread waits on these, in most places for no longer
// than kGenerous. A dedicated executor is ended with Finish, which settles whether pending tasks
// run, and Join, which waits for its threads; a later post starts a new one. Where tasks must be
// shown to be released, they hold a shared sentinel whose use count has to fall back to one.
constexpr auto kGenerous = std::chrono::seconds(20);

// Records events from any thread; waits (generously) until enough arrived.
class Recorder {
public:
    // Stores the event and the id of the calling thread under one lock, so a reader sees both or
    // neither.
    void Add(const std::string& what)
    {
        // Notified under the lock: a waiter that returns may destroy the recorder at once.
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(what);
        mThreads.insert(std::this_thread::get_id());
        mCv.notify_all();
    }
    // Returns false if fewer than count events arrived in time. The condition is checked before
    // waiting, so events added earlier are not missed, and more events than asked for also satisfy
    // it.
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, kGenerous, [&] { return mEvents.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can compare it while workers go on adding.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    // A set holds each thread id once, so its size is the number of distinct threads that called
    // Add.
    std::set<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }

private:
    // Guards both mEvents and mThreads.
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::string> mEvents;
    std::set<std::thread::id> mThreads;
};

TEST(CPUBoundExecutor, IsOneProcessWidePoolRunningOffTheCallingThread)
{
    ExecutorPtr pool = GetCPUBoundExecutor();
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool, GetCPUBoundExecutor());
    Recorder recorder;
    constexpr int kTasks = 100;
    for (int i = 0; i < kTasks; ++i)
        pool->Post([&] { recorder.Add("x"); });
    // The tasks refer to the local recorder, so all 100 have to arrive before the test goes on to
    // its end.
    ASSERT_TRUE(recorder.WaitFor(kTasks));
    const auto threads = recorder.Threads();
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    // This is an upper bound: fewer threads may end up doing all the work.
    EXPECT_LE(threads.size(), 4u);
}

TEST(CPUBoundExecutor, DelayedTaskRunsWhenTheManualClockReachesIt)
{
    ManualClock clock;
    ExecutorPtr pool = GetCPUBoundExecutor();
    Recorder recorder;
    // Posted before the immediate task, so an order by posting alone would record "late" first.
    pool->Post([&] { recorder.Add("late"); }, 2000);
    pool->Post([&] { recorder.Add("now"); }, 0);
    ASSERT_TRUE(recorder.WaitFor(1));
    // Leaves the delayed task 1 ms short of its 2000 ms.
    clock.Advance(1999);
    // A task posted after the advance at no delay runs; the delayed one is still not due.
    pool->Post([&] { recorder.Add("now"); }, 0);
    // Seeing the second "now" proves that the pool has been at work since the advance, which makes
    // the missing "late" meaningful.
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"now", "now"}));
    clock.Advance(1);
    ASSERT_TRUE(recorder.WaitFor(3));
    EXPECT_EQ(recorder.Events().back(), "late");
}

TEST(AsyncThreadedExecutor, RunsEverythingOnItsOneThreadInDueOrder)
{
    ManualClock clock;
    // Declared before the executor and so destroyed after it, because the start and end functions
    // refer to it.
    Recorder recorder;
    ThreadedExecutorPtr executor = CreateAsyncThreadedExecutor(
        "test::Dedicated", 1, kThreadPriorityNormal, [&] { recorder.Add("start"); }, [&] { recorder.Add("end"); });
    ASSERT_TRUE(executor);
    EXPECT_EQ(executor->GetName(), "test::Dedicated");
    const std::pair<unsigned, const char*> posts[] = {{300, "c"}, {100, "a"}, {100, "b"}, {300, "d"}};
    // The label is captured by an explicit copy: a structured binding cannot be captured directly
    // in C++17, and the loop variable is gone when the task runs.
    for (const auto& [delay, label] : posts)
        executor->Post([&, label = label] { recorder.Add(label); }, delay);
    clock.Advance(300);  // all due at once
    // Five events are the start function and the four tasks; "end" is added later, when the thread
    // finishes.
    ASSERT_TRUE(recorder.WaitFor(5));
    executor->Finish(true);
    executor->Join();
    // The tasks at 100 ms come before those at 300 ms, and equal delays keep the order of posting.
    // "end" must already be there once Join has returned.
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"start", "a", "b", "c", "d", "end"}));
    const auto threads = recorder.Threads();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(AsyncThreadedExecutor, FinishWithPendingTasksRunsOrDropsThem)
{
    for (bool runPending : {true, false}) {
        SCOPED_TRACE(runPending);
        auto sentinel = std::make_shared<int>(0);
        ThreadedExecutorPtr executor = CreateAsyncThreadedExecutor("test::Finish", 1, kThreadPriorityNormal, Task(), Task());
        // The first task blocks on this, so the two sentinel tasks are certain to be still pending
        // when Finish is called.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        executor->Post([released] { released.wait(); });  // keeps the thread busy
        executor->Post([sentinel] { ++*sentinel; }, 0);
        executor->Post([sentinel] { ++*sentinel; }, 3600000);  // not due for an hour
        executor->Finish(runPending);
        // Adds 100, not 1, so that a refused task that ran after all would stand out in the total.
        executor->Post([sentinel] { *sentinel += 100; });  // refused: dropped at once
        // Must come before Join, which would otherwise wait forever for the blocked thread.
        release.set_value();
        executor->Join();
        // With true the total is 2: the task set for an hour later runs too, without its delay
        // being waited out. With false both are dropped.
        EXPECT_EQ(*sentinel, runPending ? 2 : 0);
        EXPECT_EQ(sentinel.use_count(), 1);
    }
}

TEST(AsyncThreadedExecutor, JoinWithoutFinishRunsThePendingTasksFirst)
{
    auto sentinel = std::make_shared<int>(0);
    ThreadedExecutorPtr executor = CreateAsyncThreadedExecutor("test::Join", 1, kThreadPriorityNormal, Task(), Task());
    executor->Post([sentinel] { ++*sentinel; }, 3600000);
    // Without a Finish, Join behaves as if pending tasks were to run: the task with an hour's
    // delay is run now, not waited for or dropped.
    executor->Join();
    EXPECT_EQ(*sentinel, 1);
    EXPECT_EQ(sentinel.use_count(), 1);
}

// One executor serves job after job: each ends with Finish(true) and Join, and the next post
// starts a new thread; what is posted between Finish and Join is still dropped.
TEST(AsyncThreadedExecutor, PostAfterJoinRunsOnANewThread)
{
    Recorder recorder;
    ThreadedExecutorPtr executor = CreateAsyncThreadedExecutor(
        "test::Restart", 1, kThreadPriorityHighest, [&] { recorder.Add("start"); }, [&] { recorder.Add("end"); });
    std::vector<std::thread::id> workers;
    for (int job = 0; job < 3; ++job) {
        SCOPED_TRACE(job);
        // The task holds a reference to this promise, so the job waits for the result below before
        // the promise goes out of scope.
        std::promise<std::thread::id> ran;
        executor->Post([&ran] { ran.set_value(std::this_thread::get_id()); });
        auto id = ran.get_future();
        ASSERT_EQ(id.wait_for(kGenerous), std::future_status::ready);
        workers.push_back(id.get());
        executor->Finish(true);
        auto sentinel = std::make_shared<int>(0);
        executor->Post([sentinel] { ++*sentinel; });  // between Finish and Join: dropped
        executor->Join();
        // The dropped task neither ran nor stayed in a queue where the next job's thread could
        // pick it up.
        EXPECT_EQ(*sentinel, 0);
        EXPECT_EQ(sentinel.use_count(), 1);
    }
    EXPECT_EQ(std::count(workers.begin(), workers.end(), std::this_thread::get_id()), 0);
    // A thread per job (ids of joined threads may be reused): each ran the start and end
    // functions around its job.
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"start", "end", "start", "end", "start", "end"}));

}

TEST(AsyncThreadedExecutor, PostAfterAJoinOnItsOwnThreadGetsANewThread)
{
    // That Join leaves its thread to end by itself; the next post must not wait for it.
    ThreadedExecutorPtr executor = CreateAsyncThreadedExecutor("test::SelfJoin", 1, kThreadPriorityNormal, Task(), Task());
    // The task captures a plain pointer, so it does not keep the executor alive by itself.
    ThreadedExecutor* raw = executor.get();
    std::promise<void> joined;
    raw->Post([raw, &joined] {
        // A thread cannot wait for its own end, so this call has to return while the task is still
        // running; otherwise joined is never set.
        raw->Join();
        joined.set_value();
    });
    ASSERT_EQ(joined.get_future().wait_for(kGenerous), std::future_status::ready);
    std::promise<void> again;
    raw->Post([&again] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(kGenerous), std::future_status::ready);
    // Ends the new thread before the promise its task refers to is destroyed.
    executor->Join();
}

TEST(AsyncThreadedExecutor, DestroyedExecutorRunsNothingMore)
{
    auto sentinel = std::make_shared<int>(0);
    {
        ThreadedExecutorPtr executor = CreateAsyncThreadedExecutor("test::Gone", 1, kThreadPriorityNormal, Task(), Task());
        // Joining an executor that was given no tasks is allowed, and the post after it starts the
        // executor again.
        executor->Join();
        executor->Post([sentinel] { ++*sentinel; }, 3600000);  // restarted, then dropped by the destructor
    }
    // Unlike Join, the destructor does not run what is pending, so the count stays at zero.
    EXPECT_EQ(*sentinel, 0);
    EXPECT_EQ(sentinel.use_count(), 1);
}

TEST(AsyncThreadedExecutor, LongRunningLoopEndsWhenItsStopFlagIsSetBeforeFinish)
{
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    ThreadedExecutorPtr executor = CreateAsyncThreadedExecutor("test::Writer", 1, kThreadPriorityNormal, Task(), Task());
    // The loop inside this task ends solely through the stop flag, so it occupies the executor's
    // one thread until then.
    executor->Execute([&] {
        while (!stop.load()) {
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Waits until the loop has really begun; with stop set earlier, it could end without a single
    // round.
    while (rounds.load() == 0)
        std::this_thread::yield();
    // Set before Finish and Join, because neither ends a task that is already running and Join
    // would wait for it forever.
    stop = true;
    executor->Finish(true);
    executor->Join();
    executor->Join();  // a second join is harmless
    EXPECT_GT(rounds.load(), 0);
}

TEST(AsyncThreadedExecutor, LastReferenceReleasedByItsOwnTaskIsSafe)
{
    std::promise<void> done;
    // The end function is the signal here: it shows that the thread came to its regular end even
    // though its executor was destroyed from within.
    auto executor = CreateAsyncThreadedExecutor("test::Self", 1, kThreadPriorityNormal, Task(), [&] { done.set_value(); });
    // Taken before the move below leaves executor empty, so that the post can still be made.
    ThreadedExecutor* raw = executor.get();
    // The task owns the last reference, and reset drops it on the executor's own thread. The
    // destructor therefore runs there and must not try to join that thread.
    raw->Post([holder = std::make_shared<ThreadedExecutorPtr>(std::move(executor))]() mutable { holder->reset(); });
    EXPECT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
}

TEST(AsyncThreadedExecutor, SeveralThreadsShareTheQueue)
{
    Recorder recorder;
    ThreadedExecutorPtr executor = CreateAsyncThreadedExecutor("test::Pool", 3, kThreadPriorityBelowNormal, Task(), Task());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Each task records itself and then blocks, so a thread can add just one "busy" before the
    // release. With two threads the wait for three events would time out.
    for (int i = 0; i < 3; ++i)
        executor->Post([&, released] {
            recorder.Add("busy");
            released.wait();
        });
    ASSERT_TRUE(recorder.WaitFor(3));  // three tasks at once: three threads
    release.set_value();
    executor->Finish(true);
    executor->Join();
    // The three blocked tasks must have come from three different threads, and no further thread
    // may have taken part.
    EXPECT_EQ(recorder.Threads().size(), 3u);
}

} // namespace
