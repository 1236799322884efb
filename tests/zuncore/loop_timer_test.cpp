// IdleCountdownTimer on the manual clock.
#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/threads/timer.h>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace zuncore::threads;

namespace {

// Runs a one-shot countdown timer against a clock that moves only when a test advances it, so
// hours of timer time would cost no waiting. Tests set a duration, connect a slot that raises a
// counter, arm, then alternate clock steps with pumping, because the slot runs inside the loop's
// pump. The parameterised test checks counter and armed state at every 10 ms step. The last test
// has the loop on a worker thread instead and waits there in real time.
class TimerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Far beyond the longest duration used here (2000 ms): what is still queued comes due and
        // runs while the clock and the counter exist.
        clock.Advance(1000000);
        EventLoop::RunUntilIdle();
    }
    // Advances in steps of stepMs, pumping after each, and counts fires.
    void AdvanceBy(unsigned ms, unsigned stepMs = 10)
    {
        // Rounds up to whole steps: 25 ms in steps of 10 moves the clock by 30. stepMs must not be
        // 0, or the loop would not end.
        for (unsigned t = 0; t < ms; t += stepMs) {
            clock.Advance(stepMs);
            EventLoop::RunUntilIdle();
        }
    }
    ManualClock clock;
    int fires = 0;
};

struct ArmCase {
    const char* name;
    unsigned durationMs;
    // Needs at least one entry, since the test reads front(). A repeated value arms twice in the
    // same step.
    std::vector<unsigned> armAtMs;  // ascending, multiples of 10
    unsigned firesAtMs;
};
void PrintTo(const ArmCase& c, std::ostream* os) { *os << c.name; }

class TimerArmTest : public TimerTest, public ::testing::WithParamInterface<ArmCase> {};

TEST_P(TimerArmTest, FiresOnceDurationAfterTheLastArm)
{
    const ArmCase& c = GetParam();
    IdleCountdownTimer timer;
    timer.SetDuration(c.durationMs);
    boost::signals2::scoped_connection connection = timer.Connect([this] { ++fires; });
    std::size_t next = 0;
    // Goes on for three more durations to catch a second firing: "single" runs until 2000 + 3 *
    // 2000 = 8000 ms.
    const unsigned end = c.firesAtMs + 3 * c.durationMs;
    for (unsigned now = 0; now <= end; now += 10) {
        while (next < c.armAtMs.size() && c.armAtMs[next] == now) {
            timer.ArmTimer();
            ++next;
        }
        // Pumped after arming and before the checks, so at now == firesAtMs the slot has already
        // run and the timer is no longer armed.
        EventLoop::RunUntilIdle();
        ASSERT_EQ(fires, now >= c.firesAtMs ? 1 : 0) << "at " << now << " ms";
        ASSERT_EQ(timer.IsArmed(), now >= c.armAtMs.front() && now < c.firesAtMs) << "at " << now << " ms";
        clock.Advance(10);
    }
}

