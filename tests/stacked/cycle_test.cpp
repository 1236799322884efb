// Audio through a stacked device: the host's output reaches the output member's rings in order, the
// input member's captures reach the host, how often the host is called per master block, the
// loopback of one output channel, and the host streams with their twins on the members.
#include "stackedtestutil.h"

#include <numeric>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// Runs a stacked device, one device built from an input and an output member, by calling its
// members' blocks by hand and comparing what comes out sample by sample. A test selects two
// devices, attaches a Host that plays a known ramp, lets the master member run a block, then reads
// the output member's rings or what the host received. Captured samples are negative and so can't
// be mistaken for the ramp or for silence. Rings keep their frames between blocks, so a test that
// doesn't drain the output member soon stops the host from producing.
constexpr std::uint32_t kBlock = 256;

class CycleTest : public StackedFixture {
protected:
    // Adds to the base fixture's devices a four-channel output, which leaves channels 2 and 3 free
    // for the metering and loopback tests, and an unlisted output. Selecting the unlisted one
    // still succeeds but yields a stacked device without an output member.
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto devices = StackedFixture::Devices();
        devices.push_back(Device(u"OUT-4", 0, 4, 48000.0f, {48000.0f}, 256, Blocks(128, 1024)));
        auto hidden = Device(u"HIDDEN", 0, 2, 48000.0f, {48000.0f}, 256, Blocks(128, 1024));
        hidden.listed = false;
        devices.push_back(hidden);
        return devices;
    }

    // Drains what the output member holds on one channel.
    static std::vector<float> Drain(const TestAudioDevicePtr& member, std::uint32_t channel, int frames = 8192)
    {
        std::vector<float> out(static_cast<std::size_t>(frames));
        // ReadOutput returns the number of frames it took, so an empty ring gives an empty vector
        // and comparing with a ramp checks the length as well as the values.
        out.resize(member->ReadOutput(channel, out.data(), frames));
        return out;
    }

    // The samples the host is expected to have written on a channel, starting at absolute frame
    // `from`. Block 3 of a test, for example, starts at 3 * 256 = 768.
    static std::vector<float> Ramp(int channel, std::uint64_t from, std::size_t count)
    {
        std::vector<float> out(count);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = Host::RampValue(channel, from + i);
        return out;
    }

    // Captured frames of one input channel, negative and distinct from the host's ramp.
    static float Captured(int channel, std::uint64_t frame)
    {
        // The + 1 keeps frame 0 of channel 0 from being zero, which would look like silence.
        // Channel 1, frame 0 gives -8193 / 32768. The values are exact in float, so tests compare
        // them with ==, and they repeat after 8192 frames.
        return -float(channel * 8192 + std::int64_t(frame % 8192) + 1) / 32768.0f;
    }
    void Capture(const TestAudioDevicePtr& member, int channels, std::uint32_t frames)
    {
        for (int c = 0; c < channels; ++c) {
            std::vector<float> samples(frames);
            for (std::uint32_t i = 0; i < frames; ++i)
                samples[i] = Captured(c, captured + i);
            member->WriteInput(static_cast<std::uint32_t>(c), samples.data(), static_cast<int>(frames));
        }
        // Advanced only after all channels are written, so that every channel of one call starts
        // at the same frame.
        captured += frames;
    }
    // Frames captured so far per channel; the next Capture goes on from here, so the values run on
    // across calls of different sizes.
    std::uint64_t captured = 0;
};

TEST_F(CycleTest, TheHostsRampReachesTheOutputMembersRingsInOrder)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    Host host(Current());
    host.CreateOutput(2);
    ASSERT_TRUE(host.output);
    host.Attach();
    const TestAudioDevicePtr output = OutputMember();
    for (int block = 0; block < 12; ++block) {
        // The member's block runs the whole cycle before it returns: the host is called and its
        // frames are moved on, so the block can be read right afterwards.
        output->RunBlock();
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(Drain(output, static_cast<std::uint32_t>(c)), Ramp(c, std::uint64_t(block) * kBlock, kBlock))
                << "block " << block << " channel " << c;
    }
    // Nothing was captured here, yet each block was produced: a host without an input stream
    // doesn't depend on captured frames.
    EXPECT_EQ(host.produceCalls.load(), 12);
    EXPECT_EQ(host.idleCalls.load(), 0);
}

