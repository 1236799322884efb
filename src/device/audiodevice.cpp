/*
 * Implements the common part of an audio device: its properties, its streams and the block cycle
 * that calls the host. The stream creators end in RegisterStream, which attaches one ring
 * (physical stream) per mapped channel, shared between streams; ProcessIOBlock calls the host
 * until enough output is buffered in those rings. mStateMutex guards names, maps and size lists,
 * mStreamMutex the set of streams, and mDeviceMutex the callback and the rings against a running
 * block. Where both are needed, mStreamMutex is taken before mDeviceMutex. The I/O thread merely
 * tries mDeviceMutex, so a long hold elsewhere costs it blocks.
 */
#include <zunaudiodevice/audiodevice.h>

#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodevicestream.h>
#include <zunaudiodevice/limits.h>

#include "library/debugflags.h"
#include "library/mainthread.h"
#include "library/tracing.h"
#include "device/devicelifetime.h"

#include <zuncore/debug/debugdatabase.h>
#include <zuncore/utility/time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace zunaudiodevice {

namespace {

// Cast to std::int32_t this is -1, the form in which ProcessIOBlock tests for "no rings to
// measure".
constexpr std::uint32_t kNoStreams = 0xFFFFFFFFu;

// 0 means "the device rate"; other stream rates stay within the supported range (a far-off ratio
// would size the resampler buffers beyond what memory holds).
bool IsUsableStreamRate(float rate)
{
    if (rate == 0.0f)
        return true;
    float minRate = 0.0f;
    float maxRate = 0.0f;
    GetSupportedSampleRateRange(minRate, maxRate);
    return std::isfinite(rate) && rate >= minRate && rate <= maxRate;
}

} // namespace

AudioDeviceAccessor::~AudioDeviceAccessor() = default;

// --- deletion on the main thread ---------------------------------------------------------------
// A device whose last reference goes on an I/O thread is pushed onto a lock-free list (through its
// own link, so the push neither allocates nor locks) and one drain task is posted to the main
// thread's loop. A post the loop drops (it closed) leaves the list to the last Shutdown or to
// process exit.

struct DeferredDestruction {
    // Top of a stack linked through mNextDeferred, newest device first.
    static std::atomic<const AudioDevice*>& Head()
    {
        static std::atomic<const AudioDevice*> head{nullptr};
        return head;
    }
    // True from the moment a drain task is being posted until that task starts to run.
    static std::atomic<bool>& DrainPosted()
    {
        static std::atomic<bool> posted{false};
        return posted;
    }
    static std::atomic<std::size_t>& Count()
    {
        static std::atomic<std::size_t> count{0};
        return count;
    }

    // A failed exchange reloads head, so the link is written anew on each turn. The release order
    // publishes that link to the acquire in Drain. Drain takes the whole list at once and never
    // pops single entries, so a node that is freed and pushed again cannot confuse the exchange.
    static void Push(const AudioDevice* device) noexcept
    {
        // Counted before the device becomes visible; otherwise a drain on another thread could
        // subtract first and wrap the count below zero.
        Count().fetch_add(1, std::memory_order_relaxed);
        const AudioDevice* head = Head().load(std::memory_order_relaxed);
        do {
            device->mNextDeferred = head;
        } while (!Head().compare_exchange_weak(head, device, std::memory_order_release, std::memory_order_relaxed));
        // The device must not be touched from here on: another thread may already have deleted it.
        PostDrain();
    }

    // One drain task at a time.
    static void PostDrain() noexcept
    {
        // A task is already on its way and has not started yet, so it will find the new entry too.
        if (DrainPosted().exchange(true, std::memory_order_acq_rel))
            return;
        bool posted = false;
        // The function is noexcept, so an exception from posting would end the process; it is
        // treated like a refused post.
        try {
            posted = PostToLibraryMainThread([] {
                // Cleared before the drain, not after it. A device pushed just after the drain
                // found the list empty would otherwise see the flag set, post nothing and stay on
                // the list.
                DrainPosted().store(false, std::memory_order_release);
                RunDeferredDeviceDestructions();
            });
        } catch (...) {
        }
        // Lets the next push or Resume try again; the devices stay on the list meanwhile.
        if (!posted)
            DrainPosted().store(false, std::memory_order_release);
    }

    // Returns how many devices were deleted. The outer loop takes the list again after each batch,
    // because destructors or other threads may have pushed more devices in the meantime.
    static std::size_t Drain() noexcept
    {
        std::size_t deleted = 0;
        while (const AudioDevice* list = Head().exchange(nullptr, std::memory_order_acquire)) {
            // Oldest first.
            const AudioDevice* reversed = nullptr;
            // Turns the stack round: after pushes of A, B, C the list reads C, B, A, and reversed
            // reads A, B, C.
            while (list) {
                const AudioDevice* next = list->mNextDeferred;
                list->mNextDeferred = reversed;
                reversed = list;
                list = next;
            }
            while (reversed) {
                // The link lives inside the device, so it is read before the delete.
                const AudioDevice* next = reversed->mNextDeferred;
                Count().fetch_sub(1, std::memory_order_relaxed);
                delete reversed;
                ++deleted;
                reversed = next;
            }
        }
        return deleted;
    }

    // Makes deferred deletion work again after the main thread's loop was replaced or closed, and
    // picks up what was left on the list.
    static void Resume() noexcept
    {
        // A function-local static, so the exit handler is registered once however often this runs.
        static const bool drainsAtExit = std::atexit([] { Drain(); }) == 0;
        (void)drainsAtExit;
        // A task dropped by a closed loop never cleared the flag, and with it set PostDrain would
        // refuse to post for good.
        DrainPosted().store(false, std::memory_order_release);
        if (Head().load(std::memory_order_acquire))
            PostDrain();
    }
};

void ResumeDeferredDeviceDestructions() { DeferredDestruction::Resume(); }

