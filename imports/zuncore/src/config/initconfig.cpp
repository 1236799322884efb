/*
 * Holds the process-wide initialization list and client name behind one mutex. The getters return
 * copies made under the lock, so a caller's list stays alive after another thread replaces it.
 */
#include <zuncore/config/initconfig.h>

#include <mutex>

namespace zuncore::config {

namespace {

struct ConfigState {
    std::mutex mutex;
    boost::shared_ptr<const proplist::PropList> initConfig;
    UTF16String clientName;
};

ConfigState& State()
{
    static ConfigState state;
    return state;
}

} // namespace

namespace lazyloader {

boost::shared_ptr<const proplist::PropList> GetInitializeConfig()
{
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.initConfig;
}

void SetInitializeConfig(boost::shared_ptr<const proplist::PropList> config)
{
    auto& state = State();
    boost::shared_ptr<const proplist::PropList> old;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The previous list moves into old, which is declared ahead of the lock's scope; if this
        // was the last reference, its destructor runs unlocked and may call back in here.
        old.swap(state.initConfig);
        state.initConfig = std::move(config);
    }
    // The old list goes outside the lock.
}

} // namespace lazyloader

UTF16String GetClientName()
{
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.clientName;
}

void SetClientName(const UTF16String& name)
{
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.clientName = name;
}

} // namespace zuncore::config
