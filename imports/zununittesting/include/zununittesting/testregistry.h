#pragma once
// The process-wide registry of tests: a library registers a creator under a name (usually its
// suite's), a host looks it up, lists the names and creates the test when it runs it.
#include <zununittesting/export.h>
#include <zununittesting/test.h>

#include <memory>
#include <string>
#include <vector>

namespace zununittesting {

// Makes a new test; the caller owns it.
using TestCreator = Test* (*)();

class ZUNUNITTESTING_API TestRegistry {
public:
    // Registers creator under name. False, and nothing changes, for an empty name, a null
    // creator or a name already registered (the first registration stays). Any thread.
    static bool RegisterTest(const std::string& name, TestCreator creator);
    // The creator registered under name, or null.
    static TestCreator FindTest(const std::string& name);
    // A new test from the creator registered under name, or null (no such name, or the creator
    // made none).
    static std::unique_ptr<Test> CreateTest(const std::string& name);
    // Every registered name, in byte order.
    static std::vector<std::string> GetTestNames();
};

} // namespace zununittesting
