// The library's lifetime: the exported functions before the first Initialize, the init count,
// the block-size limits Initialize stores and the debug flags read without a manager.
#include "support/libraryfixture.h"

#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/limits.h>

#include <zuncore/config/error.h>
#include <zuncore/debug/debugdatabase.h>
#include <zuncore/debug/debugmonitor.h>
#include <zuncore/proplist/proplist.h>

#include <climits>
#include <cstring>
#include <string>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Needs a process in which nothing initialized the library yet (ctest runs every test in its
// own): before the first Initialize the error texts are still empty.
TEST(BeforeFirstInitialize, EveryFunctionAnswersItsDefault)
{
    // IsInitialized alone is not enough: it is false again after a last Shutdown. The error texts
    // stay filled once an Initialize has run, so a text for kNoError gives an earlier one away.
    if (!GetDisplayStringFromErrorCode(kNoError).empty() || IsInitialized())
        GTEST_SKIP() << "the library was initialized earlier in this process";

    EXPECT_FALSE(IsInitialized());
    // The limits already have values before anyone sets them: 16 and 8192.
    EXPECT_EQ(GetMinimalIOBlocksize(), 16);
    EXPECT_EQ(GetMaximalIOBlocksize(), 8192);

    const unsigned id = kTestDeviceClassID;
    const zuncore::UTF16String uid = u"OUT-1";
    // Operations that return an error code all answer kNotInitialized, whatever their arguments.
    EXPECT_EQ(LoadDefaultDevice(), kNotInitialized);
    EXPECT_EQ(SelectDevice(id, uid), kNotInitialized);
    EXPECT_EQ(SelectMultiDevice(id, uid, uid, true, u"a", u"b"), kNotInitialized);
    EXPECT_EQ(SelectMultiDevice(id, uid, uid, true, u"a", u"b", 512, 48000.0f), kNotInitialized);
    EXPECT_EQ(ReloadCurrentDevice(), kNotInitialized);
    EXPECT_EQ(SetSampleRate(48000.0f), kNotInitialized);
    EXPECT_EQ(SetIOBlockSize(512), kNotInitialized);
    EXPECT_EQ(SetIOSettings(id, u"{}"), kNotInitialized);
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), kNotInitialized);
    EXPECT_TRUE(GetIOSettings().empty());
    EXPECT_FALSE(GetUserData());
    EXPECT_TRUE(GetAvailableSampleRates().empty());
    EXPECT_FALSE(GetCurrentDevice());
    // Without a manager the device counts neither as working nor as the null device, so the one
    // answer is not the opposite of the other.
    EXPECT_FALSE(IsAudioDeviceWorking(false));
    EXPECT_FALSE(IsNullAudioDevice(false));
    EXPECT_EQ(GetDropoutCount(), 0);
    DeviceInfo info;
    // The out parameters are filled beforehand here and below, with this name, the ID 7 and the
    // map entry, to prove that a call without a manager leaves them as they are instead of
    // clearing them.
    info.name = u"untouched";
    EXPECT_FALSE(AudioDeviceUtils::FindDeviceByName(id, u"Speakers", info, false));
    EXPECT_EQ(info.name, u"untouched");
    // With no device to compare against, the requested rate comes back unchanged.
    EXPECT_EQ(AudioDeviceUtils::FindSampleRateBestMatch(44100.0f), 44100.0f);

    std::vector<unsigned> ids = {7u};
    EXPECT_EQ(GetDeviceClassList(ids), 0);
    EXPECT_EQ(ids, std::vector<unsigned>{7u});
    EXPECT_FALSE(GetDeviceClass(id));
    EXPECT_TRUE(GetDeviceClassName(id).empty());
    EXPECT_EQ(GetDeviceClassIdentifierByName(u"Null Device"), kInvalidDeviceClassIdentifier);
    DeviceInfoMap map;
    map[u"keep"].name = u"kept";
    EXPECT_EQ(GetDeviceInfoMap(id, map, kAnyDevice), 0);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[u"keep"].name, u"kept");

    EXPECT_FALSE(GetPort(1, false));
    EXPECT_TRUE(GetPortList(false, true).empty());
    // Port lookups answer -1 for no port.
    EXPECT_EQ(GetDefaultStereoOutputPortID(), -1);
    EXPECT_EQ(GetDefault51OutputPortID(), -1);
    EXPECT_EQ(GetDefaultStereoInputPortID(), -1);
    EXPECT_EQ(GetDeviceChannelMap(false).GetNumberOfChannels(), 0);

    // No effect, no failure.
    ReleaseCurrentDevice();
    SetSimulateProcessingOnNonFunctionalDevice(true);
    SetDeviceChannelMaps(zunmediatypes::ChannelMap(), zunmediatypes::ChannelMap());
    { ScSignalBeginEnd bracket(MessageType::kGroupChange, kInvalidDeviceUID); }
    SendManagerMessage(MessageWhat::kBegin, MessageType::kGroupChange, 0, {}, {});

    // GetSignal is the exception: it has no default to return and throws a contract violation. The
    // condition is compared as text, so rewording that check in the library breaks this test.
    try {
        GetSignal();
        ADD_FAILURE() << "GetSignal without a manager returned";
    } catch (const zuncore::config::ContractViolation& violation) {
        EXPECT_STREQ(violation.Condition(), "sAudioDeviceMgr.get() != NULL");
    }
    // None of the calls above may have created a manager on the way.
    EXPECT_FALSE(IsInitialized());
}

class LifetimeTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestClassOnce(); }
    void TearDown() override
    {
        // Ends the Initialize calls a test left open. It stops as soon as no manager exists, so
        // the init count is not driven below zero for the next test.
        while (IsInitialized())
            Shutdown();
        zuncore::threads::EventLoop::RunUntilIdle();
    }
};

TEST_F(LifetimeTest, OnlyTheFirstInitializeAndTheLastShutdownWork)
{
    zadtest::InitializeLibrary(32, 4096);
    // Holding the manager does not affect the count; it only allows checking that the second
    // Initialize and the first Shutdown leave the same object in place.
    const AudioDeviceMgrPtr first = GetManager();
    zadtest::InitializeLibrary(64, 1024); // only counts
    EXPECT_EQ(GetManager(), first);
    EXPECT_EQ(GetMinimalIOBlocksize(), 32);
    EXPECT_EQ(GetMaximalIOBlocksize(), 4096);

    // The count goes from 2 to 1, so everything stays. Only the next call, from 1 to 0, ends the
    // manager.
    Shutdown();
    EXPECT_TRUE(IsInitialized());
    EXPECT_EQ(GetManager(), first);
    Shutdown();
    EXPECT_FALSE(IsInitialized());
    EXPECT_FALSE(GetManager());
    // Limits, error texts and the output-only flag outlive the manager.
    EXPECT_EQ(GetMinimalIOBlocksize(), 32);
    EXPECT_EQ(GetMaximalIOBlocksize(), 4096);
    EXPECT_FALSE(GetDisplayStringFromErrorCode(kNotInitialized).empty());
}

TEST_F(LifetimeTest, ShutdownWithoutInitializeLeavesTheNextInitializeWithoutEffect)
{
    // The count is not clamped at zero, and only the step to 1 builds a manager. An unmatched
    // Shutdown therefore costs the next Initialize its effect: -1, 0, and a manager only at 1.
    Shutdown(); // count -1
    zadtest::InitializeLibrary(16, 8192); // count 0: does nothing
    EXPECT_FALSE(IsInitialized());
    EXPECT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNotInitialized);
    zadtest::InitializeLibrary(16, 8192); // count 1
    EXPECT_TRUE(IsInitialized());
    Shutdown();
    EXPECT_FALSE(IsInitialized());
}

TEST_F(LifetimeTest, AnInitializeAfterTheLastShutdownBuildsANewManagerAndClasses)
{
    zadtest::InitializeLibrary(16, 8192);
    const int constructed = TestDeviceClass::GetConstructedCount();
    // A weak pointer, because a strong one would keep the first manager alive and the check after
    // Shutdown could not succeed.
    boost::weak_ptr<AudioDeviceMgrImpl> first = GetManager();
    Shutdown();
    EXPECT_TRUE(first.expired());
    zadtest::InitializeLibrary(16, 8192);
    EXPECT_TRUE(IsInitialized());
    EXPECT_EQ(TestDeviceClass::GetConstructedCount(), constructed + 1);
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    ASSERT_TRUE(device);
    // No device has been selected in the new manager, so the current one is of the null class;
    // there is a current device at any time after Initialize.
    EXPECT_EQ(device->GetClassID(), kNullClassID);
}

struct LimitsCase {
    const char* name;
    int minimal;
    int maximal;
};
void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }

class NonsenseLimitsTest : public LifetimeTest, public ::testing::WithParamInterface<LimitsCase> {};

TEST_P(NonsenseLimitsTest, AreStoredUnchangedAndHangNothing)
{
    // The config is set before Initialize, so the class offers OUT-1 from the start.
    const LimitsCase& c = GetParam();
    TestDeviceClassConfig config;
    config.devices = {MakeOutputConfig(u"OUT-1", u"Speakers")};
    TestDeviceClass::SetConfig(config);
    zadtest::InitializeLibrary(c.minimal, c.maximal);
    EXPECT_EQ(GetMinimalIOBlocksize(), c.minimal);
    EXPECT_EQ(GetMaximalIOBlocksize(), c.maximal);
    // The size list is asked of the null device first and of the test device after the selection.
    // The results are ignored: what counts is that the calls return. With INT_MIN to INT_MAX, a
    // loop stepping through the sizes could overflow or run practically without end.
    ASSERT_TRUE(GetCurrentDevice());
    (void)GetCurrentDevice()->GetAvailableIOBlockSizes();
    EXPECT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    (void)GetCurrentDevice()->GetAvailableIOBlockSizes();
    // The library ends before the config is reset, so the class never sees the change.
    Shutdown();
    TestDeviceClass::ResetConfig();
}

