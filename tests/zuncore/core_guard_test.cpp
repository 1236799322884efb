/*
 * The exception filter is tested first on its own with made-up codes, then through the guard that
 * runs a body under it; real faults are raised on Windows only. A fault shows up in the verdict,
 * in the callback and in the stored last report, and the tests check that these agree. A handled
 * fault makes RunGuarded return false, while a C++ exception leaves it as an exception. The
 * callback records into file-level variables, so a test that counts calls has to zero the counter
 * first.
 */
#include <zuncore/utility/exceptions.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using namespace zuncore::utility::exceptions;

int sCallbackCalls = 0;
// No test resets the code, so it means something only after the counter has shown a call.
unsigned sCallbackCode = 0;
void CountingCallback(const SEHReport& report)
{
    ++sCallbackCalls;
    sCallbackCode = report.code;
}

// The filter is called here as a plain function with a code, so no fault has to happen and the
// test runs on every platform.
TEST(SEHFilter, HandlesFaultsAndPassesOnTheRest)
{
    struct Case {
        unsigned code;
        int verdict;
    };
    // The verdict depends on the code alone. Breakpoints and single steps must stay visible to a
    // debugger, and C++ exceptions must reach their own catch blocks, so these are passed on.
    const Case cases[] = {
        {0xC0000005u, kSEHExecuteHandler}, // access violation
        {0xC0000006u, kSEHExecuteHandler}, // in-page error
        {0xC000001Du, kSEHExecuteHandler}, // illegal instruction
        {0xC0000096u, kSEHExecuteHandler}, // privileged instruction
        {0xC0000094u, kSEHExecuteHandler}, // integer divide by zero
        {0xC0000095u, kSEHExecuteHandler}, // integer overflow
        {0xC000008Eu, kSEHExecuteHandler}, // float divide by zero
        {0xC000008Cu, kSEHExecuteHandler}, // array bounds
        {0x80000002u, kSEHExecuteHandler}, // misalignment
        {0x80000003u, kSEHContinueSearch}, // breakpoint
        {0x80000004u, kSEHContinueSearch}, // single step
        {0xC00000FDu, kSEHContinueSearch}, // stack overflow
        {0xC0000374u, kSEHContinueSearch}, // heap corruption
        {0x20474343u, kSEHContinueSearch}, // a GCC C++ exception
        {0xE06D7363u, kSEHContinueSearch}, // an MSVC C++ exception
        {0x40010006u, kSEHContinueSearch}, // debug output
        {0u, kSEHContinueSearch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        sCallbackCalls = 0;
        EXPECT_EQ(InternalHiddenFilterWindowsSEHException(c.code, "src/audiodevicemgr", 77,
                                                          "zunaudiodevice::LoadDefaultDevice", CountingCallback),
                  c.verdict);
        // The callback runs once for a handled code and not at all for one passed on, yet the
        // report is stored in both cases. For 0x80000003 the count stays 0 and the report still
        // holds that code.
        EXPECT_EQ(sCallbackCalls, c.verdict == kSEHExecuteHandler ? 1 : 0);
        SEHReport report;
        ASSERT_TRUE(GetLastSEHReport(report));
        EXPECT_EQ(report.code, c.code);
        EXPECT_EQ(report.verdict, c.verdict);
        EXPECT_STREQ(report.file, "src/audiodevicemgr");
        EXPECT_EQ(report.line, 77);
        EXPECT_STREQ(report.function, "zunaudiodevice::LoadDefaultDevice");
    }
    // No callback and no names are fine; long names are cut, not overrun.
    const std::string longName(1000, 'f');
    EXPECT_EQ(InternalHiddenFilterWindowsSEHException(0xC0000005u, nullptr, 0, longName.c_str(), nullptr),
              kSEHExecuteHandler);
    SEHReport report;
    ASSERT_TRUE(GetLastSEHReport(report));
    EXPECT_STREQ(report.file, "");
    // An array of N chars keeps N - 1 characters and the terminator. The 1000 characters must stay
    // longer than the array, or nothing would be cut and the check would lose its point.
    EXPECT_EQ(std::string(report.function), longName.substr(0, sizeof report.function - 1));
}

TEST(SEHGuard, NormalBodyRunsAndReturnsTrue)
{
    int ran = 0;
    EXPECT_TRUE(RunGuarded("src/audiodevicemgr", 1, "test::Normal", [&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    // Calling an empty boost::function throws boost::bad_function_call, so the true result shows
    // that the guard does not call an empty body.
    EXPECT_TRUE(RunGuarded("src/audiodevicemgr", 1, "test::Empty", boost::function<void()>()));
}

TEST(SEHGuard, CppExceptionsPassThrough)
{
    EXPECT_THROW(RunGuarded("f", 2, "test::Throws", [] { throw std::runtime_error("x"); }), std::runtime_error);
    // The guard frame is gone: a later guarded call works normally.
    int ran = 0;
    EXPECT_TRUE(RunGuarded("f", 3, "test::After", [&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    // An exception thrown and caught inside the body never reaches the filter.
    EXPECT_TRUE(RunGuarded("f", 4, "test::Inner", [] {
        try {
            throw std::logic_error("inner");
        } catch (const std::logic_error&) {
        }
    }));
}

#ifdef _WIN32
void WriteThroughNull()
{
    // The pointer itself is volatile, so the compiler cannot assume that it is null and drop or
    // replace the store.
    volatile int* volatile pointer = nullptr;
    *pointer = 42;
}

TEST(SEHGuard, AccessViolationIsCaughtAndReported)
{
    sCallbackCalls = 0;
    volatile int before = 0, after = 0; // volatile: the fault must not be reordered around them
    const bool normal = RunGuarded("src/audiodevicemgr", 120, "zunaudiodevice::SelectDevice", [&] {
        before = before + 1;
        WriteThroughNull();
        after = after + 1;
    }, CountingCallback);
    EXPECT_FALSE(normal);
    EXPECT_EQ(before, 1);
    // The body is abandoned at the fault and not resumed, so the line after the bad write never
    // runs.
    EXPECT_EQ(after, 0);
    EXPECT_EQ(sCallbackCalls, 1);
    EXPECT_EQ(sCallbackCode, 0xC0000005u);
    SEHReport report;
    ASSERT_TRUE(GetLastSEHReport(report));
    EXPECT_EQ(report.code, 0xC0000005u);
    EXPECT_EQ(report.verdict, kSEHExecuteHandler);
    EXPECT_STREQ(report.file, "src/audiodevicemgr");
    EXPECT_EQ(report.line, 120);
    EXPECT_STREQ(report.function, "zunaudiodevice::SelectDevice");

    // The thread goes on normally, also with another guard and another fault.
    int ran = 0;
    EXPECT_TRUE(RunGuarded("f", 1, "test::Next", [&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(RunGuarded("f", 2, "test::Again", [] { WriteThroughNull(); }));
}

// The search for a handler goes from the inside out. The inner guard takes the fault and returns
// false, the outer body carries on with its next statement, and the outer guard sees an ordinary
// end. The last report therefore still names the inner function.
TEST(SEHGuard, InnermostGuardHandlesTheFault)
{
    bool innerResult = true;
    int afterInner = 0;
    const bool outer = RunGuarded("f", 1, "test::Outer", [&] {
        innerResult = RunGuarded("f", 2, "test::Inner", [] { WriteThroughNull(); });
        ++afterInner;
    });
    EXPECT_TRUE(outer);
    EXPECT_FALSE(innerResult);
    EXPECT_EQ(afterInner, 1);
    SEHReport report;
    ASSERT_TRUE(GetLastSEHReport(report));
    EXPECT_STREQ(report.function, "test::Inner");
}

TEST(SEHGuard, DivisionByZeroIsCaught)
{
    // A volatile divisor keeps the compiler from evaluating 10 / 0 itself, so the division really
    // happens at run time.
    volatile int zero = 0;
    volatile int result = 0;
    EXPECT_FALSE(RunGuarded("f", 1, "test::Divide", [&] { result = 10 / zero; }));
    SEHReport report;
    ASSERT_TRUE(GetLastSEHReport(report));
    EXPECT_EQ(report.code, 0xC0000094u);
}
#endif

} // namespace
