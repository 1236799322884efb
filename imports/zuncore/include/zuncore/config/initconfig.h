#pragma once
// The host's configuration: the init configuration (a property list, possibly absent) and the
// client (host application) name. Hosts and tests set both; reads and writes are thread-safe.
#include <zuncore/export.h>
#include <zuncore/utility/strings.h>

#include <boost/shared_ptr.hpp>

namespace zuncore::proplist {
class PropList;
}

namespace zuncore::config {

namespace lazyloader {
// Empty when the host set none.
ZUNCORE_API boost::shared_ptr<const proplist::PropList> GetInitializeConfig();
ZUNCORE_API void SetInitializeConfig(boost::shared_ptr<const proplist::PropList> config);
} // namespace lazyloader

// "" until the host sets it.
ZUNCORE_API UTF16String GetClientName();
ZUNCORE_API void SetClientName(const UTF16String& name);

} // namespace zuncore::config
