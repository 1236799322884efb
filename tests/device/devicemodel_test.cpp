// Stream registration, identity defaults, block sizes, load statistics, messages, flags, test tone.
#include "support/testaudiodevice.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodevicestream.h>

#include "library/debugflags.h"

#include <zuncore/debug/debugdatabase.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace zunaudiodevice;
using zadtest::MakeOpenTestDevice;
using zadtest::TestAudioDevice;
using zadtest::TestAudioDevicePtr;

namespace {

// The list order becomes the map order, so MapOf({1, 0}) puts device channel 1 at position 0. The
// stream tests rely on this when they compare rings by position.
zunmediatypes::ChannelMap MapOf(std::initializer_list<int> channels)
{
    zunmediatypes::ChannelMap map;
    for (int c : channels)
        map.AddChannel(c, {});
    return map;
}

// The cast gives null for an empty pointer or another stream type, and callers dereference the
// result unchecked. Pass only a stream that CreateStream really returned.
AudioDeviceChannelMapStream* AsMapStream(const AudioDeviceStreamPtr& s)
{
    return dynamic_cast<AudioDeviceChannelMapStream*>(s.get());
}

// Two output streams use the same two channels in opposite order. A ring belongs to a device
// channel, not to a position in a map, so position 0 of one stream must be the same object as
// position 1 of the other.
TEST(DeviceStreams, StreamsWithOneMapShareRingsAndReleaseKeepsThemForTheOther)
{
    TestAudioDevicePtr device = MakeOpenTestDevice({});
    AudioDeviceStreamPtr a = device->CreateStream(false, MapOf({0, 1}), 0.0f);
    AudioDeviceStreamPtr b = device->CreateStream(false, MapOf({1, 0}), 0.0f);
    // This has to be an assertion that stops the test, because the casts below would otherwise
    // dereference an empty stream.
    ASSERT_TRUE(a && b);
    const auto ringsA = AsMapStream(a)->GetPhysicalStreams();
    const auto ringsB = AsMapStream(b)->GetPhysicalStreams();
    EXPECT_EQ(ringsA[0], ringsB[1]);
    EXPECT_EQ(ringsA[1], ringsB[0]);
    // The device's own table is indexed by device channel, and false selects the output side.
    EXPECT_EQ(device->Rings(false)[0], ringsA[0]);

    // A ring stays in the table as long as one registered stream uses it. Releasing the first
    // stream must therefore leave channel 0 in place, and only the release of the second one
    // empties both slots.
    device->ReleaseStream(a);
    EXPECT_EQ(device->GetNumberOfStreams(), 1u);
    EXPECT_EQ(device->Rings(false)[0], ringsB[1]) << "still used by the second stream";
    EXPECT_EQ(a->GetWritableFrames(), 0u) << "a released stream is inert";
    EXPECT_EQ(a->GetReadableFrames(), 0u);

    device->ReleaseStream(b);
    EXPECT_FALSE(device->Rings(false)[0]);
    EXPECT_FALSE(device->Rings(false)[1]);
    device->ReleaseStream(b); // unknown now: nothing happens
    EXPECT_EQ(device->GetNumberOfStreams(), 0u);
}

TEST(DeviceStreams, RingSizesFollowLatencyBlockAndInputRate)
{
    // With 512-frame blocks the floor is 3 * 512 = 1536, so a latency of up to 512 frames changes
    // nothing. GetRequestedBufferSize reports the computed need, while the ring's own size is that
    // need rounded up to a power of two.
    TestAudioDevice::Config config;
    config.blockSize = 512;
    TestAudioDevicePtr device = MakeOpenTestDevice(config);
    // max(latency + 2 blocks, 3 blocks) = 1536 -> 2048
    AudioDeviceStreamPtr plain = device->CreateStream(true, MapOf({0}), 0.0f);
    EXPECT_EQ(plain->GetRequestedBufferSize(), 1536u);
    EXPECT_EQ(AsMapStream(plain)->GetPhysicalStreams()[0]->GetSize(), 2048);
    // An input above the device rate: 96000 / 48000 * 1536 + 0.5 -> 3072 + 64
    AudioDeviceStreamPtr fast = device->CreateStream(true, MapOf({1}), 96000.0f);
    // The doubled need of 3072 plus 64 extra frames gives 3136, which no longer fits 2048 and so
    // takes a ring of 4096.
    EXPECT_EQ(fast->GetRequestedBufferSize(), 3136u);
    EXPECT_EQ(AsMapStream(fast)->GetPhysicalStreams()[0]->GetSize(), 4096);
    // Outputs are not enlarged.
    AudioDeviceStreamPtr out = device->CreateStream(false, MapOf({0}), 96000.0f);
    EXPECT_EQ(out->GetRequestedBufferSize(), 1536u);
    // A latency larger than a block counts.
    device->SetLatency(false, 4000);
    // 4000 + 2 * 512 = 5024 now exceeds the floor of 1536. The latency is read when a stream is
    // created, so it has to be set before this call.
    EXPECT_EQ(device->CreateStream(false, MapOf({1}), 0.0f)->GetRequestedBufferSize(), 5024u);
}

TEST(DeviceStreams, InputStreamOnAZeroRateDeviceKeepsItsRing)
{
    // The "No Input" device runs at 0 Hz: no ratio is taken from it.
    TestAudioDevice::Config config;
    // Dividing the stream's 48000 by a device rate of 0 would give an infinite ratio and no usable
    // size. The expected 1536 is the plain three blocks of 512.
    config.sampleRate = 0.0f;
    TestAudioDevicePtr device = MakeOpenTestDevice(config);
    AudioDeviceStreamPtr in = device->CreateStream(true, MapOf({0}), 48000.0f);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->GetRequestedBufferSize(), 1536u);
}

