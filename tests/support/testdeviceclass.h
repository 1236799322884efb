#pragma once
// A device class for tests, registered through the class registry like a real one: it lists the
// devices of a process-wide configuration (which a test sets before Initialize or at any time),
// makes TestAudioDevices from it, keeps prefs under "qob.io.audio.test.*" and sends class
// messages on demand. Failures are injected through the device configs (failCreate, openResult,
// startResult, sampleRateResult, blockSizeResult).
//
//   zadtest::RegisterTestDeviceClass();              // first, before zunaudiodevice::Initialize
//   zadtest::TestDeviceClassConfig config;
//   config.devices = {zadtest::MakeOutputConfig(u"OUT-1", u"Speakers")};
//   zadtest::TestDeviceClass::SetConfig(config);
//   zunaudiodevice::Initialize(16, 8192);
//   zadtest::TestDeviceClass* live = zadtest::TestDeviceClass::GetInstance();
#include "testaudiodevice.h"

#include <zunaudiodevice/audiodeviceclass.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zadtest {

// The prefs keys of the test class (JSON members and tokens of the older ";" string).
inline constexpr const char* kTestPrefsInputDeviceUID = "qob.io.audio.test.inputdeviceuid";
inline constexpr const char* kTestPrefsInputDeviceName = "qob.io.audio.test.inputdevicename";
inline constexpr const char* kTestPrefsOutputDeviceUID = "qob.io.audio.test.outputdeviceuid";
inline constexpr const char* kTestPrefsOutputDeviceName = "qob.io.audio.test.outputdevicename";
inline constexpr const char* kTestPrefsMasterDevice = "qob.io.audio.test.masterdevice";
inline constexpr const char* kTestPrefsSampleRate = "qob.io.audio.test.samplerate";
inline constexpr const char* kTestPrefsWriteCount = "qob.io.audio.test.writecount";

// What the test class reports for one device property: its flags and the values it has (a value,
// a default, minimum and maximum, a list; each only when set).
template <class T>
struct TestPropertyRecord {
    bool shared = false;
    bool available = true;
    bool mutable_ = true;
    std::optional<T> value;
    std::optional<T> defaultValue;
    std::optional<std::pair<T, T>> minMax;
    std::optional<std::vector<T>> valueList;
};

struct TestDeviceClassConfig {
    // Every device the class knows; entries with listed false can be created but are not listed.
    std::vector<TestAudioDevice::Config> devices;
    // Empty: the first listed device with inputs (outputs).
    zuncore::UTF16String defaultInputUID;
    zuncore::UTF16String defaultOutputUID;
    zuncore::UTF16String className = u"Test Devices";

    // Read by the constructor only.
    bool isDefaultClass = false;
    bool offersNoInputDevice = false;

    // GetPropertyInfo: the shared flags of rate and block size; a block-size default (0: none).
    bool sampleRateShared = false;
    bool ioBlockSizeShared = false;
    std::uint32_t defaultIOBlockSize = 0;
    // The records of GetPropertyInfo, filled into a values record of the property's type (float for
    // the rate, int for block size and latency, bool for exclusive mode; a values record of another
    // type gets the flags and kNoDevicePropertyInfoValuesError). The shared flags above add to the
    // records' own, and defaultIOBlockSize is the block-size default unless the record has one.
    // Latency and exclusive mode answer kParameterOutOfRange unless their record is set.
    TestPropertyRecord<float> sampleRateRecord;
    TestPropertyRecord<int> ioBlockSizeRecord;
    std::optional<TestPropertyRecord<int>> latencyRecord;
    std::optional<TestPropertyRecord<bool>> exclusiveModeRecord;

    // false: WritePrefs answers null as the base class does (no entry in the settings text).
    bool writesPrefs = true;
    // WritePrefs adds the number of its calls (kTestPrefsWriteCount): no two settings texts match.
    bool prefsChangeOnEveryWrite = false;
    // The answer of HandleDeviceListChange.
    bool handlesDeviceListChange = true;
    // Not 0: GetDefaultSampleRate answers this for every device and writes no rate, as classes
    // whose device query fails do.
    zunaudiodevice::ErrorCode defaultSampleRateResult = zunaudiodevice::ErrorCode(0);

    // The prefs object's three defaults (the base values unless changed).
    std::uint32_t prefsDefaultIOBlockSize = 512;
    std::uint32_t prefsMinimalIOBlockSize = 512;
    std::uint32_t prefsMaximalIOBlockSize = 512;
    std::vector<float> prefsSampleRateList = {0.0f};
};

// Device configs of the usual shapes, with class 'test'.
TestAudioDevice::Config MakeDeviceConfig(const zuncore::UTF16String& uid, const zuncore::UTF16String& name,
                                         std::uint32_t inputs, std::uint32_t outputs);
inline TestAudioDevice::Config MakeInputConfig(const zuncore::UTF16String& uid, const zuncore::UTF16String& name)
{
    return MakeDeviceConfig(uid, name, 2, 0);
}
inline TestAudioDevice::Config MakeOutputConfig(const zuncore::UTF16String& uid, const zuncore::UTF16String& name)
{
    return MakeDeviceConfig(uid, name, 0, 2);
}
inline TestAudioDevice::Config MakeDuplexConfig(const zuncore::UTF16String& uid, const zuncore::UTF16String& name)
{
    return MakeDeviceConfig(uid, name, 2, 2);
}

class TestDeviceClassPrefs : public zunaudiodevice::AudioDeviceClassPrefs {
public:
    std::uint32_t GetDefaultIOBlockSize() const override;
    void GetIOBlockSizeLimits(std::uint32_t* minimal, std::uint32_t* maximal) const override;
    std::vector<float> GetSampleRateList() const override;
};

