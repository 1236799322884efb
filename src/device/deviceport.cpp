// Routing ports: host channels onto device channels.
#include <zunaudiodevice/deviceport.h>

namespace zunaudiodevice {

// Ties a port ID and a name to a channel map, and answers questions about the routing by asking
// the map channel by channel. CreateFromChannelMap wraps a new port in a counted pointer. The
// source channel layout is kept beside the map and is not derived from it: it stays at its default
// until SetSourceChannelLayout is called, and a copied port takes it along.
DevicePort::DevicePort() = default;

DevicePort::DevicePort(int portID, const zuncore::UTF16String& name) : mPortID(portID), mName(name) {}

DevicePort::DevicePort(int portID, const zuncore::UTF16String& name, const zunmediatypes::ChannelMap& map)
    : mPortID(portID), mChannelMap(map), mName(name)
{
}

// The copy starts with a reference count of its own.
DevicePort::DevicePort(const DevicePort& other)
    : zuncore::utility::RefCountedObject(), mPortID(other.mPortID), mChannelMap(other.mChannelMap),
      mName(other.mName), mSourceChannelLayout(other.mSourceChannelLayout)
{
}

DevicePort::~DevicePort() = default;

DevicePortPtr DevicePort::CreateFromChannelMap(int portID, const zuncore::UTF16String& name,
                                               const zunmediatypes::ChannelMap& map)
{
    return DevicePortPtr(new DevicePort(portID, name, map));
}

int DevicePort::GetPortID() const { return mPortID; }
zuncore::UTF16String DevicePort::GetName() const { return mName; }
// Hands out the port's own map, so a change made through it shows in the channel counts and
// layouts returned afterwards.
zunmediatypes::ChannelMap& DevicePort::GetChannelMap() { return mChannelMap; }
const zunmediatypes::ChannelMap& DevicePort::GetChannelMap() const { return mChannelMap; }
int DevicePort::GetNumChannels() const { return mChannelMap.GetNumberOfChannels(); }
zunmediatypes::ChannelLayout DevicePort::GetSourceChannelLayout() const { return mSourceChannelLayout; }

void DevicePort::SetSourceChannelLayout(const zunmediatypes::ChannelLayout& layout) { mSourceChannelLayout = layout; }

// Succeeds only when each channel goes to exactly one target; a channel with none or with several
// empties out again, so a partial layout is never returned. A map without channels gives true and
// an empty layout.
bool DevicePort::GetChannelLayout(zunmediatypes::ChannelLayout& out) const
{
    out.clear();
    const int channels = mChannelMap.GetNumberOfChannels();
    for (int i = 0; i < channels; ++i) {
        const zunmediatypes::ChannelLayout layout = mChannelMap.GetChannelLayout(i);
        if (layout.size() != 1) {
            out.clear();
            return false;
        }
        out.push_back(layout.front());
    }
    return true;
}

// Counts routes, not distinct targets: layouts of sizes 2, 0 and 1 give 3.
int DevicePort::GetNumChannelsRoutedTo() const
{
    int routed = 0;
    const int channels = mChannelMap.GetNumberOfChannels();
    for (int i = 0; i < channels; ++i)
        routed += static_cast<int>(mChannelMap.GetChannelLayout(i).size());
    return routed;
}

// Compares IDs alone, so an ordered set treats two ports with the same ID as one. Neither pointer
// may be null.
bool LessThanDevicePort::operator()(const DevicePortPtr& a, const DevicePortPtr& b) const
{
    return a->GetPortID() < b->GetPortID();
}

} // namespace zunaudiodevice
