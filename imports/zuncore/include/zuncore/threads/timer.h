#pragma once
// A countdown that fires once when its duration passes without being re-armed. The signal is
// emitted on the event loop of the thread that made the timer (zuncore/threads/eventloop.h),
// when that thread pumps its loop. Destroying an armed timer cancels it.
#include <zuncore/export.h>

#include <boost/function.hpp>
#include <boost/signals2/connection.hpp>

#include <memory>

namespace zuncore::threads {

class ZUNCORE_API IdleCountdownTimer {
public:
    // Binds to the calling thread's event loop (adopting one when the thread has none).
    IdleCountdownTimer();
    ~IdleCountdownTimer();
    IdleCountdownTimer(const IdleCountdownTimer&) = delete;
    IdleCountdownTimer& operator=(const IdleCountdownTimer&) = delete;

    // Takes effect at the next ArmTimer.
    void SetDuration(unsigned milliseconds);
    unsigned GetDuration() const;

    // (Re)starts the countdown: the signal fires once, duration after the latest arming. Any thread.
    void ArmTimer();
    // Cancels a running countdown.
    void Disarm();
    bool IsArmed() const;

    // The slot runs on the timer's event loop when the countdown expires. Keep the connection
    // in a boost::signals2::scoped_connection to disconnect automatically.
    boost::signals2::connection Connect(const boost::function<void()>& slot);

    struct State;

private:
    std::shared_ptr<State> mState;
};

} // namespace zuncore::threads
