/*
 * Tests run file and directory paths, creation, deletion and the seekable output stream against
 * the real file system. The fixture gives each test its own directory and builds UTF-16 paths
 * inside it, so tests cannot meet each other's files. What was written is checked from outside,
 * through std::filesystem and stdio, and not just through the classes that wrote it. The parent
 * path cases work on text alone and need no fixture.
 */
#include <zuncore/filesupport/file.h>
#include <zuncore/utility/guid.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using zuncore::UTF16String;
using zuncore::filesupport::Dir;
using zuncore::filesupport::File;
using zuncore::filesupport::OPlatformByteStream;

namespace fs = std::filesystem;

std::u16string Units(const UTF16String& s) { return std::u16string(s.data(), s.size()); }
UTF16String Str(const std::u16string& s) { return UTF16String(s.begin(), s.end()); }

#ifdef _WIN32
constexpr char16_t kSep = u'\\';
#else
constexpr char16_t kSep = u'/';
#endif

// A fresh directory of its own under the temporary directory, removed afterwards.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Guid in the name keeps test processes that run at the same time out of each other's
        // directory. A failing create_directory throws, so the test fails before its body starts.
        const auto guid = zuncore::utility::Guid::Create().AsString();
        mDir = fs::temp_directory_path() / fs::path(u"zuncore-test-" + Units(guid));
        fs::create_directory(mDir);
        mDirText = Str(mDir.u16string());
    }
    void TearDown() override
    {
        // With an error_code a failed removal is ignored; the throwing form would turn a cleanup
        // problem into a test failure.
        std::error_code ec;
        fs::remove_all(mDir, ec);
    }

    UTF16String PathOf(const std::u16string& name) const { return mDirText + kSep + Str(name); }

    fs::path mDir;
    UTF16String mDirText;
};

TEST_F(FileTest, WriteSeekAndReadBackUnderANonAsciiName)
{
    // U+1F3B5 takes two UTF-16 units, so the name also needs a surrogate pair to survive on its
    // way to the file system.
    const std::u16string name = u"Aufnahme-\u00FC\u20AC-\u65E5\U0001F3B5.wav";
    const File file(PathOf(name));
    EXPECT_FALSE(file.Exists());
    ASSERT_TRUE(Dir::Exists(file.Parent().GetPath()));
    ASSERT_TRUE(file.Create());
    EXPECT_TRUE(file.Exists());
    EXPECT_TRUE(fs::exists(mDir / fs::path(name))) << "the name reached the file system unchanged";

    {
        // The inner block destroys the stream before the file is opened again for reading.
        OPlatformByteStream stream(file);
        ASSERT_TRUE(stream.good());
        EXPECT_EQ(stream.Tell(), 0u);
        ASSERT_TRUE(stream.Write("RIFF", 4));
        const std::uint32_t zero = 0;
        ASSERT_TRUE(stream.Write(&zero, 4));
        ASSERT_TRUE(stream.Write("WAVEdata", 8));
        EXPECT_EQ(stream.Tell(), 16u);
        // RIFF fills bytes 0 to 3, the placeholder 4 to 7 and WAVEdata 8 to 15. Going back to 4
        // overwrites just the placeholder, and Seek(16) returns to the end, so the last byte makes
        // 17.
        ASSERT_TRUE(stream.Seek(4));
        EXPECT_EQ(stream.Tell(), 4u);
        const std::uint32_t size = 0x11223344;
        ASSERT_TRUE(stream.Write(&size, 4));
        ASSERT_TRUE(stream.Seek(16));
        ASSERT_TRUE(stream.Write("!", 1));
        EXPECT_TRUE(stream.good());
    }

    std::FILE* in = file.OpenStdio("rb");
    ASSERT_NE(in, nullptr);
    unsigned char bytes[32] = {};
    const std::size_t got = std::fread(bytes, 1, sizeof bytes, in);
    std::fclose(in);
    ASSERT_EQ(got, 17u);
    // The size was written from memory, so the expected order 44 33 22 11 holds on a little-endian
    // machine.
    EXPECT_EQ(std::memcmp(bytes, "RIFF\x44\x33\x22\x11WAVEdata!", 17), 0);

    // Create empties an existing file.
    ASSERT_TRUE(file.Create());
    EXPECT_EQ(fs::file_size(mDir / fs::path(name)), 0u);

    EXPECT_TRUE(file.Delete());
    EXPECT_FALSE(file.Exists());
    EXPECT_FALSE(file.Delete());
}

TEST_F(FileTest, StreamOnAMissingDirectoryFails)
{
    const File file(PathOf(u"missing") + kSep + u"x.wav");
    EXPECT_FALSE(Dir::Exists(file.Parent().GetPath()));
    EXPECT_FALSE(file.Create());
    OPlatformByteStream stream(file);
    EXPECT_FALSE(stream.good());
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_FALSE(stream.Write("x", 1));
    EXPECT_FALSE(stream.Seek(0));
    EXPECT_EQ(stream.Tell(), 0u);
}

TEST_F(FileTest, DirectoriesAreNoFiles)
{
    EXPECT_TRUE(Dir::Exists(mDirText));
    EXPECT_TRUE(Dir(mDirText).Exists());
    EXPECT_FALSE(File(mDirText).Exists());
    EXPECT_FALSE(Dir::Exists(PathOf(u"nothing")));
    EXPECT_FALSE(Dir::Exists(UTF16String()));
    EXPECT_FALSE(File(UTF16String()).Exists());
    ASSERT_TRUE(File(PathOf(u"f")).Create());
    EXPECT_FALSE(Dir::Exists(PathOf(u"f")));
}

TEST(FilePath, ParentIsThePathUpToTheLastSeparator)
{
    struct Case {
        std::u16string path, parent;
    };
    // A trailing separator belongs to the last name, so /tmp/dir/ gives /tmp, and a run of
    // separators is dropped whole. The root keeps its separator, as nothing would be left without
    // it, and a bare name has the parent ".".
    const Case cases[] = {
        {u"/tmp/capture.wav", u"/tmp"},
        {u"/tmp/dir/", u"/tmp"},
        {u"/capture.wav", u"/"},
        {u"a/b//c.wav", u"a/b"},
        {u"capture.wav", u"."},
#ifdef _WIN32
        {u"C:\\Users\\x\\capture.wav", u"C:\\Users\\x"},
        {u"C:\\capture.wav", u"C:\\"},
        {u"C:/dir/capture.wav", u"C:/dir"},
        {u"C:capture.wav", u"C:"},
#endif
    };
    // The failure message narrows each UTF-16 unit to a char, which loses nothing while the paths
    // in the table are ASCII.
    for (const auto& c : cases)
        EXPECT_EQ(Units(File(Str(c.path)).Parent().GetPath()), c.parent) << std::string(c.path.begin(), c.path.end());
}

TEST_F(FileTest, FullMultiBytePathOpensWithNarrowStdio)
{
    const File file(PathOf(u"plain.bin"));
    ASSERT_TRUE(file.Create());
    const std::string narrow = file.GetFullMultiBytePath();
    ASSERT_FALSE(narrow.empty());
    std::FILE* f = std::fopen(narrow.c_str(), "rb");
    ASSERT_NE(f, nullptr) << narrow;
    std::fclose(f);
}

} // namespace
