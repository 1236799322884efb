// The audio path allocates nothing: writes, reads, regions, metering and resampling of many
// blocks after set-up, a device's I/O block with its streams, a stacked device's cycle and the
// null device's tick (the task it posts included), counted by a replaced global operator new
// while a flag is on.
//
// On ELF platforms the replacement serves the library too. A Windows DLL keeps the runtime's
// own operator new, so there the count covers only code inlined into this binary; the check
// that the counter sees library allocations is skipped there, and so are the device tests, which
// would see nothing of the library's code.
#include "classes/multiaudiodevice.h"
#include "classes/nullaudiodevice.h"
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/threads/executor.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

// The replacements below pair malloc with free; GCC sees the inlined free after a new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Process-wide flag, so while it is on, allocations of any thread count. It and the counter are
// constant-initialised, which lets the operators below use them even when other static objects
// allocate before main.
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

// Shared by the four operator new forms below. It takes memory from malloc, since calling new here
// would recurse. A size of 0 asks for one byte, because malloc(0) may return null and the throwing
// forms would turn that into bad_alloc. Relaxed order is enough for a plain tally.
void* Allocate(std::size_t size)
{
    if (gCounting.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}

// Counts allocations from construction until Stop or the end of the scope. The counter is global,
// so two of these must not overlap: the second would zero the first one's count, and whichever
// ends first would switch counting off for both.
class CountAllocations {
public:
    CountAllocations()
    {
        // Zeroed before the flag goes on, so an allocation made in between cannot be lost from the
        // new count.
        gAllocations.store(0);
        gCounting.store(true);
    }
    ~CountAllocations() { gCounting.store(false); }
    // Switches counting off before reading, so the result stays fixed and whatever the test does
    // next, such as reporting a failure, adds nothing to it.
    long Stop()
    {
        gCounting.store(false);
        return gAllocations.load();
    }
};

} // namespace

// The array form below calls Allocate itself instead of forwarding here, so one array allocation
// counts once.
void* operator new(std::size_t size)
{
    if (void* p = Allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* p = Allocate(size))
        return p;
    throw std::bad_alloc();
}

// The nothrow forms hand a null from malloc straight to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

// All the delete forms go to free, which matches the malloc in Allocate and accepts null. Releases
// are not counted; only allocations are.
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

// The sized forms are replaced too, because a compiler may call them for an ordinary delete; free
// needs no size, so it is dropped.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

using namespace zunaudiodevice;
using zunmediatypes::ChannelMap;

namespace {

// Builds a metered stereo stream over two physical rings of eight blocks each, 2048 frames for a
// block of 256. The rings are attached before SetupResampling, and the calling test then checks
// that the first one carries a resampler. All of this allocates, so it must run before counting
// starts.
AudioDeviceChannelMapStreamPtr MakeResamplingStream(bool isInput, float rate, float deviceRate, std::uint32_t block)
{
    AudioDeviceChannelMapStreamPtr s(new AudioDeviceChannelMapStream(isInput, ChannelMap::CreateDefaultChannelMap(2),
                                                                     rate, deviceRate, block, 8 * block));
    AudioDeviceChannelMapStream::PhysicalStreams physical;
    for (int i = 0; i < 2; ++i) {
        AudioDevicePhysicalStreamPtr p(new AudioDevicePhysicalStream());
        p->Init(isInput, int(8 * block), 16);
        p->AddUser();
        physical.push_back(p);
    }
    s->SetPhysicalStreams(physical);
    s->SetupResampling(deviceRate, block);
    s->EnableMetering(true);
    return s;
}

} // namespace

// The control for the tests that expect 0: creating a stream has to allocate, so a count of 0 here
// would mean that the counter is not reached and their zeros prove nothing.
TEST(Allocations, CounterSeesLibraryAllocations)
{
#ifdef _WIN32
    GTEST_SKIP() << "a DLL does not use this binary's operator new";
#else
    CountAllocations counter;
    AudioDeviceChannelMapStreamPtr s = AudioDeviceChannelMapStream::Create(false, ChannelMap::CreateDefaultChannelMap(2), 64);
    EXPECT_GT(counter.Stop(), 0);
#endif
}

