#pragma once
// What the library's script classes share: their namespaces, the caller flag of their items and
// the texts of their exceptions, and the property-info objects two of them hand out.
#include <zunscripting/scriptdefinition.h>

#include <cstdint>
#include <utility>

namespace zunaudiodevice::scripting {

// Added to the flag word of every item the library defines.
inline constexpr std::uint32_t kCallerFlag = 0x80000;
// The flag word of each class's own namespace.
inline constexpr std::uint32_t kClassNamespaceFlags = 0x48000;

inline constexpr const char* kNotInitializedText = "Audio Device not initialized.";
inline constexpr const char* kNotValidText = "Audio Device is not valid.";

// The namespaces of a class: "zunaudiodevice" (0), then the class's own (kClassNamespaceFlags).
inline void DefineNamespaces(zunscripting::ScriptObjectDefinitionBase& definition, const char* className)
{
    definition.AddOrModifyNamespace("zunaudiodevice", 0);
    definition.AddOrModifyNamespace(className, kClassNamespaceFlags);
}

// A read-only, non-static property of the library.
inline zunscripting::ScriptItemDefinition ReadOnlyProperty(const char* name, const zunscripting::PropertyType& type,
                                                           const char* description,
                                                           zunscripting::MemberFunction getter)
{
    return zunscripting::ScriptItemDefinition(zunscripting::kScriptItemReadOnlyProperty | kCallerFlag, name, type, {},
                                              description, std::move(getter));
}

// "Audio Device not initialized." unless the layer is initialized.
void ThrowIfNotInitialized();

// A new "AudioDevicePropertyInfo" object for the property (AudioDeviceProperty) of the class.
zunscripting::ScriptObjectPtr MakePropertyInfo(unsigned classId, int property);

} // namespace zunaudiodevice::scripting
