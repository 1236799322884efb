// Change messages: the type table, brackets sent through the manager, and receivers (nesting,
// changed bits, listening, the device snapshot, teardown while another thread emits).
#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include "manager/audiodevicemgrimpl.h"

#include "support/libraryfixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zunaudiodevice;

namespace {

// Bounds the wait for a hook to arrive: a message that never comes makes the wait return false
// instead of hanging the test.
constexpr auto kGenerous = std::chrono::seconds(20);

// One hook call together with the receiver's state at that moment. The state is copied because
// later messages change it: the depth moves, the bits are cleared and the snapshot is emptied.
struct Event {
    std::string kind; // "begin", "change", "end"
    bool outermost = false;
    MessageType type = MessageType::kGroupChange;
    int value = 0;
    zuncore::UTF16String text;
    zuncore::UTF16String name;
    int depth = 0;
    bool changedSelected = false;                  // HasChanged(kNewDeviceSelected) in the hook
    AudioDeviceMessageReceiver::DeviceData snapshot; // in the hook
    bool rateChanged = false;
    bool outputUIDChanged = false;
    bool outputChannelsChanged = false;
};

// Records what its hooks see. Disconnects first in its destructor, as every derived receiver should.
class RecordingReceiver : public AudioDeviceMessageReceiver {
public:
    explicit RecordingReceiver(bool listening = true) : AudioDeviceMessageReceiver(listening) {}
    // The events vector is destroyed right after this body. Without the Disconnect here, a
    // delivery arriving during the base destructor would find neither the vector nor the
    // overridden hooks.
    ~RecordingReceiver() override { Disconnect(); }

    std::vector<Event> events;
    using AudioDeviceMessageReceiver::GetDepth;
    using AudioDeviceMessageReceiver::GetSnapshot;

protected:
    void OnAudioIOBeginMessage(bool outermost, MessageType type, int value, const zuncore::UTF16String& text,
                               const zuncore::UTF16String& name) override
    {
        Record("begin", outermost, type, value, text, name);
    }
    void OnAudioIOEndMessage(bool outermost, MessageType type, int value, const zuncore::UTF16String& text,
                             const zuncore::UTF16String& name) override
    {
        Record("end", outermost, type, value, text, name);
    }
    void OnAudioIOProcessChange(MessageType type, int value, const zuncore::UTF16String& text,
                                const zuncore::UTF16String& name) override
    {
        // The change hook is given no outermost flag, so the false stored here says nothing about
        // the nesting.
        Record("change", false, type, value, text, name);
    }

private:
    // Runs inside the hooks, on the thread that emits, and appends to events without a lock. Tests
    // that use this receiver therefore emit from their own thread and read events afterwards.
    void Record(const char* kind, bool outermost, MessageType type, int value, const zuncore::UTF16String& text,
                const zuncore::UTF16String& name)
    {
        Event e;
        e.kind = kind;
        e.outermost = outermost;
        e.type = type;
        e.value = value;
        e.text = text;
        e.name = name;
        // The depth has already been updated when a hook runs: a begin hook sees its own bracket
        // counted, and the outermost end hook sees 0.
        e.depth = GetDepth();
        e.changedSelected = HasChanged(MessageType::kNewDeviceSelected);
        // GetSnapshot returns a reference to the receiver's own data, which is emptied after the
        // outermost end. The fields are copied so that the event keeps what the hook saw.
        const DeviceData& s = GetSnapshot();
        e.snapshot.alive = s.alive;
        e.snapshot.inputUID = s.inputUID;
        e.snapshot.outputUID = s.outputUID;
        e.snapshot.sampleRate = s.sampleRate;
        e.snapshot.ioBlockSize = s.ioBlockSize;
        e.snapshot.inputChannels = s.inputChannels;
        e.snapshot.outputChannels = s.outputChannels;
        e.rateChanged = HasSampleRateChanged();
        e.outputUIDChanged = HasDeviceUIDChanged(false);
        e.outputChannelsChanged = HasChannelConfigChanged(false);
        events.push_back(std::move(e));
    }
};

// Calls the signal directly instead of going through ScSignalBeginEnd. That lets a test send what
// a bracket object would not, such as an end without a begin or a type outside the table.
void Emit(MessageWhat what, MessageType type, int value = 0, const zuncore::UTF16String& text = {},
          const zuncore::UTF16String& name = u"N")
{
    GetSignal()(what, type, value, text, name);
}

class MessagesWithManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        zadtest::InitializeLibrary(16, 8192);
        ASSERT_TRUE(IsInitialized());
    }
    void TearDown() override { Shutdown(); }

    static AudioDevice* Current()
    {
        // The accessor is released on return, so the plain pointer holds no reference and is good
        // only while something else keeps the device alive. It is null when the current device is
        // not an AudioDevice, which callers must check.
        AudioDeviceAccessorPtr current = GetCurrentDevice();
        return dynamic_cast<AudioDevice*>(current.get());
    }
};

