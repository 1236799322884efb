#pragma once
// The WASAPI class 'wasp' ("WASAPI"): the active render and capture endpoints grouped into one
// device per sound card (the endpoints sharing an interface name), the WASAPI devices made in
// shared or exclusive mode with the class's latency (always shared in a remote desktop session),
// the class's properties and its preferences ("qob.io.audio.wasapi.*").
//
// The list is built on the main thread at its first use and whenever it is marked stale; a query
// on another thread answers from the last list (the cards are read under a small lock) and never
// rebuilds. The device-change monitoring (message window, device and endpoint notifications, the
// format-change timer, remote sessions) hooks in through the operations at the end of the class.
#include "win/common/winsdk.h"

#include "win/common/devicechangemonitor.h"
#include "win/wasapi/wasapiaudiodevice.h"
#include "win/wasapi/wasapiendpoints.h"

#include "classes/endpointchanges.h"
#include "classes/remotesession.h"
#include "classes/wasapiprefs.h"

#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <boost/function.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zunaudiodevice {

using WasapiCardMap = std::map<std::uint32_t, WasapiDeviceRecord>;

// The window procedure of the class's message-only window ("SorvelWasapiMessageWindow").
ZUNAUDIODEVICE_API LRESULT CALLBACK WasapiMessageWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class ZUNAUDIODEVICE_API WasapiAudioDeviceClass : public AudioDeviceClass, private RemoteSessionClass {
public:
    WasapiAudioDeviceClass();
    ~WasapiAudioDeviceClass() override;

    std::uint32_t GetClassID() const override;
    zuncore::UTF16String GetClassName() const override;
    void GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter) override;
    zuncore::UTF16String GetDefaultDeviceName(bool isInput) override;
    // The rebuild it runs is timed and traced ("Wasapi initialization", level 5).
    zuncore::UTF16String GetDefaultDeviceUID(bool isInput) override;
    zuncore::UTF16String GetPreferredDeviceName(bool isInput) override;
    zuncore::UTF16String GetPreferredDeviceUID(bool isInput) override;
    // The card whose UID equals uid upper-cased.
    bool GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out) override;
    ErrorCode GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out) override;
    ErrorCode GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info) override;
    // The latency in whole milliseconds; 21 (nothing written) for a latency that does not fit.
    ErrorCode GetLatency(std::uint32_t* ms) override;
    ErrorCode SetLatency(int ms) override;
    ErrorCode GetExclusiveMode(bool* out) override;
    ErrorCode SetExclusiveMode(bool exclusive) override;

    AudioDeviceClassPrefs& GetPrefs() override;
    std::vector<float> GetAvailableSampleRates(const zuncore::UTF16String& uid) override;
    // Reads the older string form; answers false even after a complete read.
    bool ReadPrefsFromString(const zuncore::UTF16String& text) override;
    zuncore::serialization::Variant WritePrefs() override;
    bool ReadPrefs(const zuncore::serialization::Variant& object) override;
    // Marks the list stale, rebuilds it and lets the remote-session handling move the current
    // stacked device's output member; whether it moved it.
    bool HandleDeviceListChange() override;
    void RebuildDeviceList() override;
    void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data) override;

    // The endpoints of one flow, appended to out under keys from its highest key + 1 on (an endpoint
    // that cannot be fetched keeps its number unused); the rates are probed once per interface name.
    virtual void CollectEndpoints(IMMDeviceEnumerator* enumerator, std::uint32_t stateMask, std::uint32_t dataFlow,
                                  WasapiCardMap& out);
    // A card's UID equals uid exactly.
    virtual bool IsListedDeviceUID(const zuncore::UTF16String& uid);
    // Whether a device path names the card of uid (or any card: the audio interface class GUID).
    virtual bool DeviceMatchesInterface(const zuncore::UTF16String& uid, const zuncore::UTF16String& text);
    // Marks the current stacked device's WASAPI output member dead when text names its card.
    virtual void MarkOutputMemberDeadIfMatching(const zuncore::UTF16String& text);
    // Marks each member of the current stacked device that is an alive WASAPI device no longer
    // listed as dead; when it marked one, the list is stale again and the class reports a list change.
    virtual void MarkUnlistedMembersDead();
    // A device change (main thread): 1 an endpoint came, 2 or 4 one went (its ID in the variant, or
    // nothing from a device whose endpoint failed), 0x8000 and 0x8004 a device interface arrived or
    // was removed (the broadcast header in the variant). Always true.
    virtual bool OnDeviceChangeMessage(std::uint32_t event, const DeviceChangeVariant& change);
    // The slot on the endpoint-change signal: device states (a new default is ignored), names and
    // formats.
    void OnEndpointNotification(imm::ChangedWhat what, int code, DeviceChangeVariant change);
    void OnEndpointPropertyChanged(int code, const DeviceChangeVariant& change);
    // The format-change countdown expired: marked endpoints take their endpoint's format; when the
    // current device is one of the listed cards, it is given rate 0 and asked to restart.
    void OnDeviceListTimer();

    // The remote-session state (WasapiRemoteSession numbering) and the monitor, for tests.
    std::uint32_t GetRemoteSessionState() const { return mRemoteSession.GetState(); }
    const RemoteSessionTracker& GetRemoteSession() const { return mRemoteSession; }
    const DeviceChangeMonitor& GetDeviceChangeMonitor() const { return mDeviceChangeMonitor; }

    WasapiAudioDeviceClassPrefs& GetWasapiPrefs() { return mPrefs; }
    bool IsDeviceListDirty() const { return mDeviceListDirty.load(std::memory_order_acquire); }
    void SetDeviceListDirty() { mDeviceListDirty.store(true, std::memory_order_release); }
    // A copy of the cards, in key order.
    WasapiCardMap GetCards() const;
    // Changes the cards in place under their lock (an endpoint's new name or format mark); edit
    // must not call back into the class.
    void EditCards(const boost::function<void(WasapiCardMap& cards)>& edit);
    // The first card's UID (upper case) and interface name: where a remote session's output goes.
    bool GetFirstCard(zuncore::UTF16String& uid, zuncore::UTF16String& name) const;

