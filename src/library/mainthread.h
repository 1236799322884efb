#pragma once
// The library's main thread: the thread that made the manager (the working Initialize) and whose
// event loop runs the manager's work. It need not be the thread the core library calls its main
// thread (the first one that adopted an event loop). Before the first Initialize there is none.
#include <zunaudiodevice/export.h>

#include <zuncore/threads/executor.h>

namespace zunaudiodevice {

// Makes the calling thread the library's main thread; loop reaches its event loop.
ZUNAUDIODEVICE_API void SetLibraryMainThread(const zuncore::threads::ExecutorPtr& loop);
// True on the library's main thread, and on every thread while there is none.
ZUNAUDIODEVICE_API bool OnLibraryMainThread() noexcept;
ZUNAUDIODEVICE_API bool HasLibraryMainThread() noexcept;
// Posts task to the main thread's loop. False when there is no main thread (the task is dropped);
// a loop that has closed drops it too.
ZUNAUDIODEVICE_API bool PostToLibraryMainThread(const zuncore::threads::Task& task, unsigned delayMs = 0);

} // namespace zunaudiodevice
