#pragma once
// The base of every script object: reference counted (boost::intrusive_ptr), made by its
// definition (zunscripting/scriptdefinition.h), which it keeps. The flags are atomic and the
// component lists locked: the engine may call from any thread.
#include <zunscripting/export.h>

#include <zuncore/utility/refcounted.h>
#include <zuncore/utility/strings.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <mutex>
#include <vector>

namespace zunscripting {

class ScriptObject;
class ScriptObjectDefinition;
using ScriptObjectPtr = boost::intrusive_ptr<ScriptObject>;
using ScriptObjectVector = std::vector<ScriptObjectPtr>;
using ScriptObjectDefinitionPtr = boost::shared_ptr<const ScriptObjectDefinition>;

class ZUNSCRIPTING_API ScriptObject : public zuncore::utility::RefCountedObject {
public:
    explicit ScriptObject(const char* className);
    // Copies the class name, the definition and the component lists; the copy is no factory
    // object, event target or owned object, has no adapter and is not invalidated.
    ScriptObject(const ScriptObject& other);
    ScriptObject& operator=(const ScriptObject&) = delete;

    // The virtual operations, in this order.
    ~ScriptObject() override;
    virtual void SetDefinition(const ScriptObjectDefinitionPtr& definition);
    virtual ScriptObjectDefinitionPtr GetDefinition() const;
    virtual void AddComponent(const zuncore::UTF8String& name);
    virtual void AddComponentGroup(const zuncore::UTF8String& name);
    // The one instance of its definition on which static members run.
    virtual void SetFactoryObject(bool factoryObject);
    virtual bool IsFactoryObject() const;
    virtual void SetEventTarget(bool eventTarget);
    virtual bool IsEventTarget() const;
    // Set by the engine on objects whose ownership a member passed to it.
    virtual void SetObjectOwner(bool owner);
    virtual bool IsObjectOwner() const;
    // The engine's own companion of the object; not owned here.
    virtual void SetAdapter(void* adapter);
    virtual void* GetAdapter() const;
    virtual void ClearAdapter();
    virtual bool HasAdapter() const;
    // Marks the object as found invalid by its latest member call; nothing else changes, and the
    // engine clears the mark before each member call (IsInvalidated).
    virtual void Invalidate();
    // The same object; each class compares its own state.
    virtual bool IsEqual(const ScriptObjectPtr& other) const;
    // Whether the object may stay its definition's current object (ScriptObjectDefinition::
    // GetCurrentObject); true here. Any thread.
    virtual bool IsCurrentObjectValid() const;

    const zuncore::UTF8String& GetScriptClassName() const noexcept { return mClassName; }
    bool IsInvalidated() const noexcept { return mInvalidated.load(std::memory_order_acquire); }
    void ClearInvalidated() noexcept { mInvalidated.store(false, std::memory_order_release); }
    std::vector<zuncore::UTF8String> GetComponents() const;
    std::vector<zuncore::UTF8String> GetComponentGroups() const;

private:
    const zuncore::UTF8String mClassName;
    mutable std::mutex mMutex; // the definition and the component lists
    ScriptObjectDefinitionPtr mDefinition;
    std::vector<zuncore::UTF8String> mComponents;
    std::vector<zuncore::UTF8String> mComponentGroups;
    std::atomic<bool> mFactoryObject{false};
    std::atomic<bool> mEventTarget{false};
    std::atomic<bool> mObjectOwner{false};
    std::atomic<bool> mInvalidated{false};
    std::atomic<void*> mAdapter{nullptr};
};

} // namespace zunscripting
