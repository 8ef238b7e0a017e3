/*
 * Drives a VolumeKeyMonitor with fakes in place of the system: a test sets the permissions and the
 * wish to take keys, then injects key events. FakeEventTap::send() passes an event to the callback
 * the monitor installed, which asks the fixture's question function and reports presses to its
 * handler. What the monitor did is read back from the fake tap's counters and the fixture's
 * `handled` and `questions`. The fixture only builds the monitor; a test calls start() itself, so
 * it can set refusals or `take` first.
 */
#include "VolumeKeyMonitor.h"

#include "EventTap.h"
#include "PermissionProbe.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calmora {
namespace {

// A tap the test drives by hand; the system can refuse either kind of tap and disable the installed one.
class FakeEventTap : public EventTap {
public:
    // While one of these is set, install() fails for that mode: no callback is kept and `installs`
    // stays as it was, but the attempt still counts in `installAttempts`.
    bool refuseActive = false;
    bool refuseListenOnly = false;

    std::vector<TapMode> installs; // every successful install, in order
    int installAttempts = 0;
    int removals = 0;
    bool enabled = false;
    // Counts each setEnabled(true), even on a tap that is already on, so a test can see a repeated
    // request that `enabled` alone would hide.
    int switchesOn = 0;
    // Called inside remove(); a test that destroys the monitor uses it to learn of the removal
    // without reading the fake afterwards.
    std::function<void()> onRemove;

    bool install(TapMode mode, TapCallback callback) override {
        ++installAttempts;
        EXPECT_FALSE(m_callback) << "a second tap was installed over the first";
        if ((mode == TapMode::activeFilter && refuseActive) ||
            (mode == TapMode::listenOnly && refuseListenOnly)) {
            return false;
        }
        installs.push_back(mode);
        m_callback = std::move(callback);
        // A new tap starts switched off, so `enabled` turns true only when setEnabled(true)
        // follows the install.
        enabled = false;
        return true;
    }
    void setEnabled(bool on) override {
        EXPECT_TRUE(m_callback) << "enabled without a tap";
        enabled = on;
        switchesOn += on ? 1 : 0;
    }
    void remove() override {
        ++removals;
        // Runs before the callback is cleared, so the hook still finds the tap installed.
        if (onRemove) {
            onRemove();
        }
        m_callback = nullptr;
        enabled = false;
    }

    bool installed() const { return static_cast<bool>(m_callback); }
    std::optional<TapMode> mode() const {
        // back() has an element here: a callback is only ever kept right after its mode was added
        // to `installs`.
        return installed() ? std::optional(installs.back()) : std::nullopt;
    }

    // What the system does with the event: an event nobody taps, or that the tap keeps, is delivered.
    TapDisposition send(const TapEvent& event) {
        // A tap that is switched off hears nothing, so neither the question nor the handler runs
        // for this event.
        if (!m_callback || !enabled) {
            return TapDisposition::deliver;
        }
        const TapCallback callback = m_callback; // the callback may remove the tap
        const TapDisposition disposition = callback(event);
        // `installs` outlasts a removal, so the mode is still known when the callback has just
        // removed the tap. A listen-only tap cannot hold an event back, so its answer is dropped.
        return installs.back() == TapMode::listenOnly ? TapDisposition::deliver : disposition;
    }

private:
    TapCallback m_callback;
};

// Both answers are plain fields, so a test can change one between stop() and start() to play a
// permission granted meanwhile.
class FakePermissions : public PermissionProbe {
public:
    bool listenAccess = false;
    bool trusted = false;
    bool hasListenAccess() const override { return listenAccess; }
    bool hasVolumeKeysToItself() const override { return trusted; }
};

TapEvent press(std::uint32_t keySymbol) {
    return {keySymbol, true};
}
TapEvent release(std::uint32_t keySymbol) {
    return {keySymbol, false};
}

// The monitor is declared last and so destroyed first, while the permissions and the fields its
// lambdas write to still exist. The lambdas capture `this`, so a fixture has to stay where it was
// built.
struct MonitorFixture {
    FakePermissions permissions;
    // Owned by the monitor from the constructor on; not to be used once the monitor is gone.
    FakeEventTap* tap = nullptr;
    // The answer the monitor gets each time it asks whether the application takes the keys.
    bool take = true;
    int questions = 0;
    std::vector<VolumeKey> handled;
    std::function<void()> onHandle;
    std::unique_ptr<VolumeKeyMonitor> monitor;

