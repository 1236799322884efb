// The unit-test stand-in: the registry, suites and cases, and the runner that reports each case's
// failure and goes on.
#include <zununittesting/test.h>
#include <zununittesting/testregistry.h>
#include <zununittesting/testrunner.h>
#include <zununittesting/testsuite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zununittesting;

namespace {

// A fixture that shows whether each case got a fresh object and a fresh context.
struct Probe {
    // Static because each case runs on its own Probe: the totals have to outlive the objects.
    static inline int constructed = 0;
    static inline std::vector<std::string> ran;
    // Belongs to one object, so Passes traces 1 on a fresh fixture and would trace 2 on a reused
    // one.
    int calls = 0;

    Probe() { ++constructed; }

    void Passes(const TestContext& context)
    {
        ran.push_back("Passes");
        context.TraceOut() << "calls " << ++calls << " in " << context.GetTestName() << "\n";
    }
    void FailsAtALocation(const TestContext& context)
    {
        ran.push_back("FailsAtALocation");
        context.TraceOut() << "before the failure\n";
        // Throws, so the next trace line is not reached; the tests check that the trace ends
        // before it.
        ThrowTestFailure("false : the values differ", {"Probe::FailsAtALocation", "probe/file", 42});
        context.TraceOut() << "never written\n";
    }
    void ThrowsAStandardException(const TestContext&)
    {
        ran.push_back("ThrowsAStandardException");
        throw std::runtime_error("the device is gone");
    }
    void ThrowsSomethingElse(const TestContext&)
    {
        ran.push_back("ThrowsSomethingElse");
        // An int carries no what() text, so the runner has to report a fixed message for it.
        throw 7;
    }
};

// Builds a tree of three cases followed by a nested suite with two more, five cases in all. The
// caller owns the returned suite.
Test* MakeProbeSuite()
{
    using Case = TestCase<Probe>;
    using Base = TestCaseBase<Probe>;
    auto* suite = new TestSuite("probe");
    suite->AddTest(new Case("First", Base(&Probe::Passes)));
    suite->AddTest(new Case("Failure", Base(&Probe::FailsAtALocation)));
    suite->AddTest(new Case("Standard", Base(&Probe::ThrowsAStandardException)));
    auto* inner = new TestSuite("inner");
    inner->AddTest(new Case("Other", Base(&Probe::ThrowsSomethingElse)));
    inner->AddTest(new Case("Last", Base(&Probe::Passes)));
    suite->AddTest(inner);
    // Leaves the suite with four direct entries, as the count in the last test confirms.
    suite->AddTest(nullptr);  // ignored
    return suite;
}

// A valid creator that yields no test: the name is registered, yet there is nothing to run.
Test* MakeNothing() { return nullptr; }
// The root is a single case here, so listing and running must also work without a suite around it.
Test* MakeSingleCase() { return new TestCase<Probe>("Alone", TestCaseBase<Probe>(&Probe::Passes)); }

// Registered once per process (the registry keeps the first registration of a name).
void RegisterProbes()
{
    // SetUp calls this before each test. Repeated registrations are refused and change nothing, so
    // the results are ignored.
    TestRegistry::RegisterTest("probe", &MakeProbeSuite);
    TestRegistry::RegisterTest("nothing", &MakeNothing);
    TestRegistry::RegisterTest("single", &MakeSingleCase);
}

// Puts starts and ends into one list, so their interleaving can be checked as well as their
// number.
class Recorder : public TestRunListener {
public:
    void OnCaseStart(const std::string& name) override { events.push_back("start " + name); }
    void OnCaseEnd(const TestCaseResult& result) override
    {
        events.push_back("end " + result.name + (result.passed ? " passed" : " failed"));
    }
    std::vector<std::string> events;
};

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterProbes();
        // Registering creates no Probe, and resetting here makes the counts cover just the current
        // test.
        Probe::constructed = 0;
        Probe::ran.clear();
    }
};