private:
    // On the main thread, when the list is stale: rebuilds it; whether it did.
    bool RebuildIfDirty();
    bool FindCard(const zuncore::UTF16String& uid, WasapiDeviceRecord& out) const;
    zuncore::UTF16String DefaultFor(bool isInput, bool isUID);
    // The device-change monitoring of the class: set up last in the constructor, ended first in the
    // destructor; the remote-session step of HandleDeviceListChange.
    void StartDeviceChangeMonitoring();
    void StopDeviceChangeMonitoring() noexcept;
    bool HandleRemoteSession();
    // The list is stale and the manager hears of a list change.
    void MarkListChanged();

    // RemoteSessionClass
    bool IsRemoteSession() override;
    bool GetRemoteSessionTarget(zuncore::UTF16String& uid, zuncore::UTF16String& name) override;
    AudioDeviceClassPrefs& GetSessionPrefs() override { return mPrefs; }
    double GetSessionPrefsLatency() override { return mPrefs.latency; }
    void SetSessionPrefsLatency(double latency) override { mPrefs.latency = latency; }

    // What the devices' device-change callbacks reach: this class until its destructor runs.
    struct DeviceChangeTarget {
        std::mutex mutex;
        WasapiAudioDeviceClass* owner = nullptr;
    };

    std::shared_ptr<DeviceChangeTarget> mDeviceChangeTarget = std::make_shared<DeviceChangeTarget>();
    std::atomic<bool> mDeviceListDirty{true};
    mutable std::mutex mCardsMutex; // guards mCards
    WasapiCardMap mCards;
    WasapiAudioDeviceClassPrefs mPrefs;
    RemoteSessionTracker mRemoteSession{kWasapiRemoteSessionStyle, *this};
    DeviceChangeMonitor mDeviceChangeMonitor;
};

} // namespace zunaudiodevice
