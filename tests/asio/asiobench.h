#pragma once
// What the ASIO host-layer tests run against. Natively: the fake driver list (fakeasiodrivers.h)
// over the registrations below, with the test driver's engine inside the test executable. On
// Windows: the machine's driver list (HKLM\SOFTWARE\ASIO, as scripts/test-asio-driver registered
// the test driver there) and zad_asio_testdriver.dll, reached at the path COM loads it from so
// that the test and the driver objects share the driver's configuration.
#include "asiodriver/testdriver.h"
#include "asiohost/asiohost.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zadtest::asio {

struct Registration {
    const char* name;
    const char* classID;     // null: the registration has none
    std::int32_t classIndex; // the test driver's class: 0 A, 1 B, -1 none
};

// What scripts/test-asio-driver registers, in the order the registry lists the names.
inline const std::vector<Registration>& RegisteredDrivers()
{
    static const std::vector<Registration> drivers = {
        {"Odd Driver", nullptr, -1},
        {"Test ASIO A", kZadAsioClassA, 0},
        {"Test ASIO A copy", kZadAsioClassA, 0},
        {"Test ASIO B", kZadAsioClassB, 1},
        {"Test ASIO name longer than 31 bytes (first)", kZadAsioClassB, 1},
        {"Test ASIO name longer than 31 bytes (second)", kZadAsioClassA, 0},
    };
    return drivers;
}

// A registration to list: its name (UTF-8) and its "CLSID" text ("" for none).
struct ListedDriver {
    std::string name;
    std::string classID;
};

// The driver's configuration functions; null, with the reason in error, when they cannot be had.
const ZadAsioControl* DriverControl(std::string& error);
// The driver list of this build.
std::unique_ptr<zunaudiodevice::asio::AsioDrivers> MakeDriverList();
// A driver list of this build over the given registrations (on Windows: listed from a registry key
// of the test's own, made for the listing and deleted after it).
std::unique_ptr<zunaudiodevice::asio::AsioDrivers> MakeDriverListOf(const std::vector<ListedDriver>& drivers);
// What the host passes as ASIOInit's system reference (Windows: GetDesktopWindow ()).
void* SystemReference();
// Makes the ASIO class of this build ready for Initialize: the Windows library registers it with
// the machine's driver list by itself; natively the class is registered here (once, keyed as the
// library would) with the fake list over the registrations above.
void PrepareAsioClass();

// Natively, when ZAD_ASIO_FILE is not set: names a file of this process (under TMPDIR) for the
// driver's output, removed again by Remove. Under Wine scripts/wine-run names the file.
class OwnAsioFile {
public:
    void Claim(const char* stem);
    void Remove();

private:
    std::string mPath;
};

} // namespace zadtest::asio