// --- vocabulary ------------------------------------------------------------------------------

TEST(MessageTypes, TheTableHoldsTwelveNamedTypesInValueOrder)
{
    // The position in this array is the expected numeric value of the type, so inserting a name in
    // the middle shifts all those behind it.
    const char* const expected[] = {"kGroupChange",
                                    "kDeviceListChanged",
                                    "kDeviceDied",
                                    "kNewDeviceSelected",
                                    "kDeviceSampleRateChanged",
                                    "kDeviceIOBlockSizeChanged",
                                    "kDeviceClockSourceChanged",
                                    "kDeviceChannelConfigChanged",
                                    "kDeviceNameChanged",
                                    "kDeviceChanged",
                                    "kDeviceClassLatencyChanged",
                                    "kDeviceStringMessage"};
    std::size_t count = 0;
    const MessageTypeName* table = GetMessageTypeNames(count);
    ASSERT_EQ(count, 12u);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(static_cast<int>(table[i].type), static_cast<int>(i));
        EXPECT_STREQ(table[i].name, expected[i]);
        EXPECT_STREQ(GetMessageTypeName(static_cast<MessageType>(i)), expected[i]);
    }
    // One past the last type and one below the first: both ends of the lookup must answer null
    // rather than read outside the table.
    EXPECT_EQ(GetMessageTypeName(static_cast<MessageType>(12)), nullptr);
    EXPECT_EQ(GetMessageTypeName(static_cast<MessageType>(-1)), nullptr);
    // The three phases have fixed numbers starting at 1, not 0.
    EXPECT_EQ(static_cast<int>(MessageWhat::kBegin), 1);
    EXPECT_EQ(static_cast<int>(MessageWhat::kChange), 2);
    EXPECT_EQ(static_cast<int>(MessageWhat::kEnd), 3);
}

// --- brackets --------------------------------------------------------------------------------

TEST(MessagesWithoutManager, ABracketSendsNothingAndAReceiverMadeBeforeInitializeStaysDeaf)
{
    // A library left initialized by an earlier test would make the rest of this test meaningless,
    // so it stops here.
    ASSERT_FALSE(IsInitialized());
    {
        ScSignalBeginEnd bracket(MessageType::kNewDeviceSelected, u"X");
        bracket.SignalSuccess(1, u"done");
    }
    // Has to be made before InitializeLibrary: the receiver connects when it is constructed, and
    // at this point there is nothing to connect to.
    RecordingReceiver early;
    zadtest::InitializeLibrary(16, 8192);
    ASSERT_TRUE(IsInitialized());
    {
        ScSignalBeginEnd bracket(MessageType::kDeviceNameChanged, u"X");
    }
    EXPECT_TRUE(early.events.empty()) << "never connected, even after a later Initialize";
    // This is a plain TEST without the fixture, so it must undo its own initialization.
    Shutdown();
}

