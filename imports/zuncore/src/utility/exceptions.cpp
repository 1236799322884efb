/*
 * Decides what happens to a Windows structured exception and keeps a record of a recent one. The
 * filter looks the code up by name: a known fault is reported on standard error, passed to the
 * callback and handled, while an unknown one is only recorded and left to outer handlers. The
 * filter and GetLastSEHReport guard the shared record with one atomic flag, but the filter skips a
 * busy flag while the reader spins on it.
 */
#include <zuncore/utility/exceptions.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zuncore::utility::exceptions {

namespace {

// Exception codes (NTSTATUS values) the filter knows.
enum : unsigned {
    kDatatypeMisalignment = 0x80000002u,
    kAccessViolation = 0xC0000005u,
    kInPageError = 0xC0000006u,
    kIllegalInstruction = 0xC000001Du,
    kArrayBoundsExceeded = 0xC000008Cu,
    kFltDenormalOperand = 0xC000008Du,
    kFltDivideByZero = 0xC000008Eu,
    kFltInexactResult = 0xC000008Fu,
    kFltInvalidOperation = 0xC0000090u,
    kFltOverflow = 0xC0000091u,
    kFltStackCheck = 0xC0000092u,
    kFltUnderflow = 0xC0000093u,
    kIntDivideByZero = 0xC0000094u,
    kIntOverflow = 0xC0000095u,
    kPrivilegedInstruction = 0xC0000096u,
};

// A null result means more than a missing name: the filter derives its verdict from it, so adding
// a code here also makes that fault handled.
const char* FaultName(unsigned code)
{
    switch (code) {
    case kDatatypeMisalignment: return "datatype misalignment";
    case kAccessViolation: return "access violation";
    case kInPageError: return "in-page error";
    case kIllegalInstruction: return "illegal instruction";
    case kArrayBoundsExceeded: return "array bounds exceeded";
    case kFltDenormalOperand:
    case kFltDivideByZero:
    case kFltInexactResult:
    case kFltInvalidOperation:
    case kFltOverflow:
    case kFltStackCheck:
    case kFltUnderflow: return "floating-point fault";
    case kIntDivideByZero: return "integer divide by zero";
    case kIntOverflow: return "integer overflow";
    case kPrivilegedInstruction: return "privileged instruction";
    default: return nullptr;
    }
}

// Guards the two variables below.
std::atomic_flag sReportBusy = ATOMIC_FLAG_INIT;
SEHReport sLastReport;
bool sHaveReport = false;

// Truncates to size - 1 characters and always terminates; null becomes an empty text. size must be
// at least 1, or size - 1 wraps.
void CopyText(char* to, std::size_t size, const char* from)
{
    if (!from)
        from = "";
    std::size_t n = std::strlen(from);
    if (n >= size)
        n = size - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

void WriteErrorLine(const char* text, std::size_t length)
{
#ifdef _WIN32
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
#else
    [[maybe_unused]] const auto n = ::write(2, text, length);
#endif
}

} // namespace

int InternalHiddenFilterWindowsSEHException(unsigned code, const char* file, int line, const char* function,
                                            SEHCallback callback)
{
    const char* name = FaultName(code);
    SEHReport report;
    report.code = code;
    CopyText(report.file, sizeof report.file, file);
    report.line = line;
    CopyText(report.function, sizeof report.function, function);
    report.verdict = name ? kSEHExecuteHandler : kSEHContinueSearch;

    // A second fault while the record is written (another thread) leaves the older report.
    if (!sReportBusy.test_and_set(std::memory_order_acquire)) {
        sLastReport = report;
        sHaveReport = true;
        sReportBusy.clear(std::memory_order_release);
    }
    if (!name)
        return kSEHContinueSearch;

    char text[700];
    const int n = std::snprintf(text, sizeof text, "Structured exception 0x%08X (%s) handled in %s (%s:%d)\n", code,
                                name, report.function, report.file, line);
    // snprintf returns the length it wanted, so a line cut to the buffer gives a larger n; 750,
    // say, writes 699 bytes.
    if (n > 0)
        WriteErrorLine(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1);
    // This thread has released the flag by now, so the callback may call GetLastSEHReport without
    // spinning on itself.
    if (callback)
        callback(report);
    return kSEHExecuteHandler;
}

// Returns false and leaves out untouched until a first report exists; reading does not consume it.
bool GetLastSEHReport(SEHReport& out)
{
    while (sReportBusy.test_and_set(std::memory_order_acquire)) {
    }
    const bool have = sHaveReport;
    if (have)
        out = sLastReport;
    sReportBusy.clear(std::memory_order_release);
    return have;
}

} // namespace zuncore::utility::exceptions
