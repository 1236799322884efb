#pragma once
// The engine side: what a script engine does with the definitions, without a script language.
// It finds a member by name in the object's definition and calls its function on the calling
// thread, dispatched on the item's flags:
//   Get        a property (flag 1 or 2), not static       Set         a read-write property (2)
//   Call       a method (4), not static                   GetStatic   a static property (0x40)
//   CallStatic a static method (0x40 | 4)
// Static members run on the definition's factory object. Before a call the object's invalid mark
// is cleared (ScriptObject::Invalidate). Objects given by an item whose type transfers ownership
// are marked as owned by the engine (SetObjectOwner). An item with kScriptItemCallOnUIThread runs
// on the UI thread while the caller waits (a ScriptException of kScriptExceptionUIThreadTimeout
// when it did not run in time). A static read-only object property without a function whose type
// names its own class gives the class's current object (ScriptObjectDefinition::GetCurrentObject).
//
// Every failure is a ScriptException: an unknown class or member, a member of another kind, a
// write to a read-only property, a wrong number or kind of arguments (an int is taken for a float)
// name the member ("AudioDeviceClass.classID is read-only"); a ScriptException of the member
// passes as it is; any other exception of the member becomes one with its text.
#include <zunscripting/export.h>
#include <zunscripting/scriptdefinition.h>
#include <zunscripting/scriptobject.h>
#include <zunscripting/scriptvalue.h>

#include <zuncore/utility/strings.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace zunscripting {

struct ScriptParameterListing {
    zuncore::UTF8String type; // PropertyType::ToString
    zuncore::UTF8String name;
};

struct ScriptItemListing {
    std::uint32_t flags = 0;
    zuncore::UTF8String name;
    zuncore::UTF8String type; // PropertyType::ToString
    std::vector<ScriptParameterListing> parameters;
    zuncore::UTF8String description;
};

struct ScriptObjectListing {
    zuncore::UTF8String name;
    zuncore::UTF8String description;
    std::vector<ScriptNamespace> namespaces;
    std::vector<ScriptItemListing> items; // in the order defined
};

struct ZUNSCRIPTING_API ScriptListing {
    std::vector<ScriptNamespace> namespaces;  // ScriptDefinitions::GetNamespaces
    std::vector<ScriptObjectListing> objects; // in byte order of their names
    // The object of that name, or null.
    const ScriptObjectListing* Find(std::string_view name) const;
};

class ZUNSCRIPTING_API ScriptEngine {
public:
    Value Get(const ScriptObjectPtr& object, std::string_view member) const;
    // The setter's result (a bool, or empty).
    Value Set(const ScriptObjectPtr& object, std::string_view member, const Value& value) const;
    Value Call(const ScriptObjectPtr& object, std::string_view member, const ValueVector& arguments = {}) const;
    Value GetStatic(std::string_view className, std::string_view member) const;
    Value CallStatic(std::string_view className, std::string_view member, const ValueVector& arguments = {}) const;

    // Every registered class with its namespaces and items.
    static ScriptListing GetListing();
};

} // namespace zunscripting
