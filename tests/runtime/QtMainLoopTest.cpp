#include "QtMainLoop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace calmora {
namespace {

using namespace std::chrono_literals;

// Runs the Qt event loop until `done` holds, and returns whether it did. The long timeout only ends a failing
// run: the machine is shared, so no test asserts how long anything took, only what ran and in which order.
bool runLoopUntil(const std::function<bool()>& done) {
    if (done()) {
        return true;
    }
    QEventLoop eventLoop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &eventLoop, [&] {
        if (done()) {
            eventLoop.quit();
        }
    });
    poll.start(1ms);
    QTimer::singleShot(30s, &eventLoop, &QEventLoop::quit);
    eventLoop.exec();
    return done();
}

// Schedules a marker after everything under test and runs the loop until it fired: whatever was due
// earlier has had its chance to run by then, because a loop's timers fire in deadline order.
bool runLoopPast(QtMainLoop& loop, double afterSeconds = 0.05) {
    bool markerFired = false;
    loop.schedule(afterSeconds, [&] { markerFired = true; });
    return runLoopUntil([&] { return markerFired; });
}

TEST(QtMainLoop, PostRunsLaterInHandOverOrder) {
    QtMainLoop loop;
    std::vector<int> ran;
    for (int i = 0; i < 5; ++i) {
        loop.post([&ran, i] { ran.push_back(i); });
    }
    EXPECT_TRUE(ran.empty()) << "posted work must not run inside post()";
    ASSERT_TRUE(runLoopUntil([&] { return ran.size() == 5; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(QtMainLoop, PostFromPostedWorkRunsOnALaterTurn) {
    QtMainLoop loop;
    std::vector<std::string> ran;
    loop.post([&] {
        loop.post([&] { ran.push_back("inner"); });
        ran.push_back("outer");
    });
    ASSERT_TRUE(runLoopUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
}

TEST(QtMainLoop, ScheduledWorkRunsOnceInDeadlineOrder) {
    QtMainLoop loop;
    std::vector<std::string> ran;
    // Handed over latest deadline first, so that hand-over order and deadline order differ.
    loop.schedule(0.3, [&] { ran.push_back("0.3 s"); });
    loop.schedule(0.1, [&] { ran.push_back("0.1 s"); });
    loop.schedule(0, [&] { ran.push_back("0 s"); });
    EXPECT_TRUE(ran.empty()) << "a zero delay still waits for the loop";
    ASSERT_TRUE(runLoopUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"0 s", "0.1 s", "0.3 s"}));
    ASSERT_TRUE(runLoopPast(loop, 0.35));
    EXPECT_EQ(ran.size(), 3u) << "single-shot work runs once";
}

TEST(QtMainLoop, OddDelaysAreClampedNotWrapped) {
    struct Case {
        std::string name;
        double afterSeconds;
        bool firesBeforeMarker;
    };
    const std::vector<Case> cases = {
        {"negative counts as zero", -3, true},
        {"NaN counts as zero", std::numeric_limits<double>::quiet_NaN(), true},
        {"beyond the millisecond range stays far away", 1e12, false},
        {"infinity stays far away", std::numeric_limits<double>::infinity(), false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        QtMainLoop loop;
        bool fired = false;
        loop.schedule(row.afterSeconds, [&] { fired = true; });
        ASSERT_TRUE(runLoopPast(loop));
        EXPECT_EQ(fired, row.firesBeforeMarker);
    }
}

TEST(QtMainLoop, CancelIsHarmlessAtAnyTimeAndPreventsFiring) {
    struct Case {
        std::string name;
        bool runBeforeCancel;
        int cancelCount;
        bool expectFired;
    };
    const std::vector<Case> cases = {
        {"before firing", false, 1, false},
        {"before firing, twice", false, 2, false},
        {"after firing", true, 1, true},
        {"after firing, twice", true, 2, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        QtMainLoop loop;
        int fired = 0;
        int otherFired = 0;
        const CancelOperation cancel = loop.schedule(0.01, [&] { ++fired; });
        // Due at the same time, to show that a cancel reaches only its own timer.
        loop.schedule(0.01, [&] { ++otherFired; });
        if (row.runBeforeCancel) {
            ASSERT_TRUE(runLoopUntil([&] { return fired == 1; }));
        }
        for (int i = 0; i < row.cancelCount; ++i) {
            cancel();
        }
        ASSERT_TRUE(runLoopPast(loop));
        EXPECT_EQ(fired, row.expectFired ? 1 : 0);
        EXPECT_EQ(otherFired, 1);
    }
}

// Both timers are due when the loop first looks, so Qt fires them in one pass: the cancel must stop the
// second at once, not when the deferred deletion comes round.
TEST(QtMainLoop, WorkCanCancelOtherWorkDueInTheSamePass) {
    QtMainLoop loop;
    std::vector<std::string> ran;
    CancelOperation cancelSecond;
    loop.schedule(0.001, [&] {
        ran.push_back("first");
        cancelSecond();
    });
    cancelSecond = loop.schedule(0.001, [&] { ran.push_back("second"); });
    QThread::msleep(20); // lets both fall due before the loop runs; nothing depends on how long it took
    ASSERT_TRUE(runLoopPast(loop));
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
}

// Fired and cancelled timers must be released, not kept as children of the loop until it goes away: the
// application's loop lives as long as the process.
TEST(QtMainLoop, ReleasesWorkAfterItFiredOrWasCancelled) {
    for (const bool cancelIt : {false, true}) {
        SCOPED_TRACE(cancelIt ? "cancelled" : "fired");
        QtMainLoop loop;
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = token;
        bool fired = false;
        const CancelOperation cancel = loop.schedule(cancelIt ? 3600 : 0, [&fired, token] { fired = true; });
        token.reset();
        if (cancelIt) {
            cancel();
        }
        EXPECT_TRUE(runLoopUntil([&] { return watch.expired(); }));
        EXPECT_EQ(fired, !cancelIt);
    }
}

TEST(QtMainLoop, RepeatTicksUntilCancelled) {
    QtMainLoop loop;
    int ticks = 0;
    const CancelOperation cancel = loop.repeat(0.005, [&] { ++ticks; });
    EXPECT_EQ(ticks, 0);
    ASSERT_TRUE(runLoopUntil([&] { return ticks >= 3; }));
    cancel();
    const int ticksAtCancel = ticks;
    ASSERT_TRUE(runLoopPast(loop));
    EXPECT_EQ(ticks, ticksAtCancel);
    cancel();
}

TEST(QtMainLoop, RepeatCanCancelItselfInsideItsTick) {
    QtMainLoop loop;
    int ticks = 0;
    CancelOperation cancel;
    cancel = loop.repeat(0.001, [&] {
        if (++ticks == 3) {
            cancel();
        }
    });
    ASSERT_TRUE(runLoopUntil([&] { return ticks >= 3; }));
    ASSERT_TRUE(runLoopPast(loop));
    EXPECT_EQ(ticks, 3);
}

TEST(QtMainLoop, DestroyingTheLoopDropsWaitingWorkAndLeavesCancelsHarmless) {
    bool ran = false;
    CancelOperation cancelScheduled;
    CancelOperation cancelRepeat;
    {
        QtMainLoop loop;
        loop.post([&] { ran = true; });
        cancelScheduled = loop.schedule(0, [&] { ran = true; });
        cancelRepeat = loop.repeat(0.001, [&] { ran = true; });
    }
    QtMainLoop marker;
    ASSERT_TRUE(runLoopPast(marker));
    EXPECT_FALSE(ran);
    cancelScheduled();
    cancelRepeat();
    cancelRepeat();
}

// Work may end the life of whatever owns the loop, and with it the timer that is running the work.
TEST(QtMainLoop, WorkMayDestroyTheLoop) {
    for (const bool repeating : {false, true}) {
        SCOPED_TRACE(repeating ? "repeat" : "schedule");
        auto loop = std::make_unique<QtMainLoop>();
        int calls = 0;
        std::vector<std::string> afterDestruction;
        const auto work = [&] {
            ++calls;
            loop.reset();
            afterDestruction.push_back("still running");
        };
        const CancelOperation cancel = repeating ? loop->repeat(0.001, work) : loop->schedule(0, work);
        ASSERT_TRUE(runLoopUntil([&] { return loop == nullptr; }));
        QtMainLoop marker;
        ASSERT_TRUE(runLoopPast(marker));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(afterDestruction.size(), 1u);
        cancel();
    }
}

} // namespace
} // namespace calmora

int main(int argc, char** argv) {
    // QtCore only: no display or platform plugin is involved.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
