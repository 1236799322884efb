/*
 * Implements typed property values and a keyed list of them that threads can share. A PropValue
 * wraps one variant alternative, which may itself be a PropList or a list of values, so data
 * nests. PropList guards its map with its own mutex: whole-list operations copy or swap the map
 * under it, while Find hands out pointers without it. Assigning and comparing two lists locks them
 * one after the other, never together.
 */
#include <zuncore/proplist/proplist.h>

#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>

#include <cmath>

namespace zuncore::proplist {

// There is no empty state: a default value is an int32 of 0.
PropValue::PropValue() : mValue(std::int32_t(0)) {}
PropValue::PropValue(std::int32_t v) : mValue(v) {}
PropValue::PropValue(std::uint32_t v) : mValue(v) {}
PropValue::PropValue(std::int64_t v) : mValue(v) {}
PropValue::PropValue(std::uint64_t v) : mValue(v) {}
PropValue::PropValue(std::uint16_t v) : mValue(v) {}
PropValue::PropValue(float v) : mValue(v) {}
PropValue::PropValue(double v) : mValue(v) {}
PropValue::PropValue(bool v) : mValue(v) {}
PropValue::PropValue(const UTF16String& v) : mValue(v) {}
PropValue::PropValue(const char16_t* v) : mValue(UTF16String(v)) {}
PropValue::PropValue(const UTF8String& v) : mValue(v) {}
// Without this overload a string literal would turn into a bool, as a pointer converts to bool
// before any class type is tried.
PropValue::PropValue(const char* v) : mValue(UTF8String(v)) {}
PropValue::PropValue(const PropList& v) : mValue(v) {}
PropValue::PropValue(const PropValueList& v) : mValue(v) {}
PropValue::PropValue(const PropValue&) = default;
PropValue::PropValue(PropValue&&) noexcept = default;
PropValue& PropValue::operator=(const PropValue&) = default;
PropValue& PropValue::operator=(PropValue&&) noexcept = default;
PropValue::~PropValue() = default;

namespace {

// NaN equals NaN here, so a copied value compares equal to its source.
template <class F> bool SameFloat(F a, F b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Values of different types are never equal, even int32 1 and int64 1. Overload resolution picks
// the same-type form when the types match, and the plain float and double forms before that.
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
PropList::PropList(const PropList& other) : mEntries(other.CopyEntries()) {}

// Only the source is locked, as no other thread can know the new list yet.
PropList::PropList(PropList&& other) noexcept
{
    std::lock_guard<std::mutex> lock(other.mMutex);
    mEntries.swap(other.mEntries);
}

PropList& PropList::operator=(const PropList& other)
{
    if (this == &other)
        return *this;
    // Copied before the own lock is taken, so two threads running a = b and b = a cannot wait for
    // each other. The old entries leave in copy and are destroyed after the unlock.
    Map copy = other.CopyEntries();
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.swap(copy);
    return *this;
}

PropList& PropList::operator=(PropList&& other) noexcept
{
    if (this == &other)
        return *this;
    // Carries the entries from one lock to the other, and then the old ones out of this list.
    Map taken;
    {
        std::lock_guard<std::mutex> lock(other.mMutex);
        taken.swap(other.mEntries);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.swap(taken);
    return *this;
}

PropList::~PropList() = default;

PropList::Map PropList::CopyEntries() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
}

void PropList::Set(std::string_view key, const PropValue& value)
{
    // Copied outside the lock, so a deep copy of a nested list does not hold up other users of
    // this one.
    PropValue copy(value);
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(key);
    if (it != mEntries.end())
        it->second = std::move(copy);
    else
        mEntries.emplace(UTF8String(key), std::move(copy));
}

bool PropList::Has(std::string_view key) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.find(key) != mEntries.end();
}

void PropList::Clear() noexcept
{
    // Declared before the lock and so destroyed after it: the old values are freed with the mutex
    // released.
    Map old;
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.swap(old);
}

std::size_t PropList::size() const noexcept
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.size();
}

bool PropList::empty() const noexcept
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.empty();
}

// Takes no lock, and the pointer leads into the map: it is valid until the entry is erased or the
// list cleared, assigned or destroyed. The caller must keep other threads from editing the list
// meanwhile.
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

// A missing key and a value of another type both give null.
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
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(key);
    if (it == mEntries.end())
        return false;
    mEntries.erase(it);
    return true;
}

bool operator==(const PropList& a, const PropList& b)
{
    if (&a == &b)
        return true;
    // Comparing a copy of a avoids holding both locks, which could deadlock with b == a on another
    // thread.
    const PropList::Map entries = a.CopyEntries();
    std::lock_guard<std::mutex> lock(b.mMutex);
    return entries == b.mEntries;
}

} // namespace zuncore::proplist
