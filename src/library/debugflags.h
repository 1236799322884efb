#pragma once
// Debug flags read from the core library's debug database. A cached flag is read again only when
// the database's change count moves, so audio threads can ask cheaply.
#include <zunaudiodevice/export.h>

#include <atomic>
#include <cstdint>

namespace zuncore::debug {
class DebugDatabase;
}

namespace zunaudiodevice {

struct DebugDatabaseFlag {
    const char* name;
    std::atomic<std::int32_t> generation;
    bool defaultValue;
    std::atomic<std::uint64_t> cachedValue;

    constexpr DebugDatabaseFlag(const char* flagName, bool flagDefault) noexcept
        : name(flagName), generation(-1), defaultValue(flagDefault), cachedValue(flagDefault ? 1 : 0)
    {
    }
};

// True only when the stored text is exactly "true".
ZUNAUDIODEVICE_API bool GetDebugDatabaseBool(zuncore::debug::DebugDatabase& database, const char* name,
                                             const bool& defaultValue);
ZUNAUDIODEVICE_API bool ReadDebugFlag(DebugDatabaseFlag& flag);

// The cached flags of the library.
ZUNAUDIODEVICE_API DebugDatabaseFlag& DebugFlagAlwaysRunning();        // "zunaudiodevice.AlwaysRunning", true
ZUNAUDIODEVICE_API DebugDatabaseFlag& DebugFlagEnableTestTone();       // "zunaudiodevice.EnableTestTone", false
ZUNAUDIODEVICE_API DebugDatabaseFlag& DebugFlagEnableLoopback();       // "zunaudiodevice.EnableLoopback", false
ZUNAUDIODEVICE_API DebugDatabaseFlag& DebugFlagForceNoDevices();       // "AudioForceNoDevices", false
ZUNAUDIODEVICE_API DebugDatabaseFlag& DebugFlagIgnoreSetIOSettings();  // "AudioIgnoreSetIOSettings", false
ZUNAUDIODEVICE_API DebugDatabaseFlag& DebugFlagAsioEnabled();          // "AudioAsioEnabled", true

inline constexpr const char* kDebugRealtimeBlockingAccess = "zunaudiodevice.EnableRealtimeBlockingAccessFromIOThread";
inline constexpr const char* kDebugOutputOnlyUI = "AudioOutputOnlyUI";

// Values taken at the latest device construction.
ZUNAUDIODEVICE_API bool IsRealtimeDebugAccessAllowed();
ZUNAUDIODEVICE_API bool IsTestToneEnabledAtConstruction();
void StoreDeviceConstructionFlags(bool realtimeAccess, bool testTone);

} // namespace zunaudiodevice