TEST_F(CycleTest, MeteringStreamsAndTheirTwinsNeverHoldTheHostsAudioBack)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-4"), kNoError);
    Host host(Current());
    host.CreateOutput(2);
    host.CreateInput(2);
    ASSERT_TRUE(host.output && host.input);
    host.Attach();
    // Meters over every channel of both directions: channels 2 and 3 only they map.
    const AudioDeviceStreamPtr outputMeter =
        Stacked()->CreateMeteringStream(false, zunmediatypes::CreateDefaultChannelMap(4));
    const AudioDeviceStreamPtr inputMeter = Stacked()->CreateMeteringStream(true, zunmediatypes::CreateDefaultChannelMap(2));
    ASSERT_TRUE(outputMeter && inputMeter);
    outputMeter->EnableMetering(true);
    for (const AudioDeviceStreamPtr& meter : {outputMeter, inputMeter}) {
        const auto* twin = dynamic_cast<const AudioDeviceChannelMapStream*>(Stacked()->GetTwinStream(meter).get());
        // Fatal, because the next line dereferences the twin.
        ASSERT_NE(twin, nullptr);
        EXPECT_TRUE(twin->IsMeteringOnly()) << "the twin is marked too";
    }
    const TestAudioDevicePtr input = InputMember();
    const TestAudioDevicePtr output = OutputMember();
    // Eight blocks are 2048 frames and channels 2 and 3 are never drained. If the meters counted
    // when the free room is worked out, those two channels could stall the host.
    for (int block = 0; block < 8; ++block) {
        Capture(input, 2, kBlock);
        output->RunBlock();
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(Drain(output, static_cast<std::uint32_t>(c)), Ramp(c, std::uint64_t(block) * kBlock, kBlock))
                << "block " << block << " channel " << c;
    }
    EXPECT_EQ(host.produceCalls.load(), 8);
    EXPECT_FALSE(Current()->IsResampling());
    std::vector<float> peaks(4);
    std::vector<int> channels = {0, 1, 2, 3};
    EXPECT_TRUE(outputMeter->GetMeterLevels(peaks.data(), nullptr, 4, channels.data()));
    EXPECT_GT(peaks[1], 0.0f);
    // The host has only two channels, so nothing was played on channel 2 although the meter maps
    // it.
    EXPECT_EQ(peaks[2], 0.0f);
}

TEST_F(CycleTest, TheInputMembersCapturesReachTheHostsInputStream)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    Host host(Current());
    host.CreateInput(2);
    host.CreateOutput(2);
    ASSERT_TRUE(host.input && host.output);
    host.Attach();
    const TestAudioDevicePtr input = InputMember();
    const TestAudioDevicePtr output = OutputMember();
    for (int block = 0; block < 8; ++block) {
        // The capture has to come first: the output member is the master, and its block is what
        // fetches the captured frames.
        Capture(input, 2, kBlock);
        output->RunBlock();
        // Without draining, the output rings would fill after a few blocks and the host would get
        // idle calls instead of produce calls.
        Drain(output, 0);
        Drain(output, 1);
    }
    for (int c = 0; c < 2; ++c) {
        // The size is fatal to get wrong, since the loop below would otherwise pass on an empty
        // vector.
        ASSERT_EQ(host.received[std::size_t(c)].size(), 8 * kBlock);
        for (std::size_t i = 0; i < host.received[std::size_t(c)].size(); ++i)
            ASSERT_EQ(host.received[std::size_t(c)][i], Captured(c, i)) << "channel " << c << " frame " << i;
    }
    EXPECT_EQ(host.produceCalls.load(), 8);

    // Without captured frames the host is told there is no block to make.
    output->RunBlock();
    // Unlike a host with output only, this one has an input stream, so a block without captured
    // frames counts as idle.
    EXPECT_EQ(host.produceCalls.load(), 8);
    EXPECT_EQ(host.idleCalls.load(), 1);
}

