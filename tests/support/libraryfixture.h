#pragma once
// The library as the core tests run it: initialized on the main thread with the test device class
// and a manual clock, the hardware classes of the Windows build switched off, every host message
// recorded with what a receiver's Has* queries answered at that moment, pumped, shut down.
//
// Tests that call zunaudiodevice::Initialize themselves go through InitializeLibrary, so the same
// classes exist in both builds. Only the fixture header uses GoogleTest; the .cpp files of
// tests/support stay free of it (zunhost and the fuzz targets compile them).
#include "classes/nullaudiodevice.h"
#include "manager/audiodevicemgrimpl.h"
#include "support/stringprinters.h"
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/config/initconfig.h>
#include <zuncore/config/localizer.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/utility/strings.h>

#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace zadtest {

inline constexpr std::uint32_t kNullClassID = zunaudiodevice::MakeClassIdentifier('n', 'u', 'l', 'l');
inline constexpr std::uint32_t kStackedClassID = zunaudiodevice::MakeClassIdentifier('m', 'u', 'l', 't');
inline constexpr std::uint32_t kNoSuchClassID = zunaudiodevice::MakeClassIdentifier('n', 'o', 'n', 'e');

// --- the init configuration ---------------------------------------------------------------------

// Entries of the "zunaudiodevice" sub-list of the init configuration ("mult-Enabled", false).
using InitEntries = std::vector<std::pair<const char*, bool>>;

// The hardware classes ("asio-Enabled", "mme -Enabled", "wasp-Enabled") off, then the given entries.
inline boost::shared_ptr<const zuncore::proplist::PropList> CoreInitConfig(const InitEntries& entries = {})
{
    zuncore::proplist::PropList sub;
    sub.SetBool("asio-Enabled", false);
    sub.SetBool("mme -Enabled", false);
    sub.SetBool("wasp-Enabled", false);
    for (const auto& entry : entries)
        sub.SetBool(entry.first, entry.second);
    boost::shared_ptr<zuncore::proplist::PropList> config(new zuncore::proplist::PropList());
    config->SetPropList("zunaudiodevice", sub);
    return config;
}

// Registering is idempotent: the registry keeps a creator once.
inline void RegisterTestClassOnce() { RegisterTestDeviceClass(); }

// What a test that initializes by hand calls in place of zunaudiodevice::Initialize.
inline void InitializeLibrary(int minimal = 16, int maximal = 8192, const InitEntries& entries = {})
{
    RegisterTestClassOnce();
    zuncore::config::lazyloader::SetInitializeConfig(CoreInitConfig(entries));
    zunaudiodevice::Initialize(minimal, maximal);
}

// --- host messages --------------------------------------------------------------------------------

// The part of a message most tests compare.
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

// One host message as a receiver saw it, with the current device at that moment and the answers of
// the receiver's queries (on an outermost end: what the host would look at).
struct HostMessage {
    zunaudiodevice::MessageWhat what;
    zunaudiodevice::MessageType type;
    int value;
    zuncore::UTF16String text;
    zuncore::UTF16String name;
    bool nullCurrent = false;    // the current device's output side was a null device
    std::uint64_t atMs = 0;      // clock time
    bool outermost = false;      // begin or end of the outermost bracket
    std::uint32_t changedBits = 0; // bit t: HasChanged(MessageType t)
    bool sampleRateChanged = false;
    bool inputUIDChanged = false;
    bool outputUIDChanged = false;
    bool inputChannelsChanged = false;
    bool outputChannelsChanged = false;

    Phase phase() const { return {what, type, value}; }
    bool HasChanged(zunaudiodevice::MessageType t) const
    {
        return (changedBits & (1u << (static_cast<std::uint32_t>(t) % 32u))) != 0;
    }
};

// Records every host message through a receiver connected to the current manager. Connect after
// Initialize (a receiver made before has nothing to connect to); Connect again after a new one.
class MessageRecorder {
public:
    void Connect() { mReceiver = std::make_unique<Receiver>(*this); }
    void Disconnect() { mReceiver.reset(); }
    void Clear() { messages.clear(); }

    std::vector<Phase> Phases() const
    {
        std::vector<Phase> out;
        for (const auto& m : messages)
            out.push_back(m.phase());
        return out;
    }
    std::vector<HostMessage> OfType(zunaudiodevice::MessageType type) const
    {
        std::vector<HostMessage> out;
        for (const auto& m : messages)
            if (m.type == type)
                out.push_back(m);
        return out;
    }

    std::vector<HostMessage> messages;

private:
    class Receiver : public zunaudiodevice::AudioDeviceMessageReceiver {
    public:
        explicit Receiver(MessageRecorder& owner) : AudioDeviceMessageReceiver(false), mOwner(owner) { StartListening(); }
        ~Receiver() override { Disconnect(); }

