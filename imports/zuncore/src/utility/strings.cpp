/*
 * Converts text between UTF-8 and UTF-16, changes case, and turns numbers into text and back.
 * Malformed input does not fail a conversion: it comes out as U+FFFD, one for each broken piece.
 * Case mapping works on single UTF-16 units, so a string keeps its length. The number parsers all
 * reach ParseNumber through ParseText, and neither parsing nor printing depends on the locale,
 * since they use from_chars and to_chars.
 */
#include <zuncore/utility/strings.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zuncore::utility {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The size of cp picks 1 to 4 bytes. Surrogates and values above 0x10FFFF are not checked here, so
// callers must keep them out. 0x1F600 gives F0 9F 98 80.
void AppendUTF8CodePoint(UTF8String& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUTF16CodePoint(UTF16String& out, std::uint32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The offset leaves 20 bits, ten for each surrogate: 0x1F600 becomes 0xF600, then 0xD83D
        // and 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

bool IsBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The strict decimal grammar of StringToNumber over ASCII text.
bool ParseNumber(const char* first, const char* last, double& out)
{
    while (first != last && IsBlank(static_cast<unsigned char>(*first)))
        ++first;
    while (last != first && IsBlank(static_cast<unsigned char>(last[-1])))
        --last;
    bool negative = false;
    // The sign is taken off here because from_chars refuses a leading plus.
    if (first != last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
    }
    // Digits or a point followed by a digit must come first: this keeps out inf, nan and a
    // second sign, which from_chars would otherwise accept.
    if (first == last)
        return false;
    const bool digitFirst = *first >= '0' && *first <= '9';
    const bool pointDigit = *first == '.' && last - first > 1 && first[1] >= '0' && first[1] <= '9';
    if (!digitFirst && !pointDigit)
        return false;
    double value = 0;
    const auto r = std::from_chars(first, last, value, std::chars_format::general);
    // The whole text must be used up: "1e5" passes, "12abc" stops early and fails, and so does a
    // value out of range for a double.
    if (r.ec != std::errc() || r.ptr != last)
        return false;
    out = negative ? -value : value;
    return true;
}

template <class CharT>
bool ParseText(std::basic_string_view<CharT> text, double& out)
{
    if constexpr (std::is_same_v<CharT, char>) {
        return ParseNumber(text.data(), text.data() + text.size(), out);
    } else {
        // from_chars reads char here, so wider text is narrowed into a buffer first. More than 128
        // units, blanks included, or a non-ASCII unit fails; the char path has no such length
        // limit.
        char buffer[128];
        if (text.size() > sizeof buffer)
            return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] >= 0x80)
                return false;
            buffer[i] = static_cast<char>(text[i]);
        }
        return ParseNumber(buffer, buffer + text.size(), out);
    }
}

} // namespace

// Null gives an empty string, whatever the length. Embedded zeros are kept, as the length decides
// the end.
UTF8String UTF16to8(const char16_t* text, std::size_t length)
{
    UTF8String out;
    if (!text)
        return out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // Each half gives ten bits: 0xD83D 0xDE00 is 0x10000 + 0xF400 + 0x200 = 0x1F600.
                // The pair uses two units, hence the extra step.
                const std::uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                AppendUTF8CodePoint(out, cp);
                ++i;
            } else {
                // The next unit is not consumed, so an ordinary character after a lone high
                // surrogate survives.
                AppendUTF8CodePoint(out, kReplacement);
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            AppendUTF8CodePoint(out, kReplacement);
        } else {
            AppendUTF8CodePoint(out, c);
        }
    }
    return out;
}