TEST(DeviceStreams, MapsOutsideTheDeviceGiveNoStream)
{
    TestAudioDevice::Config config;
    config.inputs = 0;
    TestAudioDevicePtr device = MakeOpenTestDevice(config);
    EXPECT_FALSE(device->CreateStream(true, MapOf({0}), 0.0f)) << "no inputs";
    // Channel indices start at 0, so with two outputs 1 is the last valid one. A single bad
    // channel refuses the whole map, even though channel 0 is fine.
    EXPECT_FALSE(device->CreateStream(false, MapOf({0, 2}), 0.0f)) << "channel 2 of 2";
    EXPECT_FALSE(device->CreateStream(false, MapOf({-1}), 0.0f));
    // NaN makes every ordered comparison false, so a test for negative rates alone would let it
    // through. A rate of 0, used elsewhere in these tests, is accepted.
    EXPECT_FALSE(device->CreateStream(false, MapOf({0}), std::nanf(""))) << "no rate";
    EXPECT_FALSE(device->CreateStream(false, MapOf({0}), -48000.0f));
    EXPECT_EQ(device->GetNumberOfStreams(), 0u);
    // A refused map leaves no user behind on the ring it shares.
    AudioDeviceStreamPtr good = device->CreateStream(false, MapOf({0}), 0.0f);
    // Channel 0 is valid and already in use when channel 5 causes the refusal. If the failed call
    // still counted as a user of ring 0, releasing the good stream would leave the slot filled and
    // the last check would fail.
    EXPECT_FALSE(device->CreateStream(false, MapOf({0, 5}), 0.0f));
    device->ReleaseStream(good);
    EXPECT_FALSE(device->Rings(false)[0]);

    TestAudioDevicePtr closed(new TestAudioDevice({}));
    EXPECT_FALSE(closed->CreateStream(false, MapOf({0}), 0.0f)) << "not opened: no rings";
}

TEST(DeviceStreams, ResamplingStreamsAreReported)
{
    TestAudioDevicePtr device = MakeOpenTestDevice({});
    AudioDeviceStreamPtr same = device->CreateStream(false, MapOf({0}), 48000.0f);
    EXPECT_FALSE(device->IsResampling());
    AudioDeviceStreamPtr other = device->CreateStream(false, MapOf({1}), 44100.0f);
    EXPECT_TRUE(device->IsResampling());
    // The resampler hangs on the channel's ring, not on the mapping stream above it.
    EXPECT_TRUE(AsMapStream(other)->GetPhysicalStreams()[0]->GetResampler());
    device->ReleaseStream(other);
    // The answer follows the streams registered now: the 48000 stream is still there, but it needs
    // no conversion.
    EXPECT_FALSE(device->IsResampling());
}

