#pragma once
// Device classes: the factory and catalogue of one family of devices (stacked, null, ASIO, WASAPI,
// MME), the records that cross the class boundary, class preferences and the class registry.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/errorcodes.h>
#include <zunaudiodevice/export.h>

#include <zuncore/serialization/json.h>
#include <zuncore/utility/refcounted.h>
#include <zuncore/utility/strings.h>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#ifdef _WIN32
// <windows.h> defines GetClassName as a macro (GetClassNameW). Include it first and drop the
// macro, so that AudioDeviceClassAccessor::GetClassName keeps its name in every translation unit,
// whatever the order of includes.
#include <windows.h>
#undef GetClassName
#endif

namespace zuncore::proplist {
class PropList;
}

namespace zunaudiodevice {

// Four-character class identifiers, the first character in the most significant byte.
constexpr std::uint32_t MakeClassIdentifier(char a, char b, char c, char d)
{
    return (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
           (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}
inline constexpr std::uint32_t kInvalidDeviceClassIdentifier = 0;

ZUNAUDIODEVICE_API extern const zuncore::UTF16String kNoDeviceUID;      // "00000000-0000-0000-0000-00000000"
ZUNAUDIODEVICE_API extern const zuncore::UTF16String kInvalidDeviceUID; // "INVALID"
ZUNAUDIODEVICE_API extern const char* const kKeyPropertiesDefaultsKey_IOBlockSize;
ZUNAUDIODEVICE_API extern const char* const kKeyPropertiesDefaultsKey_LatencyInMilliseconds;
ZUNAUDIODEVICE_API extern const zuncore::UTF16String kListSeparatorEscape; // "#@#"

struct ZUNAUDIODEVICE_API DeviceInfo {
    zuncore::UTF16String name;
    zuncore::UTF16String deviceUID;
    std::uint32_t numberOfInputChannels = 0;
    std::uint32_t numberOfOutputChannels = 0;
    float sampleRate = 0.0f;
    std::vector<std::uint32_t> availableIOBlockSizes;
    std::vector<float> availableSampleRates;
    std::vector<int> clockSourceIndices;
    std::vector<zuncore::UTF16String> clockSourceNames;
};

using DeviceInfoMap = std::map<zuncore::UTF16String, DeviceInfo>;

enum InputOutputType : std::uint32_t {
    kAnyDevice = 0,
    kInputOnlyDevice = 1,
    kHasInputsDevice = 2,
    kOutputOnlyDevice = 3,
    kHasOutputsDevice = 4,
};
// Whether a device with these channel counts passes the filter.
ZUNAUDIODEVICE_API bool PassesInputOutputFilter(const DeviceInfo& info, InputOutputType filter);

enum AudioDeviceProperty : std::uint32_t {
    kPropertySampleRate = 0,
    kPropertyIOBlockSize = 1,
    kPropertyLatencyInMilliseconds = 2,
    kPropertyExclusiveMode = 3,
};

class ZUNAUDIODEVICE_API AudioDevicePropertyInfo : public zuncore::utility::RefCountedObject {
public:
    ~AudioDevicePropertyInfo() override;
    bool shared = false;
    bool available = false;
    bool mutable_ = false;
    bool hasValue = false;
    bool hasDefaultValue = false;
    bool hasMinMaxValues = false;
    bool hasValueList = false;
};

template <class T>
class AudioDevicePropertyInfoValues : public AudioDevicePropertyInfo {
public:
    T value{};
    T defaultValue{};
    T minValue{};
    T maxValue{};
    std::vector<T> valueList;
};

class ZUNAUDIODEVICE_API AudioDeviceClassAccessor : public zuncore::utility::RefCountedObject, private boost::noncopyable {
public:
    ~AudioDeviceClassAccessor() override;

    virtual std::uint32_t GetClassID() const = 0;
    virtual zuncore::UTF16String GetClassName() const = 0;
    virtual void GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter) = 0;
    virtual bool IsDefault() const = 0;
    virtual zuncore::UTF16String GetDefaultDeviceName(bool isInput) = 0;
    virtual zuncore::UTF16String GetDefaultDeviceUID(bool isInput) = 0;
    virtual zuncore::UTF16String GetPreferredDeviceName(bool isInput) = 0;
    virtual zuncore::UTF16String GetPreferredDeviceUID(bool isInput) = 0;
    virtual bool GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out) = 0;
    virtual ErrorCode GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out) = 0;
    virtual zuncore::UTF16String GetClockSourceName() const = 0;
    virtual bool HasControlPanel() const = 0;
    virtual void OpenControlPanel() = 0;
    virtual ErrorCode GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info) = 0;
    virtual ErrorCode GetLatency(std::uint32_t* ms) = 0;
    virtual ErrorCode SetLatency(int ms) = 0;
    virtual ErrorCode GetExclusiveMode(bool* out) = 0;
    virtual ErrorCode SetExclusiveMode(bool exclusive) = 0;
    virtual void SetOpenFlagA(bool value) = 0;
    virtual void SetOpenFlagB(bool value) = 0;
    virtual void SetOpenFlagC(bool value) = 0;
    virtual void GetPropertyDefaults(zuncore::proplist::PropList& out) = 0;
};

