// Members that change and die: a dead member is replaced by its null substitute after the debounced
// device-list change (with a kDeviceDied bracket carrying its UID), the output member takes over
// from a dead input master, a returning device restarts the stacked device, and member rate and
// channel changes reach the manager through the stacked device.
#include "stackedtestutil.h"

#include <algorithm>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Adds to the shared devices an input that refuses a rate change, and helpers that take a device
// off the class's list and let the manager notice. Killing a member takes two steps: MarkDead acts
// on the open instance, SetListed on the configuration the class lists from.
class MembersTest : public StackedFixture {
protected:
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto devices = StackedFixture::Devices();
        // Both members list 96000 here, so the rate counts as common to them, yet setting it on
        // this one returns an error. It is opened at 48000, the rate it already has.
        auto refusing = Device(u"IN-REFUSES", 2, 0, 48000.0f, {48000.0f, 96000.0f}, 256, Blocks(64, 2048));
        refusing.sampleRateResult = kDeviceFailedToSetSampleRate;
        devices.push_back(refusing);
        return devices;
    }

    void SetListed(const zuncore::UTF16String& uid, bool listed)
    {
        // This is a copy of the configured list: the edit takes effect when the whole list is
        // handed back. The manager is not told here, so a test calls ListChanged afterwards. An
        // unknown UID leaves the entries as they were.
        auto devices = TestDeviceClass::GetConfig().devices;
        for (auto& d : devices)
            if (d.uid == uid)
                d.listed = listed;
        TestDeviceClass::SetDevices(devices);
    }
    // The class tells the manager its list changed; the manager acts 2000 ms after the last change.
    void ListChanged()
    {
        // The pump comes before the clock moves, so that the notice has been handled when the 2000
        // ms are counted. Advance then walks them in 20 steps of 100 ms.
        TestDeviceClass::GetInstance()->SendListChanged();
        Pump();
        Advance(2000);
    }
    bool HasMessage(MessageWhat what, MessageType type, const zuncore::UTF16String& name) const
    {
        // The message's value is not compared, so a test that cares about it looks at the message
        // itself.
        return std::any_of(recorder.messages.begin(), recorder.messages.end(),
                           [&](const HostMessage& m) { return m.what == what && m.type == type && m.name == name; });
    }
};

TEST_F(MembersTest, ADeadInputIsReplacedInPlaceAndTheHostHearsOfIt)
{
    // By default the output member is the clock master, so the member that dies below is the
    // slave.
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const MultiAudioDevicePtr stacked = Stacked();
    Host host(Current());
    host.CreateOutput(2);
    host.CreateInput(2);
    host.Attach();
    const TestAudioDevicePtr input = InputMember();
    input->MarkDead();
    SetListed(u"IN-A", false);
    // Cleared after the device was opened and marked dead, so that the messages counted below come
    // from the list change alone.
    recorder.Clear();
    ListChanged();

    const std::vector<HostMessage> died = recorder.OfType(MessageType::kDeviceDied);
    ASSERT_EQ(died.size(), 3u);
    EXPECT_EQ(died[0].what, MessageWhat::kBegin);
    EXPECT_EQ(died[1].what, MessageWhat::kChange);
    EXPECT_EQ(died[2].what, MessageWhat::kEnd);
    EXPECT_EQ(died[2].value, 1);
    // The bracket names the device by UID. The display name would have been IN-A Name.
    for (const auto& m : died)
        EXPECT_EQ(m.name, u"IN-A");

    // Still the current device, on its output member alone; no restart was asked for.
    EXPECT_EQ(Stacked(), stacked);
    // The substitute sits in the input slot under the dead device's UID but brings no channels:
    // the inputs go from 2 to 0 while the outputs stay at 2.
    const AudioDevicePtr substitute = stacked->GetInputMember();
    ASSERT_TRUE(dynamic_cast<NullAudioDevice*>(substitute.get()));
    EXPECT_EQ(substitute->GetDeviceUID(false), u"IN-A");
    EXPECT_EQ(stacked->GetNumberOfChannels(true), 0u);
    EXPECT_EQ(stacked->GetNumberOfChannels(false), 2u);
    EXPECT_TRUE(IsNullAudioDevice(true));
    EXPECT_FALSE(IsNullAudioDevice(false));
    EXPECT_FALSE(IsAudioDeviceWorking(true));
    EXPECT_TRUE(IsAudioDeviceWorking(false));
    // A group change is what a reopened device produces, as the next test shows. Its absence means
    // the member was exchanged inside the running stacked device.
    EXPECT_TRUE(recorder.OfType(MessageType::kGroupChange).empty());

    // The output member keeps the host running.
    const int before = host.produceCalls;
    // One block of the output member must give exactly one host call, so the exchange neither
    // detached the host's callback nor left processing suspended.
    OutputMember()->RunBlock();
    EXPECT_EQ(host.produceCalls, before + 1);
}

