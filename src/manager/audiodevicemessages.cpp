/*
 * Carries device change messages from the code that makes a change to the receivers that watch it.
 * A ScSignalBeginEnd object sends begin when made and end when destroyed, with changes in between.
 * Each receiver connects a slot to the manager's signal, and the slot reaches it through a shared
 * Delivery record that can outlive the receiver. HandleAudioIOMessage counts nested brackets,
 * takes a snapshot of the current device at the outermost begin, and passes messages on to the
 * hooks, which can compare that snapshot with the device as it is now.
 */
#include <zunaudiodevice/audiodevicemessages.h>

#include <zunaudiodevice/audiodevicemgr.h>

#include "manager/audiodevicemgrimpl.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zunaudiodevice {

namespace {

const MessageTypeName kMessageTypeNames[] = {
    {MessageType::kGroupChange, "kGroupChange"},
    {MessageType::kDeviceListChanged, "kDeviceListChanged"},
    {MessageType::kDeviceDied, "kDeviceDied"},
    {MessageType::kNewDeviceSelected, "kNewDeviceSelected"},
    {MessageType::kDeviceSampleRateChanged, "kDeviceSampleRateChanged"},
    {MessageType::kDeviceIOBlockSizeChanged, "kDeviceIOBlockSizeChanged"},
    {MessageType::kDeviceClockSourceChanged, "kDeviceClockSourceChanged"},
    {MessageType::kDeviceChannelConfigChanged, "kDeviceChannelConfigChanged"},
    {MessageType::kDeviceNameChanged, "kDeviceNameChanged"},
    {MessageType::kDeviceChanged, "kDeviceChanged"},
    {MessageType::kDeviceClassLatencyChanged, "kDeviceClassLatencyChanged"},
    {MessageType::kDeviceStringMessage, "kDeviceStringMessage"},
};

} // namespace

const MessageTypeName* GetMessageTypeNames(std::size_t& count)
{
    count = sizeof(kMessageTypeNames) / sizeof(kMessageTypeNames[0]);
    return kMessageTypeNames;
}

// Returns null for a type that has no row, so the result needs a check before it is used as a
// string.
const char* GetMessageTypeName(MessageType type)
{
    for (const auto& entry : kMessageTypeNames)
        if (entry.type == type)
            return entry.name;
    return nullptr;
}

// --- brackets ----------------------------------------------------------------------------------

ScSignalBeginEnd::ScSignalBeginEnd(MessageType type, const zuncore::UTF16String& name) : mType(type), mName(name)
{
    // If a receiver throws here, the constructor does not finish, so the destructor does not run
    // and no end follows.
    SendManagerMessage(MessageWhat::kBegin, mType, 0, zuncore::UTF16String(), mName);
}

ScSignalBeginEnd::~ScSignalBeginEnd()
{
    // A receiver that throws must not take the process down from a destructor.
    try {
        // The value of an end is the success flag and not the value given to SignalSuccess; the
        // text is the one from the latest SignalSuccess.
        SendManagerMessage(MessageWhat::kEnd, mType, static_cast<int>(mSuccess), mText, mName);
    } catch (...) {
    }
}

// Sends its change at once, inside the bracket. The members are set first, so the end reports
// success even if a receiver throws during this send.
void ScSignalBeginEnd::SignalSuccess(int value, zuncore::UTF16String text)
{
    mSuccess = 1;
    mValue = value;
    mText = std::move(text);
    SendManagerMessage(MessageWhat::kChange, mType, mValue, mText, mName);
}

// --- receivers ---------------------------------------------------------------------------------

// The slot's link to its receiver. The signal holds it; the receiver cuts it before it goes, and
// a delivery in progress on another thread is waited for.
struct AudioDeviceMessageReceiver::Delivery {
    std::mutex mutex;
    std::condition_variable idle;
    AudioDeviceMessageReceiver* receiver = nullptr;
    // One entry per delivery in progress. A thread appears twice when a hook causes another
    // message to the same receiver.
    std::vector<std::thread::id> delivering;

    // Call with the mutex held, since it walks the list. The calling thread's own entries are left
    // out, because waiting for those would never end.
    std::size_t DeliveringElsewhere() const
    {
        const auto self = std::this_thread::get_id();
        return static_cast<std::size_t>(std::count_if(delivering.begin(), delivering.end(),
                                                      [self](const std::thread::id& id) { return id != self; }));
    }

