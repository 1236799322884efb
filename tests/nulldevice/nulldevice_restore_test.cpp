// RestoreRealDevice: what the substitute that the manager installs at a group begin reopens at the
// group end, and what it leaves when there is nothing to reopen or the reopening fails.
#include "classes/nullaudiodevice.h"
#include "support/libraryfixture.h"

#include "manager/audiodevicemgrimpl.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>

#include <gtest/gtest.h>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Runs group changes against a test device class with two outputs and checks which device is
// current afterwards. Beginning a group puts a NullAudioDevice in the place of the selected
// device; the tests change that substitute or the device list inside the scope, and the end of the
// scope reopens whatever the substitute has recorded. The library and the test class's
// configuration are shared by the whole process, so SetUp configures the devices before
// initializing the library and TearDown shuts it down before resetting them.
class RestoreRealDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A static initializer runs once per process, so the class is not registered again by the
        // SetUp of the next test.
        static const bool registered = [] {
            RegisterTestDeviceClass();
            return true;
        }();
        (void)registered;
        TestDeviceClassConfig config;
        auto speakers = MakeOutputConfig(u"OUT-1", u"Speakers");
        // The list includes 256 so that the reopened device can take the block size that a test
        // records on the substitute.
        speakers.availableIOBlockSizes = {256, 512, 1024};
        config.devices = {speakers, MakeOutputConfig(u"OUT-2", u"Headphones")};
        TestDeviceClass::SetConfig(config);
        zadtest::InitializeLibrary(16, 8192);
        ASSERT_TRUE(IsInitialized());
    }
    void TearDown() override
    {
        // The event loop is drained after the shutdown and before the reset, so tasks still queued
        // run while the test configuration is in place.
        Shutdown();
        zuncore::threads::EventLoop::RunUntilIdle();
        TestDeviceClass::ResetConfig();
    }

    static AudioDevicePtr Current()
    {
        AudioDeviceAccessorPtr current = GetCurrentDevice();
        return AudioDevicePtr(dynamic_cast<AudioDevice*>(current.get()));
    }
    // The returned pointer is borrowed from holder, which the caller has to keep for as long as it
    // uses the substitute. The result is null when the current device is of another type.
    static NullAudioDevice* CurrentSubstitute(AudioDevicePtr& holder)
    {
        holder = Current();
        return dynamic_cast<NullAudioDevice*>(holder.get());
    }

    // As a fixture member it exists before SetUp initializes the library and is destroyed only
    // after TearDown, so the library runs on manual time throughout.
    zuncore::threads::ManualClock clock;
};

TEST_F(RestoreRealDeviceTest, WithThePlainNullDeviceCurrentNothingIsRestoredOrSelected)
{
    const AudioDevicePtr before = Current();
    ASSERT_NE(dynamic_cast<NullAudioDevice*>(before.get()), nullptr);
    EXPECT_EQ(RestoreRealDevice(), ErrorCode(0));
    EXPECT_EQ(Current(), before);
    // The count also rules out a device that was created and then dropped, which comparing the
    // current device would not reveal.
    EXPECT_EQ(TestDeviceClass::GetInstance()->createCount.load(), 0);
}

TEST_F(RestoreRealDeviceTest, WithARealDeviceCurrentNothingIsRestored)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), ErrorCode(0));
    const AudioDevicePtr real = Current();
    // Read after SelectDevice, because the selection itself creates a device.
    const int created = TestDeviceClass::GetInstance()->createCount.load();
    EXPECT_EQ(RestoreRealDevice(), ErrorCode(0));
    EXPECT_EQ(Current(), real);
    EXPECT_EQ(TestDeviceClass::GetInstance()->createCount.load(), created);
}

TEST_F(RestoreRealDeviceTest, TheGroupEndReopensTheDeviceWithTheSettingsRecordedOnTheSubstitute)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), ErrorCode(0));
    {
        ScSignalBeginEnd group(MessageType::kGroupChange, u"INVALID");
        AudioDevicePtr holder;
        NullAudioDevice* substitute = CurrentSubstitute(holder);
        ASSERT_NE(substitute, nullptr);
        EXPECT_EQ(substitute->GetClassID(), kTestDeviceClassID);
        EXPECT_EQ(substitute->GetDeviceUID(false), u"OUT-1");
        EXPECT_EQ(substitute->GetDeviceName(false), u"Speakers (Not working)");
        EXPECT_EQ(substitute->SetIOBlockSize(256), ErrorCode(0));
        holder.reset();
        group.SignalSuccess(0, {});
    }
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), ErrorCode(0));
    const AudioDevicePtr restored = Current();
    ASSERT_NE(dynamic_cast<TestAudioDevice*>(restored.get()), nullptr);
    EXPECT_EQ(restored->GetDeviceUID(false), u"OUT-1");
    EXPECT_EQ(restored->GetIOBlockSize(), 256u) << "the substitute's block size is carried over";
}

TEST_F(RestoreRealDeviceTest, AChoiceRecordedInsideTheGroupIsWhatTheGroupEndOpens)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), ErrorCode(0));
    {
        ScSignalBeginEnd group(MessageType::kGroupChange, u"INVALID");
        // Declared after the group and therefore destroyed before it: the test's reference is gone
        // when the group ends.
        AudioDevicePtr holder;
        NullAudioDevice* substitute = CurrentSubstitute(holder);
        ASSERT_NE(substitute, nullptr);
        // Replaces the recorded OUT-1 by OUT-2 with no input side. Nothing is opened here; the end
        // of the scope acts on the record.
        substitute->SetSubstituteIdentity(kTestDeviceClassID, 0, u"", u"OUT-2", false, u"", u"Headphones");
    }
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), ErrorCode(0));
    const AudioDevicePtr restored = Current();
    ASSERT_NE(dynamic_cast<TestAudioDevice*>(restored.get()), nullptr);
    EXPECT_EQ(restored->GetDeviceUID(false), u"OUT-2");
}

TEST_F(RestoreRealDeviceTest, AFailedReopeningIsTheGroupErrorAndKeepsTheSubstitute)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), ErrorCode(0));
    {
        ScSignalBeginEnd group(MessageType::kGroupChange, u"INVALID");
        auto devices = TestDeviceClass::GetConfig().devices;
        // Index 0 is OUT-1. The failure is set only inside the group, so the selection above
        // succeeds and the reopening is what fails.
        devices[0].openResult = kDeviceFailedToOpen;
        TestDeviceClass::SetDevices(devices);
    }
    EXPECT_EQ(GetErrorOccuredDuringLastGroupChange(), kDeviceFailedToOpen);
    AudioDevicePtr holder;
    NullAudioDevice* substitute = CurrentSubstitute(holder);
    ASSERT_NE(substitute, nullptr);
    EXPECT_EQ(substitute->GetDeviceUID(false), u"OUT-1");
    EXPECT_EQ(substitute->GetDeviceName(false), u"Speakers (Not working)");
}

} // namespace
