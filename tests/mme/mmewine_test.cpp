// The MME class and devices against Wine's wave devices (the endpoints scripts/setup.sh made): the
// list exactly as Wine shows it, the filters and the rebuild traces, the default stacked pair, what
// reaches the recording files (read only after the device closed and before any list rebuild, whose
// probe opens truncate them), the feed, the render service cycle by its traces and callbacks, the
// block sizes, the settings and the faults of bad settings.
#include "win/common/winsdk.h"

#include "mmetestutil.h"

#include "support/endpointtable.h"
#include "support/recordings.h"

#include "win/common/wave.h"

#include <zunaudiodevice/limits.h>

#include <zuncore/debug/debugdatabase.h>
#include <zuncore/debug/trace.h>
#include <zuncore/serialization/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using zadtest::Narrow;
using zuncore::UTF16String;

namespace {

// Runs the library's MME class against live wave devices and compares what it lists, plays,
// captures and saves with an endpoint table loaded for each test. Tests either take device records
// and build devices from them directly, or select a device by UID and reach it through the
// library's current device. Playback tests push generated samples through a host, select the null
// device so that the output closes, and only then read the recording file. Service cycle tests
// follow trace lines and host callbacks that come from another thread, so they poll with a bounded
// wait instead of checking at once.
const std::vector<float> kCapsRates = {11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200,
                                       96000};

// Both ends are included and the order of the standard list is kept, since the results are
// compared as whole vectors. RatesBetween(11025, 96000) keeps 19 of the 24 standard rates, 96000
// among them.
std::vector<float> RatesBetween(float low, float high)
{
    std::vector<float> rates;
    for (float rate : GetStandardSampleRates())
        if (rate >= low && rate <= high)
            rates.push_back(rate);
    return rates;
}

class MMEOnWine : public zadtest::MMEFixture {
protected:
    void SetUp() override
    {
        MMEFixture::SetUp();
        table = zadtest::LoadEndpointTable();
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests index the
        // table's rows without asking again whether it loaded.
        ASSERT_TRUE(table.error.empty()) << table.error;
    }
    void TearDown() override
    {
        // These switches outlive the fixture's library. They are cleared here, even when the test
        // never set them, so that a test that ended early does not leave its trace or an empty
        // device list to the next one.
        zuncore::debug::DebugDatabase::Instance().EraseEntry("AudioForceNoDevices");
        zuncore::debug::DisableTrace("zunaudiodevice");
        zuncore::debug::DisableTrace("Dropout");
        MMEFixture::TearDown();
    }
    // The query comes first because it is what rebuilds a dirty list; the records are then read
    // from the result. The map itself is not needed.
    std::vector<MMEDeviceRecord> Records()
    {
        DeviceInfoMap map;
        Class().GetDeviceInfoMap(map, kAnyDevice);
        return Class().GetDeviceRecords();
    }
    // A failed ASSERT leaves only this function, so the calling test goes on after it.
    void SelectNull() { ASSERT_EQ(SelectDevice(kNullDeviceClassIdentifier, u"NULL"), kNoError); }
    // The host plays all of source; once the output stopped on its empty streams, the null device
    // replaces it. The close may drop what was still queued: recordings are checked as prefixes.
    void PlayAndClose(const MMEOutputDevice& output, const std::vector<std::vector<float>>& source)
    {
        {
            // The inner block destroys the host before SelectNull replaces the device it was built
            // on. The output reference is valid only until then, as nothing here owns the device.
            zadtest::HostPlayer host(Current(), source);
            const std::size_t frames = source.front().size();
            // EXPECT rather than ASSERT: after a short write the null device must still be
            // selected, or the recorder would stay open for the tests that follow.
            EXPECT_TRUE(WaitFor([&] { return host.Written() == frames; })) << host.Written() << " frames written";
            // The result is ignored on purpose. An output that has not stopped within 400 rounds
            // is closed anyway, and the check by prefix allows for the missing tail.
            WaitFor([&] { return output.GetState() == kMMEDeviceStopped; }, 400);
        }
        SelectNull();
    }

