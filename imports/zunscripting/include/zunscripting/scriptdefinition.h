#pragma once
// Script object definitions: what the engine knows of a script class (its namespaces, its items
// with flags, value types, parameters, descriptions and member functions) and how it makes the
// class's objects.
//
// A script class registers itself with one static registrar in its own source:
//
//   static zunscripting::ScriptObjectDefinitionRegistrar sRegistrar(
//       new zunscripting::ScriptObjectDefinitionInitiator<MyObject>());
//
// MyObject gives static GetClassname(), GetDescription() and DefineObject(), and a default
// constructor. The registrar runs the initiator at once: InitializeNamespaces unless done, a new
// ScriptObjectDefinition, MyObject::DefineObject while that definition is
// ScriptObjectDefinitionBase::sCurrent (a standard exception is swallowed with one trace line and
// the items added before it stay), then AddObjectDefinition. DefineObject adds to the current
// definition:
//
//   ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
//   definition.AddOrModifyNamespace("mylibrary", 0);
//   definition.AddOrModifyNamespace("MyObject", 0x48000);
//   definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty, "name",
//       PropertyType(ValueKind::kString), {}, "The name", MemberFunction::Getter(&MyObject::GetName)));
//
// The registrar's destructor removes the definition and drops its factory object, so neither
// outlives the code of the library that registered them.
//
// Trace lines use the category "zunscripting" at level 3.
#include <zunscripting/export.h>
#include <zunscripting/memberfunction.h>
#include <zunscripting/scriptobject.h>
#include <zunscripting/scriptvalue.h>

#include <zuncore/utility/flags.h>
#include <zuncore/utility/strings.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace zunscripting {

// An item's flag word: its kind, the static bit, and bits of the caller's own.
enum ScriptItemFlags : std::uint32_t {
    kScriptItemReadOnlyProperty = 0x1,
    kScriptItemReadWriteProperty = 0x2,
    kScriptItemMethod = 0x4,
    kScriptItemKindMask = 0x7,
    kScriptItemStatic = 0x40,
    // The engine runs the member on the UI thread (CallFunctionOnUIThread_Syncronous, waiting at
    // most kScriptUIThreadTimeoutMs) and throws kScriptExceptionUIThreadTimeout when it did not run.
    kScriptItemCallOnUIThread = 0x1000000,
};

inline constexpr unsigned kScriptUIThreadTimeoutMs = 10000;

// The flag word of the namespace named as its definition is the definition's object flag word.
inline constexpr std::uint32_t kScriptObjectEventTarget = 0x200;

inline constexpr const char* kScriptTraceCategory = "zunscripting";
inline constexpr int kScriptTraceLevel = 3;

// The value type of an item or a parameter; for objects, a type name (a label).
class ZUNSCRIPTING_API PropertyType {
public:
    PropertyType() = default; // empty: an item that gives nothing
    explicit PropertyType(ValueKind kind, const char* typeName = "");

    ValueKind GetKind() const noexcept { return mKind; }
    const zuncore::UTF8String& GetTypeName() const noexcept { return mTypeName; }
    // The engine becomes the owner of the objects the item gives.
    bool TransfersOwnership() const noexcept { return mTransferOwnership; }
    // The kind's name (GetValueKindName) or, for objects with a type name, the name ("[]" after it
    // for a vector); "owned " before it when the ownership passes.
    zuncore::UTF8String ToString() const;

    friend bool operator==(const PropertyType& a, const PropertyType& b)
    {
        return a.mKind == b.mKind && a.mTypeName == b.mTypeName && a.mTransferOwnership == b.mTransferOwnership;
    }

protected:
    ValueKind mKind = ValueKind::kEmpty;
    zuncore::UTF8String mTypeName;
    bool mTransferOwnership = false;
};

// New objects for the caller: one object of the type name, or objects of `kind`
// (ValueKind::kObject or ValueKind::kObjectVector).
class ZUNSCRIPTING_API PropertyType_TransferOwnership : public PropertyType {
public:
    explicit PropertyType_TransferOwnership(const char* typeName);
    PropertyType_TransferOwnership(ValueKind kind, const char* typeName);
};

struct ZUNSCRIPTING_API ParameterType {
    ParameterType(const PropertyType& type, const char* name);
    PropertyType type;
    zuncore::UTF8String name;
};
using ParameterTypes = std::vector<ParameterType>;

