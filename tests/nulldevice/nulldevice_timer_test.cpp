// The null device's timer: one block per period on manual time, drift correction, Stop and Start,
// teardown while ticks run, and configurations that give no usable period.
#include "classes/nullaudiodevice.h"
#include "support/testthreads.h"

#include <zuncore/threads/clock.h>
#include <zuncore/threads/executor.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using zuncore::threads::Clock;
using zuncore::threads::ManualClock;
using zuncore::threads::Task;
using zadtest::Gate;

namespace {

constexpr double kPeriod48k2048 = 2048 * 1000.0 / 48000.0;
constexpr auto kGenerous = std::chrono::seconds(20);

// Runs posted tasks only when the test says so, on the thread that asks, once the process clock
// has reached their due time. Records every delay it was asked for.
class ManualExecutor : public zuncore::threads::Executor {
public:
    // Runs every task that is due now, also those that become due while it runs.
    std::size_t RunDue()
    {
        std::size_t count = 0;
        for (;;) {
            Task task;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                const std::uint64_t now = Clock::NowNanos();
                auto due = std::min_element(mQueue.begin(), mQueue.end(), [](const Entry& a, const Entry& b) {
                    return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
                });
                if (due == mQueue.end() || due->due > now)
                    return count;
                task = due->task;
                mQueue.erase(due);
            }
            task();
            ++count;
        }
    }
    std::size_t Pending() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueue.size();
    }
    std::vector<unsigned> Delays() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDelays;
    }

protected:
    void DoPost(const Task& task, unsigned delayMs) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDelays.push_back(delayMs);
        mQueue.push_back({Clock::NowNanos() + std::uint64_t(delayMs) * 1000000u, mSequence++, task});
    }

private:
    struct Entry {
        std::uint64_t due;
        std::uint64_t sequence;
        Task task;
    };
    mutable std::mutex mMutex;
    std::vector<Entry> mQueue;
    std::vector<unsigned> mDelays;
    std::uint64_t mSequence = 0;
};

// Host callbacks: the manual time of each, from whatever thread.
class CallbackLog {
public:
    IOCallback Callback()
    {
        return [this](std::uint64_t stamp, bool, bool) {
            std::lock_guard<std::mutex> lock(mMutex);
            mStamps.push_back(stamp);
            mTimes.push_back(Clock::NowNanos());
            mCv.notify_all();
        };
    }
    std::size_t Count() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTimes.size();
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, kGenerous, [&] { return mTimes.size() >= count; });
    }
    // Milliseconds between consecutive callbacks.
    std::vector<std::uint64_t> IntervalsMs() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::uint64_t> intervals;
        for (std::size_t i = 1; i < mTimes.size(); ++i)
            intervals.push_back((mTimes[i] - mTimes[i - 1]) / 1000000u);
        return intervals;
    }
    std::vector<std::uint64_t> Stamps() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStamps;
    }
    std::vector<std::uint64_t> Times() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTimes;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::uint64_t> mStamps;
    std::vector<std::uint64_t> mTimes;
};

// Waits briefly for something that must NOT happen yet; true when it happened anyway.
bool HappensWithin(std::atomic<bool>& flag, std::chrono::milliseconds ms)
{
    const auto until = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < until) {
        if (flag.load())
            return true;
        std::this_thread::yield();
    }
    return flag.load();
}

class NullDeviceTimer : public ::testing::Test {
protected:
    void SetUp() override { NullAudioDevice::SetTickExecutorForTesting(executor); }
    void TearDown() override { NullAudioDevice::SetTickExecutorForTesting({}); }

    // Moves manual time forward one millisecond at a time, running the ticks that fall due.
    void Advance(unsigned ms)
    {
        for (unsigned i = 0; i < ms; ++i) {
            clock.Advance(1);
            executor->RunDue();
        }
    }

    ManualClock clock;
    boost::shared_ptr<ManualExecutor> executor = boost::make_shared<ManualExecutor>();
    CallbackLog log;
};

// --- arithmetic ------------------------------------------------------------------------------

