// The main of every test executable. On Windows the main thread becomes a single-threaded COM
// apartment first, as a host's main thread is: the library never initializes COM itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#endif

#include <cstdio>

int main(int argc, char** argv)
{
#ifdef _WIN32
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) {
        std::fprintf(stderr, "test main: CoInitializeEx(COINIT_APARTMENTTHREADED) failed (0x%08lx)\n",
                     static_cast<unsigned long>(com));
        return 1;
    }
#endif
    testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
#ifdef _WIN32
    ::CoUninitialize();
#endif
    return result;
}
