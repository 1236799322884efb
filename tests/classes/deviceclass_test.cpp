// The class base: defaults, the creation sequence, the "No Input" device, property defaults and the
// binding that keeps a device from reaching a class that is gone.
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/limits.h>

#include <zuncore/proplist/proplist.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using zadtest::TestAudioDevice;
using zadtest::TestAudioDevicePtr;
using zadtest::TestDeviceClass;
using zadtest::TestDeviceClassConfig;
using zadtest::TestDeviceClassPtr;

namespace {

// Only the three operations the base leaves pure.
class BareClass : public AudioDeviceClass {
public:
    // The flag goes straight to the base, so one class serves the tests both with and without the
    // "No Input" device.
    explicit BareClass(bool offersNoInput = false) : AudioDeviceClass(offersNoInput) {}
    std::uint32_t GetClassID() const override { return MakeClassIdentifier('b', 'a', 'r', 'e'); }
    zuncore::UTF16String GetClassName() const override { return u"Bare"; }
    // The map is left as it came, which is why a lookup by UID in this class finds nothing.
    void GetDeviceInfoMap(DeviceInfoMap&, InputOutputType) override {}
};

// Counts device messages and keeps the last one. The fields are atomic because some tests send
// from another thread.
struct MessageLog {
    std::atomic<int> count{0};
    std::atomic<int> lastType{-1};
    std::atomic<int> lastData{0};
    AudioDevice::MessageCallback Callback()
    {
        // The callback holds a plain pointer to the log, so the log must outlive every call to it.
        return [this](AudioDevicePtr, AudioDevice::MessageWhat, AudioDevice::MessageType type, int data) {
            // The count is raised last, so a thread that sees the new count also sees the type and
            // data that belong to it.
            lastType = static_cast<int>(type);
            lastData = data;
            ++count;
        };
    }
};

// Gives each test a class with two working devices and two that fail, one on open and one on
// start, with its device messages going to the log.
class ClassFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestDeviceClassConfig config;
        config.devices = {zadtest::MakeDuplexConfig(u"DUPLEX", u"Duplex"), zadtest::MakeOutputConfig(u"OUT", u"Out")};
        TestAudioDevice::Config failsOpen = zadtest::MakeOutputConfig(u"FAILS-OPEN", u"Fails open");
        failsOpen.openResult = kDeviceFailedToOpen;
        TestAudioDevice::Config failsStart = zadtest::MakeOutputConfig(u"FAILS-START", u"Fails start");
        failsStart.startResult = kDeviceFailedToStart;
        config.devices.push_back(failsOpen);
        config.devices.push_back(failsStart);
        // The configuration is static and shared by all TestDeviceClass objects, so it is in place
        // before the class is made.
        TestDeviceClass::SetConfig(config);
        deviceClass.reset(new TestDeviceClass());
        deviceClass->SetDeviceMessageCallback(log.Callback());
    }
    void TearDown() override
    {
        // The class goes first, then the shared configuration is put back so that the next test
        // doesn't inherit these devices.
        deviceClass.reset();
        TestDeviceClass::ResetConfig();
    }

    static AudioDeviceClass::CreateDeviceData Data(const zuncore::UTF16String& uid, bool start)
    {
        AudioDeviceClass::CreateDeviceData data;
        data.deviceUID = uid;
        data.startDevice = start;
        return data;
    }
    // Gives null when the device is of another type, so it suits devices that the test class made.
    static TestAudioDevice* AsTest(const AudioDevicePtr& device) { return dynamic_cast<TestAudioDevice*>(device.get()); }

    // Declared before deviceClass, and so destroyed after it: the callback's target outlives the
    // class that holds the callback.
    MessageLog log;
    TestDeviceClassPtr deviceClass;
};

