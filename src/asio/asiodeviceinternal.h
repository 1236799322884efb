#pragma once
// What the ASIO device's sources share: the current device behind the gate its callbacks pass,
// and the buffer switch's set-up.
#include "asio/asioaudiodevice.h"

#include <zuncore/utility/strings.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zunaudiodevice {

namespace asiodetail {

// The current device and the callbacks on their way to it. A callback counts itself in, reads
// the pointer and takes a reference only while the device lives; whoever takes the device out
// clears the pointer and waits until the callbacks counted in have left.
struct CurrentDeviceGate {
    std::atomic<AsioAudioDevice*> device{nullptr};
    std::atomic<int> inFlight{0};
};

CurrentDeviceGate& Gate() noexcept;
// The callbacks the calling thread is inside (a wait does not count them).
extern thread_local int tGateDepth;
// Waits for the callbacks of other threads that are inside the gate.
void WaitForGate() noexcept;

// f (the current device, referenced, or null); the reference goes only after the call has left
// the gate, so a last reference released here never waits for the gate.
template <class F>
auto WithCurrentDevice(F&& f) -> decltype(f(static_cast<AsioAudioDevice*>(nullptr)))
{
    CurrentDeviceGate& gate = Gate();
    AsioAudioDevicePtr held;
    struct Leave {
        CurrentDeviceGate& gate;
        ~Leave()
        {
            gate.inFlight.fetch_sub(1, std::memory_order_seq_cst);
            --tGateDepth;
        }
    };
    ++tGateDepth;
    gate.inFlight.fetch_add(1, std::memory_order_seq_cst);
    const Leave leave{gate};
    AsioAudioDevice* device = gate.device.load(std::memory_order_seq_cst);
    if (device && device->TryAddRef())
        held.reset(device, false);
    return f(held.get());
}

// A driver's text of at most size bytes (up to its first NUL), ASCII to UTF-16.
zuncore::UTF16String NameText(const char* text, std::size_t size);
// A count of the debug database (default "1"), read as a base-10 integer.
std::int32_t ReadDebugCount(const char* key);

} // namespace asiodetail

// What the buffer switch works with, fixed by the open for the buffers it made.
struct AsioAudioDevice::SwitchSetup {
    struct Channel {
        bool isInput;
        std::uint32_t channel; // index into that direction's physical streams
        asio::ASIOSampleType type;
        void* halves[2];
    };

    explicit SwitchSetup(const AsioAudioDeviceInfo& info);

    std::uint32_t frames;
    std::vector<Channel> channels;
    std::unique_ptr<float[]> scratch;
    bool outputReadySupported;
    // The device's name in UTF-8 for the dropout line, cut and terminated.
    char deviceName[256];
};

} // namespace zunaudiodevice
