/*
 * Pins down the conversions between UTF-8 and UTF-16, case mapping, number reading and printing,
 * and the string streams of both widths. Most tests walk a table of inputs with their exact
 * results. Ill-formed text is not an error: it comes out as U+FFFD, and the text around it is
 * kept. The last fixture switches the C and C++ locales of the whole process to show that number
 * text does not follow them, and puts both back afterwards.
 */
#include <zuncore/utility/strings.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>

namespace {

using zuncore::UTF16String;
using zuncore::UTF16StringStream;
using zuncore::UTF8String;
using zuncore::UTF8StringStream;
using namespace zuncore::utility;

// Copying by size and not up to a zero lets a comparison see embedded zeros and wrong lengths.
std::string Bytes(const UTF8String& s) { return std::string(s.data(), s.size()); }
std::u16string Units(const UTF16String& s) { return std::u16string(s.data(), s.size()); }

// ---- UTF-8 <-> UTF-16 ----------------------------------------------------------------------

struct ValidCase {
    // A plain pointer ends at the first zero, so this table cannot hold embedded zeros; they are
    // tested after the loop.
    const char* utf8;
    std::u16string utf16;
};

TEST(CoreStrings, ValidTextRoundTrips)
{
    // Rows sit on both sides of each change in sequence length. E2 82 AC carries the bits 2, 02
    // and 2C, which give 2000 + 80 + 2C = 20AC in hex. U+1F3B5 less 10000 is F3B5, whose upper ten
    // bits 3C and lower ten 3B5 give the pair D83C DFB5. Some literals are split because a hex
    // escape would swallow a following letter such as e.
    const ValidCase cases[] = {
        {"", u""},
        {"plain ASCII 0-9", u"plain ASCII 0-9"},
        {"\x7F", u"\x7F"},
        {"\xC2\x80", u"\x0080"},                               // smallest two-byte
        {"Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DFe"},          // Latin-1
        {"\xDF\xBF", u"\x07FF"},                               // largest two-byte
        {"\xE0\xA0\x80", u"\x0800"},                           // smallest three-byte
        {"\xE2\x82\xAC", u"\u20AC"},                           // euro sign
        {"\xED\x9F\xBF", u"\uD7FF"},                           // just below the surrogates
        {"\xEE\x80\x80", u"\uE000"},                           // just above them
        {"\xEF\xBF\xBD", u"\uFFFD"},
        {"\xEF\xBF\xBF", u"\uFFFF"},                           // largest BMP
        {"\xF0\x90\x80\x80", u"\U00010000"},                   // smallest four-byte: surrogate pair
        {"\xF0\x9F\x8E\xB5 music", u"\U0001F3B5 music"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},                   // largest code point
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        const UTF16String wide = UTF8to16(c.utf8);
        EXPECT_EQ(Units(wide), c.utf16);
        EXPECT_EQ(Bytes(UTF16to8(wide)), std::string(c.utf8));
    }
    // An embedded zero travels with an explicit length.
    const char withZero[] = {'a', '\0', 'b'};
    EXPECT_EQ(Units(UTF8to16(withZero, 3)), std::u16string(u"a\0b", 3));
    EXPECT_EQ(Bytes(UTF16to8(std::u16string(u"a\0b", 3))), std::string("a\0b", 3));
}

struct InvalidUTF8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(CoreStrings, IllFormedUTF8BecomesReplacementCharacters)
{
    // A sequence that starts correctly but breaks off yields one U+FFFD for all its bytes, so E2
    // 82 gives one. A byte that cannot continue the sequence ends it and is looked at afresh. F0
    // must be followed by 90 to BF, so in F0 80 80 AF the lead byte fails alone and each of the
    // other three is a stray, which makes four. In F0 9F C3 A9 the broken start gives one, and C3
    // A9 is still read as a character.
    const InvalidUTF8Case cases[] = {
        {"stray continuation", "a\x80" "b", u"a\uFFFDb"},
        {"two stray continuations", "\x80\xBF", u"\uFFFD\uFFFD"},
        {"lead byte C0 (overlong)", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"lead byte C1 (overlong)", "\xC1\xBF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong four-byte", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded low surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead byte F5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead bytes F8 and FF", "\xF8\xFF", u"\uFFFD\uFFFD"},
        {"truncated two-byte at end", "ab\xC3", u"ab\uFFFD"},
        {"truncated three-byte at end", "\xE2\x82", u"\uFFFD"},
        {"truncated four-byte at end", "\xF0\x9F\x8E", u"\uFFFD"},
        {"truncated three-byte before ASCII", "\xE2\x82x", u"\uFFFDx"},
        {"truncated four-byte before a valid one", "\xF0\x9F\xC3\xA9", u"\uFFFD\u00E9"},
        {"lead byte followed by lead byte", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is passed along, so a truncated sequence has to be recognised by the end of the
        // range and not by a terminating zero.
        EXPECT_EQ(Units(UTF8to16(c.utf8.data(), c.utf8.size())), c.utf16);
    }
}

struct InvalidUTF16Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

TEST(CoreStrings, LoneSurrogatesBecomeReplacementCharacters)
{
    const InvalidUTF16Case cases[] = {
        {"lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},
        {"lone low surrogate", std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
        {"high surrogate at end", std::u16string(u"x") + char16_t(0xDBFF), "x\xEF\xBF\xBD"},
        {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two high surrogates then low", std::u16string{char16_t(0xD83C), char16_t(0xD83C), char16_t(0xDFB5)},
         "\xEF\xBF\xBD\xF0\x9F\x8E\xB5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bytes(UTF16to8(c.utf16)), c.utf8);
    }
}

TEST(CoreStrings, AsciiWidensAndReplacesHighBytes)
{
    EXPECT_EQ(Units(AsciiToUTF16("Init Work")), u"Init Work");
    // E9 is not taken for a Latin-1 letter: bytes above 7F have no meaning in ASCII.
    EXPECT_EQ(Units(AsciiToUTF16("a\xE9z")), u"a\uFFFDz");
    EXPECT_TRUE(AsciiToUTF16(nullptr).empty());
    // The cast gives the null its pointer type, so that the pointer form is the one called.
    EXPECT_TRUE(UTF8to16(static_cast<const char*>(nullptr)).empty());
}

// A pointer or an array is read up to its terminating zero, a string or a view by its size.
TEST(CoreStrings, EveryFormOfTextConverts)
{
    // The zero in the middle tells the forms apart: those that stop there give the word alone,
    // those that know their size also bring the tail.
    char narrow[] = "Gr\xC3\xBC\xC3\x9F" "e\0tail";
    char* pointer = narrow;
    const char* constPointer = narrow;
    char* nullPointer = nullptr;
    const std::u16string word = u"Gr\u00FC\u00DFe";
    EXPECT_EQ(Units(UTF8to16(pointer)), word);
    EXPECT_EQ(Units(UTF8to16(constPointer)), word);
    // The array must be read like a pointer, although its type carries the full size.
    EXPECT_EQ(Units(UTF8to16(narrow)), word);
    EXPECT_TRUE(UTF8to16(nullPointer).empty());
    // sizeof counts 13 bytes: seven of the word, the zero, four of the tail and the literal's own
    // terminator, which is left out here.
    const std::string whole(narrow, sizeof narrow - 1);
    const std::u16string wholeWide = word + std::u16string(u"\0tail", 5);
    EXPECT_EQ(Units(UTF8to16(whole)), wholeWide);
    EXPECT_EQ(Units(UTF8to16(std::string_view(whole))), wholeWide);
    EXPECT_EQ(Units(UTF8to16(UTF8String(whole.data(), whole.size()))), wholeWide);

    char16_t wide[] = u"Gr\u00FC\u00DFe\0tail";
    char16_t* widePointer = wide;
    char16_t* nullWide = nullptr;
    const std::string wordUTF8 = "Gr\xC3\xBC\xC3\x9F" "e";
    EXPECT_EQ(Bytes(UTF16to8(widePointer)), wordUTF8);
    EXPECT_EQ(Bytes(UTF16to8(static_cast<const char16_t*>(wide))), wordUTF8);
    EXPECT_EQ(Bytes(UTF16to8(wide)), wordUTF8);
    EXPECT_TRUE(UTF16to8(nullWide).empty());
    EXPECT_EQ(Bytes(UTF16to8(wholeWide)), whole);
    EXPECT_EQ(Bytes(UTF16to8(std::u16string_view(wholeWide))), whole);
}

// ---- case mapping --------------------------------------------------------------------------

TEST(CoreStrings, UpperCaseCoversLatinGreekAndCyrillic)
{
    struct Case {
        std::u16string in, upper;
    };
    // Lower case lies 20 hex above upper case in Latin-1, but the division sign F7 and the
    // multiplication sign D7 have the same distance and must not be mapped. Sharp s stays because
    // its capital form is two letters, and FF leaves the block for 0178. Further on the distance
    // is one, with lower case on odd codes in some stretches and on even ones in others: 0101 goes
    // to 0100, 013A to 0139. Both small sigmas share one capital.
    const Case cases[] = {
        {u"{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", u"{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}"},
        {u"\u00E0\u00E9\u00EE\u00F5\u00FC\u00FE", u"\u00C0\u00C9\u00CE\u00D5\u00DC\u00DE"},
        {u"\u00F7\u00DF\u00D7", u"\u00F7\u00DF\u00D7"},       // division sign, sharp s, multiplication sign stay
        {u"\u00FF", u"\u0178"},
        {u"\u0101\u0107\u013A\u0142\u0144\u0161\u017A\u017E", u"\u0100\u0106\u0139\u0141\u0143\u0160\u0179\u017D"},
        {u"\u03B1\u03C9\u03C2\u03AC", u"\u0391\u03A9\u03A3\u0386"},
        {u"\u0430\u044F\u0451", u"\u0410\u042F\u0401"},
        {u"\u4E2D\U0001F3B5", u"\u4E2D\U0001F3B5"},            // no case: unchanged, pairs intact
    };
    for (const auto& c : cases) {
        UTF16String s(c.in.begin(), c.in.end());
        EXPECT_EQ(Units(UpperCase(s)), c.upper);
        EXPECT_EQ(Units(s), c.in) << "UpperCase works on a copy";
        ToUpperCase(s);
        EXPECT_EQ(Units(s), c.upper);
    }
}

TEST(CoreStrings, TitleCaseCapitalizesOnlyTheFirstCharacter)
{
    struct Case {
        std::u16string in, out;
    };
    // Only the first character of the whole text is raised, not that of each word, and everything
    // after it is lowered. A first character without case still counts as the first, so 1ABC
    // becomes 1abc and not 1Abc.
    const Case cases[] = {
        {u"MyApp", u"Myapp"},
        {u"my app", u"My app"},
        {u"\u00E9COLE", u"\u00C9cole"},
        {u"\u0416\u0423\u041A", u"\u0416\u0443\u043A"},
        {u"1ABC", u"1abc"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        UTF16String s(c.in.begin(), c.in.end());
        EXPECT_EQ(Units(ToTitleCase(s)), c.out);
    }
}

// ---- numbers -------------------------------------------------------------------------------

TEST(CoreStrings, StringToNumberAcceptsOnlyWholeDecimalNumbers)
{
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // Blanks around the number are allowed, but the rest must be used up completely, so 12abc is
    // refused and not read as 12. inf, nan and 0x10 are forms that strtod would take and that are
    // refused here. 1e999 is well formed but too large for a double. Each refused text gives 0.
    const Case cases[] = {
        {"48000", true, 48000},
        {"  44100 ", true, 44100},
        {"-3", true, -3},
        {"+2.5", true, 2.5},
        {".5", true, 0.5},
        {"1e3", true, 1000},
        {"1936746868", true, 1936746868.0},
        {"0.0001", true, 0.0001},
        {"", false, 0},
        {"   ", false, 0},
        {"abc", false, 0},
        {"12abc", false, 0},
        {"1 2", false, 0},
        {"0,5", false, 0},
        {"inf", false, 0},
        {"nan", false, 0},
        {"0x10", false, 0},
        {"--1", false, 0},
        {"-", false, 0},
        {".", false, 0},
        {"1e999", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from the opposite of the expected flag shows that the call really writes it,
        // for success and failure alike.
        bool ok = !c.ok;
        EXPECT_EQ(StringToNumber(std::string_view(c.text), kNumberFormatPOSIX, &ok), c.value);
        EXPECT_EQ(ok, c.ok);
        const UTF16String wide = UTF8to16(c.text);
        ok = !c.ok;
        EXPECT_EQ(StringToNumber(wide, 2, &ok), c.value);
        EXPECT_EQ(ok, c.ok);

        float f = 44100.0f;
        EXPECT_EQ(StringToNumber(wide, f), c.ok);
        // 1936746868 has no exact float, since floats of that size lie 128 apart. The expected
        // value is therefore cast too and becomes 1936746880.
        EXPECT_EQ(f, c.ok ? static_cast<float>(c.value) : 44100.0f) << "a failed read keeps the preset";
        double d = 120.0;
        EXPECT_EQ(StringToNumber(std::string_view(c.text), d), c.ok);
        EXPECT_EQ(d, c.ok ? c.value : 120.0);
    }
    // Wide text with characters outside ASCII is no number.
    EXPECT_EQ(StringToNumber(u"4\u0664", 2), 0.0);
}

TEST(CoreStrings, NumberToStringRoundsAndTrimsTheFraction)
{
    struct Case {
        double value;
        int maxFraction, minFraction, maxLength;
        std::u16string text;
    };
    // The value is rounded to maxFraction digits, then trailing zeros are cut down to minFraction.
    // So 3.999 with 2 and 0 becomes 4.00 and then 4, while 5.0 with 3 and 1 keeps one zero. A text
    // longer than maxLength changes to exponent form: 1e40 needs 41 digits, more than 31. A
    // maxLength of 0 means no limit.
    const Case cases[] = {
        {48000.0, 1, 0, 31, u"48000"},
        {44100.0, 1, 0, 31, u"44100"},
        {22050.5, 1, 0, 31, u"22050.5"},
        {11025.26, 1, 0, 31, u"11025.3"},
        {12.34567, 3, 1, 31, u"12.346"},
        {5.0, 3, 1, 31, u"5.0"},
        {0.0, 3, 1, 31, u"0.0"},
        {99.95, 3, 1, 31, u"99.95"},
        {100.0, 3, 1, 31, u"100.0"},
        {0.0004, 3, 1, 31, u"0.0"},
        {-0.0004, 3, 1, 31, u"0.0"},           // no "-0.0"
        {-2.5, 3, 1, 31, u"-2.5"},
        {0.1, 2, 2, 31, u"0.10"},
        {3.999, 2, 0, 31, u"4"},
        {1e40, 1, 0, 31, u"1e+40"},            // too long for 31 characters
        {1e40, 1, 0, 0, u"10000000000000000303786028427003666890752"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Units(NumberToString(c.value, c.maxFraction, c.minFraction, 2, c.maxLength)), c.text);
    }
    // This shorter form takes no minimum fraction, so a whole number prints without a decimal
    // point.
    EXPECT_EQ(Units(NumberToString(48000.0, 1, 2, 31)), u"48000");
    // Infinity can be printed but not read back, as StringToNumber refuses inf.
    EXPECT_EQ(Units(NumberToString(1.0 / 0.0, 1, 2, 31)), u"inf");
    EXPECT_EQ(Units(NumberToString(-1.0 / 0.0, 1, 2, 31)), u"-inf");
}

// ---- streams -------------------------------------------------------------------------------

TEST(CoreStrings, StreamsFormatLikeTheCppDefault)
{
    UTF16StringStream wide;
    // Floating-point values get six significant digits, so 1234567.0 is rounded to 1.23457e+06.
    // The large integer is the highest 64-bit unsigned value and would come out negative if it
    // were handled as signed.
    wide << u"rate " << 48000.0f << u" Hz, " << 0.1 << u' ' << 1234567.0 << u' ' << 1e-5 << u' ' << -7 << u' '
         << 18446744073709551615ull << u' ' << true << false << u' ' << 'x';
    EXPECT_EQ(Units(wide.str()), u"rate 48000 Hz, 0.1 1.23457e+06 1e-05 -7 18446744073709551615 10 x");

    UTF8StringStream narrow;
    // A standard stream would write the unsigned char as a character; here it counts as a number
    // and prints 200.
    narrow << "<" << std::uint64_t(42) << "> " << 44100.5 << " " << 1.0f / 3.0f << " " << short(-1) << " "
           << static_cast<unsigned char>(200);
    EXPECT_EQ(Bytes(narrow.str()), "<42> 44100.5 0.333333 -1 200");
}

TEST(CoreStrings, StreamsConvertBetweenEncodings)
{
    UTF16StringStream wide;
    const UTF8String name("Lautsprecher \xC3\xBC \xF0\x9F\x8E\xB5");
    // Narrow pieces put into the wide stream are decoded as UTF-8, whether they come as a literal,
    // a string or a view.
    wide << name << u" / " << "\xE2\x82\xAC" << u" / " << std::string("s") << u" / " << std::string_view("v");
    EXPECT_EQ(Units(wide.str()), u"Lautsprecher \u00FC \U0001F3B5 / \u20AC / s / v");

    UTF8StringStream narrow;
    const UTF16String text(u"\u00FC\U0001F3B5");
    // A single char of E9 is no complete UTF-8 sequence, so it ends up as the three bytes of
    // U+FFFD.
    narrow << text << " " << u"\u20AC" << " " << std::u16string(u"w") << " " << '\xE9';
    EXPECT_EQ(Bytes(narrow.str()), "\xC3\xBC\xF0\x9F\x8E\xB5 \xE2\x82\xAC w \xEF\xBF\xBD");
}

TEST(CoreStrings, StreamManipulatorsEndLinesAndCountFlushes)
{
    UTF16StringStream wide;
    wide << u"a" << zuncore::endl << u"b" << zuncore::flush;
    EXPECT_EQ(Units(wide.str()), u"a\nb");
    // endl counts as a flush as well as a line end, so together with the explicit flush there are
    // two.
    EXPECT_EQ(wide.GetFlushCount(), 2u);
    // Unlike clear on a standard stream, which resets the error state, this one empties the text.
    wide.clear();
    EXPECT_TRUE(wide.empty());

    UTF8StringStream narrow;
    narrow << "x" << zuncore::endl;
    EXPECT_EQ(Bytes(narrow.str()), "x\n");
    EXPECT_EQ(narrow.GetFlushCount(), 1u);
}

// ---- locale independence -------------------------------------------------------------------

// A decimal comma for the C++ locale, whatever the C library offers.
struct CommaPunct : std::numpunct<char> {
    // The other numpunct members keep their defaults, which do not group digits, so the comma is
    // the sole difference from the classic locale.
    char do_decimal_point() const override { return ','; }
};

class GermanLocale : public ::testing::Test {
protected:
    void SetUp() override
    {
        mOldGlobal = std::locale();
        const char* old = std::setlocale(LC_ALL, nullptr);
        // The text behind the returned pointer may be overwritten by the next setlocale call, so
        // it is copied before the locale is changed.
        mOldC = old ? old : "C";
        // The locale object takes over the facet and deletes it. A locale combined this way has no
        // name, so it cannot be relied on to switch the C library too, which is why setlocale is
        // called separately.
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
        // Systems name the same locale differently. A name that setlocale does not know returns
        // null and changes nothing, so the first accepted one wins.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "German", "de-DE"}) {
            if (std::setlocale(LC_ALL, name)) {
                mCLocale = name;
                break;
            }
        }
    }
    void TearDown() override
    {
        // Both locales belong to the whole process, so leaving them changed would affect the tests
        // that run later.
        std::setlocale(LC_ALL, mOldC.c_str());
        std::locale::global(mOldGlobal);
    }

    std::locale mOldGlobal;
    std::string mOldC;
    std::string mCLocale; // empty when the system has no German C locale
};

TEST_F(GermanLocale, NumbersKeepTheDecimalPoint)
{
    // Makes sure that the C library really writes a comma, as otherwise the checks below would
    // prove nothing about it. Without a German C locale, the C++ locale with its comma is still
    // tested.
    if (!mCLocale.empty()) {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        EXPECT_STREQ(text, "0,5") << "the C locale " << mCLocale << " is in force";
    }
    UTF16StringStream wide;
    wide << 0.5 << u" " << 44100.5f;
    EXPECT_EQ(Units(wide.str()), u"0.5 44100.5");
    UTF8StringStream narrow;
    narrow << 0.5;
    EXPECT_EQ(Bytes(narrow.str()), "0.5");
    EXPECT_EQ(Units(NumberToString(0.5, 3, 1, 2, 31)), u"0.5");
    EXPECT_EQ(StringToNumber(u"0.5", 2), 0.5);
    // The comma stays refused even while both locales may use it, so the same text reads alike on
    // every system.
    EXPECT_EQ(StringToNumber(u"0,5", 2), 0.0);
}

} // namespace
