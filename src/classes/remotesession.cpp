// The remote desktop's device paths, the interface rule and the remote-session state machine.
#include "classes/remotesession.h"

#include "classes/endpointchanges.h"
#include "classes/multiaudiodevice.h"
#include "library/tracing.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <string>

namespace zunaudiodevice {

// Handles remote desktop sessions by redirecting the output member of the current stacked device
// and undoing that later. A device arrival or removal sets the phase and marks members dead;
// HandleDeviceListChange then asks the owner whether a session is running and either switches or
// restores. The device choice, rates and latency are saved before the first switch overwrites
// them, and an empty saved UID means that nothing is saved yet. The style constants supply the
// numbering, latency and rate in which the two classes differ.
const zuncore::UTF16String kAudioDeviceInterfaceClassGuid = u"28D78FAD-5A12-11D1-AE5B-0000F803A8C2";

// The rate of 0 makes SwitchToSessionDevice skip both sample rate writes, so such a session
// changes the latency to 300 ms but leaves the rates alone.
const RemoteSessionStyle kWasapiRemoteSessionStyle = {"WasapiAudioDeviceClass", "kRemoteSessionState_None", false,
                                                      300.0, 0.0f};
const RemoteSessionStyle kMMERemoteSessionStyle = {"MMEAudioDeviceClass", "kRemoteSessionState_LoggedInStarted", true,
                                                   400.0, 22050.0f};

bool IsRemoteDesktopDevicePath(const zuncore::UTF16String& path)
{
    // The marker may stand anywhere in the path, not only at its start.
    return path.find(u"\\\\?\\Root#RDPDR#") != zuncore::UTF16String::npos;
}

bool DeviceInterfaceMatches(const zuncore::UTF16String& text, const zuncore::UTF16String& interfaceName)
{
    if (ExtractBracedGuid(text) == kAudioDeviceInterfaceClassGuid)
        return true;
    return zuncore::utility::UpperCase(text) == zuncore::utility::UpperCase(interfaceName);
}

RemoteSessionClass::~RemoteSessionClass() = default;

namespace {

// The raw pointer is borrowed from holder, so the caller must keep holder in scope while using it.
// The result is null both without a current device and when that device is not stacked.
MultiAudioDevice* CurrentStackedDevice(AudioDeviceAccessorPtr& holder)
{
    holder = zunaudiodevice::GetCurrentDevice();
    return dynamic_cast<MultiAudioDevice*>(holder.get());
}

} // namespace

// Both arguments are kept as references and must outlive the tracker.
RemoteSessionTracker::RemoteSessionTracker(const RemoteSessionStyle& style, RemoteSessionClass& owner)
    : mStyle(style), mOwner(owner)
{
}

// Maps the shared phase to the class's own numbers: kLoggedOut gives 3 with LoggedInStarted in the
// numbering, and 3 - 1 = 2 without it.
std::uint32_t RemoteSessionTracker::GetState() const
{
    // Without LoggedInStarted the later states move down by one.
    const std::uint32_t shift = mStyle.hasLoggedInStarted ? 0u : 1u;
    switch (mPhase) {
    case Phase::kNone: return 0;
    case Phase::kLoggedInStarted: return 1;
    case Phase::kLoggedInCompleted: return 2 - shift;
    case Phase::kLoggedOut: return 3 - shift;
    }
    return 0;
}

void RemoteSessionTracker::Trace(const char* what) const
{
    if (LibraryTrace().Enabled())
        LibraryTrace().Write(std::string(mStyle.className) + "::HandleDeviceListChange: " + what);
}

void RemoteSessionTracker::OnRemoteDesktopDevice(bool arrived)
{
    AudioDeviceAccessorPtr holder;
    MultiAudioDevice* stacked = CurrentStackedDevice(holder);
    if (!stacked)
        return;
    // The phase follows the output member alone; a stacked device with only an input leaves it
    // unchanged.
    if (const AudioDevicePtr output = stacked->GetOutputMember()) {
        mPhase = arrived ? Phase::kLoggedInCompleted : Phase::kLoggedOut;
        output->MarkDead();
    }
    if (const AudioDevicePtr input = stacked->GetInputMember())
        input->MarkDead();
}

bool RemoteSessionTracker::HandleDeviceListChange()
{
    // Once the session is over, only a phase that had entered it becomes kLoggedOut. Logout resets
    // the phase to kNone, so later calls return false here.
    if (!mOwner.IsRemoteSession()) {
        if (mPhase == Phase::kLoggedInStarted || mPhase == Phase::kLoggedInCompleted)
            mPhase = Phase::kLoggedOut;
        return mPhase == Phase::kLoggedOut ? Logout() : false;
    }
    // This must run before the switch below, which overwrites these same values. Without a current
    // device the UID stays empty, and the next call in the session looks again.
    if (mSavedOutputDeviceUID.empty()) {
        Trace(mStyle.firstLookStateName);
        if (const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice()) {
            mSavedOutputDeviceUID = current->GetDeviceUID(false);
            mSavedOutputDeviceName = current->GetDeviceName(false);
            mSavedSampleRate = current->GetSampleRate();
        }
        AudioDeviceClassPrefs& prefs = mOwner.GetSessionPrefs();
        mSavedPrefsSampleRate = prefs.sampleRate;
        mSavedPrefsLatency = mOwner.GetSessionPrefsLatency();
        mPhase = Phase::kLoggedInCompleted;
    }
    if (mPhase == Phase::kLoggedInCompleted)
        return SwitchToSessionDevice();
    if (mPhase == Phase::kLoggedOut)
        return Logout();
    return false;
}

bool RemoteSessionTracker::SwitchToSessionDevice()
{
    Trace("kRemoteSessionState_LoggedInCompleted");
    AudioDeviceAccessorPtr holder;
    MultiAudioDevice* stacked = CurrentStackedDevice(holder);
    const AudioDevicePtr output = stacked ? stacked->GetOutputMember() : AudioDevicePtr();
    zuncore::UTF16String uid;
    zuncore::UTF16String name;
    // A missing stacked device also leaves output null, so stacked is valid past this check.
    if (!output || !mOwner.GetRemoteSessionTarget(uid, name))
        return false;
    uid = zuncore::utility::UpperCase(uid);
    output->SetDeviceUID(uid);
    output->SetDeviceName(name);
    stacked->SetDeviceUID(uid, false);
    stacked->SetDeviceName(name, false);
    if (mStyle.sessionSampleRate > 0.0f)
        stacked->SetSampleRate(mStyle.sessionSampleRate);
    // The prefs get the same UID and name as the devices, so both name the session device.
    AudioDeviceClassPrefs& prefs = mOwner.GetSessionPrefs();
    prefs.outputDeviceUID = uid;
    prefs.outputDeviceName = name;
    mOwner.SetSessionPrefsLatency(mStyle.sessionLatency);
    if (mStyle.sessionSampleRate > 0.0f)
        prefs.sampleRate = mStyle.sessionSampleRate;
    return true;
}

bool RemoteSessionTracker::Logout()
{
    Trace("mRemoteSessionState == kRemoteSessionState_LoggedOut");
    mPhase = Phase::kNone;
    // A session seen only through its device's arrival saved nothing: there is nothing to restore.
    if (mSavedOutputDeviceUID.empty())
        return false;
    AudioDeviceAccessorPtr holder;
    MultiAudioDevice* stacked = CurrentStackedDevice(holder);
    if (!stacked)
        return false;
    if (LibraryTrace().Enabled())
        LibraryTrace().Write("HandleDeviceListChange: has multi audio device");
    const AudioDevicePtr output = stacked->GetOutputMember();
    if (!output)
        return false;
    if (LibraryTrace().Enabled())
        LibraryTrace().Write("HandleDeviceListChange: has output device");
    output->SetDeviceUID(mSavedOutputDeviceUID);
    output->SetDeviceName(mSavedOutputDeviceName);
    stacked->SetDeviceUID(mSavedOutputDeviceUID, false);
    stacked->SetDeviceName(mSavedOutputDeviceName, false);
    stacked->SetSampleRate(mSavedSampleRate);
    AudioDeviceClassPrefs& prefs = mOwner.GetSessionPrefs();
    prefs.outputDeviceUID = mSavedOutputDeviceUID;
    prefs.outputDeviceName = mSavedOutputDeviceName;
    prefs.sampleRate = mSavedPrefsSampleRate;
    mOwner.SetSessionPrefsLatency(mSavedPrefsLatency);
    // Clearing the UID lets the next session save a fresh device choice.
    mSavedOutputDeviceUID.clear();
    mSavedOutputDeviceName.clear();
    return true;
}

} // namespace zunaudiodevice
