/*
 * Represents one audio device to scripts by two keys, class id and device UID, and stores no other
 * device data. The property getters first run CheckValid, which searches the manager's current
 * device map, and then fetch the wanted field through LookUp. When the device has gone, the object
 * invalidates itself and throws a ScriptException. Initialize must set the keys before the getters
 * are of use.
 */
#include <zunaudiodevice/audiodeviceinfoobject.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include "scriptingdefs.h"

#include <zunscripting/scriptdefinition.h>
#include <zunscripting/scriptexception.h>

namespace zunaudiodevice::scripting {

using namespace zunscripting;

namespace {
ScriptObjectDefinitionRegistrar sRegistrar(new ScriptObjectDefinitionInitiator<AudioDeviceInfoObject>());
}

AudioDeviceInfoObject::AudioDeviceInfoObject() : ScriptObject(GetClassname()) {}

// The keys are enough for a full copy, since names, rates and channel counts are looked up on
// demand.
AudioDeviceInfoObject::AudioDeviceInfoObject(const AudioDeviceInfoObject& other)
    : ScriptObject(other), mClassID(other.mClassID), mDeviceUID(other.mDeviceUID)
{
}

AudioDeviceInfoObject::~AudioDeviceInfoObject() = default;

const char* AudioDeviceInfoObject::GetClassname() { return "AudioDeviceInfo"; }
const char* AudioDeviceInfoObject::GetDescription()
{
    return "Holds information about audio device depending on class ID and device UID";
}

void AudioDeviceInfoObject::DefineObject()
{
    ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
    DefineNamespaces(definition, GetClassname());
    definition.AddProperty(ReadOnlyProperty("name", PropertyType(ValueKind::kString), "The name of the device",
                                            MemberFunction::Getter(&AudioDeviceInfoObject::GetDeviceName)));
    definition.AddProperty(ReadOnlyProperty("uid", PropertyType(ValueKind::kString), "The UID of the device",
                                            MemberFunction::Getter(&AudioDeviceInfoObject::GetDeviceUID)));
    definition.AddProperty(ReadOnlyProperty("numberOfInputChannels", PropertyType(ValueKind::kInt32),
                                            "If a device doesn't have any input channels, the return value is zero.",
                                            MemberFunction::Getter(&AudioDeviceInfoObject::GetNumberOfInputChannels)));
    definition.AddProperty(ReadOnlyProperty("numberOfOutputChannels", PropertyType(ValueKind::kInt32),
                                            "If a device doesn't have any output channels, the return value is zero.",
                                            MemberFunction::Getter(&AudioDeviceInfoObject::GetNumberOfOutputChannels)));
    definition.AddProperty(ReadOnlyProperty("availableIOBlockSizes", PropertyType(ValueKind::kIntVector),
                                            "An array of I/O blocksizes the device supports",
                                            MemberFunction::Getter(&AudioDeviceInfoObject::GetAvailableIOBlockSizes)));
    definition.AddProperty(ReadOnlyProperty("availableSampleRates", PropertyType(ValueKind::kFloatVector),
                                            "An array of available sample rates",
                                            MemberFunction::Getter(&AudioDeviceInfoObject::GetAvailableSampleRates)));
}

// The keys are stored unchecked; whether such a device exists is first tested by IsDeviceValid.
void AudioDeviceInfoObject::Initialize(unsigned classId, const zuncore::UTF16String& deviceUID)
{
    mClassID = classId;
    mDeviceUID = deviceUID;
}

// Answers without throwing, also when the audio system is not initialized.
// AudioDeviceObject::SetCurrentAudioDevice relies on this to turn a stale device into a false
// result.
bool AudioDeviceInfoObject::IsDeviceValid() const
{
    if (!IsInitialized())
        return false;
    DeviceInfoMap devices;
    GetDeviceInfoMap(mClassID, devices, kAnyDevice);
    return devices.find(mDeviceUID) != devices.end();
}

// Searches a freshly filled map, separate from the one IsDeviceValid used. On false, out is left
// untouched.
bool AudioDeviceInfoObject::LookUp(DeviceInfo& out) const
{
    DeviceInfoMap devices;
    GetDeviceInfoMap(mClassID, devices, kAnyDevice);
    const auto it = devices.find(mDeviceUID);
    if (it == devices.end())
        return false;
    // Copied, because the map is local and its entries end with this function.
    out = it->second;
    return true;
}

void AudioDeviceInfoObject::CheckValid()
{
    if (!IsDeviceValid())
        InvalidateDeviceAndThrowException();
}

void AudioDeviceInfoObject::InvalidateDeviceAndThrowException()
{
    // Must come before the throw, which leaves the function.
    Invalidate();
    throw ScriptException(kNotValidText);
}

unsigned AudioDeviceInfoObject::GetClassID()
{
    CheckValid();
    return mClassID;
}

float AudioDeviceInfoObject::GetSampleRate()
{
    CheckValid();
    DeviceInfo info;
    // The device may disappear between CheckValid and LookUp. That narrow case gives 0.0f here,
    // and an empty or zero value in the getters below, in place of an exception.
    return LookUp(info) ? info.sampleRate : 0.0f;
}

zuncore::UTF16String AudioDeviceInfoObject::GetDeviceName()
{
    CheckValid();
    DeviceInfo info;
    return LookUp(info) ? info.name : zuncore::UTF16String();
}

// The reference points at the member, so it holds only as long as this object lives and is not
// initialized again; copy it to keep it longer.
const zuncore::UTF16String& AudioDeviceInfoObject::GetDeviceUID()
{
    CheckValid();
    return mDeviceUID;
}

int AudioDeviceInfoObject::GetNumberOfInputChannels()
{
    CheckValid();
    DeviceInfo info;
    return LookUp(info) ? static_cast<int>(info.numberOfInputChannels) : 0;
}

int AudioDeviceInfoObject::GetNumberOfOutputChannels()
{
    CheckValid();
    DeviceInfo info;
    return LookUp(info) ? static_cast<int>(info.numberOfOutputChannels) : 0;
}

std::vector<int> AudioDeviceInfoObject::GetAvailableIOBlockSizes()
{
    CheckValid();
    DeviceInfo info;
    if (!LookUp(info))
        return {};
    // The range constructor converts the entries to int one by one, the element type scripts get
    // for this property.
    return std::vector<int>(info.availableIOBlockSizes.begin(), info.availableIOBlockSizes.end());
}

std::vector<float> AudioDeviceInfoObject::GetAvailableSampleRates()
{
    CheckValid();
    DeviceInfo info;
    return LookUp(info) ? info.availableSampleRates : std::vector<float>();
}

bool AudioDeviceInfoObject::IsEqual(const ScriptObjectPtr& other) const
{
    // Compares the stored keys without CheckValid, so two objects for a device that has gone can
    // still be equal and nothing is thrown.
    const auto* info = dynamic_cast<const AudioDeviceInfoObject*>(other.get());
    return info && info->mClassID == mClassID && info->mDeviceUID == mDeviceUID;
}

} // namespace zunaudiodevice::scripting
