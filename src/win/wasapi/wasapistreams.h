#pragma once
// The WASAPI streams: WasapiIn and WasapiOut, the two Wave streams of a WASAPI device. One stream
// serves every endpoint of one sound card in one direction: it opens an event-driven client per
// endpoint that has channels in its direction (through its endpoint opener, OpenCaptureClient or
// OpenRenderClient by default), waits on their events on its own thread and moves one buffer of
// frames per cycle between the endpoints and one interleaved buffer of all the card's channels,
// the endpoints' channels side by side in record order. Samples are 32-bit float in shared mode
// and 16-bit PCM in exclusive mode.
//
// Threads: the capture thread (started by the open) waits for all endpoint events (300 ms), reads
// one buffer from every endpoint and hands it to the data callback. The render thread (started by
// StartServiceThread) waits for any event in shared mode and for all in exclusive mode (500 ms) and
// calls the tick; the owner's tick calls RenderToEndpoints. Both register with MMCSS as "Audio" and
// reach their stream only through its live table (FindLive). The client list and the events change
// only while the stream's thread is not running: Close stops the thread first.
//
// An endpoint that fails while running (its service, padding or buffer) is reported once through
// the endpoint-lost callback (4, an empty text) and sets the stop flag, so that thread ends.
#include "win/common/winsdk.h"

#include "win/common/wave.h"
#include "win/wasapi/wasapiendpoints.h"

#include "classes/endpointchanges.h"

#include <zunaudiodevice/export.h>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zunaudiodevice {

class WasapiIn;
class WasapiOut;
using WasapiInPtr = boost::intrusive_ptr<WasapiIn>;
using WasapiOutPtr = boost::intrusive_ptr<WasapiOut>;

// The result of an open in which no endpoint of the direction opened.
inline constexpr std::uint32_t kWasapiNoEndpointOpened = 277;
// The code the endpoint-lost callback gets.
inline constexpr int kWasapiEndpointLost = 4;

// What both directions share: the record, the mode, one client and event per opened endpoint.
class ZUNAUDIODEVICE_API WasapiStream : public Wave {
public:
    using EndpointLostCallback = boost::function<bool(int code, const DeviceChangeVariant& change)>;

    // No-ops: the clients start in the open.
    std::uint32_t Start() override;
    std::uint32_t Reset() override;
    std::uint32_t PrepareBuffers() override;
    std::uint32_t UnprepareBuffers() override;
    std::uint32_t QueryFormat(std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format) override;
    // Stops the thread, then every client (Stop, release); closes every event. 0.
    std::uint32_t Close() override;
    // Opens one client per endpoint of the direction (the format is not used: the endpoints get
    // theirs from the mode); 0 when any opened, else kWasapiNoEndpointOpened.
    std::uint32_t OpenDevice(const WAVEFORMATEXTENSIBLE& format) override;
    bool StopCallbackThread() override;

    bool IsShared() const { return mShared; }
    const WasapiDeviceRecord& GetRecord() const { return mRecord; }
    // Bytes of one endpoint sample: 4 shared, 2 exclusive.
    std::uint32_t GetEndpointSampleBytes() const { return mShared ? 4u : 2u; }
    // The endpoint with that UID has an open client.
    bool HasClient(const zuncore::UTF16String& uid) const;
    std::size_t GetClientCount() const;
    std::size_t GetEventCount() const { return mEvents.size(); }

protected:
    WasapiStream(const WasapiDeviceRecord& record, bool shared, bool isInput, std::uint32_t deviceId,
                 std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t framesPerBuffer, double latencyMs,
                 const EndpointLostCallback& endpointLost, const WasapiEndpointOpener& opener);
    ~WasapiStream() override;

    // The endpoint's channels in this stream's direction.
    std::uint32_t EndpointChannels(const DeviceInfo& endpoint) const;
    // Open's common part: close, one open attempt in the mode's format with the record's channels,
    // the Wave buffers and the stream's own buffers. 0, kWasapiNoEndpointOpened, 7 or a close's answer.
    std::uint32_t OpenEndpoints();
    // Reports a lost endpoint once per open and sets the stop flag.
    void ReportEndpointLost();
    // The events copied into waits (at most MAXIMUM_WAIT_OBJECTS); their count.
    DWORD CopyEvents(HANDLE* waits) const;
    void ReleaseClients();
    virtual void AllocateStreamBuffers() = 0;

