/*
 * Presents an audio device class, known by an unsigned id, to scripts. The object stores just that
 * id; names and device lists are asked from the device manager functions when a script reads them,
 * so they reflect the state at that moment. Objects come from the factory without arguments, so
 * Initialize has to follow before the id means anything. GetAudioDeviceClasses yields the class
 * objects, and from there the input and output lists lead to AudioDeviceInfoObject instances that
 * carry a class id and a device UID.
 */
#include <zunaudiodevice/audiodeviceclassobject.h>
#include <zunaudiodevice/audiodeviceinfoobject.h>
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicepropertyinfoobject.h>

#include "scriptingdefs.h"

#include <zunscripting/scriptdefinition.h>
#include <zunscripting/scriptexception.h>

namespace zunaudiodevice::scripting {

using namespace zunscripting;

namespace {
ScriptObjectDefinitionRegistrar sRegistrar(new ScriptObjectDefinitionInitiator<AudioDeviceClassObject>());
}

// GetClassname is static and returns a literal, so it can be called here before the base is
// constructed.
AudioDeviceClassObject::AudioDeviceClassObject() : ScriptObject(GetClassname()) {}

AudioDeviceClassObject::AudioDeviceClassObject(const AudioDeviceClassObject& other)
    : ScriptObject(other), mClassID(other.mClassID)
{
}

AudioDeviceClassObject::~AudioDeviceClassObject() = default;

void AudioDeviceClassObject::Initialize(unsigned classId) { mClassID = classId; }
unsigned AudioDeviceClassObject::GetDeviceClassID() const { return mClassID; }

const char* AudioDeviceClassObject::GetClassname() { return "AudioDeviceClass"; }
const char* AudioDeviceClassObject::GetDescription() { return "Holds information about audio device class"; }

void AudioDeviceClassObject::DefineObject()
{
    ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
    DefineNamespaces(definition, GetClassname());
    // Shared by the device lists and the class list; their getters fill a new vector on each call
    // and keep no reference to it.
    const PropertyType_TransferOwnership objects(ValueKind::kObjectVector, "");
    definition.AddProperty(ReadOnlyProperty("classID", PropertyType(ValueKind::kUInt32), "Returns the class identifier",
                                            MemberFunction::Getter(&AudioDeviceClassObject::GetDeviceClassID)));
    definition.AddProperty(ReadOnlyProperty("className", PropertyType(ValueKind::kString), "Returns the class name",
                                            MemberFunction::Getter(&AudioDeviceClassObject::GetDeviceClassName)));
    definition.AddProperty(ReadOnlyProperty("inputDevices", objects,
                                            "Returns a vector of AudioDeviceInfoObjects refering to input devices",
                                            MemberFunction::Getter(&AudioDeviceClassObject::GetInputDevices)));
    definition.AddProperty(ReadOnlyProperty("outputDevices", objects,
                                            "Returns a vector of AudioDeviceInfoObjects refering to output devices",
                                            MemberFunction::Getter(&AudioDeviceClassObject::GetOutputDevices)));
    definition.AddProperty(
        ScriptItemDefinition(kScriptItemMethod | kCallerFlag, "propertyInfo",
                             PropertyType_TransferOwnership(AudioDevicePropertyInfoObject::GetClassname()),
                             {ParameterType(PropertyType(ValueKind::kInt32), "property")},
                             "Returns an info object for the given device property ID.",
                             MemberFunction::Method(&AudioDeviceClassObject::GetPropertyInfo)));
    // Static for scripts: the getter is a member function but does not read mClassID, so the
    // result does not depend on the instance.
    definition.AddProperty(
        ScriptItemDefinition(kScriptItemReadOnlyProperty | kScriptItemStatic | kCallerFlag, "audioDeviceClasses",
                             objects, {}, "Get a vector of AudioDeviceClassObjects",
                             MemberFunction::Getter(&AudioDeviceClassObject::GetAudioDeviceClasses)));
}

bool AudioDeviceClassObject::IsEqual(const ScriptObjectPtr& other) const
{
    // The cast gives null for an empty pointer as well as for another object type; both compare
    // unequal.
    const auto* deviceClass = dynamic_cast<const AudioDeviceClassObject*>(other.get());
    return deviceClass && deviceClass->mClassID == mClassID;
}

zuncore::UTF16String AudioDeviceClassObject::GetDeviceClassName() const
{
    // The qualification is needed: the member of the same name would hide the namespace function
    // that takes an id.
    return zunaudiodevice::GetDeviceClassName(mClassID);
}

ScriptObjectVector AudioDeviceClassObject::GetDevices(bool inputs) const
{
    ThrowIfNotInitialized();
    DeviceInfoMap devices;
    GetDeviceInfoMap(mClassID, devices, inputs ? kHasInputsDevice : kHasOutputsDevice);
    ScriptObjectVector out;
    for (const auto& entry : devices) {
        const ScriptObjectPtr made = ScriptObjectFactory::CreateObject(AudioDeviceInfoObject::GetClassname());
        auto* info = dynamic_cast<AudioDeviceInfoObject*>(made.get());
        // An object that could not be made as the expected type is skipped, so the result can be
        // shorter than the device map.
        if (!info)
            continue;
        // The map key is the device UID. The rest of the entry is not copied; the info object
        // looks it up again when read.
        info->Initialize(mClassID, entry.first);
        out.push_back(made);
    }
    return out;
}

ScriptObjectVector AudioDeviceClassObject::GetInputDevices() const { return GetDevices(true); }
ScriptObjectVector AudioDeviceClassObject::GetOutputDevices() const { return GetDevices(false); }

ScriptObjectPtr AudioDeviceClassObject::GetPropertyInfo(int property) const
{
    return MakePropertyInfo(mClassID, property);
}

ScriptObjectVector AudioDeviceClassObject::GetAudioDeviceClasses() const
{
    ThrowIfNotInitialized();
    std::vector<unsigned> classIds;
    // A result below 1 or an empty list gives the script an empty vector, not an exception.
    if (GetDeviceClassList(classIds) < 1 || classIds.empty())
        return {};
    ScriptObjectVector out;
    for (const unsigned classId : classIds) {
        const ScriptObjectPtr made = ScriptObjectFactory::CreateObject(GetClassname());
        auto* deviceClass = dynamic_cast<AudioDeviceClassObject*>(made.get());
        if (!deviceClass)
            continue;
        // Until this call the new object has no class id of its own, so it goes before the object
        // is handed out.
        deviceClass->Initialize(classId);
        out.push_back(made);
    }
    return out;
}

} // namespace zunaudiodevice::scripting