using AudioDeviceClassAccessorPtr = boost::intrusive_ptr<AudioDeviceClassAccessor>;

// Per-class preferences: stored device choice and three defaults that only the ASIO class overrides.
class ZUNAUDIODEVICE_API AudioDeviceClassPrefs {
public:
    virtual ~AudioDeviceClassPrefs();
    virtual std::uint32_t GetDefaultIOBlockSize() const;
    virtual void GetIOBlockSizeLimits(std::uint32_t* minimal, std::uint32_t* maximal) const;
    virtual std::vector<float> GetSampleRateList() const;

    zuncore::UTF16String inputDeviceUID;
    zuncore::UTF16String outputDeviceUID;
    zuncore::UTF16String inputDeviceName;
    zuncore::UTF16String outputDeviceName;
    float sampleRate = 0.0f;
    bool inputIsMaster = false;
};

class AudioDeviceClass;
using AudioDeviceClassPtr = boost::intrusive_ptr<AudioDeviceClass>;

class ZUNAUDIODEVICE_API AudioDeviceClass : public AudioDeviceClassAccessor {
public:
    enum MessageType : std::uint32_t {
        kDeviceListChanged = 1,
        kDeviceChanged = 2,
        kStringMessage = 3,
    };
    using ClassMessageCallback = boost::function<void(MessageType, int data, zuncore::UTF16String text)>;
    using DeviceMessageCallback = AudioDevice::MessageCallback;

    struct ZUNAUDIODEVICE_API CreateDeviceData {
        virtual ~CreateDeviceData();
        zuncore::UTF16String deviceUID;
        std::uint32_t ioBlockSize = 0;
        float sampleRate = 0.0f;
        bool startDevice = true;
    };

    explicit AudioDeviceClass(bool offersNoInputDevice);
    ~AudioDeviceClass() override;

    // AudioDeviceClassAccessor defaults (GetClassID, GetClassName, GetDeviceInfoMap stay pure).
    bool IsDefault() const override;
    zuncore::UTF16String GetDefaultDeviceName(bool isInput) override;
    zuncore::UTF16String GetDefaultDeviceUID(bool isInput) override;
    zuncore::UTF16String GetPreferredDeviceName(bool isInput) override;
    zuncore::UTF16String GetPreferredDeviceUID(bool isInput) override;
    bool GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out) override;
    ErrorCode GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out) override;
    zuncore::UTF16String GetClockSourceName() const override;
    bool HasControlPanel() const override;
    void OpenControlPanel() override;
    ErrorCode GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info) override;
    ErrorCode GetLatency(std::uint32_t* ms) override;
    ErrorCode SetLatency(int ms) override;
    ErrorCode GetExclusiveMode(bool* out) override;
    ErrorCode SetExclusiveMode(bool exclusive) override;
    void SetOpenFlagA(bool value) override;
    void SetOpenFlagB(bool value) override;
    void SetOpenFlagC(bool value) override;
    void GetPropertyDefaults(zuncore::proplist::PropList& out) override;

    // Operations the base adds.
    virtual AudioDeviceClassPrefs& GetPrefs();
    // Creates, opens, starts (when asked) and connects a device; throws AudioDeviceError.
    virtual void CreateDevice(AudioDevicePtr& out, const CreateDeviceData& data);
    virtual std::vector<float> GetAvailableSampleRates(const zuncore::UTF16String& uid);
    virtual bool ReadPrefsFromString(const zuncore::UTF16String& text);
    // A JSON object of the class's preferences, or a null value (no entry in the settings text).
    virtual zuncore::serialization::Variant WritePrefs();
    virtual bool ReadPrefs(const zuncore::serialization::Variant& object);
    virtual ErrorCode SelectPreferredDevices(bool useDefaultDevices, bool outputOnly);
    virtual bool HandleDeviceListChange();
    virtual void RebuildDeviceList();
    virtual void CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data);
    virtual void HandleDeviceMessage(AudioDevicePtr device, AudioDevice::MessageWhat what,
                                     AudioDevice::MessageType type, int data);
    virtual bool IsCurrentDevice(zuncore::UTF16String inputUID, zuncore::UTF16String outputUID);

    void SetDefaultClass();
    void SendClassMessage(MessageType type, int data, zuncore::UTF16String text);
    void SetClassMessageCallback(const ClassMessageCallback& callback);
    void SetDeviceMessageCallback(const DeviceMessageCallback& callback);
    void SetUIThreadExecutor(const UIThreadExecutor& executor);
    UIThreadExecutor& GetUIThreadExecutor();
    bool GetOpenFlagA() const;
    bool GetOpenFlagB() const;
    bool GetOpenFlagC() const;
    bool OffersNoInputDevice() const;

