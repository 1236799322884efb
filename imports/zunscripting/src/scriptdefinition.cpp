/*
 * Keeps the descriptions of script classes and makes objects from them. A registrar runs its
 * initiator, which creates a definition, makes it the current one, lets the class's DefineObject
 * fill it with checked items and then files it in the registry under its name. Destroying the
 * registrar takes the definition out again and retires it, after which it creates nothing more.
 * DefinitionMutex serializes defining, the registry mutex guards the tables, and each definition's
 * mMutex guards its lists and cached objects; creators run with neither of the last two held by
 * this code.
 */
#include <zunscripting/scriptdefinition.h>

#include <zuncore/debug/trace.h>

#include <boost/make_shared.hpp>

#include <map>
#include <stdexcept>
#include <string>

namespace zunscripting {

namespace {

struct Registry {
    std::mutex mutex;
    bool namespacesInitialized = false;
    std::vector<ScriptNamespace> namespaces;
    // std::less<> lets find take a string_view without building a key first. The map's order is
    // also the order of GetObjectDefinitions.
    std::map<zuncore::UTF8String, ScriptObjectDefinitionMutablePtr, std::less<>> definitions;
};

// Made by the first registrar (zunscripting's own, at load), so it outlives every registrar.
Registry& TheRegistry()
{
    static Registry sRegistry;
    return sRegistry;
}

// Serializes the definition contexts (and with them sCurrent).
std::recursive_mutex& DefinitionMutex()
{
    // Recursive because Run holds it while ScriptDefinitionContext locks it again on the same
    // thread.
    static std::recursive_mutex sMutex;
    return sMutex;
}

zuncore::debug::TraceSite& ScriptTrace()
{
    static zuncore::debug::TraceSite sSite(kScriptTraceCategory, kScriptTraceLevel);
    return sSite;
}

std::string Hex(std::uint32_t value)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    // Puts the lowest digit in first and each higher one before it: 42 gives "a", then "2a", so
    // "0x2a". The do loop makes zero come out as "0x0".
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value);
    return "0x" + out;
}

// A function that gives kAny fits each declared type, but not the reverse: a declared kAny needs a
// function whose result kind is kAny too.
bool TypeFits(const PropertyType& type, ValueKind kind) { return kind == ValueKind::kAny || type.GetKind() == kind; }

