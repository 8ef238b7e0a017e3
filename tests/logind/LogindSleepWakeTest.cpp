// Sleep and wake as logind announces them, through a fake logind on a private bus that stands in for the
// system bus: the source alone, and the desktop application's route on simulated hardware.

#include "LogindSleepWake.h"

#include "AppModel.h"
#include "AudioRouteController.h"
#include "DesktopApplication.h"
#include "HardwareRouteBackend.h"
#include "SimulatedHardware.h"
#include "TestMainLoop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace calmora {
namespace {

using Case = AudioRouteState::Case;
constexpr int deadlineMs = 10000;

QString busAddress() {
    return qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
}

// A round trip to the bus daemon: everything `bus` sent before has been routed when it returns.
void roundTrip(const QDBusConnection& bus) {
    QDBusConnection(bus).call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
}

// logind's Inhibit: each lock is a pipe whose write end goes to the caller; the lock is held until every copy
// of that end is closed, which the read end, kept here, sees as a hang-up.
class FakeLogindManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    struct Lock {
        QString what;
        QString mode;
        int readEnd = -1;
    };
    ~FakeLogindManager() override {
        for (const Lock& lock : locks) {
            ::close(lock.readEnd);
        }
    }
    // The locks whose holder has not let go yet.
    int held() const {
        int count = 0;
        for (const Lock& lock : locks) {
            pollfd end{lock.readEnd, POLLIN, 0};
            if (::poll(&end, 1, 0) == 0) {
                ++count;
            }
        }
        return count;
    }

    std::vector<Lock> locks;

public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& /*who*/,
                                                 const QString& /*why*/, const QString& mode) {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) {
            return {};
        }
        locks.push_back({what, mode, ends[0]});
        // The reply carries a copy; ours goes at once, so only the caller's keeps the lock.
        QDBusUnixFileDescriptor handed(ends[1]);
        ::close(ends[1]);
        return handed;
    }
};

// A client of the private system bus that sends logind's signal and hands out its locks; the real one owns
// logind's name, an impostor does not.
class FakeLogind {
public:
    FakeLogind(const QString& connectionName, bool ownsName)
        : m_name(connectionName), m_bus(QDBusConnection::connectToBus(busAddress(), connectionName)) {
        if (ownsName && m_bus.isConnected()) {
            m_bus.registerObject(QString::fromLatin1(LogindSleepWake::path), &manager,
                                 QDBusConnection::ExportScriptableSlots);
            owned = m_bus.interface()->registerService(QString::fromLatin1(LogindSleepWake::service),
                                                       QDBusConnectionInterface::DontQueueService,
                                                       QDBusConnectionInterface::DontAllowReplacement) ==
                    QDBusConnectionInterface::ServiceRegistered;
        }
    }
    ~FakeLogind() {
        // Released by a call that waits for the bus, so the next test's logind finds the name free.
        if (owned) {
            m_bus.interface()->unregisterService(QString::fromLatin1(LogindSleepWake::service));
        }
        QDBusConnection::disconnectFromBus(m_name);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool connected() const { return m_bus.isConnected(); }
    void prepareForSleep(bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(LogindSleepWake::path),
                                                         QString::fromLatin1(LogindSleepWake::interface),
                                                         QStringLiteral("PrepareForSleep"));
        signal << start;
        m_bus.send(signal);
        roundTrip(m_bus);
    }

    bool owned = false;
    FakeLogindManager manager;

private:
    QString m_name;
    QDBusConnection m_bus;
};

class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/calmora-logind-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// What `device` plays over `cycles` I/O cycles, as an RMS over its second half (past any fade).
double playedRMS(SimulatedHardware& hardware, AudioObjectID device, int cycles = 40) {
    hardware.takeRecordedOutput(device);
    for (int i = 0; i < cycles; ++i) {
        hardware.renderCycle(512);
    }
    const std::vector<float> played = hardware.takeRecordedOutput(device);
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = played.size() / 2; i < played.size(); ++i) {
        sum += double(played[i]) * played[i];
        ++count;
    }
    return count == 0 ? -1 : std::sqrt(sum / double(count));
}

TEST(LogindSleepWake, DeliversOnlyLogindsOwnAnnouncementsToTheObserversStillListening) {
    LogindSleepWake source;
    ASSERT_TRUE(source.listening()) << "no subscription on " << busAddress().toStdString();
    roundTrip(QDBusConnection::systemBus()); // the subscription is in place at the daemon
    FakeLogind logind(QStringLiteral("fake-logind"), true);
    ASSERT_TRUE(logind.owned);
    FakeLogind impostor(QStringLiteral("impostor"), false);
    ASSERT_TRUE(impostor.connected());

    std::vector<std::string> first;
    std::vector<std::string> second;
    CancelOperation removeFirst =
        source.observe([&] { first.push_back("sleep"); }, [&] { first.push_back("wake"); });
    CancelOperation removeSecond =
        source.observe([&] { second.push_back("sleep"); }, [&] { second.push_back("wake"); });

    // The impostor's signal reaches the bus first; only logind's own is delivered.
    impostor.prepareForSleep(false);
    logind.prepareForSleep(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !second.empty(); }, deadlineMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(first, (std::vector<std::string>{"sleep"}));
    EXPECT_EQ(second, (std::vector<std::string>{"sleep"}));

    removeFirst();
    logind.prepareForSleep(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.size() == 2; }, deadlineMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(first, (std::vector<std::string>{"sleep"})) << "a removed observer hears nothing more";
    EXPECT_EQ(second, (std::vector<std::string>{"sleep", "wake"}));
    removeSecond();
}

