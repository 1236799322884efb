#pragma once
// Script class "AudioDeviceClass": one device class shown to the host's scripting engine. Scripts
// reach the classes through the static member "audioDeviceClasses" and read from each its
// identifier and name, its input and output devices ("AudioDeviceInfo" objects) and property
// information ("AudioDevicePropertyInfo" objects). Nothing here changes the device layer; members
// run on the engine's calling thread and read through the exported functions.
#include <zunaudiodevice/export.h>

#include <zunscripting/scriptobject.h>

#include <zuncore/utility/strings.h>

#include <vector>

namespace zunaudiodevice::scripting {

class ZUNAUDIODEVICE_API AudioDeviceClassObject : public zunscripting::ScriptObject {
public:
    AudioDeviceClassObject();
    AudioDeviceClassObject(const AudioDeviceClassObject& other);
    ~AudioDeviceClassObject() override;

    void Initialize(unsigned classId);
    unsigned GetDeviceClassID() const;

    static const char* GetClassname();
    static const char* GetDescription();
    static void DefineObject();

    // Another AudioDeviceClassObject of the same class.
    bool IsEqual(const zunscripting::ScriptObjectPtr& other) const override;

    // "className": empty for an unknown class or while the layer is not initialized.
    zuncore::UTF16String GetDeviceClassName() const;
    // "inputDevices" / "outputDevices": the devices with inputs (outputs) in UID order;
    // "Audio Device not initialized." while the layer is not initialized.
    zunscripting::ScriptObjectVector GetInputDevices() const;
    zunscripting::ScriptObjectVector GetOutputDevices() const;
    // "propertyInfo": what the class says about the property (AudioDeviceProperty).
    zunscripting::ScriptObjectPtr GetPropertyInfo(int property) const;
    // "audioDeviceClasses" (static): one object per class of GetDeviceClassList, in its order.
    zunscripting::ScriptObjectVector GetAudioDeviceClasses() const;

private:
    zunscripting::ScriptObjectVector GetDevices(bool inputs) const;

    unsigned mClassID = 0;
};

} // namespace zunaudiodevice::scripting