UTF16String UTF8to16(const char* text, std::size_t length)
{
    UTF16String out;
    if (!text)
        return out;
    out.reserve(length);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Lead byte: sequence length and the allowed range of the second byte (which rules out
        // overlong forms, surrogates and values above U+10FFFF).
        int need;
        unsigned char lo = 0x80, hi = 0xBF;
        std::uint32_t cp;
        // 0xC0 and 0xC1 could only start overlong forms, so they fall to the last branch, along
        // with stray continuation bytes and 0xF5 upward.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= length) {
                complete = false;
                break;
            }
            const unsigned char c = s[j];
            // Only the second byte has the narrowed range: 0xE0 0x80 stops here at once, as 0xE0
            // needs 0xA0 or more.
            const unsigned char kLo = k == 0 ? lo : 0x80;
            const unsigned char kHi = k == 0 ? hi : 0xBF;
            if (c < kLo || c > kHi) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (complete)
            AppendUTF16CodePoint(out, cp);
        else
            out.push_back(kReplacement); // the maximal subpart read so far is one replacement
        // Resumes at the byte that broke the sequence, so it is decoded afresh: E2 82 41 gives
        // U+FFFD, then 'A'. j is at least i + 1, so the loop moves on.
        i = j;
    }
    return out;
}

// Expects a zero-terminated text. Bytes from 0x80 up are not decoded, so a two-byte UTF-8
// character becomes two U+FFFD.
UTF16String AsciiToUTF16(const char* text)
{
    UTF16String out;
    if (!text)
        return out;
    for (; *text; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        out.push_back(c < 0x80 ? static_cast<char16_t>(c) : kReplacement);
    }
    return out;
}

// Covers ASCII, Latin-1, Latin Extended-A and parts of Greek and Cyrillic; other units come back
// unchanged, as does U+00DF, whose usual capital form is two letters. Surrogates pass through too,
// so pairs stay intact.
char16_t ToUpperChar(char16_t c) noexcept
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c < 0x100) {
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
            return static_cast<char16_t>(c - 0x20);
        if (c == 0xFF)
            return 0x178;
        if (c == 0xB5)
            return 0x39C;
        return c;
    }
    if (c < 0x180) {
        // Here capitals are even and the small letter follows, so clearing bit 0 is enough: 0x101
        // becomes 0x100. The gaps leave out units such as 0x130, 0x131 and 0x138, which do not
        // pair this way.
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return static_cast<char16_t>(c & ~1u);
        // In these runs the capital is odd: 0x13A becomes 0x139.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : static_cast<char16_t>(c - 1);
        if (c == 0x131)
            return u'I';
        if (c == 0x17F)
            return u'S';
        return c;
    }
    if (c >= 0x3AC && c <= 0x3CE) {
        if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB))
            return static_cast<char16_t>(c - 0x20);
        // The accented letters have no single distance to their capitals. Final sigma, 0x3C2,
        // shares its capital with 0x3C3, so lowering it again gives 0x3C3.
        switch (c) {
        case 0x3C2: return 0x3A3;
        case 0x3AC: return 0x386;
        case 0x3AD: return 0x388;
        case 0x3AE: return 0x389;
        case 0x3AF: return 0x38A;
        case 0x3CC: return 0x38C;
        case 0x3CD: return 0x38E;
        case 0x3CE: return 0x38F;
        default: return c;
        }
    }
    if (c >= 0x430 && c <= 0x44F)
        return static_cast<char16_t>(c - 0x20);
    // These capitals lie 0x50 below: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    return c;
}

// Mirrors the ranges of ToUpperChar, but the two are not exact inverses: 0x131 goes up to 'I',
// which comes down as 'i'.
char16_t ToLowerChar(char16_t c) noexcept
{
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    if (c < 0x100)
        return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? static_cast<char16_t>(c + 0x20) : c;
    if (c < 0x180) {
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return static_cast<char16_t>(c | 1u);
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? static_cast<char16_t>(c + 1) : c;
        if (c == 0x130)
            return u'i';
        if (c == 0x178)
            return 0xFF;
        return c;
    }
    if (c >= 0x386 && c <= 0x3AB) {
        if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB))
            return static_cast<char16_t>(c + 0x20);
        switch (c) {
        case 0x386: return 0x3AC;
        case 0x388: return 0x3AD;
        case 0x389: return 0x3AE;
        case 0x38A: return 0x3AF;
        case 0x38C: return 0x3CC;
        case 0x38E: return 0x3CD;
        case 0x38F: return 0x3CE;
        default: return c;
        }
    }
    if (c >= 0x410 && c <= 0x42F)
        return static_cast<char16_t>(c + 0x20);
    if (c >= 0x400 && c <= 0x40F)
        return static_cast<char16_t>(c + 0x50);
    return c;
}