TEST_F(MembersTest, ADeviceThatReturnsRestartsTheStackedDeviceWithFreshMembers)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    InputMember()->MarkDead();
    SetListed(u"IN-A", false);
    ListChanged();
    ASSERT_TRUE(IsNullAudioDevice(true));

    recorder.Clear();
    // Read after the death, so that the count covers the restart alone. It grows by 2 because the
    // output member is made anew too, although it never died.
    const int made = TestDeviceClass::GetInstance()->createCount;
    SetListed(u"IN-A", true);
    ListChanged();
    // Work that was queued while the clock advanced still needs a turn of the main thread before
    // the result can be checked.
    Pump();
    EXPECT_FALSE(recorder.OfType(MessageType::kGroupChange).empty()) << "the restart reopened the device";
    const MultiAudioDevicePtr again = Stacked();
    ASSERT_TRUE(again);
    EXPECT_EQ(TestDeviceClass::GetInstance()->createCount, made + 2);
    ASSERT_TRUE(InputMember());
    EXPECT_TRUE(InputMember()->IsAlive());
    EXPECT_EQ(again->GetNumberOfChannels(true), 2u);
    EXPECT_FALSE(IsNullAudioDevice(true));
}

// The mirror case, and the harder one: the output member is the clock master here, and it is
// replaced in place all the same.
TEST_F(MembersTest, ADeadOutputIsReplacedToo)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    OutputMember()->MarkDead();
    SetListed(u"OUT-A", false);
    recorder.Clear();
    ListChanged();
    EXPECT_TRUE(HasMessage(MessageWhat::kBegin, MessageType::kDeviceDied, u"OUT-A"));
    EXPECT_TRUE(dynamic_cast<NullAudioDevice*>(Stacked()->GetOutputMember().get()));
    EXPECT_EQ(Stacked()->GetNumberOfChannels(false), 0u);
    EXPECT_EQ(Stacked()->GetNumberOfChannels(true), 2u);
    EXPECT_TRUE(IsNullAudioDevice(false));
}

// A notice by itself must not cost an interruption. The members are compared by pointer, which
// also catches an exchange for an equal device with the same UID.
TEST_F(MembersTest, AListChangeWithoutDeadMembersChangesNothing)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const TestAudioDevicePtr input = InputMember();
    const TestAudioDevicePtr output = OutputMember();
    recorder.Clear();
    ListChanged();
    EXPECT_TRUE(recorder.OfType(MessageType::kDeviceDied).empty());
    EXPECT_TRUE(recorder.OfType(MessageType::kGroupChange).empty());
    EXPECT_EQ(InputMember(), input);
    EXPECT_EQ(OutputMember(), output);
}

