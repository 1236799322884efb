// The library's lifetime and its exported functions: the process-wide manager and init count,
// the forwarders to the manager with their defaults, the structured-exception guard around the
// operations that open devices, the class filter of the init configuration and AudioDeviceUtils.
#include <zunaudiodevice/audiodevicemgr.h>

#include "manager/audiodevicemgrimpl.h"
#include "library/debugflags.h"
#include "library/mainthread.h"
#include "library/errorcodes_internal.h"
#include "library/limits_internal.h"

#include <zuncore/config/error.h>
#include <zuncore/config/initconfig.h>
#include <zuncore/debug/debugdatabase.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/utility/exceptions.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace zunaudiodevice {

// Class identifiers are four characters packed into one 32-bit number; ClassEnableKey unpacks such
// a number again to build a configuration key.
const std::uint32_t kMultiDeviceClassIdentifier = MakeClassIdentifier('m', 'u', 'l', 't');
const char* const kUserData_DefaultDeviceClassID = "qob.io.audio.DefaultDeviceClassID";
const char* const kUserData_UseDocumentSamplerate = "qob.io.audio.UseDocumentSamplerate";

namespace {

constexpr const char* kGuardFile = "src/audiodevicemgr";
constexpr const char* kConfigSubList = "zunaudiodevice";
constexpr const char* kEnabledSuffix = "-Enabled";
// ClassEnableFilter leaves this class disabled unless the configuration enables it.
constexpr std::uint32_t kWasapiClassIdentifier = MakeClassIdentifier('w', 'a', 's', 'p');

// Counts nested Initialize calls: the step from 0 to 1 builds the library and the step from 1 to 0
// takes it down.
std::atomic<std::int32_t> sInitCount{0};
// Kept outside the manager, so the host can set it before Initialize and it survives Shutdown.
std::atomic<bool> sOutputOnly{false};
// Never goes back to false, so the suite hook runs at most once per process even when the library
// is initialized again.
std::atomic<bool> sTestSuiteRegistered{false};

// The one manager. Released at unload when a host never shut the library down.
struct ManagerHolder {
    std::mutex mutex;
    AudioDeviceMgrPtr manager;
    // The pointer is moved out under the lock and retired after it. Retire destroys devices and
    // classes, and a call to GetManager from any of them would deadlock on this non-recursive
    // mutex.
    ~ManagerHolder()
    {
        AudioDeviceMgrPtr last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last.swap(manager);
        }
        if (last)
            last->Retire();
    }
};
ManagerHolder sHolder;

// Replaces the stored manager. A caller that may displace a live one passes an empty previous and
// receives the old pointer there, so the last reference is dropped after the lock is gone and not
// while GetManager is blocked. With a null previous the old reference is dropped here, under the
// lock.
void StoreManager(AudioDeviceMgrPtr manager, AudioDeviceMgrPtr* previous)
{
    std::lock_guard<std::mutex> lock(sHolder.mutex);
    if (previous)
        previous->swap(sHolder.manager);
    sHolder.manager = std::move(manager);
}

// Callbacks run by Initialize and Shutdown; one that was not installed stays null and RunHook
// skips it.
struct Hooks {
    std::mutex mutex;
    LifetimeHook registerCommands = nullptr;
    LifetimeHook unregisterCommands = nullptr;
    LifetimeHook registerSuite = nullptr;
    LifetimeHook initializeUtils = nullptr;
    LifetimeHook terminateUtils = nullptr;
};

// Built on first use, so a setter called while another source file's static objects are being
// constructed still finds a valid object.
Hooks& GetHooks()
{
    static Hooks hooks;
    return hooks;
}

// Copies the pointer under the lock and calls it afterwards, so a hook may itself install hooks
// without deadlocking.
void RunHook(LifetimeHook Hooks::*which)
{
    LifetimeHook hook;
    {
        Hooks& hooks = GetHooks();
        std::lock_guard<std::mutex> lock(hooks.mutex);
        hook = hooks.*which;
    }
    if (hook)
        hook();
}

