// The ASIO device: construction, the open with its retries and steps, start, stop, close and
// destruction, rates and block sizes, channel names, the reload and the callbacks other than the
// buffer switch (asiobufferswitch.cpp), and the current device with the gate the callbacks pass.
#include "asio/asioaudiodevice.h"
#include "asio/asiodeviceinternal.h"

#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/limits.h>

#include <zuncore/debug/debugdatabase.h>
#include <zuncore/debug/trace.h>
#include <zuncore/utility/strings.h>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace zunaudiodevice {

namespace zasio = zunaudiodevice::asio;

namespace {

// Debug database entry for the number of further attempts after the first. OpenWithRetries reads
// it anew on each open, so a change takes effect without a restart.
constexpr const char* kRetryOpenCountKey = "zunaudiodevice.ASIORetryOpenCount";
// Room in the array handed to ASIOGetClockSources. GetClockSources passes this number to the
// driver and also cuts the driver's answer to it.
constexpr std::int32_t kClockSourceRoom = 100;
// More channels than any interface has: a driver that reports more is not believed (its records
// would take gigabytes).
constexpr std::int64_t kMaxChannels = 65536;

// Level 6 carries the step by step detail of an open and the driver's messages; level 5 carries
// failures and the driver's name and versions.
zuncore::debug::TraceSite sTrace6("AsioAudioDevice", 6);
zuncore::debug::TraceSite sTrace5("AsioAudioDevice", 5);

// Null until a host sets a source; ASIOInit then gets a null system reference.
std::atomic<AsioSystemReferenceSource> sSystemReferenceSource{nullptr};

// A count or size the driver reports, which must not be negative.
bool NonNegative(std::int32_t value) { return value >= 0; }

} // namespace

// --- helpers shared with the buffer switch and the class ------------------------------------------

namespace asiodetail {

// The one gate of the process. ASIO callbacks carry no context pointer, so the static callback
// functions can find their device only through a global place like this. The function-local static
// is built at first use, whatever the order in which other statics start.
CurrentDeviceGate& Gate() noexcept
{
    static CurrentDeviceGate gate;
    return gate;
}

// How many gate passes the current thread is inside. With a depth of 1 and two callbacks in
// flight, WaitForGate waits for the one on the other thread and then returns.
thread_local int tGateDepth = 0;

// Returns when no other thread is inside a callback. The caller must have emptied the gate first,
// otherwise new callbacks could keep reaching the device while this waits and after it returns.
void WaitForGate() noexcept
{
    // The callbacks this thread is inside itself do not count: they cannot leave while it waits.
    CurrentDeviceGate& gate = Gate();
    while (gate.inFlight.load(std::memory_order_seq_cst) > tGateDepth)
        std::this_thread::yield();
}

// Driver names sit in fixed-size fields that may be full, with no terminator. strnlen stops at the
// field's end, and the copy supplies the terminator that the conversion needs.
zuncore::UTF16String NameText(const char* text, std::size_t size)
{
    std::string bounded(text, strnlen(text, size));
    return zuncore::utility::AsciiToUTF16(bounded.c_str());
}

// Reads an entry as a decimal number. Text with no leading number gives 0, "3x" gives 3, and a
// value too large or too small for 32 bits ends at INT_MAX or INT_MIN.
std::int32_t ReadDebugCount(const char* key)
{
    const zuncore::UTF8String text = zuncore::debug::DebugDatabase::Instance().GetEntry(key, "1");
    const std::string copy(text.data(), text.size());
    // strtol sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would be taken for this one's.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(copy.c_str(), &end, 10);
    if (end == copy.c_str() || errno == ERANGE)
        return end == copy.c_str() ? 0 : (value < 0 ? INT_MIN : INT_MAX);
    // Matters where long has 64 bits: a value such as 5000000000 parses without ERANGE there and
    // is cut to INT_MAX here.
    return static_cast<std::int32_t>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

} // namespace asiodetail

using asiodetail::Gate;

// The release store pairs with the acquire load in GetAsioSystemReference, so a source set on one
// thread may be called on another.
void SetAsioSystemReferenceSource(AsioSystemReferenceSource source) noexcept
{
    sSystemReferenceSource.store(source, std::memory_order_release);
}

void* GetAsioSystemReference() noexcept
{
    const AsioSystemReferenceSource source = sSystemReferenceSource.load(std::memory_order_acquire);
    return source ? source() : nullptr;
}

// --- records ----------------------------------------------------------------------------------------

AsioAudioDeviceInfo::AsioAudioDeviceInfo() : callbacks(new zasio::ASIOCallbacks())
{
    std::memset(&driverInfo, 0, sizeof driverInfo);
}

// Applies the new value at once and keeps the old one for the destructor. An empty setter throws
// before anything has changed, and the destructor of the unfinished object does not run.
ScopedFunctionSetter::ScopedFunctionSetter(const Setter& setter, const Function& value, const Function& previous)
    : mSetter(setter), mPrevious(previous)
{
    if (mSetter.empty())
        boost::throw_exception(boost::bad_function_call());
    mSetter(value);
}

ScopedFunctionSetter::~ScopedFunctionSetter()
{
    // A destructor that lets an exception out ends the program, so a setter that throws here
    // leaves the value unrestored instead.
    try {
        mSetter(mPrevious);
    } catch (...) {
    }
}

// --- construction and destruction --------------------------------------------------------------------

AsioAudioDevice::AsioAudioDevice(const AsioAudioDeviceInfo& info, std::uint32_t ioBlockSize, float sampleRate,
                                 const InfoChangedCallback& infoChanged,
                                 const boost::shared_ptr<zasio::AsioDrivers>& drivers)
    : AudioDevice(ioBlockSize, sampleRate), mInfo(info), mInfoChangedCallback(infoChanged), mDrivers(drivers)
{
    AudioDevice::SetDeviceUID(info.deviceUID);
    AudioDevice::SetDeviceName(info.name);
    // The list is taken to be in ascending order: its first entry is the minimum and its last the
    // maximum.
    if (!info.availableIOBlockSizes.empty())
        SetAvailableIOBlockSizes(info.availableIOBlockSizes.front(), info.availableIOBlockSizes.back());
    // The base versions on purpose. This class's SetSampleRate needs a loaded driver and would
    // fail here, and its SetIOBlockSize checks the range and calls the info callback.
    AudioDevice::SetIOBlockSize(ioBlockSize);
    AudioDevice::SetSampleRate(sampleRate);
    // A record of this device's own: the one the info came with may be in use by the driver of
    // another device of the same driver.
    mInfo.callbacks.reset(new zasio::ASIOCallbacks());
    mInfo.callbacks->bufferSwitch = &AsioAudioDevice::BufferSwitch;
    mInfo.callbacks->sampleRateDidChange = &AsioAudioDevice::SampleRateDidChange;
    mInfo.callbacks->asioMessage = &AsioAudioDevice::AsioMessage;
    mInfo.callbacks->bufferSwitchTimeInfo = &AsioAudioDevice::BufferSwitchTimeInfo;
    // Captures the plain pointer, not a counted one, so the device does not hold a reference to
    // itself. OpenWithRetries swaps this function out while an open runs.
    mReloadFunction.Store([this] { ReloadDevice(); });
}

AsioAudioDevice::~AsioAudioDevice()
{
    // The client's callback goes first, so that it is no longer set while the driver is being
    // stopped.
    SetIOCallback(IOCallback());
    ReleaseQuietly();
}

void AsioAudioDevice::ReleaseQuietly()
{
    // Nothing the driver says while it goes reaches this device (it is out of reach first) or
    // anyone it would tell.
    mReloadFunction.Store(ReloadFunction([] {}));
    SetMessageCallback(MessageCallback());
    // Asked before the driver goes, because both the driver's stop and the base class's stop below
    // depend on it.
    const bool wasRunning = IsRunning(false);
    // The ASIO calls act on whichever driver is loaded, which may be another device's. Only the
    // caller that took this device out of the gate may stop and unload it.
    if (Uncurrent())
        ReleaseDriver(wasRunning);
    if (wasRunning)
        BaseStop();
    // Last, because a callback could still be reading the setup until Uncurrent has waited for it
    // to leave.
    ReplaceSetup(nullptr);
}

// --- the current device --------------------------------------------------------------------------------

bool AsioAudioDevice::IsCurrent() const noexcept
{
    return Gate().device.load(std::memory_order_seq_cst) == this;
}

// True means that this call, and no other, took the device out of the gate, which makes the caller
// responsible for releasing the driver. By then callbacks on other threads have left, and later
// ones find no device.
bool AsioAudioDevice::Uncurrent() noexcept
{
    AsioAudioDevice* expected = this;
    if (!Gate().device.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst))
        return false;
    asiodetail::WaitForGate();
    return true;
}

