#pragma once
// The library with its ASIO class, over the test driver: natively the fake driver list in the
// test executable, under Wine the registered COM server. The driver switches by hand unless a
// test configures it otherwise; its log and its buffers are what the tests look at.
#ifdef _WIN32
#include "win/common/winsdk.h"
#endif

#include "asio/asiobench.h"

#include "asio/asioaudiodevice.h"
#include "asio/asioaudiodeviceclass.h"
#include "asiodriver/testdriver.h"
#include "support/libraryfixture.h"

#include <zunaudiodevice/audiodevicestream.h>

#include <zuncore/debug/debugdatabase.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>


namespace zadtest::asio {

// The device UIDs of the registrations (asiobench.h): the class identifiers as text, and the
// upper-cased name of the one without.
inline const zuncore::UTF16String kUidA = u"5A51D0A1-0000-4000-8000-0000000000A1";
inline const zuncore::UTF16String kUidB = u"5A51D0B1-0000-4000-8000-0000000000B1";
inline const zuncore::UTF16String kUidOdd = u"ODD DRIVER";
// Registration indices.
inline constexpr int kOddIndex = 0;
inline constexpr int kAIndex = 1;
inline constexpr int kACopyIndex = 2;
inline constexpr int kBIndex = 3;
inline constexpr int kLongFirstIndex = 4;  // class B
inline constexpr int kLongSecondIndex = 5; // class A
inline constexpr std::uint32_t kAsioID = zunaudiodevice::kAsioClassIdentifier;

// A device message as the device sent it.
struct SentMessage {
    zunaudiodevice::AudioDevice::MessageWhat what;
    zunaudiodevice::AudioDevice::MessageType type;
    int data;
    bool operator==(const SentMessage& o) const { return what == o.what && type == o.type && data == o.data; }
};

inline void PrintTo(const SentMessage& m, std::ostream* os)
{
    *os << "{what " << m.what << ", type " << m.type << ", data " << m.data << "}";
}

class AsioFixture : public LibraryFixture {
protected:
    void SetUp() override
    {
        std::string error;
        control = DriverControl(error);
        ASSERT_NE(control, nullptr) << error;
        control->reset();
        ConfigureDriverNow([this](ZadAsioConfig& c) {
            c.realtime = 0;
            ConfigureDriver(c);
        });
        ownFile.Claim("zad-asio-device");
        PrepareAsioClass();
        LibraryFixture::SetUp();
        asioClass = dynamic_cast<zunaudiodevice::AsioAudioDeviceClass*>(manager->FindClass(kAsioID).get());
        ASSERT_NE(asioClass, nullptr) << "the ASIO class is in the class list";
    }

    void TearDown() override
    {
        LibraryFixture::TearDown();
        zuncore::debug::DebugDatabase::Instance().Clear();
        if (control) {
            EXPECT_EQ(control->liveObjects(), 0) << "a driver object outlived the library";
        }
        ownFile.Remove();
    }

    Options FixtureOptions() const override
    {
        Options options;
        options.countReleaseWaits = true;
        options.initEntries = {{"asio-Enabled", true}};
        return options;
    }

    // The driver's configuration before Initialize (manual switching already set).
    virtual void ConfigureDriver(ZadAsioConfig&) const {}

    ZadAsioConfig DriverConfig() const
    {
        ZadAsioConfig config;
        control->getConfig(&config);
        return config;
    }
    void ConfigureDriverNow(const std::function<void(ZadAsioConfig&)>& change) const
    {
        ZadAsioConfig config = DriverConfig();
        change(config);
        control->setConfig(&config);
    }

    std::vector<ZadAsioLogEntry> Log() const
    {
        std::vector<ZadAsioLogEntry> entries;
        ZadAsioLogEntry entry;
        for (std::int32_t i = 0; control->logEntry(i, &entry); ++i)
            entries.push_back(entry);
        return entries;
    }
    std::vector<ZadAsioLogEntry> Log(std::int32_t call) const
    {
        std::vector<ZadAsioLogEntry> entries;
        for (const auto& e : Log())
            if (e.call == call)
                entries.push_back(e);
        return entries;
    }
    // The driver's methods and the objects' life, in order, from entry first on.
    std::vector<std::int32_t> Calls(std::size_t first = 0) const
    {
        std::vector<std::int32_t> calls;
        const auto entries = Log();
        for (std::size_t i = first; i < entries.size(); ++i) {
            const std::int32_t c = entries[i].call;
            if (c < kZadDriverCallCount || c == kZadObjectCreated || c == kZadObjectReleased)
                calls.push_back(c);
        }
        return calls;
    }

    // A device of registration index as the class would make it, with the class's driver list,
    // its messages recorded.
    zunaudiodevice::AsioAudioDevicePtr MakeDevice(int index, std::uint32_t block = 0, float rate = 0.0f)
    {
        const auto infos = asioClass->GetDeviceInfos();
        const auto at = infos.find(index);
        if (at == infos.end())
            return {};
        zunaudiodevice::AsioAudioDevicePtr device(new zunaudiodevice::AsioAudioDevice(
            at->second, block, rate,
            [this](const zunaudiodevice::AsioAudioDeviceInfo& info) {
                std::lock_guard<std::mutex> lock(messagesMutex);
                changes.push_back(info);
            },
            asioClass->GetDrivers()));
        device->SetMessageCallback([this](zunaudiodevice::AudioDevicePtr, zunaudiodevice::AudioDevice::MessageWhat what,
                                          zunaudiodevice::AudioDevice::MessageType type, int data) {
            std::lock_guard<std::mutex> lock(messagesMutex);
            messages.push_back({what, type, data});
        });
        return device;
    }
    std::vector<SentMessage> Messages()
    {
        std::lock_guard<std::mutex> lock(messagesMutex);
        return messages;
    }

    // One half of a record's buffer, as the driver holds it.
    static unsigned char* Half(const zunaudiodevice::AsioAudioDevicePtr& device, std::uint32_t record, int half)
    {
        const auto info = device->GetInfo();
        return static_cast<unsigned char*>(info.bufferInfos[record].buffers[half]);
    }

    zunaudiodevice::ErrorCode SelectAsio(const zuncore::UTF16String& uid)
    {
        const zunaudiodevice::ErrorCode result = zunaudiodevice::SelectDevice(kAsioID, uid);
        Pump();
        return result;
    }
    zunaudiodevice::AsioAudioDevicePtr CurrentAsio() const
    {
        return zunaudiodevice::AsioAudioDevicePtr(dynamic_cast<zunaudiodevice::AsioAudioDevice*>(Current().get()));
    }

    const ZadAsioControl* control = nullptr;
    zunaudiodevice::AsioAudioDeviceClass* asioClass = nullptr;
    // What the devices MakeDevice made reported (any thread), under messagesMutex.
    std::mutex messagesMutex;
    std::vector<zunaudiodevice::AsioAudioDeviceInfo> changes;
    std::vector<SentMessage> messages;
    OwnAsioFile ownFile;
};

} // namespace zadtest::asio