// Per-thread override for SendManagerMessage: while set, messages go to this manager and not to
// the process-wide one. It is a bare pointer, so whoever sets it must keep the manager alive for
// the whole scope.
thread_local AudioDeviceMgrImpl* tMessageRoute = nullptr;

// Runs the manager call inside the structured-exception frame: a handled fault returns 30.
template <class F>
ErrorCode Guarded(int line, const char* function, F&& call)
{
    // Held until the call returns, so a Shutdown on another thread can retire the manager but
    // cannot destroy the object under the operation.
    const AudioDeviceMgrPtr manager = GetManager();
    if (!manager)
        return kNotInitialized;
    ErrorCode result = kNoError;
    AudioDeviceMgrImpl* target = manager.get();
    // RunGuarded reports just whether the call completed, so the operation's own code comes back
    // through the captured result, which is ignored when it did not complete.
    const bool completed = zuncore::utility::exceptions::RunGuarded(
        kGuardFile, line, function, [&result, target, &call] { result = call(*target); });
    return completed ? result : kSevereErrorOccurred;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide manager and message routing

AudioDeviceMgrPtr GetManager()
{
    // The caller gets its own reference, taken under the lock. It keeps the object alive past
    // Shutdown, though by then the manager may already be retired and hold a plain null device and
    // no classes.
    std::lock_guard<std::mutex> lock(sHolder.mutex);
    return sHolder.manager;
}

// Remembers the route it replaces so that scopes can nest. A scope must end on the thread that
// opened it, inner ones first.
ScopedMessageRoute::ScopedMessageRoute(AudioDeviceMgrImpl* manager) : mPrevious(tMessageRoute)
{
    tMessageRoute = manager;
}

ScopedMessageRoute::~ScopedMessageRoute() { tMessageRoute = mPrevious; }

void SendManagerMessage(MessageWhat what, MessageType type, int value, zuncore::UTF16String text,
                        zuncore::UTF16String name)
{
    // The route comes first because a manager that is being destroyed still has messages to send
    // when the holder is empty or already has another manager. With neither a route nor a manager
    // the message is dropped.
    if (AudioDeviceMgrImpl* routed = tMessageRoute) {
        routed->SendMessage(what, type, value, std::move(text), std::move(name));
        return;
    }
    const AudioDeviceMgrPtr manager = GetManager();
    if (manager)
        manager->SendMessage(what, type, value, std::move(text), std::move(name));
}

// Throws without a manager, because there is no neutral signal to hand back. The reference points
// into the manager, so it must not be used after that manager is destroyed.
MessageSignal& GetSignal()
{
    const AudioDeviceMgrPtr manager = GetManager();
    if (!manager)
        zuncore::config::ThrowError("sAudioDeviceMgr.get() != NULL");
    return manager->GetSignal();
}

// ---------------------------------------------------------------------------------------------
// Hooks

void SetConsoleCommandHooks(LifetimeHook registerCommands, LifetimeHook unregisterCommands)
{
    // Hooks are read when Initialize or Shutdown reaches them; installing one later does not run
    // it for an initialization already done.
    Hooks& hooks = GetHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    hooks.registerCommands = registerCommands;
    hooks.unregisterCommands = unregisterCommands;
}

void SetSelfTestRegistrationHook(LifetimeHook registerSuite)
{
    // Must be installed before the first Initialize: that call marks the suite as registered
    // whether or not a hook was there.
    Hooks& hooks = GetHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    hooks.registerSuite = registerSuite;
}

void SetDeviceUtilsHooks(LifetimeHook initialize, LifetimeHook terminate)
{
    // The first hook runs once the classes are installed, the second before the manager is taken
    // out of the holder.
    Hooks& hooks = GetHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    hooks.initializeUtils = initialize;
    hooks.terminateUtils = terminate;
}

// ---------------------------------------------------------------------------------------------
// Class filter

zuncore::UTF8String ClassEnableKey(std::uint32_t classId)
{
    // Takes the bytes from the highest down and stops at the first zero byte. 0x77617370 gives
    // 'w', 'a', 's', 'p' and so "wasp-Enabled"; 0x61620000 gives "ab-Enabled".
    zuncore::UTF8String key;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((classId >> shift) & 0xFFu);
        if (c == '\0')
            break;
        key.push_back(c);
    }
    key.append(kEnabledSuffix);
    return key;
}

