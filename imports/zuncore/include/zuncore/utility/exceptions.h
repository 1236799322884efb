#pragma once
// Structured (hardware) exceptions. The filter decides whether a fault is handled: access
// violations, in-page errors, illegal or privileged instructions, misalignment, array bounds and
// integer and floating-point faults are handled; breakpoints, single steps, stack overflows, C++
// exceptions and every other code pass on. Each call of the filter is recorded as the last report.
//
// RunGuarded runs a function inside a guard frame. On Windows a vectored exception handler asks
// the filter about a fault raised on a thread inside a guard frame; when the filter handles it,
// execution resumes at the innermost frame's entry (entered with __builtin_setjmp, left with
// __builtin_longjmp) and RunGuarded returns false. Objects of the abandoned frames are not
// destroyed. Elsewhere RunGuarded simply calls the function.
#include <zuncore/export.h>

#include <boost/function.hpp>

namespace zuncore::utility::exceptions {

// Verdicts, with the values of the Windows filter expressions.
enum SEHVerdict : int {
    kSEHContinueSearch = 0,
    kSEHExecuteHandler = 1,
};

// Fixed-size so the filter never allocates (it may run after a fault inside the allocator).
struct SEHReport {
    unsigned code = 0;
    char file[260] = {};
    int line = 0;
    char function[256] = {};
    int verdict = kSEHContinueSearch;
};

// Called by the filter with the report of a fault it handles.
using SEHCallback = void (*)(const SEHReport& report);

// Decides about the exception code raised inside the guard of function (file, line). A handled
// fault is also written to stderr as one line.
ZUNCORE_API int InternalHiddenFilterWindowsSEHException(unsigned code, const char* file, int line,
                                                        const char* function, SEHCallback callback);

// The report of the latest filter call; false when there has been none.
ZUNCORE_API bool GetLastSEHReport(SEHReport& out);

// True when the body returned normally, false when a fault inside it was handled. C++ exceptions
// of the body pass through.
ZUNCORE_API bool RunGuarded(const char* file, int line, const char* function, const boost::function<void()>& body,
                            SEHCallback callback = nullptr);

} // namespace zuncore::utility::exceptions
