// The buffer switch against the test driver's buffers: every sample type out and in as the host
// writes and reads through its streams, and the rules of one block (dropouts, the early output
// notification, suspension, a device mutex held elsewhere, records the driver did not describe).
#include "asio/asiofixture.h"
#include "asio/asiosampleconversion.h"

#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/debug/trace.h>
#include <zuncore/threads/threadid.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace zunaudiodevice;
using namespace zunaudiodevice::asio;
using namespace zadtest::asio;

namespace {

// The tests call MakeDevice without a block size, and their buffer lengths and stream counts hold
// because such a device then runs at this size. EveryOutputType also needs it to be a multiple of
// four.
constexpr std::uint32_t kFrames = 256; // the driver's preferred size

std::vector<unsigned char> Bytes(std::initializer_list<int> values)
{
    std::vector<unsigned char> out;
    for (int v : values)
        out.push_back(static_cast<unsigned char>(v));
    return out;
}

// Copies the values in the machine's own byte order, so the tables for the LE types match on a
// little-endian host.
template <class T>
std::vector<unsigned char> BytesOf(std::initializer_list<T> values)
{
    std::vector<unsigned char> out;
    for (T v : values) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof v);
        out.insert(out.end(), b, b + sizeof v);
    }
    return out;
}

class AsioSwitch : public AsioFixture {
protected:
    // One output (or input) channel of type, opened; a host stream on it.
    AsioAudioDevicePtr OpenOne(bool input, ASIOSampleType type)
    {
        // The table tests come here once per case, so the configuration starts afresh. Manual
        // switching has to be set again after the reset, as in SetUp.
        control->reset();
        ConfigureDriverNow([&](ZadAsioConfig& c) {
            c.realtime = 0;
            // With a single channel on one side, record 0 is the channel under test in either
            // direction.
            c.inputs = input ? 1 : 0;
            c.outputs = input ? 0 : 1;
            (input ? c.inputChannels : c.outputChannels)[0].type = type;
        });
        AsioAudioDevicePtr device = MakeDevice(kAIndex);
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(device->Open(), kNoError);
        EXPECT_EQ(device->Start(), kNoError);
        return device;
    }
    // Repeats the pattern, which must not be empty, over the requested frames and hands the same
    // plane to every channel of the stream. Frames may be less than a block, or 0, to starve the
    // next switch.
    static void WriteBlock(const AudioDeviceStreamPtr& stream, const std::vector<float>& pattern, std::uint32_t frames)
    {
        std::vector<float> block(frames);
        for (std::uint32_t k = 0; k < frames; ++k)
            block[k] = pattern[k % pattern.size()];
        std::vector<const float*> planes(stream->GetNumberOfChannels(), block.data());
        stream->Write(planes.data(), static_cast<int>(planes.size()), frames);
    }
};

