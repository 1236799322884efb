// Definitions, registration and the factory.
#include "probeobject.h"
#include "support/scriptlisting.h"

#include <zunscripting/scriptengine.h>

#include <zuncore/debug/trace.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace zadtest {
namespace {

using namespace zunscripting;

// Checks the path from a script class's definition to its objects: what the listing shows, how the
// factory makes objects, which items AddProperty refuses, and what a registrar adds and takes away
// again. Tests of "Probe" use the class as already registered, while the registration tests make
// registrars in a block of their own, whose end removes the definition. The last part depends on
// the order of two file-scope objects, because it checks what happens to a factory object when the
// process exits.
TEST(ScriptDefinitions, TheListingShowsEveryItemAsDefined)
{
    const ScriptListing listing = ScriptEngine::GetListing();
    const ScriptObjectListing* probe = listing.Find("Probe");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->description, "A member of every kind");
    ASSERT_EQ(probe->namespaces.size(), 2u);
    EXPECT_EQ(probe->namespaces[0].name, "probes");
    EXPECT_EQ(probe->namespaces[0].flags, 0u);
    EXPECT_EQ(probe->namespaces[1].name, "Probe");
    EXPECT_EQ(probe->namespaces[1].flags, kScriptObjectEventTarget);

    // Or-ed into the flags of each expected item except "nothing", which is compared with its
    // plain flags. The low bits give the kind: 0x1 read-only property, 0x2 read-write property,
    // 0x4 method. 0x40 adds static, so 0x44 is a static method such as "twice".
    const std::uint32_t c = kProbeCallerFlag;
    const std::vector<ExpectedScriptItem> expected = {
        {0x2 | c, "count", "int", {{"int", "count"}}, "A count of 0 or more"},
        {0x1 | c, "name", "string", {}, "The name"},
        {0x4 | c, "scale", "float", {{"float", "factor"}, {"int", "times"}, {"string", "text"}},
         "factor times times, plus the length of text"},
        {0x4 | c, "ratio", "double", {{"double", "value"}}, "Half the value"},
        {0x4 | c, "reset", "void", {}, "Sets the count to 0"},
        {0x4 | c, "echo", "any", {{"any", "value"}}, "The value"},
        {0x4 | c, "child", "owned Probe", {}, "A new probe"},
        {0x1 | c, "children", "owned Probe[]", {}, "Two new probes"},
        {0x44 | c, "twice", "int", {{"int", "value"}}, "Twice the value"},
        {0x41 | c, "live", "int", {}, "Probes alive"},
        {0x1 | c, "fails", "int", {}, "Throws a standard exception"},
        {0x1 | c, "refuses", "int", {}, "Invalidates the object and throws"},
        {0x51, "nothing", "Other", {}, "No function"},
    };
    ExpectScriptItems(probe->items, expected);

    // The global table holds each namespace once, "probes" too (Probe and ScopedProbe share it).
    int probes = 0;
    // Each match adds 1, so a namespace entered once per class would give 2 here.
    for (const ScriptNamespace& space : listing.namespaces)
        probes += space.name == "probes";
    EXPECT_EQ(probes, 1);
}

TEST(ScriptDefinitions, NamespacesAreInitializedOnceAtLoad)
{
    EXPECT_TRUE(ScriptDefinitions::AreNamespacesInitialized());
    // False means that nothing was done: the table filled at load has to stay as it is.
    EXPECT_FALSE(ScriptDefinitions::InitializeNamespaces());
    // A second initialization would have emptied the table.
    bool found = false;
    for (const ScriptNamespace& space : ScriptDefinitions::GetNamespaces())
        found = found || space.name == "Probe";
    EXPECT_TRUE(found);
}

