// The manager's ports and channel maps: the input and output port sets rebuilt after every device
// change, the process-wide default port identifiers and the channel-map reset on a new identity.
#include "manager/audiodevicemgrimpl.h"
#include "classes/nullaudiodevice.h"

#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/limits.h>

#include <zuncore/config/localizer.h>
#include <zuncore/utility/strings.h>
#include <zunmediatypes/audiochannel.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

namespace zunaudiodevice {

namespace {

// Set when the port is built; a rebuild that does not build a port leaves its identifier.
std::atomic<int> sDefaultStereoOutputPortID{-1};
// Stays at -1 until BuildDefaultPorts first builds the port. It is process-wide and atomic, so the
// getters read it without the state mutex.
std::atomic<int> sDefault51OutputPortID{-1};
std::atomic<int> sDefaultStereoInputPortID{-1};

// Labels the only channel of a mono port and also the first channel of a pair port, so a change
// here affects both kinds.
constexpr zunmediatypes::AudioChannelDescription kMonoPortChannel = zunmediatypes::AudioChannelDescription(100);
constexpr zunmediatypes::AudioChannelDescription kPairPortSecondChannel = zunmediatypes::AudioChannelDescription(101);

constexpr const char* kDefaultStereoInputName = "$$$/Quorbend/IO/Audio/DefaultStereoInput=Default Stereo Input";
constexpr const char* kDefaultOutputName = "$$$/Quorbend/IO/Audio/DefaultOutput=Default Output";
constexpr const char* kStereoOutputName = "$$$/Quorbend/IO/Audio/StereoOutput=Default Stereo Output";
constexpr const char* kSurroundOutputName = "$$$/Quorbend/IO/Audio/SurroundOutput=Default Surround Output";

zuncore::UTF16String Localized(const char* key) { return zuncore::config::Localizer::Get().GetLocalizedString(key); }

// An int needs at most 11 characters ("-2147483648"), so the 16 bytes cannot run out.
// std::to_chars writes no terminator, which is why one is placed at result.ptr before the buffer
// is read as a C string.
zuncore::UTF16String DecimalText(int value)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    *result.ptr = '\0';
    return zuncore::utility::AsciiToUTF16(buffer);
}

// "[" number (two digits below 10) kind "] " name.
zuncore::UTF16String PortName(int number, char16_t kind, const zuncore::UTF16String& channelName)
{
    // Number 3, kind S and the name "Line" give "[03S] Line"; number 12 gives "[12S] Line".
    zuncore::UTF16String name = u"[";
    if (number < 10)
        name += u'0';
    name += DecimalText(number);
    name += kind;
    name += u"] ";
    name += channelName;
    return name;
}

// A device may report fewer names than channels: the missing ones are numbered.
zuncore::UTF16String ChannelName(const std::vector<zuncore::UTF16String>& names, int channel)
{
    // The sign is tested before the cast, since -1 as std::size_t would become a huge index.
    if (channel >= 0 && std::size_t(channel) < names.size())
        return names[std::size_t(channel)];
    // Numbers shown to the user count from one: channel index 4 without a name becomes "5".
    return DecimalText(channel + 1);
}

// Hands out port identifiers for one side of the device. Numbering starts at 2 because
// BuildDefaultPorts gives 1 to the default port it inserts itself. Input and output each use their
// own builder, so the same identifier can exist on both sides and a lookup needs the direction as
// well. The builder only refers to the set, which must outlive it.
struct PortBuilder {
    DevicePortSet& ports;
    int nextID = 2;

    // Each call uses up one identifier, so the order of the Add calls decides which port gets
    // which number.
    DevicePortPtr Add(const zuncore::UTF16String& name, const zunmediatypes::ChannelMap& map,
                      const zunmediatypes::ChannelLayout& sourceLayout)
    {
        DevicePortPtr port = DevicePort::CreateFromChannelMap(nextID++, name, map);
        port->SetSourceChannelLayout(sourceLayout);
        ports.insert(port);
        return port;
    }

    void AddMonoPorts(int channels, const std::vector<zuncore::UTF16String>& names)
    {
        for (int i = 0; i < channels; ++i) {
            zunmediatypes::ChannelMap map;
            map.AddChannel(i, {kMonoPortChannel});
            Add(PortName(i + 1, u'M', ChannelName(names, i)), map, {kMonoPortChannel});
        }
    }

    // Complete pairs only: with an odd count the last channel has no pair port.
    void AddPairPorts(int channels, const std::vector<zuncore::UTF16String>& names)
    {
        // Five channels give the pairs 0/1 and 2/3; at first = 4 the test 5 < 5 fails and the loop
        // ends.
        for (int first = 0; first + 1 < channels; first += 2) {
            zunmediatypes::ChannelMap map;
            map.AddChannel(first, {kMonoPortChannel});
            map.AddChannel(first + 1, {kPairPortSecondChannel});
            // A pair is named after its first channel only, so the pairs are numbered 1, 3, 5 and
            // so on.
            Add(PortName(first + 1, u'S', ChannelName(names, first)), map, zunmediatypes::CreateStereoChannelLayout());
        }
    }
};

} // namespace

