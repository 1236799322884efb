#pragma once
// What the script-class tests share: objects made as the classes make them, the text of a script
// exception, IsEqual tables.
#include "support/libraryfixture.h"

#include <zunaudiodevice/audiodeviceclassobject.h>
#include <zunaudiodevice/audiodeviceinfoobject.h>
#include <zunaudiodevice/audiodevicepropertyinfoobject.h>

#include <zunscripting/scriptengine.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zunscripting {
// Values in failure messages: the kind and, for plain kinds, the value.
inline void PrintTo(const Value& value, std::ostream* os)
{
    *os << GetValueKindName(value.GetKind());
    switch (value.GetKind()) {
    case ValueKind::kBool: *os << ' ' << value.GetBool(); break;
    case ValueKind::kInt32: *os << ' ' << value.GetInt32(); break;
    case ValueKind::kUInt32: *os << ' ' << value.GetUInt32(); break;
    case ValueKind::kFloat: *os << ' ' << value.GetFloat(); break;
    case ValueKind::kDouble: *os << ' ' << value.GetDouble(); break;
    case ValueKind::kString: *os << ' ' << zuncore::utility::UTF16to8(value.GetString()); break;
    case ValueKind::kFloatVector:
        for (const float v : value.GetFloatVector())
            *os << ' ' << v;
        break;
    case ValueKind::kIntVector:
        for (const int v : value.GetIntVector())
            *os << ' ' << v;
        break;
    case ValueKind::kStringVector:
        for (const auto& v : value.GetStringVector())
            *os << " \"" << zuncore::utility::UTF16to8(v) << '"';
        break;
    case ValueKind::kObject: *os << ' ' << value.GetScriptObject().get(); break;
    default: break;
    }
}
} // namespace zunscripting

namespace zadtest {

// The text of the ScriptException that call throws; "" when it throws none, "(other exception)"
// for an exception of another type.
inline std::string ScriptErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const zunscripting::ScriptException& e) {
        return e.what();
    } catch (...) {
        return "(other exception)";
    }
    return "";
}

// The "AudioDeviceClass" objects of "audioDeviceClasses".
inline zunscripting::ScriptObjectVector ScriptClasses(const zunscripting::ScriptEngine& engine)
{
    return engine.GetStatic("AudioDeviceClass", "audioDeviceClasses").GetScriptObjectVector();
}

// The class object of that identifier, made as "audioDeviceClasses" makes it (also for an
// identifier no class has).
inline zunscripting::ScriptObjectPtr ScriptClassObject(std::uint32_t classId)
{
    zunscripting::ScriptObjectPtr object = zunscripting::ScriptObjectFactory::CreateObject("AudioDeviceClass");
    dynamic_cast<zunaudiodevice::scripting::AudioDeviceClassObject&>(*object).Initialize(classId);
    return object;
}

inline zunscripting::ScriptObjectPtr ScriptDeviceObject(std::uint32_t classId, const zuncore::UTF16String& uid)
{
    zunscripting::ScriptObjectPtr object = zunscripting::ScriptObjectFactory::CreateObject("AudioDeviceInfo");
    dynamic_cast<zunaudiodevice::scripting::AudioDeviceInfoObject&>(*object).Initialize(classId, uid);
    return object;
}

inline zunaudiodevice::scripting::AudioDeviceInfoObject& AsDevice(const zunscripting::ScriptObjectPtr& object)
{
    return dynamic_cast<zunaudiodevice::scripting::AudioDeviceInfoObject&>(*object);
}

// One IsEqual case: a compared with b (and b with a, when b is an object).
struct EqualityCase {
    const char* what;
    zunscripting::ScriptObjectPtr a;
    zunscripting::ScriptObjectPtr b;
    bool equal;
};

inline void ExpectEqualities(const std::vector<EqualityCase>& cases)
{
    for (const EqualityCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a->IsEqual(c.b), c.equal);
        if (c.b) {
            EXPECT_EQ(c.b->IsEqual(c.a), c.equal) << "both ways";
        }
    }
}

} // namespace zadtest
