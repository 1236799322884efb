#pragma once
// The device without hardware: the plain null device (a timer on the CPU-bound pool runs one I/O
// block per period), the "No Input" device (no timer) and the substitute that keeps the
// configuration and identity of a device that had to be closed. Its class 'null' lists no devices.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodeviceclass.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>

#include <zuncore/threads/executor.h>
#include <zuncore/utility/strings.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zunaudiodevice {

class ZUNAUDIODEVICE_API NullAudioDevice : public AudioDevice {
public:
    // The plain device: 48000 Hz, 2048 frames, no inputs, two outputs.
    explicit NullAudioDevice(bool useTimer);
    // The substitute of device: its configuration, streams, callback and identity; not started.
    explicit NullAudioDevice(const AudioDevicePtr& device);
    ~NullAudioDevice() override;

    std::uint32_t GetClassID() const override;
    std::uint32_t GetDeviceClassID(bool isInput) const override;
    zuncore::UTF16String GetDeviceName(bool isInput) const override;
    zuncore::UTF16String GetDeviceUID(bool isInput) const override;
    void GetChannelNames(bool isInput, std::vector<zuncore::UTF16String>& names) override;
    bool IsAlive() const override;
    zuncore::UTF16String GetMasterDeviceUID() const override;
    bool IsInputMaster() const override;
    double GetIOBlockInterval(std::uint64_t& lastStamp) override;
    ErrorCode Start() override;
    ErrorCode Stop() override;

    ErrorCode Open() override;
    ErrorCode Close() override;
    ErrorCode SetIOBlockSize(std::uint32_t frames) override;

    virtual std::uint32_t GetSubstitutedClassID() const;
    // Records a choice made inside a group change; RestoreRealDevice opens it.
    virtual void SetSubstituteIdentity(std::uint32_t const& classID, std::uint32_t const& memberClassID,
                                       zuncore::UTF16String inputUID, zuncore::UTF16String outputUID,
                                       bool inputIsMaster, zuncore::UTF16String inputName,
                                       zuncore::UTF16String outputName);
    virtual void SetUseSubstitutedClass(bool useSubstitutedClass);

    bool GetUseSubstitutedClass() const;
    bool UsesTimer() const;

    // The timer's executor: the CPU-bound pool unless a test installs its own (empty: the pool).
    static void SetTickExecutorForTesting(const zuncore::threads::ExecutorPtr& executor);

private:
    struct TickControl;
    struct NextTick;
    struct Identity {
        std::uint32_t substitutedClassID;
        std::uint32_t substitutedMemberClassID = 0;
        zuncore::UTF16String inputDeviceUID;
        zuncore::UTF16String masterDeviceUID;
        zuncore::UTF16String inputDeviceName;
        bool inputIsMaster = false;
        bool useSubstitutedClass = true;
    };

    void InitPlainDefaults();
    Identity GetIdentity() const;
    // One tick: schedules the next one, then processes one block. Runs only through TickControl.
    void OnTimerTick(const std::shared_ptr<TickControl>& control, std::uint64_t generation);
    static void RunIfAlive(const std::weak_ptr<TickControl>& control, std::uint64_t generation);
    // Ends the chain and waits for a tick in progress on another thread.
    void DisarmTimer(bool detachDevice);

    const bool mUseTimer;
    mutable std::mutex mIdentityMutex;
    Identity mIdentity;
    // Channel names copied from the device a substitute stands for (empty for a plain device).
    bool mHasCopiedChannelNames = false;
    std::vector<zuncore::UTF16String> mCopiedInputNames;
    std::vector<zuncore::UTF16String> mCopiedOutputNames;
    // Shared with the posted ticks; they find the device through it only while it is armed.
    std::shared_ptr<TickControl> mTick;
};

using NullAudioDevicePtr = boost::intrusive_ptr<NullAudioDevice>;

class ZUNAUDIODEVICE_API NullAudioDeviceClass : public AudioDeviceClass {
public:
    NullAudioDeviceClass();
    ~NullAudioDeviceClass() override;

    std::uint32_t GetClassID() const override;
    zuncore::UTF16String GetClassName() const override;
    void GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter) override;
    void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data) override;

    // A new substitute of device, not started.
    static AudioDevicePtr CreateSubstituteDevice(const AudioDevicePtr& device);
};

// The timer's arithmetic, exposed for tests. The period of one block in milliseconds; a rate or
// block size that gives no finite positive period falls back to 2048 frames at 48000 Hz.
ZUNAUDIODEVICE_API double GetNullDeviceTickPeriod(std::uint32_t ioBlockSize, float sampleRate);
// The wait before the next tick in whole milliseconds (at least 1): the period corrected by half
// the lateness of this tick (elapsedMs since the previous one, only when 0 < elapsed < 2 periods)
// and by an eighth of scheduleOffsetMs, how far the tick lies behind (above 0) or ahead of the
// schedule of one period per tick (at most half a period either way), its fraction carried in
// fractionCarry. The second correction takes away the lateness that every wait of a real timer
// adds: the first alone leaves the ticks two thirds of it apart beyond the period.
ZUNAUDIODEVICE_API unsigned ComputeNullDeviceTickDelay(double elapsedMs, double periodMs, double& fractionCarry,
                                                       double scheduleOffsetMs = 0.0);

// Reopens the real device the current substitute stands for; 0 when nothing is to be restored.
ZUNAUDIODEVICE_API ErrorCode RestoreRealDevice();

} // namespace zunaudiodevice
