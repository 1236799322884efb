// Diagnostics of real device states (through the manager and the test device class) and the
// manager's debug-monitor text.
#include "diagfixture.h"
#include "classes/stackeddeviceaccess.h"

#include <zunaudiodevice/diagnostics.h>

#include <zuncore/debug/debugmonitor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace zunaudiodevice;
using namespace zunaudiodevice::diagnostics;
using namespace zadtest;
using zuncore::UTF16String;

namespace {

// Puts the library into real device states and checks what GetDiagnostics reports for the input
// and the output side, then checks the text the manager writes to its debug monitor.
// DiagnosticStateTest holds the helpers that select, kill or substitute devices; the table test
// runs one setup per row and compares both sides with the row. Later tests carry some of those
// states on into messages, hints and usage-log words. DumpStatusTest keeps a reference to the
// selected device and drops it before another one is selected. One test runs without the fixture,
// because it needs the library uninitialized.
constexpr const char* kMonitorName = "zunaudiodevice.AudioDeviceMgrImpl";

UTF16String Decimal(std::uint32_t value) { return zuncore::utility::UTF8to16(std::to_string(value)); }

// The helpers are public because the setup lambdas in the table below are not members and call
// them through a reference. In the helpers that take a bool input, true means the input side and
// false the output side.
class DiagnosticStateTest : public DiagLibraryFixture {
public:
    // A failed ASSERT leaves this helper but not the test that called it, so a caller that depends
    // on the device has to check HasFatalFailure or assert on the result itself.
    void Select(const char16_t* uid) { ASSERT_EQ(SelectDevice(kTestDeviceClassID, uid), kNoError); }
    void KillCurrent() { Current()->MarkDead(); }
    // The second assertion guards Member, which uses the result of AsStackedDevice without a null
    // check. The UIDs belong to one device class, and inputIsMaster decides which side is the
    // clock master.
    void SelectStacked(const zuncore::UTF16String& input, const char16_t* output, bool inputIsMaster)
    {
        ASSERT_EQ(SelectMultiDevice(kTestDeviceClassID, input, output, inputIsMaster, u"", u""), kNoError);
        ASSERT_NE(AsStackedDevice(Current().get()), nullptr);
    }
    // Needs a stacked device as the current one; with a single device the cast would give null and
    // the call would crash.
    AudioDevicePtr Member(bool input) { return AsStackedDevice(Current().get())->GetMemberDevice(input); }
    void KillMember(bool input) { Member(input)->MarkDead(); }
    // The stacked device puts a null substitute in place of its dead member.
    void SubstituteMember(bool input)
    {
        // The member has to be dead first, as ReplaceDeadMembers has nothing to replace otherwise.
        // Member is then asked again for the assertion, because the slot now holds another object
        // than the one that was killed.
        KillMember(input);
        Current()->ReplaceDeadMembers();
        ASSERT_NE(dynamic_cast<NullAudioDevice*>(Member(input).get()), nullptr);
    }
    // SetChannelMaps keeps a map when it is handed an empty one; SetChannelMap replaces it as it is.
    void EmptyMap(bool input) { Current()->SetChannelMap(input, zunmediatypes::ChannelMap()); }
};

// One row: how to reach a device state, and the state expected for each side. The general state is
// not in the row, since the test expects kStateOK there throughout.
struct StateCase {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; they reach the
    // library through the fixture reference and through free functions.
    void (*setup)(DiagnosticStateTest&);
    int input;
    int output;
};

// GoogleTest finds this overload through the namespace of StateCase and prints the row's name in
// place of the raw bytes of the struct.
inline void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class DiagnosticStateTableTest : public DiagnosticStateTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(DiagnosticStateTableTest, EvaluatesBothSidesOfTheCurrentDevice)
{
    const StateCase& c = GetParam();
    c.setup(*this);
    // Setup helpers assert in functions of their own, so a failed selection comes back here as if
    // nothing had happened. Stopping now avoids a second, misleading failure about the states.
    if (HasFatalFailure())
        return;
    // Selecting and killing devices may have left messages in the recorder. They are dropped here
    // so that the count at the end covers the evaluation alone.
    recorder.Clear();

    DiagnosticsPtr d;
    const bool problem = GetDiagnostics(d);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->generalState, kStateOK);
    EXPECT_EQ(d->inputState, c.input);
    EXPECT_EQ(d->outputState, c.output);
    // GetDiagnostics returns true for a problem, not for success. One bad side is enough:
    // "no_input" has a working output and still gives true. The number 1 is kStateOK.
    EXPECT_EQ(problem, c.input != 1 || c.output != 1);
    // Playback follows the output side and recording the input side, independently of each other:
    // for "no_input" playback is possible and recording is not.
    EXPECT_EQ(CanProcess(kProcessingPlayback, d), c.output == 1);
    EXPECT_EQ(CanProcess(kProcessingRecord, d), c.input == 1);
    // Nothing was announced: the evaluation only reads.
    EXPECT_EQ(recorder.messages.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DiagnosticStateTableTest,
    ::testing::Values(
        StateCase{"plain_null_device", [](DiagnosticStateTest&) {}, kStateNullDevice, kStateNullDevice},
        StateCase{"working_duplex", [](DiagnosticStateTest& t) { t.Select(u"DUPLEX-1"); }, kStateOK, kStateOK},
        // An output device has no input channels; its output is master, so the input is not blamed on it.
        StateCase{"no_input", [](DiagnosticStateTest& t) { t.Select(u"OUT-1"); }, kStateNoChannels, kStateOK},
        StateCase{"input_only_device_is_master", [](DiagnosticStateTest& t) { t.Select(u"IN-1"); }, kStateOK,
                  kStateNoChannels},
        StateCase{"output_only_mode",
                  [](DiagnosticStateTest& t) {
                      // The mode is switched on before the selection. The duplex device has both
                      // sides, so the input state below comes from the mode and not from missing
                      // channels.
                      SetOutputOnlyMode(true);
                      t.Select(u"DUPLEX-1");
                  },
                  kStateOutputOnly, kStateOK},
        StateCase{"dead_device",
                  [](DiagnosticStateTest& t) {
                      t.Select(u"DUPLEX-1");
                      t.KillCurrent();
                  },
                  kStateNotWorking, kStateNotWorking},
        StateCase{"empty_output_map",
                  [](DiagnosticStateTest& t) {
                      // The map is emptied after the selection, as it belongs to the current
                      // device. The input map stays as it was, so one side fails and the other
                      // remains OK.
                      t.Select(u"DUPLEX-1");
                      t.EmptyMap(false);
                  },
                  kStateOK, kStateNoChannelMapping},
        StateCase{"empty_input_map",
                  [](DiagnosticStateTest& t) {
                      t.Select(u"DUPLEX-1");
                      t.EmptyMap(true);
                  },
                  kStateNoChannelMapping, kStateOK},
        // A null substitute keeps the output UID of the single device it stands for, and no input UID.
        StateCase{"substitute_of_a_chosen_device",
                  [](DiagnosticStateTest& t) {
                      t.Select(u"DUPLEX-1");
                      ReleaseCurrentDevice();
                  },
                  kStateNullDevice, kStateNullDeviceUID},
        StateCase{"stacked_working",
                  [](DiagnosticStateTest& t) { t.SelectStacked(u"IN-1", u"OUT-1", false); }, kStateOK, kStateOK},
        StateCase{"stacked_working_input_master",
                  [](DiagnosticStateTest& t) { t.SelectStacked(u"IN-1", u"OUT-1", true); }, kStateOK, kStateOK},
        // A side that does not work blames the other side only when it is the clock master.
        StateCase{"stacked_dead_input_is_master",
                  [](DiagnosticStateTest& t) {
                      // The input is the master here, so its death shows twice: as
                      // kStateNotWorking on its own side and as kStateMasterNotWorking on the
                      // output, although the output member itself is alive.
                      t.SelectStacked(u"IN-1", u"OUT-1", true);
                      t.KillMember(true);
                  },
                  kStateNotWorking, kStateMasterNotWorking},
        StateCase{"stacked_dead_input_output_master",
                  [](DiagnosticStateTest& t) {
                      // Same dead input as in the row before, but the output is the master. It
                      // does not depend on the input's clock and stays kStateOK.
                      t.SelectStacked(u"IN-1", u"OUT-1", false);
                      t.KillMember(true);
                  },
                  kStateNotWorking, kStateOK},
        StateCase{"stacked_dead_output_is_master",
                  [](DiagnosticStateTest& t) {
                      t.SelectStacked(u"IN-1", u"OUT-1", false);
                      t.KillMember(false);
                  },
                  kStateMasterNotWorking, kStateNotWorking},
        StateCase{"stacked_dead_output_input_master",
                  [](DiagnosticStateTest& t) {
                      t.SelectStacked(u"IN-1", u"OUT-1", true);
                      t.KillMember(false);
                  },
                  kStateOK, kStateNotWorking},
        // A null substitute for a missing member names the device it stands in for.
        StateCase{"stacked_substituted_input_is_master",
                  [](DiagnosticStateTest& t) {
                      // For the other side a substituted master counts like a dead one: the output
                      // again reads kStateMasterNotWorking. Only the input's own state differs,
                      // kStateNullDeviceUID in place of kStateNotWorking.
                      t.SelectStacked(u"IN-1", u"OUT-1", true);
                      t.SubstituteMember(true);
                  },
                  kStateNullDeviceUID, kStateMasterNotWorking},
        StateCase{"stacked_substituted_input_output_master",
                  [](DiagnosticStateTest& t) {
                      t.SelectStacked(u"IN-1", u"OUT-1", false);
                      t.SubstituteMember(true);
                  },
                  kStateNullDeviceUID, kStateOK},
        StateCase{"stacked_substituted_output_is_master",
                  [](DiagnosticStateTest& t) {
                      t.SelectStacked(u"IN-1", u"OUT-1", false);
                      t.SubstituteMember(false);
                  },
                  kStateMasterNotWorking, kStateNullDeviceUID}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagnosticStateTest, OutputOnlyModeGivesTheOutputOnlyRecordTextAndNoRecordHint)
{
    SetOutputOnlyMode(true);
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"DUPLEX-1"), kNoError);
    DiagnosticsPtr d;
    EXPECT_TRUE(GetDiagnostics(d));
    UTF16String message;
    ASSERT_TRUE(GetProcessingDiagnosticsMessage(kProcessingRecord, d, message));
    EXPECT_EQ(message, UTF16String(u"There is a problem initializing playback and recording."));
    UTF16String hint = u"x";
    UTF16String keyword = u"x";
    // The outputs start with values the call must not leave behind: "x" in both strings and 5 in
    // the flags. Reading them back empty and zero proves that they were cleared, and not just left
    // alone.
    zuncore::utility::Flags<unsigned> kind(5u);
    ASSERT_TRUE(GetProcessingResolveHint(kProcessingRecord, d, hint, keyword, kind));
    EXPECT_TRUE(hint.empty());
    EXPECT_TRUE(keyword.empty());
    EXPECT_EQ(kind.Get(), 0u);
    EXPECT_FALSE(CanProcess(kProcessingRecord, d));
    EXPECT_TRUE(CanProcess(kProcessingPlayback, d));
}