    MonitorFixture(bool listenAccess, bool trusted) {
        permissions.listenAccess = listenAccess;
        permissions.trusted = trusted;
        auto fake = std::make_unique<FakeEventTap>();
        tap = fake.get();
        monitor = std::make_unique<VolumeKeyMonitor>(
            std::move(fake), permissions,
            [this] {
                ++questions;
                return take;
            },
            [this](VolumeKey key) {
                handled.push_back(key);
                // The key is recorded first, so a hook that stops the monitor still leaves the
                // press in `handled`.
                if (onHandle) {
                    onHandle();
                }
            });
    }
};

struct KeyRow {
    std::string name;
    TapMode mode;
    bool take;
    TapEvent event;
    std::vector<VolumeKey> expectedHandled;
    TapDisposition expected;
};

class VolumeKeyMonitorKeys : public testing::TestWithParam<KeyRow> {};

// `take` is the answer when the event comes; the tap was switched on while the answer was yes, and the owner
// may not have told the monitor of the change yet.
TEST_P(VolumeKeyMonitorKeys, FollowsTheSwallowRule) {
    const KeyRow& row = GetParam();
    // Listen access is granted in every row; trust alone decides the mode, so start() should pick
    // the tap the row names.
    MonitorFixture f(true, row.mode == TapMode::activeFilter);
    ASSERT_TRUE(f.monitor->start());
    ASSERT_EQ(f.tap->mode(), row.mode);
    f.take = row.take;
    // start() may already have asked, so the count begins anew to cover this one event.
    f.questions = 0;
    EXPECT_EQ(f.tap->send(row.event), row.expected);
    EXPECT_EQ(f.handled, row.expectedHandled);
    // One question for each volume key event, releases and refused keys included.
    EXPECT_EQ(f.questions, 1);
    EXPECT_EQ(f.tap->enabled, row.take) << "a key the application no longer takes switches the tap off";
}

constexpr auto active = TapMode::activeFilter;
constexpr auto listen = TapMode::listenOnly;
constexpr auto removed = TapDisposition::remove;
constexpr auto delivered = TapDisposition::deliver;

// A release is swallowed like its press but handles nothing, hence the empty lists. In the
// listen-only rows `delivered` is the fake's own rule, so what they really check is
// `expectedHandled` and the switch.
INSTANTIATE_TEST_SUITE_P(
    Rows, VolumeKeyMonitorKeys,
    testing::Values(
        KeyRow{"UpPressActive", active, true, press(volumeUpKeySymbol), {VolumeKey::up}, removed},
        KeyRow{"UpReleaseActive", active, true, release(volumeUpKeySymbol), {}, removed},
        KeyRow{"DownPressActive", active, true, press(volumeDownKeySymbol), {VolumeKey::down}, removed},
        KeyRow{"MutePressActive", active, true, press(muteKeySymbol), {VolumeKey::mute}, removed},
        KeyRow{"UpPressListenOnly", listen, true, press(volumeUpKeySymbol), {VolumeKey::up}, delivered},
        KeyRow{"UpReleaseListenOnly", listen, true, release(volumeUpKeySymbol), {}, delivered},
        KeyRow{"NotTakenActive", active, false, press(volumeUpKeySymbol), {}, delivered},
        KeyRow{"NotTakenReleaseActive", active, false, release(muteKeySymbol), {}, delivered},
        KeyRow{"NotTakenListenOnly", listen, false, press(volumeDownKeySymbol), {}, delivered}),
    [](const testing::TestParamInfo<KeyRow>& row) { return row.param.name; });

// Three presses arrive with no release between them, as from a key held down; each has to be
// handled, and the closing release must add nothing.
TEST(VolumeKeyMonitor, CountsEveryKeyDownOfAnAutoRepeatAsAPress) {
    MonitorFixture f(true, true);
    ASSERT_TRUE(f.monitor->start());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.tap->send(press(volumeDownKeySymbol)), TapDisposition::remove);
    }
    EXPECT_EQ(f.tap->send(release(volumeDownKeySymbol)), TapDisposition::remove);
    EXPECT_EQ(f.handled, std::vector<VolumeKey>(3, VolumeKey::down));
}

