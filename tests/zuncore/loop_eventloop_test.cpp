// Event loops: due order, posts from other threads, pumping, loop lifetime, the main thread.
#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/threads/threadid.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace zuncore::threads;

namespace {

// The test program's main thread adopts its loop first, so it is the main thread.
class MainLoopEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this before the first test, so no worker thread started by a test can adopt
    // a loop earlier and become the main thread.
    void SetUp() override { AdaptCurrentEventLoopAsExecutor(true); }
};
// Registration happens during static initialisation, before the tests are run. GoogleTest takes
// ownership of the environment, so the pointer must not be deleted here.
const auto* const sMainLoopEnvironment = ::testing::AddGlobalTestEnvironment(new MainLoopEnvironment);

// Upper bound for waits that normally end much sooner, when their condition becomes true.
constexpr unsigned kGenerousMs = 20000;

// Gives each test its own ManualClock, so delays pass by calling Advance and not by sleeping.
class ManualClockLoopTest : public ::testing::Test {
protected:
    // TearDown runs before the fixture's members are destroyed, so the manual clock can still make
    // leftovers due. It moves on 1000000 ms, far more than the longest delay posted in these
    // tests, 2000 ms.
    void TearDown() override
    {
        // Nothing of this test may stay queued on the main loop.
        clock.Advance(1000000);
        EventLoop::RunUntilIdle();
    }
    ManualClock clock;
};

struct Post {
    unsigned delayMs;
    const char* label;
};