    static void Deliver(const std::shared_ptr<Delivery>& delivery, MessageWhat what, MessageType type, int value,
                        const zuncore::UTF16String& text, const zuncore::UTF16String& name)
    {
        AudioDeviceMessageReceiver* receiver = nullptr;
        {
            // The check and the entry in the list share one lock: either Disconnect sees this
            // delivery and waits for it, or this delivery sees the null receiver and returns.
            std::lock_guard<std::mutex> lock(delivery->mutex);
            receiver = delivery->receiver;
            if (!receiver)
                return;
            delivery->delivering.push_back(std::this_thread::get_id());
        }
        // Leaves through a destructor so that a hook that throws also removes its entry; a
        // leftover entry would keep Disconnect on another thread waiting forever.
        struct Leave {
            Delivery& delivery;
            ~Leave()
            {
                std::lock_guard<std::mutex> lock(delivery.mutex);
                // Removes a single entry, so an outer delivery on the same thread stays
                // registered.
                const auto it = std::find(delivery.delivering.begin(), delivery.delivering.end(),
                                          std::this_thread::get_id());
                if (it != delivery.delivering.end())
                    delivery.delivering.erase(it);
                delivery.idle.notify_all();
            }
        } leave{*delivery};
        // Called without the mutex, since a hook may cause a nested message or call Disconnect,
        // and both lock it again.
        receiver->HandleAudioIOMessage(what, type, value, text, name);
    }
};

AudioDeviceMessageReceiver::DeviceData::~DeviceData() = default;

// Resets to the values that the comparison methods also use for a missing device: a rate of 0, no
// channels and empty UIDs.
void AudioDeviceMessageReceiver::DeviceData::Clear()
{
    alive = false;
    inputUID.clear();
    outputUID.clear();
    sampleRate = 0.0f;
    ioBlockSize = 0;
    inputChannels = 0;
    outputChannels = 0;
}

AudioDeviceMessageReceiver::AudioDeviceMessageReceiver() : AudioDeviceMessageReceiver(true) {}

AudioDeviceMessageReceiver::AudioDeviceMessageReceiver(bool listening)
    : mListening(listening ? 1 : 0), mSnapshot(new DeviceData()), mDelivery(std::make_shared<Delivery>())
{
    mDelivery->receiver = this;
    // Without a manager the receiver stays unconnected, and StartListening does not connect it
    // later.
    if (!IsInitialized())
        return;
    const AudioDeviceMgrPtr manager = GetManager();
    if (!manager)
        return;
    // The slot captures this shared record and not the receiver, so a late call finds a null
    // pointer instead of a destroyed object.
    const std::shared_ptr<Delivery> delivery = mDelivery;
    mConnection = manager->GetSignal().connect(
        [delivery](MessageWhat what, MessageType type, int value, const zuncore::UTF16String& text,
                   const zuncore::UTF16String& name) { Delivery::Deliver(delivery, what, type, value, text, name); });
}

// The derived part is already gone when this runs, so a derived class whose hooks can be called
// from another thread must call Disconnect in its own destructor.
AudioDeviceMessageReceiver::~AudioDeviceMessageReceiver() { Disconnect(); }

void AudioDeviceMessageReceiver::Disconnect()
{
    // The connection goes first so that new messages stop, then the pointer is cleared for a slot
    // call already under way, and last comes the wait for running hooks. The wait releases the
    // mutex, which those deliveries need in order to leave.
    mConnection.disconnect();
    std::unique_lock<std::mutex> lock(mDelivery->mutex);
    mDelivery->receiver = nullptr;
    // A hook that disconnects its own receiver cannot wait for itself.
    mDelivery->idle.wait(lock, [this] { return mDelivery->DeliveringElsewhere() == 0; });
}

void AudioDeviceMessageReceiver::StartListening() { mListening.store(1, std::memory_order_release); }
void AudioDeviceMessageReceiver::StopListening() { mListening.store(0, std::memory_order_release); }
bool AudioDeviceMessageReceiver::IsListening() const { return mListening.load(std::memory_order_acquire) > 0; }

// The bits are reset at the next outermost begin and not at the end, so the answer still holds in
// the end hook and after it.
bool AudioDeviceMessageReceiver::HasChanged(MessageType type) const
{
    const std::uint32_t bit = static_cast<std::uint32_t>(type) % 32u;
    return (mChangedBits & (1u << bit)) != 0;
}

