/*
 * Lays out the settings as a scrolling column of sections and keeps their controls in step with
 * the model. Each build method creates its section once and connects the controls; a user's change
 * goes to the model, and refresh() copies the model's state back into the widgets. A model change
 * requests a refresh through m_refresh, which does nothing while the window is hidden, so
 * showEvent() catches up. Operations that can fail run through runShowingError(), which puts a new
 * model error under the section concerned, and refresh() removes it when the model's error
 * changes.
 */
#include "SettingsWindow.h"

#include "AppModel.h"
#include "AppUpdates.h"
#include "ApplicationsList.h"
#include "FormRows.h"
#include "PermissionRow.h"
#include "PermissionsHelp.h"
#include "SegmentedControl.h"
#include "Style.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace calmora {
namespace {

// A form section's rows on a faint rounded card, as the platform's grouped forms draw them.
class Group : public QWidget {
public:
    // The left and right margins keep rows and hairlines clear of the card's rounded corners,
    // which paintEvent() draws over the full widget.
    explicit Group(QWidget* parent) : QWidget(parent) {
        m_rows = new QVBoxLayout(this);
        m_rows->setContentsMargins(14, 10, 14, 10);
        m_rows->setSpacing(10);
    }

    // Rows after the first get a hairline above them.
    void addRow(QWidget* row) {
        // The count includes hairlines, which does no harm as only zero matters: three rows make
        // five items.
        if (m_rows->count() > 0) {
            m_rows->addWidget(new Hairline(this));
        }
        m_rows->addWidget(row);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Read from the palette at each paint, so the card follows a change between light and dark
        // themes.
        const QColor text = palette().color(QPalette::WindowText);
        QPainterPath card;
        // A one-pixel line is centred on its path. Moving the path in by half a pixel keeps the
        // whole line inside the widget: a 100 by 40 card is outlined from 0.5 to 99.5 and 39.5.
        card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        // Filled before the outline is drawn, so the translucent border lies on top of the fill.
        painter.fillPath(card, style::withAlpha(text, 0.045));
        painter.setPen(style::withAlpha(text, 0.12));
        painter.drawPath(card);
    }

private:
    class Hairline : public QWidget {
    public:
        explicit Hairline(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

    protected:
        void paintEvent(QPaintEvent*) override {
            // The painter is a temporary and ends with this statement, before the paint event
            // returns.
            QPainter(this).fillRect(rect(), style::withAlpha(palette().color(QPalette::WindowText), 0.12));
        }
    };

    QVBoxLayout* m_rows;
};

// A header above its group; returns both in one column.
QWidget* section(const QString& header, Group*& group, QWidget* parent) {
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* title = new QLabel(header, column);
    style::apply(title, style::TextStyle::headline, true);
    title->setContentsMargins(4, 0, 0, 0);
    layout->addWidget(title);
    group = new Group(column);
    layout->addWidget(group);
    return column;
}

// Starts hidden and takes no room; runShowingError() fills and shows it, refresh() hides and
// clears it. The text can be selected, so that a message can be copied.
QLabel* errorLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    // Messages quote paths and names: never read as markup.
    label->setTextFormat(Qt::PlainText);
    style::apply(label, style::TextStyle::caption);
    style::setTextColor(label, style::red());
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->hide();
    return label;
}

} // namespace

// The lambda given to m_refresh skips a hidden window. What it misses is made up for by
// showEvent().
SettingsWindow::SettingsWindow(AppModel& model, MainLoop& loop, const AppUpdates& updates, QWidget* parent)
    : QWidget(parent), m_model(model), m_updates(updates), m_refresh(loop, [this] {
          if (isVisible()) {
              refresh();
          }
      }) {
    setWindowTitle(tr("Calmora Settings"));
    setObjectName(QStringLiteral("org.calmora.Calmora.settings"));

    // Created without a parent because the scroll area takes ownership of it in setWidget() below.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);
    column->addWidget(buildGeneral(content));
    column->addWidget(buildPermissions(content));
    column->addWidget(buildApplications(content));
    column->addWidget(buildBackup(content));
    column->addWidget(buildUpdates(content));
    column->addWidget(buildAbout(content));
    column->addStretch(1);

    auto* scroll = new QScrollArea(this);
    // The content takes the viewport's width, so long captions wrap; with the horizontal bar off,
    // nothing wider could be scrolled into view.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    resize(width, height);

    // Cancelled by the destructor, so never called once the window is gone.
    m_observations.push_back(m_model.observeWillChange([this] { m_refresh.request(); }));
    // Fills the controls before the first show. It touches widgets from all sections, so it must
    // follow every build call.
    refresh();
}