TEST_F(MessagesWithManager, BracketsSendBeginChangesAndAnEndThatCarriesTheLastSuccess)
{
    RecordingReceiver receiver;
    {
        // No SignalSuccess in this bracket, so it contributes a begin and an end. The next one
        // adds a begin, two changes and an end, which makes the six events expected below.
        ScSignalBeginEnd plain(MessageType::kDeviceNameChanged, u"Plain");
    }
    {
        // Held through the pointer type, so the end is sent when the pointer goes out of scope.
        ScSignalBeginEndPtr twice(new ScSignalBeginEnd(MessageType::kDeviceChanged, u"Twice"));
        twice->SignalSuccess(5, u"first");
        twice->SignalSuccess(6, u"second");
    }
    ASSERT_EQ(receiver.events.size(), 6u);
    const auto& e = receiver.events;
    EXPECT_EQ(e[0].kind, "begin");
    EXPECT_EQ(e[0].value, 0);
    EXPECT_TRUE(e[0].text.empty());
    EXPECT_EQ(e[0].name, u"Plain");
    EXPECT_EQ(e[1].kind, "end");
    EXPECT_EQ(e[1].value, 0) << "no success";
    EXPECT_TRUE(e[1].text.empty());
    EXPECT_EQ(e[1].name, u"Plain");

    EXPECT_EQ(e[2].kind, "begin");
    EXPECT_EQ(e[3].kind, "change");
    EXPECT_EQ(e[3].value, 5);
    EXPECT_EQ(e[3].text, u"first");
    EXPECT_EQ(e[4].kind, "change");
    EXPECT_EQ(e[4].value, 6);
    EXPECT_EQ(e[4].text, u"second");
    EXPECT_EQ(e[5].kind, "end");
    // The end carries 1 for success, not the last signalled value 6; the text alone is taken over
    // from the last success.
    EXPECT_EQ(e[5].value, 1);
    EXPECT_EQ(e[5].text, u"second") << "the last success's text";
    EXPECT_EQ(e[5].name, u"Twice");
    for (const Event& event : e)
        EXPECT_TRUE(event.kind != "change" || event.type == MessageType::kDeviceChanged);
}

TEST_F(MessagesWithManager, AfterShutdownABracketReachesNoReceiverAndRaisesNothing)
{
    RecordingReceiver receiver;
    // The receiver outlives this Shutdown. Its destructor runs after the library has been
    // initialized again below, so its Disconnect must cope with a connection from the earlier
    // instance.
    Shutdown();
    EXPECT_FALSE(IsInitialized());
    EXPECT_NO_THROW({
        ScSignalBeginEnd bracket(MessageType::kDeviceSampleRateChanged, u"late");
        bracket.SignalSuccess(1, u"x");
    });
    EXPECT_TRUE(receiver.events.empty());
    zadtest::InitializeLibrary(16, 8192); // for TearDown
}

// --- receivers -------------------------------------------------------------------------------

TEST_F(MessagesWithManager, NestedBracketsFlagTheOutermostAndKeepTheSnapshotForTheOutermostEnd)
{
    RecordingReceiver receiver;
    AudioDevice* device = Current();
    ASSERT_NE(device, nullptr);
    // Read before the first message, since these are the values the snapshot is expected to hold.
    const float rate = device->GetSampleRate();
    const std::uint32_t block = device->GetIOBlockSize();
    const std::uint32_t outputs = device->GetNumberOfChannels(false);

    // Two brackets are opened and closed in reverse order, with a single change inside the inner
    // one. That gives five events, with the outermost pair at positions 0 and 4.
    Emit(MessageWhat::kBegin, MessageType::kDeviceSampleRateChanged);
    Emit(MessageWhat::kBegin, MessageType::kNewDeviceSelected);
    Emit(MessageWhat::kChange, MessageType::kNewDeviceSelected, 1);
    // Doubling the rate makes the live device differ from the snapshot: a device at 48000 now runs
    // at 96000 while the snapshot must still say 48000. The call adds no event of its own, as the
    // count below confirms.
    device->SetSampleRate(rate * 2);
    Emit(MessageWhat::kEnd, MessageType::kNewDeviceSelected, 1);
    Emit(MessageWhat::kEnd, MessageType::kDeviceSampleRateChanged, 1);

    ASSERT_EQ(receiver.events.size(), 5u);
    const auto& e = receiver.events;
    EXPECT_TRUE(e[0].outermost);
    EXPECT_FALSE(e[1].outermost);
    EXPECT_EQ(e[1].depth, 2);
    EXPECT_EQ(e[2].kind, "change");
    EXPECT_FALSE(e[3].outermost);
    EXPECT_EQ(e[3].type, MessageType::kNewDeviceSelected);
    EXPECT_TRUE(e[4].outermost);
    EXPECT_EQ(e[4].type, MessageType::kDeviceSampleRateChanged);
    // The depth is lowered before the end hook runs, so 0 is what marks this end as the outermost.
    EXPECT_EQ(e[4].depth, 0);
    EXPECT_TRUE(e[4].changedSelected) << "bit 3 set inside the outermost bracket";
    EXPECT_FALSE(e[0].changedSelected) << "cleared by the outermost begin";

    // The outermost end hook sees the device as it was when the bracket opened.
    const auto& snapshot = e[4].snapshot;
    EXPECT_EQ(snapshot.sampleRate, rate);
    EXPECT_EQ(snapshot.ioBlockSize, block);
    EXPECT_EQ(snapshot.outputChannels, outputs);
    EXPECT_EQ(snapshot.alive, device->IsAlive());
    EXPECT_EQ(snapshot.outputUID, device->GetDeviceUID(false));
    // No change message of the sample rate type was sent, so this answer cannot come from the
    // changed bits. It reflects the difference between the snapshot and the device, whereas the
    // output UID and the channels stayed the same.
    EXPECT_TRUE(e[4].rateChanged);
    EXPECT_FALSE(e[4].outputUIDChanged);
    EXPECT_FALSE(e[4].outputChannelsChanged);

    // After the outermost end the snapshot is cleared; the changed bits stay readable.
    EXPECT_EQ(receiver.GetSnapshot().sampleRate, 0.0f);
    EXPECT_EQ(receiver.GetSnapshot().outputChannels, 0u);
    EXPECT_TRUE(receiver.HasChanged(MessageType::kNewDeviceSelected));
    // A begin and an end of a type leave its bit alone; the bit is set by a change message.
    EXPECT_FALSE(receiver.HasChanged(MessageType::kDeviceSampleRateChanged));
    EXPECT_EQ(receiver.GetDepth(), 0);

    // The next outermost begin clears them.
    Emit(MessageWhat::kBegin, MessageType::kDeviceNameChanged);
    EXPECT_FALSE(receiver.HasChanged(MessageType::kNewDeviceSelected));
    Emit(MessageWhat::kEnd, MessageType::kDeviceNameChanged);
    device->SetSampleRate(rate);
}

