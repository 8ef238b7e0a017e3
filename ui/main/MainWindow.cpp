/*
 * Builds the main window as one scrolling column and keeps it in step with the model. User input
 * goes to the model through the slots in connectControls; a model change requests refresh, which
 * writes the model's state back into the controls, while a meter snapshot requests only the
 * lighter refreshMeter. The header and the controls must be built before the wheel filter, the
 * connections and the first refresh, which all use their widgets. The window's height is refitted
 * when the column's height changes, and the destructor cancels the observers.
 */
#include "MainWindow.h"

#include "AppModel.h"
#include "FormRows.h"
#include "LivePreview.h"
#include "RouteError.h"
#include "SegmentedControl.h"
#include "StatusLine.h"
#include "StepSlider.h"
#include "Style.h"
#include "WindowHeights.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdint>
#include <initializer_list>

namespace calmora {

namespace {

// A symbol and an orange caption beside it.
QWidget* noteRow(const char* symbol, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* icon = new QLabel(row);
    icon->setPixmap(style::symbol(symbol).pixmap(14, 14));
    icon->setAlignment(Qt::AlignTop);
    auto* label = captionLabel(text, row);
    style::setTextColor(label, style::orange());
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The icon keeps to the top so that it stays beside the first line when the caption takes
    // several; the caption alone takes the spare width.
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    return row;
}

// A hairline in the text colour, faint in a light and a dark palette alike.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The colour is read from the palette at each paint, so a switch between light and dark
        // leaves no stale colour behind.
        painter.fillRect(rect(), style::withAlpha(palette().color(QPalette::WindowText), 0.18));
    }
};

QWidget* divider(QWidget* parent) {
    return new Divider(parent);
}

// The window is one scrolling column: a wheel over a control that the user has not chosen (no focus) scrolls
// the column instead of changing the output or a level in passing.
class WheelScrollsUnlessFocused : public QObject {
public:
    WheelScrollsUnlessFocused(QScrollArea* scroll, QObject* parent) : QObject(parent), m_scroll(scroll) {}

protected:
    // Returning true ends the event here, so the control under the pointer never sees the wheel;
    // returning false hands it on as usual. A control with focus therefore still changes its value
    // by wheel, and events of other types pass through untouched.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) {
            return false;
        }
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || widget->hasFocus()) {
            return false;
        }
        // Sent on to the viewport directly: Qt passes a synthesized wheel event to no parent.
        QCoreApplication::sendEvent(m_scroll->viewport(), event);
        return true;
    }

private:
    QScrollArea* m_scroll;
};

} // namespace

MainWindow::MainWindow(AppModel& model, MainLoop& loop, AvailableHeight availableHeight, QWidget* parent)
    : QWidget(parent), m_model(model), m_availableHeight(std::move(availableHeight)),
      m_symbols(style::numberSymbols(QLocale())), m_refresh(loop, [this] { refresh(); }),
      m_meterRefresh(loop, [this] { refreshMeter(); }) {
    setWindowTitle(QStringLiteral("Calmora"));
    setObjectName(QStringLiteral("org.calmora.Calmora.main"));

    // Made without a parent because setWidget below gives it to the scroll area. Its layout has to
    // exist before the two build functions run, as they fetch it through content->layout(), and
    // their order is the order on screen.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    buildHeader(content);
    buildControls(content);

    m_scroll = new QScrollArea(this);
    // The content follows the viewport's width, so captions wrap to it. With the horizontal bar
    // switched off, anything wider than the window could not be scrolled into view.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scroll);

    auto* wheel = new WheelScrollsUnlessFocused(m_scroll, this);
    // An event filter sees only what is sent to the object it is installed on, so it goes on the
    // sliders inside the StepSlider rows and not on the rows themselves.
    for (QWidget* control : std::initializer_list<QWidget*>{m_output, m_volume->slider(),
                                                            m_intensity->slider(), m_clarity->slider()}) {
        // A wheel never gives them focus either: only a click or the keyboard does.
        control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(wheel);
    }

    connectControls();
    // The limits are set before the resize, since Qt holds a requested size within the minimum and
    // maximum in force at that moment.
    applyHeights();
    resize(mainWindowWidth, windowHeights(m_availableHeight()).ideal);

    // Cancelled by the destructor, so never called once the window is gone.
    m_observations.push_back(m_model.observeWillChange([this] { m_refresh.request(); }));
    // The snapshot passed in is ignored: refreshMeter fetches the current one itself, so what is
    // drawn is the newest at that time and not the one that caused the request.
    m_observations.push_back(m_model.route().meterUpdates().observe(
        [this](const DSPMeterSnapshot&) { m_meterRefresh.request(); }));
    // The observers report only later changes, so the first fill is done directly; without it the
    // window would open with empty labels and no outputs in the picker.
    refresh();
}

