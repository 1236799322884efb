// The GUIDs and property keys the Windows tests name themselves (the library's own definitions in
// src/win/common/guids.cpp are not exported): <initguid.h> makes every one declared by the headers
// after it a definition. Windows only.
#ifdef _WIN32
#include <windows.h>
#include <initguid.h>

#include <mmsystem.h>
#include <mmreg.h>
#include <dsound.h>
#include <dsconf.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#endif