TEST(DeviceModel, DefaultsOfTheBase)
{
    TestAudioDevicePtr device = MakeOpenTestDevice({});
    EXPECT_EQ(device->GetDeviceClassID(true), zadtest::kTestDeviceClassID);
    EXPECT_EQ(device->GetMasterDeviceUID(), u"TEST-DEVICE");
    EXPECT_FALSE(device->IsInputMaster());
    EXPECT_TRUE(device->SampleRatesMatch());
    EXPECT_EQ(device->GetClockSource(false), 0u);
    EXPECT_EQ(device->GetClockSourceName(0, false), u"Internal");
    EXPECT_EQ(device->SetClockSource(1, false), ErrorCode(17));
    EXPECT_EQ(device->GetBitsPerSample(false, 0), 24u);
    EXPECT_EQ(device->GetAvailableSampleRates().size(), 24u);
    EXPECT_FALSE(device->IsRunning(false));
    device->Start();
    // Running is asked for the input side here and for the output side before and after; one Start
    // and one Stop cover both.
    EXPECT_TRUE(device->IsRunning(true));
    device->Stop();
    EXPECT_FALSE(device->IsRunning(false));
    EXPECT_TRUE(device->IsAlive());
    device->MarkDead();
    EXPECT_FALSE(device->IsAlive());

    TestAudioDevice::Config inputOnly;
    inputOnly.outputs = 0;
    // Without outputs the input side becomes the master; with both sides present, as above, it
    // does not.
    EXPECT_TRUE(MakeOpenTestDevice(inputOnly)->IsInputMaster());
}

TEST(DeviceModel, ChannelNamesAreNumbered)
{
    TestAudioDevice::Config config;
    config.name = u"Speakers";
    config.inputs = 1;
    TestAudioDevicePtr device = MakeOpenTestDevice(config);
    std::vector<zuncore::UTF16String> names;
    device->GetChannelNames(false, names);
    EXPECT_EQ(names, (std::vector<zuncore::UTF16String>{u"Speakers 1", u"Speakers 2"}));
    // The same vector is passed again while it still holds two names. The result must be one name,
    // so the call replaces the contents and does not append. Names count from 1, although channel
    // indices count from 0.
    device->GetChannelNames(true, names);
    EXPECT_EQ(names, (std::vector<zuncore::UTF16String>{u"Speakers 1"}));
}

TEST(DeviceModel, BlockSizeListsAndLimits)
{
    TestAudioDevicePtr device = MakeOpenTestDevice({});
    // The list doubles from the lower limit until the upper one is reached, both included.
    device->SetAvailableIOBlockSizes(64, 2048);
    EXPECT_EQ(device->GetAvailableIOBlockSizes(), (std::vector<std::uint32_t>{64, 128, 256, 512, 1024, 2048}));
    std::uint32_t lo = 0, hi = 0;
    device->GetIOBlockSizeLimits(&lo, &hi);
    EXPECT_EQ(lo, 64u);
    EXPECT_EQ(hi, 2048u);
    // An upper limit below the lower one collapses the range to the lower value, so the list is
    // never empty and both limits read 100.
    device->SetAvailableIOBlockSizes(100, 50);
    EXPECT_EQ(device->GetAvailableIOBlockSizes(), std::vector<std::uint32_t>{100});
    EXPECT_EQ(device->GetMinimalIOBlockSize(), 100u);
    EXPECT_EQ(device->GetMaximalIOBlockSize(), 100u);
}

TEST(DeviceModel, BlockSizeForSampleRate)
{
    // The expected sizes are block * rate / deviceRate, moved to the next multiple of 4 strictly
    // above and capped at the device's block. So 512 at half the rate is 256 and becomes 260,
    // 470.4 becomes 472, and 11.6 becomes 12. At double the rate 1024 is capped to 512, and a rate
    // of 0 still gives 4.
    struct Case {
        float deviceRate;
        std::uint32_t block;
        float rate;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {96000.0f, 512, 48000.0f, 260}, {48000.0f, 512, 48000.0f, 512}, {48000.0f, 512, 96000.0f, 512},
        {48000.0f, 512, 44100.0f, 472}, {44100.0f, 64, 8000.0f, 12},   {48000.0f, 512, 0.0f, 4},
    };
    for (const Case& c : cases) {
        TestAudioDevice::Config config;
        config.sampleRate = c.deviceRate;
        config.blockSize = c.block;
        TestAudioDevicePtr device = MakeOpenTestDevice(config);
        EXPECT_EQ(device->GetIOBlockSizeForSampleRate(c.rate), c.expected) << c.deviceRate << " -> " << c.rate;
    }
}