bool ClassEnableFilter(std::uint32_t const& classId, const zuncore::proplist::PropList* subList)
{
    const zuncore::UTF8String key = ClassEnableKey(classId);
    // The built-in default. A boolean in the configuration overrides it in either direction; a
    // missing list or key leaves it as it is.
    bool enabled = classId != kWasapiClassIdentifier;
    if (subList) {
        bool value = false;
        if (subList->GetBool(key, value))
            enabled = value;
    }
    return enabled;
}

// ---------------------------------------------------------------------------------------------
// Lifetime

void Initialize(int minIOBlockSize, int maxIOBlockSize)
{
    // fetch_add returns the old count, so adding 1 gives this call's own number. Nested calls stop
    // here, and their block-size arguments have no effect.
    if (sInitCount.fetch_add(1, std::memory_order_acq_rel) + 1 != 1)
        return;

    // Set before the manager and the classes are made, so they start with the limits in place.
    SetIOBlocksizeLimits(minIOBlockSize, maxIOBlockSize);

    const boost::shared_ptr<const zuncore::proplist::PropList> config =
        zuncore::config::lazyloader::GetInitializeConfig();
    // Points into config, which this function holds until it returns; the filter lambda below
    // captures the bare pointer and relies on that.
    const zuncore::proplist::PropList* subList = config ? config->FindPropList(kConfigSubList) : nullptr;

    if (!sTestSuiteRegistered.exchange(true, std::memory_order_acq_rel))
        RunHook(&Hooks::registerSuite);

    BuildErrorCodeStrings();

    const AudioDeviceMgrPtr manager = AudioDeviceMgrImpl::Create();
    // Stored before the classes are created, so class code that asks for the manager during
    // creation finds one. At this point it has a null device and no classes.
    StoreManager(manager, nullptr);

    std::vector<AudioDeviceClassPtr> classes;
    AudioDeviceClassRegistry::GetInstance().CreateDeviceClasses(
        classes, [subList](std::uint32_t const& classId) { return ClassEnableFilter(classId, subList); });
    // Installs the manager's callbacks in each class and keeps its own copy of the list; clearing
    // the local one then leaves no extra references here while the hooks run.
    manager->SetDeviceClasses(classes);
    classes.clear();

    // The hooks come last, when the manager and its classes are complete.
    RunHook(&Hooks::initializeUtils);
    RunHook(&Hooks::registerCommands);
}

