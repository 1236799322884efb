#pragma once
// Helpers shared by the executors and event loops of the core library.
#include <zuncore/threads/executor.h>

#include <cstdint>
#include <map>
#include <utility>

namespace zuncore::threads::detail {

// Due order: due time, then posting order.
struct TaskKey {
    std::uint64_t due;
    std::uint64_t seq;
    bool operator<(const TaskKey& o) const noexcept { return due != o.due ? due < o.due : seq < o.seq; }
};
using TaskQueue = std::map<TaskKey, Task>;

// Runs a task; an exception is reported on stderr and dropped.
void RunTaskGuarded(const Task& task, const char* where) noexcept;

// Platform parts (src/win, src/posix).
void ApplyThreadPriority(ThreadPriority priority) noexcept;
// True while the process is tearing down its modules after the other threads were stopped by
// the system (Windows process exit): then nothing may be locked, joined or destroyed.
bool ProcessIsExiting() noexcept;

} // namespace zuncore::threads::detail
