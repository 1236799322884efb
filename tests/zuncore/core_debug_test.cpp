/*
 * Exercises the debugging aids: trace output, a text database, named monitors and rolling
 * statistics. Trace settings and database entries each carry a change count, which lets a reader
 * keep a cached answer until the count moves; a trace site works this way. Trace lines reach the
 * captures that are alive when they are written. Monitors are callbacks stored by name that write
 * into a stream supplied by the caller. Apart from the statistics counters, this state is shared
 * by the process, so the tests clean up after themselves.
 */
#include <zuncore/debug/debugdatabase.h>
#include <zuncore/debug/debugmonitor.h>
#include <zuncore/debug/statistics.h>
#include <zuncore/debug/trace.h>
#include <zuncore/threads/threadid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

namespace {

using namespace zuncore::debug;

// Copies by length into a standard string for the comparisons below.
std::string Bytes(const zuncore::UTF8String& s) { return std::string(s.data(), s.size()); }

// ---- trace ---------------------------------------------------------------------------------

class TraceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Includes "*", since a default left enabled would switch on categories in later tests
        // that expect them to be off.
        for (const char* category : {"*", "zunaudiodevice", "Dropout", "Wasapi initialization"})
            DisableTrace(category);
    }
};

TEST_F(TraceTest, LevelsAndTheDefaultCategory)
{
    // Without an own setting or a default, a category is off.
    EXPECT_FALSE(TraceEnabled("zunaudiodevice", 6));
    EnableTrace("zunaudiodevice", 6);
    EXPECT_TRUE(TraceEnabled("zunaudiodevice", 6));
    // A setting is an upper limit: 6 admits levels 1 and 6 but not 7.
    EXPECT_TRUE(TraceEnabled("zunaudiodevice", 1));
    EXPECT_FALSE(TraceEnabled("zunaudiodevice", 7));
    EXPECT_FALSE(TraceEnabled("ZunAudioDevice", 6)) << "categories match exactly";

    // "*" sets the default level for categories that have no setting of their own.
    EnableTrace("*", 5);
    EXPECT_TRUE(TraceEnabled("Wasapi initialization", 5));
    EXPECT_FALSE(TraceEnabled("Wasapi initialization", 6));
    // The last argument set to false leaves the default out, so "*" at 5 does not help here.
    EXPECT_FALSE(TraceEnabled("Dropout", 5, false)) << "without the default only an own setting counts";
    EnableTrace("Dropout", 6);
    EXPECT_TRUE(TraceEnabled("Dropout", 6, false));
    // The own limit 2 wins over the default 5 even though it is lower, so level 5 is now refused.
    EnableTrace("zunaudiodevice", 2);
    EXPECT_FALSE(TraceEnabled("zunaudiodevice", 5)) << "an own setting overrides the default";
    // Disabling removes the own setting rather than blocking the category, so the default 5
    // applies again.
    DisableTrace("zunaudiodevice");
    EXPECT_TRUE(TraceEnabled("zunaudiodevice", 5));
    // A null category is refused even at level 0, although the default is still 5 at this point.
    EXPECT_FALSE(TraceEnabled(nullptr, 0));
}

TEST_F(TraceTest, ChangeCountMovesOnEverySettingChange)
{
    auto count = TraceChangeCount();
    EnableTrace("zunaudiodevice", 6);
    // Only inequality is checked, so callers may rely on the count moving but not on the size of
    // the step.
    EXPECT_NE(TraceChangeCount(), count);
    count = TraceChangeCount();
    EnableTrace("*", 1);
    EXPECT_NE(TraceChangeCount(), count);
    count = TraceChangeCount();
    DisableTrace("zunaudiodevice");
    EXPECT_NE(TraceChangeCount(), count);
    count = TraceChangeCount();
    // The category is enabled through "*" at level 1, so this question is answered from a real
    // setting and still leaves the count alone.
    EXPECT_TRUE(TraceEnabled("x", 1));
    EXPECT_EQ(TraceChangeCount(), count) << "asking does not move the count";
}

TEST_F(TraceTest, SiteCachesUntilTheCountMoves)
{
    TraceSite site("zunaudiodevice", 6);
    // This first call caches "off". The next call can return true only because enabling moved the
    // count and made the site ask again.
    EXPECT_FALSE(site.Enabled());
    EnableTrace("zunaudiodevice", 6);
    EXPECT_TRUE(site.Enabled());
    DisableTrace("zunaudiodevice");
    EXPECT_FALSE(site.Enabled());

    TraceSite dropout("Dropout", 6, false);
    EnableTrace("*", 9);
    // The site was built without the default, so "*" at 9 moves the count but the fresh answer is
    // still no.
    EXPECT_FALSE(dropout.Enabled());
    EnableTrace("Dropout", 6);
    EXPECT_TRUE(dropout.Enabled());
}

