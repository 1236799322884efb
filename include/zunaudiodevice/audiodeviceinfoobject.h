#pragma once
// Script class "AudioDeviceInfo": one device of one device class, named by class identifier and
// device UID only. Every read looks the UID up again in the class's current device list (exact
// code units), so the object reads the device for as long as the class lists that UID and again
// once it returns. While the layer is not initialized or the UID is not listed, every member
// marks the object invalid (ScriptObject::Invalidate) and throws "Audio Device is not valid.".
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/export.h>

#include <zunscripting/scriptobject.h>

#include <zuncore/utility/strings.h>

#include <vector>

namespace zunaudiodevice::scripting {

class ZUNAUDIODEVICE_API AudioDeviceInfoObject : public zunscripting::ScriptObject {
public:
    AudioDeviceInfoObject();
    AudioDeviceInfoObject(const AudioDeviceInfoObject& other);
    ~AudioDeviceInfoObject() override;

    void Initialize(unsigned classId, const zuncore::UTF16String& deviceUID);
    // The layer is initialized and the class lists the UID.
    bool IsDeviceValid() const;
    // After the validity check.
    unsigned GetClassID();
    // After the validity check; 0 when the UID went meanwhile.
    float GetSampleRate();

    // Script members. Each checks validity first; a UID that goes between the check and the read
    // of its record gives an empty value.
    zuncore::UTF16String GetDeviceName();
    const zuncore::UTF16String& GetDeviceUID();
    int GetNumberOfInputChannels();
    int GetNumberOfOutputChannels();
    std::vector<int> GetAvailableIOBlockSizes();
    std::vector<float> GetAvailableSampleRates();

    // Invalidate, then throw "Audio Device is not valid.".
    [[noreturn]] void InvalidateDeviceAndThrowException();

    static const char* GetClassname();
    static const char* GetDescription();
    static void DefineObject();

    // Another AudioDeviceInfoObject with the same class ID and the same UID code units.
    bool IsEqual(const zunscripting::ScriptObjectPtr& other) const override;

private:
    void CheckValid();
    // The device's record from a fresh list; false when the UID is not listed.
    bool LookUp(DeviceInfo& out) const;

    unsigned mClassID = 0;
    zuncore::UTF16String mDeviceUID;
};

} // namespace zunaudiodevice::scripting
