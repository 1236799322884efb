#pragma once
// Script classes of the stand-in's tests. "Probe" has a member of every kind (registered at load
// with a static registrar, like a library's class); "ScopedProbe" is registered by the tests that
// need a registrar of their own.
#include "support/stringprinters.h"

#include <zunscripting/scriptdefinition.h>
#include <zunscripting/scriptexception.h>
#include <zunscripting/scriptobject.h>
#include <zunscripting/scriptvalue.h>

#include <zuncore/utility/strings.h>

#include <atomic>
#include <stdexcept>

namespace zadtest {

// A caller flag of the probe's items, shown as it is by the listing.
inline constexpr std::uint32_t kProbeCallerFlag = 0x100;

class ProbeObject : public zunscripting::ScriptObject {
public:
    ProbeObject() : ScriptObject(GetClassname()) { ++sLive; }
    ProbeObject(const ProbeObject& other) : ScriptObject(other), count(other.count) { ++sLive; }
    ~ProbeObject() override { --sLive; }

    static const char* GetClassname() { return "Probe"; }
    static const char* GetDescription() { return "A member of every kind"; }
    static void DefineObject();

    int GetCount() const { return count; }
    bool SetCount(int value)
    {
        if (value < 0)
            return false;
        count = value;
        return true;
    }
    zuncore::UTF16String GetName() const { return u"probe"; }
    float Scale(float factor, int times, const zuncore::UTF16String& text) const
    {
        return factor * static_cast<float>(times) + static_cast<float>(text.size());
    }
    double Ratio(double value) const { return value / 2.0; }
    void Reset() { count = 0; }
    zunscripting::Value Echo(const zunscripting::Value& value) const { return value; }
    zunscripting::ScriptObjectPtr MakeChild() const;
    zunscripting::ScriptObjectVector GetChildren() const;
    int GetLive() const { return sLive.load(); }
    int Fails() const { throw std::runtime_error("broken"); }
    int Refuses()
    {
        Invalidate();
        throw zunscripting::ScriptException("refused");
    }
    static int Twice(int value) { return 2 * value; }

    int count = 0;
    static std::atomic<int> sLive;
};

class ScopedProbe : public zunscripting::ScriptObject {
public:
    ScopedProbe() : ScriptObject(GetClassname()) { ++sLive; }
    ~ScopedProbe() override { --sLive; }

    static const char* GetClassname() { return "ScopedProbe"; }
    static const char* GetDescription() { return "Registered by a test"; }
    static void DefineObject();

    int GetLive() const { return sLive.load(); }
    static std::atomic<int> sLive;
};

} // namespace zadtest