TEST(NullDeviceTickArithmetic, ExactTicksAlternateBetween42And43MillisecondsAt48000And2048)
{
    double carry = 0.0;
    double elapsed = 0.0; // the first tick measures against Start's own stamp
    std::vector<unsigned> delays;
    for (int i = 0; i < 31; ++i) {
        const unsigned delay = ComputeNullDeviceTickDelay(elapsed, kPeriod48k2048, carry);
        delays.push_back(delay);
        elapsed = delay;
    }
    const std::vector<unsigned> head(delays.begin(), delays.begin() + 7);
    EXPECT_EQ(head, (std::vector<unsigned>{42, 43, 43, 42, 43, 43, 42}));
    // Thirty waits of 42.666... ms are 1280 ms.
    EXPECT_EQ(std::accumulate(delays.begin(), delays.begin() + 30, 0u), 1280u);
}

TEST(NullDeviceTickArithmetic, LatenessIsHalfCorrectedAndALongPauseSchedulesAFullPeriod)
{
    struct Case {
        double elapsed;
        double carry;
        unsigned expected;
        const char* what;
    };
    const Case cases[] = {
        {52.67, 0.0, 37, "10 ms late, nothing carried"},
        {52.67, 0.5, 38, "10 ms late, half a millisecond carried"},
        {32.67, 0.0, 47, "10 ms early lengthens the wait"},
        {2 * kPeriod48k2048 + 0.01, 0.0, 42, "just over twice the period: no correction"},
        {500.0, 0.5, 43, "a long pause: a full period"},
        {0.0, 0.0, 42, "no measure: a full period"},
    };
    for (const Case& c : cases) {
        double carry = c.carry;
        EXPECT_EQ(ComputeNullDeviceTickDelay(c.elapsed, kPeriod48k2048, carry), c.expected) << c.what;
        EXPECT_GE(carry, 0.0) << c.what;
        EXPECT_LT(carry, 1.0) << c.what;
    }
}

TEST(NullDeviceTickArithmetic, AnOffsetFromTheScheduleIsTakenBackByAnEighthAtMostHalfAPeriod)
{
    struct Case {
        double elapsed;
        double offset;
        unsigned expected;
        const char* what;
    };
    const double p = kPeriod48k2048;
    const Case cases[] = {
        {p, 8.0, 41, "8 ms behind: one millisecond sooner"},
        {p, -8.0, 43, "8 ms ahead: one millisecond later"},
        {p, 1000.0, 21, "far behind: at most half a period sooner"},
        {p, -1000.0, 64, "far ahead: at most half a period later"},
        {52.67, 8.0, 36, "both corrections add up"},
        {p, std::numeric_limits<double>::quiet_NaN(), 42, "no offset"},
    };
    for (const Case& c : cases) {
        double carry = 0.0;
        EXPECT_EQ(ComputeNullDeviceTickDelay(c.elapsed, p, carry, c.offset), c.expected) << c.what;
    }
}

TEST(NullDeviceTickArithmetic, ConfigurationsWithoutAPeriodFallBackAndNoDelayIsZero)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const float inff = std::numeric_limits<float>::infinity();
    struct Case {
        std::uint32_t block;
        float rate;
        double period;
    };
    const Case periods[] = {
        {2048, 48000.0f, kPeriod48k2048}, {512, 96000.0f, 512 * 1000.0 / 96000.0},
        {0, 48000.0f, kPeriod48k2048},    {2048, 0.0f, kPeriod48k2048},
        {0, 0.0f, kPeriod48k2048},        {2048, -48000.0f, kPeriod48k2048},
        {2048, nanf, kPeriod48k2048},     {2048, inff, kPeriod48k2048},
    };
    for (const Case& c : periods)
        EXPECT_DOUBLE_EQ(GetNullDeviceTickPeriod(c.block, c.rate), c.period) << c.block << " frames at " << c.rate;

    const double badPeriods[] = {0.0, -5.0, nan, std::numeric_limits<double>::infinity()};
    for (double period : badPeriods) {
        double carry = 0.0;
        EXPECT_EQ(ComputeNullDeviceTickDelay(0.0, period, carry), 42u) << "period " << period;
        // The correction measures against the fallback period too.
        EXPECT_EQ(ComputeNullDeviceTickDelay(52.67, period, carry), 38u) << "period " << period;
    }

    // Periods below a millisecond never arm a zero delay; a carried garbage value is dropped.
    double carry = 0.0;
    for (int i = 0; i < 100; ++i)
        EXPECT_GE(ComputeNullDeviceTickDelay(0.33, 16 * 1000.0 / 48000.0, carry), 1u);
    carry = nan;
    EXPECT_EQ(ComputeNullDeviceTickDelay(0.0, 10.0, carry), 10u);
    // Absurd periods are bounded instead of overflowing the whole-millisecond delay.
    carry = 0.0;
    EXPECT_EQ(ComputeNullDeviceTickDelay(0.0, 1e30, carry), 60000u);
}