INSTANTIATE_TEST_SUITE_P(Limits, NonsenseLimitsTest,
                         ::testing::Values(LimitsCase{"zero_and_negative", 0, -5}, LimitsCase{"reversed", 8192, 16},
                                           LimitsCase{"negative_minimum", -64, 512},
                                           LimitsCase{"whole_int_range", INT_MIN, INT_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifetimeTest, TheDebugMonitorBelongsToTheManagerThatIsCurrent)
{
    // Both managers register their monitor under this one name, which is why the end of one could
    // remove the monitor of the other.
    const char* name = "zunaudiodevice.AudioDeviceMgrImpl";
    zuncore::UTF16StringStream out;
    zadtest::InitializeLibrary(16, 8192);
    EXPECT_TRUE(zuncore::debug::RunDebugMonitor(name, out));
    // Keeps the first manager alive beyond its Shutdown. The monitor must be gone after that call
    // all the same, so its removal cannot be left to the destructor.
    AudioDeviceMgrPtr old = GetManager();
    Shutdown();
    EXPECT_FALSE(zuncore::debug::RunDebugMonitor(name, out));
    zadtest::InitializeLibrary(16, 8192);
    EXPECT_TRUE(zuncore::debug::RunDebugMonitor(name, out));
    old.reset(); // the earlier manager goes now; it must not take the current one's monitor along
    EXPECT_TRUE(zuncore::debug::RunDebugMonitor(name, out));
    Shutdown();
    EXPECT_FALSE(zuncore::debug::RunDebugMonitor(name, out));
}

TEST_F(LifetimeTest, DebugFlagsAndTheOutputOnlyFlagNeedNoManager)
{
    auto& db = zuncore::debug::DebugDatabase::Instance();
    EXPECT_FALSE(IsForceNoDevices());
    db.SetEntry("AudioForceNoDevices", "true");
    EXPECT_TRUE(IsForceNoDevices());
    // The comparison is exact: only lower-case true switches the flag on.
    db.SetEntry("AudioForceNoDevices", "TRUE");
    EXPECT_FALSE(IsForceNoDevices());
    // Entries live in a database shared by the process, so each one is removed again, and the flag
    // follows at once.
    db.EraseEntry("AudioForceNoDevices");
    EXPECT_FALSE(IsForceNoDevices());

    // The output-only mode is on if either the debug entry or the stored flag says so; both are
    // tried in turn, the entry without any manager.
    EXPECT_FALSE(GetOutputOnlyMode());
    db.SetEntry("AudioOutputOnlyUI", "true");
    EXPECT_TRUE(GetOutputOnlyMode());
    db.EraseEntry("AudioOutputOnlyUI");
    EXPECT_FALSE(GetOutputOnlyMode());

    zadtest::InitializeLibrary(16, 8192);
    SetOutputOnlyMode(true);
    Shutdown();
    EXPECT_TRUE(GetOutputOnlyMode()); // kept across Shutdown
    SetOutputOnlyMode(false);
    EXPECT_FALSE(GetOutputOnlyMode());
}

TEST_F(LifetimeTest, AudioDeviceUtilsMatchesUIDsExactly)
{
    zadtest::InitializeLibrary(16, 8192);
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    ASSERT_TRUE(device);
    // A missing device and an empty UID both match nothing.
    EXPECT_FALSE(AudioDeviceUtils::AudioDeviceMatchesUID(AudioDeviceAccessorPtr(), u"x"));
    EXPECT_FALSE(AudioDeviceUtils::AudioDeviceMatchesUID(device, u""));

    TestAudioDevice::Config config = MakeDuplexConfig(u"INVALID", u"Named Invalid");
    const TestAudioDevicePtr invalid = MakeOpenTestDevice(config);
    // The device really has the UID INVALID and is asked for exactly that, yet there is no match:
    // the word marks a missing UID and identifies no device.
    EXPECT_FALSE(AudioDeviceUtils::AudioDeviceMatchesUID(AudioDeviceAccessorPtr(invalid.get()), u"INVALID"));
    config.uid = u"Dev-A";
    const TestAudioDevicePtr named = MakeOpenTestDevice(config);
    EXPECT_TRUE(AudioDeviceUtils::AudioDeviceMatchesUID(AudioDeviceAccessorPtr(named.get()), u"Dev-A"));
    // Case matters, so dev-a is a different device from Dev-A.
    EXPECT_FALSE(AudioDeviceUtils::AudioDeviceMatchesUID(AudioDeviceAccessorPtr(named.get()), u"dev-a"));

    // Starts as true so that the false below must have been written by GetMicGain. The gain of 0
    // alone could be a real setting; only the flag tells that the device has none.
    bool ok = true;
    EXPECT_EQ(AudioDeviceUtils::GetMicGain(device, ok), 0.0f);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(AudioDeviceUtils::SetMicGain(device, 0.5f));
}

} // namespace
