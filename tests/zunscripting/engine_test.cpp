// The engine side: members found by name and dispatched on their flags, arguments checked,
// failures as ScriptExceptions that name the member.
#include "probeobject.h"

#include <zunscripting/propertylistobject.h>
#include <zunscripting/scriptengine.h>

#include <zuncore/proplist/proplist.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <functional>
#include <string>

namespace zadtest {
namespace {

using namespace zunscripting;

// Drives script objects the way a script would: the engine finds a member by name in the object's
// definition, checks its kind and arguments, calls it and returns a Value. The fixture gives every
// test a new Probe and an engine. One table lists the failures with their exact texts, and smaller
// tests cover the Value and ScriptException types. The last test reads a shared property list
// through the same engine calls.
class ScriptEngineTest : public ::testing::Test {
protected:
    // Made by the factory because the engine needs a definition: a ProbeObject made with plain new
    // is refused, as a case below shows.
    ScriptObjectPtr probe = ScriptObjectFactory::CreateObject("Probe");
    ScriptEngine engine;
};

TEST_F(ScriptEngineTest, MembersAreReadWrittenAndCalledByName)
{
    ASSERT_TRUE(probe);
    EXPECT_EQ(engine.Get(probe, "name"), Value(u"probe"));
    EXPECT_EQ(engine.Get(probe, "count"), Value(0));
    EXPECT_EQ(engine.Set(probe, "count", Value(7)), Value(true));
    EXPECT_EQ(engine.Get(probe, "count"), Value(7));
    // A refused value is no exception: Set returns the setter's false, and the count stays 7.
    EXPECT_EQ(engine.Set(probe, "count", Value(-1)), Value(false)) << "the setter's answer comes back";
    EXPECT_EQ(engine.Get(probe, "count"), Value(7));
    // A void method gives an empty Value.
    EXPECT_EQ(engine.Call(probe, "reset"), Value());
    EXPECT_EQ(engine.Get(probe, "count"), Value(0));

    // 1.5 * 2 plus the 4 characters of "abcd" is 7.
    EXPECT_EQ(engine.Call(probe, "scale", {Value(1.5f), Value(2), Value(u"abcd")}), Value(7.0f));
    EXPECT_EQ(engine.Call(probe, "scale", {Value(3), Value(2), Value(u"")}), Value(6.0f)) << "an int for a float";
    EXPECT_EQ(engine.Call(probe, "ratio", {Value(3)}), Value(1.5));
    EXPECT_EQ(engine.Call(probe, "ratio", {Value(0.5f)}), Value(0.25)) << "a float for a double";
    const Value floats(std::vector<float>{1.0f, 2.0f});
    EXPECT_EQ(engine.Call(probe, "echo", {floats}), floats);

    EXPECT_EQ(engine.CallStatic("Probe", "twice", {Value(21)}), Value(42));
    // Read after the static call above, which has already made the factory object. Taken earlier,
    // the number could be one short of what the engine then reports.
    const int live = ProbeObject::sLive.load();
    EXPECT_EQ(engine.GetStatic("Probe", "live"), Value(live)) << "runs on the factory object, which exists";
}

TEST_F(ScriptEngineTest, ObjectsOfOwnershipPassingMembersBelongToTheEngine)
{
    const Value child = engine.Call(probe, "child");
    ASSERT_EQ(child.GetKind(), ValueKind::kObject);
    ASSERT_TRUE(child.GetScriptObject());
    // The engine sets the mark on what an "owned" member returns. For a vector, as with "children"
    // below, it marks each element.
    EXPECT_TRUE(child.GetScriptObject()->IsObjectOwner());
    const Value children = engine.Get(probe, "children");
    ASSERT_EQ(children.GetScriptObjectVector().size(), 2u);
    for (const ScriptObjectPtr& object : children.GetScriptObjectVector())
        EXPECT_TRUE(object->IsObjectOwner());
    // The probe came straight from the factory and not out of such a member, so it carries no
    // mark.
    EXPECT_FALSE(probe->IsObjectOwner());
}

TEST_F(ScriptEngineTest, FailuresNameTheMember)
{
    struct Case {
        const char* what;
        // Only stored here and run in the loop below, so that the exception is caught there with
        // the case's name in the trace.
        std::function<Value()> call;
        const char* text;
    };
    // Arguments are counted from 1 in the texts, and their names come from the definition.
    // Conversions only widen: an int passes for a float and a float for a double, as tested above,
    // but a double for a float is refused. An exception from the member itself gets the member's
    // name in front, unless it is a ScriptException, whose text stays as it is.
    const Case cases[] = {
        {"unknown member", [&] { return engine.Get(probe, "missing"); }, "Probe has no member \"missing\""},
        {"read-only write", [&] { return engine.Set(probe, "name", Value(u"x")); }, "Probe.name is read-only"},
        {"method read", [&] { return engine.Get(probe, "reset"); }, "Probe.reset is a method, not a property"},
        {"method written", [&] { return engine.Set(probe, "reset", Value(1)); },
         "Probe.reset is a method, not a property"},
        {"property called", [&] { return engine.Call(probe, "count"); },
         "Probe.count is a read-write property, not a method"},
        {"static through an object", [&] { return engine.Call(probe, "twice", {Value(1)}); }, "Probe.twice is static"},
        {"object member as static", [&] { return engine.GetStatic("Probe", "name"); }, "Probe.name is not static"},
        {"too few arguments", [&] { return engine.Call(probe, "scale", {Value(1.0f)}); },
         "Probe.scale takes 3 argument(s), not 1"},
        {"too many arguments", [&] { return engine.Call(probe, "reset", {Value(1)}); },
         "Probe.reset takes 0 argument(s), not 1"},
        {"wrong kind", [&] { return engine.Call(probe, "scale", {Value(1.0f), Value(u"2"), Value(u"")}); },
         "Probe.scale: argument 2 (times) must be int, not string"},
        {"double for a float", [&] { return engine.Call(probe, "scale", {Value(1.0), Value(2), Value(u"")}); },
         "Probe.scale: argument 1 (factor) must be float, not double"},
        {"wrong kind written", [&] { return engine.Set(probe, "count", Value(1.0f)); },
         "Probe.count: argument 1 (count) must be int, not float"},
        {"no function", [&] { return engine.GetStatic("Probe", "nothing"); }, "Probe.nothing has no member function"},
        {"unknown class", [&] { return engine.GetStatic("Nobody", "live"); }, "no script class \"Nobody\""},
        {"no object", [&] { return engine.Get(ScriptObjectPtr(), "name"); }, "no object for \"name\""},
        {"object without definition", [&] { return engine.Get(ScriptObjectPtr(new ProbeObject()), "name"); },
         "Probe object without a definition"},
        {"standard exception of the member", [&] { return engine.Get(probe, "fails"); }, "Probe.fails: broken"},
        {"script exception of the member", [&] { return engine.Get(probe, "refuses"); }, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const ScriptException& e) {
            EXPECT_STREQ(e.what(), c.text);
            // The same text in both forms: what() is UTF-8 and GetText() UTF-16.
            EXPECT_EQ(e.GetText(), zuncore::utility::UTF8to16(c.text));
        }
    }
}

TEST_F(ScriptEngineTest, TheInvalidMarkTellsOfTheLatestCall)
{
    EXPECT_THROW(engine.Get(probe, "refuses"), ScriptException);
    EXPECT_TRUE(probe->IsInvalidated());
    // A later call that succeeds clears the mark, so it has to be read before the object is used
    // again.
    EXPECT_EQ(engine.Get(probe, "name"), Value(u"probe"));
    EXPECT_FALSE(probe->IsInvalidated());
}

TEST(ScriptValue, TypedReadsOfAnotherKindThrow)
{
    EXPECT_TRUE(Value().IsEmpty());
    EXPECT_EQ(Value(1u).GetKind(), ValueKind::kUInt32);
    EXPECT_EQ(Value(true).GetKind(), ValueKind::kBool);
    EXPECT_EQ(Value(std::vector<int>{1}).GetIntVector(), std::vector<int>{1});
    try {
        Value(1).GetString();
        ADD_FAILURE() << "no exception";
    } catch (const ScriptException& e) {
        EXPECT_STREQ(e.what(), "the value is int, not string");
    }
    // Typed reads do not convert, not even between int and unsigned with the same number.
    EXPECT_THROW(Value(1u).GetInt32(), ScriptException);
    // An empty Value throws too and does not pass for a null object.
    EXPECT_THROW(Value().GetScriptObject(), ScriptException);
    // Equality includes the kind: the same number as int and as unsigned is not equal.
    EXPECT_NE(Value(1), Value(1u));
    EXPECT_NE(Value(1.0f), Value(1.0));
}

TEST(ScriptException, TypesCarryTheirText)
{
    EXPECT_EQ(ScriptException(kScriptExceptionUnknown).GetText(), GetExceptionString(kScriptExceptionUnknown));
    EXPECT_EQ(ScriptException(kScriptExceptionUnknown).GetType(), kScriptExceptionUnknown);
    EXPECT_EQ(ScriptException(kScriptExceptionUIThreadTimeout).GetText(),
              GetExceptionString(kScriptExceptionUIThreadTimeout));
    EXPECT_NE(GetExceptionString(kScriptExceptionUnknown), GetExceptionString(kScriptExceptionUIThreadTimeout));
    // A type without a text of its own gets a general one with its number.
    EXPECT_EQ(GetExceptionString(ScriptExceptionType(5)), u"Script exception 5");
    EXPECT_EQ(ScriptException(u"\u00e9t\u00e9").GetType(), kScriptExceptionText);
    EXPECT_STREQ(ScriptException(u"\u00e9t\u00e9").what(), "\xc3\xa9t\xc3\xa9");
}

// --- property-list objects --------------------------------------------------------------------

TEST(PropertyListObject, ShowsTheSharedListItself)
{
    auto list = boost::make_shared<zuncore::proplist::PropList>();
    list->SetDouble("avg", 0.25);
    const ScriptObjectPtr object = ScriptObjectFactory::CreateObject(PropertyListObject::GetClassname());
    auto* typed = dynamic_cast<PropertyListObject*>(object.get());
    ASSERT_NE(typed, nullptr);
    typed->Initialize(list);
    // The pointers are equal, so the object holds the caller's list and not a copy; the changes
    // made below rely on that.
    EXPECT_EQ(typed->GetPropList(), list);

    // Changed by its owner after Initialize: the object reads the change.
    list->SetInt32("count", 3);
    list->SetUTF8String("name", "n\xc3\xa4me");
    list->SetInt64("big", 1ll << 40);
    list->SetUInt16("small", 12);
    list->SetPropList("nested", zuncore::proplist::PropList());
    ScriptEngine engine;
    // The keys come back sorted by name, not in the order in which they were set.
    EXPECT_EQ(engine.Get(object, "keys"),
              Value(Value::StringVector{u"avg", u"big", u"count", u"name", u"nested", u"small"}));
    EXPECT_EQ(engine.Call(object, "value", {Value(u"avg")}), Value(0.25));
    EXPECT_EQ(engine.Call(object, "value", {Value(u"count")}), Value(3));
    EXPECT_EQ(engine.Call(object, "value", {Value(u"name")}), Value(u"n\u00e4me"));
    // A 64-bit integer comes back as a double. 2^40 is held exactly, but beyond 2^53 a double
    // can't hold every integer.
    EXPECT_EQ(engine.Call(object, "value", {Value(u"big")}), Value(double(1ll << 40)));
    EXPECT_EQ(engine.Call(object, "value", {Value(u"small")}), Value(std::uint32_t(12)));
    // A nested list reads as empty, just like a missing key; only "keys" tells the two apart.
    EXPECT_EQ(engine.Call(object, "value", {Value(u"nested")}), Value());
    EXPECT_EQ(engine.Call(object, "value", {Value(u"missing")}), Value());

    const ScriptObjectPtr other = ScriptObjectFactory::CreateObject(PropertyListObject::GetClassname());
    EXPECT_FALSE(object->IsEqual(other));
    dynamic_cast<PropertyListObject*>(other.get())->Initialize(list);
    // Unlike the base class, equality here goes by the shared list: two objects on one list are
    // equal.
    EXPECT_TRUE(object->IsEqual(other));
    EXPECT_FALSE(object->IsEqual(ScriptObjectFactory::CreateObject("Probe")));

    const ScriptObjectPtr empty = ScriptObjectFactory::CreateObject(PropertyListObject::GetClassname());
    // Without Initialize the object acts like one with an empty list and does not throw.
    EXPECT_EQ(engine.Get(empty, "keys"), Value(Value::StringVector{}));
    EXPECT_EQ(engine.Call(empty, "value", {Value(u"avg")}), Value());
}

} // namespace
} // namespace zadtest