void AudioDeviceMessageReceiver::OnAudioIOBeginMessage(bool, MessageType, int, const zuncore::UTF16String&,
                                                       const zuncore::UTF16String&)
{
}

void AudioDeviceMessageReceiver::OnAudioIOEndMessage(bool, MessageType, int, const zuncore::UTF16String&,
                                                     const zuncore::UTF16String&)
{
}

void AudioDeviceMessageReceiver::OnAudioIOProcessChange(MessageType, int, const zuncore::UTF16String&,
                                                        const zuncore::UTF16String&)
{
}

// Meaningful inside a bracket. Outside one the snapshot is cleared, so this merely tells whether a
// device with a rate other than 0 is present.
bool AudioDeviceMessageReceiver::HasSampleRateChanged() const
{
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    const float current = device ? device->GetSampleRate() : 0.0f;
    return !(mSnapshot->sampleRate == current);
}

bool AudioDeviceMessageReceiver::HasDeviceUIDChanged(bool input) const
{
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    const zuncore::UTF16String current = device ? device->GetDeviceUID(input) : zuncore::UTF16String();
    return (input ? mSnapshot->inputUID : mSnapshot->outputUID) != current;
}

bool AudioDeviceMessageReceiver::HasChannelConfigChanged(bool input) const
{
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    const std::uint32_t current = device ? device->GetNumberOfChannels(input) : 0;
    return (input ? mSnapshot->inputChannels : mSnapshot->outputChannels) != current;
}

const AudioDeviceMessageReceiver::DeviceData& AudioDeviceMessageReceiver::GetSnapshot() const { return *mSnapshot; }

int AudioDeviceMessageReceiver::GetDepth() const { return mDepth.load(std::memory_order_acquire); }

void AudioDeviceMessageReceiver::HandleAudioIOMessage(MessageWhat what, MessageType type, int value,
                                                      const zuncore::UTF16String& text,
                                                      const zuncore::UTF16String& name)
{
    if (!IsListening())
        return;
    switch (what) {
    case MessageWhat::kBegin: {
        // fetch_add returns the old depth: 0 becomes 1 and is outermost, while a nested begin
        // takes 1 to 2 and keeps the outer bracket's snapshot and bits.
        const bool outermost = mDepth.fetch_add(1, std::memory_order_acq_rel) + 1 == 1;
        if (outermost) {
            mChangedBits = 0;
            DeviceData& snapshot = *mSnapshot;
            // Cleared first, so that with no current device the snapshot holds empty values and
            // not those of an earlier bracket.
            snapshot.Clear();
            if (const AudioDeviceAccessorPtr device = GetCurrentDevice()) {
                snapshot.alive = device->IsAlive();
                snapshot.inputUID = device->GetDeviceUID(true);
                snapshot.outputUID = device->GetDeviceUID(false);
                snapshot.sampleRate = device->GetSampleRate();
                snapshot.ioBlockSize = device->GetIOBlockSize();
                snapshot.inputChannels = device->GetNumberOfChannels(true);
                snapshot.outputChannels = device->GetNumberOfChannels(false);
            }
            mOpenType = type;
        }
        OnAudioIOBeginMessage(outermost, type, value, text, name);
        break;
    }
    case MessageWhat::kChange: {
        const std::uint32_t bit = static_cast<std::uint32_t>(type);
        // Shifting a 32-bit value by 32 or more is undefined, so such a type is dropped before its
        // hook is called.
        if (bit >= 32u)
            return;
        mChangedBits |= 1u << bit;
        OnAudioIOProcessChange(type, value, text, name);
        break;
    }
    case MessageWhat::kEnd: {
        // An end without its begin (listening switched on inside a bracket) leaves the depth at 0.
        std::int32_t depth = mDepth.load(std::memory_order_acquire);
        // A failed exchange reloads depth and a successful one leaves it, so after the loop depth
        // is the value before this end: 2 means still nested, 1 or 0 outermost.
        while (depth > 0 && !mDepth.compare_exchange_weak(depth, depth - 1, std::memory_order_acq_rel)) {
        }
        const bool outermost = depth <= 1;
        OnAudioIOEndMessage(outermost, type, value, text, name);
        // Cleared after the hook, so that the hook can still compare the device with its state at
        // the begin.
        if (outermost)
            mSnapshot->Clear();
        break;
    }
    }
}

} // namespace zunaudiodevice
