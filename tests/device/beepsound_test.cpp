// The WAV file of a beep and its device list, in both builds. Every parsed file is a heap block of
// exactly its length, so that AddressSanitizer reports any read past it.
#include "device/beepsound.h"

#include "support/wavbytes.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/filesupport/file.h>
#include <zuncore/utility/guid.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using zadtest::Bytes;
using zadtest::Chunk;
using zadtest::FormatRecord;
using zadtest::Join;
using zadtest::RiffWave;

namespace {

namespace fs = std::filesystem;

std::optional<WaveFileData> Parse(const Bytes& file)
{
    // A block of exactly the file's length (none for an empty file).
    std::unique_ptr<std::uint8_t[]> block(file.empty() ? nullptr : new std::uint8_t[file.size()]);
    if (!file.empty())
        std::memcpy(block.get(), file.data(), file.size());
    return ParseWaveFile(block.get(), file.size());
}

Bytes U16(std::uint16_t v)
{
    Bytes out;
    zadtest::PutU16(out, v);
    return out;
}

Bytes U32(std::uint32_t v)
{
    Bytes out;
    zadtest::PutU32(out, v);
    return out;
}

Bytes Id(const char* id) { return Bytes(id, id + 4); }

const Bytes kSamples = zadtest::StereoRamp16(5); // 20 bytes
const Bytes kFormat16 = FormatRecord(2, 48000, 16);

struct RejectCase {
    const char* what;
    Bytes file;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.what; }

class WaveFileRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(WaveFileRejects, WithoutReadingPastTheFile) { EXPECT_FALSE(Parse(GetParam().file).has_value()); }

const Bytes kGood = RiffWave({Chunk("fmt ", kFormat16), Chunk("data", kSamples)});

Bytes Prefix(const Bytes& file, std::size_t n) { return Bytes(file.begin(), file.begin() + std::ptrdiff_t(n)); }

INSTANTIATE_TEST_SUITE_P(
    Files, WaveFileRejects,
    ::testing::Values(
        RejectCase{"0 bytes", {}},
        RejectCase{"4 bytes", Id("RIFF")},
        RejectCase{"20 bytes", Prefix(kGood, 20)},
        RejectCase{"27 bytes", Prefix(kGood, 27)},
        RejectCase{"the last sample byte missing", Prefix(kGood, kGood.size() - 1)},
        RejectCase{"no RIFF", Join({Id("RIFX"), Bytes(kGood.begin() + 4, kGood.end())})},
        RejectCase{"another chunk before fmt",
                   RiffWave({Chunk("JUNK", Bytes(4)), Chunk("fmt ", kFormat16), Chunk("data", kSamples)})},
        RejectCase{"a LIST chunk between fmt and data",
                   RiffWave({Chunk("fmt ", kFormat16), Chunk("LIST", Join({Id("INFO"), Bytes(8)})),
                             Chunk("data", kSamples)})},
        RejectCase{"fmt chunk of 14 bytes", RiffWave({Chunk("fmt ", Prefix(kFormat16, 14)), Chunk("data", kSamples)})},
        // 20 + F wraps to 4 in 32 bits: there a "data" id (the RIFF size) with D = 4 (the form
        // type) and 4 bytes from 12 would be accepted.
        RejectCase{"F = 0xFFFFFFF0",
                   Join({Id("RIFF"), Id("data"), U32(4), Id("fmt "), U32(0xFFFFFFF0u), kFormat16, Id("data"),
                         U32(20), kSamples})},
        RejectCase{"F past the end", Join({Id("RIFF"), U32(0), Id("WAVE"), Id("fmt "), U32(64), kFormat16, U16(0),
                                           Id("data"), U32(0)})},
        RejectCase{"D past the end", RiffWave({Chunk("fmt ", kFormat16), Id("data"), U32(21), kSamples})},
        RejectCase{"D = 0xFFFFFFFF", RiffWave({Chunk("fmt ", kFormat16), Id("data"), U32(0xFFFFFFFFu), kSamples})},
        RejectCase{"cbSize 2 in an 18-byte chunk",
                   RiffWave({Chunk("fmt ", Join({kFormat16, U16(2)})), Chunk("data", kSamples)})},
        RejectCase{"cbSize 23 in a 40-byte chunk",
                   RiffWave({Chunk("fmt ", Join({kFormat16, U16(23), Bytes(22)})), Chunk("data", kSamples)})}));

struct AcceptCase {
    const char* what;
    Bytes fmtBody;
    std::size_t formatBytes;  // what the format holds
    std::uint16_t cbSize;     // what the format says
    std::size_t dataOffset;   // where the data chunk starts in the file
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.what; }

class WaveFileAccepts : public ::testing::TestWithParam<AcceptCase> {};

// The format is the chunk's bytes, at least 18 of them, with cbSize 0 where the chunk has none of
// its own; the samples are the data chunk, found directly after the fmt chunk.
TEST_P(WaveFileAccepts, FormatAndSamples)
{
    const AcceptCase& c = GetParam();
    // Something after the data chunk is left alone.
    const Bytes file = RiffWave({Chunk("fmt ", c.fmtBody), Chunk("data", kSamples), Chunk("LIST", Bytes(6))});
    ASSERT_EQ(Prefix(Bytes(file.begin() + std::ptrdiff_t(c.dataOffset), file.end()), 4), Id("data"));
    const std::optional<WaveFileData> parsed = Parse(file);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->samples, kSamples);
    ASSERT_EQ(parsed->format.size(), c.formatBytes);
    const std::size_t copied = std::min<std::size_t>(c.fmtBody.size(), 16);
    EXPECT_EQ(Bytes(parsed->format.begin(), parsed->format.begin() + std::ptrdiff_t(copied)), Prefix(c.fmtBody, copied));
    EXPECT_EQ(parsed->format[16] | parsed->format[17] << 8, c.cbSize);
    if (c.fmtBody.size() > 18) {
        EXPECT_EQ(parsed->format, c.fmtBody);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, WaveFileAccepts,
    ::testing::Values(AcceptCase{"fmt chunk of 16 bytes", kFormat16, 18, 0, 36},
                      AcceptCase{"fmt chunk of 17 bytes", Join({kFormat16, Bytes{0x7F}}), 18, 0, 37},
                      AcceptCase{"fmt chunk of 18 bytes", Join({kFormat16, U16(0)}), 18, 0, 38},
                      AcceptCase{"fmt chunk of 20 bytes, cbSize 0", Join({kFormat16, U16(0), Bytes{1, 2}}), 20, 0, 40},
                      AcceptCase{"extensible, 40 bytes", zadtest::ExtensibleRecord(2, 48000, 16, 0x3), 40, 22, 60}));

TEST(WaveFile, EmptyDataChunkAndAnyFormType)
{
    Bytes file = RiffWave({Chunk("fmt ", kFormat16), Chunk("data", {})});
    std::memcpy(file.data() + 8, "AVI ", 4); // the form type is not looked at
    const std::optional<WaveFileData> parsed = Parse(file);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->samples.empty());
    EXPECT_EQ(parsed->format.size(), 18u);
}