// Without a delay lock, the route's teardown (round trips, streams settling) races the freeze and usually
// ends after resume, mixed up with the wake's restart. The lock is held from the start, through every
// observer's sleep work, let go once they are done, and taken again after wake.
TEST(LogindSleepWake, SleepWaitsForEveryObserverThroughADelayLockTakenAgainAfterWake) {
    FakeLogind logind(QStringLiteral("fake-logind"), true);
    ASSERT_TRUE(logind.owned);
    auto source = std::make_unique<LogindSleepWake>();
    ASSERT_TRUE(source->listening());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return logind.manager.held() == 1 && source->holdsDelayLock(); }, deadlineMs))
        << "no delay lock at start";
    ASSERT_EQ(logind.manager.locks.size(), 1u);
    EXPECT_EQ(logind.manager.locks[0].what.toStdString(), "sleep");
    EXPECT_EQ(logind.manager.locks[0].mode.toStdString(), "delay");

    // What each observer's sleep work found: how many locks still held the system.
    std::vector<int> heldDuringSleepWork;
    int wakes = 0;
    const auto observer = [&] { heldDuringSleepWork.push_back(logind.manager.held()); };
    CancelOperation removeFirst = source->observe(observer, [&] { ++wakes; });
    CancelOperation removeSecond = source->observe(observer, [] {});

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "first sleep" : "sleep after a wake");
        heldDuringSleepWork.clear();
        logind.prepareForSleep(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return heldDuringSleepWork.size() == 2; }, deadlineMs));
        EXPECT_EQ(heldDuringSleepWork, (std::vector<int>{1, 1}))
            << "the system went before the work was done";
        EXPECT_TRUE(QTest::qWaitFor([&] { return logind.manager.held() == 0; }, deadlineMs))
            << "the lock was kept after the work was done";
        EXPECT_FALSE(source->holdsDelayLock());

        logind.prepareForSleep(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return wakes == round; }, deadlineMs));
        EXPECT_TRUE(QTest::qWaitFor([&] { return logind.manager.held() == 1 && source->holdsDelayLock(); },
                                    deadlineMs))
            << "no lock after wake";
    }
    removeFirst();
    removeSecond();
    source.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return logind.manager.held() == 0; }, deadlineMs))
        << "a source that is gone holds nothing";
}

TEST(LogindSleepWake, WithoutABusThereAreNoNotificationsAndTheRouteRunsAsUsual) {
    LogindSleepWake source(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/calmora-bus"),
                                                         QStringLiteral("none")));
    EXPECT_FALSE(source.listening());
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    const AudioObjectID speakers = hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers"));
    HardwareRouteBackend backend(hardware);
    MainQueueScheduler scheduler(loop);
    AudioRouteController route(backend, scheduler, loop, source);
    route.start(AudioDevice{speakers, "speakers", "Speakers"}, DSPProfile{}, false);
    EXPECT_EQ(route.state().state, Case::active);
    route.stop();
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

TEST(DesktopApplicationSleepWake, SleepPutsEveryStreamBackAndWakeRestartsAtTheStoredProfile) {
    TemporaryFolder folder;
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    // No system volume: the own volume, and with it the mute below, is part of the route's profile.
    const AudioObjectID speakers = hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers"));
    hardware.setDefaultOutput(speakers);
    hardware.setSystemTone(440, 0.5f);
    constexpr double toneRMS = 0.5 / 1.41421356;
    FakeLogind logind(QStringLiteral("fake-logind"), true);
    ASSERT_TRUE(logind.owned);

    DesktopApplication desktop({hardware, loop, chooseDefaultsStore(folder.path),
                                [] { return std::optional<int>(1000); }, "", "/usr/bin/calmora"});
    roundTrip(QDBusConnection::systemBus()); // the application listens at the daemon
    desktop.showMainWindow();
    loop.runPending();
    QCoreApplication::processEvents();
    AudioRouteController& route = desktop.model().route();
    ASSERT_EQ(route.state().state, Case::active);
    EXPECT_GT(playedRMS(hardware, speakers), 0.05) << "the route plays the tone";
    desktop.model().setOwnMuted(true);
    loop.runPending();
    ASSERT_TRUE(desktop.model().currentProfile()->muted);
    EXPECT_LT(playedRMS(hardware, speakers), 1e-4) << "the route plays the stored mute";

    logind.prepareForSleep(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return route.state().state == Case::disabled; }, deadlineMs));
    EXPECT_EQ(hardware.tapCount(), 0u);
    EXPECT_EQ(hardware.aggregateCount(), 0u);
    EXPECT_FALSE(hardware.isSystemMixMuted());
    EXPECT_NEAR(playedRMS(hardware, speakers), toneRMS, 0.01) << "what plays is heard on its output again";

    logind.prepareForSleep(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return route.state().state == Case::active; }, deadlineMs));
    loop.runPending();
    EXPECT_EQ(hardware.tapCount(), 1u);
    EXPECT_TRUE(hardware.isSystemMixMuted());
    EXPECT_LT(playedRMS(hardware, speakers), 1e-4) << "the restarted route plays the stored mute";
    desktop.model().setOwnMuted(false);
    loop.runPending();
    EXPECT_GT(playedRMS(hardware, speakers), 0.05) << "the restarted route plays";
    desktop.shutdown();
    EXPECT_NEAR(playedRMS(hardware, speakers), toneRMS, 0.01);
}

} // namespace
} // namespace calmora

#include "LogindSleepWakeTest.moc"

int main(int argc, char** argv) {
    // dbus-run-session starts the private bus as the session bus; here it stands in for the system bus.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
        std::fputs("logind_sleep_wake_tests: run under dbus-run-session\n", stderr);
        return 1;
    }
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
