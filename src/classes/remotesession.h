#pragma once
// What the Windows classes do when the machine's sound devices change under a remote desktop
// session, in portable form: the remote desktop's device paths, the interface rule of the member
// checks, and the session's state machine, which moves the output member of the current stacked
// device to a device of the session and back when the session ends. The class it works for answers
// through the small RemoteSessionClass interface; each class numbers the states its own way.
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <cstdint>

namespace zunaudiodevice {

// The remote desktop's redirected audio: path holds "\\?\Root#RDPDR#" (exact, case-sensitive).
ZUNAUDIODEVICE_API bool IsRemoteDesktopDevicePath(const zuncore::UTF16String& path);

// The interface class {28D78FAD-5A12-11D1-AE5B-0000F803A8C2}, as Guid::AsString writes it.
ZUNAUDIODEVICE_API extern const zuncore::UTF16String kAudioDeviceInterfaceClassGuid;

// The member checks' rule: the braced GUID in text is the interface class above, or text equals
// interfaceName in any case (an empty interfaceName matches only an empty text).
ZUNAUDIODEVICE_API bool DeviceInterfaceMatches(const zuncore::UTF16String& text,
                                               const zuncore::UTF16String& interfaceName);

// The two numberings of the session states.
struct WasapiRemoteSession {
    enum State : std::uint32_t {
        kRemoteSessionState_None = 0,
        kRemoteSessionState_LoggedInCompleted = 1,
        kRemoteSessionState_LoggedOut = 2,
    };
};
struct MMERemoteSession {
    enum State : std::uint32_t {
        kRemoteSessionState_None = 0,
        kRemoteSessionState_LoggedInStarted = 1,
        kRemoteSessionState_LoggedInCompleted = 2,
        kRemoteSessionState_LoggedOut = 3,
    };
};

// What the state machine asks of its class.
class ZUNAUDIODEVICE_API RemoteSessionClass {
public:
    virtual ~RemoteSessionClass();
    // The process runs in a remote desktop session.
    virtual bool IsRemoteSession() = 0;
    // The device the output member moves to during a session (uid as the class lists it); false
    // when the class has none.
    virtual bool GetRemoteSessionTarget(zuncore::UTF16String& uid, zuncore::UTF16String& name) = 0;
    // The class's prefs and their latency in milliseconds.
    virtual AudioDeviceClassPrefs& GetSessionPrefs() = 0;
    virtual double GetSessionPrefsLatency() = 0;
    virtual void SetSessionPrefsLatency(double latency) = 0;
};

// How a class names and numbers the session and what a session device runs at.
struct RemoteSessionStyle {
    const char* className;          // the traces' prefix, "MMEAudioDeviceClass"
    const char* firstLookStateName; // traced when a session is first seen
    bool hasLoggedInStarted;        // the numbering has kRemoteSessionState_LoggedInStarted
    double sessionLatency;          // the prefs' latency during a session
    float sessionSampleRate;        // the stacked device's and the prefs' rate; 0: left as it is
};

ZUNAUDIODEVICE_API extern const RemoteSessionStyle kWasapiRemoteSessionStyle;
ZUNAUDIODEVICE_API extern const RemoteSessionStyle kMMERemoteSessionStyle;

// The remote-session state and the device choice saved before the session. Main thread.
class ZUNAUDIODEVICE_API RemoteSessionTracker {
public:
    enum class Phase { kNone, kLoggedInStarted, kLoggedInCompleted, kLoggedOut };

    RemoteSessionTracker(const RemoteSessionStyle& style, RemoteSessionClass& owner);

    // The state in the class's numbering.
    std::uint32_t GetState() const;
    Phase GetPhase() const { return mPhase; }
    void SetPhase(Phase phase) { mPhase = phase; }

    // A remote desktop device arrived (arrived) or went: when the current device is stacked, the
    // state becomes LoggedInCompleted (or LoggedOut) if it has an output member, and each member
    // it has is marked dead.
    void OnRemoteDesktopDevice(bool arrived);

    // The session part of the class's HandleDeviceListChange, after the class's own rebuild: saves
    // the device choice at the first look at a session and moves the output member to the class's
    // session device at every call while the session lasts; after it, restores what was saved.
    // True when it moved or restored the output member.
    bool HandleDeviceListChange();

    const zuncore::UTF16String& SavedOutputDeviceUID() const { return mSavedOutputDeviceUID; }
    const zuncore::UTF16String& SavedOutputDeviceName() const { return mSavedOutputDeviceName; }
    float SavedSampleRate() const { return mSavedSampleRate; }
    float SavedPrefsSampleRate() const { return mSavedPrefsSampleRate; }
    double SavedPrefsLatency() const { return mSavedPrefsLatency; }

private:
    void Trace(const char* what) const;
    bool SwitchToSessionDevice();
    bool Logout();

    const RemoteSessionStyle& mStyle;
    RemoteSessionClass& mOwner;
    Phase mPhase = Phase::kNone;
    zuncore::UTF16String mSavedOutputDeviceUID;
    zuncore::UTF16String mSavedOutputDeviceName;
    float mSavedSampleRate = 0.0f;
    float mSavedPrefsSampleRate = 0.0f;
    double mSavedPrefsLatency = 0.0;
};

} // namespace zunaudiodevice
