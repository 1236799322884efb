// The ASIO host layer through its free functions and its driver list, against the test driver:
// natively inside the fake driver list, on Windows as the registered COM server under Wine.
#ifdef _WIN32
#include "win/common/winsdk.h"
#endif

#include "asio/asiobench.h"

#include "asiodriver/testdriver.h"
#include "asiohost/asiohost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


using namespace zunaudiodevice::asio;
using zadtest::asio::OwnAsioFile;
using zadtest::asio::DriverControl;
using zadtest::asio::RegisteredDrivers;
using zadtest::asio::SystemReference;

namespace {

// What the host's callbacks saw and did.
struct HostSide {
    // Guards the vectors below, which a driver thread fills while the test thread waits. It is not
    // recursive, so a test must not hold it across doSwitch, which runs OnSwitch on the caller's
    // own thread, nor across ASIOStop, where a switch still under way would need it.
    std::mutex mutex;
    std::vector<std::int32_t> indices;      // buffer halves, in order
    std::vector<std::uint64_t> threads;     // the thread of each switch
    std::vector<bool> timeInfo;             // whether it came through bufferSwitchTimeInfo
    std::vector<unsigned char> written;     // what the host wrote into the output halves, in order
    std::vector<double> rates;              // sampleRateDidChange
    // Switches completed so far. Atomic because WaitFor polls it without taking the mutex.
    std::atomic<int> switches{0};
    // Set by the test once ASIOStop has returned; a switch that finds it set counts itself in
    // afterStop, which has to stay 0.
    std::atomic<bool> stopReturned{false};
    std::atomic<int> afterStop{0};
    bool takesTimeInfo = false;
    // Empty means that no reset request arrived, which an error code could not tell apart from an
    // answer of ASE_OK.
    std::optional<ASIOError> duringReset;   // what ASIOGetSampleRate answered inside a reset request
    // Points into the fixture's infos vector. While it is null, OnSwitch records the switch but
    // writes no output.
    const ASIOBufferInfo* infos = nullptr;  // the records, for the outputs to fill
    // Parallel to infos, one entry per record, inputs included; its size is what bounds the loop
    // in OnSwitch.
    std::vector<std::int32_t> bytesPerSample;
    std::int32_t size = 0;
};

// The callbacks are plain functions without a user pointer, so they reach the running test through
// these two globals. SetUp points them at the fixture before a driver can be loaded.
HostSide* gHost = nullptr;
const ZadAsioControl* gControl = nullptr;

// Common path of both switch callbacks: notes which half came, on which thread and by which entry,
// then fills that half of the output records and keeps a copy of the bytes for comparison with the
// driver's file.
void OnSwitch(std::int32_t index, bool timeInfo)
{
    HostSide& host = *gHost;
    std::lock_guard<std::mutex> lock(host.mutex);
    if (host.stopReturned)
        ++host.afterStop;
    // The number of switches finished before this one, so the first block is 0.
    const int block = host.switches.load();
    host.indices.push_back(index);
    host.threads.push_back(gControl->threadId());
    host.timeInfo.push_back(timeInfo);
    // Every output half gets bytes of its own: block, channel and position in it.
    for (std::size_t j = 0; host.infos && j < host.bytesPerSample.size(); ++j) {
        // Input halves belong to the driver's side; they are skipped, but j still counts them.
        if (host.infos[j].isInput)
            continue;
        auto* out = static_cast<unsigned char*>(host.infos[j].buffers[index]);
        const std::size_t bytes = static_cast<std::size_t>(host.size) * static_cast<std::size_t>(host.bytesPerSample[j]);
        for (std::size_t s = 0; s < bytes; ++s) {
            // The sum wraps to a byte. With one input ahead of the outputs, the first output is j
            // = 1, so its byte 5 in block 2 is 2 * 7 + 1 * 31 + 5 = 50.
            out[s] = static_cast<unsigned char>(block * 7 + j * 31 + s);
            // Appended switch by switch and, inside a switch, record by record, the order in which
            // the output file is expected to hold the bytes.
            host.written.push_back(out[s]);
        }
    }
    // Counted last: once a waiting test sees n here, the bytes and records of those n switches are
    // complete.
    ++host.switches;
}

void OnBufferSwitch(std::int32_t index, ASIOBool) { OnSwitch(index, false); }
ASIOTime* OnBufferSwitchTimeInfo(ASIOTime*, std::int32_t index, ASIOBool)
{
    // The flag is what lets a test tell which of the two entries the driver chose; the time record
    // itself is ignored.
    OnSwitch(index, true);
    return nullptr;
}
void OnSampleRateDidChange(ASIOSampleRate rate)
{
    // Rate changes can come from a driver thread or from inside a call the test makes, so the
    // calling test must not hold the mutex.
    std::lock_guard<std::mutex> lock(gHost->mutex);
    gHost->rates.push_back(rate);
}
std::int32_t OnAsioMessage(std::int32_t selector, std::int32_t value, void*, double*)
{
    // The host's answers to the driver. They run on whatever thread the driver calls from and need
    // gHost, so it must stay set until the driver is gone.
    switch (selector) {
    case kAsioSelectorSupported:
        // Here value names the selector being asked about. Time info is claimed only if the test
        // set takesTimeInfo, which steers the driver to one of the two switch callbacks.
        return value == kAsioEngineVersion || value == kAsioResetRequest ||
                       (value == kAsioSupportsTimeInfo && gHost->takesTimeInfo)
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest: {
        ASIOSampleRate rate = 0;
        // Calls back into the host layer from inside the driver's callback. The answer shows
        // whether a current driver could be found at that moment: ASE_OK during an ordinary call,
        // kAsioErrorNotPresent during a release.
        gHost->duringReset = ASIOGetSampleRate(&rate);
        return 1;
    }
    case kAsioSupportsTimeInfo:
        return gHost->takesTimeInfo ? 1 : 0;
    default:
        return 0;
    }
}

// Polls about once a millisecond, so it gives up after 20 seconds or somewhat more. The predicate
// runs on the test thread without the host's mutex and should read atomics only.
template <class Predicate>
bool WaitFor(Predicate done)
{
    // Bounded: a driver that never delivers fails the test instead of hanging it.
    for (int i = 0; i < 20000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked once more, so a condition that comes true during the last sleep still counts.
    return done();
}

// A fixed-size text up to its terminator (or all of it without one).
std::string Text(const char* text, std::size_t size)
{
    std::size_t n = 0;
    while (n < size && text[n] != '\0')
        ++n;
    return std::string(text, n);
}

// Shared setup: a driver list installed for the free functions, the test driver's control
// interface, and the host side the callbacks write to. A test usually configures the driver, loads
// it, creates buffers and then reads the driver's log and the host's records.
class AsioHostLayer : public ::testing::Test {
public:
    void SetUp() override
    {
        std::string error;
        control = DriverControl(error);
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks control before using it.
        ASSERT_NE(control, nullptr) << error;
        // Starts from a fresh configuration, log and counters, so nothing an earlier test set
        // leaks into this one.
        control->reset();
        gControl = control;
        gHost = &host;
        ownFile.Claim("zad-asio");
        list = zadtest::asio::MakeDriverList();
        // From here on the free functions find this list and its current driver.
        installed.emplace(list.get());
    }

    void TearDown() override
    {
        // The results are ignored on purpose: a test may end with no driver, no buffers or a
        // stopped driver. Stopping comes first so that no switch runs while the rest is taken
        // down.
        ASIOStop();
        ASIODisposeBuffers();
        // Uninstalled before the list is destroyed, as it was built from a bare pointer to that
        // list.
        installed.reset();
        // Destroying the list releases a driver that is still current, so the count of live
        // objects below must be read after it.
        list.reset();
        if (control) {
            EXPECT_EQ(control->liveObjects(), 0) << "a driver object outlived its list";
        }
        // Cleared only after the list has gone, because a driver may still send a message while it
        // is released and OnAsioMessage dereferences gHost.
        gHost = nullptr;
        ownFile.Remove();
    }

    ZadAsioConfig Config() const
    {
        ZadAsioConfig config;
        control->getConfig(&config);
        return config;
    }
    // Reads the whole configuration, lets the caller change some fields and writes it back, so
    // settings made earlier in the test survive. It can also be used while a driver is loaded.
    void Configure(const std::function<void(ZadAsioConfig&)>& change)
    {
        ZadAsioConfig config = Config();
        change(config);
        control->setConfig(&config);
    }
    // Collects the log entries of one kind of call, oldest index first. logEntry answers false
    // past the last entry, which ends the loop.
    std::vector<ZadAsioLogEntry> Log(std::int32_t call) const
    {
        std::vector<ZadAsioLogEntry> entries;
        ZadAsioLogEntry entry;
        for (std::int32_t i = 0; control->logEntry(i, &entry); ++i)
            if (entry.call == call)
                entries.push_back(entry);
        return entries;
    }

    void LoadAndInit(const char* name = "Test ASIO A")
    {
        // A fatal assertion leaves this helper but not the test that called it, so the test goes
        // on after a failed load.
        ASSERT_TRUE(list->LoadDriver(name)) << name;
        ASIODriverInfo info = {};
        info.systemReference = SystemReference();
        ASSERT_EQ(ASIOInit(&info), ASE_OK);
    }
    // inputs then outputs, channels 0, 1, ... each
    ASIOError CreateBuffers(std::int32_t inputs, std::int32_t outputs, std::int32_t size)
    {
        // Fresh records, with the old buffer pointers gone. The vector must keep its storage while
        // buffers exist, since the host side holds a pointer into it.
        infos.assign(static_cast<std::size_t>(inputs + outputs), ASIOBufferInfo{});
        host.bytesPerSample.clear();
        // Sample sizes are taken from the configuration as it is now, so a test has to configure
        // its channel types before it creates buffers.
        const ZadAsioConfig config = Config();
        for (std::int32_t i = 0; i < inputs + outputs; ++i) {
            const bool input = i < inputs;
            infos[i].isInput = input ? kAsioTrue : kAsioFalse;
            // Output channels start again at 0: with 2 inputs and 2 outputs, record 3 is output
            // channel 1.
            infos[i].channelNumber = input ? i : i - inputs;
            const ZadAsioChannel& channel =
                input ? config.inputChannels[infos[i].channelNumber] : config.outputChannels[infos[i].channelNumber];
            host.bytesPerSample.push_back(AsioSampleBytes(channel.type));
        }
        // Set before the driver gets the callbacks, so the first switch already finds the records
        // and the size.
        host.infos = infos.data();
        host.size = size;
        return ASIOCreateBuffers(infos.data(), inputs + outputs, size, &callbacks);
    }

    const ZadAsioControl* control = nullptr;
    HostSide host;
    std::unique_ptr<AsioDrivers> list;
    // Declared after the list, so that member destruction, which runs in reverse, also drops the
    // installation first.
    std::optional<ScopedAsioDriverList> installed;
    ASIOCallbacks callbacks = {OnBufferSwitch, OnSampleRateDidChange, OnAsioMessage, OnBufferSwitchTimeInfo};
    std::vector<ASIOBufferInfo> infos;
    OwnAsioFile ownFile;
};

// --- the driver list ------------------------------------------------------------------------------

TEST_F(AsioHostLayer, ListsTheRegisteredDriversInOrderWithTheirClasses)
{
    const auto& expected = RegisteredDrivers();
    ASSERT_EQ(list->GetDriverCount(), static_cast<std::int32_t>(expected.size()));
    for (std::int32_t i = 0; i < list->GetDriverCount(); ++i) {
        const auto& registration = expected[static_cast<std::size_t>(i)];
        char name[kAsioNameSize];
        // Filled with a visible letter so that a missing terminator shows up as extra text in the
        // comparison.
        std::memset(name, 'x', sizeof name);
        ASSERT_TRUE(list->GetDriverName(i, name));
        EXPECT_EQ(Text(name, sizeof name), std::string(registration.name).substr(0, kAsioNameSize - 1));

        zuncore::utility::Guid classID;
        // A registration without a class is still listed and counted; asking for its class is what
        // fails.
        const bool has = list->GetDriverClassID(i, classID);
        EXPECT_EQ(has, registration.classID != nullptr) << registration.name;
        if (registration.classID) {
            zuncore::utility::Guid registered;
            ASSERT_TRUE(zuncore::utility::Guid::StringToGUID(registration.classID, registered));
            EXPECT_EQ(classID, registered) << registration.name;
        } else {
            EXPECT_TRUE(classID.IsNull()) << "a failed query leaves the output alone";
        }
    }
    // The two long names are equal after the cut, 31 bytes and a terminator.
    char first[kAsioNameSize], second[kAsioNameSize];
    // Positions 4 and 5 hold the two long names, which differ only after the cut.
    ASSERT_TRUE(list->GetDriverName(4, first));
    ASSERT_TRUE(list->GetDriverName(5, second));
    EXPECT_EQ(first[kAsioNameSize - 1], '\0');
    EXPECT_EQ(std::strlen(first), kAsioNameSize - 1);
    EXPECT_STREQ(first, second);

    // Given text beforehand, so the empty string below proves that a failed query writes a
    // terminator to the name, unlike the class query, which leaves its output alone.
    char past[kAsioNameSize] = "untouched?";
    EXPECT_FALSE(list->GetDriverName(list->GetDriverCount(), past));
    EXPECT_STREQ(past, "");
    EXPECT_FALSE(list->GetDriverName(-1, past));
    zuncore::utility::Guid untouched;
    EXPECT_FALSE(list->GetDriverClassID(list->GetDriverCount(), untouched));
    EXPECT_TRUE(untouched.IsNull());
}

TEST_F(AsioHostLayer, NamesAreCutAtThirtyOneBytesNeverInsideACharacter)
{
    // In the order the registry lists them.
    const std::string base = "Test ASIO cut 0123456789abcde"; // 29 bytes
    // Of the 32 bytes of a name, 31 are for text. After the 29 of base, the third row would end
    // its last character at byte 32, so the whole character goes and 30 bytes remain; the last row
    // falls back to 29. The check pairs row i with list index i, so a new row has to stand where
    // the listing puts it.
    struct Case {
        std::string name;
        std::string listed;
    } cases[] = {
        {base + "xy", base + "xy"},                  // exactly 31
        {base + "xyz", base + "xy"},                 // 32
        {base + "x\xC3\xA9", base + "x"},            // a 2-byte character across the cut
        {base + "\xC3\xA9z", base + "\xC3\xA9"},     // ends at the cut
        {base + "\xE2\x82\xAC", base},               // a 3-byte character across the cut
    };
    std::vector<zadtest::asio::ListedDriver> drivers;
    // The rows share one class, as names alone are compared and nothing is loaded.
    for (const Case& c : cases)
        drivers.push_back({c.name, kZadAsioClassA});
    // A second list, not installed, so the free functions stay with the fixture's own.
    auto cut = zadtest::asio::MakeDriverListOf(drivers);
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(cut->GetDriverCount(), static_cast<std::int32_t>(std::size(cases)));
    for (std::int32_t i = 0; i < cut->GetDriverCount(); ++i) {
        char name[kAsioNameSize];
        ASSERT_TRUE(cut->GetDriverName(i, name));
        EXPECT_EQ(Text(name, sizeof name), cases[i].listed) << cases[i].name;
    }
}

TEST_F(AsioHostLayer, LoadsEachNameAsItsOwnClassAndTheFirstOfEqualNames)
{
    const struct {
        const char* name;
        std::int32_t classIndex; // -1: no load
    } cases[] = {
        {"Test ASIO A", 0},
        {"Test ASIO B", 1},
        {"Test ASIO A copy", 0},
        {"Odd Driver", -1},                                   // no CLSID
        {"Test ASIO name longer than 31 b", 1},               // the listed name: the first registration
        {"Test ASIO name longer than 31 bytes (second)", 0},  // in full: that one
        {"Test ASIO name longer than 31 bytes (first)", 1},
        {"No Such Driver", -1},
        {"", -1},
        {"test asio a", -1},                                  // names compare exactly
    };
    for (const auto& c : cases) {
        // Empties the log, so the creations read below are this row's alone.
        control->reset();
        // A name can match as listed or in full. The cut name fits two registrations and takes the
        // first, of class 1, while the full name of the second one reaches class 0.
        const bool loaded = list->LoadDriver(c.name);
        EXPECT_EQ(loaded, c.classIndex >= 0) << c.name;
        const auto made = Log(kZadObjectCreated);
        if (c.classIndex < 0) {
            // A load that cannot succeed is expected to fail before any object is created, not to
            // create one and drop it.
            EXPECT_TRUE(made.empty()) << c.name;
            EXPECT_EQ(list->GetCurrentDriver(), nullptr) << c.name;
            EXPECT_EQ(ASIOExit(), kAsioErrorNotPresent) << c.name;
            continue;
        }
        ASSERT_EQ(made.size(), 1u) << c.name;
        EXPECT_EQ(made[0].classIndex, c.classIndex) << c.name;
        // Needed for the next row as well: with a driver still current, its load would be refused.
        EXPECT_EQ(ASIOExit(), ASE_OK) << c.name;
        EXPECT_EQ(control->liveObjects(), 0) << c.name;
    }
    EXPECT_FALSE(list->LoadDriver(nullptr));

    // By index: the registration itself, when the name is its own.
    const struct {
        // The index picks the registration and the name only confirms it, which makes the second
        // of two equal names reachable: index 5 gives class 0, index 4 class 1. A name that does
        // not belong to the index fails the load, and so does a null one.
        std::int32_t index;
        const char* name;
        std::int32_t classIndex;
    } atIndex[] = {
        {5, "Test ASIO name longer than 31 b", 0}, // the second of the equal cut names
        {4, "Test ASIO name longer than 31 b", 1},
        {1, "Test ASIO B", -1},                    // another registration's name
        {0, "Odd Driver", -1},                     // no CLSID
        {6, "Test ASIO A", -1},
        {-1, "Test ASIO A", -1},
        {1, nullptr, -1},
    };
    for (const auto& c : atIndex) {
        control->reset();
        EXPECT_EQ(list->LoadDriverAt(c.index, c.name), c.classIndex >= 0) << c.index;
        const auto made = Log(kZadObjectCreated);
        ASSERT_EQ(made.size(), c.classIndex >= 0 ? 1u : 0u) << c.index;
        if (c.classIndex >= 0) {
            EXPECT_EQ(made[0].classIndex, c.classIndex) << c.index;
            EXPECT_EQ(ASIOExit(), ASE_OK);
        }
    }
}

TEST_F(AsioHostLayer, ALoadWhileADriverIsCurrentFailsAndKeepsIt)
{
    ASSERT_TRUE(list->LoadDriver("Test ASIO A"));
    AsioDriver* current = list->GetCurrentDriver();
    ASSERT_NE(current, nullptr);
    EXPECT_FALSE(list->LoadDriver("Test ASIO B"));
    // Even the driver that is already current is not loaded again; the caller has to leave it
    // first.
    EXPECT_FALSE(list->LoadDriver("Test ASIO A"));
    EXPECT_EQ(list->GetCurrentDriver(), current);
    EXPECT_EQ(control->liveObjects(), 1);
    // A single creation in the log shows that the refused loads did not make an object in passing.
    EXPECT_EQ(Log(kZadObjectCreated).size(), 1u);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASIOGetSampleRate(&rate), ASE_OK);
    // The call still reached class 0, the driver loaded first. With an empty log, at() throws and
    // fails the test instead of reading past the end.
    EXPECT_EQ(Log(kZadGetSampleRate).at(0).classIndex, 0);
}

// --- calls ----------------------------------------------------------------------------------------

TEST_F(AsioHostLayer, InitPassesTheSystemReferenceAndFillsTheRecord)
{
    Configure([](ZadAsioConfig& c) {
        c.driverVersion = 7;
        std::memset(c.driverName, 'N', sizeof c.driverName); // 32 bytes, no terminator
    });
    ASSERT_TRUE(list->LoadDriver("Test ASIO B"));
    ASIODriverInfo info;
    // Filled with a pattern, so that a field ASIOInit leaves out cannot pass for one it filled.
    // The system reference is an input and has to be set after the fill.
    std::memset(&info, 0x55, sizeof info);
    info.systemReference = SystemReference();
    ASSERT_EQ(ASIOInit(&info), ASE_OK);
    EXPECT_EQ(info.asioVersion, 2);
    EXPECT_EQ(info.driverVersion, 7);
    // The driver's 32 bytes without a terminator come back as 31 and a terminator.
    EXPECT_EQ(Text(info.name, sizeof info.name), std::string(31, 'N'));
    EXPECT_EQ(Text(info.errorMessage, sizeof info.errorMessage), "");
    // EXPECT_EQ takes its arguments by reference, and a reference into a packed record may be
    // misaligned; the copy avoids that.
    void* const reference = info.systemReference; // a packed member: read by value
    EXPECT_EQ(reference, SystemReference());

    const auto init = Log(kZadInit);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].pointer, SystemReference());
    EXPECT_EQ(init[0].classIndex, 1);
    EXPECT_EQ(init[0].thread, control->threadId()) << "the driver is called on the loading thread";
}

