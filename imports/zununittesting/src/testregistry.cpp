/*
 * Keeps test creators in one map behind one mutex; each access takes the lock, and tests are made
 * after it is released.
 */
#include <zununittesting/testregistry.h>

#include <map>
#include <mutex>

namespace zununittesting {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, TestCreator> creators;
};

// The registry is built on first use, so a static initializer in another source file can register
// a test whatever the initialization order.
Registry& GetRegistry()
{
    static Registry registry;
    return registry;
}

} // namespace

bool TestRegistry::RegisterTest(const std::string& name, TestCreator creator)
{
    if (name.empty() || !creator)
        return false;
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // emplace leaves an existing entry alone and reports false in second, so the first creator
    // stays.
    return registry.creators.emplace(name, creator).second;
}

TestCreator TestRegistry::FindTest(const std::string& name)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.creators.find(name);
    return it == registry.creators.end() ? nullptr : it->second;
}

std::unique_ptr<Test> TestRegistry::CreateTest(const std::string& name)
{
    // The creator runs outside the lock: it may register or look up tests itself.
    const TestCreator creator = FindTest(name);
    return std::unique_ptr<Test>(creator ? creator() : nullptr);
}

std::vector<std::string> TestRegistry::GetTestNames()
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<std::string> names;
    names.reserve(registry.creators.size());
    // The map iterates in key order, so the names come out sorted.
    for (const auto& entry : registry.creators)
        names.push_back(entry.first);
    return names;
}

} // namespace zununittesting
