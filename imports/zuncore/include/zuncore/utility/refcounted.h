#pragma once
// Intrusive reference counting: objects derive from RefCountedObject (with the virtual base
// RefCountedInterface), are held by boost::intrusive_ptr and delete themselves at zero.
#include <atomic>

namespace zuncore::utility {

class RefCountedInterface {
public:
    virtual void AddRef() const noexcept = 0;
    virtual void Release() const noexcept = 0;
    virtual int GetRefCount() const noexcept = 0;

protected:
    virtual ~RefCountedInterface() = default;
};

class RefCountedObject : public virtual RefCountedInterface {
public:
    RefCountedObject() noexcept = default;
    // A copy starts with its own count.
    RefCountedObject(const RefCountedObject&) noexcept {}
    RefCountedObject& operator=(const RefCountedObject&) noexcept { return *this; }

    void AddRef() const noexcept override { mRefCount.fetch_add(1, std::memory_order_relaxed); }
    void Release() const noexcept override
    {
        if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    int GetRefCount() const noexcept override { return mRefCount.load(std::memory_order_acquire); }

protected:
    ~RefCountedObject() override = default;

private:
    mutable std::atomic<int> mRefCount{0};
};

inline void intrusive_ptr_add_ref(const RefCountedInterface* p) noexcept { p->AddRef(); }
inline void intrusive_ptr_release(const RefCountedInterface* p) noexcept { p->Release(); }

} // namespace zuncore::utility
