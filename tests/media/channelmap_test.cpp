/*
 * Checks ChannelMap, an ordered list in which each position holds a source channel index, or -1
 * for none, and a layout of speaker labels. The first tests cover building, changing, searching
 * and comparing maps, including access outside them. A table then drives the label lookup, which
 * prefers a channel carrying the label and otherwise falls back on the label's place in the 5.1
 * order. Two local functions build stereo and 5.1 ports from that lookup, and the last tests
 * compare their results with maps written out by hand. The maps shared between tests are constant,
 * so the tests can run in any order.
 */
#include <zunmediatypes/channelmap.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace zunmediatypes;

namespace {

const AudioChannelDescription kPlain100 = AudioChannelDescription(100);
const AudioChannelDescription kPlain101 = AudioChannelDescription(101);

// The order of the pairs becomes the order of positions. An empty layout makes an unlabelled
// channel, and the same source may occur more than once.
ChannelMap MakeMap(const std::vector<std::pair<int, ChannelLayout>>& channels)
{
    ChannelMap map;
    for (const auto& [source, layout] : channels)
        map.AddChannel(source, layout);
    return map;
}

} // namespace

TEST(ChannelLayouts, StereoAndBroadcast51)
{
    EXPECT_EQ(CreateStereoChannelLayout(), (ChannelLayout{kChannelLabelLeft, kChannelLabelRight}));
    // The order matters as much as the content, because the label lookup uses it as fallback
    // position: left 0, right 1, center 2, LFE 3, left surround 4, right surround 5.
    EXPECT_EQ(CreateBroadcast51ChannelLayout(),
              (ChannelLayout{kChannelLabelLeft, kChannelLabelRight, kChannelLabelCenter, kChannelLabelLFE,
                             kChannelLabelLeftSurround, kChannelLabelRightSurround}));
    // The plain values of mono and pair ports are no speaker label.
    for (AudioChannelDescription label : CreateBroadcast51ChannelLayout()) {
        EXPECT_NE(label, kPlain100);
        EXPECT_NE(label, kPlain101);
    }
    EXPECT_EQ(static_cast<std::uint32_t>(kPlain100), 100u);
}

