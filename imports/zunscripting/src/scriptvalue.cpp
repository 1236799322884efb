/*
 * Gives typed access to script values and calls member functions with checked arguments. A getter
 * returns the stored content only if it has exactly the wanted kind and otherwise throws a
 * ScriptException. Invoke reports a call that does not fit with std::invalid_argument instead,
 * before the invoker runs.
 */
#include <zunscripting/memberfunction.h>
#include <zunscripting/scriptexception.h>
#include <zunscripting/scriptvalue.h>

#include <stdexcept>
#include <string>

namespace zunscripting {

const char* GetValueKindName(ValueKind kind)
{
    switch (kind) {
    case ValueKind::kEmpty:
        return "empty";
    case ValueKind::kBool:
        return "bool";
    case ValueKind::kInt32:
        return "int";
    case ValueKind::kUInt32:
        return "unsigned";
    case ValueKind::kFloat:
        return "float";
    case ValueKind::kDouble:
        return "double";
    case ValueKind::kString:
        return "string";
    case ValueKind::kIntVector:
        return "int[]";
    case ValueKind::kFloatVector:
        return "float[]";
    case ValueKind::kStringVector:
        return "string[]";
    case ValueKind::kObject:
        return "object";
    case ValueKind::kObjectVector:
        return "object[]";
    case ValueKind::kAny:
        return "any";
    }
    // Reached by a number outside the enumeration; it keeps the error text in Typed usable for
    // such a kind.
    return "?";
}

namespace {

// Returns a reference into the storage, valid only until the value changes or goes. The error text
// turns the variant's index straight into a ValueKind, so the enumerators must keep the order of
// the storage's alternatives.
template <class T>
const T& Typed(const Value::Storage& value, ValueKind wanted)
{
    if (const T* typed = std::get_if<T>(&value))
        return *typed;
    throw ScriptException((std::string("the value is ") + GetValueKindName(static_cast<ValueKind>(value.index())) +
                           ", not " + GetValueKindName(wanted))
                              .c_str());
}

} // namespace

bool Value::GetBool() const { return Typed<bool>(mValue, ValueKind::kBool); }
std::int32_t Value::GetInt32() const { return Typed<std::int32_t>(mValue, ValueKind::kInt32); }
std::uint32_t Value::GetUInt32() const { return Typed<std::uint32_t>(mValue, ValueKind::kUInt32); }
float Value::GetFloat() const { return Typed<float>(mValue, ValueKind::kFloat); }
double Value::GetDouble() const { return Typed<double>(mValue, ValueKind::kDouble); }
const zuncore::UTF16String& Value::GetString() const { return Typed<zuncore::UTF16String>(mValue, ValueKind::kString); }
const std::vector<int>& Value::GetIntVector() const { return Typed<std::vector<int>>(mValue, ValueKind::kIntVector); }
const std::vector<float>& Value::GetFloatVector() const
{
    return Typed<std::vector<float>>(mValue, ValueKind::kFloatVector);
}
const Value::StringVector& Value::GetStringVector() const
{
    return Typed<StringVector>(mValue, ValueKind::kStringVector);
}
const ScriptObjectPtr& Value::GetScriptObject() const { return Typed<ScriptObjectPtr>(mValue, ValueKind::kObject); }
const ScriptObjectVector& Value::GetScriptObjectVector() const
{
    return Typed<ScriptObjectVector>(mValue, ValueKind::kObjectVector);
}

// ---------------------------------------------------------------------------------------------

bool ParameterAccepts(ValueKind parameter, ValueKind given) noexcept
{
    if (parameter == given || parameter == ValueKind::kAny)
        return true;
    // Numbers may only widen: an int fits a float or double parameter and a float fits a double
    // one, but a double is refused for float, and an unsigned for double.
    if (given == ValueKind::kInt32)
        return parameter == ValueKind::kFloat || parameter == ValueKind::kDouble;
    return given == ValueKind::kFloat && parameter == ValueKind::kDouble;
}

MemberFunction::MemberFunction() = default;

MemberFunction::MemberFunction(Kind kind, ValueKind result, std::vector<ValueKind> parameters, Invoker invoker)
    : mKind(kind), mResult(result), mParameters(std::move(parameters)), mInvoker(std::move(invoker))
{
    // Tests the member because the parameter has been moved from. Without an invoker the kind
    // becomes kNone, which makes Invoke throw before it would call an empty function.
    if (!mInvoker)
        mKind = kNone;
}

MemberFunction::~MemberFunction() = default;

Value MemberFunction::Invoke(ScriptObject* self, const ValueVector& arguments) const
{
    if (mKind == kNone)
        throw std::invalid_argument("no member function");
    // The counts must match before the loop below, which uses the argument's index for mParameters
    // too.
    if (arguments.size() != mParameters.size())
        throw std::invalid_argument("wrong number of arguments");
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (!ParameterAccepts(mParameters[i], arguments[i].GetKind()))
            throw std::invalid_argument("wrong kind of argument");
    if (mKind != kStatic && !self)
        throw std::invalid_argument("no object");
    // The arguments go on unconverted: an int accepted for a double parameter still has kind int
    // here, and GetDouble would throw on it.
    return mInvoker(self, arguments);
}

} // namespace zunscripting