// --- the device on manual time ------------------------------------------------------------------

TEST_F(NullDeviceTimer, PlainDeviceProcessesItsFirstBlockAtStartThenOneBlockPerPeriod)
{
    NullAudioDevicePtr device(new NullAudioDevice(true));
    device->SetIOCallback(log.Callback());
    EXPECT_EQ(device->Start(), ErrorCode(0));
    EXPECT_TRUE(device->IsRunning(false));
    EXPECT_EQ(log.Count(), 1u) << "the first block runs on the starting thread";

    Advance(1280);
    EXPECT_EQ(log.Count(), 31u) << "30 periods of 42.666... ms in 1280 ms";
    for (std::uint64_t interval : log.IntervalsMs())
        EXPECT_TRUE(interval == 42 || interval == 43) << interval;
    const auto times = log.Times();
    EXPECT_EQ((times.back() - times.front()) / 1000000u, 1280u);
    // Each block carries the time of its tick.
    EXPECT_EQ(log.Stamps(), times);
    EXPECT_EQ(executor->Pending(), 1u) << "one chain";

    device->Stop();
}

TEST_F(NullDeviceTimer, LateAndPausedTicksAreCorrectedOnTheDevice)
{
    NullAudioDevicePtr device(new NullAudioDevice(true));
    device->SetIOCallback(log.Callback());
    device->Start();
    ASSERT_EQ(executor->Delays().back(), 42u);

    // The executor runs the tick 10 ms late.
    clock.Advance(52);
    ASSERT_EQ(executor->RunDue(), 1u);
    const unsigned afterLate = executor->Delays().back();
    EXPECT_TRUE(afterLate == 37 || afterLate == 38) << afterLate;

    // A pause of far more than twice the period: the next wait is a full period.
    clock.Advance(300);
    ASSERT_EQ(executor->RunDue(), 1u);
    const unsigned afterPause = executor->Delays().back();
    EXPECT_TRUE(afterPause == 42 || afterPause == 43) << afterPause;
    device->Stop();
}

// A real timer fires every wait a little late. The device keeps one block per period on average
// all the same: in the second half of a run the blocks keep their distance to the nominal
// schedule to within a period, where the half-lateness correction alone lets them fall behind by
// two thirds of the lateness at every tick (at 64 frames and 0.1 ms late, 5 %).
TEST_F(NullDeviceTimer, ATimerThatAlwaysFiresLateStillGivesOneBlockPerPeriodOnAverage)
{
    struct Case {
        std::uint32_t block;
        std::uint64_t lateNanos;
        int ticks;
    };
    const Case cases[] = {{64, 100000, 3000}, {64, 300000, 3000}, {512, 1000000, 1000}, {2048, 300000, 500}};
    for (const Case& c : cases) {
        NullAudioDevicePtr device(new NullAudioDevice(true));
        ASSERT_EQ(device->SetIOBlockSize(c.block), ErrorCode(0));
        device->SetIOCallback(log.Callback());
        const std::size_t before = log.Count();
        device->Start();
        std::uint64_t middle = 0;
        for (int i = 0; i < c.ticks; ++i) {
            if (i == c.ticks / 2)
                middle = clock.NowNanos();
            clock.AdvanceNanos(std::uint64_t(executor->Delays().back()) * 1000000u + c.lateNanos);
            ASSERT_EQ(executor->RunDue(), 1u);
        }
        device->Stop();
        ASSERT_EQ(log.Count() - before, std::size_t(c.ticks) + 1);
        const double period = c.block * 1e9 / 48000.0;
        const int counted = c.ticks - c.ticks / 2;
        const double drift = double(clock.NowNanos() - middle) - counted * period;
        EXPECT_LT(std::fabs(drift), period) << c.block << " frames, " << c.lateNanos << " ns late: the last "
                                            << counted << " blocks took " << drift / 1e6 << " ms more than their periods";
        // The stopped chain's last tick comes due and runs nothing.
        clock.Advance(100);
        executor->RunDue();
        EXPECT_EQ(executor->Pending(), 0u);
    }
}

