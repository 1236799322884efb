// Work that outlives its manager: tasks still queued at Shutdown, classes and devices the host
// keeps, devices released on other threads, the open device-list bracket, and readers of the
// manager pointer on other threads.
#include "support/libraryfixture.h"

#include <zuncore/debug/trace.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Unlike a fixture that starts the library itself, this one leaves Initialize to each test,
// because the tests decide when one manager ends and the next begins.
class LateWorkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterTestClassOnce();
        TestDeviceClassConfig config;
        config.devices = {MakeDuplexConfig(u"OUT-1", u"Speakers")};
        TestDeviceClass::SetConfig(config);
        // This device is made before any Initialize and is owned by the fixture, so it can be
        // named as the sender of messages whichever manager is current, or when there is none.
        sender = MakeOpenTestDevice(config.devices.front());
    }
    void TearDown() override
    {
        // Initialize calls are counted, so Shutdown repeats until the library is really gone, also
        // after a test that stopped halfway.
        while (IsInitialized())
            Shutdown();
        // Runs what is still queued before the sender goes and the config is reset, so no leftover
        // task reaches the next test.
        Pump();
        sender.reset();
        // An installed hook can refer to locals of the test that set it, so it must not stay
        // behind.
        SetReleaseWaitHookForTesting({});
        TestDeviceClass::ResetConfig();
    }
    static std::size_t Pump() { return zuncore::threads::EventLoop::RunUntilIdle(); }
    void Advance(unsigned ms)
    {
        // Time moves in steps of 10 ms with the loop run after each, so a timer started by one
        // task can still come due within the same call. Advance(2500) makes 250 steps; a value
        // that is no multiple of 10 is rounded up, 25 giving 30 ms.
        for (unsigned t = 0; t < ms; t += 10) {
            clock.Advance(10);
            Pump();
        }
    }
    // Queues a device change, a restart request and a list change on the class's manager.
    void QueueWork(TestDeviceClass& cls)
    {
        // None of these calls is followed by a pump, so whatever they post stays queued until the
        // test runs the loop. Only the clock source change counts as a pending device message: the
        // tests expect 1 after the whole batch.
        cls.HandleDeviceMessage(sender, AudioDevice::kDeviceMessageBegin, AudioDevice::kClockSourceChanged, 0);
        cls.HandleDeviceMessage(sender, AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestRestart, 0);
        cls.HandleDeviceMessage(sender, AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 0);
        cls.SendListChanged();
        cls.SendStringMessage(1, u"late");
    }
    static bool HasLine(const std::vector<std::string>& lines, const std::string& message)
    {
        // The search text includes the prefix and the line end, so the message has to be the whole
        // text of the trace line; a longer message that merely starts the same does not match.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find("> " + message + "\r\n") != std::string::npos; });
    }

    // Time in these tests moves only through Advance, so the countdowns do not depend on the speed
    // of the machine.
    zuncore::threads::ManualClock clock;
    TestAudioDevicePtr sender;
};

class QueuedTasksTest : public LateWorkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QueuedTasksTest, OfAnEarlierManagerNeverReachTheNextOne)
{
    const bool holdOld = GetParam(); // another thread still holds the old manager
    zadtest::InitializeLibrary(16, 8192);
    AudioDeviceMgrPtr old = GetManager();
    // Watches the old manager without keeping it alive, which lets the test tell whether Shutdown
    // dropped the last reference.
    boost::weak_ptr<AudioDeviceMgrImpl> weakOld = old;
    MessageRecorder oldRecorder;
    oldRecorder.Connect();
    QueueWork(*TestDeviceClass::GetInstance());
    EXPECT_EQ(old->GetPendingDeviceMessages(), 1u);
    if (!holdOld)
        old.reset();

    Shutdown();
    // With the parameter true, the local pointer keeps the manager object alive past Shutdown;
    // with false it must be gone although its tasks are still in the queue. The tasks must
    // therefore be harmless both with a living old manager and with none.
    EXPECT_EQ(weakOld.expired(), !holdOld);
    zadtest::InitializeLibrary(16, 8192);
    const AudioDeviceMgrPtr current = GetManager();
    // In the held case this compares two living managers. In the released case old is null, so it
    // only proves that the new manager exists.
    ASSERT_NE(current, old);
    MessageRecorder recorder;
    recorder.Connect();

