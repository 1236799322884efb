/*
 * Drives the console command registry from registration through execution to removal. A creator
 * function builds the command when it is registered, the registry owns it from then on, and
 * removal hands ownership back to the caller. Execution splits a line into a name and argument
 * text, looks up the name and lets the command write to the given output. The registry is shared
 * by the whole process, so the fixture removes the test names after each test.
 */
#include <zuncore/console/commandregistry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using zuncore::UTF16String;
using zuncore::console::Command;
using zuncore::console::CommandRegistry;
using zuncore::console::ConsoleEndLine;
using zuncore::console::ConsoleOutput;

// Gives the test macros a standard string to compare with literals.
std::u16string Units(const UTF16String& s) { return std::u16string(s.data(), s.size()); }

// Counts destructor runs over the whole process, so a test must compare with a reading taken just
// before the step it checks.
int sDestroyed = 0;

// Echoes its argument text between brackets.
class EchoCommand : public Command {
public:
    using Command::Command;
    ~EchoCommand() override { ++sDestroyed; }
    void Execute(const UTF16String& arguments, ConsoleOutput& out) override
    {
        // The brackets make leading blanks and empty arguments visible in the expected text. The
        // line end adds "\r\n" and counts as one flush.
        out << GetName() << u"[" << arguments << u"]" << ConsoleEndLine;
    }
};

// Returns a raw pointer whose ownership passes to the registry.
Command* CreateEcho(const UTF16String& name, const UTF16String& help) { return new EchoCommand(name, help); }

class CommandRegistryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Names that a test did not register are harmless here, as removal then returns null. A
        // command that is returned dies at once with the discarded unique_ptr.
        for (const char16_t* name : {u"test.Echo", u"IO.Audio.SetSampleRate", u"test.Null"})
            CommandRegistry::Instance().UnregisterCommand(name);
    }
};

TEST_F(CommandRegistryTest, RegisterExecuteUnregister)
{
    auto& registry = CommandRegistry::Instance();
    ASSERT_TRUE(registry.RegisterCommand(u"test.Echo", u"test.Echo - echoes its arguments", CreateEcho));
    ASSERT_TRUE(registry.RegisterCommand(u"IO.Audio.SetSampleRate", u"IO.Audio.SetSampleRate - rate", CreateEcho));

    // This pointer is borrowed: it stays usable only while the command is alive, first in the
    // registry and later in the removed unique_ptr.
    Command* echo = registry.Find(u"test.Echo");
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(Units(echo->GetName()), u"test.Echo");
    EXPECT_EQ(Units(echo->GetHelpText()), u"test.Echo - echoes its arguments");
    // Lookup is case-sensitive.
    EXPECT_EQ(registry.Find(u"test.echo"), nullptr);

    const auto names = registry.GetCommandNames();
    const auto first = std::find(names.begin(), names.end(), UTF16String(u"test.Echo"));
    const auto second = std::find(names.begin(), names.end(), UTF16String(u"IO.Audio.SetSampleRate"));
    ASSERT_NE(first, names.end());
    ASSERT_NE(second, names.end());
    // Sorting would put "IO..." before "test.Echo", so this order can only hold if the list
    // follows registration.
    EXPECT_LT(first, second) << "registration order";

    ConsoleOutput out;
    EXPECT_TRUE(registry.Execute(u"IO.Audio.SetSampleRate 48000", out));
    EXPECT_EQ(Units(out.str()), u"IO.Audio.SetSampleRate[48000]\r\n");
    EXPECT_EQ(out.GetFlushCount(), 1u) << "the line end flushes";
    // An unknown name is reported by the return value.
    EXPECT_FALSE(registry.Execute(u"IO.Audio.Missing 1", out));

    const int destroyedBefore = sDestroyed;
    std::unique_ptr<Command> removed = registry.UnregisterCommand(u"test.Echo");
    ASSERT_NE(removed, nullptr);
    // Removal returns the very object that Find gave out, not a copy, and does not destroy it. The
    // count rises by one only when the unique_ptr is reset.
    EXPECT_EQ(removed.get(), echo);
    EXPECT_EQ(registry.Find(u"test.Echo"), nullptr);
    EXPECT_EQ(registry.UnregisterCommand(u"test.Echo"), nullptr);
    removed.reset();
    EXPECT_EQ(sDestroyed, destroyedBefore + 1);

    // Registered again after removal, like after a second Initialize.
    EXPECT_TRUE(registry.RegisterCommand(u"test.Echo", u"help", CreateEcho));
}

TEST_F(CommandRegistryTest, CommandLineSplitsAtTheFirstBlank)
{
    auto& registry = CommandRegistry::Instance();
    ASSERT_TRUE(registry.RegisterCommand(u"test.Echo", u"h", CreateEcho));
    struct Case {
        std::u16string line, output;
    };
    // Blanks before the name are skipped, then exactly one blank is used up as the separator, so
    // "test.Echo  4" passes " 4" on. A trailing "\r\n" is dropped before the arguments reach the
    // command.
    const Case cases[] = {
        {u"test.Echo", u"test.Echo[]\r\n"},
        {u"test.Echo 1 2 3", u"test.Echo[1 2 3]\r\n"},
        {u"test.Echo  4", u"test.Echo[ 4]\r\n"}, // the argument text keeps its leading blank
        {u"  test.Echo x", u"test.Echo[x]\r\n"},
        {u"test.Echo x\r\n", u"test.Echo[x]\r\n"},
        {u"test.Echo \u00FC", u"test.Echo[\u00FC]\r\n"},
    };
    for (const auto& c : cases) {
        // A fresh output per case keeps earlier text out of the comparison.
        ConsoleOutput out;
        EXPECT_TRUE(registry.Execute(UTF16String(c.line.begin(), c.line.end()), out));
        EXPECT_EQ(Units(out.str()), c.output);
    }
    ConsoleOutput out;
    // The word up to the first blank must equal a name in full, so "test.Echo1" does not run
    // test.Echo with "1". Neither refused line writes anything.
    EXPECT_FALSE(registry.Execute(u"test.Echo1", out));
    EXPECT_FALSE(registry.Execute(u"", out));
    EXPECT_TRUE(out.empty());
}

TEST_F(CommandRegistryTest, RefusesDuplicatesAndEmptyCreators)
{
    auto& registry = CommandRegistry::Instance();
    ASSERT_TRUE(registry.RegisterCommand(u"test.Echo", u"first", CreateEcho));
    EXPECT_FALSE(registry.RegisterCommand(u"test.Echo", u"second", CreateEcho));
    // The refused duplicate leaves the first command in place, help text included.
    EXPECT_EQ(Units(registry.Find(u"test.Echo")->GetHelpText()), u"first");
    EXPECT_FALSE(registry.RegisterCommand(u"", u"h", CreateEcho));
    EXPECT_FALSE(registry.RegisterCommand(u"test.Null", u"h", zuncore::console::CommandCreator()));
    // The creator has to run during registration for its null result to be noticed, and a null
    // result leaves no entry behind.
    EXPECT_FALSE(registry.RegisterCommand(u"test.Null", u"h",
                                          [](const UTF16String&, const UTF16String&) -> Command* { return nullptr; }));
    EXPECT_EQ(registry.Find(u"test.Null"), nullptr);
}

} // namespace
