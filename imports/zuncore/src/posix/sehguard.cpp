#include <zuncore/utility/exceptions.h>

namespace zuncore::utility::exceptions {

// No structured exceptions here: the guard calls through.
bool RunGuarded(const char*, int, const char*, const boost::function<void()>& body, SEHCallback)
{
    if (body)
        body();
    return true;
}

} // namespace zuncore::utility::exceptions
