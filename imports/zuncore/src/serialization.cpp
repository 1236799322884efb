/*
 * Converts between JSON text, the Variant value type and property lists, with nlohmann::json doing
 * the work inside. A Variant owns one JSON value behind a pointer, and its accessors reach it
 * through VariantAccess, which also copes with a moved-from Variant. Text comes in through
 * ParseUTF8 and goes out through Dump; the UTF-16 forms convert to or from UTF-8 around them.
 * Property lists become objects whose entries carry a type name beside the value, which lets
 * FromJSON rebuild types that plain JSON would lose. Wrong types, ranges and depths end in Fail,
 * which throws std::runtime_error.
 */
#include <zuncore/serialization/json.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace zuncore::serialization {

using Json = nlohmann::json;  // std::map objects: members in byte order of their names

// Defined here so that the JSON library stays out of the public header.
struct Variant::Impl {
    Json json;
};

struct VariantAccess {
    // A moved-from Variant has no Impl; it reads as null through one shared constant instead of
    // crashing.
    static const Json& Get(const Variant& v)
    {
        static const Json null;
        return v.mImpl ? v.mImpl->json : null;
    }
    // Write access gives a moved-from Variant new storage, so it can be filled again.
    static Json& Get(Variant& v)
    {
        if (!v.mImpl)
            v.mImpl = std::make_unique<Variant::Impl>();
        return v.mImpl->json;
    }
    // The default constructor has already made the Impl, so it can be used without a check.
    static Variant Make(Json json)
    {
        Variant v;
        v.mImpl->json = std::move(json);
        return v;
    }
};

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("zuncore::serialization: " + what); }

const char* KindName(const Json& j)
{
    switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unsupported value";
    }
}

[[noreturn]] void WrongType(const Json& j, const char* wanted)
{
    Fail(std::string("expected ") + wanted + ", found " + KindName(j));
}

std::string ToUTF8(const UTF16String& s)
{
    const UTF8String u = utility::UTF16to8(s);
    return std::string(u.data(), u.size());
}

// The library's is_number_integer holds for signed and unsigned numbers alike, and its parser
// stores a literal without a minus sign as unsigned. Both kinds must therefore be read here: a
// parsed 5 is unsigned, while 9223372036854775808 is one too large and gives false.
bool ReadInt64(const Json& j, std::int64_t& out)
{
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        out = j.get<std::int64_t>();
        return true;
    }
    if (j.is_number_unsigned()) {
        const std::uint64_t u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    return false;
}

// Both bounds are inclusive. A floating number is refused as a wrong type even if it is whole,
// such as 1.0; 3000000000 asked for as int32 is an integer but fails the range.
std::int64_t ToInt64(const Json& j, std::int64_t lo, std::int64_t hi, const char* wanted)
{
    if (!j.is_number_integer())
        WrongType(j, wanted);
    std::int64_t v = 0;
    if (!ReadInt64(j, v) || v < lo || v > hi)
        Fail(std::string("number out of range for ") + wanted);
    return v;
}

std::uint64_t ToUInt64(const Json& j, std::uint64_t hi, const char* wanted)
{
    if (!j.is_number_integer())
        WrongType(j, wanted);
    if (j.is_number_unsigned()) {
        const std::uint64_t v = j.get<std::uint64_t>();
        if (v > hi)
            Fail(std::string("number out of range for ") + wanted);
        return v;
    }
    const std::int64_t v = j.get<std::int64_t>();
    // Signed storage comes from the signed constructors and from negative literals. The sign is
    // tested before the cast, since -1 would become the largest uint64 and pass the widest limit.
    if (v < 0 || static_cast<std::uint64_t>(v) > hi)
        Fail(std::string("number out of range for ") + wanted);
    return static_cast<std::uint64_t>(v);
}

// Integers are accepted too; beyond 2^53 they may be rounded.
double ToDouble(const Json& j)
{
    if (!j.is_number())
        WrongType(j, "a number");
    return j.get<double>();
}

// The reference points into j, so it must not outlive j or a change to it.
const std::string& ToString(const Json& j)
{
    if (!j.is_string())
        WrongType(j, "a string");
    return j.get_ref<const std::string&>();
}