TEST(Allocations, AudioPathAllocatesNothing)
{
    constexpr std::uint32_t kBlock = 256;
    // The result is claimed for resampler 0, so the test stops if the registry selects another
    // one.
    ASSERT_EQ(AudioDeviceResamplerRegistry::GetInstance().GetResamplerToUse(), 0u);
    AudioDeviceChannelMapStreamPtr output = MakeResamplingStream(false, 44100, 48000, kBlock);
    AudioDeviceChannelMapStreamPtr input = MakeResamplingStream(true, 48000, 44100, kBlock);
    AudioDeviceChannelMapStreamPtr plain =
        AudioDeviceChannelMapStream::Create(true, ChannelMap::CreateDefaultChannelMap(2), 4 * kBlock);
    plain->EnableMetering(true);
    // Without a resampler on these streams the loop would exercise only the plain path, and a
    // count of 0 would say nothing about resampling.
    ASSERT_TRUE(output->GetPhysicalStreams()[0]->GetResampler());
    ASSERT_TRUE(input->GetPhysicalStreams()[0]->GetResampler());

    std::vector<float> left(kBlock), right(kBlock), a(2 * kBlock), b(2 * kBlock);
    // Left is a ramp that restarts every 50 frames and peaks at 0.9 * 49 / 50 = 0.882. Right is
    // -0.3 with full-scale samples at frames 0, 97 and 194, so the meters see both a quiet and a
    // full-scale signal.
    for (std::uint32_t i = 0; i < kBlock; ++i) {
        left[i] = 0.9f * float(i % 50) / 50.0f;
        right[i] = i % 97 == 0 ? 1.0f : -0.3f;
    }
    const float* in[2] = {left.data(), right.data()};
    float* out[2] = {a.data(), b.data()};
    // Three meter slots for two channels, with channel 0 asked for twice; peaks and clips hold
    // three entries to match.
    const int meterChannels[3] = {0, 1, 0};
    float peaks[3];
    std::uint32_t clips[3];
    RingRegions regions[2];
    long total = 0;

    {
        CountAllocations counter;
        for (int round = 0; round < 400; ++round) {
            // Host side of an output stream, then the device side of it.
            output->Write(in, 2, kBlock);
            output->ReadChannels(out, 2, kBlock, true, false);
            output->GetReadRegions(regions, 2, kBlock);
            output->AdvanceReadIndex(kBlock / 2);
            output->ReadChannels(out, 2, kBlock, false, true);

            // Device side of an input stream (through the resampler), then the host.
            input->Write(in, 2, kBlock);
            input->ReadChannels(out, 2, kBlock, false, true);

            // Overwrite drops, regions and 16-bit reads on a plain ring.
            plain->Write(in, 2, kBlock);
            plain->Write(in, 2, kBlock);
            plain->GetWriteRegions(regions, 2, 17);
            plain->AdvanceWriteIndex(17);
            plain->ReadChannel(a.data(), 1, kBlock / 3, true);

            output->GetMeterLevels(peaks, clips, 3, meterChannels);
            input->GetMeterLevels(peaks, nullptr, 3, meterChannels);
            plain->GetMeterLevels(nullptr, clips, 3, meterChannels);
            output->GetReadableFrames();
            input->GetWritableFrames();
        }
        // Taken inside the scope and checked after it, so the assertion runs with counting off.
        total = counter.Stop();
    }
    EXPECT_EQ(total, 0);
}

TEST(Allocations, PhysicalStreamOperationsAllocateNothing)
{
    // 300 does not divide the 1024 frames of the first ring, so blocks come to straddle its end
    // and both parts of a split copy run.
    constexpr int kBlock = 300;
    AudioDevicePhysicalStreamPtr ring(new AudioDevicePhysicalStream());
    ring->Init(true, 1024, 24);
    ring->SetSampleRate(44100);
    ring->EnableMetering(true);
    AudioDevicePhysicalStreamPtr resampled(new AudioDevicePhysicalStream());
    resampled->Init(false, 4096, 24);
    resampled->SetResampler(AudioDeviceResamplerRegistry::GetInstance().Create(kBlock, 96000, 44100));
    std::vector<float> source(2 * kBlock, 0.25f), destination(2 * kBlock);
    std::vector<std::int16_t> pcm(2 * kBlock);
    RingRegions regions;
    float peak = 0.0f;
    std::uint32_t clips = 0;
    long total = 0;
    {
        CountAllocations counter;
        for (int round = 0; round < 500; ++round) {
            ring->Write(source.data(), 2, kBlock);
            ring->ReadInterleavedFloat(destination.data(), 2, kBlock / 2, true, true);
            ring->ReadInterleavedInt16(pcm.data(), 2, kBlock / 2, false, false);
            ring->ReadInterleavedInt16(pcm.data(), 1, kBlock / 2, true, true);
            ring->GetReadRegions(regions, 50);
            // The regions may hold fewer than the 50 frames asked for and may be split at the
            // ring's end, so the index moves by the sum of what was really returned.
            ring->AdvanceReadIndex(std::uint32_t(regions.firstFrames + regions.secondFrames));
            ring->GetWriteRegions(regions, 40);
            ring->AdvanceWriteIndex(40);
            ring->GetMeter(&peak, &clips);
            // Starts at the second interleaved channel: with a stride of 2 the last sample read is
            // 1 + 2 * 299 = 599, the final element of source.
            resampled->Write(source.data() + 1, 2, kBlock);
            resampled->ReadInterleavedFloat(destination.data(), 1, 2 * kBlock, false, true);
        }
        total = counter.Stop();
    }
    EXPECT_EQ(total, 0);
}

