#include "classes/nullaudiodevice.h"

#include "classes/stackeddeviceaccess.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/config/localizer.h>
#include <zuncore/threads/executor.h>
#include <zuncore/utility/time.h>

#include <boost/function.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace zunaudiodevice {

const std::uint32_t kNullDeviceClassIdentifier = MakeClassIdentifier('n', 'u', 'l', 'l');

namespace {

constexpr std::uint32_t kNoStreams = 0xFFFFFFFFu;
constexpr std::uint32_t kPlainSampleRate = 48000;
constexpr std::uint32_t kPlainIOBlockSize = 2048;
constexpr double kFallbackPeriodMs = kPlainIOBlockSize * 1000.0 / kPlainSampleRate;
// A wait longer than this is not a block period of any configuration the library accepts.
constexpr double kMaximalDelayMs = 60000.0;
// The share of the offset from the schedule that each wait takes back.
constexpr double kScheduleGain = 0.125;

std::mutex& TickExecutorOverrideMutex()
{
    static std::mutex mutex;
    return mutex;
}

zuncore::threads::ExecutorPtr& TickExecutorOverride()
{
    static zuncore::threads::ExecutorPtr executor;
    return executor;
}

zuncore::threads::ExecutorPtr GetTickExecutor()
{
    {
        std::lock_guard<std::mutex> lock(TickExecutorOverrideMutex());
        if (TickExecutorOverride())
            return TickExecutorOverride();
    }
    return zuncore::threads::GetCPUBoundExecutor();
}

double MillisecondsBetween(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t difference = a > b ? a - b : b - a;
    return static_cast<double>(zuncore::utility::HighPrecisionTime::ConvertToNanos(difference)) / 1000000.0;
}

// --- stacked devices ---------------------------------------------------------------------------
// A stacked device joins two member devices of one class; its substitute and its restore need what
// only the stacked device knows. These two functions are the only places that look at it.

struct StackedIdentity {
    std::uint32_t memberClassID = 0;
    zuncore::UTF16String inputUID;
    zuncore::UTF16String inputName;
};

// True when device is a stacked device; fills its member class and its input side.
bool ReadStackedIdentity(const AudioDevicePtr& device, StackedIdentity& out)
{
    const StackedDeviceAccess* stacked = AsStackedDevice(device.get());
    if (!stacked)
        return false;
    out.memberClassID = stacked->GetMemberClassID();
    out.inputUID = device->GetDeviceUID(true);
    // One device serving both directions answers its input name as its output name.
    out.inputName = device->GetDeviceUID(false) == out.inputUID ? device->GetDeviceName(false)
                                                                 : device->GetDeviceName(true);
    return true;
}

// After a restore selected a stacked device: it gets the limits kept from the substitute when it
// is not alive, and the kept sample rates in every case.
void ApplyKeptSettingsToStackedDevice(const AudioDeviceAccessorPtr& device, std::uint32_t minimal,
                                      std::uint32_t maximal, const std::vector<float>& rates)
{
    if (!device || !AsStackedDevice(device.get()))
        return;
    if (!device->IsAlive())
        device->SetAvailableIOBlockSizes(minimal, maximal);
    device->SetAvailableSampleRates(rates);
}

// The streams of another device; AudioDevice::GetStreams is protected.
std::vector<AudioDeviceChannelMapStreamPtr> StreamsOf(const AudioDevice& device);

} // namespace

// --- the timer ---------------------------------------------------------------------------------

double GetNullDeviceTickPeriod(std::uint32_t ioBlockSize, float sampleRate)
{
    const double period = static_cast<double>(ioBlockSize) * 1000.0 / static_cast<double>(sampleRate);
    if (!std::isfinite(period) || !(period > 0.0))
        return kFallbackPeriodMs;
    return period;
}