namespace {
// The I/O blocks running on this thread (a stacked device's cycle runs inside its master's block).
thread_local int tIOBlockDepth = 0;

// A counter rather than a flag, so that leaving an inner block does not make the outer one look
// finished. The destructor restores it even when the callback throws.
struct InIOBlock {
    InIOBlock() { ++tIOBlockDepth; }
    ~InIOBlock() { --tIOBlockDepth; }
    InIOBlock(const InIOBlock&) = delete;
    InIOBlock& operator=(const InIOBlock&) = delete;
};
} // namespace

// In both cases the caller must not use the device afterwards: it is either gone already or may be
// deleted by a drain at any moment.
void AudioDevice::OnLastRelease() const noexcept
{
    // Never inside an I/O block, not even one the main thread runs: the block's device would be
    // torn down around it (a stacked device's destructor under its member's device mutex).
    if (OnLibraryMainThread() && tIOBlockDepth == 0)
        delete this;
    else
        DeferredDestruction::Push(this);
}

std::size_t RunDeferredDeviceDestructions() { return DeferredDestruction::Drain(); }

// A momentary value: it may include a device whose push is still under way.
std::size_t GetDeferredDeviceDestructionCount()
{
    return DeferredDestruction::Count().load(std::memory_order_relaxed);
}

namespace {

// Counts from 1, so 0 is not handed out as an ID. Relaxed order is enough because the numbers need
// just be distinct.
std::uint64_t NextInstanceID()
{
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

AudioDevice::AudioDevice(std::uint32_t ioBlockSize, float sampleRate)
    : mInstanceID(NextInstanceID()),
      mSampleRate(sampleRate),
      mAlwaysRunning(ReadDebugFlag(DebugFlagAlwaysRunning())),
      mIOBlockSize(ioBlockSize),
      mMaximalIOBlockSize(static_cast<std::uint32_t>(GetMaximalIOBlocksize())),
      mMinimalIOBlockSize(static_cast<std::uint32_t>(GetMinimalIOBlocksize())),
      mAvailableSampleRates(GetStandardSampleRates())
{
    // The flags are read here so that TestToneEnabled has a stored value to fall back on when
    // realtime debug access is not allowed on the audio path.
    auto& database = zuncore::debug::DebugDatabase::Instance();
    const bool realtimeAccess = GetDebugDatabaseBool(database, kDebugRealtimeBlockingAccess, false);
    const bool testTone = ReadDebugFlag(DebugFlagEnableTestTone());
    StoreDeviceConstructionFlags(realtimeAccess, testTone);
}

AudioDevice::~AudioDevice() = default;

std::uint64_t AudioDevice::GetInstanceID() const { return mInstanceID; }

// --- identity and channels ---------------------------------------------------------------------

std::uint32_t AudioDevice::GetDeviceClassID(bool) const { return GetClassID(); }
zuncore::UTF16String AudioDevice::GetDeviceName(bool) const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mDeviceName;
}

zuncore::UTF16String AudioDevice::GetDeviceUID(bool) const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mDeviceUID;
}

std::uint32_t AudioDevice::GetNumberOfChannels(bool isInput) const
{
    return isInput ? mNumberOfInputChannels.load(std::memory_order_acquire)
                   : mNumberOfOutputChannels.load(std::memory_order_acquire);
}

// Names are built on first demand. One stale flag covers both directions, so both lists are
// rebuilt together before it is cleared.
void AudioDevice::GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names)
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    if (mChannelNamesStale) {
        BuildDefaultChannelNames(false);
        BuildDefaultChannelNames(true);
        mChannelNamesStale = false;
    }
    names = isInput ? mInputChannelNames : mOutputChannelNames;
}

// Numbers start at 1: a device named "Card" with two channels gives "Card 1" and "Card 2". A
// device without channels gets an empty list.
void AudioDevice::BuildDefaultChannelNames(bool isInput)
{
    std::vector<zuncore::UTF16String> names;
    const std::uint32_t count = GetNumberOfChannels(isInput);
    const zuncore::UTF16String deviceName = GetDeviceName(false);
    names.reserve(count);
    for (std::uint32_t n = 1; n <= count; ++n) {
        zuncore::UTF16String name = deviceName;
        name += u' ';
        name += zuncore::utility::AsciiToUTF16(std::to_string(n).c_str());
        names.push_back(std::move(name));
    }
    // Taken again when GetChannelNames is the caller, which the recursive mutex allows.
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    (isInput ? mInputChannelNames : mOutputChannelNames) = std::move(names);
}

zunmediatypes::ChannelMap AudioDevice::GetChannelMap(bool isInput) const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return isInput ? mInputChannelMap : mOutputChannelMap;
}

float AudioDevice::GetSampleRate() const { return mSampleRate.load(std::memory_order_acquire); }
bool AudioDevice::SampleRatesMatch() const { return true; }

// Each pointer may be null. The values asked for belong together, since the flag is held across
// all reads.
void AudioDevice::GetLoadStatistics(double* average, double* minimum, double* maximum, double* standardDeviation) const
{
    // Spinning is acceptable because the writer, UpdateLoadStatistics, holds the flag just while
    // it adds one value. Keep this section short too: the writer drops its value when it finds the
    // flag taken.
    while (mLoadLock.test_and_set(std::memory_order_acquire)) {
    }
    if (average)
        *average = mLoadStatistics.GetAverage();
    if (minimum)
        *minimum = mLoadStatistics.GetMinimum();
    if (maximum)
        *maximum = mLoadStatistics.GetMaximum();
    if (standardDeviation)
        *standardDeviation = mLoadStatistics.GetStandardDeviation();
    mLoadLock.clear(std::memory_order_release);
}

bool AudioDevice::IsAlive() const { return !mDead.load(std::memory_order_acquire); }
bool AudioDevice::IsRunning(bool) const { return mRunning.load(std::memory_order_acquire) != 0; }

bool AudioDevice::IsResampling() const
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    return std::any_of(mStreams.begin(), mStreams.end(), [](const auto& s) { return s->IsResampling(); });
}

std::uint32_t AudioDevice::GetLatency(bool isInput) const
{
    return isInput ? mInputLatency.load(std::memory_order_acquire) : mOutputLatency.load(std::memory_order_acquire);
}

