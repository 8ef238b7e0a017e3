/*
 * Drives one desktop application on three simulated outputs through a fixed sequence and saves a
 * picture at each stop: the panel, the panel with its output menu, the tray icon, the volume
 * indicator, and the state after the chosen output is unplugged. The steps build on each other,
 * since the model, the panel and the menu are reused to the end. Waits between them let the event
 * loop carry out what was asked. Where two windows belong in one picture, they are grabbed
 * separately and painted at their relative screen positions.
 */
#include "TrayShots.h"

#include "AppModel.h"
#include "DefaultsStoreChoice.h"
#include "DesktopApplication.h"
#include "MenuCommandRow.h"
#include "QtVolumeOverlayPanel.h"
#include "ShotSupport.h"
#include "SimulatedHardware.h"
#include "TrayController.h"
#include "TrayPanel.h"
#include "VolumeOverlayState.h"

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <cstdio>

namespace calmora {

namespace {

// In logical pixels, drawn at the screen's device pixel ratio.
QPixmap checkerboard(const QSize& size, qreal ratio) {
    // Allocated in device pixels: 100 logical pixels at ratio 2 take 200. With the ratio set on
    // the pixmap, the painter below works in logical pixels.
    QPixmap board(size * ratio);
    board.setDevicePixelRatio(ratio);
    QPainter painter(&board);
    const int cell = 12;
    for (int y = 0; y < size.height(); y += cell) {
        for (int x = 0; x < size.width(); x += cell) {
            // Neighbouring cells differ by one: (0, 0) gives 0 and is dark, (12, 0) gives 1 and is
            // light, (12, 12) gives 2 and is dark again.
            const bool dark = ((x + y) / cell) % 2 == 0;
            painter.fillRect(x, y, cell, cell, dark ? QColor(0x7a, 0x7a, 0x7a) : QColor(0xc8, 0xc8, 0xc8));
        }
    }
    return board;
}

} // namespace

bool trayShots(const QDir& folder, const QString& suffix, MainLoop& loop) {
    bool ok = true;
    SimulatedHardware hardware(loop);
    SimulatedHardware::DeviceSetup speakers("speakers", "Desk Speakers");
    speakers.channelVolume = SimulatedHardware::VolumeControl{0.5f, true};
    hardware.addDevice(speakers);
    hardware.addDevice(
        SimulatedHardware::DeviceSetup("usb", "USB Audio DAC & Headphone Amplifier (Rear Panel)"));
    hardware.addDevice(SimulatedHardware::DeviceSetup("hdmi", "HDMI Display"));
    const QString config = QDir::temp().filePath(QStringLiteral("calmora-shots-tray") + suffix);
    // Settings left by an earlier run would otherwise be loaded and change the pictures.
    QDir(config).removeRecursively();
    DesktopApplication desktop({hardware, loop, chooseDefaultsStore(config.toStdString()),
                                [] { return std::optional<int>(900); }, "", "calmora"});
    AppModel& model = desktop.model();
    // `selectDevice` takes the model's own device entry, so the output is looked up by its uid.
    for (const AudioDevice& device : model.devices()) {
        if (device.uid == "speakers") {
            model.selectDevice(device);
        }
    }
    model.setProcessingEnabled(true);
    model.setMode(SoundMode::dialogue);
    model.setIntensity(0.65);
    model.applyRoute();
    shots::wait(0.5);

    TrayController& tray = desktop.tray();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // As a tray icon in the top right corner would place it.
    tray.togglePanel(QRect(screen.right() - 340, screen.top(), 24, 24));
    shots::wait(0.5);
    TrayPanel* panel = tray.panel();
    ok = shots::save(panel->grab(), folder, QStringLiteral("tray-panel") + suffix) && ok;

    // The output menu where the "Output" row opens it, on one picture with the panel.
    tray.outputItem()->click();
    shots::wait(0.5);
    // `menu` and `panel` are used again after the second opening near the end, so the controller
    // must keep the same objects while they are closed.
    QMenu* menu = tray.outputMenu();
    // The smallest rectangle around both windows. A panel at (1500, 0) of 300x400 and a menu at
    // (1300, 200) of 220x120 give (1300, 0) of 500x400; the panel is then painted at (200, 0) and
    // the menu at (0, 200).
    const QRect both = panel->frameGeometry().united(menu->frameGeometry());
    const qreal ratio = panel->devicePixelRatioF();
    QPixmap combined(both.size() * ratio);
    combined.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, and the two windows need not cover the whole rectangle.
    combined.fill(Qt::transparent);
    {
        // The block ends the painter before `combined` is saved.
        QPainter painter(&combined);
        painter.drawPixmap(panel->frameGeometry().topLeft() - both.topLeft(), panel->grab());
        painter.drawPixmap(menu->frameGeometry().topLeft() - both.topLeft(), menu->grab());
    }
    ok = shots::save(combined, folder, QStringLiteral("tray-output-menu") + suffix) && ok;
    menu->close();
    panel->close();
    shots::wait(0.2);

    // The tray icon at the sizes hosts ask for, on the panel's own background.
    {
        const QIcon icon = TrayController::trayIconImage(panel->palette().color(QPalette::WindowText));
        QPixmap icons(3 * 64, 64);
        icons.fill(panel->palette().color(QPalette::Window));
        QPainter painter(&icons);
        int x = 0;
        for (const int size : {22, 32, 48}) {
            // Centres each icon in its 64-pixel cell: size 22 starts at 21, size 32 at 64 + 16 =
            // 80, size 48 at 128 + 8 = 136.
            painter.drawPixmap(x + (64 - size) / 2, (64 - size) / 2, icon.pixmap(size, size));
            x += 64;
        }
        painter.end();
        ok = shots::save(icons, folder, QStringLiteral("tray-icon") + suffix) && ok;
    }

    // The volume indicator at three levels and muted, each over a checkerboard.
    VolumeOverlayState state;
    // Bound to `state`, which the loop below changes before each grab. `grab` renders the widget
    // without it having to be shown.
    QtVolumeOverlayPanel indicator(state);
    struct Level {
        const char* name;
        bool muted;
        double volume;
    };
    // The muted entry keeps a volume of 0.6, since muting and level are separate values.
    const Level levels[] = {
        {"low", false, 0.25}, {"half", false, 0.5}, {"high", false, 0.9}, {"muted", true, 0.6}};
    const int margin = 24;
    // Four panels with a margin before each and one after the last, so four margins become five in
    // width.
    QPixmap strip = checkerboard(QSize(4 * (QtVolumeOverlayPanel::panelWidth + margin) + margin,
                                       QtVolumeOverlayPanel::panelHeight + 2 * margin),
                                 indicator.devicePixelRatioF());
    {
        QPainter painter(&strip);
        int x = margin;
        for (const Level& level : levels) {
            state.volume.set(level.volume);
            state.muted.set(level.muted);
            painter.drawPixmap(x, margin, indicator.grab());
            x += QtVolumeOverlayPanel::panelWidth + margin;
        }
    }
    ok = shots::save(strip, folder, QStringLiteral("volume-indicator") + suffix) && ok;

    // The output picked in the panel is unplugged, long enough for the route to give up: the window, the
    // panel and its output menu keep naming it, marked as disconnected, and the window says why.
    const std::optional<AudioObjectID> hdmi = hardware.deviceByUID("hdmi");
    for (const AudioDevice& device : model.devices()) {
        if (device.uid == "hdmi") {
            model.selectDevice(device);
        }
    }
    desktop.showMainWindow();
    shots::wait(0.5);
    // `hdmi` was looked up while the device was still there, and it has a value because the device
    // was added above.
    hardware.removeDevice(*hdmi);
    // The retries take 1 + 2 + 3 = 6 s, which leaves 1.5 s for the window to show the outcome. A
    // shorter wait could picture a route still trying.
    shots::wait(7.5); // the route's three retries, 1, 2 and 3 s apart
    ok = shots::save(desktop.mainWindow()->grab(), folder, QStringLiteral("output-unplugged") + suffix) && ok;
    // The panel was closed above, so this toggle opens it again.
    tray.togglePanel(QRect(screen.right() - 340, screen.top(), 24, 24));
    shots::wait(0.5);
    tray.outputItem()->click();
    shots::wait(0.5);
    {
        // Measured afresh, because the menu's size and place may differ from the first opening.
        const QRect area = panel->frameGeometry().united(menu->frameGeometry());
        QPixmap picture(area.size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.drawPixmap(panel->frameGeometry().topLeft() - area.topLeft(), panel->grab());
        painter.drawPixmap(menu->frameGeometry().topLeft() - area.topLeft(), menu->grab());
        painter.end();
        ok = shots::save(picture, folder, QStringLiteral("tray-output-unplugged") + suffix) && ok;
    }
    menu->close();
    panel->close();
    // Ends the application while the simulated hardware it refers to still exists.
    desktop.shutdown();
    return ok;
}

} // namespace calmora