TEST_F(ManualClockLoopTest, DelayedTasksRunInDueOrderThenPostOrderOnTheAdoptingThread)
{
    // Listed out of due order. The pairs b and c at 100 ms and f and g at 2000 ms check that equal
    // due times keep the order of posting.
    const Post posts[] = {{500, "e"}, {100, "b"}, {0, "a"}, {100, "c"}, {2000, "f"}, {300, "d"}, {2000, "g"}};
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    ASSERT_TRUE(executor);
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
    // The clock stands still during this loop, so the delays count from one common instant. The
    // label is copied into the task because p is gone by the time it runs.
    for (const Post& p : posts)
        executor->Post([&, label = p.label] {
            ran.push_back(label);
            threads.push_back(std::this_thread::get_id());
        }, p.delayMs);

    struct Step {
        unsigned advanceMs;
        std::vector<std::string> expected;  // all run so far
    };
    // The advances add up to 0, 99, 100, 299, 300 and 2000 ms, stopping just short of a due time
    // and then on it. The last step passes e at 500 ms on the way, and e must still run before f
    // and g.
    const Step steps[] = {
        {0, {"a"}},
        {99, {"a"}},
        {1, {"a", "b", "c"}},
        {199, {"a", "b", "c"}},
        {1, {"a", "b", "c", "d"}},
        {1700, {"a", "b", "c", "d", "e", "f", "g"}},  // 2000 ms without sleeping
    };
    for (const Step& s : steps) {
        clock.Advance(s.advanceMs);
        EventLoop::RunUntilIdle();
        EXPECT_EQ(ran, s.expected) << "at " << clock.NowNanos();
    }
    for (std::thread::id id : threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(ManualClockLoopTest, DelayedPostFromAnotherThreadRunsWhenDue)
{
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    int ran = 0;
    // Joined at once, so the post is queued before the first pump. The task still runs on the
    // test's thread, which is why ran needs no lock.
    std::thread([&] { executor->Post([&] { ++ran; }, 2000); }).join();
    // RunUntilIdle returns the number of tasks it ran, so zero shows that the delayed task was
    // left alone.
    EXPECT_EQ(EventLoop::RunUntilIdle(), 0u);
    clock.Advance(1999);
    EXPECT_EQ(EventLoop::RunUntilIdle(), 0u);
    clock.Advance(1);
    EXPECT_EQ(EventLoop::RunUntilIdle(), 1u);
    EXPECT_EQ(ran, 1);
}

TEST_F(ManualClockLoopTest, RunForReturnsOnceNothingIsDue)
{
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    int ran = 0;
    executor->Post([&] { ++ran; }, 0);
    executor->Post([&] { ++ran; }, 1000);
    // The second task is due at 1000 ms, inside the 5000 ms asked for, yet it does not run. This
    // thread is the one that advances the clock, so waiting here for manual time to pass would
    // never end.
    EXPECT_EQ(EventLoop::RunFor(5000), 1u);  // manual time does not pass by itself
    clock.Advance(1000);
    EXPECT_EQ(EventLoop::RunFor(10), 1u);
    EXPECT_EQ(ran, 2);
}

TEST_F(ManualClockLoopTest, AdvancingWakesALoopWaitingInItsPump)
{
    // Carries the worker's executor to the test thread; the worker sets it before it starts to
    // pump.
    std::promise<ExecutorPtr> loopExecutor;
    std::atomic<bool> ran{false};
    std::atomic<bool> finished{false};
    // A plain bool is enough, because the worker writes it and the test reads it after join.
    bool done = false;
    std::thread worker([&] {
        loopExecutor.set_value(AdaptCurrentEventLoopAsExecutor(true));
        done = EventLoop::RunUntil([&] { return ran.load(); }, kGenerousMs);
        finished = true;
    });
    ExecutorPtr executor = loopExecutor.get_future().get();
    std::promise<void> posted;
    // Posted before the immediate task, so once that one has run, the delayed task is already in
    // the worker's queue.
    executor->Post([&] { ran = true; }, 2000);
    executor->Post([&] { posted.set_value(); }, 0);
    posted.get_future().wait();  // the worker is pumping
    EXPECT_FALSE(ran.load());
    // Nothing is posted after this, so the advance itself has to get the waiting worker to run the
    // task.
    clock.Advance(2000);
    worker.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(ran.load());
}

TEST(EventLoop, PostsFromManyThreadsAllArriveInEachThreadsOrder)
{
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    constexpr int kThreads = 4;
    constexpr int kPosts = 200;
    // These results have no lock: the producers just post, and the tasks that change them run on
    // the loop of this thread.
    std::vector<std::vector<int>> seen(kThreads);
    int total = 0;
    bool allOnMain = true;
    const std::thread::id main = std::this_thread::get_id();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            // Both t and i are copied into the task, since they change or go out of scope before
            // it runs.
            for (int i = 0; i < kPosts; ++i)
                executor->Post([&, t, i] {
                    seen[t].push_back(i);
                    ++total;
                    allOnMain = allOnMain && std::this_thread::get_id() == main;
                });
        });
    // Pumps while the producers are still posting, until 4 * 200 = 800 tasks have run.
    EXPECT_TRUE(EventLoop::RunUntil([&] { return total == kThreads * kPosts; }, kGenerousMs));
    for (std::thread& p : producers)
        p.join();
    // RunUntil stops once the count reaches 800. Draining the loop again lets a task that was
    // delivered twice show up as a higher total.
    EventLoop::RunUntilIdle();
    EXPECT_EQ(total, kThreads * kPosts);
    EXPECT_TRUE(allOnMain);
    for (int t = 0; t < kThreads; ++t) {
        // Guards the indexing below. Tasks of different producers may interleave, so order is
        // compared within one producer's list.
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
        for (int i = 0; i < kPosts; ++i)
            EXPECT_EQ(seen[t][i], i);
    }
}

