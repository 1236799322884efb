#pragma once
// The diagnostics and console tests: the library fixture with a duplex device of 480-frame blocks,
// an output and an input device.
#include "support/libraryfixture.h"

#include <vector>

namespace zadtest {

class DiagLibraryFixture : public LibraryFixture {
protected:
    std::vector<TestAudioDevice::Config> Devices() const override
    {
        auto duplex = MakeDuplexConfig(u"DUPLEX-1", u"Studio Interface");
        duplex.blockSize = 480;
        return {duplex, MakeOutputConfig(u"OUT-1", u"Speakers"), MakeInputConfig(u"IN-1", u"Microphone")};
    }
    int MessageCount() const { return static_cast<int>(recorder.messages.size()); }
};

} // namespace zadtest