    protected:
        void OnAudioIOBeginMessage(bool outermost, zunaudiodevice::MessageType type, int value,
                                   const zuncore::UTF16String& text, const zuncore::UTF16String& name) override
        {
            Record(zunaudiodevice::MessageWhat::kBegin, outermost, type, value, text, name);
        }
        void OnAudioIOEndMessage(bool outermost, zunaudiodevice::MessageType type, int value,
                                 const zuncore::UTF16String& text, const zuncore::UTF16String& name) override
        {
            Record(zunaudiodevice::MessageWhat::kEnd, outermost, type, value, text, name);
        }
        void OnAudioIOProcessChange(zunaudiodevice::MessageType type, int value, const zuncore::UTF16String& text,
                                    const zuncore::UTF16String& name) override
        {
            Record(zunaudiodevice::MessageWhat::kChange, false, type, value, text, name);
        }

    private:
        void Record(zunaudiodevice::MessageWhat what, bool outermost, zunaudiodevice::MessageType type, int value,
                    const zuncore::UTF16String& text, const zuncore::UTF16String& name)
        {
            HostMessage m{what, type, value, text, name};
            m.nullCurrent = zunaudiodevice::IsNullAudioDevice(false);
            m.atMs = zuncore::threads::Clock::NowNanos() / 1000000u;
            m.outermost = outermost;
            for (std::uint32_t t = 0; t < 32u; ++t)
                if (HasChanged(static_cast<zunaudiodevice::MessageType>(t)))
                    m.changedBits |= 1u << t;
            if (what == zunaudiodevice::MessageWhat::kEnd && outermost) {
                m.sampleRateChanged = HasSampleRateChanged();
                m.inputUIDChanged = HasDeviceUIDChanged(true);
                m.outputUIDChanged = HasDeviceUIDChanged(false);
                m.inputChannelsChanged = HasChannelConfigChanged(true);
                m.outputChannelsChanged = HasChannelConfigChanged(false);
            }
            mOwner.messages.push_back(std::move(m));
        }

        MessageRecorder& mOwner;
    };

    std::unique_ptr<Receiver> mReceiver;
};

// --- the fixture --------------------------------------------------------------------------------

// An initialized library with the test class, pumped on a manual clock. A test fixture derives
// from it and overrides Devices, Configure and Options.
class LibraryFixture : public ::testing::Test {
protected:
    struct Options {
        // SetOutputOnlyMode before Initialize.
        bool outputOnly = false;
        // The manager's wait for other holders of a replaced device only counts (releaseWaits) and
        // never sleeps; otherwise it waits as in a host.
        bool countReleaseWaits = false;
        // Further init-configuration entries ("mult-Enabled", false).
        InitEntries initEntries;
    };

    void SetUp() override
    {
        RegisterTestClassOnce();
        TestDeviceClassConfig config;
        config.devices = Devices();
        Configure(config);
        TestDeviceClass::SetConfig(config);
        const Options options = FixtureOptions();
        zunaudiodevice::SetOutputOnlyMode(options.outputOnly);
        if (options.countReleaseWaits)
            zunaudiodevice::SetReleaseWaitHookForTesting([this](unsigned) { ++releaseWaits; });
        InitializeLibrary(16, 8192, options.initEntries);
        manager = zunaudiodevice::GetManager();
        ASSERT_TRUE(manager);
        testClass = TestDeviceClass::GetInstance();
        ASSERT_NE(testClass, nullptr);
        recorder.Connect();
    }

    void TearDown() override
    {
        recorder.Disconnect();
        manager.reset();
        while (zunaudiodevice::IsInitialized())
            zunaudiodevice::Shutdown();
        Pump();
        zunaudiodevice::SetReleaseWaitHookForTesting({});
        zunaudiodevice::SetOutputOnlyMode(false);
        zuncore::config::SetClientName(zuncore::UTF16String());
        zuncore::config::Localizer::Get().ClearTranslations();
        zuncore::config::lazyloader::SetInitializeConfig({});
        TestDeviceClass::ResetConfig();
    }

    // The devices the test class offers.
    virtual std::vector<TestAudioDevice::Config> Devices() const
    {
        auto out1 = MakeDuplexConfig(u"OUT-1", u"Speakers");
        out1.sampleRate = 44100.0f;
        out1.availableSampleRates = {44100.0f, 48000.0f};
        out1.availableIOBlockSizes = {256, 512};
        auto out2 = MakeOutputConfig(u"OUT-2", u"Headphones");
        auto broken = MakeOutputConfig(u"BROKEN", u"Broken");
        broken.openResult = zunaudiodevice::kDeviceFailedToStart;
        return {out1, out2, broken};
    }
    // Further settings of the test class before Initialize.
    virtual void Configure(TestDeviceClassConfig&) const {}
    virtual Options FixtureOptions() const { return {}; }

    static std::size_t Pump() { return zuncore::threads::EventLoop::RunUntilIdle(); }
    // Moves the clock in steps, pumping after each.
    void Advance(unsigned ms, unsigned stepMs = 10)
    {
        for (unsigned t = 0; t < ms; t += stepMs) {
            clock.Advance(stepMs);
            Pump();
        }
    }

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
    TestAudioDevicePtr CurrentTestDevice() const
    {
        return TestAudioDevicePtr(dynamic_cast<TestAudioDevice*>(Current().get()));
    }

    zuncore::threads::ManualClock clock;
    zunaudiodevice::AudioDeviceMgrPtr manager;
    TestDeviceClass* testClass = nullptr;
    MessageRecorder recorder;
    unsigned releaseWaits = 0;
};

} // namespace zadtest
