#pragma once
// Change messages that reach the host: brackets of begin, change and end, sent through the
// manager's signal, and the receiver base class hosts derive from.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/export.h>

#include <zuncore/utility/refcounted.h>
#include <zuncore/utility/strings.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace zunaudiodevice {

enum class MessageWhat : std::int32_t {
    kBegin = 1,
    kChange = 2,
    kEnd = 3,
};

enum class MessageType : std::int32_t {
    kGroupChange = 0,
    kDeviceListChanged = 1,
    kDeviceDied = 2,
    kNewDeviceSelected = 3,
    kDeviceSampleRateChanged = 4,
    kDeviceIOBlockSizeChanged = 5,
    kDeviceClockSourceChanged = 6,
    kDeviceChannelConfigChanged = 7,
    kDeviceNameChanged = 8,
    kDeviceChanged = 9,
    kDeviceClassLatencyChanged = 10,
    kDeviceStringMessage = 11,
};

struct MessageTypeName {
    MessageType type;
    const char* name;
};
// The twelve {value, name} pairs, for trace lines.
ZUNAUDIODEVICE_API const MessageTypeName* GetMessageTypeNames(std::size_t& count);
ZUNAUDIODEVICE_API const char* GetMessageTypeName(MessageType type); // null when unknown

using MessageSignal = boost::signals2::signal<void(MessageWhat, MessageType, int, const zuncore::UTF16String&,
                                                   const zuncore::UTF16String&)>;

// Scoped bracket: begin on construction, a change per SignalSuccess, end (1 after a success) on
// destruction. Sends nothing while no manager exists.
class ZUNAUDIODEVICE_API ScSignalBeginEnd : public zuncore::utility::RefCountedObject, private boost::noncopyable {
public:
    ScSignalBeginEnd(MessageType type, const zuncore::UTF16String& name);
    ~ScSignalBeginEnd() override;
    void SignalSuccess(int value, zuncore::UTF16String text);

private:
    MessageType mType;
    std::uint32_t mSuccess = 0;
    int mValue = 0;
    zuncore::UTF16String mText;
    zuncore::UTF16String mName;
};
using ScSignalBeginEndPtr = boost::intrusive_ptr<ScSignalBeginEnd>;

// Subscriber base: tracks bracket nesting, the types changed inside the outermost bracket and the
// current device as it was when the outermost bracket opened. Connected only when the library is
// initialized at construction. Hooks run on the thread that emits; a receiver built while another
// thread may emit is constructed with listening false and calls StartListening at the end of its
// own constructor, and calls Disconnect first in its own destructor.
class ZUNAUDIODEVICE_API AudioDeviceMessageReceiver : private boost::noncopyable {
public:
    class ZUNAUDIODEVICE_API DeviceData : public zuncore::utility::RefCountedObject {
    public:
        ~DeviceData() override;
        void Clear();
        bool alive = false;
        zuncore::UTF16String inputUID;
        zuncore::UTF16String outputUID;
        float sampleRate = 0.0f;
        std::uint32_t ioBlockSize = 0;
        std::uint32_t inputChannels = 0;
        std::uint32_t outputChannels = 0;
    };

    AudioDeviceMessageReceiver();
    explicit AudioDeviceMessageReceiver(bool listening);
    virtual ~AudioDeviceMessageReceiver();

    void StartListening();
    void StopListening();
    bool IsListening() const;
    bool HasChanged(MessageType type) const;
    // Disconnects from the signal and waits until no delivery to this receiver is running on another
    // thread; later messages skip it. A derived receiver calls it first in its own destructor: the
    // base destructor disconnects and waits too, but only after the derived members are gone. A hook
    // may call it for its own receiver.
    void Disconnect();

protected:
    virtual void OnAudioIOBeginMessage(bool outermost, MessageType type, int value, const zuncore::UTF16String& text,
                                       const zuncore::UTF16String& name);
    virtual void OnAudioIOEndMessage(bool outermost, MessageType type, int value, const zuncore::UTF16String& text,
                                     const zuncore::UTF16String& name);
    virtual void OnAudioIOProcessChange(MessageType type, int value, const zuncore::UTF16String& text,
                                        const zuncore::UTF16String& name);

    bool HasSampleRateChanged() const;
    bool HasDeviceUIDChanged(bool input) const;
    bool HasChannelConfigChanged(bool input) const;
    const DeviceData& GetSnapshot() const;
    int GetDepth() const;

private:
    struct Delivery;
    void HandleAudioIOMessage(MessageWhat what, MessageType type, int value, const zuncore::UTF16String& text,
                              const zuncore::UTF16String& name);

    boost::signals2::scoped_connection mConnection;
    std::atomic<std::int32_t> mDepth{0};
    MessageType mOpenType = MessageType::kGroupChange;
    std::uint32_t mChangedBits = 0;
    std::atomic<std::int32_t> mListening;
    boost::intrusive_ptr<DeviceData> mSnapshot;
    std::shared_ptr<Delivery> mDelivery;
};

} // namespace zunaudiodevice