TEST(DeviceModel, LoadStatisticsAreTheBlockShare)
{
    TestAudioDevicePtr device = MakeOpenTestDevice({}); // 512 frames at 48 kHz: 10.667 ms
    // The end stamp comes first and the start stamp second, both in nanoseconds. The difference of
    // 5.333 ms is half of the 10.667 ms block, hence a load of 0.5.
    device->UpdateLoadStatistics(1'000'000 + 5'333'333, 1'000'000);
    EXPECT_NEAR(device->GetLatestLoad(), 0.5, 1e-3);
    device->UpdateLoadStatistics(0, 5); // no stamp: ignored
    double avg = 0, mn = 0, mx = 0, sd = 0;
    device->GetLoadStatistics(&avg, &mn, &mx, &sd);
    EXPECT_NEAR(avg, 0.5, 1e-3);
    EXPECT_NEAR(mx, 0.5, 1e-3);
    // Each output is optional; this call passes if it merely returns.
    device->GetLoadStatistics(nullptr, nullptr, nullptr, nullptr);
}

TEST(DeviceMessages, BracketsAndDirectSends)
{
    TestAudioDevicePtr device = MakeOpenTestDevice({});
    struct Sent {
        AudioDevice::MessageWhat what;
        AudioDevice::MessageType type;
        int data;
    };
    std::vector<Sent> sent;
    // The callback writes into locals of this test by reference, so it must not be called once
    // they are gone. Detaching it further down also proves that an empty callback silences the
    // device.
    const AudioDevice::MessageCallback callback = [&](AudioDevicePtr from, AudioDevice::MessageWhat what,
                                                      AudioDevice::MessageType type, int data) {
        EXPECT_EQ(from.get(), device.get());
        sent.push_back({what, type, data});
    };
    device->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 1);
    EXPECT_TRUE(sent.empty()) << "no callback yet";
    device->SetMessageCallback(callback);
    device->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 1);
    { ScDeviceSignalBeginEnd bracket(device, callback, AudioDevice::kSampleRateChanged); }
    {
        // The inner scope matters: Begin is sent on construction and End on destruction, so End
        // exists only after the closing brace. Each SignalSuccess sends its own Change at once and
        // turns the data of End from 0 to 1.
        ScDeviceSignalBeginEnd bracket(device, callback, AudioDevice::kIOBlockSizeChanged);
        bracket.SignalSuccess(256);
        bracket.SignalSuccess(128);
    }
    // One direct request, then Begin and End of the bracket without success, then Begin, two
    // Changes and End: 1 + 2 + 4 = 7. The indices below depend on this order.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0].type, AudioDevice::kReportDropouts);
    EXPECT_EQ(sent[1].what, AudioDevice::kDeviceMessageBegin);
    EXPECT_EQ(sent[1].data, 0);
    EXPECT_EQ(sent[2].what, AudioDevice::kDeviceMessageEnd);
    EXPECT_EQ(sent[2].data, 0) << "no success";
    EXPECT_EQ(sent[4].what, AudioDevice::kDeviceMessageChange);
    EXPECT_EQ(sent[4].data, 256);
    EXPECT_EQ(sent[5].data, 128);
    EXPECT_EQ(sent[6].what, AudioDevice::kDeviceMessageEnd);
    EXPECT_EQ(sent[6].data, 1);
    device->SetMessageCallback({});
    device->SendDeviceMessage(AudioDevice::kDeviceMessageRequest, AudioDevice::kRequestRestart, 0);
    EXPECT_EQ(sent.size(), 7u);
}

// The debug database is one instance for the whole process, so an entry left behind would change
// later tests. TearDown also runs after a failed assertion, which a cleanup at the end of a test
// body would not.
class DebugFlags : public ::testing::Test {
protected:
    void TearDown() override
    {
        auto& db = zuncore::debug::DebugDatabase::Instance();
        db.EraseEntry("zunaudiodevice.EnableLoopback");
        db.EraseEntry(kDebugRealtimeBlockingAccess);
        db.EraseEntry("zunaudiodevice.EnableTestTone");
    }
};

