// The desktop application end to end on the private server: its window's appearance starts the route on the
// saved output, SIGTERM puts every stream back, and logind's sleep and wake stop and restart the route.

#include "FileDefaultsStore.h"
#include "Hearing.h"
#include "PipeWireTestSupport.h"
#include "ProfileStore.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

namespace calmora::testing {
namespace {

constexpr double tonePeak = 0.5;
// The RMS of a sine is its peak divided by √2, here 0.5 / 1.41421356 ≈ 0.354.
constexpr double toneRMS = tonePeak / 1.41421356;

// Sets (or, with none, unsets) an environment variable for the children started while it lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : m_name(name) {
        if (const char* previous = std::getenv(name)) {
            m_previous = previous;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (m_previous) {
            ::setenv(m_name, m_previous->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    // Kept as a bare pointer and used again in the destructor, so the name must outlive this
    // object; string literals do.
    const char* m_name;
    std::optional<std::string> m_previous;
};

// The tone as the route plays it: levelled, so heard at whatever level the leveller has reached.
Expected levelledTone() {
    Expected levelled;
    levelled.what = "the tone, levelled";
    levelled.holds = [](double rms) { return rms > 0.05; };
    return levelled;
}

// Settings in CONFIG_HOME (the application's XDG_CONFIG_HOME) that start the route at once, on Fake
// Headphones.
bool saveRoutingToHeadphones(const std::string& configHome) {
    FileDefaultsStore defaults(configHome + "/calmora");
    ProfileStore store(defaults);
    GlobalPreferences preferences;
    preferences.processingEnabled = true;
    preferences.followDefaultDevice = false;
    preferences.selectedDeviceUID = "fake_headphones";
    store.setPreferences(preferences);
    return store.save();
}

TEST(CalmoraApplication, RoutesFromItsWindowAndPutsEveryStreamBackOnSigterm) {
    const std::string scratch = scratchDirectory("application");
    const std::string configHome = shortDirectory("application-config");
    ASSERT_TRUE(saveRoutingToHeadphones(configHome));
    const std::string tone = makeTone(scratch + "/tone.wav", 440, tonePeak, 120);
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03)));

    const ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    const ScopedEnvironment config("XDG_CONFIG_HOME", configHome);
    const ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    // Without a system bus there is no sleep and wake, and no complaint either.
    const ScopedEnvironment noSystemBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
    ChildProcess application({CALMORA_APPLICATION_PATH});
    EXPECT_TRUE(hears("fake_headphones", levelledTone(), {}, nullptr, 30)) << "the route plays the tone";
    EXPECT_TRUE(hears("fake_speakers", silence()));
    ASSERT_TRUE(application.running());
    EXPECT_EQ(application.stop(SIGTERM), 0);

    EXPECT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03)));
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_EQ(metadata.find("target.object"), std::string::npos) << metadata;
}

// Runs `command` until it succeeds or `seconds` pass.
bool succeedsWithin(const std::string& command, double seconds) {
    // The deadline is looked at only after a failed run, so the command runs at least once and a
    // slow one can overrun `seconds`. A steady clock keeps changes of the wall time out of the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (runCommand(command + " >/dev/null 2>&1") != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// As a Wayland desktop starts it: weston (headless) with XWayland, WAYLAND_DISPLAY and DISPLAY both set and
// no platform chosen. Calmora runs under XWayland, shows its window there and levels as anywhere else.
TEST(CalmoraApplication, UnderAWaylandCompositorItShowsItsWindowOnXWaylandAndRoutes) {
#ifndef CALMORA_WESTON_PATH
    GTEST_SKIP() << "weston, Xwayland or xwininfo is not installed (scripts/deps test installs them)";
#else
    const std::string scratch = scratchDirectory("application-wayland");
    const std::string configHome = shortDirectory("application-wayland-config");
    ASSERT_TRUE(saveRoutingToHeadphones(configHome));
    // The compositor's runtime folder is its own; the sound server's stays the test's.
    const std::string wayland = shortDirectory("application-wayland");
    const std::string log = scratch + "/weston.log";
    ChildProcess compositor({"env", "XDG_RUNTIME_DIR=" + wayland, CALMORA_WESTON_PATH,
                             "--backend=headless-backend.so", "--xwayland", "--socket=calmora-test",
                             "--width=1280", "--height=800", "--log=" + log});
    // Weston picks a free X display and names it in its log.
    std::string display;
    ASSERT_TRUE(succeedsWithin("grep -q 'xserver listening on display :' " + log, 30)) << "no XWayland";
    ASSERT_EQ(runCommand("sed -n 's/.*xserver listening on display \\(:[0-9]*\\).*/\\1/p' " + log, &display),
              0);
    display.erase(display.find_last_not_of(" \n") + 1);
    ASSERT_FALSE(display.empty());

    const std::string tone = makeTone(scratch + "/tone.wav", 440, tonePeak, 120);
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03)));

    const ScopedEnvironment platform("QT_QPA_PLATFORM", std::nullopt);
    const ScopedEnvironment waylandDisplay("WAYLAND_DISPLAY", wayland + "/calmora-test");
    const ScopedEnvironment x11Display("DISPLAY", display);
    const ScopedEnvironment sessionType("XDG_SESSION_TYPE", std::string("wayland"));
    const ScopedEnvironment config("XDG_CONFIG_HOME", configHome);
    // A session bus of its own, as a desktop has: on xcb, Qt's accessibility bridge asks it for the
    // accessibility bus, and a failed connection would be left behind for LeakSanitizer to report.
    const std::string sessionBus = "unix:path=" + wayland + "/session_bus_socket";
    ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--address=" + sessionBus});
    ASSERT_TRUE(succeedsWithin("dbus-send --bus=" + sessionBus +
                                   " --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId",
                               10));
    const ScopedEnvironment privateBus("DBUS_SESSION_BUS_ADDRESS", sessionBus);
    const ScopedEnvironment noSystemBus("DBUS_SYSTEM_BUS_ADDRESS", std::string("unix:path=/nonexistent"));
    ChildProcess application({CALMORA_APPLICATION_PATH});
    EXPECT_TRUE(succeedsWithin("xwininfo -root -tree | grep -q '\"Calmora\": (\"calmora\" \"Calmora\")'", 30))
        << "no Calmora window on XWayland";
    EXPECT_TRUE(hears("fake_headphones", levelledTone(), {}, nullptr, 30)) << "the route plays the tone";
    EXPECT_TRUE(hears("fake_speakers", silence()));
    ASSERT_TRUE(application.running());
    EXPECT_EQ(application.stop(SIGTERM), 0);
    EXPECT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03)));