TEST(DeviceClassBase, DefaultsOfEveryOperation)
{
    boost::intrusive_ptr<BareClass> bare(new BareClass());
    EXPECT_FALSE(bare->IsDefault());
    // The default is a fixed text of the base; it does not go through GetClassName, which would
    // give "Bare".
    EXPECT_EQ(bare->GetDefaultDeviceName(true), u"AudioDeviceClass");
    EXPECT_EQ(bare->GetDefaultDeviceName(false), u"AudioDeviceClass");
    EXPECT_TRUE(bare->GetDefaultDeviceUID(false).empty());
    EXPECT_TRUE(bare->GetPreferredDeviceName(true).empty());
    EXPECT_TRUE(bare->GetPreferredDeviceUID(false).empty());
    DeviceInfo info;
    EXPECT_FALSE(bare->GetDeviceInfo(u"ANY", info));

    float rate = 0.0f;
    // The call reports an error and still writes 44100 through the pointer. The null pointer below
    // must give the same code without a write.
    EXPECT_EQ(bare->GetDefaultSampleRate(u"ANY", &rate), kUnknown);
    EXPECT_EQ(rate, 44100.0f);
    EXPECT_EQ(bare->GetDefaultSampleRate(u"ANY", nullptr), kUnknown);
    EXPECT_EQ(bare->GetClockSourceName(), GetAudioDeviceString(kInternalClockString));
    EXPECT_FALSE(bare->HasControlPanel());

    std::uint32_t ms = 7;
    bool exclusive = false;
    EXPECT_EQ(bare->GetLatency(&ms), kDeviceFeatureNotSupported);
    EXPECT_EQ(bare->SetLatency(10), kDeviceFeatureNotSupported);
    EXPECT_EQ(bare->GetExclusiveMode(&exclusive), kDeviceFeatureNotSupported);
    EXPECT_EQ(bare->SetExclusiveMode(true), kDeviceFeatureNotSupported);

    EXPECT_TRUE(bare->GetOpenFlagA() && bare->GetOpenFlagB() && bare->GetOpenFlagC());
    // Switching off the middle flag shows that the three are stored separately.
    bare->SetOpenFlagB(false);
    EXPECT_TRUE(bare->GetOpenFlagA());
    EXPECT_FALSE(bare->GetOpenFlagB());
    EXPECT_TRUE(bare->GetOpenFlagC());

    EXPECT_EQ(bare->GetAvailableSampleRates(u"ANY"), GetStandardSampleRates());
    EXPECT_TRUE(bare->WritePrefs().IsNull());
    EXPECT_FALSE(bare->ReadPrefs(zuncore::serialization::Variant::MakeObject()));
    EXPECT_FALSE(bare->ReadPrefsFromString(u"a;b"));
    EXPECT_FALSE(bare->HandleDeviceListChange());

    // Done last, since the first check of this test needs a class that has not been marked as
    // default.
    bare->SetDefaultClass();
    EXPECT_TRUE(bare->IsDefault());
}

TEST(DeviceClassBase, PrefsDefaultsAndOneProcessWideBasePrefsObject)
{
    boost::intrusive_ptr<BareClass> a(new BareClass());
    boost::intrusive_ptr<BareClass> b(new BareClass());
    AudioDeviceClassPrefs& prefs = a->GetPrefs();
    // The addresses are compared, not the values: both classes hand out the same object, so a
    // change made through one is seen through the other.
    EXPECT_EQ(&prefs, &b->GetPrefs());
    EXPECT_EQ(prefs.GetDefaultIOBlockSize(), 512u);
    std::uint32_t minimal = 0, maximal = 0;
    // Lower and upper limit are equal, which leaves 512 as the single block size.
    prefs.GetIOBlockSizeLimits(&minimal, &maximal);
    EXPECT_EQ(minimal, 512u);
    EXPECT_EQ(maximal, 512u);
    // The list is not empty but holds one entry, a rate of 0, matching the sampleRate checked
    // below.
    EXPECT_EQ(prefs.GetSampleRateList(), std::vector<float>{0.0f});
    EXPECT_TRUE(prefs.inputDeviceUID.empty() && prefs.outputDeviceName.empty());
    EXPECT_EQ(prefs.sampleRate, 0.0f);
    EXPECT_FALSE(prefs.inputIsMaster);
}

