/*
 * Carries a script's access to a member through to the C++ function behind it. The object calls
 * take the definition from the object, the static ones look it up by class name and use its
 * factory object; both then meet in Dispatch. There the item is found, the access and arguments
 * are checked, and the function runs in place or, if the item is flagged for it, on the UI thread.
 * Refusals are thrown as ScriptException with a text that names the class or member.
 */
#include <zunscripting/scriptengine.h>

#include <zunscripting/functionexecutor.h>

#include <boost/make_shared.hpp>

#include <exception>
#include <string>

namespace zunscripting {

namespace {

enum class Access { kGet, kSet, kCall };

std::string MemberName(const ScriptObjectDefinition& definition, std::string_view member)
{
    return std::string(definition.GetName().c_str()) + "." + std::string(member);
}

// noreturn matters to the callers: they go on to use the item, object or definition right after an
// if that ends in Fail.
[[noreturn]] void Fail(const std::string& text) { throw ScriptException(text.c_str()); }

const char* KindText(std::uint32_t kind)
{
    switch (kind) {
    case kScriptItemReadOnlyProperty:
        return "a read-only property";
    case kScriptItemReadWriteProperty:
        return "a read-write property";
    case kScriptItemMethod:
        return "a method";
    default:
        return "an item of no kind";
    }
}

// The item the access may use, or a ScriptException naming the member.
ScriptItemDefinitionPtr FindItem(const ScriptObjectDefinition& definition, std::string_view member, Access access,
                                 bool wantStatic)
{
    const ScriptItemDefinitionPtr item = definition.FindItem(member);
    const std::string name = MemberName(definition, member);
    if (!item)
        Fail(definition.GetName().c_str() + std::string(" has no member \"") + std::string(member) + "\"");
    const std::uint32_t kind = item->GetKind();
    // Checked before the kind, so a static member asked for through an object is reported as
    // static even if the access is wrong as well.
    if (item->IsStatic() != wantStatic)
        Fail(name + (item->IsStatic() ? " is static" : " is not static"));
    switch (access) {
    case Access::kGet:
        if (kind != kScriptItemReadOnlyProperty && kind != kScriptItemReadWriteProperty)
            Fail(name + " is " + KindText(kind) + ", not a property");
        break;
    case Access::kSet:
        if (kind == kScriptItemReadOnlyProperty)
            Fail(name + " is read-only");
        if (kind != kScriptItemReadWriteProperty)
            Fail(name + " is " + KindText(kind) + ", not a property");
        break;
    case Access::kCall:
        if (kind != kScriptItemMethod)
            Fail(name + " is " + KindText(kind) + ", not a method");
        break;
    }
    return item;
}

// Checks against the bound function's kinds; the declared parameters only lend their names to the
// message. Two arguments for PropertyListObject's value give "PropertyListObject.value takes 1
// argument(s), not 2"; a bad first one is called argument 1 (key).
void CheckArguments(const std::string& name, const ParameterTypes& parameters, const MemberFunction& function,
                    const ValueVector& arguments)
{
    const std::vector<ValueKind>& kinds = function.GetParameterKinds();
    if (arguments.size() != kinds.size())
        Fail(name + " takes " + std::to_string(kinds.size()) + " argument(s), not " + std::to_string(arguments.size()));
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (ParameterAccepts(kinds[i], arguments[i].GetKind()))
            continue;
        const std::string parameter = i < parameters.size() && !parameters[i].name.empty()
                                          ? std::string(" (") + parameters[i].name.c_str() + ")"
                                          : std::string();
        Fail(name + ": argument " + std::to_string(i + 1) + parameter + " must be " + GetValueKindName(kinds[i]) +
             ", not " + GetValueKindName(arguments[i].GetKind()));
    }
}

// Looks at the kind of the actual result, since a function declared to give kAny may return
// something other than an object; null objects are skipped.
void MarkOwned(const PropertyType& type, const Value& result)
{
    if (!type.TransfersOwnership())
        return;
    if (result.GetKind() == ValueKind::kObject) {
        if (const ScriptObjectPtr& object = result.GetScriptObject())
            object->SetObjectOwner(true);
    } else if (result.GetKind() == ValueKind::kObjectVector) {
        for (const ScriptObjectPtr& object : result.GetScriptObjectVector())
            if (object)
                object->SetObjectOwner(true);
    }
}

// A static read-only object property without a function whose type names its own class.
bool GivesCurrentObject(const ScriptObjectDefinition& definition, const ScriptItemDefinition& item, Access access)
{
    return access == Access::kGet && item.IsStatic() && item.GetFunction().IsNone() &&
           item.GetType().GetKind() == ValueKind::kObject && item.GetType().GetTypeName() == definition.GetName();
}

Value Invoke(const std::string& name, const MemberFunction& function, ScriptObject* object,
             const ValueVector& arguments)
{
    try {
        return function.Invoke(object, arguments);
    } catch (const ScriptException&) {
        // This handler stands first so that a ScriptException keeps its text, without the member's
        // name being put before it.
        throw;
    } catch (const std::exception& e) {
        Fail(name + ": " + e.what());
    } catch (...) {
        throw ScriptException(kScriptExceptionUnknown);
    }
}

// Runs the member on the UI thread. The call keeps copies of all it uses: after a timeout the
// caller is gone while a call that had started still finishes.
Value InvokeOnUIThread(const std::string& name, const ScriptItemDefinitionPtr& item, Access access,
                       const ScriptObjectPtr& object, const ValueVector& arguments)
{
    const bool setter = access == Access::kSet;
    // The item is captured as a shared pointer and its function looked up inside the call, so
    // nothing refers to the frame of a caller that has timed out.
    const auto executor = boost::make_shared<FunctionExecutor<Value>>([name, item, setter, object, arguments] {
        return Invoke(name, setter ? item->GetSetter() : item->GetFunction(), object.get(), arguments);
    });
    // False also covers a main thread whose ID is still 0, so that case is reported as a timeout
    // too.
    if (!CallFunctionOnUIThread_Syncronous(executor, kScriptUIThreadTimeoutMs))
        throw ScriptException(kScriptExceptionUIThreadTimeout);
    // Execute keeps only the text of an exception, so it is thrown afresh here, before the result
    // is read.
    if (executor->HasError())
        throw ScriptException(executor->GetError());
    return executor->GetResult();
}

Value Dispatch(const ScriptObjectPtr& object, const ScriptObjectDefinition& definition, std::string_view member,
               Access access, bool wantStatic, const ValueVector& arguments)
{
    const ScriptItemDefinitionPtr item = FindItem(definition, member, access, wantStatic);
    const std::string name = MemberName(definition, member);
    // Must precede the IsNone test below, which would refuse this item for having no function. The
    // result may hold an empty pointer if the class cannot create its object.
    if (GivesCurrentObject(definition, *item, access))
        return Value(definition.GetCurrentObject());
    const MemberFunction& function = access == Access::kSet ? item->GetSetter() : item->GetFunction();
    if (function.IsNone())
        Fail(name + (access == Access::kSet ? " has no setter" : " has no member function"));
    // A get passes no arguments, so it hands over an empty parameter list: the one on a read-write
    // property belongs to the setter.
    CheckArguments(name, access == Access::kGet ? ParameterTypes() : item->GetParameters(), function, arguments);
    // Comes after the checks, so a refused access leaves the object's state as it was, and before
    // the call, so what the member sets is kept.
    object->ClearInvalidated();
    const Value result = item->GetFlags().IsSet(kScriptItemCallOnUIThread)
                             ? InvokeOnUIThread(name, item, access, object, arguments)
                             : Invoke(name, function, object.get(), arguments);
    // The type describes what a read or a call gives, not what a setter returns.
    if (access != Access::kSet)
        MarkOwned(item->GetType(), result);
    return result;
}

Value DispatchOnObject(const ScriptObjectPtr& object, std::string_view member, Access access,
                       const ValueVector& arguments)
{
    if (!object)
        Fail("no object for \"" + std::string(member) + "\"");
    const ScriptObjectDefinitionPtr definition = object->GetDefinition();
    // CreateObject attaches the definition, so an object built directly with its constructor may
    // have none.
    if (!definition)
        Fail(std::string(object->GetScriptClassName().c_str()) + " object without a definition");
    return Dispatch(object, *definition, member, access, false, arguments);
}

Value DispatchStatic(std::string_view className, std::string_view member, Access access, const ValueVector& arguments)
{
    const ScriptObjectDefinitionPtr definition = ScriptDefinitions::FindObjectDefinition(className);
    const ScriptObjectPtr factory = definition ? definition->GetFactoryObject() : ScriptObjectPtr();
    // One text for three cases: the name is unknown, the definition is retired, or no factory
    // object could be made.
    if (!factory)
        Fail("no script class \"" + std::string(className) + "\"");
    return Dispatch(factory, *definition, member, access, true, arguments);
}

} // namespace

