// A change of the default render endpoint, made the way Wine announces it (its DefaultOutput
// registry value), reaches the subscribers only through the main thread's loop. The value lives in
// the prefix every test of the run shares and renumbers the wave devices of every process: the
// tests here run alone (RUN_SERIAL), and the values are always deleted again.
#include "win/common/winsdk.h"

#include "support/endpointfixture.h"

#include "win/mme/mmeaudiodeviceclass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zunaudiodevice;
using zadtest::EndpointChange;
using zadtest::IdChange;

namespace {

constexpr const wchar_t* kDriverKey = L"Software\\Wine\\Drivers\\winealsa.drv";
constexpr const wchar_t* kDefaultOutput = L"DefaultOutput";
constexpr const wchar_t* kDefaultInput = L"DefaultInput";
constexpr const wchar_t* kPoke = L"ZadNotificationPoke";

// Wine's default values (DefaultOutput, DefaultInput), deleted again when it goes.
//
// Wine's notification thread starts with the first registration, reads the default values once and
// then, each time the key changes, announces the values that differ from what it read or announced
// last. A change made while it is between two waits is announced at the next change of the key:
// Poke makes one (a value of its own that announces nothing).
class WineDefaults {
public:
    WineDefaults()
    {
        mOpened = ::RegCreateKeyExW(HKEY_CURRENT_USER, kDriverKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &mKey,
                                    nullptr) == ERROR_SUCCESS;
    }
    ~WineDefaults()
    {
        if (!mOpened)
            return;
        ::RegDeleteValueW(mKey, kDefaultOutput);
        ::RegDeleteValueW(mKey, kDefaultInput);
        ::RegDeleteValueW(mKey, kPoke);
        ::RegCloseKey(mKey);
    }
    WineDefaults(const WineDefaults&) = delete;
    WineDefaults& operator=(const WineDefaults&) = delete;

