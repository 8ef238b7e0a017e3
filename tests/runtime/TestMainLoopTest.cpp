/*
 * Checks when and in what order a main loop with a virtual clock runs the work handed to it, and
 * what cancelling does to work that is waiting, running or done. A test hands over work with post,
 * schedule or repeat, then calls advance or runPending, which is when that work gets to run. The
 * work leaves a trace in a Recorder, a vector or a counter, and the test compares that trace and
 * pendingCount with exact expectations. Time moves by the amounts passed to advance, so the tests
 * need no sleeps or tolerances for a slow machine.
 */
#include "TestMainLoop.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace calmora {
namespace {

// What ran, with the virtual time it ran at.
struct Ran {
    std::string name;
    double atSeconds = 0;
    // Compares the times exactly, without a tolerance, so expected values should be ones the clock
    // reaches without rounding, such as 1 + 0.5 = 1.5.
    bool operator==(const Ran&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print a failed
// comparison as, for example, "early@1" instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Ran& ran) {
    return out << ran.name << "@" << ran.atSeconds;
}

// Builds work that notes its own execution. The functions it hands out hold its address, so the
// recorder must stay alive and in place for as long as the loop may run them.
class Recorder {
public:
    explicit Recorder(TestMainLoop& loop) : m_loop(loop) {}
    std::function<void()> work(std::string name) {
        // The clock is read when the work runs, not when it is created. The name is copied on each
        // run, so a repeating timer can call the same function again and again.
        return [this, name = std::move(name)] { m_runs.push_back({name, m_loop.now()}); };
    }
    const std::vector<Ran>& runs() const { return m_runs; }

private:
    TestMainLoop& m_loop;
    std::vector<Ran> m_runs;
};

// One piece of work handed to the loop: posted, or scheduled after a delay.
struct HandOver {
    std::string name;
    bool posted = false;
    // Ignored when `posted` is true.
    double afterSeconds = 0;
};

struct OrderCase {
    std::string name;
    std::vector<HandOver> handOvers;
    std::vector<Ran> expected;
};

TEST(TestMainLoop, RunsWorkInDeadlineOrderThenHandOverOrder) {
    // In the "mixed" row the deadlines are 2, 0, 1 and 2 in hand-over order. Sorting by deadline
    // and keeping ties in place gives posted, 1s, 2s, 2s again.
    const std::vector<OrderCase> cases = {
        {"deadline order",
         {{"late", false, 3}, {"early", false, 1}, {"middle", false, 2}},
         {{"early", 1}, {"middle", 2}, {"late", 3}}},
        {"equal deadlines keep hand-over order",
         {{"a", false, 0.5}, {"b", false, 0.5}, {"c", false, 0.5}},
         {{"a", 0.5}, {"b", 0.5}, {"c", 0.5}}},
        {"posted work and zero delays keep hand-over order",
         {{"zero", false, 0}, {"posted", true, 0}, {"zero again", false, 0}},
         {{"zero", 0}, {"posted", 0}, {"zero again", 0}}},
        {"a negative delay counts as zero",
         {{"posted", true, 0}, {"negative", false, -5}, {"later", false, 0.25}},
         {{"posted", 0}, {"negative", 0}, {"later", 0.25}}},
        {"mixed",
         {{"2s", false, 2}, {"posted", true, 0}, {"1s", false, 1}, {"2s again", false, 2}},
         {{"posted", 0}, {"1s", 1}, {"2s", 2}, {"2s again", 2}}},
    };
    for (const OrderCase& row : cases) {
        SCOPED_TRACE(row.name);
        TestMainLoop loop;
        Recorder recorder(loop);
        for (const HandOver& handOver : row.handOvers) {
            if (handOver.posted) {
                loop.post(recorder.work(handOver.name));
            } else {
                loop.schedule(handOver.afterSeconds, recorder.work(handOver.name));
            }
        }
        EXPECT_TRUE(recorder.runs().empty()) << "nothing runs inside the hand-over";
        // Goes well past the largest delay in the table, 3, so an empty queue is expected
        // afterwards.
        loop.advance(10);
        EXPECT_EQ(recorder.runs(), row.expected);
        EXPECT_EQ(loop.pendingCount(), 0u);
    }
}

TEST(TestMainLoop, PostedWorkRunsOnTheNextAdvanceNotInsidePost) {
    TestMainLoop loop;
    Recorder recorder(loop);
    // Moves the clock off zero first, so that the recorded 1.5 proves the work saw the current
    // time and not the start value.
    loop.advance(1.5);
    loop.post(recorder.work("posted"));
    EXPECT_TRUE(recorder.runs().empty());
    EXPECT_EQ(loop.pendingCount(), 1u);
    loop.runPending();
    EXPECT_EQ(recorder.runs(), (std::vector<Ran>{{"posted", 1.5}}));
    EXPECT_DOUBLE_EQ(loop.now(), 1.5) << "runPending does not move the clock";
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(TestMainLoop, AdvanceRunsWorkDueAtItsEndButNotLater) {
    TestMainLoop loop;
    Recorder recorder(loop);
    loop.schedule(1, recorder.work("at 1"));
    loop.schedule(1.25, recorder.work("at 1.25"));
    loop.advance(0.5);
    EXPECT_TRUE(recorder.runs().empty());
    // The two halves add up to exactly 1, which puts the first deadline right on the end of this
    // advance: the end is inclusive.
    loop.advance(0.5);
    EXPECT_EQ(recorder.runs(), (std::vector<Ran>{{"at 1", 1}}));
    EXPECT_DOUBLE_EQ(loop.now(), 1);
    EXPECT_EQ(loop.pendingCount(), 1u);
}

TEST(TestMainLoop, WorkHandedOverByWorkRunsInTheSameAdvanceWhenDue) {
    TestMainLoop loop;
    Recorder recorder(loop);
    loop.schedule(1, [&] {
        // The trailing call records "outer" on the spot; the lines below hand their work to the
        // loop instead.
        recorder.work("outer")();
        loop.post(recorder.work("posted by outer"));
        loop.schedule(0.5, recorder.work("scheduled by outer"));
        loop.schedule(5, recorder.work("beyond the advance"));
    });
    loop.schedule(1.2, recorder.work("sibling"));
    loop.advance(2);
    // Delays given inside work count from that work's own time, not from the end of the advance: 1
    // + 0.5 = 1.5 lands after the sibling at 1.2, while 1 + 5 = 6 lies beyond 2 and stays pending.
    const std::vector<Ran> expected = {
        {"outer", 1}, {"posted by outer", 1}, {"sibling", 1.2}, {"scheduled by outer", 1.5}};
    EXPECT_EQ(recorder.runs(), expected);
    EXPECT_DOUBLE_EQ(loop.now(), 2);
    EXPECT_EQ(loop.pendingCount(), 1u);
    loop.advance(4);
    EXPECT_EQ(recorder.runs().back(), (Ran{"beyond the advance", 6}));
}

TEST(TestMainLoop, CancelIsSafeAtAnyTimeAndTouchesOnlyItsOwnWork) {
    struct CancelCase {
        std::string name;
        bool runFirst; // let the target run before cancelling
        int cancelCount;
    };
    const std::vector<CancelCase> cases = {
        {"before it runs", false, 1},
        {"before it runs, twice", false, 2},
        {"after it ran", true, 1},
        {"after it ran, twice", true, 2},
    };
    for (const CancelCase& row : cases) {
        SCOPED_TRACE(row.name);
        TestMainLoop loop;
        std::vector<std::string> ran;
        const CancelOperation cancel = loop.schedule(1, [&] { ran.push_back("target"); });
        // Handed over after the target, so that a cancel hitting the wrong item would show.
        loop.schedule(1, [&] { ran.push_back("other at the same time"); });
        loop.schedule(3, [&] { ran.push_back("other later"); });
        if (row.runFirst) {
            // Has the target's deadline but is handed over later, so the cancel comes after the
            // target ran, still within the same advance.
            loop.schedule(1, [&] {
                for (int i = 0; i < row.cancelCount; ++i) {
                    cancel();
                }
            });
        } else {
            for (int i = 0; i < row.cancelCount; ++i) {
                cancel();
            }
            // Three were handed over and one cancelled. The count must stay at 2 when the cancel
            // is repeated.
            EXPECT_EQ(loop.pendingCount(), 2u);
        }
        loop.advance(5);
        std::vector<std::string> expected = {"other at the same time", "other later"};
        if (row.runFirst) {
            expected.insert(expected.begin(), "target");
        }
        EXPECT_EQ(ran, expected);
        EXPECT_EQ(loop.pendingCount(), 0u);
    }
}

TEST(TestMainLoop, WorkCanCancelOtherWorkDueInTheSameAdvance) {
    TestMainLoop loop;
    std::vector<std::string> ran;
    // Declared ahead of the work that captures them by reference, and filled in before advance can
    // run it.
    CancelOperation cancelSameTime;
    CancelOperation cancelLater;
    loop.schedule(1, [&] {
        ran.push_back("canceller");
        cancelSameTime();
        cancelLater();
    });
    cancelSameTime = loop.schedule(1, [&] { ran.push_back("same time"); });
    cancelLater = loop.schedule(1.5, [&] { ran.push_back("later"); });
    loop.advance(2);
    EXPECT_EQ(ran, std::vector<std::string>{"canceller"});
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(TestMainLoop, RepeatTicksAtItsIntervalUntilCancelled) {
    TestMainLoop loop;
    Recorder recorder(loop);
    // Starts the timer at 0.5 to show that ticks count from the repeat call: the first is due at
    // 0.5 + 0.25 = 0.75, the fourth exactly at the end, 1.5.
    loop.advance(0.5);
    const CancelOperation cancel = loop.repeat(0.25, recorder.work("tick"));
    EXPECT_EQ(loop.pendingCount(), 1u);
    loop.advance(1);
    const std::vector<Ran> expected = {{"tick", 0.75}, {"tick", 1}, {"tick", 1.25}, {"tick", 1.5}};
    EXPECT_EQ(recorder.runs(), expected);
    EXPECT_EQ(loop.pendingCount(), 1u) << "a live timer stays pending";
    cancel();
    loop.advance(10);
    EXPECT_EQ(recorder.runs().size(), expected.size());
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(TestMainLoop, RepeatCanCancelItselfInsideItsTick) {
    TestMainLoop loop;
    int ticks = 0;
    CancelOperation cancel;
    cancel = loop.repeat(0.5, [&] {
        if (++ticks == 3) {
            cancel();
        }
    });
    // Without the cancel, ten seconds at this interval would give 20 ticks.
    loop.advance(10);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(TestMainLoop, DestroyingTheLoopDropsWaitingWorkAndLeavesCancelsHarmless) {
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    bool ran = false;
    CancelOperation cancelScheduled;
    CancelOperation cancelRepeat;
    {
        TestMainLoop loop;
        loop.post([&ran, token] { ran = true; });
        cancelScheduled = loop.schedule(1, [&ran, token] { ran = true; });
        cancelRepeat = loop.repeat(1, [&ran, token] { ran = true; });
        // From here on the waiting closures hold the remaining references. The cancel operations
        // outlive the loop, so the token expiring also shows that they do not keep the work alive.
        token.reset();
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "waiting work is released with the loop";
    cancelScheduled();
    cancelRepeat();
    cancelRepeat();
}

} // namespace
} // namespace calmora

namespace calmora {
namespace {

// Decimal intervals must not drift: a 0.05 s meter poll ticks exactly 20 times a second.
TEST(TestMainLoop, RepeatTicksOncePerIntervalWithDecimalIntervals) {
    struct Row {
        double interval;
        double first;
        int ticksAfterFirst;
        double second;
        // Counts from the start, including the ticks of the first advance.
        int ticksAfterSecond;
    };
    // Summing 0.1 three times in binary gives slightly more than 0.3, so a timer that simply added
    // its interval and compared exactly would show 2 ticks in the first row, not 3.
    const Row rows[] = {{0.1, 0.3, 3, 0.7, 10}, {0.05, 1.0, 20, 1.0, 40}, {0.5, 0.5, 1, 4.5, 10}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.interval);
        TestMainLoop loop;
        int ticks = 0;
        // The returned cancel operation is dropped, and the timer is still expected to tick.
        loop.repeat(row.interval, [&] { ++ticks; });
        loop.advance(row.first);
        EXPECT_EQ(ticks, row.ticksAfterFirst);
        loop.advance(row.second);
        EXPECT_EQ(ticks, row.ticksAfterSecond);
    }
}

// An empty std::function throws std::bad_function_call when called; an empty CancelOperation must
// not, so callers can invoke one without testing it first.
TEST(CancelOperation, EmptyOneDoesNothing) {
    const CancelOperation empty;
    EXPECT_FALSE(empty);
    EXPECT_NO_THROW(empty());
    const CancelOperation cleared = nullptr;
    EXPECT_NO_THROW(cleared());
}

} // namespace
} // namespace calmora
