#pragma once
// What the selection, settings and port tests share: a recorder of host messages and a fixture
// that runs an initialized library with the test device class.
#include "audiodevicemgrimpl.h"
#include "nullaudiodevice.h"
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/config/initconfig.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/utility/strings.h>

#include <boost/make_shared.hpp>
#include <boost/signals2.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace zadtest {

inline constexpr std::uint32_t kNullClass = zunaudiodevice::MakeClassIdentifier('n', 'u', 'l', 'l');
inline constexpr std::uint32_t kStackedClass = zunaudiodevice::MakeClassIdentifier('m', 'u', 'l', 't');
inline constexpr std::uint32_t kNoSuchClass = zunaudiodevice::MakeClassIdentifier('n', 'o', 'n', 'e');

struct Phase {
    zunaudiodevice::MessageWhat what;
    zunaudiodevice::MessageType type;
    int value;
    bool operator==(const Phase& o) const { return what == o.what && type == o.type && value == o.value; }
};

inline void PrintTo(const Phase& p, std::ostream* os)
{
    *os << "{what " << static_cast<int>(p.what) << ", type " << static_cast<int>(p.type) << ", value " << p.value << "}";
}

inline Phase Begin(zunaudiodevice::MessageType type) { return {zunaudiodevice::MessageWhat::kBegin, type, 0}; }
inline Phase Change(zunaudiodevice::MessageType type, int value) { return {zunaudiodevice::MessageWhat::kChange, type, value}; }
inline Phase End(zunaudiodevice::MessageType type, int value) { return {zunaudiodevice::MessageWhat::kEnd, type, value}; }

// Every host message, with whether the current device's output side was a null device then.
class Recorder {
public:
    struct Message {
        Phase phase;
        zuncore::UTF16String name;
        bool nullCurrent;
    };

    void Connect(zunaudiodevice::MessageSignal& signal)
    {
        mConnection = signal.connect([this](zunaudiodevice::MessageWhat what, zunaudiodevice::MessageType type, int value,
                                            const zuncore::UTF16String&, const zuncore::UTF16String& name) {
            messages.push_back({{what, type, value}, name, zunaudiodevice::IsNullAudioDevice(false)});
        });
    }
    void Disconnect() { mConnection.disconnect(); }
    void Clear() { messages.clear(); }
    std::vector<Phase> Phases() const
    {
        std::vector<Phase> out;
        for (const auto& m : messages)
            out.push_back(m.phase);
        return out;
    }

    std::vector<Message> messages;

private:
    boost::signals2::scoped_connection mConnection;
};

inline void RegisterTestClassOnce()
{
    static const bool registered = [] {
        RegisterTestDeviceClass();
        return true;
    }();
    (void)registered;
}

// An initialized library with the test class as the host's main thread sees it.
class SelectionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterTestClassOnce();
        TestDeviceClassConfig config = ClassConfig();
        config.devices = Devices();
        TestDeviceClass::SetConfig(config);
        if (!StackedClassEnabled()) {
            zuncore::proplist::PropList library;
            library.SetBool("mult-Enabled", false);
            auto init = boost::make_shared<zuncore::proplist::PropList>();
            init->SetPropList("zunaudiodevice", library);
            zuncore::config::lazyloader::SetInitializeConfig(init);
        }
        zunaudiodevice::SetOutputOnlyMode(OutputOnly());
        zunaudiodevice::Initialize(16, 8192);
        manager = zunaudiodevice::GetManager();
        ASSERT_TRUE(manager);
        testClass = TestDeviceClass::GetInstance();
        ASSERT_NE(testClass, nullptr);
        // The old device is released by the selection itself; nobody else should hold it.
        zunaudiodevice::SetReleaseWaitHookForTesting([this](unsigned) { ++releaseWaits; });
        recorder.Connect(zunaudiodevice::GetSignal());
    }

    void TearDown() override
    {
        recorder.Disconnect();
        manager.reset();
        zunaudiodevice::Shutdown();
        Pump();
        zunaudiodevice::SetReleaseWaitHookForTesting({});
        zunaudiodevice::SetOutputOnlyMode(false);
        zuncore::config::lazyloader::SetInitializeConfig({});
        TestDeviceClass::ResetConfig();
    }

    virtual std::vector<TestAudioDevice::Config> Devices() const
    {
        auto speakers = MakeDuplexConfig(u"OUT-1", u"Speakers");
        speakers.sampleRate = 44100.0f;
        speakers.availableSampleRates = {44100.0f, 48000.0f};
        speakers.availableIOBlockSizes = {256, 512};
        auto headphones = MakeOutputConfig(u"OUT-2", u"Headphones");
        auto broken = MakeOutputConfig(u"BROKEN", u"Broken");
        broken.openResult = zunaudiodevice::kDeviceFailedToStart;
        auto eight = MakeDeviceConfig(u"OUT-8", u"Eight", 4, 8);
        return {speakers, headphones, broken, eight};
    }
    virtual TestDeviceClassConfig ClassConfig() const { return {}; }
    virtual bool OutputOnly() const { return true; }
    virtual bool StackedClassEnabled() const { return true; }

    static std::size_t Pump() { return zuncore::threads::EventLoop::RunUntilIdle(); }

    zunaudiodevice::AudioDevicePtr Current() const { return manager->GetCurrentAudioDevice(); }
    zuncore::UTF16String CurrentUID() const
    {
        const auto device = Current();
        return device ? device->GetDeviceUID(false) : zuncore::UTF16String();
    }
    bool CurrentIsNullDevice() const
    {
        return dynamic_cast<zunaudiodevice::NullAudioDevice*>(Current().get()) != nullptr;
    }

    zuncore::threads::ManualClock clock;
    zunaudiodevice::AudioDeviceMgrPtr manager;
    TestDeviceClass* testClass = nullptr;
    Recorder recorder;
    unsigned releaseWaits = 0;
};

} // namespace zadtest
