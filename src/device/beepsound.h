#pragma once
// What beep playback (AudioDeviceUtils::PlayBeepSoundFileAsync, Windows) does without the wave
// API, portable so that both builds test it and the fuzz project reaches it: reading the WAV file
// a beep plays, and splitting the list of wave output devices it plays on.
#include <zunaudiodevice/export.h>

#include <zuncore/utility/strings.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zunaudiodevice {

// The wave API's WAVE_MAPPER: the system's choice of output device.
inline constexpr std::uint32_t kBeepWaveMapper = 0xFFFFFFFFu;

// A WAV file as waveOutOpen and waveOutWrite take it.
struct WaveFileData {
    // The fmt chunk as a WAVEFORMATEX record and what follows it: max(18, F) bytes for an F-byte
    // chunk; cbSize (offset 16) is 0 when the chunk is shorter than 18 bytes.
    std::vector<std::uint8_t> format;
    // The data chunk.
    std::vector<std::uint8_t> samples;
};

// The bytes of a WAV file: "RIFF" at 0 (the form type at 8 is not looked at), "fmt " at 12 with
// its 32-bit little-endian size F at 16, and the data chunk directly after it ("data" at 20 + F,
// its size D at 24 + F, its bytes from 28 + F). Rejected: fewer than 28 bytes, F below 16, a fmt
// or data chunk that reaches past the end, another chunk between the two, a cbSize that claims
// more than the chunk holds (F >= 18 and cbSize > F - 18).
ZUNAUDIODEVICE_API std::optional<WaveFileData> ParseWaveFile(const std::uint8_t* bytes, std::size_t length);

// ParseWaveFile of the file at path, opened through its UTF-16 name; none when it cannot be
// read (or is too big to hold in memory).
ZUNAUDIODEVICE_API std::optional<WaveFileData> LoadWaveFile(const zuncore::UTF16String& path);

// A device of the list: its decimal number when every character is a digit 0-9 and the value fits
// 32 bits; anything else ("x", "-1", "+3", "12abc", "4294967296") is device 0.
ZUNAUDIODEVICE_API std::uint32_t ReadBeepDeviceNumber(std::u16string_view text);

// The devices a list plays on, in order: the list is split at each blank; the first part plays
// on its device, or on WAVE_MAPPER when it is empty (so "" and " " play once on WAVE_MAPPER); every
// later part plays only when it is not empty. Never empty.
ZUNAUDIODEVICE_API std::vector<std::uint32_t> SplitBeepDeviceList(std::u16string_view devices);

} // namespace zunaudiodevice
