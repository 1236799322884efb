#pragma once
// Script class "AudioDevicePropertyInfo": what a device class says about one device property
// (AudioDeviceProperty: sample rate, I/O block size, latency, exclusive mode), read once by
// Initialize: whether it is shared, available and mutable, and its value, default, minimum and
// maximum and value list as display strings. Copies share the record. No member throws.
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/export.h>

#include <zunscripting/scriptobject.h>

#include <zuncore/utility/strings.h>

#include <boost/intrusive_ptr.hpp>

#include <vector>

namespace zunaudiodevice::scripting {

class ZUNAUDIODEVICE_API AudioDevicePropertyInfoObject : public zunscripting::ScriptObject {
public:
    using StringList = std::vector<zuncore::UTF16String>;

    AudioDevicePropertyInfoObject();
    AudioDevicePropertyInfoObject(const AudioDevicePropertyInfoObject& other);
    ~AudioDevicePropertyInfoObject() override;

    // Stores the property; for a known class and a property of 0 to 3 replaces the record by a
    // fresh one (float for 0, int for 1 and 2, bool for 3) that the class fills. Otherwise the
    // object keeps the record it had.
    void Initialize(unsigned classId, AudioDeviceProperty property);

    static const char* GetClassname();
    static const char* GetDescription();
    static void DefineObject();

    // Another AudioDevicePropertyInfoObject of the same property whose value strings are equal.
    bool IsEqual(const zunscripting::ScriptObjectPtr& other) const override;

    // Without a record every flag is false and every string and list empty.
    int GetDeviceProperty() const;
    bool IsPropertyShared() const;
    bool IsPropertyAvailable() const;
    bool IsPropertyMutable() const;
    bool HasValue() const;
    bool HasDefaultValue() const;
    bool HasMinMaxValues() const;
    bool HasValueList() const;
    // Floats with twelve significant digits ("%1.*lg", locale-independent), ints in decimal, bools
    // as "true"/"false" (in the value list as "1"/"0").
    zuncore::UTF16String GetValue() const;
    zuncore::UTF16String GetDefaultValue() const;
    StringList GetMinMaxValues() const;
    StringList GetValueList() const;

private:
    int mProperty = 0;
    boost::intrusive_ptr<AudioDevicePropertyInfo> mRecord;
};

} // namespace zunaudiodevice::scripting
