// One instance per session, on a private session bus (ctest runs this binary under dbus-run-session): this
// process is the first instance, and the real calmora started again forwards to it and exits.

#include "SingleInstance.h"

#include "AppModel.h"
#include "DesktopApplication.h"
#include "MemoryDefaultsStore.h"
#include "SimulatedHardware.h"
#include "TestMainLoop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

namespace calmora {
namespace {

// Runs calmora with `arguments` and waits for it to end, answering its calls meanwhile.
int runSecondInstance(const QStringList& arguments) {
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(CALMORA_PROGRAM), arguments);
    EXPECT_TRUE(second.waitForStarted(10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 30000))
        << "the second instance did not end";
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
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
    QObject::connect(&instance, &SingleInstance::activateRequested, &desktop,
                     &DesktopApplication::showMainWindow);
    QObject::connect(&instance, &SingleInstance::volumeKeyRequested, &desktop,
                     [&desktop](VolumeKey key) { desktop.model().handleVolumeKey(key); });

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
