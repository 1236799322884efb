/*
 * Implements the failure exception, the test context and the suite, which treats nested suites
 * like single tests.
 */
#include <zununittesting/test.h>
#include <zununittesting/testsuite.h>

#include <utility>

namespace zununittesting {

TestFailure::TestFailure(std::string message, TestLocation location)
    : mMessage(std::move(message)), mLocation(std::move(location))
{
}

TestFailure::~TestFailure() = default;

const char* TestFailure::what() const noexcept { return mMessage.c_str(); }

void ThrowTestFailure(const std::string& message, const TestLocation& location) { throw TestFailure(message, location); }

// Keeps a reference to the stream, which must outlive the context.
TestContext::TestContext(std::ostream& traceOut, std::string testName)
    : mTraceOut(traceOut), mTestName(std::move(testName))
{
}

Test::Test(std::string name) : mName(std::move(name)) {}
Test::~Test() = default;

// A single test is its own only case, which ends the recursion of TestSuite::GetCases.
std::vector<Test*> Test::GetCases() { return {this}; }

TestSuite::TestSuite(std::string name) : Test(std::move(name)) {}
TestSuite::~TestSuite() = default;

void TestSuite::AddTest(Test* test)
{
    if (test)
        mTests.emplace_back(test);
}

void TestSuite::Run(const TestContext& context)
{
    for (const auto& test : mTests)
        test->Run(context);
}

std::vector<Test*> TestSuite::GetCases()
{
    // A suite holding A and a suite of B and C gives A, B, C; the suites themselves are not
    // listed.
    std::vector<Test*> cases;
    for (const auto& test : mTests) {
        const std::vector<Test*> inner = test->GetCases();
        cases.insert(cases.end(), inner.begin(), inner.end());
    }
    return cases;
}

} // namespace zununittesting
