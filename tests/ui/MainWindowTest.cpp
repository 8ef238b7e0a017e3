// The main window on simulated hardware and the virtual-clock loop, driven as a user would: clicks and keys.

#include "MainWindow.h"

#include "AppModelHarness.h"
#include "LivePreview.h"
#include "SegmentedControl.h"
#include "StepSlider.h"
#include "Style.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStandardItemModel>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace calmora {
namespace {

using testing::AppModelHarness;
using testing::SystemVolume;

// The window over a launched model; the screen is 1000 high unless a test says otherwise.
class Window {
public:
    // The harness must have launched already, because its model is dereferenced here. The height
    // is captured by value, and an empty one stands for a screen whose height is unknown. Showing
    // and settling at once means that a test starts from a window that is up to date.
    explicit Window(AppModelHarness& app, std::optional<int> availableHeight = 1000)
        : m_app(app), window(*app.model, app.loop, [availableHeight] { return availableHeight; }) {
        window.show();
        settle();
    }

    // Runs the refreshes the model's announcements posted.
    void settle() {
        // The loop goes first: the refreshes it runs change widgets, which can queue Qt events
        // such as layout and repaint for the next line to handle.
        m_app.loop.runPending();
        QCoreApplication::processEvents();
    }

    // Saves what the window shows for a person to look at, when CALMORA_SCREENSHOT_DIR is set.
    void keepPicture(const std::string& name) {
        if (const char* folder = std::getenv("CALMORA_SCREENSHOT_DIR")) {
            const QDir dir(QString::fromUtf8(folder));
            window.grab().save(dir.filePath(QString::fromStdString(name) + ".png"));
            // The whole scrolling column, also what lies below the window's bottom edge.
            window.findChild<QScrollArea*>()->widget()->grab().save(
                dir.filePath(QString::fromStdString(name) + "-full.png"));
        }
    }

