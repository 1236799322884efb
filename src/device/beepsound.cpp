// The WAV file of a beep and the device list it plays on.
#include "device/beepsound.h"

#include <zuncore/filesupport/file.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zunaudiodevice {

namespace {

// Turns a WAV file into a format record and sample bytes, and a blank-separated text into device
// numbers; the two halves share no state. LoadWaveFile reads the whole file into memory and hands
// it to ParseWaveFile, which checks the chunk sizes against the buffer before it copies anything.
// A bad file comes back as an empty optional, and so does running out of memory in LoadWaveFile,
// while a direct caller of ParseWaveFile sees the bad_alloc. SplitBeepDeviceList cuts the text and
// has ReadBeepDeviceNumber convert each non-empty part.
constexpr std::size_t kFormatRecordBytes = 18; // WAVEFORMATEX up to and with cbSize

// Built byte by byte, so the address needs no alignment and the host's byte order does not matter;
// the caller makes sure that four bytes are there.
std::uint32_t ReadU32(const std::uint8_t* at)
{
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}

bool HasId(const std::uint8_t* at, const char (&id)[5]) { return std::memcmp(at, id, 4) == 0; }

// The whole file, read in pieces (no size query: it works for any length and for files that
// cannot seek). False when it cannot be opened or read.
bool ReadWholeFile(const zuncore::UTF16String& path, std::vector<std::uint8_t>& bytes)
{
    std::FILE* file = zuncore::filesupport::File(path).OpenStdio("rb");
    if (!file)
        return false;
    constexpr std::size_t kPiece = 64 * 1024;
    bool ok = true;
    // The exceptions of resize are caught here so that the fclose below is reached on every path.
    try {
        for (;;) {
            const std::size_t used = bytes.size();
            bytes.resize(used + kPiece);
            const std::size_t got = std::fread(bytes.data() + used, 1, kPiece, file);
            bytes.resize(used + got);
            // A short count means end of file or an error, and only ferror tells which.
            if (got < kPiece) {
                ok = std::ferror(file) == 0;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    } catch (const std::length_error&) {
        ok = false;
    }
    std::fclose(file);
    return ok;
}

} // namespace

std::optional<WaveFileData> ParseWaveFile(const std::uint8_t* bytes, std::size_t length)
{
    // Offsets in 64 bits: F and D are 32-bit values from the file.
    const std::uint64_t size = length;
    if (!bytes || size < 28 || !HasId(bytes, "RIFF") || !HasId(bytes + 12, "fmt "))
        return std::nullopt;
    const std::uint64_t formatBytes = ReadU32(bytes + 16);
    if (formatBytes < 16 || 28 + formatBytes > size)
        return std::nullopt;
    // The check above leaves at least 8 bytes from here on, enough for the id and the size.
    const std::uint8_t* data = bytes + 20 + formatBytes;
    if (!HasId(data, "data"))
        return std::nullopt;
    const std::uint64_t dataBytes = ReadU32(data + 4);
    // With F = 16 and D = 100 the file needs 144 bytes; bytes after the data chunk are ignored.
    if (28 + formatBytes + dataBytes > size)
        return std::nullopt;
    std::uint16_t extraBytes = 0;
    if (formatBytes >= kFormatRecordBytes) {
        extraBytes = std::uint16_t(bytes[36] | bytes[37] << 8);
        if (extraBytes > formatBytes - kFormatRecordBytes)
            return std::nullopt;
    }

    WaveFileData file;
    file.format.assign(std::max<std::size_t>(kFormatRecordBytes, formatBytes), 0);
    // A chunk of 17 bytes gives only its first 16, so its odd byte cannot end up as half of
    // cbSize.
    std::memcpy(file.format.data(), bytes + 20, formatBytes < kFormatRecordBytes ? 16 : formatBytes);
    file.format[16] = std::uint8_t(extraBytes);
    file.format[17] = std::uint8_t(extraBytes >> 8);
    file.samples.assign(data + 8, data + 8 + dataBytes);
    return file;
}

std::optional<WaveFileData> LoadWaveFile(const zuncore::UTF16String& path)
{
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(path, bytes))
        return std::nullopt;
    try {
        return ParseWaveFile(bytes.data(), bytes.size());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::uint32_t ReadBeepDeviceNumber(std::u16string_view text)
{
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return 0;
        // value is at most 0xFFFFFFFF before this step, so the product cannot overflow 64 bits.
        value = value * 10 + std::uint64_t(c - u'0');
        if (value > 0xFFFFFFFFu)
            return 0;
    }
    return std::uint32_t(value);
}

std::vector<std::uint32_t> SplitBeepDeviceList(std::u16string_view devices)
{
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = devices.find(u' ', start);
        const std::u16string_view part =
            devices.substr(start, blank == std::u16string_view::npos ? std::u16string_view::npos : blank - start);
        // start is 0 only on the first pass. "3  5" gives 3 and 5, and " 2" gives WAVE_MAPPER and
        // then 2.
        if (start == 0)
            out.push_back(part.empty() ? kBeepWaveMapper : ReadBeepDeviceNumber(part));
        else if (!part.empty())
            out.push_back(ReadBeepDeviceNumber(part));
        if (blank == std::u16string_view::npos)
            return out;
        start = blank + 1;
    }
}

} // namespace zunaudiodevice