void Shutdown()
{
    // fetch_sub returns the old count, so 1 means this call brought it to 0. Calls must pair one
    // to one with Initialize.
    if (sInitCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Both hooks run while the manager is still in the holder, so they can use the exported
    // functions.
    RunHook(&Hooks::terminateUtils);
    RunHook(&Hooks::unregisterCommands);
    AudioDeviceMgrPtr previous;
    // From here GetManager returns null and new calls fail or return their defaults, while calls
    // that already fetched the manager run on with their own reference.
    StoreManager(AudioDeviceMgrPtr(), &previous);
    // Its device and classes go here, on this thread, whoever still holds the manager object.
    if (previous)
        previous->Retire();
    // The manager goes here unless another holder (a posted task, a thread that fetched it) still
    // has it.
    previous.reset();
    // Devices released on other threads and not yet destroyed by the main loop.
    if (OnLibraryMainThread())
        RunDeferredDeviceDestructions();
}

// Tests both because Initialize raises the count before it stores the manager; the count alone
// would answer true too early.
bool IsInitialized() { return sInitCount.load(std::memory_order_acquire) >= 1 && GetManager() != nullptr; }

// ---------------------------------------------------------------------------------------------
// Selection (guarded)

ErrorCode LoadDefaultDevice()
{
    // Operations that go through Guarded return kNotInitialized without a manager,
    // kSevereErrorOccurred after a handled fault, and the manager's own code otherwise.
    return Guarded(__LINE__, "zunaudiodevice::LoadDefaultDevice", [](AudioDeviceMgrImpl& m) { return m.LoadDefaultDevice(); });
}

ErrorCode SelectDevice(unsigned const& classId, zuncore::UTF16String const& deviceUID)
{
    // Capturing by reference is enough, because Guarded finishes the call before it returns.
    return Guarded(__LINE__, "zunaudiodevice::SelectDevice",
                   [&](AudioDeviceMgrImpl& m) { return m.SelectDevice(classId, deviceUID); });
}

ErrorCode SelectMultiDevice(unsigned const& classId, zuncore::UTF16String const& inputUID,
                            zuncore::UTF16String const& outputUID, bool inputIsMaster,
                            zuncore::UTF16String const& inputName, zuncore::UTF16String const& outputName)
{
    return Guarded(__LINE__, "zunaudiodevice::SelectMultiDevice", [&](AudioDeviceMgrImpl& m) {
        return m.SelectMultiDevice(classId, inputUID, outputUID, inputIsMaster, inputName, outputName);
    });
}

ErrorCode SelectMultiDevice(unsigned const& classId, zuncore::UTF16String const& inputUID,
                            zuncore::UTF16String const& outputUID, bool inputIsMaster,
                            zuncore::UTF16String const& inputName, zuncore::UTF16String const& outputName,
                            int ioBlockSize, float sampleRate)
{
    // Passes the same function name as the shorter overload; the line number tells the two apart.
    return Guarded(__LINE__, "zunaudiodevice::SelectMultiDevice", [&](AudioDeviceMgrImpl& m) {
        return m.SelectMultiDevice(classId, inputUID, outputUID, inputIsMaster, inputName, outputName, ioBlockSize,
                                   sampleRate);
    });
}

ErrorCode ReloadCurrentDevice()
{
    return Guarded(__LINE__, "zunaudiodevice::ReloadCurrentDevice",
                   [](AudioDeviceMgrImpl& m) { return m.ReloadCurrentDevice(); });
}

void ReleaseCurrentDevice()
{
    // Does nothing without a manager, and runs outside the structured-exception frame.
    if (const AudioDeviceMgrPtr m = GetManager())
        m->ReleaseCurrentDevice();
}

ErrorCode GetErrorOccuredDuringLastGroupChange()
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetErrorOccuredDuringLastGroupChange() : kNotInitialized;
}

// ---------------------------------------------------------------------------------------------
// Settings

ErrorCode SetSampleRate(float rate)
{
    return Guarded(__LINE__, "zunaudiodevice::SetSampleRate", [rate](AudioDeviceMgrImpl& m) { return m.SetSampleRate(rate); });
}

ErrorCode SetIOBlockSize(int frames)
{
    return Guarded(__LINE__, "zunaudiodevice::SetIOBlockSize",
                   [frames](AudioDeviceMgrImpl& m) { return m.SetIOBlockSize(frames); });
}

ErrorCode SetIOSettings(unsigned const& classId, zuncore::UTF16String const& settings)
{
    return Guarded(__LINE__, "zunaudiodevice::SetIOSettings",
                   [&](AudioDeviceMgrImpl& m) { return m.SetIOSettings(classId, settings); });
}

zuncore::UTF16String GetIOSettings()
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetIOSettings() : zuncore::UTF16String();
}

boost::shared_ptr<zuncore::proplist::PropList> GetUserData()
{
    const AudioDeviceMgrPtr m = GetManager();
    // Null without a manager, so callers must test the pointer before reading from it.
    return m ? m->GetUserData() : boost::shared_ptr<zuncore::proplist::PropList>();
}