TEST_F(AsioHostLayer, ADriverThatRefusesInitGivesItsMessage)
{
    Configure([](ZadAsioConfig& c) {
        // The first number is the answer to give, the second how many calls get it before the
        // driver behaves normally again.
        c.failures[kZadInit] = {1, 2};
        std::memset(c.errorMessage, 'E', sizeof c.errorMessage); // 124 bytes, no terminator
    });
    // Loaded without LoadAndInit, which would assert that ASIOInit succeeds.
    ASSERT_TRUE(list->LoadDriver("Test ASIO A"));
    // There is no new load between the attempts: a driver that refuses stays current, and the
    // third ASIOInit succeeds with it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASIODriverInfo info = {};
        std::strcpy(info.name, "before");
        EXPECT_EQ(ASIOInit(&info), kAsioErrorNotPresent) << attempt;
        EXPECT_EQ(Text(info.errorMessage, sizeof info.errorMessage), std::string(123, 'E'));
        // The name is left as it was; a refused call fills in the message.
        EXPECT_STREQ(info.name, "before");
    }
    ASIODriverInfo info = {};
    EXPECT_EQ(ASIOInit(&info), ASE_OK) << "only the first two calls fail";
    EXPECT_EQ(control->callCount(kZadInit), 3);
}

TEST_F(AsioHostLayer, CreateBuffersFillsBothHalvesOfEveryRecordAndInstallsTheCallbacks)
{
    // Inputs use the first three types and outputs the last three, so input 2 and output 0 share
    // the 8-byte format.
    const ASIOSampleType types[] = {kAsioInt16LE, kAsioInt24LE, kAsioFloat64LE, kAsioInt32LE, kAsioFloat32LE};
    Configure([&](ZadAsioConfig& c) {
        // Without its realtime thread the driver makes no switches of its own.
        c.realtime = 0;
        c.inputs = 3;
        c.outputs = 3;
        for (int i = 0; i < 3; ++i) {
            c.inputChannels[i].type = types[i];
            c.outputChannels[i].type = types[i + 2];
        }
        // Fills the name field completely; the record must still come back terminated, with 31
        // letters.
        std::memset(c.outputChannels[2].name, 'C', sizeof c.outputChannels[2].name);
    });
    LoadAndInit();
    // The last output stays without buffers.
    ASSERT_EQ(CreateBuffers(3, 2, 128), ASE_OK);
    for (std::size_t i = 0; i < infos.size(); ++i) {
        ASSERT_NE(infos[i].buffers[0], nullptr) << i;
        ASSERT_NE(infos[i].buffers[1], nullptr) << i;
        EXPECT_NE(infos[i].buffers[0], infos[i].buffers[1]) << i;
        const std::size_t bytes = 128u * static_cast<std::size_t>(AsioSampleBytes(types[i]));
        for (void* half : infos[i].buffers) {
            const auto* b = static_cast<const unsigned char*>(half);
            EXPECT_EQ(std::count(b, b + bytes, 0xAB), static_cast<std::ptrdiff_t>(bytes)) << i;
        }
    }
    // Channel records: what the driver says, the name terminated, active where buffers exist.
    for (const bool input : {true, false}) {
        for (std::int32_t c = 0; c < 3; ++c) {
            ASIOChannelInfo info = {};
            info.channel = c;
            info.isInput = input ? kAsioTrue : kAsioFalse;
            ASSERT_EQ(ASIOGetChannelInfo(&info), ASE_OK);
            EXPECT_EQ(info.type, types[input ? c : c + 2]);
            // The condition groups as (input || c < 2): the inputs and the first two outputs are
            // active, and output 2, left out of CreateBuffers, is not.
            EXPECT_EQ(info.isActive, input || c < 2 ? kAsioTrue : kAsioFalse) << input << c;
            const std::string name = Text(info.name, sizeof info.name);
            EXPECT_EQ(name, input ? "In " + std::to_string(c + 1) : c < 2 ? "Out " + std::to_string(c + 1) : std::string(31, 'C'));
        }
    }
    ASIOChannelInfo none = {};
    // One past the last of the three inputs, 0 to 2.
    none.channel = 3;
    none.isInput = kAsioTrue;
    EXPECT_EQ(ASIOGetChannelInfo(&none), kAsioErrorInvalidParameter);

    // The driver has the callbacks: it reaches the host from a thread of its own.
    std::int32_t answer = 0;
    ASSERT_EQ(control->messageFromThread(kAsioEngineVersion, 0, &answer), ASE_OK);
    EXPECT_EQ(answer, 2);
    // The rates are read right after this, without the mutex, so the callback must be over when
    // the call returns.
    ASSERT_EQ(control->rateChangeFromThread(96000.0), ASE_OK);
    EXPECT_EQ(host.rates, std::vector<double>{96000.0});
    const auto messages = Log(kZadCallbackAsioMessage);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].thread, control->threadId());

    // A second set is refused while the first stands.
    std::vector<ASIOBufferInfo> more(infos);
    EXPECT_EQ(ASIOCreateBuffers(more.data(), static_cast<std::int32_t>(more.size()), 128, &callbacks),
              kAsioErrorInvalidMode);
    EXPECT_EQ(ASIODisposeBuffers(), ASE_OK);
    // With the buffers gone there is nothing left to dispose of, which is an error and not a
    // silent success.
    EXPECT_EQ(ASIODisposeBuffers(), kAsioErrorInvalidMode);
}

