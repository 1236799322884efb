#pragma once
// The MME class 'mme ' ("MME"), the default class: every waveOut and every waveIn device as one
// record, with the device's DirectSound GUID as its UID where DirectSound knows the device (else
// its caps name with "-out" or "-in"), the "No Input" device for setups without recording, the
// MME devices made with the class's latency, and the class's preferences ("qob.io.audio.mme.*").
//
// The list is built on the main thread at its first use and whenever it is marked stale; a query
// on another thread answers from the last list (the records are read under a small lock) and
// never rebuilds.
//
// Device changes reach the class on the main thread: WM_DEVICECHANGE through its message-only
// window ("SorvelMMEMessageWindow"), endpoint changes through the endpoint-change signal, format
// changes 500 ms after the last of a burst. Each marks the list stale and reports a list change,
// which the manager turns into one bracket; the stacked device then calls HandleDeviceListChange.
#include "win/common/winsdk.h"

#include "win/common/devicechangemonitor.h"
#include "win/common/directsoundhelper.h"
#include "win/mme/mmeaudiodevice.h"

#include "classes/endpointchanges.h"
#include "classes/mmeprefs.h"
#include "classes/remotesession.h"

#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zunaudiodevice {

class MMEAudioDeviceClass;

// The window procedure of the class's message-only window.
ZUNAUDIODEVICE_API LRESULT CALLBACK MMEMessageWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class ZUNAUDIODEVICE_API MMEAudioDeviceClass : public AudioDeviceClass, private RemoteSessionClass {
public:
    MMEAudioDeviceClass();
    ~MMEAudioDeviceClass() override;

    std::uint32_t GetClassID() const override;
    zuncore::UTF16String GetClassName() const override;
    void GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter) override;
    zuncore::UTF16String GetDefaultDeviceName(bool isInput) override;
    zuncore::UTF16String GetDefaultDeviceUID(bool isInput) override;
    zuncore::UTF16String GetPreferredDeviceName(bool isInput) override;
    zuncore::UTF16String GetPreferredDeviceUID(bool isInput) override;
    // The record whose UID equals uid in either case.
    bool GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out) override;
    ErrorCode GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out) override;
    ErrorCode GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info) override;
    // The latency in whole milliseconds; 21 (nothing written) for a latency that does not fit.
    ErrorCode GetLatency(std::uint32_t* ms) override;
    ErrorCode SetLatency(int ms) override;
    void GetPropertyDefaults(zuncore::proplist::PropList& out) override;

    AudioDeviceClassPrefs& GetPrefs() override;
    std::vector<float> GetAvailableSampleRates(const zuncore::UTF16String& uid) override;
    bool ReadPrefsFromString(const zuncore::UTF16String& text) override;
    zuncore::serialization::Variant WritePrefs() override;
    bool ReadPrefs(const zuncore::serialization::Variant& object) override;
    void RebuildDeviceList() override;
    void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data) override;
    // Rebuilds a stale list, then follows a remote desktop session (RemoteSessionTracker); true
    // when it moved or restored the output member of the current stacked device.
    bool HandleDeviceListChange() override;

    // One record of a wave device; false when the device is not to be listed.
    virtual bool InitDeviceInfo(std::uint32_t waveDeviceId, std::uint32_t channels, const zuncore::UTF16String& capsName,
                                MMEDeviceRecord& record, bool isInput);
    // A record's UID equals uid exactly.
    virtual bool IsListedDeviceUID(const zuncore::UTF16String& uid);
    // Marks each member of the current stacked device that is an alive MME device no longer listed
    // as dead; when it marked one, the list is stale again and the class reports a list change.
    virtual void MarkUnlistedMembersDead();

    // Device changes (main thread). Events: 1 an endpoint came, 2 or 4 one went (its ID in the
    // variant), 0x8000 and 0x8004 a device interface arrived or was removed (the broadcast header
    // in the variant). Always true.
    bool OnDeviceChangeMessage(std::uint32_t event, const DeviceChangeVariant& change);
    // The slot on the endpoint-change signal: device states (a default change only marks the list
    // stale), names and formats.
    void OnEndpointNotification(imm::ChangedWhat what, int code, DeviceChangeVariant change);
    void OnEndpointPropertyChanged(int code, const DeviceChangeVariant& change);
    // The format-change countdown expired: records marked by a format change take the endpoint's
    // format; when one of them is the current device's, that device is given rate 0 and asked to
    // restart.
    void OnDeviceListTimer();
    // The interface text names the device uid: the audio interface class's GUID in it, or the
    // interface name of uid's record in any case.
    bool DeviceMatchesInterface(const zuncore::UTF16String& uid, const zuncore::UTF16String& text);
    // Marks the current stacked device's input member dead when text matches it, else its output
    // member (MME members only; at most one).
    void MarkMemberDeadIfMatching(const zuncore::UTF16String& text);

    // The remote-session state (MMERemoteSession numbering) and the monitor, for tests.
    std::uint32_t GetRemoteSessionState() const { return mRemoteSession.GetState(); }
    const RemoteSessionTracker& GetRemoteSession() const { return mRemoteSession; }
    const DeviceChangeMonitor& GetDeviceChangeMonitor() const { return mDeviceChangeMonitor; }

    MMEAudioDeviceClassPrefs& GetMMEPrefs() { return mPrefs; }
    bool IsDeviceListDirty() const { return mDeviceListDirty.load(std::memory_order_acquire); }
    void SetDeviceListDirty() { mDeviceListDirty.store(true, std::memory_order_release); }
    // A copy of the records, in list order.
    std::vector<MMEDeviceRecord> GetDeviceRecords() const;

private:
    // The listed devices of one direction, appended to records with their traces.
    template <class Stream, class Caps>
    void AppendWaveDevices(bool isInput, std::vector<MMEDeviceRecord>& records);
    // On the main thread, when the list is stale: rebuilds it; whether it did.
    bool RebuildIfDirty();
    // The first record whose UID equals uid (ignoring case when anyCase).
    bool FindRecord(const zuncore::UTF16String& uid, bool anyCase, MMEDeviceRecord& out) const;
    zuncore::UTF16String DefaultFor(bool isInput, bool isUID);
    // The list is stale and the manager hears of a list change.
    void MarkListChanged();

    // RemoteSessionClass
    bool IsRemoteSession() override;
    bool GetRemoteSessionTarget(zuncore::UTF16String& uid, zuncore::UTF16String& name) override;
    AudioDeviceClassPrefs& GetSessionPrefs() override { return mPrefs; }
    double GetSessionPrefsLatency() override { return mPrefs.latency; }
    void SetSessionPrefsLatency(double latency) override { mPrefs.latency = latency; }

    std::atomic<bool> mDeviceListDirty{true};
    mutable std::mutex mRecordsMutex; // guards mDeviceRecords
    std::vector<MMEDeviceRecord> mDeviceRecords;
    MMEAudioDeviceClassPrefs mPrefs;
    std::vector<DirectSoundDeviceEntry> mDirectSoundCaptureDevices;
    std::vector<DirectSoundDeviceEntry> mDirectSoundRenderDevices;
    RemoteSessionTracker mRemoteSession{kMMERemoteSessionStyle, *this};
    DeviceChangeMonitor mDeviceChangeMonitor;
};

} // namespace zunaudiodevice