std::uint32_t AudioDevice::GetIOBlockSize() const { return mIOBlockSize.load(std::memory_order_acquire); }
std::vector<std::uint32_t> AudioDevice::GetAvailableIOBlockSizes() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mAvailableIOBlockSizes;
}

std::vector<float> AudioDevice::GetAvailableSampleRates()
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mAvailableSampleRates;
}

void AudioDevice::SetAvailableSampleRates(const std::vector<float>& rates)
{
    // The copy is made before the lock and, being declared first, is destroyed after it with the
    // old content. Allocation and freeing thus stay outside mStateMutex; the other setters that
    // swap follow the same pattern.
    std::vector<float> copy(rates);
    std::lock_guard<std::mutex> lock(mStateMutex);
    mAvailableSampleRates.swap(copy);
}

void AudioDevice::GetIOBlockSizeLimits(std::uint32_t* minimal, std::uint32_t* maximal) const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (minimal)
        *minimal = mMinimalIOBlockSize;
    if (maximal)
        *maximal = mMaximalIOBlockSize;
}

void AudioDevice::SetAvailableIOBlockSizes(std::uint32_t minimal, std::uint32_t maximal)
{
    // BuildIOBlockSizeList takes int, so a value above 2147483647 is capped instead of turning
    // negative.
    const auto clampToInt = [](std::uint32_t v) {
        return static_cast<int>(std::min<std::uint32_t>(v, static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
    };
    std::vector<std::uint32_t> sizes = BuildIOBlockSizeList(clampToInt(minimal), clampToInt(maximal));
    std::lock_guard<std::mutex> lock(mStateMutex);
    mAvailableIOBlockSizes.swap(sizes);
    // The limits follow the list that was built, not the arguments. This relies on the list having
    // at least one size, with the smallest first and the largest last.
    mMinimalIOBlockSize = mAvailableIOBlockSizes.front();
    mMaximalIOBlockSize = mAvailableIOBlockSizes.back();
}

zuncore::UTF16String AudioDevice::GetMasterDeviceUID() const { return GetDeviceUID(false); }

// True for a device with inputs and no outputs; one with both directions, or with neither, gives
// false.
bool AudioDevice::IsInputMaster() const { return GetNumberOfChannels(true) >= 1 && GetNumberOfChannels(false) == 0; }

std::uint32_t AudioDevice::GetClockSource(bool) const { return 0; }

zuncore::UTF16String AudioDevice::GetClockSourceName(std::uint32_t, bool) const
{
    return zuncore::UTF16String(GetAudioDeviceString(AudioDeviceStringType(2)).c_str());
}

bool AudioDevice::HasControlPanel(bool) const { return false; }
void AudioDevice::OpenControlPanel(bool) {}

// The lock covers just the shared pointer; the function object is copied after it is released, so
// no I/O block is lost to that copy.
IOCallback AudioDevice::GetIOCallback() const
{
    std::shared_ptr<const IOCallback> callback;
    {
        std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
        callback = mIOCallback;
    }
    return callback ? *callback : IOCallback();
}

// Waits on mDeviceMutex for a block running on another thread, so once this returns the old
// callback is no longer being called there. From inside the callback the recursive mutex lets it
// through.
IOCallback AudioDevice::SetIOCallback(const IOCallback& callback)
{
    std::shared_ptr<const IOCallback> replacement;
    // An empty callback is stored as a null pointer, so ProcessIOBlock has to test just the
    // pointer.
    if (!callback.empty())
        replacement = std::make_shared<const IOCallback>(callback);
    {
        std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
        // After the swap, replacement holds the previous callback, which is what gets returned.
        replacement.swap(mIOCallback);
        // Starts the timing afresh: GetIOBlockInterval returns 0 until a new block has run, not a
        // gap that spans two callbacks.
        mLatestIOTimeStamp.store(0, std::memory_order_release);
    }
    // The previous one goes here, unless a block in flight on this thread still calls it.
    return replacement ? *replacement : IOCallback();
}

// Returns the seconds between the caller's lastStamp and the latest block, then moves lastStamp
// on. Stamps 10 ms apart give 0.01; the first call with 0, and a call with no new block since,
// give 0. Each caller keeps its own lastStamp.
double AudioDevice::GetIOBlockInterval(std::uint64_t& lastStamp)
{
    const std::uint64_t latest = mLatestIOTimeStamp.load(std::memory_order_acquire);
    double result = 0.0;
    if (lastStamp != 0 && latest != 0) {
        // Subtracts the smaller from the larger, since an unsigned difference the other way would
        // wrap to a huge interval.
        const std::uint64_t difference = latest > lastStamp ? latest - lastStamp : lastStamp - latest;
        result = static_cast<double>(zuncore::utility::HighPrecisionTime::ConvertToNanos(difference)) / 1e9;
    }
    lastStamp = latest;
    return result;
}

std::recursive_mutex& AudioDevice::GetMutex() { return mDeviceMutex; }

// --- streams -----------------------------------------------------------------------------------

AudioDeviceStreamPtr AudioDevice::CreateStream(bool isInput, const zunmediatypes::ChannelMap& map, float rate)
{
    // 64-bit sums, so that large block sizes and latencies cannot overflow before the clamp.
    const std::int64_t block = GetIOBlockSize();
    const std::int64_t latency = GetLatency(isInput);
    // At least three blocks, more once the latency exceeds one block. With a block of 512, a
    // latency of 256 gives max(1280, 1536) = 1536 frames, and a latency of 1000 gives max(2024,
    // 1536) = 2024.
    std::int64_t frames = std::max(latency + 2 * block, 3 * block);
    frames = std::clamp<std::int64_t>(frames, 0, std::numeric_limits<std::int32_t>::max());
    return CreateChannelMapStream(isInput, map, static_cast<std::uint32_t>(frames), rate);
}

// Returns a null pointer for an unusable rate, for a map that does not fit the device, or when the
// resampling setup reports an error. bufferFrames sizes just the rings this stream is the first to
// use.
AudioDeviceStreamPtr AudioDevice::CreateChannelMapStream(bool isInput, const zunmediatypes::ChannelMap& map,
                                                         std::uint32_t bufferFrames, float rate)
{
    if (!IsUsableStreamRate(rate))
        return {};
    // Held across the registration: the metering mark belongs to the thread in CreateMeteringStream.
    std::lock_guard<std::recursive_mutex> streamLock(mStreamMutex);
    std::uint32_t frames = bufferFrames;
    const float deviceRate = GetSampleRate();
    // An up-sampled input needs a larger ring; the "No Input" device runs at 0 Hz.
    if (isInput && rate != 0.0f && deviceRate > 0.0f && !(deviceRate >= rate)) {
        // Example: a 48000 stream on a 44100 device with 1536 frames scales to about 1671.8,
        // rounds to 1672 and gets 64 spare frames, 1736 in all.
        const float scaled = rate / deviceRate * static_cast<float>(bufferFrames);
        const double rounded = static_cast<double>(scaled) + 0.5;
        // Keeps the cast and the added 64 within int; a larger result leaves the caller's frame
        // count as it is.
        if (rounded < static_cast<double>(std::numeric_limits<std::int32_t>::max() - 64))
            frames = static_cast<std::uint32_t>(static_cast<int>(rounded) + 64);
    }
    AudioDeviceChannelMapStreamPtr stream(
        new AudioDeviceChannelMapStream(isInput, map, rate, deviceRate, GetIOBlockSize(), frames));
    // Must come before RegisterStream, which reads the mark to decide whether the rings get host
    // users.
    stream->SetMeteringOnly(mMeteringCreations > 0);
    return RegisterStream(stream);
}

// CreateStream has no parameter for metering, so the wish travels in mMeteringCreations. The
// stream mutex is held from raising to lowering it, which keeps a stream created on another thread
// from picking up the mark.
AudioDeviceStreamPtr AudioDevice::CreateMeteringStream(bool isInput, const zunmediatypes::ChannelMap& map)
{
    std::lock_guard<std::recursive_mutex> streamLock(mStreamMutex);
    ++mMeteringCreations;
    AudioDeviceStreamPtr stream;
    try {
        stream = CreateStream(isInput, map, GetSampleRate());
    } catch (...) {
        // Left raised, the count would turn each later stream of this device into a metering one.
        --mMeteringCreations;
        throw;
    }
    --mMeteringCreations;
    return stream;
}

// Passes the metering mark in the same way as CreateMeteringStream, with the caller's own buffer
// size and rate.
AudioDeviceStreamPtr AudioDevice::CreateMeteringChannelMapStream(bool isInput, const zunmediatypes::ChannelMap& map,
                                                                 std::uint32_t bufferFrames, float rate)
{
    std::lock_guard<std::recursive_mutex> streamLock(mStreamMutex);
    ++mMeteringCreations;
    AudioDeviceStreamPtr stream;
    try {
        stream = CreateChannelMapStream(isInput, map, bufferFrames, rate);
    } catch (...) {
        --mMeteringCreations;
        throw;
    }
    --mMeteringCreations;
    return stream;
}

// Collects one ring per mapped channel in a working copy, and installs the copy just when no
// channel had to be left out. A map of {0, 5} on a two-channel device collects one ring for two
// channels, so its user count is taken back and the result is null.
AudioDeviceStreamPtr AudioDevice::RegisterStream(const AudioDeviceChannelMapStreamPtr& stream)
{
    AudioDeviceStreamPtr result = stream;
    std::lock_guard<std::recursive_mutex> streamLock(mStreamMutex);
    const bool isInput = stream->IsInput();
    const zunmediatypes::ChannelMap& map = stream->GetChannelMap();
    const std::uint32_t channelCount = GetNumberOfChannels(isInput);
    // New rings go into this copy, so a refused stream leaves the device's own list as it was.
    PhysicalStreamVector copy = isInput ? mInputPhysicalStreams : mOutputPhysicalStreams;
    PhysicalStreamVector list;
    const int mapChannels = static_cast<int>(map.GetNumberOfChannels());
    list.reserve(static_cast<std::size_t>(std::max(mapChannels, 0)));
    for (int i = 0; i < mapChannels; ++i) {
        const int d = map[i];
        if (d < 0 || static_cast<std::uint32_t>(d) >= channelCount || static_cast<std::size_t>(d) >= copy.size())
            continue;
        // An existing ring is shared as it is, with the size its first stream asked for. A map
        // that names the same channel twice also ends here the second time and adds a second user.
        if (copy[d]) {
            copy[d]->AddUser();
            list.push_back(copy[d]);
        } else {
            AudioDevicePhysicalStreamPtr physical(new AudioDevicePhysicalStream());
            physical->AddUser();
            // Allocated before mDeviceMutex is taken, so I/O blocks go on running meanwhile.
            physical->Init(isInput, static_cast<int>(stream->GetRequestedBufferSize()),
                           static_cast<int>(GetBitsPerSample(isInput, static_cast<std::uint32_t>(d))));
            list.push_back(physical);
            copy[d] = physical;
        }
    }
    // A skipped channel makes list shorter than the map, which is how a bad map is noticed here.
    if (channelCount > 0 && list.size() == static_cast<std::size_t>(mapChannels)) {
        std::lock_guard<std::recursive_mutex> deviceLock(mDeviceMutex);
        stream->SetPhysicalStreams(list);
        // ProcessIOBlock measures just rings with host users, so a metering stream does not
        // influence how often the host is called.
        if (!stream->IsMeteringOnly())
            for (const auto& physical : list)
                physical->AddHostUser();
        mStreams.insert(stream);
        (isInput ? mInputPhysicalStreams : mOutputPhysicalStreams) = std::move(copy);
        if (SetupStreamResampling(stream->GetSampleRate()) != 0)
            result.reset();
    } else {
        // Nothing was installed: undo the users added to shared rings.
        for (const auto& physical : list)
            physical->RemoveUser();
        result.reset();
    }
    return result;
}

// Goes through the whole set, not just the newest stream, and stops at the first error; streams
// after it are then not set up.
ErrorCode AudioDevice::SetupStreamResampling(float rate)
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    (void)StreamsHaveSampleRate(rate);
    for (const auto& stream : mStreams) {
        // Streams added through AddStreamToSet are left alone, as in ReleaseStreamLocked.
        if (mHeldStreams.count(stream.get()) != 0)
            continue;
        const ErrorCode result = stream->SetupResampling(GetSampleRate(), GetIOBlockSize());
        if (result != ErrorCode(0))
            return result;
    }
    return ErrorCode(0);
}

// Exact comparison, and true when the device has no streams.
bool AudioDevice::StreamsHaveSampleRate(float rate) const
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    return std::all_of(mStreams.begin(), mStreams.end(), [rate](const auto& s) { return s->GetSampleRate() == rate; });
}

