// What a host can pass for channel maps and ports: streams with arbitrary maps and rates on the
// current device, the device channel maps, and port ids.
#include "fuzzlibrary.h"

#include <zunaudiodevice/audiodevice.h>
#include <zunaudiodevice/audiodevicestream.h>
#include <zunaudiodevice/deviceport.h>

#include <zunmediatypes/channelmap.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace {

// Builds either a default map for a count from -4 to 40, or a map of up to 24 entries. Each entry
// is a small number near the valid range or any int at all, and repeated channels are left in.
zunmediatypes::ChannelMap ConsumeMap(FuzzedDataProvider& input)
{
    if (input.ConsumeBool())
        return zunmediatypes::ChannelMap::CreateDefaultChannelMap(input.ConsumeIntegralInRange<int>(-4, 40));
    zunmediatypes::ChannelMap map;
    const int count = input.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < count; ++i)
        map.AddChannel(input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(-3, 12) : input.ConsumeIntegral<int>());
    return map;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zadfuzz::StartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const char16_t* const kDevices[] = {u"DUPLEX", u"WIDE", u"OUT", u"BROKEN"};
    FuzzedDataProvider input(data, size);
    (void)zunaudiodevice::SelectDevice(zadtest::kTestDeviceClassID, kDevices[input.ConsumeIntegralInRange<int>(0, 3)]);
    // Pumps after the selection and before the device is fetched below.
    zadfuzz::Pump();

    std::vector<zunaudiodevice::AudioDeviceStreamPtr> streams;
    zunaudiodevice::AudioDeviceAccessorPtr device = zunaudiodevice::GetCurrentDevice();
    // Each turn uses up input, so the loop ends with the data, or earlier once 16 streams are
    // held.
    while (input.remaining_bytes() > 0 && streams.size() < 16) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        // Two of the four values lead here, so streams are created twice as often as maps are
        // changed or ports queried.
        case 0:
        case 1: {
            const bool isInput = input.ConsumeBool();
            const zunmediatypes::ChannelMap map = ConsumeMap(input);
            const float rate = input.ConsumeBool() ? input.ConsumeFloatingPoint<float>()
                                                   : static_cast<float>(input.ConsumeIntegralInRange<int>(-1, 400000));
            if (device)
                if (auto stream = device->CreateStream(isInput, map, rate))
                    streams.push_back(stream);
            break;
        }
        case 2: {
            const zunmediatypes::ChannelMap in = ConsumeMap(input);
            const zunmediatypes::ChannelMap out = ConsumeMap(input);
            zunaudiodevice::SetDeviceChannelMaps(in, out);
            zadfuzz::Pump();
            // Fetched again after the change, so later streams are asked of the device that is
            // current now. Streams made earlier stay in the list.
            device = zunaudiodevice::GetCurrentDevice();
            break;
        }
        default: {
            const bool isInput = input.ConsumeBool();
            // Half of the ids are small, where real ports are likelier to be hit; the others can
            // be any int.
            const int id = input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(-2, 64) : input.ConsumeIntegral<int>();
            if (zunaudiodevice::DevicePortPtr port = zunaudiodevice::GetPort(id, isInput))
                (void)port->GetName();
            (void)zunaudiodevice::GetPortList(isInput, input.ConsumeBool());
            break;
        }
        }
    }
    // The accessor held last releases every stream, including those created before a map change
    // replaced it.
    if (device)
        for (const auto& stream : streams)
            device->ReleaseStream(stream);
    streams.clear();
    device.reset();
    // The library is started once and lives on between inputs, so the maps are set back to empty
    // ones; otherwise one input's maps would carry into the next. The streams and the accessor are
    // let go first.
    zunaudiodevice::SetDeviceChannelMaps(zunmediatypes::ChannelMap(), zunmediatypes::ChannelMap());
    zadfuzz::CheckLibraryAnswers();
    return 0;
}
