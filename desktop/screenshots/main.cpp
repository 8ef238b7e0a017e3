// calmora-screenshots OUTDIR light|dark: the main window in the states the documentation shows, and the
// settings window and the permissions help (SettingsShots), saved as PNGs. Run by scripts/screenshots under
// an X server with a window manager and a private PipeWire on which a programme plays; the live preview then
// shows the real route levelling it.

#include "AppModel.h"
#include "DefaultsStoreChoice.h"
#include "DesktopApplication.h"
#include "LivePreview.h"
#include "MainWindow.h"
#include "PipeWireHardware.h"
#include "ProfileStore.h"
#include "QtMainLoop.h"
#include "SettingsShots.h"
#include "ShotSupport.h"
#include "SimulatedHardware.h"
#include "TrayShots.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPalette>
#include <QScreen>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using namespace calmora;

QPalette darkPalette() {
    QPalette palette;
    const QColor window(0x2b, 0x2b, 0x2d);
    const QColor base(0x1e, 0x1e, 0x20);
    const QColor text(0xe8, 0xe8, 0xea);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3d));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor(0x2f, 0x80, 0xed));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9e));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7a, 0x7a, 0x7e));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7a, 0x7a, 0x7e));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7a, 0x7a, 0x7e));
    // A disabled slider's filled part and a disabled selected segment fade like the rest of a disabled row.
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x55, 0x55, 0x5a));
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, QColor(0x9a, 0x9a, 0x9e));
    return palette;
}

std::optional<int> availableHeight() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? std::optional<int>(screen->availableGeometry().height()) : std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[2]) != "light" && std::string(argv[2]) != "dark")) {
        std::fputs("usage: calmora-screenshots OUTDIR light|dark\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(CALMORA_VERSION));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const bool dark = std::string(argv[2]) == "dark";
    if (dark) {
        QApplication::setPalette(darkPalette());
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const QString suffix = QStringLiteral("-") + QString::fromLatin1(argv[2]);
    bool ok = true;
    QtMainLoop loop;

    {
        // No output at all.
        SimulatedHardware hardware(loop);
        DesktopApplication desktop(
            {hardware, loop, chooseDefaultsStore(QDir::temp().filePath("calmora-shots-none").toStdString()),
             availableHeight, "", "calmora"});
        desktop.showMainWindow();
        shots::wait(1.0);
        ok = shots::save(desktop.mainWindow()->grab(), folder, "no-output" + suffix) && ok;
    }
    ok = trayShots(folder, suffix, loop) && ok;

    ok = settingsShots(loop, folder, suffix) && ok;

    PipeWireHardware hardware(loop);
    if (hardware.connectionStatus() != 0) {
        std::fprintf(stderr, "calmora-screenshots: no PipeWire (status %d)\n", hardware.connectionStatus());
        return 1;
    }
    QSocketNotifier pipeWire(hardware.fd(), QSocketNotifier::Read);
    QObject::connect(&pipeWire, &QSocketNotifier::activated, &application,
                     [&hardware] { hardware.dispatch(); });
    const QString config =
        QDir::temp().filePath(QStringLiteral("calmora-shots-") + QString::fromLatin1(argv[2]));
    QDir(config).removeRecursively();
    DesktopApplication desktop({hardware, loop, chooseDefaultsStore(config.toStdString()), availableHeight,
                                CALMORA_SAMPLE_PATH, "calmora"});
    AppModel& model = desktop.model();
    for (const AudioDevice& device : model.devices()) {
        if (device.uid == "fake_headphones") {
            model.selectDevice(device);
        }
    }
    model.setProcessingEnabled(true);
    model.setLivePreviewEnabled(true);
    desktop.showMainWindow();
    MainWindow* window = desktop.mainWindow();
    // The leveller acting on a loud passage, so the waves are seen, not a quiet one whose waves are a line:
    // at least 8 s of levelling, then until the original peaks above a quarter of full scale (60 s at most).
    shots::wait(8.0);
    window->findChild<QScrollArea*>()->ensureWidgetVisible(window->livePreview(), 0, 0);
    const RouteMeter& meter = model.route().meterUpdates();
    const auto loudMoment = [&meter] {
        const std::vector<float>& wave = meter.snapshot().originalWaveform;
        return std::any_of(wave.begin(), wave.end(), [](float value) { return std::fabs(value) > 0.25f; });
    };
    for (int tick = 0; tick < 600 && !loudMoment(); ++tick) {
        shots::wait(0.1);
    }
    if (!loudMoment()) {
        std::fputs("calmora-screenshots: the programme never got loud in the live preview\n", stderr);
        ok = false;
    }
    ok = shots::save(window->grab(), folder, "live-preview" + suffix) && ok;
    ok = shots::save(window->findChild<QScrollArea*>()->widget()->grab(), folder,
                     "live-preview-full" + suffix) &&
         ok;

    model.setLivePreviewEnabled(false);
    model.setOwnMuted(true);
    shots::wait(0.5);
    window->findChild<QScrollArea*>()->ensureVisible(0, 0);
    ok = shots::save(window->grab(), folder, "muted" + suffix) && ok;
    model.setOwnMuted(false);

    model.startCalibration();
    shots::wait(1.0);
    ok = shots::save(window->grab(), folder, "calibrating" + suffix) && ok;
    model.stopCalibration();

    // The message a missing settings folder gives, as the application shows any error.
    model.reportProblem(*chooseDefaultsStore(std::nullopt).problem);
    shots::wait(0.5);
    ok = shots::save(window->grab(), folder, "error" + suffix) && ok;
    desktop.shutdown();
    return ok ? 0 : 1;
}
