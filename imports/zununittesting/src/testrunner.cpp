/*
 * Creates a test from the registry, asks it for its cases and runs them one after another, turning
 * exceptions into results. The test owns its cases, so it is kept until the last one has run.
 */
#include <zununittesting/testregistry.h>
#include <zununittesting/testrunner.h>

#include <algorithm>
#include <exception>
#include <sstream>

namespace zununittesting {

TestRunListener::~TestRunListener() = default;
void TestRunListener::OnCaseStart(const std::string&) {}
void TestRunListener::OnCaseEnd(const TestCaseResult&) {}

namespace {

// Lets no exception from the test's Run out, so one failing case cannot stop those after it.
TestCaseResult RunCase(Test& test)
{
    TestCaseResult result;
    result.name = test.GetName();
    std::ostringstream trace;
    {
        const TestContext context(trace, result.name);
        try {
            test.Run(context);
            // Reached only when Run returns normally; after a throw, passed keeps its initial
            // false.
            result.passed = true;
        } catch (const TestFailure& failure) {
            // TestFailure derives from std::exception, so its handler must come first or the
            // location would be lost.
            result.message = failure.GetMessage();
            result.hasLocation = true;
            result.location = failure.GetLocation();
        } catch (const std::exception& error) {
            result.message = error.what();
        } catch (...) {
            result.message = "an exception of unknown type";
        }
    }
    result.trace = trace.str();
    return result;
}

} // namespace

std::vector<std::string> ListTestCases(const std::string& name)
{
    std::vector<std::string> names;
    const std::unique_ptr<Test> test = TestRegistry::CreateTest(name);
    if (test)
        for (Test* testCase : test->GetCases())
            names.push_back(testCase->GetName());
    return names;
}

TestRunResult RunTest(const std::string& name, const std::vector<std::string>& caseNames, TestRunListener* listener)
{
    TestRunResult run;
    const std::unique_ptr<Test> test = TestRegistry::CreateTest(name);
    if (!test)
        return run;
    run.found = true;
    for (Test* testCase : test->GetCases()) {
        // The filter only skips: a name listed twice runs its case once, an unknown name is
        // ignored, and cases sharing a listed name all run.
        if (!caseNames.empty() &&
            std::find(caseNames.begin(), caseNames.end(), testCase->GetName()) == caseNames.end())
            continue;
        if (listener)
            listener->OnCaseStart(testCase->GetName());
        TestCaseResult result = RunCase(*testCase);
        (result.passed ? run.passed : run.failed) += 1;
        if (listener)
            listener->OnCaseEnd(result);
        // The result is moved away here, so the listener has to be told before.
        run.cases.push_back(std::move(result));
    }
    return run;
}

std::string DescribeFailure(const TestCaseResult& result)
{
    if (!result.hasLocation)
        return result.message;
    return result.message + " (" + result.location.function + ", " + result.location.file + ":" +
           std::to_string(result.location.line) + ")";
}

} // namespace zununittesting