MainWindow::~MainWindow() {
    // The callbacks capture this, so they are cancelled in the destructor's body, while the
    // members they use still exist.
    for (const CancelOperation& cancel : m_observations) {
        cancel();
    }
}

void MainWindow::buildHeader(QWidget* content) {
    auto* icon = new QLabel(content);
    // The icon comes from the desktop's icon theme by its application name, and the second
    // argument is used when the theme has none.
    icon->setPixmap(
        QIcon::fromTheme(QStringLiteral("org.calmora.Calmora"), style::symbol("app")).pixmap(44, 44));
    icon->setFixedSize(44, 44);
    auto* title = new QLabel(QStringLiteral("Calmora"), content);
    style::apply(title, style::TextStyle::title2, true);
    // Names come from the outputs and messages from the system: never read as markup.
    m_statusLine = new QLabel(content);
    m_statusLine->setTextFormat(Qt::PlainText);
    style::setTextColor(m_statusLine, style::secondary(m_statusLine->palette()));
    // The label's own text width is ignored, so a long output name cannot push the header wider.
    // The layout gives it what is left, and refreshMeter cuts the title to that width.
    m_statusLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_statusReason = new QLabel(content);
    m_statusReason->setTextFormat(Qt::PlainText);
    m_statusReason->setWordWrap(true);
    m_statusReason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    style::apply(m_statusReason, style::TextStyle::footnote);
    style::setTextColor(m_statusReason, style::secondary(m_statusReason->palette()));
    m_statusReason->hide();
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(title);
    titles->addWidget(m_statusLine);
    titles->addWidget(m_statusReason);
    m_processing = new ToggleSwitch(tr("Enable processing"), content);
    m_panelButton = new QToolButton(content);
    m_panelButton->setAutoRaise(true);
    m_panelButton->setAccessibleName(tr("Calmora menu"));
    m_panelButton->setToolTip(tr("Calmora menu"));
    m_panelButton->setIconSize(QSize(22, 22));
    m_panelButton->hide();
    connect(m_panelButton, &QToolButton::clicked, this, &MainWindow::panelRequested);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    header->addLayout(titles, 1);
    header->addWidget(m_processing, 0, Qt::AlignVCenter);
    header->addWidget(m_panelButton, 0, Qt::AlignVCenter);
    // QLayout has no addLayout, hence the cast. It is unchecked and relies on the constructor
    // having given the content a QVBoxLayout; buildControls relies on the same.
    static_cast<QVBoxLayout*>(content->layout())->addLayout(header);

    // Placed beside the controls and not inside them, so it keeps its normal colours while refresh
    // disables the controls for want of an output.
    m_placeholder = new QWidget(content);
    m_placeholderSymbol = new QLabel(m_placeholder);
    m_placeholderTitle = new QLabel(m_placeholder);
    style::apply(m_placeholderTitle, style::TextStyle::title2, true);
    m_placeholderText = new QLabel(m_placeholder);
    style::setTextColor(m_placeholderText, style::secondary(m_placeholderText->palette()));
    m_placeholderText->setWordWrap(true);
    auto* placeholderColumn = new QVBoxLayout(m_placeholder);
    placeholderColumn->setSpacing(8);
    for (QLabel* label : {m_placeholderSymbol, m_placeholderTitle, m_placeholderText}) {
        label->setAlignment(Qt::AlignHCenter);
        placeholderColumn->addWidget(label);
    }
    content->layout()->addWidget(m_placeholder);
}

