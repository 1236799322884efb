/*
 * Runs work on the main thread for callers on other threads and keeps what went wrong, so that no
 * exception thrown by Run leaves Execute. A waiting call and its timeout share one CallState and
 * race for its phase under the state's mutex; the first to settle it decides what the caller gets.
 * A true result says only that the executor ran, so the caller must still ask HasError before it
 * relies on a result.
 */
#include <zunscripting/functionexecutor.h>

#include <zuncore/threads/eventloop.h>
#include <zuncore/threads/executor.h>
#include <zuncore/threads/threadid.h>

#include <condition_variable>
#include <memory>

namespace zunscripting {

FunctionExecutorBase::~FunctionExecutorBase() = default;

void FunctionExecutorBase::Execute() noexcept
{
    zuncore::UTF16String error;
    bool failed = true;
    try {
        Run();
        failed = false;
    } catch (const ScriptException& e) {
        error = e.GetText();
    } catch (...) {
        // Fetching the text may throw too, and Execute is noexcept, so that is swallowed here:
        // mHasError is then set with an empty text.
        try {
            error = GetExceptionString(kScriptExceptionUnknown);
        } catch (...) {
        }
    }
    if (!failed)
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    mHasError = true;
    mError.swap(error);
}

bool FunctionExecutorBase::HasError() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHasError;
}

zuncore::UTF16String FunctionExecutorBase::GetError() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mError;
}

namespace {

// Shared by the waiting caller, the posted call and the timeout. The executor leaves it once the
// call is decided, so a call still queued on a loop that never runs keeps none of the caller's code.
struct CallState {
    enum Phase { kPending, kRunning, kDone, kTimedOut };
    std::mutex mutex;
    std::condition_variable finished;
    Phase phase = kPending;
    FunctionExecutorPtr executor;
};

} // namespace

bool CallFunctionOnUIThread_Syncronous(const FunctionExecutorPtr& executor, unsigned timeoutMs)
{
    if (!executor)
        return false;
    if (zuncore::threads::CurrentThreadIsMainThread()) {
        executor->Execute();
        return true;
    }
    if (zuncore::threads::GetMainThreadID() == 0)
        return false;

    const auto state = std::make_shared<CallState>();
    state->executor = executor;
    zuncore::threads::AsyncCallFromMainThread([state] {
        FunctionExecutorPtr run;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->phase != CallState::kPending)
                return; // timed out before it started
            state->phase = CallState::kRunning;
            // With the executor moved out, the timeout finds nothing to drop, and this call keeps
            // it alive until Execute is over.
            run.swap(state->executor);
        }
        run->Execute();
        std::lock_guard<std::mutex> lock(state->mutex);
        // A timeout during the run has already set kTimedOut, and kDone must not replace it before
        // the caller wakes.
        if (state->phase == CallState::kRunning)
            state->phase = CallState::kDone;
        state->finished.notify_all();
    });
    zuncore::threads::GetCPUBoundExecutor()->Post(
        [state] {
            // The caller still holds the executor: dropping this reference destroys nothing.
            FunctionExecutorPtr cancelled;
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->phase == CallState::kPending || state->phase == CallState::kRunning)
                state->phase = CallState::kTimedOut;
            cancelled.swap(state->executor);
            state->finished.notify_all();
        },
        timeoutMs);

    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate also covers a call that was decided before the wait began. After a timeout,
    // false may mean that the call is still running, not that it never ran.
    state->finished.wait(lock,
                         [&] { return state->phase == CallState::kDone || state->phase == CallState::kTimedOut; });
    return state->phase == CallState::kDone;
}

// Does not wait when it posts: true then means queued, not finished.
bool DirectVoidCallOnUIThread(const boost::function<void()>& fn)
{
    if (!fn)
        return false;
    if (zuncore::threads::CurrentThreadIsMainThread()) {
        fn();
        return true;
    }
    if (zuncore::threads::GetMainThreadID() == 0)
        return false;
    zuncore::threads::AsyncCallFromMainThread(fn);
    return true;
}

} // namespace zunscripting
