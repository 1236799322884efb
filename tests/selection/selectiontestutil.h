#pragma once
// The selection, settings and port tests: the library fixture with output-only mode on, a manager
// whose wait for other holders of a replaced device only counts, and four devices.
#include "support/libraryfixture.h"

#include <vector>

namespace zadtest {

class SelectionFixture : public LibraryFixture {
protected:
    Options FixtureOptions() const override
    {
        Options options;
        options.outputOnly = true;
        options.countReleaseWaits = true;
        return options;
    }
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto devices = LibraryFixture::Devices(); // OUT-1 (duplex, 44100), OUT-2, BROKEN
        devices.push_back(MakeDeviceConfig(u"OUT-8", u"Eight", 4, 8));
        return devices;
    }
};

} // namespace zadtest