// --- devices ----------------------------------------------------------------------------------

#ifdef _WIN32
#define SKIP_WITHOUT_LIBRARY_COUNT() GTEST_SKIP() << "the DLL's allocations do not reach this binary's operator new"
#else
// Expands to an expression that does nothing, so the semicolon after the macro stays valid. The
// Windows form returns from the test, which is why the macro stands first in a test body, ahead of
// any set-up.
#define SKIP_WITHOUT_LIBRARY_COUNT() (void)0
#endif

namespace {

// The host of one device: a block per call from its input stream into its output stream, through
// buffers made beforehand.
class CountedHost {
public:
    // The streams exist before the callback is set, so the first call already finds them. The
    // callback holds this object's address, so the object must stay in place until its destructor
    // clears it. The buffers limit a block to 8192 frames and the channels to two.
    CountedHost(const AudioDeviceAccessorPtr& device, int channels, float outputRate)
        : mDevice(device), mChannels(channels), mLeft(8192), mRight(8192)
    {
        input = device->CreateStream(true, ChannelMap::CreateDefaultChannelMap(channels), 0.0f);
        output = device->CreateStream(false, ChannelMap::CreateDefaultChannelMap(channels), outputRate);
        device->SetIOCallback([this](std::uint64_t, bool, bool produce) { OnIO(produce); });
    }
    ~CountedHost() { mDevice->SetIOCallback({}); }

    AudioDeviceStreamPtr input;
    AudioDeviceStreamPtr output;
    long calls = 0;

private:
    // Reads the input first and writes the same buffers to the output, so captured frames pass
    // straight through. A call without produce is counted but moves no audio.
    void OnIO(bool produce)
    {
        ++calls;
        if (!produce)
            return;
        const std::uint32_t block = mDevice->GetIOBlockSize();
        float* buffers[2] = {mLeft.data(), mRight.data()};
        if (input)
            input->ReadChannels(buffers, mChannels, block, false, true);
        if (output)
            output->Write(buffers, mChannels, block);
    }

    AudioDeviceAccessorPtr mDevice;
    int mChannels;
    std::vector<float> mLeft;
    std::vector<float> mRight;
};

// The device side of a test device's period: capture into its input rings, play from its output.
void RunDevicePeriod(zadtest::TestAudioDevice& device, std::vector<float>& samples)
{
    const int block = int(device.GetIOBlockSize());
    // The input goes in before RunBlock so that the host's callback has frames to read. The output
    // is read back into the same samples, so channel 1's output becomes the next period's input
    // for both channels. samples must hold at least one block.
    for (std::uint32_t c = 0; c < 2; ++c)
        device.WriteInput(c, samples.data(), block);
    device.RunBlock();
    for (std::uint32_t c = 0; c < 2; ++c)
        device.ReadOutput(c, samples.data(), block);
}

} // namespace

TEST(Allocations, ProcessIOBlockWithStreamsAllocatesNothing)
{
    SKIP_WITHOUT_LIBRARY_COUNT();
    zadtest::TestAudioDevicePtr device = zadtest::MakeOpenTestDevice(zadtest::MakeDuplexConfig(u"D", u"Duplex"));
    CountedHost host(device, 2, 44100.0f); // the output stream resamples
    ASSERT_TRUE(host.input && host.output);
    std::vector<float> samples(8192, 0.25f);
    RunDevicePeriod(*device, samples); // the first block sets nothing up, but runs once outside
    long total = 0;
    {
        CountAllocations counter;
        for (int block = 0; block < 300; ++block)
            RunDevicePeriod(*device, samples);
        total = counter.Stop();
    }
    EXPECT_EQ(total, 0);
    // Shows that the callback really ran in the measured blocks; an idle device would also count
    // 0.
    EXPECT_GE(host.calls, 300);
}

