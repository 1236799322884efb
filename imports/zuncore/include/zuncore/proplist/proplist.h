#pragma once
// A typed property list: narrow (UTF-8) keys in byte order, each holding one typed value. The
// typed getters answer true only for an entry of exactly that type, so a missing entry is told
// apart from one of another type.
//
// Threads: one list may be read and edited by several threads at once through the operations that
// copy values in or out (Set*, Get*, Has, Erase, Clear, size, empty, copying, assigning, comparing,
// and the JSON conversion, which works on a copy); each takes the list's own lock. Find,
// FindPropList and the iterators hand out the list's own storage: only for a list that no other
// thread edits meanwhile (a copy, or one the caller owns alone).
#include <zuncore/export.h>
#include <zuncore/utility/strings.h>

#include <boost/variant/get.hpp>
#include <boost/variant/recursive_wrapper.hpp>
#include <boost/variant/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zuncore::proplist {

class PropList;
class PropValue;
using PropValueList = std::vector<PropValue>;

enum class PropType {
    kInt32,
    kUInt32,
    kInt64,
    kUInt64,
    kFloat,
    kDouble,
    kBool,
    kString,      // UTF16String
    kUTF8String,  // UTF8String
    kPropList,
    kList,        // PropValueList
    kUInt16,
};

class ZUNCORE_API PropValue {
public:
    using Storage = boost::variant<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double, bool,
                                   UTF16String, UTF8String, boost::recursive_wrapper<PropList>,
                                   boost::recursive_wrapper<PropValueList>, std::uint16_t>;

    PropValue();  // int32 0
    PropValue(std::int32_t v);
    PropValue(std::uint32_t v);
    PropValue(std::int64_t v);
    PropValue(std::uint64_t v);
    PropValue(std::uint16_t v);
    PropValue(float v);
    PropValue(double v);
    PropValue(bool v);
    PropValue(const UTF16String& v);
    PropValue(const char16_t* v);
    PropValue(const UTF8String& v);
    PropValue(const char* v);  // UTF-8 (without it a literal would become a bool)
    PropValue(const PropList& v);
    PropValue(const PropValueList& v);
    PropValue(const PropValue&);
    PropValue(PropValue&&) noexcept;
    PropValue& operator=(const PropValue&);
    PropValue& operator=(PropValue&&) noexcept;
    ~PropValue();

    PropType GetType() const noexcept { return static_cast<PropType>(mValue.which()); }

    // The value when it holds type T exactly, else null. T is one of the Storage types
    // (PropList and PropValueList for the wrapped ones).
    template <class T> const T* GetIf() const noexcept;
    template <class T> T* GetIf() noexcept;

    const Storage& GetStorage() const noexcept { return mValue; }

    // Same type and value; floating values compare by value, with NaN equal to NaN.
    friend ZUNCORE_API bool operator==(const PropValue& a, const PropValue& b);
    friend bool operator!=(const PropValue& a, const PropValue& b) { return !(a == b); }

private:
    Storage mValue;
};

class ZUNCORE_API PropList {
public:
    using Map = std::map<UTF8String, PropValue, std::less<>>;
    using const_iterator = Map::const_iterator;
    using iterator = Map::iterator;

    PropList();
    PropList(const PropList&);
    PropList(PropList&&) noexcept;
    PropList& operator=(const PropList&);
    PropList& operator=(PropList&&) noexcept;
    ~PropList();

    // Adds or replaces the entry. Any thread.
    void Set(std::string_view key, const PropValue& value);
    void SetInt32(std::string_view key, std::int32_t v) { Set(key, PropValue(v)); }
    void SetUInt32(std::string_view key, std::uint32_t v) { Set(key, PropValue(v)); }
    void SetInt64(std::string_view key, std::int64_t v) { Set(key, PropValue(v)); }
    void SetUInt64(std::string_view key, std::uint64_t v) { Set(key, PropValue(v)); }
    void SetUInt16(std::string_view key, std::uint16_t v) { Set(key, PropValue(v)); }
    void SetFloat(std::string_view key, float v) { Set(key, PropValue(v)); }
    void SetDouble(std::string_view key, double v) { Set(key, PropValue(v)); }
    void SetBool(std::string_view key, bool v) { Set(key, PropValue(v)); }
    void SetString(std::string_view key, const UTF16String& v) { Set(key, PropValue(v)); }
    void SetUTF8String(std::string_view key, const UTF8String& v) { Set(key, PropValue(v)); }
    void SetPropList(std::string_view key, const PropList& v) { Set(key, PropValue(v)); }
    void SetList(std::string_view key, const PropValueList& v) { Set(key, PropValue(v)); }

    // True and out set when the entry exists with exactly that type; out untouched otherwise.
    // Any thread.
    bool GetInt32(std::string_view key, std::int32_t& out) const { return Get(key, out); }
    bool GetUInt32(std::string_view key, std::uint32_t& out) const { return Get(key, out); }
    bool GetInt64(std::string_view key, std::int64_t& out) const { return Get(key, out); }
    bool GetUInt64(std::string_view key, std::uint64_t& out) const { return Get(key, out); }
    bool GetUInt16(std::string_view key, std::uint16_t& out) const { return Get(key, out); }
    bool GetFloat(std::string_view key, float& out) const { return Get(key, out); }
    bool GetDouble(std::string_view key, double& out) const { return Get(key, out); }
    bool GetBool(std::string_view key, bool& out) const { return Get(key, out); }
    bool GetString(std::string_view key, UTF16String& out) const { return Get(key, out); }
    bool GetUTF8String(std::string_view key, UTF8String& out) const { return Get(key, out); }
    bool GetPropList(std::string_view key, PropList& out) const { return Get(key, out); }
    bool GetList(std::string_view key, PropValueList& out) const { return Get(key, out); }

    // In-place access to an entry (null when missing, or for the typed forms of another type).
    // Not while another thread edits the list.
    const PropValue* Find(std::string_view key) const;
    PropValue* Find(std::string_view key);
    const PropList* FindPropList(std::string_view key) const;
    PropList* FindPropList(std::string_view key);

    bool Has(std::string_view key) const;
    // True when there was an entry.
    bool Erase(std::string_view key);
    void Clear() noexcept;
    std::size_t size() const noexcept;
    bool empty() const noexcept;

    // Entries in byte order of their keys. Not while another thread edits the list.
    const_iterator begin() const noexcept { return mEntries.begin(); }
    const_iterator end() const noexcept { return mEntries.end(); }
    iterator begin() noexcept { return mEntries.begin(); }
    iterator end() noexcept { return mEntries.end(); }

    friend ZUNCORE_API bool operator==(const PropList& a, const PropList& b);
    friend bool operator!=(const PropList& a, const PropList& b) { return !(a == b); }

private:
    template <class T> bool Get(std::string_view key, T& out) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mEntries.find(key);
        const T* typed = it != mEntries.end() ? it->second.template GetIf<T>() : nullptr;
        if (!typed)
            return false;
        out = *typed;
        return true;
    }
    // A copy of the entries, taken under the lock.
    Map CopyEntries() const;

    mutable std::mutex mMutex;
    Map mEntries;
};

template <class T> const T* PropValue::GetIf() const noexcept
{
    return boost::get<T>(&mValue);
}

template <class T> T* PropValue::GetIf() noexcept
{
    return const_cast<T*>(static_cast<const PropValue*>(this)->GetIf<T>());
}

} // namespace zuncore::proplist
