#pragma once
// A recursive mutex with the core library's names (Lock, TryLock, Unlock) and the standard ones
// (lock, try_lock, unlock), so std::lock_guard and std::unique_lock work with it.
#include <mutex>

namespace zuncore::threads {

class RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void Lock() { mMutex.lock(); }
    bool TryLock() noexcept { return mMutex.try_lock(); }
    void Unlock() noexcept { mMutex.unlock(); }

    void lock() { mMutex.lock(); }
    bool try_lock() noexcept { return mMutex.try_lock(); }
    void unlock() noexcept { mMutex.unlock(); }

private:
    std::recursive_mutex mMutex;
};

} // namespace zuncore::threads
