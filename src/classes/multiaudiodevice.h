#pragma once
// The stacked device: one input and one output device of one class joined under one clock, and its
// class 'mult'. The host sees one AudioDevice; every host stream has a twin on the member of its
// direction, and the clock master's audio thread runs one I/O cycle per block: member input rings
// -> own input rings -> the host (ProcessIOBlock) -> own output rings -> member output rings.
//
// Lock rule: member threads (audio and driver threads) never block on the stacked device's mutex.
// The I/O cycle only tries it and tests the suspension again once it holds it. Structural changes
// (channel counts and ring vectors, twins, resamplers, the rate, the members themselves) happen on
// the main thread only, with processing suspended and the device mutex held; a member message that
// asks for such a change is handled on its own thread only as far as atomics go (suspending the
// cycle) and posts the rest to the main thread (PostToUIThread).
#include "classes/stackeddeviceaccess.h"

#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/audiodevicestream.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zunaudiodevice {

class MultiAudioDevice;
using MultiAudioDevicePtr = boost::intrusive_ptr<MultiAudioDevice>;

class ZUNAUDIODEVICE_API MultiAudioDevice : public AudioDevice, public StackedDeviceAccess {
public:
    // The stacked device's own UID (the host application's identifier).
    static const char* const kHostApplicationIdentifier;

    MultiAudioDevice(AudioDeviceClassPtr memberClass, zuncore::UTF16String inputUID, zuncore::UTF16String outputUID,
                     bool inputIsMaster, std::uint32_t ioBlockSize, float sampleRate,
                     const zuncore::UTF16String& inputName, const zuncore::UTF16String& outputName);
    ~MultiAudioDevice() override;

    // AudioDeviceAccessor
    std::uint32_t GetClassID() const override;
    std::uint32_t GetDeviceClassID(bool isInput) const override;
    zuncore::UTF16String GetDeviceName(bool isInput) const override;
    zuncore::UTF16String GetDeviceUID(bool isInput) const override;
    void GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names) override;
    bool SampleRatesMatch() const override;
    bool IsAlive() const override;
    bool IsRunning(bool isInput) const override;
    std::vector<float> GetAvailableSampleRates() override;
    zuncore::UTF16String GetMasterDeviceUID() const override;
    bool IsInputMaster() const override;
    std::uint32_t GetClockSource(bool isInput) const override;
    zuncore::UTF16String GetClockSourceName(std::uint32_t index, bool isInput) const override;
    bool HasControlPanel(bool isInput) const override;
    void OpenControlPanel(bool isInput) override;
    double GetIOBlockInterval(std::uint64_t& lastStamp) override;
    AudioDeviceStreamPtr CreateStream(bool isInput, const zunmediatypes::ChannelMap& map, float rate) override;
    void ReleaseStream(const AudioDeviceStreamPtr& stream) override;
    void ReleaseAllStreams() override;
    void ResetStream(const AudioDeviceStreamPtr& stream) override;
    void ResetOutputStreams() override;
    bool HasSettingsChanged() const override;
    ErrorCode StartInput() override;
    ErrorCode StartOutput() override;
    ErrorCode Start() override;
    ErrorCode Stop() override;
    bool IsSameDevice() const override;

    // AudioDevice
    ErrorCode Open() override;
    ErrorCode Close() override;
    using AudioDevice::SetDeviceName;
    using AudioDevice::SetDeviceUID;
    ErrorCode SetSampleRate(float rate) override;
    ErrorCode SetIOBlockSize(std::uint32_t frames) override;
    ErrorCode SetClockSource(std::uint32_t index, bool isInput) override;
    // Any thread, never waiting: off the main thread it only flags the cycle to skip; on the main
    // thread it also waits (device mutex) until a cycle in flight has finished.
    void SetProcessingSuspended(bool suspended) override;
    bool ReplaceDeadMembers() override;
    std::uint32_t GetBitsPerSample(bool isInput, std::uint32_t channel) const override;

    // Stacked operations.
    AudioDeviceClassPtr GetDeviceClass() const;
    AudioDevicePtr GetMasterDevice() const;
    // The members (new references; null when absent). Any thread.
    AudioDevicePtr GetInputMember() const;
    AudioDevicePtr GetOutputMember() const;
    // Stores the UID or name of that direction and hands it to that direction's member.
    void SetDeviceUID(const zuncore::UTF16String& uid, bool isInput);
    void SetDeviceName(const zuncore::UTF16String& name, bool isInput);
    void UpdateLatencies();
    void RequestRestartWhenMembersReturn();
    bool IsOutputSideRunning() const;
    // The member callbacks (bound by Start) and the cycle the clock master drives.
    void OnInputDeviceIO(std::uint64_t timeStamp, bool preload, bool produce);
    void OnOutputDeviceIO(std::uint64_t timeStamp, bool preload, bool produce);
    void ProcessIOCycle(std::uint64_t timeStamp, bool preload);
    // A member's device message, on the thread it was sent on.
    void OnMemberDeviceMessage(AudioDevicePtr member, MessageWhat what, MessageType type, int data);

    // The twin on the member of a host stream of this device (null when it has none).
    AudioDeviceStreamPtr GetTwinStream(const AudioDeviceStreamPtr& stream) const;
    std::size_t GetNumberOfTwinStreams() const;
    // The looped-back output channel and its ring (null while no loopback is set up).
    std::uint64_t GetLoopbackChannel();
    AudioDevicePhysicalStreamPtr GetLoopbackStream();

    // StackedDeviceAccess
    AudioDevicePtr GetMemberDevice(bool input) const override;
    std::uint32_t GetMemberClassID() const override;