// The observers go first, as their callbacks use m_refresh. The help window is created without a
// parent, so it has to be deleted here; if it was never opened the pointer is null and delete does
// nothing.
SettingsWindow::~SettingsWindow() {
    for (const CancelOperation& cancel : m_observations) {
        cancel();
    }
    delete m_help.data();
}

QWidget* SettingsWindow::buildGeneral(QWidget* parent) {
    Group* group = nullptr;
    QWidget* general = section(tr("General"), group, parent);

    m_launchAtLogin = new ToggleSwitch(tr("Launch at login"));
    group->addRow(labelledRow(tr("Launch at login"), nullptr, m_launchAtLogin, group));
    m_followDefault = new ToggleSwitch(tr("Follow system default output"));
    group->addRow(labelledRow(
        tr("Follow system default output"),
        captionLabel(tr("Calmora moves with the output you pick in the system's sound settings."), nullptr),
        m_followDefault, group));
    m_livePreview = new ToggleSwitch(tr("Show Live preview in the window"));
    group->addRow(labelledRow(tr("Show Live preview in the window"), nullptr, m_livePreview, group));
    m_generalError = errorLabel(general);
    general->layout()->addWidget(m_generalError);

    // This switch has its own handler because the change can be refused and the error then shows
    // under this section. The other two pass the new value straight to the model.
    connect(m_launchAtLogin, &ToggleSwitch::toggledByUser, this, &SettingsWindow::setLaunchAtLogin);
    connect(m_followDefault, &ToggleSwitch::toggledByUser, this,
            [this](bool on) { m_model.setFollowDefaultDevice(on); });
    connect(m_livePreview, &ToggleSwitch::toggledByUser, this,
            [this](bool on) { m_model.setLivePreviewEnabled(on); });
    return general;
}

// Either sign is enough. A non-empty WAYLAND_DISPLAY counts even if XDG_SESSION_TYPE says "x11";
// with the first unset, the second must be exactly "wayland".
bool SettingsWindow::isWaylandSession() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

// The session type is looked at once, while the rows are built. The statuses themselves come
// later, from refresh(), and the rows remember the Wayland texts until then.
QWidget* SettingsWindow::buildPermissions(QWidget* parent) {
    Group* group = nullptr;
    QWidget* permissions = section(tr("Permissions"), group, parent);
    const QString notNeededForOutput = tr("Not needed for this output");
    m_audioCapture =
        new PermissionRow(tr("Audio capture"),
                          tr("Needed to process what your computer plays. Audio never leaves your computer."),
                          tr("Not needed"), group);
    m_keyboard = new PermissionRow(
        tr("Keyboard volume keys"),
        tr("Needs keyboard access (an X11 session). Only used for outputs without a system volume."),
        notNeededForOutput, group);
    m_volumeKeys =
        new PermissionRow(tr("Hide the desktop's volume indicator"),
                          tr("Needs the volume keys to itself. Lets Calmora take the volume keys and "
                             "show its own indicator, instead of the desktop's. Only used for outputs "
                             "without a system volume."),
                          notNeededForOutput, group);
    if (isWaylandSession()) {
        m_keyboard->setCannotBeGranted(
            tr("Not on Wayland"), tr("Calmora cannot see the keys on Wayland. Bind the desktop's volume "
                                     "shortcuts to Calmora instead. Only used for outputs without a system "
                                     "volume."));
        // Taking the keys is as impossible there; the shortcuts give the same: Calmora's indicator alone.
        m_volumeKeys->setCannotBeGranted(
            tr("Not on Wayland"), tr("Calmora cannot take the volume keys on Wayland. With the desktop's "
                                     "volume shortcuts bound to Calmora, it shows its own indicator. Only "
                                     "used for outputs without a system volume."));
    }
    for (PermissionRow* row : {m_audioCapture, m_keyboard, m_volumeKeys}) {
        group->addRow(row);
    }
    // The anchors passed to showHelp() in these three handlers must match the sections of the help
    // page. Audio capture has nothing to ask the model for, so its button just opens the help.
    connect(m_audioCapture, &PermissionRow::showHowClicked, this,
            [this] { showHelp(QStringLiteral("audio-capture")); });
    connect(m_keyboard, &PermissionRow::showHowClicked, this, [this] {
        // Asking may already grant it; the help says what to do when it does not.
        m_model.updateVolumeKeys(true);
        showHelp(QStringLiteral("volume-keys"));
    });
    // As with the keyboard row, the request goes to the model first and the help opens whatever
    // comes of it.
    connect(m_volumeKeys, &PermissionRow::showHowClicked, this, [this] {
        m_model.requestVolumeKeysToItself();
        showHelp(QStringLiteral("volume-indicator"));
    });
    return permissions;
}