Value ScriptEngine::Get(const ScriptObjectPtr& object, std::string_view member) const
{
    return DispatchOnObject(object, member, Access::kGet, {});
}

Value ScriptEngine::Set(const ScriptObjectPtr& object, std::string_view member, const Value& value) const
{
    return DispatchOnObject(object, member, Access::kSet, {value});
}

Value ScriptEngine::Call(const ScriptObjectPtr& object, std::string_view member, const ValueVector& arguments) const
{
    return DispatchOnObject(object, member, Access::kCall, arguments);
}

Value ScriptEngine::GetStatic(std::string_view className, std::string_view member) const
{
    return DispatchStatic(className, member, Access::kGet, {});
}

Value ScriptEngine::CallStatic(std::string_view className, std::string_view member, const ValueVector& arguments) const
{
    return DispatchStatic(className, member, Access::kCall, arguments);
}

ScriptListing ScriptEngine::GetListing()
{
    ScriptListing listing;
    // Namespaces and classes are read in two separate steps, so a class registered in between may
    // appear with a namespace that the first list lacks.
    listing.namespaces = ScriptDefinitions::GetNamespaces();
    for (const ScriptObjectDefinitionPtr& definition : ScriptDefinitions::GetObjectDefinitions()) {
        ScriptObjectListing object;
        object.name = definition->GetName();
        object.description = definition->GetDescription();
        object.namespaces = definition->GetNamespaces();
        for (const ScriptItemDefinitionPtr& item : definition->GetItems()) {
            ScriptItemListing entry;
            entry.flags = item->GetFlags().Get();
            entry.name = item->GetName();
            entry.type = item->GetType().ToString();
            for (const ParameterType& parameter : item->GetParameters())
                entry.parameters.push_back({parameter.type.ToString(), parameter.name});
            entry.description = item->GetDescription();
            object.items.push_back(std::move(entry));
        }
        listing.objects.push_back(std::move(object));
    }
    return listing;
}

// The pointer leads into objects, so it is valid only while the listing lives and that vector is
// unchanged; null means no such name.
const ScriptObjectListing* ScriptListing::Find(std::string_view name) const
{
    for (const ScriptObjectListing& object : objects)
        if (std::string_view(object.name) == name)
            return &object;
    return nullptr;
}

} // namespace zunscripting
