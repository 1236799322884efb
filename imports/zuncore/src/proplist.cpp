#include <zuncore/proplist/proplist.h>

#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>

#include <cmath>

namespace zuncore::proplist {

PropValue::PropValue() : mValue(std::int32_t(0)) {}
PropValue::PropValue(std::int32_t v) : mValue(v) {}
PropValue::PropValue(std::uint32_t v) : mValue(v) {}
PropValue::PropValue(std::int64_t v) : mValue(v) {}
PropValue::PropValue(std::uint64_t v) : mValue(v) {}
PropValue::PropValue(float v) : mValue(v) {}
PropValue::PropValue(double v) : mValue(v) {}
PropValue::PropValue(bool v) : mValue(v) {}
PropValue::PropValue(const UTF16String& v) : mValue(v) {}
PropValue::PropValue(const char16_t* v) : mValue(UTF16String(v)) {}
PropValue::PropValue(const UTF8String& v) : mValue(v) {}
PropValue::PropValue(const char* v) : mValue(UTF8String(v)) {}
PropValue::PropValue(const PropList& v) : mValue(v) {}
PropValue::PropValue(const PropValueList& v) : mValue(v) {}
PropValue::PropValue(const PropValue&) = default;
PropValue::PropValue(PropValue&&) noexcept = default;
PropValue& PropValue::operator=(const PropValue&) = default;
PropValue& PropValue::operator=(PropValue&&) noexcept = default;
PropValue::~PropValue() = default;

namespace {

template <class F> bool SameFloat(F a, F b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct EqualVisitor : boost::static_visitor<bool> {
    template <class T, class U> bool operator()(const T&, const U&) const { return false; }
    template <class T> bool operator()(const T& a, const T& b) const { return a == b; }
    bool operator()(float a, float b) const { return SameFloat(a, b); }
    bool operator()(double a, double b) const { return SameFloat(a, b); }
};

} // namespace

bool operator==(const PropValue& a, const PropValue& b)
{
    return boost::apply_visitor(EqualVisitor(), a.mValue, b.mValue);
}

PropList::PropList() = default;
PropList::PropList(const PropList&) = default;
PropList::PropList(PropList&&) noexcept = default;
PropList& PropList::operator=(const PropList&) = default;
PropList& PropList::operator=(PropList&&) noexcept = default;
PropList::~PropList() = default;

void PropList::Set(std::string_view key, const PropValue& value)
{
    auto it = mEntries.find(key);
    if (it != mEntries.end())
        it->second = value;
    else
        mEntries.emplace(UTF8String(key), value);
}

const PropValue* PropList::Find(std::string_view key) const
{
    auto it = mEntries.find(key);
    return it == mEntries.end() ? nullptr : &it->second;
}

PropValue* PropList::Find(std::string_view key)
{
    auto it = mEntries.find(key);
    return it == mEntries.end() ? nullptr : &it->second;
}

const PropList* PropList::FindPropList(std::string_view key) const
{
    const PropValue* v = Find(key);
    return v ? v->GetIf<PropList>() : nullptr;
}

PropList* PropList::FindPropList(std::string_view key)
{
    PropValue* v = Find(key);
    return v ? v->GetIf<PropList>() : nullptr;
}

bool PropList::Erase(std::string_view key)
{
    auto it = mEntries.find(key);
    if (it == mEntries.end())
        return false;
    mEntries.erase(it);
    return true;
}

bool operator==(const PropList& a, const PropList& b) { return a.mEntries == b.mEntries; }

} // namespace zuncore::proplist