bool ParametersFit(const ParameterTypes& parameters, const std::vector<ValueKind>& kinds)
{
    if (parameters.size() != kinds.size())
        return false;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (parameters[i].type.GetKind() != kinds[i])
            return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Types and items

PropertyType::PropertyType(ValueKind kind, const char* typeName) : mKind(kind), mTypeName(typeName ? typeName : "") {}

// A class name shows only for the object kinds, so an owned vector of "Foo" reads "owned Foo[]";
// without a name the kind's own name is used.
zuncore::UTF8String PropertyType::ToString() const
{
    zuncore::UTF8String text;
    if ((mKind == ValueKind::kObject || mKind == ValueKind::kObjectVector) && !mTypeName.empty())
        text = mTypeName + (mKind == ValueKind::kObjectVector ? "[]" : "");
    else
        text = mKind == ValueKind::kEmpty ? "void" : GetValueKindName(mKind);
    return mTransferOwnership ? "owned " + text : text;
}

PropertyType_TransferOwnership::PropertyType_TransferOwnership(const char* typeName)
    : PropertyType_TransferOwnership(ValueKind::kObject, typeName)
{
}

PropertyType_TransferOwnership::PropertyType_TransferOwnership(ValueKind kind, const char* typeName)
    : PropertyType(kind, typeName)
{
    if (kind != ValueKind::kObject && kind != ValueKind::kObjectVector)
        throw std::invalid_argument("only objects change owner");
    mTransferOwnership = true;
}

ParameterType::ParameterType(const PropertyType& t, const char* n) : type(t), name(n ? n : "") {}

ScriptItemDefinition::ScriptItemDefinition(std::uint32_t flags, const char* name, const PropertyType& type,
                                           ParameterTypes parameters, const char* description, MemberFunction function,
                                           MemberFunction setter)
    : mFlags(flags),
      mName(name ? name : ""),
      mType(type),
      mParameters(std::move(parameters)),
      mDescription(description ? description : ""),
      mFunction(std::move(function)),
      mSetter(std::move(setter))
{
}

ScriptItemDefinition::~ScriptItemDefinition() = default;

// Tests that the kind, type, parameters and bound functions agree, and throws
// std::invalid_argument with the item's name at the first mismatch. An item without a function
// passes; the engine deals with that case at call time.
void ScriptItemDefinition::Check() const
{
    const auto fail = [this](const std::string& why) {
        throw std::invalid_argument(std::string(mName.c_str()) + ": " + why);
    };
    if (mName.empty())
        fail("an item needs a name");
    const MemberFunction::Kind function = mFunction.GetKind();
    switch (GetKind()) {
    case kScriptItemReadOnlyProperty:
        if (!mParameters.empty() || !mSetter.IsNone())
            fail("a read-only property has no parameters and no setter");
        if (function != MemberFunction::kNone && function != MemberFunction::kGetter &&
            !(function == MemberFunction::kStatic && mFunction.GetParameterKinds().empty()))
            fail("a read-only property reads through a getter");
        break;
    case kScriptItemReadWriteProperty:
        if (function != MemberFunction::kNone && function != MemberFunction::kGetter)
            fail("a read-write property reads through a getter");
        if (!mSetter.IsNone()) {
            // front() is reached only once the kind is known to be kSetter, since another function
            // may have no parameters.
            if (mSetter.GetKind() != MemberFunction::kSetter || mSetter.GetParameterKinds().front() != mType.GetKind())
                fail("the setter takes a value of the property's type");
            if (!mParameters.empty() && !ParametersFit(mParameters, mSetter.GetParameterKinds()))
                fail("the parameter list names the setter's one parameter");
        }
        break;
    case kScriptItemMethod:
        if (!mSetter.IsNone())
            fail("a method has no setter");
        if (function != MemberFunction::kNone) {
            if (function != MemberFunction::kMethod && function != MemberFunction::kStatic)
                fail("a method calls a method or a static function");
            if (!ParametersFit(mParameters, mFunction.GetParameterKinds()))
                fail("the parameter list does not match the function's parameters");
        }
        break;
    default:
        fail("the flag word " + Hex(mFlags.Get()) + " names no single kind (1, 2 or 4)");
    }
    // Comes after the switch because it applies to each kind of item: for a read-write property it
    // is the getter's result that must fit.
    if (function != MemberFunction::kNone && !TypeFits(mType, mFunction.GetResultKind()))
        fail(std::string("the type is ") + mType.ToString().c_str() + ", the function gives " +
             GetValueKindName(mFunction.GetResultKind()));
}

// ---------------------------------------------------------------------------------------------
// Definitions

ScriptObjectDefinitionBase* ScriptObjectDefinitionBase::sCurrent = nullptr;

ScriptObjectDefinitionBase& ScriptObjectDefinitionBase::Current()
{
    // sCurrent is set only while a ScriptDefinitionContext lives, so a DefineObject called outside
    // one ends here.
    if (!sCurrent)
        throw std::logic_error("no script object definition is being defined");
    return *sCurrent;
}

ScriptObjectDefinitionBase::~ScriptObjectDefinitionBase() = default;

ScriptObjectDefinition::ScriptObjectDefinition(const char* name, const char* description, Creator creator)
    : mName(name ? name : ""), mDescription(description ? description : ""), mCreator(creator)
{
}

ScriptObjectDefinition::~ScriptObjectDefinition() = default;

void ScriptObjectDefinition::AddOrModifyNamespace(const char* name, std::uint32_t flags)
{
    const zuncore::UTF8String key(name ? name : "");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        bool found = false;
        for (ScriptNamespace& entry : mNamespaces) {
            if (entry.name == key) {
                entry.flags = flags;
                found = true;
            }
        }
        if (!found)
            mNamespaces.push_back({key, flags});
    }
    // Runs after mMutex is released, so the definition's lock is not held while the registry's is
    // taken.
    ScriptDefinitions::AddOrModifyNamespace(key.c_str(), flags);
}

