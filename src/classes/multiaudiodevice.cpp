// The stacked device: members, negotiation at open, member messages, dead members, the own streams
// with their twins on the members, start and stop, and the I/O cycle.
#include "classes/multiaudiodevice.h"

#include "library/debugflags.h"
#include "library/mainthread.h"
#include "classes/nullaudiodevice.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/deviceport.h>
#include <zunaudiodevice/limits.h>

#include <zuncore/utility/time.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace zunaudiodevice {

namespace {

// Starting value for the smallest frame count over the channels. If it is still there after the
// loop, no channel had host users and the copy is skipped.
constexpr std::uint32_t kNoFrameLimit = 2147483647u;
constexpr float kFallbackSampleRate = 44100.0f;
constexpr std::uint32_t kFallbackIOBlockSize = 512;

bool OnMainThread() { return OnLibraryMainThread(); }

// A null pointer gives false, so callers may pass an empty member; a missing member and a null
// device are different cases in the code for dead members.
bool IsNullDevice(const AudioDevice* device) { return dynamic_cast<const NullAudioDevice*>(device) != nullptr; }

// The class's whole device list holds uid exactly.
bool DeviceExistsInClass(std::uint32_t classId, const zuncore::UTF16String& uid)
{
    const AudioDeviceClassAccessorPtr deviceClass = GetDeviceClass(classId);
    if (!deviceClass)
        return false;
    DeviceInfoMap devices;
    deviceClass->GetDeviceInfoMap(devices, kAnyDevice);
    return devices.find(uid) != devices.end();
}

void ZeroRegion(float* samples, std::int64_t frames)
{
    // Callers pass both regions of a ring without looking; a region that is empty or has no memory
    // is skipped.
    if (samples && frames > 0)
        std::memset(samples, 0, static_cast<std::size_t>(frames) * sizeof(float));
}

} // namespace

const char* const MultiAudioDevice::kHostApplicationIdentifier = "com.quorbend.zunhost.app";

// The members reach the stacked device only through this link, without a lock: a caller counts
// itself in, reads the owner and takes its reference only while the count is above zero, then
// counts itself out. The last Release clears the owner and waits for the callers counted in (a
// few instructions each, never a whole handler), so it either finds a live device or nothing.
struct MultiAudioDevice::MemberLink {
    explicit MemberLink(MultiAudioDevice* device) : owner(device) {}

    MultiAudioDevicePtr Lock()
    {
        // The count has to go up before the owner is read. Cut does the mirror image: it stores
        // null, then reads the count. With sequentially consistent order at least one side sees
        // the other: either Lock reads null, or Cut sees the count and waits. Weaker orders would
        // allow both to miss.
        inFlight.fetch_add(1, std::memory_order_seq_cst);
        MultiAudioDevice* device = owner.load(std::memory_order_seq_cst);
        const bool referenced = device && device->TryAddRef();
        inFlight.fetch_sub(1, std::memory_order_seq_cst);
        // The second argument false makes the pointer adopt the reference that TryAddRef has just
        // taken. Adding another one here would keep the device from ever reaching its last
        // release.
        return referenced ? MultiAudioDevicePtr(device, false) : MultiAudioDevicePtr();
    }

