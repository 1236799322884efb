// Property lists and their typed JSON form.
#include <zuncore/proplist/proplist.h>
#include <zuncore/serialization/json.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

using namespace zuncore;
using namespace zuncore::proplist;
using namespace zuncore::serialization;

namespace {

std::string Text(const Variant& v)
{
    const UTF8String s = GetJSONUTF8String(v);
    return std::string(s.data(), s.size());
}

std::string ListText(const PropList& list) { return Text(JSONConvert<PropList>::ToJSON(list)); }

// Reading takes two steps, JSON text to Variant and Variant to typed list, and an exception from
// either one reaches the caller.
PropList FromText(const std::string& text) { return JSONConvert<PropList>::FromJSON(JSONParse(text)); }

TEST(PropList, TypedGettersTellMissingFromOtherTypes)
{
    PropList config;
    PropList sub;
    sub.SetBool("AudioForceOutputOnly", true);
    sub.SetBool("Disabled", false);
    sub.SetInt32("number", 7);
    config.SetPropList("zunaudiodevice", sub);

    const PropList* found = config.FindPropList("zunaudiodevice");
    ASSERT_NE(found, nullptr);
    // b starts as the opposite of the stored value, so a getter that reports success without
    // writing would be noticed.
    bool b = true;
    EXPECT_TRUE(found->GetBool("Disabled", b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(found->GetBool("AudioForceOutputOnly", b));
    EXPECT_TRUE(b);
    b = true;
    EXPECT_FALSE(found->GetBool("missing", b));
    EXPECT_FALSE(found->GetBool("number", b));  // an int is no bool
    EXPECT_TRUE(b);                              // out untouched
    EXPECT_TRUE(found->Has("number"));
    std::int64_t wide = 0;
    EXPECT_FALSE(found->GetInt64("number", wide));  // exactly the stored type
    std::int32_t narrow = 0;
    EXPECT_TRUE(found->GetInt32("number", narrow));
    EXPECT_EQ(narrow, 7);
    EXPECT_EQ(config.FindPropList("zunaudiodevice/none"), nullptr);
    // A key that exists but holds another type gives null, just like a missing key, so a null
    // result does not prove that the key is absent.
    EXPECT_EQ(sub.FindPropList("number"), nullptr);
}

TEST(PropList, SetReplacesEraseRemovesAndIterationIsInKeyByteOrder)
{
    PropList list;
    list.SetUInt32("b", 1);
    list.SetString("a", u"x");
    list.Set("C", PropValue(2.5));
    list.Set("a", PropValue("utf8 text"));  // replaces, with the new type
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.Find("a")->GetType(), PropType::kUTF8String);
    std::string keys;
    for (const auto& entry : list)
        keys += std::string(entry.first.data(), entry.first.size());
    // C is 43 in hex and a is 61, so capitals sort before small letters, and the order of
    // insertion does not matter.
    EXPECT_EQ(keys, "Cab");
    EXPECT_TRUE(list.Erase("b"));
    EXPECT_FALSE(list.Erase("b"));
    EXPECT_EQ(list.size(), 2u);
    list.FindPropList("none");
    list.SetPropList("sub", PropList());
    // The pointer leads into the list itself, so the second lookup sees the change without another
    // SetPropList.
    list.FindPropList("sub")->SetBool("inner", true);  // edited in place
    bool inner = false;
    EXPECT_TRUE(list.FindPropList("sub")->GetBool("inner", inner) && inner);
    list.Clear();
    EXPECT_TRUE(list.empty());
}

TEST(PropList, EqualityComparesTypesAndValues)
{
    PropList a;
    a.SetInt32("n", 1);
    // An ordinary comparison finds NaN unequal to itself, and a list that holds one would then
    // differ from its own copy. The round-trip tests below rely on this rule, because their list
    // contains a NaN.
    a.SetDouble("nan", std::numeric_limits<double>::quiet_NaN());
    PropList b = a;
    EXPECT_EQ(a, b);  // NaN equals NaN here
    b.SetUInt32("n", 1);
    EXPECT_NE(a, b);  // same number, other type
    b.SetInt32("n", 1);
    EXPECT_EQ(a, b);
    b.SetPropList("x", PropList());
    EXPECT_NE(a, b);
}

// Builds the list used by the round-trip tests, with edge values for each number type and nesting
// of lists in lists. Each call makes an equal list anew, so a test can call it a second time to
// get the expected value.
PropList RichList()
{
    PropList nested;
    nested.SetBool("flag", true);
    nested.SetString("name", u"Line \U0001F3A4 In");
    PropList deeper;
    // The largest 64-bit value needs more digits than a double holds, so it would change if the
    // number passed through one.
    deeper.SetUInt64("big", std::numeric_limits<std::uint64_t>::max());
    nested.SetPropList("deeper", deeper);

    // The casts choose the stored type of each element, which is part of what has to survive. The
    // last element is a list that itself ends in an empty list.
    PropValueList values{PropValue(std::int32_t(-1)), PropValue(std::uint32_t(1)), PropValue(0.25f), PropValue(u"\U00010348"),
                         PropValue(nested), PropValue(PropValueList{PropValue(false), PropValue(PropValueList{})})};

    PropList list;
    list.SetInt32("i32.min", std::numeric_limits<std::int32_t>::min());
    list.SetInt32("i32.max", std::numeric_limits<std::int32_t>::max());
    list.SetInt32("i32.zero", 0);
    list.SetUInt32("u32.max", std::numeric_limits<std::uint32_t>::max());
    list.SetUInt32("u32.small", 5);
    list.SetUInt16("u16.max", std::numeric_limits<std::uint16_t>::max());
    list.SetUInt16("u16.zero", 0);
    list.SetInt64("i64.min", std::numeric_limits<std::int64_t>::min());
    list.SetInt64("i64.max", std::numeric_limits<std::int64_t>::max());
    list.SetUInt64("u64.max", std::numeric_limits<std::uint64_t>::max());
    // 2^53 + 1 is 9007199254740993, the first whole number that a double cannot hold; by way of a
    // double it would come back ending in 992.
    list.SetUInt64("u64.above53", (std::uint64_t(1) << 53) + 1);
    // The float nearest to 0.1 is not the double nearest to 0.1, so this entry and d.tenth hold
    // different values.
    list.SetFloat("f.tenth", 0.1f);
    list.SetFloat("f.max", std::numeric_limits<float>::max());
    list.SetFloat("f.denorm", std::numeric_limits<float>::denorm_min());
    list.SetFloat("f.negzero", -0.0f);
    list.SetFloat("f.nan", std::numeric_limits<float>::quiet_NaN());
    list.SetFloat("f.inf", std::numeric_limits<float>::infinity());
    list.SetDouble("d.tenth", 0.1);
    list.SetDouble("d.pi", 3.141592653589793);
    list.SetDouble("d.max", std::numeric_limits<double>::max());
    list.SetDouble("d.denorm", std::numeric_limits<double>::denorm_min());
    list.SetDouble("d.negzero", -0.0);
    list.SetDouble("d.neginf", -std::numeric_limits<double>::infinity());
    list.SetDouble("d.whole", 48000.0);
    list.SetBool("b.true", true);
    list.SetBool("b.false", false);
    list.SetString("s.empty", u"");
    // Quotes and backslashes must be escaped in JSON, and the first character needs a surrogate
    // pair in UTF-16.
    list.SetString("s.nonbmp", u"\U0001F600 \u00FC \"quoted\" \\ /");
    // The length is given because the text would otherwise end at the zero.
    list.SetString("s.nul", UTF16String(u"a\0b", 3));
    list.SetUTF8String("u8", UTF8String("\xE2\x82\xAC euro"));
    list.SetPropList("nested", nested);
    list.SetList("values", values);
    list.SetList("empty.list", PropValueList{});
    // Despite the key, this is an empty property list; the entry before it is the empty value
    // list. The two must not be confused when they are read back.
    list.SetPropList("empty.list2", PropList());
    return list;
}

TEST(PropListJSON, RoundTripKeepsTypesAndExactValues)
{
    const PropList original = RichList();
    const std::string text = ListText(original);
    const PropList back = FromText(text);
    EXPECT_EQ(back, original);
    // Writing the result again must give the same text, so the form is stable and not just
    // equivalent.
    EXPECT_EQ(ListText(back), text);

    // Types survive: the unsigned is not read back as a signed number, nor the float as double.
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    EXPECT_TRUE(back.GetUInt32("u32.small", u32));
    EXPECT_FALSE(back.GetInt32("u32.small", i32));
    std::uint16_t u16 = 0;
    EXPECT_TRUE(back.GetUInt16("u16.max", u16));
    EXPECT_EQ(u16, std::numeric_limits<std::uint16_t>::max());
    EXPECT_FALSE(back.GetUInt32("u16.max", u32));
    EXPECT_FALSE(back.GetUInt16("u32.small", u16));
    float f = 0;
    double d = 0;
    EXPECT_TRUE(back.GetFloat("f.tenth", f));
    EXPECT_EQ(f, 0.1f);
    EXPECT_FALSE(back.GetDouble("f.tenth", d));
    EXPECT_TRUE(back.GetDouble("d.whole", d));
    EXPECT_TRUE(back.GetFloat("f.negzero", f));
    // -0.0f compares equal to 0.0f, so a lost sign would not show in a comparison by value;
    // signbit looks at the sign itself.
    EXPECT_TRUE(std::signbit(f));
    EXPECT_TRUE(back.GetDouble("d.negzero", d));
    EXPECT_TRUE(std::signbit(d));
    EXPECT_TRUE(back.GetFloat("f.nan", f));
    EXPECT_TRUE(std::isnan(f));
    UTF16String s;
    EXPECT_TRUE(back.GetString("s.nul", s));
    // Three units mean that the zero in the middle did not end the text on the way.
    EXPECT_EQ(s.size(), 3u);
    std::uint64_t u64 = 0;
    EXPECT_TRUE(back.FindPropList("nested")->FindPropList("deeper")->GetUInt64("big", u64));
    EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
}

TEST(PropListJSON, RoundTripSurvivesAWideSettingsText)
{
    // The way a host stores it: inside a settings object, as wide text.
    Variant root = Variant::MakeObject();
    // The list goes in as a Variant and not as finished text, so it becomes a nested object of the
    // settings and not a quoted string.
    AddToObject(root, "qob.io.audio.userdata", JSONConvert<PropList>::ToJSON(RichList()));
    AddToObject(root, "qob.io.audio.outputonly", Variant(false));
    const UTF16String wide = GetJSONString(root);
    const Variant parsed = JSONParse(wide);
    // Just the one member is taken out and converted. The entry beside it is a bare bool without
    // type and value, which the typed reader would refuse.
    const PropList back = JSONConvert<PropList>::FromJSON(GetVariantInObject(parsed, "qob.io.audio.userdata"));
    EXPECT_EQ(back, RichList());
    EXPECT_EQ(GetJSONString(parsed), wide);
}

TEST(PropListJSON, WrittenFormNamesEachValuesType)
{
    PropList list;
    list.SetBool("qob.io.audio.UseDocumentSamplerate", true);
    list.SetUInt32("qob.io.audio.DefaultDeviceClassID", 0x61736970);
    // JSON has no hexadecimal numbers, so this value appears in decimal below, as 1634953584.
    list.SetFloat("f", 0.5f);
    // JSON has no number for NaN, so the value is written as the string nan, and the type beside
    // it tells how to read that string.
    list.SetDouble("nan", std::nan(""));
    list.SetList("l", PropValueList{PropValue(std::int64_t(-3)), PropValue(std::uint16_t(78))});
    // Entries come out in key order and not in the order they were set, which makes the text
    // predictable. Elements of a list carry their own type in the same way as entries do.
    EXPECT_EQ(ListText(list),
              "{\"f\":{\"type\":\"float\",\"value\":0.5},"
              "\"l\":{\"type\":\"list\",\"value\":[{\"type\":\"int64\",\"value\":-3},"
              "{\"type\":\"uint16\",\"value\":78}]},"
              "\"nan\":{\"type\":\"double\",\"value\":\"nan\"},"
              "\"qob.io.audio.DefaultDeviceClassID\":{\"type\":\"uint32\",\"value\":1634953584},"
              "\"qob.io.audio.UseDocumentSamplerate\":{\"type\":\"bool\",\"value\":true}}");
    EXPECT_EQ(ListText(FromText("{}")), "{}");
}

TEST(PropListJSON, MalformedListsThrowRuntimeError)
{
    // An entry must be an object with exactly type and value, and the type must be a known name.
    // Numbers are checked against their type: 2147483648 is one too many for int32, 65536 for
    // uint16 and 9223372036854775808 for int64. 1.0 is refused for int32 although it is whole,
    // because it is not written as an integer. The rules hold inside nested lists as well.
    const char* const texts[] = {
        "[]",
        "1",
        "null",
        "{\"a\":1}",
        "{\"a\":{\"type\":\"int32\"}}",
        "{\"a\":{\"value\":1}}",
        "{\"a\":{\"type\":\"int32\",\"value\":1,\"extra\":0}}",
        "{\"a\":{\"type\":7,\"value\":1}}",
        "{\"a\":{\"type\":\"int16\",\"value\":1}}",
        "{\"a\":{\"type\":\"int32\",\"value\":2147483648}}",
        "{\"a\":{\"type\":\"int32\",\"value\":1.0}}",
        "{\"a\":{\"type\":\"uint32\",\"value\":-1}}",
        "{\"a\":{\"type\":\"uint64\",\"value\":-1}}",
        "{\"a\":{\"type\":\"uint16\",\"value\":65536}}",
        "{\"a\":{\"type\":\"uint16\",\"value\":-1}}",
        "{\"a\":{\"type\":\"int64\",\"value\":9223372036854775808}}",
        "{\"a\":{\"type\":\"bool\",\"value\":1}}",
        "{\"a\":{\"type\":\"float\",\"value\":\"abc\"}}",
        "{\"a\":{\"type\":\"double\",\"value\":null}}",
        "{\"a\":{\"type\":\"string\",\"value\":5}}",
        "{\"a\":{\"type\":\"utf8string\",\"value\":[]}}",
        "{\"a\":{\"type\":\"proplist\",\"value\":[]}}",
        "{\"a\":{\"type\":\"proplist\",\"value\":{\"b\":2}}}",
        "{\"a\":{\"type\":\"list\",\"value\":{}}}",
        "{\"a\":{\"type\":\"list\",\"value\":[1]}}",
    };
    for (const char* text : texts)
        EXPECT_THROW(FromText(text), std::runtime_error) << text;
}

TEST(PropListJSON, NestingIsLimitedBothWays)
{
    // A depth of 1 is the innermost list alone, and each pass of the loop wraps it once more, so
    // depth 3 gives p, then p, then leaf.
    const auto nestedList = [](int depth) {
        PropList list;
        list.SetBool("leaf", true);
        for (int i = 1; i < depth; ++i) {
            PropList outer;
            outer.SetPropList("p", list);
            list = outer;
        }
        return list;
    };
    // The limit itself must still work and one level more must fail, so a bound that is off by one
    // in either direction is noticed.
    const PropList deepest = nestedList(kMaxPropListDepth);
    EXPECT_EQ(FromText(ListText(deepest)), deepest);
    EXPECT_THROW(JSONConvert<PropList>::ToJSON(nestedList(kMaxPropListDepth + 1)), std::runtime_error);

    PropValueList lists;
    // Value lists count towards the limit too. The loop wraps the empty list kMaxPropListDepth
    // times, which already makes one list more than the limit before the holder is added.
    for (int i = 1; i < kMaxPropListDepth + 1; ++i)
        lists = PropValueList{PropValue(lists)};
    PropList holder;
    holder.SetList("l", lists);
    EXPECT_THROW(JSONConvert<PropList>::ToJSON(holder), std::runtime_error);

    // Text nested beyond the limit, as a host might hand over, is refused too.
    std::string text;
    // The text is built by hand because the writer would refuse such a list. Each pass opens two
    // braces, one for the list and one for the entry, and the loop below closes them in pairs. The
    // result is well-formed JSON, so its depth is the reason for the refusal.
    for (int i = 0; i < kMaxPropListDepth + 1; ++i)
        text += "{\"p\":{\"type\":\"proplist\",\"value\":";
    text += "{}";
    for (int i = 0; i < kMaxPropListDepth + 1; ++i)
        text += "}}";
    EXPECT_THROW(FromText(text), std::runtime_error);
}

} // namespace
