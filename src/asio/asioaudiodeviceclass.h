#pragma once
// The ASIO device class 'asio': the registered drivers as devices (UID: the driver's class
// identifier as upper-case text without braces, or its upper-cased name when it has none), one
// record per driver that the devices keep up to date, the devices made, opened and started with
// retries, the driver's control panel, the property answers and the preferences under
// "qob.io.audio.asio.". Never the default class.
//
// The list is built at the first use and built again only while it is empty: placeholders (2 in,
// 2 out, 44100 Hz) until a device of the driver opens. A query off the main thread never builds
// it. The records are guarded by a mutex: a device reports its changes from a driver thread, and a
// running stacked device reads the rates.
// First: on Windows it brings <windows.h> and drops the macro that renames GetClassName.
#include <zunaudiodevice/audiodeviceclass.h>

#include <zunaudiodevice/export.h>

#include "asio/asioaudiodevice.h"
#include "asiohost/asiohost.h"

#include <zuncore/serialization/json.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zunaudiodevice {

// Makes the driver list a new class lists and loads from (Windows: the machine's, installed by the
// library; elsewhere none unless a test installs one). Without a factory the class has no list
// and lists nothing.
using AsioDriverListFactory = boost::function<boost::shared_ptr<asio::AsioDrivers>()>;
ZUNAUDIODEVICE_API void SetAsioDriverListFactory(const AsioDriverListFactory& factory);
ZUNAUDIODEVICE_API AsioDriverListFactory GetAsioDriverListFactory();

// The stored choice of the ASIO class and its three defaults: the block size and its limits, and
// the rates.
class ZUNAUDIODEVICE_API AsioAudioDeviceClassPrefs : public AudioDeviceClassPrefs {
public:
    AsioAudioDeviceClassPrefs();
    std::uint32_t GetDefaultIOBlockSize() const override;
    void GetIOBlockSizeLimits(std::uint32_t* minimal, std::uint32_t* maximal) const override;
    std::vector<float> GetSampleRateList() const override;

    std::uint32_t defaultIOBlockSize = 512;
    std::uint32_t minimalIOBlockSize;
    std::uint32_t maximalIOBlockSize;
    std::vector<float> sampleRateList;
};

class ZUNAUDIODEVICE_API AsioAudioDeviceClass : public AudioDeviceClass {
public:
    AsioAudioDeviceClass();
    ~AsioAudioDeviceClass() override;

    // AudioDeviceClassAccessor
    std::uint32_t GetClassID() const override;
    zuncore::UTF16String GetClassName() const override;
    void GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter) override;
    bool IsDefault() const override;
    zuncore::UTF16String GetDefaultDeviceName(bool isInput) override;
    zuncore::UTF16String GetDefaultDeviceUID(bool isInput) override;
    zuncore::UTF16String GetPreferredDeviceName(bool isInput) override;
    zuncore::UTF16String GetPreferredDeviceUID(bool isInput) override;
    bool GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out) override;
    ErrorCode GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out) override;
    bool HasControlPanel() const override;
    // The current driver's settings window; a structured exception raised in it is handled.
    void OpenControlPanel() override;
    ErrorCode GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info) override;

    // AudioDeviceClass
    AudioDeviceClassPrefs& GetPrefs() override;
    // Opens and starts with retries ("zunaudiodevice.ASIORetryStartCount" more, 1 by default, when
    // the driver asks for a reset while it starts); throws AudioDeviceError.
    void CreateDevice(AudioDevicePtr& out, const CreateDeviceData& data) override;
    std::vector<float> GetAvailableSampleRates(const zuncore::UTF16String& uid) override;
    bool ReadPrefsFromString(const zuncore::UTF16String& text) override;
    zuncore::serialization::Variant WritePrefs() override;
    bool ReadPrefs(const zuncore::serialization::Variant& object) override;
    bool HandleDeviceListChange() override;
    void RebuildDeviceList() override;
    void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data) override;

    // A device's new record (any thread): replaces the first record of its UID.
    void UpdateDeviceInfo(const AsioAudioDeviceInfo& info);
    // The first record of uid (any case) gets the rate and the block size as its only choices.
    void SetDeviceDefaults(const zuncore::UTF16String& uid, float rate, std::uint32_t ioBlockSize);
    // A reset asked for while a device starts (any thread): the start is tried again.
    void RequestRetryStart();

    // Copies of the records, by driver index.
    std::map<int, AsioAudioDeviceInfo> GetDeviceInfos() const;
    boost::shared_ptr<asio::AsioDrivers> GetDrivers() const { return mDrivers; }

private:
    // Builds the list when it is empty and this is the main thread.
    void RebuildIfDirty();
    // The record whose UID equals uid; the first or the last of several.
    const AsioAudioDeviceInfo* FindLocked(const zuncore::UTF16String& uid, bool last) const;
    AsioAudioDeviceInfo* FindLocked(const zuncore::UTF16String& uid);

    std::atomic<bool> mDeviceListDirty{true};
    std::atomic<bool> mRetryStartRequested{false};
    std::unique_ptr<AsioAudioDeviceClassPrefs> mPrefs;
    std::map<int, AsioAudioDeviceInfo> mDeviceInfos;
    boost::shared_ptr<asio::AsioDrivers> mDrivers;
    mutable std::mutex mDeviceInfoMutex;
};

} // namespace zunaudiodevice