// What the host writes (1.0, 0.5, -0.5, -1.0 again and again) as the driver's buffer holds it. The
// host's streams clip at 0.99999988 (24-bit levels), so 1.0 arrives as that.
TEST_F(AsioSwitch, EveryOutputTypeAsTheDriverReceivesIt)
{
    struct Case {
        ASIOSampleType type;
        std::vector<unsigned char> first; // the first four samples; empty: all zero
        // False for types the switch doesn't write at all, neither samples nor silence, so the
        // half keeps its 0xAB fill.
        bool touched = true;
    };
    // This is 1 - 2^-23, exactly representable as a float (0x3F7FFFFE), so the comparisons can be
    // exact.
    const double nearOne = 0.99999988079071044921875;
    // Int16 and Int24 scale by 32767 and 8388607 and cut toward zero: 0.5 * 32767 = 16383.5 gives
    // 0x3FFF, stored FF 3F, and -0.5 gives -16383, stored 01 C0. Int32 scales by 2^31, so nearOne
    // becomes 2147483648 - 256 = 2147483392 and -1.0 the minimum.
    const std::vector<Case> cases = {
        {kAsioInt16LE, Bytes({0xFE, 0x7F, 0xFF, 0x3F, 0x01, 0xC0, 0x01, 0x80})},
        {kAsioInt24LE, Bytes({0xFE, 0xFF, 0x7F, 0xFF, 0xFF, 0x3F, 0x01, 0x00, 0xC0, 0x01, 0x00, 0x80})},
        {kAsioInt32LE, BytesOf<std::int32_t>({2147483392, 1073741824, -1073741824, std::numeric_limits<std::int32_t>::min()})},
        {kAsioFloat32LE, BytesOf<std::uint32_t>({0x3F7FFFFEu, 0x3F000000u, 0xBF000000u, 0xBF800000u})},
        {kAsioFloat64LE, BytesOf<double>({nearOne, 0.5, -0.5, -1.0})},
        {kAsioInt16BE, {}},      {kAsioInt24BE, {}},      {kAsioInt32BE, {}},   {kAsioFloat32BE, {}},
        {kAsioFloat64BE, {}},    {kAsioInt32BE16, {}},    {kAsioInt32BE18, {}}, {kAsioInt32BE20, {}},
        {kAsioInt32BE24, {}},    {kAsioInt32LE16, {}},    {kAsioInt32LE18, {}}, {kAsioInt32LE20, {}},
        {kAsioInt32LE24, {}},    {6, {}, false},          {21, {}, false},      {-1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const AsioAudioDevicePtr device = OpenOne(false, c.type);
        const AudioDeviceStreamPtr stream = device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(1), 0.0f);
        ASSERT_TRUE(stream);
        WriteBlock(stream, {1.0f, 0.5f, -0.5f, -1.0f}, kFrames);
        ASSERT_EQ(control->doSwitch(0, 0), ASE_OK);
        const std::size_t width = AsioSampleBytes(c.type) ? AsioSampleBytes(c.type) : 4; // the driver's room
        const unsigned char* half = Half(device, 0, 0);
        std::vector<unsigned char> bytes(half, half + width * kFrames);
        std::vector<unsigned char> expected;
        if (!c.touched) {
            expected.assign(width * kFrames, 0xAB);
        } else if (c.first.empty()) {
            expected.assign(width * kFrames, 0x00);
        } else {
            // 256 frames take 64 copies of the four samples, for Int24 64 * 12 = 768 bytes.
            for (std::uint32_t k = 0; k < kFrames; k += 4)
                expected.insert(expected.end(), c.first.begin(), c.first.end());
        }
        EXPECT_EQ(bytes, expected);
        const unsigned char* other = Half(device, 0, 1);
        EXPECT_EQ(std::vector<unsigned char>(other, other + width * kFrames),
                  std::vector<unsigned char>(width * kFrames, 0xAB))
            << "the other half is the driver's";
        // A type that isn't converted must still use up its block, or the host's data would pile
        // up in the stream.
        EXPECT_EQ(stream->GetReadableFrames(), 0u) << "the stream is read whatever the type";
        device->ReleaseAllStreams();
        // No stream: silence of the type's width, or nothing for a type the switch leaves alone.
        ASSERT_EQ(control->doSwitch(1, 0), ASE_OK);
        // This half was still 0xAB after the first switch, so zeros here can come only from the
        // second one. The pointer stays good because releasing the streams leaves the driver's
        // buffers in place.
        EXPECT_EQ(std::vector<unsigned char>(other, other + width * kFrames),
                  std::vector<unsigned char>(width * kFrames, c.touched ? 0x00 : 0xAB));
    }
}

