#pragma once
// High-precision time stamps from the process clock (zuncore/threads/clock.h); a tick is one
// nanosecond.
#include <zuncore/export.h>

#include <cstdint>

#ifdef _WIN32
// <windows.h> defines GetCurrentTime() as a macro; include it first and drop the macro, so that
// HighPrecisionTime::GetCurrentTime() means this function wherever both headers are included.
#include <windows.h>
#undef GetCurrentTime
#endif

namespace zuncore::utility {

class ZUNCORE_API HighPrecisionTime {
public:
    // Lock-free and allocation-free: real-time threads may call it.
    static std::uint64_t GetCurrentTime() noexcept;
    static std::uint64_t ConvertToNanos(std::uint64_t ticks) noexcept;

    HighPrecisionTime() = delete;
};

} // namespace zuncore::utility
