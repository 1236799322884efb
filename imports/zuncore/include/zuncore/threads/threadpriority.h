#pragma once
// Thread priorities of the core library's threads, lowest to highest.
namespace zuncore::threads {

enum ThreadPriority : int {
    kThreadPriorityIdle = 0,
    kThreadPriorityLowest = 1,
    kThreadPriorityBelowNormal = 2,
    kThreadPriorityNormal = 3,
    kThreadPriorityAboveNormal = 4,
    kThreadPriorityHighest = 5,
    kThreadPriorityTimeCritical = 6,
};

} // namespace zuncore::threads