    const WasapiDeviceRecord mRecord;
    const bool mShared;
    const bool mIsInput;
    // One entry per record endpoint: its client, or null (no channels in the direction, not opened).
    std::vector<win::ComPtr<IAudioClient>> mClients;
    std::vector<HANDLE> mEvents;
    EndpointLostCallback mEndpointLost;
    WasapiEndpointOpener mOpener;
    std::atomic<bool> mLostReported{false};
};

class ZUNAUDIODEVICE_API WasapiIn : public WasapiStream {
public:
    // The interleaved buffer of one cycle (channels x endpoint sample bytes x frames).
    using DataCallback = boost::function<int(std::uint8_t* data)>;

    WasapiIn(const WasapiDeviceRecord& record, bool shared, std::uint32_t deviceId, std::uint32_t channels,
             std::uint32_t sampleRate, std::uint32_t framesPerBuffer, double latencyMs, const DataCallback& data,
             const EndpointLostCallback& endpointLost, const WasapiEndpointOpener& opener = &OpenCaptureClient);
    ~WasapiIn() override;

    // Opens the endpoints and starts the capture thread (also when none opened for a stream of 0
    // channels); the open's answer, 7 when the thread does not start.
    std::uint32_t Open() override;
    std::uint32_t Pause() override;

    static DWORD WINAPI CaptureThreadProc(LPVOID stream);
    static WasapiInPtr FindLive(const void* stream);

    // One cycle: every endpoint's packets into its block, interleaved at its channel offset, then
    // the data callback.
    void ReadPackets();
    // Up to frames per buffer frames of the endpoint's packets into block (zeros where a packet is
    // silent or none came); a packet beyond the capacity is released with its surplus.
    void GetPackets(std::uint8_t* block, std::size_t endpoint, std::uint32_t channels);
    const std::uint8_t* GetInterleavedBuffer() const { return mInterleaved.data(); }

private:
    void AllocateStreamBuffers() override;

    DataCallback mData;
    std::vector<std::uint8_t> mEndpointBlock;
    std::vector<std::uint8_t> mInterleaved;
};

class ZUNAUDIODEVICE_API WasapiOut : public WasapiStream {
public:
    using TickCallback = boost::function<void()>;
    using PreServiceCallback = boost::function<void()>;
    using FillCallback = boost::function<int(WAVEHDR* header, bool& stop)>;
    using DoneReportCallback = boost::function<void(int fillResult, bool written, int doneCount)>;

    WasapiOut(const WasapiDeviceRecord& record, bool shared, std::uint32_t deviceId, std::uint32_t channels,
              std::uint32_t sampleRate, std::uint32_t framesPerBuffer, double latencyMs, const TickCallback& tick,
              const PreServiceCallback& preService, const FillCallback& fill, const DoneReportCallback& doneReport,
              const EndpointLostCallback& endpointLost, const WasapiEndpointOpener& opener = &OpenRenderClient);
    ~WasapiOut() override;

    std::uint32_t Open() override;
    // Exclusive mode: every output endpoint's buffer released as silence; 0.
    std::uint32_t Pause() override;

    // Exclusive mode: the silence preroll first; then the render thread. False when it exists.
    bool StartServiceThread(int priority);
    static DWORD WINAPI RenderThreadProc(LPVOID stream);
    static WasapiOutPtr FindLive(const void* stream);

    // The owner's tick: one buffer from the fill callback spread over the endpoints. Shared mode
    // renders only when every endpoint has room for a buffer; nothing without a buffer header.
    void RenderToEndpoints();
    bool CanRenderShared();
    void WriteShared(const std::uint8_t* block, std::size_t endpoint, std::uint32_t channels);
    void WriteExclusive(const std::uint8_t* block, std::size_t endpoint, std::uint32_t channels);
    // The endpoint's whole buffer released as silence.
    void PrerollSilence(std::size_t endpoint);

private:
    void AllocateStreamBuffers() override;
    void PrerollAll();
    // One buffer of frames per buffer frames (bytes of block) into the endpoint.
    void WriteBlock(IAudioRenderClient* render, const std::uint8_t* block, std::size_t bytes);

    TickCallback mTick;
    PreServiceCallback mPreService;
    FillCallback mFill;
    DoneReportCallback mDoneReport;
    std::vector<std::uint8_t> mScratch;
    // The clients' buffers: the render thread writes under it (tried: busy skips the writes), the
    // preroll on the owner's thread waits for it.
    std::mutex mClientMutex;
};

} // namespace zunaudiodevice
