/*
 * Reads boolean switches from the debug database and keeps the last answer in a static flag object
 * per switch. ReadDebugFlag compares the database's change count with the one stored in the flag
 * and looks the text up again only when they differ. Two further values are not looked up here:
 * they are handed in through StoreDeviceConstructionFlags and read back from plain atomics.
 */
#include "library/debugflags.h"

#include <zuncore/debug/debugdatabase.h>

#include <cstring>

namespace zunaudiodevice {

bool GetDebugDatabaseBool(zuncore::debug::DebugDatabase& database, const char* name, const bool& defaultValue)
{
    // The default goes in as the same text form that the test below reads. Other spellings such as
    // "True" or "1" count as false, even where the default is true.
    const auto text = database.GetEntry(name, defaultValue ? "true" : "false");
    return text.size() == 4 && std::memcmp(text.data(), "true", 4) == 0;
}

bool ReadDebugFlag(DebugDatabaseFlag& flag)
{
    auto& database = zuncore::debug::DebugDatabase::Instance();
    // Taken before the entry is read: a change that lands in between leaves an older count in the
    // flag, so the next call reads again.
    const std::int32_t changeCount = database.GetChangeCount();
    if (changeCount == flag.generation.load(std::memory_order_acquire))
        return flag.cachedValue.load(std::memory_order_acquire) != 0;
    const bool value = GetDebugDatabaseBool(database, flag.name, flag.defaultValue);
    std::uint64_t expected = flag.cachedValue.load(std::memory_order_relaxed);
    // A failed exchange reloads expected, so the loop ends once this thread's value is in place.
    while (!flag.cachedValue.compare_exchange_weak(expected, value ? 1 : 0, std::memory_order_acq_rel)) {
    }
    // Stored after the value; the acquire load above pairs with it, so the count is not seen ahead
    // of the value it stands for.
    flag.generation.store(changeCount, std::memory_order_release);
    return value;
}

DebugDatabaseFlag& DebugFlagAlwaysRunning()
{
    static DebugDatabaseFlag flag("zunaudiodevice.AlwaysRunning", true);
    return flag;
}

DebugDatabaseFlag& DebugFlagEnableTestTone()
{
    static DebugDatabaseFlag flag("zunaudiodevice.EnableTestTone", false);
    return flag;
}

DebugDatabaseFlag& DebugFlagEnableLoopback()
{
    static DebugDatabaseFlag flag("zunaudiodevice.EnableLoopback", false);
    return flag;
}

DebugDatabaseFlag& DebugFlagForceNoDevices()
{
    static DebugDatabaseFlag flag("AudioForceNoDevices", false);
    return flag;
}

DebugDatabaseFlag& DebugFlagIgnoreSetIOSettings()
{
    static DebugDatabaseFlag flag("AudioIgnoreSetIOSettings", false);
    return flag;
}

DebugDatabaseFlag& DebugFlagAsioEnabled()
{
    static DebugDatabaseFlag flag("AudioAsioEnabled", true);
    return flag;
}

namespace {
std::atomic<bool> sRealtimeDebugAccess{false};
std::atomic<bool> sTestToneAtConstruction{false};
} // namespace

bool IsRealtimeDebugAccessAllowed() { return sRealtimeDebugAccess.load(std::memory_order_relaxed); }
bool IsTestToneEnabledAtConstruction() { return sTestToneAtConstruction.load(std::memory_order_relaxed); }

void StoreDeviceConstructionFlags(bool realtimeAccess, bool testTone)
{
    sRealtimeDebugAccess.store(realtimeAccess, std::memory_order_relaxed);
    sTestToneAtConstruction.store(testTone, std::memory_order_relaxed);
}

} // namespace zunaudiodevice
