#pragma once
// The trace: categories are enabled up to a level (a message of level L is written when its
// category is enabled at L or above). TraceChangeCount moves on every change of the settings, so a
// trace site may cache its answer (TraceSite). Trace lines go to the live TraceCapture objects, or
// to stderr when none lives. Thread-safe.
#include <zuncore/export.h>
#include <zuncore/utility/strings.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuncore::debug {

// True when category is enabled at level or above. With useDefaultLevel a category without a
// setting of its own follows the default level (EnableTrace("*", level)); without it only an
// explicit setting of the category counts.
ZUNCORE_API bool TraceEnabled(const char* category, int level, bool useDefaultLevel = true);
ZUNCORE_API std::int32_t TraceChangeCount() noexcept;
// Writes one UTF-8 line as it is (the caller ends it).
ZUNCORE_API void Trace(const char* utf8Line);
inline void Trace(const UTF8String& utf8Line) { Trace(utf8Line.c_str()); }

// Enables category up to level; the category "*" sets the default level.
ZUNCORE_API void EnableTrace(const char* category, int level);
// Removes the category's setting ("*": the default level).
ZUNCORE_API void DisableTrace(const char* category);

// The library's line form: "<" thread id "> <" category "> <" level "> " message "\r\n".
ZUNCORE_API UTF8String FormatTraceLine(const char* category, int level, std::string_view message);

// Collects the lines written while it lives (all threads); nested captures each get every line.
class ZUNCORE_API TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const;
    std::size_t Count() const;
    void Clear();

    struct Impl;

private:
    Impl* mImpl;
};

// One trace site: asks TraceEnabled again only when TraceChangeCount has moved since its last
// look. Safe from any thread; a static of constant initialization.
class TraceSite {
public:
    constexpr TraceSite(const char* category, int level, bool useDefaultLevel = true) noexcept
        : mCategory(category), mLevel(level), mUseDefaultLevel(useDefaultLevel)
    {
    }

    bool Enabled() noexcept
    {
        const std::int32_t count = TraceChangeCount();
        // One word: the change count in the high half, the answer in bit 0, so a reader never
        // sees an answer of one count with the tag of another. Bit 1 marks a filled word.
        const std::uint64_t word = mState.load(std::memory_order_acquire);
        if ((word & 2u) && static_cast<std::int32_t>(word >> 32) == count)
            return (word & 1u) != 0;
        const bool enabled = TraceEnabled(mCategory, mLevel, mUseDefaultLevel);
        mState.store((static_cast<std::uint64_t>(static_cast<std::uint32_t>(count)) << 32) | 2u | (enabled ? 1u : 0u),
                     std::memory_order_release);
        return enabled;
    }

    // Writes the message in the library's line form when enabled.
    void Write(std::string_view message)
    {
        if (Enabled())
            Trace(FormatTraceLine(mCategory, mLevel, message));
    }

    const char* Category() const noexcept { return mCategory; }
    int Level() const noexcept { return mLevel; }

private:
    const char* mCategory;
    int mLevel;
    bool mUseDefaultLevel;
    std::atomic<std::uint64_t> mState{0};
};

// A narrow stream whose text goes to Trace as one line when the stream ends (nothing when empty).
// Never throws from its destructor.
class ZUNCORE_API SafeTraceStream : public UTF8StringStream {
public:
    SafeTraceStream() = default;
    ~SafeTraceStream() override;
};

} // namespace zuncore::debug
