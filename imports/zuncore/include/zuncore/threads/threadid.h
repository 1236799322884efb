#pragma once
// Thread identities. The main thread is the first thread that calls SetMainThread (the thread
// whose event loop the host adopts); before any call no thread is the main thread.
#include <zuncore/export.h>

#include <cstdint>

namespace zuncore::threads {

// The system's id of the calling thread (Windows: GetCurrentThreadId; Linux: the kernel tid).
ZUNCORE_API std::uint64_t GetCurrentThreadID() noexcept;

// Makes the calling thread the main thread unless another one already is. True when the calling
// thread is the main thread afterwards.
ZUNCORE_API bool SetMainThread() noexcept;
ZUNCORE_API bool CurrentThreadIsMainThread() noexcept;
// 0 while there is none.
ZUNCORE_API std::uint64_t GetMainThreadID() noexcept;

} // namespace zuncore::threads