UTF16String UpperCase(const UTF16String& text)
{
    UTF16String copy(text);
    ToUpperCase(copy);
    return copy;
}

UTF16String& ToUpperCase(UTF16String& text)
{
    for (auto& c : text)
        c = ToUpperChar(c);
    return text;
}

// Treats the whole text as one word: "hELLO wORLD" becomes "Hello world".
UTF16String& ToTitleCase(UTF16String& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = i == 0 ? ToUpperChar(text[i]) : ToLowerChar(text[i]);
    return text;
}

// A zero result is ambiguous without ok, which may be null.
double StringToNumber(std::u16string_view text, unsigned, bool* ok)
{
    double value = 0;
    const bool parsed = ParseText(text, value);
    if (ok)
        *ok = parsed;
    return parsed ? value : 0.0;
}

double StringToNumber(std::string_view text, unsigned, bool* ok)
{
    double value = 0;
    const bool parsed = ParseText(text, value);
    if (ok)
        *ok = parsed;
    return parsed ? value : 0.0;
}

// On failure out keeps its old value, as ParseText writes it only on success.
bool StringToNumber(std::u16string_view text, double& out, unsigned)
{
    return ParseText(text, out);
}

bool StringToNumber(std::string_view text, double& out, unsigned)
{
    return ParseText(text, out);
}

bool StringToNumber(std::u16string_view text, float& out, unsigned)
{
    double value = 0;
    if (!ParseText(text, value))
        return false;
    out = static_cast<float>(value);
    return true;
}

bool StringToNumber(std::string_view text, float& out, unsigned)
{
    double value = 0;
    if (!ParseText(text, value))
        return false;
    out = static_cast<float>(value);
    return true;
}

UTF16String NumberToString(double value, int maxFractionDigits, int minFractionDigits, unsigned, int maxLength)
{
    if (std::isnan(value))
        return u"nan";
    if (std::isinf(value))
        return value < 0 ? u"-inf" : u"inf";
    // The maximum is clamped first so that the minimum can be held to it: asking for 2 and 5 gives
    // 2 and 2.
    maxFractionDigits = maxFractionDigits < 0 ? 0 : (maxFractionDigits > 17 ? 17 : maxFractionDigits);
    minFractionDigits = minFractionDigits < 0 ? 0 : (minFractionDigits > maxFractionDigits ? maxFractionDigits : minFractionDigits);

    char buffer[400]; // room for the longest fixed text of a double
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, maxFractionDigits);
    char* end = r.ptr;
    if (maxFractionDigits > 0) {
        char* point = static_cast<char*>(std::memchr(buffer, '.', static_cast<std::size_t>(end - buffer)));
        if (point) {
            // Trailing zeros go, but not below the minimum: 1.5 with maximum 3 and minimum 2 is
            // printed as 1.500 and cut to 1.50. With minimum 0, 2.000 is cut to "2." and then
            // loses its point.
            char* keep = point + 1 + minFractionDigits;
            while (end > keep && end[-1] == '0')
                --end;
            if (end == point + 1)
                end = point;
        }
    }
    char* begin = buffer;
    // A small negative can round to zero: -0.001 with 2 digits would show as -0, so the sign is
    // dropped.
    if (*begin == '-') {
        bool allZero = true;
        for (const char* p = begin + 1; p != end; ++p)
            if (*p >= '1' && *p <= '9')
                allZero = false;
        if (allZero)
            ++begin;
    }
    // A maxLength of 0 or less sets no limit. A longer text is redone with 6 significant digits
    // and the fraction settings no longer apply: 123456789012345 with limit 12 gives 1.23457e+14.
    if (maxLength > 0 && end - begin > maxLength) {
        r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
        begin = buffer;
        end = r.ptr;
    }
    UTF16String out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (const char* p = begin; p != end; ++p)
        out.push_back(static_cast<char16_t>(*p));
    return out;
}

UTF16String NumberToString(double value, int maxFractionDigits, unsigned flags, int maxLength)
{
    return NumberToString(value, maxFractionDigits, 0, flags, maxLength);
}

} // namespace zuncore::utility