TEST_F(DiagnosticStateTest, EmptyOutputMapHintsAtChannelMapping)
{
    Select(u"DUPLEX-1");
    EmptyMap(false);
    // The client name becomes the first part of the keyword, so "Host" plus "Render" for playback
    // plus "Map" for the mapping problem gives "HostRenderMap".
    zuncore::config::SetClientName(u"Host");
    DiagnosticsPtr d;
    GetDiagnostics(d);
    ASSERT_TRUE(d);
    UTF16String hint;
    UTF16String keyword;
    zuncore::utility::Flags<unsigned> kind;
    ASSERT_TRUE(GetProcessingResolveHint(kProcessingPlayback, d, hint, keyword, kind));
    EXPECT_EQ(hint, UTF16String(u"Configure channel mapping."));
    EXPECT_EQ(keyword, UTF16String(u"HostRenderMap"));
    EXPECT_EQ(kind.Get(), 4u);
    UsageLogData words;
    GetUsageLogData(d, words);
    // The output state is logged under "render" and the input state under "record", so an empty
    // output map touches only the middle word.
    EXPECT_EQ(words, (UsageLogData{{"general", "ok"}, {"render", "NoChannelMapping"}, {"record", "ok"}}));
}

TEST_F(DiagnosticStateTest, SubstitutedInputMasterBlamesTheMasterForPlayback)
{
    SelectStacked(u"IN-1", u"OUT-1", true);
    SubstituteMember(true);
    DiagnosticsPtr d;
    EXPECT_TRUE(GetDiagnostics(d));
    ASSERT_TRUE(d);
    UTF16String message;
    ASSERT_TRUE(GetProcessingDiagnosticsMessage(kProcessingPlayback, d, message));
    // The question is about playback, yet the text names the input device: the output reads
    // kStateMasterNotWorking, and that message describes the master on the other side.
    EXPECT_EQ(message, UTF16String(u"The default input device is connected, but not responding.  This may occur when "
                                   u"a mismatched or disconnected device is configured as the Master Clock."));
    UTF16String hint;
    UTF16String keyword;
    zuncore::utility::Flags<unsigned> kind;
    zuncore::config::SetClientName(u"Host");
    ASSERT_TRUE(GetProcessingResolveHint(kProcessingPlayback, d, hint, keyword, kind));
    EXPECT_EQ(hint, UTF16String(u"Select a working device as the Master Clock."));
    // The keyword keeps the side that was asked about, "Render", even though the message speaks of
    // the input device.
    EXPECT_EQ(keyword, UTF16String(u"HostRenderMaster"));
    EXPECT_EQ(kind.Get(), 1u);
    ASSERT_TRUE(GetProcessingDiagnosticsMessage(kProcessingRecord, d, message));
    // Asked about recording, the same evaluation uses the input's own state, kStateNullDeviceUID,
    // and gives the disconnected text instead of the master text.
    EXPECT_EQ(message, UTF16String(u"The default input device is not responding and may be disconnected."));
    EXPECT_FALSE(CanProcess(kProcessingPlayback, d));
}

