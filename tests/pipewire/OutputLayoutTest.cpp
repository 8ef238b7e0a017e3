#include "OutputLayout.h"

#include <gtest/gtest.h>

namespace calmora::pipewire {
namespace {

// Which ports of an output carry the route's left and right (or its mono mix), for the shapes real outputs
// come in. Registry ids are deliberately not in the node's port order where it matters.
TEST(OutputLayout, LeftAndRightLandOnTheRightPortsOfEveryShape) {
    using Shape = OutputLayout::Shape;
    struct Case {
        const char* what;
        std::vector<PlaybackPort> ports;
        Shape shape;
        std::uint32_t left;
        std::uint32_t right; // stereo only
    };
    const Case cases[] = {
        {"stereo", {{40, 0, "FL"}, {41, 1, "FR"}}, Shape::stereo, 40, 41},
        {"mono", {{40, 0, "MONO"}}, Shape::mono, 40, 0},
        {"a single port named FL is still mono", {{40, 0, "FL"}}, Shape::mono, 40, 0},
        {"a single port without a channel name", {{40, 0, ""}}, Shape::mono, 40, 0},
        {"5.1",
         {{40, 0, "FL"}, {41, 1, "FR"}, {42, 2, "FC"}, {43, 3, "LFE"}, {44, 4, "RL"}, {45, 5, "RR"}},
         Shape::stereo,
         40,
         41},
        {"7.1, announced in reverse",
         {{57, 0, "FL"},
          {56, 1, "FR"},
          {55, 2, "FC"},
          {54, 3, "LFE"},
          {53, 4, "RL"},
          {52, 5, "RR"},
          {51, 6, "SL"},
          {50, 7, "SR"}},
         Shape::stereo,
         57,
         56},
        {"FR before FL", {{40, 0, "FR"}, {41, 1, "FL"}}, Shape::stereo, 41, 40},
        {"FL and FR behind the centre", {{40, 0, "FC"}, {41, 1, "FR"}, {42, 2, "FL"}}, Shape::stereo, 42, 41},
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
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->shape, c.shape);
        EXPECT_EQ(layout->left, c.left);
        if (c.shape == Shape::stereo) {
            EXPECT_EQ(layout->right, c.right);
        }
    }
}

TEST(OutputLayout, AnOutputWithoutPlaybackPortsHasNoLayout) {
    EXPECT_FALSE(outputLayoutOf({}));
}

} // namespace
} // namespace calmora::pipewire