    // Trace and capture are on before the loop runs, because the dropped tasks leave no other sign
    // than their trace lines.
    zuncore::debug::EnableTrace("zunaudiodevice", 6);
    zuncore::debug::TraceCapture capture;
    Pump();
    // Goes on for 2.5 seconds after the queue is empty, so that delayed work started by a late
    // task would show up too.
    Advance(2500);
    zuncore::debug::DisableTrace("zunaudiodevice");

    // Neither side may hear anything: the new manager's receivers because the work is not theirs,
    // the old ones because their manager has ended.
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_TRUE(oldRecorder.messages.empty());
    EXPECT_EQ(current->GetPendingDeviceMessages(), 0u);
    EXPECT_EQ(current->GetGroupDepth(), 0u);
    EXPECT_EQ(current->PeekDropoutCount(), 0u);
    EXPECT_FALSE(current->GetCurrentAudioDevice()->IsProcessingSuspended());
    const auto lines = capture.Lines();
    // The three lines show that the tasks did run and turned back by themselves. Without them the
    // empty recorders would also fit tasks that were lost from the queue.
    EXPECT_TRUE(HasLine(lines, "Late arriving ProcessDeviceChangedOnUIThread"));
    EXPECT_TRUE(HasLine(lines, "Late arriving RestartDevice"));
    EXPECT_TRUE(HasLine(lines, "Late arriving ProcessDeviceClassChangedOnUIThread"));
    // The held pointer has to be the last reference; a task that kept the manager would make the
    // next check fail.
    old.reset();
    EXPECT_TRUE(weakOld.expired());

    // The new manager's own work goes on as usual.
    TestDeviceClass::GetInstance()->HandleDeviceMessage(sender, AudioDevice::kDeviceMessageBegin,
                                                        AudioDevice::kClockSourceChanged, 0);
    EXPECT_EQ(current->GetPendingDeviceMessages(), 1u);
    Pump();
    EXPECT_EQ(current->GetPendingDeviceMessages(), 0u);
    EXPECT_EQ(recorder.Phases(), (std::vector<Phase>{Begin(MessageType::kDeviceClockSourceChanged)}));
}

INSTANTIATE_TEST_SUITE_P(OldManager, QueuedTasksTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "held" : "released"); });

TEST_F(LateWorkTest, AClassHeldPastShutdownReachesNoManager)
{
    zadtest::InitializeLibrary(16, 8192);
    // Keeps the class object alive after its manager has let go of it, as a host might.
    const TestDeviceClassPtr held(TestDeviceClass::GetInstance());
    Shutdown();
    EXPECT_FALSE(GetManager());

    int ran = 0;
    const auto lateCalls = [&] {
        QueueWork(*held);
        held->GetUIThreadExecutor()([&ran] { ++ran; }, 0);
    };
    // First round: no manager exists at all.
    lateCalls();
    Pump();

    zadtest::InitializeLibrary(16, 8192);
    const AudioDeviceMgrPtr current = GetManager();
    MessageRecorder recorder;
    recorder.Connect();
    // Second round: a manager exists, but not the one this class belonged to. The class must not
    // pick up the new one just because it is current.
    lateCalls();
    // Checked before the pump, since a pending message is counted as soon as it is sent and would
    // be back to 0 once handled.
    EXPECT_EQ(current->GetPendingDeviceMessages(), 0u);
    Pump();
    Advance(2500);
    // The executor was handed the counting task twice, once per round, and both must be dropped.
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_EQ(current->PeekDropoutCount(), 0u);
}

