/*
 * Keeps bits in one integer, changed and tested by mask, with implicit conversions to and from the
 * plain integer.
 */
#pragma once
// A word of bit flags.
#include <type_traits>

namespace zuncore::utility {

template <class T>
class Flags {
    static_assert(std::is_integral_v<T>, "flags live in an integer word");

public:
    constexpr Flags() noexcept = default;
    constexpr Flags(T value) noexcept : mValue(value) {}

    constexpr T Get() const noexcept { return mValue; }
    constexpr void SetAll(T value) noexcept { mValue = value; }
    constexpr void Set(T bits) noexcept { mValue = static_cast<T>(mValue | bits); }
    constexpr void Clear(T bits) noexcept { mValue = static_cast<T>(mValue & ~bits); }
    // Needs the whole mask: with mValue 5, IsSet(6) is false (5 & 6 is 4) but IsAnySet(6) is true;
    // a zero mask gives true here, false there.
    constexpr bool IsSet(T bits) const noexcept { return (mValue & bits) == bits; }
    constexpr bool IsAnySet(T bits) const noexcept { return (mValue & bits) != 0; }

    constexpr operator T() const noexcept { return mValue; }
    constexpr Flags& operator=(T value) noexcept
    {
        mValue = value;
        return *this;
    }

private:
    T mValue = 0;
};

} // namespace zuncore::utility
