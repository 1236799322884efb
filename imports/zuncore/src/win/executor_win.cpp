#include "../executor_internal.h"

#include <windows.h>

namespace zuncore::threads::detail {

void ApplyThreadPriority(ThreadPriority priority) noexcept
{
    int value = THREAD_PRIORITY_NORMAL;
    switch (priority) {
    case kThreadPriorityIdle: value = THREAD_PRIORITY_IDLE; break;
    case kThreadPriorityLowest: value = THREAD_PRIORITY_LOWEST; break;
    case kThreadPriorityBelowNormal: value = THREAD_PRIORITY_BELOW_NORMAL; break;
    case kThreadPriorityNormal: value = THREAD_PRIORITY_NORMAL; break;
    case kThreadPriorityAboveNormal: value = THREAD_PRIORITY_ABOVE_NORMAL; break;
    case kThreadPriorityHighest: value = THREAD_PRIORITY_HIGHEST; break;
    case kThreadPriorityTimeCritical: value = THREAD_PRIORITY_TIME_CRITICAL; break;
    }
    SetThreadPriority(GetCurrentThread(), value);
}

// At process exit Windows ends every other thread before it detaches the DLLs; a thread may have
// died holding a lock. No static is used here: even a guarded initialisation could block.
bool ProcessIsExiting() noexcept
{
    using ShutdownInProgressFn = BOOLEAN(WINAPI*)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return false;
    auto fn = reinterpret_cast<ShutdownInProgressFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
    return fn && fn() != 0;
}

} // namespace zuncore::threads::detail