#endif
}

TEST(CalmoraApplication, SleepPutsEveryStreamBackAndWakeRoutesAgain) {
    const std::string scratch = scratchDirectory("application-sleep");
    const std::string configHome = shortDirectory("application-sleep-config");
    ASSERT_TRUE(saveRoutingToHeadphones(configHome));
    // A private bus in the system bus's place, and logind on it.
    const std::string address = "unix:path=" + shortDirectory("application-sleep") + "/system_bus_socket";
    const std::string busCall = "dbus-send --bus=" + address + " --print-reply ";
    ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--address=" + address});
    ASSERT_TRUE(succeedsWithin(busCall + "--dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId", 10));
    const ScopedEnvironment systemBus("DBUS_SYSTEM_BUS_ADDRESS", address);
    ChildProcess logind({CALMORA_FAKE_LOGIND_PATH});
    ASSERT_TRUE(succeedsWithin(busCall + "--dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner "
                                         "string:org.freedesktop.login1",
                               10));
    // The delay locks logind hands out that are still held; -1 when it does not answer.
    const auto heldLocks = [&] {
        std::string reply;
        if (runCommand(busCall + "--dest=org.freedesktop.login1 /org/freedesktop/login1 "
                                 "org.calmora.test.FakeLogind.HeldLocks",
                       &reply) != 0) {
            return -1;
        }
        const std::size_t at = reply.find("int32 ");
        return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 6);
    };
    const auto waitForLocks = [&](int wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (heldLocks() != wanted) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    const auto announce = [&](bool start) {
        return runCommand(busCall +
                          "--dest=org.freedesktop.login1 /org/freedesktop/login1 "
                          "org.calmora.test.FakeLogind.Announce boolean:" +
                          (start ? "true" : "false") + " >/dev/null") == 0;
    };

    const std::string tone = makeTone(scratch + "/tone.wav", 440, tonePeak, 120);
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03)));
    const ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    const ScopedEnvironment config("XDG_CONFIG_HOME", configHome);
    const ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    ChildProcess application({CALMORA_APPLICATION_PATH});
    ASSERT_TRUE(hears("fake_headphones", levelledTone(), {}, nullptr, 30)) << "the route plays the tone";
    EXPECT_TRUE(waitForLocks(1)) << "sleep would not wait for the route to go: " << heldLocks() << " locks";

    ASSERT_TRUE(announce(true));
    EXPECT_TRUE(waitForLocks(0)) << "the system is kept awake: " << heldLocks() << " locks";
    EXPECT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03))) << "asleep, the tone plays where it played";
    EXPECT_TRUE(hears("fake_headphones", silence()));
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_EQ(metadata.find("target.object"), std::string::npos) << metadata;

    ASSERT_TRUE(announce(false));
    EXPECT_TRUE(hears("fake_headphones", levelledTone())) << "awake, the route plays the tone again";
    EXPECT_TRUE(waitForLocks(1)) << "the next sleep would not wait: " << heldLocks() << " locks";
    EXPECT_TRUE(hears("fake_speakers", silence()));
    ASSERT_TRUE(application.running());
    EXPECT_EQ(application.stop(SIGTERM), 0);
}

} // namespace
} // namespace calmora::testing