    // The expected names and GUIDs, kept per direction and indexed by wave device id.
    zadtest::EndpointTable table;
};

// --- the list -------------------------------------------------------------------------------------

TEST_F(MMEOnWine, ListsNoInputThenWaveZeroByItsEndpointThenEveryOtherDeviceByName)
{
    const std::vector<MMEDeviceRecord> records = Records();
    // Record 0 is "No Input", output id n is at 1 + n, and input id n is at 1 + waveOutCount + n.
    // Other tests rely on this order when they take records[1] as output 0.
    ASSERT_EQ(records.size(), 1 + table.waveOutCount + table.waveInCount);

    const MMEDeviceRecord& none = records[0];
    EXPECT_EQ(none.deviceUID, UTF16String(kNoDeviceUID));
    EXPECT_EQ(Narrow(none.name), "No Input");
    EXPECT_EQ(none.numberOfInputChannels, 2u);
    EXPECT_EQ(none.numberOfOutputChannels, 0u);
    EXPECT_EQ(none.sampleRate, 48000.0f);
    EXPECT_EQ(none.availableSampleRates, GetStandardSampleRates());
    EXPECT_EQ(none.availableSampleRates.size(), 24u);
    EXPECT_TRUE(none.availableIOBlockSizes.empty());
    EXPECT_TRUE(none.withoutEndpoint);

    const std::vector<std::uint32_t> blocks = {128, 256, 512, 1024, 2048};
    std::size_t at = 1;
    // Outputs come before inputs, and the position runs on across both directions while the id
    // starts again at 0. With 3 outputs, input 0 is record 4.
    for (const bool input : {false, true}) {
        const auto& rows = table.Rows(input);
        for (std::uint32_t id = 0; id < (input ? table.waveInCount : table.waveOutCount); ++id, ++at) {
            const MMEDeviceRecord& record = records[at];
            const zadtest::EndpointRow& row = rows[id];
            SCOPED_TRACE(row.name);
            EXPECT_EQ(record.waveDeviceId, id);
            EXPECT_EQ(record.numberOfInputChannels, input ? 2u : 0u);
            EXPECT_EQ(record.numberOfOutputChannels, input ? 0u : 2u);
            EXPECT_EQ(record.availableIOBlockSizes, blocks);
            if (id == 0) {
                // Wine's DirectSound gives every device wave number 0: only device 0 finds its entry.
                EXPECT_EQ(Narrow(record.deviceUID), row.guid);
                EXPECT_EQ(Narrow(record.name), row.name);
                EXPECT_EQ(record.sampleRate, 48000.0f);
                EXPECT_EQ(Narrow(record.interfaceName), "Interface");
                EXPECT_FALSE(record.withoutEndpoint);
                // Render rates from DirectSound (100 to 200000), capture rates from the caps.
                EXPECT_EQ(record.availableSampleRates, input ? RatesBetween(11025, 96000) : GetStandardSampleRates());
            } else {
                EXPECT_EQ(Narrow(record.deviceUID), row.name + (input ? "-in" : "-out"));
                EXPECT_EQ(Narrow(record.name), row.name);
                // Without an endpoint there is no source for a rate or an interface name, so the
                // record holds 0 and an empty string while its rate list still comes from the
                // caps.
                EXPECT_EQ(record.sampleRate, 0.0f);
                EXPECT_TRUE(record.interfaceName.empty());
                EXPECT_TRUE(record.withoutEndpoint);
                EXPECT_EQ(record.availableSampleRates, RatesBetween(11025, 96000));
            }
            // Pins the size of the expected list, so that an empty or shortened standard list
            // cannot make the comparisons above agree by accident.
            EXPECT_EQ(RatesBetween(11025, 96000).size(), 19u);
        }
    }
    // A completed rebuild clears the flag. Under forced emptiness, checked in the next test, it
    // stays set.
    EXPECT_FALSE(Class().IsDeviceListDirty());
}

TEST_F(MMEOnWine, FiltersRebuildTracesAndForcedEmptiness)
{
    struct FilterCase {
        InputOutputType filter;
        std::size_t count;
    };
    const std::size_t outs = table.waveOutCount, ins = table.waveInCount;
    // "No Input" has two input channels and so counts as an input device. With 3 outputs and 2
    // inputs the filters give 6, 3, 3, 3 and 3 entries.
    for (const FilterCase& c : {FilterCase{kAnyDevice, 1 + outs + ins}, FilterCase{kInputOnlyDevice, 1 + ins},
                                FilterCase{kHasInputsDevice, 1 + ins}, FilterCase{kOutputOnlyDevice, outs},
                                FilterCase{kHasOutputsDevice, outs}}) {
        DeviceInfoMap map;
        EXPECT_EQ(GetDeviceInfoMap(kMMEClassIdentifier, map, c.filter), int(c.count));
        EXPECT_EQ(map.size(), c.count) << "filter " << c.filter;
    }

    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture trace;
    // The filter queries above have already built the list. Without this mark the next query would
    // have nothing to rebuild and the capture would hold no rebuild lines.
    Class().SetDeviceListDirty();
    DeviceInfoMap map;
    Class().GetDeviceInfoMap(map, kAnyDevice);
    std::vector<std::string> lines;
    for (const std::string& line : trace.Lines()) {
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        // The message starts two characters after the first "> " found from the level mark on. The
        // 4 taken from the length are those two characters and the closing "\r\n": in "<6>x>
        // abc\r\n", 11 characters long, the match is at 4 and leaves the 3 characters "abc".
        const std::size_t text = line.find("> ", line.find("<6>"));
        lines.push_back(line.substr(text + 2, line.size() - text - 4));
    }
    // Two Begin lines, one End line and one line for each wave device; "No Input" leaves no line
    // of its own.
    ASSERT_EQ(lines.size(), 3 + outs + ins);
    EXPECT_EQ(lines[0], "RebuildDeviceList Begin - Num Output Devices: " + std::to_string(outs));
    EXPECT_EQ(lines[1], "Build Device List: Output Device UID: " + table.render[0].guid +
                            ", Output Device Interface Name: Interface");
    EXPECT_EQ(lines[2], "Build Device List: Output Device UID: " + table.render[1].name +
                            "-out, Output Device Interface Name: ");
    EXPECT_EQ(lines[1 + outs], "RebuildDeviceList Begin - Num Input Devices: " + std::to_string(ins));
    EXPECT_EQ(lines.back(), "RebuildDeviceList End");

    // Forced emptiness: the list stays as it was (empty from the start) and no default is named.
    SelectNull();
    Shutdown();
    Pump();
    // Set while the library is down, so that the new class sees it from its first query. Set on a
    // running library it would leave the list already built in place.
    zuncore::debug::DebugDatabase::Instance().SetEntry("AudioForceNoDevices", "true");
    zadtest::InitializeLibrary(16, 8192, {{"mme -Enabled", true}});
    // Class() looks the class up through this member, which still refers to the manager from
    // before the shutdown.
    manager = GetManager();
    map.clear();
    Class().GetDeviceInfoMap(map, kAnyDevice);
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(Class().IsDeviceListDirty()) << "every query tries again";
    EXPECT_TRUE(Class().GetDefaultDeviceUID(false).empty());
    EXPECT_TRUE(Class().GetDefaultDeviceName(true).empty());
    // The prefs take their device UIDs from the defaults, so with no default named they stay empty
    // as well.
    EXPECT_TRUE(Class().GetMMEPrefs().outputDeviceUID.empty());
}

// --- the default pair -------------------------------------------------------------------------------

TEST_F(MMEOnWine, LoadDefaultDeviceGivesTheStackedPairOfTheDefaultEndpoints)
{
    ASSERT_EQ(LoadDefaultDevice(), kNoError);
    // This reference keeps the device alive while the raw pointer from the cast below is in use.
    const auto device = Current();
    auto* stacked = dynamic_cast<MultiAudioDevice*>(device.get());
    ASSERT_NE(stacked, nullptr);
    EXPECT_EQ(Narrow(stacked->GetOutputMember()->GetDeviceUID(false)), table.render[0].guid);
    EXPECT_EQ(Narrow(stacked->GetInputMember()->GetDeviceUID(true)), table.capture[0].guid);
    // The fixed prefixes check the table itself: a table and a device list that were wrong in the
    // same way would still agree in the two comparisons above.
    EXPECT_EQ(Narrow(stacked->GetOutputMember()->GetDeviceUID(false)).substr(0, 9), "5A17E001-");
    EXPECT_EQ(Narrow(stacked->GetInputMember()->GetDeviceUID(true)).substr(0, 9), "5A17E011-");
    EXPECT_EQ(device->GetSampleRate(), 48000.0f);
    EXPECT_EQ(device->GetIOBlockSize(), 1024u);
    EXPECT_EQ(stacked->GetInputMember()->GetClassID(), kMMEClassIdentifier);
}

// An output device that tells on which thread it was destroyed.
class WatchedOutput : public MMEOutputDevice {
public:
    using MMEOutputDevice::MMEOutputDevice;
    // The derived destructor runs before that of the base class, so the id is stored at the start
    // of the destruction, on the thread that carries it out.
    ~WatchedOutput() override { destroyedOn = ::GetCurrentThreadId(); }
    // Static because the test reads it when the object is gone, and atomic because another thread
    // may write it. It is shared by all instances, so a test sets it back to 0, meaning "not
    // destroyed yet", before it creates one.
    static inline std::atomic<DWORD> destroyedOn{0};
};

// The callback holds the service thread inside a tick while the main thread drops its reference,
// which leaves the tick with the last one. The deletion must then be passed on to the main thread,
// as the two recorded thread ids show.
TEST_F(MMEOnWine, ALastReferenceDroppedOnTheServiceThreadDeletesTheDeviceOnTheMainThread)
{
    const std::vector<MMEDeviceRecord> records = Records();
    WatchedOutput::destroyedOn = 0;
    MMEAudioDevicePtr device(new WatchedOutput(records[1], 200, 1024, 0.0f));
    std::atomic<bool> armed{false}, inCallback{false}, released{false};
    std::atomic<DWORD> callbackThread{0};
    device->SetIOCallback([&](std::uint64_t, bool, bool) {
        // exchange hands out the true just once, so a single tick blocks and all others return at
        // once. The wait that follows is limited to 4000 rounds, so a failing test cannot hold the
        // service thread for good.
        if (!armed.exchange(false))
            return;
        callbackThread = ::GetCurrentThreadId();
        inCallback = true;
        // The tick holds the device while the main thread lets go of it.
        for (int round = 0; round < 4000 && !released; ++round)
            ::Sleep(1);
    });
    ASSERT_EQ(device->Open(), kNoError);
    ASSERT_EQ(device->Start(), kNoError);
    // Read now, because the device can no longer be asked after the reset below.
    const DWORD service = device->GetWave().GetThreadId();
    armed = true;
    ASSERT_TRUE(WaitFor([&] { return inCallback.load(); }));
    // The order matters: were released set first, the tick could end before the reset, and the
    // main thread would drop the last reference itself, which proves nothing.
    device.reset();
    released = true;
    // WaitFor pumps while it waits, which gives the main thread the chance to carry out the
    // deletion handed to it.
    ASSERT_TRUE(WaitFor([&] { return WatchedOutput::destroyedOn.load() != 0; }));
    EXPECT_EQ(callbackThread.load(), service);
    EXPECT_EQ(WatchedOutput::destroyedOn.load(), ::GetCurrentThreadId());
}

// --- what reaches the files ----------------------------------------------------------------------------

TEST_F(MMEOnWine, RecorderGetsTheHostRampBitExactAndFullScaleJustBelowOne)
{
    const std::string file = zadtest::RecordingFile("ZAD_RECORD_FILE");
    ASSERT_FALSE(file.empty()) << "ZAD_RECORD_FILE is not set (run through scripts/wine-run)";
    ASSERT_EQ(SelectDevice(kMMEClassIdentifier, u"Out: recorder-out"), kNoError);
    auto* output = CurrentOutput();
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->GetSampleRate(), 44100.0f);
    EXPECT_EQ(output->GetIOBlockSize(), 1024u);
    // 9216 frames are about 209 ms at 44100 Hz. Eight buffers, 8192 frames, would be about 186 ms
    // and fall short of the default latency of 200 ms.
    EXPECT_EQ(output->GetLatency(false), 9216u) << "9 buffers of 1024 frames";
    EXPECT_EQ(output->GetBitsPerSample(false, 0), 24u) << "float";