std::vector<float> GetAvailableSampleRates()
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetAvailableSampleRates() : std::vector<float>();
}

void SetOutputOnlyMode(bool outputOnly) { sOutputOnly.store(outputOnly, std::memory_order_release); }

bool GetOutputOnlyMode()
{
    // Either source is enough. SetOutputOnlyMode(false) therefore does not switch the mode off
    // while the debug flag is set.
    if (sOutputOnly.load(std::memory_order_acquire))
        return true;
    return GetDebugDatabaseBool(zuncore::debug::DebugDatabase::Instance(), kDebugOutputOnlyUI, false);
}

// ---------------------------------------------------------------------------------------------
// State

AudioDeviceAccessorPtr GetCurrentDevice()
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetCurrentDevice() : AudioDeviceAccessorPtr();
}

bool IsAudioDeviceWorking(bool input)
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->IsAudioDeviceWorking(input) : false;
}

bool IsNullAudioDevice(bool input)
{
    const AudioDeviceMgrPtr m = GetManager();
    // False without a manager too, as is IsAudioDeviceWorking, so "not null" must not be read as
    // "working".
    return m ? m->IsNullAudioDevice(input) : false;
}

int GetDropoutCount()
{
    const AudioDeviceMgrPtr m = GetManager();
    // Reading resets the count in the manager, so each dropout is reported once and two pollers
    // would split the total between them.
    return m ? m->GetDropoutCount() : 0;
}

void SetSimulateProcessingOnNonFunctionalDevice(bool simulate)
{
    // Without a manager the setting is lost; it is not kept for a later Initialize.
    if (const AudioDeviceMgrPtr m = GetManager())
        m->SetSimulateProcessingOnNonFunctionalDevice(simulate);
}

// ---------------------------------------------------------------------------------------------
// Classes and device lists

int GetDeviceClassList(std::vector<unsigned>& classIds)
{
    const AudioDeviceMgrPtr m = GetManager();
    // classIds is left as it came, so a caller that reuses a vector must go by the returned 0 and
    // not by its contents.
    if (!m)
        return 0;
    m->GetDeviceClassList(classIds);
    // The size of the whole vector after the call, not the number of entries added.
    return static_cast<int>(classIds.size());
}

AudioDeviceClassAccessorPtr GetDeviceClass(unsigned const& classId)
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetDeviceClass(classId) : AudioDeviceClassAccessorPtr();
}

zuncore::UTF16String GetDeviceClassName(unsigned const& classId)
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetDeviceClassName(classId) : zuncore::UTF16String();
}

unsigned GetDeviceClassIdentifierByName(zuncore::UTF16String const& name)
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetDeviceClassIdentifierByName(name) : kInvalidDeviceClassIdentifier;
}

int GetDeviceInfoMap(unsigned const& classId, DeviceInfoMap& out, InputOutputType filter)
{
    const AudioDeviceMgrPtr m = GetManager();
    // As in GetDeviceClassList, out is not cleared when there is no manager.
    if (!m)
        return 0;
    m->GetDeviceInfoMap(classId, out, filter);
    return static_cast<int>(out.size());
}

// ---------------------------------------------------------------------------------------------
// Ports and channel maps

DevicePortPtr GetPort(int portID, bool input)
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetPort(portID, input) : DevicePortPtr();
}

DevicePortSet GetPortList(bool input, bool includeFirstOutputPort)
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetPortList(input, includeFirstOutputPort) : DevicePortSet();
}

int GetDefaultStereoOutputPortID()
{
    const AudioDeviceMgrPtr m = GetManager();
    // The port getters answer -1 for "no port" when there is no manager, so test for it before
    // calling GetPort.
    return m ? m->GetDefaultStereoOutputPortID() : -1;
}

int GetDefault51OutputPortID()
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetDefault51OutputPortID() : -1;
}

