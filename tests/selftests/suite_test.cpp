// The suite as the host's test framework sees it: registered by the first Initialize and kept
// after Shutdown, its five cases in order, and every case safe while the library is not initialized.
#include "selftestsupport.h"

#include "support/libraryfixture.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/errorcodes.h>

#include <zununittesting/testregistry.h>
#include <zununittesting/testsuite.h>

#include <gtest/gtest.h>

#include <memory>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

void ShutDownCompletely()
{
    while (IsInitialized())
        Shutdown();
    zuncore::threads::EventLoop::RunUntilIdle();
    zuncore::config::lazyloader::SetInitializeConfig({});
    TestDeviceClass::ResetConfig();
}

// Needs a process in which nothing initialized the library yet (ctest runs every test in its own).
TEST(SelfTestSuite, TheFirstInitializeRegistersItForTheRestOfTheProcess)
{
    if (!GetDisplayStringFromErrorCode(kNoError).empty() || IsInitialized())
        GTEST_SKIP() << "the library was initialized earlier in this process";
    EXPECT_STREQ(AudioDeviceTests::kSuiteName, "zunaudiodevice");
    EXPECT_EQ(zununittesting::TestRegistry::FindTest(AudioDeviceTests::kSuiteName), nullptr);

    InitializeLibrary();
    EXPECT_EQ(zununittesting::TestRegistry::FindTest(AudioDeviceTests::kSuiteName), &AudioDeviceTests::CreateTest);
    ShutDownCompletely();
    EXPECT_EQ(zununittesting::TestRegistry::FindTest(AudioDeviceTests::kSuiteName), &AudioDeviceTests::CreateTest);
    InitializeLibrary();
    EXPECT_EQ(zununittesting::TestRegistry::GetTestNames(), (std::vector<std::string>{"zunaudiodevice"}));
    ShutDownCompletely();
}

TEST(SelfTestSuite, HoldsTheFiveCasesInOrder)
{
    const std::unique_ptr<zununittesting::Test> test(AudioDeviceTests::CreateTest());
    ASSERT_TRUE(test);
    EXPECT_EQ(test->GetName(), "zunaudiodevice");
    auto* suite = dynamic_cast<zununittesting::TestSuite*>(test.get());
    ASSERT_NE(suite, nullptr);
    ASSERT_EQ(suite->GetTestCount(), kSelfTestCases.size());
    for (std::size_t i = 0; i < kSelfTestCases.size(); ++i)
        EXPECT_EQ(suite->GetTest(i)->GetName(), kSelfTestCases[i]);
    // Each case runs its member function on a fresh fixture.
    using Case = zununittesting::TestCase<AudioDeviceTests>;
    const auto function = [&](std::size_t i) { return dynamic_cast<Case&>(*suite->GetTest(i)).GetBase().GetFunction(); };
    EXPECT_EQ(function(0), &AudioDeviceTests::GetDeviceListTest);
    EXPECT_EQ(function(1), &AudioDeviceTests::SelectDevicesTest);
    EXPECT_EQ(function(2), &AudioDeviceTests::PopulateDeviceProperties);
    EXPECT_EQ(function(3), &AudioDeviceTests::TestPrimerTest);
    EXPECT_EQ(function(4), &AudioDeviceTests::TestSerializationTest);
}

// After Shutdown the suite is still registered: no case may crash. Cases 1 and 2 find no class and
// write nothing, 3 and 4 say why they stop, 5 fails and says why.
TEST(SelfTestSuite, EveryCaseIsSafeWhileTheLibraryIsNotInitialized)
{
    InitializeLibrary();
    ShutDownCompletely();
    ASSERT_FALSE(IsInitialized());

    const zununittesting::TestRunResult run = zununittesting::RunTest(AudioDeviceTests::kSuiteName);
    ASSERT_TRUE(run.found);
    ASSERT_EQ(run.cases.size(), 5u);
    EXPECT_EQ(run.passed, 4);
    EXPECT_EQ(run.failed, 1);
    const std::string expectedTraces[] = {"", "", kNoDeviceTrace, kNoDeviceTrace, ""};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(run.cases[i].name);
        EXPECT_EQ(run.cases[i].name, kSelfTestCases[i]);
        EXPECT_TRUE(run.cases[i].passed) << run.cases[i].message;
        EXPECT_EQ(run.cases[i].trace, expectedTraces[i]);
    }
    ExpectSerializationFailure(run.cases[4],
                               "The library is not initialized: there is no user data to write and read back.",
                               "no user data");
}

// As on a machine without sound hardware: only the stacked and null classes, no default class.
// Nothing is selected, and the primer runs on the manager's null device, which is never started
// and so never calls it; it leaves nothing behind.
TEST(SelfTestSuite, WithoutADefaultClassThePrimerStaysOnTheUnstartedNullDevice)
{
    InitializeLibrary(16, 8192, {{"test-Enabled", false}});
    std::vector<unsigned> classes;
    GetDeviceClassList(classes);
    EXPECT_EQ(classes, (std::vector<unsigned>{kStackedClassID, kNullClassID}));
    const AudioDevicePtr before = GetManager()->GetCurrentAudioDevice();
    ASSERT_TRUE(IsNullAudioDevice(false));

    const zununittesting::TestRunResult run = zununittesting::RunTest(AudioDeviceTests::kSuiteName);
    zuncore::threads::EventLoop::RunUntilIdle();
    EXPECT_EQ(run.passed, 5);
    ASSERT_EQ(run.cases.size(), 5u);
    EXPECT_EQ(run.cases[1].trace, "");  // no device to select
    EXPECT_EQ(run.cases[3].trace, "Primer test done\r\n");
    EXPECT_NE(run.cases[2].trace.find("DeviceClass:null\r\n"), std::string::npos);

    const AudioDevicePtr after = GetManager()->GetCurrentAudioDevice();
    EXPECT_EQ(after, before);
    EXPECT_FALSE(after->IsRunning(false));
    EXPECT_TRUE(after->GetIOCallback().empty());
    EXPECT_EQ(after->GetNumberOfStreams(), 0u);
    EXPECT_EQ(LoadDefaultDevice(), kNoDeviceAvailable);
    ShutDownCompletely();
}

} // namespace