    void Cut()
    {
        owner.store(nullptr, std::memory_order_seq_cst);
        while (inFlight.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }

    std::atomic<MultiAudioDevice*> owner;
    std::atomic<int> inFlight{0};
};

// Suspends the own processing for a scope and restores the value it found (main thread).
class MultiAudioDevice::ScopedOwnSuspension {
public:
    // Saves the request flag and not the base class's state, because threads other than the main
    // thread set only that flag. Restoring the found value lets scopes nest: an inner scope ending
    // leaves the outer suspension in place.
    explicit ScopedOwnSuspension(MultiAudioDevice& device)
        : mDevice(device), mPrevious(device.mSuspensionRequested.load(std::memory_order_acquire))
    {
        mDevice.SetProcessingSuspended(true);
    }
    ~ScopedOwnSuspension() { mDevice.SetProcessingSuspended(mPrevious); }
    ScopedOwnSuspension(const ScopedOwnSuspension&) = delete;
    ScopedOwnSuspension& operator=(const ScopedOwnSuspension&) = delete;

private:
    MultiAudioDevice& mDevice;
    bool mPrevious;
};

// The two flags are computed from the member UIDs, since the parameters have been moved from by
// then; the UID members must therefore stay declared before the flags in the class. Two empty UIDs
// do not count as one device. With equal UIDs there is no separate input member, so the input
// cannot be master.
MultiAudioDevice::MultiAudioDevice(AudioDeviceClassPtr memberClass, zuncore::UTF16String inputUID,
                                   zuncore::UTF16String outputUID, bool inputIsMaster, std::uint32_t ioBlockSize,
                                   float sampleRate, const zuncore::UTF16String& inputName,
                                   const zuncore::UTF16String& outputName)
    : AudioDevice(ioBlockSize, sampleRate),
      mLink(std::make_shared<MemberLink>(this)),
      mMemberClass(std::move(memberClass)),
      mInputDeviceUID(std::move(inputUID)),
      mOutputDeviceUID(std::move(outputUID)),
      mInputDeviceName(inputName),
      mOutputDeviceName(outputName),
      mInputIsMaster(inputIsMaster && mInputDeviceUID != mOutputDeviceUID),
      mSameDevice(!mInputDeviceUID.empty() && mInputDeviceUID == mOutputDeviceUID)
{
}

MultiAudioDevice::~MultiAudioDevice()
{
    // The link is cut already (OnLastRelease), and this runs on the main thread. Members' messages
    // go first: nothing reaches this device from here on, whichever thread a member sends on.
    if (mInputMember)
        mInputMember->SetMessageCallback({});
    if (mOutputMember)
        mOutputMember->SetMessageCallback({});
    {
        std::lock_guard<std::recursive_mutex> lock(GetMutex());
        mSuspensionRequested.store(true, std::memory_order_release);
        // Called on the base class by name. The device is suspended both by the request flag and
        // by the base state before the callbacks are taken away, so a cycle that tests either one
        // does no work.
        AudioDevice::SetProcessingSuspended(true);
        // Each waits for a block of that member in flight (its device mutex).
        if (mInputMember)
            mInputMember->SetIOCallback({});
        if (mOutputMember)
            mOutputMember->SetIOCallback({});
        AudioDevice::SetIOCallback({});
    }
    for (const AudioDevicePtr& member : {mOutputMember, mInputMember}) {
        if (member)
            member->StopCallbackThreads();
    }
    {
        std::lock_guard<std::mutex> lock(mMemberMutex);
        mInputMember.reset();
        mOutputMember.reset();
    }
    // The loop ring and the twins go only after both members have lost their callbacks, because
    // the cycle uses the rings and the members hold the other end of the twins.
    mLoopbackStream.reset();
    mMemberStreams.clear();
    mForwardMessageCallback.clear();
    mMemberClass.reset();
}

// --- last reference and the member link --------------------------------------------------------

void MultiAudioDevice::OnLastRelease() const noexcept
{
    // The link must be cut before the base class goes on with the release. After that a member
    // thread calling Lock finds no owner and so does not touch a device that is about to be
    // destroyed.
    CutMemberLink();
    AudioDevice::OnLastRelease();
}

void MultiAudioDevice::CutMemberLink() const noexcept { mLink->Cut(); }

AudioDevice::MessageCallback MultiAudioDevice::MakeMemberMessageCallback() const
{
    // The callback captures the shared link and not this, so a member that still holds a copy of
    // it after the device is gone calls into a valid object and gets an empty pointer.
    std::shared_ptr<MemberLink> link = mLink;
    return [link](AudioDevicePtr member, MessageWhat what, MessageType type, int data) {
        // A message for a device being destroyed is dropped.
        if (const MultiAudioDevicePtr self = link->Lock())
            self->OnMemberDeviceMessage(std::move(member), what, type, data);
    };
}

void MultiAudioDevice::RunOnMainThread(const boost::function<void(MultiAudioDevice&)>& task)
{
    // On the main thread the task has finished when this returns; from any other thread it runs
    // later, or not at all if the device has gone by then. Callers must not rely on its effects
    // right after the call.
    if (OnMainThread()) {
        task(*this);
        return;
    }
    std::shared_ptr<MemberLink> link = mLink;
    PostToUIThread([link, task] {
        if (const MultiAudioDevicePtr self = link->Lock())
            task(*self);
    });
}

// --- members ----------------------------------------------------------------------------------

AudioDevicePtr MultiAudioDevice::GetInputMember() const
{
    std::lock_guard<std::mutex> lock(mMemberMutex);
    return mInputMember;
}

AudioDevicePtr MultiAudioDevice::GetOutputMember() const
{
    std::lock_guard<std::mutex> lock(mMemberMutex);
    return mOutputMember;
}

AudioDevicePtr MultiAudioDevice::GetMemberDevice(bool input) const { return input ? GetInputMember() : GetOutputMember(); }

std::uint32_t MultiAudioDevice::GetMemberClassID() const { return mMemberClass ? mMemberClass->GetClassID() : 0; }

AudioDeviceClassPtr MultiAudioDevice::GetDeviceClass() const { return mMemberClass; }

AudioDevicePtr MultiAudioDevice::GetMasterDevice() const { return IsInputMaster() ? GetInputMember() : GetOutputMember(); }

AudioDevice* MultiAudioDevice::StreamMemberRaw(bool isInput) const
{
    // The unlocked form, for the cycle, which runs under a member's device mutex, and for
    // SizeInputScratch, which runs under the own one. When one device serves both directions it is
    // held as the output member only, so the input side is answered with that member too.
    if (!isInput || mSameDevice.load(std::memory_order_acquire))
        return mOutputMember.get();
    return mInputMember.get();
}

AudioDevicePtr MultiAudioDevice::StreamMember(bool isInput) const
{
    if (!isInput || IsSameDevice())
        return GetOutputMember();
    return GetInputMember();
}

void MultiAudioDevice::SwapMember(bool input, const AudioDevicePtr& replacement)
{
    // Lock order: stream mutex, own device mutex, the members' device mutexes, then the short
    // member mutex. CreateStream and ReleaseStream take the first two in the same order; taking
    // them the other way round here could deadlock with those.
    std::lock_guard<std::recursive_mutex> streamLock(GetStreamMutex());
    std::lock_guard<std::recursive_mutex> deviceLock(GetMutex());
    // This reference has to outlive the inner block. If the assignment below dropped the last
    // reference, the old member would be destroyed while one of the locks still holds its mutex,
    // and the unlock would touch freed memory.
    const AudioDevicePtr old = input ? mInputMember : mOutputMember;
    {
        // Every member callback (and so every I/O cycle) runs under its member's device mutex:
        // with both held, no cycle reads the member fields while they change.
        std::unique_lock<std::recursive_mutex> inputLock;
        std::unique_lock<std::recursive_mutex> outputLock;
        if (mInputMember)
            inputLock = std::unique_lock<std::recursive_mutex>(mInputMember->GetMutex());
        if (mOutputMember && mOutputMember != mInputMember)
            outputLock = std::unique_lock<std::recursive_mutex>(mOutputMember->GetMutex());
        if (old) {
            // Both callbacks are removed while the member's mutex is held, so no block of the old
            // member is running at this moment and none reaches the stacked device afterwards.
            old->SetMessageCallback({});
            old->SetIOCallback({});
        }
        std::lock_guard<std::mutex> memberLock(mMemberMutex);
        (input ? mInputMember : mOutputMember) = replacement;
    }
    // old goes here, outside the member mutexes.
}

// --- identity and capabilities ------------------------------------------------------------------

std::uint32_t MultiAudioDevice::GetClassID() const { return kMultiDeviceClassIdentifier; }

std::uint32_t MultiAudioDevice::GetDeviceClassID(bool isInput) const
{
    // With one device for both directions there is no input member, so the question falls through
    // to the output member. Without any member the class ID is 0.
    if (isInput) {
        if (const AudioDevicePtr input = GetInputMember())
            return input->GetClassID();
    }
    const AudioDevicePtr output = GetOutputMember();
    return output ? output->GetClassID() : 0;
}

void MultiAudioDevice::StoreName(bool isInput, const zuncore::UTF16String& name) const
{
    std::lock_guard<std::mutex> lock(mNameMutex);
    (isInput ? mInputDeviceName : mOutputDeviceName) = name;
}

zuncore::UTF16String MultiAudioDevice::GetDeviceName(bool isInput) const
{
    // The member's own name (any thread: the members are copied under their lock), else the name
    // stored when it was opened or set; a getter stores nothing.
    const AudioDevicePtr member = isInput ? GetInputMember() : GetOutputMember();
    AudioDevicePtr source = member;
    // Only equal UIDs allow the other member to lend its name. If the UIDs differ and the member
    // is missing, the stored name is returned, so the host can still show which device was meant.
    if (!source && IsSameDeviceUIDs())
        source = isInput ? GetOutputMember() : GetInputMember();
    if (source)
        return source->GetDeviceName(false);
    std::lock_guard<std::mutex> lock(mNameMutex);
    return isInput ? mInputDeviceName : mOutputDeviceName;
}

zuncore::UTF16String MultiAudioDevice::GetDeviceUID(bool isInput) const
{
    std::lock_guard<std::mutex> lock(mNameMutex);
    return isInput ? mInputDeviceUID : mOutputDeviceUID;
}

bool MultiAudioDevice::IsSameDeviceUIDs() const
{
    // Not the same question as IsSameDevice: two empty UIDs are equal here, while mSameDevice
    // stays false for them.
    std::lock_guard<std::mutex> lock(mNameMutex);
    return mInputDeviceUID == mOutputDeviceUID;
}

void MultiAudioDevice::SetDeviceUID(const zuncore::UTF16String& uid, bool isInput)
{
    {
        // The flag is recomputed under the same lock as the UIDs, so two callers cannot leave it
        // describing an older pair. The member is called only after the lock is released.
        std::lock_guard<std::mutex> lock(mNameMutex);
        (isInput ? mInputDeviceUID : mOutputDeviceUID) = uid;
        mSameDevice.store(!mInputDeviceUID.empty() && mInputDeviceUID == mOutputDeviceUID, std::memory_order_release);
    }
    if (const AudioDevicePtr member = isInput ? GetInputMember() : GetOutputMember())
        member->SetDeviceUID(uid);
}

void MultiAudioDevice::SetDeviceName(const zuncore::UTF16String& name, bool isInput)
{
    StoreName(isInput, name);
    if (const AudioDevicePtr member = isInput ? GetInputMember() : GetOutputMember())
        member->SetDeviceName(name);
}

void MultiAudioDevice::GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names)
{
    // An input without its own member is answered by the output member, which is the one device
    // when both UIDs are equal. With no member at all the caller's list is emptied and does not
    // keep old names.
    AudioDevicePtr member = isInput ? GetInputMember() : GetOutputMember();
    if (isInput && !member)
        member = GetOutputMember();
    if (member)
        member->GetChannelNames(isInput, names);
    else
        names.clear();
}

bool MultiAudioDevice::SampleRatesMatch() const
{
    const AudioDevicePtr output = GetOutputMember();
    if (!output)
        return true;
    const AudioDevicePtr input = GetInputMember();
    if (!input)
        return output->SampleRatesMatch();
    DeviceInfo inputInfo;
    DeviceInfo outputInfo;
    // Compares the rates the class reports for the two devices: 44100 against 48000 gives false. A
    // device the class does not know, or a rate of 0, is no evidence of a mismatch and counts as a
    // match.
    if (mMemberClass && mMemberClass->GetDeviceInfo(input->GetDeviceUID(false), inputInfo) &&
        mMemberClass->GetDeviceInfo(output->GetDeviceUID(false), outputInfo) && inputInfo.sampleRate > 0.0f &&
        outputInfo.sampleRate > 0.0f && inputInfo.sampleRate != outputInfo.sampleRate)
        return false;
    return true;
}

bool MultiAudioDevice::IsAlive() const
{
    const AudioDevicePtr input = GetInputMember();
    const AudioDevicePtr output = GetOutputMember();
    // One living member is enough. A single dead member is exchanged by ReplaceDeadMembers while
    // the stacked device goes on.
    return (input && input->IsAlive()) || (output && output->IsAlive());
}

zuncore::UTF16String MultiAudioDevice::GetMasterDeviceUID() const { return GetDeviceUID(IsInputMaster()); }

bool MultiAudioDevice::IsInputMaster() const
{
    // The flag alone is not enough: it can be set while there is no input member, and then the
    // output member has to count as master.
    return mInputIsMaster.load(std::memory_order_acquire) && GetInputMember() != nullptr;
}