TEST_F(MembersTest, TheOutputMemberTakesOverFromADeadInputMaster)
{
    // The third argument asks for the input member as clock master, so blocks of the output member
    // do not call the host while the input is alive.
    ASSERT_EQ(Select(u"IN-A", u"OUT-A", true), kNoError);
    Host host(Current());
    host.CreateOutput(2);
    host.Attach();
    const TestAudioDevicePtr input = InputMember();
    const TestAudioDevicePtr output = OutputMember();
    for (int i = 0; i < 3; ++i) {
        input->RunBlock();
        output->RunBlock();
        std::vector<float> drained(1024);
        // Both output channels are emptied after each round, so what the host writes does not pile
        // up. 1024 frames is four times the block of 256.
        output->ReadOutput(0, drained.data(), 1024);
        output->ReadOutput(1, drained.data(), 1024);
    }
    EXPECT_EQ(host.produceCalls.load(), 3) << "only the input master's blocks";

    // No list change is sent, so the manager does not replace the member. The takeover has to come
    // from the block processing itself, without the 2000 ms delay.
    input->MarkDead();
    for (int i = 0; i < 3; ++i) {
        input->RunBlock(); // a dead master may still deliver blocks: they drive nothing now
        output->RunBlock();
        std::vector<float> drained(1024);
        output->ReadOutput(0, drained.data(), 1024);
        output->ReadOutput(1, drained.data(), 1024);
    }
    EXPECT_EQ(host.produceCalls.load(), 6) << "the output member's blocks, from its next block on";

    // An input master that was stopped is passed over the same way.
    ASSERT_EQ(Select(u"IN-A", u"OUT-A", true), kNoError);
    // A host with its own counter, on a newly selected device, so the 6 calls counted above do not
    // enter the check.
    Host second(Current());
    second.CreateOutput(2);
    second.Attach();
    // The member is alive but not running, which is the second reason to pass over a master.
    InputMember()->Stop();
    OutputMember()->RunBlock();
    EXPECT_EQ(second.produceCalls.load(), 1);
}

// --- member messages ----------------------------------------------------------------------------

TEST_F(MembersTest, TheMastersNewRateBecomesTheStackedRateAndTheSlaveFollows)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const TestAudioDevicePtr output = OutputMember();
    const TestAudioDevicePtr input = InputMember();
    // The qualified call runs the base class version and bypasses an override in the test device.
    // The rate is thus changed on the member alone, as if the hardware had switched, and the
    // stacked device learns of it from the message below.
    ASSERT_EQ(output->AudioDevice::SetSampleRate(96000.0f), kNoError);
    recorder.Clear();
    std::thread driver([&] { output->SendChange(AudioDevice::kSampleRateChanged, 96000); });
    // Joining before the pump makes sure the messages sent from the other thread are there when
    // the main thread handles them.
    driver.join();
    Pump();

    EXPECT_EQ(Stacked()->GetSampleRate(), 96000.0f);
    EXPECT_EQ(input->GetSampleRate(), 96000.0f);
    const std::vector<HostMessage> rate = recorder.OfType(MessageType::kDeviceSampleRateChanged);
    // The member's begin and change, the stacked device's own bracket, then the member's end.
    ASSERT_EQ(rate.size(), 6u);
    const MessageWhat order[] = {MessageWhat::kBegin, MessageWhat::kChange, MessageWhat::kBegin,
                                 MessageWhat::kChange, MessageWhat::kEnd,   MessageWhat::kEnd};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(rate[i].what, order[i]) << i;
    // Index 3 is the change inside the inner bracket, the stacked device's own, so this value is
    // the rate it reports for itself.
    EXPECT_EQ(rate[3].value, 96000);
    // Begins and ends must balance: one missing end would leave the device silent or a message
    // pending.
    EXPECT_FALSE(Stacked()->IsProcessingSuspended());
    EXPECT_EQ(manager->GetPendingDeviceMessages(), 0u);
}