    constexpr std::size_t kFrames = 1024 * 64;
    std::vector<std::vector<float>> ramp(2, std::vector<float>(kFrames));
    std::vector<std::uint32_t> expected(kFrames * 2);
    for (std::size_t k = 0; k < kFrames; ++k) {
        // The steps are multiples of 2^-20, which a float holds exactly, and the last one is 65536
        // / 2^20 = 0.0625. Neighbouring frames differ and none is zero, so a lost, repeated or
        // swapped block shows up. Every 1000th frame, from frame 7 on, goes to full scale on the
        // left only.
        ramp[0][k] = k % 1000 == 7 ? 1.0f : float(k + 1) * 0x1p-20f;
        ramp[1][k] = -float(k + 1) * 0x1p-20f;
        // Copies the bit pattern, since the recording is compared byte by byte and not within a
        // tolerance.
        for (std::size_t c = 0; c < 2; ++c)
            std::memcpy(&expected[k * 2 + c], &ramp[c][k], 4);
        // The expected pattern 0x3F7FFFFE is 1 - 2^-23. The right channel never comes near full
        // scale and needs no such correction.
        if (k % 1000 == 7)
            expected[k * 2] = 0x3F7FFFFEu; // the ring clips to the largest float below 1
    }
    PlayAndClose(*output, ramp);
    std::vector<std::uint8_t> played(expected.size() * 4);
    std::memcpy(played.data(), expected.data(), played.size());
    // A frame is 8 bytes here: two channels of 4-byte floats.
    EXPECT_TRUE(zadtest::RecordedAsPlayed(zadtest::ReadFileBytes(file), played, 8, true, kFrames / 2));
}

