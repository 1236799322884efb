// SetIOSettings with arbitrary text (JSON or the older ";" form) for one of a few class ids.
#include "fuzzlibrary.h"

#include <zuncore/utility/strings.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zadfuzz::StartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const unsigned kClasses[] = {zadtest::kTestDeviceClassID, zunaudiodevice::kNullDeviceClassIdentifier,
                                        zunaudiodevice::kMultiDeviceClassIdentifier, 0u};
    // The first byte picks the class and the rest is the text: a first byte of 6 gives index 2.
    // Empty input uses class 0 with empty text.
    const unsigned classId = size ? kClasses[data[0] % 4] : 0u;
    const char* text = reinterpret_cast<const char*>(data) + (size ? 1 : 0);
    // Without the test for 0, size - 1 would wrap to a huge length.
    const std::size_t length = size ? size - 1 : 0;
    (void)zunaudiodevice::SetIOSettings(classId, zuncore::utility::UTF8to16(text, length));
    zadfuzz::CheckLibraryAnswers();
    return 0;
}