TEST_F(AsioSwitch, EveryInputTypeAsTheHostReadsIt)
{
    struct Case {
        ASIOSampleType type;
        std::vector<unsigned char> samples; // the first four samples of the driver's half
        std::vector<float> read;            // what the host reads for them
    };
    const float nearOne = 0.99999988f;
    // The 16-bit factor is about 1/32767, so -32768 lands just below -1.0 and is clipped to it,
    // while 16384 reads as slightly more than 0.5. For 24 bits 0x7FFFFF / 2^23 is exactly nearOne.
    // Floats beyond the range, such as 1.5 and -2.0, are clipped on their way through the stream.
    const std::vector<Case> cases = {
        {kAsioInt16LE, BytesOf<std::int16_t>({-32768, 16384, 32767, 0}), {-1.0f, 16384 * 3.051851e-05f, nearOne, 0.0f}},
        {kAsioInt24LE, Bytes({0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0xC0}),
         {-1.0f, 0.5f, nearOne, -0.5f}},
        {kAsioInt32LE, BytesOf<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 1 << 30, -(1 << 30), 0}),
         {-1.0f, 0.5f, -0.5f, 0.0f}},
        {kAsioFloat32LE, BytesOf<float>({0.25f, -0.75f, 1.5f, -2.0f}), {0.25f, -0.75f, nearOne, -1.0f}},
        {kAsioFloat64LE, BytesOf<double>({0.25, -0.125, 1e300, 0.0}), {0.25f, -0.125f, nearOne, 0.0f}},
        {kAsioInt16BE, BytesOf<std::int16_t>({1000, 2000, 3000, 4000}), {0.0f, 0.0f, 0.0f, 0.0f}},
        {6, BytesOf<std::int32_t>({1000, 2000, 3000, 4000}), {0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const AsioAudioDevicePtr device = OpenOne(true, c.type);
        const AudioDeviceStreamPtr stream = device->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(1), 0.0f);
        ASSERT_TRUE(stream);
        // Sets four samples of the half that the next switch hands over. The rest keeps the
        // driver's fill, which is why just the first four values read are compared.
        std::memcpy(Half(device, 0, 1), c.samples.data(), c.samples.size());
        ASSERT_EQ(control->doSwitch(1, 0), ASE_OK);
        // Types without a conversion deliver a full block too, made of zeros, so the host's input
        // doesn't stall.
        ASSERT_EQ(stream->GetReadableFrames(), kFrames);
        std::vector<float> read(kFrames);
        ASSERT_EQ(stream->ReadChannel(read.data(), 0, kFrames, true), kFrames);
        EXPECT_EQ(std::vector<float>(read.begin(), read.begin() + 4), c.read);
    }
}

// Calls the conversion functions directly, without a device, because a host stream would clip
// these samples before they reached the conversion.
TEST(AsioConversion, ProductsBeyondTheRangeSaturateToThirtyTwoBitsAndNaNIsZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float samples[] = {1.0f, -1.0f, 1.5f, -1.5f, nan, inf, -inf, 70000.0f};
    std::int32_t int32[8];
    ASSERT_TRUE(WriteAsioOutput(kAsioInt32LE, samples, int32, 8));
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    const std::int32_t min = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(std::vector<std::int32_t>(int32, int32 + 8), (std::vector<std::int32_t>{max, min, max, min, 0, max, min, max}));
    // 16 and 24 bits keep their low bits of the 32-bit value: beyond +-1.0 they wrap.
    std::int16_t int16[8];
    ASSERT_TRUE(WriteAsioOutput(kAsioInt16LE, samples, int16, 8));
    // 1.5 * 32767 = 49150.5 is cut to 49150, which reads as -16386 in 16 bits. Infinity and
    // 70000.0 first saturate to 0x7FFFFFFF, whose low half is -1; minus infinity gives 0x80000000,
    // whose low half is 0.
    EXPECT_EQ(std::vector<std::int16_t>(int16, int16 + 8),
              (std::vector<std::int16_t>{32767, -32767, static_cast<std::int16_t>(49150), static_cast<std::int16_t>(-49150), 0,
                                         -1, 0, -1}));
    unsigned char int24[3 * 8];
    ASSERT_TRUE(WriteAsioOutput(kAsioInt24LE, samples, int24, 8));
    // Joins three bytes, low byte first, and extends the sign from bit 23: 01 00 80 becomes
    // 0xFF800001, which is -8388607.
    const auto at = [&](int i) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(int24[3 * i]) | int24[3 * i + 1] << 8 |
                                         static_cast<std::uint32_t>(int24[3 * i + 2]) << 16 | (int24[3 * i + 2] & 0x80 ? 0xFF000000u : 0));
    };
    EXPECT_EQ(at(0), 8388607);
    EXPECT_EQ(at(1), -8388607);
    EXPECT_EQ(at(4), 0) << "NaN";
    // Inputs: Float64 beyond the float range is an infinity, not undefined.
    const double wide[] = {1e300, -1e300};
    float scratch[2];
    // The caller must go on with the returned pointer: it is scratch when samples were converted,
    // but the driver's own buffer for Float32, where scratch isn't filled.
    const float* read = ReadAsioInput(kAsioFloat64LE, wide, scratch, 2);
    EXPECT_EQ(read, scratch);
    EXPECT_EQ(scratch[0], inf);
    EXPECT_EQ(scratch[1], -inf);
    const float floats[] = {0.5f};
    EXPECT_EQ(ReadAsioInput(kAsioFloat32LE, floats, scratch, 1), floats) << "Float32 is read in place";
}

