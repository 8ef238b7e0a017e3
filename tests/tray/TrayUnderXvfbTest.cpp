// The tray under a real X server with a tray host, driven by xdotool as a person would: a click on the icon
// opens the panel, a click on the switch turns processing off, Escape closes the panel; and the volume
// indicator leaves the keyboard with the window the user types in. Run by run-under-xvfb.

#include "AppModelHarness.h"
#include "MenuSwitchView.h"
#include "QtVolumeOverlayPanel.h"
#include "SegmentedControl.h"
#include "TrayController.h"
#include "TrayPanel.h"
#include "VolumeOverlayState.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

namespace calmora {
namespace {

using testing::AppModelHarness;
using testing::SystemVolume;

// Turns both loops until `condition` holds or 20 s have passed.
bool waitFor(AppModelHarness* app, const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 20000) {
            return false;
        }
        if (app != nullptr) {
            app->loop.runPending();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(20);
    }
    return true;
}

void xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(process.waitForFinished(10000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

void clickAt(const QPoint& global) {
    xdotool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
             QStringLiteral("click"), QStringLiteral("1")});
}

TEST(TrayUnderXvfb, ClickOpensThePanelTheSwitchTurnsProcessingOffEscapeCloses) {
    ASSERT_TRUE(waitFor(nullptr, [] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "no tray host on this display";
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    TrayController tray(*app.model, app.loop, {}, true);
    QSystemTrayIcon* icon = tray.trayIcon();
    ASSERT_NE(icon, nullptr);
    // Embedded and sized by the host: before that the icon is a small window at the screen's origin, and
    // the host of run-under-xvfb sits at the right edge.
    ASSERT_TRUE(waitFor(&app, [icon] { return icon->geometry().width() > 4 && icon->geometry().x() > 0; }))
        << "the host never embedded the icon";

    clickAt(icon->geometry().center());
    ASSERT_TRUE(waitFor(&app, [&] { return tray.panel()->isVisible(); }));
    ToggleSwitch* toggle = tray.switchView()->toggle();
    ASSERT_TRUE(waitFor(&app, [&] { return toggle->isVisible() && !toggle->visibleRegion().isEmpty(); }));

    clickAt(toggle->mapToGlobal(toggle->rect().center()));
    EXPECT_TRUE(waitFor(&app, [&] { return !model.store().preferences().processingEnabled; }));
    EXPECT_TRUE(waitFor(&app, [&] { return !toggle->isOn(); }));
    EXPECT_TRUE(tray.panel()->isVisible()) << "flipping the switch keeps the panel open";

    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    EXPECT_TRUE(waitFor(&app, [&] { return !tray.panel()->isVisible(); }));

    // A second click on the icon closes the open panel, as it would a menu.
    clickAt(icon->geometry().center());
    ASSERT_TRUE(waitFor(&app, [&] { return tray.panel()->isVisible(); }));
    clickAt(icon->geometry().center());
    EXPECT_TRUE(waitFor(&app, [&] { return !tray.panel()->isVisible(); }));
}

TEST(TrayUnderXvfb, TheVolumeIndicatorLeavesTheKeyboardWhereItIs) {
    QLineEdit editor;
    editor.setWindowTitle(QStringLiteral("Typing here"));
    editor.show();
    editor.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor, 10000));

    VolumeOverlayState state;
    QtVolumeOverlayPanel indicator(state);
    state.volume.set(0.5);
    indicator.placeOnPointerScreen();
    indicator.setAlpha(1.0);
    indicator.orderFront();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&indicator, 10000));

    xdotool({QStringLiteral("type"), QStringLiteral("abc")});
    EXPECT_TRUE(waitFor(nullptr, [&] { return editor.text() == QStringLiteral("abc"); }))
        << "typed: " << editor.text().toStdString();
    EXPECT_EQ(QApplication::activeWindow(), &editor);
}

} // namespace
} // namespace calmora

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