unsigned ComputeNullDeviceTickDelay(double elapsedMs, double periodMs, double& fractionCarry, double scheduleOffsetMs)
{
    if (!std::isfinite(periodMs) || !(periodMs > 0.0))
        periodMs = kFallbackPeriodMs;
    if (!std::isfinite(fractionCarry) || fractionCarry < 0.0 || fractionCarry >= 1.0)
        fractionCarry = 0.0;
    double period = periodMs;
    if (elapsedMs > 0.0 && elapsedMs < 2.0 * periodMs)
        period = periodMs - (elapsedMs - periodMs) * 0.5;
    if (std::isfinite(scheduleOffsetMs))
        period -= std::clamp(scheduleOffsetMs * kScheduleGain, -0.5 * periodMs, 0.5 * periodMs);
    if (period >= kMaximalDelayMs)
        return static_cast<unsigned>(kMaximalDelayMs);
    const double whole = std::floor(period);
    unsigned delay = static_cast<unsigned>(whole);
    fractionCarry += period - whole;
    if (fractionCarry >= 1.0) {
        fractionCarry -= 1.0;
        delay += 1;
    }
    // The pool would run a zero delay at once, over and over.
    return std::max(delay, 1u);
}

// Shared by the device and its posted ticks. A tick reaches the device only through this record,
// only while the chain that posted it is the armed one (same generation) and the device still has
// a reference (it takes its own with TryAddRef, so the host may let go of the device inside its
// callback), and it registers while it runs, so that Stop can wait for it.
struct NullAudioDevice::TickControl {
    std::mutex mutex;
    std::condition_variable idle;
    NullAudioDevice* device = nullptr;  // null once the device is being destroyed
    std::uint64_t generation = 0;       // moves on every arm and disarm
    bool armed = false;
    zuncore::threads::ExecutorPtr executor;
    double fractionCarry = 0.0;
    std::uint64_t stamp = 0;            // time of the latest tick (or GetIOBlockInterval)
    // The schedule of one period per tick since the first tick of a run: the time of the latest
    // tick, how far it lay behind the schedule (ms), and the period the schedule counts in.
    bool scheduled = false;
    std::uint64_t lastTick = 0;
    double scheduleOffset = 0.0;
    double schedulePeriod = 0.0;
    std::vector<std::thread::id> running; // threads inside a tick

    std::size_t RunningElsewhere() const
    {
        const auto self = std::this_thread::get_id();
        return static_cast<std::size_t>(
            std::count_if(running.begin(), running.end(), [self](const std::thread::id& id) { return id != self; }));
    }
};

// The task a tick posts for the next one: small enough for the task's own buffer, so that posting
// it allocates nothing.
struct NullAudioDevice::NextTick {
    std::weak_ptr<TickControl> control;
    std::uint64_t generation;
    void operator()() const { RunIfAlive(control, generation); }
};

void NullAudioDevice::RunIfAlive(const std::weak_ptr<TickControl>& weak, std::uint64_t generation)
{
    const std::shared_ptr<TickControl> control = weak.lock();
    if (!control)
        return;
    NullAudioDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(control->mutex);
        if (!control->device || !control->armed || control->generation != generation)
            return;
        // The destructor clears control->device under this mutex: the memory is valid here.
        if (!control->device->TryAddRef())
            return;
        device = control->device;
        control->running.push_back(std::this_thread::get_id());
    }
    // Goes after leave below: the tick is no longer registered when its reference goes (which may
    // be the last one: the device is then destroyed on the main thread, or here on it).
    const AudioDevicePtr self(device, false);
    struct Leave {
        TickControl& control;
        ~Leave()
        {
            std::lock_guard<std::mutex> lock(control.mutex);
            const auto it = std::find(control.running.begin(), control.running.end(), std::this_thread::get_id());
            if (it != control.running.end())
                control.running.erase(it);
            control.idle.notify_all();
        }
    } leave{*control};
    device->OnTimerTick(control, generation);
}