// The counted pointer is made inside the gate, so the device cannot be taken apart between reading
// its address and taking the reference. The result is null when there is no current device, and
// OpenWithRetries also relies on null for one that nobody holds any more.
AsioAudioDevicePtr AsioAudioDevice::GetCurrentDevice()
{
    return asiodetail::WithCurrentDevice([](AsioAudioDevice* device) { return AsioAudioDevicePtr(device); });
}

// Call it only after taking the device out of the gate. The order is the one ASIO needs: stop,
// give the buffers back, unload. The driver's answers are ignored, since the teardown goes on
// whatever they are.
void AsioAudioDevice::ReleaseDriver(bool wasRunning)
{
    if (wasRunning)
        (void)zasio::ASIOStop();
    // The exchange clears the flag as it reads it, so the buffers are disposed once even if a
    // release follows another.
    if (mBuffersCreated.exchange(false, std::memory_order_acq_rel))
        (void)zasio::ASIODisposeBuffers();
    (void)zasio::ASIOExit();
}

// Takes the driver from whichever device is current; a null list matches any device, another list
// only a device opened from it. The device object stays, but it is no longer current, so Start and
// SetSampleRate fail until it is opened again.
bool AsioAudioDevice::ReleaseCurrentDriver(const zasio::AsioDrivers* list)
{
    AsioAudioDevice* device = Gate().device.load(std::memory_order_seq_cst);
    if (!device || (list && device->mDrivers.get() != list) ||
        !Gate().device.compare_exchange_strong(device, nullptr, std::memory_order_seq_cst))
        return false;
    asiodetail::WaitForGate();
    // The device's memory is there: it is alive, or its destruction waits on this thread (the
    // destructor takes it out of the gate before anything goes).
    device->ReleaseDriver(true);
    // Brings the base class's running state in line with a driver that has just been stopped and
    // unloaded.
    device->BaseStop();
    return true;
}