TEST(EventLoop, RunUntilIdleRunsWhatTasksPostAndSurvivesThrowingTasks)
{
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    std::vector<int> ran;
    // The nested post is made while this task runs, so it lands behind the three posts below and 3
    // comes out after 2.
    executor->Post([&] {
        ran.push_back(1);
        executor->Post([&] { ran.push_back(3); });
    });
    executor->Post([] { throw std::runtime_error("task failure"); });
    executor->Post([&] { ran.push_back(2); });
    executor->Post(Task());  // an empty function is ignored
    // Four tasks count: 1, the one that throws, 2, and the nested 3. The empty function is not
    // counted.
    EXPECT_EQ(EventLoop::RunUntilIdle(), 4u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(EventLoop::RunUntilIdle(), 0u);
}

TEST(EventLoop, RunForRunsTasksThatFallDueWithinIt)
{
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    int ran = 0;
    executor->Post([&] { ++ran; }, 10);
    // No manual clock exists in this test, so real time passes and the 10 ms delay ends well
    // within the 40 ms.
    EventLoop::RunFor(40);
    EXPECT_EQ(ran, 1);
}

TEST(EventLoop, RealTimeDelayRunsWhileRunUntilWaits)
{
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    bool ran = false;
    executor->Post([&] { ran = true; }, 30);
    EXPECT_TRUE(EventLoop::RunUntil([&] { return ran; }, kGenerousMs));
}

TEST(EventLoop, RunUntilGivesUpAfterItsTimeout)
{
    // The condition can never become true, so the timeout is the one way out, and it is reported
    // as false.
    EXPECT_FALSE(EventLoop::RunUntil([] { return false; }, 20));
}

TEST(EventLoop, ThreadWithoutLoopGetsNoExecutorUnlessItAdoptsOne)
{
    // Needs a fresh thread, because the test's own thread has already adopted a loop. Passing
    // false never creates a loop: it gives an empty executor at first, and the existing one after
    // the call with true.
    std::thread([] {
        EXPECT_FALSE(EventLoop::CurrentThreadHasLoop());
        EXPECT_FALSE(AdaptCurrentEventLoopAsExecutor(false));
        EXPECT_TRUE(AdaptCurrentEventLoopAsExecutor(true));
        EXPECT_TRUE(EventLoop::CurrentThreadHasLoop());
        EXPECT_TRUE(AdaptCurrentEventLoopAsExecutor(false));
        EXPECT_FALSE(CurrentThreadIsMainThread());
    }).join();
}

TEST(EventLoop, PostsToALoopWhoseThreadEndedAreDroppedAndReleased)
{
    // The use count tells how many tasks still hold the sentinel: one means that the test's own
    // reference is the last.
    auto sentinel = std::make_shared<int>(0);
    // Declared outside the thread, so the executor outlives the loop it posts to.
    ExecutorPtr executor;
    std::thread([&] {
        executor = AdaptCurrentEventLoopAsExecutor(true);
        executor->Post([sentinel] { ++*sentinel; }, 1000);  // still pending when the thread ends
    }).join();
    EXPECT_EQ(sentinel.use_count(), 1);  // the pending task was destroyed, not run
    // With the loop gone, a post must release its task at once, whether or not it has a delay, or
    // the count would stay above one.
    executor->Post([sentinel] { ++*sentinel; });
    executor->Post([sentinel] { ++*sentinel; }, 10);
    EXPECT_EQ(sentinel.use_count(), 1);
    EXPECT_EQ(*sentinel, 0);
}

TEST(EventLoop, TheFirstAdoptingThreadIsTheMainThread)
{
    EXPECT_TRUE(CurrentThreadIsMainThread());
    int ran = 0;
    std::thread::id ranOn;
    std::thread([&] {
        AdaptCurrentEventLoopAsExecutor(true);  // a later adopter does not become main
        EXPECT_FALSE(CurrentThreadIsMainThread());
        // The task waits in the main loop until RunUntil below pumps it, after join, so ran and
        // ranOn are not touched by two threads at once.
        AsyncCallFromMainThread([&] {
            ++ran;
            ranOn = std::this_thread::get_id();
        }, 0);
    }).join();
    EXPECT_TRUE(EventLoop::RunUntil([&] { return ran == 1; }, kGenerousMs));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Tasks may still be queued everywhere when the process exits; the exit stays clean.
TEST(EventLoopDeathTest, ProcessExitWithPendingTasksIsClean)
{
    // In this style GoogleTest starts the test program anew for the child process, so the child
    // does not inherit threads from earlier tests as a plain fork would.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit destroys statics but not local variables, so the static dedicated executor is
    // destroyed during exit while main and pool are not. By then work is outstanding on the main
    // loop, a worker's loop that was never pumped, the dedicated thread and the pool, where half
    // of the eight tasks are immediate and half are delayed by a minute.
    EXPECT_EXIT(
        {
            ExecutorPtr main = AdaptCurrentEventLoopAsExecutor(true);
            main->Post([] {}, 60000);
            std::thread([] {
                // A worker thread's loop that is never pumped.
                AdaptCurrentEventLoopAsExecutor(true)->Post([] {}, 0);
            }).join();
            static ThreadedExecutorPtr dedicated =
                CreateAsyncThreadedExecutor("exit test", 1, kThreadPriorityNormal, Task(), Task());
            std::promise<void> started;
            dedicated->Post([&started] {
                // Exit is held back until this is set, so the dedicated thread is known to be
                // running a task and the captured reference is still valid.
                started.set_value();
                // Keeps the thread inside its task for a while as the exit begins.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            });
            dedicated->Post([] {}, 60000);
            ExecutorPtr pool = GetCPUBoundExecutor();
            for (int i = 0; i < 8; ++i)
                pool->Post([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, i % 2 ? 0 : 60000);
            started.get_future().wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
