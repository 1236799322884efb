#pragma once
// The library's exported functions: lifetime, selection, settings, state, classes and device lists,
// ports and channel maps. Call Initialize on the host's main thread, which must pump its event loop;
// selection and settings functions belong on that thread too.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/deviceport.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>
#include <zunaudiodevice/limits.h>

#include <zuncore/utility/strings.h>
#include <zunmediatypes/channelmap.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace zuncore::proplist {
class PropList;
}

namespace zunaudiodevice {

ZUNAUDIODEVICE_API extern const std::uint32_t kNullDeviceClassIdentifier;  // 'null'
ZUNAUDIODEVICE_API extern const std::uint32_t kMultiDeviceClassIdentifier; // 'mult'
ZUNAUDIODEVICE_API extern const char* const kUserData_DefaultDeviceClassID;   // "qob.io.audio.DefaultDeviceClassID"
ZUNAUDIODEVICE_API extern const char* const kUserData_UseDocumentSamplerate;  // "qob.io.audio.UseDocumentSamplerate"

// Lifetime.
ZUNAUDIODEVICE_API void Initialize(int minIOBlockSize, int maxIOBlockSize);
ZUNAUDIODEVICE_API void Shutdown();
ZUNAUDIODEVICE_API bool IsInitialized();

// Selection.
ZUNAUDIODEVICE_API ErrorCode LoadDefaultDevice();
ZUNAUDIODEVICE_API ErrorCode SelectDevice(unsigned const& classId, zuncore::UTF16String const& deviceUID);
ZUNAUDIODEVICE_API ErrorCode SelectMultiDevice(unsigned const& classId, zuncore::UTF16String const& inputUID,
                                               zuncore::UTF16String const& outputUID, bool inputIsMaster,
                                               zuncore::UTF16String const& inputName,
                                               zuncore::UTF16String const& outputName);
ZUNAUDIODEVICE_API ErrorCode SelectMultiDevice(unsigned const& classId, zuncore::UTF16String const& inputUID,
                                               zuncore::UTF16String const& outputUID, bool inputIsMaster,
                                               zuncore::UTF16String const& inputName,
                                               zuncore::UTF16String const& outputName, int ioBlockSize,
                                               float sampleRate);
ZUNAUDIODEVICE_API ErrorCode ReloadCurrentDevice();
ZUNAUDIODEVICE_API void ReleaseCurrentDevice();
ZUNAUDIODEVICE_API ErrorCode GetErrorOccuredDuringLastGroupChange();

// Settings.
ZUNAUDIODEVICE_API ErrorCode SetSampleRate(float rate);
ZUNAUDIODEVICE_API ErrorCode SetIOBlockSize(int frames);
ZUNAUDIODEVICE_API ErrorCode SetIOSettings(unsigned const& classId, zuncore::UTF16String const& settings);
ZUNAUDIODEVICE_API zuncore::UTF16String GetIOSettings();
ZUNAUDIODEVICE_API boost::shared_ptr<zuncore::proplist::PropList> GetUserData();
ZUNAUDIODEVICE_API std::vector<float> GetAvailableSampleRates();
ZUNAUDIODEVICE_API void SetOutputOnlyMode(bool outputOnly);
ZUNAUDIODEVICE_API bool GetOutputOnlyMode();

// State.
ZUNAUDIODEVICE_API AudioDeviceAccessorPtr GetCurrentDevice();
ZUNAUDIODEVICE_API bool IsAudioDeviceWorking(bool input);
ZUNAUDIODEVICE_API bool IsNullAudioDevice(bool input);
ZUNAUDIODEVICE_API int GetDropoutCount();
ZUNAUDIODEVICE_API void SetSimulateProcessingOnNonFunctionalDevice(bool simulate);

// Classes and device lists.
ZUNAUDIODEVICE_API int GetDeviceClassList(std::vector<unsigned>& classIds);
ZUNAUDIODEVICE_API AudioDeviceClassAccessorPtr GetDeviceClass(unsigned const& classId);
ZUNAUDIODEVICE_API zuncore::UTF16String GetDeviceClassName(unsigned const& classId);
ZUNAUDIODEVICE_API unsigned GetDeviceClassIdentifierByName(zuncore::UTF16String const& name);
ZUNAUDIODEVICE_API int GetDeviceInfoMap(unsigned const& classId, DeviceInfoMap& out, InputOutputType filter);

// Ports and channel maps.
ZUNAUDIODEVICE_API DevicePortPtr GetPort(int portID, bool input);
ZUNAUDIODEVICE_API DevicePortSet GetPortList(bool input, bool includeFirstOutputPort);
ZUNAUDIODEVICE_API int GetDefaultStereoOutputPortID();
ZUNAUDIODEVICE_API int GetDefault51OutputPortID();
ZUNAUDIODEVICE_API int GetDefaultStereoInputPortID();
ZUNAUDIODEVICE_API zunmediatypes::ChannelMap GetDeviceChannelMap(bool input);
ZUNAUDIODEVICE_API void SetDeviceChannelMaps(zunmediatypes::ChannelMap const& input,
                                             zunmediatypes::ChannelMap const& output);

// Device helpers.
class ZUNAUDIODEVICE_API AudioDeviceUtils {
public:
    // Run by the first working Initialize (after the classes are made) and the last Shutdown
    // (first). On Windows, Terminate stops and closes the beeps still playing and gives back what
    // the process-wide helpers hold (DirectSound, the endpoint notification client); elsewhere
    // both do nothing. Both return true.
    static bool Initialize();
    static bool Terminate();

    // Plays the WAV file wavFile (RIFF, a fmt chunk, then directly the data chunk) on wave output
    // devices without waiting for its end, each device on its own handle with its own copy, in
    // list order. devices: wave device numbers separated by blanks; empty is the system's choice
    // (WAVE_MAPPER), a text that is not a decimal number fitting 32 bits is device 0. True when the
    // last device of the list started; false for a file that cannot be read or played. Any thread
    // may call it; each beep is closed by a task on the main thread's event loop when it is done
    // (the host pumps it), or by the last Shutdown. Windows only: elsewhere it answers false and
    // opens nothing.
    static bool PlayBeepSoundFileAsync(zuncore::UTF16String const& wavFile, zuncore::UTF16String const& devices);

    static bool AudioDeviceMatchesUID(AudioDeviceAccessorPtr const& device, zuncore::UTF16String const& uid);
    static bool FindDeviceByName(unsigned const& classId, zuncore::UTF16String const& name, DeviceInfo& out, bool input);
    static float FindSampleRateBestMatch(float rate);
    static float GetMicGain(AudioDeviceAccessorPtr const& device, bool& ok);
    static bool SetMicGain(AudioDeviceAccessorPtr const& device, float const& gain);
};

} // namespace zunaudiodevice