TEST(ScriptDefinitions, ObjectsComeFromTheirDefinition)
{
    // An unknown or empty name gives a null pointer, not an exception.
    EXPECT_FALSE(ScriptObjectFactory::CreateObject("NoSuchClass"));
    EXPECT_FALSE(ScriptObjectFactory::CreateObject(""));

    const ScriptObjectPtr probe = ScriptObjectFactory::CreateObject("Probe");
    ASSERT_TRUE(probe);
    EXPECT_NE(dynamic_cast<ProbeObject*>(probe.get()), nullptr);
    EXPECT_EQ(probe->GetScriptClassName(), "Probe");
    // Compares pointers: the object refers to the registered definition itself, not to an equal
    // one.
    EXPECT_EQ(probe->GetDefinition(), ScriptDefinitions::FindObjectDefinition("Probe"));
    EXPECT_TRUE(probe->IsEventTarget()) << "the class namespace's flags hold 0x200";
    EXPECT_FALSE(probe->IsFactoryObject());
    EXPECT_TRUE(probe->IsEqual(probe));
    EXPECT_FALSE(probe->IsEqual(ScriptObjectFactory::CreateObject("Probe"))) << "the base compares identity";

    // One factory object per definition, made on first use.
    const ScriptObjectDefinitionPtr definition = probe->GetDefinition();
    const ScriptObjectPtr factory = definition->GetFactoryObject();
    ASSERT_TRUE(factory);
    EXPECT_TRUE(factory->IsFactoryObject());
    EXPECT_EQ(definition->GetFactoryObject(), factory);

    // A copy keeps class and definition, none of the engine's marks.
    probe->SetObjectOwner(true);
    // Only the address of this local matters, as a mark to compare. It is cleared again below
    // because the probe outlives the variable.
    int adapter = 0;
    probe->SetAdapter(&adapter);
    // Goes through ProbeObject's copy constructor and not through the factory, so class and
    // definition can only come from the source object.
    const ScriptObjectPtr copy(new ProbeObject(*dynamic_cast<ProbeObject*>(probe.get())));
    EXPECT_EQ(copy->GetDefinition(), definition);
    EXPECT_FALSE(copy->IsObjectOwner());
    EXPECT_FALSE(copy->HasAdapter());
    EXPECT_EQ(probe->GetAdapter(), &adapter);
    probe->ClearAdapter();
    EXPECT_FALSE(probe->HasAdapter());
}

TEST(ScriptDefinitions, ObjectsGetTheComponentsOfTheirDefinition)
{
    // Never registered: a definition can make objects through its own creator function, without
    // the registry knowing its name.
    const auto definition = boost::make_shared<ScriptObjectDefinition>(
        "Components", "", []() -> ScriptObject* { return new ProbeObject(); });
    definition->AddComponentGroup("group");
    definition->AddComponent("first");
    definition->AddComponent("second");
    const ScriptObjectPtr object = definition->CreateObject();
    ASSERT_TRUE(object);
    // Groups and components are kept in separate lists, and the components in the order in which
    // they were added.
    EXPECT_EQ(object->GetComponentGroups(), std::vector<zuncore::UTF8String>{"group"});
    EXPECT_EQ(object->GetComponents(), (std::vector<zuncore::UTF8String>{"first", "second"}));
    // This definition was given no namespace, hence no event target flag, although the object is a
    // ProbeObject as in the test above.
    EXPECT_FALSE(object->IsEventTarget());
}

