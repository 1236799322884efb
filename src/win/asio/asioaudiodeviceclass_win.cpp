// The ASIO class in the Windows library: registered at load (after the null class, before WASAPI),
// listing and loading the machine's drivers (HKLM\SOFTWARE\ASIO), with the desktop window as the
// drivers' system reference.
#include "win/common/winsdk.h"

#include "asio/asioaudiodeviceclass.h"
#include "win/asio/asiodrivers_win.h"

#include <boost/make_shared.hpp>

namespace zunaudiodevice {

namespace {

void* DesktopWindow() { return ::GetDesktopWindow(); }

boost::shared_ptr<asio::AsioDrivers> MachineDrivers() { return boost::make_shared<win::WindowsAsioDrivers>(); }

// Runs before any class exists: the creator is used only by Initialize.
const bool sPlatformInstalled = [] {
    SetAsioSystemReferenceSource(&DesktopWindow);
    SetAsioDriverListFactory(&MachineDrivers);
    return true;
}();

AudioDeviceClassCreator<AsioAudioDeviceClass, false> sAsioClassCreator;
AudioDeviceClassRegistrar sAsioClassRegistrar(&sAsioClassCreator, kAsioClassRegistrationOrder);

} // namespace

} // namespace zunaudiodevice
