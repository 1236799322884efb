// The playback primer: the sine source, the host side of the I/O callback and one pass of the
// primer test.
#include "audioprimer.h"
#include "lineend.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zunmediatypes/channelmap.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace zunaudiodevice {

// One wording for both the properties case and the primer pass.
const char* const kSelfTestNoDeviceLine = "No current device: the library is not initialized.";

namespace {

// The tone's position in frames, shared by all generators, so a second pass carries on where the
// first stopped instead of starting at 0. Prefetch loads and stores it in separate steps, which
// requires one writer at a time. RunPrimerPass keeps to that by prefetching before it posts the
// worker.
std::atomic<std::int32_t> sSinePhase{0};

// The phase wraps after this many frames: one second of a whole-numbered rate holds exactly 440
// cycles. Other rates wrap where float stops telling neighbouring frames apart.
std::int32_t PhaseWrap(float rate)
{
    constexpr float kLargest = 16777216.0f;  // 2^24
    // 44100 wraps at 44100, while 22050.5 falls through to 2^24. So do 0, negative rates and NaN,
    // which keeps the result at 1 or more and the modulo in Advance defined.
    if (rate >= 1.0f && rate <= kLargest && std::floor(rate) == rate)
        return static_cast<std::int32_t>(rate);
    return static_cast<std::int32_t>(kLargest);
}

} // namespace

// --- PrefetchStreamBase, SineGeneratorStream ---------------------------------------------------

PrefetchStreamBase::~PrefetchStreamBase() = default;

SineGeneratorStream::SineGeneratorStream(std::uint32_t frames, std::uint32_t channels, float sampleRate)
    : mStream(AudioDeviceChannelMapStream::Create(false, zunmediatypes::ChannelMap::CreateDefaultChannelMap(
                                                             static_cast<int>(channels)),
                                                  3 * frames)),
      mFrames(frames),
      mChannels(channels),
      mSampleRate(sampleRate)
{
    // Called in the body because it needs mChannels and mFrames already set.
    AllocateChannelBuffers();
}

SineGeneratorStream::~SineGeneratorStream() = default;

void SineGeneratorStream::AllocateChannelBuffers()
{
    // One block of memory, zeroed to silence, with the channels one after another: with 2 channels
    // of 8192 frames, channel 1 starts at sample 8192. The cast comes before the multiplication so
    // the product is not cut to 32 bits.
    mSamples.reset(new float[std::size_t(mChannels) * mFrames]());
    mChannelPointers.reset(new float*[std::max<std::uint32_t>(mChannels, 1)]);
    for (std::uint32_t c = 0; c < mChannels; ++c)
        mChannelPointers[c] = mSamples.get() + std::size_t(c) * mFrames;
}

AudioDeviceStreamPtr SineGeneratorStream::GetStream() { return mStream; }

// The acquire pairs with the release store in Prefetch. The value counts frames generated, not
// frames played.
std::int32_t SineGeneratorStream::GetPhase() { return sSinePhase.load(std::memory_order_acquire); }

float SineGeneratorStream::Sample(std::int32_t phase, float rate)
{
    // phase / rate is the time in seconds: frame 22050 at 44100 is 0.5 s. The wrap keeps phase
    // below 2^24, so its conversion to float is exact.
    return std::sin(static_cast<float>(phase) * kRadiansPerSecond / rate) * kAmplitude;
}

std::int32_t SineGeneratorStream::Advance(std::int32_t phase, std::uint32_t frames, float rate)
{
    // Added in 64 bits, because phase plus a large frame count can exceed 32. At 44100, phase
    // 44000 advanced by 8192 is 52192, which wraps to 8092.
    const std::int64_t wrap = PhaseWrap(rate);
    return static_cast<std::int32_t>((static_cast<std::int64_t>(phase) + frames) % wrap);
}

std::uint32_t SineGeneratorStream::Prefetch(std::uint32_t frames)
{
    // Too little room means nothing is written and the phase stays put. The result is then the
    // room found: asking for 8192 with 5000 free returns 5000, so a result below the request does
    // not count written frames.
    const std::uint32_t writable = mStream->GetWritableFrames();
    if (writable < frames)
        return writable;
    // In pieces of the channel buffers, should more be asked for than they hold.
    std::uint32_t done = 0;
    // Without the mFrames test, empty buffers would make count 0 and the loop endless. With
    // buffers of 8192, a request for 20000 goes out as 8192, 8192 and 3616.
    while (done < frames && mFrames > 0) {
        const std::uint32_t count = std::min(frames - done, mFrames);
        const std::int32_t phase = sSinePhase.load(std::memory_order_relaxed);
        if (mChannels > 0) {
            // The sine is computed once for the first channel and copied to the rest, so the
            // channels are identical.
            float* const first = mChannelPointers[0];
            for (std::uint32_t i = 0; i < count; ++i)
                first[i] = Sample(Advance(phase, i, mSampleRate), mSampleRate);
            for (std::uint32_t c = 1; c < mChannels; ++c)
                std::copy(first, first + count, mChannelPointers[c]);
        }
        sSinePhase.store(Advance(phase, count, mSampleRate), std::memory_order_release);
        mStream->Write(mChannelPointers.get(), static_cast<int>(mChannels), count);
        done += count;
    }
    return done;
}