// Position i names source channel i and carries no label. A count of zero or below gives an empty
// map, equal to a default-constructed one.
TEST(ChannelMap, DefaultMapIsIdentityWithoutLayouts)
{
    const ChannelMap map = ChannelMap::CreateDefaultChannelMap(4);
    ASSERT_EQ(map.GetNumberOfChannels(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(map[i], i);
        EXPECT_TRUE(map.GetChannelLayout(i).empty());
        EXPECT_EQ(map.Find(i), i);
    }
    EXPECT_EQ(CreateDefaultChannelMap(4), map);
    EXPECT_EQ(ChannelMap::CreateDefaultChannelMap(0).GetNumberOfChannels(), 0);
    EXPECT_EQ(ChannelMap::CreateDefaultChannelMap(-3).GetNumberOfChannels(), 0);
    EXPECT_EQ(ChannelMap::CreateDefaultChannelMap(0), ChannelMap());
    // The constructor from a count makes the same maps.
    for (int n : {-1, 0, 1, 2, 6})
        EXPECT_EQ(ChannelMap(n), ChannelMap::CreateDefaultChannelMap(n)) << n;
}

// Reading outside the map gives -1 or an empty layout, and writing to a negative position is
// refused. Position 1, just past the end, is refused for SetChannelLayout only: SetChannel would
// grow the map there.
TEST(ChannelMap, AccessOutsideTheMapIsHarmless)
{
    ChannelMap map = MakeMap({{5, {kChannelLabelLeft}}});
    EXPECT_EQ(map[-1], -1);
    EXPECT_EQ(map[1], -1);
    EXPECT_TRUE(map.GetChannelLayout(-1).empty());
    EXPECT_TRUE(map.GetChannelLayout(1).empty());
    EXPECT_FALSE(map.SetChannelLayout(1, {kChannelLabelRight}));
    EXPECT_FALSE(map.SetChannelLayout(-1, {kChannelLabelRight}));
    EXPECT_FALSE(map.SetChannel(-1, 3));
    // Comparing with a freshly built map shows that the refused calls neither added a channel nor
    // changed the existing one.
    EXPECT_EQ(map, MakeMap({{5, {kChannelLabelLeft}}}));
    EXPECT_EQ(ChannelMap().Find(0), -1);
}

// AddChannel returns the position it filled. Source 7 is added twice and stays at positions 0 and
// 2, so sources need not be unique.
TEST(ChannelMap, AddSetAndFind)
{
    ChannelMap map;
    EXPECT_EQ(map.AddChannel(7, {kPlain100}), 0);
    EXPECT_EQ(map.AddChannel(3), 1);
    EXPECT_EQ(map.AddChannel(7, {kPlain101}), 2);
    ASSERT_EQ(map.GetNumberOfChannels(), 3);
    EXPECT_EQ(map[0], 7);
    EXPECT_EQ(map[1], 3);
    EXPECT_EQ(map.GetChannelLayout(0), ChannelLayout{kPlain100});
    EXPECT_TRUE(map.GetChannelLayout(1).empty());
    // Find gives the first position naming the source channel.
    EXPECT_EQ(map.Find(7), 0);
    EXPECT_EQ(map.Find(3), 1);
    EXPECT_EQ(map.Find(4), -1);

    // Replaces both source and layout of position 1, after which the old source 3 can no longer be
    // found.
    EXPECT_TRUE(map.SetChannel(1, 9, {kChannelLabelCenter}));
    EXPECT_EQ(map[1], 9);
    EXPECT_EQ(map.GetChannelLayout(1), ChannelLayout{kChannelLabelCenter});
    EXPECT_EQ(map.Find(3), -1);

    // Changes the labels alone: the source at position 2 is still 7.
    EXPECT_TRUE(map.SetChannelLayout(2, {kChannelLabelLeft, kChannelLabelLeftSurround}));
    EXPECT_EQ(map.GetChannelLayout(2), (ChannelLayout{kChannelLabelLeft, kChannelLabelLeftSurround}));
    EXPECT_EQ(map[2], 7);
}

TEST(ChannelMap, SetChannelPastTheEndGrowsWithUnassignedChannels)
{
    ChannelMap map;
    EXPECT_TRUE(map.SetChannel(0, 4, {kChannelLabelLeft}));
    // The map has one channel here, so positions 1 and 2 are filled with source -1 and no labels
    // before position 3 is set.
    EXPECT_TRUE(map.SetChannel(3, 2, {kChannelLabelRight}));
    ASSERT_EQ(map.GetNumberOfChannels(), 4);
    EXPECT_EQ(map[0], 4);
    EXPECT_EQ(map[1], -1);
    EXPECT_EQ(map[2], -1);
    EXPECT_EQ(map[3], 2);
    EXPECT_TRUE(map.GetChannelLayout(1).empty());
    EXPECT_EQ(map.GetChannelLayout(3), ChannelLayout{kChannelLabelRight});
}

// Two maps are equal only if they have the same number of channels and, position by position, the
// same source and the same labels.
TEST(ChannelMap, CopyAndEquality)
{
    const ChannelMap original = MakeMap({{0, {kChannelLabelLeft}}, {1, {kChannelLabelRight}}});
    ChannelMap copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_FALSE(copy != original);

    copy.SetChannelLayout(1, {kChannelLabelRightSurround});
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.GetChannelLayout(1), ChannelLayout{kChannelLabelRight}); // the copy is independent

    struct Case {
        const char* what;
        ChannelMap other;
    };
    // Each entry departs from the original in one respect. The one without layouts has the same
    // sources 0 and 1, so only the labels tell it apart.
    const Case differing[] = {
        {"other source", MakeMap({{0, {kChannelLabelLeft}}, {2, {kChannelLabelRight}}})},
        {"other order", MakeMap({{1, {kChannelLabelRight}}, {0, {kChannelLabelLeft}}})},
        {"fewer channels", MakeMap({{0, {kChannelLabelLeft}}})},
        {"more channels", MakeMap({{0, {kChannelLabelLeft}}, {1, {kChannelLabelRight}}, {2, {}}})},
        {"no layouts", ChannelMap::CreateDefaultChannelMap(2)},
        {"extra label", MakeMap({{0, {kChannelLabelLeft}}, {1, {kChannelLabelRight, kChannelLabelCenter}}})},
    };
    for (const Case& c : differing)
        EXPECT_NE(c.other, original) << c.what;
}

