#pragma once
// Calls on the UI thread (the main thread of zuncore/threads/threadid.h, whose loop the host pumps).
//
// A FunctionExecutor holds a function, its result (a value-initialized R, false for bool, until it
// ran) and an error text: running it keeps a ScriptException's text, or the text of
// GetExceptionString(kScriptExceptionUnknown) for any other exception. Result and error are locked,
// so a caller that gave up waiting may still look without a race.
//
// CallFunctionOnUIThread_Syncronous runs the executor on the UI thread and waits for it:
//   - on the UI thread itself it runs inline and gives true;
//   - without a main thread (GetMainThreadID() is 0) it gives false at once;
//   - otherwise it posts the call with AsyncCallFromMainThread and waits until the call has run
//     (true) or timeoutMs of clock time passed (false). The timeout is a delayed task on
//     GetCPUBoundExecutor(), so it follows a manual clock. A call that has not started by then
//     never runs; one that is running finishes, and its result is dropped.
// Since the timeout needs a thread of the CPU-bound pool, do not wait from one of its tasks.
#include <zunscripting/export.h>
#include <zunscripting/scriptexception.h>

#include <zuncore/utility/strings.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <mutex>
#include <utility>

namespace zunscripting {

class ZUNSCRIPTING_API FunctionExecutorBase {
public:
    virtual ~FunctionExecutorBase();

    // Runs the function; never throws.
    void Execute() noexcept;
    bool HasError() const;
    zuncore::UTF16String GetError() const;

protected:
    FunctionExecutorBase() = default;
    // Calls the function and stores its result under Lock().
    virtual void Run() = 0;
    std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mMutex); }

private:
    mutable std::mutex mMutex;
    bool mHasError = false;
    zuncore::UTF16String mError;
};

using FunctionExecutorPtr = boost::shared_ptr<FunctionExecutorBase>;

template <class R>
class FunctionExecutor : public FunctionExecutorBase {
public:
    explicit FunctionExecutor(boost::function<R()> function) : mFunction(std::move(function)) {}

    R GetResult() const
    {
        const auto lock = Lock();
        return mResult;
    }

protected:
    void Run() override
    {
        R result = mFunction();
        const auto lock = Lock();
        mResult = std::move(result);
    }

private:
    boost::function<R()> mFunction;
    R mResult{};
};

ZUNSCRIPTING_API bool CallFunctionOnUIThread_Syncronous(const FunctionExecutorPtr& executor, unsigned timeoutMs);

// Runs fn on the UI thread without waiting: inline on the UI thread, else posted. False (and fn
// not run) without a main thread.
ZUNSCRIPTING_API bool DirectVoidCallOnUIThread(const boost::function<void()>& fn);

} // namespace zunscripting