TEST_F(CycleTest, TheSameDeviceFeedsTheInputFromItsOwnInputRings)
{
    ASSERT_EQ(Select(u"DUPLEX", u"DUPLEX", false, 512, 48000.0f), kNoError);
    Host host(Current());
    host.CreateInput(2);
    host.CreateOutput(2);
    host.Attach();
    const TestAudioDevicePtr device = OutputMember();
    // One device serves both directions, so there is no separate input member and the captures
    // below are written to the output member itself.
    ASSERT_FALSE(Stacked()->GetInputMember());
    Capture(device, 2, 512);
    device->RunBlock();
    // Checked before indexing frame 511, the last of the 512-frame block.
    ASSERT_EQ(host.received[1].size(), 512u);
    EXPECT_EQ(host.received[1][511], Captured(1, 511));
    EXPECT_EQ(Drain(device, 1), Ramp(1, 0, 512));
}

TEST_F(CycleTest, TheHostIsCalledOncePerMasterBlockAndNeverByTheSlave)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    Host host(Current());
    host.CreateOutput(2);
    host.Attach();
    const TestAudioDevicePtr input = InputMember();
    const TestAudioDevicePtr output = OutputMember();

    // The slave's blocks drive nothing.
    for (int i = 0; i < 5; ++i)
        input->RunBlock();
    EXPECT_EQ(host.produceCalls.load() + host.idleCalls.load(), 0);

    // Nobody drains the member: its ring (1023 frames) fills, the host makes blocks until the
    // stacked ring holds one, and then only hears of the blocks.
    for (int i = 0; i < 8; ++i)
        output->RunBlock();
    // Three blocks put 768 frames in the member. The fourth adds 255, which fills it to 1023, and
    // leaves 1 in the stacked ring. That is less than a block, so a fifth is made and the stacked
    // ring holds 257. Blocks six to eight find a full block waiting and are idle.
    EXPECT_EQ(host.produceCalls.load(), 5);
    EXPECT_EQ(host.idleCalls.load(), 3);
    EXPECT_EQ(Drain(output, 0), Ramp(0, 0, 1023));
    EXPECT_EQ(Drain(output, 1), Ramp(1, 0, 1023));
    output->RunBlock();
    // 1023 + 257 = 1280 = 5 * 256: all that the host made arrives, nothing lost or repeated at the
    // point where the ring was full.
    EXPECT_EQ(Drain(output, 0), Ramp(0, 1023, 257)) << "the rest, in order";

    // Stopped: the members no longer call the stacked device; Start connects them again.
    const int before = host.produceCalls + host.idleCalls;
    ASSERT_EQ(Stacked()->Stop(), kNoError);
    EXPECT_TRUE(Stacked()->IsInputStopped());
    EXPECT_FALSE(Stacked()->IsRunning(false));
    output->RunBlock();
    EXPECT_EQ(host.produceCalls + host.idleCalls, before);
    ASSERT_EQ(Stacked()->StartOutput(), kNoError);
    output->RunBlock();
    EXPECT_EQ(host.produceCalls + host.idleCalls, before + 1);
}

TEST_F(CycleTest, AnInputMasterDrivesTheCycle)
{
    // The third argument makes the input member the master; without it the output member drives,
    // as in the tests above.
    ASSERT_EQ(Select(u"IN-A", u"OUT-A", true), kNoError);
    ASSERT_TRUE(Stacked()->IsInputMaster());
    Host host(Current());
    host.CreateOutput(2);
    host.Attach();
    // The output member is now the slave, so its block must not reach the host.
    OutputMember()->RunBlock();
    EXPECT_EQ(host.produceCalls.load(), 0);
    InputMember()->RunBlock();
    EXPECT_EQ(host.produceCalls.load(), 1);
    // The input member's block also moved the host's frames into the output member's rings.
    EXPECT_EQ(Drain(OutputMember(), 1), Ramp(1, 0, kBlock));

    // With the output member stopped the input master stops driving as well.
    OutputMember()->Stop();
    InputMember()->RunBlock();
    EXPECT_EQ(host.produceCalls.load(), 1);
}