TEST_F(MessagesWithManager, AGroupChangeBracketNestsAroundASelectionBracket)
{
    RecordingReceiver receiver;
    {
        // Scopes fix the order here. The inner bracket is destroyed before the group signals its
        // success, so the selection's end precedes the group's change.
        ScSignalBeginEnd group(MessageType::kGroupChange, u"INVALID");
        {
            ScSignalBeginEnd selection(MessageType::kNewDeviceSelected, u"INVALID");
            selection.SignalSuccess(0, {});
        }
        group.SignalSuccess(0, {});
    }
    std::vector<std::string> kinds;
    std::vector<bool> outermost;
    for (const Event& e : receiver.events) {
        kinds.push_back(e.kind);
        outermost.push_back(e.outermost);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"begin", "begin", "change", "end", "change", "end"}));
    // The four entries between the first and the last are false for two reasons: the inner begin
    // and end are nested, and changes are recorded as false by the receiver.
    EXPECT_EQ(outermost, (std::vector<bool>{true, false, false, false, false, true}));
    ASSERT_EQ(receiver.events.size(), 6u);
    // The bit set by the inner bracket is still readable in the group's end hook, so a receiver
    // can wait for that one call and then ask what happened inside.
    EXPECT_TRUE(receiver.events[5].changedSelected);
    EXPECT_EQ(receiver.events[5].type, MessageType::kGroupChange);
}

TEST_F(MessagesWithManager, ListeningOffDropsBeginsAndEndsAlike)
{
    RecordingReceiver receiver(false);
    EXPECT_FALSE(receiver.IsListening());
    Emit(MessageWhat::kBegin, MessageType::kDeviceIOBlockSizeChanged);
    // A change sent while listening is off is lost completely: no hook runs and no bit is set, so
    // there is nothing to catch up on after StartListening.
    Emit(MessageWhat::kChange, MessageType::kDeviceIOBlockSizeChanged);
    Emit(MessageWhat::kEnd, MessageType::kDeviceIOBlockSizeChanged);
    EXPECT_TRUE(receiver.events.empty());
    EXPECT_FALSE(receiver.HasChanged(MessageType::kDeviceIOBlockSizeChanged));

    receiver.StartListening();
    EXPECT_TRUE(receiver.IsListening());
    // This begin is heard and raises the depth to 1. The pair sent while listening is off must
    // leave it at 1, so that the last end brings it to 0 and is flagged outermost. Dropping the
    // begin but counting its end would reach 0 too early.
    Emit(MessageWhat::kBegin, MessageType::kDeviceIOBlockSizeChanged);
    receiver.StopListening();
    Emit(MessageWhat::kBegin, MessageType::kDeviceNameChanged); // dropped
    Emit(MessageWhat::kEnd, MessageType::kDeviceNameChanged);   // dropped
    receiver.StartListening();
    Emit(MessageWhat::kEnd, MessageType::kDeviceIOBlockSizeChanged);
    ASSERT_EQ(receiver.events.size(), 2u);
    EXPECT_TRUE(receiver.events[0].outermost);
    EXPECT_TRUE(receiver.events[1].outermost) << "the depth stayed in step";
    EXPECT_EQ(receiver.GetDepth(), 0);
}

