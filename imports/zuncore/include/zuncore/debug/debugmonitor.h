#pragma once
// Debug monitors: named callbacks that write a status text for the host's debug monitor.
// A callback runs under the registry's (recursive) lock, so once Unregister returns no call of
// that callback is running or will run.
#include <zuncore/export.h>
#include <zuncore/utility/strings.h>

#include <boost/function.hpp>

#include <string>
#include <vector>

namespace zuncore::debug {

using DebugMonitorCallback = boost::function<void(UTF16StringStream&)>;

// Registers (or replaces) the monitor name. The optional second callback writes into the same
// text after the first.
ZUNCORE_API void RegisterDebugMonitorCallback(const char* name, DebugMonitorCallback callback,
                                              DebugMonitorCallback secondCallback = DebugMonitorCallback());
// False when no monitor of that name exists.
ZUNCORE_API bool UnregisterDebugMonitorCallback(const char* name);

// Runs the monitor's callbacks into out; false (out untouched) when there is none of that name.
ZUNCORE_API bool RunDebugMonitor(const char* name, UTF16StringStream& out);
// Names in byte order.
ZUNCORE_API std::vector<std::string> GetDebugMonitorNames();

} // namespace zuncore::debug