// Null turns into an empty object, so a default Variant can be filled without MakeObject. Another
// kind is refused, not overwritten.
Json& ObjectForWrite(Variant& v)
{
    Json& j = VariantAccess::Get(v);
    if (j.is_null())
        j = Json::object();
    if (!j.is_object())
        WrongType(j, "an object");
    return j;
}

Json ParseUTF8(std::string_view text)
{
    // The parser itself keeps its own stack; the limit protects the recursive steps after it
    // (writing, conversion) and the callers.
    const Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        // The outermost container is reported with depth 0, so exactly kMaxJSONDepth levels pass
        // and the next one fails while parsing is still under way.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxJSONDepth)
            Fail("JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels");
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limitDepth);
    } catch (const std::runtime_error&) {
        // This is the depth error from the callback, passed on unchanged. The library's own
        // exceptions do not derive from runtime_error and reach the handler below, empty text
        // included.
        throw;
    } catch (const Json::exception& e) {
        Fail(std::string("malformed JSON: ") + e.what());
    } catch (const std::bad_alloc&) {
        Fail("out of memory while parsing JSON");
    } catch (const std::exception& e) {
        Fail(std::string("JSON parsing failed: ") + e.what());
    }
}

std::string Dump(const Json& j)
{
    try {
        // Writes compact text and leaves non-ASCII characters unescaped. Invalid UTF-8 in a string
        // becomes the replacement character; the default handler would throw instead.
        return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::bad_alloc&) {
        Fail("out of memory while writing JSON");
    } catch (const std::exception& e) {
        Fail(std::string("JSON writing failed: ") + e.what());
    }
}

} // namespace

Variant::Variant() : mImpl(std::make_unique<Impl>()) {}
Variant::Variant(bool v) : Variant() { mImpl->json = v; }
// Widened to the library's signed type, so Variant(5) is kInteger while a parsed 5 is kUnsigned.
// The two still compare equal, as the library compares numbers by value.
Variant::Variant(std::int32_t v) : Variant() { mImpl->json = static_cast<std::int64_t>(v); }
Variant::Variant(std::uint32_t v) : Variant() { mImpl->json = static_cast<std::uint64_t>(v); }
Variant::Variant(std::int64_t v) : Variant() { mImpl->json = v; }
Variant::Variant(std::uint64_t v) : Variant() { mImpl->json = v; }
// Every float fits a double exactly, so GetFloat returns the same number.
Variant::Variant(float v) : Variant() { mImpl->json = static_cast<double>(v); }
Variant::Variant(double v) : Variant() { mImpl->json = v; }
Variant::Variant(const UTF16String& v) : Variant() { mImpl->json = ToUTF8(v); }
Variant::Variant(const char16_t* v) : Variant(UTF16String(v)) {}
Variant::Variant(const UTF8String& v) : Variant() { mImpl->json = std::string(v.data(), v.size()); }
Variant::Variant(const char* v) : Variant() { mImpl->json = std::string(v); }
// Makes a deep copy; going through VariantAccess lets a moved-from source copy as null.
Variant::Variant(const Variant& other) : mImpl(std::make_unique<Impl>(Impl{VariantAccess::Get(other)})) {}
// Leaves the source without an Impl, the state that VariantAccess reads as null.
Variant::Variant(Variant&& other) noexcept = default;
Variant& Variant::operator=(const Variant& other)
{
    // The writable Get on the left recreates the storage if this Variant was moved from.
    if (this != &other)
        VariantAccess::Get(*this) = VariantAccess::Get(other);
    return *this;
}
Variant& Variant::operator=(Variant&& other) noexcept = default;
Variant::~Variant() = default;

Variant Variant::MakeObject() { return VariantAccess::Make(Json::object()); }
Variant Variant::MakeArray() { return VariantAccess::Make(Json::array()); }

VariantType Variant::GetType() const noexcept
{
    switch (VariantAccess::Get(*this).type()) {
    case Json::value_t::boolean: return VariantType::kBool;
    case Json::value_t::number_integer: return VariantType::kInteger;
    case Json::value_t::number_unsigned: return VariantType::kUnsigned;
    case Json::value_t::number_float: return VariantType::kFloat;
    case Json::value_t::string: return VariantType::kString;
    case Json::value_t::array: return VariantType::kArray;
    case Json::value_t::object: return VariantType::kObject;
    // Covers null and the library's kinds that have no VariantType, such as binary.
    default: return VariantType::kNull;
    }
}

