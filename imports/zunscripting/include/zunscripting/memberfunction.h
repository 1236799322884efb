/*
 * Wraps a pointer to a C++ function in one uniform callable that takes and returns Values. The
 * traits give each supported C++ type a kind and the conversions in both directions, so the
 * signature alone settles the recorded kinds at compile time. Each factory stores the function
 * pointer in a lambda that casts the object where one is needed, converts the arguments by
 * position and wraps the result. The conversions rely on the argument kinds having been accepted
 * beforehand, which is why the kinds are kept beside the invoker.
 */
#pragma once
// The C++ function behind a script member: a getter (a member function without arguments), a
// setter (one argument), a method (0 to 3 arguments), a static function (0 to 3 arguments), or
// none. The engine calls it with Values; the kinds of its result and parameters follow from the
// C++ types:
//   bool, int, unsigned, float, double, zuncore::UTF16String, std::vector<int>, std::vector<float>,
//   std::vector<zuncore::UTF16String>, ScriptObjectPtr (or an intrusive pointer to a class derived
//   from ScriptObject), ScriptObjectVector, Value (any kind), void (results only).
// A float or double parameter also takes an int; a double parameter takes a float.
#include <zunscripting/export.h>
#include <zunscripting/scriptexception.h>
#include <zunscripting/scriptobject.h>
#include <zunscripting/scriptvalue.h>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace zunscripting {

// Whether a parameter of kind `parameter` takes a value of kind `given`.
ZUNSCRIPTING_API bool ParameterAccepts(ValueKind parameter, ValueKind given) noexcept;