    // Settling is part of the click, so a test can check the model and the window right after it.
    void click(QWidget* widget) {
        QTest::mouseClick(widget, Qt::LeftButton);
        settle();
    }

private:
    // Held by reference, so the harness has to outlive this object. The tests declare it first,
    // and it is then destroyed last.
    AppModelHarness& m_app;

public:
    MainWindow window;
};

// Asks whether the widget would be visible if the window were, so a control scrolled out of view
// still counts as shown. Only hiding it or a parent inside the window makes this false.
bool shown(const Window& w, const QWidget* widget) {
    return widget->isVisibleTo(&w.window);
}

// Qt also reports a widget as disabled when one of its parents is, so this is the state the user
// meets, not just the widget's own flag.
bool usable(const QWidget* widget) {
    return widget->isEnabled();
}

std::string text(const QLabel* label) {
    return label->text().toStdString();
}

// What a tooltip shows on screen: Qt renders one that looks like markup as rich text.
std::string shownToolTip(const QWidget* widget) {
    const QString tip = widget->toolTip();
    QTextDocument document;
    if (Qt::mightBeRichText(tip)) {
        document.setHtml(tip);
    } else {
        document.setPlainText(tip);
    }
    return document.toPlainText().toStdString();
}

// Every enabled rule and text of the window against a table of states.
struct StateRow {
    std::string name;
    std::function<void(AppModelHarness&)> prepare; // before launch
    std::function<void(AppModel&)> act;            // after launch
    bool placeholder = false;
    bool controls = true;
    bool volumeControls = true;
    bool listen = true;
    double volumeShown = 1.0;
    const char* muteSymbol = "speaker.wave.2.fill";
    const char* muteTip = "Mute";
    bool disabledHintShown = false;
    bool keyboardNote = false;
    const char* testButton = "Play Test Audio";
    bool saveLevel = false;
    const char* calibrationText = "Set a comfortable level for this output.";
    std::optional<std::string> error;
    // Checked when given.
    std::optional<std::string> placeholderTitle;
    std::optional<std::string> placeholderText;
    std::optional<std::string> statusLine;
    std::optional<std::string> volumeText;
};

void speakers(AppModelHarness& app) {
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
}
void digital(AppModelHarness& app) {
    app.addOutput("digital", "Digital out", SystemVolume::none);
}
// Call this before launch. Without it processing starts off, which the two ProcessingOff rows rely
// on.
void processingOn(AppModelHarness& app) {
    app.storePreferences(testing::preferencesWithProcessing(true));
}

StateRow makeRow(std::string name, std::function<void(AppModelHarness&)> prepare,
                 std::function<void(AppModel&)> act) {
    StateRow row;
    row.name = std::move(name);
    row.prepare = std::move(prepare);
    row.act = std::move(act);
    return row;
}

std::vector<StateRow> stateRows() {
    std::vector<StateRow> rows;
    {
        StateRow row = makeRow(
            "NoOutput", [](AppModelHarness&) {}, [](AppModel&) {});
        row.placeholder = true;
        row.controls = false;
        row.volumeControls = false;
        row.listen = false;
        row.placeholderTitle = "No output device";
        row.placeholderText = "Connect or enable an audio output device.";
        row.statusLine = "No output device";
        rows.push_back(row);
    }
    {
        // The server refuses us, so it lists nothing: what the user must do is allow it, not plug anything
        // in.
        StateRow row = makeRow(
            "RefusedBySoundServer",
            [](AppModelHarness& app) {
                speakers(app);
                processingOn(app);
                using Operation = SimulatedHardware::Operation;
                for (const Operation operation :
                     {Operation::hasProperty, Operation::getPropertyDataSize, Operation::getPropertyData}) {
                    app.hardware.injectFault({operation, kAudioDevicePermissionsError});
                }
            },
            [](AppModel& model) { model.applyRoute(); });
        row.placeholder = true;
        row.controls = false;
        row.volumeControls = false;
        row.listen = false;
        row.placeholderTitle = "Needs permission";
        row.placeholderText = "Audio capture permission is required. Allow Calmora to use the sound server "
                              "(Settings, Permissions), then try again.";
        row.statusLine = "Needs permission";
        rows.push_back(row);
    }
    {
        StateRow row = makeRow(
            "Muted",
            [](AppModelHarness& app) {
                speakers(app);
                processingOn(app);
            },
            [](AppModel& model) {
                model.applyRoute();
                model.setOwnVolume(0.6);
                model.setOwnMuted(true);
            });
        row.volumeShown = 0;
        row.muteSymbol = "speaker.slash.fill";
        row.muteTip = "Unmute";
        // Not a plain 0% beside a slider at 0: the row and the status line say it is muted.
        row.volumeText = "Muted";
        row.statusLine = "Muted \u00B7 Speakers";
        rows.push_back(row);
    }
    {
        StateRow row = makeRow(
            "VolumeExactlyZero",
            [](AppModelHarness& app) {
                speakers(app);
                processingOn(app);
            },
            [](AppModel& model) { model.setOwnVolume(0); });
        row.volumeShown = 0;
        row.muteSymbol = "speaker.slash.fill";
        row.volumeText = "0%";
        rows.push_back(row);
    }
    {
        StateRow row = makeRow("ProcessingOffWithSystemVolume", speakers, [](AppModel&) {});
        row.volumeControls = false;
        row.listen = false;
        row.disabledHintShown = true;
        rows.push_back(row);
    }
    {
        StateRow row = makeRow("ProcessingOffWithoutSystemVolume", digital, [](AppModel& model) {
            model.updateVolumeKeys(true);
        }); // as an appearance does
        row.listen = false;
        row.keyboardNote = true; // the keys cannot be taken here
        rows.push_back(row);
    }
    {
        StateRow row = makeRow("Calibrating", speakers, [](AppModel& model) { model.startCalibration(); });
        row.listen = false;
        row.testButton = "Stop Test Audio";
        row.saveLevel = true;
        row.calibrationText = "Use the system volume controls until the sample is comfortable. Calmora never "
                              "changes this volume.";
        rows.push_back(row);
    }
    {
        StateRow row = makeRow(
            "ImportedCalibration",
            [](AppModelHarness& app) {
                speakers(app);
                processingOn(app);
                ProfileStore previous(app.defaults);
                DeviceProfile profile = DeviceProfile::makeDefault("speakers", "Speakers");
                profile.calibration = CalibrationRecord{Timestamp{7.0e8}, 0.5f, true};
                previous.setProfile(profile);
                previous.save();
            },
            [](AppModel&) {});
        row.calibrationText = "Imported calibration needs confirmation on this output.";
        rows.push_back(row);
    }
    {
        StateRow row = makeRow(
            "LastError",
            [](AppModelHarness& app) {
                speakers(app);
                processingOn(app);
            },
            [](AppModel& model) { model.reportProblem("The settings could not be saved."); });
        row.error = "The settings could not be saved.";
        rows.push_back(row);
    }
    return rows;
}

TEST(MainWindow, ShowsEachStateByTheRules) {
    for (const StateRow& row : stateRows()) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        row.prepare(app);
        AppModel& model = app.launch();
        Window w(app);
        row.act(model);
        w.settle();
        w.keepPicture("state-" + row.name);
        MainWindow& window = w.window;

        EXPECT_EQ(shown(w, window.placeholder()), row.placeholder);
        EXPECT_EQ(usable(window.controls()), row.controls);
        EXPECT_TRUE(usable(window.processingSwitch())) << "the header switch stays usable";
        EXPECT_EQ(window.volume()->controlsEnabled(), row.volumeControls);
        EXPECT_EQ(usable(window.muteButton()), row.volumeControls);
        EXPECT_DOUBLE_EQ(window.volume()->value(), row.volumeShown);
        EXPECT_EQ(std::string(window.muteSymbol()), row.muteSymbol);
        EXPECT_EQ(window.muteButton()->toolTip().toStdString(), row.muteTip);
        EXPECT_EQ(shown(w, window.volume()->disabledHintLabel()), row.disabledHintShown);
        EXPECT_EQ(shown(w, window.keyboardNote()), row.keyboardNote);
        EXPECT_EQ(usable(window.listenRow()) && usable(window.controls()), row.listen);
        EXPECT_EQ(window.testAudioButton()->text().toStdString(), row.testButton);
        EXPECT_EQ(shown(w, window.saveLevelButton()), row.saveLevel);
        EXPECT_EQ(text(window.calibrationText()), row.calibrationText);
        const QPushButton* reset = window.resetButton();
        EXPECT_EQ(usable(reset), row.controls);
        EXPECT_EQ(reset->palette().color(reset->isEnabled() ? QPalette::Active : QPalette::Disabled,
                                         QPalette::ButtonText) == style::red(),
                  row.controls)
            << "red only while it can be pressed";
        EXPECT_EQ(shown(w, window.errorLabel()), row.error.has_value());
        if (row.error) {
            EXPECT_EQ(text(window.errorLabel()), *row.error);
        }
        if (row.placeholderTitle) {
            EXPECT_EQ(text(window.placeholderTitle()), *row.placeholderTitle);
        }
        if (row.placeholderText) {
            EXPECT_EQ(text(window.placeholderText()), *row.placeholderText);
        }
        if (row.statusLine) {
            EXPECT_EQ(shownToolTip(window.statusLine()), *row.statusLine);
            EXPECT_EQ(text(window.statusLine()), *row.statusLine);
        }
        if (row.volumeText) {
            EXPECT_EQ(text(window.volume()->percentLabel()), *row.volumeText);
        }
        if (row.placeholder) {
            // The placeholder profile: 100 %, Balanced, 50 %, 0 %.
            EXPECT_EQ(text(window.volume()->percentLabel()), "100%");
            EXPECT_EQ(window.soundMode()->current(), 0);
            EXPECT_EQ(text(window.intensity()->percentLabel()), "50%");
            EXPECT_EQ(text(window.dialogueClarity()->percentLabel()), "0%");
            EXPECT_EQ(window.volume()->disabledHintLabel()->isVisibleTo(&window), false)
                << "no disabled hint without an output";
        }
    }
}