// Fills the target only while it is empty, so a map the device already has wins over the one
// carried over. A source with more entries than the device has channels is cut at the end: eight
// entries for two channels keep entries 0 and 1 with their layouts.
void MakeDefaultChannelMap(zunmediatypes::ChannelMap const& source, int channels, zunmediatypes::ChannelMap& target)
{
    if (target.GetNumberOfChannels() > 0)
        return;
    if (source.GetNumberOfChannels() <= channels) {
        target = source;
        return;
    }
    zunmediatypes::ChannelMap cut;
    for (int i = 0; i < channels; ++i)
        cut.AddChannel(source[i], source.GetChannelLayout(i));
    target = cut;
}

// Gives back a counted pointer, so the port stays valid for the caller even if a rebuild replaces
// the set right afterwards. An unknown identifier yields an empty pointer.
DevicePortPtr AudioDeviceMgrImpl::GetPort(int portID, bool input) const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    const DevicePortSet& ports = input ? mInputPorts : mOutputPorts;
    for (const DevicePortPtr& port : ports)
        if (port->GetPortID() == portID)
            return port;
    return DevicePortPtr();
}

DevicePortSet AudioDeviceMgrImpl::GetPortList(bool input, bool includeFirstOutputPort) const
{
    DevicePortSet ports;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // Copied under the lock, so the caller can walk its own set while BuildDefaultPorts swaps
        // in a new one.
        ports = input ? mInputPorts : mOutputPorts;
    }
    // Removes the first port in set order from the copy alone; the manager's set keeps it. Inputs
    // are returned complete whatever the flag says.
    if (!input && !includeFirstOutputPort && !ports.empty())
        ports.erase(ports.begin());
    return ports;
}

int AudioDeviceMgrImpl::GetDefaultStereoOutputPortID() const { return sDefaultStereoOutputPortID.load(); }
int AudioDeviceMgrImpl::GetDefault51OutputPortID() const { return sDefault51OutputPortID.load(); }
int AudioDeviceMgrImpl::GetDefaultStereoInputPortID() const { return sDefaultStereoInputPortID.load(); }

zunmediatypes::ChannelMap AudioDeviceMgrImpl::GetDeviceChannelMap(bool input) const
{
    const AudioDevicePtr device = GetCurrentAudioDevice();
    if (!device)
        return zunmediatypes::ChannelMap();
    return device->GetChannelMap(input);
}

// Sets both maps and rebuilds the ports from them. With announce set, the bracket opens before the
// maps change and is closed after the rebuild, so whoever reacts to its end finds the new ports in
// place.
void AudioDeviceMgrImpl::SetDeviceChannelMaps(zunmediatypes::ChannelMap const& input,
                                              zunmediatypes::ChannelMap const& output, bool announce)
{
    ScSignalBeginEndPtr bracket;
    if (announce) {
        const AudioDevicePtr device = GetCurrentAudioDevice();
        // Without a real output device there is no UID to report, so the invalid one is sent.
        const zuncore::UTF16String name =
            (!device || IsNullAudioDevice(false)) ? kInvalidDeviceUID : device->GetDeviceUID(false);
        bracket = new ScSignalBeginEnd(MessageType::kDeviceChannelConfigChanged, name);
    }
    if (const AudioDevicePtr device = GetCurrentAudioDevice())
        device->SetChannelMaps(input, output);
    BuildDefaultPorts();
    if (bracket) {
        bracket->SignalSuccess(0, zuncore::UTF16String());
        bracket.reset();
    }
}