// Each firing time is the last arm plus the duration: "rearmed" gives 1500 + 2000 = 3500, not
// 2000.
INSTANTIATE_TEST_SUITE_P(Schedules, TimerArmTest,
                         ::testing::Values(ArmCase{"single", 2000, {0}, 2000},
                                           ArmCase{"rearmed", 2000, {0, 1500}, 3500},
                                           ArmCase{"burst", 500, {0, 100, 200, 300, 400}, 900},
                                           ArmCase{"late_start", 500, {250, 700}, 1200},
                                           ArmCase{"twice_at_once", 100, {50, 50}, 150}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerTest, ArmingAgainAfterItFiredFiresAgain)
{
    IdleCountdownTimer timer;
    timer.SetDuration(100);
    boost::signals2::scoped_connection connection = timer.Connect([this] { ++fires; });
    timer.ArmTimer();
    AdvanceBy(100);
    EXPECT_EQ(fires, 1);
    AdvanceBy(500);
    EXPECT_EQ(fires, 1);
    timer.ArmTimer();
    AdvanceBy(100);
    EXPECT_EQ(fires, 2);
}

TEST_F(TimerTest, ShorterDurationTakesEffectAtTheNextArm)
{
    IdleCountdownTimer timer;
    timer.SetDuration(2000);
    boost::signals2::scoped_connection connection = timer.Connect([this] { ++fires; });
    timer.ArmTimer();
    AdvanceBy(100);
    timer.SetDuration(500);
    EXPECT_EQ(timer.GetDuration(), 500u);
    timer.ArmTimer();
    // Re-armed at 100 ms with 500, the timer is due at 600; this stops at 590. The later 3000 ms
    // also pass 2000, where the first arm would have ended.
    AdvanceBy(490);
    EXPECT_EQ(fires, 0);
    AdvanceBy(10);
    EXPECT_EQ(fires, 1);
    AdvanceBy(3000);
    EXPECT_EQ(fires, 1);
}

TEST_F(TimerTest, DisarmCancelsAndDisconnectedSlotsStayQuiet)
{
    IdleCountdownTimer timer;
    timer.SetDuration(100);
    int other = 0;
    boost::signals2::scoped_connection connection = timer.Connect([this] { ++fires; });
    {
        boost::signals2::scoped_connection gone = timer.Connect([&] { ++other; });
    }
    timer.ArmTimer();
    AdvanceBy(50);
    timer.Disarm();
    EXPECT_FALSE(timer.IsArmed());
    AdvanceBy(500);
    EXPECT_EQ(fires, 0);
    timer.ArmTimer();
    AdvanceBy(100);
    EXPECT_EQ(fires, 1);
    EXPECT_EQ(other, 0);
}

TEST_F(TimerTest, DestroyedWhileArmedNeverFires)
{
    auto timer = std::make_unique<IdleCountdownTimer>();
    timer->SetDuration(100);
    // Not a scoped_connection, so the disconnect seen at the end can only come from the timer's
    // destruction.
    boost::signals2::connection connection = timer->Connect([this] { ++fires; });
    timer->ArmTimer();
    AdvanceBy(50);
    timer.reset();
    AdvanceBy(500);
    EXPECT_EQ(fires, 0);
    EXPECT_FALSE(connection.connected());
}

TEST_F(TimerTest, SlotMayRearmOrDestroyNothingElse)
{
    IdleCountdownTimer timer;
    timer.SetDuration(100);
    boost::signals2::scoped_connection connection = timer.Connect([&] {
        // Fires at 100, 200 and 300 ms; the third call does not re-arm, and the remaining 700 ms
        // stay quiet.
        if (++fires < 3)
            timer.ArmTimer();
    });
    timer.ArmTimer();
    AdvanceBy(1000);
    EXPECT_EQ(fires, 3);
}

TEST_F(TimerTest, FiresOnTheLoopOfTheThreadThatMadeIt)
{
    std::promise<IdleCountdownTimer*> made;
    std::atomic<bool> fired{false};
    std::atomic<bool> stop{false};
    std::thread::id firedOn;
    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        IdleCountdownTimer timer;
        timer.SetDuration(2000);
        boost::signals2::scoped_connection connection = timer.Connect([&] {
            firedOn = std::this_thread::get_id();
            fired = true;
        });
        // Handed over only once the slot is connected. The pointer stays valid until stop ends the
        // pump, as the timer lives on the worker's stack.
        made.set_value(&timer);
        EventLoop::RunUntil([&] { return stop.load(); }, 20000);
    });
    IdleCountdownTimer* timer = made.get_future().get();
    timer->ArmTimer();  // armed from another thread
    clock.Advance(2000);
    // Measured on the real clock, so a timer that fails to fire ends in a failed check and not in
    // a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fired && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set before the clock moves, so that the woken pump finds its condition true.
    stop = true;
    clock.Advance(1);  // wakes the worker's pump
    // The join also makes the plain thread ids safe to read here.
    worker.join();
    EXPECT_TRUE(fired.load());
    EXPECT_EQ(firedOn, workerId);
}

} // namespace