TEST_F(AsioSwitch, AShortReadOnAnyOutputIsOneDropoutAndOnlyWhileRunning)
{
    zuncore::debug::EnableTrace("Dropout", 6);
    const AsioAudioDevicePtr device = MakeDevice(kAIndex);
    ASSERT_EQ(device->Open(), kNoError);
    ASSERT_EQ(device->Start(), kNoError);
    // One stream per output channel, so that each side can be given its own number of frames.
    const auto single = [](int channel) {
        zunmediatypes::ChannelMap map;
        map.AddChannel(channel);
        return map;
    };
    const AudioDeviceStreamPtr left = device->CreateStream(false, single(0), 0.0f);
    const AudioDeviceStreamPtr right = device->CreateStream(false, single(1), 0.0f);
    ASSERT_TRUE(left && right);
    struct Case {
        const char* what;
        std::uint32_t leftFrames, rightFrames;
        bool running;
        int dropouts;
    };
    // A dropout is a stream that had some frames but fewer than a block; an empty one counts as
    // idle. Two short streams in one switch make one report. The stopped case has to stay last,
    // because nothing starts the device again.
    const std::vector<Case> cases = {
        {"both full", kFrames, kFrames, true, 0},
        {"one short", kFrames, kFrames / 2, true, 1},
        {"both short", 10, kFrames - 1, true, 1},
        {"one empty", kFrames, 0, true, 0},
        {"both empty", 0, 0, true, 0},
        {"one short, stopped", kFrames, 5, false, 0},
    };
    zuncore::debug::TraceCapture capture;
    int half = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.running) {
            ASSERT_EQ(device->Stop(), kNoError);
        }
        {
            std::lock_guard<std::mutex> lock(messagesMutex);
            messages.clear();
        }
        capture.Clear();
        WriteBlock(left, {0.25f}, c.leftFrames);
        WriteBlock(right, {0.25f}, c.rightFrames);
        // Takes whatever both streams hold, at most one block, so the next case begins with empty
        // streams.
        ASSERT_EQ(control->doSwitch(half, 0), ASE_OK);
        half ^= 1;
        // Parentheses choose the constructor that takes a count: no dropouts gives an empty list.
        const std::vector<SentMessage> expected(
            c.dropouts, SentMessage{AudioDevice::kDeviceMessageRequest, AudioDevice::kReportDropouts, 1});
        EXPECT_EQ(Messages(), expected);
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.dropouts));
        if (c.dropouts) {
            // The trace line carries the identifier of this thread, since doSwitch runs the
            // callback on its caller.
            EXPECT_EQ(lines[0], "<" + std::to_string(zuncore::threads::GetCurrentThreadID()) +
                                    "> <Dropout> <6> Dropout in Test ASIO A on output stream(s).\n");
        }
        // What was short is filled with zeros.
        float sample = 1.0f;
        // half has already moved on, so half ^ 1 is the one just filled. Record 3 is the second
        // output, after two inputs and the first output. Its last sample, at byte 4 * 255 = 1020,
        // is zero as soon as a single frame is missing, as with kFrames - 1.
        std::memcpy(&sample, Half(device, 3, half ^ 1) + 4 * (kFrames - 1), 4);
        EXPECT_EQ(sample, c.rightFrames == kFrames ? 0.25f : 0.0f);
    }
    zuncore::debug::DisableTrace("Dropout");
}

