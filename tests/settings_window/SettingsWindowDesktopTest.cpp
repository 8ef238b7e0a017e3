// The settings window inside the application: one window however often it is asked for.

#include "DefaultsStoreChoice.h"
#include "DesktopApplication.h"
#include "MemoryDefaultsStore.h"
#include "SettingsWindow.h"
#include "SimulatedHardware.h"
#include "TestMainLoop.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace calmora {
namespace {

// Closing a window hides it without necessarily deleting it, and a hidden one stays in
// topLevelWidgets(), so visibility is tested along with the type. The cast skips any other
// top-level widget the application may have open.
int shownSettingsWindows() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        count += qobject_cast<SettingsWindow*>(widget) != nullptr && widget->isVisible() ? 1 : 0;
    }
    return count;
}

TEST(DesktopSettings, OpeningTwiceShowsTheOneWindow) {
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers"));
    DesktopApplication desktop({hardware, loop,
                                DefaultsStoreChoice{std::make_unique<MemoryDefaultsStore>(), std::nullopt},
                                [] { return std::optional<int>(1000); }, "", "/usr/bin/calmora"});
    desktop.showSettings();
    SettingsWindow* first = desktop.settingsWindow();
    ASSERT_NE(first, nullptr);
    desktop.showSettings();
    // The pointer shows that the window is reused, the count that no second one is on screen
    // beside it.
    EXPECT_EQ(desktop.settingsWindow(), first);
    EXPECT_EQ(shownSettingsWindows(), 1);

    first->close();
    // Lets Qt handle whatever the close posted, so the count below sees the settled state.
    QCoreApplication::processEvents();
    EXPECT_EQ(shownSettingsWindows(), 0);
    // Asks again after a close, where the hidden window has to come back instead of being replaced
    // by a new one.
    desktop.showSettings();
    EXPECT_EQ(desktop.settingsWindow(), first) << "closing keeps it for the next time";
    EXPECT_EQ(shownSettingsWindows(), 1);
}

} // namespace
} // namespace calmora
