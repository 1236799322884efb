#pragma once
// Files named by UTF-16 paths. Windows passes the path to the wide (W) functions; Linux uses its
// UTF-8 form. On Windows both '\' and '/' separate path parts, on Linux '/'.
#include <zuncore/export.h>
#include <zuncore/utility/strings.h>

#include <cstdint>
#include <cstdio>

namespace zuncore::filesupport {

// What a path names. kOther: a symbolic link (never followed), a FIFO, a device node, a socket;
// on Windows a reparse point or a device.
enum class FileKind { kNone, kRegular, kDirectory, kOther };

class ZUNCORE_API File {
public:
    File() = default;
    explicit File(const UTF16String& path);

    const UTF16String& GetPath() const noexcept { return mPath; }
    // The directory that holds the file: the path up to its last separator (the root keeps its
    // separator); "." for a bare file name.
    File Parent() const;

    // True when the path names an existing file that is not a directory.
    bool Exists() const;
    // What the path names, without following a last symbolic link.
    FileKind GetKind() const;
    // Removes the file; false when it could not be removed.
    bool Delete() const;
    // Creates the file empty (an existing one is emptied); false on failure.
    bool Create() const;

    // The absolute path in the platform's narrow encoding (Windows: the ANSI code page, so names
    // outside it do not survive; Linux: UTF-8) for narrow C APIs.
    std::string GetFullMultiBytePath() const;
    // Opens the file with a C stdio mode ("rb", "wb", ...) through the UTF-16 path on Windows.
    std::FILE* OpenStdio(const char* mode) const;

private:
    UTF16String mPath;
};

class ZUNCORE_API Dir {
public:
    explicit Dir(const UTF16String& path) : mPath(path) {}
    bool Exists() const { return Exists(mPath); }
    // True when path names an existing directory.
    static bool Exists(const UTF16String& path);

private:
    UTF16String mPath;
};

// A binary output stream on a file, which it creates or empties. good() turns false after a
// failed operation and stays so.
class ZUNCORE_API OPlatformByteStream {
public:
    explicit OPlatformByteStream(const File& file);
    ~OPlatformByteStream();
    OPlatformByteStream(const OPlatformByteStream&) = delete;
    OPlatformByteStream& operator=(const OPlatformByteStream&) = delete;

    bool Write(const void* bytes, std::size_t count);
    // Moves the write position to pos bytes from the start.
    bool Seek(std::uint64_t pos);
    // The write position (0 when closed).
    std::uint64_t Tell() const;
    bool Flush();
    void Close();

    bool IsOpen() const noexcept { return mFile != nullptr; }
    bool good() const noexcept { return mFile != nullptr && mGood; }

private:
    std::FILE* mFile = nullptr;
    bool mGood = false;
};

} // namespace zuncore::filesupport
