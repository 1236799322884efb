/*
 * Answers device queries from one process-wide configuration that can be replaced while the class
 * is in use. Each query takes a copy of that configuration under its mutex and works on the copy
 * unlocked, so a change shows from the next query on. Creation turns a configuration entry into a
 * live device, with the requested rate and block size fitted to it, and records the request.
 * Preferences are kept per instance and go to and from a variant object. The creator has to be
 * registered before the registry can know the class; separate helpers run blocks or send messages
 * from other threads.
 */
#include "testdeviceclass.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/limits.h>

#include <zuncore/serialization/json.h>

#include <cmath>
#include <limits>

namespace zadtest {

using namespace zunaudiodevice;
namespace ser = zuncore::serialization;

namespace {

// Guards ConfigStorage(). Both are function-local statics, built on first use, so they also work
// when called during the static initialization of another source file. The mutex is not recursive:
// code holding it must not call GetConfig or SetConfig.
std::mutex& ConfigMutex()
{
    static std::mutex sMutex;
    return sMutex;
}

TestDeviceClassConfig& ConfigStorage()
{
    static TestDeviceClassConfig sConfig;
    return sConfig;
}

// Separate from ConfigMutex(), and guards only the stored hook, not a running one.
std::mutex& HookMutex()
{
    static std::mutex sMutex;
    return sMutex;
}

std::function<void()>& ListingHook()
{
    static std::function<void()> sHook;
    return sHook;
}

// Points to the instance constructed last and owns nothing; the two counters below run for the
// whole process and ResetConfig leaves them alone.
std::atomic<TestDeviceClass*> sInstance{nullptr};
std::atomic<int> sConstructed{0};
std::atomic<int> sDestroyed{0};

// The result points into the config passed in, so the caller has to keep that copy alive while
// using it. With duplicate UIDs the first matching entry wins. Creation passes false for
// listedOnly, which lets it find an entry that the listing hides.
const TestAudioDevice::Config* FindConfig(const TestDeviceClassConfig& config, const zuncore::UTF16String& uid,
                                          bool listedOnly)
{
    for (const auto& device : config.devices)
        if (device.uid == uid && (device.listed || !listedOnly))
            return &device;
    return nullptr;
}

// A configured UID is returned as it is, even when no listed device has it. Without one, the first
// listed device with a channel in that direction is the default: after an entry with 0 inputs and
// 2 outputs, an entry with 2 inputs becomes the input default while the first stays the output
// default. Empty when nothing qualifies.
zuncore::UTF16String DefaultUID(const TestDeviceClassConfig& config, bool isInput)
{
    const zuncore::UTF16String& configured = isInput ? config.defaultInputUID : config.defaultOutputUID;
    if (!configured.empty())
        return configured;
    for (const auto& device : config.devices)
        if (device.listed && (isInput ? device.inputs : device.outputs) > 0)
            return device.uid;
    return {};
}

// A stored rate that is no finite rate of 0 or more becomes 44100.
float SaneRate(double rate) { return (std::isfinite(rate) && rate >= 0.0 && rate <= double(std::numeric_limits<float>::max())) ? float(rate) : 44100.0f; }

} // namespace

// Fields not set here keep the Config defaults, among them 48000 for the rate, 512 for the block
// size and listed as true.
TestAudioDevice::Config MakeDeviceConfig(const zuncore::UTF16String& uid, const zuncore::UTF16String& name,
                                         std::uint32_t inputs, std::uint32_t outputs)
{
    TestAudioDevice::Config config;
    config.uid = uid;
    config.name = name;
    config.inputs = inputs;
    config.outputs = outputs;
    config.classID = kTestDeviceClassID;
    return config;
}

// ---------------------------------------------------------------------------------------------

std::uint32_t TestDeviceClassPrefs::GetDefaultIOBlockSize() const { return TestDeviceClass::GetConfig().prefsDefaultIOBlockSize; }

void TestDeviceClassPrefs::GetIOBlockSizeLimits(std::uint32_t* minimal, std::uint32_t* maximal) const
{
    // One copy serves both limits, so they belong to the same configuration even if another thread
    // replaces it meanwhile. Either pointer may be null.
    const TestDeviceClassConfig config = TestDeviceClass::GetConfig();
    if (minimal)
        *minimal = config.prefsMinimalIOBlockSize;
    if (maximal)
        *maximal = config.prefsMaximalIOBlockSize;
}

std::vector<float> TestDeviceClassPrefs::GetSampleRateList() const { return TestDeviceClass::GetConfig().prefsSampleRateList; }

// ---------------------------------------------------------------------------------------------

TestDeviceClass::TestDeviceClass() : AudioDeviceClass(GetConfig().offersNoInputDevice)
{
    // Read once, here, as is offersNoInputDevice for the base class: a configuration set after
    // construction no longer changes either.
    if (GetConfig().isDefaultClass)
        SetDefaultClass();
    sInstance.store(this, std::memory_order_release);
    ++sConstructed;
}

TestDeviceClass::~TestDeviceClass()
{
    // Before this class's own members go: its devices must not reach it any more.
    DisconnectDevices();
    // The exchange needs a local it can overwrite on failure. It clears the pointer only if it
    // still names this object; when a newer instance has been constructed, that one stays
    // registered.
    TestDeviceClass* self = this;
    sInstance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    ++sDestroyed;
}

void TestDeviceClass::SetConfig(const TestDeviceClassConfig& config)
{
    std::lock_guard<std::mutex> lock(ConfigMutex());
    ConfigStorage() = config;
}

// Returns a copy, so callers can hold references into it after the lock is gone.
TestDeviceClassConfig TestDeviceClass::GetConfig()
{
    std::lock_guard<std::mutex> lock(ConfigMutex());
    return ConfigStorage();
}

// The configuration and the hook are reset under separate locks, so another thread may see the new
// configuration together with the old hook for a moment.
void TestDeviceClass::ResetConfig()
{
    SetConfig(TestDeviceClassConfig());
    SetListingHook({});
}

// An empty function removes the hook. A listing that has already copied the old hook may still run
// it after this returns.
void TestDeviceClass::SetListingHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(HookMutex());
    ListingHook() = std::move(hook);
}

