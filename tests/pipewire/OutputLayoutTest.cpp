/*
 * Checks how an output's playback ports become a route layout, and how channel names become the
 * processor's positions. The first test passes hand-written port lists to outputLayoutOf and hands
 * each result on to routeChannelsFor, so the layout and the channels the route captures are
 * checked together. The second runs name lists through channelLayoutOf, and the last covers an
 * output with no ports. The tables are plain data, so a new shape needs just another row.
 */
#include "OutputLayout.h"

#include <gtest/gtest.h>

namespace calmora::pipewire {
namespace {

// Which ports of an output carry the route's left and right (or its mono mix, or every surround channel),
// for the shapes real outputs come in. Registry ids are deliberately not in the node's port order where it
// matters.
TEST(OutputLayout, LeftAndRightLandOnTheRightPortsOfEveryShape) {
    using Shape = OutputLayout::Shape;
    // Each port is given as registry id, index within the node, and channel name; the expected
    // values are registry ids. `surroundPorts` stays empty for mono and stereo rows.
    struct Case {
        const char* what;
        std::vector<PlaybackPort> ports;
        Shape shape;
        std::uint32_t left;
        std::uint32_t right; // stereo and surround
        std::vector<std::uint32_t> surroundPorts{};
    };
    // Names decide first: with FR at index 0 and FL at index 1, left is still 41. Without a usable
    // pair the index decides, not the order of announcement: AUX1 listed first still ends up
    // right. In the 5.1 row without FR, the port at index 1 (SR) is expected as right.
    const Case cases[] = {
        {"stereo", {{40, 0, "FL"}, {41, 1, "FR"}}, Shape::stereo, 40, 41},
        {"mono", {{40, 0, "MONO"}}, Shape::mono, 40, 0},
        {"a single port named FL is still mono", {{40, 0, "FL"}}, Shape::mono, 40, 0},
        {"a single port without a channel name", {{40, 0, ""}}, Shape::mono, 40, 0},
        {"5.1",
         {{40, 0, "FL"}, {41, 1, "FR"}, {42, 2, "FC"}, {43, 3, "LFE"}, {44, 4, "RL"}, {45, 5, "RR"}},
         Shape::surround,
         40,
         41,
         {40, 41, 42, 43, 44, 45}},
        {"7.1, announced in reverse",
         {{57, 0, "FL"},
          {56, 1, "FR"},
          {55, 2, "FC"},
          {54, 3, "LFE"},
          {53, 4, "RL"},
          {52, 5, "RR"},
          {51, 6, "SL"},
          {50, 7, "SR"}},
         Shape::surround,
         57,
         56,
         {57, 56, 55, 54, 53, 52, 51, 50}},
        {"quad",
         {{40, 0, "FL"}, {41, 1, "FR"}, {42, 2, "RL"}, {43, 3, "RR"}},
         Shape::surround,
         40,
         41,
         {40, 41, 42, 43}},
        {"FL and FR behind the centre, a 3.0 output",
         {{40, 0, "FC"}, {41, 1, "FR"}, {42, 2, "FL"}},
         Shape::surround,
         42,
         41,
         {40, 41, 42}},
        {"5.1 without FR is no surround",
         {{40, 0, "FL"}, {41, 1, "SR"}, {42, 2, "FC"}, {43, 3, "LFE"}, {44, 4, "RL"}, {45, 5, "RR"}},
         Shape::stereo,
         40,
         41},
        {"a surround output with an aux port stays stereo",
         {{40, 0, "FL"}, {41, 1, "FR"}, {42, 2, "FC"}, {43, 3, "AUX0"}},
         Shape::stereo,
         40,
         41},
        {"a channel named twice stays stereo",
         {{40, 0, "FL"}, {41, 1, "FR"}, {42, 2, "FC"}, {43, 3, "FC"}},
         Shape::stereo,
         40,
         41},
        {"more channels than the leveller takes (7.1.2) stay stereo",
         {{40, 0, "FL"},
          {41, 1, "FR"},
          {42, 2, "FC"},
          {43, 3, "LFE"},
          {44, 4, "RL"},
          {45, 5, "RR"},
          {46, 6, "SL"},
          {47, 7, "SR"},
          {48, 8, "TFL"},
          {49, 9, "TFR"}},
         Shape::stereo,
         40,
         41},
        {"FR before FL", {{40, 0, "FR"}, {41, 1, "FL"}}, Shape::stereo, 41, 40},
        {"pro audio", {{40, 0, "AUX0"}, {41, 1, "AUX1"}}, Shape::stereo, 40, 41},
        {"pro audio, AUX1 announced first", {{40, 1, "AUX1"}, {41, 0, "AUX0"}}, Shape::stereo, 41, 40},
        {"eight pro-audio ports",
         {{47, 7, "AUX7"}, {40, 0, "AUX0"}, {43, 3, "AUX3"}, {41, 1, "AUX1"}, {42, 2, "AUX2"}},
         Shape::stereo,
         40,
         41},
        {"unknown positions", {{40, 0, "UNK"}, {41, 1, "UNK"}, {42, 2, "UNK"}}, Shape::stereo, 40, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<OutputLayout> layout = outputLayoutOf(c.ports);
        // Fatal, because the lines below dereference the layout; the rows after a failing one are
        // then not run.
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->shape, c.shape);
        EXPECT_EQ(layout->left, c.left);
        // For mono, `right` is not compared, so the 0 in those rows says nothing about the
        // layout's value.
        if (c.shape != Shape::mono) {
            EXPECT_EQ(layout->right, c.right);
        }
        // Order counts here: the reversed 7.1 row expects 57 down to 50, which is port order and
        // not id order. For mono and stereo both lists must be empty.
        EXPECT_EQ(layout->ports, c.surroundPorts);
        EXPECT_EQ(layout->channels.size(), c.surroundPorts.size());
        const std::vector<std::string> stereo{"FL", "FR"};
        // Mono outputs are included: their route still captures FL and FR.
        if (c.shape != Shape::surround) {
            EXPECT_EQ(routeChannelsFor(*layout), stereo);
        } else {
            EXPECT_EQ(routeChannelsFor(*layout), layout->channels);
        }
    }
}

// The processor's layout for what the route captures: the positions the leveller weighs apart, the rest
// `other`.
TEST(OutputLayout, ChannelNamesGiveTheProcessorsPositions) {
    using P = ChannelPosition;
    struct Case {
        std::vector<std::string> channels;
        std::vector<P> positions;
    };
    // The last row mixes the order and adds rarer names: positions follow the input order, LFE2
    // counts as low frequency like LFE, and FLC falls under `other`.
    const Case cases[] = {
        {{"FL", "FR"}, {P::frontLeft, P::frontRight}},
        {{"FL", "FR", "FC", "LFE", "RL", "RR"},
         {P::frontLeft, P::frontRight, P::frontCenter, P::lowFrequency, P::rearLeft, P::rearRight}},
        {{"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"},
         {P::frontLeft, P::frontRight, P::frontCenter, P::lowFrequency, P::rearLeft, P::rearRight,
          P::sideLeft, P::sideRight}},
        {{"FR", "FL", "RC", "FLC", "LFE2"},
         {P::frontRight, P::frontLeft, P::rearCenter, P::other, P::lowFrequency}},
    };
    for (const Case& c : cases) {
        // The rows have 2, 6, 8 and 5 channels, so the count is enough to tell which one failed.
        SCOPED_TRACE(c.channels.size());
        const ChannelLayout layout = channelLayoutOf(c.channels);
        // Fatal, since the count sets how much of the positions array is read next. Entries past
        // it are not checked.
        ASSERT_EQ(layout.count, c.positions.size());
        EXPECT_EQ(std::vector<P>(layout.positions.begin(), layout.positions.begin() + layout.count),
                  c.positions);
    }
}

// The caller gets an empty optional, not a layout whose ids are 0.
TEST(OutputLayout, AnOutputWithoutPlaybackPortsHasNoLayout) {
    EXPECT_FALSE(outputLayoutOf({}));
}

} // namespace
} // namespace calmora::pipewire