TEST(MainWindow, HeightsFollowTheScreen) {
    struct Row {
        std::optional<int> available;
        int ideal;
        int maximum;
    };
    const Row rows[] = {
        {400, 420, 420}, {600, 560, 560}, {1000, 700, 960}, {1200, 700, 1160}, {std::nullopt, 700, 860}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.available.value_or(-1));
        AppModelHarness app;
        speakers(app);
        // A column taller than any ideal height (the preview on), so the window opens at its ideal height.
        GlobalPreferences preferences;
        preferences.livePreviewEnabled = true;
        app.storePreferences(preferences);
        app.launch();
        Window w(app, row.available);
        EXPECT_EQ(w.window.width(), 500);
        EXPECT_EQ(w.window.minimumWidth(), 500);
        EXPECT_EQ(w.window.maximumWidth(), 500);
        EXPECT_EQ(w.window.minimumHeight(), 420);
        EXPECT_EQ(w.window.maximumHeight(), row.maximum);
        EXPECT_EQ(w.window.height(), row.ideal);
    }
}

TEST(MainWindow, ControlsCallTheModelAndShowOnlyWhatItStores) {
    AppModelHarness app;
    speakers(app);
    app.addOutput("headphones", "Headphones", SystemVolume::settable);
    processingOn(app);
    AppModel& model = app.launch();
    Window w(app);
    MainWindow& window = w.window;
    ASSERT_TRUE(model.store().preferences().followDefaultDevice);

    // Plus and minus step on the grid from the stored value.
    model.setIntensity(0.52);
    w.settle();
    w.click(window.intensity()->plusButton());
    EXPECT_DOUBLE_EQ(model.currentProfile()->intensity, 0.55);
    w.click(window.intensity()->minusButton());
    w.click(window.intensity()->minusButton());
    EXPECT_DOUBLE_EQ(model.currentProfile()->intensity, 0.45);
    EXPECT_EQ(text(window.intensity()->percentLabel()), "45%");

    // Keys on the slider write through the model too.
    window.dialogueClarity()->slider()->setFocus();
    QTest::keyClick(window.dialogueClarity()->slider(), Qt::Key_End);
    w.settle();
    EXPECT_DOUBLE_EQ(model.currentProfile()->dialogueClarity, 1.0);
    EXPECT_FALSE(usable(window.dialogueClarity()->plusButton())) << "at 1 the plus button is disabled";

    w.click(window.soundMode()->segment(2));
    EXPECT_EQ(model.currentProfile()->mode, SoundMode::night);
    w.click(window.listenTo()->segment(1));
    EXPECT_TRUE(model.bypass());

    w.click(window.muteButton());
    EXPECT_TRUE(model.currentProfile()->muted);
    EXPECT_DOUBLE_EQ(window.volume()->value(), 0.0);
    w.click(window.muteButton());
    EXPECT_DOUBLE_EQ(window.volume()->value(), 1.0) << "unmuting shows the stored volume again";

    // Choosing an output ends following the default output.
    QComboBox* picker = window.outputPicker();
    picker->setFocus();
    const std::string other = model.selectedDevice()->uid == "speakers" ? "headphones" : "speakers";
    const int current = picker->currentIndex();
    QTest::keyClick(picker, current == 0 ? Qt::Key_Down : Qt::Key_Up);
    w.settle();
    EXPECT_EQ(model.selectedDevice()->uid, other);
    EXPECT_NE(picker->currentIndex(), current);
    EXPECT_FALSE(window.followDefault()->isChecked());
    EXPECT_FALSE(model.store().preferences().followDefaultDevice);

    // A switch the model refuses falls back: the login item is not shown here, but processing is.
    w.click(window.processingSwitch());
    EXPECT_FALSE(model.store().preferences().processingEnabled);
    EXPECT_FALSE(window.processingSwitch()->isOn());
    EXPECT_FALSE(usable(window.listenRow()));

    // Calibration: play, Return saves the level, which ends playing.
    w.click(window.testAudioButton());
    ASSERT_TRUE(model.calibration().isPlaying());
    QTest::keyClick(&window, Qt::Key_Return);
    w.settle();
    EXPECT_FALSE(model.calibration().isPlaying());
    ASSERT_TRUE(model.currentProfile()->calibration);
    EXPECT_EQ(text(window.calibrationText()), "This output has a saved comfort reference.");

    // Reset asks first; Cancel keeps everything.
    model.setMode(SoundMode::dialogue);
    w.settle();
    w.click(window.resetButton());
    EXPECT_TRUE(model.currentProfile()->calibration) << "nothing is forgotten by the first press";
    EXPECT_TRUE(shown(w, window.resetQuestion()));
    EXPECT_FALSE(shown(w, window.resetButton()));
    w.click(window.cancelResetButton());
    EXPECT_FALSE(shown(w, window.resetQuestion()));
    EXPECT_TRUE(shown(w, window.resetButton()));
    EXPECT_TRUE(model.currentProfile()->calibration);
    EXPECT_EQ(model.currentProfile()->mode, SoundMode::dialogue);
    w.click(window.resetButton());
    w.click(window.confirmResetButton());
    EXPECT_FALSE(model.currentProfile()->calibration);
    EXPECT_EQ(model.currentProfile()->mode, SoundMode::balanced);
    EXPECT_FALSE(shown(w, window.resetQuestion()));
    EXPECT_TRUE(shown(w, window.resetButton()));
}