std::uint32_t MultiAudioDevice::GetClockSource(bool isInput) const
{
    const AudioDevicePtr member = GetMemberDevice(isInput);
    return member ? member->GetClockSource(false) : 0;
}

zuncore::UTF16String MultiAudioDevice::GetClockSourceName(std::uint32_t index, bool isInput) const
{
    const AudioDevicePtr member = GetMemberDevice(isInput);
    return member ? member->GetClockSourceName(index, false) : zuncore::UTF16String();
}

bool MultiAudioDevice::HasControlPanel(bool isInput) const
{
    const AudioDevicePtr member = GetMemberDevice(isInput);
    return member && member->HasControlPanel(false);
}

void MultiAudioDevice::OpenControlPanel(bool isInput)
{
    if (const AudioDevicePtr member = GetMemberDevice(isInput))
        member->OpenControlPanel(false);
}

double MultiAudioDevice::GetIOBlockInterval(std::uint64_t& lastStamp)
{
    // The interval is measured on the master because its blocks drive the cycle; without a master
    // it is 0 and lastStamp is not touched.
    const AudioDevicePtr master = GetMasterDevice();
    return master ? master->GetIOBlockInterval(lastStamp) : 0.0;
}

bool MultiAudioDevice::HasSettingsChanged() const
{
    const AudioDevicePtr output = GetOutputMember();
    const AudioDevicePtr input = GetInputMember();
    return (output && output->HasSettingsChanged()) || (input && input->HasSettingsChanged());
}

bool MultiAudioDevice::IsSameDevice() const { return mSameDevice.load(std::memory_order_acquire); }

std::uint32_t MultiAudioDevice::GetBitsPerSample(bool isInput, std::uint32_t channel) const
{
    if (const AudioDevicePtr member = GetMemberDevice(isInput))
        return member->GetBitsPerSample(isInput, channel);
    if (IsSameDeviceUIDs()) {
        if (const AudioDevicePtr output = GetOutputMember())
            return output->GetBitsPerSample(isInput, channel);
    }
    return 0;
}

// --- sample rates, block sizes, latencies --------------------------------------------------------

std::vector<float> MultiAudioDevice::ComputeAvailableSampleRates(bool store)
{
    const zuncore::UTF16String inputUID = GetDeviceUID(true);
    const zuncore::UTF16String outputUID = GetDeviceUID(false);
    std::vector<float> inputRates;
    std::vector<float> outputRates;
    if (mMemberClass && !inputUID.empty())
        inputRates = mMemberClass->GetAvailableSampleRates(inputUID);
    if (mMemberClass && !outputUID.empty())
        outputRates = mMemberClass->GetAvailableSampleRates(outputUID);
    // The rates both lists hold, in the order of the input list: {44100, 48000} and {48000, 96000}
    // give {48000}. Without a common rate the master's list is taken whole, or the other side's
    // when the master has none. The result is empty only if both lists are.
    std::vector<float> result;
    for (float rate : inputRates) {
        if (std::find(outputRates.begin(), outputRates.end(), rate) != outputRates.end())
            result.push_back(rate);
    }
    if (result.empty()) {
        if (mInputIsMaster.load(std::memory_order_acquire))
            result = inputRates.empty() ? outputRates : inputRates;
        else
            result = outputRates.empty() ? inputRates : outputRates;
    }
    if (store && !result.empty())
        AudioDevice::SetAvailableSampleRates(result);
    return result;
}

std::vector<float> MultiAudioDevice::GetAvailableSampleRates()
{
    // Computed afresh from the members' lists; stored only by Open and the rate change of the
    // master (main thread), never here.
    std::vector<float> rates = ComputeAvailableSampleRates(false);
    return rates.empty() ? AudioDevice::GetAvailableSampleRates() : rates;
}

ErrorCode MultiAudioDevice::SetSampleRate(float rate)
{
    // The members get the new rate when the manager reopens the device after the group change.
    return AudioDevice::SetSampleRate(rate);
}

ErrorCode MultiAudioDevice::SetIOBlockSize(std::uint32_t frames)
{
    // The range is tested first, so a size outside the limits is refused even before the
    // comparison with the current size.
    if (frames < GetMinimalIOBlockSize() || frames > GetMaximalIOBlockSize())
        return kParameterOutOfRange;
    if (frames == GetIOBlockSize())
        return kNoError;
    std::lock_guard<std::recursive_mutex> lock(GetMutex());
    // The base call is named to store the size here without entering this override again. The
    // members get the same size next, and the latencies are read last because a member's latency
    // can depend on its block size.
    AudioDevice::SetIOBlockSize(frames);
    for (const AudioDevicePtr& member : {mInputMember, mOutputMember}) {
        if (member)
            (void)member->SetIOBlockSize(frames);
    }
    UpdateLatencies();
    return kNoError;
}

ErrorCode MultiAudioDevice::SetClockSource(std::uint32_t index, bool isInput)
{
    if (const AudioDevicePtr member = GetMemberDevice(isInput))
        (void)member->SetClockSource(index, false);
    return kNoError;
}

void MultiAudioDevice::UpdateLatencies()
{
    const AudioDevicePtr input = GetInputMember();
    const AudioDevicePtr output = GetOutputMember();
    // One device holds both latencies in the output member; without that member the stored values
    // stay. With two devices each side takes its own member's value for its direction, and a
    // missing member counts as 0.
    if (IsSameDevice()) {
        if (output) {
            SetLatency(false, output->GetLatency(false));
            SetLatency(true, output->GetLatency(true));
        }
        return;
    }
    SetLatency(true, input ? input->GetLatency(true) : 0);
    SetLatency(false, output ? output->GetLatency(false) : 0);
}

void MultiAudioDevice::SetProcessingSuspended(bool suspended)
{
    // Member and driver threads (the manager suspends the current device on the thread a device
    // message arrives on) only flag: the cycle tests the flag before and after its try-lock.
    mSuspensionRequested.store(suspended, std::memory_order_release);
    // The base class's own state is changed on the main thread only. A request made elsewhere
    // therefore lives in the flag alone, which is why IsCycleSuspended looks at both.
    if (OnMainThread())
        AudioDevice::SetProcessingSuspended(suspended);
}

bool MultiAudioDevice::IsCycleSuspended() const
{
    // Three independent reasons, any of which stops the cycle: the base class's state, a request
    // from any thread, and a member's rate or channel change that has begun and not ended. Ending
    // one of them does not lift the others.
    return IsProcessingSuspended() || mSuspensionRequested.load(std::memory_order_acquire) ||
           mChangeNesting.load(std::memory_order_acquire) != 0;
}

// --- open and close ------------------------------------------------------------------------------

