#pragma once
// What crosses between the engine and a script member: empty, a bool, a 32-bit integer, a float,
// a double, a UTF-16 string, a vector of ints, floats or strings, an object or a vector of objects.
#include <zunscripting/export.h>
#include <zunscripting/scriptobject.h>

#include <zuncore/utility/strings.h>

#include <cstdint>
#include <variant>
#include <vector>

namespace zunscripting {

// The kinds of values, in the order of Value's alternatives; kAny only names a member that gives
// any kind (a member function returning Value).
enum class ValueKind : std::uint8_t {
    kEmpty,
    kBool,
    kInt32,
    kUInt32,
    kFloat,
    kDouble,
    kString,
    kIntVector,
    kFloatVector,
    kStringVector,
    kObject,
    kObjectVector,
    kAny,
};

// "empty", "bool", "int", "unsigned", "float", "double", "string", "int[]", "float[]",
// "string[]", "object", "object[]", "any".
ZUNSCRIPTING_API const char* GetValueKindName(ValueKind kind);

class ZUNSCRIPTING_API Value {
public:
    using StringVector = std::vector<zuncore::UTF16String>;
    using Storage = std::variant<std::monostate, bool, std::int32_t, std::uint32_t, float, double,
                                 zuncore::UTF16String, std::vector<int>, std::vector<float>, StringVector,
                                 ScriptObjectPtr, ScriptObjectVector>;

    Value() = default;
    explicit Value(bool v) : mValue(v) {}
    explicit Value(std::int32_t v) : mValue(v) {}
    explicit Value(std::uint32_t v) : mValue(v) {}
    explicit Value(float v) : mValue(v) {}
    explicit Value(double v) : mValue(v) {}
    explicit Value(zuncore::UTF16String v) : mValue(std::move(v)) {}
    explicit Value(const char16_t* v) : mValue(zuncore::UTF16String(v ? v : u"")) {}
    explicit Value(std::vector<int> v) : mValue(std::move(v)) {}
    explicit Value(std::vector<float> v) : mValue(std::move(v)) {}
    explicit Value(StringVector v) : mValue(std::move(v)) {}
    explicit Value(ScriptObjectPtr v) : mValue(std::move(v)) {}
    explicit Value(ScriptObjectVector v) : mValue(std::move(v)) {}
    // A narrow literal would become a bool.
    explicit Value(const char*) = delete;

    ValueKind GetKind() const noexcept { return static_cast<ValueKind>(mValue.index()); }
    bool IsEmpty() const noexcept { return GetKind() == ValueKind::kEmpty; }

    // The value of that kind; a ScriptException naming both kinds for another kind.
    bool GetBool() const;
    std::int32_t GetInt32() const;
    std::uint32_t GetUInt32() const;
    float GetFloat() const;
    double GetDouble() const;
    const zuncore::UTF16String& GetString() const;
    const std::vector<int>& GetIntVector() const;
    const std::vector<float>& GetFloatVector() const;
    const StringVector& GetStringVector() const;
    // (not GetObject: <windows.h> makes that a macro)
    const ScriptObjectPtr& GetScriptObject() const;
    const ScriptObjectVector& GetScriptObjectVector() const;

    // Same kind and value; objects compare by identity.
    friend bool operator==(const Value& a, const Value& b) { return a.mValue == b.mValue; }
    friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

private:
    Storage mValue;
};

using ValueVector = std::vector<Value>;

} // namespace zunscripting
