#pragma once
// Everything a host includes to use zunaudiodevice: every exported header of the library.
// (tests/umbrella checks that this list stays complete.)
#include <zunaudiodevice/export.h>

#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodeviceclassobject.h>
#include <zunaudiodevice/audiodeviceinfoobject.h>
#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodeviceobject.h>
#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodevicepropertyinfoobject.h>
#include <zunaudiodevice/audiodeviceresampler.h>
#include <zunaudiodevice/audiodevicestream.h>
#include <zunaudiodevice/audiodevicetests.h>
#include <zunaudiodevice/audiofilewriter.h>
#include <zunaudiodevice/deviceport.h>
#include <zunaudiodevice/diagnostics.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/limits.h>
#include <zunaudiodevice/support.h>