TEST_F(DebugFlags, TrueOnlyForTheExactText)
{
    auto& db = zuncore::debug::DebugDatabase::Instance();
    struct Case {
        const char* text;
        bool expected;
    };
    for (const Case& c : {Case{"true", true}, Case{"True", false}, Case{"TRUE", false}, Case{"1", false},
                          Case{"true ", false}, Case{"", false}, Case{"false", false}}) {
        db.SetEntry("zunaudiodevice.EnableLoopback", c.text);
        EXPECT_EQ(ReadDebugFlag(DebugFlagEnableLoopback()), c.expected) << '"' << c.text << '"';
        // The default passed here is true, yet texts such as "1" or the empty one must give false.
        // A default therefore applies only where the entry is missing, not where its text is
        // unrecognised.
        EXPECT_EQ(GetDebugDatabaseBool(db, "zunaudiodevice.EnableLoopback", true), c.expected);
    }
    db.EraseEntry("zunaudiodevice.EnableLoopback");
    EXPECT_FALSE(ReadDebugFlag(DebugFlagEnableLoopback())) << "missing entry reads as its default";
    // This flag has no entry either, but its default is true, so the pair shows that the default
    // comes from the flag and is not a fixed false.
    EXPECT_TRUE(ReadDebugFlag(DebugFlagAlwaysRunning()));
}

TEST_F(DebugFlags, CachedValueFollowsTheChangeCount)
{
    auto& db = zuncore::debug::DebugDatabase::Instance();
    // A flag object of the test's own starts with its own cache, independent of reads made through
    // the shared flag.
    DebugDatabaseFlag flag("zunaudiodevice.EnableLoopback", false);
    EXPECT_FALSE(ReadDebugFlag(flag));
    // A read stores the database's change count beside the value. While the two counts agree the
    // cached value is current; SetEntry moves the database's count, and the next read fetches the
    // text again and catches up.
    const auto generation = flag.generation.load();
    EXPECT_EQ(generation, db.GetChangeCount());
    db.SetEntry("zunaudiodevice.EnableLoopback", "true");
    EXPECT_NE(db.GetChangeCount(), generation);
    EXPECT_TRUE(ReadDebugFlag(flag));
    EXPECT_EQ(flag.generation.load(), db.GetChangeCount());
}

TEST_F(DebugFlags, TestToneOnTheFirstChannelOnly)
{
    auto& db = zuncore::debug::DebugDatabase::Instance();
    // The entry must be set before the device is made, because making a device is what picks up
    // the switch.
    db.SetEntry("zunaudiodevice.EnableTestTone", "true");
    TestAudioDevicePtr device = MakeOpenTestDevice({});
    std::vector<float> interleaved(16, 0.0f);
    // The arguments are channel, first sample, stride and frames: 8 frames at stride 2 span the 16
    // floats.
    device->AddTestTone(1, interleaved.data(), 2, 8);
    EXPECT_EQ(interleaved, std::vector<float>(16, 0.0f)) << "channel 1 gets nothing";
    device->AddTestTone(0, interleaved.data(), 2, 8);
    for (int i = 1; i < 16; i += 2)
        EXPECT_EQ(interleaved[i], 0.0f) << "stride 2 leaves the other channel";
    bool any = false;
    // Index 0 is left out, so a tone that starts at zero does not matter; one non-zero sample
    // among the other seven is enough.
    for (int i = 2; i < 16; i += 2)
        any |= std::fabs(interleaved[i]) > 0.0f;
    EXPECT_TRUE(any);
    for (int i = 0; i < 16; i += 2)
        EXPECT_LE(std::fabs(interleaved[i]), 0.2f);

    // Switched off after construction without real-time access: still on until a device is made.
    db.SetEntry("zunaudiodevice.EnableTestTone", "false");
    std::vector<float> block(4, 0.0f);
    device->AddTestTone(0, block.data(), 1, 4);
    EXPECT_NE(block, std::vector<float>(4, 0.0f));
    // The new device is never used itself. Making it rereads the switch, and the older device then
    // falls silent too, so the state is shared between devices and not kept in each.
    TestAudioDevicePtr another = MakeOpenTestDevice({});
    std::vector<float> quiet(4, 0.0f);
    device->AddTestTone(0, quiet.data(), 1, 4);
    EXPECT_EQ(quiet, std::vector<float>(4, 0.0f));
}

} // namespace
