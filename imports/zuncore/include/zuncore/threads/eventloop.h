#pragma once
// One event loop per thread that adopts it. Posts to a loop's executor may come from any thread;
// they run on the adopting thread, in due order (due time, then posting order), while that
// thread pumps its loop. The first thread that adopts a loop becomes the main thread
// (zuncore/threads/threadid.h), unless another thread was made the main thread before; the
// main thread's loop is the main loop.
//
// On Windows the tasks travel through the adopting thread's own message queue (a message-only
// window of the loop, woken with PostMessageW, delays armed with a window timer), so any Win32
// message pump of the host runs them; EventLoop's own pump dispatches every message of the
// thread, so other windows of the thread are served too. Elsewhere the loop is a queue that only
// EventLoop's pump runs.
//
// When the adopting thread ends, its loop closes: pending and later posts are dropped.
#include <zuncore/export.h>
#include <zuncore/threads/executor.h>

#include <boost/function.hpp>

#include <cstddef>

namespace zuncore::threads {

// The calling thread's loop as an executor. With createIfNeeded the thread adopts a loop when it
// has none; without it a thread without a loop gets an empty pointer.
ZUNCORE_API ExecutorPtr AdaptCurrentEventLoopAsExecutor(bool createIfNeeded);

// Posts fn to the main loop (see above); dropped when there is none (yet) or it closed.
ZUNCORE_API void AsyncCallFromMainThread(const Task& fn, unsigned delayMs = 0);

// Pumps the calling thread's loop (adopting one when the thread has none).
class ZUNCORE_API EventLoop {
public:
    // Runs every task that is due (also those that become due while it runs) and dispatches the
    // pending window messages, until nothing is left to do now. Returns the number of tasks run.
    static std::size_t RunUntilIdle();
    // Pumps for ms milliseconds of clock time, sleeping between due tasks. With a manual clock
    // it returns once nothing is due (manual time only moves when advanced).
    static std::size_t RunFor(unsigned ms);
    // Pumps until done() is true (tested after every round) or timeoutMs of real time passed,
    // whatever the process clock; returns done().
    static bool RunUntil(const boost::function<bool()>& done, unsigned timeoutMs);
    // Whether the calling thread has adopted a loop.
    static bool CurrentThreadHasLoop();

    EventLoop() = delete;
};

} // namespace zuncore::threads
