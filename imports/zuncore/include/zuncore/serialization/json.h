#pragma once
// JSON values of the core library (nlohmann-json inside). Object members are kept and written in
// byte order of their names. Every failure to parse, to read a value as a given type or to find
// a member is reported as std::runtime_error.
//
// Property lists (JSONConvert<PropList>) are written as an object with one member per entry,
// each {"type": <type name>, "value": <value>}; the type names are
//   "int32" "uint32" "int64" "uint64"   integer numbers (64-bit values exactly)
//   "uint16"                             an unsigned 16-bit integer number
//   "float" "double"                     numbers written with enough digits to read back the
//                                        same value; NaN and the infinities as the strings
//                                        "nan", "inf", "-inf"
//   "bool"                               true / false
//   "string" "utf8string"                UTF16String / UTF8String as a JSON string
//   "proplist"                           a nested list in the same form
//   "list"                               an array of {"type", "value"} objects
// so that ToJSON(FromJSON(ToJSON(x))) writes exactly the text of ToJSON(x).
#include <zuncore/export.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/utility/strings.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zuncore::serialization {

enum class VariantType { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };

// Nesting deeper than this is refused by JSONParse.
constexpr int kMaxJSONDepth = 512;
// Property lists and lists nested deeper than this are refused by JSONConvert<PropList> (each
// level takes two JSON levels).
constexpr int kMaxPropListDepth = 200;

// A generic JSON value: null, bool, number, string, array or object.
class ZUNCORE_API Variant {
public:
    Variant();  // null
    Variant(bool v);
    Variant(std::int32_t v);
    Variant(std::uint32_t v);
    Variant(std::int64_t v);
    Variant(std::uint64_t v);
    Variant(float v);  // widened to double exactly
    Variant(double v);
    Variant(const UTF16String& v);
    Variant(const char16_t* v);
    Variant(const UTF8String& v);
    Variant(const char* v);  // UTF-8 (without it a literal would become a bool)
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    static Variant MakeObject();
    static Variant MakeArray();

    VariantType GetType() const noexcept;
    bool IsNull() const noexcept { return GetType() == VariantType::kNull; }
    bool IsBool() const noexcept { return GetType() == VariantType::kBool; }
    bool IsNumber() const noexcept;
    bool IsString() const noexcept { return GetType() == VariantType::kString; }
    bool IsArray() const noexcept { return GetType() == VariantType::kArray; }
    bool IsObject() const noexcept { return GetType() == VariantType::kObject; }

    // Typed reads; std::runtime_error when the value is not of that kind or out of range.
    // The integer reads take integer numbers only; GetDouble and GetFloat take any number.
    bool GetBool() const;
    std::int32_t GetInt32() const;
    std::uint32_t GetUInt32() const;
    std::int64_t GetInt64() const;
    std::uint64_t GetUInt64() const;
    double GetDouble() const;
    float GetFloat() const;
    UTF16String GetString() const;
    UTF8String GetUTF8String() const;

    // Elements of an array or members of an object; 0 for the other kinds.
    std::size_t Size() const noexcept;
    // Copy of an array element; std::runtime_error when not an array or out of range.
    Variant At(std::size_t index) const;

    friend ZUNCORE_API bool operator==(const Variant& a, const Variant& b);
    friend bool operator!=(const Variant& a, const Variant& b) { return !(a == b); }

    struct Impl;

private:
    friend struct VariantAccess;
    std::unique_ptr<Impl> mImpl;  // null only after a move
};

// Adds or replaces a member; a null value becomes an empty object first. std::runtime_error
// when object is neither.
ZUNCORE_API void AddToObject(Variant& object, std::string_view name, const Variant& value);
// Appends an element; a null value becomes an empty array first. std::runtime_error otherwise.
ZUNCORE_API void AppendToArray(Variant& array, const Variant& value);
// The member's value; std::runtime_error when object is not an object or has no such member.
ZUNCORE_API Variant GetVariantInObject(const Variant& object, std::string_view name);
// False also when object is not an object.
ZUNCORE_API bool ObjectHasProperty(const Variant& object, std::string_view name);

// Parses JSON text; std::runtime_error on malformed text or nesting beyond kMaxJSONDepth.
ZUNCORE_API Variant JSONParse(const UTF16String& text);
ZUNCORE_API Variant JSONParse(std::string_view utf8Text);
// Compact JSON text (no white space), members in byte order of their names.
ZUNCORE_API UTF16String GetJSONString(const Variant& value);
ZUNCORE_API UTF8String GetJSONUTF8String(const Variant& value);

template <class T> struct JSONConvert;

template <> struct JSONConvert<proplist::PropList> {
    // std::runtime_error for lists nested beyond kMaxPropListDepth.
    ZUNCORE_API static Variant ToJSON(const proplist::PropList& list);
    // std::runtime_error when the value is not a list in the form above.
    ZUNCORE_API static proplist::PropList FromJSON(const Variant& value);
};

} // namespace zuncore::serialization
