// The WAV parser of beep playback over arbitrary bytes (libFuzzer hands over a block of exactly
// their length, so a read past the file is caught), with what an accepted file must satisfy.
#include "device/beepsound.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<zunaudiodevice::WaveFileData> file = zunaudiodevice::ParseWaveFile(data, size);
    if (!file)
        return 0;
    const std::size_t format = file->format.size();
    const std::size_t extra = std::size_t(file->format[16]) | std::size_t(file->format[17]) << 8;
    // The format holds at least a whole WAVEFORMATEX and what its cbSize announces; format and
    // samples come from the file.
    if (format < 18 || extra > format - 18 || 28 + format + file->samples.size() > size + 2)
        std::abort();
    return 0;
}