TEST_F(LateWorkTest, ADeviceHeldAcrossShutdownStaysUsableAndQuiet)
{
    zadtest::InitializeLibrary(16, 8192);
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    AudioDeviceAccessorPtr held = GetCurrentDevice();
    const int live = TestAudioDevice::sLiveDevices.load();
    unsigned rounds = 0;
    // The hook records the rounds Shutdown waits for devices to be released. A host that keeps its
    // pointer must not hold up the teardown, so the number stays 0.
    SetReleaseWaitHookForTesting([&](unsigned round) { rounds = round; });
    Shutdown();
    EXPECT_EQ(rounds, 0u) << "teardown waited for the host";
    // The count is unchanged because the held pointer keeps the device alive; Shutdown gives up
    // only the manager's own reference.
    EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), live);
    EXPECT_EQ(held->GetDeviceUID(false), u"OUT-1");

    // The cast is valid because OUT-1 was selected from the test class, which makes devices of
    // this type.
    auto* device = static_cast<TestAudioDevice*>(held.get());
    // Each way for a device to reach its manager is tried once after the manager is gone. The
    // posted task fails the test if the following pump runs it.
    device->SendDropout();
    device->SendRequest(AudioDevice::kRequestRestart);
    device->SendDeviceMessage(AudioDevice::kDeviceMessageBegin, AudioDevice::kNameChanged, 0);
    device->PostToUIThread([] { ADD_FAILURE() << "posted through a dead manager"; });
    Pump();

    held.reset();
    // The last reference goes on the main thread, so the device is destroyed at once, without a
    // pump.
    EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), live - 1);
}

class DeviceListBracketTest : public LateWorkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceListBracketTest, OpenAtShutdownEndsAtTheReceiversOfItsOwnManager)
{
    const bool holdOld = GetParam();
    zadtest::InitializeLibrary(16, 8192);
    MessageRecorder first;
    first.Connect();
    TestDeviceClass::GetInstance()->SendListChanged();
    Pump();
    // Opens the bracket: the list change has sent its Begin, and the End is still outstanding when
    // Shutdown comes.
    ASSERT_EQ(first.Phases(), (std::vector<Phase>{Begin(MessageType::kDeviceListChanged)}));
    AudioDeviceMgrPtr old = holdOld ? GetManager() : AudioDeviceMgrPtr();

    Shutdown();
    zadtest::InitializeLibrary(16, 8192);
    MessageRecorder second;
    second.Connect();
    Advance(2500); // the old manager's countdown does not end the burst either
    old.reset();

    // Read only after the old manager is released, so the check holds for both parameters. The
    // first recorder must have exactly one End for its Begin; a second one from the old countdown
    // would fail here.
    EXPECT_EQ(first.Phases(),
              (std::vector<Phase>{Begin(MessageType::kDeviceListChanged), End(MessageType::kDeviceListChanged, 0)}));
    EXPECT_TRUE(second.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(OldManager, DeviceListBracketTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "held" : "released"); });

bool AllOnThisThread(const std::vector<std::thread::id>& threads)
{
    // An empty list passes, so a caller that needs proof of a destruction has to check the number
    // of entries as well.
    return std::all_of(threads.begin(), threads.end(), [](std::thread::id id) { return id == std::this_thread::get_id(); });
}

