#include "scriptingdefs.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zunscripting/scriptexception.h>

namespace zunaudiodevice::scripting {

void ThrowIfNotInitialized()
{
    if (!IsInitialized())
        throw zunscripting::ScriptException(kNotInitializedText);
}

} // namespace zunaudiodevice::scripting