// A question left open is about the output it was asked for: choosing another output closes it, so a
// confirmation never resets an output the user did not ask about.
TEST(MainWindow, AnOpenResetQuestionClosesWithAnotherOutput) {
    AppModelHarness app;
    speakers(app);
    app.addOutput("headphones", "Headphones", SystemVolume::settable);
    AppModel& model = app.launch();
    Window w(app);
    const std::string first = model.selectedDevice()->uid;
    model.setMode(SoundMode::night);
    w.settle();
    w.click(w.window.resetButton());
    ASSERT_TRUE(shown(w, w.window.resetQuestion()));
    for (const AudioDevice& device : model.devices()) {
        if (device.uid != first) {
            model.selectDevice(device);
        }
    }
    w.settle();
    EXPECT_FALSE(shown(w, w.window.resetQuestion()));
    EXPECT_TRUE(shown(w, w.window.resetButton()));
}

// An imported level waits for confirmation: the button beside its text confirms it, keeping its level.
TEST(MainWindow, AnImportedCalibrationIsConfirmedWhereItIsShown) {
    AppModelHarness app;
    speakers(app);
    {
        ProfileStore previous(app.defaults);
        DeviceProfile profile = DeviceProfile::makeDefault("speakers", "Speakers");
        profile.calibration = CalibrationRecord{Timestamp{7.0e8}, 0.5f, true};
        previous.setProfile(profile);
        previous.save();
    }
    AppModel& model = app.launch();
    Window w(app);
    EXPECT_EQ(text(w.window.calibrationText()), "Imported calibration needs confirmation on this output.");
    ASSERT_TRUE(shown(w, w.window.confirmCalibrationButton()));
    w.click(w.window.confirmCalibrationButton());
    ASSERT_TRUE(model.currentProfile()->calibration);
    EXPECT_FALSE(model.currentProfile()->calibration->needsConfirmation);
    EXPECT_EQ(model.currentProfile()->calibration->volumeAtCalibration, std::optional<float>(0.5f))
        << "the imported level is what is kept";
    EXPECT_EQ(text(w.window.calibrationText()), "This output has a saved comfort reference.");
    EXPECT_FALSE(shown(w, w.window.confirmCalibrationButton()));
    app.loop.advance(1);
    const DeviceProfile stored = ProfileStore(app.defaults).profile("speakers", "Speakers");
    ASSERT_TRUE(stored.calibration);
    EXPECT_FALSE(stored.calibration->needsConfirmation) << "saved";
}