// Items whose parts do not fit are refused with a text that names them.
TEST(ScriptDefinitions, ItemsThatDoNotFitAreRefused)
{
    const PropertyType integer(ValueKind::kInt32);
    struct Case {
        const char* what;
        ScriptItemDefinition item;
    };
    // The items are only built here, which must not throw; the checks run in AddProperty. "no
    // kind" has the static bit alone, and "two kinds" is 0x1 | 0x2. Ratio takes a double and
    // returns one, so an int parameter or an empty parameter list does not fit it.
    const Case cases[] = {
        {"no kind", ScriptItemDefinition(0x40, "a", integer, {}, "", MemberFunction::Getter(&ProbeObject::GetCount))},
        {"two kinds", ScriptItemDefinition(0x3, "a", integer, {}, "", MemberFunction::Getter(&ProbeObject::GetCount))},
        {"no name", ScriptItemDefinition(0x1, "", integer, {}, "", MemberFunction::Getter(&ProbeObject::GetCount))},
        {"type and getter differ",
         ScriptItemDefinition(0x1, "a", PropertyType(ValueKind::kUInt32), {}, "",
                              MemberFunction::Getter(&ProbeObject::GetCount))},
        {"read-only with a setter",
         ScriptItemDefinition(0x1, "a", integer, {}, "", MemberFunction::Getter(&ProbeObject::GetCount),
                              MemberFunction::Setter(&ProbeObject::SetCount))},
        {"read-only through a method",
         ScriptItemDefinition(0x1, "a", PropertyType(ValueKind::kDouble), {}, "",
                              MemberFunction::Method(&ProbeObject::Ratio))},
        {"setter of another type",
         ScriptItemDefinition(0x2, "a", PropertyType(ValueKind::kFloat), {}, "", MemberFunction(),
                              MemberFunction::Setter(&ProbeObject::SetCount))},
        {"parameters and method differ",
         ScriptItemDefinition(0x4, "a", PropertyType(ValueKind::kDouble), {ParameterType(integer, "v")}, "",
                              MemberFunction::Method(&ProbeObject::Ratio))},
        {"too few parameters named",
         ScriptItemDefinition(0x4, "a", PropertyType(ValueKind::kDouble), {}, "",
                              MemberFunction::Method(&ProbeObject::Ratio))},
        {"method through a getter",
         ScriptItemDefinition(0x4, "a", integer, {}, "", MemberFunction::Getter(&ProbeObject::GetCount))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new definition for each case keeps one result from affecting the next. It needs no
        // creator function, since no object is made from it.
        ScriptObjectDefinition definition("Refusing", "", nullptr);
        try {
            definition.AddProperty(c.item);
            // Reached only when AddProperty did not throw. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 tests for a prefix: the text must start with class and item
            // name, "Refusing.a: ", or "Refusing.: " for the item without a name.
            EXPECT_EQ(std::string(e.what()).rfind(c.item.GetName().empty() ? "Refusing.: " : "Refusing.a: ", 0), 0u)
                << e.what();
        }
        // A refused item must not stay behind in the list.
        EXPECT_TRUE(definition.GetItems().empty());
    }

    ScriptObjectDefinition definition("Twice", "", nullptr);
    const ScriptItemDefinition item(0x1, "a", integer, {}, "", MemberFunction::Getter(&ProbeObject::GetCount));
    definition.AddProperty(item);
    // The first item survives the refused second one, as the size check below shows.
    EXPECT_THROW(definition.AddProperty(item), std::invalid_argument) << "a name is defined once";
    EXPECT_EQ(definition.GetItems().size(), 1u);
}

TEST(ScriptDefinitions, CurrentDefinitionOnlyInsideAContext)
{
    // Without a context there is no definition to return a reference to, so the call throws.
    EXPECT_THROW(ScriptObjectDefinitionBase::Current(), std::logic_error);
    ScriptObjectDefinition outer("Outer", "", nullptr);
    ScriptObjectDefinition inner("Inner", "", nullptr);
    {
        // Contexts nest like a stack: each makes its definition current and on destruction puts
        // back the one before. They must therefore end in reverse order, which block scope
        // ensures.
        ScriptDefinitionContext first(&outer);
        EXPECT_EQ(&ScriptObjectDefinitionBase::Current(), &outer);
        {
            ScriptDefinitionContext second(&inner);
            EXPECT_EQ(&ScriptObjectDefinitionBase::Current(), &inner);
        }
        EXPECT_EQ(&ScriptObjectDefinitionBase::Current(), &outer);
    }
    EXPECT_EQ(ScriptObjectDefinitionBase::sCurrent, nullptr);
}

// --- registration -----------------------------------------------------------------------------

// Defines two items, then throws: the definition keeps the two.
struct HalfDefined : ScriptObject {
    HalfDefined() : ScriptObject(GetClassname()) {}
    static const char* GetClassname() { return "HalfDefined"; }
    static const char* GetDescription() { return "Stops halfway"; }
    int GetOne() const { return 1; }
    static void DefineObject()
    {
        // Current() throws outside a context, so DefineObject can run only while a
        // ScriptDefinitionContext is open for the definition being filled.
        ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
        definition.AddOrModifyNamespace("HalfDefined", 0);
        const PropertyType integer(ValueKind::kInt32);
        const MemberFunction one = MemberFunction::Getter(&HalfDefined::GetOne);
        // "one" and "two" share a getter, so reading "two" later gives 1 as well.
        definition.AddProperty(ScriptItemDefinition(0x1, "one", integer, {}, "", one));
        definition.AddProperty(ScriptItemDefinition(0x1, "two", integer, {}, "", one));
        // A type that does not fit the getter: AddProperty throws std::invalid_argument.
        definition.AddProperty(ScriptItemDefinition(0x1, "three", PropertyType(ValueKind::kString), {}, "", one));
        // Not reached, because "three" has thrown by then; the test expects a listing of two
        // items.
        definition.AddProperty(ScriptItemDefinition(0x1, "four", integer, {}, "", one));
    }
};

TEST(ScriptRegistration, AStandardExceptionInDefineObjectKeepsThePartialDefinition)
{
    // Tracing has to be on before the registrar runs, because the failure is reported only as a
    // trace line and not to the caller.
    zuncore::debug::EnableTrace(kScriptTraceCategory, kScriptTraceLevel);
    zuncore::debug::TraceCapture trace;
    {
        // The block ends the registrar before tracing is switched off, so the count of one line
        // below covers the removal as well as the registration.
        ScriptObjectDefinitionRegistrar registrar(new ScriptObjectDefinitionInitiator<HalfDefined>());
        ASSERT_TRUE(registrar.GetDefinition());
        const ScriptListing listing = ScriptEngine::GetListing();
        const ScriptObjectListing* listed = listing.Find("HalfDefined");
        ASSERT_NE(listed, nullptr);
        ASSERT_EQ(listed->items.size(), 2u);
        EXPECT_EQ(listed->items[0].name, "one");
        EXPECT_EQ(listed->items[1].name, "two");
        // The partial definition is a working one: the factory makes the object and the engine
        // reads its second item.
        EXPECT_EQ(ScriptEngine().Get(ScriptObjectFactory::CreateObject("HalfDefined"), "two"), Value(1));
    }
    zuncore::debug::DisableTrace(kScriptTraceCategory);
    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DefineObject of \"HalfDefined\" failed"), std::string::npos) << lines[0];
    // The line also carries the text of the exception, which names the item that did not fit.
    EXPECT_NE(lines[0].find("HalfDefined.three"), std::string::npos) << lines[0];
}

