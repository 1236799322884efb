#pragma once
// The library's self-test suite for the host's test framework. The first Initialize of the process
// registers it with zununittesting::TestRegistry under AudioDeviceTests::kSuiteName; it drives the
// library through its exported functions against whatever devices the machine has: it lists and
// selects devices, prints the current device's properties, plays a 440 Hz tone through the default
// device and checks that the settings text survives a write and read-back. Run it on the thread
// that initialized the library (the manager's thread); it takes about nine seconds.
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>
#include <zununittesting/test.h>

namespace zunaudiodevice {

class ZUNAUDIODEVICE_API AudioDeviceTests {
public:
    // "zunaudiodevice"
    static const char* const kSuiteName;

    // A new suite of the five cases "GetDeviceList", "SelectDevices", "PopulateDeviceProperties",
    // "TestPrimer" and "TestSerialization", in that order; the caller owns it.
    static zununittesting::Test* CreateTest();

    AudioDeviceTests() = default;
    AudioDeviceTests(const AudioDeviceTests&) = default;
    AudioDeviceTests& operator=(const AudioDeviceTests&) { return *this; }
    AudioDeviceTests& operator=(AudioDeviceTests&&) noexcept { return *this; }

    // The cases: each writes its text to the context's trace.
    void GetDeviceListTest(const zununittesting::TestContext& context);
    void SelectDevicesTest(const zununittesting::TestContext& context);
    void PopulateDeviceProperties(const zununittesting::TestContext& context);
    void TestPrimerTest(const zununittesting::TestContext& context);
    void TestSerializationTest(const zununittesting::TestContext& context);

    // Every class's devices, in five sections by direction.
    static void GetDeviceList(zuncore::UTF16StringStream& out);
    // Selects every device with outputs of each class, then a stacked device of the last
    // output-only and the last input-only device of the class.
    static void SelectDevices(zuncore::UTF16StringStream& out);
    // Two passes of the playback primer on the default device: the device input played through,
    // then the tone.
    static void TestPrimer(zuncore::UTF16StringStream& out);
    // Typed entries into the user data, then the settings text written, read back and written
    // again; fails when the two texts differ.
    static void TestSerialization360(zuncore::UTF16StringStream& out);
};

} // namespace zunaudiodevice