std::size_t AudioDevice::GetNumberOfStreams() const
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    return mStreams.size();
}

void AudioDevice::ReleaseStream(const AudioDeviceStreamPtr& stream)
{
    // Also yields null for a null stream, so that case returns here.
    auto* channelMapStream = dynamic_cast<AudioDeviceChannelMapStream*>(stream.get());
    if (!channelMapStream)
        return;
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    const AudioDeviceChannelMapStreamPtr key(channelMapStream);
    // A stream of another device, or one released before, is ignored; the user counts below must
    // go down once per registration.
    if (mStreams.find(key) == mStreams.end())
        return;
    ReleaseStreamLocked(key);
}

// The caller holds mStreamMutex. stream may refer to the element inside mStreams, as it does from
// ReleaseAllStreams, so erasing it has to be the last use of the reference.
void AudioDevice::ReleaseStreamLocked(const AudioDeviceChannelMapStreamPtr& stream)
{
    // A held stream got no rings from RegisterStream, so there are no users to take back; it just
    // leaves both sets.
    if (mHeldStreams.erase(stream.get()) != 0) {
        mStreams.erase(stream);
        return;
    }
    // Declared outside the lock scope, so rings whose last reference is here are freed after
    // mDeviceMutex is released.
    const PhysicalStreamVector taken = stream->TakePhysicalStreams();
    {
        std::lock_guard<std::recursive_mutex> deviceLock(mDeviceMutex);
        PhysicalStreamVector& vector = stream->IsInput() ? mInputPhysicalStreams : mOutputPhysicalStreams;
        for (const auto& physical : taken) {
            if (!physical)
                continue;
            if (!stream->IsMeteringOnly())
                physical->RemoveHostUser();
            // Takes back one user per ring in the stream's list, which matches the AddUser calls
            // in RegisterStream. When the last user goes the slot is emptied, and the next stream
            // on that channel gets a new ring with its own size.
            for (auto& entry : vector) {
                if (entry == physical && physical->RemoveUser() == 0)
                    entry.reset();
            }
        }
    }
    mStreams.erase(stream);
}

