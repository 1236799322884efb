// What the main thread does at the end: devices whose last reference went on another thread are
// destroyed by the main thread's loop or, at the latest, by the last Shutdown; the last Shutdown
// releases the current device and the classes on the main thread although a queued task still
// holds the manager, and a new Initialize afterwards starts clean.
#include "support/libraryfixture.h"

#include <zuncore/threads/eventloop.h>

#include <algorithm>
#include <thread>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

class TeardownTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterTestClassOnce();
        TestDeviceClassConfig config;
        config.devices = {MakeDuplexConfig(u"OUT-1", u"Speakers")};
        TestDeviceClass::SetConfig(config);
        TestAudioDevice::ClearDestructionThreads();
        InitializeLibrary(16, 8192);
    }
    void TearDown() override
    {
        while (IsInitialized())
            Shutdown();
        Pump();
        TestDeviceClass::ResetConfig();
    }
    static std::size_t Pump() { return zuncore::threads::EventLoop::RunUntilIdle(); }
    static bool AllOnThisThread(const std::vector<std::thread::id>& threads)
    {
        return std::all_of(threads.begin(), threads.end(), [](std::thread::id id) { return id == std::this_thread::get_id(); });
    }
};

TEST_F(TeardownTest, ADeviceReleasedOnAnotherThreadIsDestroyedByTheMainLoopOrAtTheLastShutdown)
{
    for (const bool pumped : {true, false}) {
        SCOPED_TRACE(pumped ? "the main loop runs" : "the last Shutdown comes first");
        if (!IsInitialized())
            InitializeLibrary(16, 8192);
        TestAudioDevice::ClearDestructionThreads();
        const int live = TestAudioDevice::sLiveDevices.load();
        TestAudioDevicePtr device = MakeOpenTestDevice();
        std::thread([held = std::move(device)]() mutable { held.reset(); }).join();
        EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), live + 1) << "not destroyed on the releasing thread";
        EXPECT_EQ(GetDeferredDeviceDestructionCount(), 1u);

        if (pumped)
            Pump();
        else
            Shutdown();
        EXPECT_EQ(GetDeferredDeviceDestructionCount(), 0u);
        EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), live);
        EXPECT_EQ(TestAudioDevice::GetDestructionThreads().size(), 1u);
        EXPECT_TRUE(AllOnThisThread(TestAudioDevice::GetDestructionThreads()));
    }
}

TEST_F(TeardownTest, TheLastShutdownReleasesDeviceAndClassesWhileAQueuedTaskHoldsTheManager)
{
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    const int destroyed = TestDeviceClass::GetDestroyedCount();
    const int live = TestAudioDevice::sLiveDevices.load();
    ASSERT_GE(live, 1);

    // A task queued on the main loop that holds the manager, as a posted manager task does.
    bool ran = false;
    bool retired = false;
    bool classesGone = false;
    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true)->Post([manager = GetManager(), &ran, &retired, &classesGone] {
        ran = true;
        retired = !manager->IsAlive();
        classesGone = manager->GetDeviceClasses().empty() && !manager->FindClass(kTestDeviceClassID);
    });
    boost::weak_ptr<AudioDeviceMgrImpl> oldManager = GetManager();

    Shutdown();
    EXPECT_FALSE(oldManager.expired()) << "the queued task still holds it";
    EXPECT_EQ(TestDeviceClass::GetDestroyedCount(), destroyed + 1) << "the class went inside Shutdown";
    EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), live - 1) << "the current device went inside Shutdown";
    EXPECT_TRUE(AllOnThisThread(TestAudioDevice::GetDestructionThreads()));

    // A new library beside the old manager object: its own class and device.
    InitializeLibrary(16, 8192);
    TestDeviceClass* newClass = TestDeviceClass::GetInstance();
    ASSERT_NE(newClass, nullptr);
    EXPECT_EQ(TestDeviceClass::GetConstructedCount(), TestDeviceClass::GetDestroyedCount() + 1);
    EXPECT_NE(GetManager(), oldManager.lock());
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    EXPECT_EQ(GetCurrentDevice()->GetDeviceUID(false), u"OUT-1");

    Pump();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(retired) << "the late task finds the old manager retired";
    EXPECT_TRUE(classesGone);
    EXPECT_TRUE(oldManager.expired());
    EXPECT_EQ(TestDeviceClass::GetInstance(), newClass) << "the old manager's end did not touch the new library";
}

} // namespace