// Replaces only the device entries; the other settings stay. No message is sent, so a test that
// wants listeners to react calls SendListChanged afterwards.
void TestDeviceClass::SetDevices(const std::vector<TestAudioDevice::Config>& devices)
{
    std::lock_guard<std::mutex> lock(ConfigMutex());
    ConfigStorage().devices = devices;
}

// Keeps the order of TestAudioDevice::GetLiveDevices, newest last, and has its thread restriction
// too, since references to devices made elsewhere are dropped here.
std::vector<TestAudioDevicePtr> TestDeviceClass::GetLiveDevices()
{
    std::vector<TestAudioDevicePtr> made;
    for (auto& device : TestAudioDevice::GetLiveDevices())
        if (device->madeByTestClass)
            made.push_back(std::move(device));
    return made;
}

TestAudioDevicePtr TestDeviceClass::FindLiveDevice(const zuncore::UTF16String& uid)
{
    const auto made = GetLiveDevices();
    // Walks backwards so that the newest device wins when several share a UID.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if ((*it)->GetDeviceUID(false) == uid)
            return *it;
    return {};
}

// Null before the first construction and after the registered instance is destroyed. The pointer
// does not keep the instance alive.
TestDeviceClass* TestDeviceClass::GetInstance() { return sInstance.load(std::memory_order_acquire); }
int TestDeviceClass::GetConstructedCount() { return sConstructed.load(); }
int TestDeviceClass::GetDestroyedCount() { return sDestroyed.load(); }

// These three only send the message; the configuration stays as it is, so a test changes that
// first if the listeners are to find something new.
void TestDeviceClass::SendListChanged() { SendClassMessage(kDeviceListChanged, 0, {}); }
void TestDeviceClass::SendDeviceChanged(const zuncore::UTF16String& uid, int data) { SendClassMessage(kDeviceChanged, data, uid); }
void TestDeviceClass::SendStringMessage(int data, const zuncore::UTF16String& text) { SendClassMessage(kStringMessage, data, text); }