TEST(VolumeKeyMonitor, DeliversOtherEventsUntouchedWithoutAsking) {
    struct Row {
        const char* name;
        TapEvent event;
    };
    // The last row guards against comparing only part of the symbol: a match on the low bits would
    // take pause for volume up.
    const Row rows[] = {
        {"brightness down", press(0x1008FF03)},
        {"play key", press(0x1008FF14)},
        {"letter key-down", press('a')},
        {"pause, which shares the volume-up key's low bits", press(0xFF13)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MonitorFixture f(true, true);
        ASSERT_TRUE(f.monitor->start());
        f.questions = 0;
        EXPECT_EQ(f.tap->send(row.event), TapDisposition::deliver);
        // The symbol has to be checked before the question is put, so typing never calls into the
        // application.
        EXPECT_EQ(f.questions, 0);
        EXPECT_TRUE(f.handled.empty());
    }
}

TEST(VolumeKeyMonitor, KeepsTheTapOnOnlyWhileTakingTheKeys) {
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "active tap" : "listen-only tap");
        MonitorFixture f(true, trusted);
        // Set before start(), so the tap is installed while the answer is no and should stay off.
        f.take = false;
        f.monitor->updateTaking();
        EXPECT_FALSE(f.tap->installed()) << "nothing to switch before start()";

        ASSERT_TRUE(f.monitor->start());
        EXPECT_TRUE(f.tap->installed());
        EXPECT_FALSE(f.tap->enabled) << "installed, but the system keeps the keys";
        EXPECT_EQ(f.tap->send(press(volumeUpKeySymbol)), TapDisposition::deliver);

        f.take = true;
        f.monitor->updateTaking();
        EXPECT_TRUE(f.tap->enabled);
        // With either tap the press is handled; only the active one also keeps it from the system.
        const TapDisposition taken = trusted ? TapDisposition::remove : TapDisposition::deliver;
        EXPECT_EQ(f.tap->send(press(volumeUpKeySymbol)), taken);
        EXPECT_EQ(f.handled, std::vector<VolumeKey>{VolumeKey::up});

        // Asked again while on: the tap may try again to take hold of the keys.
        const int switchesOn = f.tap->switchesOn;
        f.monitor->updateTaking();
        EXPECT_EQ(f.tap->switchesOn, switchesOn + 1);

        f.take = false;
        f.monitor->updateTaking();
        EXPECT_FALSE(f.tap->enabled);
        // Switching off goes through setEnabled(false), which leaves this count alone.
        EXPECT_EQ(f.tap->switchesOn, switchesOn + 1);
        EXPECT_TRUE(f.monitor->isRunning());
        EXPECT_EQ(f.monitor->canSwallow(), trusted);
        EXPECT_EQ(f.tap->installs.size(), 1u) << "switched, never reinstalled";

        f.monitor->stop();
        // After stop(), a yes must not bring the tap back; only start() installs one.
        f.take = true;
        f.monitor->updateTaking();
        EXPECT_FALSE(f.tap->installed());
    }
}