void NullAudioDevice::OnTimerTick(const std::shared_ptr<TickControl>& control, std::uint64_t generation)
{
    zuncore::threads::ExecutorPtr executor;
    std::uint64_t stamp = 0;
    unsigned delay = 0;
    {
        std::lock_guard<std::mutex> lock(control->mutex);
        if (!control->armed || control->generation != generation || !control->executor)
            return;
        executor = control->executor;
        const std::uint64_t now = zuncore::utility::HighPrecisionTime::GetCurrentTime();
        const double elapsed = MillisecondsBetween(now, control->stamp);
        control->stamp = now;
        stamp = now;
        const double period = GetNullDeviceTickPeriod(GetIOBlockSize(), GetSampleRate());
        // A new schedule begins with the first tick of a run, after a pause of two periods or
        // more, and with a new period. The offset stops where its correction reaches its bound
        // (plus the millisecond steps of the waits), so that a timer that could not keep up for
        // a while is not followed by a burst of blocks.
        const double sinceTick = control->scheduled ? MillisecondsBetween(now, control->lastTick) : 0.0;
        if (control->scheduled && period == control->schedulePeriod && sinceTick > 0.0 && sinceTick < 2.0 * period) {
            const double bound = 0.5 * period / kScheduleGain + 1.0;
            control->scheduleOffset = std::clamp(control->scheduleOffset + sinceTick - period, -bound, bound);
        } else {
            control->scheduleOffset = 0.0;
        }
        control->scheduled = true;
        control->lastTick = now;
        control->schedulePeriod = period;
        delay = ComputeNullDeviceTickDelay(elapsed, period, control->fractionCarry, control->scheduleOffset);
    }
    // The next tick is scheduled before the block runs, so a slow block does not delay it. A Stop
    // in between makes it stale: it then runs nothing.
    static_assert(boost::detail::function::function_allows_small_object_optimization<NextTick>::value,
                  "a posted tick must fit the task's own buffer");
    executor->Post(NextTick{control, generation}, delay);

    // The block, like every device's, never waits for the device mutex.
    std::unique_lock<std::recursive_mutex> deviceLock(GetMutex(), std::try_to_lock);
    if (!deviceLock.owns_lock())
        return;
    const bool preload = GetAvailableFrames(false, GetPhysicalStreams(false)) == kNoStreams;
    ProcessIOBlock(stamp, preload, GetIOBlockSize());
}

void NullAudioDevice::DisarmTimer(bool detachDevice)
{
    std::unique_lock<std::mutex> lock(mTick->mutex);
    ++mTick->generation;
    mTick->armed = false;
    mTick->executor.reset();
    if (detachDevice)
        mTick->device = nullptr;
    // A tick in progress finishes its block first; a tick that stops its own device cannot wait
    // for itself.
    mTick->idle.wait(lock, [this] { return mTick->RunningElsewhere() == 0; });
}

void NullAudioDevice::SetTickExecutorForTesting(const zuncore::threads::ExecutorPtr& executor)
{
    std::lock_guard<std::mutex> lock(TickExecutorOverrideMutex());
    TickExecutorOverride() = executor;
}

// --- construction ------------------------------------------------------------------------------

NullAudioDevice::NullAudioDevice(bool useTimer)
    : AudioDevice(0, 0.0f), mUseTimer(useTimer), mTick(std::make_shared<TickControl>())
{
    mIdentity.substitutedClassID = kNullDeviceClassIdentifier;
    mTick->device = this;
    InitPlainDefaults();
}