// One member of a script class. A read-write property has a getter and a setter (whose
// parameter the parameter list names); a method has a method or a static function whose
// parameters the list names; a read-only property a getter or a static function without
// arguments. Any item may have no function at all (the engine refuses to call it).
class ZUNSCRIPTING_API ScriptItemDefinition {
public:
    ScriptItemDefinition(std::uint32_t flags, const char* name, const PropertyType& type, ParameterTypes parameters,
                         const char* description, MemberFunction function = MemberFunction(),
                         MemberFunction setter = MemberFunction());
    ~ScriptItemDefinition();

    zuncore::utility::Flags<std::uint32_t> GetFlags() const noexcept { return mFlags; }
    std::uint32_t GetKind() const noexcept { return mFlags.Get() & kScriptItemKindMask; }
    bool IsStatic() const noexcept { return mFlags.IsSet(kScriptItemStatic); }
    const zuncore::UTF8String& GetName() const noexcept { return mName; }
    const PropertyType& GetType() const noexcept { return mType; }
    const ParameterTypes& GetParameters() const noexcept { return mParameters; }
    const zuncore::UTF8String& GetDescription() const noexcept { return mDescription; }
    const MemberFunction& GetFunction() const noexcept { return mFunction; }
    const MemberFunction& GetSetter() const noexcept { return mSetter; }

    // std::invalid_argument when the kind, the functions, the value type and the parameters do
    // not fit together (see above); the text names the item.
    void Check() const;

private:
    zuncore::utility::Flags<std::uint32_t> mFlags;
    zuncore::UTF8String mName;
    PropertyType mType;
    ParameterTypes mParameters;
    zuncore::UTF8String mDescription;
    MemberFunction mFunction;
    MemberFunction mSetter;
};

using ScriptItemDefinitionPtr = boost::shared_ptr<const ScriptItemDefinition>;

struct ScriptNamespace {
    zuncore::UTF8String name;
    std::uint32_t flags = 0;
};

class ZUNSCRIPTING_API ScriptObjectDefinitionBase {
public:
    // The definition that DefineObject adds to; set by ScriptDefinitionContext.
    static ScriptObjectDefinitionBase* sCurrent;
    // sCurrent; std::logic_error outside a ScriptDefinitionContext.
    static ScriptObjectDefinitionBase& Current();

    virtual ~ScriptObjectDefinitionBase();
    // Appends the namespace, or sets the flags of the one of that name (also in the namespaces of
    // ScriptDefinitions).
    virtual void AddOrModifyNamespace(const char* name, std::uint32_t flags) = 0;
    // std::invalid_argument for an item that fails its Check or whose name is taken.
    virtual void AddProperty(const ScriptItemDefinition& item) = 0;
};

class ZUNSCRIPTING_API ScriptObjectDefinition : public ScriptObjectDefinitionBase,
                                                public boost::enable_shared_from_this<ScriptObjectDefinition>,
                                                private boost::noncopyable {
public:
    using Creator = ScriptObject* (*)();

    ScriptObjectDefinition(const char* name, const char* description, Creator creator);
    ~ScriptObjectDefinition() override;

    void AddOrModifyNamespace(const char* name, std::uint32_t flags) override;
    void AddProperty(const ScriptItemDefinition& item) override;
    // Given to every object made afterwards.
    void AddComponentGroup(const char* name);
    void AddComponent(const char* name);

    const zuncore::UTF8String& GetName() const noexcept { return mName; }
    const zuncore::UTF8String& GetDescription() const noexcept { return mDescription; }
    std::vector<ScriptNamespace> GetNamespaces() const;
    // In the order added.
    std::vector<ScriptItemDefinitionPtr> GetItems() const;
    // The item of that name, or null.
    ScriptItemDefinitionPtr FindItem(std::string_view name) const;
    std::uint32_t GetObjectFlags() const;

    // A new object: SetDefinition, SetFactoryObject for a factory object, SetEventTarget when the
    // object flags hold kScriptObjectEventTarget, then the component groups and components.
    ScriptObjectPtr CreateObject(bool factoryObject = false) const;
    // The one factory object, made on first use.
    ScriptObjectPtr GetFactoryObject() const;
    // The class's current object: made on first use (CreateObject), and made again on the first use
    // after it answered ScriptObject::IsCurrentObjectValid false. What a static read-only property
    // without a function whose type names its own class gives.
    ScriptObjectPtr GetCurrentObject() const;
    // Lets go of the factory object and the current object (each is made again on next use).
    void DropFactoryObject() const;
    // True once removed from ScriptDefinitions: it makes no objects any more.
    bool IsRetired() const noexcept { return mRetired.load(std::memory_order_acquire); }

private:
    friend class ScriptDefinitions;
    void Retire() const;

    const zuncore::UTF8String mName;
    const zuncore::UTF8String mDescription;
    const Creator mCreator;
    mutable std::mutex mMutex;
    std::vector<ScriptNamespace> mNamespaces;
    std::vector<ScriptItemDefinitionPtr> mItems;
    std::vector<zuncore::UTF8String> mComponentGroups;
    std::vector<zuncore::UTF8String> mComponents;
    mutable ScriptObjectPtr mFactoryObject;
    mutable ScriptObjectPtr mCurrentObject;
    mutable std::atomic<bool> mRetired{false};
};