void SineGeneratorStream::PrefetchBlock() { Prefetch(mFrames); }

// --- AudioPrimer -------------------------------------------------------------------------------

AudioPrimer::AudioPrimer(AudioDeviceAccessorPtr device, std::uint32_t frames, std::uint32_t channels, float sampleRate,
                         bool flag, const zuncore::threads::ThreadedExecutorPtr& executor, bool monitorInput)
    : mDevice(std::move(device)),
      mFrames(frames),
      mChannels(channels),
      mSampleRate(sampleRate),
      mFlag(flag),
      mExecutor(executor),
      mMonitorInput(monitorInput)
{
    // Sized for the larger of the pass's block and the device's block as it is now. Should the
    // device's block grow later, OnIO cuts it down to this size.
    mBufferFrames = std::max(frames, mDevice ? mDevice->GetIOBlockSize() : 0u);
    mSamples.reset(new float[std::size_t(mChannels) * mBufferFrames]());
    mChannelBuffers.reset(new float*[std::max<std::uint32_t>(mChannels, 1)]);
    for (std::uint32_t c = 0; c < mChannels; ++c)
        mChannelBuffers[c] = mSamples.get() + std::size_t(c) * mBufferFrames;
    mSource = std::make_unique<SineGeneratorStream>(mFrames, mChannels, mSampleRate);
    // A plain pointer for the callback, valid only as long as mSource lives.
    mSourceStream = mSource->GetStream().get();
    (void)mFlag;
}

AudioPrimer::~AudioPrimer()
{
    // mSourceStream dangles from here on, so no OnIO may still be running when the destructor
    // starts.
    mSource.reset();
    mInputStream.reset();
    mOutputStream.reset();
}