// With the live preview off the column ends under Calibration: the window is no taller than its content,
// so no empty band is left at its bottom; with the preview on it opens at its ideal height and scrolls.
TEST(MainWindow, NoEmptyBandUnderCalibration) {
    for (const bool preview : {false, true}) {
        SCOPED_TRACE(preview);
        AppModelHarness app;
        speakers(app);
        GlobalPreferences preferences = testing::preferencesWithProcessing(true);
        preferences.livePreviewEnabled = preview;
        app.storePreferences(preferences);
        AppModel& model = app.launch();
        Window w(app, 1000);
        MainWindow& window = w.window;
        const int resetBottom =
            window.resetButton()->mapTo(&window, QPoint(0, window.resetButton()->height())).y();
        if (!preview) {
            EXPECT_LE(window.height() - resetBottom, 24 + 8) << "only the column's margin under the last row";
            EXPECT_LT(window.height(), 700);
        } else {
            EXPECT_EQ(window.height(), 700);
        }
        // Switching the preview on makes room for it, up to the ideal height; off, the band goes again.
        model.setLivePreviewEnabled(!preview);
        w.settle();
        if (preview) {
            EXPECT_LT(window.height(), 700);
        } else {
            EXPECT_EQ(window.height(), 700);
        }
    }
}

TEST(MainWindow, ManyAnnouncementsInOneTurnGiveOneRefreshAfterTheChange) {
    AppModelHarness app;
    speakers(app);
    processingOn(app);
    AppModel& model = app.launch();
    Window w(app);
    // Neither change is followed by settling, on purpose: both announcements must still be waiting
    // when the label is read. It then goes from 50% straight to 80%, with no stop at 30%.
    model.setIntensity(0.3);
    model.setIntensity(0.8);
    EXPECT_EQ(text(w.window.intensity()->percentLabel()), "50%") << "nothing is read inside the change";
    app.loop.runPending();
    EXPECT_EQ(text(w.window.intensity()->percentLabel()), "80%");
}

