// The texts of "GetDeviceList", "SelectDevices" and "PopulateDeviceProperties", run in that order
// on the test class set up in several ways: every heading, number, blank and line end exactly.
#include "selftestsupport.h"

#include "support/libraryfixture.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

struct ListingSetup {
    const char* name;
    std::vector<TestAudioDevice::Config> devices;
    ErrorCode defaultSampleRateResult;
    // The test class's part of the device list, the selections and the current device afterwards.
    std::string listing;
    std::string selections;
    std::string properties;
};

TestAudioDevice::Config Device(const char16_t* uid, const char16_t* name, std::uint32_t inputs, std::uint32_t outputs,
                               float rate, ErrorCode openResult = kNoError)
{
    auto config = MakeDeviceConfig(uid, name, inputs, outputs);
    config.sampleRate = rate;
    config.openResult = openResult;
    return config;
}

// The list of a class without devices: the class heading and the five section headings.
std::string EmptyClass(const std::string& name)
{
    return "Found following devices in class " + name +
           ":\r\n"
           "Only with inputs:\r\nOnly with outputs:\r\nHas inputs and maybe outputs:\r\n"
           "Has outputs and maybe inputs:\r\nAnything:\r\n";
}

// The manager's own null device (its name is empty, and so the names of its channels but for
// their numbers; its class writes 44100 although it fails).
const std::string kNullDeviceProperties =
    "DeviceClass:null\r\n"
    "DeviceName:\r\n"
    "Num Inputs/Outputs:0/2\r\n"
    "Sample Rate:48000\r\n"
    "I/O Blocksize:2048\r\n"
    "Input Channels:\r\n"
    "Output Channels:\r\n"
    "   1   2Nominal Rate:44100\r\n";

const ListingSetup kSetups[] = {
    {"NoDevice", {}, kNoError, EmptyClass("Test;Class"), "", kNullDeviceProperties},
    // Rows in UID order, not name order; ";" stays as it is; an input-only and an output-only
    // device make a stacked device.
    {"ThreeDevices",
     {Device(u"A-IN", u"Mic;In", 2, 0, 44100.0f), Device(u"B-DUPLEX", u"Du;plex", 2, 2, 22050.5f),
      Device(u"C-OUT", u"Out;Put", 0, 2, 48000.0f)},
     kNoError,
     "Found following devices in class Test;Class:\r\n"
     "Only with inputs:\r\n"
     "1.Mic;In\r\n"
     "Only with outputs:\r\n"
     "1.Out;Put\r\n"
     "Has inputs and maybe outputs:\r\n"
     "1.Mic;In  (Nominal Rate:44100)\r\n"
     "2.Du;plex  (Nominal Rate:22050.5)\r\n"
     "Has outputs and maybe inputs:\r\n"
     "1.Du;plex  (Nominal Rate:22050.5)\r\n"
     "2.Out;Put  (Nominal Rate:48000)\r\n"
     "Anything:\r\n"
     "1.Mic;In  (Has Inputs, Nominal Rate:44100)\r\n"
     "2.Du;plex  (Has Inputs, Nominal Rate:22050.5)\r\n"
     "3.Out;Put  (Has Outputs, Nominal Rate:48000)\r\n",
     "Selecting Du;plex succeeded.\r\n"
     "Selecting Out;Put succeeded.\r\n"
     "Created multi device successful.\r\n",
     "DeviceClass:mult\r\n"
     "DeviceName:Out;Put\r\n"
     "Num Inputs/Outputs:2/2\r\n"
     "Sample Rate:48000\r\n"
     "I/O Blocksize:512\r\n"
     "Input Channels:\r\n"
     "  Mic;In 1  Mic;In 2Output Channels:\r\n"
     "  Out;Put 1  Out;Put 2Nominal Rate:48000\r\n"},
    // The output device fails to open: it is not taken for a stacked device, and the null device
    // stays current.
    {"OpenFailure",
     {Device(u"A-IN", u"Mic;In", 2, 0, 44100.0f), Device(u"B-BROKEN", u"Bro;ken", 0, 2, 48000.0f, kDeviceFailedToOpen)},
     kNoError,
     "Found following devices in class Test;Class:\r\n"
     "Only with inputs:\r\n"
     "1.Mic;In\r\n"
     "Only with outputs:\r\n"
     "1.Bro;ken\r\n"
     "Has inputs and maybe outputs:\r\n"
     "1.Mic;In  (Nominal Rate:44100)\r\n"
     "Has outputs and maybe inputs:\r\n"
     "1.Bro;ken  (Nominal Rate:48000)\r\n"
     "Anything:\r\n"
     "1.Mic;In  (Has Inputs, Nominal Rate:44100)\r\n"
     "2.Bro;ken  (Has Outputs, Nominal Rate:48000)\r\n",
     "Selecting Bro;ken failed.\r\n",
     kNullDeviceProperties},
    // A class that fails to give a rate and writes none: 0, not whatever was in memory.
    {"NoRateWritten",
     {Device(u"DUPLEX", u"Du;plex", 1, 2, 96000.0f)},
     kDeviceFailedToOpen,
     "Found following devices in class Test;Class:\r\n"
     "Only with inputs:\r\n"
     "Only with outputs:\r\n"
     "Has inputs and maybe outputs:\r\n"
     "1.Du;plex  (Nominal Rate:0)\r\n"
     "Has outputs and maybe inputs:\r\n"
     "1.Du;plex  (Nominal Rate:0)\r\n"
     "Anything:\r\n"
     "1.Du;plex  (Has Inputs, Nominal Rate:0)\r\n",
     "Selecting Du;plex succeeded.\r\n",
     "DeviceClass:test\r\n"
     "DeviceName:Du;plex\r\n"
     "Num Inputs/Outputs:1/2\r\n"
     "Sample Rate:96000\r\n"
     "I/O Blocksize:512\r\n"
     "Input Channels:\r\n"
     "  Du;plex 1Output Channels:\r\n"
     "  Du;plex 1  Du;plex 2Nominal Rate:0\r\n"},
};

void PrintTo(const ListingSetup& setup, std::ostream* os) { *os << setup.name; }

class ListingTest : public LibraryFixture, public ::testing::WithParamInterface<ListingSetup> {
protected:
    std::vector<TestAudioDevice::Config> Devices() const override { return GetParam().devices; }
    void Configure(TestDeviceClassConfig& config) const override
    {
        config.className = u"Test;Class";
        config.defaultSampleRateResult = GetParam().defaultSampleRateResult;
    }
    Options FixtureOptions() const override
    {
        Options options;
        options.countReleaseWaits = true;
        return options;
    }
};

TEST_P(ListingTest, CasesOneToThreeWriteTheirExactText)
{
    const ListingSetup& setup = GetParam();
    // The stacked and null classes come first and list nothing.
    const std::string listing = EmptyClass(std::string(zuncore::utility::UTF16to8(GetDeviceClassName(kStackedClassID)).c_str())) +
                                EmptyClass(std::string(zuncore::utility::UTF16to8(GetDeviceClassName(kNullClassID)).c_str())) +
                                setup.listing;
    const std::string expected[] = {listing, setup.selections, setup.properties};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(kSelfTestCases[i]);
        const zununittesting::TestCaseResult result = RunSelfTestCase(kSelfTestCases[i]);
        EXPECT_TRUE(result.passed) << result.message;
        EXPECT_EQ(result.trace, expected[i]);
        Pump();
    }
}

INSTANTIATE_TEST_SUITE_P(Setups, ListingTest, ::testing::ValuesIn(kSetups),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