// The parameter says whether the host claims to take time info; the same test then expects one
// switch callback or the other.
class AsioRealtime : public AsioHostLayer, public ::testing::WithParamInterface<bool> {};

TEST_P(AsioRealtime, SwitchesArriveOnTheDriversThreadAlternatingUntilStopReturns)
{
    // A plain bool, so it is written before the driver has the callbacks and could ask.
    host.takesTimeInfo = GetParam();
    LoadAndInit();
    ASSERT_EQ(CreateBuffers(2, 2, 64), ASE_OK);
    ASSERT_EQ(ASIOStart(), ASE_OK);
    // Eight switches are four full rounds of both halves, enough to show the alternation.
    EXPECT_TRUE(WaitFor([&] { return host.switches >= 8; })) << host.switches;
    ASSERT_EQ(ASIOStop(), ASE_OK);
    host.stopReturned = true;
    const int atStop = host.switches;
    // A driver that kept switching would have switched several times in this while.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_EQ(host.afterStop, 0);
    EXPECT_EQ(host.switches, atStop);
    // The driver's own count agrees with the host's: no switch was lost between them.
    EXPECT_EQ(control->switchCount(), atStop);
    for (std::size_t i = 0; i < host.indices.size(); ++i) {
        // Half 0 comes first, then 0 and 1 in turn.
        EXPECT_EQ(host.indices[i], static_cast<std::int32_t>(i % 2)) << i;
        EXPECT_EQ(host.threads[i], host.threads[0]) << i;
        EXPECT_EQ(host.timeInfo[i], GetParam()) << i;
    }
    EXPECT_NE(host.threads[0], control->threadId()) << "the driver's own thread";
    // The driver asked at start whether the host takes time info.
    const auto asked = Log(kZadCallbackAsioMessage);
    ASSERT_GE(asked.size(), 1u);
    EXPECT_EQ(asked[0].argument, kAsioSelectorSupported);
    // The answer follows the parameter, as OnAsioMessage does for the time info selector alone.
    EXPECT_EQ(asked[0].result, GetParam() ? 1 : 0);
}