TEST(DeviceClassBase, PropertyInfoAnswersByProperty)
{
    boost::intrusive_ptr<BareClass> bare(new BareClass());
    struct Case {
        AudioDeviceProperty id;
        ErrorCode result;
        bool shared;
    };
    // The sample rate and the block size are known but have no values here, while the rest count
    // as out of range, including the made-up id 99. The shared flag is set for the first two
    // alone.
    const Case cases[] = {
        {kPropertySampleRate, kNoDevicePropertyInfoValuesError, true},
        {kPropertyIOBlockSize, kNoDevicePropertyInfoValuesError, true},
        {kPropertyLatencyInMilliseconds, kParameterOutOfRange, false},
        {kPropertyExclusiveMode, kParameterOutOfRange, false},
        {AudioDeviceProperty(99), kParameterOutOfRange, false},
    };
    for (const Case& c : cases) {
        // A new record for each case, so a flag set by one property can't carry over to the next.
        AudioDevicePropertyInfoValues<int> record;
        EXPECT_EQ(bare->GetPropertyInfo(c.id, &record), c.result) << "property " << c.id;
        EXPECT_EQ(record.shared, c.shared) << "property " << c.id;
        EXPECT_FALSE(record.hasDefaultValue || record.available || record.mutable_);
    }
    // A null record changes the answer: the sample rate gave kNoDevicePropertyInfoValuesError
    // above and gives kParameterOutOfRange here.
    EXPECT_EQ(bare->GetPropertyInfo(kPropertySampleRate, nullptr), kParameterOutOfRange);
}

TEST(DeviceClassBase, PropertyDefaultsHoldTheBlockSizeDefaultOnlyWhenTheClassHasOne)
{
    zuncore::proplist::PropList list;
    // This entry must vanish, which proves that the list is cleared even when nothing is stored
    // afterwards.
    list.SetInt32("stale", 1);
    boost::intrusive_ptr<BareClass> bare(new BareClass());
    bare->GetPropertyDefaults(list);
    EXPECT_TRUE(list.empty()) << "the base answers 29 for the block size: nothing is stored";

    TestDeviceClassConfig config;
    config.defaultIOBlockSize = 256;
    TestDeviceClass::SetConfig(config);
    TestDeviceClassPtr withDefault(new TestDeviceClass());
    list.SetInt32("stale", 1);
    withDefault->GetPropertyDefaults(list);
    // A size of 1 shows both that the stale entry is gone and that the block size is the one
    // default stored.
    EXPECT_EQ(list.size(), 1u);
    std::int32_t value = 0;
    EXPECT_TRUE(list.GetInt32(kKeyPropertiesDefaultsKey_IOBlockSize, value));
    EXPECT_EQ(value, 256);
    EXPECT_FALSE(list.Has(kKeyPropertiesDefaultsKey_LatencyInMilliseconds));

    // The existing object must follow the changed configuration. The list still holds 256 from the
    // call before, so an empty result also proves the clearing.
    config.defaultIOBlockSize = 0;
    TestDeviceClass::SetConfig(config);
    withDefault->GetPropertyDefaults(list);
    EXPECT_TRUE(list.empty()) << "a record without default value stores nothing";
    TestDeviceClass::ResetConfig();
}

TEST(DeviceClassBase, ConstantsAndFilter)
{
    EXPECT_EQ(kNoDeviceUID, u"00000000-0000-0000-0000-00000000");
    // The groups have 8, 4, 4, 4 and 8 digits, 28 in all, plus 4 hyphens. That is 4 characters
    // fewer than the usual text form of a GUID, so the constant can't equal one.
    EXPECT_EQ(kNoDeviceUID.size(), 32u);
    EXPECT_EQ(kInvalidDeviceUID, u"INVALID");
    EXPECT_STREQ(kKeyPropertiesDefaultsKey_IOBlockSize, "PropertiesDefaultsIOBlockSize");
    EXPECT_STREQ(kKeyPropertiesDefaultsKey_LatencyInMilliseconds, "PropertiesDefaultsLatencyInMilliseconds");
    EXPECT_EQ(kListSeparatorEscape, u"#@#");
    // The first character lands in the highest byte: 'm' is 6D, 'u' 75, 'l' 6C and 't' 74. A
    // three-letter name is filled up with a space, 20.
    EXPECT_EQ(MakeClassIdentifier('m', 'u', 'l', 't'), 0x6D756C74u);
    EXPECT_EQ(MakeClassIdentifier('m', 'm', 'e', ' '), 0x6D6D6520u);

    struct Case {
        std::uint32_t inputs, outputs;
        bool any, inputOnly, hasInputs, outputOnly, hasOutputs;
    };
    // The "only" filters need channels on one side and none on the other, so 1 in and 8 out passes
    // both "has" filters and neither "only" filter. A device without channels passes kAnyDevice
    // alone.
    const Case cases[] = {
        {0, 0, true, false, false, false, false},
        {2, 0, true, true, true, false, false},
        {0, 2, true, false, false, true, true},
        {1, 8, true, false, true, false, true},
    };
    for (const Case& c : cases) {
        DeviceInfo info;
        info.numberOfInputChannels = c.inputs;
        info.numberOfOutputChannels = c.outputs;
        SCOPED_TRACE(testing::Message() << c.inputs << " in, " << c.outputs << " out");
        EXPECT_EQ(PassesInputOutputFilter(info, kAnyDevice), c.any);
        EXPECT_EQ(PassesInputOutputFilter(info, kInputOnlyDevice), c.inputOnly);
        EXPECT_EQ(PassesInputOutputFilter(info, kHasInputsDevice), c.hasInputs);
        EXPECT_EQ(PassesInputOutputFilter(info, kOutputOnlyDevice), c.outputOnly);
        EXPECT_EQ(PassesInputOutputFilter(info, kHasOutputsDevice), c.hasOutputs);
        // A value outside the named filters lets nothing pass, not even what kAnyDevice accepts.
        EXPECT_FALSE(PassesInputOutputFilter(info, InputOutputType(5)));
    }
}

