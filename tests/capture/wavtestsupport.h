/*
 * Feeds an audio writer with a predictable ramp and reads the resulting file back without using
 * the writer's code. RampSource makes planar blocks, FeedWithPasses pushes them into a Writer and
 * drains it by hand, and ReadWav turns the file into a WavFile that HoldsRamp compares with the
 * same RampValue formula. Because each value follows from frame, channel and channel count alone,
 * no copy of the input has to be kept. Tests derive from ScratchDirTest for their paths and should
 * let the writer finish before they read its file.
 */
#pragma once
// Helpers of the WAV writer tests: a scratch directory per test, a ramp source of planar blocks
// and a small RIFF/WAVE parser that walks the chunks of a file on its own.
#include <zunaudiodevice/audiofilewriter.h>

#include <zuncore/filesupport/file.h>
#include <zuncore/utility/guid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace wavtest {

namespace fs = std::filesystem;

inline zuncore::UTF16String Str(const std::u16string& s) { return zuncore::UTF16String(s.begin(), s.end()); }
inline std::u16string Units(const zuncore::UTF16String& s) { return std::u16string(s.data(), s.size()); }

// The 2 MiB ring holds 524288 samples; one frame slot stays empty.
inline std::uint32_t RingCapacity(int channels) { return 524288u / static_cast<std::uint32_t>(channels); }

// Sample k of channel c in a ramp of n channels: distinct and exact in float below 2^24 samples.
inline float RampValue(std::uint64_t k, int c, int n)
{
    // Interleaved sample number, wrapped at 2^24 because a float holds each integer exactly up to
    // there. Frame 5, channel 1 of 2 gives 5 * 2 + 1 = 11, so a swapped channel or a lost frame
    // shows up as a wrong value.
    return static_cast<float>((k * static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(c)) % 16777216u);
}

// Planar blocks of a ramp, continuing from block to block.
class RampSource {
public:
    // maxFrames fixes the size of each channel buffer for good; Next does not check its argument
    // against it.
    RampSource(int channels, int maxFrames)
        : mChannels(channels), mData(static_cast<std::size_t>(channels), std::vector<float>(maxFrames)),
          mPointers(static_cast<std::size_t>(channels))
    {
        // These pointers stay valid because the inner vectors are not resized after construction.
        for (int c = 0; c < channels; ++c)
            mPointers[static_cast<std::size_t>(c)] = mData[static_cast<std::size_t>(c)].data();
    }

    // Fills the next frames of the ramp; the planar pointers.
    float** Next(int frames)
    {
        // Each call overwrites the same buffers from their start, so the caller must be done with
        // one block before asking for the next.
        for (int c = 0; c < mChannels; ++c)
            for (int k = 0; k < frames; ++k)
                mData[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)] =
                    RampValue(mFrame + static_cast<std::uint64_t>(k), c, mChannels);
        // Advanced after the fill, so the next block continues where this one ended: after 1000
        // frames it starts with ramp frame 1000.
        mFrame += static_cast<std::uint64_t>(frames);
        return mPointers.data();
    }
    std::uint64_t FramesMade() const { return mFrame; }

private:
    int mChannels;
    std::uint64_t mFrame = 0;
    std::vector<std::vector<float>> mData;
    std::vector<float*> mPointers;
};

inline std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    // Little-endian: bytes 34 12 give 0x1234. The caller must make sure that both bytes exist.
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    // The upper half is widened before the shift, since a 16-bit value promotes to a signed int
    // and could shift into the sign bit.
    return static_cast<std::uint32_t>(U16(b, at)) | (static_cast<std::uint32_t>(U16(b, at + 2)) << 16);
}

// The parsed fields together with the whole file. When parsing fails, valid stays false, error
// tells why, and fields not yet reached keep their zeros.
struct WavFile {
    bool valid = false;  // RIFF/WAVE with a fmt and a data chunk, every chunk inside the file
    std::string error;
    std::vector<std::uint8_t> bytes;
    std::uint32_t riffSize = 0;
    std::uint32_t fmtSize = 0;
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t avgBytesPerSec = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t extraSize = 0;
    std::uint16_t validBits = 0;
    std::uint32_t channelMask = 0;
    // The 16 raw bytes of the format identifier, empty unless the fmt chunk has at least 40 bytes.
    std::vector<std::uint8_t> subFormat;
    std::size_t dataOffset = 0;
    std::uint32_t dataSize = 0;

    // Integer division leaves out an incomplete last frame, and a zero blockAlign gives 0 instead
    // of a division by zero.
    std::uint64_t Frames() const { return blockAlign ? dataSize / blockAlign : 0; }
    float Sample(std::uint64_t frame, int channel) const
    {
        float v;
        // Copied because the bytes need not be aligned for a float. With blockAlign 8, frame 3 of
        // channel 1 lies 3 * 8 + 4 = 28 bytes into the data. Samples are taken as 4 bytes wide,
        // and the range is the caller's duty.
        std::memcpy(&v, bytes.data() + dataOffset + frame * blockAlign + static_cast<std::size_t>(channel) * 4, 4);
        return v;
    }
};

inline std::vector<std::uint8_t> ReadBytes(const zuncore::UTF16String& path)
{
    std::vector<std::uint8_t> out;
    // A file that can't be opened yields an empty vector, which ParseWav then reports as a missing
    // header.
    std::FILE* f = zuncore::filesupport::File(path).OpenStdio("rb");
    if (!f)
        return out;
    std::uint8_t buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        out.insert(out.end(), buffer, buffer + n);
        // A short read ends the loop. If the length is an exact multiple of 65536, one more read
        // returns 0 and appends nothing.
        if (n < sizeof buffer)
            break;
    }
    std::fclose(f);
    return out;
}