// Counterpart of the test above with the clock master swapped: the missing input now stops
// recording alone.
TEST_F(DiagnosticStateTest, SubstitutedInputWithTheOutputAsMasterStillPlays)
{
    SelectStacked(u"IN-1", u"OUT-1", false);
    SubstituteMember(true);
    DiagnosticsPtr d;
    GetDiagnostics(d);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->outputState, kStateOK);
    EXPECT_TRUE(CanProcess(kProcessingPlayback, d));
    EXPECT_FALSE(CanProcess(kProcessingRecord, d));
}

// The "No Input" choice of a class that offers (and lists) it is a null member without a device
// behind it.
class NoInputDiagnosticTest : public DiagnosticStateTest {
protected:
    // Offering the choice and listing it are two separate settings. The entry uses kNoDeviceUID as
    // its UID, the same value the test later passes as the input of the stacked device.
    void Configure(TestDeviceClassConfig& config) const override
    {
        config.offersNoInputDevice = true;
        config.devices.push_back(MakeInputConfig(kNoDeviceUID, u"No Input"));
    }
};

TEST_F(NoInputDiagnosticTest, NoInputMemberReadsAsNoDeviceSelected)
{
    SelectStacked(kNoDeviceUID, u"OUT-1", false);
    ASSERT_NE(dynamic_cast<NullAudioDevice*>(Member(true).get()), nullptr);
    DiagnosticsPtr d;
    EXPECT_TRUE(GetDiagnostics(d));
    ASSERT_TRUE(d);
    // The member is a NullAudioDevice as in the substitution tests, but it stands for no device,
    // so the state is kStateNullDevice and not kStateNullDeviceUID.
    EXPECT_EQ(d->inputState, kStateNullDevice);
    EXPECT_EQ(d->outputState, kStateOK);
}

