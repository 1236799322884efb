#pragma once
// A device without hardware whose blocks the test drives: settable identity, channels, rate, block
// size and limits; failures injectable on open, start and the setters; counts of what it was asked.
// A self-playing device runs its own blocks while it is started, as hardware would.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodevicestream.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zadtest {

inline constexpr std::uint32_t kTestDeviceClassID = 0x74657374; // 'test'

// What self-playing devices played: one take per run (Start to Stop) of a device, kept after the
// device is gone. Any thread.
class PlaybackLog {
public:
    struct Take {
        zuncore::UTF16String uid;
        float sampleRate = 0.0f;
        std::uint32_t blockSize = 0;
        // The probe's answer when the take began (0 without a probe).
        std::int64_t probe = 0;
        // Per output channel, the frames the device read from its rings, one period after another
        // (a channel without a ring plays zeros).
        std::vector<std::vector<float>> played;
        // Positions in played after which a period came up short of a block, each once (periods
        // before the first frame played do not count).
        std::vector<std::size_t> gaps;
        std::uint64_t periods = 0;
        // Frames played past the capacity, not kept.
        std::uint64_t dropped = 0;
    };

    // Each take keeps at most capacityFrames frames per channel.
    explicit PlaybackLog(std::size_t capacityFrames) : mCapacity(capacityFrames) {}

    // Asked on the thread that starts a device, when its take begins.
    void SetProbe(std::function<std::int64_t()> probe);
    std::vector<Take> GetTakes() const;

    // For the device: a new take (its index), then one call per period.
    std::size_t BeginTake(const zuncore::UTF16String& uid, float sampleRate, std::uint32_t blockSize,
                          std::uint32_t channels);
    void AddPeriod(std::size_t take, const std::vector<std::vector<float>>& buffers, std::uint32_t frames,
                   std::uint32_t wanted);

private:
    const std::size_t mCapacity;
    mutable std::mutex mMutex;
    std::function<std::int64_t()> mProbe;
    std::vector<Take> mTakes;
};

class TestAudioDevice : public zunaudiodevice::AudioDevice {
public:
    struct Config {
        zuncore::UTF16String uid = u"TEST-DEVICE";
        zuncore::UTF16String name = u"Test Device";
        std::uint32_t inputs = 2;
        std::uint32_t outputs = 2;
        float sampleRate = 48000.0f;
        std::uint32_t blockSize = 512;
        std::uint32_t classID = kTestDeviceClassID;
        zunaudiodevice::ErrorCode openResult = zunaudiodevice::ErrorCode(0);
        zunaudiodevice::ErrorCode startResult = zunaudiodevice::ErrorCode(0);
        zunaudiodevice::ErrorCode sampleRateResult = zunaudiodevice::ErrorCode(0);
        zunaudiodevice::ErrorCode blockSizeResult = zunaudiodevice::ErrorCode(0);
        // Applied on open when not empty: the rates the device offers, and its block-size list
        // (limits from SetAvailableIOBlockSizes (first, last entry), then the list as given).
        std::vector<float> availableSampleRates;
        std::vector<std::uint32_t> availableIOBlockSizes;
        // Used by TestDeviceClass: the class makes no device for this entry / does not list it.
        bool failCreate = false;
        bool listed = true;
        // While started, a thread of the device runs its periods at the device's pace (on the
        // steady clock): it captures the input ramp (InputRampSample), runs the block and plays
        // (drains) the output rings, into playbackLog when one is given.
        bool selfPlaying = false;
        std::shared_ptr<PlaybackLog> playbackLog;
    };

    // What a self-playing device captures on input channel at input frame: a ramp of 1024 steps
    // from 0 up to 1023/1024, negated on odd channels; exact in float.
    static float InputRampSample(std::uint32_t channel, std::uint64_t frame);

    explicit TestAudioDevice(const Config& config);
    ~TestAudioDevice() override;

    std::uint32_t GetClassID() const override { return mConfig.classID; }
    zunaudiodevice::ErrorCode Open() override;
    zunaudiodevice::ErrorCode Close() override;
    zunaudiodevice::ErrorCode Start() override;
    zunaudiodevice::ErrorCode Stop() override;
    zunaudiodevice::ErrorCode SetSampleRate(float rate) override;
    zunaudiodevice::ErrorCode SetIOBlockSize(std::uint32_t frames) override;
    void StopCallbackThreads() override;

    // Runs one device period that needs `frames` output frames (one block without an argument), and
    // feeds the load statistics once with the time it took.
    void RunBlock(std::uint32_t frames, std::uint64_t timeStamp = 1, bool preload = false);
    void RunBlock() { RunBlock(GetIOBlockSize()); }

    // Device-side access to the rings: what the device would capture and play.
    std::uint32_t WriteInput(std::uint32_t channel, const float* samples, int frames);
    std::uint32_t ReadOutput(std::uint32_t channel, float* samples, int frames);
    const zunaudiodevice::PhysicalStreamVector& Rings(bool isInput) const { return GetPhysicalStreams(isInput); }
    void StopInput(bool stopped) { SetInputStopped(stopped); }
    // The registered streams (a copy).
    std::vector<zunaudiodevice::AudioDeviceChannelMapStreamPtr> Streams() const { return GetStreams(); }

    // Device messages as a driver thread would send them (any thread).
    void SendDropout() { SendDeviceMessage(kDeviceMessageRequest, kReportDropouts, 1); }
    void SendRequest(MessageType type, int data = 0) { SendDeviceMessage(kDeviceMessageRequest, type, data); }
    // A begin, one change with data and an end of type, as a device that went through a change.
    void SendChange(MessageType type, int data);

    // Live test devices (made by anyone), newest last, as new references. Only while no other
    // thread lets go of test devices (a device whose last reference goes meanwhile is unsafe).
    static std::vector<boost::intrusive_ptr<TestAudioDevice>> GetLiveDevices();
    // The newest live device with that UID, or null.
    static boost::intrusive_ptr<TestAudioDevice> FindLiveDevice(const zuncore::UTF16String& uid);

    Config& GetConfig() { return mConfig; }
    // Set by TestDeviceClass on the devices it makes.
    bool madeByTestClass = false;
    int openCount = 0;
    int closeCount = 0;
    int startCount = 0;
    int stopCount = 0;
    static std::atomic<int> sLiveDevices;
    // The threads test devices were destroyed on, oldest first (ClearDestructionThreads empties it).
    static std::vector<std::thread::id> GetDestructionThreads();
    static void ClearDestructionThreads();

    // A self-playing device's thread runs.
    bool IsPlaying() const;

private:
    void StartPlaying();
    void StopPlaying();
    void Play(std::size_t take);

    Config mConfig;
    mutable std::mutex mPlayerMutex;
    std::condition_variable mPlayerWake;
    bool mStopPlayer = false;
    std::thread mPlayer;
};

using TestAudioDevicePtr = boost::intrusive_ptr<TestAudioDevice>;

// A device opened from a configuration, ready for streams.
TestAudioDevicePtr MakeOpenTestDevice(const TestAudioDevice::Config& config = {});

} // namespace zadtest
