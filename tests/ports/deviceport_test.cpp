// DevicePort, its ordering and the channel map cut that selections use.
#include "manager/audiodevicemgrimpl.h"

#include <zunaudiodevice/deviceport.h>
#include <zunmediatypes/audiochannel.h>
#include <zunmediatypes/channelmap.h>

#include <gtest/gtest.h>

#include <string>

using namespace zunaudiodevice;
using zunmediatypes::AudioChannelDescription;
using zunmediatypes::ChannelLayout;
using zunmediatypes::ChannelMap;

namespace {

constexpr AudioChannelDescription kLeft = zunmediatypes::kChannelLabelLeft;
constexpr AudioChannelDescription kRight = zunmediatypes::kChannelLabelRight;

// Builds a map whose positions follow the order of the list. The int is the device channel and the
// layout holds its descriptions; an empty layout adds a channel that has none.
ChannelMap Map(std::initializer_list<std::pair<int, ChannelLayout>> channels)
{
    ChannelMap map;
    for (const auto& [source, layout] : channels)
        map.AddChannel(source, layout);
    return map;
}

TEST(DevicePortTest, ConstructorsAndCopies)
{
    // A default port is recognised by the identifier -1; its name, map and source layout are
    // empty.
    const DevicePort empty;
    EXPECT_EQ(empty.GetPortID(), -1);
    EXPECT_EQ(empty.GetName(), u"");
    EXPECT_EQ(empty.GetNumChannels(), 0);
    EXPECT_TRUE(empty.GetSourceChannelLayout().empty());

    const DevicePort named(3, u"Three");
    EXPECT_EQ(named.GetPortID(), 3);
    EXPECT_EQ(named.GetName(), u"Three");
    EXPECT_EQ(named.GetNumChannels(), 0);

    const ChannelMap map = Map({{4, {kLeft}}, {5, {kRight}}});
    DevicePortPtr port = DevicePort::CreateFromChannelMap(7, u"Pair", map);
    port->SetSourceChannelLayout(zunmediatypes::CreateStereoChannelLayout());
    EXPECT_EQ(port->GetRefCount(), 1);
    EXPECT_EQ(port->GetChannelMap(), map);
    // The accessor hands out a reference into the port, so adding a channel here raises the port's
    // own count from 2 to 3.
    port->GetChannelMap().AddChannel(6); // the port's own map
    EXPECT_EQ(port->GetNumChannels(), 3);

    // The reference count belongs to each object and is not part of what a copy takes over: both
    // ports have one holder, so both must read 1.
    const DevicePortPtr copy(new DevicePort(*port));
    EXPECT_EQ(copy->GetRefCount(), 1);
    EXPECT_EQ(port->GetRefCount(), 1);
    EXPECT_EQ(copy->GetPortID(), 7);
    EXPECT_EQ(copy->GetName(), u"Pair");
    EXPECT_EQ(copy->GetChannelMap(), port->GetChannelMap());
    EXPECT_EQ(copy->GetSourceChannelLayout(), zunmediatypes::CreateStereoChannelLayout());
}

struct LayoutCase {
    const char* name;
    ChannelMap map;
    // True when each channel has exactly one description, which an empty map meets as well.
    bool single;
    ChannelLayout layout;
    // The descriptions of all channels added up, so second_has_two gives 1 + 2 = 3 and
    // first_has_none gives 0 + 1 = 1.
    int routed;
};

class ChannelLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ChannelLayoutTest, OneDescriptionPerChannelOrNothing)
{
    const LayoutCase& c = GetParam();
    const DevicePortPtr port = DevicePort::CreateFromChannelMap(1, u"p", c.map);
    // Starts with a label that no case expects, so a call that returns false and leaves the old
    // content in place fails the comparison with {}.
    ChannelLayout out = {zunmediatypes::kChannelLabelCenter};
    EXPECT_EQ(port->GetChannelLayout(out), c.single);
    EXPECT_EQ(out, c.layout);
    EXPECT_EQ(port->GetNumChannelsRoutedTo(), c.routed);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ChannelLayoutTest,
    ::testing::Values(LayoutCase{"no_channels", ChannelMap(), true, {}, 0},
                      LayoutCase{"one_each", Map({{0, {kLeft}}, {1, {kRight}}}), true, {kLeft, kRight}, 2},
                      LayoutCase{"second_has_two", Map({{0, {kLeft}}, {1, {kLeft, kRight}}}), false, {}, 3},
                      LayoutCase{"first_has_none", Map({{0, {}}, {1, {kRight}}}), false, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DevicePortTest, SetsAreOrderedByIdentifierAndKeepOnePortPerIdentifier)
{
    DevicePortSet ports;
    for (int id : {5, 1, 3})
        ports.insert(DevicePortPtr(new DevicePort(id, u"p")));
    // The set compares identifiers and not pointers: a second port 3 is another object with
    // another name, yet it is refused.
    EXPECT_FALSE(ports.insert(DevicePortPtr(new DevicePort(3, u"again"))).second);
    std::vector<int> ids;
    for (const DevicePortPtr& port : ports)
        ids.push_back(port->GetPortID());
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 5}));
}

struct CutCase {
    const char* name;
    ChannelMap source;
    int channels;
    // What the target holds before the call; a map that already has channels must come out
    // unchanged.
    ChannelMap target;
    ChannelMap expected;
};

class MakeDefaultChannelMapTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(MakeDefaultChannelMapTest, Cuts)
{
    const CutCase& c = GetParam();
    // The target is both input and output of the call, so the test works on a copy of the constant
    // parameter.
    ChannelMap target = c.target;
    MakeDefaultChannelMap(c.source, c.channels, target);
    EXPECT_EQ(target, c.expected);
}

// The channel count is an upper limit, not a size to fill: one source channel with a limit of 2
// stays one channel. The cut keeps the front of the map in its own order, so 3, 2, 1 with a limit
// of 2 becomes 3, 2 and the labels go along.
INSTANTIATE_TEST_SUITE_P(
    Maps, MakeDefaultChannelMapTest,
    ::testing::Values(
        CutCase{"target_with_channels_stays", Map({{3, {}}}), 1, Map({{0, {}}}), Map({{0, {}}})},
        CutCase{"short_source_is_copied", Map({{3, {kLeft}}}), 2, ChannelMap(), Map({{3, {kLeft}}})},
        CutCase{"long_source_is_cut", Map({{3, {kLeft}}, {2, {kRight}}, {1, {}}}), 2, ChannelMap(),
                Map({{3, {kLeft}}, {2, {kRight}}})},
        CutCase{"zero_channels", Map({{3, {}}}), 0, ChannelMap(), ChannelMap()}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
