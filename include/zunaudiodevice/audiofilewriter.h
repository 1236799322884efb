#pragma once
// Records planar float blocks into a WAV file of 32-bit float samples. The caller's (audio)
// thread only copies into a preallocated ring; a writer thread of its own moves the frames to
// the file in chunks, and the destructor writes the rest and fills in the sizes.
#include <zunaudiodevice/export.h>

#include <zuncore/utility/refcounted.h>
#include <zuncore/utility/strings.h>

#include <cstdint>
#include <memory>

namespace zunaudiodevice {

class ZUNAUDIODEVICE_API AudioFileWriter : public zuncore::utility::RefCountedObject {
public:
    // Replaces the file at path. The writer stays inert (no file, PutAudio does nothing) when the
    // directory of path does not exist, the file cannot be created, or the format cannot be
    // stored in a WAV header (channels outside 1..16383, a rate below 1 Hz, NaN or beyond 32
    // bits, a byte rate beyond 32 bits); a trace line then says why.
    AudioFileWriter(int channels, float sampleRate, const zuncore::UTF16String& path);
    ~AudioFileWriter() override;

    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // planar[c][k] is sample k of channel c (c < channels, k < frames). Never allocates, locks or
    // touches the file. Frames that find the ring full are dropped and counted; a null planar
    // pointer (or channel pointer) or a negative frame count makes the call do nothing.
    void PutAudio(float** planar, int unused, int frames);

    // True when the writer records: the file was made and its header written; false when inert.
    bool IsOpen() const noexcept;

    // Frames lost so far: those that found the ring full and, after the final flush, those past
    // the 32-bit size limit of the data chunk.
    std::uint64_t GetDroppedFrameCount() const noexcept;

    // Test seams. Without the writer thread frames reach the file only through
    // RunWriterPassForTesting and the final flush; dataByteLimit lowers the size limit of the
    // data chunk (it never rises above what the 32-bit RIFF and data sizes hold).
    struct TestingOptions {
        bool startWriterThread = true;
        std::uint64_t dataByteLimit = 0xFFFFFFFFull;
    };
    AudioFileWriter(int channels, float sampleRate, const zuncore::UTF16String& path, const TestingOptions& options);
    // One pass of the writer loop on the calling thread (only without the writer thread): writes
    // one chunk when a chunk is pending and fits under the size limit. The frames written.
    std::uint32_t RunWriterPassForTesting();
    // Frames in the ring that the writer has not taken yet.
    std::uint32_t GetPendingFrameCountForTesting() const noexcept;

    class Impl;

private:
    std::unique_ptr<Impl> mImpl; // null: inert
};

} // namespace zunaudiodevice