TEST_F(RunnerTest, RegistryKeepsTheFirstCreatorOfAName)
{
    EXPECT_EQ(TestRegistry::FindTest("probe"), &MakeProbeSuite);
    // A refused registration returns false and leaves the earlier creator in place.
    EXPECT_FALSE(TestRegistry::RegisterTest("probe", &MakeSingleCase));
    EXPECT_EQ(TestRegistry::FindTest("probe"), &MakeProbeSuite);
    EXPECT_FALSE(TestRegistry::RegisterTest("", &MakeSingleCase));
    EXPECT_FALSE(TestRegistry::RegisterTest("no creator", nullptr));
    EXPECT_EQ(TestRegistry::FindTest("no creator"), nullptr);
    EXPECT_EQ(TestRegistry::FindTest("unknown"), nullptr);
    EXPECT_EQ(TestRegistry::CreateTest("unknown"), nullptr);
    // The creator exists but returns null, so CreateTest answers as it does for an unknown name.
    EXPECT_EQ(TestRegistry::CreateTest("nothing"), nullptr);

    const std::vector<std::string> names = TestRegistry::GetTestNames();
    // Looks for each name instead of comparing the whole list, so further registrations in the
    // process would not break the test. The names come back sorted, not in the order of
    // registration.
    for (const char* name : {"nothing", "probe", "single"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(RunnerTest, EveryCaseRunsInOrderOnAFreshFixtureAndFailuresAreReported)
{
    Recorder listener;
    // An empty list of names selects every case.
    const TestRunResult run = RunTest("probe", {}, &listener);
    ASSERT_TRUE(run.found);
    // First and Last both run Passes; the three cases between them throw.
    EXPECT_EQ(run.passed, 2);
    EXPECT_EQ(run.failed, 3);
    // A failure does not stop the run; nested suites run in place.
    EXPECT_EQ(Probe::ran, (std::vector<std::string>{"Passes", "FailsAtALocation", "ThrowsAStandardException",
                                                     "ThrowsSomethingElse", "Passes"}));
    // One fixture for each case that ran. Building the suite adds none, or the number would be
    // higher.
    EXPECT_EQ(Probe::constructed, 5);
    EXPECT_EQ(listener.events,
              (std::vector<std::string>{"start First", "end First passed", "start Failure", "end Failure failed",
                                        "start Standard", "end Standard failed", "start Other", "end Other failed",
                                        "start Last", "end Last passed"}));
    // Stops the test here on a wrong size, since the checks below index up to cases[4].
    ASSERT_EQ(run.cases.size(), 5u);

    const TestCaseResult& first = run.cases[0];
    EXPECT_TRUE(first.passed);
    EXPECT_EQ(first.trace, "calls 1 in First\n");
    EXPECT_TRUE(first.message.empty());

    // The failure's message and location, and what the case traced before it.
    const TestCaseResult& failure = run.cases[1];
    EXPECT_FALSE(failure.passed);
    EXPECT_EQ(failure.message, "false : the values differ");
    ASSERT_TRUE(failure.hasLocation);
    EXPECT_EQ(failure.location.function, "Probe::FailsAtALocation");
    EXPECT_EQ(failure.location.file, "probe/file");
    EXPECT_EQ(failure.location.line, 42);
    EXPECT_EQ(failure.trace, "before the failure\n");
    // With a location, the text is the message followed by function, file and line in brackets;
    // without one, as for cases[2], it is the message alone.
    EXPECT_EQ(DescribeFailure(failure), "false : the values differ (Probe::FailsAtALocation, probe/file:42)");

    // Other exceptions: their text, without a location.
    EXPECT_EQ(run.cases[2].message, "the device is gone");
    EXPECT_FALSE(run.cases[2].hasLocation);
    EXPECT_EQ(DescribeFailure(run.cases[2]), "the device is gone");
    EXPECT_EQ(run.cases[3].message, "an exception of unknown type");

    // A fresh fixture and a fresh context: the count and the trace start again.
    EXPECT_EQ(run.cases[4].trace, "calls 1 in Last\n");
}

TEST_F(RunnerTest, CasesAreListedAndPickedByName)
{
    // Nested cases are listed flat in run order; the suite names "probe" and "inner" do not
    // appear.
    EXPECT_EQ(ListTestCases("probe"), (std::vector<std::string>{"First", "Failure", "Standard", "Other", "Last"}));
    EXPECT_EQ(ListTestCases("single"), (std::vector<std::string>{"Alone"}));
    EXPECT_TRUE(ListTestCases("unknown").empty());

    // "absent" matches no case and is passed over without an error, so three names give two
    // results.
    const TestRunResult picked = RunTest("probe", {"Last", "Standard", "absent"});
    ASSERT_EQ(picked.cases.size(), 2u);
    EXPECT_EQ(picked.cases[0].name, "Standard");  // run order, not the order asked in
    EXPECT_EQ(picked.cases[1].name, "Last");
    // Last passes and Standard throws.
    EXPECT_EQ(picked.passed, 1);
    EXPECT_EQ(picked.failed, 1);

    const TestRunResult single = RunTest("single");
    ASSERT_TRUE(single.found);
    ASSERT_EQ(single.cases.size(), 1u);
    EXPECT_TRUE(single.cases[0].passed);

    // A name without a creator and a creator without a test look the same to the caller: not
    // found, with no cases.
    for (const char* name : {"unknown", "nothing"}) {
        const TestRunResult none = RunTest(name);
        EXPECT_FALSE(none.found) << name;
        EXPECT_TRUE(none.cases.empty()) << name;
    }
}

// Runs the suite directly, without RunTest. Nothing catches a case's exception on the way, so the
// first failure ends the whole run.
TEST(TestSuite, RunGoesThroughItsTestsUntilTheFirstFailure)
{
    // This test does not use the RunnerTest fixture, so it has to clear the shared list itself.
    Probe::ran.clear();
    // Inside a test body the plain name Test means gtest's base class, so the namespace must be
    // written out.
    const std::unique_ptr<zununittesting::Test> suite(MakeProbeSuite());
    std::ostringstream trace;
    // All cases share this one context, so their output collects in a single stream and Passes
    // reports the name "whole" instead of its case name.
    const TestContext context(trace, "whole");
    EXPECT_THROW(suite->Run(context), TestFailure);
    EXPECT_EQ(Probe::ran, (std::vector<std::string>{"Passes", "FailsAtALocation"}));
    EXPECT_EQ(trace.str(), "calls 1 in whole\nbefore the failure\n");
    auto* asSuite = dynamic_cast<TestSuite*>(suite.get());
    ASSERT_NE(asSuite, nullptr);
    // The inner suite counts as one entry and the null one was not added, which gives four. Index
    // 4 is one past the end and yields null.
    EXPECT_EQ(asSuite->GetTestCount(), 4u);
    EXPECT_EQ(asSuite->GetTest(4), nullptr);
}

} // namespace