ErrorCode MultiAudioDevice::Open()
{
    if (!mMemberClass)
        return kDeviceFailedToOpen;
    const float wantedRate = GetSampleRate();
    std::uint32_t wantedBlock = GetIOBlockSize();
    const zuncore::UTF16String inputUID = GetDeviceUID(true);
    const zuncore::UTF16String outputUID = GetDeviceUID(false);
    // Two empty UIDs count as the same here, so no separate input member is created for them,
    // although mSameDevice is false in that case.
    const bool same = inputUID == outputUID;

    DeviceInfo inputInfo;
    DeviceInfo outputInfo;
    const bool inputOK = mMemberClass->GetDeviceInfo(inputUID, inputInfo) && mMemberClass->GetOpenFlagA();
    const bool outputOK = mMemberClass->GetDeviceInfo(outputUID, outputInfo);

    // The block sizes both members offer.
    const std::vector<std::uint32_t>& inputBlocks = inputInfo.availableIOBlockSizes;
    const std::vector<std::uint32_t>& outputBlocks = outputInfo.availableIOBlockSizes;
    const bool inputList = inputOK && !inputBlocks.empty();
    const bool outputList = outputOK && !outputBlocks.empty();
    std::uint32_t lower = static_cast<std::uint32_t>(GetMinimalIOBlocksize());
    std::uint32_t upper = static_cast<std::uint32_t>(GetMaximalIOBlocksize());
    // The overlap of both ranges: 64 to 1024 and 128 to 2048 give 128 to 1024. Taking front and
    // back relies on lists sorted in ascending order. A side without a list sets no limit, and if
    // both lack one the library's limits stay.
    if (inputList && outputList) {
        lower = std::max(inputBlocks.front(), outputBlocks.front());
        upper = std::min(inputBlocks.back(), outputBlocks.back());
    } else if (inputList) {
        lower = inputBlocks.front();
        upper = inputBlocks.back();
    } else if (outputList) {
        lower = outputBlocks.front();
        upper = outputBlocks.back();
    }
    // A size of 0 means that none was asked for and is passed on as 0. Any other size is moved
    // into the range before a member is created: 64 becomes 128 in a range from 128 to 1024.
    if (wantedBlock != 0) {
        wantedBlock = std::min(std::max(wantedBlock, lower), upper);
        AudioDevice::SetIOBlockSize(wantedBlock);
    }

    // The rate: the master's default when none was asked for, then one both members list.
    float inputRate = wantedRate;
    float outputRate = wantedRate;
    // Only for two different devices. If the class cannot tell the master's default, the rate
    // stays 0, the list check below is skipped and the members are created with rate 0.
    if (!same && wantedRate == 0.0f) {
        const bool inputMaster = mInputIsMaster.load(std::memory_order_acquire);
        float defaultRate = 0.0f;
        if (!inputMaster && outputOK) {
            if (mMemberClass->GetDefaultSampleRate(outputUID, &defaultRate) != kNoError)
                defaultRate = 0.0f;
            inputRate = outputRate = defaultRate;
        } else if (inputMaster && inputOK) {
            if (mMemberClass->GetDefaultSampleRate(inputUID, &defaultRate) != kNoError)
                defaultRate = 0.0f;
            inputRate = outputRate = defaultRate;
        }
    }
    // A rate that is not in the shared list is replaced by the last entry: 96000 becomes 48000 for
    // {44100, 48000}. This also stores the list in the base class, which GetAvailableSampleRates
    // falls back on.
    if (outputRate != 0.0f) {
        // No list on either side: 44100.
        const std::vector<float> rates = ComputeAvailableSampleRates(true);
        if (rates.empty())
            inputRate = outputRate = kFallbackSampleRate;
        else if (std::find(rates.begin(), rates.end(), outputRate) == rates.end())
            inputRate = outputRate = rates.back();
    }
    SetAvailableIOBlockSizes(lower, upper);

    AudioDevicePtr output;
    if (outputOK) {
        const bool startOutput = mMemberClass->GetOpenFlagC();
        SetAlwaysRunningMember(startOutput);
        AudioDeviceClass::CreateDeviceData data;
        data.deviceUID = outputUID;
        data.ioBlockSize = GetIOBlockSize();
        data.sampleRate = outputRate;
        data.startDevice = startOutput;
        mMemberClass->CreateDevice(output, data);
        // A member that cannot be created ends the open with an exception, while a missing member
        // class or master is reported by the return value. Callers have to handle both.
        if (!output)
            throw AudioDeviceError(kDeviceFailedToOpen);
        output->SetDrivenByOwner();
        bool changed = false;
        const std::uint32_t memberBlock = output->GetIOBlockSize();
        // The device may have opened with another size than asked, and its size wins. The limits
        // are widened to contain it: 128 to 1024 with a member at 2048 becomes 128 to 2048.
        if (memberBlock != GetIOBlockSize()) {
            std::uint32_t minimal = 0;
            std::uint32_t maximal = 0;
            GetIOBlockSizeLimits(&minimal, &maximal);
            SetAvailableIOBlockSizes(std::min(minimal, memberBlock), std::max(maximal, memberBlock));
            AudioDevice::SetIOBlockSize(memberBlock);
            changed = true;
        }
        if (output->GetSampleRate() != outputRate) {
            outputRate = output->GetSampleRate();
            changed = true;
        }
        // The information read before the device was created may no longer hold once size or rate
        // came out differently, and its rate list is handed to the member below.
        if (changed)
            mMemberClass->GetDeviceInfo(outputUID, outputInfo);
        // The callback the new member arrives with is kept as the way for passing member messages
        // on. It is then taken off the member, so that nothing is delivered until the end of Open
        // connects the member link.
        mForwardMessageCallback = output->GetMessageCallback();
        output->SetMessageCallback({});
        output->SetAvailableSampleRates(outputInfo.availableSampleRates);
        StoreName(false, output->GetDeviceName(false));
        AudioDevice::SetIOBlockSize(output->GetIOBlockSize());
        AudioDevice::SetSampleRate(output->GetSampleRate());
        // The mutex is held just for the assignment at the end of this block; the member is fully
        // set up before any other thread can get it from GetOutputMember.
        std::lock_guard<std::mutex> lock(mMemberMutex);
        mOutputMember = output;
    }

    AudioDevicePtr input;
    if (!same && inputOK) {
        // An input master is always started, because its blocks drive the cycle. Otherwise the
        // class's flag decides, and SetInputStopped records the outcome.
        const bool startInput = mMemberClass->GetOpenFlagB() || mInputIsMaster.load(std::memory_order_acquire);
        AudioDeviceClass::CreateDeviceData data;
        data.deviceUID = inputUID;
        data.ioBlockSize = GetIOBlockSize();
        data.sampleRate = inputRate;
        data.startDevice = startInput;
        mMemberClass->CreateDevice(input, data);
        if (!input)
            throw AudioDeviceError(kDeviceFailedToOpen);
        SetInputStopped(!startInput);
        input->SetDrivenByOwner();
        // With both members present, the callback that came with the input replaces the one saved
        // from the output; there is one forwarding callback for both.
        mForwardMessageCallback = input->GetMessageCallback();
        input->SetMessageCallback({});
        input->SetAvailableSampleRates(inputInfo.availableSampleRates);
        StoreName(true, input->GetDeviceName(false));
        if (IsNullDevice(input.get())) {
            // The "No Input" device: no clock of its own, it follows the output.
            mInputIsMaster.store(false, std::memory_order_release);
            (void)input->SetIOBlockSize(output ? output->GetIOBlockSize() : wantedBlock);
            const float rate = outputRate != 0.0f ? outputRate : kFallbackSampleRate;
            (void)input->SetSampleRate(rate);
            AudioDevice::SetSampleRate(rate);
        } else {
            AudioDevice::SetIOBlockSize(input->GetIOBlockSize());
            // A member that reports no rate leaves the rate it was asked for, so the device does
            // not fall back to 0 here.
            AudioDevice::SetSampleRate(input->GetSampleRate() != 0.0f ? input->GetSampleRate() : inputRate);
        }
        std::lock_guard<std::mutex> lock(mMemberMutex);
        mInputMember = input;
    }

    // Later code computes with both values, for example ring sizes from the block size, so neither
    // may stay 0 after opening.
    if (GetSampleRate() == 0.0f)
        AudioDevice::SetSampleRate(kFallbackSampleRate);
    if (GetIOBlockSize() == 0)
        AudioDevice::SetIOBlockSize(kFallbackIOBlockSize);

    // Master and slave. Without an output member the input member is the only clock there is;
    // without any member that can drive a cycle the device cannot open.
    if (!output && input && !IsNullDevice(input.get()))
        mInputIsMaster.store(true, std::memory_order_release);
    // Both members are already stored, so the test sees the final flag and the final input member.
    // If the input flag is set but there is no input member, the output becomes master.
    AudioDevice* master = IsInputMasterNow() ? input.get() : output.get();
    AudioDevice* slave = master == input.get() ? output.get() : input.get();
    if (!master)
        return kDeviceFailedToOpen;
    // The master's actual rate becomes the stacked rate and the slave is moved to it. The slave's
    // answer is not checked here.
    AudioDevice::SetSampleRate(master->GetSampleRate());
    if (slave)
        (void)slave->SetSampleRate(GetSampleRate());

    UpdateChannelCountsLocked();
    UpdateLatencies();
    // Both calls name the base class: the overrides of this class would hand the name and the
    // identifier on to a member and store them as that member's.
    AudioDevice::SetDeviceName(GetAudioDeviceString(kMultiDeviceString));
    AudioDevice::SetDeviceUID(zuncore::utility::AsciiToUTF16(kHostApplicationIdentifier));

    // Connected last, so that a member's message meets a device with its members, rates and
    // channel counts in place.
    if (input)
        input->SetMessageCallback(MakeMemberMessageCallback());
    if (output)
        output->SetMessageCallback(MakeMemberMessageCallback());
    return kNoError;
}

ErrorCode MultiAudioDevice::Close()
{
    std::lock_guard<std::recursive_mutex> lock(GetMutex());
    if (mInputMember)
        (void)mInputMember->Close();
    if (mOutputMember)
        (void)mOutputMember->Close();
    return kNoError;
}