TEST(DeviceClassBase, ClassMessagesReachTheCallbackOnlyWhenSet)
{
    TestDeviceClassPtr deviceClass(new TestDeviceClass());
    deviceClass->SendListChanged(); // no callback: nothing happens
    std::vector<std::tuple<int, int, zuncore::UTF16String>> seen;
    deviceClass->SetClassMessageCallback([&](AudioDeviceClass::MessageType type, int data, zuncore::UTF16String text) {
        seen.emplace_back(static_cast<int>(type), data, text);
    });
    deviceClass->SendListChanged();
    deviceClass->SendDeviceChanged(u"UID-1", 3);
    deviceClass->SendStringMessage(4, u"hello");
    // Four messages were sent, but the one before the callback was set is lost, not kept for
    // later. The assertion also guards the indexing below.
    ASSERT_EQ(seen.size(), 3u);
    // Each entry is type, data, text. The list change carries 0 and an empty text, the device
    // change its UID and number, and the string message its number and text.
    EXPECT_EQ(seen[0], std::make_tuple(1, 0, zuncore::UTF16String()));
    EXPECT_EQ(seen[1], std::make_tuple(2, 3, zuncore::UTF16String(u"UID-1")));
    EXPECT_EQ(seen[2], std::make_tuple(3, 4, zuncore::UTF16String(u"hello")));
}

// --- creation sequence ---------------------------------------------------------------------

TEST_F(ClassFixture, CreateWithoutStartOpensLeavesStoppedAndConnects)
{
    AudioDevicePtr device;
    deviceClass->CreateDevice(device, Data(u"DUPLEX", false));
    ASSERT_TRUE(device);
    TestAudioDevice* test = AsTest(device);
    // Creation opens the device exactly once, whether or not it is to be started.
    EXPECT_EQ(test->openCount, 1);
    EXPECT_EQ(test->startCount, 0);
    EXPECT_FALSE(device->IsRunning(false));
    EXPECT_EQ(device->GetNumberOfChannels(true), 2u) << "opened";

    // Sent by hand, because a stopped device gives no other sign that its callback was connected.
    device->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 5);
    EXPECT_EQ(log.count, 1) << "the message callback is connected even though the device is stopped";
    EXPECT_EQ(log.lastType, AudioDevice::kReportDropouts);
    EXPECT_EQ(log.lastData, 5);
}

TEST_F(ClassFixture, CreateWithStartRunsTheDeviceAndHandsItThePostingHook)
{
    int posted = 0;
    // Runs the task on the spot, so its effect can be checked right after the post. It is set
    // before the creation, which hands it on to the device.
    deviceClass->SetUIThreadExecutor([&](boost::function<void()> const& task, unsigned) {
        ++posted;
        task();
    });
    AudioDevicePtr device;
    deviceClass->CreateDevice(device, Data(u"OUT", true));
    ASSERT_TRUE(device);
    EXPECT_EQ(AsTest(device)->startCount, 1);
    EXPECT_TRUE(device->IsRunning(false));
    bool ran = false;
    device->PostToUIThread([&] { ran = true; });
    // Exactly one post: creating and starting the device used the hook for nothing else.
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(ran);
}