TEST_F(MMEOnWine, Int24OpensPackedIntegersAfterFloatIsRefused)
{
    const std::string file = zadtest::RecordingFile("ZAD_INT24_FILE");
    ASSERT_FALSE(file.empty()) << "ZAD_INT24_FILE is not set (run through scripts/wine-run)";
    ASSERT_EQ(SelectDevice(kMMEClassIdentifier, u"Out: int24-out"), kNoError);
    auto* output = CurrentOutput();
    ASSERT_NE(output, nullptr);
    // Starts at -1 so that a call that left it alone could not pass for the expected format.
    int index = -1;
    output->GetWave().GetFormatInfo(nullptr, nullptr, nullptr, nullptr, &index);
    EXPECT_EQ(index, kSampleFormatInt24);
    EXPECT_EQ(output->GetBitsPerSample(false, 0), 24u);

    struct Named {
        float value;
        std::uint8_t bytes[3];
    };
    // Samples are scaled by 2^23 and stored low byte first: 0.5 becomes 0x400000, so 00 00 40. 1.0
    // is clipped to 0x7FFFFF, while -1.0 fits as 0x800000. The last two are ties of 0.5 and 1.5
    // steps; they give 0 and 2, so ties go to the even value.
    const Named named[] = {{0.5f, {0x00, 0x00, 0x40}},   {-0.5f, {0x00, 0x00, 0xC0}}, {1.0f, {0xFF, 0xFF, 0x7F}},
                           {-1.0f, {0x00, 0x00, 0x80}},  {0x1p-24f, {0, 0, 0}},        {0x3p-24f, {0x02, 0, 0}}};
    constexpr std::size_t kFrames = 1024 * 48;
    std::vector<std::vector<float>> source(2, std::vector<float>(kFrames));
    std::vector<std::uint8_t> played;
    for (std::size_t k = 0; k < kFrames; ++k) {
        const Named& n = named[k % 6];
        // The right channel is never silent, so no frame looks like Wine's silence.
        const std::uint32_t right = std::uint32_t(k % 1000 + 1) << 11;
        source[0][k] = n.value;
        // The integer runs from 2048 to 2048000, below 2^23 = 8388608, so the scaled float is
        // exact and must come back as the same integer.
        source[1][k] = float(right) * 0x1p-23f;
        played.insert(played.end(), n.bytes, n.bytes + 3);
        // Appends the low byte first, as the packed format stores it: frame 0 has 2048, or
        // 0x000800, which gives 00 08 00.
        for (int b = 0; b < 3; ++b)
            played.push_back(std::uint8_t(right >> (8 * b)));
    }
    PlayAndClose(*output, source);
    // A packed frame is 6 bytes, 3 for each of the two channels, with no padding.
    EXPECT_TRUE(zadtest::RecordedAsPlayed(zadtest::ReadFileBytes(file), played, 6, true, kFrames / 2));
}

