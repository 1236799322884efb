#pragma once
// An initialized library with the test device class (and whatever classes a test registers
// before), pumped on a manual clock; the hardware classes of the Windows build are switched off
// through the init configuration so that only the test classes list devices.
#include "audiodevicemgrimpl.h"
#include "nullaudiodevice.h"
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/config/initconfig.h>
#include <zuncore/config/localizer.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>

#include <boost/signals2.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace zuncore::utility {
// Readable wide strings in failure messages.
inline void PrintTo(const zuncore::UTF16String& text, std::ostream* os) { *os << '"' << UTF16to8(text) << '"'; }
inline void PrintTo(const zuncore::UTF8String& text, std::ostream* os) { *os << '"' << text << '"'; }
} // namespace zuncore::utility

namespace zadtest {

inline void RegisterTestClassForDiagnostics()
{
    static const bool registered = [] {
        RegisterTestDeviceClass();
        return true;
    }();
    (void)registered;
}

inline boost::shared_ptr<const zuncore::proplist::PropList> HardwareClassesOff()
{
    zuncore::proplist::PropList sub;
    sub.SetBool("asio-Enabled", false);
    sub.SetBool("mme -Enabled", false);
    sub.SetBool("wasp-Enabled", false);
    boost::shared_ptr<zuncore::proplist::PropList> config(new zuncore::proplist::PropList());
    config->SetPropList("zunaudiodevice", sub);
    return config;
}

class DiagLibraryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterTestClassForDiagnostics();
        TestDeviceClassConfig config;
        config.devices = Devices();
        Configure(config);
        TestDeviceClass::SetConfig(config);
        zuncore::config::lazyloader::SetInitializeConfig(HardwareClassesOff());
        zunaudiodevice::Initialize(16, 8192);
        manager = zunaudiodevice::GetManager();
        ASSERT_TRUE(manager);
        messageConnection = zunaudiodevice::GetSignal().connect(
            [this](zunaudiodevice::MessageWhat, zunaudiodevice::MessageType, int, const zuncore::UTF16String&,
                   const zuncore::UTF16String&) { ++messageCount; });
    }

    void TearDown() override
    {
        messageConnection.disconnect();
        manager.reset();
        zunaudiodevice::Shutdown();
        zuncore::threads::EventLoop::RunUntilIdle();
        zunaudiodevice::SetReleaseWaitHookForTesting({});
        zunaudiodevice::SetOutputOnlyMode(false);
        zuncore::config::SetClientName(zuncore::UTF16String());
        zuncore::config::Localizer::Get().ClearTranslations();
        zuncore::config::lazyloader::SetInitializeConfig({});
        TestDeviceClass::ResetConfig();
    }

    virtual std::vector<TestAudioDevice::Config> Devices() const
    {
        auto duplex = MakeDuplexConfig(u"DUPLEX-1", u"Studio Interface");
        duplex.blockSize = 480;
        return {duplex, MakeOutputConfig(u"OUT-1", u"Speakers"), MakeInputConfig(u"IN-1", u"Microphone")};
    }

    // Further settings of the test class before Initialize.
    virtual void Configure(TestDeviceClassConfig&) const {}

    static std::size_t Pump() { return zuncore::threads::EventLoop::RunUntilIdle(); }

    zunaudiodevice::AudioDevicePtr Current() const { return manager->GetCurrentAudioDevice(); }
    TestAudioDevicePtr CurrentTestDevice() const
    {
        return TestAudioDevicePtr(dynamic_cast<TestAudioDevice*>(Current().get()));
    }

    zuncore::threads::ManualClock clock;
    zunaudiodevice::AudioDeviceMgrPtr manager;
    boost::signals2::scoped_connection messageConnection;
    int messageCount = 0;
};

} // namespace zadtest