// The old setup is deleted at once, with no wait, so no callback may still be using it. Open calls
// this before the driver is started, ReleaseQuietly after the gate has been emptied.
void AsioAudioDevice::ReplaceSetup(std::unique_ptr<SwitchSetup> setup) noexcept
{
    delete mSetup.exchange(setup.release(), std::memory_order_acq_rel);
}

// --- accessors -----------------------------------------------------------------------------------------

std::uint32_t AsioAudioDevice::GetClassID() const { return kAsioClassIdentifier; }

// The copy is made under the lock and can be read without it, but its channel and buffer arrays
// are shared with the device's record, not duplicated.
AsioAudioDeviceInfo AsioAudioDevice::GetInfo() const
{
    std::lock_guard<std::mutex> lock(mInfoMutex);
    return mInfo;
}

std::vector<float> AsioAudioDevice::GetAvailableSampleRates()
{
    std::lock_guard<std::mutex> lock(mInfoMutex);
    return mInfo.availableSampleRates;
}

void AsioAudioDevice::GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names)
{
    // Works on a copy, so the lock is not held while the names are built. Without channel records
    // the caller's list stays as it was; with records but no channel in that direction it comes
    // back empty.
    const AsioAudioDeviceInfo info = GetInfo();
    if (!info.channelInfos)
        return;
    std::vector<zuncore::UTF16String> matching;
    for (std::uint32_t i = 0; i < info.totalChannels; ++i) {
        const zasio::ASIOChannelInfo& record = info.channelInfos[i];
        if ((record.isInput != zasio::kAsioFalse) == isInput)
            matching.push_back(asiodetail::NameText(record.name, sizeof record.name));
    }
    // Counting needs a pass of its own, so that the first of several equal names gets a number
    // too: "In", "In", "Mic" become "In 1", "In 2", "Mic".
    std::map<zuncore::UTF16String, int> occurrences;
    for (const auto& name : matching)
        ++occurrences[name];
    std::map<zuncore::UTF16String, int> numbers;
    names.clear();
    for (const auto& name : matching) {
        if (occurrences[name] == 1) {
            names.push_back(name);
            continue;
        }
        zuncore::UTF16String numbered = name;
        numbered += u' ';
        numbered += zuncore::utility::AsciiToUTF16(std::to_string(++numbers[name]).c_str());
        names.push_back(std::move(numbered));
    }
}

boost::shared_ptr<zasio::AsioDrivers> AsioAudioDevice::GetDrivers() const { return mDrivers; }

AsioAudioDevice::ReloadFunction AsioAudioDevice::GetReloadFunction() const
{
    const ReloadFunction* function = mReloadFunction.Load();
    return function ? *function : ReloadFunction();
}

void AsioAudioDevice::SetReloadFunction(const ReloadFunction& function) { mReloadFunction.Store(function); }

// Runs whatever is stored at that moment: normally ReloadDevice, during an open only the setting
// of the retry flag, during a release nothing. The check for an empty function matters because
// calling one throws.
void AsioAudioDevice::InvokeReloadFunction()
{
    if (const ReloadFunction* function = mReloadFunction.Load()) {
        if (!function->empty())
            (*function)();
    }
}

// Callers pass a copy and have released mInfoMutex by then, so the callback may call GetInfo
// without locking itself out.
void AsioAudioDevice::SendInfoChanged(const AsioAudioDeviceInfo& info) const
{
    if (mInfoChangedCallback)
        mInfoChangedCallback(info);
}

void AsioAudioDevice::NotifyInfoChanged() { SendInfoChanged(GetInfo()); }

// --- open ------------------------------------------------------------------------------------------------

ErrorCode AsioAudioDevice::Open()
{
    const AsioAudioDevicePtr self(this);
    // Opened again without a close in between: the driver is given back first.
    if (IsCurrent())
        (void)Close();
    // The device's present rate and block size are the wishes for this open. A rate of 0 accepts
    // the rate the driver runs at; a size outside the driver's limits gives way to its preferred
    // one.
    AsioAudioDeviceInitializer initializer(self, GetSampleRate(), GetIOBlockSize(), GetInfo());
    // The initializer works on its own copy of the record, so after a failure the device's rate,
    // sizes, streams and record are still the old ones.
    if (!initializer.OpenWithRetries())
        return kDeviceFailedToOpen;

    AsioAudioDeviceInfo info = initializer.GetInfo();
    auto setup = std::make_unique<SwitchSetup>(info);
    // Passes the duty of disposing the buffers from the initializer to the device; ReleaseDriver
    // acts on this flag.
    mBuffersCreated.store(initializer.mBuffersCreated, std::memory_order_release);
    AudioDevice::SetSampleRate(info.sampleRate);
    AudioDevice::SetIOBlockSize(info.ioBlockSize);
    SetAvailableIOBlockSizes(initializer.mMinimalBufferSize, initializer.mMaximalBufferSize);
    // Read back from the base class, which makes the list of sizes from the two limits, so that
    // the record and the device agree.
    info.availableIOBlockSizes = GetAvailableIOBlockSizes();
    SetNumberOfChannels(info.numberOfInputChannels, info.numberOfOutputChannels);
    ResizePhysicalStreams(info.numberOfInputChannels, info.numberOfOutputChannels);
    SetLatency(true, initializer.mInputLatency);
    SetLatency(false, initializer.mOutputLatency);
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mInfo = info;
    }
    // In place before Open returns, and so before Start can set the driver's buffer switches
    // going.
    ReplaceSetup(std::move(setup));
    SendInfoChanged(info);
    TraceSampleType();
    if (sTrace6.Enabled()) {
        zuncore::UTF8StringStream line;
        line << "Running sample rate =  " << GetSampleRate();
        sTrace6.Write(line.str());
    }
    return kNoError;
}