// --- Label lookup ----------------------------------------------------------------------------

namespace {

struct LabelCase {
    const char* what;
    ChannelMap map;
    AudioChannelDescription label;
    // A source channel index, not a position in the map, or -1 if the lookup finds nothing.
    int expected;
};

// Adds the label value, because several cases share the same description and could not be told
// apart in a failure message.
void PrintTo(const LabelCase& c, std::ostream* os)
{
    *os << c.what << " label " << static_cast<std::uint32_t>(c.label);
}

class LabelLookup : public ::testing::TestWithParam<LabelCase> {};

// Defined ahead of the case table, which copies both maps. Within one source file such objects are
// initialized in order of definition, so moving them below the table would copy them too early.
const ChannelMap kStereo = ChannelMap::CreateDefaultChannelMap(2);
const ChannelMap kSix = ChannelMap::CreateDefaultChannelMap(6);

// A lookup first searches the whole map for the label and only then tries the position. For center
// in the map 0, 1, 2, 9, position 2 would give source 2, but position 3 carries the label and 9 is
// the answer. On a stereo map position 2 does not exist, hence -1.
const LabelCase kLabelCases[] = {
    // Identity maps without labels: the channel at the label's broadcast position, if any.
    {"stereo identity", kStereo, kChannelLabelLeft, 0},
    {"stereo identity", kStereo, kChannelLabelRight, 1},
    {"stereo identity", kStereo, kChannelLabelCenter, -1},
    {"stereo identity", kStereo, kChannelLabelLFE, -1},
    {"stereo identity", kStereo, kChannelLabelLeftSurround, -1},
    {"stereo identity", kStereo, kChannelLabelRightSurround, -1},
    {"mono identity", ChannelMap::CreateDefaultChannelMap(1), kChannelLabelRight, -1},
    {"six identity", kSix, kChannelLabelLeft, 0},
    {"six identity", kSix, kChannelLabelCenter, 2},
    {"six identity", kSix, kChannelLabelLFE, 3},
    {"six identity", kSix, kChannelLabelRightSurround, 5},
    {"empty map", ChannelMap(), kChannelLabelLeft, -1},
    // The position answers the source channel index, not the position.
    {"swapped unlabelled", MakeMap({{1, {}}, {0, {}}}), kChannelLabelLeft, 1},
    {"swapped unlabelled", MakeMap({{1, {}}, {0, {}}}), kChannelLabelRight, 0},
    // A channel carrying the label wins over the position.
    {"labelled swapped", MakeMap({{3, {kChannelLabelRight}}, {5, {kChannelLabelLeft}}}), kChannelLabelLeft, 5},
    {"labelled swapped", MakeMap({{3, {kChannelLabelRight}}, {5, {kChannelLabelLeft}}}), kChannelLabelRight, 3},
    {"label in a folded layout", MakeMap({{0, {kChannelLabelLeft, kChannelLabelLeftSurround}}, {1, {kChannelLabelRight}}}),
     kChannelLabelLeftSurround, 0},
    {"first carrier wins", MakeMap({{4, {kChannelLabelCenter}}, {2, {kChannelLabelCenter}}, {7, {}}}), kChannelLabelCenter, 4},
    {"label found past the position", MakeMap({{0, {}}, {1, {}}, {2, {}}, {9, {kChannelLabelCenter}}}),
     kChannelLabelCenter, 9},
    // Missing label: the position is used whatever that channel carries.
    {"quad labelled", MakeMap({{0, {kChannelLabelLeft}}, {1, {kChannelLabelRight}}, {2, {kChannelLabelLeftSurround}},
                               {3, {kChannelLabelRightSurround}}}),
     kChannelLabelCenter, 2},
    // Labels outside the 5.1 set and plain values are found only where a channel carries them.
    {"eight identity", ChannelMap::CreateDefaultChannelMap(8), kChannelLabelLeftCenter, -1},
    {"eight identity", ChannelMap::CreateDefaultChannelMap(8), kPlain100, -1},
    {"plain values", MakeMap({{6, {kPlain100}}, {4, {kPlain101}}}), kPlain101, 4},
    {"plain values", MakeMap({{6, {kPlain100}}, {4, {kPlain101}}}), kChannelLabelLeft, 6},
};

} // namespace

