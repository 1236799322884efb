#pragma once
// UTF-16 and UTF-8 strings on the small-block allocator, conversions and number helpers.
#include <zuncore/export.h>
#include <zuncore/utility/smallblockallocator.h>

#include <string>

namespace zuncore {

using UTF16String = std::basic_string<char16_t, std::char_traits<char16_t>, utility::SmallBlockAllocator<char16_t>>;
using UTF8String = std::basic_string<char, std::char_traits<char>, utility::SmallBlockAllocator<char>>;

namespace utility {

// Conversions between UTF-8 and UTF-16; invalid sequences become U+FFFD.
ZUNCORE_API UTF8String UTF16to8(const char16_t* text, std::size_t length);
ZUNCORE_API UTF16String UTF8to16(const char* text, std::size_t length);
template <class S> UTF8String UTF16to8(const S& s) { return UTF16to8(s.data(), s.size()); }
template <class S> UTF16String UTF8to16(const S& s) { return UTF8to16(s.data(), s.size()); }
inline UTF16String UTF8to16(const char* s) { return UTF8to16(s, std::char_traits<char>::length(s)); }
// 7-bit ASCII widened character by character.
ZUNCORE_API UTF16String AsciiToUTF16(const char* text);

} // namespace utility
} // namespace zuncore
