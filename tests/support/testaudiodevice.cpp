/*
 * An audio device for tests that can be driven by hand through RunBlock, WriteInput and
 * ReadOutput, or play by itself on its own thread. In self-playing mode, Start opens a take in the
 * playback log and launches Play, which feeds a ramp into the input rings, runs the host's block,
 * drains the output rings and logs the result each period. Stop and the destructor end that thread
 * through StopPlaying. Configured error codes make calls such as Open and Start fail on demand.
 * Process-wide lists record the live devices and the threads that destroyed devices.
 */
#include "testaudiodevice.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/utility/time.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace zadtest {

namespace {
// Guards both LiveList and DestructionThreads.
std::mutex& LiveMutex()
{
    static std::mutex sMutex;
    return sMutex;
}
std::vector<TestAudioDevice*>& LiveList()
{
    static std::vector<TestAudioDevice*> sList;
    return sList;
}
// Leaked: devices may go in exit handlers, after the statics of this file.
std::vector<std::thread::id>& DestructionThreads()
{
    static auto* sThreads = new std::vector<std::thread::id>();
    return *sThreads;
}
} // namespace

// --- PlaybackLog ---------------------------------------------------------------------------------

void PlaybackLog::SetProbe(std::function<std::int64_t()> probe)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mProbe = std::move(probe);
}

std::vector<PlaybackLog::Take> PlaybackLog::GetTakes() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mTakes;
}

// Returns the index that AddPeriod needs to find this take again.
std::size_t PlaybackLog::BeginTake(const zuncore::UTF16String& uid, float sampleRate, std::uint32_t blockSize,
                                   std::uint32_t channels)
{
    // The probe is copied under the lock but called outside it, so it may use this log itself
    // without a deadlock.
    std::function<std::int64_t()> probe;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        probe = mProbe;
    }
    Take take;
    take.uid = uid;
    take.sampleRate = sampleRate;
    take.blockSize = blockSize;
    take.probe = probe ? probe() : 0;
    take.played.resize(channels);
    // Reserved up front so that AddPeriod, which keeps at most mCapacity samples per channel, does
    // not reallocate on the playing thread.
    for (auto& channel : take.played)
        channel.reserve(mCapacity);
    std::lock_guard<std::mutex> lock(mMutex);
    mTakes.push_back(std::move(take));
    return mTakes.size() - 1;
}

// Each buffer must hold at least the given number of frames. An index past the list is ignored.
void PlaybackLog::AddPeriod(std::size_t index, const std::vector<std::vector<float>>& buffers, std::uint32_t frames,
                            std::uint32_t wanted)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (index >= mTakes.size())
        return;
    Take& take = mTakes[index];
    ++take.periods;
    const std::size_t before = take.played.empty() ? 0 : take.played.front().size();
    // The inner min keeps the unsigned subtraction from wrapping. With a capacity of 1000, 900
    // samples held and 256 new frames, 100 are kept and 156 count as dropped.
    const std::size_t kept = std::min<std::size_t>(frames, mCapacity - std::min(mCapacity, before));
    take.dropped += frames - kept;
    for (std::size_t c = 0; c < take.played.size() && c < buffers.size(); ++c)
        take.played[c].insert(take.played[c].end(), buffers[c].begin(), buffers[c].begin() + kept);
    // A gap is the position at which a period came up short. Silence before the first sample is
    // not a gap, and repeated empty periods count once: three of them after 512 frames give a
    // single entry, 512.
    const std::size_t end = before + kept;
    if (frames < wanted && end > 0 && (take.gaps.empty() || take.gaps.back() != end))
        take.gaps.push_back(end);
}

// --- TestAudioDevice -----------------------------------------------------------------------------

std::atomic<int> TestAudioDevice::sLiveDevices{0};

// Rises from 0 to just under 1 and restarts every 1024 frames; odd channels are negated. Frame 512
// gives 0.5 on channel 0 and -0.5 on channel 1. Dividing by a power of two keeps the values exact,
// so tests can compare them for equality.
float TestAudioDevice::InputRampSample(std::uint32_t channel, std::uint64_t frame)
{
    const float value = static_cast<float>(frame % 1024u) / 1024.0f;
    return channel % 2u ? -value : value;
}

TestAudioDevice::TestAudioDevice(const Config& config)
    : AudioDevice(config.blockSize, config.sampleRate), mConfig(config)
{
    SetDeviceUID(config.uid);
    SetDeviceName(config.name);
    ++sLiveDevices;
    std::lock_guard<std::mutex> lock(LiveMutex());
    LiveList().push_back(this);
}

TestAudioDevice::~TestAudioDevice()
{
    // Comes first because the player thread calls methods of this object and uses its members.
    StopPlaying();
    {
        std::lock_guard<std::mutex> lock(LiveMutex());
        auto& list = LiveList();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        DestructionThreads().push_back(std::this_thread::get_id());
    }
    --sLiveDevices;
}

std::vector<std::thread::id> TestAudioDevice::GetDestructionThreads()
{
    std::lock_guard<std::mutex> lock(LiveMutex());
    return DestructionThreads();
}

