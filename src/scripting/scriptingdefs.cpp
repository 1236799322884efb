/*
 * Checks that the audio layer is initialized, and builds property-info objects by asking the
 * script object factory for the class by name and then initializing the result.
 */
#include "scriptingdefs.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicepropertyinfoobject.h>

#include <zunscripting/scriptexception.h>

namespace zunaudiodevice::scripting {

void ThrowIfNotInitialized()
{
    if (!IsInitialized())
        throw zunscripting::ScriptException(kNotInitializedText);
}

zunscripting::ScriptObjectPtr MakePropertyInfo(unsigned classId, int property)
{
    zunscripting::ScriptObjectPtr made =
        zunscripting::ScriptObjectFactory::CreateObject(AudioDevicePropertyInfoObject::GetClassname());
    auto* info = dynamic_cast<AudioDevicePropertyInfoObject*>(made.get());
    // A null or differently typed result from the factory gives an empty pointer, not an
    // exception.
    if (!info)
        return {};
    info->Initialize(classId, static_cast<AudioDeviceProperty>(static_cast<std::uint32_t>(property)));
    return made;
}

} // namespace zunaudiodevice::scripting