protected:
    // Cuts the members' message binding before anything else (a message in flight then finds
    // nothing), then the deletion of every device (on the main thread).
    void OnLastRelease() const noexcept override;

private:
    struct MemberLink;
    class ScopedOwnSuspension;
    struct Twin {
        AudioDeviceChannelMapStreamPtr stream;
        bool isInput = false;
    };

    // Cuts the members' message binding; waits for a handler that is looking the device up.
    void CutMemberLink() const noexcept;
    AudioDevice::MessageCallback MakeMemberMessageCallback() const;
    // Runs task on the main thread while the device lives (inline when already there).
    void RunOnMainThread(const boost::function<void(MultiAudioDevice&)>& task);

    // The member that serves isInput streams (the output member for a same-device input).
    AudioDevice* StreamMemberRaw(bool isInput) const;
    AudioDevicePtr StreamMember(bool isInput) const;
    // Cycle helpers: called with the device mutex held on a member thread; read the member fields
    // directly (they change only while every member's device mutex is held, see SwapMember).
    bool IsInputMasterNow() const;
    bool IsOutputSideRunningNow() const;
    bool IsCycleSuspended() const;
    bool IsLoopbackActive() const;
    void CopyInput(AudioDevice& source, bool loopback);
    // The input copy's scratch: one ring's worth of frames per input channel, sized on the main
    // thread (with the device mutex held) whenever the rings change.
    void SizeInputScratch();
    float* InputScratch(std::size_t channel);
    void CopyOutput(AudioDevice& destination, bool loopback);
    static const PhysicalStreamVector& MemberRings(const AudioDevice& member, bool isInput);

    // Main-thread halves of member messages.
    void FinishMemberRateChange(const AudioDevicePtr& member);
    void FinishMemberChannelChange();
    void EndMemberChange();
    void ForwardMemberMessage(const AudioDevicePtr& member, MessageWhat what, MessageType type, int data) const;
    void UpdateChannelCountsLocked();

    void SetUpLoopback();
    // Replaces one member (main thread), with every member's device mutex held.
    void SwapMember(bool input, const AudioDevicePtr& replacement);
    void ReplaceDeadMember(bool input);
    // The rates both members list (else the master's list); store keeps them as the device's list.
    std::vector<float> ComputeAvailableSampleRates(bool store);
    bool ClassListsDevice(const zuncore::UTF16String& uid) const;
    void StoreName(bool isInput, const zuncore::UTF16String& name) const;
    // The two UIDs are equal (also when both are empty).
    bool IsSameDeviceUIDs() const;

    std::shared_ptr<MemberLink> mLink;

    AudioDeviceClassPtr mMemberClass;
    // UIDs and names: written on the main thread, copied out under this small lock.
    mutable std::mutex mNameMutex;
    zuncore::UTF16String mInputDeviceUID;
    zuncore::UTF16String mOutputDeviceUID;
    mutable zuncore::UTF16String mInputDeviceName;
    mutable zuncore::UTF16String mOutputDeviceName;
    // Written on the main thread under mMemberMutex and every member's device mutex; other threads
    // copy them under mMemberMutex, the I/O cycle reads them directly.
    mutable std::mutex mMemberMutex;
    AudioDevicePtr mInputMember;
    AudioDevicePtr mOutputMember;
    // The callback the member class gave its devices; member messages are passed on through it.
    // Set by Open before the members are bound to this device, cleared by the destructor.
    MessageCallback mForwardMessageCallback;
    std::atomic<bool> mInputIsMaster;
    // Both UIDs non-empty and equal (read by the cycle).
    std::atomic<bool> mSameDevice{false};
    // Host stream -> its twin on the member (only the twins that belong to that stream).
    std::map<AudioDeviceStreamPtr, Twin> mMemberStreams;
    // Member change brackets (begin .. end of rate and channel changes) in progress: the cycle
    // skips while any is open, independently of the other suspensions.
    std::atomic<std::uint32_t> mChangeNesting{0};
    // The suspension the manager and the stream operations ask for (see SetProcessingSuspended).
    std::atomic<bool> mSuspensionRequested{false};
    AudioDevicePhysicalStreamPtr mLoopbackStream;
    std::uint64_t mLoopbackChannel = 0;
    std::vector<float> mInputScratch;
    std::vector<std::uint32_t> mInputScratchCopied;
    std::uint32_t mInputScratchFrames = 0;
};

class ZUNAUDIODEVICE_API MultiAudioDeviceClass : public AudioDeviceClass {
public:
    using CreateDeviceData = MultiDeviceCreateData;

    MultiAudioDeviceClass();
    ~MultiAudioDeviceClass() override;

    std::uint32_t GetClassID() const override;
    zuncore::UTF16String GetClassName() const override;
    void GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter) override;
    ErrorCode GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out) override;
    ErrorCode GetLatency(std::uint32_t* ms) override;
    ErrorCode SetLatency(int ms) override;
    void CreateDeviceInstance(AudioDevicePtr& out, const AudioDeviceClass::CreateDeviceData& data) override;
};

// The stacked device of data, made by the stacked class of the manager's class list; null when
// that list has no stacked class (it was disabled) or the class made nothing. Throws the
// AudioDeviceError of the creation.
ZUNAUDIODEVICE_API AudioDevicePtr CreateMultiAudioDevice(const MultiAudioDeviceClass::CreateDeviceData& data);

} // namespace zunaudiodevice
