// Console command lines through the command registry (the library's commands and the core's).
#include "fuzzlibrary.h"

#include <zuncore/console/commandregistry.h>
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
    zuncore::console::ConsoleOutput out;
    (void)zuncore::console::CommandRegistry::Instance().Execute(
        zuncore::utility::UTF8to16(reinterpret_cast<const char*>(data), size), out);
    zadfuzz::CheckLibraryAnswers();
    return 0;
}