// LoadWaveFile opens the file by its UTF-16 name: on Windows a name outside the ANSI code page
// opens too.
TEST(WaveFile, LoadsByItsUnicodeName)
{
    const zuncore::UTF16String guid = zuncore::utility::Guid::Create().AsString();
    const std::u16string tag(guid.begin(), guid.end());
    const fs::path dir = fs::temp_directory_path() / fs::path(u"zad-beep-" + tag);
    fs::create_directories(dir);
    const fs::path path = dir / fs::path(u"Signal-\u00FC\u20AC-\u65E5\U0001F3B5.wav");
    const std::u16string name = path.u16string();
    const zuncore::UTF16String wide(name.begin(), name.end());
    {
        std::FILE* f = zuncore::filesupport::File(wide).OpenStdio("wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(kGood.data(), 1, kGood.size(), f), kGood.size());
        std::fclose(f);
    }
    const std::optional<WaveFileData> loaded = LoadWaveFile(wide);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->samples, kSamples);
    EXPECT_EQ(loaded->format, Join({kFormat16, U16(0)}));

    const std::u16string missing = (dir / "missing.wav").u16string();
    EXPECT_FALSE(LoadWaveFile(zuncore::UTF16String(missing.begin(), missing.end())).has_value());
    const std::u16string folder = dir.u16string();
    EXPECT_FALSE(LoadWaveFile(zuncore::UTF16String(folder.begin(), folder.end())).has_value());
    EXPECT_FALSE(LoadWaveFile(u"").has_value());
    std::error_code ec;
    fs::remove_all(dir, ec);
}