TEST_F(AsioSwitch, TheEarlyOutputNotificationFollowsEverySwitchWhenTheDriverHasIt)
{
    for (const bool supported : {true, false}) {
        SCOPED_TRACE(supported);
        control->reset();
        ConfigureDriverNow([&](ZadAsioConfig& c) {
            c.realtime = 0;
            // The answer to the one call made during the open decides for the life of the device:
            // with ASE_OK the count reaches 1 + 3 = 4, otherwise it stays at 1.
            c.outputReadyAnswer = supported ? ASE_OK : kAsioErrorNotPresent;
        });
        const AsioAudioDevicePtr device = MakeDevice(kAIndex);
        ASSERT_EQ(device->Open(), kNoError);
        EXPECT_EQ(control->callCount(kZadOutputReady), 1) << "the open asks";
        // The halves go 0, 1, 0, and the last switch arrives through bufferSwitchTimeInfo, which
        // must notify as well.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(control->doSwitch(i & 1, i == 2 ? 1 : 0), ASE_OK);
        EXPECT_EQ(control->callCount(kZadOutputReady), supported ? 4 : 1);
    }
}

TEST_F(AsioSwitch, SuspendedProcessingLeavesTheHalvesAndAHeldMutexSilencesTheOutputs)
{
    // Gives the two outputs different sample widths, so the silence checked below has to follow
    // each record's own type.
    ConfigureDriverNow([](ZadAsioConfig& c) { c.outputChannels[1].type = kAsioInt16LE; });
    const AsioAudioDevicePtr device = MakeDevice(kAIndex);
    ASSERT_EQ(device->Open(), kNoError);
    ASSERT_EQ(device->Start(), kNoError);
    const AudioDeviceStreamPtr output = device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
    const AudioDeviceStreamPtr input = device->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
    ASSERT_TRUE(output && input);
    // Two blocks are queued so the counts show which switches read the stream: 512 frames survive
    // the suspended and the locked switch, then the last two take 256 each.
    WriteBlock(output, {0.5f}, 2 * kFrames);
    const auto halfOf = [&](std::uint32_t record, int half, std::size_t width) {
        const unsigned char* p = Half(device, record, half);
        return std::vector<unsigned char>(p, p + width * kFrames);
    };

    device->SetProcessingSuspended(true);
    const int ready = control->callCount(kZadOutputReady);
    ASSERT_EQ(control->doSwitch(0, 0), ASE_OK);
    // Suspended is not silent: the outputs keep the 0xAB fill, whereas a held mutex below writes
    // zeros.
    EXPECT_EQ(halfOf(2, 0, 4), std::vector<unsigned char>(4 * kFrames, 0xAB));
    EXPECT_EQ(halfOf(3, 0, 2), std::vector<unsigned char>(2 * kFrames, 0xAB));
    EXPECT_EQ(output->GetReadableFrames(), 2 * kFrames);
    EXPECT_EQ(input->GetReadableFrames(), 0u);
    EXPECT_EQ(control->callCount(kZadOutputReady), ready + 1) << "the driver is still told";
    device->SetProcessingSuspended(false);

    // Another thread holds the device mutex: silence out, nothing in, nothing read or reported.
    std::mutex gate;
    std::condition_variable changed;
    int phase = 0;
    // The device mutex is recursive, so holding it on this thread wouldn't keep the switch out.
    // The holder takes it before announcing phase 1, and waiting on the condition releases gate
    // but not the device mutex.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> held(device->GetMutex());
        std::unique_lock<std::mutex> lock(gate);
        phase = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return phase == 2; });
    });
    {
        std::unique_lock<std::mutex> lock(gate);
        changed.wait(lock, [&] { return phase == 1; });
    }
    // The switch must not wait for the mutex: the holder lets go only after this call has
    // returned, so a blocking lock would hang the test here.
    ASSERT_EQ(control->doSwitch(1, 0), ASE_OK);
    {
        std::lock_guard<std::mutex> lock(gate);
        phase = 2;
    }
    changed.notify_all();
    // Joining makes sure the device mutex is free again before the next switch, which has to do
    // its normal work.
    holder.join();
    EXPECT_EQ(halfOf(2, 1, 4), std::vector<unsigned char>(4 * kFrames, 0x00));
    EXPECT_EQ(halfOf(3, 1, 2), std::vector<unsigned char>(2 * kFrames, 0x00));
    EXPECT_EQ(output->GetReadableFrames(), 2 * kFrames);
    EXPECT_EQ(input->GetReadableFrames(), 0u);
    EXPECT_TRUE(Messages().empty());

    // Through bufferSwitchTimeInfo the same work is done; the callback answers null.
    ASSERT_EQ(control->doSwitch(0, 1), ASE_OK);
    EXPECT_EQ(output->GetReadableFrames(), kFrames);
    EXPECT_EQ(input->GetReadableFrames(), kFrames);
    ASIOTime time{};
    // Calls the static callback directly, as a driver would; it finds the device by itself and
    // uses up the second queued block.
    EXPECT_EQ(AsioAudioDevice::BufferSwitchTimeInfo(&time, 1, kAsioTrue), nullptr);
    EXPECT_EQ(output->GetReadableFrames(), 0u);
}