TEST_F(NullDeviceTimer, GetIOBlockIntervalMeasuresAndStampsTheTickTime)
{
    NullAudioDevicePtr device(new NullAudioDevice(true));
    std::uint64_t last = 0;
    EXPECT_EQ(device->GetIOBlockInterval(last), 0.0);
    EXPECT_EQ(last, clock.NowNanos());
    clock.Advance(10);
    EXPECT_DOUBLE_EQ(device->GetIOBlockInterval(last), 0.010);
    EXPECT_EQ(last, clock.NowNanos());
}

TEST_F(NullDeviceTimer, StopEndsTheCallbacks)
{
    NullAudioDevicePtr device(new NullAudioDevice(true));
    device->SetIOCallback(log.Callback());
    device->Start();
    Advance(200);
    const std::size_t before = log.Count();
    EXPECT_EQ(before, 5u);
    EXPECT_EQ(device->Stop(), ErrorCode(0));
    EXPECT_FALSE(device->IsRunning(false));
    Advance(1000);
    EXPECT_EQ(log.Count(), before);
    EXPECT_EQ(executor->Pending(), 0u) << "the tick posted before Stop ran nothing and posted nothing";
}

TEST_F(NullDeviceTimer, StopThenStartAtOnceRunsOnlyTheNewChain)
{
    NullAudioDevicePtr device(new NullAudioDevice(true));
    device->SetIOCallback(log.Callback());
    device->Start();
    Advance(50); // blocks at 0 and 42; the next is due at 85
    ASSERT_EQ(log.Count(), 2u);

    device->Stop();
    device->Start();
    EXPECT_EQ(log.Count(), 3u) << "the new chain's first block";
    EXPECT_EQ(executor->Pending(), 2u) << "the stale tick and the new chain's";

    Advance(1280);
    EXPECT_EQ(log.Count(), 3u + 30u) << "one block per period: the stale tick did nothing";
    EXPECT_EQ(executor->Pending(), 1u);

    // A second Start while the timer runs only restarts the measure: no block now, no second chain.
    device->Start();
    EXPECT_EQ(log.Count(), 3u + 30u);
    Advance(1280);
    EXPECT_EQ(log.Count(), 3u + 30u + 30u);
    EXPECT_EQ(executor->Pending(), 1u);
    device->Stop();
}

TEST_F(NullDeviceTimer, ADeviceWithoutTimerNeverTicksAndStartReportsTwoOutputs)
{
    // The "No Input" form: 0 Hz and 0 frames are accepted by the setters.
    NullAudioDevicePtr device(new NullAudioDevice(false));
    EXPECT_EQ(device->SetSampleRate(0.0f), ErrorCode(0));
    EXPECT_EQ(device->SetIOBlockSize(0), ErrorCode(0));
    device->SetIOCallback(log.Callback());
    EXPECT_EQ(device->Start(), ErrorCode(0));
    EXPECT_TRUE(device->IsRunning(false));
    EXPECT_EQ(device->GetNumberOfChannels(false), 2u);
    Advance(500);
    EXPECT_EQ(log.Count(), 0u);
    EXPECT_TRUE(executor->Delays().empty());
    EXPECT_EQ(device->Stop(), ErrorCode(0));
}

TEST_F(NullDeviceTimer, SettersThatGiveNoPeriodKeepTheTimerAtTheFallbackPeriod)
{
    struct Case {
        std::uint32_t block;
        float rate;
    };
    const Case cases[] = {{0, 48000.0f},
                          {2048, 0.0f},
                          {2048, -44100.0f},
                          {2048, std::numeric_limits<float>::quiet_NaN()},
                          {0, 0.0f}};
    for (const Case& c : cases) {
        CallbackLog caseLog;
        NullAudioDevicePtr device(new NullAudioDevice(true));
        device->SetIOCallback(caseLog.Callback());
        device->Start();
        EXPECT_EQ(device->SetIOBlockSize(c.block), ErrorCode(0));
        EXPECT_EQ(device->SetSampleRate(c.rate), ErrorCode(0));
        const std::size_t delaysBefore = executor->Delays().size();
        Advance(1280);
        const auto delays = executor->Delays();
        ASSERT_GT(delays.size(), delaysBefore);
        for (std::size_t i = delaysBefore; i < delays.size(); ++i)
            EXPECT_TRUE(delays[i] == 42 || delays[i] == 43)
                << c.block << " frames at " << c.rate << " Hz gave a delay of " << delays[i];
        EXPECT_EQ(caseLog.Count(), 31u);
        device->Stop();
        Advance(50);
    }
}

