/*
 * Answers time queries from the steady clock or from a manually driven value, chosen on each read
 * by sManual. A manual clock starts at the current steady reading, and its removal raises the
 * steady offset where needed, so readings do not fall back. Installing, advancing and removing it
 * each end by calling the registered listeners, so that timed waits can be worked out again.
 */
#include <zuncore/threads/clock.h>

#include "clock_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zuncore::threads {
namespace {

std::atomic<bool> sManual{false};
std::atomic<std::uint64_t> sManualNow{0};
// Added to the steady reading so that time keeps going forward after a manual clock went.
std::atomic<std::uint64_t> sSteadyOffset{0};

std::uint64_t SteadyNanos() noexcept
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) +
           sSteadyOffset.load(std::memory_order_relaxed);
}

// Leaked on purpose: queues may unregister during static destruction.
struct Registry {
    std::mutex mutex;
    std::vector<detail::ClockListener*> listeners;
};
Registry& GetRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

void NotifyListeners() noexcept
{
    Registry& registry = GetRegistry();
    // Held through the calls, so a RemoveClockListener on another thread cannot return while its
    // listener is still being called.
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (detail::ClockListener* listener : registry.listeners)
        listener->OnClockChanged();
}

std::mutex sInstallMutex;

} // namespace

namespace detail {

void AddClockListener(ClockListener* listener)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.listeners.push_back(listener);
}

void RemoveClockListener(ClockListener* listener)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& v = registry.listeners;
    v.erase(std::remove(v.begin(), v.end(), listener), v.end());
}

} // namespace detail

std::uint64_t Clock::NowNanos() noexcept
{
    if (sManual.load(std::memory_order_acquire))
        return sManualNow.load(std::memory_order_acquire);
    return SteadyNanos();
}

bool Clock::IsManual() noexcept { return sManual.load(std::memory_order_acquire); }

ManualClock::ManualClock()
{
    {
        std::lock_guard<std::mutex> lock(sInstallMutex);
        if (sManual.load())
            throw std::logic_error("zuncore::threads::ManualClock: a manual clock is already installed");
        // The value goes in before the flag: a reader that sees sManual set then also sees this
        // start, not zero or the value of an earlier manual clock.
        sManualNow.store(SteadyNanos(), std::memory_order_release);
        sManual.store(true, std::memory_order_release);
    }
    NotifyListeners();
}

ManualClock::~ManualClock()
{
    {
        std::lock_guard<std::mutex> lock(sInstallMutex);
        const std::uint64_t manual = sManualNow.load();
        const std::uint64_t steady = SteadyNanos();
        // With manual at 9 s and steady at 4 s, 5 s are added and steady time resumes at 9 s. This
        // must precede clearing sManual, or a reader could briefly see 4 s.
        if (manual > steady)
            sSteadyOffset.fetch_add(manual - steady);
        sManual.store(false, std::memory_order_release);
    }
    NotifyListeners();
}

void ManualClock::Advance(std::uint64_t milliseconds) { AdvanceNanos(milliseconds * 1000000u); }

void ManualClock::AdvanceNanos(std::uint64_t nanoseconds)
{
    sManualNow.fetch_add(nanoseconds, std::memory_order_acq_rel);
    NotifyListeners();
}

std::uint64_t ManualClock::NowNanos() const noexcept { return sManualNow.load(std::memory_order_acquire); }

} // namespace zuncore::threads