void MainWindow::buildControls(QWidget* content) {
    // Whatever needs an output goes under this one widget, so refresh can disable it all with a
    // single call. The processing switch sits in the header and stays usable without an output.
    m_controls = new QWidget(content);
    auto* column = new QVBoxLayout(m_controls);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    // Output
    m_output = new QComboBox(m_controls);
    m_output->setFixedWidth(230);
    m_output->setAccessibleName(tr("Output"));
    m_follow = new QCheckBox(tr("Follow system default output"), m_controls);
    auto* outputSection = new QVBoxLayout;
    outputSection->setSpacing(8);
    outputSection->addWidget(labelledRow(tr("Output"), nullptr, m_output, m_controls, 8));
    outputSection->addWidget(m_follow);
    column->addLayout(outputSection);

    // Volume
    m_volume = new StepSlider(tr("Volume"), 0.05, m_controls);
    // Gets no icon, tooltip or accessible name here, because all three depend on the mute state
    // and are set by refresh.
    m_mute = new QToolButton(m_controls);
    m_mute->setAutoRaise(true);
    m_mute->setIconSize(QSize(20, 20));
    auto* volumeRow = new QHBoxLayout;
    volumeRow->setSpacing(8);
    volumeRow->addWidget(m_volume, 1, Qt::AlignTop);
    volumeRow->addWidget(m_mute, 0, Qt::AlignTop);
    m_keyboardNote = noteRow(
        "keyboard", tr("Keyboard volume keys need keyboard access. See Settings, Permissions."), m_controls);
    auto* volumeSection = new QVBoxLayout;
    volumeSection->setSpacing(6);
    volumeSection->addLayout(volumeRow);
    volumeSection->addWidget(m_keyboardNote);
    column->addLayout(volumeSection);

    // Sound
    QStringList modeTitles;
    // Only an index passes between the control and the model, so the titles must follow the same
    // order that soundModeAtPickerIndex and pickerIndexOf use. A title added or moved on its own
    // would select the wrong mode.
    for (const SoundMode mode : soundModesInPickerOrder) {
        modeTitles << QString::fromStdString(modeDisplayName(mode));
    }
    m_mode = new SegmentedControl(modeTitles, 260, m_controls);
    m_mode->setAccessibleName(tr("Sound mode"));
    column->addWidget(labelledRow(tr("Sound mode"), nullptr, m_mode, m_controls, 8));
    m_intensity = new StepSlider(tr("Intensity"), 0.05, m_controls);
    m_intensity->setHint(tr("Subtle \u2190 \u2192 Strong"));
    column->addWidget(m_intensity);
    m_clarity = new StepSlider(tr("Dialogue clarity"), 0.05, m_controls);
    m_clarity->setHint(tr("A modest speech-presence boost, not speech separation."));
    column->addWidget(m_clarity);
    // The order matters: index 1, the original sound, is what the slot in connectControls and
    // refresh both take as bypass.
    m_listen = new SegmentedControl({tr("Stabilised"), tr("Original")}, 200, m_controls);
    m_listen->setAccessibleName(tr("Listen to"));
    m_listenRow = labelledRow(tr("Listen to"), nullptr, m_listen, m_controls, 8);
    column->addWidget(m_listenRow);

    // Live preview
    m_previewSection = new QWidget(m_controls);
    m_preview = new LivePreview(m_previewSection);
    auto* previewColumn = new QVBoxLayout(m_previewSection);
    previewColumn->setContentsMargins(0, 0, 0, 0);
    previewColumn->setSpacing(18);
    previewColumn->addWidget(divider(m_previewSection));
    previewColumn->addWidget(m_preview);
    column->addWidget(m_previewSection);
    column->addWidget(divider(m_controls));

    // Calibration
    auto* calibrationTitle = new QLabel(tr("Calibration"), m_controls);
    style::apply(calibrationTitle, style::TextStyle::headline);
    m_saveLevel = new QPushButton(tr("Save this level"), m_controls);
    m_testAudio = new QPushButton(m_controls);
    auto* calibrationHeader = new QHBoxLayout;
    calibrationHeader->addWidget(calibrationTitle);
    calibrationHeader->addStretch();
    calibrationHeader->addWidget(m_saveLevel);
    calibrationHeader->addWidget(m_testAudio);
    m_calibrationText = captionLabel(QString(), m_controls);
    m_confirmCalibration = new QPushButton(tr("Confirm"), m_controls);
    m_confirmCalibration->setToolTip(tr("Keep the imported level as this output's comfortable level"));
    auto* calibrationTextRow = new QHBoxLayout;
    calibrationTextRow->setSpacing(8);
    calibrationTextRow->addWidget(m_calibrationText, 1);
    calibrationTextRow->addWidget(m_confirmCalibration, 0, Qt::AlignVCenter);
    m_calibrationWarning = noteRow("exclamationmark.triangle",
                                   tr("Current system volume differs from the saved level."), m_controls);
    m_reset = new QPushButton(tr("Reset this device"), m_controls);
    m_reset->setFlat(true);
    m_reset->setFont(style::font(style::TextStyle::caption, m_reset->font()));
    QPalette resetPalette = m_reset->palette();
    // Red only while it can be pressed: a disabled reset keeps the palette's disabled colour.
    resetPalette.setColor(QPalette::Active, QPalette::ButtonText, style::red());
    resetPalette.setColor(QPalette::Inactive, QPalette::ButtonText, style::red());
    m_reset->setPalette(resetPalette);
    // It forgets the output's mode, volume and calibration at once: asked first, in place.
    m_resetQuestion = new QWidget(m_controls);
    auto* question = captionLabel(tr("Forget this output's mode, volume and calibration?"), m_resetQuestion);
    m_confirmReset = new QPushButton(tr("Reset"), m_resetQuestion);
    m_confirmReset->setPalette(resetPalette);
    m_cancelReset = new QPushButton(tr("Cancel"), m_resetQuestion);
    auto* questionRow = new QHBoxLayout(m_resetQuestion);
    questionRow->setContentsMargins(0, 0, 0, 0);
    questionRow->setSpacing(8);
    questionRow->addWidget(question, 1);
    questionRow->addWidget(m_cancelReset);
    questionRow->addWidget(m_confirmReset);
    m_resetQuestion->hide();
    auto* calibrationSection = new QVBoxLayout;
    calibrationSection->setSpacing(8);
    calibrationSection->addLayout(calibrationHeader);
    calibrationSection->addLayout(calibrationTextRow);
    calibrationSection->addWidget(m_calibrationWarning);
    calibrationSection->addWidget(m_reset, 0, Qt::AlignLeft);
    calibrationSection->addWidget(m_resetQuestion);
    column->addLayout(calibrationSection);

    auto* contentColumn = static_cast<QVBoxLayout*>(content->layout());
    contentColumn->addWidget(m_controls);
    // Added to the content and not to m_controls, so an error can still be read in full colour and
    // selected with the mouse when there is no output and the controls are disabled.
    m_error = new QLabel(content);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    style::apply(m_error, style::TextStyle::footnote);
    style::setTextColor(m_error, style::red());
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    contentColumn->addWidget(m_error);
    // Takes up the spare height at the bottom, so the sections stay together when the window is
    // taller than its content.
    contentColumn->addStretch();
}