TEST_F(ClassFixture, UnknownOrUncreatableDeviceGivesNoDeviceAndNoError)
{
    TestAudioDevice::Config refused = zadtest::MakeOutputConfig(u"REFUSED", u"Refused");
    refused.failCreate = true;
    // Works on a copy of the fixture's configuration, so the earlier devices stay in the list next
    // to the refused one.
    TestDeviceClassConfig config = TestDeviceClass::GetConfig();
    config.devices.push_back(refused);
    TestDeviceClass::SetConfig(config);

    for (const char16_t* uid : {u"NOT-THERE", u"REFUSED", u""}) {
        // The pointer starts out holding a device. If creation merely returned early, the old
        // device would remain and the check below would fail.
        AudioDevicePtr device(new TestAudioDevice({}));
        EXPECT_NO_THROW(deviceClass->CreateDevice(device, Data(uid, true)));
        EXPECT_FALSE(device) << "out is emptied";
    }
}

// A device that talks while it opens and starts, as drivers do.
class ChattyDevice : public TestAudioDevice {
public:
    using TestAudioDevice::TestAudioDevice;
    zunaudiodevice::ErrorCode Open() override
    {
        // Sent before the base opens the device, so the message comes out even when the open then
        // fails.
        SendDeviceMessage(kDeviceMessageChange, kSampleRateChanged, 1);
        return TestAudioDevice::Open();
    }
    zunaudiodevice::ErrorCode Start() override
    {
        SendDeviceMessage(kDeviceMessageChange, kIOBlockSizeChanged, 2);
        return TestAudioDevice::Start();
    }
};

class ChattyClass : public TestDeviceClass {
public:
    // Makes a chatty device for whatever UID is asked, without looking it up in the configured
    // list.
    void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data) override
    {
        TestAudioDevice::Config config = zadtest::MakeOutputConfig(data.deviceUID, u"Chatty");
        config.openResult = openResult;
        config.startResult = startResult;
        // The class keeps its own reference. A failed creation leaves the caller's pointer empty,
        // and the test still needs the device to send from it.
        made.reset(new ChattyDevice(config));
        out = made;
    }
    ErrorCode openResult = kNoError;
    ErrorCode startResult = kNoError;
    AudioDevicePtr made;
};

TEST_F(ClassFixture, OpenOrStartFailureThrowsItsCodeAndTheClassNeverHearsFromTheDevice)
{
    struct Case {
        ErrorCode open, start;
        bool startDevice;
        ErrorCode thrown;
    };
    // The second case asks for no start: a failing open throws all the same. The other cases ask
    // for one, and the thrown code is that of the step that failed.
    const Case cases[] = {
        {kDeviceFailedToOpen, kNoError, true, kDeviceFailedToOpen},
        {kMMEDeviceAlreadyAllocated, kNoError, false, kMMEDeviceAlreadyAllocated},
        {kNoError, kDeviceFailedToStart, true, kDeviceFailedToStart},
        {kNoError, kDeviceExclusivelyTakenByAnotherProcess, true, kDeviceExclusivelyTakenByAnotherProcess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "open " << c.open << ", start " << c.start);
        boost::intrusive_ptr<ChattyClass> chatty(new ChattyClass());
        MessageLog heard;
        chatty->SetDeviceMessageCallback(heard.Callback());
        chatty->openResult = c.open;
        chatty->startResult = c.start;
        AudioDevicePtr out;
        try {
            chatty->CreateDevice(out, Data(u"CHATTY", c.startDevice));
            ADD_FAILURE() << "no exception";
        } catch (const AudioDeviceError& error) {
            EXPECT_EQ(error.GetErrorCode(), c.thrown);
        }
        EXPECT_FALSE(out);
        ASSERT_TRUE(chatty->made);
        // The failed device is still alive through made, and a message sent now must find no
        // connection to the class.
        chatty->made->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestRestart, 0);
        EXPECT_EQ(heard.count, 0) << "neither the messages during open and start nor later ones";
    }

    // The same device that succeeds: its messages during open and start are dropped, later ones arrive.
    boost::intrusive_ptr<ChattyClass> chatty(new ChattyClass());
    MessageLog heard;
    chatty->SetDeviceMessageCallback(heard.Callback());
    AudioDevicePtr out;
    chatty->CreateDevice(out, Data(u"CHATTY", true));
    ASSERT_TRUE(out);
    // The message callback is connected after open and start have succeeded, so the two messages
    // sent during them have nowhere to go.
    EXPECT_EQ(heard.count, 0);
    out->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestRestart, 0);
    EXPECT_EQ(heard.count, 1);
}