TEST(MainWindow, LivePreviewFollowsTheMeter) {
    AppModelHarness app;
    const AudioObjectID output = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(output);
    GlobalPreferences preferences = testing::preferencesWithProcessing(true);
    preferences.livePreviewEnabled = true;
    app.storePreferences(preferences);
    AppModel& model = app.launch();
    Window w(app);
    model.applyRoute(); // as the window's appearance does
    ASSERT_TRUE(shown(w, w.window.livePreviewSection()));
    EXPECT_EQ(text(w.window.livePreview()->inputValueLabel()), "silence");

    app.hardware.setSystemTone(1000, 0.5f);
    // Wait (in virtual time) for the route to measure the tone and publish it.
    for (int tick = 0; tick < 200 && model.route().meterUpdates().snapshot().inputLoudnessLUFS < -60;
         ++tick) {
        for (int cycle = 0; cycle < 5; ++cycle) {
            app.hardware.renderCycle(512);
        }
        app.loop.advance(0.05);
    }
    w.settle();
    const DSPMeterSnapshot& meter = model.route().meterUpdates().snapshot();
    ASSERT_GT(meter.inputLoudnessLUFS, -60);
    EXPECT_NE(text(w.window.livePreview()->inputValueLabel()), "silence");
    EXPECT_GT(w.window.livePreview()->inputBar()->position(), 0.0f);
    EXPECT_NE(text(w.window.livePreview()->sentenceLabel()), "Waiting for audio");
    w.keepPicture("live-preview");

    // The sound stops and the route's audio thread with it (its links are passive): the preview must not
    // keep showing the last sound.
    app.loop.advance(1);
    w.settle();
    EXPECT_EQ(text(w.window.livePreview()->inputValueLabel()), "silence");
    EXPECT_EQ(text(w.window.livePreview()->outputValueLabel()), "silence");
    EXPECT_EQ(text(w.window.livePreview()->sentenceLabel()), "Waiting for audio");
    EXPECT_EQ(w.window.livePreview()->inputBar()->position(), 0.0f);
    w.keepPicture("live-preview-after-the-sound");
}