// Channel 0 stands for them all: the first input, or the first output on a device without inputs.
void AsioAudioDevice::TraceSampleType() const
{
    if (!sTrace6.Enabled())
        return;
    const AsioAudioDeviceInfo info = GetInfo();
    if (!info.channelInfos || info.totalChannels < 1)
        return;
    sTrace6.Write(std::string("ASIO device sample type is ") + zasio::AsioSampleTypeName(info.channelInfos[0].type));
}

// Throws when there is no device or it has no driver list, so Open can end in an AudioDeviceError
// as well as in an error code. The retry flag is shared because the function that sets it may be
// copied and outlive this object.
AsioAudioDeviceInitializer::AsioAudioDeviceInitializer(const AsioAudioDevicePtr& device, float sampleRate,
                                                       std::uint32_t ioBlockSize, const AsioAudioDeviceInfo& info)
    : mDevice(device), mInfo(info), mSampleRate(sampleRate), mRetryRequested(std::make_shared<std::atomic<bool>>(false))
{
    if (!mDevice || !(mDrivers = mDevice->GetDrivers()))
        throw AudioDeviceError(kDeviceFailedToOpen);
    mInfo.ioBlockSize = ioBlockSize;
}

void AsioAudioDeviceInitializer::RequestRetry() { mRetryRequested->store(true, std::memory_order_release); }

// Makes the device current with a loaded driver and buffers, or leaves the driver released. A
// failed attempt is repeated only if a retry was asked for while it ran, so a plain refusal by the
// driver ends the open at once.
bool AsioAudioDeviceInitializer::OpenWithRetries()
{
    const zuncore::UTF8String name = zuncore::utility::UTF16to8(mInfo.name);
    // A current device nobody holds any more waits for its deletion on this thread (its last
    // reference went on a driver thread): it goes now, with its driver.
    if (Gate().device.load(std::memory_order_seq_cst) && !AsioAudioDevice::GetCurrentDevice())
        RunDeferredDeviceDestructions();
    if (Gate().device.load(std::memory_order_seq_cst)) {
        // One driver at a time: the current device keeps its driver.
        if (sTrace5.Enabled())
            sTrace5.Write(std::string("Another ASIO device has the driver loaded, cannot open \"") +
                          std::string(name.data(), name.size()) + "\"");
        return false;
    }
    mRetryRequested->store(false, std::memory_order_release);
    const std::shared_ptr<std::atomic<bool>> retry = mRetryRequested;
    AsioAudioDevice* device = mDevice.get();
    // While this object lives, a reload request from the driver only marks the attempt for
    // repetition. ReloadDevice would change the device and send messages in the middle of an open.
    // The old function comes back on every way out, also when something throws.
    const ScopedFunctionSetter setter([device](const ScopedFunctionSetter::Function& f) { device->SetReloadFunction(f); },
                                      [retry] { retry->store(true, std::memory_order_release); },
                                      device->GetReloadFunction());
    // With a count of 1 there are at most two attempts: after the first, 1 <= 1 allows another,
    // and after the second, 2 <= 1 ends the loop. A count of 0 or less still gives one attempt.
    const std::int32_t count = asiodetail::ReadDebugCount(kRetryOpenCountKey);
    std::int32_t attempt = 0;
    bool ok = false;
    do {
        if (sTrace6.Enabled()) {
            zuncore::UTF8StringStream line;
            line << "Open device, " << (attempt + 1) << " attempt";
            sTrace6.Write(line.str());
        }
        // Initialize looks for a retry request after its driver calls, so one left from the last
        // attempt would make this one fail straight away.
        mRetryRequested->store(false, std::memory_order_release);
        mBuffersCreated = false;
        ok = Initialize();
        ++attempt;
        if (ok)
            break;
        // False when the attempt failed before the device became current, or when another caller
        // has already taken the driver; either way there is nothing left to release here.
        if (device->Uncurrent()) {
            if (mBuffersCreated)
                (void)zasio::ASIODisposeBuffers();
            (void)zasio::ASIOExit();
            mBuffersCreated = false;
        }
    } while (Retrying() && attempt <= count);
    return ok;
}

// The text must end with an opening quote; the driver's name and the closing quote are added here.
// The result is false in every case, so callers can return it directly.
bool AsioAudioDeviceInitializer::Fail(const char* text) const
{
    if (sTrace5.Enabled()) {
        const zuncore::UTF8String name = zuncore::utility::UTF16to8(mInfo.name);
        sTrace5.Write(std::string(text) + std::string(name.data(), name.size()) + "\"");
    }
    return false;
}