TEST_F(ClassFixture, FailedDeviceIsReleased)
{
    // A baseline, not zero, so that devices alive for other reasons don't disturb the check.
    const int before = TestAudioDevice::sLiveDevices;
    for (const char16_t* uid : {u"FAILS-OPEN", u"FAILS-START"}) {
        AudioDevicePtr out;
        // Covers both places where creation can break off; the exception must not leave a
        // reference behind in the class or in the caller's pointer.
        EXPECT_THROW(deviceClass->CreateDevice(out, Data(uid, true)), AudioDeviceError);
        EXPECT_EQ(TestAudioDevice::sLiveDevices, before) << "nobody keeps the failed device";
    }
}

TEST(DeviceClassNoInput, OnlyAClassThatOffersItMakesTheNoInputDeviceForTheExactUID)
{
    struct Case {
        bool offers;
        zuncore::UTF16String uid;
        bool made;
    };
    // The UID is compared as a whole: one character less or more gives no device, and neither does
    // the exact UID when the class doesn't offer it.
    const Case cases[] = {
        {true, kNoDeviceUID, true},
        {false, kNoDeviceUID, false},
        {true, u"00000000-0000-0000-0000-0000000", false},   // one character short
        {true, u"00000000-0000-0000-0000-000000000", false}, // one too many
        {true, u"", false},
        {true, u"INVALID", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zuncore::utility::UTF16to8(c.uid).c_str());
        boost::intrusive_ptr<BareClass> bare(new BareClass(c.offers));
        EXPECT_EQ(bare->OffersNoInputDevice(), c.offers);
        AudioDeviceClass::CreateDeviceData data;
        data.deviceUID = c.uid;
        data.startDevice = false;
        AudioDevicePtr device;
        bare->CreateDevice(device, data);
        // Asserted, because a device that appears where none is expected makes the rest of the
        // loop meaningless. Cases without a device end here.
        ASSERT_EQ(static_cast<bool>(device), c.made);
        if (!device)
            continue;
        EXPECT_EQ(device->GetDeviceUID(false), kNoDeviceUID);
        EXPECT_EQ(device->GetDeviceName(false), u"No Input");
        EXPECT_EQ(device->GetSampleRate(), 0.0f);
        EXPECT_EQ(device->GetIOBlockSize(), 0u);
        // The class identifier is the device's own, 'null', not the 'bare' of the class that made
        // it.
        EXPECT_EQ(device->GetClassID(), MakeClassIdentifier('n', 'u', 'l', 'l'));
        EXPECT_FALSE(device->IsRunning(false));
    }
}

// --- a device that outlives its class -------------------------------------------------------

TEST_F(ClassFixture, DeviceMessageAfterTheClassIsGoneDoesNothing)
{
    AudioDevicePtr device;
    deviceClass->CreateDevice(device, Data(u"DUPLEX", true));
    ASSERT_TRUE(device);
    // A copy of the callback, held outside the device, must also go quiet once the class is gone.
    // Clearing the device's own callback would not be enough for that.
    const AudioDevice::MessageCallback kept = device->GetMessageCallback(); // as a stacked device keeps it
    device->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 1);
    ASSERT_EQ(log.count, 1);

    // Earlier tests destroy classes too, so the test compares the difference and not the absolute
    // number.
    const int destroyed = TestDeviceClass::GetDestroyedCount();
    // The count must rise at once, which shows that a living device holds no reference to its
    // class.
    deviceClass.reset(); // the host still holds the device
    EXPECT_EQ(TestDeviceClass::GetDestroyedCount(), destroyed + 1);

    // Three ways to reach the lost class: through the device, through the kept copy, and from a
    // second thread.
    device->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 1);
    kept(device, AudioDevice::kDeviceMessageBegin, AudioDevice::kSampleRateChanged, 0);
    zadtest::SendDeviceMessageFromThread(device, AudioDevice::kDeviceMessageChange, AudioDevice::kNameChanged, 0);
    EXPECT_EQ(log.count, 1) << "no message reaches the destroyed class";
}

