#pragma once
// A test: a named piece of work that writes what it sees to its context's trace and fails by
// throwing (ThrowTestFailure for a checked condition; any other exception counts as a failure too).
#include <zununittesting/export.h>

#include <exception>
#include <ostream>
#include <string>
#include <vector>

namespace zununittesting {

// Where a failure was detected.
struct TestLocation {
    std::string function;
    std::string file;
    int line = 0;
};

// What ThrowTestFailure throws; what() is the message.
class ZUNUNITTESTING_API TestFailure : public std::exception {
public:
    TestFailure(std::string message, TestLocation location);
    ~TestFailure() override;

    const char* what() const noexcept override;
    const std::string& GetMessage() const noexcept { return mMessage; }
    const TestLocation& GetLocation() const noexcept { return mLocation; }

private:
    std::string mMessage;
    TestLocation mLocation;
};

// Fails the running test: throws TestFailure(message, location).
[[noreturn]] ZUNUNITTESTING_API void ThrowTestFailure(const std::string& message, const TestLocation& location);

// What a running test gets: its name and the narrow (UTF-8) stream its trace goes to.
class ZUNUNITTESTING_API TestContext {
public:
    TestContext(std::ostream& traceOut, std::string testName);
    TestContext(const TestContext&) = delete;
    TestContext& operator=(const TestContext&) = delete;

    std::ostream& TraceOut() const { return mTraceOut; }
    const std::string& GetTestName() const { return mTestName; }

private:
    std::ostream& mTraceOut;
    std::string mTestName;
};

class ZUNUNITTESTING_API Test {
public:
    explicit Test(std::string name);
    virtual ~Test();
    Test(const Test&) = delete;
    Test& operator=(const Test&) = delete;

    const std::string& GetName() const { return mName; }

    // Runs the test on the calling thread. A suite runs its tests in order; the first failure
    // ends it (runners run the cases one by one instead, see GetCases).
    virtual void Run(const TestContext& context) = 0;
    // The cases a runner runs one by one, in order: a suite's tests (nested suites flattened),
    // a single test itself. Owned by this test.
    virtual std::vector<Test*> GetCases();

private:
    std::string mName;
};

} // namespace zununittesting