TEST_F(MMEOnWine, FeedOpens24BitStereoAndDeliversTheSine)
{
    ASSERT_EQ(SelectMultiDevice(kMMEClassIdentifier, u"In: feed-in", UTF16String(u"Out: speakers-out"), true,
                                UTF16String(), UTF16String()),
              kNoError);
    ASSERT_EQ(zunaudiodevice::SetSampleRate(48000.0f), kNoError);
    // Lets the rate change be dealt with before Current() is asked, so that the pointers below
    // belong to the device that runs at 48000 Hz.
    Pump();
    const auto device = Current();
    auto* stacked = dynamic_cast<MultiAudioDevice*>(device.get());
    ASSERT_NE(stacked, nullptr);
    auto* input = dynamic_cast<MMEInputDevice*>(stacked->GetInputMember().get());
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->GetSampleRate(), 48000.0f);
    EXPECT_EQ(input->GetNumberOfChannels(true), 2u);
    int index = -1;
    std::uint32_t channels = 0;
    input->GetWave().GetFormatInfo(&channels, nullptr, nullptr, nullptr, &index);
    EXPECT_EQ(index, kSampleFormatInt24);
    EXPECT_EQ(channels, 2u);
    {
        zadtest::HostPlayer host(device, std::vector<std::vector<float>>(2, std::vector<float>(1 << 20, 0.125f)), 2);
        // One second of input at 48000 Hz is enough for the level. The host's source of 1048576
        // frames lasts about 21 seconds, so playback does not run dry in the meantime.
        ASSERT_TRUE(WaitFor([&] { return host.InputFrames() >= 48000; })) << host.InputFrames() << " frames read";
        // The feed must show its tone at 1000 Hz with level 0.5 and next to nothing at 2000 Hz.
        // Damaged samples or a wrong channel layout would move energy away from the tone.
        EXPECT_NEAR(zadtest::MedianToneLevel(host.InputChannel(0), 1000.0), 0.5, 0.02);
        EXPECT_LT(zadtest::MedianToneLevel(host.InputChannel(0), 2000.0), 0.02);
        host.Stop();
    }
    SelectNull();
}