NullAudioDevice::NullAudioDevice(const AudioDevicePtr& device)
    : AudioDevice(0, 0.0f), mUseTimer(true), mTick(std::make_shared<TickControl>())
{
    mIdentity.substitutedClassID = kNullDeviceClassIdentifier;
    mTick->device = this;
    if (!device) {
        InitPlainDefaults();
        return;
    }

    // Configuration and the host's callback.
    AudioDevice::SetIOBlockSize(device->GetIOBlockSize());
    SetLatency(false, device->GetLatency(false));
    SetAvailableIOBlockSizes(device->GetMinimalIOBlockSize(), device->GetMaximalIOBlockSize());
    SetAvailableIOBlockSizeList(device->GetAvailableIOBlockSizes());
    AudioDevice::SetSampleRate(device->GetSampleRate());
    SetAvailableSampleRates(device->GetAvailableSampleRates());
    AudioDevice::SetIOCallback(device->GetIOCallback());

    // The host's streams stay valid and are held here now; no rings of our own.
    for (const auto& stream : StreamsOf(*device))
        AddStreamToSet(stream);

    SetNumberOfChannels(device->GetNumberOfChannels(true), device->GetNumberOfChannels(false));
    device->GetChannelNames(true, mCopiedInputNames);
    device->GetChannelNames(false, mCopiedOutputNames);
    mHasCopiedChannelNames = true;

    // Identity.
    SetDeviceName(device->GetDeviceName(false));
    SetDeviceUID(device->GetDeviceUID(false));
    Identity identity;
    identity.substitutedClassID = device->GetClassID();
    identity.substitutedMemberClassID = 0;
    StackedIdentity stacked;
    if (ReadStackedIdentity(device, stacked)) {
        identity.substitutedMemberClassID = stacked.memberClassID;
        identity.inputDeviceUID = stacked.inputUID;
        identity.inputDeviceName = stacked.inputName;
        identity.useSubstitutedClass = true;
    } else if (auto* substitute = dynamic_cast<NullAudioDevice*>(device.get())) {
        identity.substitutedMemberClassID = substitute->GetSubstitutedClassID();
        identity.inputDeviceUID = substitute->GetDeviceUID(true);
        identity.inputDeviceName = substitute->GetDeviceName(true);
        identity.useSubstitutedClass = substitute->GetUseSubstitutedClass();
    } else {
        identity.useSubstitutedClass = false;
    }
    identity.masterDeviceUID = device->GetMasterDeviceUID();
    identity.inputIsMaster = device->IsInputMaster();
    {
        std::lock_guard<std::mutex> lock(mIdentityMutex);
        mIdentity = std::move(identity);
    }
    SetChannelMap(false, device->GetChannelMap(false));
    SetChannelMap(true, device->GetChannelMap(true));
}

void NullAudioDevice::InitPlainDefaults()
{
    AudioDevice::SetSampleRate(static_cast<float>(kPlainSampleRate));
    AudioDevice::SetIOBlockSize(kPlainIOBlockSize);
    SetLatency(false, kPlainIOBlockSize);
    SetAvailableIOBlockSizes(GetMinimalIOBlockSize(), GetMaximalIOBlockSize());
    SetNumberOfChannels(0, 2);
}

NullAudioDevice::~NullAudioDevice()
{
    // No tick may reach the device from here on (a tick in progress holds a reference, so there is
    // none now).
    DisarmTimer(true);
    AudioDevice::SetIOCallback(IOCallback());
    BaseStop();
}

namespace {

struct StreamAccess : AudioDevice {
    using AudioDevice::GetStreams;
};

std::vector<AudioDeviceChannelMapStreamPtr> StreamsOf(const AudioDevice& device)
{
    // A pointer to the protected member, named through a derived class, applies to any device.
    auto getStreams = &StreamAccess::GetStreams;
    return (device.*getStreams)();
}

} // namespace

// --- identity ----------------------------------------------------------------------------------

NullAudioDevice::Identity NullAudioDevice::GetIdentity() const
{
    std::lock_guard<std::mutex> lock(mIdentityMutex);
    return mIdentity;
}

std::uint32_t NullAudioDevice::GetClassID() const
{
    std::lock_guard<std::mutex> lock(mIdentityMutex);
    return mIdentity.substitutedClassID;
}

std::uint32_t NullAudioDevice::GetDeviceClassID(bool) const { return GetSubstitutedClassID(); }

zuncore::UTF16String NullAudioDevice::GetDeviceName(bool isInput) const
{
    const Identity identity = GetIdentity();
    zuncore::UTF16String name = isInput ? identity.inputDeviceName : AudioDevice::GetDeviceName(false);
    if (identity.substitutedClassID == kNullDeviceClassIdentifier || name.empty())
        return name;
    const zuncore::UTF16String suffix = GetAudioDeviceString(kNotWorkingDeviceString);
    const zuncore::UTF8String name8 = zuncore::utility::UTF16to8(name);
    const zuncore::UTF8String suffix8 = zuncore::utility::UTF16to8(suffix);
    if (name8.find(suffix8) == zuncore::UTF8String::npos)
        name += suffix;
    return name;
}