// The generator gives the two runs readable suffixes; test names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(TimeInfo, AsioRealtime, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TimeInfo" : "Plain"; });

TEST_F(AsioHostLayer, OutputHalvesLandInTheFileInOrderByteExact)
{
    Configure([](ZadAsioConfig& c) {
        // Three outputs of different widths, 4, 2 and 3 bytes a sample, so a mistaken size or
        // order would shift the bytes that follow.
        c.outputs = 3;
        c.outputChannels[1].type = kAsioInt16LE;
        c.outputChannels[2].type = kAsioInt24LE;
    });
    char path[1024];
    ASSERT_GT(control->outputPath(path, sizeof path), 0) << "ZAD_ASIO_FILE names no file";
    LoadAndInit();
    // The one input gets buffers too, and the size check below shows that it adds nothing to the
    // file.
    ASSERT_EQ(CreateBuffers(1, 3, 64), ASE_OK);
    ASSERT_EQ(ASIOStart(), ASE_OK);
    EXPECT_TRUE(WaitFor([&] { return host.switches >= 6; }));
    ASSERT_EQ(ASIOStop(), ASE_OK);

    // Read after ASIOStop, when no further halves are added to the file.
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<unsigned char> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::lock_guard<std::mutex> lock(host.mutex);
    // A switch adds 64 * 9 = 576 bytes, so six switches make 3456.
    EXPECT_EQ(content.size(), static_cast<std::size_t>(host.switches) * 64u * (4 + 2 + 3));
    EXPECT_TRUE(content == host.written) << "the halves of every switch, output by output";
}

