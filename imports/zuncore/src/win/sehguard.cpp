// The Windows guard: a vectored exception handler and a per-thread chain of guard frames.
#include <zuncore/utility/exceptions.h>

#include <windows.h>

#include <cstdint>

namespace zuncore::utility::exceptions {

namespace {

struct GuardFrame {
    void* jump[5];
    const char* file;
    int line;
    const char* function;
    SEHCallback callback;
    GuardFrame* previous;
};

DWORD sTlsIndex = TLS_OUT_OF_INDEXES;

GuardFrame* TopFrame() { return static_cast<GuardFrame*>(::TlsGetValue(sTlsIndex)); }
void SetTopFrame(GuardFrame* frame) { ::TlsSetValue(sTlsIndex, frame); }

// Entered through the resumed context of a handled fault: the fault's dispatch is over, so the
// jump runs from an ordinary stack.
[[noreturn]] __attribute__((noinline, used)) void ResumeAtGuard(GuardFrame* frame)
{
    SetTopFrame(frame->previous);
    __builtin_longjmp(frame->jump, 1);
}

// Faults are system codes of warning or error severity. C++ exceptions (customer codes), debug
// output and other informational codes never reach the filter: they may well be handled inside
// the guarded code.
bool IsFaultCandidate(DWORD code)
{
    return (code & 0x80000000u) != 0 && (code & 0x20000000u) == 0;
}

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info)
{
    if (sTlsIndex == TLS_OUT_OF_INDEXES)
        return EXCEPTION_CONTINUE_SEARCH;
    GuardFrame* frame = TopFrame();
    if (!frame || !info || !info->ExceptionRecord || !info->ContextRecord)
        return EXCEPTION_CONTINUE_SEARCH;
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (!IsFaultCandidate(code) || (info->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE))
        return EXCEPTION_CONTINUE_SEARCH;
    if (InternalHiddenFilterWindowsSEHException(code, frame->file, frame->line, frame->function, frame->callback) !=
        kSEHExecuteHandler)
        return EXCEPTION_CONTINUE_SEARCH;

    // Resume in ResumeAtGuard(frame), on the faulting stack well below the faulting frame, with
    // the alignment of a function entry.
    CONTEXT* context = info->ContextRecord;
    const std::uintptr_t sp = ((static_cast<std::uintptr_t>(context->Rsp) - 512) & ~std::uintptr_t(15)) - 8;
    context->Rsp = sp;
    context->Rcx = reinterpret_cast<std::uintptr_t>(frame);
    context->Rip = reinterpret_cast<std::uintptr_t>(&ResumeAtGuard);
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct GuardInstallation {
    PVOID handler = nullptr;

    GuardInstallation()
    {
        sTlsIndex = ::TlsAlloc();
        if (sTlsIndex != TLS_OUT_OF_INDEXES)
            handler = ::AddVectoredExceptionHandler(1, GuardHandler);
    }
    ~GuardInstallation()
    {
        if (handler)
            ::RemoveVectoredExceptionHandler(handler);
    }
};

bool EnsureInstalled()
{
    static GuardInstallation installation;
    return installation.handler != nullptr;
}

// Kept apart from RunGuarded so the frame that holds the jump buffer stays simple.
__attribute__((noinline)) void CallBody(GuardFrame* frame, const boost::function<void()>& body)
{
    try {
        body();
    } catch (...) {
        SetTopFrame(frame->previous);
        throw;
    }
}

} // namespace

bool RunGuarded(const char* file, int line, const char* function, const boost::function<void()>& body,
                SEHCallback callback)
{
    if (!body)
        return true;
    if (!EnsureInstalled()) {
        body();
        return true;
    }
    GuardFrame frame;
    frame.file = file;
    frame.line = line;
    frame.function = function;
    frame.callback = callback;
    frame.previous = TopFrame();
    SetTopFrame(&frame);
    if (__builtin_setjmp(frame.jump) != 0)
        return false; // a handled fault; ResumeAtGuard has popped the frame
    CallBody(&frame, body);
    SetTopFrame(frame.previous);
    return true;
}

} // namespace zuncore::utility::exceptions
