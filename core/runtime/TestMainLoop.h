#pragma once

#include "MainLoop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

namespace calmora {

// A main loop on a virtual clock, for tests: nothing runs until the test advances time. Work falls due in
// deadline order, work with equal deadlines in the order it was handed over, and work scheduled by work that
// runs during an advance runs in the same advance when it falls due within it.
class TestMainLoop : public MainLoop {
public:
    TestMainLoop();
    ~TestMainLoop() override;

    void post(std::function<void()> work) override;
    CancelOperation schedule(double afterSeconds, std::function<void()> work) override;
    CancelOperation repeat(double intervalSeconds, std::function<void()> tick) override;

    // Seconds since the loop was made.
    double now() const;
    // Moves the clock forward by `seconds`, running everything that falls due on the way, each at its own
    // deadline (so now() inside the work reads that deadline).
    void advance(double seconds);
    // Runs what is due now, including posted work and whatever that work posts in turn.
    void runPending() { advance(0); }
    // Items waiting: posted work, scheduled work and live timers.
    std::size_t pendingCount() const;

private:
    struct Item {
        std::uint64_t id = 0; // stays the same across a repeating timer's ticks
        std::function<void()> work;
        std::int64_t interval = 0; // nanoseconds; > 0 for a repeating timer
    };
    // Deadline in whole nanoseconds, so that intervals like 0.05 s add up without drift; then hand-over
    // order.
    using Key = std::pair<std::int64_t, std::uint64_t>;
    struct Queue {
        std::map<Key, Item> items;
        std::unordered_map<std::uint64_t, Key> keysById;
    };

    std::uint64_t enqueue(std::int64_t deadline, std::function<void()> work, std::int64_t interval,
                          std::uint64_t id = 0);
    CancelOperation cancellerFor(std::uint64_t id);

    std::shared_ptr<Queue> m_queue;
    std::int64_t m_now = 0; // nanoseconds
    std::uint64_t m_sequence = 0;
};

} // namespace calmora
