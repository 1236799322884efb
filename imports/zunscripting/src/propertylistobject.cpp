/*
 * Lets scripts read a property list through two members, "keys" and "value". The static registrar
 * describes the class at load by way of DefineObject, which binds the members to GetKeys and
 * GetValue. Both fetch the shared pointer under mMutex, let the lock go and read from their own
 * copy of the list, so Initialize can swap in another list while a reader is at work.
 */
#include <zunscripting/propertylistobject.h>
#include <zunscripting/scriptdefinition.h>

#include <boost/variant/static_visitor.hpp>

namespace zunscripting {

namespace {

ScriptObjectDefinitionRegistrar sRegistrar(new ScriptObjectDefinitionInitiator<PropertyListObject>());

struct ToValue : boost::static_visitor<Value> {
    Value operator()(std::int32_t v) const { return Value(v); }
    Value operator()(std::uint32_t v) const { return Value(v); }
    // Above 2^53 a double no longer holds each integer: 9007199254740993 arrives as
    // 9007199254740992.
    Value operator()(std::int64_t v) const { return Value(static_cast<double>(v)); }
    Value operator()(std::uint64_t v) const { return Value(static_cast<double>(v)); }
    Value operator()(std::uint16_t v) const { return Value(static_cast<std::uint32_t>(v)); }
    Value operator()(float v) const { return Value(v); }
    Value operator()(double v) const { return Value(v); }
    Value operator()(bool v) const { return Value(v); }
    Value operator()(const zuncore::UTF16String& v) const { return Value(v); }
    Value operator()(const zuncore::UTF8String& v) const { return Value(zuncore::utility::UTF8to16(v)); }
    // Takes a stored type that has no exact overload above and gives an empty Value; being an
    // exact match, it wins over a converting overload.
    template <class T>
    Value operator()(const T&) const
    {
        return Value();
    }
};

} // namespace

PropertyListObject::PropertyListObject() : ScriptObject(GetClassname()) {}

// Copies the pointer, not the list, so both objects show the same one; GetPropList locks the other
// object's mutex for the read.
PropertyListObject::PropertyListObject(const PropertyListObject& other)
    : ScriptObject(other), mList(other.GetPropList())
{
}

PropertyListObject::~PropertyListObject() = default;

const char* PropertyListObject::GetClassname() { return "PropertyListObject"; }
const char* PropertyListObject::GetDescription() { return "Shows a property list"; }

void PropertyListObject::DefineObject()
{
    // Throws std::logic_error unless a definition context is open, so DefineObject needs a
    // registration around it.
    ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
    definition.AddOrModifyNamespace("zunscripting", 0);
    definition.AddOrModifyNamespace(GetClassname(), 0);
    definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty, "keys",
                                                PropertyType(ValueKind::kStringVector), {}, "The keys of the list",
                                                MemberFunction::Getter(&PropertyListObject::GetKeys)));
    definition.AddProperty(ScriptItemDefinition(kScriptItemMethod, "value", PropertyType(ValueKind::kAny),
                                                {ParameterType(PropertyType(ValueKind::kString), "key")},
                                                "The value stored under the key",
                                                MemberFunction::Method(&PropertyListObject::GetValue)));
}

void PropertyListObject::Initialize(const boost::shared_ptr<zuncore::proplist::PropList>& list)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mList = list;
}

boost::shared_ptr<zuncore::proplist::PropList> PropertyListObject::GetPropList() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mList;
}

Value::StringVector PropertyListObject::GetKeys() const
{
    Value::StringVector keys;
    if (const auto list = GetPropList()) {
        const zuncore::proplist::PropList copy(*list);
        for (const auto& entry : copy)
            keys.push_back(zuncore::utility::UTF8to16(entry.first));
    }
    return keys;
}

Value PropertyListObject::GetValue(const zuncore::UTF16String& key) const
{
    const auto list = GetPropList();
    if (!list)
        return Value();
    const zuncore::proplist::PropList copy(*list);
    const zuncore::proplist::PropValue* entry = copy.Find(zuncore::utility::UTF16to8(key));
    // A missing key and an unsupported stored type both come out as an empty Value.
    return entry ? boost::apply_visitor(ToValue(), entry->GetStorage()) : Value();
}

bool PropertyListObject::IsEqual(const ScriptObjectPtr& other) const
{
    // Compares identity, not contents: two separate lists with the same entries differ, while two
    // objects without a list are equal. A null or foreign object fails the cast.
    const auto* list = dynamic_cast<const PropertyListObject*>(other.get());
    return list && list->GetPropList() == GetPropList();
}

} // namespace zunscripting