TEST_F(NullDeviceTimer, StopFromInsideTheCallbackEndsTheChainWithoutWaitingForItself)
{
    NullAudioDevicePtr device(new NullAudioDevice(true));
    int calls = 0;
    device->SetIOCallback([&](std::uint64_t, bool, bool) {
        if (++calls == 3)
            device->Stop();
    });
    device->Start();
    Advance(1000);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(device->IsRunning(false));
    EXPECT_EQ(executor->Pending(), 0u);
}

TEST_F(NullDeviceTimer, StopWaitsForATickThatIsProcessingItsBlock)
{
    NullAudioDevicePtr device(new NullAudioDevice(true));
    Gate gate;
    std::atomic<int> calls{0};
    std::atomic<bool> callbackDone{false};
    device->SetIOCallback([&](std::uint64_t, bool, bool) {
        if (++calls == 2) {
            gate.Arrive();
            callbackDone = true;
        }
    });
    device->Start(); // first block here, on this thread

    clock.Advance(42);
    std::thread ticker([&] { executor->RunDue(); });
    ASSERT_TRUE(gate.WaitArrived(1));

    std::atomic<bool> stopped{false};
    bool doneWhenStopped = false;
    std::thread stopper([&] {
        device->Stop();
        doneWhenStopped = callbackDone.load();
        stopped = true;
    });
    EXPECT_FALSE(HappensWithin(stopped, std::chrono::milliseconds(100))) << "Stop returned during the block";
    gate.Open();
    stopper.join();
    ticker.join();
    EXPECT_TRUE(doneWhenStopped);
    Advance(500);
    EXPECT_EQ(calls.load(), 2) << "the tick posted before Stop found nothing";
}

TEST_F(NullDeviceTimer, ATickHoldsItsDeviceSoTheLastOutsideReleaseEndsItOnlyAfterTheBlock)
{
    NullAudioDevicePtr device(new NullAudioDevice(true));
    Gate gate;
    std::atomic<int> calls{0};
    // The callback goes with the device: its sentinel tells when the device is destroyed.
    auto sentinel = std::make_shared<int>(0);
    const std::weak_ptr<int> deviceAlive = sentinel;
    device->SetIOCallback([&calls, &gate, sentinel](std::uint64_t, bool, bool) {
        if (++calls == 2)
            gate.Arrive();
    });
    sentinel.reset();
    device->Start();
    clock.Advance(42);
    std::thread ticker([&] { executor->RunDue(); });
    ASSERT_TRUE(gate.WaitArrived(1));

    // Released outright on another thread while the tick is inside the block: it returns at once.
    std::thread releaser([&] { device.reset(); });
    releaser.join();
    EXPECT_FALSE(deviceAlive.expired()) << "the running tick keeps its own reference";
    gate.Open();
    ticker.join();
    EXPECT_TRUE(deviceAlive.expired()) << "destroyed when the tick let go of it";
    EXPECT_EQ(executor->Pending(), 1u) << "the tick posted by the last block";
    Advance(500); // it finds no device
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(executor->Pending(), 0u);
}

