#pragma once
// The MME class 'mme ' ("MME"), the default class: every waveOut and every waveIn device as one
// record, with the device's DirectSound GUID as its UID where DirectSound knows the device (else
// its caps name with "-out" or "-in"), the "No Input" device for setups without recording, the
// MME devices made with the class's latency, and the class's preferences ("qob.io.audio.mme.*").
//
// The list is built on the main thread at its first use and whenever it is marked stale; a query
// on another thread answers from the last list (the records are read under a small lock) and
// never rebuilds.
#include "win/common/winsdk.h"

#include "win/common/directsoundhelper.h"
#include "win/mme/mmeaudiodevice.h"

#include "classes/mmeprefs.h"

#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zunaudiodevice {

class ZUNAUDIODEVICE_API MMEAudioDeviceClass : public AudioDeviceClass {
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

    // One record of a wave device; false when the device is not to be listed.
    virtual bool InitDeviceInfo(std::uint32_t waveDeviceId, std::uint32_t channels, const zuncore::UTF16String& capsName,
                                MMEDeviceRecord& record, bool isInput);
    // A record's UID equals uid exactly.
    virtual bool IsListedDeviceUID(const zuncore::UTF16String& uid);
    // Marks each member of the current stacked device that is an alive MME device no longer listed
    // as dead; when it marked one, the list is stale again and the class reports a list change.
    virtual void MarkUnlistedMembersDead();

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

    std::atomic<bool> mDeviceListDirty{true};
    mutable std::mutex mRecordsMutex; // guards mDeviceRecords
    std::vector<MMEDeviceRecord> mDeviceRecords;
    MMEAudioDeviceClassPrefs mPrefs;
    std::vector<DirectSoundDeviceEntry> mDirectSoundCaptureDevices;
    std::vector<DirectSoundDeviceEntry> mDirectSoundRenderDevices;
    // The device-change monitoring goes here: the message window and its class atom, the two
    // device notifications, the 500 ms format-change timer and its connection, the endpoint
    // connection, the remote-session state and the saved device choice.
};

} // namespace zunaudiodevice
