#pragma once
// Runs a registered test case by case on the calling thread. Each case gets a fresh context whose
// trace is kept with its result; a failure (its message and location, or another exception's
// text) is reported and the next case still runs.
#include <zununittesting/export.h>
#include <zununittesting/test.h>

#include <string>
#include <vector>

namespace zununittesting {

struct TestCaseResult {
    std::string name;
    bool passed = false;
    // The failure's message, or the text of another exception.
    std::string message;
    // Set for a TestFailure.
    bool hasLocation = false;
    TestLocation location;
    // What the case wrote to its context's TraceOut.
    std::string trace;
};

struct TestRunResult {
    // A test was registered under the name and its creator made one.
    bool found = false;
    std::vector<TestCaseResult> cases;
    int passed = 0;
    int failed = 0;
};

// Told about each case as it runs (on the running thread).
class ZUNUNITTESTING_API TestRunListener {
public:
    virtual ~TestRunListener();
    virtual void OnCaseStart(const std::string& name);
    virtual void OnCaseEnd(const TestCaseResult& result);
};

// The names of the cases of the test registered under name, in run order (empty when none).
ZUNUNITTESTING_API std::vector<std::string> ListTestCases(const std::string& name);

// Creates the test registered under name and runs its cases in order; with caseNames only the
// cases of those names (still in run order). The test is destroyed afterwards.
ZUNUNITTESTING_API TestRunResult RunTest(const std::string& name, const std::vector<std::string>& caseNames = {},
                                         TestRunListener* listener = nullptr);

// "message (function, file:line)" for a failure with a location, else the message.
ZUNUNITTESTING_API std::string DescribeFailure(const TestCaseResult& result);

} // namespace zununittesting
