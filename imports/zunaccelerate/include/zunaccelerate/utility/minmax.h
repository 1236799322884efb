#pragma once
// Vectorised search of the minimum and maximum of a float block, with the index of the first
// occurrence of each. count 0 gives min = max = 0 and both indices 0. NaN samples are skipped;
// a block of NaNs only gives zeros as for count 0. Any output pointer may be null.
#include <zunaccelerate/export.h>

namespace zunaccelerate::utility {

ZUNACCELERATE_API void MinMaxIndex(const float* samples, int count, float* minimum, float* maximum,
                                   int* minimumIndex, int* maximumIndex);

} // namespace zunaccelerate::utility
