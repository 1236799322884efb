/*
 * Keeps console commands in registration order and runs them from a typed line. Execute splits the
 * line into a name and the remaining text, finds the command and calls it with the registry
 * locked. The registry owns its commands until UnregisterCommand hands one back to the caller.
 */
#include <zuncore/console/commandregistry.h>

#include <algorithm>
#include <mutex>

namespace zuncore::console {

Command::Command(const UTF16String& name, const UTF16String& helpText) : mName(name), mHelpText(helpText) {}

Command::~Command() = default;

struct CommandRegistry::Impl {
    // Recursive because Execute calls Find with the lock held, and because creators and commands
    // run under it and may use the registry themselves.
    mutable std::recursive_mutex mutex;
    std::vector<std::unique_ptr<Command>> commands; // registration order

    std::vector<std::unique_ptr<Command>>::const_iterator FindCommand(const UTF16String& name) const
    {
        return std::find_if(commands.begin(), commands.end(),
                            [&](const std::unique_ptr<Command>& c) { return c->GetName() == name; });
    }
};

CommandRegistry& CommandRegistry::Instance()
{
    static CommandRegistry* instance = new CommandRegistry; // commands are unregistered from statics at exit
    return *instance;
}

CommandRegistry::CommandRegistry() : mImpl(new Impl) {}

bool CommandRegistry::RegisterCommand(const UTF16String& name, const UTF16String& helpText, const CommandCreator& creator)
{
    if (name.empty() || !creator)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
    // Tested before the creator runs, so a duplicate name constructs nothing and leaves the first
    // command in place.
    if (mImpl->FindCommand(name) != mImpl->commands.end())
        return false;
    std::unique_ptr<Command> command(creator(name, helpText));
    if (!command)
        return false;
    mImpl->commands.push_back(std::move(command));
    return true;
}

std::unique_ptr<Command> CommandRegistry::UnregisterCommand(const UTF16String& name)
{
    std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
    const auto it = mImpl->FindCommand(name);
    if (it == mImpl->commands.end())
        return nullptr;
    // FindCommand yields a const iterator, which cannot be moved from; the index reaches the same
    // element through the mutable vector.
    auto index = it - mImpl->commands.cbegin();
    std::unique_ptr<Command> command = std::move(mImpl->commands[static_cast<std::size_t>(index)]);
    mImpl->commands.erase(mImpl->commands.begin() + index);
    return command;
}

// The registry still owns the result, so the pointer is good only until that command is
// unregistered.
Command* CommandRegistry::Find(const UTF16String& name) const
{
    std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
    const auto it = mImpl->FindCommand(name);
    return it == mImpl->commands.end() ? nullptr : it->get();
}

std::vector<UTF16String> CommandRegistry::GetCommandNames() const
{
    std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
    std::vector<UTF16String> names;
    names.reserve(mImpl->commands.size());
    for (const auto& command : mImpl->commands)
        names.push_back(command->GetName());
    return names;
}

bool CommandRegistry::Execute(const UTF16String& commandLine, ConsoleOutput& out)
{
    std::size_t begin = 0;
    while (begin < commandLine.size() && (commandLine[begin] == u' ' || commandLine[begin] == u'\t'))
        ++begin;
    std::size_t end = commandLine.size();
    // Only line ends are trimmed here; trailing spaces after the name stay part of the arguments.
    while (end > begin && (commandLine[end - 1] == u'\r' || commandLine[end - 1] == u'\n'))
        --end;
    const std::size_t blank = commandLine.find(u' ', begin);
    // For "  echo a b\r\n", begin is 2, end is 10 and blank is 6, giving the name "echo" and the
    // arguments "a b". With no space, find returns npos, which is not below end, so the name takes
    // the whole line.
    const std::size_t nameEnd = blank < end ? blank : end;
    const UTF16String name = commandLine.substr(begin, nameEnd - begin);
    const UTF16String arguments = nameEnd < end ? commandLine.substr(nameEnd + 1, end - nameEnd - 1) : UTF16String();

    std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
    Command* command = Find(name);
    if (!command)
        return false;
    command->Execute(arguments, out);
    return true;
}

} // namespace zuncore::console
