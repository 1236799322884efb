#pragma once
// Script class "AudioDevice": the current audio device shown to the host's scripting engine. Scripts
// reach it through the static member "currentAudioDevice" (one object per manager, made again at
// the first read after a new Initialize) and read from it the device's identity, channels, rates,
// block size, latencies, state and load statistics; they set its sample rate (on the UI thread),
// select a device pair ("setCurrentAudioDevice", run on the UI thread by the engine) and read
// per-channel peak levels ("meterInfoInput", "meterInfoOutput").
//
// The meters come from two metering-only streams (AudioDeviceChannelMapStream::IsMeteringOnly)
// that the object opens on the current device at its rate at the first read of each direction;
// they leave the host's audio as it is. The object is a message receiver: at the end of an
// outermost bracket that changed the device, its rate, block size, channels or the stream's
// channel map it releases its streams on the current device, and the next read opens new ones. A
// released or never opened stream is never left in a device's stream set by this object.
//
// Threads: members run on the engine's calling thread; the metering streams, the mapping flag and
// the cached objects are guarded by the object's mutex, which is never held while the object calls
// into a device or the manager.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/export.h>

#include <zunscripting/scriptobject.h>
#include <zunscripting/scriptvalue.h>

#include <zuncore/threads/mutex.h>
#include <zuncore/utility/strings.h>
#include <zunmediatypes/channelmap.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <vector>

namespace zuncore::proplist {
class PropList;
}

namespace zunaudiodevice {
class AudioDeviceMgrImpl;
}

namespace zunaudiodevice::scripting {

class ZUNAUDIODEVICE_API AudioDeviceObject : public zunscripting::ScriptObject, public AudioDeviceMessageReceiver {
public:
    AudioDeviceObject();
    ~AudioDeviceObject() override;

    static const char* GetClassname();
    static const char* GetDescription();
    static void DefineObject();

    // Another AudioDeviceObject whose cached info objects ("inputDeviceInfo", "outputDeviceInfo")
    // are, side by side, both unset or of equal class ID and UID; passes on "Audio Device is not
    // valid." from a cached info whose device is no longer listed.
    bool IsEqual(const zunscripting::ScriptObjectPtr& other) const override;
    // True while the manager it was made under is the library's manager.
    bool IsCurrentObjectValid() const override;

    // Script members: "Audio Device not initialized." while the layer is not initialized (or the
    // current device is gone in a Shutdown meanwhile).
    std::uint32_t GetInputDeviceClassID() const;
    std::uint32_t GetOutputDeviceClassID() const;
    zuncore::UTF16String GetInputDeviceClassName() const;
    zuncore::UTF16String GetOutputDeviceClassName() const;
    zuncore::UTF16String GetInputDeviceName() const;
    zuncore::UTF16String GetOutputDeviceName() const;
    // A new "AudioDeviceInfo" object each read; the newest serves IsEqual.
    zunscripting::ScriptObjectPtr GetInputDeviceInfo();
    zunscripting::ScriptObjectPtr GetOutputDeviceInfo();
    int GetNumberOfInputChannels() const;
    int GetNumberOfOutputChannels() const;
    std::vector<zuncore::UTF16String> GetInputChannelNames() const;
    std::vector<zuncore::UTF16String> GetOutputChannelNames() const;
    float GetSampleRate() const;
    // Runs zunaudiodevice::SetSampleRate on the UI thread and waits at most 10000 ms: true when it
    // answered no error; a ScriptException of type 18 when it did not run in time (it never runs
    // later).
    bool SetSampleRate(float rate);
    bool SampleRatesMatch() const;
    // The same "PropertyListObject" each call, refilled with "avg", "min", "max" and "stdDev".
    zunscripting::ScriptObjectPtr GetDeviceLoadStatistics();
    bool IsAlive() const;
    bool IsDeviceRunning() const;
    bool IsResampling() const;
    int GetInputLatency() const;
    int GetOutputLatency() const;
    int GetIOBlockSize() const;
    std::vector<int> GetAvailableIOBlockSizes() const;
    std::vector<float> GetAvailableSampleRates() const;
    // A new "AudioDevicePropertyInfo" object for the output device's class.
    zunscripting::ScriptObjectPtr GetPropertyInfo(int property) const;
    bool IsMeteringChannelMappingEnabled() const;
    // Releases both metering streams when the value changes; always true.
    bool SetMeteringChannelMapping(bool enabled);
    // The peaks per channel since the previous read (5.0 for a clipped period); empty while not
    // initialized, without a stream, or when no meter period completed since the previous read.
    std::vector<float> GetMeterInfoOutput();
    std::vector<float> GetMeterInfoInput();
    // Static: a "PropertyListObject" over the manager's user data (bound again to the manager's
    // list whenever that is another one); null when the layer was never initialized meanwhile.
    zunscripting::ScriptObjectPtr GetAudioDeviceSettings();
    // Static: selects the pair of one class (zunaudiodevice::SelectMultiDevice); true on success,
    // false when not initialized, for objects that are no valid "AudioDeviceInfo" objects or of
    // two classes, or when the selection failed.
    bool SetCurrentAudioDevice(zunscripting::ScriptObjectPtr inputDevice, zunscripting::ScriptObjectPtr outputDevice,
                               bool inputIsMaster);

protected:
    void OnAudioIOEndMessage(bool outermost, MessageType type, int value, const zuncore::UTF16String& text,
                             const zuncore::UTF16String& name) override;

private:
    static void ThrowIfNotInitialized();
    // The current device after the initialization check.
    static AudioDeviceAccessorPtr CurrentDevice();
    bool SetSampleRateOnUIThread(float rate);
    std::vector<float> GetMetering(bool isInput);
    zunscripting::ScriptObjectPtr MakeDeviceInfo(bool isInput);
    // The map a new metering stream of that direction gets now.
    zunmediatypes::ChannelMap MeteringMap(bool isInput, bool mapping, const AudioDeviceAccessorPtr& device) const;
    // Takes both metering streams out (under the mutex) for ReleaseMeteringStreams.
    std::vector<AudioDeviceStreamPtr> TakeMeteringStreams();
    // On the current device; a stream it does not hold is ignored.
    static void ReleaseMeteringStreams(const std::vector<AudioDeviceStreamPtr>& streams);

    mutable zuncore::threads::RecursiveMutex mMutex;
    zunscripting::ScriptObjectPtr mInputDeviceInfo;
    zunscripting::ScriptObjectPtr mOutputDeviceInfo;
    boost::shared_ptr<zuncore::proplist::PropList> mLoadStatistics;
    zunscripting::ScriptObjectPtr mLoadStatisticsObject;
    zunscripting::ScriptObjectPtr mSettingsObject;
    bool mMeteringChannelMapping = true;
    AudioDeviceStreamPtr mOutputMeteringStream;
    AudioDeviceStreamPtr mInputMeteringStream;
    // The maps the two streams were opened with.
    zunmediatypes::ChannelMap mOutputMeteringMap;
    zunmediatypes::ChannelMap mInputMeteringMap;
    // Moves at every release: a stream opened across one is not kept.
    std::uint64_t mMeteringGeneration = 0;
    boost::weak_ptr<AudioDeviceMgrImpl> mManager;
};

} // namespace zunaudiodevice::scripting
