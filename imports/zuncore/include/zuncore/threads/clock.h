#pragma once
// The process-wide clock of the core library's timers and delayed queues (event loops, thread
// pools, IdleCountdownTimer, HighPrecisionTime). It runs on the steady clock unless a ManualClock
// is installed; a manual clock only moves when it is advanced, and every delayed queue is woken
// when it moves, so delayed tasks run without anyone sleeping.
#include <zuncore/export.h>

#include <cstdint>

namespace zuncore::threads {

class ZUNCORE_API Clock {
public:
    // Monotonic nanoseconds. Lock-free and allocation-free: real-time threads may call it.
    static std::uint64_t NowNanos() noexcept;
    // True while a ManualClock is installed.
    static bool IsManual() noexcept;

    Clock() = delete;
};

// Installs itself as the process clock for its lifetime (at most one at a time). It starts at the
// reading of the clock it replaces, and when it goes the steady clock resumes from the manual
// reading, so time never runs backwards across the switch.
class ZUNCORE_API ManualClock {
public:
    ManualClock();  // std::logic_error when another manual clock is installed
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // Moves the clock forward and wakes every delayed queue. Any thread.
    void Advance(std::uint64_t milliseconds);
    void AdvanceNanos(std::uint64_t nanoseconds);
    std::uint64_t NowNanos() const noexcept;
};

} // namespace zuncore::threads