TEST_F(TraceTest, CaptureCollectsLinesInTheLibraryForm)
{
    EnableTrace("zunaudiodevice", 6);
    TraceSite site("zunaudiodevice", 6);
    TraceCapture capture;
    site.Write("Initialize called");
    // Trace passes the text on as it is, with no prefix and no added line end, whereas a site adds
    // thread id, category, level and "\r\n".
    Trace("raw line\n");
    {
        // Captures nest without hiding each other: the inner one counts only the line written
        // during its life, and the outer one receives that line too.
        TraceCapture inner;
        site.Write("second");
        EXPECT_EQ(inner.Count(), 1u);
    }
    // Joining at once fixes the order, so the thread's line is the fourth. It also shows that a
    // capture collects from other threads.
    std::thread([&] { site.Write("from a thread"); }).join();
    DisableTrace("zunaudiodevice");
    // Write checks the setting itself, so a disabled site needs no test by its caller.
    site.Write("not written");

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string id = std::to_string(zuncore::threads::GetCurrentThreadID());
    EXPECT_EQ(lines[0], "<" + id + "> <zunaudiodevice> <6> Initialize called\r\n");
    EXPECT_EQ(lines[1], "raw line\n");
    EXPECT_EQ(lines[2], "<" + id + "> <zunaudiodevice> <6> second\r\n");
    // A search backwards from position 0 can match only at the start, so this reads as "begins
    // with". The other thread's id is not known here, so the line is checked in parts.
    EXPECT_EQ(lines[3].rfind("<", 0), 0u);
    EXPECT_EQ(lines[3].find("<" + id + ">"), std::string::npos) << "the writing thread's id";
    EXPECT_NE(lines[3].find("> <zunaudiodevice> <6> from a thread\r\n"), std::string::npos);
    capture.Clear();
    EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(TraceTest, SafeTraceStreamWritesOneLineAtItsEnd)
{
    TraceCapture capture;
    {
        // The pieces are held back until the destructor runs, so the line arrives whole; the count
        // of 0 inside the block proves it.
        SafeTraceStream line;
        // The caller spells out the prefix and the line end. The stream consults no setting:
        // Dropout is not enabled in this test, yet the line is written.
        line << "<" << zuncore::threads::GetCurrentThreadID() << "> " << "<" << "Dropout" << "> " << "<" << 6 << "> "
             << "Dropout in " << "Speakers" << " on output stream(s)." << "\n";
        EXPECT_EQ(capture.Count(), 0u);
    }
    { SafeTraceStream empty; }
    const auto lines = capture.Lines();
    // One line in total also shows that the stream without content wrote nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "<" + std::to_string(zuncore::threads::GetCurrentThreadID()) +
                            "> <Dropout> <6> Dropout in Speakers on output stream(s).\n");
}

// ---- debug database ------------------------------------------------------------------------

class DebugDatabaseTest : public ::testing::Test {
protected:
    // Entries are shared by the process and would otherwise replace the defaults that later tests
    // expect.
    void TearDown() override { DebugDatabase::Instance().Clear(); }
};

TEST_F(DebugDatabaseTest, EntriesAndDefaults)
{
    auto& db = DebugDatabase::Instance();
    // The second argument is returned only while no entry exists and is not stored by the call.
    EXPECT_EQ(Bytes(db.GetEntry("zunaudiodevice.AlwaysRunning", "true")), "true");
    db.SetEntry("zunaudiodevice.AlwaysRunning", "false");
    EXPECT_EQ(Bytes(db.GetEntry("zunaudiodevice.AlwaysRunning", "true")), "false");
    EXPECT_TRUE(db.HasEntry("zunaudiodevice.AlwaysRunning"));
    db.SetEntry("AsioRetries", "");
    EXPECT_EQ(Bytes(db.GetEntry("AsioRetries", "3")), "") << "an empty text is stored text";
    db.EraseEntry("zunaudiodevice.AlwaysRunning");
    EXPECT_EQ(Bytes(db.GetEntry("zunaudiodevice.AlwaysRunning", "true")), "true");
    // A null default reads as empty text, and a null name falls back to the default.
    EXPECT_EQ(Bytes(db.GetEntry("missing", nullptr)), "");
    EXPECT_EQ(Bytes(db.GetEntry(nullptr, "d")), "d");
    db.Clear();
    EXPECT_FALSE(db.HasEntry("AsioRetries"));
}

