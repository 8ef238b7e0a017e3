#pragma once

// Internal to platform/pipewire: how the route's filter tells a pause in its scheduling from cycles the graph
// skipped. Plain arithmetic on the graph's clock, callable from the realtime callback.

#include "Realtime.h"

#include <cstdint>

namespace calmora::pipewire {

// The graph skips a cycle of every node behind a client that vanishes mid-cycle, while the sound goes on; the
// next cycle starts up to this many cycles later than expected.
inline constexpr std::uint64_t skippedCyclesTolerated = 2;

// Whether a cycle at `position`/`nanos` follows a pause (the filter was not scheduled because nothing played,
// or the driver was suspended and resumed) rather than the expected cycle or one after a few skipped ones.
// `expectedPosition`/`expectedNanos` are where and when the cycle after the last one was due; `frames` and
// `cycleNanos` are the cycle's length. A position that went back is a pause; so is being more than the
// tolerated skips late by position or by time (a suspended driver may resume at the position it stopped at).
constexpr bool followsPause(std::uint64_t expectedPosition, std::uint64_t expectedNanos,
                            std::uint64_t position, std::uint64_t nanos, std::uint64_t frames,
                            std::uint64_t cycleNanos) noexcept CALMORA_NONBLOCKING {
    if (position < expectedPosition) {
        return true;
    }
    const std::uint64_t lateFrames = position - expectedPosition;
    const std::uint64_t lateNanos = nanos > expectedNanos ? nanos - expectedNanos : 0;
    // Half a cycle of slack on the time: the driver's own wake-up jitter.
    return lateFrames > skippedCyclesTolerated * frames ||
           lateNanos > skippedCyclesTolerated * cycleNanos + cycleNanos / 2;
}

} // namespace calmora::pipewire