bool Variant::IsNumber() const noexcept { return VariantAccess::Get(*this).is_number(); }

bool Variant::GetBool() const
{
    const Json& j = VariantAccess::Get(*this);
    if (!j.is_boolean())
        WrongType(j, "a bool");
    return j.get<bool>();
}

std::int32_t Variant::GetInt32() const
{
    return static_cast<std::int32_t>(ToInt64(VariantAccess::Get(*this), std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max(), "a 32-bit integer"));
}

std::uint32_t Variant::GetUInt32() const
{
    return static_cast<std::uint32_t>(
        ToUInt64(VariantAccess::Get(*this), std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer"));
}

std::int64_t Variant::GetInt64() const
{
    return ToInt64(VariantAccess::Get(*this), std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int64_t>::max(), "a 64-bit integer");
}

std::uint64_t Variant::GetUInt64() const
{
    return ToUInt64(VariantAccess::Get(*this), std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
}

double Variant::GetDouble() const { return ToDouble(VariantAccess::Get(*this)); }

float Variant::GetFloat() const { return static_cast<float>(ToDouble(VariantAccess::Get(*this))); }

UTF16String Variant::GetString() const { return utility::UTF8to16(ToString(VariantAccess::Get(*this))); }

UTF8String Variant::GetUTF8String() const
{
    const std::string& s = ToString(VariantAccess::Get(*this));
    return UTF8String(s.data(), s.size());
}

std::size_t Variant::Size() const noexcept
{
    const Json& j = VariantAccess::Get(*this);
    // The library counts a plain number or string as size 1; here anything but an array or object
    // is 0.
    return j.is_array() || j.is_object() ? j.size() : 0;
}

// Returns a copy of the element, so changing it leaves the array as it was.
Variant Variant::At(std::size_t index) const
{
    const Json& j = VariantAccess::Get(*this);
    if (!j.is_array())
        WrongType(j, "an array");
    // Needed because the library's const operator[] does not check the index itself.
    if (index >= j.size())
        Fail("array index " + std::to_string(index) + " out of range");
    return VariantAccess::Make(j[index]);
}

bool operator==(const Variant& a, const Variant& b) { return VariantAccess::Get(a) == VariantAccess::Get(b); }

// Stores a copy, replacing a member that already has this name.
void AddToObject(Variant& object, std::string_view name, const Variant& value)
{
    ObjectForWrite(object)[std::string(name)] = VariantAccess::Get(value);
}

void AppendToArray(Variant& array, const Variant& value)
{
    // As with objects, null becomes an empty array first, so a default Variant can be appended to.
    Json& j = VariantAccess::Get(array);
    if (j.is_null())
        j = Json::array();
    if (!j.is_array())
        WrongType(j, "an array");
    j.push_back(VariantAccess::Get(value));
}

// Throws for a missing member; call ObjectHasProperty first when the member is optional. The
// result is a copy.
Variant GetVariantInObject(const Variant& object, std::string_view name)
{
    const Json& j = VariantAccess::Get(object);
    if (!j.is_object())
        WrongType(j, "an object");
    auto it = j.find(std::string(name));
    if (it == j.end())
        Fail("no member \"" + std::string(name) + "\"");
    return VariantAccess::Make(*it);
}

bool ObjectHasProperty(const Variant& object, std::string_view name)
{
    const Json& j = VariantAccess::Get(object);
    // A value that is not an object simply has no properties; this does not throw.
    return j.is_object() && j.contains(std::string(name));
}

Variant JSONParse(const UTF16String& text)
{
    const UTF8String utf8 = utility::UTF16to8(text);
    return JSONParse(std::string_view(utf8.data(), utf8.size()));
}

Variant JSONParse(std::string_view utf8Text) { return VariantAccess::Make(ParseUTF8(utf8Text)); }

UTF16String GetJSONString(const Variant& value)
{
    const std::string text = Dump(VariantAccess::Get(value));
    return utility::UTF8to16(text.data(), text.size());
}

UTF8String GetJSONUTF8String(const Variant& value)
{
    const std::string text = Dump(VariantAccess::Get(value));
    return UTF8String(text.data(), text.size());
}

// Property lists ------------------------------------------------------------------------------

namespace {

using proplist::PropList;
using proplist::PropType;
using proplist::PropValue;
using proplist::PropValueList;

struct TypeName {
    PropType type;
    const char* name;
};
// These names are part of the stored format. ValueFromJson compares against its own literals and
// not this table, so a new or renamed type must be changed in both places.
constexpr TypeName kTypeNames[] = {
    {PropType::kInt32, "int32"},   {PropType::kUInt32, "uint32"},         {PropType::kInt64, "int64"},
    {PropType::kUInt64, "uint64"}, {PropType::kFloat, "float"},           {PropType::kDouble, "double"},
    {PropType::kBool, "bool"},     {PropType::kString, "string"},         {PropType::kUTF8String, "utf8string"},
    {PropType::kPropList, "proplist"}, {PropType::kList, "list"}, {PropType::kUInt16, "uint16"},
};

const char* NameOf(PropType type)
{
    for (const TypeName& t : kTypeNames)
        if (t.type == type)
            return t.name;
    // ValueFromJson refuses this name, so a type left out of the table could be written but not
    // read back.
    return "?";
}

// JSON has no NaN or infinity and the library would write them as null, so they travel as strings
// that FloatingFromJson turns back.
Json FloatingToJson(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    return v;
}

// Besides the three strings, any JSON number will do, so a whole number such as 1 is valid for a
// float or double.
double FloatingFromJson(const Json& j)
{
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        if (s == "nan")
            return std::numeric_limits<double>::quiet_NaN();
        if (s == "inf")
            return std::numeric_limits<double>::infinity();
        if (s == "-inf")
            return -std::numeric_limits<double>::infinity();
        Fail("\"" + s + "\" is not a floating value");
    }
    return ToDouble(j);
}

// The outermost list is depth 1, so kMaxPropListDepth itself is still allowed. Both directions use
// this check, which bounds their recursion.
void CheckDepth(int depth)
{
    if (depth > kMaxPropListDepth)
        Fail("property list nested deeper than " + std::to_string(kMaxPropListDepth) + " levels");
}

Json ListToJson(const PropList& list, int depth);

// Wraps the value with its type: an int32 of 5 becomes {"type":"int32","value":5}. Without the
// name, reading could not tell int32 from uint16, or the two string types from each other.
Json ValueToJson(const PropValue& value, int depth)
{
    Json out = Json::object();
    out["type"] = NameOf(value.GetType());
    // Creates the member as null and fills it in place below. The reference stays good because
    // nothing else is added to out.
    Json& v = out["value"];
    switch (value.GetType()) {
    case PropType::kInt32: v = static_cast<std::int64_t>(*value.GetIf<std::int32_t>()); break;
    case PropType::kUInt32: v = static_cast<std::uint64_t>(*value.GetIf<std::uint32_t>()); break;
    case PropType::kInt64: v = *value.GetIf<std::int64_t>(); break;
    case PropType::kUInt64: v = *value.GetIf<std::uint64_t>(); break;
    case PropType::kUInt16: v = static_cast<std::uint64_t>(*value.GetIf<std::uint16_t>()); break;
    // Widening to double loses nothing, so the cast back in ValueFromJson gives the same float.
    case PropType::kFloat: v = FloatingToJson(*value.GetIf<float>()); break;
    case PropType::kDouble: v = FloatingToJson(*value.GetIf<double>()); break;
    case PropType::kBool: v = *value.GetIf<bool>(); break;
    case PropType::kString: v = ToUTF8(*value.GetIf<UTF16String>()); break;
    case PropType::kUTF8String: {
        const UTF8String& s = *value.GetIf<UTF8String>();
        v = std::string(s.data(), s.size());
        break;
    }
    case PropType::kPropList: v = ListToJson(*value.GetIf<PropList>(), depth + 1); break;
    case PropType::kList: {
        // A list of values counts as a level like a nested property list, but has no ListToJson
        // call to check it, so it is checked here.
        CheckDepth(depth + 1);
        v = Json::array();
        for (const PropValue& element : *value.GetIf<PropValueList>())
            v.push_back(ValueToJson(element, depth + 1));
        break;
    }
    }
    return out;
}

Json ListToJson(const PropList& list, int depth)
{
    CheckDepth(depth);
    Json out = Json::object();
    // Walks the entries in place, so no other thread may edit this list meanwhile; ToJSON sees to
    // that with its copy. Entries stay at the depth of their list, and only nesting raises it.
    for (const auto& [key, value] : list)
        out[std::string(key.data(), key.size())] = ValueToJson(value, depth);
    return out;
}

PropList ListFromJson(const Json& j, int depth);

// Inverse of ValueToJson, and strict: the named type decides how the value is read, with no
// conversion between kinds.
PropValue ValueFromJson(const Json& j, int depth)
{
    // Exactly two members are required, so an entry with an extra one is refused, not read with
    // the extra ignored.
    if (!j.is_object() || j.size() != 2 || !j.contains("type") || !j.contains("value"))
        Fail("a property list entry must be an object of \"type\" and \"value\"");
    const std::string& type = ToString(j["type"]);
    const Json& v = j["value"];
    if (type == "int32")
        return PropValue(static_cast<std::int32_t>(ToInt64(v, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max(), "int32")));
    if (type == "uint32")
        return PropValue(static_cast<std::uint32_t>(ToUInt64(v, std::numeric_limits<std::uint32_t>::max(), "uint32")));
    if (type == "int64")
        return PropValue(ToInt64(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                 "int64"));
    if (type == "uint64")
        return PropValue(ToUInt64(v, std::numeric_limits<std::uint64_t>::max(), "uint64"));
    // The range check makes the narrowing cast lossless: 65535 passes, 70000 throws.
    if (type == "uint16")
        return PropValue(static_cast<std::uint16_t>(ToUInt64(v, std::numeric_limits<std::uint16_t>::max(), "uint16")));
    if (type == "float")
        return PropValue(static_cast<float>(FloatingFromJson(v)));
    if (type == "double")
        return PropValue(FloatingFromJson(v));
    if (type == "bool") {
        if (!v.is_boolean())
            WrongType(v, "a bool");
        return PropValue(v.get<bool>());
    }
    if (type == "string")
        return PropValue(utility::UTF8to16(ToString(v)));
    if (type == "utf8string") {
        const std::string& s = ToString(v);
        return PropValue(UTF8String(s.data(), s.size()));
    }
    if (type == "proplist")
        return PropValue(ListFromJson(v, depth + 1));
    if (type == "list") {
        // Checked before the elements are read, so input that is too deep stops the recursion
        // early.
        CheckDepth(depth + 1);
        if (!v.is_array())
            WrongType(v, "an array");
        PropValueList list;
        list.reserve(v.size());
        for (const Json& element : v)
            list.push_back(ValueFromJson(element, depth + 1));
        return PropValue(list);
    }
    Fail("unknown property type \"" + type + "\"");
}

// A failing entry throws out of the whole conversion, so the caller never gets a half-filled list.
PropList ListFromJson(const Json& j, int depth)
{
    CheckDepth(depth);
    if (!j.is_object())
        WrongType(j, "an object");
    PropList list;
    for (auto it = j.begin(); it != j.end(); ++it)
        list.Set(it.key(), ValueFromJson(it.value(), depth));
    return list;
}

} // namespace

Variant JSONConvert<proplist::PropList>::ToJSON(const proplist::PropList& list)
{
    try {
        // Another thread may edit the list meanwhile: the conversion walks a copy.
        const proplist::PropList copy(list);
        // Depth starts at 1 here and in FromJSON, so a list that can be written is not too deep to
        // be read back.
        return VariantAccess::Make(ListToJson(copy, 1));
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
    }
}

// A null Variant is refused, not taken as an empty list: the error says "expected an object, found
// null".
proplist::PropList JSONConvert<proplist::PropList>::FromJSON(const Variant& value)
{
    try {
        return ListFromJson(VariantAccess::Get(value), 1);
    } catch (const std::runtime_error&) {
        // Errors raised by Fail already have the right type and text; without this handler the
        // last one would wrap them in a second message.
        throw;
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
    } catch (const std::exception& e) {
        Fail(std::string("property list conversion failed: ") + e.what());
    }
}

} // namespace zuncore::serialization