void AudioDevice::ReleaseAllStreams()
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    while (!mStreams.empty())
        ReleaseStreamLocked(*mStreams.begin());
}

// The mutex waits for a running block to end, and the flag makes new blocks return at their first
// test. The previous value is put back, so a reset during a longer suspension does not end it.
void AudioDevice::ResetStream(const AudioDeviceStreamPtr& stream)
{
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    const bool previous = mProcessingSuspended.exchange(true, std::memory_order_acq_rel);
    if (stream)
        stream->Reset();
    mProcessingSuspended.store(previous, std::memory_order_release);
}

void AudioDevice::ResetOutputStreams()
{
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    const bool previous = mProcessingSuspended.exchange(true, std::memory_order_acq_rel);
    // Slots of channels that no stream uses are null.
    for (const auto& physical : mOutputPhysicalStreams) {
        if (physical)
            physical->Reset();
    }
    mProcessingSuspended.store(previous, std::memory_order_release);
}

// Gives the block length at a lower stream rate, as the next multiple of 4 above the truncated
// value. A block of 512 at 48000 seen at 44100 is 470.4, so 470 + 4 = 474, cut to 472; an exact
// 256 becomes 260. At the device rate or above, the block stays unchanged.
std::uint32_t AudioDevice::GetIOBlockSizeForSampleRate(float rate) const
{
    const std::uint32_t block = GetIOBlockSize();
    const float deviceRate = GetSampleRate();
    if (deviceRate > rate) {
        const float scaled = static_cast<float>(block) * rate / deviceRate;
        // A negative rate ends here with 0, before the conversion to unsigned.
        if (!(scaled >= 0.0f))
            return 0;
        const auto truncated = static_cast<std::int64_t>(scaled);
        return static_cast<std::uint32_t>((truncated + 4) & ~std::int64_t(3));
    }
    return block;
}

bool AudioDevice::HasSettingsChanged() const { return false; }
ErrorCode AudioDevice::StartInput() { return ErrorCode(0); }
ErrorCode AudioDevice::StartOutput() { return ErrorCode(0); }
ErrorCode AudioDevice::Start() { return BaseStart(); }
ErrorCode AudioDevice::Stop() { return BaseStop(); }

// Just sets the running flag, so calling it twice is harmless to the state; no thread is started
// here.
ErrorCode AudioDevice::BaseStart()
{
    mRunning.exchange(1, std::memory_order_acq_rel);
    return ErrorCode(0);
}

ErrorCode AudioDevice::BaseStop()
{
    mRunning.exchange(0, std::memory_order_acq_rel);
    return ErrorCode(0);
}

// Needs both the value kept in the device and the debug flag as it is now. Turning the flag off
// works at once; turning it on does not reach a device built without it, unless
// SetAlwaysRunningMember is called.
bool AudioDevice::IsAlwaysRunning() const { return mAlwaysRunning && ReadDebugFlag(DebugFlagAlwaysRunning()); }
bool AudioDevice::IsInputStopped() const { return mInputStopped.load(std::memory_order_acquire); }
bool AudioDevice::IsSameDevice() const { return false; }

// --- operations of the device base -------------------------------------------------------------

void AudioDevice::SetDeviceUID(const zuncore::UTF16String& uid)
{
    zuncore::UTF16String copy(uid);
    std::lock_guard<std::mutex> lock(mStateMutex);
    mDeviceUID.swap(copy);
}