namespace detail {

// Left undefined, so binding a function with an unsupported type fails to compile. The second
// parameter gives partial specializations a place for a condition.
template <class T, class = void>
struct ValueTraits; // no script kind for T

// The half shared by the plain types. Each specialization adds its own To, because the getter to
// call differs by type.
template <ValueKind K, class T>
struct PlainValueTraits {
    static constexpr ValueKind kKind = K;
    static Value From(const T& v) { return Value(v); }
};

template <> struct ValueTraits<bool> : PlainValueTraits<ValueKind::kBool, bool> {
    static bool To(const Value& v) { return v.GetBool(); }
};
template <> struct ValueTraits<std::int32_t> : PlainValueTraits<ValueKind::kInt32, std::int32_t> {
    static std::int32_t To(const Value& v) { return v.GetInt32(); }
};
template <> struct ValueTraits<std::uint32_t> : PlainValueTraits<ValueKind::kUInt32, std::uint32_t> {
    static std::uint32_t To(const Value& v) { return v.GetUInt32(); }
};
template <> struct ValueTraits<float> : PlainValueTraits<ValueKind::kFloat, float> {
    // An accepted int arrives still stored as an int, so the kind must be looked at before a
    // getter is chosen. Large ints lose precision here: 16777217 becomes 16777216.
    static float To(const Value& v)
    {
        return v.GetKind() == ValueKind::kInt32 ? static_cast<float>(v.GetInt32()) : v.GetFloat();
    }
};
template <> struct ValueTraits<double> : PlainValueTraits<ValueKind::kDouble, double> {
    // Both int and float widen to double without loss; any other kind goes on to GetDouble.
    static double To(const Value& v)
    {
        if (v.GetKind() == ValueKind::kInt32)
            return v.GetInt32();
        if (v.GetKind() == ValueKind::kFloat)
            return v.GetFloat();
        return v.GetDouble();
    }
};
template <> struct ValueTraits<zuncore::UTF16String> : PlainValueTraits<ValueKind::kString, zuncore::UTF16String> {
    static zuncore::UTF16String To(const Value& v) { return v.GetString(); }
};
template <> struct ValueTraits<std::vector<int>> : PlainValueTraits<ValueKind::kIntVector, std::vector<int>> {
    static std::vector<int> To(const Value& v) { return v.GetIntVector(); }
};
template <> struct ValueTraits<std::vector<float>> : PlainValueTraits<ValueKind::kFloatVector, std::vector<float>> {
    static std::vector<float> To(const Value& v) { return v.GetFloatVector(); }
};
template <>
struct ValueTraits<Value::StringVector> : PlainValueTraits<ValueKind::kStringVector, Value::StringVector> {
    static Value::StringVector To(const Value& v) { return v.GetStringVector(); }
};
template <> struct ValueTraits<ScriptObjectPtr> : PlainValueTraits<ValueKind::kObject, ScriptObjectPtr> {
    static ScriptObjectPtr To(const Value& v) { return v.GetScriptObject(); }
};
template <> struct ValueTraits<ScriptObjectVector> : PlainValueTraits<ValueKind::kObjectVector, ScriptObjectVector> {
    static ScriptObjectVector To(const Value& v) { return v.GetScriptObjectVector(); }
};
template <> struct ValueTraits<Value> {
    static constexpr ValueKind kKind = ValueKind::kAny;
    static Value From(const Value& v) { return v; }
    static Value To(const Value& v) { return v; }
};
// Serves pointers to derived script classes. The condition leaves out ScriptObject itself, which
// has its own specialization above.
template <class T>
struct ValueTraits<boost::intrusive_ptr<T>,
                   std::enable_if_t<std::is_base_of_v<ScriptObject, T> && !std::is_same_v<T, ScriptObject>>> {
    static constexpr ValueKind kKind = ValueKind::kObject;
    // Going through the raw pointer works because an intrusive count lives in the object, so the
    // new pointer shares it with the old one.
    static Value From(const boost::intrusive_ptr<T>& v) { return Value(ScriptObjectPtr(v.get())); }
    static boost::intrusive_ptr<T> To(const Value& v)
    {
        const ScriptObjectPtr& object = v.GetScriptObject();
        T* typed = dynamic_cast<T*>(object.get());
        // A null object passes and reaches the function as a null pointer; only an existing object
        // of the wrong class throws.
        if (object && !typed)
            throw ScriptException("the object is of another script class than the parameter");
        return boost::intrusive_ptr<T>(typed);
    }
};

// Strips references and const, so a parameter declared as a const reference to a string finds the
// same specialization as a plain string.
template <class T>
using Traits = ValueTraits<std::remove_cv_t<std::remove_reference_t<T>>>;

template <class R>
constexpr ValueKind ResultKind()
{
    // The branch is chosen at compile time, so the traits are never looked up for void, which has
    // none.
    if constexpr (std::is_void_v<R>)
        return ValueKind::kEmpty;
    else
        return Traits<R>::kKind;
}

template <class R, class F>
Value CallAndWrap(F&& call)
{
    // A void call has no value to hand to From, so it is run on its own and answered with a
    // default Value.
    if constexpr (std::is_void_v<R>) {
        call();
        return Value();
    } else {
        return Traits<R>::From(call());
    }
}

template <class C>
C& SelfAs(ScriptObject* self)
{
    // The cast gives null for a null object too, so calling a member function without an object
    // ends in the same exception as a wrong class.
    C* typed = dynamic_cast<C*>(self);
    if (!typed)
        throw ScriptException("the object is not of the member function's class");
    return *typed;
}

} // namespace detail

class ZUNSCRIPTING_API MemberFunction {
public:
    enum Kind { kNone, kGetter, kSetter, kMethod, kStatic };
    // Called with the object (null for a static function) and arguments of the accepted kinds.
    using Invoker = boost::function<Value(ScriptObject* self, const ValueVector& arguments)>;

    MemberFunction();
    MemberFunction(Kind kind, ValueKind result, std::vector<ValueKind> parameters, Invoker invoker);
    ~MemberFunction();