std::uint32_t TestDeviceClass::GetClassID() const { return kTestDeviceClassID; }
zuncore::UTF16String TestDeviceClass::GetClassName() const { return GetConfig().className; }

DeviceInfo TestDeviceClass::MakeDeviceInfo(const TestAudioDevice::Config& config)
{
    DeviceInfo info;
    info.name = config.name;
    info.deviceUID = config.uid;
    info.numberOfInputChannels = config.inputs;
    info.numberOfOutputChannels = config.outputs;
    info.sampleRate = config.sampleRate;
    // An empty list means the device offers just its current value: with blockSize 512 and no
    // list, the info holds {512}. The sample rates below follow the same rule.
    info.availableIOBlockSizes =
        config.availableIOBlockSizes.empty() ? std::vector<std::uint32_t>{config.blockSize} : config.availableIOBlockSizes;
    info.availableSampleRates =
        config.availableSampleRates.empty() ? std::vector<float>{config.sampleRate} : config.availableSampleRates;
    info.clockSourceIndices = {0};
    info.clockSourceNames = {GetAudioDeviceString(kInternalClockString)};
    return info;
}

void TestDeviceClass::GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter)
{
    std::function<void()> hook;
    {
        // The hook is copied out and called with no lock held, so it may itself call
        // SetListingHook or SetConfig without a deadlock.
        std::lock_guard<std::mutex> lock(HookMutex());
        hook = ListingHook();
    }
    if (hook)
        hook();
    // Read after the hook has run, so a configuration change made by the hook already shows in
    // this listing.
    const TestDeviceClassConfig config = GetConfig();
    for (const auto& device : config.devices) {
        if (!device.listed)
            continue;
        DeviceInfo info = MakeDeviceInfo(device);
        // With duplicate UIDs the last entry that passes the filter stays in the map, whereas
        // FindConfig picks the first. Entries already in out under other UIDs are kept.
        if (PassesInputOutputFilter(info, filter))
            out[device.uid] = std::move(info);
    }
}

zuncore::UTF16String TestDeviceClass::GetDefaultDeviceName(bool isInput)
{
    const TestDeviceClassConfig config = GetConfig();
    // A configured default UID without a listed device gives an empty name here, although
    // GetDefaultDeviceUID still returns that UID.
    const TestAudioDevice::Config* device = FindConfig(config, DefaultUID(config, isInput), true);
    return device ? device->name : zuncore::UTF16String();
}

zuncore::UTF16String TestDeviceClass::GetDefaultDeviceUID(bool isInput) { return DefaultUID(GetConfig(), isInput); }

bool TestDeviceClass::GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out)
{
    const TestDeviceClassConfig config = GetConfig();
    const TestAudioDevice::Config* device = FindConfig(config, uid, true);
    // For an unknown or unlisted UID, out stays untouched.
    if (!device)
        return false;
    out = MakeDeviceInfo(*device);
    return true;
}

ErrorCode TestDeviceClass::GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out)
{
    const TestDeviceClassConfig config = GetConfig();
    // The injected failure comes before the UID lookup, so it hits unknown devices as well and
    // leaves out unwritten.
    if (config.defaultSampleRateResult != kNoError)
        return config.defaultSampleRateResult;
    const TestAudioDevice::Config* device = FindConfig(config, uid, true);
    if (!device)
        return AudioDeviceClass::GetDefaultSampleRate(uid, out);
    if (out)
        *out = device->sampleRate;
    return kNoError;
}