void MainWindow::connectControls() {
    connect(m_processing, &ToggleSwitch::toggledByUser, this,
            [this](bool on) { m_model.setProcessingEnabled(on); });
    // The refresh fills the picker with its signals blocked, so only the user's choices arrive here.
    connect(m_output, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_model.selectDeviceWithID(m_output->itemData(index).toUInt()); });
    // Qt emits clicked for the user's action but not for setChecked, so the refresh can update the
    // box without sending the value back to the model.
    connect(m_follow, &QCheckBox::clicked, this,
            [this](bool checked) { m_model.setFollowDefaultDevice(checked); });
    connect(m_volume, &StepSlider::valueEdited, this, [this](double value) { m_model.setOwnVolume(value); });
    connect(m_mute, &QToolButton::clicked, this, [this] {
        // The mute state is read from the model at the moment of the click, not from the icon. A
        // missing profile counts as not muted, so the click then asks for mute.
        const std::optional<DeviceProfile> profile = m_model.currentProfile();
        m_model.setOwnMuted(!(profile && profile->muted));
    });
    connect(m_mode, &SegmentedControl::segmentChosen, this, [this](int index) {
        // An index that stands for no mode is dropped and leaves the model as it is.
        if (const std::optional<SoundMode> mode = soundModeAtPickerIndex(index)) {
            m_model.setMode(*mode);
        }
    });
    connect(m_intensity, &StepSlider::valueEdited, this,
            [this](double value) { m_model.setIntensity(value); });
    connect(m_clarity, &StepSlider::valueEdited, this,
            [this](double value) { m_model.setDialogueClarity(value); });
    connect(m_listen, &SegmentedControl::segmentChosen, this,
            [this](int index) { m_model.setBypass(index == 1); });
    connect(m_testAudio, &QPushButton::clicked, this, [this] {
        // One button both starts and stops the test, and the model's playing state decides which,
        // so the button's text never has to agree with it for the click to do the right thing.
        if (m_model.calibration().isPlaying()) {
            m_model.stopCalibration();
        } else {
            m_model.startCalibration();
        }
    });
    connect(m_saveLevel, &QPushButton::clicked, this, [this] { m_model.saveCalibration(); });
    connect(m_confirmCalibration, &QPushButton::clicked, this,
            [this] { m_model.confirmImportedCalibration(); });
    connect(m_reset, &QPushButton::clicked, this, [this] {
        // Keeps the output's uid so that refresh can tell whether the question still concerns the
        // selected output. Nothing in the model changes here, so the widgets are swapped and the
        // height refitted directly. Focus goes to Cancel, so a Space pressed without thinking
        // closes the question and does not reset.
        const std::optional<AudioDevice>& selected = m_model.selectedDevice();
        m_resetQuestionUID = selected ? selected->uid : std::string();
        m_reset->hide();
        m_resetQuestion->show();
        m_cancelReset->setFocus();
        fitHeightToContent();
    });
    connect(m_cancelReset, &QPushButton::clicked, this, [this] {
        // An empty uid means that no question is open; the requested refresh then hides the
        // question and brings the reset button back.
        m_resetQuestionUID.clear();
        m_refresh.request();
    });
    connect(m_confirmReset, &QPushButton::clicked, this, [this] {
        // Cleared before the reset, so a refresh set off by the reset already finds the question
        // closed. The request after it closes the question even if the model reports no change.
        m_resetQuestionUID.clear();
        m_model.resetCurrentDevice();
        m_refresh.request();
    });
}

