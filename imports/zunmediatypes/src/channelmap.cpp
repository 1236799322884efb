/*
 * Builds and queries ordered channel lists. One table of the six broadcast 5.1 labels serves both
 * as the ready-made 5.1 layout and as the fallback for label lookups. A lookup by label scans the
 * stored layouts first, then uses the label's place in the table as a position in the map. It
 * leans on the range check of the index operator to turn an unusable position into -1.
 */
#include <zunmediatypes/channelmap.h>

#include <algorithm>
#include <cstddef>

namespace zunmediatypes {

namespace {

// The order carries meaning: an entry's index is also the map position its label falls back to, so
// moving an entry changes both the created layout and the lookups.
constexpr AudioChannelDescription kBroadcast51[] = {
    kChannelLabelLeft,   kChannelLabelRight,        kChannelLabelCenter,
    kChannelLabelLFE,    kChannelLabelLeftSurround, kChannelLabelRightSurround,
};

int Broadcast51Position(AudioChannelDescription label)
{
    for (std::size_t i = 0; i < std::size(kBroadcast51); ++i)
        if (kBroadcast51[i] == label)
            return static_cast<int>(i);
    return -1;
}

} // namespace

ChannelLayout CreateStereoChannelLayout()
{
    return {kChannelLabelLeft, kChannelLabelRight};
}

ChannelLayout CreateBroadcast51ChannelLayout()
{
    return ChannelLayout(std::begin(kBroadcast51), std::end(kBroadcast51));
}

ChannelMap::ChannelMap(int numberOfChannels)
{
    // Tested before the cast, since a negative count would turn into a huge size.
    if (numberOfChannels > 0) {
        mChannels.resize(static_cast<std::size_t>(numberOfChannels));
        for (int i = 0; i < numberOfChannels; ++i)
            mChannels[static_cast<std::size_t>(i)].sourceChannelIndex = i;
    }
}

ChannelMap ChannelMap::CreateDefaultChannelMap(int numberOfChannels) { return ChannelMap(numberOfChannels); }

int ChannelMap::operator[](int position) const
{
    if (position < 0 || position >= GetNumberOfChannels())
        return -1;
    return mChannels[static_cast<std::size_t>(position)].sourceChannelIndex;
}

ChannelLayout ChannelMap::GetChannelLayout(int position) const
{
    if (position < 0 || position >= GetNumberOfChannels())
        return {};
    return mChannels[static_cast<std::size_t>(position)].layout;
}

bool ChannelMap::SetChannelLayout(int position, const ChannelLayout& layout)
{
    if (position < 0 || position >= GetNumberOfChannels())
        return false;
    mChannels[static_cast<std::size_t>(position)].layout = layout;
    return true;
}

bool ChannelMap::SetChannel(int position, int sourceChannelIndex, const ChannelLayout& layout)
{
    if (position < 0)
        return false;
    const auto index = static_cast<std::size_t>(position);
    // Grows but never shrinks, so setting a middle position keeps the channels after it. With 2
    // channels, position 4 resizes to 5, and positions 2 and 3 keep the defaults of Channel.
    if (index >= mChannels.size())
        mChannels.resize(index + 1);
    mChannels[index].sourceChannelIndex = sourceChannelIndex;
    mChannels[index].layout = layout;
    return true;
}

int ChannelMap::AddChannel(int sourceChannelIndex, const ChannelLayout& layout)
{
    mChannels.push_back(Channel{sourceChannelIndex, layout});
    return GetNumberOfChannels() - 1;
}

int ChannelMap::Find(int sourceChannelIndex) const
{
    for (std::size_t i = 0; i < mChannels.size(); ++i)
        if (mChannels[i].sourceChannelIndex == sourceChannelIndex)
            return static_cast<int>(i);
    return -1;
}

int ChannelMap::GetSourceChannelIndexForChannelLabel(AudioChannelDescription label) const
{
    for (const Channel& channel : mChannels)
        if (std::find(channel.layout.begin(), channel.layout.end(), label) != channel.layout.end())
            return channel.sourceChannelIndex;
    // A label outside the table gives position -1, which the index operator answers with -1. On a
    // map of four channels naming sources 4 to 7 without labels, LFE has position 3 and gives 7,
    // while LeftSurround has position 4 and gives -1.
    return (*this)[Broadcast51Position(label)];
}

bool ChannelMap::operator==(const ChannelMap& other) const
{
    return mChannels == other.mChannels;
}

} // namespace zunmediatypes