TEST_F(CycleTest, ABusyOrSuspendedDeviceSkipsTheWholeCycle)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    Host host(Current());
    host.CreateOutput(2);
    host.Attach();
    const MultiAudioDevicePtr stacked = Stacked();
    const TestAudioDevicePtr output = OutputMember();
    {
        // Another thread holds the device mutex: the member's block skips without waiting.
        std::unique_lock<std::recursive_mutex> held(stacked->GetMutex());
        std::thread member([&] { output->RunBlock(); });
        // Joined while the lock is still held: a block that waited for the mutex would hang here.
        member.join();
    }
    EXPECT_EQ(host.produceCalls.load(), 0);
    EXPECT_TRUE(Drain(output, 0).empty());
    double maximum = 0.0;
    stacked->GetLoadStatistics(nullptr, nullptr, &maximum, nullptr);
    EXPECT_GT(maximum, 0.0) << "a skipped cycle still counts in the load statistics";

    stacked->SetProcessingSuspended(true);
    output->RunBlock();
    EXPECT_EQ(host.produceCalls.load(), 0);
    stacked->SetProcessingSuspended(false);
    // Produces normally again, so neither kind of skip leaves the device stuck.
    output->RunBlock();
    EXPECT_EQ(host.produceCalls.load(), 1);
}

// --- loopback ------------------------------------------------------------------------------------

class LoopbackTest : public CycleTest {
protected:
    // The default stereo output port on device channels 2 and 3 of OUT-4.
    void MapStereoToChannel2()
    {
        zunmediatypes::ChannelMap output = zunmediatypes::CreateDefaultChannelMap(4);
        // Moves the left and right labels to channels 2 and 3, which makes the default stereo port
        // start at channel 2. The loopback channel follows that port.
        output.SetChannelLayout(2, {zunmediatypes::kChannelLabelLeft});
        output.SetChannelLayout(3, {zunmediatypes::kChannelLabelRight});
        SetDeviceChannelMaps(zunmediatypes::ChannelMap(), output);
        const DevicePortPtr port = GetPort(GetDefaultStereoOutputPortID(), false);
        // A fatal failure in this helper ends only the helper; the calling test runs on.
        ASSERT_TRUE(port);
        ASSERT_EQ(port->GetChannelMap()[0], 2);
    }
    void Cycle(Host& host, std::uint32_t capturedFrames)
    {
        Capture(InputMember(), 2, capturedFrames);
        OutputMember()->RunBlock();
        // All four channels are drained, as the loopback hosts play on four and a full ring on one
        // of them would hold up the next block.
        for (std::uint32_t c = 0; c < 4; ++c)
            Drain(OutputMember(), c);
        (void)host;
    }
};

TEST_F(LoopbackTest, InputChannel0HearsOutputChannel2OneCycleLaterPaddedWithZeros)
{
    // Both entries are set before Select, so they already hold when the stacked device is set up.
    // The next test leaves this one out and gets no loopback.
    SetDebugEntry(kDebugRealtimeBlockingAccess, true);
    SetDebugEntry("zunaudiodevice.EnableLoopback", true);
    ASSERT_EQ(Select(u"IN-A", u"OUT-4"), kNoError);
    MapStereoToChannel2();
    Host host(Current());
    host.CreateOutput(4);
    host.CreateInput(2);
    host.Attach();
    ASSERT_EQ(Stacked()->GetLoopbackChannel(), 2u);
    ASSERT_TRUE(Stacked()->GetLoopbackStream());

    Cycle(host, kBlock);     // nothing played yet: zeros
    Cycle(host, kBlock);     // the first cycle's channel 2
    Cycle(host, 384);        // 256 played frames and 128 zeros; the host takes one block
    Cycle(host, 128);        // the rest of those zeros, then 128 frames of the third cycle
    const std::vector<float>& looped = host.received[0];
    // The cycles capture 256 + 256 + 384 + 128 = 1024 frames, which is four blocks for the host,
    // although the last two captures aren't block-sized.
    ASSERT_EQ(looped.size(), 4 * kBlock);
    // Starts with the first cycle's 256 zeros; the looped parts are appended after it.
    std::vector<float> expected(kBlock, 0.0f);
    const auto append = [&](const std::vector<float>& part) { expected.insert(expected.end(), part.begin(), part.end()); };
    append(Ramp(2, 0, kBlock));
    append(Ramp(2, kBlock, kBlock));
    append(std::vector<float>(128, 0.0f));
    append(Ramp(2, 2 * kBlock, 128));
    EXPECT_EQ(looped, expected);
    // Channel 1 still comes from the input member.
    ASSERT_EQ(host.received[1].size(), 4 * kBlock);
    // Frame 1023, the last one captured, so the input member's channel stayed in step through the
    // uneven captures.
    EXPECT_EQ(host.received[1][4 * kBlock - 1], Captured(1, 4 * kBlock - 1));
}

