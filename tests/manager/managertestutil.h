/*
 * Brings the library up and down around each test and keeps a list of the messages it sends to the
 * host. Setup stores the test devices, initializes the library and connects the recorder last;
 * teardown disconnects it first, then drops the manager, shuts down and pumps what is still
 * queued. Tests act through the manager or the public functions, then compare the recorded phases
 * or look at the current device. Time moves only when a test advances the manual clock.
 */
#pragma once
// What the manager and lifetime tests share: a recorder of host messages and a fixture that runs
// an initialized library with the test device class on a manual clock.
#include "audiodevicemgrimpl.h"
#include "nullaudiodevice.h"
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/utility/strings.h>

#include <boost/signals2.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace zadtest {

inline constexpr std::uint32_t kNullClassID = zunaudiodevice::MakeClassIdentifier('n', 'u', 'l', 'l');

// One host message as a receiver saw it, with what the current device was at that moment.
struct HostMessage {
    zunaudiodevice::MessageWhat what;
    zunaudiodevice::MessageType type;
    int value;
    zuncore::UTF16String text;
    zuncore::UTF16String name;
    bool nullCurrent = false;   // the current device's output side was a null device
    std::uint64_t atMs = 0;     // clock time
};

// The part of a message most tests compare.
struct Phase {
    zunaudiodevice::MessageWhat what;
    zunaudiodevice::MessageType type;
    int value;
    // Text and device name are left out; a test that cares about them reads the full messages.
    bool operator==(const Phase& o) const { return what == o.what && type == o.type && value == o.value; }
};

inline void PrintTo(const Phase& p, std::ostream* os)
{
    *os << "{what " << static_cast<int>(p.what) << ", type " << static_cast<int>(p.type) << ", value " << p.value << "}";
}

inline Phase Begin(zunaudiodevice::MessageType type) { return {zunaudiodevice::MessageWhat::kBegin, type, 0}; }
inline Phase Change(zunaudiodevice::MessageType type, int value) { return {zunaudiodevice::MessageWhat::kChange, type, value}; }
inline Phase End(zunaudiodevice::MessageType type, int value) { return {zunaudiodevice::MessageWhat::kEnd, type, value}; }

class MessageRecorder {
public:
    MessageRecorder() = default;
    explicit MessageRecorder(zunaudiodevice::MessageSignal& signal) { Connect(signal); }

    // The slot keeps a pointer to this recorder, so the object must stay in place while connected.
    // Connecting again drops the earlier connection.
    void Connect(zunaudiodevice::MessageSignal& signal)
    {
        mConnection = signal.connect([this](zunaudiodevice::MessageWhat what, zunaudiodevice::MessageType type, int value,
                                            const zuncore::UTF16String& text, const zuncore::UTF16String& name) {
            HostMessage m{what, type, value, text, name};
            // Asked while the message is being delivered, since the current device may be another
            // one by the time the test looks.
            m.nullCurrent = zunaudiodevice::IsNullAudioDevice(false);
            // Whole milliseconds, rounded down: 1999999 ns is recorded as 1.
            m.atMs = zuncore::threads::Clock::NowNanos() / 1000000u;
            messages.push_back(m);
        });
    }
    void Disconnect() { mConnection.disconnect(); }
    void Clear() { messages.clear(); }

    std::vector<Phase> Phases() const
    {
        std::vector<Phase> out;
        for (const auto& m : messages)
            out.push_back({m.what, m.type, m.value});
        return out;
    }

    std::vector<HostMessage> messages;

private:
    // Declared after the messages, so it is destroyed first and no slot can write to a list that
    // is gone.
    boost::signals2::scoped_connection mConnection;
};

inline void RegisterTestClassOnce()
{
    // A static in an inline function is one object for the whole program, so test files that share
    // this header register the class once between them.
    static const bool registered = [] {
        RegisterTestDeviceClass();
        return true;
    }();
    (void)registered;
}

// An initialized library with the test class, pumped on a manual clock.
class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterTestClassOnce();
        TestDeviceClassConfig config;
        config.devices = Devices();
        // Must come before Initialize, so that the library starts with these devices already set.
        TestDeviceClass::SetConfig(config);
        zunaudiodevice::Initialize(16, 8192);
        manager = zunaudiodevice::GetManager();
        ASSERT_TRUE(manager);
        testClass = TestDeviceClass::GetInstance();
        ASSERT_NE(testClass, nullptr);
        // Connected after Initialize, so a test's list does not begin with startup messages.
        recorder.Connect(zunaudiodevice::GetSignal());
    }

    void TearDown() override
    {
        recorder.Disconnect();
        manager.reset();
        zunaudiodevice::Shutdown();
        Pump();
        // A hook may refer to locals of the finished test, so it must not stay installed for the
        // next one.
        zunaudiodevice::SetReleaseWaitHookForTesting({});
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
        // The device is offered like the others, but opening it gives this error.
        broken.openResult = zunaudiodevice::kDeviceFailedToStart;
        return {out1, out2, broken};
    }

    static std::size_t Pump() { return zuncore::threads::EventLoop::RunUntilIdle(); }
    // Moves the clock in steps, pumping after each.
    void Advance(unsigned ms, unsigned stepMs = 10)
    {
        // Moves in whole steps, so the time is rounded up: 25 ms in steps of 10 advances 30. A
        // step of 0 would never end.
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
        const auto device = Current();
        // With no current device the cast yields null, so the answer is false.
        return dynamic_cast<zunaudiodevice::NullAudioDevice*>(device.get()) != nullptr;
    }

    zuncore::threads::ManualClock clock;
    zunaudiodevice::AudioDeviceMgrPtr manager;
    // Not owned; the fixture only looks at the instance.
    TestDeviceClass* testClass = nullptr;
    MessageRecorder recorder;
};

} // namespace zadtest
