#include "CycleGap.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace calmora::pipewire {
namespace {

// The filter flushes its lookahead only after a real pause: a tail played after a few seconds of silence
// would be heard ahead of the new sound, while after a cycle the graph skipped it is what came just before.
TEST(CycleGap, APauseIsToldFromCyclesTheGraphSkipped) {
    constexpr std::uint64_t frames = 1024;
    constexpr std::uint64_t cycle = 21'333'333; // ns, 1024 frames at 48 kHz
    constexpr std::uint64_t position = 480'000;
    constexpr std::uint64_t due = 10'000'000'000;
    struct Case {
        const char* what;
        std::uint64_t position;
        std::uint64_t nanos;
        bool pause;
    };
    const Case cases[] = {
        {"the next cycle, on time", position, due, false},
        {"the next cycle, a little late", position, due + cycle / 3, false},
        {"the next cycle, early", position, due - cycle / 3, false},
        {"one cycle skipped", position + frames, due + cycle, false},
        {"two cycles skipped", position + 2 * frames, due + 2 * cycle, false},
        {"three cycles skipped", position + 3 * frames, due + 3 * cycle, true},
        {"the driver ran on without us for a second", position + 48'000, due + 1'000'000'000, true},
        {"a suspended driver resumed where it stopped, 5 s later", position, due + 5'000'000'000, true},
        {"the position went back (a new driver)", position - 2 * frames, due + cycle, true},
        {"on time by position, three cycles late by the clock", position, due + 3 * cycle, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(followsPause(position, due, c.position, c.nanos, frames, cycle), c.pause) << c.what;
    }
}

} // namespace
} // namespace calmora::pipewire