TEST_F(MessagesWithManager, ChangesOfType32OrMoreAreIgnoredEntirely)
{
    RecordingReceiver receiver;
    // The outermost begin clears the bits, so those checked afterwards can come only from the
    // three changes that follow.
    Emit(MessageWhat::kBegin, MessageType::kDeviceChanged);
    // Shifting by 33 could wrap to bit 1 and 32 to bit 0, which would report types that were never
    // sent. Type 31 is the last one with a bit of its own.
    Emit(MessageWhat::kChange, static_cast<MessageType>(33));
    Emit(MessageWhat::kChange, static_cast<MessageType>(32));
    Emit(MessageWhat::kChange, static_cast<MessageType>(31));
    Emit(MessageWhat::kEnd, MessageType::kDeviceChanged);
    std::size_t changes = 0;
    for (const Event& e : receiver.events)
        changes += e.kind == "change";
    EXPECT_EQ(changes, 1u) << "only type 31 reaches the hook";
    EXPECT_FALSE(receiver.HasChanged(static_cast<MessageType>(1))) << "33 sets no bit (33 mod 32 is 1)";
    EXPECT_FALSE(receiver.HasChanged(static_cast<MessageType>(0))) << "32 sets no bit";
    EXPECT_TRUE(receiver.HasChanged(static_cast<MessageType>(31)));
    // Sending and asking differ: a change of type 33 is refused, but a question about 63 is folded
    // to bit 63 - 32 = 31, which was set above.
    EXPECT_TRUE(receiver.HasChanged(static_cast<MessageType>(63))) << "asked modulo 32";
}

TEST_F(MessagesWithManager, AnEndWithoutItsBeginDoesNotUnbalanceTheDepth)
{
    RecordingReceiver receiver;
    // The stray end still reaches the hook, hence three events in total, but the depth stays at 0.
    // At -1 the next begin would only bring it back to 0 and not be seen as outermost.
    Emit(MessageWhat::kEnd, MessageType::kDeviceChanged);
    EXPECT_EQ(receiver.GetDepth(), 0);
    Emit(MessageWhat::kBegin, MessageType::kDeviceChanged);
    Emit(MessageWhat::kEnd, MessageType::kDeviceChanged);
    ASSERT_EQ(receiver.events.size(), 3u);
    EXPECT_TRUE(receiver.events[1].outermost) << "the next bracket is outermost again";
    EXPECT_TRUE(receiver.events[2].outermost);
}

// --- teardown against delivery on another thread ---------------------------------------------

// A receiver whose hook can be held at a gate on the emitting thread.
class GatedReceiver : public AudioDeviceMessageReceiver {
public:
    // The flag lives outside the receiver because the test reads it after the receiver has been
    // destroyed; it must outlive the receiver.
    explicit GatedReceiver(std::atomic<bool>& hookDone) : mHookDone(hookDone) {}
    ~GatedReceiver() override { Disconnect(); }
    void Open()
    {
        // The flag changes under the mutex, so a hook between its check and its sleep cannot miss
        // the wake-up.
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCv.notify_all();
    }
    bool WaitArrived()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate also covers a hook that arrived before this call. False means that the
        // time ran out.
        return mCv.wait_for(lock, kGenerous, [&] { return mArrived; });
    }

protected:
    void OnAudioIOProcessChange(MessageType, int value, const zuncore::UTF16String&,
                                const zuncore::UTF16String&) override
    {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mArrived = true;
            mCv.notify_all();
            // Waiting releases the mutex, which lets WaitArrived and Open take it. There is no
            // time limit: the emitting thread stays here until Open is called.
            mCv.wait(lock, [&] { return mOpen; });
        }
        mSeen.push_back(value); // members of the derived receiver, still alive
        // Set last, so true means that the hook has finished with the receiver's members.
        mHookDone = true;
    }

private:
    std::atomic<bool>& mHookDone;
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mArrived = false;
    bool mOpen = false;
    std::vector<int> mSeen;
};