// A plain TEST, because the fixture would initialize the library before the body runs.
TEST(DiagnosticUninitializedTest, BeforeInitializeAndAfterShutdownTheGeneralStateIsNotInitialized)
{
    // Round 0 sees the library before its first initialization. It then starts the library and
    // shuts it down, so round 1 repeats the same checks on the state after a shutdown.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        DiagnosticsPtr d;
        EXPECT_TRUE(GetDiagnostics(d));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->generalState, kStateNotInitialized);
        // With no library there is nothing to judge on either side, so both keep kStateOK. The
        // problem shows in the general state alone, which is why code must not look at the two
        // sides only.
        EXPECT_EQ(d->inputState, kStateOK);
        EXPECT_EQ(d->outputState, kStateOK);
        UTF16String message;
        ASSERT_TRUE(GetProcessingDiagnosticsMessage(kProcessingPlayback, d, message));
        EXPECT_EQ(message, UTF16String(u"There is a problem initializing playback and recording."));
        UsageLogData words;
        GetUsageLogData(d, words);
        EXPECT_EQ(words, (UsageLogData{{"general", "NotInitialized"}, {"render", "ok"}, {"record", "ok"}}));
        if (round == 0) {
            zuncore::threads::ManualClock clock;
            zadtest::InitializeLibrary(16, 8192);
            Shutdown();
            // Runs what the shutdown left in the event queue while the manual clock still exists;
            // the clock goes away at the end of this block.
            zuncore::threads::EventLoop::RunUntilIdle();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Debug monitor

class DumpStatusTest : public DiagnosticStateTest {
protected:
    // The base SetUp can fail with an ASSERT that returns only to here, hence the check before the
    // device is used. The block size and the rate are asserted because the load arithmetic of
    // AddLoad depends on both.
    void SetUp() override
    {
        DiagnosticStateTest::SetUp();
        if (HasFatalFailure())
            return;
        Select(u"DUPLEX-1");
        device = CurrentTestDevice();
        ASSERT_TRUE(device);
        ASSERT_EQ(device->GetIOBlockSize(), 480u);
        ASSERT_EQ(device->GetSampleRate(), 48000.0f);
    }
    void TearDown() override
    {
        // The reference goes before the base class tears the library down, so that the test does
        // not hold a device beyond it.
        device.reset();
        DiagnosticStateTest::TearDown();
    }

    // One block of 480 frames at 48000 Hz lasts 10 ms: 10,000,000 ns of work are a load of 1.0.
    void AddLoad(std::uint64_t nanos) { device->UpdateLoadStatistics(1000 + nanos, 1000); }

    // Uses EXPECT because ASSERT needs a function that returns void. The flush count is optional
    // and tells whether the monitor flushes line by line.
    UTF16String Dump(std::size_t* flushes = nullptr)
    {
        zuncore::UTF16StringStream out;
        EXPECT_TRUE(zuncore::debug::RunDebugMonitor(kMonitorName, out));
        if (flushes)
            *flushes = out.GetFlushCount();
        return out.str();
    }

    TestAudioDevicePtr device;
};

TEST_F(DumpStatusTest, WritesEveryLineOfASingleDevice)
{
    device->SetLatency(false, 128);
    // The input latency is set to a different value that appears nowhere in the expected text: a
    // single device is written as an output device with its output latency.
    device->SetLatency(true, 64);
    for (int i = 0; i < 3; ++i)
        device->SendDropout();
    AddLoad(2500000);
    // Two loads, 0.25 and 0.75, give an average of 50 %, a minimum of 25 % and a maximum of 75 %.
    // Both lie 25 from the average, so the deviation over the whole population is 25.0, written
    // without a percent sign.
    AddLoad(7500000);

    std::size_t flushes = 0;
    const UTF16String text = Dump(&flushes);
    EXPECT_EQ(text, UTF16String(u"\r\n"
                                u"Output Device:   Studio Interface\r\n"
                                u"  Working:   True\r\n"
                                u"  Latency:   128 samples\r\n"
                                u"Sample Rate:   48000 Hz\r\n"
                                u"Sample Rates Match:   True\r\n"
                                u"Is Alive:   True\r\n"
                                u"Is Running:   True\r\n"
                                u"Is Resampling:   False\r\n"
                                u"IO Block Size:   480 samples\r\n"
                                u"Dropouts:   3\r\n"
                                u"Rolling Device Load [avg/min/max/std-dev]\r\n"
                                u"   50.0 % / 25.0 % / 75.0 % / 25.0\r\n"));
    // One flush per line, with the empty first line counted: 13 lines, 13 flushes.
    EXPECT_EQ(flushes, 13u);
    // The monitor only peeks at the dropouts.
    EXPECT_EQ(GetDropoutCount(), 3);
    // GetDropoutCount resets the counter as it reads it. The 3 from the first call therefore shows
    // that the dump took nothing away.
    EXPECT_EQ(GetDropoutCount(), 0);
}

TEST_F(DumpStatusTest, AStackedDeviceWritesItsInputFirst)
{
    device.reset();
    SelectStacked(u"IN-1", u"OUT-1", false);
    // The raw pointers outlive the temporary smart pointers because the stacked device keeps its
    // members.
    auto* input = dynamic_cast<TestAudioDevice*>(Member(true).get());
    auto* output = dynamic_cast<TestAudioDevice*>(Member(false).get());
    ASSERT_TRUE(input && output);
    KillMember(true);
    std::size_t flushes = 0;
    const UTF16String text = Dump(&flushes);
    // The latencies are read from the stacked device instead of being written as numbers, since
    // this test sets none. The comparison ends at the sample rate label, leaving the rest to the
    // single device test.
    const UTF16String head = u"\r\n"
                             u"Input Device:   Microphone\r\n"
                             u"  Working:   False\r\n"
                             u"  Latency:   " + Decimal(Current()->GetLatency(true)) + u" samples\r\n"
                             u"Output Device:   Speakers\r\n"
                             u"  Working:   True\r\n"
                             u"  Latency:   " + Decimal(Current()->GetLatency(false)) + u" samples\r\n"
                             u"Sample Rate:   ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Three lines more than for a single device, 13 + 3: name, working state and latency of the
    // input.
    EXPECT_EQ(flushes, 16u);
}

TEST_F(DumpStatusTest, ADeadStoppedDeviceReadsFalse)
{
    device->Stop();
    device->MarkDead();
    const UTF16String text = Dump();
    EXPECT_NE(text.find(u"  Working:   False\r\n"), UTF16String::npos);
    EXPECT_NE(text.find(u"Is Alive:   False\r\n"), UTF16String::npos);
    EXPECT_NE(text.find(u"Is Running:   False\r\n"), UTF16String::npos);
}

// The limit is inclusive: 10,000,000 ns is a load of exactly 1.0 and is flagged, 9,990,000 ns is
// 0.999 and is not. The warning takes the place of the empty first line. With one sample per
// device, average, minimum and maximum are equal and the deviation is 0.0.
TEST_F(DumpStatusTest, OverloadLineFromAnAverageOfExactlyOne)
{
    const struct {
        std::uint64_t nanos;
        const char16_t* first;
        const char16_t* load;
    } cases[] = {
        {10000000, u"\t*** OVERLOAD ***\r\n", u"   100.0 % / 100.0 % / 100.0 % / 0.0\r\n"},
        {9990000, u"\r\n", u"   99.9 % / 99.9 % / 99.9 % / 0.0\r\n"},
        {20000000, u"\t*** OVERLOAD ***\r\n", u"   200.0 % / 200.0 % / 200.0 % / 0.0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nanos);
        device.reset(); // no holder left to wait for
        Select(u"DUPLEX-1"); // a new device, its statistics empty
        device = CurrentTestDevice();
        ASSERT_TRUE(device);
        AddLoad(c.nanos);
        const UTF16String text = Dump();
        EXPECT_EQ(text.substr(0, std::char_traits<char16_t>::length(c.first)), UTF16String(c.first));
        const UTF16String header = u"Rolling Device Load [avg/min/max/std-dev]\r\n";
        const std::size_t at = text.find(header);
        ASSERT_NE(at, UTF16String::npos);
        // Compares to the end of the text, so it also checks that nothing follows the load line.
        EXPECT_EQ(text.substr(at + header.size()), UTF16String(c.load));
    }
}

TEST_F(DumpStatusTest, TheMonitorThreadReadsWhileTheMainThreadReplacesTheDevice)
{
    SetReleaseWaitHookForTesting([](unsigned) {});
    device.reset();
    // Both values are shared by the two threads and are atomic for that reason.
    std::atomic<bool> stop{false};
    std::atomic<int> dumps{0};
    std::thread monitor([&] {
        while (!stop.load()) {
            zuncore::UTF16StringStream out;
            zuncore::debug::RunDebugMonitor(kMonitorName, out);
            if (out.str().find(u"Output Device:   ") != UTF16String::npos)
                ++dumps;
        }
    });
    // At least 40 swaps, and on until the monitor has read a few times (bounded).
    int failures = 0;
    // Alternates between two devices so that the monitor meets changing names. The upper bound
    // ends the test even if the monitor thread never gets to run.
    for (int i = 0; i < 100000 && (i < 40 || dumps.load() < 5); ++i)
        if (SelectDevice(kTestDeviceClassID, i % 2 ? u"OUT-1" : u"DUPLEX-1") != kNoError)
            ++failures;
    // Has to come before the join, which would otherwise wait forever for the monitor loop.
    stop = true;
    monitor.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GE(dumps.load(), 5);
}

} // namespace
