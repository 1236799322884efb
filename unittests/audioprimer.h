#pragma once
// The playback primer of the self tests: the host side of a device's I/O callback. A sine source
// (SineGeneratorStream) renders a 440 Hz tone into a ring of its own, kept filled by a worker on
// the test's executor (AudioPrimer::Run); the I/O callback (AudioPrimer::OnIO) moves one I/O block
// per call from the source, or from the device input when monitoring, into the output stream.
#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodevicestream.h>
#include <zunaudiodevice/export.h>

#include <zuncore/threads/executor.h>
#include <zuncore/utility/strings.h>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zunaudiodevice {

// A stream that a worker fills ahead of its reader.
class ZUNAUDIODEVICE_API PrefetchStreamBase {
public:
    virtual ~PrefetchStreamBase();
    // The stream the reader reads.
    virtual AudioDeviceStreamPtr GetStream() = 0;
    // Writes frames into the stream when that many are writable; returns the frames written, or
    // the writable count when it is below frames (nothing is written then).
    virtual std::uint32_t Prefetch(std::uint32_t frames) = 0;
    // Prefetch of the stream's own block.
    virtual void PrefetchBlock() = 0;
};

// A 440 Hz sine at 0.2, the same on every channel, rendered block by block into a stream of no
// device (a ring of the next power of two above three blocks). All sine streams of the process
// share one phase, so the tone carries on from one stream to the next.
class ZUNAUDIODEVICE_API SineGeneratorStream : public PrefetchStreamBase, private boost::noncopyable {
public:
    static constexpr float kRadiansPerSecond = 2764.6016f;  // 2 pi 440
    static constexpr float kAmplitude = 0.2f;

    SineGeneratorStream(std::uint32_t frames, std::uint32_t channels, float sampleRate);
    ~SineGeneratorStream() override;

    AudioDeviceStreamPtr GetStream() override;
    std::uint32_t Prefetch(std::uint32_t frames) override;
    void PrefetchBlock() override;

    // The process-wide phase: the frame index of the next sample a sine stream renders. For a
    // whole-numbered rate it wraps after one second of frames (a whole number of cycles), so the
    // samples stay as exact as at the start however long the process plays.
    static std::int32_t GetPhase();
    // The sample at phase for rate: sinf(float(phase) x 2764.6016 / rate) x 0.2.
    static float Sample(std::int32_t phase, float rate);
    // The phase that follows phase after frames frames at rate.
    static std::int32_t Advance(std::int32_t phase, std::uint32_t frames, float rate);

private:
    void AllocateChannelBuffers();

    AudioDeviceChannelMapStreamPtr mStream;
    std::uint32_t mFrames;
    std::uint32_t mChannels;
    float mSampleRate;
    std::unique_ptr<float[]> mSamples;
    std::unique_ptr<float*[]> mChannelPointers;
};

// The host side of the device's I/O callback for one primer pass. OnIO runs on the device's audio
// thread and never waits: it only tries the primer's stream lock (a block that finds it taken by
// SetStreams is skipped) and never touches the manager. Run runs on the test's executor.
class ZUNAUDIODEVICE_API AudioPrimer : private boost::noncopyable {
public:
    // device: the device of the pass, whose I/O block OnIO moves (clamped to the buffers, which
    // hold max(frames, its block size at construction) frames per channel).
    AudioPrimer(AudioDeviceAccessorPtr device, std::uint32_t frames, std::uint32_t channels, float sampleRate,
                bool flag, const zuncore::threads::ThreadedExecutorPtr& executor, bool monitorInput);
    ~AudioPrimer();

    // The I/O callback: one block from the source (or the input when monitoring) to the output.
    void OnIO(std::uint64_t timeStamp, bool preload, bool produce);
    // The worker: keeps the source filled while there is an output stream; with wait it sleeps
    // between refills until OnIO asks for more, at most 1000 ms at a time.
    void Run(bool wait);
    // Replaces both streams (null allowed) and wakes the worker; a null output ends it.
    void SetStreams(AudioDeviceStreamPtr input, AudioDeviceStreamPtr output);

    PrefetchStreamBase& GetSource() { return *mSource; }
    // Produce calls that moved a block, and those skipped because SetStreams held the streams.
    std::uint64_t GetBlocksMoved() const { return mBlocksMoved.load(std::memory_order_relaxed); }
    std::uint64_t GetBlocksSkipped() const { return mBlocksSkipped.load(std::memory_order_relaxed); }

private:
    const AudioDeviceAccessorPtr mDevice;
    const std::uint32_t mFrames;
    const std::uint32_t mChannels;
    const float mSampleRate;
    std::uint32_t mBufferFrames = 0;
    std::unique_ptr<float[]> mSamples;
    std::unique_ptr<float*[]> mChannelBuffers;
    // Guarded by mStreamMutex (OnIO only tries it).
    AudioDeviceStreamPtr mInputStream;
    AudioDeviceStreamPtr mOutputStream;
    std::mutex mStreamMutex;
    std::atomic<bool> mHasOutput{false};
    const bool mFlag;
    const zuncore::threads::ThreadedExecutorPtr mExecutor;
    // The worker sleeps on these; OnIO only tries the mutex.
    std::mutex mWaitMutex;
    std::condition_variable mWake;
    bool mWakeRequested = false;
    const bool mMonitorInput;
    std::unique_ptr<SineGeneratorStream> mSource;
    AudioDeviceStream* mSourceStream = nullptr;
    std::atomic<std::uint64_t> mBlocksMoved{0};
    std::atomic<std::uint64_t> mBlocksSkipped{0};
};

// One pass of the primer test on the default device (LoadDefaultDevice): streams of
// min(device channels, channels) channels each way at rate, the callback for four seconds, a
// quarter second of silence, then everything taken down again and the executor finished and
// joined. False, after one line into out, when there is no current device (the library is not
// initialized).
ZUNAUDIODEVICE_API bool RunPrimerPass(zuncore::UTF16StringStream& out, std::uint32_t frames, std::uint32_t channels,
                                      float rate, bool flag, const zuncore::threads::ThreadedExecutorPtr& executor,
                                      bool monitorInput);

// What the self tests write when the library is not initialized and there is no current device.
ZUNAUDIODEVICE_API extern const char* const kSelfTestNoDeviceLine;

} // namespace zunaudiodevice
