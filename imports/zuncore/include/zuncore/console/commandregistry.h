#pragma once
// The debug console's command registry. A command is an object made by its creator when it is
// registered; the console runs it by name with the rest of the command line as argument text.
// Commands run under the registry's (recursive) lock, so once UnregisterCommand returns the
// command is not running on another thread.
#include <zuncore/export.h>
#include <zuncore/utility/strings.h>

#include <boost/function.hpp>

#include <memory>
#include <vector>

namespace zuncore::console {

// The console's wide output stream.
using ConsoleOutput = UTF16StringStream;

// Line end of console output: "\r\n" and a flush.
inline UTF16StringStream& ConsoleEndLine(UTF16StringStream& out)
{
    out.put(u'\r');
    out.put(u'\n');
    out.flush();
    return out;
}

class ZUNCORE_API Command {
public:
    Command(const UTF16String& name, const UTF16String& helpText);
    virtual ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    virtual void Execute(const UTF16String& arguments, ConsoleOutput& out) = 0;

    const UTF16String& GetName() const noexcept { return mName; }
    const UTF16String& GetHelpText() const noexcept { return mHelpText; }

private:
    UTF16String mName;
    UTF16String mHelpText;
};

// Makes a new command object (owned by the registry from then on).
using CommandCreator = boost::function<Command*(const UTF16String& name, const UTF16String& helpText)>;

class ZUNCORE_API CommandRegistry {
public:
    static CommandRegistry& Instance();
    CommandRegistry(const CommandRegistry&) = delete;
    CommandRegistry& operator=(const CommandRegistry&) = delete;

    // Creates the command and keeps it. False (nothing kept) when the name is empty or taken, or
    // the creator is empty or makes nothing.
    bool RegisterCommand(const UTF16String& name, const UTF16String& helpText, const CommandCreator& creator);
    // The removed command (null when there was none); dropping it destroys it.
    std::unique_ptr<Command> UnregisterCommand(const UTF16String& name);

    // The command of that name or null; valid until it is unregistered.
    Command* Find(const UTF16String& name) const;
    // Names in registration order.
    std::vector<UTF16String> GetCommandNames() const;

    // Leading blanks are skipped; the name ends at the first blank and the argument text is
    // everything after that blank (a trailing line end removed). False when no command has the
    // name. Exceptions of the command pass through.
    bool Execute(const UTF16String& commandLine, ConsoleOutput& out);

private:
    CommandRegistry();
    struct Impl;
    Impl* mImpl;
};

} // namespace zuncore::console
