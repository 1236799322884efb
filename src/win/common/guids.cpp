// The one unit that defines the GUIDs and property keys of the SDK headers the library uses:
// <initguid.h> turns every DEFINE_GUID and DEFINE_PROPERTYKEY of the headers included after it
// into a definition (mingw declares them but no library it links defines the Core Audio,
// DirectSound-private and property-key ones). The definitions are "selectany", so one that a
// system library also defines does not collide.
#include <windows.h>
#include <initguid.h>

#include <mmsystem.h>
#include <mmreg.h>
#include <dsound.h>
#include <dsconf.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