void MultiAudioDevice::UpdateChannelCountsLocked()
{
    // The method takes both locks itself, so callers need not hold them; the mutexes are
    // recursive, so they may.
    std::lock_guard<std::recursive_mutex> streamLock(GetStreamMutex());
    std::lock_guard<std::recursive_mutex> deviceLock(GetMutex());
    // With one device for both directions the output member supplies the input channels too. The
    // channel counts and the ring vectors change together under the locks, so the cycle does not
    // see one without the other.
    const AudioDevice* inputSource = IsSameDevice() ? mOutputMember.get() : mInputMember.get();
    const std::uint32_t inputs = inputSource ? inputSource->GetNumberOfChannels(true) : 0;
    const std::uint32_t outputs = mOutputMember ? mOutputMember->GetNumberOfChannels(false) : 0;
    SetNumberOfChannels(inputs, outputs);
    ResizePhysicalStreams(inputs, outputs);
}

// --- member messages -----------------------------------------------------------------------------

void MultiAudioDevice::OnMemberDeviceMessage(AudioDevicePtr member, MessageWhat what, MessageType type, int data)
{
    const bool bracketed = type == kSampleRateChanged || type == kChannelConfigChanged;
    if (bracketed && what == kDeviceMessageBegin) {
        // Processing stays suspended from the first begin to the last end.
        mChangeNesting.fetch_add(1, std::memory_order_acq_rel);
    } else if (bracketed && what == kDeviceMessageEnd) {
        // What follows changes rates, limits and ring vectors: main thread only. The member's end
        // is passed on from there, after the stacked device's own brackets.
        RunOnMainThread([member, type, data](MultiAudioDevice& self) {
            // A rate change needs to know which member changed, since master and slave are treated
            // differently. A channel change simply counts both members again.
            if (type == kSampleRateChanged)
                self.FinishMemberRateChange(member);
            else
                self.FinishMemberChannelChange();
            // Lowered after the new rates and rings are in place and before the end is passed on,
            // so whoever receives the end finds a device whose cycle is no longer held by this
            // change.
            self.EndMemberChange();
            self.ForwardMemberMessage(member, kDeviceMessageEnd, type, data);
        });
        // The task above forwards the end itself; going on to the forward below would deliver it
        // twice.
        return;
    } else if (what == kDeviceMessageRequest && type == kRequestRestart) {
        // Suspended before the request travels on, so no further cycle starts while it is handled.
        // Nothing in this method lifts the suspension again.
        SetProcessingSuspended(true);
    }
    ForwardMemberMessage(member, what, type, data);
}

void MultiAudioDevice::ForwardMemberMessage(const AudioDevicePtr& member, MessageWhat what, MessageType type,
                                            int data) const
{
    if (mForwardMessageCallback)
        mForwardMessageCallback(member, what, type, data);
}

void MultiAudioDevice::EndMemberChange()
{
    std::uint32_t nesting = mChangeNesting.load(std::memory_order_acquire);
    // Never goes below zero: an end without a begin would otherwise wrap the unsigned count to a
    // huge value and keep the cycle suspended. A failed exchange reloads nesting, so the test for
    // zero is repeated with the current value.
    while (nesting > 0 && !mChangeNesting.compare_exchange_weak(nesting, nesting - 1, std::memory_order_acq_rel)) {
    }
}

void MultiAudioDevice::FinishMemberRateChange(const AudioDevicePtr& member)
{
    std::lock_guard<std::recursive_mutex> streamLock(GetStreamMutex());
    std::lock_guard<std::recursive_mutex> deviceLock(GetMutex());
    AudioDevice* input = mInputMember.get();
    AudioDevice* output = mOutputMember.get();
    // A member that was replaced meanwhile has nothing to say about the rate.
    if (!member || (member.get() != input && member.get() != output))
        return;
    // If either member can run at its own rate, the two are not forced to one rate, neither in the
    // slave case nor at the end of this method.
    const bool independent =
        (input && input->HasIndependentSampleRate()) || (output && output->HasIndependentSampleRate());
    // If the stacked rate is 44100 and the slave has moved to 48000, the slave is told to return
    // to 44100, and the host gets no rate message from the stacked device itself.
    if (member->GetDeviceUID(false) != GetMasterDeviceUID()) {
        // A slave is set back to the stacked rate.
        if (!independent)
            (void)member->SetSampleRate(GetSampleRate());
        return;
    }

    const AudioDevicePtr self(this);
    // Copied once so that both brackets report to the same receiver, even if the callback is
    // exchanged while the first one is being handled.
    const MessageCallback own = GetMessageCallback();
    ScDeviceSignalBeginEnd rateBracket(self, own, kSampleRateChanged);
    // The rate is stored before the resampling is set up, and the bracket reports the stored rate
    // as a whole number, so 44100.0 arrives as 44100.
    AudioDevice::SetSampleRate(member->GetSampleRate());
    (void)SetupStreamResampling(0.0f);
    rateBracket.SignalSuccess(static_cast<int>(GetSampleRate()));

    std::uint32_t lower = static_cast<std::uint32_t>(GetMinimalIOBlocksize());
    std::uint32_t upper = static_cast<std::uint32_t>(GetMaximalIOBlocksize());
    // The new rate can bring other size limits, so they are read from the members again. Two
    // members share the overlap, as in Open; a single one sets its own limits.
    if (input && output) {
        lower = std::max(input->GetMinimalIOBlockSize(), output->GetMinimalIOBlockSize());
        upper = std::min(input->GetMaximalIOBlockSize(), output->GetMaximalIOBlockSize());
    } else if (const AudioDevice* only = input ? input : output) {
        lower = only->GetMinimalIOBlockSize();
        upper = only->GetMaximalIOBlockSize();
    }
    SetAvailableIOBlockSizes(lower, upper);
    const std::uint32_t block = GetIOBlockSize();
    // Host messages about the size go out only if it has to change: 2048 in limits of 128 to 1024
    // is reported as a change to 1024, while 512 stays without a message.
    if (block < GetMinimalIOBlockSize() || block > GetMaximalIOBlockSize()) {
        ScDeviceSignalBeginEnd blockBracket(self, own, kIOBlockSizeChanged);
        const std::uint32_t clamped = std::min(std::max(block, GetMinimalIOBlockSize()), GetMaximalIOBlockSize());
        AudioDevice::SetIOBlockSize(clamped);
        blockBracket.SignalSuccess(static_cast<int>(clamped));
    }
    if (!independent) {
        AudioDevice* slave = member.get() == input ? output : input;
        // The slave is moved only after the stacked rate is settled. The second test covers one
        // object serving as both members, which must not be set again as its own slave.
        if (slave && slave != member.get())
            (void)slave->SetSampleRate(GetSampleRate());
    }
}

void MultiAudioDevice::FinishMemberChannelChange() { UpdateChannelCountsLocked(); }

// --- dead members -------------------------------------------------------------------------------

bool MultiAudioDevice::ClassListsDevice(const zuncore::UTF16String& uid) const
{
    DeviceInfo info;
    return mMemberClass && mMemberClass->GetDeviceInfo(uid, info);
}

void MultiAudioDevice::ReplaceDeadMember(bool input)
{
    // The reference keeps the dead member alive through the exchange; its UID is needed for the
    // message and the member itself for making the substitute.
    const AudioDevicePtr member = input ? mInputMember : mOutputMember;
    ScopedOwnSuspension suspension(*this);
    // Declared after the suspension and so destroyed before it: the bracket is closed while the
    // own processing is still suspended.
    ScSignalBeginEnd died(zunaudiodevice::MessageType::kDeviceDied, member->GetDeviceUID(false));
    const AudioDevicePtr substitute = NullAudioDeviceClass::CreateSubstituteDevice(member);
    SwapMember(input, substitute);
    {
        std::lock_guard<std::recursive_mutex> streamLock(GetStreamMutex());
        std::lock_guard<std::recursive_mutex> deviceLock(GetMutex());
        // The dead side loses its channels and rings while the living side keeps its count: with 2
        // inputs and 8 outputs, a dead input leaves 0 and 8, a dead output 2 and 0.
        const auto inputs = static_cast<std::uint32_t>(input ? 0 : GetNumberOfChannels(true));
        const auto outputs = static_cast<std::uint32_t>(input ? GetNumberOfChannels(false) : 0);
        SetNumberOfChannels(inputs, outputs);
        ResizePhysicalStreams(input ? 0 : static_cast<std::uint32_t>(GetPhysicalStreams(true).size()),
                              input ? static_cast<std::uint32_t>(GetPhysicalStreams(false).size()) : 0);
    }
    died.SignalSuccess(0, zuncore::UTF16String());
}

