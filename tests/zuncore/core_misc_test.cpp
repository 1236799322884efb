/*
 * Covers identifiers, thread helpers and bit flags, which do not depend on each other here. Guid
 * is checked through its text form, its byte form and the bits that mark a random identifier. The
 * main thread is process-wide state that goes to the first thread to claim it, so that test needs
 * a process in which no other thread has done so before. Where a second thread is used, it is
 * joined before its results are read, so plain variables suffice.
 */
#include <zuncore/threads/mutex.h>
#include <zuncore/threads/threadid.h>
#include <zuncore/threads/threadpriority.h>
#include <zuncore/utility/flags.h>
#include <zuncore/utility/guid.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

using zuncore::UTF16String;
using zuncore::utility::Guid;

std::u16string Units(const UTF16String& s) { return std::u16string(s.data(), s.size()); }

TEST(Guid, TextFormRoundTrips)
{
    const std::uint8_t d4[8] = {0xAE, 0x5B, 0x00, 0x00, 0xF8, 0x03, 0xA8, 0xC2};
    // The last eight bytes print in array order: AE 5B forms the fourth group and the other six
    // the fifth.
    const Guid known(0x28D78FAD, 0x5A12, 0x11D1, d4);
    EXPECT_EQ(Units(known.AsString()), u"28D78FAD-5A12-11D1-AE5B-0000F803A8C2");

    struct Case {
        const char16_t* text;
        bool ok;
    };
    // Braces are optional but must come as a pair, and the case of the digits does not matter. A
    // missing digit, a space in place of a hyphen or a letter beyond F is refused.
    const Case cases[] = {
        {u"28D78FAD-5A12-11D1-AE5B-0000F803A8C2", true},
        {u"{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}", true},
        {u"{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", true},
        {u"28D78FAD-5A12-11D1-AE5B-0000F803A8C", false},
        {u"{28D78FAD-5A12-11D1-AE5B-0000F803A8C2", false},
        {u"28D78FAD 5A12-11D1-AE5B-0000F803A8C2", false},
        {u"28D78FAD-5A12-11D1-AE5B-0000F803A8CG", false},
        {u"00000000-0000-0000-0000-00000000", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        Guid g;
        EXPECT_EQ(Guid::StringToGUID(UTF16String(c.text), g), c.ok) << std::u16string(c.text).size();
        // g starts out null, so a refused text must not leave it equal to known.
        EXPECT_EQ(g == known, c.ok);
    }
    Guid narrow;
    EXPECT_TRUE(Guid::StringToGUID("{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}", narrow));
    EXPECT_EQ(narrow, known);
}

TEST(Guid, BytesFollowTheWindowsLayout)
{
    const std::uint8_t d4[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    const Guid floatFormat(0x00000003, 0x0000, 0x0010, d4);
    std::uint8_t bytes[16];
    floatFormat.ToBytes(bytes);
    // The first three fields are stored with the low byte first, so 0x0010 becomes 10 00, while
    // the last eight bytes keep their order.
    const std::uint8_t expected[16] = {0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
    EXPECT_EQ(Guid::FromBytes(bytes), floatFormat);
}

TEST(Guid, CreateMakesDistinctVersion4Identifiers)
{
    std::set<std::u16string> seen;
    for (int i = 0; i < 100; ++i) {
        const Guid g = Guid::Create();
        EXPECT_FALSE(g.IsNull());
        // The top four bits of Data3 hold the version, and the top two bits of the first Data4
        // byte hold the variant, binary 10.
        EXPECT_EQ(g.Data3() >> 12, 4);
        EXPECT_EQ(g.Data4()[0] & 0xC0, 0x80);
        seen.insert(Units(g.AsString()));
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_TRUE(Guid().IsNull());
    EXPECT_TRUE(Guid() < Guid::Create());
}

TEST(Threads, MainThreadIsTheFirstToClaimIt)
{
    const auto self = zuncore::threads::GetCurrentThreadID();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(self, zuncore::threads::GetCurrentThreadID());
    EXPECT_TRUE(zuncore::threads::SetMainThread());
    EXPECT_TRUE(zuncore::threads::CurrentThreadIsMainThread());
    EXPECT_EQ(zuncore::threads::GetMainThreadID(), self);

    std::uint64_t other = 0;
    // Both start as the opposite of what is expected, so a thread that wrote nothing would fail
    // the test.
    bool otherClaim = true, otherIsMain = true;
    std::thread([&] {
        other = zuncore::threads::GetCurrentThreadID();
        otherClaim = zuncore::threads::SetMainThread();
        otherIsMain = zuncore::threads::CurrentThreadIsMainThread();
    }).join();
    EXPECT_NE(other, self);
    EXPECT_FALSE(otherClaim);
    EXPECT_FALSE(otherIsMain);
    EXPECT_TRUE(zuncore::threads::CurrentThreadIsMainThread());
}

TEST(Threads, RecursiveMutexLocksAgainOnTheSameThread)
{
    zuncore::threads::RecursiveMutex mutex;
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock());
    bool otherGot = true;
    // The attempt has to come from another thread, because the owner may lock again.
    std::thread([&] { otherGot = mutex.TryLock(); }).join();
    EXPECT_FALSE(otherGot);
    mutex.Unlock();
    // Two locks need two unlocks. With one missing, the next thread would wait for ever and join
    // would not return.
    mutex.Unlock();
    std::thread([&] {
        std::lock_guard<zuncore::threads::RecursiveMutex> lock(mutex);
        otherGot = true;
    }).join();
    EXPECT_TRUE(otherGot);
    // The standard lock classes call lock, unlock and try_lock, so the mutex must offer these
    // names beside its own.
    std::unique_lock<zuncore::threads::RecursiveMutex> lock(mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(Threads, PriorityValues)
{
    EXPECT_EQ(static_cast<int>(zuncore::threads::kThreadPriorityNormal), 3);
    EXPECT_EQ(static_cast<int>(zuncore::threads::kThreadPriorityHighest), 5);
}

TEST(Flags, SetClearAndTest)
{
    zuncore::utility::Flags<unsigned> kind;
    EXPECT_EQ(kind.Get(), 0u);
    // 3 is bits 1 and 2 together. IsSet wants every bit of its argument and IsAnySet just one, so
    // once bit 1 is cleared the remaining 2 fails IsSet(3) but passes IsAnySet(3). Setting 4 then
    // gives 6.
    kind = 3u;
    EXPECT_TRUE(kind.IsSet(1u));
    EXPECT_TRUE(kind.IsSet(3u));
    kind.Clear(1u);
    EXPECT_EQ(static_cast<unsigned>(kind), 2u);
    EXPECT_FALSE(kind.IsSet(3u));
    EXPECT_TRUE(kind.IsAnySet(3u));
    kind.Set(4u);
    EXPECT_EQ(kind.Get(), 6u);
}

} // namespace
