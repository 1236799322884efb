/*
 * Decides per category whether a trace level is on, formats lines and delivers them. Trace checks
 * no levels itself, so filtering is up to callers of TraceEnabled, who can use the change count to
 * tell when a kept answer is stale. While a TraceCapture is alive, lines go to the captures
 * instead of stderr.
 */
#include <zuncore/debug/trace.h>
#include <zuncore/threads/threadid.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>

namespace zuncore::debug {

struct TraceCapture::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

namespace {

// Marks the default level as unset. TraceEnabled tests for it by name, since the comparison alone
// would let a request for an equally low level pass.
constexpr int kNoLevel = -0x7FFFFFFF;

struct TraceState {
    std::mutex mutex;
    std::map<std::string, int, std::less<>> levels;
    int defaultLevel = kNoLevel;
    std::vector<TraceCapture::Impl*> captures;
    std::atomic<std::int32_t> changeCount{0};
};

TraceState& State()
{
    static TraceState* state = new TraceState; // outlives every static that traces at exit
    return *state;
}

} // namespace

// A category set to 3 passes levels 3 and below but not 4. Its own entry decides alone: the
// default is consulted only for categories without one, and only if the caller asks for it.
bool TraceEnabled(const char* category, int level, bool useDefaultLevel)
{
    if (!category)
        return false;
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto it = state.levels.find(std::string_view(category));
    if (it != state.levels.end())
        return it->second >= level;
    return useDefaultLevel && state.defaultLevel != kNoLevel && state.defaultLevel >= level;
}

std::int32_t TraceChangeCount() noexcept
{
    return State().changeCount.load(std::memory_order_acquire);
}

void Trace(const char* utf8Line)
{
    if (!utf8Line)
        return;
    auto& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.captures.empty()) {
            for (auto* capture : state.captures) {
                // The order is state mutex, then capture mutex; Lines, Count and Clear take just
                // the second, so they cannot deadlock with this. The state lock also keeps the
                // capture alive, because its destructor needs that lock to leave the list.
                std::lock_guard<std::mutex> captureLock(capture->mutex);
                capture->lines.emplace_back(utf8Line);
            }
            return;
        }
    }
    // Written after the lock is released, so slow output does not hold up other threads.
    std::fputs(utf8Line, stderr);
}

void EnableTrace(const char* category, int level)
{
    if (!category)
        return;
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (std::string_view(category) == "*")
        state.defaultLevel = level;
    else
        state.levels[category] = level;
    // Raised under the lock: a thread that sees the new count and then calls TraceEnabled gets the
    // new level.
    state.changeCount.fetch_add(1, std::memory_order_acq_rel);
}

void DisableTrace(const char* category)
{
    if (!category)
        return;
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (std::string_view(category) == "*") {
        state.defaultLevel = kNoLevel;
    } else {
        const auto it = state.levels.find(std::string_view(category));
        if (it != state.levels.end())
            state.levels.erase(it);
    }
    state.changeCount.fetch_add(1, std::memory_order_acq_rel);
}

// Thread 7, category "net", level 2 and message "up" give "<7> <net> <2> up" followed by CR LF.
UTF8String FormatTraceLine(const char* category, int level, std::string_view message)
{
    // Room for any 64-bit decimal, at most 20 characters. to_chars writes no terminating zero, so
    // r.ptr marks the end.
    char number[24];
    UTF8String line;
    line.reserve(message.size() + 48);
    line += '<';
    auto r = std::to_chars(number, number + sizeof number, threads::GetCurrentThreadID());
    line.append(number, r.ptr);
    line += "> <";
    line += category ? category : "";
    line += "> <";
    r = std::to_chars(number, number + sizeof number, level);
    line.append(number, r.ptr);
    line += "> ";
    line.append(message.data(), message.size());
    line += "\r\n";
    return line;
}

TraceCapture::TraceCapture() : mImpl(new Impl)
{
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.captures.push_back(mImpl);
}

TraceCapture::~TraceCapture()
{
    {
        auto& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Must come before the delete, or Trace could write to a freed capture.
        state.captures.erase(std::remove(state.captures.begin(), state.captures.end(), mImpl), state.captures.end());
    }
    delete mImpl;
}

std::vector<std::string> TraceCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->lines;
}

std::size_t TraceCapture::Count() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->lines.size();
}

void TraceCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->lines.clear();
}

SafeTraceStream::~SafeTraceStream()
{
    if (empty())
        return;
    // Trace and str may allocate and throw; an exception leaving a destructor would end the
    // process.
    try {
        Trace(str().c_str());
    } catch (...) {
    }
}

} // namespace zuncore::debug