TEST_F(AsioHostLayer, AManualSwitchRunsOnTheCallersThreadAndMovesThePosition)
{
    Configure([](ZadAsioConfig& c) { c.realtime = 0; });
    LoadAndInit();
    ASSERT_EQ(CreateBuffers(0, 2, 256), ASE_OK);
    ASSERT_EQ(ASIOStart(), ASE_OK);
    EXPECT_EQ(control->switchCount(), 0) << "nothing switches by itself";
    // The first argument is the half, the second whether to go through the time info callback.
    // Starting with half 1 shows that the index is passed on as given.
    ASSERT_EQ(control->doSwitch(1, 0), ASE_OK);
    ASSERT_EQ(control->doSwitch(0, 1), ASE_OK);
    // No lock is needed: both switches ran on this thread and are over.
    EXPECT_EQ(host.indices, (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(host.timeInfo, (std::vector<bool>{false, true}));
    EXPECT_EQ(host.threads, (std::vector<std::uint64_t>{control->threadId(), control->threadId()}));

    ASIOSamples position = {};
    ASIOTimeStamp time = {};
    ASSERT_EQ(ASIOGetSamplePosition(&position, &time), ASE_OK);
    // Two switches of 256 samples each, the high and low words joined into one number.
    EXPECT_EQ(AsioToInt64(position), 512);
    EXPECT_EQ(ASIOOutputReady(), ASE_OK);
    EXPECT_EQ(ASIOStop(), ASE_OK);
}

TEST_F(AsioHostLayer, ExitReleasesTheDriverAndClearsTheCurrentOne)
{
    LoadAndInit();
    EXPECT_EQ(control->liveObjects(), 1);
    EXPECT_EQ(ASIOExit(), ASE_OK);
    EXPECT_EQ(control->liveObjects(), 0);
    EXPECT_EQ(list->GetCurrentDriver(), nullptr);
    EXPECT_EQ(Log(kZadObjectReleased).size(), 1u);
    // Exit is not repeatable: the second call finds no current driver.
    EXPECT_EQ(ASIOExit(), kAsioErrorNotPresent);
    // The list loads again.
    LoadAndInit("Test ASIO B");
    EXPECT_EQ(control->liveObjects(), 1);
}

// --- answers and failures -------------------------------------------------------------------------

class AsioCalls;
// One row of the call table: a name for failure messages, the id under which the driver counts and
// fails the call, and the call itself. It gets the fixture because creating buffers goes through a
// fixture method.
struct Call {
    const char* name;
    std::int32_t id;
    std::function<ASIOError(AsioCalls&)> run;
};

class AsioCalls : public AsioHostLayer {
protected:
    // The calls under test, with valid arguments. ASIOInit is not among them, because these tests
    // make a call fail after LoadAndInit, which itself needs ASIOInit to succeed.
    static std::vector<Call> Calls()
    {
        return {
            {"ASIOStart", kZadStart, [](AsioCalls&) { return ASIOStart(); }},
            {"ASIOStop", kZadStop, [](AsioCalls&) { return ASIOStop(); }},
            {"ASIOGetChannels", kZadGetChannels, [](AsioCalls&) {
                 std::int32_t in = 0, out = 0;
                 return ASIOGetChannels(&in, &out);
             }},
            {"ASIOGetLatencies", kZadGetLatencies, [](AsioCalls&) {
                 std::int32_t in = 0, out = 0;
                 return ASIOGetLatencies(&in, &out);
             }},
            {"ASIOGetBufferSize", kZadGetBufferSize, [](AsioCalls&) {
                 std::int32_t a = 0, b = 0, c = 0, d = 0;
                 return ASIOGetBufferSize(&a, &b, &c, &d);
             }},
            {"ASIOCanSampleRate", kZadCanSampleRate, [](AsioCalls&) { return ASIOCanSampleRate(48000.0); }},
            {"ASIOGetSampleRate", kZadGetSampleRate, [](AsioCalls&) {
                 ASIOSampleRate rate = 0;
                 return ASIOGetSampleRate(&rate);
             }},
            {"ASIOSetSampleRate", kZadSetSampleRate, [](AsioCalls&) { return ASIOSetSampleRate(48000.0); }},
            {"ASIOGetClockSources", kZadGetClockSources, [](AsioCalls&) {
                 ASIOClockSource clocks[4] = {};
                 std::int32_t count = 4;
                 return ASIOGetClockSources(clocks, &count);
             }},
            {"ASIOGetSamplePosition", kZadGetSamplePosition, [](AsioCalls&) {
                 ASIOSamples position = {};
                 ASIOTimeStamp time = {};
                 return ASIOGetSamplePosition(&position, &time);
             }},
            {"ASIOGetChannelInfo", kZadGetChannelInfo, [](AsioCalls&) {
                 ASIOChannelInfo info = {};
                 return ASIOGetChannelInfo(&info);
             }},
            {"ASIOCreateBuffers", kZadCreateBuffers, [](AsioCalls& t) { return t.CreateBuffers(1, 1, 64); }},
            {"ASIODisposeBuffers", kZadDisposeBuffers, [](AsioCalls&) { return ASIODisposeBuffers(); }},
            {"ASIOControlPanel", kZadControlPanel, [](AsioCalls&) { return ASIOControlPanel(); }},
            {"ASIOOutputReady", kZadOutputReady, [](AsioCalls&) { return ASIOOutputReady(); }},
        };
    }
};

TEST_F(AsioCalls, TheDriversFailureCodeComesBackUnchanged)
{
    for (const Call& call : Calls()) {
        // Two of the codes are named errors and two are arbitrary numbers, which shows that the
        // layer passes on whatever it gets without mapping it.
        for (const ASIOError code : {kAsioErrorHardware, kAsioErrorInvalidMode, ASIOError(12345), ASIOError(-1)}) {
            control->reset();
            Configure([&](ZadAsioConfig& c) {
                c.realtime = 0;
                // A count of 0 sets no limit: the call goes on failing, three times in a row here.
                c.failures[call.id] = {code, 0};
            });
            LoadAndInit();
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(call.run(*this), code) << call.name << " call " << i;
            // Three calls arrive, so the layer does not hold back a call because the one before it
            // failed.
            EXPECT_EQ(control->callCount(call.id), 3) << call.name;
            // The next round loads again, which is refused while a driver is current.
            ASIOExit();
        }
    }
}

TEST_F(AsioCalls, FirstNTimesFailsExactlyNCalls)
{
    for (const Call& call : Calls()) {
        for (const std::int32_t times : {1, 3}) {
            control->reset();
            Configure([&](ZadAsioConfig& c) {
                c.realtime = 0;
                c.failures[call.id] = {12345, times};
            });
            LoadAndInit();
            for (std::int32_t i = 0; i < times + 2; ++i) {
                // After the configured failures the driver answers for itself, and that may still
                // be an error: ASIODisposeBuffers without buffers gives kAsioErrorInvalidMode. So
                // the test only asks that the code is no longer 12345. With times = 3, calls 0 to
                // 2 fail and 3 and 4 go through.
                if (i < times)
                    EXPECT_EQ(call.run(*this), 12345) << call.name << " call " << i;
                else
                    EXPECT_NE(call.run(*this), 12345) << call.name << " call " << i;
            }
            // Read before the cleanup, whose ASIOStop and ASIODisposeBuffers would add to the
            // counts of those two calls.
            EXPECT_EQ(control->callCount(call.id), times + 2) << call.name;
            ASIOStop();
            ASIODisposeBuffers();
            ASIOExit();
        }
    }
}

TEST_F(AsioCalls, NullArgumentsNeverReachTheDriver)
{
    LoadAndInit();
    std::int32_t a = 0, b = 0, c = 0;
    ASIOSamples position = {};
    ASIOBufferInfo info = {};
    ASIOClockSource clock = {};
    std::int32_t none = 0;
    // Each pair holds the driver call that must not happen and a call with a bad argument. One
    // null among several outputs is enough, and a count of 0 is refused like a null.
    const std::pair<std::int32_t, std::function<ASIOError()>> calls[] = {
        {kZadInit, [] { return ASIOInit(nullptr); }},
        {kZadGetChannels, [&] { return ASIOGetChannels(&a, nullptr); }},
        {kZadGetChannels, [&] { return ASIOGetChannels(nullptr, &a); }},
        {kZadGetLatencies, [&] { return ASIOGetLatencies(nullptr, &a); }},
        {kZadGetBufferSize, [&] { return ASIOGetBufferSize(&a, &b, &c, nullptr); }},
        {kZadGetSampleRate, [] { return ASIOGetSampleRate(nullptr); }},
        {kZadGetClockSources, [&] { return ASIOGetClockSources(nullptr, &a); }},
        {kZadGetClockSources, [&] { return ASIOGetClockSources(&clock, nullptr); }},
        {kZadGetClockSources, [&] { return ASIOGetClockSources(&clock, &none); }}, // no room
        {kZadGetSamplePosition, [&] { return ASIOGetSamplePosition(&position, nullptr); }},
        {kZadGetChannelInfo, [] { return ASIOGetChannelInfo(nullptr); }},
        {kZadCreateBuffers, [this] { return ASIOCreateBuffers(nullptr, 1, 64, &callbacks); }},
        {kZadCreateBuffers, [&] { return ASIOCreateBuffers(&info, 0, 64, &callbacks); }},
        {kZadCreateBuffers, [&] { return ASIOCreateBuffers(&info, 1, 64, nullptr); }},
    };
    // LoadAndInit has already called init, so that count is compared with its value here instead
    // of 0.
    const std::int32_t initCalls = control->callCount(kZadInit);
    for (const auto& [id, run] : calls) {
        EXPECT_EQ(run(), kAsioErrorInvalidParameter) << id;
        EXPECT_EQ(control->callCount(id), id == kZadInit ? initCalls : 0) << id;
    }
}

TEST_F(AsioCalls, EveryFunctionFailsWithoutADriverAndTouchesNothing)
{
    // Every function, each with outputs that must stay as they were.
    const auto allFail = [this](const char* state) {
        ASIODriverInfo info;
        std::memset(&info, 0x5A, sizeof info);
        const ASIODriverInfo before = info;
        EXPECT_EQ(ASIOInit(&info), kAsioErrorNotPresent) << state;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << state;
        std::int32_t a = -7, b = -7, c = -7, d = -7;
        EXPECT_EQ(ASIOGetChannels(&a, &b), kAsioErrorNotPresent) << state;
        EXPECT_EQ(ASIOGetLatencies(&a, &b), kAsioErrorNotPresent) << state;
        EXPECT_EQ(ASIOGetBufferSize(&a, &b, &c, &d), kAsioErrorNotPresent) << state;
        // The three calls above share these variables, so one sum, 4 * -7 = -28, checks them
        // together.
        EXPECT_EQ(a + b + c + d, -28) << state;
        ASIOSampleRate rate = -7;
        EXPECT_EQ(ASIOGetSampleRate(&rate), kAsioErrorNotPresent) << state;
        EXPECT_EQ(rate, -7) << state;
        EXPECT_EQ(ASIOCanSampleRate(44100), kAsioErrorNotPresent) << state;
        EXPECT_EQ(ASIOSetSampleRate(44100), kAsioErrorNotPresent) << state;
        ASIOClockSource clock = {};
        std::int32_t count = 1;
        EXPECT_EQ(ASIOGetClockSources(&clock, &count), kAsioErrorNotPresent) << state;
        // The count keeps the room it was given; it is not set to 0 to mean no clocks.
        EXPECT_EQ(count, 1) << state;
        ASIOSamples position = {7, 7};
        ASIOTimeStamp time = {7, 7};
        EXPECT_EQ(ASIOGetSamplePosition(&position, &time), kAsioErrorNotPresent) << state;
        EXPECT_EQ(position.lo + time.lo, 14u) << state;
        ASIOChannelInfo channel;
        std::memset(&channel, 0x5A, sizeof channel);
        EXPECT_EQ(ASIOGetChannelInfo(&channel), kAsioErrorNotPresent) << state;
        EXPECT_EQ(channel.name[kAsioNameSize - 1], 0x5A) << state;
        ASIOBufferInfo buffer = {kAsioFalse, 0, {nullptr, nullptr}};
        EXPECT_EQ(ASIOCreateBuffers(&buffer, 1, 64, &callbacks), kAsioErrorNotPresent) << state;
        EXPECT_EQ(buffer.buffers[0], nullptr) << state;
        EXPECT_EQ(ASIOStart(), kAsioErrorNotPresent) << state;
        EXPECT_EQ(ASIOOutputReady(), kAsioErrorNotPresent) << state;
        EXPECT_EQ(ASIOStop(), kAsioErrorNotPresent) << state;
        EXPECT_EQ(ASIODisposeBuffers(), kAsioErrorNotPresent) << state;
        EXPECT_EQ(ASIOControlPanel(), kAsioErrorNotPresent) << state;
        EXPECT_EQ(ASIOExit(), kAsioErrorNotPresent) << state;
    };

    allFail("a list without a current driver");
    LoadAndInit();
    ASSERT_EQ(ASIOExit(), ASE_OK);
    allFail("after ASIOExit");
    LoadAndInit();
    {
        // Hides the fixture's list for this block while its driver stays loaded. The end of the
        // block puts the list back.
        ScopedAsioDriverList none(nullptr);
        allFail("without a list, its driver loaded");
        // The loaded driver saw no rate query, so the refusals came from the layer itself.
        EXPECT_EQ(control->callCount(kZadGetSampleRate), 0);
    }
    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASIOGetSampleRate(&rate), ASE_OK) << "the list is back, with its driver";
    // The same order as in TearDown, which later finds both already empty.
    installed.reset();
    list.reset();
    allFail("after the list went");
    EXPECT_EQ(control->liveObjects(), 0);
}

TEST_F(AsioCalls, NothingFindsTheDriverWhileItIsReleased)
{
    // The driver asks for a reset while it goes; the host's handler calls into the host layer.
    const std::pair<const char*, std::function<void(AsioCalls&)>> releases[] = {
        {"ASIOExit", [](AsioCalls&) { EXPECT_EQ(ASIOExit(), ASE_OK); }},
        {"RemoveCurrentDriver", [](AsioCalls& t) { t.list->RemoveCurrentDriver(); }},
        {"the list destroyed while installed", [](AsioCalls& t) { t.list.reset(); }},
    };
    for (const auto& [how, release] : releases) {
        control->reset();
        Configure([](ZadAsioConfig& c) {
            c.realtime = 0;
            // When the driver object is released, it sends the host a reset request, which
            // OnAsioMessage answers by asking for the sample rate.
            c.injections[0] = {kZadObjectReleased, kZadInjectMessage, kAsioResetRequest, 0, 0, 0};
        });
        // Forgets the previous round's answer, which could otherwise stand in for a callback that
        // never came.
        host.duringReset.reset();
        LoadAndInit();
        // Creating buffers is what hands the driver the callbacks. They are disposed of again at
        // once, and the driver can still reach the host during its release.
        ASSERT_EQ(CreateBuffers(0, 1, 64), ASE_OK);
        ASSERT_EQ(ASIODisposeBuffers(), ASE_OK);
        release(*this);
        ASSERT_TRUE(host.duringReset.has_value()) << how << ": the driver called back while it went";
        // The layer has to clear its current driver before it releases the object; in the other
        // order the handler would call into an object on its way out.
        EXPECT_EQ(*host.duringReset, kAsioErrorNotPresent) << how;
        EXPECT_EQ(control->liveObjects(), 0) << how;
    }
    EXPECT_EQ(GetAsioDriverList(), nullptr) << "a destroyed list uninstalls itself";
}

TEST_F(AsioCalls, CallbacksInjectedIntoACallArriveBeforeItReturns)
{
    Configure([](ZadAsioConfig& c) {
        c.realtime = 0;
        // Both injections hang on the same call, so a single ASIOSetSampleRate brings a message
        // and a rate change.
        c.injections[0] = {kZadSetSampleRate, kZadInjectMessage, kAsioResetRequest, 0, 0, 0};
        c.injections[1] = {kZadSetSampleRate, kZadInjectRateChange, 0, 0, 48000, 0};
    });
    LoadAndInit();
    EXPECT_EQ(ASIOSetSampleRate(48000), ASE_OK);
    EXPECT_FALSE(host.duringReset.has_value()) << "no callbacks before createBuffers";
    ASSERT_EQ(CreateBuffers(0, 1, 64), ASE_OK);
    EXPECT_EQ(ASIOSetSampleRate(44100), ASE_OK);
    // Inside the call, on the caller's thread, with the driver still current.
    ASSERT_TRUE(host.duringReset.has_value());
    EXPECT_EQ(*host.duringReset, ASE_OK);
    // The host hears the injected 48000, not the 44100 passed to the call, and hears it once,
    // since the first call came before the callbacks were known.
    EXPECT_EQ(host.rates, std::vector<double>{48000});
    const auto messages = Log(kZadCallbackAsioMessage);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].thread, control->threadId());
    EXPECT_EQ(control->callCount(kZadSetSampleRate), 2);
}