// Runs the steps of one attempt in order and stops at the first that fails or during which the
// driver asks for a reset. After the device has become current a failure leaves the driver loaded,
// and OpenWithRetries releases it.
bool AsioAudioDeviceInitializer::Initialize()
{
    AsioAudioDevice* device = mDevice.get();
    const zuncore::UTF8String name = zuncore::utility::UTF16to8(mInfo.name);

    // 1. The driver, from the driver list the host layer calls: the registration the record was
    // listed from (the first of equal names may be another driver's).
    mBuffersCreated = false;
    if (zasio::GetAsioDriverList() != mDrivers.get() ||
        !mDrivers->LoadDriverAt(static_cast<std::int32_t>(mInfo.driverIndex), name.c_str()))
        return Fail("Failed loading ASIO driver \"");

    // 2. Current from here on: the driver may call back, and a failure releases it.
    AsioAudioDevice* none = nullptr;
    // Another open may have filled the gate since OpenWithRetries looked. The driver just loaded
    // is then removed here, because the caller's cleanup covers only a device that became current.
    if (!Gate().device.compare_exchange_strong(none, device, std::memory_order_seq_cst)) {
        mDrivers->RemoveCurrentDriver();
        return Fail("Failed initialize ASIO driver \"");
    }
    if (Retrying())
        return Fail("Failed loading ASIO driver \"");
    zasio::ASIODriverInfo driverInfo;
    std::memset(&driverInfo, 0, sizeof driverInfo);
    driverInfo.systemReference = GetAsioSystemReference();
    if (zasio::ASIOInit(&driverInfo) != zasio::ASE_OK || Retrying())
        return Fail("Failed initialize ASIO driver \"");
    mInfo.driverInfo = driverInfo;

    // 3.
    if (sTrace5.Enabled()) {
        const std::string driverName(driverInfo.name, strnlen(driverInfo.name, sizeof driverInfo.name));
        zuncore::UTF8StringStream version;
        version << "ASIO version =  " << driverInfo.asioVersion;
        zuncore::UTF8StringStream driverVersion;
        driverVersion << "Driver version =  " << driverInfo.driverVersion;
        sTrace5.Write("Driver Name =  " + driverName);
        sTrace5.Write(version.str());
        sTrace5.Write(driverVersion.str());
    }

    // 4 to 7.
    std::uint32_t minimum = 0;
    std::uint32_t maximum = 0;
    if (!GetBufferSizes(&minimum, &maximum) || Retrying())
        return Fail("Failed retrieving IO block sizes from ASIO driver \"");
    mMinimalBufferSize = minimum;
    mMaximalBufferSize = maximum;
    if (!GetChannels() || Retrying())
        return Fail("Failed retrieving channel info from ASIO driver \"");
    std::uint32_t inputLatency = 0;
    std::uint32_t outputLatency = 0;
    if (!CreateBuffers(&inputLatency, &outputLatency) || Retrying())
        return Fail("Failed setup IO buffers at ASIO driver \"");
    if (sTrace6.Enabled()) {
        zuncore::UTF8StringStream line;
        line << "Running IO Block Size =  " << mInfo.ioBlockSize;
        sTrace6.Write(line.str());
    }
    mInputLatency = inputLatency;
    mOutputLatency = outputLatency;

    // 8, 9.
    if (!GetSampleRates() || Retrying())
        return Fail("Failed retrieving sample rates from ASIO driver \"");
    // The rate is passed by reference: a wish of 0 comes back as the rate the driver runs at, and
    // that is what the record gets below.
    if (!device->SetDriverRate(mSampleRate) || Retrying())
        return Fail("Failed setup initial sample rate at ASIO driver \"");
    mInfo.sampleRate = mSampleRate;

    // 10. The buffers are made: a driver whose limits moved with the rate wants new ones.
    const std::uint32_t made = mInfo.ioBlockSize;
    // No limits are wanted this time, only the check of the size. With buffers of 512 frames and
    // new limits of 1024 to 2048, preferred 1024, the size in the record becomes 1024, which no
    // longer matches the buffers.
    if (!GetBufferSizes(nullptr, nullptr) || Retrying() || mInfo.ioBlockSize != made) {
        // The next attempt starts again from the size tried here, and gives it up only if the
        // driver's limits then exclude it.
        mInfo.ioBlockSize = made;
        RequestRetry();
        return Fail("Failed retrieving IO block sizes from ASIO driver \"");
    }

    // 11, 12.
    if (!GetClockSources() || Retrying())
        return Fail("Failed retrieving clock sources from ASIO driver \"");
    // Optional: a driver without it leaves the flag false, and the open still succeeds.
    mInfo.outputReadySupported = zasio::ASIOOutputReady() == zasio::ASE_OK;
    return true;
}

// May change the record's block size as well as report the limits; either output may be null. A
// stored size of 4096 with limits of 64 to 2048 and a preferred 512 becomes 512, while a stored
// 256 stays.
bool AsioAudioDeviceInitializer::GetBufferSizes(std::uint32_t* minimumOut, std::uint32_t* maximumOut)
{
    if (!mDevice->IsCurrent())
        return false;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t preferred = 0;
    std::int32_t granularity = 0;
    if (zasio::ASIOGetBufferSize(&minimum, &maximum, &preferred, &granularity) != zasio::ASE_OK)
        return false;
    if (!NonNegative(minimum) || !NonNegative(maximum) || maximum < minimum)
        return false;
    // A size of at least one frame within the driver's limits: the stored one, else the preferred.
    const std::uint32_t low = static_cast<std::uint32_t>(std::max(minimum, std::int32_t(1)));
    // A maximum of 0 leaves an empty range, since the lower bound is at least 1, and the call then
    // fails.
    const std::uint32_t high = static_cast<std::uint32_t>(maximum);
    // Compared in 64 bits, so a preferred size of -1 stays below the range instead of turning into
    // a huge unsigned number.
    const auto inRange = [&](std::int64_t size) { return size >= low && size <= high; };
    if (!inRange(mInfo.ioBlockSize)) {
        if (!inRange(preferred))
            return false;
        mInfo.ioBlockSize = static_cast<std::uint32_t>(preferred);
    }
    // The driver's own figure, which can be 0, and not the lower bound of 1 used for the choice.
    if (minimumOut)
        *minimumOut = static_cast<std::uint32_t>(minimum);
    if (maximumOut)
        *maximumOut = high;
    return true;
}

