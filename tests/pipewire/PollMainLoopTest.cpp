/*
 * Drives a main loop through its posted work, one-shot and repeating timers, and descriptor
 * watches. Callbacks record into locals of the test, and nothing runs until the test turns the
 * loop, so results are checked only after runUntil, runFor or run returns.
 */
#include "PollMainLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace calmora {
namespace {

TEST(PollMainLoop, PostedWorkRunsOnALaterTurnInOrder) {
    PollMainLoop loop;
    std::vector<std::string> order;
    loop.post([&] {
        order.push_back("first");
        // Posted from inside a running callback, this goes behind "second", which was queued
        // before the loop turned.
        loop.post([&] { order.push_back("posted by first"); });
    });
    loop.post([&] { order.push_back("second"); });
    EXPECT_TRUE(order.empty());
    loop.runUntil([&] { return order.size() == 3; }, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted by first"}));
}

TEST(PollMainLoop, ScheduledWorkRunsByDeadlineAndCanBeCancelled) {
    PollMainLoop loop;
    std::vector<int> order;
    loop.schedule(0.03, [&] { order.push_back(3); });
    loop.schedule(0.01, [&] { order.push_back(1); });
    const CancelOperation cancel = loop.schedule(0.02, [&] { order.push_back(2); });
    cancel();
    cancel(); // harmless twice
    loop.runFor(0.06);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(PollMainLoop, RepeatingTimerTicksUntilCancelledEvenFromItsOwnTick) {
    PollMainLoop loop;
    int ticks = 0;
    CancelOperation cancel;
    // The callback captures `cancel` by reference, so it sees the value assigned here when it
    // ticks. At 5 ms a tick, 0.1 s leaves room for about twenty, so a count of 3 shows the
    // cancellation held.
    cancel = loop.repeat(0.005, [&] {
        if (++ticks == 3) {
            cancel();
        }
    });
    loop.runFor(0.1);
    EXPECT_EQ(ticks, 3);
}

TEST(PollMainLoop, WatchedDescriptorCallsBackWhenReadableAndQuitEndsRun) {
    PollMainLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int reads = 0;
    const CancelOperation unwatch = loop.watch(fds[0], [&] {
        char byte = 0;
        EXPECT_EQ(read(fds[0], &byte, 1), 1);
        ++reads;
        loop.quit();
    });
    loop.schedule(0.01, [&] { EXPECT_EQ(write(fds[1], "x", 1), 1); });
    loop.run();
    EXPECT_EQ(reads, 1);
    unwatch();
    // This byte stays unread in the pipe; a watch still in place would raise `reads` to 2.
    EXPECT_EQ(write(fds[1], "y", 1), 1);
    loop.runFor(0.02);
    EXPECT_EQ(reads, 1);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
} // namespace calmora
