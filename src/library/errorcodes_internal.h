#pragma once
// Filling of the error-text map (Initialize only).
#include <zunaudiodevice/errorcodes.h>

namespace zunaudiodevice {

// Localizes the key string of every code 0 .. 30 and stores the text under the code, replacing
// what was there. Called by Initialize on the main thread before the manager exists; the map is
// read without a lock, so nobody may read it while this runs. Exported for the tests.
ZUNAUDIODEVICE_API void BuildErrorCodeStrings();

} // namespace zunaudiodevice
