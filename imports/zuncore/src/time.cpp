/*
 * Takes the time from the threads clock in nanoseconds, so ticks already are nanoseconds and
 * convert unchanged.
 */
#include <zuncore/utility/time.h>

#include <zuncore/threads/clock.h>

namespace zuncore::utility {

std::uint64_t HighPrecisionTime::GetCurrentTime() noexcept { return threads::Clock::NowNanos(); }

std::uint64_t HighPrecisionTime::ConvertToNanos(std::uint64_t ticks) noexcept { return ticks; }

} // namespace zuncore::utility