class TestDeviceClass : public zunaudiodevice::AudioDeviceClass {
public:
    // What the class was last asked to create.
    struct CreateRecord {
        zuncore::UTF16String deviceUID;
        std::uint32_t ioBlockSize = 0;
        float sampleRate = 0.0f;
        bool startDevice = false;
    };

    TestDeviceClass();
    ~TestDeviceClass() override;

    // The process-wide configuration; changes reach the live class at once (send SendListChanged
    // to tell the manager). ResetConfig restores the defaults (no devices).
    static void SetConfig(const TestDeviceClassConfig& config);
    static TestDeviceClassConfig GetConfig();
    static void ResetConfig();
    static void SetDevices(const std::vector<TestAudioDevice::Config>& devices);
    // Runs at the start of every GetDeviceInfoMap, before the devices are read (any thread; the
    // hook may call SetDevices). Empty: none. ResetConfig clears it.
    static void SetListingHook(std::function<void()> hook);

    // The live devices the test class made (the class keeps no reference: they live as long as
    // the manager or the test holds them), oldest first; the newest with that UID, or null.
    // For the test's own thread (see TestAudioDevice::GetLiveDevices).
    static std::vector<TestAudioDevicePtr> GetLiveDevices();
    static TestAudioDevicePtr FindLiveDevice(const zuncore::UTF16String& uid);

    // The newest live instance (set by the constructor, cleared by the destructor), or null.
    static TestDeviceClass* GetInstance();
    static int GetConstructedCount();
    static int GetDestroyedCount();

    // Class messages as a class's notification path would send them.
    void SendListChanged();
    void SendDeviceChanged(const zuncore::UTF16String& uid, int data = 0);
    void SendStringMessage(int data, const zuncore::UTF16String& text);

    // AudioDeviceClassAccessor
    std::uint32_t GetClassID() const override;
    zuncore::UTF16String GetClassName() const override;
    void GetDeviceInfoMap(zunaudiodevice::DeviceInfoMap& out, zunaudiodevice::InputOutputType filter) override;
    zuncore::UTF16String GetDefaultDeviceName(bool isInput) override;
    zuncore::UTF16String GetDefaultDeviceUID(bool isInput) override;
    bool GetDeviceInfo(const zuncore::UTF16String& uid, zunaudiodevice::DeviceInfo& out) override;
    zunaudiodevice::ErrorCode GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out) override;
    zunaudiodevice::ErrorCode GetPropertyInfo(zunaudiodevice::AudioDeviceProperty id,
                                              zunaudiodevice::AudioDevicePropertyInfo* info) override;

    // AudioDeviceClass
    zunaudiodevice::AudioDeviceClassPrefs& GetPrefs() override;
    std::vector<float> GetAvailableSampleRates(const zuncore::UTF16String& uid) override;
    bool ReadPrefsFromString(const zuncore::UTF16String& text) override;
    zuncore::serialization::Variant WritePrefs() override;
    bool ReadPrefs(const zuncore::serialization::Variant& object) override;
    bool HandleDeviceListChange() override;
    void RebuildDeviceList() override;
    void CreateDeviceInstance(zunaudiodevice::AudioDevicePtr& out, const CreateDeviceData& data) override;

    TestDeviceClassPrefs& GetTestPrefs() { return mPrefs; }
    CreateRecord GetLastCreate() const;

    std::atomic<int> createCount{0};            // CreateDeviceInstance calls
    std::atomic<int> readPrefsFromStringCount{0};
    std::atomic<int> readPrefsCount{0};
    std::atomic<int> writePrefsCount{0};
    std::atomic<int> deviceListChangeCount{0};  // HandleDeviceListChange calls
    std::atomic<int> rebuildCount{0};

    static zunaudiodevice::DeviceInfo MakeDeviceInfo(const TestAudioDevice::Config& config);

private:
    TestDeviceClassPrefs mPrefs;
    mutable std::mutex mMutex;
    CreateRecord mLastCreate;
};

using TestDeviceClassPtr = boost::intrusive_ptr<TestDeviceClass>;

// Registers the test class's creator with the class registry (after the library's own classes).
// Call before zunaudiodevice::Initialize; a second call changes nothing.
void RegisterTestDeviceClass();
void UnregisterTestDeviceClass();

// Runs device blocks on its own thread until stopped (or destroyed), pausing between blocks.
class TestDeviceThread {
public:
    // frames 0: the device's block size at each block.
    explicit TestDeviceThread(TestAudioDevicePtr device, std::uint32_t frames = 0,
                              std::chrono::microseconds pause = std::chrono::microseconds(200));
    ~TestDeviceThread();
    TestDeviceThread(const TestDeviceThread&) = delete;
    TestDeviceThread& operator=(const TestDeviceThread&) = delete;

    void Stop();
    std::uint64_t GetBlocksRun() const { return mBlocks.load(std::memory_order_acquire); }
    // Waits until count blocks ran; false after timeoutMs (a guard, not a measurement).
    bool WaitForBlocks(std::uint64_t count, unsigned timeoutMs = 20000);

private:
    TestAudioDevicePtr mDevice;
    std::uint32_t mFrames;
    std::chrono::microseconds mPause;
    std::atomic<bool> mStop{false};
    std::atomic<std::uint64_t> mBlocks{0};
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::thread mThread;
};

// Sends one device message from a new thread and waits for that thread.
void SendDeviceMessageFromThread(const zunaudiodevice::AudioDevicePtr& device, zunaudiodevice::AudioDevice::MessageWhat what,
                                 zunaudiodevice::AudioDevice::MessageType type, int data);

} // namespace zadtest