TEST(Allocations, TheStackedDevicesCycleAllocatesNothing)
{
    SKIP_WITHOUT_LIBRARY_COUNT();
    zadtest::TestDeviceClassConfig config;
    config.devices = {zadtest::MakeInputConfig(u"IN", u"In"), zadtest::MakeOutputConfig(u"OUT", u"Out")};
    // The configuration is static, so it is set before the class object is made and reset only
    // after the inner scope has destroyed the device and its members.
    zadtest::TestDeviceClass::SetConfig(config);
    {
        const AudioDeviceClassPtr members(new zadtest::TestDeviceClass());
        MultiAudioDevicePtr stacked(new MultiAudioDevice(members, u"IN", u"OUT", false, 256, 48000.0f, u"", u""));
        ASSERT_EQ(stacked->Open(), kNoError);
        ASSERT_EQ(stacked->Start(), kNoError);
        CountedHost host(stacked, 2, 0.0f);
        ASSERT_TRUE(host.input && host.output);
        // The cast gives null if the member is not a test device, which the assertion below
        // catches.
        const auto input = zadtest::TestAudioDevicePtr(dynamic_cast<zadtest::TestAudioDevice*>(stacked->GetInputMember().get()));
        const auto output = zadtest::TestAudioDevicePtr(dynamic_cast<zadtest::TestAudioDevice*>(stacked->GetOutputMember().get()));
        ASSERT_TRUE(input && output);
        std::vector<float> samples(8192, 0.25f);
        const int block = int(stacked->GetIOBlockSize());
        // Only the output member's block is run; the input member is just fed. The call count
        // checked at the end shows that this alone drives the host's callback.
        const auto period = [&] {
            for (std::uint32_t c = 0; c < 2; ++c)
                input->WriteInput(c, samples.data(), block);
            output->RunBlock();
            for (std::uint32_t c = 0; c < 2; ++c)
                output->ReadOutput(c, samples.data(), block);
        };
        period();
        long total = 0;
        {
            CountAllocations counter;
            for (int cycle = 0; cycle < 300; ++cycle)
                period();
            total = counter.Stop();
        }
        EXPECT_EQ(total, 0);
        EXPECT_GE(host.calls, 300);
        stacked->Stop();
    }
    zadtest::TestDeviceClass::ResetConfig();
}

namespace {

// Runs the null device's ticks when the test says; what it keeps of a posted task is its own
// allocation, left out of the count.
class UncountedTickExecutor : public zuncore::threads::Executor {
public:
    UncountedTickExecutor() { mQueue.reserve(16); }
    // Runs the tasks posted so far, once.
    void RunPosted()
    {
        // The queue is swapped out before anything runs, so a task that posts again lands in the
        // new queue and waits for the next RunPosted. Running mQueue directly would change the
        // vector while it is being walked.
        std::vector<zuncore::threads::Task> tasks;
        {
            // exchange returns the previous state, which is put back afterwards, so a call made
            // while counting is off does not switch it on.
            const bool counting = gCounting.exchange(false);
            tasks.swap(mQueue);
            mQueue.reserve(16);
            gCounting.store(counting);
        }
        // Runs with the flag as the test left it, so the tick's own allocations count, including
        // any made to build the task it posts.
        for (const auto& task : tasks)
            task();
        // The finished tasks are destroyed here with counting paused, instead of at the end of the
        // function, where their destructors would run with it on.
        const bool counting = gCounting.exchange(false);
        tasks = std::vector<zuncore::threads::Task>();
        gCounting.store(counting);
    }
    long posts = 0;

protected:
    // Copying the task into the queue may allocate, so that part is left out. The second argument
    // is ignored: a task runs at the next RunPosted, whatever was asked.
    void DoPost(const zuncore::threads::Task& task, unsigned) override
    {
        const bool counting = gCounting.exchange(false);
        mQueue.push_back(task);
        ++posts;
        gCounting.store(counting);
    }

private:
    std::vector<zuncore::threads::Task> mQueue;
};

} // namespace

TEST(Allocations, TheNullDevicesTickAllocatesNothing)
{
    SKIP_WITHOUT_LIBRARY_COUNT();
    auto executor = boost::make_shared<UncountedTickExecutor>();
    // Installed before the device is made and started, so its ticks come to this executor and the
    // test decides when they run.
    NullAudioDevice::SetTickExecutorForTesting(executor);
    {
        NullAudioDevicePtr device(new NullAudioDevice(true));
        long calls = 0;
        device->SetIOCallback([&calls](std::uint64_t, bool, bool) { ++calls; });
        device->Start();
        long total = 0;
        long posts = 0;
        {
            CountAllocations counter;
            for (int tick = 0; tick < 300; ++tick)
                executor->RunPosted();
            total = counter.Stop();
            posts = executor->posts;
        }
        // One call more than the 300 rounds. The exact number catches a tick that stops posting
        // its successor as well as one that runs twice in a round.
        EXPECT_EQ(calls, 301);
        EXPECT_GE(posts, 300);
        EXPECT_EQ(total, 0);
        device->Stop();
    }
    // Clears the static executor once the device is gone, so later tests do not inherit this one.
    NullAudioDevice::SetTickExecutorForTesting({});
}
