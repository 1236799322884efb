#include "../executor_internal.h"

namespace zuncore::threads::detail {

// Raising priorities needs privileges here; threads keep the default.
void ApplyThreadPriority(ThreadPriority) noexcept {}

// Process exit runs static destructors while the other threads still run: joining is safe.
bool ProcessIsExiting() noexcept { return false; }

} // namespace zuncore::threads::detail
