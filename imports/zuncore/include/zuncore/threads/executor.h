#pragma once
// Executors run posted functions on their own thread(s) after a delay measured on the process
// clock (zuncore/threads/clock.h). Tasks run in due order: by due time, then by posting order.
// A task that throws is dropped with its exception; the executor carries on.
#include <zuncore/export.h>
#include <zuncore/threads/threadpriority.h>
#include <zuncore/utility/strings.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace zuncore::threads {

using Task = boost::function<void()>;

class ZUNCORE_API Executor {
public:
    virtual ~Executor();

    // Runs task after delayMs milliseconds. Any thread; never blocks on a running task. A task
    // posted to an executor that no longer runs tasks is dropped (but see ThreadedExecutor).
    void Post(const Task& task, unsigned delayMs = 0) { DoPost(task, delayMs); }
    // Runs task as soon as possible (Post with no delay).
    void Execute(const Task& task) { DoPost(task, 0); }

protected:
    virtual void DoPost(const Task& task, unsigned delayMs) = 0;
};

using ExecutorPtr = boost::shared_ptr<Executor>;

// Attributes of the threads of a threaded executor; the defaults are the platform's.
struct ThreadAttributes {
};

// An executor with threads of its own.
class ZUNCORE_API ThreadedExecutor : public Executor {
public:
    ~ThreadedExecutor() override;

    const UTF8String& GetName() const noexcept { return mName; }

    // Stops accepting tasks: a task posted from now until Join has returned is dropped. With
    // runPendingTasks the tasks already posted still run, in due order and without waiting out
    // their delays; otherwise they are dropped. Returns at once; does nothing after Join.
    virtual void Finish(bool runPendingTasks) = 0;
    // Waits until every thread has ended; without an earlier Finish it finishes first, running
    // the pending tasks. Called on one of the executor's own threads, that thread is left to
    // end by itself. The next task posted after Join starts the threads again (with their start
    // and end functions), so an executor can serve one job after another.
    virtual void Join() = 0;

protected:
    explicit ThreadedExecutor(UTF8String name) : mName(std::move(name)) {}

private:
    UTF8String mName;
};

using ThreadedExecutorPtr = boost::shared_ptr<ThreadedExecutor>;

// An executor of threadCount (at least 1) dedicated threads at the given priority (applied on
// Windows; other systems keep the default). onThreadStart and onThreadEnd (may
// be empty) run on each thread before its first and after its last task. Destroying the last
// reference finishes (dropping pending tasks) and joins for good.
ZUNCORE_API ThreadedExecutorPtr CreateAsyncThreadedExecutor(const char* name, int threadCount, ThreadPriority priority,
                                                            const Task& onThreadStart, const Task& onThreadEnd,
                                                            const ThreadAttributes& attributes = ThreadAttributes());

// The process-wide pool for short CPU-bound work (2 to 4 threads), with delayed tasks. It runs
// until the process exits; tasks still pending then are dropped.
ZUNCORE_API ExecutorPtr GetCPUBoundExecutor();

} // namespace zuncore::threads