inline WavFile ParseWav(std::vector<std::uint8_t> bytes)
{
    WavFile w;
    w.bytes = std::move(bytes);
    // Bound after the move, so it refers to the bytes that the result owns.
    const auto& b = w.bytes;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        w.error = "no RIFF/WAVE header";
        return w;
    }
    // Recorded for the tests to check; the walk below goes by the real number of bytes.
    w.riffSize = U32(b, 4);
    bool haveFmt = false, haveData = false;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id(reinterpret_cast<const char*>(b.data() + at), 4);
        const std::uint32_t size = U32(b, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            // The first 16 bytes are read without further checks, so both the minimum size and the
            // end of the file are tested before any field.
            if (size < 16 || body + size > b.size()) {
                w.error = "bad fmt chunk";
                return w;
            }
            haveFmt = true;
            w.fmtSize = size;
            w.formatTag = U16(b, body);
            w.channels = U16(b, body + 2);
            w.sampleRate = U32(b, body + 4);
            w.avgBytesPerSec = U32(b, body + 8);
            w.blockAlign = U16(b, body + 12);
            w.bitsPerSample = U16(b, body + 14);
            if (size >= 18)
                w.extraSize = U16(b, body + 16);
            // The extension takes 2 bytes of valid bits, 4 of channel mask and 16 of identifier,
            // starting at 18: 18 + 22 = 40.
            if (size >= 40) {
                w.validBits = U16(b, body + 18);
                w.channelMask = U32(b, body + 20);
                w.subFormat.assign(b.begin() + static_cast<std::ptrdiff_t>(body + 24),
                                   b.begin() + static_cast<std::ptrdiff_t>(body + 40));
            }
        } else if (id == "data") {
            if (body + size > b.size()) {
                w.error = "data chunk reaches past the end of the file";
                return w;
            }
            haveData = true;
            w.dataOffset = body;
            w.dataSize = size;
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte that the size
        // does not count: size 5 moves on by 8 + 5 + 1 = 14. Chunks with another id are stepped
        // over the same way.
        at = body + size + (size & 1u);
    }
    if (!haveFmt || !haveData) {
        w.error = "fmt or data chunk missing";
        return w;
    }
    w.valid = true;
    return w;
}

inline WavFile ReadWav(const zuncore::UTF16String& path) { return ParseWav(ReadBytes(path)); }

// Expects frames [0, count) of the file to be frames [first, first + count) of the ramp.
inline ::testing::AssertionResult HoldsRamp(const WavFile& w, std::uint64_t fileFrame, std::uint64_t rampFrame,
                                            std::uint64_t count)
{
    // Stops at the first difference, which is the most telling one when frames were lost. A count
    // of 0 succeeds, and the range must lie inside the file's data.
    for (std::uint64_t k = 0; k < count; ++k)
        for (int c = 0; c < w.channels; ++c) {
            const float want = RampValue(rampFrame + k, c, w.channels);
            const float got = w.Sample(fileFrame + k, c);
            if (got != want)
                return ::testing::AssertionFailure() << "file frame " << (fileFrame + k) << " channel " << c
                                                     << " holds " << got << ", ramp frame " << (rampFrame + k)
                                                     << " is " << want;
        }
    return ::testing::AssertionSuccess();
}

// A scratch directory of its own under the temporary directory, removed afterwards.
class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh identifier keeps tests that run at the same time out of each other's files.
        const auto guid = zuncore::utility::Guid::Create().AsString();
        mDir = fs::temp_directory_path() / fs::path(u"zad-wav-" + Units(guid));
        fs::create_directory(mDir);
    }
    void TearDown() override
    {
        // The error_code overload reports a failed removal without throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(mDir, ec);
    }

    zuncore::UTF16String PathOf(const std::u16string& name) const { return Str((mDir / fs::path(name)).u16string()); }
    fs::path FsPath(const std::u16string& name) const { return mDir / fs::path(name); }

    fs::path mDir;
};

using Writer = zunaudiodevice::AudioFileWriter;

// Without the thread, audio leaves the ring only when the test runs a pass, so the results don't
// depend on timing.
inline Writer::TestingOptions WithoutThread()
{
    Writer::TestingOptions o;
    o.startWriterThread = false;
    return o;
}

// Puts `total` ramp frames in blocks of `block` into a writer without its thread, running writer
// passes after each block until none writes. Returns the frames the passes wrote.
inline std::uint64_t FeedWithPasses(Writer& writer, RampSource& ramp, std::uint64_t total, int block,
                                    std::vector<std::uint32_t>* passes = nullptr)
{
    std::uint64_t written = 0;
    // total counts from the ramp's beginning, not from this call: a ramp that has already made 400
    // frames adds 600 for a total of 1000.
    while (ramp.FramesMade() < total) {
        const int frames = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(block), total - ramp.FramesMade()));
        writer.PutAudio(ramp.Next(frames), 0, frames);
        // A pass returns 0 when it wrote nothing. Draining after each block keeps the ring from
        // filling, even when the total is more than twice its size.
        while (const std::uint32_t n = writer.RunWriterPassForTesting()) {
            written += n;
            if (passes)
                passes->push_back(n);
        }
    }
    return written;
}

} // namespace wavtest
