/*
 * Gives scripts access to the currently active audio device. Plain getters fetch the current
 * device anew on each call, so the object follows a device switch, and they throw when there is
 * none. Info, statistics and settings objects are cached under mMutex. Metering opens a stream per
 * direction on first read and keeps it; a mapping switch or an audio change seen in
 * OnAudioIOEndMessage takes the streams out, and the next read opens new ones. Streams are opened
 * and released without mMutex held, so the device's own locks are not taken inside it.
 */
#include <zunaudiodevice/audiodeviceinfoobject.h>
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodeviceobject.h>
#include <zunaudiodevice/audiodevicepropertyinfoobject.h>
#include <zunaudiodevice/audiodevicestream.h>

#include "manager/audiodevicemgrimpl.h"
#include "scriptingdefs.h"

#include <zunscripting/functionexecutor.h>
#include <zunscripting/propertylistobject.h>
#include <zunscripting/scriptdefinition.h>
#include <zunscripting/scriptexception.h>

#include <zuncore/proplist/proplist.h>

#include <boost/make_shared.hpp>

#include <mutex>
#include <numeric>

namespace zunaudiodevice::scripting {

using namespace zunscripting;

namespace {

ScriptObjectDefinitionRegistrar sRegistrar(new ScriptObjectDefinitionInitiator<AudioDeviceObject>());

// The flag word of "currentAudioDevice": static, read-only, and 0x10.
constexpr std::uint32_t kCurrentDeviceFlags = 81;
// Marks an item to be called on the UI thread; used for setCurrentAudioDevice, while the
// sampleRate setter does its own transfer in SetSampleRate.
constexpr std::uint32_t kCallOnUIThread = kScriptItemCallOnUIThread;

const char* const kMeterOutputText =
    "An array of floats containing the current maximum audio level per channel. The value is reset after the call. "
    "The array length is 0, if no data is streamed. You need to throttle the frequency in which you read the "
    "property (i.e. query 30fps).";
const char* const kMeterInputText =
    "An array of floats containing the current maximum audio level per channel. The value is reset after the call. "
    "The array length is 0, if no data is streamed.You need to throttle the frequency in which you read the "
    "property (i.e. query 30fps).";

// Adds kCallerFlag to the given kind, so entries built here need not repeat it. Read-only
// properties and methods leave the setter at its empty default.
ScriptItemDefinition Item(std::uint32_t kind, const char* name, const PropertyType& type, ParameterTypes parameters,
                          const char* description, MemberFunction function, MemberFunction setter = MemberFunction())
{
    return ScriptItemDefinition(kind | kCallerFlag, name, type, std::move(parameters), description,
                                std::move(function), std::move(setter));
}

// Swaps the order to kind first, name second; typeName matters for object parameters, where it
// names the expected script class.
ParameterType Parameter(ValueKind kind, const char* name, const char* typeName = "")
{
    return ParameterType(PropertyType(kind, typeName), name);
}

// Script integers are signed, so a value above 2147483647 does not survive this cast.
int ToInt(std::uint32_t value) { return static_cast<int>(value); }

} // namespace

// mManager is a weak reference: it does not keep the manager alive, and IsCurrentObjectValid
// compares it with the present manager to see whether this object belongs to an earlier one.
// mLoadStatistics is made once here and refilled later by GetDeviceLoadStatistics.
AudioDeviceObject::AudioDeviceObject()
    : ScriptObject(GetClassname()),
      AudioDeviceMessageReceiver(false),
      mLoadStatistics(boost::make_shared<zuncore::proplist::PropList>()),
      mManager(GetManager())
{
    // Last: from here on the main thread may deliver to this object.
    StartListening();
}

AudioDeviceObject::~AudioDeviceObject()
{
    // First: no hook runs on the derived members once they start to go.
    Disconnect();
    // The slots are emptied under the mutex first, and the device is called with the taken streams
    // after the mutex is free again.
    ReleaseMeteringStreams(TakeMeteringStreams());
}

const char* AudioDeviceObject::GetClassname() { return "AudioDevice"; }
const char* AudioDeviceObject::GetDescription()
{
    return "Represents the current audio device object. Data like 'sample rate' is editable.";
}

void AudioDeviceObject::DefineObject()
{
    using C = AudioDeviceObject;
    ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
    DefineNamespaces(definition, GetClassname());
    const std::uint32_t ro = kScriptItemReadOnlyProperty;
    const std::uint32_t rw = kScriptItemReadWriteProperty;
    const std::uint32_t method = kScriptItemMethod;
    const PropertyType kUnsigned(ValueKind::kUInt32);
    const PropertyType kString(ValueKind::kString);
    const PropertyType kInt(ValueKind::kInt32);
    const PropertyType kBool(ValueKind::kBool);
    const PropertyType kInfo(ValueKind::kObject, "AudioDeviceInfoObject");

    // Built without Item: the flag word goes in exactly as given, without kCallerFlag, and no
    // member function is attached.
    definition.AddProperty(ScriptItemDefinition(kCurrentDeviceFlags, "currentAudioDevice",
                                                PropertyType(ValueKind::kObject, GetClassname()), {},
                                                "Get the AudioDeviceObject of the currently active audio device"));
    definition.AddProperty(Item(ro, "inputDeviceClassID", kUnsigned, {}, "The class identifier of the input device",
                                MemberFunction::Getter(&C::GetInputDeviceClassID)));
    definition.AddProperty(Item(ro, "outputDeviceClassID", kUnsigned, {}, "The class identifier of the output device",
                                MemberFunction::Getter(&C::GetOutputDeviceClassID)));
    definition.AddProperty(Item(ro, "inputDeviceClassName", kString, {}, "The class name of the input device",
                                MemberFunction::Getter(&C::GetInputDeviceClassName)));
    definition.AddProperty(Item(ro, "outputDeviceClassName", kString, {}, "The class name of the output device",
                                MemberFunction::Getter(&C::GetOutputDeviceClassName)));
    definition.AddProperty(Item(ro, "inputDeviceName", kString, {}, "The name of the input device",
                                MemberFunction::Getter(&C::GetInputDeviceName)));
    definition.AddProperty(Item(ro, "outputDeviceName", kString, {}, "The name of the output device",
                                MemberFunction::Getter(&C::GetOutputDeviceName)));
    definition.AddProperty(Item(ro, "inputDeviceInfo", kInfo, {}, "The info object of the input device",
                                MemberFunction::Getter(&C::GetInputDeviceInfo)));
    definition.AddProperty(Item(ro, "outputDeviceInfo", kInfo, {}, "The info object of the output device",
                                MemberFunction::Getter(&C::GetOutputDeviceInfo)));
    definition.AddProperty(Item(ro, "numberOfInputChannels", kInt, {},
                                "If a device doesn't have any input channels, the return value is zero.",
                                MemberFunction::Getter(&C::GetNumberOfInputChannels)));
    definition.AddProperty(Item(ro, "numberOfOutputChannels", kInt, {},
                                "If a device doesn't have any output channels, the return value is zero.",
                                MemberFunction::Getter(&C::GetNumberOfOutputChannels)));
    definition.AddProperty(Item(ro, "inputChannelNames", PropertyType(ValueKind::kStringVector), {},
                                "Names of input channels", MemberFunction::Getter(&C::GetInputChannelNames)));
    definition.AddProperty(Item(ro, "outputChannelNames", PropertyType(ValueKind::kStringVector), {},
                                "Names of output channels", MemberFunction::Getter(&C::GetOutputChannelNames)));
    // The one entry here besides meterInfoUseChannelMapping with a setter; that setter may wait
    // for the UI thread, so assigning can take time or throw.
    definition.AddProperty(Item(rw, "sampleRate", PropertyType(ValueKind::kFloat),
                                {Parameter(ValueKind::kFloat, "sampleRate")}, "The sample rate of the device",
                                MemberFunction::Getter(&C::GetSampleRate), MemberFunction::Setter(&C::SetSampleRate)));
    definition.AddProperty(Item(ro, "sampleRatesMatch", kBool, {},
                                "True if the sample rates for the output and input device match",
                                MemberFunction::Getter(&C::SampleRatesMatch)));
    definition.AddProperty(Item(method, "getDeviceLoadStatistics",
                                PropertyType(ValueKind::kObject, PropertyListObject::GetClassname()), {},
                                "Returns a property list containing avg, min, max and stdev of current device load. "
                                "(Normalized values 0...1).",
                                MemberFunction::Method(&C::GetDeviceLoadStatistics)));
    definition.AddProperty(Item(ro, "isAlive", kBool, {},
                                "True, if the device is still alive, and not disconnected or disabled",
                                MemberFunction::Getter(&C::IsAlive)));
    definition.AddProperty(
        Item(ro, "isDeviceRunning", kBool, {},
             "True, if the device and therefore also its subdevices are running (i.e. playing back)",
             MemberFunction::Getter(&C::IsDeviceRunning)));
    definition.AddProperty(Item(ro, "isResampling", kBool, {}, "True, if any of the device streams is resampling",
                                MemberFunction::Getter(&C::IsResampling)));
    definition.AddProperty(Item(ro, "inputLatency", kInt, {}, "The input latency of the device",
                                MemberFunction::Getter(&C::GetInputLatency)));
    definition.AddProperty(Item(ro, "outputLatency", kInt, {}, "The output latency of the device",
                                MemberFunction::Getter(&C::GetOutputLatency)));
    definition.AddProperty(Item(ro, "ioBlockSize", kInt, {}, "The I/O blocksize in sample frames of the device",
                                MemberFunction::Getter(&C::GetIOBlockSize)));
    definition.AddProperty(Item(ro, "availableIOBlockSizes", PropertyType(ValueKind::kIntVector), {},
                                "An array of I/O blocksizes the device supports",
                                MemberFunction::Getter(&C::GetAvailableIOBlockSizes)));
    definition.AddProperty(Item(ro, "availableSampleRates", PropertyType(ValueKind::kFloatVector), {},
                                "An array of available sample rates",
                                MemberFunction::Getter(&C::GetAvailableSampleRates)));
    definition.AddProperty(Item(method, "propertyInfo",
                                PropertyType_TransferOwnership(AudioDevicePropertyInfoObject::GetClassname()),
                                {Parameter(ValueKind::kInt32, "property")},
                                "Returns an info object for the given device property ID",
                                MemberFunction::Method(&C::GetPropertyInfo)));
    // Switching this closes open metering streams, because the channel map is fixed when a stream
    // is opened.
    definition.AddProperty(Item(rw, "meterInfoUseChannelMapping", kBool,
                                {Parameter(ValueKind::kBool, "meterInfoUseChannelMapping")},
                                "If enabled, the device channel mapping is used, i.e. the first channel contains the "
                                "mapped channel, thus not refers to the physical channel index.",
                                MemberFunction::Getter(&C::IsMeteringChannelMappingEnabled),
                                MemberFunction::Setter(&C::SetMeteringChannelMapping)));
    definition.AddProperty(Item(ro, "meterInfoOutput", PropertyType(ValueKind::kFloatVector), {}, kMeterOutputText,
                                MemberFunction::Getter(&C::GetMeterInfoOutput)));
    definition.AddProperty(Item(ro, "meterInfoInput", PropertyType(ValueKind::kFloatVector), {}, kMeterInputText,
                                MemberFunction::Getter(&C::GetMeterInfoInput)));
    definition.AddProperty(Item(ro | kScriptItemStatic, "audioDeviceSettings",
                                PropertyType(ValueKind::kObject, "AudioDeviceSettings"), {},
                                "Returns audio device settings", MemberFunction::Getter(&C::GetAudioDeviceSettings)));
    // Assembled directly and not through Item, so kCallerFlag is not added. The UI thread flag
    // stands in for the transfer code that SetSampleRate contains, and SetCurrentAudioDevice has
    // none.
    definition.AddProperty(ScriptItemDefinition(
        method | kScriptItemStatic | kCallOnUIThread, "setCurrentAudioDevice", kBool,
        {Parameter(ValueKind::kObject, "inputDevice", AudioDeviceInfoObject::GetClassname()),
         Parameter(ValueKind::kObject, "outputDevice", AudioDeviceInfoObject::GetClassname()),
         Parameter(ValueKind::kBool, "inputIsMaster")},
        "Set the currently active audio device", MemberFunction::Method(&C::SetCurrentAudioDevice)));
}

// --- identity ---------------------------------------------------------------------------------

bool AudioDeviceObject::IsCurrentObjectValid() const { return mManager.lock().get() == GetManager().get(); }

// Compares the info objects the two sides have cached through GetInputDeviceInfo and
// GetOutputDeviceInfo, not the current device. Objects that have not yet been asked for their
// infos therefore compare equal. The comparison can throw, since the info getters throw for a
// device that has gone.
bool AudioDeviceObject::IsEqual(const ScriptObjectPtr& other) const
{
    const auto* device = dynamic_cast<const AudioDeviceObject*>(other.get());
    if (!device)
        return false;
    // Settles the same object early, without the device lookups that could throw.
    if (device == this)
        return true;
    // Locks one object at a time and returns a copy of the pointer. Holding both mutexes could
    // deadlock when two threads compare the same pair in opposite order, and the device lookups
    // below run without either lock.
    const auto cached = [](const AudioDeviceObject& object, bool isInput) {
        std::lock_guard<zuncore::threads::RecursiveMutex> lock(object.mMutex);
        return isInput ? object.mInputDeviceInfo : object.mOutputDeviceInfo;
    };
    for (const bool isInput : {true, false}) {
        const ScriptObjectPtr mine = cached(*this, isInput);
        const ScriptObjectPtr theirs = cached(*device, isInput);
        // Neither side has an info for this direction, so it does not count against equality.
        if (!mine && !theirs)
            continue;
        auto* a = dynamic_cast<AudioDeviceInfoObject*>(mine.get());
        auto* b = dynamic_cast<AudioDeviceInfoObject*>(theirs.get());
        // Also covers an info present on one side only: the cast of the empty pointer gives null.
        if (!a || !b)
            return false;
        // A UID is compared together with its class id, the same pair that IsEqual of the info
        // object uses.
        if (a->GetClassID() != b->GetClassID() || a->GetDeviceUID() != b->GetDeviceUID())
            return false;
    }
    return true;
}

// --- plain getters ----------------------------------------------------------------------------

void AudioDeviceObject::ThrowIfNotInitialized() { scripting::ThrowIfNotInitialized(); }

// Common entry of the plain getters. The pointer is returned by value, so a getter that chains a
// call on it holds its own reference until the statement ends, even if the current device is
// replaced meanwhile.
AudioDeviceAccessorPtr AudioDeviceObject::CurrentDevice()
{
    ThrowIfNotInitialized();
    // A Shutdown may come between the check and the read.
    AudioDeviceAccessorPtr device = GetCurrentDevice();
    // Uses the not-initialized text, so a script need not tell this narrow case from the plain
    // check above.
    if (!device)
        throw ScriptException(kNotInitializedText);
    return device;
}

// The flag passed to the device selects the direction: true for input, false for output. The
// getters below follow the same convention.
std::uint32_t AudioDeviceObject::GetInputDeviceClassID() const { return CurrentDevice()->GetDeviceClassID(true); }
std::uint32_t AudioDeviceObject::GetOutputDeviceClassID() const { return CurrentDevice()->GetDeviceClassID(false); }

zuncore::UTF16String AudioDeviceObject::GetInputDeviceClassName() const
{
    return GetDeviceClassName(CurrentDevice()->GetDeviceClassID(true));
}

zuncore::UTF16String AudioDeviceObject::GetOutputDeviceClassName() const
{
    return GetDeviceClassName(CurrentDevice()->GetDeviceClassID(false));
}

zuncore::UTF16String AudioDeviceObject::GetInputDeviceName() const { return CurrentDevice()->GetDeviceName(true); }
zuncore::UTF16String AudioDeviceObject::GetOutputDeviceName() const { return CurrentDevice()->GetDeviceName(false); }

int AudioDeviceObject::GetNumberOfInputChannels() const { return ToInt(CurrentDevice()->GetNumberOfChannels(true)); }
int AudioDeviceObject::GetNumberOfOutputChannels() const
{
    return ToInt(CurrentDevice()->GetNumberOfChannels(false));
}

std::vector<zuncore::UTF16String> AudioDeviceObject::GetInputChannelNames() const
{
    // Filled in place by the device; a device that adds no names leaves the script with an empty
    // vector.
    std::vector<zuncore::UTF16String> names;
    CurrentDevice()->GetChannelNames(true, names);
    return names;
}

std::vector<zuncore::UTF16String> AudioDeviceObject::GetOutputChannelNames() const
{
    std::vector<zuncore::UTF16String> names;
    CurrentDevice()->GetChannelNames(false, names);
    return names;
}

float AudioDeviceObject::GetSampleRate() const { return CurrentDevice()->GetSampleRate(); }
bool AudioDeviceObject::SampleRatesMatch() const { return CurrentDevice()->SampleRatesMatch(); }
bool AudioDeviceObject::IsAlive() const { return CurrentDevice()->IsAlive(); }
bool AudioDeviceObject::IsDeviceRunning() const { return CurrentDevice()->IsRunning(false); }
bool AudioDeviceObject::IsResampling() const { return CurrentDevice()->IsResampling(); }
int AudioDeviceObject::GetInputLatency() const { return ToInt(CurrentDevice()->GetLatency(true)); }
int AudioDeviceObject::GetOutputLatency() const { return ToInt(CurrentDevice()->GetLatency(false)); }
int AudioDeviceObject::GetIOBlockSize() const { return ToInt(CurrentDevice()->GetIOBlockSize()); }

std::vector<int> AudioDeviceObject::GetAvailableIOBlockSizes() const
{
    // Kept in a local copy because the device pointer is a temporary that ends with this
    // statement, before the loop reads the sizes.
    const std::vector<std::uint32_t> sizes = CurrentDevice()->GetAvailableIOBlockSizes();
    std::vector<int> out;
    out.reserve(sizes.size());
    for (const std::uint32_t size : sizes)
        out.push_back(ToInt(size));
    return out;
}

std::vector<float> AudioDeviceObject::GetAvailableSampleRates() const
{
    return CurrentDevice()->GetAvailableSampleRates();
}

// --- objects ----------------------------------------------------------------------------------

ScriptObjectPtr AudioDeviceObject::MakeDeviceInfo(bool isInput)
{
    // Fetched once, so that class id and UID below come from the same device even if the current
    // device changes between the two calls.
    const AudioDeviceAccessorPtr device = CurrentDevice();
    ScriptObjectPtr made = ScriptObjectFactory::CreateObject(AudioDeviceInfoObject::GetClassname());
    auto* info = dynamic_cast<AudioDeviceInfoObject*>(made.get());
    if (!info)
        return {};
    info->Initialize(device->GetDeviceClassID(isInput), device->GetDeviceUID(isInput));
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // free again before the replaced info object is let go.
    ScriptObjectPtr previous;
    std::lock_guard<zuncore::threads::RecursiveMutex> lock(mMutex);
    // Moves the old object out and leaves the slot empty for the new one, so the assignment does
    // not destroy anything under the lock.
    previous.swap(isInput ? mInputDeviceInfo : mOutputDeviceInfo);
    (isInput ? mInputDeviceInfo : mOutputDeviceInfo) = made;
    // The script receives the same object that stays cached, and IsEqual later reads that cached
    // one.
    return made;
}

ScriptObjectPtr AudioDeviceObject::GetInputDeviceInfo() { return MakeDeviceInfo(true); }
ScriptObjectPtr AudioDeviceObject::GetOutputDeviceInfo() { return MakeDeviceInfo(false); }

// Returns one list object that is made on the first call and bound to mLoadStatistics. Later calls
// refill the same list, so a script that kept an earlier result sees the new numbers in it.
ScriptObjectPtr AudioDeviceObject::GetDeviceLoadStatistics()
{
    // Comes first so that a missing device throws before the cache or the list is touched.
    const AudioDeviceAccessorPtr device = CurrentDevice();
    ScriptObjectPtr object;
    {
        // Keeps two callers from making two list objects. The block ends before the device is
        // asked for its load.
        std::lock_guard<zuncore::threads::RecursiveMutex> lock(mMutex);
        if (!mLoadStatisticsObject) {
            mLoadStatisticsObject = ScriptObjectFactory::CreateObject(PropertyListObject::GetClassname());
            if (auto* list = dynamic_cast<PropertyListObject*>(mLoadStatisticsObject.get()))
                list->Initialize(mLoadStatistics);
        }
        object = mLoadStatisticsObject;
    }
    // The zeros are what the script sees for a value the device does not write.
    double average = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
    double deviation = 0.0;
    mLoadStatistics->Clear();
    device->GetLoadStatistics(&average, &minimum, &maximum, &deviation);
    mLoadStatistics->SetDouble("avg", average);
    mLoadStatistics->SetDouble("min", minimum);
    mLoadStatistics->SetDouble("max", maximum);
    mLoadStatistics->SetDouble("stdDev", deviation);
    return object;
}

// Uses the class of the output device; the class of the input device is not consulted. It throws
// like the plain getters when there is no current device.
ScriptObjectPtr AudioDeviceObject::GetPropertyInfo(int property) const
{
    return MakePropertyInfo(GetOutputDeviceClassID(), property);
}

ScriptObjectPtr AudioDeviceObject::GetAudioDeviceSettings()
{
    // The manager's list, read before the lock; a new manager, or SetIOSettings with user data,
    // brings another one, which the object shows from now on.
    const boost::shared_ptr<zuncore::proplist::PropList> userData =
        IsInitialized() ? GetUserData() : boost::shared_ptr<zuncore::proplist::PropList>();
    std::lock_guard<zuncore::threads::RecursiveMutex> lock(mMutex);
    // Without user data, for example before initialization, the object from an earlier call is
    // returned unchanged, or an empty pointer if there was none.
    if (userData) {
        if (!mSettingsObject)
            mSettingsObject = ScriptObjectFactory::CreateObject(PropertyListObject::GetClassname());
        // Binds the list again only when the manager's list is a different one, so repeated reads
        // keep the same script object and leave its binding alone.
        if (auto* list = dynamic_cast<PropertyListObject*>(mSettingsObject.get()))
            if (list->GetPropList() != userData)
                list->Initialize(userData);
    }
    return mSettingsObject;
}

// --- sample rate and selection ----------------------------------------------------------------

bool AudioDeviceObject::SetSampleRateOnUIThread(float rate) { return zunaudiodevice::SetSampleRate(rate) == kNoError; }

// Runs the change on the UI thread and waits for it, at most kScriptUIThreadTimeoutMs. A timeout
// and an error inside the call both become a ScriptException; otherwise the result is true exactly
// when the manager function returned kNoError.
bool AudioDeviceObject::SetSampleRate(float rate)
{
    ThrowIfNotInitialized();
    // The call holds this object: a script that lets go of it meanwhile does not end it under the call.
    const ScriptObjectPtr self(this);
    // The lambda holds copies of self and rate, and the executor is shared, so nothing in it
    // refers to this stack frame should the call outlast the wait.
    const auto executor = boost::make_shared<FunctionExecutor<bool>>([self, rate] {
        return static_cast<AudioDeviceObject&>(*self).SetSampleRateOnUIThread(rate);
    });
    if (!CallFunctionOnUIThread_Syncronous(executor, kScriptUIThreadTimeoutMs))
        throw ScriptException(kScriptExceptionUIThreadTimeout);
    // An error raised in the executed call is handed back through the executor and thrown here, on
    // the thread of the script.
    if (executor->HasError())
        throw ScriptException(executor->GetError());
    return executor->GetResult();
}

// Reports failure as false and does not throw: missing initialization, wrong or empty arguments,
// stale devices, different classes and a failed selection all end the same way for the script.
bool AudioDeviceObject::SetCurrentAudioDevice(ScriptObjectPtr inputDevice, ScriptObjectPtr outputDevice,
                                              bool inputIsMaster)
{
    if (!IsInitialized())
        return false;
    auto* input = dynamic_cast<AudioDeviceInfoObject*>(inputDevice.get());
    auto* output = dynamic_cast<AudioDeviceInfoObject*>(outputDevice.get());
    if (!input || !output || !input->IsDeviceValid() || !output->IsDeviceValid())
        return false;
    try {
        const unsigned classId = input->GetClassID();
        // One class id is passed for both directions, so an input and an output of different
        // classes cannot be selected together.
        if (classId != output->GetClassID())
            return false;
        // Copies, since GetDeviceUID returns a reference into the info object.
        const zuncore::UTF16String inputUID = input->GetDeviceUID();
        const zuncore::UTF16String outputUID = output->GetDeviceUID();
        return SelectMultiDevice(classId, inputUID, outputUID, inputIsMaster, zuncore::UTF16String(),
                                 zuncore::UTF16String()) == kNoError;
    } catch (const ScriptException&) {
        // A device that went between the validity check and the read.
        return false;
    }
}

// --- metering ---------------------------------------------------------------------------------

bool AudioDeviceObject::IsMeteringChannelMappingEnabled() const
{
    std::lock_guard<zuncore::threads::RecursiveMutex> lock(mMutex);
    return mMeteringChannelMapping;
}

// An open stream keeps the channel map it was made with, so a real change of the setting closes
// both directions and the next read opens them with the other map. Setting the same value again
// leaves the streams running.
bool AudioDeviceObject::SetMeteringChannelMapping(bool enabled)
{
    std::vector<AudioDeviceStreamPtr> released;
    {
        std::lock_guard<zuncore::threads::RecursiveMutex> lock(mMutex);
        if (enabled != mMeteringChannelMapping) {
            mMeteringChannelMapping = enabled;
            // TakeMeteringStreams locks mMutex again; this works because the mutex is recursive.
            released = TakeMeteringStreams();
        }
    }
    // Outside the block, because releasing calls into the device, which has locks of its own.
    ReleaseMeteringStreams(released);
    return true;
}

std::vector<float> AudioDeviceObject::GetMeterInfoOutput() { return GetMetering(false); }
std::vector<float> AudioDeviceObject::GetMeterInfoInput() { return GetMetering(true); }

// Builds the map a metering stream should have: the device's channel mapping, or a default map
// over its channel count. GetMetering opens streams with it and OnAudioIOEndMessage compares
// against it, so both must keep using this one function; otherwise streams would be closed
// needlessly or kept with an outdated map.
zunmediatypes::ChannelMap AudioDeviceObject::MeteringMap(bool isInput, bool mapping,
                                                         const AudioDeviceAccessorPtr& device) const
{
    if (mapping)
        return GetDeviceChannelMap(isInput);
    return zunmediatypes::ChannelMap::CreateDefaultChannelMap(ToInt(device->GetNumberOfChannels(isInput)));
}

namespace {

// Peaks of every channel of the stream, in channel order; empty when no meter period completed.
void ReadMeter(AudioDeviceStream& stream, std::vector<float>& result)
{
    const int channels = stream.GetChannelMap().GetNumberOfChannels();
    if (channels <= 0)
        return;
    // The vectors get their full size first, since GetMeterLevels receives raw pointers and the
    // channel count.
    result.assign(static_cast<std::size_t>(channels), 0.0f);
    // Clip counts are part of the call but are not passed on to scripts.
    std::vector<std::uint32_t> clips(static_cast<std::size_t>(channels), 0);
    std::vector<int> indices(static_cast<std::size_t>(channels));
    // Asks for the channels in order: with 4 channels the indices are 0, 1, 2, 3, so result[2]
    // belongs to channel 2 of the stream's map.
    std::iota(indices.begin(), indices.end(), 0);
    // Clearing lets a script tell "no data yet" (length 0) from silence (zeros for the channels).
    if (!stream.GetMeterLevels(result.data(), clips.data(), channels, indices.data()))
        result.clear();
}

} // namespace

// Reads peaks from the stream of one direction and opens that stream on the first read. The work
// has three parts: look for a stream under the lock, open one without the lock, then lock again
// and either store it or give it up. A first read can return an empty vector because the new
// stream may not have completed a meter period.
std::vector<float> AudioDeviceObject::GetMetering(bool isInput)
{
    std::vector<float> result;
    // Unlike the plain getters this does not throw; a script polling the meters just gets an empty
    // vector.
    if (!IsInitialized())
        return result;
    std::uint64_t generation = 0;
    bool mapping = true;
    {
        std::lock_guard<zuncore::threads::RecursiveMutex> lock(mMutex);
        // Read with the lock held, so TakeMeteringStreams cannot take the stream out for release
        // halfway through.
        if (const AudioDeviceStreamPtr& stream = isInput ? mInputMeteringStream : mOutputMeteringStream) {
            ReadMeter(*stream, result);
            return result;
        }
        // Taken in the same locked section that found the slot empty. The generation later shows
        // whether TakeMeteringStreams ran while the stream was being opened.
        generation = mMeteringGeneration;
        mapping = mMeteringChannelMapping;
    }

    // Opened without the lock: the device's mutexes come after the hook's, never inside this one.
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    // CreateMeteringStream belongs to AudioDevice, not to the accessor interface. No device, or an
    // accessor of another kind, gives an empty result.
    auto* audioDevice = dynamic_cast<AudioDevice*>(device.get());
    if (!audioDevice)
        return result;
    const zunmediatypes::ChannelMap map = MeteringMap(isInput, mapping, device);
    AudioDeviceStreamPtr made = audioDevice->CreateMeteringStream(isInput, map);
    // Switched on before the stream is stored, so another thread that finds it in the slot can
    // read it at once.
    if (made)
        made->EnableMetering(true);

    // Lives outside the locked block so that a surplus stream can be released after the mutex is
    // free.
    AudioDeviceStreamPtr unused;
    {
        std::lock_guard<zuncore::threads::RecursiveMutex> lock(mMutex);
        AudioDeviceStreamPtr& slot = isInput ? mInputMeteringStream : mOutputMeteringStream;
        // The slot must still be empty and the generation unchanged. Example: the read starts at
        // generation 5, a script switches the channel mapping and TakeMeteringStreams makes it 6;
        // the new stream has the old map, 5 differs from 6, and it is not stored.
        if (!slot && made && generation == mMeteringGeneration) {
            slot = made;
            (isInput ? mInputMeteringMap : mOutputMeteringMap) = map;
        } else {
            // Another read opened one first, or the device changed meanwhile.
            unused = made;
        }
        // The slot may hold our stream or one another thread stored first. If the generation moved
        // on and nobody opened a stream, it is empty and so is the result.
        if (slot)
            ReadMeter(*slot, result);
    }
    // Released through the device that made it and not through GetCurrentDevice, which may return
    // another device by now.
    if (unused)
        device->ReleaseStream(unused);
    return result;
}

// Empties both slots and hands the streams to the caller, who passes them to
// ReleaseMeteringStreams once the mutex is free. Taking and releasing are separate steps so that
// the device is not called under mMutex.
std::vector<AudioDeviceStreamPtr> AudioDeviceObject::TakeMeteringStreams()
{
    std::vector<AudioDeviceStreamPtr> taken;
    std::lock_guard<zuncore::threads::RecursiveMutex> lock(mMutex);
    // Counted up even when both slots are empty, because a GetMetering call may be opening a
    // stream at this moment and must notice that it is outdated.
    ++mMeteringGeneration;
    for (AudioDeviceStreamPtr* stream : {&mOutputMeteringStream, &mInputMeteringStream}) {
        if (*stream)
            taken.push_back(*stream);
        // The stored maps stay behind; OnAudioIOEndMessage looks at a map only when its direction
        // has a stream.
        stream->reset();
    }
    return taken;
}

// Call it without holding mMutex, as the destructor, the mapping setter and the message hook do.
void AudioDeviceObject::ReleaseMeteringStreams(const std::vector<AudioDeviceStreamPtr>& streams)
{
    if (streams.empty())
        return;
    // The current device only: a stream of a device that is gone went with it.
    if (const AudioDeviceAccessorPtr device = GetCurrentDevice())
        for (const AudioDeviceStreamPtr& stream : streams)
            device->ReleaseStream(stream);
}

// Decides after an audio change whether the metering streams still fit. Listed changes of device,
// rate, block size or channel configuration close them outright; after other changes their maps
// are compared with what a new read would use. Nothing is reopened here, that is left to the next
// GetMetering call.
void AudioDeviceObject::OnAudioIOEndMessage(bool outermost, MessageType type, int, const zuncore::UTF16String&,
                                            const zuncore::UTF16String&)
{
    // Ends of nested changes are passed over, so a bundle of changes is judged once, when the
    // outermost one is finished.
    if (!outermost)
        return;
    // The end of a group change reopens the real device: a new device with new rings.
    bool reset = type == MessageType::kGroupChange || HasChanged(MessageType::kGroupChange) ||
                 HasChanged(MessageType::kDeviceChanged) || HasChanged(MessageType::kDeviceSampleRateChanged) ||
                 HasChanged(MessageType::kDeviceIOBlockSizeChanged) ||
                 HasChanged(MessageType::kNewDeviceSelected) || HasDeviceUIDChanged(false) ||
                 HasDeviceUIDChanged(true) || HasChannelConfigChanged(false) || HasChannelConfigChanged(true);
    // Copies of the shared state, so that the device can be asked below without holding mMutex.
    bool mapping = true;
    bool hasInput = false;
    bool hasOutput = false;
    zunmediatypes::ChannelMap inputMap;
    zunmediatypes::ChannelMap outputMap;
    {
        std::lock_guard<zuncore::threads::RecursiveMutex> lock(mMutex);
        mapping = mMeteringChannelMapping;
        hasInput = mInputMeteringStream != nullptr;
        hasOutput = mOutputMeteringStream != nullptr;
        inputMap = mInputMeteringMap;
        outputMap = mOutputMeteringMap;
    }
    if (!hasInput && !hasOutput)
        return;
    // A stream whose map a new read would build otherwise (a remap, other channel counts).
    if (!reset) {
        // No device also counts as a reason to close. Example with mapping off: a stream opened
        // for 2 input channels has the default map for 2; if the device now reports 8, MeteringMap
        // builds one for 8, the maps differ and the streams are closed.
        const AudioDeviceAccessorPtr device = GetCurrentDevice();
        reset = !device || (hasInput && MeteringMap(true, mapping, device) != inputMap) ||
                (hasOutput && MeteringMap(false, mapping, device) != outputMap);
    }
    // Both directions are closed even if just one of them is outdated; the one still in use
    // returns with the next read.
    if (reset)
        ReleaseMeteringStreams(TakeMeteringStreams());
}

} // namespace zunaudiodevice::scripting