TEST_F(ClassFixture, ClassDestroyedWhileADeviceThreadSendsMessages)
{
    // The outcome depends on where the sender happens to be when the class goes, so the race is
    // repeated 20 times.
    for (int round = 0; round < 20; ++round) {
        TestDeviceClassPtr owner(new TestDeviceClass());
        MessageLog heard;
        owner->SetDeviceMessageCallback(heard.Callback());
        AudioDevicePtr device;
        owner->CreateDevice(device, Data(u"DUPLEX", true));
        ASSERT_TRUE(device);

        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        // The thread uses the device pointer by reference, so that pointer must stay untouched
        // until the join.
        std::thread sender([&] {
            while (!stop.load()) {
                device->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 1);
                ++sent;
            }
        });
        // Waiting for ten messages makes sure that the sender is in full swing when the class is
        // released.
        while (heard.count.load() < 10)
            std::this_thread::yield();
        owner.reset(); // on this thread, while the other one is sending
        // Read as soon as the reset returns. The count must not move after this, so the reset may
        // not return while a message is still on its way to the callback.
        const int afterTeardown = heard.count.load();
        const int sentAtTeardown = sent.load();
        // Ten more sends prove that the thread went on trying; otherwise an unchanged count could
        // simply mean that it sent nothing.
        while (sent.load() < sentAtTeardown + 10)
            std::this_thread::yield();
        stop = true;
        sender.join();
        EXPECT_EQ(heard.count.load(), afterTeardown) << "round " << round;
    }
}

TEST_F(ClassFixture, HandlerThatReleasesItsOwnClassFinishesSafely)
{
    // Taken while the class is alive and used just to set the callback. It is not touched after
    // the handler has released the class.
    TestDeviceClass* raw = deviceClass.get();
    AudioDevicePtr device;
    deviceClass->CreateDevice(device, Data(u"OUT", true));
    int calls = 0;
    raw->SetDeviceMessageCallback([&](AudioDevicePtr, AudioDevice::MessageWhat, AudioDevice::MessageType, int) {
        ++calls;
        // This drops the class while its own callback is still running, so the binding must cope
        // with the owner vanishing in the middle of a call.
        deviceClass.reset(); // the last reference goes inside the handler
    });
    const int destroyed = TestDeviceClass::GetDestroyedCount();
    device->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestReload, 0);
    EXPECT_EQ(calls, 1);
    // The class is gone by the time the send returns: whatever kept it usable during the handler
    // has let go of it.
    EXPECT_EQ(TestDeviceClass::GetDestroyedCount(), destroyed + 1);
    // The device has outlived the class, so this second message must not run the handler again.
    device->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestReload, 0);
    EXPECT_EQ(calls, 1);
}

TEST(DeviceClassReferences, CountThroughEveryInterfacePointer)
{
    TestDeviceClassPtr owner(new TestDeviceClass());
    EXPECT_EQ(owner->GetRefCount(), 1);
    {
        // Built from the raw pointer, which works because the count lives in the object itself: a
        // new smart pointer joins it instead of starting its own.
        AudioDeviceClassAccessorPtr asAccessor(owner.get());
        AudioDeviceClassPtr asClass(owner);
        // Owner, accessor and class pointer make 3. If the interfaces kept separate counts, the
        // owner would still report 1.
        EXPECT_EQ(owner->GetRefCount(), 3);
    }
    EXPECT_EQ(owner->GetRefCount(), 1);
    const int destroyed = TestDeviceClass::GetDestroyedCount();
    // The last reference is now of the accessor type, so the complete object must be destroyed
    // through that interface.
    AudioDeviceClassAccessorPtr last(owner.get());
    owner.reset();
    EXPECT_EQ(TestDeviceClass::GetDestroyedCount(), destroyed);
    last.reset();
    EXPECT_EQ(TestDeviceClass::GetDestroyedCount(), destroyed + 1);
}

} // namespace
