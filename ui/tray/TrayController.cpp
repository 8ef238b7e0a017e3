/*
 * Builds the tray icon with its panel and keeps the panel's rows in step with the model. Control
 * runs in a circle: a row's callback changes the model, the model's notice requests a refresh, and
 * refresh() writes the model's present state back into the rows. Choosing an output, opening a
 * window, checking for updates and quitting go through defer(), which closes the panel before the
 * work is posted to the loop. Posted work and observers hold a weak reference to m_lifetime and do
 * nothing once it has expired.
 */
#include "TrayController.h"

#include "AppModel.h"
#include "ElidedLabel.h"
#include "MenuCommandRow.h"
#include "MenuSegmentedView.h"
#include "MenuStepSliderView.h"
#include "MenuSwitchView.h"
#include "MenuTextView.h"
#include "SegmentedControl.h"
#include "StatusLine.h"
#include "StatusMenuContent.h"
#include "TrayPanel.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSystemTrayIcon>

namespace calmora {

namespace {

// Shared by the volume and intensity sliders; on a range from 0 to 1 it makes 20 steps.
constexpr double menuStep = 0.05;

// A menu shows "&" only when doubled.
QString menuText(const std::string& text) {
    // A single "&" would be taken as the mark of a shortcut letter: "A&B" goes in as "A&&B" and is
    // drawn as "A&B".
    return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

TrayController::TrayController(AppModel& model, MainLoop& loop, Actions actions, bool withTrayIcon,
                               QObject* parent)
    : QObject(parent), m_model(model), m_loop(loop), m_actions(std::move(actions)),
      m_refresh(loop, [this] { refresh(); }) {
    // Must come first: updateTrayIconColor() reads the panel's palette, and refresh() writes to
    // its rows.
    buildPanel();
    if (withTrayIcon) {
        m_trayIcon = new QSystemTrayIcon(this);
        m_trayIcon->setToolTip(QStringLiteral("Calmora"));
        updateTrayIconColor();
        // Any click on the icon opens our panel; no context menu is set, as hosts that export menus over
        // D-Bus drop custom rows.
        connect(m_trayIcon, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason) { togglePanel(m_trayIcon->geometry()); });
        // The palette change is sent to the application object, so the filter sits there and sees
        // the events of other objects too; eventFilter() has to pick out its own.
        qApp->installEventFilter(this);
        // Shown only after the icon has its image, since Qt warns about a tray icon without one.
        m_trayIcon->show();
    }

    const std::weak_ptr<void> alive = m_lifetime.weak();
    // The notice announces a change that may not be stored yet, so the callback only requests a
    // refresh and doesn't read the model itself.
    m_observations.push_back(m_model.observeWillChange([this, alive] {
        if (!alive.expired()) {
            m_refresh.request();
        }
    }));
    // Meter ticks only change the status lines: read them while the panel is open, and on opening.
    m_observations.push_back(m_model.route().meterUpdates().observe([this, alive](const DSPMeterSnapshot&) {
        if (!alive.expired() && m_panel->isVisible()) {
            m_refresh.request();
        }
    }));
    // Fills the rows and the output menu now, without waiting for a first change in the model.
    refresh();
}

TrayController::~TrayController() {
    // Members are destroyed only after this body, so m_lifetime has not expired yet and the weak
    // checks would still pass here. Cancelling first keeps the meter observer from asking a
    // deleted panel whether it is visible.
    for (const CancelOperation& cancel : m_observations) {
        cancel();
    }
    // Also before the panel goes, because a palette change handled by the filter reads the panel's
    // palette.
    if (m_trayIcon != nullptr) {
        qApp->removeEventFilter(this);
    }
    // The panel has no parent, so it is deleted by hand, and its rows and the output menu go with
    // it as its children. The tray icon is a child of the controller and is left to QObject.
    delete m_panel;
}

// The rows made here have no parent at first; adding them to the panel's layout makes the panel
// their owner, and the members are plain pointers to them.
void TrayController::buildPanel() {
    m_panel = new TrayPanel;
    const std::weak_ptr<void> alive = m_lifetime.weak();

    m_switchView = new MenuSwitchView(QStringLiteral("Calmora"), [this, alive](bool on) {
        // Posted, so the model changes after the switch has finished handling its click. The
        // refresh() that follows sets the switch to what the model reports, even if the model did
        // not accept the change.
        m_loop.post([this, alive, on] {
            if (alive.expired()) {
                return;
            }
            m_model.setProcessingEnabled(on);
            refresh();
        });
    });
    m_statusView = new MenuTextView;
    m_outputMenu = new QMenu(m_panel);
    m_outputItem = new MenuCommandRow(QStringLiteral("Output"), QStringLiteral("\u25B8"));
    // A long name is cut, never the mark that the output is away.
    m_outputItem->setKeptEnding(
        QString::fromUtf8(disconnectedMark.data(), static_cast<qsizetype>(disconnectedMark.size())));
    connect(m_outputItem, &MenuCommandRow::clicked, this, [this] {
        // Beside the panel, on the side of the screen with room for it.
        const QPoint right = m_outputItem->mapToGlobal(QPoint(m_outputItem->width() - 4, 0));
        const QScreen* screen = QGuiApplication::screenAt(right);
        // The size hint is used because a menu that has not been shown yet has no final width.
        const int menuWidth = m_outputMenu->sizeHint().width();
        // With the usable area ending at x = 1919 and the row's point at 1700, a menu 200 wide
        // fits (1900) and opens on the right. One 300 wide does not (2000) and opens at -296 from
        // the row's left edge, overlapping the row by 4 px as on the other side.
        const bool roomRight =
            screen == nullptr || right.x() + menuWidth <= screen->availableGeometry().right();
        m_outputMenu->popup(roomRight ? right : m_outputItem->mapToGlobal(QPoint(4 - menuWidth, 0)));
    });
    m_volumeView = new MenuStepSliderView(QStringLiteral("Volume"), menuStep,
                                          [this](double value) { m_model.setOwnVolume(value); });
    // Index 0 is the processed sound and index 1 the bypass, so the order of the labels and the
    // test in the callback must change together.
    m_listenView = new MenuSegmentedView(QStringLiteral("Listen to"),
                                         {QStringLiteral("Stabilised"), QStringLiteral("Original")},
                                         [this](int index) { m_model.setBypass(index == 1); });
    QStringList modes;
    // The labels must stand in the order soundModeAtPickerIndex() uses, or a click would set
    // another mode than the one shown. An index without a mode changes nothing.
    for (const SoundMode mode : soundModesInPickerOrder) {
        modes << QString::fromStdString(modeDisplayName(mode));
    }
    m_modeView = new MenuSegmentedView(QStringLiteral("Sound mode"), modes, [this](int index) {
        if (const std::optional<SoundMode> mode = soundModeAtPickerIndex(index)) {
            m_model.setMode(*mode);
        }
    });
    m_intensityView = new MenuStepSliderView(QStringLiteral("Intensity"), menuStep,
                                             [this](double value) { m_model.setIntensity(value); });

    // Rows are never hidden or removed later; they are only enabled or disabled.
    m_panel->addRow(m_switchView);
    m_panel->addRow(m_statusView);
    m_panel->addSeparator();
    m_panel->addRow(m_outputItem);
    m_panel->addSeparator();
    m_panel->addRow(m_volumeView);
    m_panel->addRow(m_listenView);
    m_panel->addRow(m_modeView);
    m_panel->addRow(m_intensityView);
    m_panel->addSeparator();
    m_openMainItem = m_panel->addCommand(QStringLiteral("Open Calmora\u2026"));
    m_settingsItem =
        m_panel->addCommand(QStringLiteral("Settings\u2026"), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_updateItem = m_panel->addCommand(QStringLiteral("Check for Updates\u2026"));
    m_quitItem = m_panel->addCommand(QStringLiteral("Quit Calmora"), QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(m_openMainItem, &MenuCommandRow::clicked, this, &TrayController::openMain);
    connect(m_settingsItem, &MenuCommandRow::clicked, this, &TrayController::openSettings);
    connect(m_updateItem, &MenuCommandRow::clicked, this, &TrayController::checkForUpdates);
    connect(m_quitItem, &MenuCommandRow::clicked, this, &TrayController::quit);
    // The output menu is a popup window of its own and could otherwise stay open after its panel.
    connect(m_panel, &TrayPanel::closed, m_outputMenu, &QMenu::close);
}

// One snapshot feeds all the rows except the output row, which refreshOutputs() fills from the
// model directly. Writing the same state again is expected: this runs on meter ticks too while the
// panel is open.
void TrayController::refresh() {
    const StatusMenuContent content = statusMenuContent(m_model);
    m_statusView->title()->setText(QString::fromStdString(content.title));
    m_statusView->subtitle()->setText(QString::fromStdString(content.subtitle));
    m_switchView->toggle()->setOn(content.processingEnabled);
    m_switchView->state()->setText(content.processingEnabled ? QStringLiteral("On") : QStringLiteral("Off"));
    refreshOutputs();
    m_volumeView->setValueText(content.muted ? std::optional<QString>(QStringLiteral("Muted"))
                                             : std::nullopt);
    m_volumeView->update(content.volume.value, content.volume.enabled);
    m_listenView->control()->setCurrent(content.listen.index);
    m_listenView->control()->setEnabled(content.listen.enabled);
    m_modeView->control()->setCurrent(content.mode.index);
    m_modeView->control()->setEnabled(content.mode.enabled);
    m_intensityView->update(content.intensity.value, content.intensity.enabled);
}

void TrayController::refreshOutputs() {
    const std::vector<AudioDevice>& devices = m_model.devices();
    const std::optional<AudioDevice>& selected = m_model.selectedDevice();
    // The namespace is spelled out because the member function of the same name hides the free
    // one.
    std::string signature = calmora::outputSignature(devices, selected);
    // The menu is rebuilt only when the signature differs; otherwise each refresh would replace
    // the entries while the user is choosing among them.
    if (signature != m_outputSignature) {
        m_outputSignature = std::move(signature);
        m_outputMenu->clear();
        for (const OutputMenuEntry& entry : outputMenuEntries(devices, selected)) {
            QAction* action = m_outputMenu->addAction(menuText(entry.title));
            // Only the selected output is checkable: styles draw an empty box beside every other checkable
            // item, where a menu of outputs shows one check mark.
            action->setCheckable(entry.checked);
            action->setChecked(entry.checked);
            action->setEnabled(entry.enabled);
            action->setData(QVariant::fromValue(entry.deviceID));
            // The check mark moves with the selection on the next refresh, not with the click.
            connect(action, &QAction::triggered, this, [this, action, checked = entry.checked] {
                // Qt has already toggled a checkable action when triggered arrives, so clicking
                // the selected output would clear its mark; this restores it.
                action->setChecked(checked);
                selectOutput(action->data());
            });
        }
    }
    const QString title =
        selected ? QStringLiteral("Output: ") + QString::fromStdString(outputEntryTitle(devices, *selected))
                 : QStringLiteral("Output");
    m_outputItem->setText(title);
    m_outputItem->setAccessibleName(title);
}

void TrayController::togglePanel(const QRect& anchor) {
    if (m_panel->isVisible()) {
        m_panel->close();
        return;
    }
    // Meter ticks are ignored while the panel is closed, so the rows are brought up to date before
    // popUp() measures and shows them.
    refresh();
    m_panel->popUp(anchor);
}

void TrayController::defer(std::function<void()> work) {
    m_outputMenu->close();
    m_panel->close();
    const std::weak_ptr<void> alive = m_lifetime.weak();
    // `work` may hold a plain pointer to the controller, so the weak reference is tested before it
    // runs, not when it is posted.
    m_loop.post([alive, work = std::move(work)] {
        if (!alive.expired()) {
            work();
        }
    });
}

void TrayController::selectOutput(const QVariant& deviceID) {
    // The ID is captured by value, as a refresh may delete the action it came from before this
    // runs.
    defer([this, deviceID] {
        // Without this test, a variant that holds no number would turn into 0 and be passed on as
        // a device ID.
        if (deviceID.typeId() != QMetaType::UInt) {
            return;
        }
        m_model.selectDeviceWithID(deviceID.toUInt());
        refresh();
    });
}

void TrayController::openMain() {
    defer([this] {
        // An action may be left unset, and calling an empty std::function throws.
        if (m_actions.openMainWindow) {
            m_actions.openMainWindow();
        }
    });
}

void TrayController::openSettings() {
    defer([this] {
        if (m_actions.openSettingsWindow) {
            m_actions.openSettingsWindow();
        }
    });
}

void TrayController::checkForUpdates() {
    defer([this] {
        if (m_actions.checkForUpdates) {
            m_actions.checkForUpdates();
        }
    });
}

void TrayController::quit() {
    defer([this] {
        // Comes before terminate, which expects the audio to be stopped already.
        m_model.prepareToQuit();
        if (m_actions.terminate) {
            m_actions.terminate();
        }
        // Reached when the application did not end.
        refresh();
    });
}

QIcon TrayController::trayIconImage(const QColor& color) {
    QIcon icon;
    // The shape is laid out on a grid of 22 units and scaled to each size, so the 1.8 pen is about
    // 1.3 px wide at 16 and 5.2 px at 64.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        // A new pixmap has undefined content, so it is cleared before drawing.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 22.0, size / 22.0);
        // A steady wave in a rounded square, like the application's icon, in one colour.
        QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(1.5, 1.5, 19, 19), 5, 5);
        QPainterPath wave;
        // The wave swings about the middle line y = 11, with y growing downwards: a crest near
        // 7.6, a trough near 14.4, then a smaller crest. The control points on both sides of (10,
        // 11) lie on one line, which keeps that join smooth.
        wave.moveTo(5, 11);
        wave.cubicTo(6.5, 6.5, 8.5, 6.5, 10, 11);
        wave.cubicTo(11.5, 15.5, 13.5, 15.5, 15, 11);
        wave.cubicTo(15.7, 9.3, 16.3, 9.3, 17, 11);
        painter.drawPath(wave);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void TrayController::updateTrayIconColor() {
    if (m_trayIcon != nullptr) {
        m_trayIcon->setIcon(trayIconImage(m_panel->palette().color(QPalette::WindowText)));
    }
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        updateTrayIconColor();
    }
    // The event is only watched, not consumed: the base returns false and it goes on to its
    // receiver.
    return QObject::eventFilter(watched, event);
}

} // namespace calmora