void AudioDevice::SetDeviceName(const zuncore::UTF16String& name)
{
    zuncore::UTF16String copy(name);
    std::lock_guard<std::mutex> lock(mStateMutex);
    mDeviceName.swap(copy);
}

// Stores the rate and nothing more. Existing streams learn of it when SetupStreamResampling next
// runs.
ErrorCode AudioDevice::SetSampleRate(float rate)
{
    mSampleRate.store(rate, std::memory_order_release);
    return ErrorCode(0);
}

ErrorCode AudioDevice::SetIOBlockSize(std::uint32_t frames)
{
    mIOBlockSize.store(frames, std::memory_order_release);
    return ErrorCode(0);
}

ErrorCode AudioDevice::SetClockSource(std::uint32_t, bool) { return ErrorCode(17); }

// Taking the mutex waits for a block running on another thread, so after suspending, no callback
// is in progress there.
void AudioDevice::SetProcessingSuspended(bool suspended)
{
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    mProcessingSuspended.store(suspended, std::memory_order_release);
}

bool AudioDevice::IsProcessingSuspended() const { return mProcessingSuspended.load(std::memory_order_acquire); }

// Sets the flag without waiting, so a block already past its tests may still finish after this
// returns.
void AudioDevice::SetProcessingSuspendedFlag(bool suspended)
{
    mProcessingSuspended.store(suspended, std::memory_order_release);
}

void AudioDevice::MarkDead()
{
    mDead.store(true, std::memory_order_release);
    // Tested first so that the name is not copied and converted when tracing is off.
    if (LibraryTrace().Enabled())
        TraceText("Device is dead: " + UTF8(GetDeviceName(false)));
}

bool AudioDevice::ReplaceDeadMembers() { return false; }
bool AudioDevice::HasIndependentSampleRate() const { return false; }

// The channels move together, so the fullest or emptiest ring sets the limit: rings with 300 and
// 120 frames give 120. Null slots are skipped, and kNoStreams tells "no rings" from "0 frames".
std::uint32_t AudioDevice::GetAvailableFrames(bool writable, const PhysicalStreamVector& streams)
{
    bool any = false;
    std::int32_t minimum = std::numeric_limits<std::int32_t>::max();
    for (const auto& stream : streams) {
        if (!stream)
            continue;
        const std::int32_t frames = writable ? static_cast<std::int32_t>(stream->GetWritableFrames())
                                             : static_cast<std::int32_t>(stream->GetReadableFrames());
        minimum = any ? std::min(minimum, frames) : frames;
        any = true;
    }
    return any ? static_cast<std::uint32_t>(minimum) : kNoStreams;
}

// Like GetAvailableFrames for reading, but rings used by metering streams alone do not count.
// Without a host ring the result is kNoStreams.
std::uint32_t AudioDevice::GetHostReadableFrames(const PhysicalStreamVector& streams)
{
    bool any = false;
    std::int32_t minimum = std::numeric_limits<std::int32_t>::max();
    for (const auto& stream : streams) {
        if (!stream || !stream->HasHostUsers())
            continue;
        minimum = std::min(minimum, static_cast<std::int32_t>(stream->GetReadableFrames()));
        any = true;
    }
    return any ? static_cast<std::uint32_t>(minimum) : kNoStreams;
}

// Runs one device block on the I/O thread. It calls the host repeatedly until the output rings
// hold the wanted frames, the input runs short or a call brings no gain. A block that finds the
// device suspended or locked is dropped without a call.
void AudioDevice::ProcessIOBlock(std::uint64_t timeStamp, bool preload, std::uint32_t frames)
{
    if (mProcessingSuspended.load(std::memory_order_acquire))
        return;
    // Waiting here could stall the audio thread behind a stream being added or released, so the
    // block is given up instead.
    std::unique_lock<std::recursive_mutex> lock(mDeviceMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // Suspension may have been set between the test and the lock.
    if (mProcessingSuspended.load(std::memory_order_acquire))
        return;
    // Set after both suspension tests, so a dropped block does not move the stamp that
    // GetIOBlockInterval reads.
    mLatestIOTimeStamp.store(timeStamp, std::memory_order_release);
    // Our own reference: the callback may replace itself or let go of this device while it runs.
    const std::shared_ptr<const IOCallback> callbackHolder = mIOCallback;
    if (!callbackHolder)
        return;
    const IOCallback& callback = *callbackHolder;
    // While this lives, OnLastRelease on this thread queues devices instead of deleting them under
    // the running block.
    const InIOBlock inBlock;
    // The owner does the pacing here, so the fill levels are not looked at and the host is called
    // once.
    if (mDrivenByOwner.load(std::memory_order_acquire)) {
        callback(timeStamp, preload, true);
        return;
    }

    // With no host rings the cast turns kNoStreams into -1.
    const auto measureInput = [this]() -> std::int32_t {
        return static_cast<std::int32_t>(GetHostReadableFrames(mInputPhysicalStreams));
    };
    const auto measureOutput = [this]() -> std::int32_t {
        return static_cast<std::int32_t>(GetHostReadableFrames(mOutputPhysicalStreams));
    };
    const std::int32_t wanted = static_cast<std::int32_t>(frames);
    // -1 means that input sets no limit, either because it is stopped or because no host stream
    // reads it.
    std::int32_t inputReadable = IsInputStopped() ? -1 : measureInput();
    std::int32_t outputReadable = measureOutput();
    bool called = false;
    bool grew = false;
    int round = 1;
    // Example: 1024 wanted, rings empty, no input, and each call adds 256 frames. The level goes
    // 256, 512, 768, 1024, and the fifth round stops at the level test after four calls. With no
    // host output the level stays at -1, grew stays false, and one call is made at most.
    do {
        // The first round is let through because nothing has been measured yet; later ones need
        // the last call to have added output, or a host that writes nothing would be called over
        // and over.
        if (round > 1 && !grew)
            break;
        if (outputReadable >= wanted)
            break;
        // A call needs a full block of input, so a partly filled ring is left for the next device
        // block.
        if (inputReadable != -1 && inputReadable < static_cast<std::int32_t>(GetIOBlockSize()))
            break;
        callback(timeStamp, preload, true);
        called = true;
        const std::int32_t newOutput = measureOutput();
        // When the input was stopped during the call, the last measured level stays in use.
        if (!IsInputStopped())
            inputReadable = measureInput();
        // A lower level means that the rings were changed or reset during the call, so the
        // comparison no longer says anything about progress.
        if (newOutput < outputReadable)
            break;
        grew = newOutput > outputReadable;
        outputReadable = newOutput;
        // Together with the loop condition this limits a block to 33 calls, even if the level
        // creeps up slowly.
        ++round;
    } while (round <= 33);
    // The host still gets one call per block; false tells it that the loop found no reason or not
    // enough input to run.
    if (!called)
        callback(timeStamp, preload, false);
}

// TryAddRef takes a reference and self adopts it without adding another, so it is given back on
// return, even when the handler throws. That may be the last one, so no member may be used after
// self is gone.
void AudioDevice::SendDeviceMessage(MessageWhat what, MessageType type, int data)
{
    const MessageCallback* callback = mMessageCallback.Load();
    // A device whose last reference has gone sends nothing (it is being destroyed).
    if (!callback || !TryAddRef())
        return;
    // Held across the call: a handler that lets go of the device does not end it inside the call.
    const AudioDevicePtr self(this, false);
    (*callback)(self, what, type, data);
}

// RegisterStream passes this to each new ring as its sample width.
std::uint32_t AudioDevice::GetBitsPerSample(bool, std::uint32_t) const { return 24; }
void AudioDevice::StopCallbackThreads() {}

// The two counts are stored one after the other, so a reader may briefly see a new input count
// with an old output count. The ring lists are not touched; ResizePhysicalStreams does that, and
// RegisterStream checks a channel against both.
void AudioDevice::SetNumberOfChannels(std::uint32_t inputs, std::uint32_t outputs)
{
    mNumberOfInputChannels.store(inputs, std::memory_order_release);
    mNumberOfOutputChannels.store(outputs, std::memory_order_release);
}

// --- non-virtual helpers -----------------------------------------------------------------------

std::uint32_t AudioDevice::GetMinimalIOBlockSize() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mMinimalIOBlockSize;
}

