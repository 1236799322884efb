// The endpoint functions against Wine's endpoints (the table scripts/setup.sh listed): what an
// endpoint reads as, its probe, and the refusals Wine pins down (exclusive event mode, float on the
// integer-only endpoints).
#include "win/common/winsdk.h"

#include "support/endpointtable.h"

#include "win/common/platform.h"
#include "win/wasapi/wasapiendpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zunaudiodevice;
using zadtest::EndpointRow;

namespace {

// Reads and opens Wine's audio endpoints through the endpoint functions and compares the results
// with the endpoint table. SetUp loads the table, creates the enumerator and makes one event that
// the open calls share. Read() turns a table row into a device record, and Endpoint() narrows that
// record to one direction, which decides whether a test opens it for capture or for render. The
// table has to load first, since names, ids and defaults are looked up in it.
class WasapiEndpointsOnWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = zadtest::LoadEndpointTable();
        ASSERT_TRUE(table.error.empty()) << table.error;
        ASSERT_EQ(win::Platform().CreateMMDeviceEnumerator(CLSCTX_ALL, enumerator.Put()), S_OK);
        event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override { ::CloseHandle(event); }

    // The endpoint of the row, read with or without the probe.
    WasapiDeviceRecord Read(const EndpointRow& row, bool probe)
    {
        win::ComPtr<IMMDevice> device;
        // A failed lookup is only an EXPECT, because gtest's ASSERT macros cannot return from a
        // function with a result. The test goes on and the row's name marks the failure.
        EXPECT_EQ(enumerator->GetDevice(reinterpret_cast<LPCWSTR>(row.Id().c_str()), device.Put()), S_OK) << row.name;
        WasapiDeviceRecord record;
        if (probe)
            GetWasapiDeviceInfo(device.Get(), record);
        else
            GetWasapiDeviceInfoNoSampleRates(device.Get(), record);
        return record;
    }
    // The row's endpoint in its own direction only.
    DeviceInfo Endpoint(const char* name)
    {
        const EndpointRow* row = table.Find(name);
        EXPECT_NE(row, nullptr) << name;
        // An unknown name gives an empty record, so the null row is not dereferenced and the
        // failure above is what gets reported.
        WasapiDeviceRecord record = row ? Read(*row, false) : WasapiDeviceRecord();
        // A read can fill in channels for both directions, so the count of the other direction is
        // cleared. What is left tells the callers which way to open the endpoint.
        if (row && row->input)
            record.numberOfOutputChannels = 0;
        else
            record.numberOfInputChannels = 0;
        return record;
    }

    zadtest::EndpointTable table;
    win::ComPtr<IMMDeviceEnumerator> enumerator;
    HANDLE event = nullptr;
};

// Compared as a whole vector, so the order and the repeats count too: 16 entries, with 128 three
// times and 512 three times.
const std::vector<std::uint32_t> kBlocksAt48000 = {64,  128, 128,  128,  256,  256,  256,  512,
                                                   512, 512, 1024, 1024, 1024, 2048, 2048, 2048};

} // namespace

TEST_F(WasapiEndpointsOnWine, EveryEndpointReadsAsTheTableLists)
{
    for (const auto* rows : {&table.render, &table.capture})
        for (const EndpointRow& row : *rows) {
            const WasapiDeviceRecord record = Read(row, false);
            EXPECT_EQ(record.deviceUID, row.Guid()) << row.name; // brace-less, upper case
            EXPECT_EQ(record.name, row.Name()) << row.name;
            EXPECT_EQ(record.interfaceName, row.Name()) << row.name;
            EXPECT_EQ(record.sampleRate, 48000.0f) << row.name;
            // Holds for the capture rows as well, which is why Endpoint() has to clear a
            // direction.
            EXPECT_EQ(record.numberOfOutputChannels, 2u) << row.name;
            EXPECT_EQ(record.periodFrames, 512) << row.name;
            EXPECT_EQ(record.availableIOBlockSizes, kBlocksAt48000) << row.name;
            // The read without the probe must leave the rate list empty.
            EXPECT_TRUE(record.probedSampleRates.empty()) << row.name;
        }
}

TEST_F(WasapiEndpointsOnWine, PlugEndpointsAcceptEveryProbeRate)
{
    // Copied into a vector so it compares directly with the record's list; a missing, extra or
    // reordered rate fails.
    const std::vector<float> all(kWasapiProbeSampleRates.begin(), kWasapiProbeSampleRates.end());
    for (const char* name : {"Out: default", "Out: speakers", "Out: headset", "In: default", "In: headset"}) {
        const EndpointRow* row = table.Find(name);
        ASSERT_NE(row, nullptr) << name;
        const WasapiDeviceRecord record = Read(*row, true);
        EXPECT_EQ(record.probedSampleRates, all) << name;
        EXPECT_EQ(record.availableIOBlockSizes, kBlocksAt48000) << name;
    }
}

TEST_F(WasapiEndpointsOnWine, DefaultEndpoints)
{
    zuncore::UTF16String interfaceName, name;
    // The same two strings serve both calls, so the capture call has to overwrite what the render
    // call left. The first row of each table list is the expected default.
    GetDefaultEndpointInfo(enumerator.Get(), eRender, interfaceName, name);
    EXPECT_EQ(name, table.render.front().Name());
    EXPECT_EQ(interfaceName, name);
    GetDefaultEndpointInfo(enumerator.Get(), eCapture, interfaceName, name);
    EXPECT_EQ(name, table.capture.front().Name());
    win::ComPtr<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, device.Put()), S_OK);
    EXPECT_EQ(GetInterfaceName(device.Get()), table.render.front().Name());
}

TEST_F(WasapiEndpointsOnWine, SharedOpensAndWinesRefusals)
{
    // Shared float opens, started.
    for (const char* name : {"Out: speakers", "In: headset"}) {
        const DeviceInfo endpoint = Endpoint(name);
        IAudioClient* client = endpoint.numberOfInputChannels ? OpenCaptureClient(endpoint, 48000, 20.0, true, event)
                                                              : OpenRenderClient(endpoint, 48000, 20.0, true, event);
        ASSERT_NE(client, nullptr) << name;
        // The open hands back a running client with a reference that the caller owns, so it is
        // stopped and then released here.
        client->Stop();
        client->Release();
    }
    // Exclusive event mode is refused (AUDCLNT_E_DEVICE_IN_USE): no client, and the probe gives 0.
    EXPECT_EQ(OpenRenderClient(Endpoint("Out: speakers"), 48000, 20.0, false, event), nullptr);
    EXPECT_EQ(OpenCaptureClient(Endpoint("In: headset"), 48000, 20.0, false, event), nullptr);
    WasapiDeviceRecord record;
    // Only the endpoint list is filled in; the rate and the duration go in as arguments.
    record.endpoints = {Endpoint("Out: speakers")};
    EXPECT_EQ(ProbeExclusiveBufferFrames(record, 48000, 20.0), 0u);
    // The integer-only endpoints refuse shared float (AUDCLNT_E_UNSUPPORTED_FORMAT).
    for (const char* name : {"Out: intonly", "Out: int24", "Out: int16"})
        EXPECT_EQ(OpenRenderClient(Endpoint(name), 48000, 20.0, true, event), nullptr) << name;
}