// One notch of a mouse wheel over a control, as the pointer passes on its way down the column.
void wheelOver(QWidget* control) {
    const QPointF centre = QRectF(control->rect()).center();
    QWheelEvent notch(centre, control->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(control, &notch);
}

// The window is one scrolling column: a wheel over a control the user has not chosen scrolls it, and changes
// neither the output nor a level. Once the user has chosen the control (it has focus), the wheel is its own.
TEST(MainWindow, AWheelOverAControlWithoutFocusScrollsTheWindow) {
    struct Row {
        const char* name;
        std::function<QWidget*(MainWindow&)> control;
        std::function<std::string(AppModel&)> value; // what the control changes in the model
    };
    const auto profileValue = [](double DeviceProfile::*field) {
        return [field](AppModel& model) { return std::to_string(*model.currentProfile().*field); };
    };
    const Row rows[] = {
        {"OutputPicker", [](MainWindow& window) -> QWidget* { return window.outputPicker(); },
         [](AppModel& model) {
             return model.selectedDevice()->uid +
                    (model.store().preferences().followDefaultDevice ? " following" : " picked");
         }},
        {"Volume", [](MainWindow& window) -> QWidget* { return window.volume()->slider(); },
         profileValue(&DeviceProfile::volume)},
        {"Intensity", [](MainWindow& window) -> QWidget* { return window.intensity()->slider(); },
         profileValue(&DeviceProfile::intensity)},
        {"DialogueClarity", [](MainWindow& window) -> QWidget* { return window.dialogueClarity()->slider(); },
         profileValue(&DeviceProfile::dialogueClarity)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        const AudioObjectID first = app.addOutput("first", "First", SystemVolume::settable);
        app.addOutput("second", "Second", SystemVolume::settable);
        app.addOutput("third", "Third", SystemVolume::settable);
        app.hardware.setDefaultOutput(first);
        processingOn(app);
        AppModel& model = app.launch();
        model.setOwnVolume(0.5);
        model.setDialogueClarity(0.5);
        Window w(app, 400); // short: the column scrolls
        QWidget* control = row.control(w.window);
        QScrollBar* scroll = w.window.findChild<QScrollArea*>()->verticalScrollBar();
        ASSERT_GT(scroll->maximum(), 0) << "nothing to scroll";
        scroll->setValue(scroll->maximum() / 2);
        const int scrolled = scroll->value();
        const std::string before = row.value(model);

        wheelOver(control);
        w.settle();
        EXPECT_EQ(row.value(model), before) << "the wheel changed the control";
        EXPECT_GT(scroll->value(), scrolled) << "the window did not scroll";

        control->setFocus();
        wheelOver(control);
        w.settle();
        EXPECT_NE(row.value(model), before) << "a chosen control takes the wheel";
    }
}

// Output names and messages come from outside: shown as they are, never as markup.
TEST(MainWindow, NamesAndMessagesAreShownAsTheyAre) {
    const std::string name = "<h1>USB DAC</h1>";
    AppModelHarness app;
    const AudioObjectID output = app.addOutput("usb", name, SystemVolume::settable);
    app.hardware.setDefaultOutput(output);
    GlobalPreferences preferences = testing::preferencesWithProcessing(true);
    preferences.livePreviewEnabled = true;
    app.storePreferences(preferences);
    AppModel& model = app.launch();
    model.reportProblem("<b>" + name + "</b> could not be read.");
    app.hardware.injectFault(SimulatedHardware::Fault{SimulatedHardware::Operation::createAggregateDevice});
    model.applyRoute(); // recovering: both status lines name the output
    Window w(app);
    ASSERT_EQ(model.route().state(), AudioRouteState::recovering(name, 1));

    // What a screen reader reads is what is drawn; for rich text it is the text without its tags.
    const auto read = [](QWidget* label) {
        return QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name).toStdString();
    };
    struct Row {
        const char* name;
        QLabel* label;
        std::string shown;
    };
    const Row rows[] = {
        {"StatusLine", w.window.statusLine(), "Reconnecting \u00B7 " + name},
        {"LivePreviewSentence", w.window.livePreview()->sentenceLabel(),
         "Trying to reach " + name + " again (1 of 3)"},
        {"Error", w.window.errorLabel(), "<b>" + name + "</b> could not be read."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.label, nullptr);
        EXPECT_EQ(row.label->text().toStdString(), row.shown);
        EXPECT_EQ(read(row.label), row.shown);
    }
    EXPECT_EQ(shownToolTip(w.window.statusLine()), "Reconnecting \u00B7 " + name) << "the tooltip too";

    // The failure's reason, under the status line.
    app.loop.advance(10);
    w.settle();
    ASSERT_EQ(model.route().state().state, AudioRouteState::Case::failed);
    EXPECT_TRUE(shown(w, w.window.statusReason()));
    EXPECT_EQ(read(w.window.statusReason()), model.route().state().message);
}

// The output chosen in the picker is unplugged: the picker, the status line and the route keep naming it,
// marked as disconnected, and the reason the route gave up is there to read in full. When it is back, it is
// an output like any other again.
TEST(MainWindow, AnUnpluggedOutputStaysChosenAndMarked) {
    AppModelHarness app;
    const AudioObjectID aux = app.addOutput("aux", "aux line out", SystemVolume::settable);
    AudioObjectID usb = app.addOutput("usb", "USB Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(aux);
    processingOn(app);
    AppModel& model = app.launch();
    model.selectDevice(AudioDevice{usb, "usb", "USB Speakers"});
    Window w(app);
    QComboBox* picker = w.window.outputPicker();
    const auto pickerNames = [&] {
        std::vector<std::string> names;
        for (int index = 0; index < picker->count(); ++index) {
            names.push_back(picker->itemText(index).toStdString());
        }
        return names;
    };

    app.hardware.removeDevice(usb);
    app.loop.advance(0.5);
    w.settle();
    EXPECT_EQ(picker->currentText().toStdString(), "USB Speakers (disconnected)");
    EXPECT_EQ(pickerNames(), (std::vector<std::string>{"aux line out", "USB Speakers (disconnected)"}));
    const auto* items = qobject_cast<QStandardItemModel*>(picker->model());
    EXPECT_FALSE(items->item(1)->isEnabled()) << "nothing to pick while it is away";
    EXPECT_EQ(text(w.window.statusLine()), "Reconnecting \u00B7 USB Speakers");
    EXPECT_FALSE(shown(w, w.window.statusReason()));

    app.loop.advance(10);
    w.settle();
    ASSERT_EQ(model.route().state().state, AudioRouteState::Case::failed);
    EXPECT_EQ(picker->currentText().toStdString(), "USB Speakers (disconnected)");
    EXPECT_EQ(text(w.window.statusLine()), "Needs attention");
    ASSERT_TRUE(shown(w, w.window.statusReason()));
    EXPECT_EQ(text(w.window.statusReason()), model.route().state().message);
    EXPECT_FALSE(model.route().state().message.empty());

    usb = app.addOutput("usb", "USB Speakers", SystemVolume::settable);
    app.loop.advance(0.5);
    w.settle();
    EXPECT_EQ(pickerNames(), (std::vector<std::string>{"aux line out", "USB Speakers"}));
    EXPECT_EQ(picker->currentText().toStdString(), "USB Speakers");
    EXPECT_EQ(text(w.window.statusLine()), "On \u00B7 USB Speakers \u00B7 Balanced");
    EXPECT_FALSE(shown(w, w.window.statusReason()));
    EXPECT_EQ(app.routeOutputUID(), "usb");
}

// The warning follows the system volume as it moves, not only after some other change of the model.
TEST(MainWindow, TheCalibrationWarningFollowsTheSystemVolume) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable, 0.5f);
    app.hardware.setDefaultOutput(speakers);
    AppModel& model = app.launch();
    model.saveCalibration();
    Window w(app);
    ASSERT_FALSE(shown(w, w.window.calibrationWarning()));

    struct Step {
        float volume;
        bool warns;
    };
    for (const Step step : {Step{0.8f, true}, Step{0.55f, false}, Step{0.2f, true}, Step{0.5f, false}}) {
        SCOPED_TRACE(step.volume);
        app.hardware.setVolume(speakers, 1, step.volume);
        w.settle();
        EXPECT_EQ(shown(w, w.window.calibrationWarning()), step.warns);
    }
}

} // namespace
} // namespace calmora

// The tests create widgets, which need a QApplication, so this file has its own main.
int main(int argc, char** argv) {
    // Also when ctest lists the tests, outside the environment it gives each test.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Qt picks its platform plugin while QApplication is constructed, so this must come first.
        // A value that is already set is kept, which lets a person run the tests on a real
        // display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