#ifndef _WIN32
// The portable build has the same entry point and plays nothing, also for a good file.
TEST(WaveFile, PortableBuildPlaysNoBeep)
{
    const zuncore::UTF16String guid = zuncore::utility::Guid::Create().AsString();
    const fs::path path =
        fs::temp_directory_path() / fs::path(u"zad-beep-" + std::u16string(guid.begin(), guid.end()) + u".wav");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(kGood.data(), 1, kGood.size(), f), kGood.size());
        std::fclose(f);
    }
    const std::u16string name = path.u16string();
    const zuncore::UTF16String wide(name.begin(), name.end());
    ASSERT_TRUE(LoadWaveFile(wide).has_value());
    EXPECT_FALSE(AudioDeviceUtils::PlayBeepSoundFileAsync(wide, u""));
    EXPECT_FALSE(AudioDeviceUtils::PlayBeepSoundFileAsync(wide, u"0 1"));
    fs::remove(path);
}
#endif

TEST(BeepDeviceList, DeviceNumbers)
{
    const struct {
        const char16_t* text;
        std::uint32_t device;
    } cases[] = {
        {u"7", 7},
        {u"0", 0},
        {u"007", 7},
        {u"4294967295", 0xFFFFFFFFu}, // fits: WAVE_MAPPER by number
        {u"4294967296", 0},
        {u"99999999999999999999", 0},
        {u"-1", 0}, // a wide stream reads it as 4294967295
        {u"12abc", 0}, // a wide stream reads it as 12
        {u"x", 0},
        {u"+3", 0},
        {u"\t3", 0},
        {u"\uFF13", 0}, // a full-width digit is no decimal digit here
        {u"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadBeepDeviceNumber(c.text), c.device) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
}

TEST(BeepDeviceList, Splits)
{
    using List = std::vector<std::uint32_t>;
    const std::uint32_t mapper = kBeepWaveMapper;
    const struct {
        const char16_t* text;
        List devices;
    } cases[] = {
        {u"", {mapper}},
        {u" ", {mapper}},
        {u"2", {2}},
        {u"x", {0}},
        {u"0 3", {0, 3}},
        {u"0 3 0", {0, 3, 0}},
        {u"5 99", {5, 99}},
        {u"2 ", {2}},       // nothing after the last blank: that level plays nothing
        {u"2  3", {2, 3}},
        {u" 5", {mapper, 5}}, // the text before the blank is empty: WAVE_MAPPER
        {u"   ", {mapper}},
        {u"a b", {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitBeepDeviceList(c.text), c.devices)
            << '"' << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) << '"';
}

// A long list does not recurse: one entry per non-empty part.
TEST(BeepDeviceList, ManyBlanks)
{
    const std::u16string blanks(200000, u' ');
    EXPECT_EQ(SplitBeepDeviceList(blanks), std::vector<std::uint32_t>{kBeepWaveMapper});
    std::u16string many;
    for (int k = 0; k < 50000; ++k)
        many += u"1 ";
    EXPECT_EQ(SplitBeepDeviceList(many).size(), 50000u);
}

} // namespace