std::uint32_t AudioDevice::GetMaximalIOBlockSize() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mMaximalIOBlockSize;
}

// Replaces the list alone; unlike SetAvailableIOBlockSizes it leaves the minimal and maximal size
// as they are.
void AudioDevice::SetAvailableIOBlockSizeList(const std::vector<std::uint32_t>& sizes)
{
    std::vector<std::uint32_t> copy(sizes);
    std::lock_guard<std::mutex> lock(mStateMutex);
    mAvailableIOBlockSizes.swap(copy);
}

void AudioDevice::SetLatency(bool isInput, std::uint32_t frames)
{
    (isInput ? mInputLatency : mOutputLatency).store(frames, std::memory_order_release);
}

// An empty map means "leave this direction alone"; to store an empty one, call SetChannelMap.
void AudioDevice::SetChannelMaps(const zunmediatypes::ChannelMap& input, const zunmediatypes::ChannelMap& output)
{
    if (input.GetNumberOfChannels() > 0)
        SetChannelMap(true, input);
    if (output.GetNumberOfChannels() > 0)
        SetChannelMap(false, output);
}

void AudioDevice::SetChannelMap(bool isInput, const zunmediatypes::ChannelMap& map)
{
    zunmediatypes::ChannelMap copy(map);
    std::lock_guard<std::mutex> lock(mStateMutex);
    std::swap(isInput ? mInputChannelMap : mOutputChannelMap, copy);
}

// Stored without a lock, so set it before other threads can reach PostToUIThread.
void AudioDevice::SetUIThreadExecutor(const UIThreadExecutor& executor) { mUIThreadExecutor = executor; }

// Without an executor the task is dropped, not run on the calling thread.
void AudioDevice::PostToUIThread(const boost::function<void()>& task, unsigned delayMs)
{
    if (mUIThreadExecutor)
        mUIThreadExecutor(task, delayMs);
}

void AudioDevice::SetMessageCallback(const MessageCallback& callback) { mMessageCallback.Store(callback); }

AudioDevice::MessageCallback AudioDevice::GetMessageCallback() const
{
    const MessageCallback* callback = mMessageCallback.Load();
    return callback ? *callback : MessageCallback();
}

// Switches ProcessIOBlock from its fill-level loop to a single host call per block.
void AudioDevice::SetDrivenByOwner() { mDrivenByOwner.store(true, std::memory_order_release); }
bool AudioDevice::IsDrivenByOwner() const { return mDrivenByOwner.load(std::memory_order_acquire); }

// The load is the time spent divided by the time one block lasts. A block of 512 at 48000 lasts
// about 10.67 ms, so 5.33 ms of work gives 0.5, and above 1 the work takes longer than the block.
// A stamp of 0 means "not measured".
void AudioDevice::UpdateLoadStatistics(const std::uint64_t& now, const std::uint64_t& blockStart)
{
    if (now == 0 || blockStart == 0)
        return;
    const double rate = GetSampleRate();
    const double block = GetIOBlockSize();
    // Guards the divisions below; a device may run at 0 Hz.
    if (!(rate > 0.0) || !(block > 0.0))
        return;
    const std::uint64_t difference = now > blockStart ? now - blockStart : blockStart - now;
    const double seconds = static_cast<double>(zuncore::utility::HighPrecisionTime::ConvertToNanos(difference)) / 1e9;
    const double load = seconds / (block / rate);
    // Stored before the flag is tried, so GetLatestLoad is current even when the statistics miss
    // this value.
    mLatestLoad.store(load, std::memory_order_release);
    // The audio thread never waits: a reader holding the flag costs this one value.
    if (!mLoadLock.test_and_set(std::memory_order_acquire)) {
        mLoadStatistics.AddValue(load);
        mLoadLock.clear(std::memory_order_release);
    }
}