QWidget* SettingsWindow::buildApplications(QWidget* parent) {
    Group* group = nullptr;
    QWidget* applications = section(tr("Applications"), group, parent);
    group->addRow(
        captionLabel(tr("Calmora levels the sound of every application. Switch one off to leave its "
                        "sound as it plays: a game, a music workstation, a call, a screen reader. A JACK "
                        "program connects its sound to an output itself, and Calmora leaves it so."),
                     group));
    m_applications = new ApplicationsList(group);
    group->addRow(m_applications);
    // Sits below the card and stays hidden until refresh() finds a message in the excluded
    // applications model. Plain text, so that nothing in a message is read as markup.
    m_applicationsMessage = captionLabel(QString(), applications);
    m_applicationsMessage->setTextFormat(Qt::PlainText);
    m_applicationsMessage->hide();
    applications->layout()->addWidget(m_applicationsMessage);
    connect(m_applications, &ApplicationsList::levelledChangedByUser, this,
            [this](const QString& binary, bool levelled) {
                // The switch keeps showing the model's state: a refused change leaves it as it was.
                m_model.excludedApplications().setLevelled(binary.toStdString(), levelled);
            });
    // Nothing is updated here: the row changes when a later refresh() brings different rows from
    // the model.
    connect(m_applications, &ApplicationsList::bringIntoLevellingByUser, this, [this](const QString& binary) {
        m_model.excludedApplications().bringIntoLevelling(binary.toStdString());
    });
    return applications;
}

QWidget* SettingsWindow::buildBackup(QWidget* parent) {
    Group* group = nullptr;
    QWidget* backup = section(tr("Backup"), group, parent);
    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(8);
    m_export = new QPushButton(tr("Export…"), buttons);
    m_import = new QPushButton(tr("Import…"), buttons);
    buttonRow->addWidget(m_export);
    buttonRow->addWidget(m_import);
    group->addRow(labelledRow(
        tr("Settings file"),
        captionLabel(tr("Save or restore your modes, volumes and calibration."), nullptr), buttons, group));
    // Export and import share this label, so a new error from one replaces the text left by the
    // other.
    m_backupError = errorLabel(backup);
    backup->layout()->addWidget(m_backupError);
    connect(m_export, &QPushButton::clicked, this,
            [this] { runShowingError([this] { m_model.exportSettings(); }, m_backupError); });
    connect(m_import, &QPushButton::clicked, this,
            [this] { runShowingError([this] { m_model.importSettings(); }, m_backupError); });
    return backup;
}

QWidget* SettingsWindow::buildUpdates(QWidget* parent) {
    Group* group = nullptr;
    QWidget* updates = section(tr("Updates"), group, parent);
    m_checkAutomatically = new ToggleSwitch(tr("Check automatically"));
    group->addRow(labelledRow(tr("Check automatically"), nullptr, m_checkAutomatically, group));
    m_installAutomatically = new ToggleSwitch(tr("Download and install automatically"));
    group->addRow(
        labelledRow(tr("Download and install automatically"), nullptr, m_installAutomatically, group));
    m_checkForUpdates = new QPushButton(tr("Check for Updates…"));
    m_lastChecked = new QLabel;
    group->addRow(labelledRow(m_lastChecked, nullptr, m_checkForUpdates, group));
    // Without an updater of our own the controls stay disabled; this says why.
    group->addRow(captionLabel(QString::fromUtf8(updatesMessage), group));

    // The two switches take their state once, here; refresh() only decides whether they are
    // enabled. The button's text and the label beside it need no state at this point, as the label
    // is filled by refresh().
    m_checkAutomatically->setOn(m_updates.automaticallyChecks());
    m_installAutomatically->setOn(m_updates.automaticallyDownloads());
    connect(m_checkForUpdates, &QPushButton::clicked, this,
            [this] { showUpdatesComeFromThePackageManager(this); });
    return updates;
}