TEST_F(DebugDatabaseTest, ChangeCountMovesOnEveryEdit)
{
    auto& db = DebugDatabase::Instance();
    struct Edit {
        const char* what;
        void (*apply)(DebugDatabase&);
    };
    // The edits run in this order on one entry: it goes from absent to "1", stays "1", becomes "2"
    // and is then erased. The second erase and the clear therefore find nothing to remove.
    const Edit edits[] = {
        {"set new", [](DebugDatabase& d) { d.SetEntry("a", "1"); }},
        {"set same text again", [](DebugDatabase& d) { d.SetEntry("a", "1"); }},
        {"set other text", [](DebugDatabase& d) { d.SetEntry("a", "2"); }},
        {"erase", [](DebugDatabase& d) { d.EraseEntry("a"); }},
        {"erase missing", [](DebugDatabase& d) { d.EraseEntry("a"); }},
        {"clear", [](DebugDatabase& d) { d.Clear(); }},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.what);
        const auto before = db.GetChangeCount();
        edit.apply(db);
        // An edit counts even when it changes nothing, so a moved count means "look again", not
        // "the value differs".
        EXPECT_NE(db.GetChangeCount(), before);
    }
    const auto before = db.GetChangeCount();
    (void)db.GetEntry("a", "x");
    (void)db.HasEntry("a");
    EXPECT_EQ(db.GetChangeCount(), before) << "reading is no edit";
}

TEST_F(DebugDatabaseTest, ConcurrentEditsAreCounted)
{
    auto& db = DebugDatabase::Instance();
    const auto before = db.GetChangeCount();
    // One thread sets and the other erases a name that does not exist. Both kinds of call count,
    // which gives 1000 + 1000 edits.
    std::thread a([&] {
        for (int i = 0; i < 1000; ++i)
            db.SetEntry("x", (i & 1) ? "true" : "false");
    });
    std::thread b([&] {
        for (int i = 0; i < 1000; ++i)
            db.EraseEntry("y");
    });
    for (int i = 0; i < 1000; ++i) {
        // Before the first edit the default "true" is returned; afterwards it is one of the two
        // stored texts. Anything else would be a torn read.
        const auto text = Bytes(db.GetEntry("x", "true"));
        ASSERT_TRUE(text == "true" || text == "false");
    }
    a.join();
    b.join();
    // The exact total shows that no increment was lost between the two threads. Both must be
    // joined before the count is read.
    EXPECT_EQ(db.GetChangeCount() - before, 2000);
}

// ---- debug monitors ------------------------------------------------------------------------

TEST(DebugMonitor, RegisteredCallbacksRunByName)
{
    zuncore::UTF16StringStream unused;
    // An unknown name returns false and leaves the stream untouched.
    EXPECT_FALSE(RunDebugMonitor("test.Monitor", unused));
    EXPECT_TRUE(unused.empty());
    int calls = 0;
    // The callback holds a reference to calls, so it must be replaced or removed before this
    // function returns.
    RegisterDebugMonitorCallback("test.Monitor", [&](zuncore::UTF16StringStream& out) {
        ++calls;
        out << u"Dropouts:   " << 3;
    });
    zuncore::UTF16StringStream out;
    EXPECT_TRUE(RunDebugMonitor("test.Monitor", out));
    EXPECT_EQ(std::u16string(out.str().data(), out.str().size()), u"Dropouts:   3");
    EXPECT_EQ(calls, 1);

    const auto names = GetDebugMonitorNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "test.Monitor"), names.end());

    // Registering a name again replaces its callbacks. Both functions given here write to the same
    // stream in argument order, hence "first+second".
    RegisterDebugMonitorCallback(
        "test.Monitor", [](zuncore::UTF16StringStream& o) { o << u"first"; },
        [](zuncore::UTF16StringStream& o) { o << u"+second"; });
    zuncore::UTF16StringStream replaced;
    EXPECT_TRUE(RunDebugMonitor("test.Monitor", replaced));
    EXPECT_EQ(std::u16string(replaced.str().data(), replaced.str().size()), u"first+second");

    EXPECT_TRUE(UnregisterDebugMonitorCallback("test.Monitor"));
    // The result tells whether something was removed, so the second attempt returns false.
    EXPECT_FALSE(UnregisterDebugMonitorCallback("test.Monitor"));
    zuncore::UTF16StringStream none;
    EXPECT_FALSE(RunDebugMonitor("test.Monitor", none));
    // Still 1: the replaced callback did not run again, neither after the replacement nor after
    // the removal.
    EXPECT_EQ(calls, 1);
}