namespace {

// The dynamic type of info decides how much is filled. A plain info gets the three flags and no
// error; one that holds values of type T also gets those the record has; one that holds values of
// another of the three types gets the flags and an error. So asking for the sample rate with an
// int info fails.
template <class T>
ErrorCode FillPropertyInfo(const TestPropertyRecord<T>& record, AudioDevicePropertyInfo* info)
{
    info->shared = record.shared;
    info->available = record.available;
    info->mutable_ = record.mutable_;
    auto* values = dynamic_cast<AudioDevicePropertyInfoValues<T>*>(info);
    if (!values) {
        const bool otherValues = dynamic_cast<AudioDevicePropertyInfoValues<float>*>(info) ||
                                 dynamic_cast<AudioDevicePropertyInfoValues<int>*>(info) ||
                                 dynamic_cast<AudioDevicePropertyInfoValues<bool>*>(info);
        return otherValues ? kNoDevicePropertyInfoValuesError : kNoError;
    }
    // The has-flags are only ever raised, not cleared, so info should come in fresh: flags and
    // values from an earlier query would survive where this record has none.
    if (record.value) {
        values->hasValue = true;
        values->value = *record.value;
    }
    if (record.defaultValue) {
        values->hasDefaultValue = true;
        values->defaultValue = *record.defaultValue;
    }
    if (record.minMax) {
        values->hasMinMaxValues = true;
        values->minValue = record.minMax->first;
        values->maxValue = record.minMax->second;
    }
    if (record.valueList) {
        values->hasValueList = true;
        values->valueList = *record.valueList;
    }
    return kNoError;
}

} // namespace

ErrorCode TestDeviceClass::GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info)
{
    if (!info)
        return kParameterOutOfRange;
    const TestDeviceClassConfig config = GetConfig();
    switch (id) {
    case kPropertySampleRate: {
        // A copy, because config is const. The property counts as shared if either the record or
        // the separate switch says so.
        TestPropertyRecord<float> record = config.sampleRateRecord;
        record.shared = record.shared || config.sampleRateShared;
        return FillPropertyInfo(record, info);
    }
    case kPropertyIOBlockSize: {
        TestPropertyRecord<int> record = config.ioBlockSizeRecord;
        record.shared = record.shared || config.ioBlockSizeShared;
        // The plain setting only fills a gap: with defaultIOBlockSize 256 the default becomes 256
        // unless the record brings its own, and 0 leaves it unset.
        if (!record.defaultValue && config.defaultIOBlockSize > 0)
            record.defaultValue = static_cast<int>(config.defaultIOBlockSize);
        return FillPropertyInfo(record, info);
    }
    // This property and the next one exist only when a record is configured; otherwise the answer
    // is the same as for an unknown property.
    case kPropertyLatencyInMilliseconds:
        return config.latencyRecord ? FillPropertyInfo(*config.latencyRecord, info) : kParameterOutOfRange;
    case kPropertyExclusiveMode:
        return config.exclusiveModeRecord ? FillPropertyInfo(*config.exclusiveModeRecord, info) : kParameterOutOfRange;
    }
    return kParameterOutOfRange;
}

AudioDeviceClassPrefs& TestDeviceClass::GetPrefs() { return mPrefs; }

std::vector<float> TestDeviceClass::GetAvailableSampleRates(const zuncore::UTF16String& uid)
{
    const TestDeviceClassConfig config = GetConfig();
    const TestAudioDevice::Config* device = FindConfig(config, uid, true);
    if (!device)
        return AudioDeviceClass::GetAvailableSampleRates(uid);
    return device->availableSampleRates.empty() ? std::vector<float>{device->sampleRate} : device->availableSampleRates;
}

bool TestDeviceClass::ReadPrefsFromString(const zuncore::UTF16String& text)
{
    ++readPrefsFromStringCount;
    std::vector<zuncore::UTF16String> values;
    // When the text yields no values, mPrefs stays as it was; the attempt has been counted anyway.
    if (!ReadPrefsValues(text, zuncore::utility::UTF8to16(kTestPrefsInputDeviceUID), values))
        return false;
    ReadCommonPrefs(values, mPrefs);
    return true;
}

