#pragma once
// ChannelMap: an ordered list of channels. Each channel names a source channel (for the audio
// device layer: a device channel index) and carries a layout, the descriptions of what the
// channel holds (often empty, or a single speaker label).
#include <zunmediatypes/audiochannel.h>
#include <zunmediatypes/export.h>

#include <vector>

namespace zunmediatypes {

class ZUNMEDIATYPES_API ChannelMap {
public:
    ChannelMap() = default;
    // The same as CreateDefaultChannelMap(numberOfChannels).
    explicit ChannelMap(int numberOfChannels);

    // n channels, channel i naming source channel i, all layouts empty (no channels for n <= 0).
    static ChannelMap CreateDefaultChannelMap(int numberOfChannels);

    int GetNumberOfChannels() const { return static_cast<int>(mChannels.size()); }

    // The source channel index of the channel at position; -1 outside 0 .. count - 1.
    int operator[](int position) const;

    // A copy of the layout of the channel at position; empty outside 0 .. count - 1.
    ChannelLayout GetChannelLayout(int position) const;

    // Replaces the layout of the channel at position; false (and no change) outside the map.
    bool SetChannelLayout(int position, const ChannelLayout& layout);

    // Sets the channel at position. A position at or past the end grows the map; channels added
    // in between name source channel -1 with an empty layout. False (and no change) for a
    // negative position.
    bool SetChannel(int position, int sourceChannelIndex, const ChannelLayout& layout = {});

    // Appends a channel and returns its position.
    int AddChannel(int sourceChannelIndex, const ChannelLayout& layout = {});

    // Position of the first channel naming sourceChannelIndex, -1 when none does.
    int Find(int sourceChannelIndex) const;

    // The source channel that carries label:
    // 1. the source channel index of the first channel (in map order) whose layout holds label;
    // 2. else, when label is one of the six broadcast 5.1 labels and the map has a channel at
    //    the label's broadcast position (Left 0, Right 1, Center 2, LFE 3, LeftSurround 4,
    //    RightSurround 5), the source channel index of that channel, whatever its layout holds;
    // 3. else -1.
    // So on an identity map without labels, Left and Right answer 0 and 1, and on a two-channel
    // map every other 5.1 label answers -1 (no such channel). Labels outside the 5.1 set and
    // plain values are found only through step 1.
    int GetSourceChannelIndexForChannelLabel(AudioChannelDescription label) const;

    // Same channels in the same order, with equal source indices and equal layouts.
    bool operator==(const ChannelMap& other) const;
    bool operator!=(const ChannelMap& other) const { return !(*this == other); }

private:
    struct Channel {
        int sourceChannelIndex = -1;
        ChannelLayout layout;
        bool operator==(const Channel& other) const = default;
    };
    std::vector<Channel> mChannels;
};

// Same as ChannelMap::CreateDefaultChannelMap.
inline ChannelMap CreateDefaultChannelMap(int numberOfChannels)
{
    return ChannelMap::CreateDefaultChannelMap(numberOfChannels);
}

} // namespace zunmediatypes