// Takes an item only if it passes Check and its name is new to the class. A failure is reported as
// "Class.item: reason", the class being put before the text from Check, and leaves mItems as it
// was.
void ScriptObjectDefinition::AddProperty(const ScriptItemDefinition& item)
{
    try {
        item.Check();
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string(mName.c_str()) + "." + e.what());
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (const ScriptItemDefinitionPtr& existing : mItems)
        if (existing->GetName() == item.GetName())
            throw std::invalid_argument(std::string(mName.c_str()) + "." + item.GetName().c_str() + ": defined twice");
    // Items are stored as const copies behind shared pointers, so one handed out by FindItem stays
    // valid after the lock is gone.
    mItems.push_back(boost::make_shared<const ScriptItemDefinition>(item));
}

void ScriptObjectDefinition::AddComponentGroup(const char* name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mComponentGroups.emplace_back(name ? name : "");
}

void ScriptObjectDefinition::AddComponent(const char* name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mComponents.emplace_back(name ? name : "");
}

std::vector<ScriptNamespace> ScriptObjectDefinition::GetNamespaces() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNamespaces;
}

std::vector<ScriptItemDefinitionPtr> ScriptObjectDefinition::GetItems() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mItems;
}

ScriptItemDefinitionPtr ScriptObjectDefinition::FindItem(std::string_view name) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const ScriptItemDefinitionPtr& item : mItems)
        if (std::string_view(item->GetName()) == name)
            return item;
    return {};
}

std::uint32_t ScriptObjectDefinition::GetObjectFlags() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The class's object flags sit in the namespace entry that bears its own name.
    // PropertyListObject enters itself with 0, so its objects are not made event targets here.
    for (const ScriptNamespace& entry : mNamespaces)
        if (entry.name == mName)
            return entry.flags;
    return 0;
}

// Gives an empty pointer when the definition is retired, has no creator, or the creator returns
// null, so callers must test the result. The definition must itself be held by a shared pointer,
// as shared_from_this needs one; Run sees to that with make_shared.
ScriptObjectPtr ScriptObjectDefinition::CreateObject(bool factoryObject) const
{
    if (mRetired.load(std::memory_order_acquire) || !mCreator)
        return {};
    ScriptObjectPtr object(mCreator());
    if (!object)
        return {};
    object->SetDefinition(shared_from_this());
    if (factoryObject)
        object->SetFactoryObject(true);
    if (GetObjectFlags() & kScriptObjectEventTarget)
        object->SetEventTarget(true);
    std::vector<zuncore::UTF8String> groups;
    std::vector<zuncore::UTF8String> components;
    {
        // The names are copied so that the object's own methods run without mMutex, which is not
        // recursive.
        std::lock_guard<std::mutex> lock(mMutex);
        groups = mComponentGroups;
        components = mComponents;
    }
    for (const auto& group : groups)
        object->AddComponentGroup(group);
    for (const auto& component : components)
        object->AddComponent(component);
    return object;
}

