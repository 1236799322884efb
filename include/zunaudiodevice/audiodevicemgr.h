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
    // (first). On Windows, Terminate gives back what the process-wide helpers hold (DirectSound,
    // the endpoint notification client); elsewhere both do nothing. Both return true.
    static bool Initialize();
    static bool Terminate();

    static bool AudioDeviceMatchesUID(AudioDeviceAccessorPtr const& device, zuncore::UTF16String const& uid);
    static bool FindDeviceByName(unsigned const& classId, zuncore::UTF16String const& name, DeviceInfo& out, bool input);
    static float FindSampleRateBestMatch(float rate);
    static float GetMicGain(AudioDeviceAccessorPtr const& device, bool& ok);
    static bool SetMicGain(AudioDeviceAccessorPtr const& device, float const& gain);
};

} // namespace zunaudiodevice
