#pragma once
// The library's trace category "zunaudiodevice" at level 6; the site caches whether it is enabled.
#include <zuncore/debug/trace.h>

namespace zunaudiodevice {

inline zuncore::debug::TraceSite& LibraryTrace()
{
    static zuncore::debug::TraceSite site("zunaudiodevice", 6);
    return site;
}

} // namespace zunaudiodevice