bool AsioAudioDeviceInitializer::GetChannels()
{
    if (!mDevice->IsCurrent())
        return false;
    std::int32_t inputs = 0;
    std::int32_t outputs = 0;
    if (zasio::ASIOGetChannels(&inputs, &outputs) != zasio::ASE_OK)
        return false;
    // Added in 64 bits, because two large counts could overflow 32. No channels at all is
    // accepted, and CreateBuffers allows for it.
    if (!NonNegative(inputs) || !NonNegative(outputs) ||
        static_cast<std::int64_t>(inputs) + outputs > kMaxChannels)
        return false;
    mInfo.numberOfInputChannels = static_cast<std::uint32_t>(inputs);
    mInfo.numberOfOutputChannels = static_cast<std::uint32_t>(outputs);
    mInfo.totalChannels = mInfo.numberOfInputChannels + mInfo.numberOfOutputChannels;
    return true;
}

// Both arrays hold the inputs first and then the outputs, whose channel numbers start again at 0.
// With 2 inputs and 4 outputs, index 2 is output 0 and index 5 is output 3.
bool AsioAudioDeviceInitializer::CreateBuffers(std::uint32_t* inputLatency, std::uint32_t* outputLatency)
{
    if (!mDevice->IsCurrent())
        return false;
    const std::uint32_t total = mInfo.totalChannels;
    // At least one zeroed record, so there is one behind the pointer even for a driver without
    // channels.
    boost::shared_array<zasio::ASIOBufferInfo> buffers(new zasio::ASIOBufferInfo[total == 0 ? 1 : total]());
    boost::shared_array<zasio::ASIOChannelInfo> channels(new zasio::ASIOChannelInfo[total == 0 ? 1 : total]());
    for (std::uint32_t i = 0; i < total; ++i) {
        const bool input = i < mInfo.numberOfInputChannels;
        buffers[i].isInput = input ? zasio::kAsioTrue : zasio::kAsioFalse;
        buffers[i].channelNumber = static_cast<std::int32_t>(input ? i : i - mInfo.numberOfInputChannels);
    }
    // The driver keeps the pointer to the callbacks for as long as the buffers exist, so that
    // record must live at least as long.
    if (zasio::ASIOCreateBuffers(buffers.get(), static_cast<std::int32_t>(total),
                                 static_cast<std::int32_t>(mInfo.ioBlockSize), mInfo.callbacks.get()) != zasio::ASE_OK)
        return false;
    // From here on the driver holds buffers: a later failure of this attempt disposes them.
    mBuffersCreated = true;
    // Records the driver does not describe keep the narrowest type, Int16 BE: it converts nothing,
    // and its silence (2 bytes a sample) never reaches past a buffer of any type.
    for (std::uint32_t i = 0; i < total; ++i) {
        channels[i].channel = static_cast<std::int32_t>(i < mInfo.numberOfInputChannels ? i : i - mInfo.numberOfInputChannels);
        channels[i].isInput = i < mInfo.numberOfInputChannels ? zasio::kAsioTrue : zasio::kAsioFalse;
        channels[i].type = zasio::kAsioInt16BE;
    }
    for (std::uint32_t i = 0; i < total; ++i) {
        // The driver fills a copy, so a call that fails halfway cannot spoil the defaults set
        // above. The first failure ends the loop, and the remaining channels keep those defaults.
        zasio::ASIOChannelInfo query = channels[i];
        if (zasio::ASIOGetChannelInfo(&query) != zasio::ASE_OK)
            break;
        // What the driver may not change: which channel the record is.
        query.channel = channels[i].channel;
        query.isInput = channels[i].isInput;
        channels[i] = query;
        if (sTrace6.Enabled()) {
            zuncore::UTF8StringStream line;
            line << "Channel index " << query.channel << " name is "
                 << std::string(query.name, strnlen(query.name, sizeof query.name));
            sTrace6.Write(line.str());
        }
    }
    std::int32_t input = 0;
    std::int32_t output = 0;
    if (zasio::ASIOGetLatencies(&input, &output) != zasio::ASE_OK)
        return false;
    *inputLatency = static_cast<std::uint32_t>(std::max(input, std::int32_t(0)));
    *outputLatency = static_cast<std::uint32_t>(std::max(output, std::int32_t(0)));
    // Stored only when every step has succeeded; a failed call leaves the arrays already in the
    // record alone.
    mInfo.bufferInfos = buffers;
    mInfo.channelInfos = channels;
    return true;
}

bool AsioAudioDeviceInitializer::GetSampleRates()
{
    if (!mDevice->IsCurrent())
        return false;
    zasio::ASIOSampleRate current = 0;
    if (zasio::ASIOGetSampleRate(&current) != zasio::ASE_OK)
        return false;
    mInfo.sampleRate = static_cast<float>(current);
    std::vector<float> rates;
    for (const float rate : GetStandardSampleRates())
        if (zasio::ASIOCanSampleRate(static_cast<zasio::ASIOSampleRate>(rate)) == zasio::ASE_OK)
            rates.push_back(rate);
    // The list is never empty: a driver that accepts none of the standard rates is listed with the
    // one it runs at.
    if (rates.empty())
        rates.push_back(mInfo.sampleRate);
    mInfo.availableSampleRates = std::move(rates);
    return true;
}

