// The ASIO buffer switch: each half the driver hands over is converted between the driver's
// sample types and the device's physical streams, then the device's I/O block runs and the driver
// is told that the outputs are ready. On the driver's thread: nothing here allocates or waits.
#include "asio/asioaudiodevice.h"
#include "asio/asiodeviceinternal.h"
#include "asio/asiosampleconversion.h"

#include <zunaudiodevice/audiodevicephysicalstream.h>

#include <zuncore/debug/trace.h>
#include <zuncore/threads/threadid.h>
#include <zuncore/utility/strings.h>
#include <zuncore/utility/time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

namespace zunaudiodevice {

namespace zasio = zunaudiodevice::asio;

namespace {

// Only an explicit setting of the category counts, not the default level.
zuncore::debug::TraceSite sDropoutTrace("Dropout", 6, false);

// "<thread> <Dropout> <6> Dropout in <name> on output stream(s).\n", built on the stack.
void TraceDropout(const char* deviceName) noexcept
{
    // One byte is held back from end, so the terminator fits however long the pieces are. Each
    // piece is cut to the room left, and to_chars returns end when the number does not fit, so at
    // never passes end.
    char line[512];
    char* at = line;
    char* const end = line + sizeof line - 1;
    const auto append = [&](const char* text) {
        const std::size_t room = static_cast<std::size_t>(end - at);
        const std::size_t n = std::min(std::strlen(text), room);
        std::memcpy(at, text, n);
        at += n;
    };
    append("<");
    at = std::to_chars(at, end, zuncore::threads::GetCurrentThreadID()).ptr;
    append("> <Dropout> <6> Dropout in ");
    append(deviceName);
    append(" on output stream(s).\n");
    *at = '\0';
    zuncore::debug::Trace(line);
}

} // namespace

// Flattens the driver's records into one channel list: inputs come first, and output numbers start
// again at 0. With 2 inputs and 2 outputs, i = 3 becomes output channel 1. Without buffer or
// channel records the list stays empty, and the switch then converts nothing but still runs the
// I/O block.
AsioAudioDevice::SwitchSetup::SwitchSetup(const AsioAudioDeviceInfo& info)
    : frames(info.ioBlockSize), scratch(new float[info.ioBlockSize == 0 ? 1 : info.ioBlockSize]()),
      outputReadySupported(info.outputReadySupported)
{
    channels.reserve(info.totalChannels);
    for (std::uint32_t i = 0; i < info.totalChannels && info.bufferInfos && info.channelInfos; ++i) {
        const bool input = i < info.numberOfInputChannels;
        Channel channel;
        channel.isInput = input;
        channel.channel = input ? i : i - info.numberOfInputChannels;
        channel.type = info.channelInfos[i].type;
        channel.halves[0] = info.bufferInfos[i].buffers[0];
        channel.halves[1] = info.bufferInfos[i].buffers[1];
        channels.push_back(channel);
    }
    const zuncore::UTF8String name = zuncore::utility::UTF16to8(info.name);
    // At most 255 bytes are kept. If a two-byte character sits at 254 and 255, name[255] is its
    // second byte, so n steps back to 254 and the whole character goes.
    std::size_t n = std::min(name.size(), sizeof deviceName - 1);
    // Never inside a UTF-8 sequence.
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0u) == 0x80u)
        --n;
    std::memcpy(deviceName, name.data(), n);
    deviceName[n] = '\0';
}

void AsioAudioDevice::BufferSwitch(std::int32_t bufferIndex, zasio::ASIOBool directProcess)
{
    asiodetail::WithCurrentDevice([&](AsioAudioDevice* device) {
        // Only while a device is current: its driver is not released before this call has left.
        if (!device)
            return 0;
        zasio::ASIOTime time;
        std::memset(&time, 0, sizeof time);
        zasio::ASIOSamples position{};
        zasio::ASIOTimeStamp stamp{};
        // When the driver gives no position, the zeroed record goes on with neither valid flag
        // set.
        if (zasio::ASIOGetSamplePosition(&position, &stamp) == zasio::ASE_OK) {
            time.timeInfo.samplePosition = position;
            time.timeInfo.systemTime = stamp;
            time.timeInfo.flags = zasio::kAsioSystemTimeValid | zasio::kAsioSamplePositionValid;
        }
        device->ProcessAsioBuffers(&time, bufferIndex, directProcess);
        return 0;
    });
}

