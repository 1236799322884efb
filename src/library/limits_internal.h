#pragma once
// Storing the host's block-size limits (Initialize only).
#include <zunaudiodevice/limits.h>

namespace zunaudiodevice {

// Stores the limits as given, without validation. Exported for the tests.
ZUNAUDIODEVICE_API void SetIOBlocksizeLimits(int minimal, int maximal);

} // namespace zunaudiodevice