// --- the service cycle ----------------------------------------------------------------------------------

// The trace lines of "MMEOutputDevice: ..." in order, with the thread that wrote each.
struct CycleLine {
    unsigned long thread;
    std::string text;
};

// Keeps only lines with the device's prefix, which is 17 characters long, and cuts the line end so
// that texts can be compared whole. The thread id is read from the second character on and ends at
// the first character that is no digit.
std::vector<CycleLine> CycleLines(const zuncore::debug::TraceCapture& trace)
{
    std::vector<CycleLine> out;
    for (const std::string& line : trace.Lines()) {
        const std::size_t at = line.find("MMEOutputDevice: ");
        if (at == std::string::npos)
            continue;
        std::string text = line.substr(at + 17);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        out.push_back({std::strtoul(line.c_str() + 1, nullptr, 10), text});
    }
    return out;
}

// Compares the whole text, so the final stop counts: "Device is stopped." is traced with one and
// "Device is started" without.
std::size_t CountOf(const std::vector<CycleLine>& lines, const std::string& text)
{
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const CycleLine& l) { return l.text == text; }));
}

// Walks one device through three starts and three stops. Each wait is for a running total of trace
// lines, so a line left from an earlier phase cannot satisfy a later one.
TEST_F(MMEOnWine, ServiceCyclePrefillsStartsStopsOnEmptyAndResetsOnItsOwnThread)
{
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    // The capture must exist before the device is selected, because the first start is traced as
    // soon as the service thread runs.
    zuncore::debug::TraceCapture trace;
    ASSERT_EQ(SelectDevice(kMMEClassIdentifier, u"Out: speakers-out"), kNoError);
    auto* output = CurrentOutput();
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->Start(), kDeviceFailedToStart) << "the service thread already runs";

    // Without host streams it streams silence at once; the host's empty stream then stops it.
    zadtest::HostPlayer host(Current(), std::vector<std::vector<float>>(2, std::vector<float>(1 << 22, 0.25f)));
    // The source's 4194304 frames last about 87 seconds at 48000 Hz, so the stops below are meant
    // to come from clearing this switch or from the reset, not from the end of the source.
    host.play = false;
    ASSERT_TRUE(WaitFor([&] { return CountOf(CycleLines(trace), "Device is stopped.") == 1; }));
    EXPECT_EQ(CountOf(CycleLines(trace), "Device is started"), 1u);
    // Stopped: the prefill asks the host with preload set, stamp 0, the device not running.
    const std::size_t stoppedAt = host.CallCount();
    ASSERT_TRUE(WaitFor([&] { return host.CallCount() >= stoppedAt + 3; }));
    // A copy: the service thread goes on calling the host while the loop below checks the calls
    // made since the stop.
    const std::vector<zadtest::IOCall> calls = host.Calls();
    for (std::size_t i = stoppedAt; i < calls.size(); ++i) {
        EXPECT_TRUE(calls[i].preload) << i;
        EXPECT_EQ(calls[i].stamp, 0u) << i;
        EXPECT_FALSE(calls[i].running) << i;
    }
    // Still one start: asking an idle host for blocks does not start the device by itself.
    EXPECT_EQ(CountOf(CycleLines(trace), "Device is started"), 1u);

    // The host's first block starts it.
    host.play = true;
    ASSERT_TRUE(WaitFor([&] { return CountOf(CycleLines(trace), "Device is started") == 2; }));
    // Waited for separately, since the trace line and the running state need not change at the
    // same moment.
    ASSERT_TRUE(WaitFor([&] { return output->IsRunning(false); }));

    // Silence: two reports, then the stop; audio again starts it again.
    host.play = false;
    ASSERT_TRUE(WaitFor([&] { return CountOf(CycleLines(trace), "Device is stopped.") == 2; }));
    std::vector<CycleLine> lines = CycleLines(trace);
    const auto started = std::find_if(lines.rbegin(), lines.rend(), [](const CycleLine& l) {
        return l.text == "Device is started";
    });
    std::vector<std::string> after;
    // base() of a reverse iterator points one past the line it found, so this collects just what
    // followed the latest start. The exact comparison also rules out any other line from the
    // device in between.
    for (auto it = started.base(); it != lines.end(); ++it)
        after.push_back(it->text);
    EXPECT_EQ(after, (std::vector<std::string>{"Output stream empty detected.", "Output stream empty detected.",
                                               "Device is stopped."}));
    host.play = true;
    ASSERT_TRUE(WaitFor([&] { return CountOf(CycleLines(trace), "Device is started") == 3; }));

    // A reset asked for on the main thread is carried out by the next tick, on the service thread.
    const unsigned long service = output->GetWave().GetThreadId();
    output->ResetOutputStreams();
    // Either answer is right. The service thread may carry out the reset before this check runs,
    // and then nothing is pending but the third stop is already traced.
    EXPECT_TRUE(output->GetServiceCycle().IsResetPending() ||
                CountOf(CycleLines(trace), "Device is stopped.") == 3) << "returns before the reset";
    ASSERT_TRUE(WaitFor([&] { return CountOf(CycleLines(trace), "Device is stopped.") == 3; }));
    lines = CycleLines(trace);
    // Searched from the end, so that it finds the stop made by the reset and not one of the two
    // caused by silence.
    const auto stop = std::find_if(lines.rbegin(), lines.rend(), [](const CycleLine& l) { return l.text == "Device is stopped."; });
    EXPECT_EQ(stop->thread, service);
    EXPECT_NE(stop->thread, ::GetCurrentThreadId());
    host.Stop();
    SelectNull();
}

