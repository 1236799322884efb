#pragma once
// Process-wide named debug settings (UTF-8 name -> UTF-8 text). Every edit moves the change count,
// so readers may cache what they read and look again only when the count has moved.
#include <zuncore/export.h>
#include <zuncore/utility/strings.h>

#include <atomic>
#include <cstdint>

namespace zuncore::debug {

class ZUNCORE_API DebugDatabase {
public:
    static DebugDatabase& Instance();

    DebugDatabase(const DebugDatabase&) = delete;
    DebugDatabase& operator=(const DebugDatabase&) = delete;

    // The stored text of name, else defaultText ("" for a null default).
    UTF8String GetEntry(const char* name, const char* defaultText) const;
    bool HasEntry(const char* name) const;

    void SetEntry(const char* name, const char* text);
    void EraseEntry(const char* name);
    void Clear();

    // Moves on every SetEntry, EraseEntry and Clear (a plain atomic load).
    std::int32_t GetChangeCount() const noexcept { return mChangeCount.load(std::memory_order_acquire); }

private:
    DebugDatabase();
    struct Impl;
    Impl* mImpl;
    std::atomic<std::int32_t> mChangeCount{0};
};

} // namespace zuncore::debug