TEST_F(AsioCalls, DriverTextsComeBackCutAndTerminated)
{
    Configure([](ZadAsioConfig& c) {
        // Three clocks whose names fill their fields without a terminator.
        c.clockCount = 3;
        for (auto& name : c.clockNames)
            std::memset(name, 'K', sizeof name);
    });
    LoadAndInit();
    // Room for two: the third is not counted, though the driver reports it.
    ASIOClockSource clocks[3];
    std::memset(clocks, 0x5A, sizeof clocks);
    // On the way in the count is the room in the array, on the way out the number of records
    // filled.
    std::int32_t count = 2;
    ASSERT_EQ(ASIOGetClockSources(clocks, &count), ASE_OK);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(clocks[i].index, i);
        EXPECT_EQ(Text(clocks[i].name, sizeof clocks[i].name), std::string(31, 'K'));
    }
    EXPECT_EQ(clocks[2].name[0], 0x5A) << "past the room nothing is written";

    // Changed while the driver is loaded; the next query already sees it.
    Configure([](ZadAsioConfig& c) { c.clockCount = 0; });
    // Set to 3 so that the 0 below must come from the call. A driver without clocks is a success
    // with an empty list, not an error.
    count = 3;
    EXPECT_EQ(ASIOGetClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 0);
}

} // namespace
