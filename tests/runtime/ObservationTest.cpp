/*
 * Checks change observers, weak lifetimes and deferred calls at their awkward moments: removal,
 * destruction and re-entry while a callback is running. Observing hands back a removal operation,
 * which the holder runs to end the observation. The observer tests announce directly and count
 * calls, mostly over two rounds, so that the second shows whether the effect of the first lasts.
 * The lifetime and deferred-call tests queue work on a main loop that the test moves on by hand,
 * which lets an owner be destroyed between the queuing and the run.
 */
#include "Observation.h"

#include "TestMainLoop.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace calmora {
namespace {

TEST(ChangeAnnouncer, AnnounceCallsEveryObserverOnceUntilRemoved) {
    ChangeAnnouncer announcer;
    std::map<std::string, int> calls;
    const CancelOperation removeA = announcer.observe([&] { ++calls["a"]; });
    const CancelOperation removeB = announcer.observe([&] { ++calls["b"]; });
    announcer.announce();
    EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));

    // Run twice on purpose: the second call finds nothing left to remove. In the next round "a"
    // stays at 1 while "b" goes to 2.
    removeA();
    removeA();
    announcer.announce();
    EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}, {"b", 2}}))
        << "a second removal touches no one else";
}

TEST(ChangeAnnouncer, ObserversMayChangeTheObserverSetDuringAnnounce) {
    // Each observer is "first", "second" or "third", observed in that order; the action runs inside the
    // first observer's callback.
    struct Case {
        std::string name;
        // Gets the whole map, so the running callback can remove itself, a neighbour or everyone.
        std::function<void(std::map<std::string, CancelOperation>&)> actionInFirst;
        std::vector<std::string> calledDuringAnnounce;
        std::vector<std::string> calledNextTime;
    };
    // The second and third rows count on the first-observed callback running ahead of the others:
    // only then can it remove them before their turn.
    const std::vector<Case> cases = {
        {"removes itself",
         [](auto& removals) { removals["first"](); },
         {"first", "second", "third"},
         {"second", "third"}},
        {"removes one that has not been called yet",
         [](auto& removals) { removals["third"](); },
         {"first", "second"},
         {"first", "second"}},
        {"removes everyone",
         [](auto& removals) {
             // The loop runs each removal but leaves the map's entries in place, so iterating
             // stays valid, even when it reaches the removal of the callback now running.
             for (auto& entry : removals) {
                 entry.second();
             }
         },
         {"first"},
         {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ChangeAnnouncer announcer;
        std::vector<std::string> called;
        std::map<std::string, CancelOperation> removals;
        // Limits the action to the first round, so the second one shows only its lasting effect.
        bool acted = false;
        // The map is captured by reference and read when the callback runs, by which time all
        // three removals are in it.
        removals["first"] = announcer.observe([&] {
            called.push_back("first");
            if (!acted) {
                acted = true;
                row.actionInFirst(removals);
            }
        });
        for (const std::string name : {"second", "third"}) {
            // The name is captured by value because the loop variable is gone before the callback
            // runs.
            removals[name] = announcer.observe([&called, name] { called.push_back(name); });
        }
        // Which observers run is the contract; the order among them is not.
        const auto sorted = [](std::vector<std::string> names) {
            std::sort(names.begin(), names.end());
            return names;
        };
        announcer.announce();
        EXPECT_EQ(sorted(called), sorted(row.calledDuringAnnounce));
        called.clear();
        announcer.announce();
        EXPECT_EQ(sorted(called), sorted(row.calledNextTime));
    }
}

// An observer whose reaction destroys another object that observes the same announcer: the destroyed
// object's callback must not run afterwards, even in the same announce.
TEST(ChangeAnnouncer, ObserverDestroyedByAnotherDuringAnnounceIsNotCalled) {
    // Ties an observation to an object's life: the destructor runs the removal. Copying is deleted
    // because a copy's destructor would end the observation the original still relies on.
    struct Watcher {
        Watcher(ChangeAnnouncer& announcer, std::function<void()> onChange)
            : m_remove(announcer.observe(std::move(onChange))) {}
        ~Watcher() { m_remove(); }
        Watcher(const Watcher&) = delete;
        Watcher& operator=(const Watcher&) = delete;

    private:
        CancelOperation m_remove;
    };

    for (const bool destroyerFirst : {true, false}) {
        SCOPED_TRACE(destroyerFirst ? "destroyer observes first" : "destroyer observes last");
        ChangeAnnouncer announcer;
        std::unique_ptr<Watcher> victim;
        std::unique_ptr<Watcher> destroyer;
        int victimCalls = 0;
        int destroyerCalls = 0;
        const auto makeVictim = [&] {
            victim = std::make_unique<Watcher>(announcer, [&] { ++victimCalls; });
        };
        const auto makeDestroyer = [&] {
            destroyer = std::make_unique<Watcher>(announcer, [&] {
                ++destroyerCalls;
                // In the second round the pointer is already null and this does nothing.
                victim.reset();
            });
        };
        if (destroyerFirst) {
            makeDestroyer();
            makeVictim();
        } else {
            makeVictim();
            makeDestroyer();
        }
        announcer.announce();
        EXPECT_EQ(destroyerCalls, 1);
        // With the destroyer first, the victim is gone before its turn and counts 0. With the
        // destroyer last, the victim has already been called once, and the second round adds
        // nothing.
        EXPECT_EQ(victimCalls, destroyerFirst ? 0 : 1);
        EXPECT_EQ(victim, nullptr);
        announcer.announce();
        EXPECT_EQ(destroyerCalls, 2);
        EXPECT_EQ(victimCalls, destroyerFirst ? 0 : 1);
    }
}

TEST(ChangeAnnouncer, ObserverAddedDuringAnnounceWaitsForTheNextOne) {
    ChangeAnnouncer announcer;
    int lateCalls = 0;
    std::vector<CancelOperation> removals;
    removals.push_back(announcer.observe([&] {
        // Adds the late observer in the first round only. In the second the size is 2, so exactly
        // one late callback exists and the count ends at 1.
        if (removals.size() == 1) {
            removals.push_back(announcer.observe([&] { ++lateCalls; }));
        }
    }));
    announcer.announce();
    EXPECT_EQ(lateCalls, 0);
    announcer.announce();
    EXPECT_EQ(lateCalls, 1);
}

// The owner of an observable may go away in reaction to its announcement. The announce under way still
// reaches the remaining observers (they were told before the owner went), and touches nothing freed (the
// sanitizer build checks that).
TEST(ChangeAnnouncer, ObserverMayDestroyTheAnnouncerDuringAnnounce) {
    auto announcer = std::make_unique<ChangeAnnouncer>();
    int laterCalls = 0;
    // Destroys the announcer while its own announce is still on the call stack.
    const CancelOperation removeFirst = announcer->observe([&] { announcer.reset(); });
    const CancelOperation removeSecond = announcer->observe([&] { ++laterCalls; });
    announcer->announce();
    EXPECT_EQ(laterCalls, 1);
    // Both removals outlive the announcer and must cope with that.
    removeFirst();
    removeSecond();
}

TEST(ChangeAnnouncer, RemovalAfterTheAnnouncerIsGoneIsHarmless) {
    CancelOperation remove;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    {
        ChangeAnnouncer announcer;
        remove = announcer.observe([token] {});
        // Leaves the callback's copy as the sole owner of the token, so the weak pointer expires
        // exactly when the callback is destroyed.
        token.reset();
    }
    EXPECT_TRUE(watch.expired()) << "the observers go with the announcer, not with the removal operation";
    remove();
    remove();
}

TEST(Lifetime, WeakHoldExpiresWithItsOwner) {
    TestMainLoop loop;
    auto owner = std::make_unique<Lifetime>();
    int callsWhileOwnerAlive = 0;
    const auto scheduleCall = [&] {
        // The callback holds the owner weakly, so queuing it does not keep the owner alive, and it
        // checks for expiry when it runs.
        loop.schedule(1, [weak = owner->weak(), &callsWhileOwnerAlive] {
            if (!weak.expired()) {
                ++callsWhileOwnerAlive;
            }
        });
    };
    scheduleCall();
    const std::weak_ptr<void> held = owner->weak();
    loop.advance(1);
    EXPECT_EQ(callsWhileOwnerAlive, 1);
    EXPECT_FALSE(held.expired());

    // Queued while the owner lives but due after it is gone, so the count stays at 1.
    scheduleCall();
    owner.reset();
    EXPECT_TRUE(held.expired());
    loop.advance(1);
    EXPECT_EQ(callsWhileOwnerAlive, 1);
}

TEST(DeferredCall, RunsOnceOnALaterTurnForAllRequestsBeforeItAndAgainForLaterOnes) {
    TestMainLoop loop;
    int runs = 0;
    DeferredCall call(loop, [&] { ++runs; });
    call.request();
    call.request();
    EXPECT_EQ(runs, 0) << "never inside the request";
    EXPECT_TRUE(call.isPending());
    loop.runPending();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(call.isPending());

    call.request();
    loop.runPending();
    EXPECT_EQ(runs, 2);
}

TEST(DeferredCall, WorkMayRequestItselfAgainForTheNextTurn) {
    TestMainLoop loop;
    int runs = 0;
    // Declared before it is filled, because the work refers to the call it belongs to.
    std::unique_ptr<DeferredCall> call;
    call = std::make_unique<DeferredCall>(loop, [&] {
        // Only the first run asks again, so the loop runs dry after two runs.
        if (++runs == 1) {
            call->request();
        }
    });
    call->request();
    loop.runPending();
    EXPECT_EQ(runs, 2) << "the second request, made while running, is not swallowed";
}

TEST(DeferredCall, NeverRunsAfterItIsGone) {
    TestMainLoop loop;
    int runs = 0;
    auto call = std::make_unique<DeferredCall>(loop, [&] { ++runs; });
    call->request();
    // Destroyed with its request still queued; running the loop afterwards must not reach the
    // work.
    call.reset();
    loop.runPending();
    EXPECT_EQ(runs, 0);
}

} // namespace
} // namespace calmora
