// Calls on the UI thread: inline there, posted from other threads, given up after the timeout on
// the process clock (a manual clock here), never run once given up.
#include <zunscripting/functionexecutor.h>

#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/threads/threadid.h>

#include "support/testthreads.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zadtest {
namespace {

using namespace zunscripting;
using zuncore::threads::EventLoop;

// A guard against a hang, never a measurement.
constexpr unsigned kGuardMs = 60000;

TEST(FunctionExecutor, KeepsTheResultOrTheErrorText)
{
    struct Case {
        const char* what;
        boost::function<bool()> function;
        bool result;
        bool hasError;
        zuncore::UTF16String error;
    };
    const Case cases[] = {
        {"true", [] { return true; }, true, false, u""},
        {"false", [] { return false; }, false, false, u""},
        {"script exception", []() -> bool { throw ScriptException(u"no rate"); }, false, true, u"no rate"},
        {"standard exception", []() -> bool { throw std::runtime_error("lost"); }, false, true,
         GetExceptionString(kScriptExceptionUnknown)},
        {"other exception", []() -> bool { throw 42; }, false, true, GetExceptionString(kScriptExceptionUnknown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FunctionExecutor<bool> executor(c.function);
        EXPECT_FALSE(executor.GetResult()) << "false before it ran";
        EXPECT_FALSE(executor.HasError());
        executor.Execute();
        EXPECT_EQ(executor.GetResult(), c.result);
        EXPECT_EQ(executor.HasError(), c.hasError);
        EXPECT_EQ(executor.GetError(), c.error);
    }
}

// This process has no main thread: nothing adopted a loop.
TEST(UICallDeathTest, WithoutAMainThreadNothingRuns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (zuncore::threads::GetMainThreadID() != 0)
                std::_Exit(2);
            int runs = 0;
            auto executor = boost::make_shared<FunctionExecutor<bool>>([&runs] { return ++runs > 0; });
            const bool called = CallFunctionOnUIThread_Syncronous(executor, 10000);
            const bool posted = DirectVoidCallOnUIThread([&runs] { ++runs; });
            std::_Exit(!called && !posted && runs == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class UICall : public ::testing::Test {
protected:
    void SetUp() override
    {
        zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
        ASSERT_TRUE(zuncore::threads::CurrentThreadIsMainThread());
    }
    void TearDown() override { EventLoop::RunUntilIdle(); }

    // A bool executor that counts its runs and records its thread.
    boost::shared_ptr<FunctionExecutor<bool>> CountingExecutor()
    {
        return boost::make_shared<FunctionExecutor<bool>>([this] {
            ranOn = zuncore::threads::GetCurrentThreadID();
            ++runs;
            return true;
        });
    }

    std::atomic<int> runs{0};
    std::atomic<std::uint64_t> ranOn{0};
};

TEST_F(UICall, OnTheUIThreadItRunsInline)
{
    const auto executor = CountingExecutor();
    EXPECT_TRUE(CallFunctionOnUIThread_Syncronous(executor, 10000));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(executor->GetResult());
    EXPECT_EQ(ranOn.load(), zuncore::threads::GetCurrentThreadID());

    int direct = 0;
    EXPECT_TRUE(DirectVoidCallOnUIThread([&direct] { ++direct; }));
    EXPECT_EQ(direct, 1) << "inline, before the loop runs";
}

TEST_F(UICall, FromAWorkerItRunsOnTheUIThreadWhileTheLoopPumps)
{
    const auto executor = CountingExecutor();
    std::atomic<int> answers{0};
    std::atomic<bool> answer{false};
    std::atomic<int> direct{0};
    std::thread worker([&] {
        answer = CallFunctionOnUIThread_Syncronous(executor, 10000);
        DirectVoidCallOnUIThread([&direct] { ++direct; });
        ++answers;
    });
    EXPECT_TRUE(EventLoop::RunUntil([&] { return answers.load() == 1 && direct.load() == 1; }, kGuardMs));
    worker.join();
    EXPECT_TRUE(answer.load());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ranOn.load(), zuncore::threads::GetMainThreadID());
    EXPECT_TRUE(executor->GetResult());
}

TEST_F(UICall, ANotPumpedLoopGivesFalseAfterTheTimeoutAndTheCallNeverRuns)
{
    zuncore::threads::ManualClock clock;
    const auto executor = CountingExecutor();
    std::atomic<bool> finished{false};
    std::atomic<bool> answer{true};
    std::thread worker([&] {
        answer = CallFunctionOnUIThread_Syncronous(executor, 10000);
        finished = true;
    });
    // Clock time passes in small steps while the loop is not pumped; the worker posts its timeout
    // at some step, so at least the timeout passes before it gives up.
    const unsigned advancedMs = AdvanceUntil(clock, [&] { return finished.load(); }, 10u * kGuardMs);
    worker.join();
    EXPECT_FALSE(answer.load());
    EXPECT_GE(advancedMs, 10000u);
    // The posted call is still queued: pumped now, it does not run.
    EventLoop::RunUntilIdle();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_FALSE(executor->GetResult());
}

TEST_F(UICall, ACallThatRunsWhenTheTimeoutPassesFinishesButGivesFalse)
{
    zuncore::threads::ManualClock clock;
    std::mutex mutex;
    bool workerAnswered = false;
    auto executor = boost::make_shared<FunctionExecutor<bool>>([&] {
        // Running on the UI thread: clock time passes until the caller gave up.
        for (unsigned ms = 0; ms < 10u * kGuardMs; ms += 10) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (workerAnswered)
                    break;
            }
            clock.Advance(10);
            std::this_thread::yield();
        }
        return true;
    });
    bool answer = true;
    std::thread worker([&] {
        const bool result = CallFunctionOnUIThread_Syncronous(executor, 10000);
        std::lock_guard<std::mutex> lock(mutex);
        answer = result;
        workerAnswered = true;
    });
    EXPECT_TRUE(EventLoop::RunUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return workerAnswered;
        },
        kGuardMs));
    worker.join();
    EXPECT_FALSE(answer);
    EXPECT_TRUE(executor->GetResult()) << "the call ran to its end";
}

} // namespace
} // namespace zadtest