float AudioDevice::GetLatestLoad() const { return static_cast<float>(mLatestLoad.load(std::memory_order_acquire)); }
std::uint64_t AudioDevice::GetLatestIOTimeStamp() const { return mLatestIOTimeStamp.load(std::memory_order_acquire); }

// New slots start out null and are filled by RegisterStream on demand. Shrinking drops the
// device's references to the cut rings, which ReleaseStreamLocked then no longer finds in the
// list.
void AudioDevice::ResizePhysicalStreams(std::uint32_t inputs, std::uint32_t outputs)
{
    std::lock_guard<std::recursive_mutex> streamLock(mStreamMutex);
    std::lock_guard<std::recursive_mutex> deviceLock(mDeviceMutex);
    mInputPhysicalStreams.resize(inputs);
    mOutputPhysicalStreams.resize(outputs);
}

// Returns a reference, not a copy. The lists are changed with both mStreamMutex and mDeviceMutex
// held, so a reader has to hold one of them for as long as it uses the result.
const PhysicalStreamVector& AudioDevice::GetPhysicalStreams(bool isInput) const
{
    return isInput ? mInputPhysicalStreams : mOutputPhysicalStreams;
}

// While set, ProcessIOBlock starts its loop without waiting for a full block of input.
void AudioDevice::SetInputStopped(bool stopped) { mInputStopped.store(stopped, std::memory_order_release); }
void AudioDevice::SetAlwaysRunningMember(bool alwaysRunning) { mAlwaysRunning = alwaysRunning; }

// A snapshot, held streams included; its pointers keep the streams alive after the mutex is
// released.
std::vector<AudioDeviceChannelMapStreamPtr> AudioDevice::GetStreams() const
{
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    return {mStreams.begin(), mStreams.end()};
}

// Adds a stream without giving it rings or users. The held mark makes SetupStreamResampling skip
// it and makes a release just remove it.
void AudioDevice::AddStreamToSet(const AudioDeviceChannelMapStreamPtr& stream)
{
    if (!stream)
        return;
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    // Marked just when newly inserted: a mark on a stream that RegisterStream had installed would
    // make its release skip the ring users.
    if (mStreams.insert(stream).second)
        mHeldStreams.insert(stream.get());
}

std::recursive_mutex& AudioDevice::GetStreamMutex() const { return mStreamMutex; }

// --- test tone ---------------------------------------------------------------------------------

namespace {
// Positions in the tone, in frames, carried from block to block so that the sine goes on without a
// jump. Each sample format has its own.
std::uint64_t sToneCounterFloat = 0;
std::uint64_t sToneCounterInt16 = 0;
// 2 * pi * 440, the angle in radians that a 440 Hz tone covers in one second.
constexpr double kTwoPi440 = 2764.60153508;

// Reads the live flag if the audio path may do so, else the value kept when a device was
// constructed.
bool TestToneEnabled()
{
    return IsRealtimeDebugAccessAllowed() ? ReadDebugFlag(DebugFlagEnableTestTone()) : IsTestToneEnabledAtConstruction();
}
} // namespace

// Mixes the tone into the first channel at an amplitude of 0.2, on top of what is there. stride
// counts samples: with interleaved stereo it is 2, and the tone lands on samples 0, 2, 4 and so
// on.
void AudioDevice::AddTestTone(std::uint32_t channel, float* samples, int stride, int frames)
{
    const double rate = GetSampleRate();
    if (!TestToneEnabled() || samples == nullptr || channel != 0 || frames <= 0 || !(rate > 0.0))
        return;
    for (int i = 0; i < frames; ++i)
        samples[static_cast<std::ptrdiff_t>(i) * stride] +=
            static_cast<float>(std::sin(static_cast<double>(sToneCounterFloat + i) / rate * kTwoPi440) * 0.2);
    sToneCounterFloat += static_cast<std::uint64_t>(frames);
}

// The 16-bit form of the same tone; its peak is 0.2 * 32768, cut to 6553.
void AudioDevice::AddTestTone(std::uint32_t channel, std::int16_t* samples, int stride, int frames)
{
    const double rate = GetSampleRate();
    if (!TestToneEnabled() || samples == nullptr || channel != 0 || frames <= 0 || !(rate > 0.0))
        return;
    for (int i = 0; i < frames; ++i) {
        const auto tone = static_cast<std::int16_t>(
            std::trunc(std::sin(static_cast<double>(sToneCounterInt16 + i) / rate * kTwoPi440) * 0.2 * 32768.0));
        auto& sample = samples[static_cast<std::ptrdiff_t>(i) * stride];
        // The sum is reduced to 16 bits, so it wraps and does not saturate: 30000 + 6000 becomes
        // -29536.
        sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(sample) + static_cast<std::uint16_t>(tone));
    }
    sToneCounterInt16 += static_cast<std::uint64_t>(frames);
}

// --- device message bracket --------------------------------------------------------------------

ScDeviceSignalBeginEnd::ScDeviceSignalBeginEnd(const AudioDevicePtr& device, const AudioDevice::MessageCallback& callback,
                                               AudioDevice::MessageType type)
    : mDevice(device), mCallback(callback), mType(type)
{
    // An empty callback turns all three messages of the bracket off.
    if (mCallback)
        mCallback(mDevice, AudioDevice::kDeviceMessageBegin, mType, 0);
}

// Sent from the destructor so that Begin gets its End on early returns and exceptions too. The
// data is 1 if SignalSuccess was called and 0 if not. The callback must not throw here, since
// destructors are noexcept by default.
ScDeviceSignalBeginEnd::~ScDeviceSignalBeginEnd()
{
    if (mCallback)
        mCallback(mDevice, AudioDevice::kDeviceMessageEnd, mType, mSuccess ? 1 : 0);
}

// Sends the Change message at once, between Begin and End; a second call would send a second one.
void ScDeviceSignalBeginEnd::SignalSuccess(int data)
{
    mSuccess = true;
    if (mCallback)
        mCallback(mDevice, AudioDevice::kDeviceMessageChange, mType, data);
}

} // namespace zunaudiodevice