TEST_F(LoopbackTest, WithoutRealtimeAccessAtConstructionTheFlagDoesNothing)
{
    SetDebugEntry("zunaudiodevice.EnableLoopback", true);
    ASSERT_EQ(Select(u"IN-A", u"OUT-4"), kNoError);
    MapStereoToChannel2();
    Host host(Current());
    host.CreateOutput(4);
    host.CreateInput(2);
    host.Attach();
    ASSERT_TRUE(Stacked()->GetLoopbackStream()) << "set up, but not used";
    Cycle(host, kBlock);
    Cycle(host, kBlock);
    ASSERT_EQ(host.received[0].size(), 2 * kBlock);
    // The second cycle's first frame: loopback would have put the first frame of channel 2's ramp
    // here.
    EXPECT_EQ(host.received[0][kBlock], Captured(0, kBlock));
}

TEST_F(LoopbackTest, TheSilencePaddingNeverExceedsTheLoopRing)
{
    SetDebugEntry(kDebugRealtimeBlockingAccess, true);
    SetDebugEntry("zunaudiodevice.EnableLoopback", true);
    ASSERT_EQ(Select(u"IN-A", u"OUT-4"), kNoError);
    MapStereoToChannel2();
    // Large input rings, output rings of 1024 frames: the member delivers more than the loop ring holds.
    Stacked()->SetLatency(true, 4096);
    Host host(Current());
    host.CreateOutput(4);
    host.CreateInput(2);
    host.Attach();
    const AudioDevicePhysicalStreamPtr loop = Stacked()->GetLoopbackStream();
    ASSERT_TRUE(loop);
    // A ring of size 1024 holds at most 1023 frames, the limit that the padding must respect.
    ASSERT_EQ(loop->GetSize(), 1024);
    // The first cycle, so the loop ring has nothing played and all of channel 0 is padding: 3000
    // frames are wanted, 1023 fit.
    Cycle(host, 3000);
    // One block went to the host; the rest of each channel waits in the stacked input rings.
    std::vector<float> scratch(8192);
    // 1023 - 256 = 767 frames are left on channel 0, against 3000 - 256 = 2744 on channel 1, which
    // the loop ring doesn't limit.
    EXPECT_EQ(host.input->ReadChannel(scratch.data(), 0, 8192, false), 1023u - kBlock);
    EXPECT_EQ(host.input->ReadChannel(scratch.data(), 1, 8192, false), 3000u - kBlock);
    // Captured samples are never zero, so 256 zeros show that the host's block was silence and not
    // the input member's audio.
    EXPECT_EQ(std::count(host.received[0].begin(), host.received[0].end(), 0.0f), std::ptrdiff_t(kBlock));
}

// --- host streams and their twins -------------------------------------------------------------------