TEST(ScriptRegistration, ANameIsRegisteredOnce)
{
    zuncore::debug::EnableTrace(kScriptTraceCategory, kScriptTraceLevel);
    zuncore::debug::TraceCapture trace;
    {
        ScriptObjectDefinitionRegistrar second(new ScriptObjectDefinitionInitiator<ProbeObject>());
        // "Probe" is taken, so this registrar holds no definition, and its destructor must leave
        // the existing one alone.
        EXPECT_FALSE(second.GetDefinition());
        EXPECT_EQ(trace.Count(), 1u);
    }
    zuncore::debug::DisableTrace(kScriptTraceCategory);
    // The refused registrar took nothing away.
    EXPECT_TRUE(ScriptObjectFactory::CreateObject("Probe"));
}

// The registrar's destructor removes its definition and lets the factory object go while the
// registering code is still there; objects still held keep their definition, which makes no more.
TEST(ScriptRegistration, TheRegistrarTakesItsDefinitionAndFactoryObjectAway)
{
    // Both are declared outside the block to outlive the registrar: an object and a definition
    // still held when the class is taken away.
    ScriptObjectPtr kept;
    ScriptObjectDefinitionPtr definition;
    {
        ScriptObjectDefinitionRegistrar registrar(new ScriptObjectDefinitionInitiator<ScopedProbe>());
        kept = ScriptObjectFactory::CreateObject("ScopedProbe");
        ASSERT_TRUE(kept);
        // Reading a static member makes the factory object on first use, so it counts itself: kept
        // plus factory object is 2.
        EXPECT_EQ(ScriptEngine().GetStatic("ScopedProbe", "live"), Value(2)) << "kept and the factory object";
        definition = kept->GetDefinition();
        EXPECT_FALSE(definition->IsRetired());
    }
    // The registrar's destructor has released the factory object, which takes the count from 2 to
    // 1.
    EXPECT_EQ(ScopedProbe::sLive.load(), 1) << "only the kept object lives on";
    EXPECT_FALSE(ScriptObjectFactory::CreateObject("ScopedProbe"));
    EXPECT_FALSE(ScriptDefinitions::FindObjectDefinition("ScopedProbe"));
    EXPECT_EQ(ScriptEngine::GetListing().Find("ScopedProbe"), nullptr);
    EXPECT_TRUE(definition->IsRetired());
    // A retired definition answers with null for both kinds of object. Making one now would run
    // the creator of a class that has been taken away.
    EXPECT_FALSE(definition->CreateObject());
    EXPECT_FALSE(definition->GetFactoryObject());
    EXPECT_THROW(ScriptEngine().GetStatic("ScopedProbe", "live"), ScriptException);
    // The last object goes while the definition is retired; its destructor still has to bring the
    // count to 0.
    kept.reset();
    EXPECT_EQ(ScopedProbe::sLive.load(), 0);

    // Registered again, the class works as before.
    ScriptObjectDefinitionRegistrar again(new ScriptObjectDefinitionInitiator<ScopedProbe>());
    // Only the new factory object is alive, as kept was reset above.
    EXPECT_EQ(ScriptEngine().GetStatic("ScopedProbe", "live"), Value(1));
}

