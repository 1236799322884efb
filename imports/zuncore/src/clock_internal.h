#pragma once
// Delayed queues register here to be woken whenever the process clock changes in a way a
// timed wait cannot see (a manual clock advanced, installed or removed).
#include <cstdint>

namespace zuncore::threads::detail {

class ClockListener {
public:
    // Called on the thread that changed the clock, with the registry lock held: must only wake
    // (notify, post a message), never call back into the registry.
    virtual void OnClockChanged() noexcept = 0;

protected:
    ~ClockListener() = default;
};

void AddClockListener(ClockListener* listener);
void RemoveClockListener(ClockListener* listener);

// Nanoseconds from now until due (0 when due has passed).
inline std::uint64_t NanosUntil(std::uint64_t due, std::uint64_t now) noexcept { return due > now ? due - now : 0; }

// Saturating "now + delay milliseconds".
inline std::uint64_t DueAfter(std::uint64_t now, unsigned delayMs) noexcept
{
    const std::uint64_t delta = static_cast<std::uint64_t>(delayMs) * 1000000u;
    return now > UINT64_MAX - delta ? UINT64_MAX : now + delta;
}

} // namespace zuncore::threads::detail