bool MultiAudioDevice::ReplaceDeadMembers()
{
    if (!mMemberClass)
        return false;
    // Quiet means that there is no reason to look for returned devices. It ends when the class
    // reports a changed list, or when a missing or substituted member's UID is listed by the class
    // again.
    bool quiet = !mMemberClass->HandleDeviceListChange();
    bool replaced = false;
    const zuncore::UTF16String inputUID = GetDeviceUID(true);
    const zuncore::UTF16String outputUID = GetDeviceUID(false);

    // Three states are told apart: no member, a null device in its place, and a real member that
    // may have died. The last is the only one that is exchanged; the first two only check whether
    // the wanted device is back.
    if (!mInputMember) {
        if (!inputUID.empty())
            quiet = quiet && !ClassListsDevice(inputUID);
    } else if (IsNullDevice(mInputMember.get())) {
        quiet = quiet && !ClassListsDevice(inputUID);
    } else if (!mInputMember->IsAlive()) {
        ReplaceDeadMember(true);
        replaced = true;
        quiet = true;
    }

    if (!mOutputMember) {
        if (!outputUID.empty())
            quiet = quiet && !ClassListsDevice(outputUID);
    } else if (IsNullDevice(mOutputMember.get())) {
        quiet = quiet && !ClassListsDevice(outputUID);
    } else if (!mOutputMember->IsAlive()) {
        ReplaceDeadMember(false);
        replaced = true;
        quiet = false;
    }

    // Done last, after both sides have been handled, so the check sees the members as they are
    // now, substitutes included.
    if (!quiet)
        RequestRestartWhenMembersReturn();
    return replaced;
}

void MultiAudioDevice::RequestRestartWhenMembersReturn()
{
    const zuncore::UTF16String inputUID = GetDeviceUID(true);
    const zuncore::UTF16String outputUID = GetDeviceUID(false);
    bool returned = false;
    for (const AudioDevicePtr& member : {mInputMember, mOutputMember}) {
        // A missing member gives false in IsNullDevice and is skipped too, so the pointer is valid
        // below.
        if (!IsNullDevice(member.get()))
            continue;
        const zuncore::UTF16String uid = member->GetDeviceUID(false);
        const std::uint32_t classId = member->GetClassID();
        // A substitute can answer with the class ID and UID of the device it stands for, and those
        // are looked up. A null device that reports its own class was chosen as such and does not
        // wait for anything.
        if (!uid.empty() && classId != kNullDeviceClassIdentifier && DeviceExistsInClass(classId, uid))
            returned = true;
    }
    // Equal UIDs mean that the output member serves both directions, so a missing input member is
    // normal and must not ask for a restart. The output test below needs no such exception.
    if (!mInputMember && !inputUID.empty() && inputUID != outputUID)
        returned = true;
    if (!mOutputMember && !outputUID.empty())
        returned = true;
    // Sent once even if both sides are back, since one restart opens both members again.
    if (returned)
        SendDeviceMessage(kDeviceMessageRequest, kRequestRestart, 0);
}

// --- streams ------------------------------------------------------------------------------------

void MultiAudioDevice::SetUpLoopback()
{
    // Channel 0 is used unless the default stereo output port exists and maps something; then it
    // is the first channel of that port's map.
    std::int64_t channel = 0;
    const int portID = GetDefaultStereoOutputPortID();
    if (portID != -1) {
        if (const DevicePortPtr port = GetPort(portID, false)) {
            if (port->GetChannelMap().GetNumberOfChannels() > 0)
                channel = port->GetChannelMap()[0];
        }
    }
    const PhysicalStreamVector& outputs = GetPhysicalStreams(false);
    AudioDevicePhysicalStreamPtr loop;
    // A loop ring is made only for a channel that really has an output ring, and with the same
    // size. A map entry of -1 fails the first test, so the stored stream becomes empty and
    // IsLoopbackActive is false.
    if (channel >= 0 && static_cast<std::uint64_t>(channel) < outputs.size() && outputs[static_cast<std::size_t>(channel)]) {
        loop = new AudioDevicePhysicalStream();
        loop->Init(true, outputs[static_cast<std::size_t>(channel)]->GetSize(), 0);
    }
    mLoopbackChannel = static_cast<std::uint64_t>(channel);
    mLoopbackStream = loop;
}

AudioDeviceStreamPtr MultiAudioDevice::CreateStream(bool isInput, const zunmediatypes::ChannelMap& map, float rate)
{
    // The cycle skips while rings, twins and the loop ring change.
    std::lock_guard<std::recursive_mutex> streamLock(GetStreamMutex());
    std::lock_guard<std::recursive_mutex> deviceLock(GetMutex());
    const std::int64_t block = GetIOBlockSize();
    const std::int64_t latency = GetLatency(isInput);
    // Room for the latency plus two blocks, but at least three blocks: block 512 with latency 1000
    // gives 2024 frames, with latency 256 it gives 1536. The sum is made in 64 bits and limited to
    // the signed 32-bit range, so large values cannot wrap.
    const std::int64_t wanted = std::clamp<std::int64_t>(std::max(latency + 2 * block, 3 * block), 0,
                                                         std::numeric_limits<std::int32_t>::max());
    const auto frames = static_cast<std::uint32_t>(wanted);
    const AudioDeviceStreamPtr own = AudioDevice::CreateChannelMapStream(isInput, map, frames, rate);
    // Follows the creation of the own stream, which may change the output rings, because the loop
    // ring takes its size from them.
    SetUpLoopback();
    if (!own)
        return {};

    // The twin of a metering-only stream is one too: it must not change the member's audio either.
    const auto* ownStream = dynamic_cast<const AudioDeviceChannelMapStream*>(own.get());
    const bool meteringOnly = ownStream && ownStream->IsMeteringOnly();
    AudioDeviceStreamPtr twin;
    // The own stream gets the caller's rate, the twin the rate of the stacked device, at which
    // frames pass between the two. Both use the same map and ring size.
    if (const AudioDevicePtr member = StreamMember(isInput))
        twin = meteringOnly ? member->CreateMeteringChannelMapStream(isInput, map, frames, GetSampleRate())
                            : member->CreateChannelMapStream(isInput, map, frames, GetSampleRate());
    // Null when there is no member, when the member created nothing, or when it made another kind
    // of stream; all three end in the same undo.
    auto* twinStream = dynamic_cast<AudioDeviceChannelMapStream*>(twin.get());
    if (!twinStream) {
        // No stream of the host stays registered without its twin.
        AudioDevice::ReleaseStream(own);
        return {};
    }
    mMemberStreams[own] = Twin{AudioDeviceChannelMapStreamPtr(twinStream), isInput};
    // Done after the twin exists, since creating it may have enlarged the member's rings, and
    // before the locks are released, so the next cycle finds a buffer that fits.
    SizeInputScratch();
    return own;
}

void MultiAudioDevice::ReleaseStream(const AudioDeviceStreamPtr& stream)
{
    std::lock_guard<std::recursive_mutex> streamLock(GetStreamMutex());
    std::lock_guard<std::recursive_mutex> deviceLock(GetMutex());
    const auto found = mMemberStreams.find(stream);
    if (found != mMemberStreams.end()) {
        // Only this stream's own twin: another host stream with the same map keeps its twin.
        const Twin twin = found->second;
        // The entry was copied because erasing invalidates it. The member is looked up by
        // direction at this moment, so after an exchange the request goes to the current member.
        mMemberStreams.erase(found);
        if (const AudioDevicePtr member = StreamMember(twin.isInput))
            member->ReleaseStream(twin.stream);
    }
    AudioDevice::ReleaseStream(stream);
}

void MultiAudioDevice::ReleaseAllStreams()
{
    // Held over the whole loop so that no stream is added in between; ReleaseStream takes the same
    // mutex again, which works because it is recursive.
    std::lock_guard<std::recursive_mutex> streamLock(GetStreamMutex());
    for (const AudioDeviceChannelMapStreamPtr& stream : GetStreams())
        ReleaseStream(stream);
}