// Clock sources are optional. A driver that has none, or fails to list them, leaves both lists
// empty and the open goes on; only a device that is no longer current gives false.
bool AsioAudioDeviceInitializer::GetClockSources()
{
    if (!mDevice->IsCurrent())
        return false;
    mInfo.clockSourceIndices.clear();
    mInfo.clockSourceNames.clear();
    std::vector<zasio::ASIOClockSource> clocks(kClockSourceRoom);
    std::int32_t count = kClockSourceRoom;
    if (zasio::ASIOGetClockSources(clocks.data(), &count) != zasio::ASE_OK || count < 1)
        return true;
    count = std::min(count, kClockSourceRoom);
    for (std::int32_t i = 0; i < count; ++i) {
        mInfo.clockSourceIndices.push_back(clocks[i].index);
        mInfo.clockSourceNames.push_back(asiodetail::NameText(clocks[i].name, sizeof clocks[i].name));
    }
    return true;
}

// --- rate, block size, settings --------------------------------------------------------------------------

bool AsioAudioDevice::SetDriverRate(float& rate) const
{
    if (!IsCurrent())
        return false;
    zasio::ASIOSampleRate driverRate = 0;
    // A driver that cannot tell its rate counts as running at 0, so a request for any other rate
    // still goes on to the driver.
    const float current = zasio::ASIOGetSampleRate(&driverRate) == zasio::ASE_OK ? static_cast<float>(driverRate) : 0.0f;
    if (rate == 0.0f) {
        rate = current;
        return true;
    }
    // Success without asking, even for a rate that ASIOCanSampleRate would turn down.
    if (rate == current)
        return true;
    if (zasio::ASIOCanSampleRate(rate) != zasio::ASE_OK)
        return false;
    return zasio::ASIOSetSampleRate(rate) == zasio::ASE_OK;
}

ErrorCode AsioAudioDevice::SetSampleRate(float rate)
{
    // The driver decides first; if it refuses, or the device is not current, nothing has changed.
    // A request for 0 takes over the driver's rate, so the chosen value and not the argument is
    // stored.
    float chosen = rate;
    if (!SetDriverRate(chosen))
        return kDeviceFailedToSetSampleRate;
    AsioAudioDeviceInfo info;
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mInfo.sampleRate = chosen;
        info = mInfo;
    }
    const ErrorCode result = AudioDevice::SetSampleRate(chosen);
    SendInfoChanged(info);
    return result;
}

// Records the size without telling the driver; the buffers get it at the next Open. The size is
// rounded up to a listed one: with 64, 128 and 256 in the list, 100 becomes 128.
ErrorCode AsioAudioDevice::SetIOBlockSize(std::uint32_t frames)
{
    if (frames < GetMinimalIOBlockSize() || frames > GetMaximalIOBlockSize())
        return kParameterOutOfRange;
    const std::vector<std::uint32_t> sizes = GetAvailableIOBlockSizes();
    const auto at = std::find_if(sizes.begin(), sizes.end(), [frames](std::uint32_t s) { return s >= frames; });
    const std::uint32_t chosen = at != sizes.end() ? *at : frames;
    AsioAudioDeviceInfo info;
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mInfo.ioBlockSize = chosen;
        info = mInfo;
    }
    SendInfoChanged(info);
    if (chosen == GetIOBlockSize())
        return kNoError;
    return AudioDevice::SetIOBlockSize(chosen);
}

// Compares the driver's present rate and preferred block size with the device's own. A device that
// is not current, or a query that fails, counts as 0 and so differs from any rate or size in use.
bool AsioAudioDevice::HasSettingsChanged() const
{
    float driverRate = 0.0f;
    std::uint32_t preferred = 0;
    if (IsCurrent()) {
        zasio::ASIOSampleRate rate = 0;
        if (zasio::ASIOGetSampleRate(&rate) == zasio::ASE_OK)
            driverRate = static_cast<float>(rate);
        std::int32_t minimum = 0, maximum = 0, size = 0, granularity = 0;
        if (zasio::ASIOGetBufferSize(&minimum, &maximum, &size, &granularity) == zasio::ASE_OK)
            preferred = static_cast<std::uint32_t>(std::max(size, std::int32_t(0)));
    }
    return driverRate != GetSampleRate() || preferred != GetIOBlockSize();
}

// --- start, stop, close ------------------------------------------------------------------------------------

ErrorCode AsioAudioDevice::Start()
{
    // The driver starts first, so when it refuses the base class is never marked as running.
    if (!IsCurrent() || zasio::ASIOStart() != zasio::ASE_OK)
        return kDeviceFailedToStart;
    return BaseStart();
}

ErrorCode AsioAudioDevice::Stop()
{
    if (!IsRunning(false))
        return kNoError;
    // The base class is stopped below even if the driver refuses or has already been taken away,
    // so the device does not go on claiming to run; the result still reports the failure.
    const ErrorCode result = IsCurrent() && zasio::ASIOStop() == zasio::ASE_OK ? kNoError : kDeviceFailedToStop;
    BaseStop();
    return result;
}