// --- block sizes ------------------------------------------------------------------------------------

TEST_F(MMEOnWine, BlockSizesFollowRateAndLatency)
{
    const std::vector<MMEDeviceRecord> records = Records();
    const MMEDeviceRecord& out = records[1];
    struct BlockCase {
        double latency;
        float rate;
        std::uint32_t block;
    };
    // At 48000 Hz the block halves between 71 and 70 ms and again between 50 and 49 ms. At 200 ms
    // it grows with the rate: 256 at 11025, 512 at 22050, 1024 at 44100 and 2048 at 96000.
    for (const BlockCase& c : {BlockCase{200, 48000, 1024}, BlockCase{71, 48000, 1024}, BlockCase{70, 48000, 512},
                               BlockCase{50, 48000, 512}, BlockCase{49, 48000, 256}, BlockCase{200, 11025, 256},
                               BlockCase{200, 22050, 512}, BlockCase{200, 44100, 1024}, BlockCase{200, 96000, 2048}}) {
        // The block size asked for at creation (256) gives way to the device's own choice.
        const MMEAudioDevicePtr device = CreateMMEDevice(out, c.latency, 256, c.rate);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->GetIOBlockSize(), c.block) << c.latency << " ms at " << c.rate << " Hz";
        EXPECT_EQ(device->ComputeBufferSize(c.rate), int(c.block));
        EXPECT_EQ(device->GetMinimalIOBlockSize(), 128u);
        EXPECT_EQ(device->GetMaximalIOBlockSize(), 2048u);
    }
    const MMEAudioDevicePtr device = CreateMMEDevice(out, 200, 256, 48000);
    EXPECT_EQ(device->SetIOBlockSize(1024), kNoError);
    EXPECT_EQ(device->SetIOBlockSize(4096), kParameterOutOfRange);
    EXPECT_EQ(device->SetIOBlockSize(64), kParameterOutOfRange);
    // A refused size changes nothing: 4096 is above the maximum of 2048 and 64 below the minimum
    // of 128, so the 1024 set before them stays.
    EXPECT_EQ(device->GetIOBlockSize(), 1024u);
    EXPECT_EQ(device->SetIOBlockSize(2048), kNoError);
    EXPECT_EQ(device->GetIOBlockSize(), 2048u);
    EXPECT_EQ(device->SetSampleRate(200000.0f), kNoError) << "DirectSound's range reaches 200000";
    EXPECT_EQ(device->SetSampleRate(250000.0f), kDeviceSampleRateNotSupported);
    // Opened after the block grew: the buffers hold the new size.
    ASSERT_EQ(device->SetSampleRate(48000.0f), kNoError);
    ASSERT_EQ(device->Open(), kNoError);
    // The rate changes in between left the chosen 2048 in place, although the device's own choice
    // for 200 ms at 48000 Hz would be 1024.
    EXPECT_EQ(device->GetWave().GetBufferFrames(), 2048u);
    EXPECT_EQ(device->GetLatency(false), 2048u * std::uint32_t(device->GetWave().GetNumBuffers()));
    EXPECT_EQ(device->Start(), kNoError);
    // Only one service thread may run for a device, so a second Start without a Stop is refused.
    EXPECT_EQ(device->Start(), kDeviceFailedToStart);
    EXPECT_EQ(device->Stop(), kNoError);
    EXPECT_EQ(device->Close(), kNoError);
}

// --- settings -----------------------------------------------------------------------------------------

