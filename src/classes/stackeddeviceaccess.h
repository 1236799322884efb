#pragma once
// What the manager needs of the stacked device (one input and one output member device of one class
// under one clock) and of its class, kept apart from the stacked device itself: the stacked device
// implements StackedDeviceAccess, and the stacked class ('mult' in the manager's class list) creates
// its devices from a MultiDeviceCreateData in its AudioDeviceClass::CreateDevice.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <cstdint>

namespace zunaudiodevice {

class ZUNAUDIODEVICE_API StackedDeviceAccess {
public:
    // The input (true) or output (false) member; null when the device has no such member.
    virtual AudioDevicePtr GetMemberDevice(bool input) const = 0;
    // The class identifier of both members (never the stacked class itself).
    virtual std::uint32_t GetMemberClassID() const = 0;

protected:
    virtual ~StackedDeviceAccess();
};

// The stacked part of device, or null when device is not a stacked device.
ZUNAUDIODEVICE_API const StackedDeviceAccess* AsStackedDevice(const AudioDeviceAccessor* device);

// Creation data of a stacked device: the base deviceUID stays empty and the device is started.
struct ZUNAUDIODEVICE_API MultiDeviceCreateData : AudioDeviceClass::CreateDeviceData {
    MultiDeviceCreateData(const AudioDeviceClassPtr& memberClass, const zuncore::UTF16String& inputUID,
                          const zuncore::UTF16String& outputUID, bool inputIsMaster, std::uint32_t ioBlockSize,
                          float sampleRate, const zuncore::UTF16String& inputName,
                          const zuncore::UTF16String& outputName);
    ~MultiDeviceCreateData() override;

    AudioDeviceClassPtr memberClass;
    zuncore::UTF16String inputDeviceUID;
    zuncore::UTF16String outputDeviceUID;
    bool inputIsMaster = false;
    zuncore::UTF16String inputDeviceName;
    zuncore::UTF16String outputDeviceName;
};

} // namespace zunaudiodevice
