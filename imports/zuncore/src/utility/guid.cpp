/*
 * Builds, parses, prints and orders 128-bit identifiers held as one 32-bit, two 16-bit and eight
 * single-byte fields. Text shows the numeric fields most significant digit first, while the
 * 16-byte form stores them least significant byte first, whatever the host's byte order; the last
 * eight bytes keep their order in both. Create fills such a byte form with random bits and passes
 * it to FromBytes, whose layout ToBytes must match.
 */
#include <zuncore/utility/guid.h>

#include <cstring>
#include <random>

namespace zuncore::utility {

namespace {

// -1 marks a non-digit. A negative char arrives here as 0xFF80 or more, outside all three ranges.
int HexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Reads 2 * bytes hex digits at text[pos] into value.
template <class CharT>
bool ReadHex(const CharT* text, std::size_t pos, int digits, std::uint64_t& value)
{
    // On failure value holds the digits read so far. Up to 16 digits fit; "1A2" builds 0x1, 0x1A,
    // 0x1A2.
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = HexValue(static_cast<char16_t>(text[pos + static_cast<std::size_t>(i)]));
        if (v < 0)
            return false;
        value = (value << 4) | static_cast<std::uint64_t>(v);
    }
    return true;
}

template <class CharT>
bool Parse(const CharT* text, std::size_t length, Guid& out)
{
    // 38 characters means the braced form; stepping past the brace lets both forms share the
    // offsets below.
    if (length == 38) {
        if (text[0] != '{' || text[37] != '}')
            return false;
        ++text;
        length = 36;
    }
    // The length test comes first, so the dash positions are read only when they exist.
    if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    std::uint64_t d1, d2, d3, d4a, d4b;
    if (!ReadHex(text, 0, 8, d1) || !ReadHex(text, 9, 4, d2) || !ReadHex(text, 14, 4, d3) ||
        !ReadHex(text, 19, 4, d4a) || !ReadHex(text, 24, 12, d4b))
        return false;
    std::uint8_t d4[8];
    // The last two groups are plain byte runs: "A1B2" gives d4[0] = 0xA1 and d4[1] = 0xB2, and the
    // 48-bit tail is split from its top byte down, with shifts from 40 to 0.
    d4[0] = static_cast<std::uint8_t>(d4a >> 8);
    d4[1] = static_cast<std::uint8_t>(d4a);
    for (int i = 0; i < 6; ++i)
        d4[2 + i] = static_cast<std::uint8_t>(d4b >> (8 * (5 - i)));
    out = Guid(static_cast<std::uint32_t>(d1), static_cast<std::uint16_t>(d2), static_cast<std::uint16_t>(d3), d4);
    return true;
}

} // namespace

Guid::Guid(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3, const std::uint8_t (&data4)[8]) noexcept
    : mData1(data1), mData2(data2), mData3(data3)
{
    std::memcpy(mData4, data4, 8);
}

Guid Guid::Create()
{
    std::random_device device;
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t r = device();
        std::memcpy(bytes + i, &r, 4);
    }
    bytes[7] = static_cast<std::uint8_t>((bytes[7] & 0x0F) | 0x40); // version 4 (high nibble of Data3)
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // variant 1
    return FromBytes(bytes);
}

bool Guid::StringToGUID(const UTF16String& text, Guid& out)
{
    return Parse(text.data(), text.size(), out);
}

bool Guid::StringToGUID(const char* text, Guid& out)
{
    return text && Parse(text, std::strlen(text), out);
}

UTF16String Guid::AsString() const
{
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    UTF16String out;
    out.reserve(36);
    // digits fixes the width, so 0x1A as mData1 prints as 0000001A.
    auto hex = [&](std::uint64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i)
            out.push_back(kDigits[(value >> (4 * i)) & 0xF]);
    };
    hex(mData1, 8);
    out.push_back(u'-');
    hex(mData2, 4);
    out.push_back(u'-');
    hex(mData3, 4);
    out.push_back(u'-');
    hex(mData4[0], 2);
    hex(mData4[1], 2);
    out.push_back(u'-');
    for (int i = 2; i < 8; ++i)
        hex(mData4[i], 2);
    return out;
}

// bytes16 must point to 16 readable bytes; no alignment is needed. 78 56 34 12 becomes mData1 =
// 0x12345678.
Guid Guid::FromBytes(const void* bytes16) noexcept
{
    const auto* b = static_cast<const std::uint8_t*>(bytes16);
    Guid g;
    g.mData1 = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    g.mData2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    g.mData3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
    std::memcpy(g.mData4, b + 8, 8);
    return g;
}

void Guid::ToBytes(void* bytes16) const noexcept
{
    auto* b = static_cast<std::uint8_t*>(bytes16);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(mData1 >> (8 * i));
    b[4] = static_cast<std::uint8_t>(mData2);
    b[5] = static_cast<std::uint8_t>(mData2 >> 8);
    b[6] = static_cast<std::uint8_t>(mData3);
    b[7] = static_cast<std::uint8_t>(mData3 >> 8);
    std::memcpy(b + 8, mData4, 8);
}

bool Guid::IsNull() const noexcept
{
    return *this == Guid();
}

// Only the sign counts, since memcmp may return values other than -1 and 1. The first three fields
// compare as numbers, so the order differs from memcmp over ToBytes output: mData1 = 0x1 sorts
// before 0x100, though its first byte is larger.
int Guid::Compare(const Guid& other) const noexcept
{
    if (mData1 != other.mData1)
        return mData1 < other.mData1 ? -1 : 1;
    if (mData2 != other.mData2)
        return mData2 < other.mData2 ? -1 : 1;
    if (mData3 != other.mData3)
        return mData3 < other.mData3 ? -1 : 1;
    return std::memcmp(mData4, other.mData4, 8);
}

} // namespace zuncore::utility
