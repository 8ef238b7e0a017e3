// One instance per session, on a private session bus (ctest runs this binary under dbus-run-session): this
// process is the first instance, and the real calmora started again forwards to it and exits; or real
// calmoras meet each other, one of them stopped or both started at once.

#include "SingleInstance.h"

#include "AppModel.h"
#include "DesktopApplication.h"
#include "MemoryDefaultsStore.h"
#include "SimulatedHardware.h"
#include "TestMainLoop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

namespace calmora {
namespace {

// A calmora of the test's own, offscreen, with settings in a folder of its own and no sound server.
std::unique_ptr<QProcess> startCalmora(const QStringList& arguments, const QProcessEnvironment& extra = {}) {
    static QTemporaryDir settings;
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), settings.path());
    environment.insert(extra);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(QStringLiteral(CALMORA_PROGRAM), arguments);
    EXPECT_TRUE(process->waitForStarted(10000));
    return process;
}

// Waits for `process` to end, answering this process's calls meanwhile: its exit code, or -1.
int finish(QProcess& process) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000))
        << "calmora did not end";
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Runs calmora with `arguments` and waits for it to end, answering its calls meanwhile.
int runSecondInstance(const QStringList& arguments, const QProcessEnvironment& extra = {}) {
    const std::unique_ptr<QProcess> second = startCalmora(arguments, extra);
    const int status = finish(*second);
    EXPECT_EQ(second->readAllStandardError().indexOf("calmora:"), -1) << "it complained";
    return status;
}

// The process that owns the instance name, or 0.
qint64 nameOwner() {
    const QDBusReply<uint> pid =
        QDBusConnection::sessionBus().interface()->servicePid(QLatin1String(SingleInstance::serviceName));
    return pid.isValid() ? pid.value() : 0;
}

TEST(SingleInstance, ASecondLaunchBringsTheFirstWindowForwardAndExits) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    SimulatedHardware::DeviceSetup digital("digital", "Digital out"); // no system volume: the keys apply
    hardware.addDevice(digital);
    DesktopApplication desktop({hardware, loop,
                                DefaultsStoreChoice{std::make_unique<MemoryDefaultsStore>(), {}},
                                [] { return std::optional<int>(1000); }, "", "/usr/bin/calmora"});
    SingleInstance instance;
    ASSERT_EQ(instance.claim(QDBusConnection::sessionBus()), SingleInstance::Outcome::first);
    desktop.serve(instance);

    desktop.showMainWindow();
    QPointer<MainWindow> first = desktop.mainWindow();
    first->setWindowState(Qt::WindowMinimized);

    EXPECT_EQ(runSecondInstance({}), 0);
    ASSERT_EQ(desktop.mainWindow(), first) << "the same window, not a second one";
    EXPECT_FALSE(first->windowState() & Qt::WindowMinimized) << "restored";
    EXPECT_TRUE(first->isVisible());

    // A closed window is released; the next launch opens a fresh one.
    first->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 10000));
    EXPECT_EQ(runSecondInstance({}), 0);
    ASSERT_NE(desktop.mainWindow(), nullptr);
    EXPECT_TRUE(desktop.mainWindow()->isVisible());

    // The volume actions act as the keys would.
    desktop.model().setOwnVolume(0.5);
    EXPECT_EQ(runSecondInstance({QStringLiteral("--volume-up")}), 0);
    EXPECT_DOUBLE_EQ(desktop.model().currentProfile()->volume, 0.5625);
}

// The launcher's startup ID (or a Wayland activation token) reaches the running instance, which ends that
// launch's feedback with it; --background asks nothing of it.
TEST(SingleInstance, ASecondLaunchHandsOverItsStartupIDAndABackgroundOneChangesNothing) {
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers"));
    DesktopApplication desktop(
        {hardware, loop, DefaultsStoreChoice{std::make_unique<MemoryDefaultsStore>(), {}},
         [] { return std::optional<int>(1000); }, "", "/usr/bin/calmora", [](const std::string&) {}});
    SingleInstance instance;
    ASSERT_EQ(instance.claim(QDBusConnection::sessionBus()), SingleInstance::Outcome::first);
    desktop.serve(instance);
    QStringList startupIDs;
    QObject::connect(&instance, &SingleInstance::activateRequested,
                     [&](const QString& startupID) { startupIDs << startupID; });

    struct Row {
        const char* name;
        const char* variable;
        const char* value;
    };
    for (const Row& row : {Row{"X11", "DESKTOP_STARTUP_ID", "launcher-42_TIME1234"},
                           Row{"Wayland", "XDG_ACTIVATION_TOKEN", "token-7"}}) {
        SCOPED_TRACE(row.name);
        startupIDs.clear();
        QProcessEnvironment environment;
        environment.insert(QString::fromLatin1(row.variable), QString::fromLatin1(row.value));
        EXPECT_EQ(runSecondInstance({}, environment), 0);
        EXPECT_EQ(startupIDs, QStringList{QString::fromLatin1(row.value)});
        ASSERT_NE(desktop.mainWindow(), nullptr);
        desktop.mainWindow()->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.mainWindow() == nullptr; }, 10000));
    }

    startupIDs.clear();
    EXPECT_EQ(runSecondInstance({QStringLiteral("--background")}), 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(startupIDs.isEmpty());
    EXPECT_EQ(desktop.mainWindow(), nullptr) << "no window opened";
}

// A first instance that is stopped keeps its name but cannot answer: a second one must neither start a second
// route nor hang; once the first has gone, the next start is the first.
TEST(SingleInstance, AStoppedFirstInstanceIsReportedAndOnceGoneTheNextStartIsTheFirst) {
    ASSERT_EQ(nameOwner(), 0);
    const std::unique_ptr<QProcess> first = startCalmora({QStringLiteral("--background")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return nameOwner() == first->processId(); }, 30000));
    ::kill(static_cast<pid_t>(first->processId()), SIGSTOP);

    const std::unique_ptr<QProcess> second = startCalmora({});
    EXPECT_EQ(finish(*second), 1);
    const QByteArray said = second->readAllStandardError();
    EXPECT_NE(said.indexOf("already running in this session but did not answer"), -1) << said.toStdString();
    EXPECT_EQ(nameOwner(), first->processId()) << "one instance, still the first";

    first->kill(); // SIGKILL reaches a stopped process
    finish(*first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return nameOwner() == 0; }, 10000));
    const std::unique_ptr<QProcess> next = startCalmora({QStringLiteral("--background")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return nameOwner() == next->processId(); }, 30000));
    EXPECT_EQ(next->state(), QProcess::Running);
    next->terminate();
    EXPECT_EQ(finish(*next), 0) << next->readAllStandardError().toStdString();
}

TEST(SingleInstance, TwoLaunchesAtOnceGiveOneInstance) {
    ASSERT_EQ(nameOwner(), 0);
    const std::unique_ptr<QProcess> one = startCalmora({QStringLiteral("--background")});
    const std::unique_ptr<QProcess> other = startCalmora({QStringLiteral("--background")});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return one->state() == QProcess::NotRunning || other->state() == QProcess::NotRunning; },
        60000));
    QProcess& ended = one->state() == QProcess::NotRunning ? *one : *other;
    QProcess& running = &ended == one.get() ? *other : *one;
    EXPECT_EQ(finish(ended), 0) << ended.readAllStandardError().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return nameOwner() == running.processId(); }, 30000));
    EXPECT_EQ(running.state(), QProcess::Running);
    running.terminate();
    EXPECT_EQ(finish(running), 0);
}

} // namespace
} // namespace calmora

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    // The window closing must not end this process.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