using ScriptObjectDefinitionMutablePtr = boost::shared_ptr<ScriptObjectDefinition>;

// Makes a definition current for its lifetime; contexts of other threads wait, a nested one on the
// same thread stacks.
class ZUNSCRIPTING_API ScriptDefinitionContext : private boost::noncopyable {
public:
    explicit ScriptDefinitionContext(ScriptObjectDefinitionBase* definition);
    ~ScriptDefinitionContext();

private:
    ScriptObjectDefinitionBase* mPrevious;
};

// The process-wide tables: the namespaces and the object definitions by name.
class ZUNSCRIPTING_API ScriptDefinitions {
public:
    // Prepares the namespace table; true when this call did it (only the first call does).
    static bool InitializeNamespaces();
    static bool AreNamespacesInitialized();
    // Every namespace any definition added, in first-added order, with its latest flags.
    static std::vector<ScriptNamespace> GetNamespaces();
    static void AddOrModifyNamespace(const char* name, std::uint32_t flags);

    // False (and one trace line) when the name is taken or the definition is null.
    static bool AddObjectDefinition(const char* name, const ScriptObjectDefinitionMutablePtr& definition);
    // Removes the definition when it is the one registered under its name; either way the
    // definition drops its factory object and makes no more objects. True when it was removed.
    static bool RemoveObjectDefinition(const ScriptObjectDefinitionMutablePtr& definition);
    static ScriptObjectDefinitionPtr FindObjectDefinition(std::string_view name);
    // In byte order of their names.
    static std::vector<ScriptObjectDefinitionPtr> GetObjectDefinitions();

    ScriptDefinitions() = delete;
};

class ZUNSCRIPTING_API ScriptObjectDefinitionInitiatorBase : private boost::noncopyable {
public:
    ScriptObjectDefinitionInitiatorBase(const char* name, const char* description, void (*defineObject)(),
                                        ScriptObjectDefinition::Creator creator);
    virtual ~ScriptObjectDefinitionInitiatorBase();

    // The steps in this header's introduction; the definition, or null when AddObjectDefinition
    // refused it.
    ScriptObjectDefinitionMutablePtr Run();

    const char* GetName() const noexcept { return mName; }

private:
    const char* mName;
    const char* mDescription;
    void (*mDefineObject)();
    ScriptObjectDefinition::Creator mCreator;
};

template <class T>
class ScriptObjectDefinitionInitiator : public ScriptObjectDefinitionInitiatorBase {
public:
    ScriptObjectDefinitionInitiator()
        : ScriptObjectDefinitionInitiatorBase(T::GetClassname(), T::GetDescription(), &T::DefineObject, &Create)
    {
    }

private:
    static ScriptObject* Create() { return new T(); }
};

class ZUNSCRIPTING_API ScriptObjectDefinitionRegistrar : private boost::noncopyable {
public:
    // Takes the initiator and runs it.
    explicit ScriptObjectDefinitionRegistrar(ScriptObjectDefinitionInitiatorBase* initiator);
    // Removes the definition and drops its factory object.
    ~ScriptObjectDefinitionRegistrar();

    // The registered definition, or null.
    const ScriptObjectDefinitionMutablePtr& GetDefinition() const noexcept { return mDefinition; }

private:
    ScriptObjectDefinitionInitiatorBase* mInitiator;
    ScriptObjectDefinitionMutablePtr mDefinition;
};

class ZUNSCRIPTING_API ScriptObjectFactory {
public:
    // A new object of the class, or null for a name without definition.
    static ScriptObjectPtr CreateObject(std::string_view className);

    ScriptObjectFactory() = delete;
};

} // namespace zunscripting
