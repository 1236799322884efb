#pragma once
// Channel descriptions and channel layouts.
//
// An AudioChannelDescription is a plain 32-bit value. The named values below are speaker labels;
// any other value is a valid description too and carries no speaker meaning of its own (the
// audio device layer, for instance, marks the channels of its mono and pair ports with the plain
// values 100 and 101: AudioChannelDescription(100)). Descriptions compare by value only.
#include <zunmediatypes/export.h>

#include <cstdint>
#include <vector>

namespace zunmediatypes {

enum AudioChannelDescription : std::uint32_t {
    kChannelLabelUnknown = 0,
    kChannelLabelLeft = 1,
    kChannelLabelRight = 2,
    kChannelLabelCenter = 3,
    kChannelLabelLFE = 4,
    kChannelLabelLeftSurround = 5,
    kChannelLabelRightSurround = 6,
    kChannelLabelLeftCenter = 7,
    kChannelLabelRightCenter = 8,
    kChannelLabelCenterSurround = 9,
    kChannelLabelLeftSide = 10,
    kChannelLabelRightSide = 11,
};

// The descriptions of one channel, or of a whole source, in order.
using ChannelLayout = std::vector<AudioChannelDescription>;

// {Left, Right}.
ZUNMEDIATYPES_API ChannelLayout CreateStereoChannelLayout();

// 5.1 in broadcast order: {Left, Right, Center, LFE, LeftSurround, RightSurround}.
ZUNMEDIATYPES_API ChannelLayout CreateBroadcast51ChannelLayout();

} // namespace zunmediatypes