    template <class C, class R> static MemberFunction Getter(R (C::*fn)() const)
    {
        return {kGetter, detail::ResultKind<R>(), {},
                [fn](ScriptObject* self, const ValueVector&) {
                    const C& object = detail::SelfAs<C>(self);
                    // The inner lambda returns by value, so a getter that returns a reference has
                    // its result copied before it is wrapped.
                    return detail::CallAndWrap<R>([&] { return (object.*fn)(); });
                }};
    }
    // A pointer to a non-const member function is a different type, so getters not marked const
    // need this overload.
    template <class C, class R> static MemberFunction Getter(R (C::*fn)())
    {
        return {kGetter, detail::ResultKind<R>(), {},
                [fn](ScriptObject* self, const ValueVector&) {
                    C& object = detail::SelfAs<C>(self);
                    return detail::CallAndWrap<R>([&] { return (object.*fn)(); });
                }};
    }
    // R is void or bool (whether the value was taken).
    template <class C, class R, class A> static MemberFunction Setter(R (C::*fn)(A))
    {
        static_assert(std::is_void_v<R> || std::is_same_v<R, bool>, "a setter gives nothing or a bool");
        return {kSetter, detail::ResultKind<R>(), {detail::Traits<A>::kKind},
                [fn](ScriptObject* self, const ValueVector& arguments) {
                    C& object = detail::SelfAs<C>(self);
                    // The converted argument is a temporary, so a setter may take its parameter by
                    // value or const reference, but one taking a non-const reference does not
                    // compile.
                    return detail::CallAndWrap<R>([&] { return (object.*fn)(detail::Traits<A>::To(arguments.at(0))); });
                }};
    }
    template <class C, class R, class... A> static MemberFunction Method(R (C::*fn)(A...) const)
    {
        static_assert(sizeof...(A) <= 3, "a method takes at most 3 arguments");
        // The kinds are listed in declaration order: parameters (int, const zuncore::UTF16String&)
        // give {kInt32, kString}. Position i here describes argument i of the later call.
        return {kMethod, detail::ResultKind<R>(), {detail::Traits<A>::kKind...},
                [fn](ScriptObject* self, const ValueVector& arguments) {
                    const C& object = detail::SelfAs<C>(self);
                    // The result and parameter types are named explicitly because they cannot be
                    // deduced from a vector of Values. The converted values are passed on as named
                    // variables, so a by-value parameter receives a copy.
                    return Apply<R, A...>(arguments, [&](auto&&... a) { return (object.*fn)(a...); });
                }};
    }
    template <class C, class R, class... A> static MemberFunction Method(R (C::*fn)(A...))
    {
        static_assert(sizeof...(A) <= 3, "a method takes at most 3 arguments");
        return {kMethod, detail::ResultKind<R>(), {detail::Traits<A>::kKind...},
                [fn](ScriptObject* self, const ValueVector& arguments) {
                    C& object = detail::SelfAs<C>(self);
                    return Apply<R, A...>(arguments, [&](auto&&... a) { return (object.*fn)(a...); });
                }};
    }
    template <class R, class... A> static MemberFunction Static(R (*fn)(A...))
    {
        static_assert(sizeof...(A) <= 3, "a static function takes at most 3 arguments");
        // The invoker ignores the object, so null is fine for it.
        return {kStatic, detail::ResultKind<R>(), {detail::Traits<A>::kKind...},
                [fn](ScriptObject*, const ValueVector& arguments) {
                    return Apply<R, A...>(arguments, [&](auto&&... a) { return fn(a...); });
                }};
    }

    Kind GetKind() const noexcept { return mKind; }
    ValueKind GetResultKind() const noexcept { return mResult; }
    const std::vector<ValueKind>& GetParameterKinds() const noexcept { return mParameters; }
    bool IsNone() const noexcept { return mKind == kNone; }

    // Calls the function; the arguments must match in number and be accepted by the parameters
    // (std::invalid_argument otherwise: the engine checks first and names the member).
    Value Invoke(ScriptObject* self, const ValueVector& arguments) const;

private:
    // Adds the index sequence that pairs each parameter type with its argument's position; three
    // parameters give the indices 0, 1 and 2.
    template <class R, class... A, class F> static Value Apply(const ValueVector& arguments, F&& call)
    {
        return ApplyIndexed<R, A...>(arguments, call, std::index_sequence_for<A...>());
    }
    template <class R, class... A, class F, std::size_t... I>
    static Value ApplyIndexed(const ValueVector& arguments, F& call, std::index_sequence<I...>)
    {
        // The types and indices expand in step, so the second type converts argument 1. A missing
        // argument makes at() throw, while surplus ones are not read. The order in which the
        // arguments are converted is unspecified, so a conversion must not depend on another.
        return detail::CallAndWrap<R>([&] { return call(detail::Traits<A>::To(arguments.at(I))...); });
    }

    Kind mKind = kNone;
    ValueKind mResult = ValueKind::kEmpty;
    std::vector<ValueKind> mParameters;
    // Holds the function pointer but no object; the object comes with each call, so one
    // MemberFunction can serve many instances of its class.
    Invoker mInvoker;
};

} // namespace zunscripting
