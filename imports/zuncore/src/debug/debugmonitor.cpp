/*
 * Maps names to pairs of callbacks that write debug output to a stream. RunDebugMonitor calls a
 * pair in order under a recursive mutex, so a callback may register, unregister or run monitors on
 * its own thread while other threads wait.
 */
#include <zuncore/debug/debugmonitor.h>

#include <map>
#include <mutex>

namespace zuncore::debug {

namespace {

struct Monitor {
    DebugMonitorCallback first;
    DebugMonitorCallback second;
};

struct MonitorRegistry {
    std::recursive_mutex mutex;
    std::map<std::string, Monitor, std::less<>> monitors;
};

MonitorRegistry& Registry()
{
    static MonitorRegistry* registry = new MonitorRegistry; // unregistered from statics at exit
    return *registry;
}

} // namespace

void RegisterDebugMonitorCallback(const char* name, DebugMonitorCallback callback, DebugMonitorCallback secondCallback)
{
    if (!name)
        return;
    auto& registry = Registry();
    // Declared before the lock and so destroyed after it: the replaced callbacks, with whatever
    // they captured, go once this call has released the mutex.
    Monitor old;
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    // A new name gets an empty pair here, which makes old empty too; a known name has both
    // callbacks replaced.
    auto& slot = registry.monitors[name];
    old = std::move(slot);
    slot.first = std::move(callback);
    slot.second = std::move(secondCallback);
}

bool UnregisterDebugMonitorCallback(const char* name)
{
    if (!name)
        return false;
    auto& registry = Registry();
    Monitor old;
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    const auto it = registry.monitors.find(std::string_view(name));
    if (it == registry.monitors.end())
        return false;
    old = std::move(it->second);
    registry.monitors.erase(it);
    return true;
}

bool RunDebugMonitor(const char* name, UTF16StringStream& out)
{
    if (!name)
        return false;
    auto& registry = Registry();
    // Held until both callbacks return, so once an unregister on another thread has returned, this
    // monitor is no longer running.
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    const auto it = registry.monitors.find(std::string_view(name));
    if (it == registry.monitors.end())
        return false;
    // Copies: a callback may unregister its own monitor while it runs.
    const Monitor monitor = it->second;
    if (monitor.first)
        monitor.first(out);
    if (monitor.second)
        monitor.second(out);
    // True means the name was registered, even if both callbacks are empty.
    return true;
}

std::vector<std::string> GetDebugMonitorNames()
{
    auto& registry = Registry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    std::vector<std::string> names;
    names.reserve(registry.monitors.size());
    // The map yields the names in sorted order, not in order of registration.
    for (const auto& entry : registry.monitors)
        names.push_back(entry.first);
    return names;
}

} // namespace zuncore::debug