// Devices whose last reference went on another thread are destroyed by the main thread's loop
// or, at the latest, by the last Shutdown; the last Shutdown releases the current device and the
// classes on the main thread although a queued task still holds the manager, and a new Initialize
// afterwards starts clean.
TEST_F(LateWorkTest, ADeviceReleasedOnAnotherThreadIsDestroyedByTheMainLoopOrAtTheLastShutdown)
{
    for (const bool pumped : {true, false}) {
        SCOPED_TRACE(pumped ? "the main loop runs" : "the last Shutdown comes first");
        // The first round leaves the library running and the second uses it on, so Initialize is
        // called once for both. The second round then ends with the only Shutdown.
        if (!IsInitialized())
            zadtest::InitializeLibrary(16, 8192);
        TestAudioDevice::ClearDestructionThreads();
        const int live = TestAudioDevice::sLiveDevices.load();
        TestAudioDevicePtr device = MakeOpenTestDevice();
        // The reference is moved into the thread, so none is left here and the reset inside drops
        // the last one. The join makes sure this has happened before the counts are read.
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

TEST_F(LateWorkTest, TheLastShutdownReleasesDeviceAndClassesWhileAQueuedTaskHoldsTheManager)
{
    zadtest::InitializeLibrary(16, 8192);
    TestAudioDevice::ClearDestructionThreads();
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    const int destroyed = TestDeviceClass::GetDestroyedCount();
    const int live = TestAudioDevice::sLiveDevices.load();
    ASSERT_GE(live, 1);

    // A task queued on the main loop that holds the manager, as a posted manager task does.
    bool ran = false;
    bool retired = false;
    bool classesGone = false;
    // The task owns a reference to the manager and is not run before Shutdown, so the manager
    // object outlives its own teardown. What the task finds when it finally runs is kept in the
    // flags.
    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true)->Post([manager = GetManager(), &ran, &retired, &classesGone] {
        ran = true;
        retired = !manager->IsAlive();
        classesGone = manager->GetDeviceClasses().empty() && !manager->FindClass(kTestDeviceClassID);
    });
    boost::weak_ptr<AudioDeviceMgrImpl> oldManager = GetManager();

    Shutdown();
    EXPECT_FALSE(oldManager.expired()) << "the queued task still holds it";
    // One class destroyed and one device fewer right after Shutdown, before any pump: the teardown
    // releases them itself and does not leave it to the manager's destructor, which the queued
    // task is holding back.
    EXPECT_EQ(TestDeviceClass::GetDestroyedCount(), destroyed + 1) << "the class went inside Shutdown";
    EXPECT_EQ(TestAudioDevice::sLiveDevices.load(), live - 1) << "the current device went inside Shutdown";
    EXPECT_TRUE(AllOnThisThread(TestAudioDevice::GetDestructionThreads()));

    // A new library beside the old manager object: its own class and device.
    zadtest::InitializeLibrary(16, 8192);
    TestDeviceClass* newClass = TestDeviceClass::GetInstance();
    ASSERT_NE(newClass, nullptr);
    // Exactly one class object is alive, the new one. A class kept by the old manager would make
    // the difference 2.
    EXPECT_EQ(TestDeviceClass::GetConstructedCount(), TestDeviceClass::GetDestroyedCount() + 1);
    EXPECT_NE(GetManager(), oldManager.lock());
    ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
    EXPECT_EQ(GetCurrentDevice()->GetDeviceUID(false), u"OUT-1");

    // The old task runs only now, with the new library already in use, and its captured reference
    // to the old manager goes with it.
    Pump();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(retired) << "the late task finds the old manager retired";
    EXPECT_TRUE(classesGone);
    EXPECT_TRUE(oldManager.expired());
    EXPECT_EQ(TestDeviceClass::GetInstance(), newClass) << "the old manager's end did not touch the new library";
}

TEST_F(LateWorkTest, ReadersOnAnotherThreadWhileTheLibraryComesAndGoes)
{
    // Replaces the wait hook with one that does nothing, so waiting for the reader to let go of a
    // device is no failure here.
    SetReleaseWaitHookForTesting([](unsigned) {}); // the reader may hold the old device a moment
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The reader holds its own reference during the call, so the device stays valid even
            // if the main thread shuts the library down in between.
            if (const AudioDeviceAccessorPtr device = GetCurrentDevice())
                (void)device->GetDeviceName(false);
            std::vector<unsigned> ids;
            GetDeviceClassList(ids);
            (void)GetUserData();
            (void)GetPortList(false, true);
            (void)IsInitialized();
            ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        zadtest::InitializeLibrary(16, 8192);
        ASSERT_EQ(SelectDevice(kTestDeviceClassID, u"OUT-1"), kNoError);
        Pump();
        Shutdown();
        // The reader may have dropped the last reference to a device. Such a device is destroyed
        // by this thread's loop, so the loop runs once more after Shutdown.
        Pump();
    }
    // The twenty rounds can be over before the reader has properly started; waiting for ten passes
    // makes sure that it took part.
    while (reads.load() < 10)
        std::this_thread::yield();
    // Has to come before the join, as the reader loops until it sees the flag.
    stop = true;
    reader.join();
    EXPECT_FALSE(IsInitialized());
}

} // namespace