    bool Set(const wchar_t* name, const std::string& endpointId)
    {
        const std::wstring value(endpointId.begin(), endpointId.end());
        return mOpened && ::RegSetValueExW(mKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    bool Delete(const wchar_t* name)
    {
        const LSTATUS status = mOpened ? ::RegDeleteValueW(mKey, name) : ERROR_INVALID_HANDLE;
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    void Poke()
    {
        ++mPokes;
        if (mOpened)
            ::RegSetValueExW(mKey, kPoke, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mPokes), sizeof(mPokes));
    }

private:
    HKEY mKey = nullptr;
    bool mOpened = false;
    DWORD mPokes = 0;
};

class DefaultEndpointChange : public zadtest::win::EndpointChangeFixture {
protected:
    static std::vector<zadtest::win::CountingClient::DefaultCall> Announced(EDataFlow flow)
    {
        const auto& proxy = zadtest::win::EnumeratorSpy().proxy;
        return proxy ? proxy->Defaults(flow) : std::vector<zadtest::win::CountingClient::DefaultCall>();
    }

    // Waits, without pumping the main thread's loop, until Wine has announced whole pairs of default
    // changes (console and multimedia) of the flow, at least count calls, the last naming lastId
    // (empty: any); pokes the key now and then. False when it has not within the rounds.
    static bool WineAnnounced(WineDefaults& defaults, EDataFlow flow, std::size_t count, const std::string& lastId,
                              int rounds = 3000)
    {
        const std::wstring last(lastId.begin(), lastId.end());
        for (int round = 1; round <= rounds; ++round) {
            const auto calls = Announced(flow);
            if (calls.size() >= count && calls.size() % 2 == 0 && (last.empty() || calls.back().id == last))
                return true;
            ::Sleep(10);
            if (round % 10 == 0)
                defaults.Poke();
        }
        return false;
    }

    // The handshake with Wine's notification thread: only once it has announced a change does it
    // listen with the values it read. DefaultInput is toggled until a capture change is announced,
    // then left deleted, and what was announced meanwhile is pumped away.
    bool WineListens(WineDefaults& defaults)
    {
        const std::string& otherInput = table.capture[1].id;
        bool set = false;
        for (int attempt = 0; attempt < 30 && Announced(eCapture).empty(); ++attempt) {
            set = !set;
            if (set ? !defaults.Set(kDefaultInput, otherInput) : !defaults.Delete(kDefaultInput))
                return false;
            WineAnnounced(defaults, eCapture, 1, "", 100);
        }
        if (Announced(eCapture).empty() || !defaults.Delete(kDefaultInput) ||
            !WineAnnounced(defaults, eCapture, 1, table.capture[0].id))
            return false;
        zuncore::threads::EventLoop::RunUntilIdle();
        changes.Clear();
        return true;
    }

};

TEST_F(DefaultEndpointChange, ReachesTheSlotOnTheMainThreadOnlyAfterPumping)
{
    WineDefaults defaults;
    ASSERT_TRUE(Subscribe(1).connected());
    ASSERT_TRUE(zadtest::win::EnumeratorSpy().proxy);
    ASSERT_TRUE(WineListens(defaults)) << "Wine's notification thread announced no change of DefaultInput";
    ASSERT_TRUE(Announced(eRender).empty());

    // Wine announces the console and the multimedia role, on a thread of its own.
    ASSERT_TRUE(defaults.Set(kDefaultOutput, headset->id));
    ASSERT_TRUE(WineAnnounced(defaults, eRender, 2, headset->id)) << "Wine announced no default change";
    EXPECT_FALSE(zadtest::win::EnumeratorSpy().proxy->onRegisteringThread.load());
    EXPECT_EQ(changes.Count(), 0u) << "posted, not yet emitted";
    zuncore::threads::EventLoop::RunUntilIdle();
    EXPECT_EQ(changes.Changes(), (std::vector<EndpointChange>{IdChange(1, 1, headset->id), IdChange(1, 1, headset->id)}));

    // Without the value the default is the system's again.
    changes.Clear();
    const std::string& first = table.render[0].id;
    ASSERT_TRUE(defaults.Delete(kDefaultOutput));
    ASSERT_TRUE(WineAnnounced(defaults, eRender, 4, first)) << "Wine announced no change back";
    EXPECT_EQ(changes.Count(), 0u);
    zuncore::threads::EventLoop::RunUntilIdle();
    EXPECT_EQ(changes.Changes(), (std::vector<EndpointChange>{IdChange(1, 1, first), IdChange(1, 1, first)}));
}

// With the MME class on: a new default output makes its list stale and sends the host nothing.
class DefaultEndpointChangeWithMME : public DefaultEndpointChange {
protected:
    Options FixtureOptions() const override
    {
        Options options;
        options.initEntries = {{"mme -Enabled", true}};
        return options;
    }
};

TEST_F(DefaultEndpointChangeWithMME, MarksTheMMEListStaleWithoutAMessage)
{
    auto* mme = dynamic_cast<MMEAudioDeviceClass*>(manager->FindClass(kMMEClassIdentifier).get());
    ASSERT_NE(mme, nullptr);
    WineDefaults defaults;
    ASSERT_TRUE(Subscribe(1).connected());
    ASSERT_TRUE(WineListens(defaults)) << "Wine's notification thread announced no change of DefaultInput";
    DeviceInfoMap map;
    mme->GetDeviceInfoMap(map, kAnyDevice);
    ASSERT_FALSE(mme->IsDeviceListDirty());
    recorder.Clear();

    ASSERT_TRUE(defaults.Set(kDefaultOutput, headset->id));
    ASSERT_TRUE(WineAnnounced(defaults, eRender, 2, headset->id)) << "Wine announced no default change";
    zuncore::threads::EventLoop::RunUntilIdle();
    EXPECT_EQ(changes.Count(), 2u);
    EXPECT_TRUE(mme->IsDeviceListDirty());
    Advance(2100, 100);
    EXPECT_TRUE(recorder.messages.empty());
}

} // namespace
