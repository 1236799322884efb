#pragma once
// The WAV files the beep tests play: written into a scratch directory of their own, named by
// UTF-16 paths as PlayBeepSoundFileAsync takes them.
#include "support/wavbytes.h"

#include <zuncore/utility/guid.h>
#include <zuncore/utility/strings.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zadtest {

class BeepFiles {
public:
    BeepFiles()
    {
        const zuncore::UTF16String guid = zuncore::utility::Guid::Create().AsString();
        mDir = std::filesystem::temp_directory_path() / std::filesystem::path(u"zad-beep-" + std::u16string(guid.begin(), guid.end()));
        std::filesystem::create_directories(mDir);
    }
    ~BeepFiles()
    {
        std::error_code ec;
        std::filesystem::remove_all(mDir, ec);
    }
    BeepFiles(const BeepFiles&) = delete;
    BeepFiles& operator=(const BeepFiles&) = delete;

    // The path of the file name in the directory.
    zuncore::UTF16String Path(const std::u16string& name) const
    {
        const std::u16string text = (mDir / std::filesystem::path(name)).u16string();
        return zuncore::UTF16String(text.begin(), text.end());
    }
    // Writes bytes into the file name and returns its path.
    zuncore::UTF16String Write(const std::u16string& name, const Bytes& bytes) const
    {
        const std::filesystem::path path = mDir / std::filesystem::path(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        EXPECT_TRUE(out.good()) << "cannot write " << path.string();
        return Path(name);
    }

private:
    std::filesystem::path mDir;
};

// 16-bit stereo at 48 kHz with a fmt chunk of 16, 18 or 40 (extensible) bytes.
inline Bytes Stereo16Wav(std::uint32_t fmtBytes, const Bytes& samples)
{
    Bytes format = FormatRecord(2, 48000, 16);
    if (fmtBytes == 18)
        PutU16(format, 0);
    else if (fmtBytes == 40)
        format = ExtensibleRecord(2, 48000, 16, 0x3);
    return RiffWave({Chunk("fmt ", format), Chunk("data", samples)});
}

} // namespace zadtest