TEST_F(MessagesWithManager, DestroyingAReceiverWaitsForADeliveryInProgressOnAnotherThread)
{
    std::atomic<bool> hookDone{false};
    auto receiver = std::make_unique<GatedReceiver>(hookDone);
    // The owning pointer is reset on another thread, so the test needs its own way to reach the
    // gate. It may be used while the destructor is held up in Disconnect, since the members still
    // exist then, but not once the destroyer is done.
    GatedReceiver* raw = receiver.get();
    std::thread emitter([] { Emit(MessageWhat::kChange, MessageType::kDeviceChanged, 7); });
    // The hook must be inside before the destroyer starts. Otherwise Disconnect could come first,
    // the message would reach nobody and there would be nothing to wait for.
    ASSERT_TRUE(raw->WaitArrived());

    std::atomic<bool> gone{false};
    // A plain bool is enough: the destroyer writes it and the test reads it after the join.
    bool hookDoneWhenGone = false;
    std::thread destroyer([&] {
        receiver.reset();
        // Sampled right after the destructor returns, so it tells whether the hook had finished by
        // then.
        hookDoneWhenGone = hookDone.load();
        gone = true;
    });
    // Give a faulty teardown the chance to finish while the hook is held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until && !gone)
        std::this_thread::yield();
    EXPECT_FALSE(gone.load()) << "the receiver went while its hook ran";
    // Releases the hook, then the delivery, then the destructor. Joining before this call would
    // block forever.
    raw->Open();
    destroyer.join();
    emitter.join();
    EXPECT_TRUE(hookDoneWhenGone);

    // A later message reaches nobody.
    Emit(MessageWhat::kChange, MessageType::kDeviceChanged, 8);
}

TEST_F(MessagesWithManager, ReceiversComeAndGoWhileAnotherThreadEmits)
{
    // A member the hooks write to: after the receiver is gone no delivery may touch it (ASan).
    // Built while messages flow: it listens only once its own members exist.
    class Counting : public AudioDeviceMessageReceiver {
    public:
        // The base starts with listening off because during its constructor the override is not
        // yet in effect and values does not exist.
        Counting() : AudioDeviceMessageReceiver(false) { StartListening(); }
        ~Counting() override { Disconnect(); }
        std::vector<int> values;

    protected:
        void OnAudioIOProcessChange(MessageType, int value, const zuncore::UTF16String&,
                                    const zuncore::UTF16String&) override
        {
            values.push_back(value);
        }
    };

    std::atomic<bool> stop{false};
    std::atomic<int> emitted{0};
    std::thread emitter([&] {
        int i = 0;
        while (!stop) {
            Emit(MessageWhat::kChange, MessageType::kDeviceChanged, ++i);
            // Stored after Emit has returned, so it counts finished deliveries and may lag by the
            // one in progress.
            emitted = i;
        }
    });
    std::size_t delivered = 0;
    for (int round = 0; round < 200; ++round) {
        auto receiver = std::make_unique<Counting>();
        // Two more, because one may already be under way. If emitted is 10, message 11 could have
        // started before this receiver connected, but 12 starts after it, so waiting for 12
        // ensures a full delivery within its lifetime.
        const int target = emitted + 2;
        while (emitted < target)
            std::this_thread::yield();
        // The hook appends to values without a lock. Disconnect waits for a running delivery, so
        // the size can be read afterwards without a race.
        receiver->Disconnect();
        delivered += receiver->values.size(); // stable once disconnected
    }
    stop = true;
    // The thread uses stop and emitted by reference, so it must end before they go out of scope.
    emitter.join();
    EXPECT_GT(delivered, 0u);
}

TEST_F(MessagesWithManager, AHookMayDisconnectItsOwnReceiver)
{
    class SelfDisconnecting : public AudioDeviceMessageReceiver {
    public:
        // By now the hook has already disconnected this receiver, so a second Disconnect must be
        // harmless.
        ~SelfDisconnecting() override { Disconnect(); }
        int calls = 0;

    protected:
        void OnAudioIOProcessChange(MessageType, int, const zuncore::UTF16String&,
                                    const zuncore::UTF16String&) override
        {
            ++calls;
            // Called on the thread that is delivering. Here Disconnect must not wait for the
            // delivery in progress, as it does for one on another thread, because it would be
            // waiting for itself.
            Disconnect();
        }
    };
    SelfDisconnecting receiver;
    Emit(MessageWhat::kChange, MessageType::kDeviceChanged, 1);
    Emit(MessageWhat::kChange, MessageType::kDeviceChanged, 2);
    EXPECT_EQ(receiver.calls, 1);
}

} // namespace