TEST_F(MembersTest, ASlavesNewRateIsSetBackAndARefusingSlaveKeepsItsOwn)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const TestAudioDevicePtr input = InputMember();
    // The slave drifts from 48000 to 44100 by itself. When its bracket ends it is brought back to
    // the master's rate, and the stacked rate does not move.
    ASSERT_EQ(input->AudioDevice::SetSampleRate(44100.0f), kNoError);
    SendDeviceMessageFromThread(input, AudioDevice::kDeviceMessageBegin, AudioDevice::kSampleRateChanged, 0);
    SendDeviceMessageFromThread(input, AudioDevice::kDeviceMessageEnd, AudioDevice::kSampleRateChanged, 1);
    Pump();
    EXPECT_EQ(input->GetSampleRate(), 48000.0f);
    EXPECT_EQ(Stacked()->GetSampleRate(), 48000.0f);

    // The master changes, the slave refuses the new rate: the stacked device follows the master.
    ASSERT_EQ(Select(u"IN-REFUSES", u"OUT-A"), kNoError);
    const TestAudioDevicePtr output = OutputMember();
    // The master wins even at the price of differing members: the stacked device reports 96000
    // while the input stays at 48000.
    ASSERT_EQ(output->AudioDevice::SetSampleRate(96000.0f), kNoError);
    std::thread driver([&] { output->SendChange(AudioDevice::kSampleRateChanged, 96000); });
    driver.join();
    Pump();
    EXPECT_EQ(Stacked()->GetSampleRate(), 96000.0f);
    EXPECT_EQ(InputMember()->GetSampleRate(), 48000.0f);
}

TEST_F(MembersTest, ProcessingStaysSuspendedFromTheFirstBeginToTheLastEnd)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    Host host(Current());
    host.CreateOutput(2);
    host.Attach();
    const TestAudioDevicePtr output = OutputMember();
    const TestAudioDevicePtr input = InputMember();
    // Two brackets of different types from different members overlap: the output opens first and
    // closes first. Suspension therefore has to be counted and cannot be a flag that the first end
    // clears.
    SendDeviceMessageFromThread(output, AudioDevice::kDeviceMessageBegin, AudioDevice::kSampleRateChanged, 0);
    SendDeviceMessageFromThread(input, AudioDevice::kDeviceMessageBegin, AudioDevice::kChannelConfigChanged, 0);
    Pump();
    output->RunBlock();
    EXPECT_EQ(host.produceCalls.load(), 0);
    SendDeviceMessageFromThread(output, AudioDevice::kDeviceMessageEnd, AudioDevice::kSampleRateChanged, 1);
    Pump();
    output->RunBlock();
    EXPECT_EQ(host.produceCalls.load(), 0) << "one bracket is still open";
    SendDeviceMessageFromThread(input, AudioDevice::kDeviceMessageEnd, AudioDevice::kChannelConfigChanged, 1);
    Pump();
    output->RunBlock();
    EXPECT_EQ(host.produceCalls.load(), 1);
}

TEST_F(MembersTest, AChannelChangeOfAMemberRecountsTheStackedChannels)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const TestAudioDevicePtr output = OutputMember();
    SendDeviceMessageFromThread(output, AudioDevice::kDeviceMessageBegin, AudioDevice::kChannelConfigChanged, 0);
    // The output count drops from 2 to 1 between begin and end. The stacked device keeps its own
    // count of 2 until the main thread handles the messages.
    output->SetNumberOfChannels(0, 1);
    SendDeviceMessageFromThread(output, AudioDevice::kDeviceMessageEnd, AudioDevice::kChannelConfigChanged, 1);
    EXPECT_EQ(Stacked()->GetNumberOfChannels(false), 2u) << "changed on the main thread only";
    Pump();
    EXPECT_EQ(Stacked()->GetNumberOfChannels(false), 1u);
    // The member's begin and end are passed on and nothing is added, unlike a rate change, where
    // the stacked device sends a bracket of its own.
    EXPECT_EQ(recorder.OfType(MessageType::kDeviceChannelConfigChanged).size(), 2u);
}

TEST_F(MembersTest, RequestsOfMembersReachTheManager)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const TestAudioDevicePtr input = InputMember();
    std::thread driver([&] {
        input->SendDropout();
        input->SendDropout();
    });
    driver.join();
    // No pump comes before this check, so dropouts are counted without waiting for the main
    // thread. The restart request below does need one.
    EXPECT_EQ(GetDropoutCount(), 2);

    const int made = TestDeviceClass::GetInstance()->createCount;
    SendDeviceMessageFromThread(input, AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestRestart, 0);
    Pump();
    ASSERT_TRUE(Stacked());
    EXPECT_EQ(TestDeviceClass::GetInstance()->createCount, made + 2) << "restarted with two new members";
    EXPECT_FALSE(recorder.OfType(MessageType::kGroupChange).empty());
}

} // namespace