void MultiAudioDevice::ResetStream(const AudioDeviceStreamPtr& stream)
{
    std::lock_guard<std::recursive_mutex> lock(GetMutex());
    ScopedOwnSuspension suspension(*this);
    AudioDevice* output = mOutputMember.get();
    // The member's earlier state is remembered, so a member that was already suspended is not set
    // running by a reset.
    const bool outputWasSuspended = output && output->IsProcessingSuspended();
    if (output)
        output->SetProcessingSuspended(true);
    AudioDevice::ResetStream(stream);
    const auto found = mMemberStreams.find(stream);
    if (found != mMemberStreams.end()) {
        // The own stream and its twin are reset within one suspension; with only one of them
        // emptied, old frames from the other would be heard or recorded afterwards.
        if (const AudioDevicePtr member = StreamMember(found->second.isInput))
            member->ResetStream(found->second.stream);
    }
    if (output)
        output->SetProcessingSuspended(outputWasSuspended);
}

void MultiAudioDevice::ResetOutputStreams()
{
    std::lock_guard<std::recursive_mutex> lock(GetMutex());
    ScopedOwnSuspension suspension(*this);
    // Without an output member nothing is reset, the own output streams included.
    if (mOutputMember) {
        AudioDevice::ResetOutputStreams();
        mOutputMember->ResetOutputStreams();
    }
}

AudioDeviceStreamPtr MultiAudioDevice::GetTwinStream(const AudioDeviceStreamPtr& stream) const
{
    std::lock_guard<std::recursive_mutex> lock(GetStreamMutex());
    const auto found = mMemberStreams.find(stream);
    return found == mMemberStreams.end() ? AudioDeviceStreamPtr() : AudioDeviceStreamPtr(found->second.stream);
}

std::size_t MultiAudioDevice::GetNumberOfTwinStreams() const
{
    std::lock_guard<std::recursive_mutex> lock(GetStreamMutex());
    return mMemberStreams.size();
}

std::uint64_t MultiAudioDevice::GetLoopbackChannel()
{
    std::lock_guard<std::recursive_mutex> lock(GetMutex());
    return mLoopbackChannel;
}

AudioDevicePhysicalStreamPtr MultiAudioDevice::GetLoopbackStream()
{
    // Taken because CreateStream replaces the loop ring under this mutex. The caller gets its own
    // reference, so its ring stays valid even when a newer one takes its place.
    std::lock_guard<std::recursive_mutex> lock(GetMutex());
    return mLoopbackStream;
}

// --- start and stop -----------------------------------------------------------------------------

ErrorCode MultiAudioDevice::Start()
{
    // Bound to this device by plain pointer: the destructor disconnects them (under each member's
    // device mutex) before the memory goes. A block holds its own reference for the cycle, taken
    // only while the count is above zero, so the host may let go of the device inside its
    // callback; a block after the last reference went runs nothing.
    if (mInputMember)
        mInputMember->SetIOCallback([this](std::uint64_t stamp, bool preload, bool produce) {
            if (!TryAddRef())
                return;
            const MultiAudioDevicePtr self(this, false);
            OnInputDeviceIO(stamp, preload, produce);
        });
    if (mOutputMember)
        mOutputMember->SetIOCallback([this](std::uint64_t stamp, bool preload, bool produce) {
            if (!TryAddRef())
                return;
            const MultiAudioDevicePtr self(this, false);
            OnOutputDeviceIO(stamp, preload, produce);
        });
    // This only connects the callbacks. The members themselves were started at creation if
    // startDevice was set, or are started by StartInput and StartOutput.
    return kNoError;
}

ErrorCode MultiAudioDevice::Stop()
{
    // Removing a callback waits for that member's block in flight. That block may want this mutex,
    // but the cycle only tries it and gives up, so holding it here does not deadlock.
    std::lock_guard<std::recursive_mutex> lock(GetMutex());
    if (mInputMember) {
        mInputMember->SetIOCallback({});
        (void)mInputMember->Stop();
        SetInputStopped(true);
    }
    if (mOutputMember) {
        mOutputMember->SetIOCallback({});
        (void)mOutputMember->Stop();
    }
    return kNoError;
}

ErrorCode MultiAudioDevice::StartInput()
{
    const AudioDevicePtr input = GetInputMember();
    // Nothing to do without an input member or when it runs already; both count as success.
    if (!input || input->IsRunning(true))
        return kNoError;
    SetInputStopped(false);
    return input->Start();
}

ErrorCode MultiAudioDevice::StartOutput()
{
    const AudioDevicePtr output = GetOutputMember();
    if (!output || output->IsRunning(false))
        return kNoError;
    // Stop has removed the I/O callbacks, so they are connected again before the output starts;
    // otherwise its first blocks would not drive a cycle. This connects the input member too.
    Start();
    return output->Start();
}

bool MultiAudioDevice::IsRunning(bool isInput) const
{
    if (isInput) {
        // Without an input member the output answers for the input. A device with no member at all
        // reports itself as running.
        if (const AudioDevicePtr input = GetInputMember())
            return input->IsRunning(true);
    }
    const AudioDevicePtr output = GetOutputMember();
    return output ? output->IsRunning(false) : true;
}

bool MultiAudioDevice::IsOutputSideRunning() const
{
    const AudioDevicePtr output = GetOutputMember();
    return !output || output->IsRunning(false);
}

// --- the I/O cycle ------------------------------------------------------------------------------
// Runs on a member's audio thread inside that member's ProcessIOBlock, so under the member's device
// mutex: the member fields are read directly (SwapMember changes them only with every member's
// device mutex held). Nothing here allocates or waits.

bool MultiAudioDevice::IsInputMasterNow() const
{
    return mInputIsMaster.load(std::memory_order_acquire) && mInputMember;
}

// A missing output counts as running; otherwise a device with only an input could never drive a
// cycle.
bool MultiAudioDevice::IsOutputSideRunningNow() const { return !mOutputMember || mOutputMember->IsRunning(false); }

void MultiAudioDevice::OnInputDeviceIO(std::uint64_t timeStamp, bool preload, bool)
{
    // A dead master that still delivers blocks drives nothing: the output member has taken over.
    if (mInputMember && mInputMember->IsAlive() && IsInputMasterNow() && IsOutputSideRunningNow())
        ProcessIOCycle(timeStamp, preload);
}

void MultiAudioDevice::OnOutputDeviceIO(std::uint64_t timeStamp, bool preload, bool)
{
    if (!mOutputMember)
        return;
    // The output member drives unless a working, running input master does: it takes over as soon
    // as the input master stops delivering blocks.
    const AudioDevice* input = mInputMember.get();
    // The counterpart of the test in OnInputDeviceIO, with the added check that the input is
    // running. Example: with the input as master and alive, output blocks do nothing; once the
    // input stops or dies, the next output block runs the cycle.
    if (input && input->IsAlive() && input->IsRunning(true) && IsInputMasterNow() && IsOutputSideRunningNow())
        return;
    ProcessIOCycle(timeStamp, preload);
}

bool MultiAudioDevice::IsLoopbackActive() const
{
    // Real-time debug access, the loopback flag and an existing loop ring are all needed. The
    // cycle asks once and hands the answer to both copies, so they agree within a cycle.
    return IsRealtimeDebugAccessAllowed() && ReadDebugFlag(DebugFlagEnableLoopback()) && mLoopbackStream;
}

const PhysicalStreamVector& MultiAudioDevice::MemberRings(const AudioDevice& member, bool isInput)
{
    // The stacked device owns its members and reads their rings; the accessor is protected.
    constexpr auto rings = &MultiAudioDevice::GetPhysicalStreams;
    // Taking the address through this class passes the access check, while the pointer still
    // belongs to the base class and so can be applied to any member device.
    return (member.*rings)(isInput);
}

