#pragma once
// What the self-test tests share: running one case of the library's suite through the test
// framework's runner, and the line the cases write without a library.
#include <zunaudiodevice/audiodevicetests.h>

#include <zununittesting/testrunner.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace zadtest {

inline const std::vector<std::string> kSelfTestCases = {"GetDeviceList", "SelectDevices", "PopulateDeviceProperties",
                                                        "TestPrimer", "TestSerialization"};

inline const std::string kNoDeviceTrace = "No current device: the library is not initialized.\r\n";

// Runs one case of the registered suite; a failed look-up fails the calling test.
inline zununittesting::TestCaseResult RunSelfTestCase(const std::string& name)
{
    const zununittesting::TestRunResult run = zununittesting::RunTest(zunaudiodevice::AudioDeviceTests::kSuiteName, {name});
    EXPECT_TRUE(run.found) << "the suite is not registered";
    if (run.cases.size() != 1) {
        ADD_FAILURE() << "no case " << name;
        return {};
    }
    return run.cases.front();
}

// Line `line` (from 1) of a source file of the tree, empty when there is none.
inline std::string SourceLine(const std::string& relativePath, int line)
{
    std::ifstream in(std::string(ZAD_SOURCE_DIR) + "/" + relativePath + ".cpp");
    std::string text;
    for (int n = 1; n <= line && std::getline(in, text); ++n)
        if (n == line)
            return text;
    return {};
}

// "TestSerialization" failed with message at one of its checks: the location names the function
// and the file, and its line is the one with __LINE__ right after the line that holds
// messageLine. Nothing was traced.
inline void ExpectSerializationFailure(const zununittesting::TestCaseResult& result, const std::string& message,
                                       const std::string& messageLine)
{
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(result.message, message);
    ASSERT_TRUE(result.hasLocation);
    EXPECT_EQ(result.location.function, "zunaudiodevice::AudioDeviceTests::TestSerialization360");
    EXPECT_EQ(result.location.file, "unittests/audiodevicetests");
    EXPECT_NE(SourceLine(result.location.file, result.location.line).find("__LINE__"), std::string::npos);
    EXPECT_NE(SourceLine(result.location.file, result.location.line - 1).find(messageLine), std::string::npos);
    EXPECT_EQ(result.trace, "");
}

} // namespace zadtest
