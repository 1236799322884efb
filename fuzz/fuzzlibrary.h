#pragma once
// What the fuzz targets share: an initialized library with the test device class, pumped on the
// calling (main) thread, and the checks that it still answers after an input.
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/threads/eventloop.h>

#include <cstdio>
#include <cstdlib>

namespace zadfuzz {

inline void StartLibrary()
{
    zadtest::RegisterTestDeviceClass();
    zadtest::TestDeviceClassConfig config;
    auto duplex = zadtest::MakeDuplexConfig(u"DUPLEX", u"Interface");
    duplex.availableSampleRates = {44100.0f, 48000.0f, 96000.0f};
    duplex.availableIOBlockSizes = {128, 256, 512, 1024};
    auto wide = zadtest::MakeDeviceConfig(u"WIDE", u"Eight channels", 8, 8);
    auto out = zadtest::MakeOutputConfig(u"OUT", u"Speakers");
    auto broken = zadtest::MakeOutputConfig(u"BROKEN", u"Broken");
    broken.openResult = zunaudiodevice::kDeviceFailedToStart;
    config.devices = {duplex, wide, out, broken};
    zadtest::TestDeviceClass::SetConfig(config);
    zunaudiodevice::Initialize(16, 8192);
    zuncore::threads::EventLoop::RunUntilIdle();
    // As a host does before it exits. A manager that outlives Shutdown (a holder left somewhere)
    // would release its devices in the library's static destructors, after the test class's
    // statics are gone: end the process here (libFuzzer checks leaks per input, not at exit).
    (void)zadtest::TestDeviceClass::GetLiveDevices(); // its statics exist before the handler below
    std::atexit([] {
        zunaudiodevice::Shutdown();
        zuncore::threads::EventLoop::RunUntilIdle();
        std::fflush(nullptr);
        std::_Exit(0);
    });
}

inline void Pump() { zuncore::threads::EventLoop::RunUntilIdle(); }

// Aborts (a finding) when the library no longer answers or has no current device.
inline void CheckLibraryAnswers()
{
    Pump();
    if (!zunaudiodevice::IsInitialized()) {
        std::fprintf(stderr, "fuzz: the library is no longer initialized\n");
        std::abort();
    }
    const zunaudiodevice::AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
    if (!current) {
        std::fprintf(stderr, "fuzz: no current device\n");
        std::abort();
    }
    (void)current->GetSampleRate();
    (void)current->GetDeviceUID(false);
    (void)zunaudiodevice::GetIOSettings();
}

} // namespace zadfuzz
