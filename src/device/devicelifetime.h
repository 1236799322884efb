#pragma once
// The queue of devices whose last reference went on an I/O thread (AudioDevice::OnLastRelease).
#include <zunaudiodevice/audiodevice.h>

namespace zunaudiodevice {

// Main thread, whenever it becomes the library's main thread (Initialize): devices queued while no
// loop ran the drain get a new one; from then on the queue is also drained at process exit.
void ResumeDeferredDeviceDestructions();

} // namespace zunaudiodevice
