#pragma once
// UTF-16 and UTF-8 strings on the small-block allocator, conversions, number helpers and the
// wide and narrow string streams. Nothing here depends on the process locale.
#include <zuncore/export.h>
#include <zuncore/utility/smallblockallocator.h>

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace zuncore {

using UTF16String = std::basic_string<char16_t, std::char_traits<char16_t>, utility::SmallBlockAllocator<char16_t>>;
using UTF8String = std::basic_string<char, std::char_traits<char>, utility::SmallBlockAllocator<char>>;

namespace utility {

// Conversions between UTF-8 and UTF-16. Characters outside the BMP travel as surrogate pairs.
// Every ill-formed sequence (a lone surrogate; in UTF-8 each maximal invalid subpart: a stray
// continuation byte, a truncated, overlong or surrogate-encoding sequence, a value above U+10FFFF)
// becomes one U+FFFD.
ZUNCORE_API UTF8String UTF16to8(const char16_t* text, std::size_t length);
ZUNCORE_API UTF16String UTF8to16(const char* text, std::size_t length);
// Any string or view with data() and size() (std::string, UTF8String, string_view, ...); pointers
// and arrays take the null-terminated overloads below.
template <class S>
    requires requires(const S& s) { { s.data() } -> std::convertible_to<const char16_t*>; s.size(); }
UTF8String UTF16to8(const S& s) { return UTF16to8(s.data(), s.size()); }
template <class S>
    requires requires(const S& s) { { s.data() } -> std::convertible_to<const char*>; s.size(); }
UTF16String UTF8to16(const S& s) { return UTF8to16(s.data(), s.size()); }
inline UTF16String UTF8to16(const char* s) { return s ? UTF8to16(s, std::char_traits<char>::length(s)) : UTF16String(); }
inline UTF8String UTF16to8(const char16_t* s) { return s ? UTF16to8(s, std::char_traits<char16_t>::length(s)) : UTF8String(); }
// 7-bit ASCII widened character by character; a byte above 0x7F becomes U+FFFD. Null gives "".
ZUNCORE_API UTF16String AsciiToUTF16(const char* text);

// Case mapping (simple one-to-one mappings of Basic Latin, Latin-1, Latin Extended-A, Greek and
// Cyrillic; other characters stay as they are). The same on every platform.
ZUNCORE_API char16_t ToUpperChar(char16_t c) noexcept;
ZUNCORE_API char16_t ToLowerChar(char16_t c) noexcept;
// An upper-cased copy.
ZUNCORE_API UTF16String UpperCase(const UTF16String& text);
// Upper-cases in place; returns the string.
ZUNCORE_API UTF16String& ToUpperCase(UTF16String& text);
// In place: the first character upper-cased, every other one lower-cased ("my APP" -> "My app").
ZUNCORE_API UTF16String& ToTitleCase(UTF16String& text);

// Number text flags. Numbers are always read and written in the POSIX form ('.' as decimal point,
// no digit grouping), whatever the process locale; kNumberFormatPOSIX names that form, other bits
// are reserved and ignored.
enum NumberFormatFlags : unsigned {
    kNumberFormatDefault = 0,
    kNumberFormatPOSIX = 2,
};

// Reads a decimal number: optional blanks, an optional sign, digits with an optional fraction and
// exponent, optional blanks. Anything else in the text (also "inf", "nan", hex, an empty text or a
// value out of the double range) fails: the result is then 0 and *ok (when given) false.
ZUNCORE_API double StringToNumber(std::u16string_view text, unsigned flags = kNumberFormatPOSIX, bool* ok = nullptr);
ZUNCORE_API double StringToNumber(std::string_view text, unsigned flags = kNumberFormatPOSIX, bool* ok = nullptr);
// The same, storing into out only on success (out keeps its preset value otherwise).
ZUNCORE_API bool StringToNumber(std::u16string_view text, double& out, unsigned flags = kNumberFormatPOSIX);
ZUNCORE_API bool StringToNumber(std::u16string_view text, float& out, unsigned flags = kNumberFormatPOSIX);
ZUNCORE_API bool StringToNumber(std::string_view text, double& out, unsigned flags = kNumberFormatPOSIX);
ZUNCORE_API bool StringToNumber(std::string_view text, float& out, unsigned flags = kNumberFormatPOSIX);

// Fixed-point text of value rounded to maxFractionDigits decimals; trailing zeros of the fraction
// are dropped down to minFractionDigits, and the point goes with the last one
// (48000 with (1, 0) -> "48000", 12.34567 with (3, 1) -> "12.346", 5 with (3, 1) -> "5.0").
// A zero never carries a sign. When the text would be longer than maxLength characters
// (maxLength > 0), the shortest exponent form at 6 significant digits is returned instead
// ("1e+40"). Infinities and NaN give "inf", "-inf" and "nan".
ZUNCORE_API UTF16String NumberToString(double value, int maxFractionDigits, int minFractionDigits, unsigned flags,
                                       int maxLength);
// minFractionDigits 0.
ZUNCORE_API UTF16String NumberToString(double value, int maxFractionDigits, unsigned flags, int maxLength);

} // namespace utility

// ---------------------------------------------------------------------------------------------
// String streams: text builders with operator<< for strings, characters, integers, floating-point
// numbers (the C++ stream default: "%g" with 6 significant digits), bools ("1"/"0") and
// manipulators (flush, endl). A UTF16StringStream converts narrow text from UTF-8, a
// UTF8StringStream wide text to UTF-8. flush() only counts (string streams have no sink).
namespace detail {

template <class CharT>
class StringStreamBase {
public:
    using char_type = CharT;
    using string_type = std::basic_string<CharT, std::char_traits<CharT>, utility::SmallBlockAllocator<CharT>>;

    StringStreamBase() = default;
    explicit StringStreamBase(string_type text) : mText(std::move(text)) {}

    const string_type& str() const noexcept { return mText; }
    void str(string_type text) { mText = std::move(text); }
    void clear() noexcept { mText.clear(); }
    bool empty() const noexcept { return mText.empty(); }

    void flush() noexcept { ++mFlushCount; }
    std::size_t GetFlushCount() const noexcept { return mFlushCount; }

    void write(const CharT* text, std::size_t length) { mText.append(text, length); }
    void put(CharT c) { mText.push_back(c); }
    void AppendASCII(const char* text, std::size_t length)
    {
        if constexpr (std::is_same_v<CharT, char>) {
            mText.append(text, length);
        } else {
            for (std::size_t i = 0; i < length; ++i)
                mText.push_back(static_cast<CharT>(static_cast<unsigned char>(text[i])));
        }
    }
    void AppendUTF8(const char* text, std::size_t length)
    {
        if constexpr (std::is_same_v<CharT, char>)
            mText.append(text, length);
        else
            mText.append(utility::UTF8to16(text, length));
    }
    void AppendUTF16(const char16_t* text, std::size_t length)
    {
        if constexpr (std::is_same_v<CharT, char16_t>)
            mText.append(text, length);
        else
            mText.append(utility::UTF16to8(text, length));
    }

protected:
    ~StringStreamBase() = default;

private:
    string_type mText;
    std::size_t mFlushCount = 0;
};

} // namespace detail

class UTF16StringStream : public detail::StringStreamBase<char16_t> {
public:
    using RootStream = UTF16StringStream;
    using StringStreamBase::StringStreamBase;
    virtual ~UTF16StringStream() = default;
};

class UTF8StringStream : public detail::StringStreamBase<char> {
public:
    using RootStream = UTF8StringStream;
    using StringStreamBase::StringStreamBase;
    virtual ~UTF8StringStream() = default;
};

template <class S>
concept StringStream = requires { typename S::RootStream; } && std::derived_from<S, typename S::RootStream> &&
                       (std::same_as<typename S::RootStream, UTF16StringStream> ||
                        std::same_as<typename S::RootStream, UTF8StringStream>);

namespace detail {
template <class T>
concept StreamInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                        !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t> &&
                        !std::same_as<T, char8_t>;
}

// Manipulators.
inline UTF16StringStream& flush(UTF16StringStream& s) { s.flush(); return s; }
inline UTF8StringStream& flush(UTF8StringStream& s) { s.flush(); return s; }
// "\n" and a flush.
inline UTF16StringStream& endl(UTF16StringStream& s) { s.put(u'\n'); s.flush(); return s; }
inline UTF8StringStream& endl(UTF8StringStream& s) { s.put('\n'); s.flush(); return s; }

template <StringStream S>
S& operator<<(S& s, typename S::RootStream& (*manipulator)(typename S::RootStream&))
{
    manipulator(s);
    return s;
}

template <StringStream S, class Traits, class Alloc>
S& operator<<(S& s, const std::basic_string<char16_t, Traits, Alloc>& text)
{
    s.AppendUTF16(text.data(), text.size());
    return s;
}
template <StringStream S, class Traits>
S& operator<<(S& s, std::basic_string_view<char16_t, Traits> text)
{
    s.AppendUTF16(text.data(), text.size());
    return s;
}
template <StringStream S>
S& operator<<(S& s, const char16_t* text)
{
    if (text)
        s.AppendUTF16(text, std::char_traits<char16_t>::length(text));
    return s;
}
template <StringStream S, class Traits, class Alloc>
S& operator<<(S& s, const std::basic_string<char, Traits, Alloc>& text)
{
    s.AppendUTF8(text.data(), text.size());
    return s;
}
template <StringStream S, class Traits>
S& operator<<(S& s, std::basic_string_view<char, Traits> text)
{
    s.AppendUTF8(text.data(), text.size());
    return s;
}
template <StringStream S>
S& operator<<(S& s, const char* text)
{
    if (text)
        s.AppendUTF8(text, std::char_traits<char>::length(text));
    return s;
}
template <StringStream S>
S& operator<<(S& s, char16_t c)
{
    s.AppendUTF16(&c, 1);
    return s;
}
// A single narrow character: ASCII as it is, a byte above 0x7F (part of a UTF-8 sequence) as U+FFFD.
template <StringStream S>
S& operator<<(S& s, char c)
{
    if (static_cast<unsigned char>(c) < 0x80) {
        s.AppendASCII(&c, 1);
    } else {
        const char16_t replacement = 0xFFFD;
        s.AppendUTF16(&replacement, 1);
    }
    return s;
}
template <StringStream S, detail::StreamInteger T>
S& operator<<(S& s, T value)
{
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    s.AppendASCII(buffer, static_cast<std::size_t>(r.ptr - buffer));
    return s;
}
template <StringStream S, class T>
    requires std::is_enum_v<T>
S& operator<<(S& s, T value)
{
    return s << static_cast<std::underlying_type_t<T>>(value);
}
template <StringStream S, std::floating_point T>
S& operator<<(S& s, T value)
{
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::general, 6);
    s.AppendASCII(buffer, static_cast<std::size_t>(r.ptr - buffer));
    return s;
}
template <StringStream S, class B>
    requires std::same_as<B, bool>
S& operator<<(S& s, B value)
{
    s.AppendASCII(value ? "1" : "0", 1);
    return s;
}

} // namespace zuncore
