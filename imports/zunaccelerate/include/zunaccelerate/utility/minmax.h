#pragma once
// Vectorised search of the minimum and maximum of a float block, with the index of the first
// occurrence of each. count 0 gives min = max = 0 and both indices 0.
#include <zunaccelerate/export.h>

namespace zunaccelerate::utility {

ZUNACCELERATE_API void MinMaxIndex(const float* samples, int count, float* minimum, float* maximum,
                                   int* minimumIndex, int* maximumIndex);

} // namespace zunaccelerate::utility