// The second start() may not try another install, nor the second stop() another removal; both
// counters have to stay at 1.
TEST(VolumeKeyMonitor, StartsAndStopsIdempotently) {
    MonitorFixture f(true, false);
    EXPECT_TRUE(f.monitor->start());
    EXPECT_TRUE(f.monitor->start());
    EXPECT_EQ(f.tap->installAttempts, 1);
    EXPECT_TRUE(f.tap->enabled);

    f.monitor->stop();
    f.monitor->stop();
    EXPECT_FALSE(f.monitor->isRunning());
    EXPECT_FALSE(f.tap->installed());
    EXPECT_EQ(f.tap->removals, 1);

    // Trust granted meanwhile: the owner's stop-and-start gets an active tap.
    f.permissions.trusted = true;
    EXPECT_TRUE(f.monitor->start());
    EXPECT_EQ(f.tap->installs, (std::vector{TapMode::listenOnly, TapMode::activeFilter}));
    EXPECT_TRUE(f.monitor->canSwallow());
    EXPECT_TRUE(f.tap->enabled);
}

TEST(VolumeKeyMonitor, DestroyingARunningMonitorRemovesItsTap) {
    MonitorFixture f(true, true);
    ASSERT_TRUE(f.monitor->start());
    // A local counter, because the fake tap belongs to the monitor and f.tap may not be read after
    // the reset below.
    int removals = 0;
    f.tap->onRemove = [&removals] { ++removals; };
    f.monitor.reset();
    EXPECT_EQ(removals, 1);
}

// The handler calls stop() from inside the tap's own callback, so remove() clears the callback
// while it is still running. send() works on a copy, and the press must still come back as
// removed.
TEST(VolumeKeyMonitor, HandlerMayStopTheMonitor) {
    MonitorFixture f(true, true);
    ASSERT_TRUE(f.monitor->start());
    f.onHandle = [&f] { f.monitor->stop(); };
    // Decided with the tap that was running when the press came.
    EXPECT_EQ(f.tap->send(press(volumeUpKeySymbol)), TapDisposition::remove);
    EXPECT_EQ(f.handled, std::vector<VolumeKey>{VolumeKey::up});
    EXPECT_FALSE(f.tap->installed());
    EXPECT_FALSE(f.monitor->isRunning());
    EXPECT_FALSE(f.monitor->canSwallow());
}

TEST(VolumeKeyMonitor, StartFollowsThePermissions) {
    struct Row {
        const char* name;
        bool listenAccess, trusted, refuseActive, refuseListenOnly;
        std::optional<TapMode> expectedTap; // none: start() fails
    };
    const Row rows[] = {
        {"no permission", false, false, false, false, std::nullopt},
        {"listen access only", true, false, false, false, TapMode::listenOnly},
        {"trusted only", false, true, false, false, TapMode::activeFilter},
        {"both", true, true, false, false, TapMode::activeFilter},
        {"active tap refused, falls back", true, true, true, false, TapMode::listenOnly},
        {"active tap refused, no listen access", false, true, true, false, std::nullopt},
        {"listen-only tap refused", true, false, false, true, std::nullopt},
        {"both taps refused", true, true, true, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MonitorFixture f(row.listenAccess, row.trusted);
        // Set before start(), as install() reads the refusals at the moment it is called.
        f.tap->refuseActive = row.refuseActive;
        f.tap->refuseListenOnly = row.refuseListenOnly;
        EXPECT_EQ(f.monitor->start(), row.expectedTap.has_value());
        EXPECT_EQ(f.tap->mode(), row.expectedTap);
        EXPECT_EQ(f.monitor->isRunning(), row.expectedTap.has_value());
        // An empty optional equals no mode, so the rows where start() fails expect false here too.
        EXPECT_EQ(f.monitor->canSwallow(), row.expectedTap == TapMode::activeFilter);
        EXPECT_EQ(f.tap->enabled, row.expectedTap.has_value());
        // With neither permission the system must not even be asked for a tap.
        if (!row.listenAccess && !row.trusted) {
            EXPECT_EQ(f.tap->installAttempts, 0);
        }
    }
}

} // namespace
} // namespace calmora