// Reads the model afresh and writes its state into the controls without tracking what changed, so
// it can run at any time and as often as needed. A control shows what the model holds afterwards,
// even if the model did not take the value the user chose.
void MainWindow::refresh() {
    const GlobalPreferences& preferences = m_model.store().preferences();
    const std::optional<AudioDevice>& selected = m_model.selectedDevice();
    // Without an output the controls show a default profile that is never stored.
    const DeviceProfile profile = m_model.currentProfile().value_or(DeviceProfile::makeDefault("", ""));
    const bool playing = m_model.calibration().isPlaying();
    const bool hasSystemVolume = m_model.hasSystemVolume();
    const bool ownVolumeEnabled = m_model.ownVolumeEnabled();

    m_processing->setOn(preferences.processingEnabled);
    m_placeholder->setVisible(!selected);
    // A refusing sound server lists no output either; then the way out is the permission, not a device.
    const bool refused = m_model.audioAccessRefused();
    m_placeholderSymbol->setPixmap(
        style::symbol(refused ? "exclamationmark.triangle" : "speaker.slash").pixmap(32, 32));
    if (refused) {
        m_placeholderTitle->setText(tr("Needs permission"));
        m_placeholderText->setText(QString::fromStdString(RouteError::permissionDenied().description()));
    } else {
        m_placeholderTitle->setText(tr("No output device"));
        m_placeholderText->setText(tr("Connect or enable an audio output device."));
    }
    // The controls stay in view under the placeholder, greyed. The setEnabled calls further down
    // take visible effect only while this is enabled, as Qt keeps the children of a disabled
    // widget disabled.
    m_controls->setEnabled(selected.has_value());

    {
        // Covers the whole block: clear, the first addItem and setCurrentIndex can all move the
        // current index, and the connected slot would then select a device in the model in the
        // middle of a refresh.
        const QSignalBlocker blocker(m_output);
        // The listed outputs, and last the chosen one while it is unplugged: still the selection, marked,
        // and not something to pick.
        struct Entry {
            AudioObjectID id;
            QString text;
            bool connected;
        };
        std::vector<Entry> entries;
        for (const AudioDevice& device : m_model.devices()) {
            entries.push_back({device.id, QString::fromStdString(device.name), true});
        }
        if (selected && !m_model.selectedDeviceConnected()) {
            entries.push_back({selected->id,
                               QString::fromStdString(disconnectedOutputName(selected->name, SIZE_MAX)),
                               false});
        }
        // Rebuilt only when the list changed, so an open pop-up survives the refreshes of a meter or a drag.
        bool same = m_output->count() == static_cast<int>(entries.size());
        for (int index = 0; same && index < m_output->count(); ++index) {
            const Entry& entry = entries[static_cast<std::size_t>(index)];
            same = m_output->itemData(index).toUInt() == entry.id && m_output->itemText(index) == entry.text;
        }
        if (!same) {
            m_output->clear();
            for (const Entry& entry : entries) {
                m_output->addItem(entry.text, QVariant::fromValue(entry.id));
                if (!entry.connected) {
                    auto* items = qobject_cast<QStandardItemModel*>(m_output->model());
                    // The entry just added is the last row. Disabling goes through the item, since
                    // the combo box has no call for it; the cast holds as long as the box keeps
                    // its default model.
                    items->item(m_output->count() - 1)->setEnabled(false);
                }
            }
        }
        // Runs even when the list was kept, because the selection can change on its own. The
        // search value is wrapped as it was in addItem so that the two compare equal, and -1
        // leaves the picker blank.
        m_output->setCurrentIndex(selected ? m_output->findData(QVariant::fromValue(selected->id)) : -1);
    }
    m_follow->setChecked(preferences.followDefaultDevice);

    m_volume->setValue(profile.muted ? 0.0 : profile.volume);
    // The slider rests at 0 while muted; the value says why, rather than a plain 0%.
    m_volume->setValueText(profile.muted ? std::optional<QString>(tr("Muted")) : std::nullopt);
    m_volume->setControlsEnabled(ownVolumeEnabled);
    m_volume->setHint(
        hasSystemVolume
            ? tr("Calmora volume, on top of the system volume. The keyboard volume keys stay with the "
                 "desktop "
                 "for this output.")
            : tr("This output has no system volume. Use this slider or the keyboard volume keys."));
    m_volume->setDisabledHint(selected ? std::optional<QString>(tr("Applies when Calmora is on"))
                                       : std::nullopt);
    // The struck-out speaker also stands for a volume of 0, but the text below follows the mute
    // state alone: at volume 0 without mute the icon is struck out and the button still offers
    // "Mute".
    m_muteSymbol = (profile.muted || profile.volume == 0) ? "speaker.slash.fill" : "speaker.wave.2.fill";
    m_mute->setIcon(style::symbol(m_muteSymbol));
    const QString muteText = profile.muted ? tr("Unmute") : tr("Mute");
    m_mute->setToolTip(muteText);
    m_mute->setAccessibleName(muteText);
    m_mute->setEnabled(ownVolumeEnabled);
    // Both conditions are needed: an output with a system volume leaves the keys to the desktop,
    // so the missing permission makes no difference there.
    m_keyboardNote->setVisible(m_model.volumeKeysNeedPermission() && !hasSystemVolume);

    m_mode->setCurrent(pickerIndexOf(profile.mode));
    m_intensity->setValue(profile.intensity);
    m_clarity->setValue(profile.dialogueClarity);
    m_listen->setCurrent(m_model.bypass() ? 1 : 0);
    m_listenRow->setEnabled(preferences.processingEnabled);
    m_previewSection->setVisible(preferences.livePreviewEnabled);

    m_saveLevel->setVisible(playing);
    m_testAudio->setText(playing ? tr("Stop Test Audio") : tr("Play Test Audio"));
    // The order sets the priority: a running test hides the other texts, and an imported level
    // awaiting confirmation comes before the text for a saved one. The confirm button below
    // repeats the condition of the second branch and must change with it.
    if (playing) {
        m_calibrationText->setText(
            tr("Use the system volume controls until the sample is comfortable. Calmora "
               "never changes this volume."));
    } else if (profile.calibration && profile.calibration->needsConfirmation) {
        m_calibrationText->setText(tr("Imported calibration needs confirmation on this output."));
    } else if (!profile.calibration) {
        m_calibrationText->setText(tr("Set a comfortable level for this output."));
    } else {
        m_calibrationText->setText(tr("This output has a saved comfort reference."));
    }
    m_confirmCalibration->setVisible(!playing && profile.calibration &&
                                     profile.calibration->needsConfirmation);
    m_calibrationWarning->setVisible(m_model.volumeDiffersFromCalibration());
    // The question is about the output it was asked for; another selection closes it.
    const bool asking = selected && !m_resetQuestionUID.empty() && m_resetQuestionUID == selected->uid;
    if (!asking) {
        m_resetQuestionUID.clear();
    }
    m_resetQuestion->setVisible(asking);
    m_reset->setVisible(!asking);

    const std::optional<std::string>& error = m_model.lastError();
    m_error->setText(error ? QString::fromStdString(*error) : QString());
    m_error->setVisible(error.has_value());

    // The meter part comes before the fitting because it can show or hide the status reason, which
    // changes the height of the column.
    refreshMeter();
    fitHeightToContent();
}

