#pragma once
// The library's trace category "zunaudiodevice" at level 6; the site caches whether it is enabled.
#include <zuncore/debug/trace.h>
#include <zuncore/utility/strings.h>

#include <string>
#include <string_view>

namespace zunaudiodevice {

inline zuncore::debug::TraceSite& LibraryTrace()
{
    static zuncore::debug::TraceSite site("zunaudiodevice", 6);
    return site;
}

// One line of the library's trace, written only while the trace is enabled.
inline void TraceText(std::string_view message) { LibraryTrace().Write(message); }

// The UTF-8 form of text, for the narrow strings trace lines are built from.
inline std::string UTF8(const zuncore::UTF16String& text)
{
    const zuncore::UTF8String utf8 = zuncore::utility::UTF16to8(text);
    return std::string(utf8.data(), utf8.size());
}

} // namespace zunaudiodevice