zasio::ASIOTime* AsioAudioDevice::BufferSwitchTimeInfo(zasio::ASIOTime* time, std::int32_t bufferIndex,
                                                       zasio::ASIOBool directProcess)
{
    asiodetail::WithCurrentDevice([&](AsioAudioDevice* device) {
        if (device)
            device->ProcessAsioBuffers(time, bufferIndex, directProcess);
        return 0;
    });
    return nullptr;
}

void AsioAudioDevice::ProcessAsioBuffers(zasio::ASIOTime*, std::int32_t bufferIndex, zasio::ASIOBool)
{
    // Read once, so the whole call works with one set-up and its frames, scratch and channels
    // belong together.
    const SwitchSetup* setup = mSetup.load(std::memory_order_acquire);
    if (!setup)
        return; // not open (yet)
    const std::uint32_t n = setup->frames;
    const std::uint64_t stamp = zuncore::utility::HighPrecisionTime::GetCurrentTime();
    bool dropout = false;

    // The driver's thread must not wait, so the lock is only tried. If another thread holds it,
    // the streams are left alone for this half: input is dropped and output is silence. A lock
    // that was won is held until the function returns, so also during the I/O block.
    std::unique_lock<std::recursive_mutex> lock(GetMutex(), std::try_to_lock);
    const bool locked = lock.owns_lock();
    // bufferIndex selects one of two halves; another value would read past the array. It skips the
    // conversion only, and the I/O block still runs.
    const bool halfKnown = bufferIndex == 0 || bufferIndex == 1;
    if (!IsProcessingSuspended() && halfKnown) {
        float* const scratch = setup->scratch.get();
        for (const SwitchSetup::Channel& channel : setup->channels) {
            void* const buffer = channel.halves[bufferIndex];
            if (!buffer)
                continue;
            const PhysicalStreamVector& streams = GetPhysicalStreams(channel.isInput);
            AudioDevicePhysicalStreamPtr stream;
            // The stream vector is looked into only under the lock. A channel with no stream at
            // its index keeps a null stream and is treated like one without the lock.
            if (locked && channel.channel < streams.size())
                stream = streams[channel.channel];
            if (channel.isInput) {
                // For Float32 samples points into the driver's own half and not to scratch, so the
                // returned pointer is the one to pass on.
                const float* samples = zasio::ReadAsioInput(channel.type, buffer, scratch, n);
                if (stream)
                    stream->Write(samples, 1, static_cast<int>(n));
            } else {
                const float* samples = nullptr;
                if (stream) {
                    // With n = 512, 300 samples got are a dropout, while 0 or 512 are not.
                    const int got = stream->ReadInterleavedFloat(scratch, 1, static_cast<int>(n), false, true);
                    if (got > 0 && static_cast<std::uint32_t>(got) < n)
                        dropout = true; // an empty stream is no dropout; the rest is zeros
                    samples = scratch;
                }
                // Null samples write silence. Without this the half would keep its old content and
                // the driver could play it again.
                zasio::WriteAsioOutput(channel.type, samples, buffer, n);
            }
        }
    }

    // Runs after the conversion, so the block finds this half's input already in the streams, and
    // what it puts into the output streams goes out at a later switch at the earliest. The stamp
    // was taken before the conversion, so it does not include that time.
    ProcessIOBlock(stamp, false, n);
    if (setup->outputReadySupported)
        (void)zasio::ASIOOutputReady();
    // Left to the end so that reporting does not delay the driver. One switch sends one report,
    // however many output streams ran short.
    if (dropout && IsRunning(false)) {
        if (sDropoutTrace.Enabled())
            TraceDropout(setup->deviceName);
        SendDeviceMessage(kDeviceMessageRequest, kReportDropouts, 1);
    }
}

} // namespace zunaudiodevice