TEST_F(NullDeviceTimer, AHostThatClearsItsCallbackAndLetsGoOfTheDeviceInsideItEndsTheDeviceAfterTheBlock)
{
    // The block in which the host lets go: the first (inside Start), a later one on this thread,
    // a later one on another thread.
    struct Case {
        int block;
        bool otherThread;
    };
    for (const Case c : {Case{1, false}, Case{2, false}, Case{2, true}}) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << (c.otherThread ? " on another thread" : ""));
        NullAudioDevicePtr device(new NullAudioDevice(true));
        int calls = 0;
        int afterwards = 0;
        auto capture = std::make_shared<int>(7);
        device->SetIOCallback([&device, &calls, &afterwards, capture, c](std::uint64_t, bool, bool) {
            if (++calls != c.block)
                return;
            device->SetIOCallback({}); // replaces the running callback ...
            afterwards += *capture;     // ... whose captures are still read
            device.reset();             // the last reference outside the tick
            afterwards += *capture;
        });
        const std::weak_ptr<int> callbackAlive = capture;
        capture.reset();
        NullAudioDevice* raw = device.get();
        raw->Start();
        clock.Advance(43);
        if (c.otherThread)
            std::thread([&] { executor->RunDue(); }).join();
        else
            executor->RunDue();
        EXPECT_EQ(calls, c.block);
        EXPECT_EQ(afterwards, 14) << "the callback ran to its end";
        EXPECT_FALSE(device);
        EXPECT_TRUE(callbackAlive.expired()) << "the callback went with the block that replaced it";
        Advance(500); // the tick posted by the last block finds no device
        EXPECT_EQ(calls, c.block);
        EXPECT_EQ(executor->Pending(), 0u);
    }
}

// --- the real pool -----------------------------------------------------------------------------

// Forwards to the CPU-bound pool and tells when every task due by now has run.
class CountingPool : public zuncore::threads::Executor {
public:
    bool WaitForDueTasks()
    {
        std::unique_lock<std::mutex> lock(mState->mutex);
        const std::uint64_t now = Clock::NowNanos();
        const auto due = static_cast<std::size_t>(
            std::count_if(mState->dues.begin(), mState->dues.end(), [now](std::uint64_t d) { return d <= now; }));
        return mState->cv.wait_for(lock, kGenerous, [&] { return mState->done >= due; });
    }

protected:
    void DoPost(const Task& task, unsigned delayMs) override
    {
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            mState->dues.push_back(Clock::NowNanos() + std::uint64_t(delayMs) * 1000000u);
        }
        std::shared_ptr<State> state = mState;
        mPool->Post(
            [state, task] {
                task();
                std::lock_guard<std::mutex> lock(state->mutex);
                ++state->done;
                state->cv.notify_all();
            },
            delayMs);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::uint64_t> dues;
        std::size_t done = 0;
    };
    std::shared_ptr<State> mState = std::make_shared<State>();
    zuncore::threads::ExecutorPtr mPool = zuncore::threads::GetCPUBoundExecutor();
};

TEST(NullDeviceOnThePool, TicksOnTheCPUBoundPoolFollowManualTime)
{
    ManualClock clock;
    auto pool = boost::make_shared<CountingPool>();
    NullAudioDevice::SetTickExecutorForTesting(pool);
    CallbackLog log;
    {
        NullAudioDevicePtr device(new NullAudioDevice(true));
        device->SetIOCallback(log.Callback());
        device->Start();
        for (int ms = 0; ms < 1280; ++ms) {
            clock.Advance(1);
            ASSERT_TRUE(pool->WaitForDueTasks());
        }
        EXPECT_EQ(log.Count(), 31u);
        for (std::uint64_t interval : log.IntervalsMs())
            EXPECT_TRUE(interval == 42 || interval == 43) << interval;
        device->Stop();
    }
    NullAudioDevice::SetTickExecutorForTesting({});
}

TEST(NullDeviceOnThePool, DevicesDestroyedAndRestartedWhileTheirTicksRunStayClean)
{
    // Real time, shortest period: every tick waits one millisecond. Counts ticks, never time.
    for (int round = 0; round < 20; ++round) {
        // A tick that runs while the device's last outside reference goes keeps the device, and its
        // callback, until it ends: the callback owns the log, so that the log outlives that tick.
        const auto log = std::make_shared<CallbackLog>();
        NullAudioDevicePtr device(new NullAudioDevice(true));
        device->SetIOBlockSize(16);
        device->SetIOCallback([log, callback = log->Callback()](std::uint64_t stamp, bool a, bool b) {
            callback(stamp, a, b);
        });
        device->Start();
        ASSERT_TRUE(log->WaitFor(3));
        if (round % 2 == 0) {
            device->Stop();
            device->Start();
            ASSERT_TRUE(log->WaitFor(6));
        }
        device.reset(); // while ticks are posted and may be running
    }
}

} // namespace
