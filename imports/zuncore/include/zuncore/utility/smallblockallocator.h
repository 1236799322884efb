/*
 * Forwards each request to the global operator new and delete, without pooling, so containers can
 * hand buffers over between instances.
 */
#pragma once
// Allocator of the core library's strings. Stateless: every instance can free what any other made.
#include <cstddef>
#include <new>
#include <type_traits>

namespace zuncore::utility {

template <class T>
class SmallBlockAllocator {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    SmallBlockAllocator() noexcept = default;
    // Lets a container rebind the allocator to another element type; there is no state to carry
    // over.
    template <class U> SmallBlockAllocator(const SmallBlockAllocator<U>&) noexcept {}

    // Failure surfaces as the std::bad_alloc of operator new, never as a null result.
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

    template <class U> bool operator==(const SmallBlockAllocator<U>&) const noexcept { return true; }
    template <class U> bool operator!=(const SmallBlockAllocator<U>&) const noexcept { return false; }
};

} // namespace zuncore::utility
