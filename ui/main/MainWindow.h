#pragma once

#include "MainLoop.h"
#include "NumberSymbols.h"
#include "Observation.h"

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace calmora {

class AppModel;
class LivePreview;
class SegmentedControl;
class StepSlider;
class ToggleSwitch;

// The main window: the application's state, the master switch, the output, the volume, the sound controls,
// the optional live preview and the comfort calibration of the selected output. It keeps no value of its
// own: refresh() reads everything from the model, and every control calls a model operation. A change the
// model announces is read on a later loop turn (the model announces before it changes), several in one turn
// giving one refresh; meter ticks refresh only the status line and the live preview.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    // The usable height of the screen the window opens on; none when there is no screen.
    using AvailableHeight = std::function<std::optional<int>()>;

    // `loop` runs the deferred refreshes; the model and the loop must outlive the window.
    MainWindow(AppModel& model, MainLoop& loop, AvailableHeight availableHeight, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Reads the model and pushes every value into the widgets.
    void refresh();
    // The screen's usable height may have changed: applies the height limits again.
    void applyHeights();

    // For tests and screenshots.
    ToggleSwitch* processingSwitch() const { return m_processing; }
    QLabel* statusLine() const { return m_statusLine; }
    // Under the status line while the route has failed: why, in full.
    QLabel* statusReason() const { return m_statusReason; }
    QWidget* placeholder() const { return m_placeholder; }
    QLabel* placeholderTitle() const { return m_placeholderTitle; }
    QLabel* placeholderText() const { return m_placeholderText; }
    QWidget* controls() const { return m_controls; }
    QComboBox* outputPicker() const { return m_output; }
    QCheckBox* followDefault() const { return m_follow; }
    StepSlider* volume() const { return m_volume; }
    QToolButton* muteButton() const { return m_mute; }
    QWidget* keyboardNote() const { return m_keyboardNote; }
    SegmentedControl* soundMode() const { return m_mode; }
    StepSlider* intensity() const { return m_intensity; }
    StepSlider* dialogueClarity() const { return m_clarity; }
    QWidget* listenRow() const { return m_listenRow; }
    SegmentedControl* listenTo() const { return m_listen; }
    QWidget* livePreviewSection() const { return m_previewSection; }
    LivePreview* livePreview() const { return m_preview; }
    QPushButton* saveLevelButton() const { return m_saveLevel; }
    QPushButton* testAudioButton() const { return m_testAudio; }
    QLabel* calibrationText() const { return m_calibrationText; }
    QWidget* calibrationWarning() const { return m_calibrationWarning; }
    QPushButton* resetButton() const { return m_reset; }
    // "Reset this device" asks first: the question with its two buttons, shown after the first press.
    QWidget* resetQuestion() const { return m_resetQuestion; }
    QPushButton* confirmResetButton() const { return m_confirmReset; }
    QPushButton* cancelResetButton() const { return m_cancelReset; }
    // Beside the text of an imported calibration that waits for confirmation.
    QPushButton* confirmCalibrationButton() const { return m_confirmCalibration; }
    QLabel* errorLabel() const { return m_error; }
    // The name of the symbol the mute button shows.
    const char* muteSymbol() const { return m_muteSymbol; }
    // Opens the tray's panel where no tray exists; hidden unless the application shows it.
    QToolButton* panelButton() const { return m_panelButton; }

signals:
    // Each time the window is shown (not when it is only restored from minimised).
    void appeared();
    // The panel button was pressed.
    void panelRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildHeader(QWidget* content);
    void buildControls(QWidget* content);
    void connectControls();
    void refreshMeter();
    void fitHeightToContent();

    AppModel& m_model;
    AvailableHeight m_availableHeight;
    NumberSymbols m_symbols;
    DeferredCall m_refresh;
    DeferredCall m_meterRefresh;
    const char* m_muteSymbol = "";

    QScrollArea* m_scroll = nullptr;
    ToggleSwitch* m_processing = nullptr;
    QToolButton* m_panelButton = nullptr;
    QLabel* m_statusLine = nullptr;
    QString m_statusTitle; // as last shown, unshortened
    QLabel* m_statusReason = nullptr;
    int m_statusWidth = 0;
    QWidget* m_placeholder = nullptr;
    QLabel* m_placeholderSymbol = nullptr;
    QLabel* m_placeholderTitle = nullptr;
    QLabel* m_placeholderText = nullptr;
    QWidget* m_controls = nullptr;
    QComboBox* m_output = nullptr;
    QCheckBox* m_follow = nullptr;
    StepSlider* m_volume = nullptr;
    QToolButton* m_mute = nullptr;
    QWidget* m_keyboardNote = nullptr;
    SegmentedControl* m_mode = nullptr;
    StepSlider* m_intensity = nullptr;
    StepSlider* m_clarity = nullptr;
    QWidget* m_listenRow = nullptr;
    SegmentedControl* m_listen = nullptr;
    QWidget* m_previewSection = nullptr;
    LivePreview* m_preview = nullptr;
    QPushButton* m_saveLevel = nullptr;
    QPushButton* m_testAudio = nullptr;
    QLabel* m_calibrationText = nullptr;
    QWidget* m_calibrationWarning = nullptr;
    QPushButton* m_reset = nullptr;
    QWidget* m_resetQuestion = nullptr;
    QPushButton* m_confirmReset = nullptr;
    QPushButton* m_cancelReset = nullptr;
    // The output the open question is about; another selection closes it.
    std::string m_resetQuestionUID;
    QPushButton* m_confirmCalibration = nullptr;
    // The column's height the window was last fitted to.
    int m_fittedContentHeight = -1;
    QLabel* m_error = nullptr;

    std::vector<CancelOperation> m_observations;
};

} // namespace calmora