// Resets a side to the default map only when its UID differs from the last one seen. The other
// side keeps the map read from the device here, so custom maps survive a reopening of the same
// device.
void AudioDeviceMgrImpl::UpdatePortsAndChannelMaps()
{
    const AudioDevicePtr device = GetCurrentAudioDevice();
    if (!device)
        return;
    const zuncore::UTF16String inputUID = device->GetDeviceUID(true);
    const zuncore::UTF16String outputUID = device->GetDeviceUID(false);
    zunmediatypes::ChannelMap inputMap = device->GetChannelMap(true);
    zunmediatypes::ChannelMap outputMap = device->GetChannelMap(false);

    // The substitute of the device the maps were set for stands in for it, although it answers no
    // input UID of its own unless it replaced a stacked device: its maps are that device's.
    if (dynamic_cast<const NullAudioDevice*>(device.get()) && device->GetClassID() != kNullDeviceClassIdentifier &&
        !mLastOutputUID.empty() && outputUID == mLastOutputUID)
        return;

    // An empty remembered UID counts as a change. That covers the first call, and it also means a
    // device with an empty input UID gets its input map reset on each call that reaches this
    // point.
    const bool inputChanged = mLastInputUID.empty() || mLastInputUID != inputUID;
    const bool outputChanged = mLastOutputUID.empty() || mLastOutputUID != outputUID;
    if (inputChanged) {
        // Only the input side is capped: 64 inputs with a limit of 32 would get a map of 32
        // entries, while outputs are mapped in full.
        const int inputs = static_cast<int>(
            std::min<std::uint32_t>(device->GetNumberOfChannels(true), std::uint32_t(GetInputChannelCountLimit())));
        inputMap = zunmediatypes::CreateDefaultChannelMap(inputs);
        mLastInputUID = inputUID;
    }
    if (outputChanged) {
        outputMap = zunmediatypes::CreateDefaultChannelMap(static_cast<int>(device->GetNumberOfChannels(false)));
        mLastOutputUID = outputUID;
    }
    if (inputChanged || outputChanged) {
        device->SetChannelMaps(inputMap, outputMap);
        BuildDefaultPorts();
    }
}

// Builds both sets in locals and publishes them together at the end, so the state mutex is not
// held during the calls into the device. A side that gets no ports ends up with an empty set,
// which replaces the old one.
void AudioDeviceMgrImpl::BuildDefaultPorts()
{
    const AudioDevicePtr device = GetCurrentAudioDevice();
    if (!device)
        return;

    // A null side, and a side without channels, gets no ports.
    DevicePortSet inputPorts;
    if (!IsNullAudioDevice(true) && device->GetNumberOfChannels(true) > 0) {
        sDefaultStereoInputPortID.store(1);
        inputPorts.insert(DevicePort::CreateFromChannelMap(1, Localized(kDefaultStereoInputName), GetDeviceChannelMap(true)));
        std::vector<zuncore::UTF16String> names;
        device->GetChannelNames(true, names);
        const int channels = static_cast<int>(device->GetNumberOfChannels(true));
        PortBuilder builder{inputPorts};
        builder.AddMonoPorts(channels, names);
        builder.AddPairPorts(channels, names);
    }

    DevicePortSet outputPorts;
    if (!IsNullAudioDevice(false) && device->GetNumberOfChannels(false) > 0) {
        const zunmediatypes::ChannelMap deviceMap = GetDeviceChannelMap(false);
        outputPorts.insert(DevicePort::CreateFromChannelMap(1, Localized(kDefaultOutputName), deviceMap));
        std::vector<zuncore::UTF16String> names;
        device->GetChannelNames(false, names);
        const int channels = static_cast<int>(device->GetNumberOfChannels(false));
        PortBuilder builder{outputPorts};
        // The order of the builder calls fixes the identifiers. With eight outputs the mono ports
        // take 2 to 9, the default stereo output 10, the pairs 11 to 14 and the surround output
        // 15; moving a call would renumber the ports behind it.
        builder.AddMonoPorts(channels, names);

        // Default stereo output: the device channels that carry left and right.
        const zunmediatypes::ChannelLayout stereo = zunmediatypes::CreateStereoChannelLayout();
        zunmediatypes::ChannelMap stereoMap;
        for (zunmediatypes::AudioChannelDescription label : stereo)
            stereoMap.AddChannel(deviceMap.GetSourceChannelIndexForChannelLabel(label), {label});
        sDefaultStereoOutputPortID.store(builder.Add(Localized(kStereoOutputName), stereoMap, stereo)->GetPortID());

        builder.AddPairPorts(channels, names);

        // Default surround output: one channel per 5.1 label the device can carry.
        const zunmediatypes::ChannelLayout surround = zunmediatypes::CreateBroadcast51ChannelLayout();
        // Does not grow past the device's channel count, so a two-channel device ends with at most
        // two entries.
        zunmediatypes::ChannelMap surroundMap;
        for (zunmediatypes::AudioChannelDescription label : surround) {
            const int deviceChannel = deviceMap.GetSourceChannelIndexForChannelLabel(label);
            const int position = surroundMap.Find(deviceChannel);
            if (position >= 0)
                surroundMap.SetChannelLayout(position, deviceMap.GetChannelLayout(position));
            else if (surroundMap.GetNumberOfChannels() < channels)
                surroundMap.AddChannel(deviceChannel, {label});
        }
        sDefault51OutputPortID.store(builder.Add(Localized(kSurroundOutputName), surroundMap, surround)->GetPortID());
    }

    // Declared after the two local sets, so it is destroyed first: the old ports, now in the
    // locals, are released once the mutex is free again.
    std::lock_guard<std::mutex> lock(mStateMutex);
    mInputPorts.swap(inputPorts);
    mOutputPorts.swap(outputPorts);
}

} // namespace zunaudiodevice
