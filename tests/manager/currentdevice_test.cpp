// Installing the current device: the bounded wait for other holders of the old device, and the
// state other threads read while the main thread replaces it.
#include "support/libraryfixture.h"

#include <zuncore/proplist/proplist.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class CurrentDeviceTest : public LibraryFixture {};

struct HoldCase {
    const char* name;
    bool hold;
    unsigned releaseAtRound; // 0: the host keeps the device
    unsigned expectedRounds;
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class OldDeviceHolderTest : public CurrentDeviceTest, public ::testing::WithParamInterface<HoldCase> {};

// Selecting OUT-2 waits in rounds while someone else still holds OUT-1, and goes ahead after round
// 21 even if the holder never lets go. A release in round 3 ends the wait there; with no holder
// the hook is not called and the count stays 0.
TEST_P(OldDeviceHolderTest, DelaysTheSelectionByAtMost21Rounds)
{
    const HoldCase& c = GetParam();
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    AudioDeviceAccessorPtr held;
    if (c.hold)
        held = GetCurrentDevice();
    // Taken with OUT-1 open. Replacing it with OUT-2 closes one device and opens one, so the same
    // count must come back once OUT-1 has no holder left.
    const int liveWithOld = TestAudioDevice::sLiveDevices.load();
    unsigned rounds = 0;
    // Keeps the number of the latest round and plays the host that lets go in the chosen one.
    // Rounds are numbered from 1, so a releaseAtRound of 0 matches none.
    SetReleaseWaitHookForTesting([&](unsigned round) {
        rounds = round;
        if (round == c.releaseAtRound)
            held.reset();
    });

    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-2"), kNoError);
    EXPECT_EQ(rounds, c.expectedRounds);
    EXPECT_EQ(CurrentUID(), u"OUT-2");
    // Still set in the "kept" case alone: "nobody" never took the device, and the hook has emptied
    // it in the third case.
    if (held) {
        // Still usable; the last holder destroys it.
        EXPECT_EQ(held->GetDeviceUID(false), u"OUT-1");
        EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), liveWithOld + 1);
        held.reset();
    }
    EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), liveWithOld);
}

INSTANTIATE_TEST_SUITE_P(Holders, OldDeviceHolderTest,
                         ::testing::Values(HoldCase{"nobody", false, 0, 0}, HoldCase{"kept", true, 0, 21},
                                           HoldCase{"released_in_round_3", true, 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CurrentDeviceTest, TheManagerStartsWithAPlainNullDeviceAndTheClassesItKept)
{
    EXPECT_TRUE(CurrentIsNullDevice());
    EXPECT_EQ(Current()->GetClassID(), kNullClassID);
    EXPECT_FALSE(Current()->IsRunning(false));
    std::vector<unsigned> ids;
    const int count = GetDeviceClassList(ids);
    EXPECT_EQ(count, static_cast<int>(ids.size()));
    EXPECT_NE(std::find(ids.begin(), ids.end(), kNullClassID), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), kTestDeviceClassID), ids.end());
    EXPECT_EQ(manager->FindClass(kTestDeviceClassID).get(), testClass);
    // An id that no class registered gives an empty pointer, not an error.
    EXPECT_FALSE(manager->FindClass(MakeClassIdentifier('n', 'o', 'n', 'e')));
    ASSERT_TRUE(GetUserData());
    EXPECT_TRUE(GetUserData()->empty());
}

TEST_F(CurrentDeviceTest, OtherThreadsReadTheStateWhileTheMainThreadReplacesIt)
{
    SetReleaseWaitHookForTesting([](unsigned) {});
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The local pointer keeps the device alive during the call, even if the main thread
            // replaces it in between.
            if (const AudioDeviceAccessorPtr device = GetCurrentDevice())
                (void)device->GetDeviceUID(false);
            std::vector<unsigned> ids;
            GetDeviceClassList(ids);
            (void)GetPortList(false, true);
            (void)GetUserData();
            (void)GetDeviceClassName(kTestDeviceClassID);
            ++reads;
        }
    });
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(SelectDevice(kTestDeviceClassID, (i % 2) ? u"OUT-2" : u"OUT-1"), kNoError);
    // The selections could finish before the reader gets going, so the test waits for ten full
    // passes before it stops the thread.
    while (reads.load() < 10)
        std::this_thread::yield();
    stop = true;
    reader.join();
    // The last pass has i = 99, an odd number, which selects OUT-2.
    EXPECT_EQ(CurrentUID(), u"OUT-2");
}

TEST_F(CurrentDeviceTest, SimulatedProcessingStartsTheSubstituteThatAFailedGroupLeaves)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    SetSimulateProcessingOnNonFunctionalDevice(true);
    {
        ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
        // Inside the group the choice is only noted, so even this device reports no error here.
        // The failure shows when the group ends and the device is really opened.
        ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"BROKEN"), kNoError);
    }
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), kDeviceFailedToStart);
    EXPECT_TRUE(CurrentIsNullDevice());
    // The null device at startup is not running; this one is, because simulated processing was
    // switched on before the group.
    EXPECT_TRUE(Current()->IsRunning(false));
    Current()->Stop();
}

} // namespace