TEST_F(AsioSwitch, ChannelsTheDriverDidNotDescribeConvertNothingAndTheirSilenceStaysInTheBuffer)
{
    ConfigureDriverNow([](ZadAsioConfig& c) { c.failures[kZadGetChannelInfo] = {kAsioErrorHardware, 1}; });
    const AsioAudioDevicePtr device = MakeDevice(kAIndex);
    ASSERT_EQ(device->Open(), kNoError) << "a failed channel query does not fail the open";
    // After the failure no record has a description, neither inputs nor outputs, so the checks
    // below cover both directions.
    EXPECT_EQ(control->callCount(kZadGetChannelInfo), 1) << "querying stops at the first failure";
    const AudioDeviceStreamPtr output = device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
    const AudioDeviceStreamPtr input = device->CreateStream(true, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
    WriteBlock(output, {0.5f}, kFrames);
    std::memset(Half(device, 0, 0), 0x3F, 4 * kFrames); // floats of 0.75 the host must not see as such
    ASSERT_EQ(control->doSwitch(0, 0), ASE_OK);
    // The driver's Float32 buffers: 2 bytes a sample of silence, the rest as the driver left it.
    const unsigned char* out = Half(device, 2, 0);
    // 2 * 256 = 512 of the half's 1024 bytes are cleared, because without a description the width
    // isn't taken from the driver's real type.
    EXPECT_EQ(std::vector<unsigned char>(out, out + 2 * kFrames), std::vector<unsigned char>(2 * kFrames, 0x00));
    EXPECT_EQ(std::vector<unsigned char>(out + 2 * kFrames, out + 4 * kFrames),
              std::vector<unsigned char>(2 * kFrames, 0xAB));
    EXPECT_EQ(output->GetReadableFrames(), 0u);
    // Starts at 1.0 so that the zeros found afterwards must have come from the stream.
    std::vector<float> read(kFrames, 1.0f);
    ASSERT_EQ(input->ReadChannel(read.data(), 0, kFrames, true), kFrames);
    EXPECT_EQ(read, std::vector<float>(kFrames, 0.0f)) << "inputs deliver zeros";
}

} // namespace