zuncore::UTF16String NullAudioDevice::GetDeviceUID(bool isInput) const
{
    if (!isInput)
        return AudioDevice::GetDeviceUID(false);
    std::lock_guard<std::mutex> lock(mIdentityMutex);
    return mIdentity.inputDeviceUID;
}

void NullAudioDevice::GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names)
{
    if (!mHasCopiedChannelNames) {
        AudioDevice::GetChannelNames(isInput, names);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(GetStreamMutex());
    names = isInput ? mCopiedInputNames : mCopiedOutputNames;
}

bool NullAudioDevice::IsAlive() const { return false; }

zuncore::UTF16String NullAudioDevice::GetMasterDeviceUID() const
{
    std::lock_guard<std::mutex> lock(mIdentityMutex);
    return mIdentity.masterDeviceUID;
}

bool NullAudioDevice::IsInputMaster() const
{
    std::lock_guard<std::mutex> lock(mIdentityMutex);
    return mIdentity.inputIsMaster;
}

std::uint32_t NullAudioDevice::GetSubstitutedClassID() const
{
    std::lock_guard<std::mutex> lock(mIdentityMutex);
    return mIdentity.substitutedMemberClassID;
}

void NullAudioDevice::SetSubstituteIdentity(std::uint32_t const& classID, std::uint32_t const& memberClassID,
                                            zuncore::UTF16String inputUID, zuncore::UTF16String outputUID,
                                            bool inputIsMaster, zuncore::UTF16String inputName,
                                            zuncore::UTF16String outputName)
{
    {
        std::lock_guard<std::mutex> lock(mIdentityMutex);
        mIdentity.substitutedClassID = classID;
        mIdentity.substitutedMemberClassID = memberClassID;
        mIdentity.masterDeviceUID = inputIsMaster ? inputUID : outputUID;
        mIdentity.inputDeviceUID = std::move(inputUID);
        mIdentity.inputIsMaster = inputIsMaster;
        mIdentity.inputDeviceName = std::move(inputName);
    }
    SetDeviceUID(outputUID);
    SetDeviceName(outputName);
}

void NullAudioDevice::SetUseSubstitutedClass(bool useSubstitutedClass)
{
    std::lock_guard<std::mutex> lock(mIdentityMutex);
    mIdentity.useSubstitutedClass = useSubstitutedClass;
}

bool NullAudioDevice::GetUseSubstitutedClass() const
{
    std::lock_guard<std::mutex> lock(mIdentityMutex);
    return mIdentity.useSubstitutedClass;
}

bool NullAudioDevice::UsesTimer() const { return mUseTimer; }

// --- operation ---------------------------------------------------------------------------------

double NullAudioDevice::GetIOBlockInterval(std::uint64_t& lastStamp)
{
    const std::uint64_t now = zuncore::utility::HighPrecisionTime::GetCurrentTime();
    {
        std::lock_guard<std::mutex> lock(mTick->mutex);
        mTick->stamp = now;
    }
    if (lastStamp == 0)
        lastStamp = now;
    const std::uint64_t difference = lastStamp > now ? lastStamp - now : now - lastStamp;
    lastStamp = now;
    return static_cast<double>(zuncore::utility::HighPrecisionTime::ConvertToNanos(difference)) / 1e9;
}

ErrorCode NullAudioDevice::Open() { return ErrorCode(0); }
ErrorCode NullAudioDevice::Close() { return ErrorCode(0); }

ErrorCode NullAudioDevice::SetIOBlockSize(std::uint32_t frames)
{
    const ErrorCode result = AudioDevice::SetIOBlockSize(frames);
    if (GetNumberOfChannels(false) >= 1)
        SetLatency(false, frames);
    return result;
}

ErrorCode NullAudioDevice::Start()
{
    // The first block runs in here: a host that lets go of the device in its callback does not end
    // the device before Start has returned.
    const AudioDevicePtr self(this);
    SetNumberOfChannels(GetNumberOfChannels(true), 2);
    std::uint64_t generation = 0;
    bool arm = false;
    {
        std::lock_guard<std::mutex> lock(mTick->mutex);
        mTick->fractionCarry = 0.0;
        mTick->scheduled = false;
        mTick->stamp = zuncore::utility::HighPrecisionTime::GetCurrentTime();
        if (mUseTimer && !mTick->armed) {
            mTick->executor = GetTickExecutor();
            if (mTick->executor) {
                mTick->armed = true;
                generation = ++mTick->generation;
                arm = true;
            }
        }
    }
    // The first tick runs here: it posts the next one and processes the first block.
    if (arm)
        RunIfAlive(std::weak_ptr<TickControl>(mTick), generation);
    return BaseStart();
}

ErrorCode NullAudioDevice::Stop()
{
    DisarmTimer(false);
    BaseStop();
    return ErrorCode(0);
}

// --- the class ---------------------------------------------------------------------------------

namespace {

std::mutex& ClassNameMutex()
{
    static std::mutex mutex;
    return mutex;
}

zuncore::UTF16String& ClassName()
{
    static zuncore::UTF16String name;
    return name;
}

AudioDeviceClassCreator<NullAudioDeviceClass, false> sNullClassCreator;
AudioDeviceClassRegistrar sNullClassRegistrar(&sNullClassCreator, kNullClassRegistrationOrder);

} // namespace

NullAudioDeviceClass::NullAudioDeviceClass() : AudioDeviceClass(false)
{
    zuncore::UTF16String name =
        zuncore::config::Localizer::Get().GetLocalizedString("$$$/Quorbend/IO/Audio/NullAudioDeviceClass/NullDevice=Null Device");
    std::lock_guard<std::mutex> lock(ClassNameMutex());
    ClassName() = std::move(name);
}

NullAudioDeviceClass::~NullAudioDeviceClass() = default;

std::uint32_t NullAudioDeviceClass::GetClassID() const { return kNullDeviceClassIdentifier; }

zuncore::UTF16String NullAudioDeviceClass::GetClassName() const
{
    std::lock_guard<std::mutex> lock(ClassNameMutex());
    return ClassName();
}

void NullAudioDeviceClass::GetDeviceInfoMap(DeviceInfoMap&, InputOutputType) {}

void NullAudioDeviceClass::CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData&)
{
    out = AudioDevicePtr(new NullAudioDevice(true));
}