protected:
    // The last reference went: the binding is cleared before any destructor runs (waiting for a
    // message in flight on another thread), then the class is deleted.
    void OnLastRelease() const noexcept override;

    // What a class's WritePrefs stores: the current device's UIDs, names, master flag and rate
    // when this class lists it (GetDeviceInfo of its output UID), else the class's default devices,
    // no input master and 44100 Hz.
    void TakeCurrentDeviceIntoPrefs(AudioDeviceClassPrefs& prefs);

    // Cuts every device of this class off: later device messages find no class and are dropped.
    // Waits for a message that is being handled on another thread. Idempotent.
    void DisconnectDevices() noexcept;

    // Wraps fn (this class, args...) for a device or anything else that may outlive this class:
    // the result holds the class's binding, not the class, and calls fn only while the class lives
    // (teardown waits for a call in flight on another thread; a call after it does nothing). Any
    // thread may call the result; a call neither allocates nor locks.
    //   SetCallback(BindToClass<int>([](AudioDeviceClass& c, int v) { static_cast<My&>(c).On(v); }));
    template <class... Args, class F>
    boost::function<void(Args...)> BindToClass(F fn) const
    {
        const std::shared_ptr<Binding> binding = mBinding;
        return [binding, fn](Args... args) {
            auto call = [&](AudioDeviceClass& owner) { fn(owner, std::forward<Args>(args)...); };
            CallThroughBinding(binding, &Invoke<decltype(call)>, &call);
        };
    }

    // The message callback CreateDevice gives a device: HandleDeviceMessage of this class, through
    // BindToClass.
    AudioDevice::MessageCallback MakeDeviceMessageCallback() const;

private:
    struct Binding;
    template <class Call>
    static void Invoke(void* call, AudioDeviceClass& owner)
    {
        (*static_cast<Call*>(call))(owner);
    }
    static void CallThroughBinding(const std::shared_ptr<Binding>& binding, void (*invoke)(void*, AudioDeviceClass&),
                                   void* call);
    // The two message callbacks are called by any thread (device and driver threads too) without a
    // lock or a copy; the manager replaces them on the main thread.
    CallbackSlot<ClassMessageCallback> mClassMessageCallback;
    CallbackSlot<DeviceMessageCallback> mDeviceMessageCallback;
    // Guards the executor hook (copied out under it; the main thread uses it).
    mutable std::mutex mCallbackMutex;
    bool mDefaultClass = false;
    UIThreadExecutor mUIThreadExecutor;
    bool mOpenFlagB = true;
    bool mOpenFlagC = true;
    bool mOpenFlagA = true;
    bool mOffersNoInputDevice;
    // Devices reach their class through this binding; teardown clears it, so a device that outlives
    // its class finds nothing.
    std::shared_ptr<Binding> mBinding;
};

// Splits a wide text at a set of delimiter characters. It keeps a reference to source, which must
// outlive it. With skipRepeated, a run of the delimiter right after a token counts once (only with a
// single-character delimiter set); a leading delimiter always gives an empty first token.
class ZUNAUDIODEVICE_API StringTokenizer {
public:
    static constexpr std::uint64_t kEnd = ~std::uint64_t(0);

    StringTokenizer(const zuncore::UTF16String& source, zuncore::UTF16String delimiters, bool skipRepeated);
    // The next token (empty when none is left); false when no token was left.
    bool NextToken(zuncore::UTF16String& token);
    std::uint64_t CountTokens() const;
    bool HasMoreTokens() const { return mPosition != kEnd; }

private:
    const zuncore::UTF16String& mSource;
    zuncore::UTF16String mDelimiters;
    std::uint64_t mPosition;
    bool mSkip;
};