ser::Variant TestDeviceClass::WritePrefs()
{
    // Counted before the early return, so calls that write nothing count too. The local keeps this
    // call's number for the object below.
    const int writes = ++writePrefsCount;
    const TestDeviceClassConfig config = GetConfig();
    if (!config.writesPrefs)
        return {};
    // As the real classes do: the current device when this class lists it, else the defaults.
    TakeCurrentDeviceIntoPrefs(mPrefs);
    ser::Variant object = ser::Variant::MakeObject();
    ser::AddToObject(object, kTestPrefsInputDeviceUID, ser::Variant(mPrefs.inputDeviceUID));
    ser::AddToObject(object, kTestPrefsInputDeviceName, ser::Variant(mPrefs.inputDeviceName));
    ser::AddToObject(object, kTestPrefsOutputDeviceUID, ser::Variant(mPrefs.outputDeviceUID));
    ser::AddToObject(object, kTestPrefsOutputDeviceName, ser::Variant(mPrefs.outputDeviceName));
    ser::AddToObject(object, kTestPrefsMasterDevice, ser::Variant(mPrefs.inputIsMaster));
    ser::AddToObject(object, kTestPrefsSampleRate, ser::Variant(double(mPrefs.sampleRate)));
    // The running number makes each result differ from the one before, even when no preference has
    // changed.
    if (config.prefsChangeOnEveryWrite)
        ser::AddToObject(object, kTestPrefsWriteCount, ser::Variant(static_cast<std::int64_t>(writes)));
    return object;
}

bool TestDeviceClass::ReadPrefs(const ser::Variant& object)
{
    ++readPrefsCount;
    // The input device UID marks the object as this class's own. Without it nothing in mPrefs is
    // changed; with it, other absent members keep their current values.
    if (!object.IsObject() || !ser::ObjectHasProperty(object, kTestPrefsInputDeviceUID))
        return false;
    // Members of the wrong type are passed over: bad settings never throw out of here.
    const auto readString = [&](const char* key, zuncore::UTF16String& field, bool isInput, bool isUID) {
        if (!ser::ObjectHasProperty(object, key))
            return;
        const ser::Variant value = ser::GetVariantInObject(object, key);
        if (!value.IsString())
            return;
        field = value.GetString();
        // An empty stored string stands for the default device of that direction. UID and name are
        // resolved separately, and the field remains empty if there is no default.
        if (field.empty())
            field = isUID ? GetDefaultDeviceUID(isInput) : GetDefaultDeviceName(isInput);
    };
    readString(kTestPrefsInputDeviceUID, mPrefs.inputDeviceUID, true, true);
    readString(kTestPrefsInputDeviceName, mPrefs.inputDeviceName, true, false);
    readString(kTestPrefsOutputDeviceUID, mPrefs.outputDeviceUID, false, true);
    readString(kTestPrefsOutputDeviceName, mPrefs.outputDeviceName, false, false);
    if (ser::ObjectHasProperty(object, kTestPrefsMasterDevice)) {
        const ser::Variant value = ser::GetVariantInObject(object, kTestPrefsMasterDevice);
        if (value.IsBool())
            mPrefs.inputIsMaster = value.GetBool();
    }
    if (ser::ObjectHasProperty(object, kTestPrefsSampleRate)) {
        const ser::Variant value = ser::GetVariantInObject(object, kTestPrefsSampleRate);
        // Unlike the members above, a rate of the wrong type is replaced rather than passed over:
        // a string or -1 gives 44100, while 0 is kept.
        mPrefs.sampleRate = value.IsNumber() ? SaneRate(value.GetDouble()) : 44100.0f;
    }
    return true;
}

bool TestDeviceClass::HandleDeviceListChange()
{
    ++deviceListChangeCount;
    return GetConfig().handlesDeviceListChange;
}

// Counting is enough, since each listing is built afresh from the configuration and there is no
// list to renew.
void TestDeviceClass::RebuildDeviceList() { ++rebuildCount; }

