// JSON values: member order, typed reads, malformed text, nesting limits.
#include <zuncore/serialization/json.h>
#include <zuncore/utility/strings.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

using namespace zuncore;
using namespace zuncore::serialization;

namespace {

// Builds Variant trees with AddToObject and AppendToArray, writes them as UTF-8 or UTF-16 JSON,
// and parses the text back with JSONParse to compare values. Text supplies the UTF-8 output as a
// std::string, taken by pointer and size, so the tests can compare it with literals or feed it
// back to the parser. Typed reads are driven by a table of ReadCase rows passed through a single
// parameterised test. Malformed text, wrong types and too much nesting are expected to surface as
// std::runtime_error. The tests share no values, but the locale test changes process-wide state
// while it runs.
std::string Text(const Variant& v)
{
    const UTF8String s = GetJSONUTF8String(v);
    return std::string(s.data(), s.size());
}

TEST(JSON, ObjectMembersComeOutInByteOrderOfTheirNames)
{
    Variant object = Variant::MakeObject();
    // Inserted unsorted on purpose. By bytes, 'B' (0x42) comes before '_' (0x5F) and 'a' (0x61),
    // "a" comes before its extension "aa", and the two-byte name starting with 0xC3 comes last.
    for (const char* name : {"b", "a", "\xC3\xA9", "B", "aa", "_", "qob.io.audio.userdata", "qob.io.audio.classes"})
        AddToObject(object, name, Variant(std::int32_t(1)));
    EXPECT_EQ(Text(object), "{\"B\":1,\"_\":1,\"a\":1,\"aa\":1,\"b\":1,"
                            "\"qob.io.audio.classes\":1,\"qob.io.audio.userdata\":1,\"\xC3\xA9\":1}");
    // Replacing keeps one member.
    AddToObject(object, "a", Variant(false));
    // Eight distinct names went in, so a second "a" must leave the count at 8 instead of making it
    // 9.
    EXPECT_EQ(object.Size(), 8u);
    EXPECT_FALSE(GetVariantInObject(object, "a").GetBool());
}

TEST(JSON, BuildsWritesAndParsesNestedValues)
{
    Variant root;  // null becomes an object
    Variant array;  // null becomes an array
    AppendToArray(array, Variant(std::int32_t(-2)));
    AppendToArray(array, Variant(true));
    AppendToArray(array, Variant());
    AppendToArray(array, Variant("x"));
    // The inner object is filled before it is appended, so the result does not depend on whether
    // AppendToArray copies its argument.
    Variant inner = Variant::MakeObject();
    AddToObject(inner, "k", Variant(0.5));
    AppendToArray(array, inner);
    AddToObject(root, "list", array);
    // Added after "list" but expected before it in the text. The value 0x6173696F is 1634953583 in
    // decimal, which is how it must be written.
    AddToObject(root, "id", Variant(std::uint32_t(0x6173696F)));

    const std::string text = "{\"id\":1634953583,\"list\":[-2,true,null,\"x\",{\"k\":0.5}]}";
    EXPECT_EQ(Text(root), text);
    const Variant parsed = JSONParse(text);
    // JSON text does not record which C++ integer type a number came from, so equality must hold
    // between the typed tree and the parsed one.
    EXPECT_EQ(parsed, root);
    EXPECT_EQ(GetVariantInObject(parsed, "id").GetUInt32(), 0x6173696Fu);
    const Variant list = GetVariantInObject(parsed, "list");
    ASSERT_TRUE(list.IsArray());
    // Asserted, not just expected, because the reads below index up to element 4.
    ASSERT_EQ(list.Size(), 5u);
    EXPECT_EQ(list.At(0).GetInt32(), -2);
    EXPECT_TRUE(list.At(1).GetBool());
    EXPECT_TRUE(list.At(2).IsNull());
    EXPECT_EQ(list.At(3).GetUTF8String(), "x");
    EXPECT_TRUE(ObjectHasProperty(list.At(4), "k"));
    EXPECT_EQ(GetVariantInObject(list.At(4), "k").GetDouble(), 0.5);
}

TEST(JSON, WideTextRoundTripsOutsideTheBasicPlane)
{
    // U+1F50A takes two UTF-16 units, D83D and DD0A, while U+00E9 takes one. The writer must emit
    // both characters literally, since the output is compared with this same text.
    const UTF16String text = u"{\"name\":\"Speakers \U0001F50A \u00E9\"}";
    const Variant parsed = JSONParse(text);
    EXPECT_EQ(GetVariantInObject(parsed, "name").GetString(), UTF16String(u"Speakers \U0001F50A \u00E9"));
    EXPECT_EQ(GetJSONString(parsed), text);
    // Escaped surrogate pairs read the same.
    EXPECT_EQ(JSONParse(std::string("\"\\ud83d\\udd0a\"")).GetString(), UTF16String(u"\U0001F50A"));
}

TEST(JSON, NumbersKeepTheirExactValue)
{
    Variant array = Variant::MakeArray();
    AppendToArray(array, Variant(std::numeric_limits<std::int64_t>::min()));
    // The value 18446744073709551615 needs 64 significant bits and a double holds 53, so a parser
    // that went through double would return a different number.
    AppendToArray(array, Variant(std::numeric_limits<std::uint64_t>::max()));
    AppendToArray(array, Variant(0.1));
    // 0.1f and 0.1 are different values; this one is read back with GetFloat and must give the
    // identical float.
    AppendToArray(array, Variant(0.1f));
    // The smallest positive double would turn into zero if the writer used a fixed number of
    // decimals.
    AppendToArray(array, Variant(std::numeric_limits<double>::denorm_min()));
    const Variant back = JSONParse(Text(array));
    EXPECT_EQ(back.At(0).GetInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(back.At(1).GetUInt64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(back.At(2).GetDouble(), 0.1);
    EXPECT_EQ(back.At(3).GetFloat(), 0.1f);
    EXPECT_EQ(back.At(4).GetDouble(), std::numeric_limits<double>::denorm_min());
}

// One row of the typed-read table: the JSON text, the name of the getter to call on the parsed
// value, and whether that call should succeed.
struct ReadCase {
    const char* text;
    const char* read;
    bool ok;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. A failing row is then shown as, for instance, "int32 of 1.5".
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.read << " of " << c.text; }

class JSONTypedRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JSONTypedRead, ReadsOrThrowsRuntimeError)
{
    const ReadCase& c = GetParam();
    // Parsed outside the expectations below, so a row whose text does not parse fails the test and
    // cannot pass as an expected throw of the getter.
    const Variant v = JSONParse(std::string(c.text));
    const std::string read = c.read;
    // Returns void because FAIL() expands to a return statement without a value. A misspelt getter
    // name ends there and fails the row.
    const std::function<void()> reader = [&] {
        if (read == "bool") v.GetBool();
        else if (read == "int32") v.GetInt32();
        else if (read == "uint32") v.GetUInt32();
        else if (read == "int64") v.GetInt64();
        else if (read == "uint64") v.GetUInt64();
        else if (read == "double") v.GetDouble();
        else if (read == "float") v.GetFloat();
        else if (read == "string") v.GetString();
        else if (read == "at0") v.At(0);
        else FAIL() << read;
    };
    if (c.ok)
        EXPECT_NO_THROW(reader());
    else
        EXPECT_THROW(reader(), std::runtime_error);
}

// Integer rows sit on both sides of a limit: 2147483647 reads as int32 and 2147483648 throws. An
// integer such as 3 may be read as double, but true, null and the string "5" are not converted to
// numbers. At(0) must throw on an empty array and on an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, JSONTypedRead,
    ::testing::Values(ReadCase{"true", "bool", true}, ReadCase{"1", "bool", false}, ReadCase{"null", "bool", false},
                      ReadCase{"-2147483648", "int32", true}, ReadCase{"2147483647", "int32", true},
                      ReadCase{"2147483648", "int32", false}, ReadCase{"-2147483649", "int32", false},
                      ReadCase{"1.5", "int32", false}, ReadCase{"\"5\"", "int32", false},
                      ReadCase{"4294967295", "uint32", true}, ReadCase{"4294967296", "uint32", false},
                      ReadCase{"-1", "uint32", false}, ReadCase{"9223372036854775807", "int64", true},
                      ReadCase{"9223372036854775808", "int64", false}, ReadCase{"18446744073709551615", "uint64", true},
                      ReadCase{"-1", "uint64", false}, ReadCase{"3", "double", true}, ReadCase{"true", "double", false},
                      ReadCase{"null", "double", false}, ReadCase{"1e3", "float", true}, ReadCase{"\"x\"", "string", true},
                      ReadCase{"1", "string", false}, ReadCase{"[]", "at0", false}, ReadCase{"{}", "at0", false}));

TEST(JSON, MalformedTextThrowsRuntimeError)
{
    // Covers truncated input, trailing and missing commas, single quotes, an unknown escape, a
    // byte that is not valid UTF-8, a leading zero, a second top-level value, a bare control
    // character and a comment.
    const char* const texts[] = {"",        "{",       "{\"a\":}",   "[1,]",     "{'a':1}", "tru",
                                 "\"\\x\"", "\"\xFF\"", "1 2",        "{\"a\" 1}", "[1 2]",   "\"unterminated",
                                 "nul",     "01",      "{\"a\":1,}", "\x01",     "[",       "/* */ 1"};
    for (const char* text : texts)
        EXPECT_THROW(JSONParse(std::string(text)), std::runtime_error) << text;
}

TEST(JSON, MissingMembersAndWrongContainersThrowRuntimeError)
{
    Variant object = Variant::MakeObject();
    Variant array = Variant::MakeArray();
    Variant number(1.0);
    EXPECT_THROW(GetVariantInObject(object, "absent"), std::runtime_error);
    EXPECT_THROW(GetVariantInObject(array, "a"), std::runtime_error);
    // Asking whether a member exists gives false on a value that is not an object, whereas
    // fetching the member throws.
    EXPECT_FALSE(ObjectHasProperty(array, "a"));
    EXPECT_FALSE(ObjectHasProperty(number, "a"));
    // A null Variant turns into the container it is used as, but a value that already has another
    // type must be refused, not replaced.
    EXPECT_THROW(AddToObject(array, "a", Variant()), std::runtime_error);
    EXPECT_THROW(AppendToArray(object, Variant()), std::runtime_error);
    EXPECT_THROW(AppendToArray(number, Variant()), std::runtime_error);
}

TEST(JSON, NestingIsLimited)
{
    // nested(3) gives "[[[]]]", so the depth equals the number of opening brackets.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit itself is still accepted; one level more is the first depth to fail.
    EXPECT_NO_THROW(JSONParse(nested(kMaxJSONDepth)));
    EXPECT_THROW(JSONParse(nested(kMaxJSONDepth + 1)), std::runtime_error);
    // Far deeper input fails cleanly, unbalanced or not.
    EXPECT_THROW(JSONParse(nested(1000000)), std::runtime_error);
    // A member name must follow the first brace, so this text is malformed from its second
    // character as well as deep.
    EXPECT_THROW(JSONParse(std::string(1000000, '{')), std::runtime_error);
    // Unlike bare braces, each repeated piece is a valid start of a member, so the parser meets
    // real object nesting here.
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_THROW(JSONParse(objects), std::runtime_error);
}

TEST(JSON, LargeFlatInputParses)
{
    std::string text = "[";
    for (int i = 0; i < 200000; ++i)
        text += std::to_string(i) + ",";
    // The loop leaves a trailing comma, which this last string of 1048576 characters uses up.
    // Together with the 200000 numbers that makes 200001 elements.
    text += "\"" + std::string(1 << 20, 'x') + "\"]";
    const Variant v = JSONParse(text);
    EXPECT_EQ(v.Size(), 200001u);
}

TEST(JSON, NumbersIgnoreTheProcessLocale)
{
    // The names of comma locales differ between platforms. setlocale returns null for one it does
    // not know and leaves the current locale as it was, so the loop can simply try the next.
    const char* const locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252"};
    const char* set = nullptr;
    for (const char* l : locales)
        if ((set = std::setlocale(LC_ALL, l)) != nullptr)
            break;
    if (!set)
        GTEST_SKIP() << "no locale with a decimal comma";
    Variant v = Variant::MakeArray();
    AppendToArray(v, Variant(0.5));
    // Both directions run while the comma locale is active: locale-aware formatting would write
    // 0,5, and locale-aware parsing would stop at the point in 2.25 and give 2.
    const std::string text = Text(v);
    const double back = JSONParse(std::string("[2.25]")).At(0).GetDouble();
    // Set back before the expectations, so that their outcome is reported under "C" again.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(text, "[0.5]");
    EXPECT_EQ(back, 2.25);
}

} // namespace
