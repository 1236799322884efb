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
            OnLastRelease();
    }
    int GetRefCount() const noexcept override { return mRefCount.load(std::memory_order_acquire); }

    // Adds a reference only while the count is above zero. Once the last reference has gone the
    // object is being destroyed (or waits for it) and must not come back: then false, and the
    // count stays 0. For code that reaches an object through a plain pointer whose memory it knows
    // to be valid (a timer tick, a callback bound to its owner).
    bool TryAddRef() const noexcept
    {
        int count = mRefCount.load(std::memory_order_relaxed);
        while (count > 0) {
            if (mRefCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                std::memory_order_relaxed))
                return true;
        }
        return false;
    }

protected:
    ~RefCountedObject() override = default;

    // Runs once, on the thread that released the last reference: deletes the object. A derived
    // class may cut its links first or have the deletion run elsewhere (on another thread).
    virtual void OnLastRelease() const noexcept { delete this; }

private:
    mutable std::atomic<int> mRefCount{0};
};

inline void intrusive_ptr_add_ref(const RefCountedInterface* p) noexcept { p->AddRef(); }
inline void intrusive_ptr_release(const RefCountedInterface* p) noexcept { p->Release(); }

} // namespace zuncore::utility