AudioDevicePtr NullAudioDeviceClass::CreateSubstituteDevice(const AudioDevicePtr& device)
{
    return AudioDevicePtr(new NullAudioDevice(device));
}

// --- restore -----------------------------------------------------------------------------------

ErrorCode RestoreRealDevice()
{
    AudioDeviceAccessorPtr current = GetCurrentDevice();
    auto* substitute = dynamic_cast<NullAudioDevice*>(current.get());
    if (!substitute)
        return ErrorCode(0);

    bool stacked = substitute->GetUseSubstitutedClass();
    unsigned classId = stacked ? substitute->GetSubstitutedClassID() : substitute->GetClassID();
    if (classId == kMultiDeviceClassIdentifier) {
        classId = substitute->GetSubstitutedClassID();
        stacked = true;
    }
    const zuncore::UTF16String inUID = substitute->GetDeviceUID(true);
    const zuncore::UTF16String outUID = substitute->GetDeviceUID(false);
    const zuncore::UTF16String inName = substitute->GetDeviceName(true);
    const zuncore::UTF16String outName = substitute->GetDeviceName(false);
    if (!((stacked && !inUID.empty()) || !outUID.empty()))
        return ErrorCode(0);

    const bool inputIsMaster = substitute->IsInputMaster();
    std::uint32_t minimal = 0;
    std::uint32_t maximal = 0;
    substitute->GetIOBlockSizeLimits(&minimal, &maximal);
    const std::vector<float> rates = substitute->GetAvailableSampleRates();
    substitute = nullptr;
    current.reset();

    const ErrorCode result = stacked ? SelectMultiDevice(classId, inUID, outUID, inputIsMaster, inName, outName)
                                     : SelectDevice(classId, outUID);
    if (result == ErrorCode(0))
        ApplyKeptSettingsToStackedDevice(GetCurrentDevice(), minimal, maximal, rates);
    return result;
}

} // namespace zunaudiodevice