QWidget* SettingsWindow::buildAbout(QWidget* parent) {
    Group* group = nullptr;
    QWidget* about = section(tr("About"), group, parent);
    auto* identity = new QWidget(group);
    auto* icon = new QLabel(identity);
    // The icon theme is asked first, and the bundled symbol serves when the theme has no icon of
    // that name.
    icon->setPixmap(
        QIcon::fromTheme(QStringLiteral("org.calmora.Calmora"), style::symbol("app")).pixmap(40, 40));
    // A pixmap can come out smaller than the size asked for; the fixed size keeps the text beside
    // it in the same place.
    icon->setFixedSize(40, 40);
    icon->setAccessibleName(QString());
    m_version = new QLabel(identity);
    style::apply(m_version, style::TextStyle::body, true);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_version);
    texts->addWidget(captionLabel(tr("Calibration sample: user-generated, CC0 1.0."), identity));
    auto* row = new QHBoxLayout(identity);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    group->addRow(identity);
    group->addRow(captionLabel(
        tr("Audio is processed in memory on this computer. It is never saved or sent anywhere."), group));
    return about;
}

// State flows one way here, from the model and the updater to the widgets. It may run at any time
// after the constructor has built the sections, and running it twice gives the same result.
void SettingsWindow::refresh() {
    const GlobalPreferences& preferences = m_model.store().preferences();
    m_launchAtLogin->setOn(preferences.launchAtLogin);
    m_followDefault->setOn(preferences.followDefaultDevice);
    m_livePreview->setOn(preferences.livePreviewEnabled);

    const PermissionStatuses statuses = m_model.permissionStatuses();
    m_audioCapture->setStatus(statuses.audioCapture);
    m_keyboard->setStatus(statuses.keyboardAccess);
    m_volumeKeys->setStatus(statuses.volumeKeysToItself);

    const bool canCheck = m_updates.canCheck();
    m_checkAutomatically->setEnabled(canCheck);
    // Installing depends on checking: it is enabled only if a check is possible and the switch
    // above is on. With canCheck() false, both switches and the button are disabled.
    m_installAutomatically->setEnabled(canCheck && m_checkAutomatically->isOn());
    m_checkForUpdates->setEnabled(canCheck);
    m_lastChecked->setText(tr("Last checked: ") + lastCheckedText(m_updates.lastCheckDate(), QLocale()));

    m_version->setText(QStringLiteral("Calmora ") + QCoreApplication::applicationVersion());

    const ExcludedApplicationsModel& excluded = m_model.excludedApplications();
    // Cheap to repeat, since equal rows leave the list's widgets alone. Replacing them on each
    // refresh would take away a switch the user is about to press.
    m_applications->setRows(excluded.rows());
    m_applicationsMessage->setText(QString::fromStdString(excluded.message().value_or("")));
    m_applicationsMessage->setVisible(excluded.message().has_value());

    // An error shown here goes once the model's error is another one, or none.
    const std::optional<std::string>& error = m_model.lastError();
    for (QLabel* label : {m_generalError, m_backupError}) {
        // isHidden() tells whether the label itself was hidden, so the test also holds while the
        // window is not on screen, when isVisible() would be false. A label reading "A" stays
        // while the model's error is "A" and goes when it is "B" or none.
        if (!label->isHidden() && (!error || label->text().toStdString() != *error)) {
            label->hide();
            label->clear();
        }
    }
}

// Made on first use and kept, so a later click scrolls the same window to another section. Without
// a parent it is a window of its own, which the destructor deletes.
void SettingsWindow::showHelp(const QString& anchor) {
    if (!m_help) {
        m_help = new PermissionsHelp;
    }
    m_help->showAnchor(anchor);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous event comes from the window system, such as when a minimised window is
    // restored. Such a window still counts as visible and went on refreshing, so only a show from
    // the program needs to catch up.
    if (!event->spontaneous()) {
        refresh();
    }
}

void SettingsWindow::runShowingError(const std::function<void()>& operation, QLabel* errorLabel) {
    // A copy, so that it keeps the old error whatever the operation does to the model.
    const std::optional<std::string> before = m_model.lastError();
    operation();
    const std::optional<std::string>& after = m_model.lastError();
    // Compared with the earlier error so that an old, unrelated one is not shown as this
    // operation's result. With none before and "disk full" after, the label shows "disk full";
    // with no error after, it is left as it is.
    if (after && after != before) {
        errorLabel->setText(QString::fromStdString(*after));
        errorLabel->show();
    }
}

// With the stored preference false, a refused switch to on leaves it false, and the last line
// turns the switch off again. That line must follow the operation, or it would read the value from
// before the change.
void SettingsWindow::setLaunchAtLogin(bool enabled) {
    runShowingError([this, enabled] { m_model.setLaunchAtLogin(enabled); }, m_generalError);
    // A refused change announces nothing but the error; the switch falls back to the stored preference.
    m_launchAtLogin->setOn(m_model.store().preferences().launchAtLogin);
}

} // namespace calmora
