#pragma once
// A script object that shows a shared property list to scripts: the list itself, not a copy, so
// the object reads what the list's owner changes and the owner sees what is changed through
// GetPropList. Its owner and others may edit the list meanwhile: reads work on a copy taken under
// the list's own lock.
//
// Script class "PropertyListObject" in the namespaces "zunscripting" and "PropertyListObject":
//   "keys"          read-only, string[]: the keys in byte order (empty without a list)
//   "value"(key)    method, any: the entry as a Value (64-bit integers as double, UTF-8 text as a
//                   string; an entry of other types, a missing entry or no list: empty)
#include <zunscripting/export.h>
#include <zunscripting/scriptobject.h>
#include <zunscripting/scriptvalue.h>

#include <zuncore/proplist/proplist.h>
#include <zuncore/utility/strings.h>

#include <boost/shared_ptr.hpp>

#include <mutex>

namespace zunscripting {

class ZUNSCRIPTING_API PropertyListObject : public ScriptObject {
public:
    PropertyListObject();
    PropertyListObject(const PropertyListObject& other);
    ~PropertyListObject() override;

    static const char* GetClassname();
    static const char* GetDescription();
    static void DefineObject();

    void Initialize(const boost::shared_ptr<zuncore::proplist::PropList>& list);
    boost::shared_ptr<zuncore::proplist::PropList> GetPropList() const;

    Value::StringVector GetKeys() const;
    Value GetValue(const zuncore::UTF16String& key) const;

    // Another PropertyListObject showing the same list.
    bool IsEqual(const ScriptObjectPtr& other) const override;

private:
    mutable std::mutex mMutex;
    boost::shared_ptr<zuncore::proplist::PropList> mList;
};

} // namespace zunscripting