// Creates the factory object on first use and keeps it. Two callers may both build one; the second
// to take the lock drops its own and returns the stored one, so both share a single object. A
// failed creation stores nothing, and the next call tries again.
ScriptObjectPtr ScriptObjectDefinition::GetFactoryObject() const
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFactoryObject)
            return mFactoryObject;
    }
    // Made outside the lock: a constructor may use the scripting library.
    ScriptObjectPtr made = CreateObject(true);
    ScriptObjectPtr loser;
    std::lock_guard<std::mutex> lock(mMutex);
    // Retire may have run while the object was being built; storing it now would keep it in a
    // definition that has already dropped its objects.
    if (mRetired.load(std::memory_order_acquire))
        return {};
    if (mFactoryObject)
        loser = made; // released after the lock (declared before it)
    else
        mFactoryObject = made;
    return mFactoryObject;
}

// Works like GetFactoryObject, but the kept object is replaced once IsCurrentObjectValid says no.
// If the new one cannot be made, the old one is still let go and the result is empty.
ScriptObjectPtr ScriptObjectDefinition::GetCurrentObject() const
{
    ScriptObjectPtr stale;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCurrentObject && mCurrentObject->IsCurrentObjectValid())
            return mCurrentObject;
    }
    // Made and let go of outside the lock: constructors and destructors are the class's code.
    ScriptObjectPtr made = CreateObject(false);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRetired.load(std::memory_order_acquire))
        return {};
    if (mCurrentObject && mCurrentObject->IsCurrentObjectValid()) {
        stale = made; // another caller renewed it first; released after the lock
    } else {
        stale = mCurrentObject;
        mCurrentObject = made;
    }
    return mCurrentObject;
}

void ScriptObjectDefinition::DropFactoryObject() const
{
    // Declared before the lock, so these references go after it is released and a destructor may
    // call back into the definition without a deadlock.
    ScriptObjectPtr old;
    ScriptObjectPtr current;
    std::lock_guard<std::mutex> lock(mMutex);
    old.swap(mFactoryObject);
    current.swap(mCurrentObject);
}

void ScriptObjectDefinition::Retire() const
{
    // The flag must be set before the objects are dropped. A getter that takes mMutex later then
    // sees it and stores nothing, while one that stored earlier has its object swept out by the
    // drop.
    mRetired.store(true, std::memory_order_release);
    DropFactoryObject();
}

// ---------------------------------------------------------------------------------------------
// Contexts and tables

ScriptDefinitionContext::ScriptDefinitionContext(ScriptObjectDefinitionBase* definition)
{
    // The lock is taken here and released in the destructor, so the context must end on the thread
    // that began it. mPrevious lets contexts nest.
    DefinitionMutex().lock();
    mPrevious = ScriptObjectDefinitionBase::sCurrent;
    ScriptObjectDefinitionBase::sCurrent = definition;
}

ScriptDefinitionContext::~ScriptDefinitionContext()
{
    // Restored before the unlock, because another thread may open its own context at once.
    ScriptObjectDefinitionBase::sCurrent = mPrevious;
    DefinitionMutex().unlock();
}

bool ScriptDefinitions::InitializeNamespaces()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.namespacesInitialized)
        return false;
    registry.namespaces.clear();
    registry.namespacesInitialized = true;
    return true;
}

bool ScriptDefinitions::AreNamespacesInitialized()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.namespacesInitialized;
}

std::vector<ScriptNamespace> ScriptDefinitions::GetNamespaces()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.namespaces;
}

void ScriptDefinitions::AddOrModifyNamespace(const char* name, std::uint32_t flags)
{
    // Must come first: a later first initialization would clear the entry added here. It also
    // takes the registry mutex itself, so it cannot run under the lock below.
    InitializeNamespaces();
    const zuncore::UTF8String key(name ? name : "");
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (ScriptNamespace& entry : registry.namespaces) {
        if (entry.name == key) {
            entry.flags = flags;
            return;
        }
    }
    registry.namespaces.push_back({key, flags});
}