ErrorCode AsioAudioDevice::Close()
{
    if (!IsCurrent())
        return kDeviceFailedToCloseProperly;
    // While the driver goes it reaches nothing: no reload, no message.
    const ReloadFunction reload = GetReloadFunction();
    // Replaces the reload function with one that does nothing. The saved one is put back
    // afterwards, so the device can be opened again and still answer reload requests.
    ReleaseQuietly();
    mReloadFunction.Store(reload);
    return kNoError;
}

// --- reload and the callbacks ------------------------------------------------------------------------------

void AsioAudioDevice::ReloadDevice()
{
    // A driver may call back from within the queries below, or from a second thread. A request
    // that arrives during a reload is dropped, not queued.
    if (!IsCurrent() || mReloadInProgress.exchange(true, std::memory_order_acq_rel))
        return;
    // Clears the flag on every way out, early returns and exceptions included; left set, it would
    // block all later reloads.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false, std::memory_order_release); }
    } done{mReloadInProgress};

    zasio::ASIOSampleRate driverRate = 0;
    const float rate = zasio::ASIOGetSampleRate(&driverRate) == zasio::ASE_OK ? static_cast<float>(driverRate) : 0.0f;
    std::int32_t minimum = 0, maximum = 0, size = 0, granularity = 0;
    const std::uint32_t preferred =
        zasio::ASIOGetBufferSize(&minimum, &maximum, &size, &granularity) == zasio::ASE_OK && size > 0
            ? static_cast<std::uint32_t>(size)
            : 0;
    // Written so that a rate that is not a number is refused too. Without a usable rate and size
    // the device stays as it is and no message goes out.
    if (!(rate > 0.0f) || preferred == 0)
        return;

    sTrace6.Write("Received message from device to reload.");
    // From a driver thread only the flag: the full suspension belongs to the main thread.
    SetProcessingSuspendedFlag(true);
    AsioAudioDeviceInfo info;
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mInfo.ioBlockSize = preferred;
        mInfo.sampleRate = rate;
        info = mInfo;
    }
    SendInfoChanged(info);

    // The record already holds the new values, but the base class still answers with the old ones,
    // so both comparisons must come before its setters run.
    const bool rateChanged = rate != GetSampleRate();
    const bool sizeChanged = preferred != GetIOBlockSize();
    const AudioDevicePtr self(this);
    const MessageCallback callback = GetMessageCallback();
    // When both change, the block size bracket opens and closes inside the rate bracket. The base
    // setters are used because the driver already has these values and need not be asked again.
    if (rateChanged) {
        ScDeviceSignalBeginEnd rateBracket(self, callback, kSampleRateChanged);
        AudioDevice::SetSampleRate(rate);
        if (sizeChanged) {
            ScDeviceSignalBeginEnd sizeBracket(self, callback, kIOBlockSizeChanged);
            AudioDevice::SetIOBlockSize(preferred);
            sizeBracket.SignalSuccess(static_cast<int>(preferred));
        }
        rateBracket.SignalSuccess(static_cast<int>(rate));
    } else if (sizeChanged) {
        ScDeviceSignalBeginEnd sizeBracket(self, callback, kIOBlockSizeChanged);
        AudioDevice::SetIOBlockSize(preferred);
        sizeBracket.SignalSuccess(static_cast<int>(preferred));
    }
    // Sent even when neither value changed, since a driver also asks for a reset for other
    // reasons, such as new latencies.
    SendDeviceMessage(kDeviceMessageRequest, kRequestReload, 0);
}

void AsioAudioDevice::SampleRateDidChange(zasio::ASIOSampleRate)
{
    // The new rate is not taken from the argument; ReloadDevice asks the driver itself. No
    // exception may pass into the driver, which called this as a plain C function.
    try {
        asiodetail::WithCurrentDevice([](AsioAudioDevice* device) {
            if (device)
                device->InvokeReloadFunction();
            return 0;
        });
    } catch (...) {
    }
}

std::int32_t AsioAudioDevice::AsioMessage(std::int32_t selector, std::int32_t value, void*, double*)
{
    if (sTrace6.Enabled()) {
        zuncore::UTF8StringStream line;
        line << "AsioMessage - selector = " << selector;
        sTrace6.Write(line.str());
    }
    switch (selector) {
    // The number is the bit to test in the mask: 0x5EC shifted by 5 is 47, odd, so 5 is supported;
    // shifted by 4 it is 94, even, so 4 is not. The range check comes first because a negative or
    // too large shift is undefined.
    case zasio::kAsioSelectorSupported:
        // 2, 3, 5, 6, 7, 8 and 10.
        return value >= 0 && value <= 10 && ((0x5ECu >> value) & 1u) ? 1 : 0;
    case zasio::kAsioEngineVersion:
        return 2;
    case zasio::kAsioResetRequest:
    case zasio::kAsioLatenciesChanged:
        try {
            return asiodetail::WithCurrentDevice([selector](AsioAudioDevice* device) -> std::int32_t {
                if (!device)
                    return 0;
                // With both recorded latencies at 0 the notice is acknowledged without a reload. A
                // reset request skips this test.
                if (selector == zasio::kAsioLatenciesChanged && device->GetLatency(false) == 0 &&
                    device->GetLatency(true) == 0)
                    return 1;
                device->InvokeReloadFunction();
                return 1;
            });
        } catch (...) {
            return 0;
        }
    // A resync request is acknowledged with nothing done. The 1 for time info lets the driver call
    // bufferSwitchTimeInfo in place of bufferSwitch.
    case zasio::kAsioResyncRequest:
    case zasio::kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

} // namespace zunaudiodevice