ZUNAUDIODEVICE_API zuncore::UTF16String ReplaceAll(zuncore::UTF16String text, const zuncore::UTF16String& find,
                                                   const zuncore::UTF16String& replacement);
ZUNAUDIODEVICE_API zuncore::UTF16String EscapeListSeparator(const zuncore::UTF16String& text);
ZUNAUDIODEVICE_API zuncore::UTF16String UnescapeListSeparator(const zuncore::UTF16String& text);

// The older ";"-separated preference string: key and value tokens alternate; reading starts at the
// first token equal to firstKey and then takes the value tokens in order, without comparing the
// later keys. Empty values keep their place (the text is split without skipping repeated
// separators), and a key that ends the text gets an empty value. False, and values empty, when no
// token equals firstKey.
ZUNAUDIODEVICE_API bool ReadPrefsValues(const zuncore::UTF16String& text, const zuncore::UTF16String& firstKey,
                                        std::vector<zuncore::UTF16String>& values);
// The six leading values every class reads, in order: input UID, input name, output UID, output
// name (each unescaped), masterdevice (true exactly for "1"), samplerate (decimal; 44100 when it
// does not parse or is no finite rate of 0 or more within float range). Missing values count as
// empty. Returns the number of values consumed (at most 6).
ZUNAUDIODEVICE_API std::size_t ReadCommonPrefs(const std::vector<zuncore::UTF16String>& values,
                                               AudioDeviceClassPrefs& prefs);

class ZUNAUDIODEVICE_API AudioDeviceClassCreatorBase : private boost::noncopyable {
public:
    virtual ~AudioDeviceClassCreatorBase();
    virtual AudioDeviceClassPtr Create() = 0;
};

template <class T, bool N>
class AudioDeviceClassCreator : public AudioDeviceClassCreatorBase {
public:
    AudioDeviceClassPtr Create() override
    {
        AudioDeviceClassPtr created(new T());
        if (isDefaultCreator)
            created->SetDefaultClass();
        return created;
    }
    bool isDefaultCreator = N;
};

// Order keys of the registry: the library's own classes keep this order whatever order the static
// initializers of their sources run in; creators registered without a key follow them in
// registration order.
enum AudioDeviceClassRegistrationOrder : int {
    kStackedClassRegistrationOrder = 0,
    kNullClassRegistrationOrder = 1,
    kAsioClassRegistrationOrder = 2,
    kWasapiClassRegistrationOrder = 3,
    kMMEClassRegistrationOrder = 4,
    kAppendedClassRegistrationOrder = 1000,
};

// The creators of every device class, in registration order (the class-list order everywhere).
// Each class's own source in the shared library registers its creator with a static
// AudioDeviceClassRegistrar and its order key, so loading the library fills the registry and
// nothing else is needed: stacked, null, ASIO, WASAPI, MME. A test may register more creators
// before Initialize; registering the same creator again changes nothing.
// CreateDeviceClasses constructs one class per creator, keeps those the predicate accepts and
// releases the others at once (an empty predicate throws std::bad_function_call).
class ZUNAUDIODEVICE_API AudioDeviceClassRegistry : private boost::noncopyable {
public:
    using Creators = std::vector<AudioDeviceClassCreatorBase*>;

    static AudioDeviceClassRegistry& GetInstance();
    virtual ~AudioDeviceClassRegistry();
    void Register(AudioDeviceClassCreatorBase* creator);
    // Placed after every creator with an order key at or below order.
    void Register(AudioDeviceClassCreatorBase* creator, int order);
    void Unregister(AudioDeviceClassCreatorBase* creator);
    void CreateDeviceClasses(std::vector<AudioDeviceClassPtr>& out,
                             const std::function<bool(std::uint32_t const& classId)>& predicate);
    Creators::const_iterator Begin() const;
    Creators::const_iterator End() const;

private:
    AudioDeviceClassRegistry() = default;
    mutable std::mutex mMutex;
    Creators mCreators;
    std::vector<int> mOrders; // the order key of each creator
};

class ZUNAUDIODEVICE_API AudioDeviceClassRegistrar {
public:
    explicit AudioDeviceClassRegistrar(AudioDeviceClassCreatorBase* creator);
    AudioDeviceClassRegistrar(AudioDeviceClassCreatorBase* creator, int order);
};

} // namespace zunaudiodevice
