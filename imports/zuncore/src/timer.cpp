#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/threads/timer.h>

#include "clock_internal.h"

#include <boost/bind/bind.hpp>
#include <boost/signals2/signal.hpp>

#include <mutex>

namespace zuncore::threads {

// The countdown keeps at most one check posted on the loop; a check that finds the deadline
// moved later posts itself again for the rest, and one made stale by Disarm or an earlier
// deadline (its id no longer current) does nothing.
struct IdleCountdownTimer::State {
    std::mutex mutex;
    ExecutorPtr executor;
    unsigned durationMs = 0;
    bool armed = false;
    std::uint64_t deadline = 0;
    std::uint64_t checkId = 0;      // id of the check that counts; 0 = none posted
    std::uint64_t checkDue = 0;     // when that check runs
    std::uint64_t nextCheckId = 1;
    boost::signals2::signal<void()> signal;

    // With mutex held.
    void PostCheckLocked(const std::shared_ptr<State>& self, std::uint64_t now, std::uint64_t delayNanos)
    {
        const unsigned delayMs = static_cast<unsigned>((delayNanos + 999999u) / 1000000u);
        checkId = nextCheckId++;
        checkDue = detail::DueAfter(now, delayMs);
        if (executor)
            executor->Post(boost::bind(&State::Check, std::weak_ptr<State>(self), checkId), delayMs);
    }

    static void Check(const std::weak_ptr<State>& weak, std::uint64_t id)
    {
        std::shared_ptr<State> self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (id != self->checkId)
                return;
            self->checkId = 0;
            if (!self->armed)
                return;
            const std::uint64_t now = Clock::NowNanos();
            if (now < self->deadline) {
                self->PostCheckLocked(self, now, self->deadline - now);
                return;
            }
            self->armed = false;
        }
        self->signal();
    }
};

IdleCountdownTimer::IdleCountdownTimer() : mState(std::make_shared<State>())
{
    mState->executor = AdaptCurrentEventLoopAsExecutor(true);
}

IdleCountdownTimer::~IdleCountdownTimer()
{
    Disarm();
    mState->signal.disconnect_all_slots();
}

void IdleCountdownTimer::SetDuration(unsigned milliseconds)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->durationMs = milliseconds;
}

unsigned IdleCountdownTimer::GetDuration() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->durationMs;
}

void IdleCountdownTimer::ArmTimer()
{
    State& s = *mState;
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uint64_t now = Clock::NowNanos();
    s.armed = true;
    s.deadline = detail::DueAfter(now, s.durationMs);
    if (s.checkId == 0 || s.checkDue > s.deadline)
        s.PostCheckLocked(mState, now, s.deadline - now);
}

void IdleCountdownTimer::Disarm()
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->armed = false;
    mState->checkId = 0;
}

bool IdleCountdownTimer::IsArmed() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->armed;
}

boost::signals2::connection IdleCountdownTimer::Connect(const boost::function<void()>& slot)
{
    return mState->signal.connect(slot);
}

} // namespace zuncore::threads