bool ScriptDefinitions::AddObjectDefinition(const char* name, const ScriptObjectDefinitionMutablePtr& definition)
{
    const zuncore::UTF8String key(name ? name : "");
    bool added = false;
    if (definition && !key.empty()) {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // emplace does not overwrite, so the first definition under a name stays and a second one
        // is refused.
        added = registry.definitions.emplace(key, definition).second;
    }
    if (!added)
        ScriptTrace().Write(std::string("script class \"") + key.c_str() +
                            "\" not added: no definition, no name, or the name is taken");
    return added;
}

bool ScriptDefinitions::RemoveObjectDefinition(const ScriptObjectDefinitionMutablePtr& definition)
{
    if (!definition)
        return false;
    bool removed = false;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto it = registry.definitions.find(definition->GetName());
        // Compares the pointer as well as the name, so a different definition registered under the
        // same name is left in place.
        if (it != registry.definitions.end() && it->second == definition) {
            registry.definitions.erase(it);
            removed = true;
        }
    }
    // Outside the registry lock: the factory object's destructor is the class's code.
    definition->Retire();
    return removed;
}

// The returned pointer keeps the definition alive after its removal, but a retired one no longer
// creates objects.
ScriptObjectDefinitionPtr ScriptDefinitions::FindObjectDefinition(std::string_view name)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.definitions.find(name);
    return it == registry.definitions.end() ? ScriptObjectDefinitionPtr() : ScriptObjectDefinitionPtr(it->second);
}

std::vector<ScriptObjectDefinitionPtr> ScriptDefinitions::GetObjectDefinitions()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<ScriptObjectDefinitionPtr> out;
    for (const auto& entry : registry.definitions)
        out.emplace_back(entry.second);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Registration

ScriptObjectDefinitionInitiatorBase::ScriptObjectDefinitionInitiatorBase(const char* name, const char* description,
                                                                         void (*defineObject)(),
                                                                         ScriptObjectDefinition::Creator creator)
    : mName(name ? name : ""),
      mDescription(description ? description : ""),
      mDefineObject(defineObject),
      mCreator(creator)
{
}

ScriptObjectDefinitionInitiatorBase::~ScriptObjectDefinitionInitiatorBase() = default;

ScriptObjectDefinitionMutablePtr ScriptObjectDefinitionInitiatorBase::Run()
{
    std::lock_guard<std::recursive_mutex> lock(DefinitionMutex());
    if (!ScriptDefinitions::AreNamespacesInitialized())
        ScriptDefinitions::InitializeNamespaces();
    const auto definition = boost::make_shared<ScriptObjectDefinition>(mName, mDescription, mCreator);
    if (mDefineObject) {
        ScriptDefinitionContext context(definition.get());
        try {
            mDefineObject();
        } catch (const std::exception& e) {
            ScriptTrace().Write(std::string("DefineObject of \"") + mName +
                                "\" failed, the items before stay: " + e.what());
        }
    }
    // If the name is taken the new definition is dropped, and the registrar ends up with an empty
    // pointer.
    if (!ScriptDefinitions::AddObjectDefinition(mName, definition))
        return {};
    return definition;
}

ScriptObjectDefinitionRegistrar::ScriptObjectDefinitionRegistrar(ScriptObjectDefinitionInitiatorBase* initiator)
    : mInitiator(initiator)
{
    // The registrar owns the initiator and deletes it in its destructor, so it must come from new.
    if (mInitiator)
        mDefinition = mInitiator->Run();
}

ScriptObjectDefinitionRegistrar::~ScriptObjectDefinitionRegistrar()
{
    ScriptDefinitions::RemoveObjectDefinition(mDefinition);
    mDefinition.reset();
    delete mInitiator;
}

ScriptObjectPtr ScriptObjectFactory::CreateObject(std::string_view className)
{
    // Makes a fresh object on each call, not the factory or current one; an unknown class name
    // gives an empty pointer.
    const ScriptObjectDefinitionPtr definition = ScriptDefinitions::FindObjectDefinition(className);
    return definition ? definition->CreateObject(false) : ScriptObjectPtr();
}

} // namespace zunscripting