void MainWindow::fitHeightToContent() {
    // Only when the column's height changed (the live preview, an error, the placeholder), so a height the
    // user chose stays until then.
    QWidget* content = m_scroll->widget();
    // Wrapped captions make the height depend on the width: asked for the window's own.
    const int contentHeight = content->hasHeightForWidth() ? content->heightForWidth(mainWindowWidth)
                                                           : content->sizeHint().height();
    if (contentHeight == m_fittedContentHeight) {
        return;
    }
    // What is remembered is the content's height and not the window's, so dragging the window
    // taller does not count as a change and is not undone by the next refresh.
    m_fittedContentHeight = contentHeight;
    resize(mainWindowWidth, fittedWindowHeight(windowHeights(m_availableHeight()), contentHeight));
}

// Runs at each requested meter update as well as at the end of refresh, so it touches the text
// labels only when their text would change.
void MainWindow::refreshMeter() {
    const StatusInputs inputs = m_model.statusInputs();
    const QString title = QString::fromStdString(statusTitle(inputs));
    // One line, cut at the tail.
    const int width = std::max(m_statusLine->width(), 120);
    // Laying the text out again for every meter tick would be most of the window's work while it shows
    // meters.
    if (title != m_statusTitle || width != m_statusWidth) {
        m_statusTitle = title;
        m_statusWidth = width;
        m_statusLine->setText(m_statusLine->fontMetrics().elidedText(title, Qt::ElideRight, width));
        m_statusLine->setToolTip(style::plainToolTip(title));
    }
    // "Needs attention" alone says nothing of what went wrong: the reason, whole, under it.
    const bool failed =
        inputs.deviceName && !inputs.calibrating && inputs.routeState.state == AudioRouteState::Case::failed;
    const QString reason = failed ? QString::fromStdString(statusSubtitle(inputs)) : QString();
    if (reason != m_statusReason->text()) {
        m_statusReason->setText(reason);
    }
    m_statusReason->setVisible(failed);
    // Tests the same preference that refresh uses to show the section, so a hidden preview costs
    // no drawing work.
    if (m_model.store().preferences().livePreviewEnabled) {
        m_preview->show(m_model.route().meterUpdates().snapshot(),
                        QString::fromStdString(statusSubtitle(inputs)), m_symbols);
    }
}

void MainWindow::applyHeights() {
    // The available height is asked for at each call, so the limits follow a change of screen the
    // next time the window is shown. The width is fixed, which leaves only the height for the user
    // to change.
    const WindowHeights heights = windowHeights(m_availableHeight());
    setFixedWidth(mainWindowWidth);
    setMinimumHeight(heights.minimum);
    setMaximumHeight(heights.maximum);
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous event comes from the window system, for example when a minimised window is
    // restored. Only a show made by the program renews the limits and reports the window as
    // appeared.
    if (!event->spontaneous()) {
        applyHeights();
        emit appeared();
    }
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // "Save this level" is the default button while it shows; Escape is the cancel role of "Stop Test Audio".
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_saveLevel->isVisibleTo(this)) {
        m_saveLevel->click();
        return;
    }
    // The same button also starts the test, so the playing check is what makes Escape only ever
    // stop it.
    if (event->key() == Qt::Key_Escape && m_model.calibration().isPlaying()) {
        m_testAudio->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace calmora
