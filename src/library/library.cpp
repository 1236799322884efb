// Translation unit that anchors the shared library; the device core lives in the other sources.
#include <zunaudiodevice/export.h>