void TestAudioDevice::ClearDestructionThreads()
{
    std::lock_guard<std::mutex> lock(LiveMutex());
    DestructionThreads().clear();
}

std::vector<TestAudioDevicePtr> TestAudioDevice::GetLiveDevices()
{
    std::vector<TestAudioDevicePtr> result;
    std::lock_guard<std::mutex> lock(LiveMutex());
    for (TestAudioDevice* device : LiveList())
        if (device->GetRefCount() > 0) // not while it is made or once its last reference went
            result.emplace_back(device);
    return result;
}

// Searches from the newest device back, so when several live devices share a UID the latest one
// wins. The other references are dropped after LiveMutex is released, which matters because the
// destructor takes it.
TestAudioDevicePtr TestAudioDevice::FindLiveDevice(const zuncore::UTF16String& uid)
{
    const auto live = GetLiveDevices();
    for (auto it = live.rbegin(); it != live.rend(); ++it)
        if ((*it)->GetDeviceUID(false) == uid)
            return *it;
    return {};
}

// Puts the change between a begin and an end message; data travels with the change message alone.
void TestAudioDevice::SendChange(MessageType type, int data)
{
    SendDeviceMessage(kDeviceMessageBegin, type, 0);
    SendDeviceMessage(kDeviceMessageChange, type, data);
    SendDeviceMessage(kDeviceMessageEnd, type, 1);
}

zunaudiodevice::ErrorCode TestAudioDevice::Open()
{
    // Counted before the configured failure, so failed attempts show up too. Start counts the same
    // way.
    ++openCount;
    if (mConfig.openResult != zunaudiodevice::ErrorCode(0))
        return mConfig.openResult;
    SetNumberOfChannels(mConfig.inputs, mConfig.outputs);
    ResizePhysicalStreams(mConfig.inputs, mConfig.outputs);
    if (!mConfig.availableIOBlockSizes.empty()) {
        // Takes the first and last entries as the range, so the configured list must be in
        // ascending order.
        SetAvailableIOBlockSizes(mConfig.availableIOBlockSizes.front(), mConfig.availableIOBlockSizes.back());
        SetAvailableIOBlockSizeList(mConfig.availableIOBlockSizes);
    }
    if (!mConfig.availableSampleRates.empty())
        SetAvailableSampleRates(mConfig.availableSampleRates);
    return zunaudiodevice::ErrorCode(0);
}

zunaudiodevice::ErrorCode TestAudioDevice::Close()
{
    ++closeCount;
    return zunaudiodevice::ErrorCode(0);
}

zunaudiodevice::ErrorCode TestAudioDevice::Start()
{
    ++startCount;
    if (mConfig.startResult != zunaudiodevice::ErrorCode(0))
        return mConfig.startResult;
    // The thread starts only after the base class has started, so a failed start leaves no player
    // behind.
    const zunaudiodevice::ErrorCode result = AudioDevice::Start();
    if (result == zunaudiodevice::ErrorCode(0) && mConfig.selfPlaying)
        StartPlaying();
    return result;
}

zunaudiodevice::ErrorCode TestAudioDevice::Stop()
{
    ++stopCount;
    // The player ends before the base class stops, so a stop from another thread leaves no period
    // running into it.
    StopPlaying();
    return AudioDevice::Stop();
}

void TestAudioDevice::StopCallbackThreads() { StopPlaying(); }

bool TestAudioDevice::IsPlaying() const
{
    std::lock_guard<std::mutex> lock(mPlayerMutex);
    // A player stopped from its own thread stays joinable, hence the check of the flag as well.
    return mPlayer.joinable() && !mStopPlayer;
}

void TestAudioDevice::StartPlaying()
{
    std::unique_lock<std::mutex> lock(mPlayerMutex);
    if (mPlayer.joinable()) {
        if (!mStopPlayer)
            return;  // already playing
        // Stopped from its own thread earlier: that thread ends by itself.
        std::thread previous = std::move(mPlayer);
        // The old thread takes this mutex again at the end of its period, so joining while holding
        // it would deadlock.
        lock.unlock();
        previous.join();
        lock.lock();
    }
    // The take is opened before the thread exists, so the first AddPeriod finds it. Without a log
    // the index goes unused.
    const std::size_t take =
        mConfig.playbackLog ? mConfig.playbackLog->BeginTake(GetDeviceUID(false), GetSampleRate(), GetIOBlockSize(),
                                                             GetNumberOfChannels(false))
                            : 0;
    // Cleared only once the previous thread is joined; earlier, that thread could miss its stop
    // and play on.
    mStopPlayer = false;
    mPlayer = std::thread([this, take] { Play(take); });
}

void TestAudioDevice::StopPlaying()
{
    std::thread player;
    {
        std::lock_guard<std::mutex> lock(mPlayerMutex);
        mStopPlayer = true;
        if (!mPlayer.joinable() || mPlayer.get_id() == std::this_thread::get_id())
            return;  // a stop from the player's own thread only asks it to end
        // Moved out so that the join runs without the mutex, which the player needs to leave its
        // wait. A second caller then finds nothing to join.
        player = std::move(mPlayer);
    }
    // Cuts the wait for the next period short.
    mPlayerWake.notify_all();
    player.join();
}