int GetDefaultStereoInputPortID()
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetDefaultStereoInputPortID() : -1;
}

zunmediatypes::ChannelMap GetDeviceChannelMap(bool input)
{
    const AudioDeviceMgrPtr m = GetManager();
    return m ? m->GetDeviceChannelMap(input) : zunmediatypes::ChannelMap();
}

void SetDeviceChannelMaps(zunmediatypes::ChannelMap const& input, zunmediatypes::ChannelMap const& output)
{
    if (const AudioDeviceMgrPtr m = GetManager())
        m->SetDeviceChannelMaps(input, output, true);
}

// ---------------------------------------------------------------------------------------------
// AudioDeviceUtils (portable part)

bool AudioDeviceUtils::AudioDeviceMatchesUID(AudioDeviceAccessorPtr const& device, zuncore::UTF16String const& uid)
{
    // An empty or invalid UID matches nothing, even if the device reports the same value for
    // itself.
    if (!device || uid.empty() || uid == kInvalidDeviceUID)
        return false;
    // A device can report a different UID for each value of the flag, and either one counts as a
    // match.
    return uid == device->GetDeviceUID(true) || uid == device->GetDeviceUID(false);
}

bool AudioDeviceUtils::FindDeviceByName(unsigned const& classId, zuncore::UTF16String const& name, DeviceInfo& out,
                                        bool input)
{
    DeviceInfoMap devices;
    // Lists just the devices that have the wanted direction, so a namesake without it cannot be
    // returned.
    if (GetDeviceInfoMap(classId, devices, input ? kHasInputsDevice : kHasOutputsDevice) <= 0)
        return false;
    for (auto& entry : devices) {
        // The comparison is exact and the first match in map order wins. The entry is moved out of
        // the local map; out stays untouched when nothing matches.
        if (entry.second.name == name) {
            out = std::move(entry.second);
            return true;
        }
    }
    return false;
}

// Prefers an exact match, then the double rate, then the half, then the nearest. For 96000 with
// {44100, 48000, 88200} the result is 48000: it is the half, and that beats 88200 although 88200
// is nearer. If 192000 were listed too, it would win as the double.
float AudioDeviceUtils::FindSampleRateBestMatch(float rate)
{
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    if (device && device->GetSampleRate() == rate)
        return rate;
    const std::vector<float> rates = GetAvailableSampleRates();
    // With no list to choose from, the request is returned unchanged.
    if (rates.empty())
        return rate;
    float best = rates.front();
    bool half = false;
    bool twice = false;
    for (const float entry : rates) {
        // An exact hit returns at once, whatever doubles or halves came before it in the list.
        if (entry == rate)
            return rate;
        // Doubling and halving are exact in binary floating point for audio rates, so plain
        // equality works here.
        if (entry == rate * 0.5f)
            half = true;
        else if (entry == rate + rate)
            twice = true;
        else if (std::fabs(entry - rate) < std::fabs(best - rate))
            best = entry;
    }
    if (twice)
        return rate + rate;
    if (half)
        return rate * 0.5f;
    return best;
}

float AudioDeviceUtils::GetMicGain(AudioDeviceAccessorPtr const&, bool& ok)
{
    // This version has no gain to report: ok tells the caller that the 0.0f is not a reading.
    ok = false;
    return 0.0f;
}

bool AudioDeviceUtils::SetMicGain(AudioDeviceAccessorPtr const&, float const&) { return false; }

#ifndef _WIN32
// The Windows build defines them under src/win/ and installs the first two through
// SetDeviceUtilsHooks.
bool AudioDeviceUtils::Initialize() { return true; }
// Succeeds with nothing to undo; the beep below answers false because nothing was played.
bool AudioDeviceUtils::Terminate() { return true; }
bool AudioDeviceUtils::PlayBeepSoundFileAsync(zuncore::UTF16String const&, zuncore::UTF16String const&) { return false; }
#endif

} // namespace zunaudiodevice
