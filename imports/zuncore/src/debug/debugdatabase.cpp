/*
 * Stores named debug texts in one process-wide map guarded by a mutex. Edits raise a change count
 * once the lock is released, so a reader can keep a value it has looked up and fetch it again when
 * the count moves.
 */
#include <zuncore/debug/debugdatabase.h>

#include <map>
#include <mutex>
#include <string>

namespace zuncore::debug {

struct DebugDatabase::Impl {
    mutable std::mutex mutex;
    // The transparent comparator lets find take a string_view without building a std::string.
    std::map<std::string, UTF8String, std::less<>> entries;
};

DebugDatabase& DebugDatabase::Instance()
{
    static DebugDatabase* instance = new DebugDatabase; // read by statics of other libraries at exit
    return *instance;
}

DebugDatabase::DebugDatabase() : mImpl(new Impl) {}

// Returns a copy, so later edits do not affect it. A stored empty text wins over the default, and
// a null default yields empty text.
UTF8String DebugDatabase::GetEntry(const char* name, const char* defaultText) const
{
    if (name) {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        const auto it = mImpl->entries.find(std::string_view(name));
        if (it != mImpl->entries.end())
            return it->second;
    }
    return UTF8String(defaultText ? defaultText : "");
}

bool DebugDatabase::HasEntry(const char* name) const
{
    if (!name)
        return false;
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->entries.find(std::string_view(name)) != mImpl->entries.end();
}

void DebugDatabase::SetEntry(const char* name, const char* text)
{
    if (!name)
        return;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        // Null text stores an empty entry instead of removing it, so HasEntry then reports true.
        mImpl->entries[name] = text ? text : "";
    }
    // After the edit, so a reader that sees the new count also sees the new text.
    mChangeCount.fetch_add(1, std::memory_order_acq_rel);
}

void DebugDatabase::EraseEntry(const char* name)
{
    if (!name)
        return;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        const auto it = mImpl->entries.find(std::string_view(name));
        if (it != mImpl->entries.end())
            mImpl->entries.erase(it);
    }
    // Raised even when the name was absent: a new count means "look again", not that a text
    // differs.
    mChangeCount.fetch_add(1, std::memory_order_acq_rel);
}

void DebugDatabase::Clear()
{
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        mImpl->entries.clear();
    }
    mChangeCount.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace zuncore::debug
