/*
 * Answers questions about paths and reads or writes files through Win32 calls on Windows and POSIX
 * calls elsewhere. File holds a UTF-16 path and asks the system anew on each query, so an answer
 * can be out of date by the time it is used. On POSIX the path is turned into UTF-8 right before
 * the call. OpenStdio is the common way to a stdio handle: Create and OPlatformByteStream both go
 * through it. The stream owns its handle until Close and keeps one error flag that, once cleared
 * by a failure, is not set again here.
 */
#include <zuncore/filesupport/file.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>

namespace zuncore::filesupport {

namespace {

#ifdef _WIN32
constexpr bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The one place where UTF-16 text meets the wide Windows API.
const wchar_t* Wide(const UTF16String& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Falls back to the path as given when the system cannot resolve it, so the caller gets a usable
// string either way.
UTF16String FullPath(const UTF16String& path)
{
    const DWORD needed = ::GetFullPathNameW(Wide(path), 0, nullptr, nullptr);
    if (needed == 0)
        return path;
    // The first call counts the terminator, the second does not: for "C:\a" they give 5 and 4. A
    // second result of needed or more means the full path grew in between and did not fit.
    UTF16String full(needed, u'\0');
    const DWORD written = ::GetFullPathNameW(Wide(path), needed, reinterpret_cast<wchar_t*>(full.data()), nullptr);
    if (written == 0 || written >= needed)
        return path;
    full.resize(written);
    return full;
}

DWORD Attributes(const UTF16String& path) { return ::GetFileAttributesW(Wide(path)); }
#else
constexpr bool IsSeparator(char16_t c) { return c == u'/'; }

std::string Narrow(const UTF16String& text)
{
    const UTF8String utf8 = utility::UTF16to8(text);
    return std::string(utf8.data(), utf8.size());
}

// Follows symbolic links, so the answer is about the target; a dangling link counts as missing.
bool Stat(const UTF16String& path, struct stat& st) { return !path.empty() && ::stat(Narrow(path).c_str(), &st) == 0; }
#endif

} // namespace

File::File(const UTF16String& path) : mPath(path) {}

// Works on the text alone and does not touch the disk. For "a/b/" end becomes 3, cut 2 and
// parentEnd 1, which gives "a".
File File::Parent() const
{
    std::size_t end = mPath.size();
    // A trailing separator does not make a part of its own.
    while (end > 1 && IsSeparator(mPath[end - 1]))
        --end;
    std::size_t cut = end;
    while (cut > 0 && !IsSeparator(mPath[cut - 1]))
        --cut;
    // No separator is left before the name, so "name" lies in the current directory.
    if (cut == 0) {
#ifdef _WIN32
        if (end >= 2 && mPath[1] == u':')
            return File(mPath.substr(0, 2)); // "C:name": the current directory of drive C
#endif
        return File(u".");
    }
    std::size_t parentEnd = cut - 1; // at the separator
    // Repeated separators count as one: "a//b" gives "a", not "a/".
    while (parentEnd > 0 && IsSeparator(mPath[parentEnd - 1]))
        --parentEnd;
    // "/usr" ends up here and gives "/"; so does "/" itself, so a loop that climbs upwards must
    // stop once the path no longer changes.
    if (parentEnd == 0)
        return File(mPath.substr(0, 1)); // the root
#ifdef _WIN32
    // The separator is kept for "C:\x", because "C:" alone would mean the current directory of the
    // drive.
    if (parentEnd == 2 && mPath[1] == u':')
        return File(mPath.substr(0, 3)); // "C:\"
#endif
    return File(mPath.substr(0, parentEnd));
}

bool File::Exists() const
{
#ifdef _WIN32
    const DWORD attributes = Attributes(mPath);
    // INVALID_FILE_ATTRIBUTES has every bit set, so it must be ruled out before single bits mean
    // anything.
    return !mPath.empty() && attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat st;
    return Stat(mPath, st) && !S_ISDIR(st.st_mode);
#endif
}

// Looks at the entry itself, unlike Exists on POSIX: a symbolic link to a regular file exists
// there but is kOther here.
FileKind File::GetKind() const
{
    if (mPath.empty())
        return FileKind::kNone;
#ifdef _WIN32
    const DWORD attributes = Attributes(mPath);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return FileKind::kNone;
    // Tested before the directory bit, since a junction carries both and would otherwise pass as a
    // plain directory.
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return FileKind::kOther;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory : FileKind::kRegular;
#else
    struct stat st;
    if (::lstat(Narrow(mPath).c_str(), &st) != 0)
        return FileKind::kNone;
    if (S_ISREG(st.st_mode))
        return FileKind::kRegular;
    return S_ISDIR(st.st_mode) ? FileKind::kDirectory : FileKind::kOther;
#endif
}

bool File::Delete() const
{
    if (mPath.empty())
        return false;
#ifdef _WIN32
    return ::DeleteFileW(Wide(mPath)) != 0;
#else
    return ::unlink(Narrow(mPath).c_str()) == 0;
#endif
}

// Empties a file that already exists, because "wb" truncates.
bool File::Create() const
{
    std::FILE* f = OpenStdio("wb");
    if (!f)
        return false;
    return std::fclose(f) == 0;
}

std::string File::GetFullMultiBytePath() const
{
#ifdef _WIN32
    const UTF16String full = FullPath(mPath);
    // The length is passed explicitly, so the count has no terminator and fits the string exactly.
    // An empty path gives 0 and thus an empty result.
    const int needed = ::WideCharToMultiByte(CP_ACP, 0, Wide(full), static_cast<int>(full.size()), nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return std::string();
    std::string out(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, Wide(full), static_cast<int>(full.size()), out.data(), needed, nullptr, nullptr);
    return out;
#else
    std::string narrow = Narrow(mPath);
    // The current directory is only put in front; "." and ".." parts stay as they are.
    if (!narrow.empty() && narrow[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd))
            narrow = std::string(cwd) + "/" + narrow;
    }
    return narrow;
#endif
}

// The caller owns the returned handle and must close it with fclose.
std::FILE* File::OpenStdio(const char* mode) const
{
    if (mPath.empty() || !mode)
        return nullptr;
#ifdef _WIN32
    const UTF16String wideMode = utility::AsciiToUTF16(mode);
    return ::_wfopen(Wide(mPath), Wide(wideMode));
#else
    return std::fopen(Narrow(mPath).c_str(), mode);
#endif
}

bool Dir::Exists(const UTF16String& path)
{
#ifdef _WIN32
    const DWORD attributes = Attributes(path);
    return !path.empty() && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat st;
    return Stat(path, st) && S_ISDIR(st.st_mode);
#endif
}

OPlatformByteStream::OPlatformByteStream(const File& file) : mFile(file.OpenStdio("wb")), mGood(mFile != nullptr) {}

OPlatformByteStream::~OPlatformByteStream()
{
    Close();
}

// Reports the state of the whole stream: after an earlier failure it returns false even if these
// bytes were written.
bool OPlatformByteStream::Write(const void* bytes, std::size_t count)
{
    if (!mFile)
        return false;
    if (count != 0 && std::fwrite(bytes, 1, count, mFile) != count)
        mGood = false;
    return mGood;
}

// Returns the result of this seek alone, though a failure also marks the stream as bad for later
// writes.
bool OPlatformByteStream::Seek(std::uint64_t pos)
{
    if (!mFile)
        return false;
#ifdef _WIN32
    const bool ok = ::_fseeki64(mFile, static_cast<long long>(pos), SEEK_SET) == 0;
#else
    const bool ok = ::fseeko(mFile, static_cast<off_t>(pos), SEEK_SET) == 0;
#endif
    if (!ok)
        mGood = false;
    return ok;
}

// A closed stream and a failed query both give 0, the same as the start of the file.
std::uint64_t OPlatformByteStream::Tell() const
{
    if (!mFile)
        return 0;
#ifdef _WIN32
    const long long pos = ::_ftelli64(mFile);
#else
    const off_t pos = ::ftello(mFile);
#endif
    return pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
}

bool OPlatformByteStream::Flush()
{
    if (!mFile)
        return false;
    if (std::fflush(mFile) != 0)
        mGood = false;
    return mGood;
}

void OPlatformByteStream::Close()
{
    if (!mFile)
        return;
    // Closing writes out what stdio still buffers, so a full disk may show up only now. The handle
    // is gone even after a failure, hence the reset, which also makes a second Close harmless.
    if (std::fclose(mFile) != 0)
        mGood = false;
    mFile = nullptr;
}

} // namespace zuncore::filesupport