TEST(DebugMonitor, CallbackMayUnregisterItself)
{
    // The callback removes its own entry while it is running. The run must therefore allow changes
    // to the list during the call and keep the callback alive until it returns.
    RegisterDebugMonitorCallback("test.Self", [](zuncore::UTF16StringStream& out) {
        out << u"bye";
        UnregisterDebugMonitorCallback("test.Self");
    });
    zuncore::UTF16StringStream out;
    EXPECT_TRUE(RunDebugMonitor("test.Self", out));
    EXPECT_FALSE(RunDebugMonitor("test.Self", out));
    // The second run found no entry and added nothing, so the text appears once.
    EXPECT_EQ(std::u16string(out.str().data(), out.str().size()), u"bye");
}

// ---- rolling statistics --------------------------------------------------------------------

TEST(RollingStatistics, EmptyCounterReadsZero)
{
    // With no values, the results are plain zeros rather than the outcome of a division by zero.
    DebugStatisticCounterRolling<double, 64> stats;
    EXPECT_EQ(stats.GetCount(), 0);
    EXPECT_EQ(stats.GetAverage(), 0.0);
    EXPECT_EQ(stats.GetMinimum(), 0.0);
    EXPECT_EQ(stats.GetMaximum(), 0.0);
    EXPECT_EQ(stats.GetStandardDeviation(), 0.0);
}

TEST(RollingStatistics, KeepsOnlyTheLatestValues)
{
    DebugStatisticCounterRolling<double, 64> stats;
    // 0..99: the window then holds 36..99.
    for (int i = 0; i < 100; ++i) {
        stats.AddValue(i);
        // The count grows to the window size and stays there: 64 after i = 63, and still 64 after
        // i = 99.
        ASSERT_EQ(stats.GetCount(), i < 64 ? i + 1 : 64);
    }
    // The window holds consecutive integers, so the mean is the middle of its ends: (36 + 99) / 2
    // = 67.5.
    EXPECT_DOUBLE_EQ(stats.GetAverage(), 67.5);
    EXPECT_EQ(stats.GetMinimum(), 36.0);
    EXPECT_EQ(stats.GetMaximum(), 99.0);
    // Population deviation of 64 consecutive integers: sqrt((64^2 - 1) / 12).
    EXPECT_NEAR(stats.GetStandardDeviation(), std::sqrt((64.0 * 64.0 - 1.0) / 12.0), 1e-12);

    // A spike leaves the window after 64 more values.
    stats.AddValue(1000.0);
    EXPECT_EQ(stats.GetMaximum(), 1000.0);
    // The spike and 63 later values fill the 64 places exactly, so it is still the maximum. The
    // next value pushes it out.
    for (int i = 0; i < 63; ++i)
        stats.AddValue(0.5);
    EXPECT_EQ(stats.GetMaximum(), 1000.0);
    stats.AddValue(0.5);
    EXPECT_EQ(stats.GetMaximum(), 0.5);
    EXPECT_EQ(stats.GetMinimum(), 0.5);
    // The comparison is exact, so not even a rounding remainder of the departed 1000 may stay in
    // the result.
    EXPECT_EQ(stats.GetStandardDeviation(), 0.0);

    // After a reset the counter reads as if newly made, although its window was full.
    stats.Reset();
    EXPECT_EQ(stats.GetCount(), 0);
    EXPECT_EQ(stats.GetAverage(), 0.0);
}

TEST(RollingStatistics, PartialWindowUsesOnlyItsValues)
{
    // Eight values in a window of 64: places not yet filled must not count, or the minimum would
    // be 0 and the mean 40 / 64.
    DebugStatisticCounterRolling<double, 64> stats;
    stats.AddValue(2.0);
    stats.AddValue(4.0);
    stats.AddValue(4.0);
    stats.AddValue(4.0);
    stats.AddValue(5.0);
    stats.AddValue(5.0);
    stats.AddValue(7.0);
    stats.AddValue(9.0);
    EXPECT_DOUBLE_EQ(stats.GetAverage(), 5.0);
    // The squared distances from the mean 5 are 9, 1, 1, 1, 0, 0, 4 and 16, in total 32. Divided
    // by the 8 values this gives 4, and the root is 2; dividing by 7, as for a sample, would give
    // about 2.14.
    EXPECT_DOUBLE_EQ(stats.GetStandardDeviation(), 2.0);
    EXPECT_EQ(stats.GetMinimum(), 2.0);
    EXPECT_EQ(stats.GetMaximum(), 9.0);
}

} // namespace
