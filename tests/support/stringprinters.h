#pragma once
// Readable wide and narrow strings of the core library in GoogleTest's failure messages (found by
// argument-dependent lookup; no GoogleTest header needed).
#include <zuncore/utility/strings.h>

#include <ostream>

namespace zuncore::utility {
inline void PrintTo(const zuncore::UTF16String& text, std::ostream* os) { *os << '"' << UTF16to8(text) << '"'; }
inline void PrintTo(const zuncore::UTF8String& text, std::ostream* os) { *os << '"' << text << '"'; }
} // namespace zuncore::utility
