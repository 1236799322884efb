/*
 * Holds the state of a script object that several threads may use at once. The definition and the
 * two component name lists are guarded by one mutex, and their getters return copies, so a caller
 * can go on using the result after the lock is gone. The flags and the adapter pointer are
 * separate atomics that need no lock, so a reader of two of them gets no common snapshot.
 */
#include <zunscripting/scriptobject.h>

namespace zunscripting {

ScriptObject::ScriptObject(const char* className) : mClassName(className ? className : "") {}

// Only the source is locked, since no other thread can know the new object yet. The flags and the
// adapter are not copied.
ScriptObject::ScriptObject(const ScriptObject& other) : RefCountedObject(other), mClassName(other.mClassName)
{
    std::lock_guard<std::mutex> lock(other.mMutex);
    mDefinition = other.mDefinition;
    mComponents = other.mComponents;
    mComponentGroups = other.mComponentGroups;
}

ScriptObject::~ScriptObject() = default;

void ScriptObject::SetDefinition(const ScriptObjectDefinitionPtr& definition)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDefinition = definition;
}

ScriptObjectDefinitionPtr ScriptObject::GetDefinition() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDefinition;
}

void ScriptObject::AddComponent(const zuncore::UTF8String& name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mComponents.push_back(name);
}

void ScriptObject::AddComponentGroup(const zuncore::UTF8String& name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mComponentGroups.push_back(name);
}

std::vector<zuncore::UTF8String> ScriptObject::GetComponents() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mComponents;
}

std::vector<zuncore::UTF8String> ScriptObject::GetComponentGroups() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mComponentGroups;
}

void ScriptObject::SetFactoryObject(bool factoryObject)
{
    mFactoryObject.store(factoryObject, std::memory_order_release);
}
bool ScriptObject::IsFactoryObject() const { return mFactoryObject.load(std::memory_order_acquire); }
void ScriptObject::SetEventTarget(bool eventTarget) { mEventTarget.store(eventTarget, std::memory_order_release); }
bool ScriptObject::IsEventTarget() const { return mEventTarget.load(std::memory_order_acquire); }
void ScriptObject::SetObjectOwner(bool owner) { mObjectOwner.store(owner, std::memory_order_release); }
bool ScriptObject::IsObjectOwner() const { return mObjectOwner.load(std::memory_order_acquire); }
// Stores the bare pointer and takes no ownership. The release store pairs with the acquire load in
// GetAdapter: a thread that gets the pointer also sees what was written to the adapter before.
void ScriptObject::SetAdapter(void* adapter) { mAdapter.store(adapter, std::memory_order_release); }
void* ScriptObject::GetAdapter() const { return mAdapter.load(std::memory_order_acquire); }
void ScriptObject::ClearAdapter() { mAdapter.store(nullptr, std::memory_order_release); }
bool ScriptObject::HasAdapter() const { return GetAdapter() != nullptr; }
void ScriptObject::Invalidate() { mInvalidated.store(true, std::memory_order_release); }
// Compares identity, not content: a copy is not equal to its source, and a null pointer gives
// false.
bool ScriptObject::IsEqual(const ScriptObjectPtr& other) const { return other.get() == this; }
bool ScriptObject::IsCurrentObjectValid() const { return true; }

} // namespace zunscripting