void AudioPrimer::OnIO(std::uint64_t, bool, bool produce)
{
    if (!produce)
        return;
    // Only tried, so the audio thread does not wait while SetStreams swaps; the block is counted
    // as skipped. Once held, the lock covers the whole block, so the streams cannot be exchanged
    // halfway.
    std::unique_lock<std::mutex> streams(mStreamMutex, std::try_to_lock);
    if (!streams.owns_lock()) {
        mBlocksSkipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The pass's own device: the block it wants, never more than the buffers hold.
    const std::uint32_t block = std::min(mDevice ? mDevice->GetIOBlockSize() : 0u, mBufferFrames);
    if (block == 0 || !mSourceStream)
        return;
    const int channels = static_cast<int>(mChannels);
    // The tone is read even when the input is monitored, which keeps the source draining and the
    // worker being asked for more.
    mSourceStream->ReadChannels(mChannelBuffers.get(), channels, block, false, true);
    // Asks for more once less than one pass block is left. With 8192 frames and a ring of three
    // blocks, over 16384 are then free, so the worker's next Prefetch fits.
    if (mSourceStream->GetReadableFrames() < mFrames) {
        // Only tried: when the worker holds it, it is awake anyway or the next block asks again.
        std::unique_lock<std::mutex> wait(mWaitMutex, std::try_to_lock);
        if (wait.owns_lock()) {
            mWakeRequested = true;
            mWake.notify_one();
        }
    }
    if (mMonitorInput && mInputStream)
        mInputStream->ReadChannels(mChannelBuffers.get(), channels, block, false, true);
    if (mOutputStream)
        mOutputStream->Write(mChannelBuffers.get(), channels, block);
    mBlocksMoved.fetch_add(1, std::memory_order_relaxed);
}

void AudioPrimer::Run(bool wait)
{
    // Ends when SetStreams takes the output away. Prefetch runs without mWaitMutex, so OnIO can
    // leave its request while the ring is being filled.
    while (mHasOutput.load(std::memory_order_acquire) && mExecutor) {
        mSource->Prefetch(mFrames);
        if (!wait) {
            std::this_thread::yield();
            continue;
        }
        std::unique_lock<std::mutex> lock(mWaitMutex);
        // The ring is topped up after a second even without a request. The steady clock keeps
        // changes of the system time out of the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        // The flag outlasts the notification: a request made during Prefetch is found here at
        // once, and a spurious wakeup goes back to waiting.
        mWake.wait_until(lock, deadline,
                         [this] { return mWakeRequested || !mHasOutput.load(std::memory_order_acquire); });
        mWakeRequested = false;
    }
}

void AudioPrimer::SetStreams(AudioDeviceStreamPtr input, AudioDeviceStreamPtr output)
{
    {
        // Getting the lock means no block is using the old streams. After the swaps, the
        // parameters hold them.
        std::lock_guard<std::mutex> lock(mStreamMutex);
        mInputStream.swap(input);
        mOutputStream.swap(output);
        mHasOutput.store(mOutputStream != nullptr, std::memory_order_release);
    }
    // The streams replaced go here, outside the lock.
    input.reset();
    output.reset();
    {
        // Taken after mStreamMutex is released, not inside it. Setting the flag under the lock
        // keeps the worker from missing it between testing the condition and going to sleep.
        std::lock_guard<std::mutex> lock(mWaitMutex);
        mWakeRequested = true;
    }
    mWake.notify_all();
}

// --- one pass ----------------------------------------------------------------------------------

bool RunPrimerPass(zuncore::UTF16StringStream& out, std::uint32_t frames, std::uint32_t channels, float rate,
                   bool flag, const zuncore::threads::ThreadedExecutorPtr& executor, bool monitorInput)
{
    using namespace std::chrono_literals;
    using boost::placeholders::_1;
    using boost::placeholders::_2;
    using boost::placeholders::_3;

    (void)LoadDefaultDevice();
    // The result of loading is ignored; whether there is a current device decides.
    AudioDeviceAccessorPtr device = GetCurrentDevice();
    if (!device || !executor) {
        out << kSelfTestNoDeviceLine;
        WriteLineEnd(out);
        return false;
    }
    // Shared because the posted task and the second callback each hold a copy, so the primer
    // outlives whichever finishes last.
    boost::shared_ptr<AudioPrimer> primer =
        boost::make_shared<AudioPrimer>(device, frames, channels, rate, flag, executor, monitorInput);

    // A device without inputs gets a request for no channels, which fails: the pass plays the tone.
    const auto mapFor = [channels, &device](bool isInput) {
        // A device with 8 outputs gets the 2 channels asked for, a mono one gets 1.
        return zunmediatypes::ChannelMap(static_cast<int>(std::min(device->GetNumberOfChannels(isInput), channels)));
    };
    AudioDeviceStreamPtr input = device->CreateStream(true, mapFor(true), rate);
    AudioDeviceStreamPtr output = device->CreateStream(false, mapFor(false), rate);
    // Must come before Run is posted, which returns at once when there is no output.
    primer->SetStreams(input, output);
    // Through the device: the stream's rings are emptied while its audio thread stays off them.
    device->ResetStream(output);
    // Gives the first callback something to read, and is done before the worker starts, so the two
    // do not write to the ring together.
    primer->GetSource().PrefetchBlock();

    executor->Post(boost::bind(&AudioPrimer::Run, primer, true));

    (void)device->SetIOCallback(boost::bind(&AudioPrimer::OnIO, primer.get(), _1, _2, _3));
    // The plain pointer bound above is enough here, since the local primer lives through the whole
    // time of playing.
    std::this_thread::sleep_for(4s);
    (void)device->SetIOCallback(IOCallback());
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 250ms);

    (void)device->SetIOCallback(boost::bind(&AudioPrimer::OnIO, primer, _1, _2, _3));
    // The teardown runs with a callback installed again, this one sharing the primer, so streams
    // are released and replaced while blocks may still arrive.
    device->ReleaseStream(input);
    // Taking the output away is what ends Run. Without it the worker would keep looping and the
    // Join below would not return.
    primer->SetStreams(AudioDeviceStreamPtr(), AudioDeviceStreamPtr());
    // Two more requests, for no channels and then for one, whose results are not checked.
    // ReleaseAllStreams follows, so neither is left with the device.
    output = device->CreateStream(false, zunmediatypes::ChannelMap(0), rate);
    output = device->CreateStream(false, zunmediatypes::ChannelMap(1), rate);
    device->ReleaseAllStreams();
    (void)device->SetIOCallback(IOCallback());

    executor->Finish(true);
    executor->Join();
    return true;
}

} // namespace zunaudiodevice
