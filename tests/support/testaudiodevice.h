#pragma once
// A device without hardware whose blocks the test drives: settable identity, channels, rate, block
// size and limits; failures injectable on open, start and the setters; counts of what it was asked.
#include <zunaudiodevice/audiodevice.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace zadtest {

inline constexpr std::uint32_t kTestDeviceClassID = 0x74657374; // 'test'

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
    };

    explicit TestAudioDevice(const Config& config);
    ~TestAudioDevice() override;

    std::uint32_t GetClassID() const override { return mConfig.classID; }
    zunaudiodevice::ErrorCode Open() override;
    zunaudiodevice::ErrorCode Close() override;
    zunaudiodevice::ErrorCode Start() override;
    zunaudiodevice::ErrorCode Stop() override;
    zunaudiodevice::ErrorCode SetSampleRate(float rate) override;
    zunaudiodevice::ErrorCode SetIOBlockSize(std::uint32_t frames) override;

    // Runs one device period that needs `frames` output frames (one block without an argument).
    void RunBlock(std::uint32_t frames, std::uint64_t timeStamp = 1, bool preload = false);
    void RunBlock() { RunBlock(GetIOBlockSize()); }

    // Device-side access to the rings: what the device would capture and play.
    std::uint32_t WriteInput(std::uint32_t channel, const float* samples, int frames);
    std::uint32_t ReadOutput(std::uint32_t channel, float* samples, int frames);
    const zunaudiodevice::PhysicalStreamVector& Rings(bool isInput) const { return GetPhysicalStreams(isInput); }
    void StopInput(bool stopped) { SetInputStopped(stopped); }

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

private:
    Config mConfig;
};

using TestAudioDevicePtr = boost::intrusive_ptr<TestAudioDevice>;

// A device opened from a configuration, ready for streams.
TestAudioDevicePtr MakeOpenTestDevice(const TestAudioDevice::Config& config = {});

} // namespace zadtest
