/*
 * Describes two test classes to the script engine and creates the child objects a probe hands out.
 * ProbeObject is registered while static objects are initialized; ScopedProbe has no registrar
 * here. Each DefineObject fills whatever definition ScriptObjectDefinitionBase::Current() returns,
 * so one must be current when it runs. The items tie script names to the C++ members that serve
 * them, and the live counters are shared by all objects of a class.
 */
#include "probeobject.h"

namespace zadtest {

using namespace zunscripting;

// Constant initialization sets both counters to 0 before the registrar below runs, so no object
// can be counted before its counter is ready.
std::atomic<int> ProbeObject::sLive{0};
std::atomic<int> ScopedProbe::sLive{0};

namespace {
ScriptObjectDefinitionRegistrar sProbeRegistrar(new ScriptObjectDefinitionInitiator<ProbeObject>());
}

// Goes through the factory by class name instead of calling the constructor, so it depends on
// "Probe" being registered.
ScriptObjectPtr ProbeObject::MakeChild() const { return ScriptObjectFactory::CreateObject(GetClassname()); }

// Nothing is stored in the probe: reading the property twice calls MakeChild four times.
ScriptObjectVector ProbeObject::GetChildren() const { return {MakeChild(), MakeChild()}; }

void ProbeObject::DefineObject()
{
    using Self = ProbeObject;
    ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
    definition.AddOrModifyNamespace("probes", 0);
    definition.AddOrModifyNamespace(GetClassname(), kScriptObjectEventTarget);
    const PropertyType integer(ValueKind::kInt32);
    // Goes into every item below except "nothing".
    const std::uint32_t flag = kProbeCallerFlag;
    // SetCount refuses a negative value by returning false and keeps the old one: with a count of
    // 5, setting -1 leaves 5.
    definition.AddProperty(ScriptItemDefinition(kScriptItemReadWriteProperty | flag, "count", integer,
                                                {ParameterType(integer, "count")}, "A count of 0 or more",
                                                MemberFunction::Getter(&Self::GetCount),
                                                MemberFunction::Setter(&Self::SetCount)));
    definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty | flag, "name",
                                                PropertyType(ValueKind::kString), {}, "The name",
                                                MemberFunction::Getter(&Self::GetName)));
    // The parameter list must follow the order and types of Scale's arguments. Factor 1.5, times 4
    // and text "abc" give 1.5 * 4 + 3 = 9.
    definition.AddProperty(ScriptItemDefinition(
        kScriptItemMethod | flag, "scale", PropertyType(ValueKind::kFloat),
        {ParameterType(PropertyType(ValueKind::kFloat), "factor"), ParameterType(integer, "times"),
         ParameterType(PropertyType(ValueKind::kString), "text")},
        "factor times times, plus the length of text", MemberFunction::Method(&Self::Scale)));
    definition.AddProperty(ScriptItemDefinition(kScriptItemMethod | flag, "ratio", PropertyType(ValueKind::kDouble),
                                                {ParameterType(PropertyType(ValueKind::kDouble), "value")},
                                                "Half the value", MemberFunction::Method(&Self::Ratio)));
    definition.AddProperty(ScriptItemDefinition(kScriptItemMethod | flag, "reset", PropertyType(), {},
                                                "Sets the count to 0", MemberFunction::Method(&Self::Reset)));
    definition.AddProperty(ScriptItemDefinition(kScriptItemMethod | flag, "echo", PropertyType(ValueKind::kAny),
                                                {ParameterType(PropertyType(ValueKind::kAny), "value")},
                                                "The value", MemberFunction::Method(&Self::Echo)));
    definition.AddProperty(ScriptItemDefinition(kScriptItemMethod | flag, "child",
                                                PropertyType_TransferOwnership("Probe"), {}, "A new probe",
                                                MemberFunction::Method(&Self::MakeChild)));
    // The class name is a literal here and in "child"; it has to stay equal to what GetClassname()
    // returns.
    definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty | flag, "children",
                                                PropertyType_TransferOwnership(ValueKind::kObjectVector, "Probe"), {},
                                                "Two new probes", MemberFunction::Getter(&Self::GetChildren)));
    // Twice is a static C++ function and goes through MemberFunction::Static. "live" is static for
    // scripts too, but GetLive is an ordinary member and needs Getter.
    definition.AddProperty(ScriptItemDefinition(kScriptItemMethod | kScriptItemStatic | flag, "twice", integer,
                                                {ParameterType(integer, "value")}, "Twice the value",
                                                MemberFunction::Static(&Self::Twice)));
    definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty | kScriptItemStatic | flag, "live",
                                                integer, {}, "Probes alive", MemberFunction::Getter(&Self::GetLive)));
    // Throws a std::runtime_error, not a ScriptException, which gives tests an error that is
    // foreign to the script library.
    definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty | flag, "fails", integer, {},
                                                "Throws a standard exception", MemberFunction::Getter(&Self::Fails)));
    // Invalidate() runs before the throw, so the object is already invalidated when the caller
    // sees the exception.
    definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty | flag, "refuses", integer, {},
                                                "Invalidates the object and throws",
                                                MemberFunction::Getter(&Self::Refuses)));
    // Has no member function and names a class other than its own, unlike UIProbe's "current",
    // which names UIProbe.
    definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty | kScriptItemStatic | 0x10, "nothing",
                                                PropertyType(ValueKind::kObject, "Other"), {}, "No function"));
}

void ScopedProbe::DefineObject()
{
    ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
    definition.AddOrModifyNamespace("probes", 0);
    definition.AddOrModifyNamespace(GetClassname(), 0);
    // Reads ScopedProbe's own counter; ProbeObject objects don't change it.
    definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty | kScriptItemStatic, "live",
                                                PropertyType(ValueKind::kInt32), {}, "ScopedProbes alive",
                                                MemberFunction::Getter(&ScopedProbe::GetLive)));
}

} // namespace zadtest