// One period after another at the device's pace: capture the input ramp, run the block, play.
void TestAudioDevice::Play(std::size_t take)
{
    std::vector<float> input;
    std::vector<std::vector<float>> output;
    std::uint64_t inputFrame = 0;
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mPlayerMutex);
    while (!mStopPlayer) {
        // The mutex covers just the flag and the wait. The host's callback may stop the device
        // from within the period, and StopPlaying locks this mutex.
        lock.unlock();
        // Read anew each period, so a changed block size or rate takes effect while playing. The
        // fallbacks prevent a period of no length and a division by zero.
        const std::uint32_t block = std::max<std::uint32_t>(GetIOBlockSize(), 1);
        const float rate = GetSampleRate() > 0.0f ? GetSampleRate() : 48000.0f;
        output.resize(GetNumberOfChannels(false));
        for (auto& channel : output)
            channel.assign(block, 0.0f);
        std::uint32_t played = 0;
        {
            // The rings change under the device mutex: a period that finds it taken plays nothing,
            // as a driver thread skips a block it cannot lock.
            std::unique_lock<std::recursive_mutex> device(GetMutex(), std::try_to_lock);
            // Not waiting here also means that a caller who holds the device mutex while joining
            // this thread does not block it at this point.
            if (device.owns_lock()) {
                input.resize(block);
                for (std::uint32_t c = 0; c < GetNumberOfChannels(true); ++c) {
                    for (std::uint32_t i = 0; i < block; ++i)
                        input[i] = InputRampSample(c, inputFrame + i);
                    WriteInput(c, input.data(), static_cast<int>(block));
                }
                // The input is written first so that the host can read it in the same period, and
                // the output is drained after the host has written it.
                RunBlock(block, zuncore::utility::HighPrecisionTime::GetCurrentTime());
                for (std::uint32_t c = 0; c < output.size(); ++c)
                    played = std::max(played, ReadOutput(c, output[c].data(), static_cast<int>(block)));
            }
        }
        // Advances even when the period was skipped, so lost input shows as a jump in the ramp.
        inputFrame += block;
        if (mConfig.playbackLog)
            mConfig.playbackLog->AddPeriod(take, output, played, block);
        // Counts from the previous deadline, not from now, so delays do not add up: 480 frames at
        // 48000 Hz always add 10 ms, and after a late period the next one follows with a shorter
        // wait or none.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(block / static_cast<double>(rate)));
        lock.lock();
        mPlayerWake.wait_until(lock, next, [this] { return mStopPlayer; });
    }
}

zunaudiodevice::ErrorCode TestAudioDevice::SetSampleRate(float rate)
{
    // A configured refusal returns before the base class is reached, so the current rate stays.
    // SetIOBlockSize works alike.
    if (mConfig.sampleRateResult != zunaudiodevice::ErrorCode(0))
        return mConfig.sampleRateResult;
    return AudioDevice::SetSampleRate(rate);
}

zunaudiodevice::ErrorCode TestAudioDevice::SetIOBlockSize(std::uint32_t frames)
{
    if (mConfig.blockSizeResult != zunaudiodevice::ErrorCode(0))
        return mConfig.blockSizeResult;
    return AudioDevice::SetIOBlockSize(frames);
}

// Takes no device lock itself; Play already holds it. The time stamp goes to the host unchanged,
// while the load is measured with separate clock readings.
void TestAudioDevice::RunBlock(std::uint32_t frames, std::uint64_t timeStamp, bool preload)
{
    const std::uint64_t blockStart = zuncore::utility::HighPrecisionTime::GetCurrentTime();
    ProcessIOBlock(timeStamp, preload, frames);
    UpdateLoadStatistics(zuncore::utility::HighPrecisionTime::GetCurrentTime(), blockStart);
}

std::uint32_t TestAudioDevice::WriteInput(std::uint32_t channel, const float* samples, int frames)
{
    const auto& rings = GetPhysicalStreams(true);
    if (channel >= rings.size() || !rings[channel])
        return 0;
    rings[channel]->Write(samples, 1, frames);
    // This is the count asked for, not one reported by the ring.
    return static_cast<std::uint32_t>(frames);
}

// May return fewer frames than asked, and 0 for a channel without a ring; Play logs a shortfall as
// a gap.
std::uint32_t TestAudioDevice::ReadOutput(std::uint32_t channel, float* samples, int frames)
{
    const auto& rings = GetPhysicalStreams(false);
    if (channel >= rings.size() || !rings[channel])
        return 0;
    return static_cast<std::uint32_t>(rings[channel]->ReadInterleavedFloat(samples, 1, frames, false, true));
}

// The result of Open is not passed on, so a configuration with an open error still yields a
// device. Its openCount is already 1.
TestAudioDevicePtr MakeOpenTestDevice(const TestAudioDevice::Config& config)
{
    TestAudioDevicePtr device(new TestAudioDevice(config));
    device->Open();
    return device;
}

} // namespace zadtest