TEST_P(LabelLookup, SourceChannelForLabel)
{
    const LabelCase& c = GetParam();
    EXPECT_EQ(c.map.GetSourceChannelIndexForChannelLabel(c.label), c.expected);
}

INSTANTIATE_TEST_SUITE_P(ChannelMap, LabelLookup, ::testing::ValuesIn(kLabelCases));

// The default stereo and 5.1 output ports of the device layer are placed by label lookup on the
// device's output map. These follow that placement and check that the results are sane.
namespace {

// Adds a channel for both labels whatever the lookup returns. For a device map with one unlabelled
// channel the right channel would be added with source -1.
ChannelMap PlaceStereo(const ChannelMap& device)
{
    ChannelMap port;
    for (AudioChannelDescription label : CreateStereoChannelLayout())
        port.AddChannel(device.GetSourceChannelIndexForChannelLabel(label), {label});
    return port;
}

// Builds the port in 5.1 order without using a device channel twice, and stops adding once it has
// deviceChannels channels.
ChannelMap PlaceSurround(const ChannelMap& device, int deviceChannels)
{
    ChannelMap port;
    for (AudioChannelDescription label : CreateBroadcast51ChannelLayout()) {
        const int source = device.GetSourceChannelIndexForChannelLabel(label);
        // Two labels can lead to the same device channel, one by position and a later one by being
        // carried there. The later one then gives the channel its device labels instead of adding
        // a second entry.
        const int existing = port.Find(source);
        if (existing >= 0)
            port.SetChannelLayout(existing, device.GetChannelLayout(existing));
        else if (port.GetNumberOfChannels() < deviceChannels)
            port.AddChannel(source, {label});
    }
    return port;
}

} // namespace

TEST(ChannelMap, DefaultPortPlacementOnIdentityMaps)
{
    const ChannelMap stereoPort = MakeMap({{0, {kChannelLabelLeft}}, {1, {kChannelLabelRight}}});
    // For the 5.1 port on two channels, center to right surround all give -1. Find does not meet
    // -1 in the port, and the port is already full with 2 of 2 channels, so they are left out.
    EXPECT_EQ(PlaceStereo(kStereo), stereoPort);
    // On a stereo device the 5.1 port holds just the two channels, labels intact.
    EXPECT_EQ(PlaceSurround(kStereo, 2), stereoPort);

    ChannelMap full;
    int i = 0;
    // With six channels each label finds its own position, so sources 0 to 5 appear in order, with
    // one label each.
    for (AudioChannelDescription label : CreateBroadcast51ChannelLayout())
        full.AddChannel(i++, {label});
    EXPECT_EQ(PlaceSurround(kSix, 6), full);

    // Three channels: L, R, C and nothing naming a missing device channel.
    EXPECT_EQ(PlaceSurround(ChannelMap::CreateDefaultChannelMap(3), 3),
              MakeMap({{0, {kChannelLabelLeft}}, {1, {kChannelLabelRight}}, {2, {kChannelLabelCenter}}}));
}

TEST(ChannelMap, DefaultPortPlacementOnLabelledQuad)
{
    const ChannelMap quad = MakeMap({{0, {kChannelLabelLeft}}, {1, {kChannelLabelRight}},
                                     {2, {kChannelLabelLeftSurround}}, {3, {kChannelLabelRightSurround}}});
    EXPECT_EQ(PlaceStereo(quad), MakeMap({{0, {kChannelLabelLeft}}, {1, {kChannelLabelRight}}}));
    // Center and LFE fall on channels 2 and 3, which then take the device's surround labels.
    const ChannelMap port = PlaceSurround(quad, 4);
    // Center and LFE are first added with sources 2 and 3 under their own labels. The surround
    // labels then lead to the same sources, find them in the port and replace the labels, which
    // leaves a map equal to the device's.
    EXPECT_EQ(port, quad);
    // A negative source would be a port channel with no device channel behind it.
    for (int c = 0; c < port.GetNumberOfChannels(); ++c)
        EXPECT_GE(port[c], 0);
}
