#pragma once
// A routing port: host channels onto device channels, with the layout of the source fed into it.
#include <zunaudiodevice/export.h>

#include <zuncore/utility/refcounted.h>
#include <zuncore/utility/strings.h>
#include <zunmediatypes/channelmap.h>

#include <boost/intrusive_ptr.hpp>

#include <set>

namespace zunaudiodevice {

class DevicePort;
using DevicePortPtr = boost::intrusive_ptr<DevicePort>;

class ZUNAUDIODEVICE_API DevicePort : public zuncore::utility::RefCountedObject {
public:
    DevicePort();
    DevicePort(int portID, const zuncore::UTF16String& name);
    DevicePort(int portID, const zuncore::UTF16String& name, const zunmediatypes::ChannelMap& map);
    DevicePort(const DevicePort& other);
    ~DevicePort() override;

    static DevicePortPtr CreateFromChannelMap(int portID, const zuncore::UTF16String& name,
                                              const zunmediatypes::ChannelMap& map);

    int GetPortID() const;
    zuncore::UTF16String GetName() const;
    zunmediatypes::ChannelMap& GetChannelMap();
    const zunmediatypes::ChannelMap& GetChannelMap() const;
    int GetNumChannels() const;
    zunmediatypes::ChannelLayout GetSourceChannelLayout() const;
    void SetSourceChannelLayout(const zunmediatypes::ChannelLayout& layout);
    // The single description of every channel in order; false (and empty) when a channel has not
    // exactly one.
    bool GetChannelLayout(zunmediatypes::ChannelLayout& out) const;
    int GetNumChannelsRoutedTo() const;

private:
    int mPortID = -1;
    zunmediatypes::ChannelMap mChannelMap;
    zuncore::UTF16String mName;
    zunmediatypes::ChannelLayout mSourceChannelLayout;
};

struct ZUNAUDIODEVICE_API LessThanDevicePort {
    bool operator()(const DevicePortPtr& a, const DevicePortPtr& b) const;
};

using DevicePortSet = std::set<DevicePortPtr, LessThanDevicePort>;

} // namespace zunaudiodevice
