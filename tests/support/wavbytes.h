#pragma once
// WAV files byte by byte for the tests of beep playback: chunks, fmt records and 16-bit samples,
// little-endian, with sizes as given (so a test can also write a size that lies).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zadtest {

using Bytes = std::vector<std::uint8_t>;

inline void PutU16(Bytes& out, std::uint16_t v)
{
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

inline void PutU32(Bytes& out, std::uint32_t v)
{
    PutU16(out, std::uint16_t(v));
    PutU16(out, std::uint16_t(v >> 16));
}

inline void PutId(Bytes& out, const char* id) { out.insert(out.end(), id, id + 4); }

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The 16 bytes of a WAVEFORMATEX before cbSize.
inline Bytes FormatRecord(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t tag = 1)
{
    Bytes out;
    const std::uint16_t align = std::uint16_t(channels * bits / 8);
    PutU16(out, tag);
    PutU16(out, channels);
    PutU32(out, rate);
    PutU32(out, rate * align);
    PutU16(out, align);
    PutU16(out, bits);
    return out;
}

// The 40-byte WAVE_FORMAT_EXTENSIBLE record of integer PCM (cbSize 22).
inline Bytes ExtensibleRecord(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint32_t mask)
{
    Bytes out = FormatRecord(channels, rate, bits, 0xFFFE);
    PutU16(out, 22);
    PutU16(out, bits); // valid bits
    PutU32(out, mask);
    // KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
    const std::uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    out.insert(out.end(), pcm, pcm + 16);
    return out;
}

// id, the body's size, the body.
inline Bytes Chunk(const char* id, const Bytes& body)
{
    Bytes out;
    PutId(out, id);
    PutU32(out, std::uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// "RIFF", the size of the rest, "WAVE", the chunks.
inline Bytes RiffWave(std::initializer_list<Bytes> chunks)
{
    const Bytes rest = Join(chunks);
    Bytes out;
    PutId(out, "RIFF");
    PutU32(out, std::uint32_t(rest.size() + 4));
    PutId(out, "WAVE");
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// frames of 16-bit stereo, left k + 1 and right -(k + 1) (wrapping past 32767): no frame is silent.
inline Bytes StereoRamp16(std::uint32_t frames)
{
    Bytes out;
    for (std::uint32_t k = 0; k < frames; ++k) {
        const std::uint16_t v = std::uint16_t(k % 32767 + 1);
        PutU16(out, v);
        PutU16(out, std::uint16_t(-v));
    }
    return out;
}

} // namespace zadtest
