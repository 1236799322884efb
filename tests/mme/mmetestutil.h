#pragma once
// What the MME tests share: the library with the MME class switched on, its class object, the
// current device's MME output device, and the host of support/hostplayer.h.
#include "win/common/winsdk.h"

#include "support/hostplayer.h"
#include "support/libraryfixture.h"

#include "win/mme/mmeaudiodevice.h"
#include "win/mme/mmeaudiodeviceclass.h"

#include "classes/multiaudiodevice.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <zunmediatypes/channelmap.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zadtest {

inline std::string Narrow(const zuncore::UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// The library initialized with the MME class enabled (the other hardware classes stay off).
class MMEFixture : public LibraryFixture {
protected:
    Options FixtureOptions() const override
    {
        Options options;
        options.initEntries = {{"mme -Enabled", true}};
        return options;
    }
    zunaudiodevice::MMEAudioDeviceClass& Class()
    {
        auto* found = dynamic_cast<zunaudiodevice::MMEAudioDeviceClass*>(
            manager->FindClass(zunaudiodevice::kMMEClassIdentifier).get());
        EXPECT_NE(found, nullptr) << "the MME class";
        return *found;
    }
    static bool WaitFor(const std::function<bool()>& done, int rounds = 3000) { return PumpUntil(done, rounds); }
    // The current device's MME output device (the device itself or the stacked pair's member).
    zunaudiodevice::MMEOutputDevice* CurrentOutput() const
    {
        const auto device = Current();
        if (auto* output = dynamic_cast<zunaudiodevice::MMEOutputDevice*>(device.get()))
            return output;
        if (auto* stacked = dynamic_cast<zunaudiodevice::MultiAudioDevice*>(device.get()))
            return dynamic_cast<zunaudiodevice::MMEOutputDevice*>(stacked->GetOutputMember().get());
        return nullptr;
    }
};

} // namespace zadtest