void TestDeviceClass::CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data)
{
    ++createCount;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Recorded before any decision, so a test can also see requests that end without a device.
        // startDevice is only recorded; the code below does not start what it makes.
        mLastCreate = {data.deviceUID, data.ioBlockSize, data.sampleRate, data.startDevice};
    }
    // A null out is the only sign of failure, so an earlier device must not remain in it.
    out.reset();
    // The base class goes first; only if it makes no device is the configuration searched.
    if (OffersNoInputDevice()) {
        AudioDeviceClass::CreateDeviceInstance(out, data);
        if (out)
            return;
    }
    const TestDeviceClassConfig config = GetConfig();
    const TestAudioDevice::Config* found = FindConfig(config, data.deviceUID, false);
    if (!found || found->failCreate)
        return;
    // A copy that can be adjusted for this one device; the stored entry keeps its own rate and
    // block size. The class ID is forced, whatever the entry says.
    TestAudioDevice::Config device = *found;
    device.classID = kTestDeviceClassID;
    // The carried-over rate and block size, as far as the device supports them (0: its own).
    if (data.sampleRate > 0.0f)
        device.sampleRate = PickSupportedSampleRate(device.availableSampleRates, data.sampleRate);
    if (data.ioBlockSize > 0)
        device.blockSize = static_cast<std::uint32_t>(
            PickSupportedBlockSize(device.availableIOBlockSizes, static_cast<int>(data.ioBlockSize)));
    TestAudioDevicePtr made(new TestAudioDevice(device));
    // Without this mark, GetLiveDevices and FindLiveDevice of this class would pass over the
    // device.
    made->madeByTestClass = true;
    out = made;
}

TestDeviceClass::CreateRecord TestDeviceClass::GetLastCreate() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastCreate;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Registering and unregistering must hand over the same address, and the creator has to outlive
// its registration; one static object gives both.
AudioDeviceClassCreator<TestDeviceClass, false>& TestCreator()
{
    static AudioDeviceClassCreator<TestDeviceClass, false> sCreator;
    return sCreator;
}
} // namespace

void RegisterTestDeviceClass() { AudioDeviceClassRegistry::GetInstance().Register(&TestCreator()); }
void UnregisterTestDeviceClass() { AudioDeviceClassRegistry::GetInstance().Unregister(&TestCreator()); }

// ---------------------------------------------------------------------------------------------

TestDeviceThread::TestDeviceThread(TestAudioDevicePtr device, std::uint32_t frames, std::chrono::microseconds pause)
    : mDevice(std::move(device)), mFrames(frames), mPause(pause)
{
    // Started in the body, when the members the loop uses have all been initialized.
    mThread = std::thread([this] {
        while (!mStop.load(std::memory_order_acquire)) {
            // With 0 frames the block size is asked again for each block, so a change during the
            // run is followed.
            mDevice->RunBlock(mFrames ? mFrames : mDevice->GetIOBlockSize());
            {
                // The counter is atomic, but the lock is still needed: without it, the increment
                // and the notification could fall between a waiter's check and its sleep, and the
                // wake-up would be lost.
                std::lock_guard<std::mutex> lock(mMutex);
                mBlocks.fetch_add(1, std::memory_order_acq_rel);
            }
            mCondition.notify_all();
            if (mPause.count() > 0)
                std::this_thread::sleep_for(mPause);
            else
                std::this_thread::yield();
        }
    });
}

TestDeviceThread::~TestDeviceThread() { Stop(); }

void TestDeviceThread::Stop()
{
    // The loop sees the flag only between blocks, so the join may last for one block plus the
    // pause. A second call finds nothing to join and returns at once.
    mStop.store(true, std::memory_order_release);
    if (mThread.joinable())
        mThread.join();
}

bool TestDeviceThread::WaitForBlocks(std::uint64_t count, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The count runs from the start of the thread, not from this call: after 10 blocks, waiting
    // for 10 returns true at once. False means the time ran out first.
    return mCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return mBlocks.load(std::memory_order_acquire) >= count; });
}

void SendDeviceMessageFromThread(const AudioDevicePtr& device, AudioDevice::MessageWhat what,
                                 AudioDevice::MessageType type, int data)
{
    // Capturing by reference is fine because the join below keeps the arguments alive until the
    // sender has finished.
    std::thread sender([&] { device->SendDeviceMessage(what, type, data); });
    sender.join();
}

} // namespace zadtest
