#pragma once
// A 16-byte globally unique identifier with the field layout of a Windows GUID. Its text form is
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case, without braces.
#include <zuncore/export.h>
#include <zuncore/utility/strings.h>

#include <cstdint>

namespace zuncore::utility {

class ZUNCORE_API Guid {
public:
    // The nil GUID (all zero).
    constexpr Guid() noexcept = default;
    Guid(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3, const std::uint8_t (&data4)[8]) noexcept;

    // A new random GUID (version 4).
    static Guid Create();

    // Reads the text form, with or without braces, in either letter case; false (out untouched)
    // for anything else.
    static bool StringToGUID(const UTF16String& text, Guid& out);
    static bool StringToGUID(const char* text, Guid& out);

    UTF16String AsString() const;

    // The 16 bytes as a Windows GUID lies in memory (Data1 to Data3 little endian).
    static Guid FromBytes(const void* bytes16) noexcept;
    void ToBytes(void* bytes16) const noexcept;

    std::uint32_t Data1() const noexcept { return mData1; }
    std::uint16_t Data2() const noexcept { return mData2; }
    std::uint16_t Data3() const noexcept { return mData3; }
    const std::uint8_t* Data4() const noexcept { return mData4; }
    bool IsNull() const noexcept;

    // <0, 0 or >0; ordered as the text forms are.
    int Compare(const Guid& other) const noexcept;
    friend bool operator==(const Guid& a, const Guid& b) noexcept { return a.Compare(b) == 0; }
    friend bool operator!=(const Guid& a, const Guid& b) noexcept { return a.Compare(b) != 0; }
    friend bool operator<(const Guid& a, const Guid& b) noexcept { return a.Compare(b) < 0; }

private:
    std::uint32_t mData1 = 0;
    std::uint16_t mData2 = 0;
    std::uint16_t mData3 = 0;
    std::uint8_t mData4[8] = {};
};

} // namespace zuncore::utility