TEST_F(MMEOnWine, SettingsOfTheNullDeviceHoldTheDefaults)
{
    namespace ser = zuncore::serialization;
    SelectNull();
    const ser::Variant json = ser::JSONParse(GetIOSettings());
    const ser::Variant classes = ser::GetVariantInObject(json, "qob.io.audio.classes");
    ser::Variant mme;
    // Finds the entry by its class id, not by its position. If there is none, mme stays an empty
    // variant and the check after the loop prints the whole settings text.
    for (std::size_t i = 0; i < classes.Size(); ++i)
        if (ser::GetVariantInObject(classes.At(i), "qob.io.audio.class.id").GetUInt32() == kMMEClassIdentifier)
            mme = classes.At(i);
    ASSERT_TRUE(mme.IsObject()) << Narrow(GetIOSettings());
    const auto text = [&](const char* key) { return Narrow(ser::GetVariantInObject(mme, key).GetString()); };
    EXPECT_EQ(text("qob.io.audio.mme.outputdeviceuid"), table.render[0].guid);
    EXPECT_EQ(text("qob.io.audio.mme.outputdevicename"), table.render[0].name);
    EXPECT_EQ(text("qob.io.audio.mme.inputdeviceuid"), table.capture[0].guid);
    EXPECT_EQ(text("qob.io.audio.mme.inputdevicename"), table.capture[0].name);
    EXPECT_FALSE(ser::GetVariantInObject(mme, "qob.io.audio.mme.masterdevice").GetBool());
    EXPECT_EQ(ser::GetVariantInObject(mme, "qob.io.audio.mme.samplerate").GetDouble(), 44100.0);
    EXPECT_EQ(ser::GetVariantInObject(mme, "qob.io.audio.mme.latency").GetDouble(), 200.0);
    EXPECT_TRUE(ser::GetVariantInObject(mme, "qob.io.audio.class.default").GetBool());
}

TEST_F(MMEOnWine, SettingsReadersTakeDefaultsAndSkipTheClassOnBadLatencies)
{
    namespace ser = zuncore::serialization;
    MMEAudioDeviceClass& mme = Class();
    // An empty UID falls back to the default endpoint. A null latency is read as 0 and does not
    // make the reader fail.
    EXPECT_TRUE(mme.ReadPrefs(
        ser::JSONParse(std::string_view("{\"qob.io.audio.mme.inputdeviceuid\":\"\",\"qob.io.audio.mme.latency\":null}"))));
    EXPECT_EQ(Narrow(mme.GetMMEPrefs().inputDeviceUID), table.capture[0].guid);
    EXPECT_EQ(mme.GetMMEPrefs().latency, 0.0);

    // The last field is no number, so the reader answers false and the latency goes back to 200,
    // but the 48000 read before it is kept.
    EXPECT_FALSE(mme.ReadPrefsFromString(u"qob.io.audio.mme.inputdeviceuid;a;k;b;k;c;k;d;k;0;k;48000;k;soon"));
    EXPECT_EQ(mme.GetMMEPrefs().latency, 200.0);
    EXPECT_EQ(mme.GetMMEPrefs().sampleRate, 48000.0f);

    // A latency that is no number of milliseconds: the reader skips the class, its prefs stay.
    struct LatencyCase {
        bool nullCurrent;
        const char* latency;
        ErrorCode answer;
    };
    // Both latencies are skipped alike; the answer depends on the current device. With the MME
    // device selected it is kNoError, with the null device kSettingsChanged.
    for (const LatencyCase& c : {LatencyCase{false, "\"200\"", kNoError}, LatencyCase{false, "-1e300", kNoError},
                                 LatencyCase{true, "\"200\"", kSettingsChanged},
                                 LatencyCase{true, "-1e300", kSettingsChanged}}) {
        if (c.nullCurrent)
            SelectNull();
        else
            ASSERT_EQ(SelectDevice(kMMEClassIdentifier, u"Out: speakers-out"), kNoError);
        // 120 is neither the default of 200 nor a value in the settings text, so finding it
        // afterwards shows that the prefs were not written at all. The UID "X" serves the same
        // end.
        mme.GetMMEPrefs().latency = 120.0;
        const std::string settings =
            std::string("{\"qob.io.audio.classes\":[{\"qob.io.audio.class.id\":1835885856,"
                        "\"qob.io.audio.class.default\":true,\"qob.io.audio.mme.inputdeviceuid\":\"X\","
                        "\"qob.io.audio.mme.latency\":") +
            c.latency + "}],\"qob.io.audio.outputonly\":false}";
        EXPECT_EQ(SetIOSettings(kMMEClassIdentifier, zuncore::utility::UTF8to16(settings)), c.answer) << settings;
        Pump();
        EXPECT_EQ(mme.GetMMEPrefs().latency, 120.0) << settings;
        EXPECT_NE(Narrow(mme.GetMMEPrefs().inputDeviceUID), "X") << settings;
    }
    SelectNull();
}

} // namespace
