#pragma once
// What the WASAPI device tests share: records of cards made from endpoints as the class lists
// them, and the host of support/hostplayer.h.
#include "win/common/winsdk.h"

#include "support/hostplayer.h"

#include "win/wasapi/wasapiaudiodevice.h"

#include <vector>

namespace zadtest {

// A card of these endpoint records (each read as GetWasapiDeviceInfo reads it, with the
// direction it does not have zeroed), as the class builds one.
inline zunaudiodevice::WasapiDeviceRecord CardOf(const std::vector<zunaudiodevice::WasapiDeviceRecord>& endpoints)
{
    zunaudiodevice::WasapiDeviceRecord card;
    for (const auto& endpoint : endpoints) {
        if (card.endpoints.empty()) {
            static_cast<zunaudiodevice::DeviceInfo&>(card) = endpoint;
            card.numberOfInputChannels = card.numberOfOutputChannels = 0;
            card.interfaceName = endpoint.interfaceName;
            card.periodFrames = endpoint.periodFrames;
            card.probedSampleRates = endpoint.probedSampleRates;
        }
        card.numberOfInputChannels += endpoint.numberOfInputChannels;
        card.numberOfOutputChannels += endpoint.numberOfOutputChannels;
        card.endpoints.push_back(endpoint);
        card.endpointReserved.push_back(endpoint.reserved);
        card.endpointPeriodFrames.push_back(endpoint.periodFrames);
    }
    return card;
}

// The host fills ahead this many blocks when asked to preload: a shared device's preload would
// never see audio from a host that writes one block per callback.
inline constexpr int kFillAhead = 4;

} // namespace zadtest