// --- exit -------------------------------------------------------------------------------------

// Alive from before the exit probe's registrar until after it: the code and data the probe's
// destructor needs, as a library's statics are for its script classes.
struct LibraryState {
    LibraryState() { alive = true; }
    ~LibraryState() { alive = false; }
    static bool alive;
};
// Set to false before any constructor in this file runs, so it is true exactly during the lifetime
// of sLibraryState.
bool LibraryState::alive = false;

struct ExitProbe : ScriptObject {
    ExitProbe() : ScriptObject(GetClassname()) {}
    ~ExitProbe() override
    {
        // _Exit ends the process at once, without further destructors, so the code 3 reaches the
        // parent test. A failed check could not be reported this late.
        if (!LibraryState::alive)
            std::_Exit(3); // destroyed after the library's statics
    }
    static const char* GetClassname() { return "ExitProbe"; }
    static const char* GetDescription() { return "Needs its library when it goes"; }
    int GetOne() const { return 1; }
    static void DefineObject()
    {
        // Static, so that the engine runs it on the factory object, the very object whose
        // destruction at exit is under test.
        ScriptObjectDefinitionBase::Current().AddProperty(ScriptItemDefinition(
            kScriptItemReadOnlyProperty | kScriptItemStatic, "one", PropertyType(ValueKind::kInt32), {}, "",
            MemberFunction::Getter(&ExitProbe::GetOne)));
    }
};

// In this order: the registry (made at load by zunscripting's own class) outlives both.
LibraryState sLibraryState;
// Objects of one file are destroyed in reverse order of construction. The registrar therefore goes
// first and releases the factory object while alive is still true; with the two lines swapped,
// ~ExitProbe would find it false and exit with 3.
ScriptObjectDefinitionRegistrar sExitProbeRegistrar(new ScriptObjectDefinitionInitiator<ExitProbe>());

TEST(ScriptRegistrationDeathTest, FactoryObjectsGoBeforeTheirLibraryAtExit)
{
    // This style starts the test program anew for the child, which then builds and destroys its
    // own set of static objects.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The read comes first because it creates the factory object; without one, there would be
    // nothing to destroy at exit. std::exit then runs the static destructors. The result is 0 when
    // all goes well, 4 when the read gives a wrong value, and 3 when the object outlives its
    // library state.
    EXPECT_EXIT(
        {
            if (ScriptEngine().GetStatic("ExitProbe", "one") != Value(1))
                std::_Exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace zadtest