void MultiAudioDevice::CopyInput(AudioDevice& source, bool loopback)
{
    const PhysicalStreamVector& own = GetPhysicalStreams(true);
    const PhysicalStreamVector& member = MemberRings(source, true);
    // The two sides may differ in channel count for a while; channels beyond the smaller count are
    // not touched.
    const std::size_t channels = std::min(own.size(), member.size());
    std::uint32_t frames = kNoFrameLimit;
    // Rings that only metering streams map never hold the host's channels back.
    for (std::size_t i = 0; i < channels; ++i) {
        if (own[i] && member[i] && own[i]->HasHostUsers())
            frames = std::min(frames, member[i]->GetReadableFrames());
    }
    // Also leaves when the scratch buffer has not been sized for these channels. It cannot grow
    // here, on the audio thread; SizeInputScratch does that when a stream is created.
    if (frames == kNoFrameLimit || mInputScratchFrames == 0 || mInputScratchCopied.size() < channels)
        return;

    AudioDevicePhysicalStream* loop = loopback ? mLoopbackStream.get() : nullptr;
    if (loop) {
        // Pad the loop ring with silence up to what the member delivers, never past its capacity.
        const std::uint32_t readable = loop->GetReadableFrames();
        const auto capacity = static_cast<std::uint32_t>(std::max(loop->GetSize() - 1, 0));
        if (readable < frames && readable < capacity) {
            // With 512 frames wanted, 300 in the ring and a capacity of 1023, 212 frames of
            // silence are added. The space is cleared directly in the ring's write regions and
            // then published by moving the write index.
            const std::uint32_t missing = std::min(frames - readable, capacity - readable);
            RingRegions regions;
            loop->GetWriteRegions(regions, static_cast<int>(missing));
            ZeroRegion(regions.first, regions.firstFrames);
            ZeroRegion(regions.second, regions.secondFrames);
            loop->AdvanceWriteIndex(static_cast<std::uint32_t>(regions.firstFrames + regions.secondFrames));
        }
    }

    // The member's writer may overrun its ring while the frames are taken (its rings overwrite):
    // each channel is copied out first, then every ring tells how many of the copied frames a drop
    // has reached meanwhile. Those are left out of every channel, so that the channels stay
    // aligned, and the loss counts as a dropout.
    frames = std::min(frames, mInputScratchFrames);
    std::uint32_t dropped = 0;
    for (std::size_t i = 0; i < channels; ++i) {
        if (!own[i] || !member[i])
            continue;
        // While loopback is active the first input channel is fed from the loop ring instead of
        // the member's ring, so the host hears its own output there.
        AudioDevicePhysicalStream* from = (i == 0 && loop) ? loop : member[i].get();
        mInputScratchCopied[i] = from->CopyReadRegions(InputScratch(i), static_cast<int>(frames));
    }
    // A separate pass after all the copying, so that an overrun that hit an early channel while a
    // later one was being copied is still noticed. The largest loss over the channels applies to
    // all.
    for (std::size_t i = 0; i < channels; ++i) {
        if (own[i] && member[i])
            dropped = std::max(dropped, ((i == 0 && loop) ? loop : member[i].get())->GetDroppedRegionFrames());
    }
    for (std::size_t i = 0; i < channels; ++i) {
        if (!own[i] || !member[i])
            continue;
        AudioDevicePhysicalStream* from = (i == 0 && loop) ? loop : member[i].get();
        const std::uint32_t copied = mInputScratchCopied[i];
        // With 512 frames copied and 64 dropped, every channel passes on the 448 frames from
        // offset 64. The read index below still moves by all 512, so the damaged frames are not
        // read again.
        if (copied > dropped)
            own[i]->Write(InputScratch(i) + dropped, 1, static_cast<int>(copied - dropped));
        from->AdvanceReadIndex(copied);
    }
    // At most one report for a cycle, whatever the number of channels or lost frames.
    if (dropped > 0)
        SendDeviceMessage(kDeviceMessageRequest, kReportDropouts, 1);
}

float* MultiAudioDevice::InputScratch(std::size_t channel)
{
    // The channels lie one after the other, each mInputScratchFrames long: with 1024 frames,
    // channel 2 starts at 2048. Pointers from here are invalid once SizeInputScratch has enlarged
    // the buffer.
    return mInputScratch.data() + channel * mInputScratchFrames;
}

void MultiAudioDevice::SizeInputScratch()
{
    // Main thread, with the device mutex held (the cycle only tries it).
    const AudioDevice* source = StreamMemberRaw(true);
    const PhysicalStreamVector& own = GetPhysicalStreams(true);
    std::uint32_t frames = 0;
    // The largest ring of the member sets the length, because no more than a whole ring can be
    // readable at once; the loop ring is counted too, since it can take the place of channel 0.
    if (source) {
        for (const AudioDevicePhysicalStreamPtr& ring : MemberRings(*source, true))
            if (ring)
                frames = std::max(frames, static_cast<std::uint32_t>(std::max(ring->GetSize(), 0)));
    }
    if (mLoopbackStream)
        frames = std::max(frames, static_cast<std::uint32_t>(std::max(mLoopbackStream->GetSize(), 0)));
    if (frames <= mInputScratchFrames && own.size() <= mInputScratchCopied.size())
        return;
    // Both dimensions only grow: a need for more channels keeps the frame count reached before,
    // and the other way round. The three fields change together, because InputScratch computes its
    // offsets from the frame count.
    frames = std::max(frames, mInputScratchFrames);
    const std::size_t channels = std::max(own.size(), mInputScratchCopied.size());
    mInputScratch.assign(channels * frames, 0.0f);
    mInputScratchCopied.assign(channels, 0);
    mInputScratchFrames = frames;
}

void MultiAudioDevice::CopyOutput(AudioDevice& destination, bool loopback)
{
    const PhysicalStreamVector& own = GetPhysicalStreams(false);
    const PhysicalStreamVector& member = MemberRings(destination, false);
    const std::size_t channels = std::min(own.size(), member.size());
    std::uint32_t frames = kNoFrameLimit;
    for (std::size_t i = 0; i < channels; ++i) {
        if (own[i] && member[i] && own[i]->HasHostUsers()) {
            // A negative count is taken as 0 before the cast, which would otherwise turn it into a
            // huge limit.
            const auto writable = static_cast<std::uint32_t>(std::max(member[i]->GetWritableFrames(), 0));
            // With 512 frames readable here and 300 writable at the member, 300 move and 212 wait
            // for the next cycle. All channels move the same number, so they stay aligned, and
            // rings without host users do not limit it.
            frames = std::min({frames, own[i]->GetReadableFrames(), writable});
        }
    }
    if (frames == kNoFrameLimit)
        return;
    AudioDevicePhysicalStream* loop = loopback ? mLoopbackStream.get() : nullptr;
    for (std::size_t i = 0; i < channels; ++i) {
        if (!own[i] || !member[i])
            continue;
        RingRegions regions;
        // A stretch that passes the end of the ring comes back as two regions, so each is written
        // in turn to the member and, for the loopback channel, to the loop ring as well.
        const std::uint32_t read = own[i]->GetReadRegions(regions, static_cast<int>(frames));
        AudioDevicePhysicalStream* also = (loop && i == mLoopbackChannel) ? loop : nullptr;
        if (regions.firstFrames > 0) {
            member[i]->Write(regions.first, 1, static_cast<int>(regions.firstFrames));
            if (also)
                also->Write(regions.first, 1, static_cast<int>(regions.firstFrames));
        }
        if (regions.secondFrames > 0) {
            member[i]->Write(regions.second, 1, static_cast<int>(regions.secondFrames));
            if (also)
                also->Write(regions.second, 1, static_cast<int>(regions.secondFrames));
        }
        // Moved only after both regions are written; before that the ring's writer could reuse the
        // space.
        own[i]->AdvanceReadIndex(read);
    }
}

void MultiAudioDevice::ProcessIOCycle(std::uint64_t timeStamp, bool preload)
{
    // Only tried and never waited for: the main thread can hold this mutex while it waits for a
    // member's mutex, which this thread holds. Waiting here would deadlock, so a busy device skips
    // the cycle.
    std::unique_lock<std::recursive_mutex> lock(GetMutex(), std::defer_lock);
    // Suspension is tested again once the lock is held: a main-thread change may have set it
    // between the test and the lock.
    if (!IsCycleSuspended() && lock.try_lock() && !IsCycleSuspended()) {
        const std::uint32_t frames = GetIOBlockSize();
        const bool loopback = IsLoopbackActive();
        AudioDevice* source = StreamMemberRaw(true);
        AudioDevice* destination = mOutputMember.get();
        // The order matters: input frames are brought in first, then the block is processed, then
        // the fresh output goes to the member within the same cycle. The other way round would add
        // a block of delay.
        if (source)
            CopyInput(*source, loopback);
        AudioDevice::ProcessIOBlock(timeStamp, preload, frames);
        if (destination)
            CopyOutput(*destination, loopback);
    }
    // Outside the test, so a skipped cycle is counted as well and the statistics follow every
    // block that reaches this method.
    UpdateLoadStatistics(zuncore::utility::HighPrecisionTime::GetCurrentTime(), timeStamp);
}

} // namespace zunaudiodevice