TEST_F(CycleTest, ReleasingAStreamReleasesOnlyItsOwnTwin)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const MultiAudioDevicePtr stacked = Stacked();
    const TestAudioDevicePtr output = OutputMember();
    const auto map = zunmediatypes::CreateDefaultChannelMap(2);
    // Both streams use the same map, so a twin can only be told apart by its stream, not by its
    // channels.
    const AudioDeviceStreamPtr first = stacked->CreateStream(false, map, 0.0f);
    const AudioDeviceStreamPtr second = stacked->CreateStream(false, map, 0.0f);
    ASSERT_TRUE(first && second);
    const AudioDeviceStreamPtr secondTwin = stacked->GetTwinStream(second);
    ASSERT_TRUE(secondTwin);
    EXPECT_NE(stacked->GetTwinStream(first), secondTwin);
    // The twins are ordinary streams of the output member and count there.
    EXPECT_EQ(output->GetNumberOfStreams(), 2u);

    stacked->ReleaseStream(first);
    EXPECT_EQ(stacked->GetNumberOfStreams(), 1u);
    EXPECT_EQ(output->GetNumberOfStreams(), 1u);
    EXPECT_EQ(stacked->GetTwinStream(second), secondTwin);
    EXPECT_EQ(secondTwin->GetNumberOfChannels(), 2u);

    // The remaining pair still carries audio.
    const float samples[4] = {0.125f, 0.25f, 0.375f, 0.5f};
    const float* channels[2] = {samples, samples};
    // No host callback is set; frames written directly to the stream are carried over by the next
    // block, even just four of them.
    second->Write(channels, 2, 4);
    output->RunBlock();
    EXPECT_EQ(Drain(output, 1), (std::vector<float>{0.125f, 0.25f, 0.375f, 0.5f}));

    stacked->ReleaseStream(second);
    EXPECT_EQ(output->GetNumberOfStreams(), 0u);
    EXPECT_EQ(stacked->GetNumberOfTwinStreams(), 0u);
}

TEST_F(CycleTest, AStreamWhoseTwinCannotBeMadeIsNotKept)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const MultiAudioDevicePtr stacked = Stacked();
    // Leaves the output member without channels, so no twin can be made on it. The stacked device
    // must then also drop its own stream, or it would keep one that leads nowhere.
    OutputMember()->SetNumberOfChannels(0, 0);
    EXPECT_FALSE(stacked->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2), 0.0f));
    EXPECT_EQ(stacked->GetNumberOfStreams(), 0u);
    EXPECT_EQ(stacked->GetNumberOfTwinStreams(), 0u);
    // Input streams still work.
    EXPECT_TRUE(stacked->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(2), 0.0f));
    EXPECT_EQ(InputMember()->GetNumberOfStreams(), 1u);
}

TEST_F(CycleTest, ResetStreamWithoutOutputMemberKeepsTheSuspensionItFound)
{
    ASSERT_EQ(Select(u"IN-A", u"HIDDEN"), kNoError);
    const MultiAudioDevicePtr stacked = Stacked();
    ASSERT_FALSE(stacked->GetOutputMember());
    const AudioDeviceStreamPtr input = stacked->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
    ASSERT_TRUE(input);
    // Both states are tried because a reset that simply cleared the suspension afterwards would
    // pass with false alone.
    for (bool suspended : {true, false}) {
        stacked->SetProcessingSuspended(suspended);
        stacked->ResetStream(input);
        EXPECT_EQ(stacked->IsProcessingSuspended(), suspended);
        stacked->ResetOutputStreams();
        EXPECT_EQ(stacked->IsProcessingSuspended(), suspended);
    }
}

TEST_F(CycleTest, ResetStreamEmptiesTheStreamAndItsTwinAndRestoresTheOutputMember)
{
    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError);
    const MultiAudioDevicePtr stacked = Stacked();
    const TestAudioDevicePtr output = OutputMember();
    const AudioDeviceStreamPtr stream = stacked->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
    const AudioDeviceStreamPtr twin = stacked->GetTwinStream(stream);
    std::vector<float> samples(300, 0.5f);
    const float* channels[2] = {samples.data(), samples.data()};
    stream->Write(channels, 2, 300);
    output->RunBlock(); // 300 frames move to the twin's rings
    // The first 300 frames now wait in the twin and these in the stream, so the reset has
    // something to empty on both sides.
    stream->Write(channels, 2, 300);
    ASSERT_EQ(twin->GetReadableFrames(), 300u);
    ASSERT_EQ(stream->GetReadableFrames(), 300u);

    // The reset must put back the output member's own state, whichever it was. The first pass
    // empties the rings; the second only checks the flag.
    for (bool outputSuspended : {true, false}) {
        output->SetProcessingSuspended(outputSuspended);
        stacked->ResetStream(stream);
        EXPECT_EQ(output->IsProcessingSuspended(), outputSuspended);
        EXPECT_FALSE(stacked->IsProcessingSuspended());
    }
    EXPECT_EQ(stream->GetReadableFrames(), 0u);
    EXPECT_EQ(twin->GetReadableFrames(), 0u);
}

} // namespace
