// The tray panel over a model on simulated hardware and the virtual-clock loop: what each row shows in each
// state, when the output menu is rebuilt, and that commands run only after the panel has closed.

#include "TrayController.h"

#include "AppModelHarness.h"
#include "ElidedLabel.h"
#include "MenuCommandRow.h"
#include "MenuSegmentedView.h"
#include "MenuStepSliderView.h"
#include "MenuSwitchView.h"
#include "MenuTextView.h"
#include "SegmentedControl.h"
#include "SliderValues.h"
#include "StatusMenuContent.h"
#include "TrayPanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QMenu>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <gtest/gtest.h>

namespace calmora {
namespace {

using testing::AppModelHarness;
using testing::SystemVolume;

// How often the controller has called each of the actions it was given.
struct Calls {
    int openMain = 0;
    int openSettings = 0;
    int updates = 0;
    int terminate = 0;
};

// A launched model and its tray controller; the panel is opened at a fixed spot.
class Tray {
public:
    // The four actions follow the order of the controller's Actions: open the main window, open
    // the settings, check for updates, terminate. They count through this, and calls is declared
    // before controller, so the counters exist before the controller does and outlast it.
    explicit Tray(AppModelHarness& app)
        : m_app(app), controller(*app.model, app.loop,
                                 {[this] { ++calls.openMain; }, [this] { ++calls.openSettings; },
                                  [this] { ++calls.updates; }, [this] { ++calls.terminate; }},
                                 false) {}

    // Work waits in two queues: the harness's virtual loop and Qt's own events. The loop goes
    // first, so that events its work posts to Qt are handled in the same call.
    void settle() {
        m_app.loop.runPending();
        QCoreApplication::processEvents();
    }
    void open() {
        // The rectangle stands for the tray icon, 24 pixels square at the top edge of the screen.
        controller.togglePanel(QRect(100, 0, 24, 24));
        settle();
    }
    std::vector<QAction*> outputActions() const {
        std::vector<QAction*> actions;
        for (QAction* action : controller.outputMenu()->actions()) {
            actions.push_back(action);
        }
        return actions;
    }
    std::vector<QString> outputTitles() const {
        std::vector<QString> titles;
        for (QAction* action : outputActions()) {
            titles.push_back(action->text());
        }
        return titles;
    }
    std::vector<bool> checks() const {
        std::vector<bool> checked;
        for (QAction* action : outputActions()) {
            checked.push_back(action->isChecked());
        }
        return checked;
    }

private:
    // Declared ahead of the public members because members are initialised in the order of their
    // declaration. The harness itself belongs to the test, which creates it before the Tray so
    // that it is destroyed after it.
    AppModelHarness& m_app;

public:
    Calls calls;
    TrayController controller;
};

QString textOf(const ElidedLabel* label) {
    return label->text();
}

TEST(TrayController, RowsInTheirOrderWithSeparators) {
    AppModelHarness app;
    app.launch();
    Tray tray(app);
    std::vector<QString> order;
    // children() is in the order of creation. Layouts are children too but not widgets, and a
    // child that is a window of its own, such as a menu, is not a row; both are skipped.
    for (QObject* child : tray.controller.panel()->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget == nullptr || widget->isWindow()) {
            continue;
        }
        if (auto* command = qobject_cast<MenuCommandRow*>(widget)) {
            order.push_back(command->text());
        } else if (widget == tray.controller.switchView()) {
            order.push_back("switch");
        } else if (widget == tray.controller.statusView()) {
            order.push_back("status");
        } else if (widget == tray.controller.volumeView()) {
            order.push_back("volume");
        } else if (widget == tray.controller.listenView()) {
            order.push_back("listen");
        } else if (widget == tray.controller.modeView()) {
            order.push_back("mode");
        } else if (widget == tray.controller.intensityView()) {
            order.push_back("intensity");
        } else {
            // Whatever is not a known row counts as a separator, so a new kind of row shows up as
            // one separator too many and fails the comparison.
            order.push_back("separator");
        }
    }
    // No output was added, so the output row has its bare title here, without a device name.
    const std::vector<QString> expected = {"switch",
                                           "status",
                                           "separator",
                                           "Output",
                                           "separator",
                                           "volume",
                                           "listen",
                                           "mode",
                                           "intensity",
                                           "separator",
                                           QStringLiteral("Open Calmora\u2026"),
                                           QStringLiteral("Settings\u2026"),
                                           QStringLiteral("Check for Updates\u2026"),
                                           "Quit Calmora"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(textOf(tray.controller.switchView()->title()), QStringLiteral("Calmora"));
    EXPECT_EQ(textOf(tray.controller.volumeView()->titleLabel()), QStringLiteral("Volume"));
    EXPECT_EQ(textOf(tray.controller.intensityView()->titleLabel()), QStringLiteral("Intensity"));
    EXPECT_EQ(textOf(tray.controller.listenView()->caption()), QStringLiteral("Listen to"));
    EXPECT_EQ(textOf(tray.controller.modeView()->caption()), QStringLiteral("Sound mode"));
    EXPECT_EQ(tray.controller.modeView()->control()->segment(2)->text(), QStringLiteral("Night"));
}

// Every enabled rule and value of the rows against a table of states.
struct StateRow {
    // One state of the model: prepare sets up the hardware and the stored preferences before the
    // launch, act changes the launched model, and expected is what the content and the widgets
    // must then show. An empty expected title leaves the two status lines to whatever the content
    // says.
    std::string name;
    std::function<void(AppModelHarness&)> prepare;
    std::function<void(AppModel&)> act;
    StatusMenuContent expected;
    std::string stateWord;
};

std::vector<StateRow> stateRows() {
    // Shared by the rows that need a working output with processing already on at launch.
    const auto speakers = [](AppModelHarness& app) {
        app.addOutput("speakers", "Speakers", SystemVolume::settable);
        app.storePreferences(testing::preferencesWithProcessing(true));
    };
    std::vector<StateRow> rows;
    {
        StateRow row{"NoOutput", [](AppModelHarness&) {}, [](AppModel&) {}, {}, "Off"};
        row.expected.title = "No output device";
        row.expected.subtitle = "Connect or enable an output device";
        row.expected.outputTitle = "Output";
        row.expected.volume = {0, false};
        row.expected.listen = {0, false};
        row.expected.mode = {0, false};
        row.expected.intensity = {0, false};
        rows.push_back(row);
    }
    {
        StateRow row{
            "NoOutputProcessingOn",
            [](AppModelHarness& app) { app.storePreferences(testing::preferencesWithProcessing(true)); },
            [](AppModel& model) { model.setBypass(true); },
            {},
            "On"};
        // With no output the rows are disabled, but they keep what the model holds: processing
        // stays on, and bypass still selects the second segment of "Listen to".
        row.expected.title = "No output device";
        row.expected.subtitle = "Connect or enable an output device";
        row.expected.processingEnabled = true;
        row.expected.outputTitle = "Output";
        row.expected.listen = {1, false};
        rows.push_back(row);
    }
    {
        StateRow row{"MutedShowsZero",
                     speakers,
                     [](AppModel& model) {
                         model.setOwnVolume(0.7);
                         model.setOwnMuted(true);
                         model.setMode(SoundMode::night);
                         model.setIntensity(0.35);
                     },
                     {},
                     "On"};
        row.expected.processingEnabled = true;
        row.expected.outputTitle = "Output: Speakers";
        // The own volume is 0.7, yet the muted row shows 0 and stays enabled, so the user can
        // still move it.
        row.expected.volume = {0, true};
        row.expected.muted = true;
        row.expected.listen = {0, true};
        // Night is the third segment and so has index 2.
        row.expected.mode = {2, true};
        row.expected.intensity = {0.35, true};
        rows.push_back(row);
    }
    {
        StateRow row{
            "ProcessingOffKeepsTheModeEnabled",
            [](AppModelHarness& app) { app.addOutput("speakers", "Speakers", SystemVolume::settable); },
            [](AppModel& model) {
                model.setMode(SoundMode::dialogue);
                model.setBypass(true);
            },
            {},
            "Off"};
        // Nothing is stored and nothing switches processing on, so it is off after the launch.
        row.expected.outputTitle = "Output: Speakers";
        // The own volume is only offered while processing or for an output without a system volume.
        row.expected.volume = {1, false};
        // Bypass has nothing to act on without processing, so its row is disabled while still
        // showing the choice; mode and intensity can be set in advance.
        row.expected.listen = {1, false};
        row.expected.mode = {1, true};
        row.expected.intensity = {0.5, true};
        rows.push_back(row);
    }
    return rows;
}

class TrayRows : public ::testing::TestWithParam<StateRow> {};

TEST_P(TrayRows, ShowWhatTheModelSays) {
    const StateRow& row = GetParam();
    AppModelHarness app;
    row.prepare(app);
    // The order matters: prepare has to run before the launch, which reads the preferences, and
    // act needs the launched model. The tray is built in between, so what act changes must reach
    // widgets that already exist.
    AppModel& model = app.launch();
    Tray tray(app);
    row.act(model);
    tray.settle();

    // A copy, because the parameter is const and shared, while the status lines may be filled in
    // below.
    StatusMenuContent expected = row.expected;
    const StatusMenuContent content = statusMenuContent(model);
    if (expected.title.empty()) {
        expected.title = content.title; // the status lines have tests of their own
        expected.subtitle = content.subtitle;
    }
    EXPECT_EQ(content.title, expected.title);
    EXPECT_EQ(content.processingEnabled, expected.processingEnabled);
    EXPECT_EQ(content.outputTitle, expected.outputTitle);
    EXPECT_EQ(content.volume, expected.volume);
    EXPECT_EQ(content.muted, expected.muted);
    EXPECT_EQ(content.listen, expected.listen);
    EXPECT_EQ(content.mode, expected.mode);
    EXPECT_EQ(content.intensity, expected.intensity);

    // And the widgets show it.
    const TrayController& c = tray.controller;
    EXPECT_EQ(c.statusView()->title()->text().toStdString(), expected.title);
    EXPECT_EQ(c.statusView()->subtitle()->text().toStdString(), expected.subtitle);
    EXPECT_EQ(c.switchView()->toggle()->isOn(), expected.processingEnabled);
    EXPECT_EQ(c.switchView()->state()->text().toStdString(), row.stateWord);
    EXPECT_EQ(c.outputItem()->text().toStdString(), expected.outputTitle);
    // The slider holds whole ten-thousandths, so a value read back from it can be off by a
    // rounding.
    EXPECT_NEAR(c.volumeView()->sliderValue(), expected.volume.value, 1e-4);
    EXPECT_EQ(c.volumeView()->slider()->isEnabled(), expected.volume.enabled);
    // Muted, the slider rests at 0 and the row says why; otherwise the percentage.
    EXPECT_EQ(c.volumeView()->valueLabel()->text().toStdString(),
              expected.muted ? std::string("Muted") : percentText(expected.volume.value));
    EXPECT_EQ(c.listenView()->control()->current(), expected.listen.index);
    EXPECT_EQ(c.listenView()->control()->isEnabled(), expected.listen.enabled);
    EXPECT_EQ(c.modeView()->control()->current(), expected.mode.index);
    EXPECT_EQ(c.modeView()->control()->isEnabled(), expected.mode.enabled);
    EXPECT_NEAR(c.intensityView()->sliderValue(), expected.intensity.value, 1e-4);
    EXPECT_EQ(c.intensityView()->slider()->isEnabled(), expected.intensity.enabled);
    // No row has more than one output, so an item that is listed is also the selected one. Without
    // an output the loop has nothing to check.
    for (const bool checked : tray.checks()) {
        EXPECT_EQ(checked, model.selectedDevice().has_value());
    }
}

// googletest accepts only letters, digits and underscores in the name of a parameterised case, and
// the names have to differ from each other.
INSTANTIATE_TEST_SUITE_P(States, TrayRows, ::testing::ValuesIn(stateRows()), testing::rowName<StateRow>);

TEST(TrayController, TheOutputMenuIsRebuiltOnlyWhenTheListOrTheSelectionChanges) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    AppModel& model = app.launch();
    Tray tray(app);
    // Kept as pointers and not as titles: a rebuilt menu could have the same titles but would hold
    // new actions.
    const std::vector<QAction*> first = tray.outputActions();
    ASSERT_EQ(first.size(), 1u);
    // The signature lists id:name for each output, joined by "|", and then "#" with the selected
    // id. With the ids 5 and 7, two outputs would give "5:Speakers|7:USB DAC#5".
    EXPECT_EQ(tray.controller.outputSignature(),
              std::to_string(speakers) + ":Speakers#" + std::to_string(speakers));

    tray.controller.refresh();
    tray.controller.refresh();
    EXPECT_EQ(tray.outputActions(), first) << "an unchanged list leaves the menu's items alone";

    // The new output is not selected, so the part after "#" stays as it was and the list alone
    // makes the menu change.
    const AudioObjectID usb = app.addOutput("usb", "USB DAC", SystemVolume::settable);
    tray.settle();
    EXPECT_EQ(tray.outputTitles(), (std::vector<QString>{"Speakers", "USB DAC"}));
    EXPECT_EQ(tray.controller.outputSignature(), std::to_string(speakers) + ":Speakers|" +
                                                     std::to_string(usb) + ":USB DAC#" +
                                                     std::to_string(speakers));

    // The same output under a new name is a new list.
    app.hardware.removeDevice(usb);
    app.addOutput("usb", "USB DAC (renamed)", SystemVolume::settable);
    tray.settle();
    EXPECT_EQ(tray.outputTitles(), (std::vector<QString>{"Speakers", "USB DAC (renamed)"}));
    (void)model;
}

TEST(TrayController, SameNamesAreBothListedAndTheCheckFollowsTheID) {
    AppModelHarness app;
    app.addOutput("first", "USB Audio", SystemVolume::settable);
    const AudioObjectID second = app.addOutput("second", "USB Audio", SystemVolume::settable);
    app.addOutput("ampersand", "Bass & Treble", SystemVolume::settable);
    AppModel& model = app.launch();
    Tray tray(app);
    // The device is looked up by its id, because the name fits two of them.
    for (const AudioDevice& device : model.devices()) {
        if (device.id == second) {
            model.selectDevice(device);
        }
    }
    tray.settle();
    std::vector<QString> titles;
    std::vector<bool> checks;
    // The expected lists follow the model's own order, so the test does not fix how outputs are
    // sorted. An action's text takes a single "&" as the mark of a shortcut key, so the menu needs
    // "&&" to show one.
    for (const AudioDevice& device : model.devices()) {
        titles.push_back(device.name == "USB Audio" ? "USB Audio" : "Bass && Treble");
        checks.push_back(device.id == second);
    }
    EXPECT_EQ(tray.outputTitles(), titles);
    EXPECT_EQ(tray.checks(), checks);
    // Guards the expectation itself: if the second output were not in the model's list, two lists
    // without any check would agree.
    EXPECT_EQ(std::count(checks.begin(), checks.end(), true), 1);
}

TEST(TrayController, FortyCharacterNamesAreCutTo35AndAnEllipsis) {
    AppModelHarness app;
    const std::string name = "Living Room Speakers over the Fireplace X"; // 41
    // The first 35 characters are "Living Room Speakers over the Firep", and with the ellipsis the
    // item shows 36. The name is plain ASCII, so bytes and characters are the same here.
    const std::string cut = name.substr(0, 35) + "\u2026";
    app.addOutput("long", name.substr(0, 40), SystemVolume::settable);
    app.launch();
    Tray tray(app);
    EXPECT_EQ(tray.outputTitles(), (std::vector<QString>{QString::fromStdString(cut)}));
    // The output row uses the same cut name after its own prefix, which does not count towards the
    // 35.
    EXPECT_EQ(tray.controller.outputItem()->text().toStdString(), "Output: " + cut);
}

TEST(TrayController, ChoosingAnOutputTakesEffectAfterThePanelClosed) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.addOutput("usb", "USB DAC", SystemVolume::settable);
    AppModel& model = app.launch();
    Tray tray(app);
    tray.open();
    ASSERT_TRUE(tray.controller.panel()->isVisible());
    ASSERT_EQ(model.selectedDevice()->uid, "speakers");

    // The trigger closes the panel at once but leaves the choice on the loop, so the model and the
    // check marks still show the old output until settle().
    tray.outputActions()[1]->trigger();
    EXPECT_FALSE(tray.controller.panel()->isVisible());
    EXPECT_EQ(model.selectedDevice()->uid, "speakers") << "nothing changes before a later loop turn";
    EXPECT_EQ(tray.checks(), (std::vector<bool>{true, false}));
    tray.settle();
    EXPECT_EQ(model.selectedDevice()->uid, "usb");
    EXPECT_EQ(tray.checks(), (std::vector<bool>{false, true}));
    EXPECT_EQ(tray.controller.outputItem()->text(), QStringLiteral("Output: USB DAC"));

    // An item whose output has gone, or that carries no output id, changes nothing.
    tray.controller.selectOutput(QVariant::fromValue(std::uint32_t{9999}));
    tray.controller.selectOutput(QVariant(QStringLiteral("usb")));
    tray.settle();
    EXPECT_EQ(model.selectedDevice()->uid, "usb");
}

TEST(TrayController, TheSwitchAndTheCommandsActOnALaterTurn) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    // Starts the route, so that the switch is used while audio is being processed.
    model.applyRoute();
    app.loop.runPending();
    Tray tray(app);
    tray.open();

    QTest::mouseClick(tray.controller.switchView()->toggle(), Qt::LeftButton);
    // The click has left a request on the loop; the preference changes in settle(), and the switch
    // and its word follow the model from there.
    EXPECT_TRUE(model.store().preferences().processingEnabled);
    EXPECT_TRUE(tray.controller.panel()->isVisible()) << "a row keeps the panel open";
    tray.settle();
    EXPECT_FALSE(model.store().preferences().processingEnabled);
    EXPECT_FALSE(tray.controller.switchView()->toggle()->isOn());
    EXPECT_EQ(tray.controller.switchView()->state()->text(), QStringLiteral("Off"));

    struct Row {
        const char* name;
        // Pointers to the accessor and to its counter, so that one loop can check the three
        // commands in the same way.
        MenuCommandRow* (TrayController::*item)() const;
        int Calls::*counter;
    };
    const Row rows[] = {
        {"open", &TrayController::openMainItem, &Calls::openMain},
        {"settings", &TrayController::settingsItem, &Calls::openSettings},
        {"updates", &TrayController::updateItem, &Calls::updates},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tray.open();
        QTest::mouseClick((tray.controller.*row.item)(), Qt::LeftButton);
        EXPECT_FALSE(tray.controller.panel()->isVisible());
        // Zero here and one after settle() shows that the command ran once, and not while the
        // panel was still closing.
        EXPECT_EQ(tray.calls.*row.counter, 0);
        tray.settle();
        EXPECT_EQ(tray.calls.*row.counter, 1);
    }
}

TEST(TrayController, QuitStopsTheAudioBeforeAskingToEnd) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    app.loop.runPending();
    // Without this the check at the end would also pass for a route that never started.
    ASSERT_FALSE(app.routeUID().empty());
    Tray tray(app);
    tray.open();
    // The shortcut works while the panel is open.
    QTest::keyClick(tray.controller.panel(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(tray.controller.panel()->isVisible());
    // Closing the panel is immediate, while stopping the route and asking to end both wait for the
    // next turn of the loop.
    EXPECT_EQ(tray.calls.terminate, 0);
    EXPECT_FALSE(app.routeUID().empty());
    tray.settle();
    EXPECT_EQ(tray.calls.terminate, 1);
    EXPECT_TRUE(app.routeUID().empty()) << "the route is stopped before the application is asked to end";
}

// The output chosen in the panel is unplugged: the output menu and the "Output" row keep it, checked and
// marked as disconnected, beside the status that names it; back, it is listed as any other.
TEST(TrayController, AnUnpluggedOutputStaysChosenAndMarked) {
    AppModelHarness app;
    const AudioObjectID aux = app.addOutput("aux", "aux line out", SystemVolume::settable);
    // Not const: the output gets its id again when it is plugged back in, and what stays the same
    // is the uid "usb".
    AudioObjectID usb = app.addOutput("usb", "USB Speakers", SystemVolume::settable);
    // The default output is the other one, so falling back to the default would move the check
    // mark and be noticed.
    app.hardware.setDefaultOutput(aux);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.selectDevice(AudioDevice{usb, "usb", "USB Speakers"});
    Tray tray(app);
    tray.open();

    app.hardware.removeDevice(usb);
    // Half a second of virtual time lets the model's timed reaction to the loss run before the
    // rows are looked at.
    app.loop.advance(0.5);
    tray.settle();
    ASSERT_EQ(tray.outputTitles(), (std::vector<QString>{"aux line out", "USB Speakers (disconnected)"}));
    EXPECT_EQ(tray.checks(), (std::vector<bool>{false, true}));
    EXPECT_FALSE(tray.outputActions()[1]->isEnabled()) << "nothing to pick while it is away";
    EXPECT_EQ(tray.controller.outputItem()->text(), QStringLiteral("Output: USB Speakers (disconnected)"));
    // text() would contain the mark even if it were cut off on screen, so the drawn text is
    // checked as well.
    EXPECT_TRUE(tray.controller.outputItem()->shownText().endsWith(QStringLiteral("(disconnected)")));
    EXPECT_EQ(textOf(tray.controller.statusView()->title()),
              QStringLiteral("Reconnecting \u00B7 USB Speakers"));

    usb = app.addOutput("usb", "USB Speakers", SystemVolume::settable);
    app.loop.advance(0.5);
    tray.settle();
    ASSERT_EQ(tray.outputTitles(), (std::vector<QString>{"aux line out", "USB Speakers"}));
    EXPECT_EQ(tray.checks(), (std::vector<bool>{false, true}));
    // The entry can be picked again, and the check has stayed on it although the user did nothing.
    EXPECT_TRUE(tray.outputActions()[1]->isEnabled());
    EXPECT_EQ(tray.controller.outputItem()->text(), QStringLiteral("Output: USB Speakers"));
    EXPECT_EQ(textOf(tray.controller.statusView()->title()), QStringLiteral("USB Speakers \u00B7 Balanced"));
    // The route has gone back to the output too, so the rows are not merely showing the choice.
    EXPECT_EQ(app.routeOutputUID(), "usb");
}

// However long the unplugged output's name, the row cuts the name and keeps the mark.
TEST(TrayController, TheDisconnectedMarkIsNeverCut) {
    // A name that fits, one that is too long and has brackets of its own at the end, and one made
    // of the widest letters.
    for (const std::string& name : std::vector<std::string>{
             "HDMI Display", "USB Audio DAC & Headphone Amplifier (Rear Panel)", std::string(60, 'W')}) {
        SCOPED_TRACE(name);
        AppModelHarness app;
        const AudioObjectID aux = app.addOutput("aux", "aux line out", SystemVolume::settable);
        const AudioObjectID chosen = app.addOutput("chosen", name, SystemVolume::settable);
        app.hardware.setDefaultOutput(aux);
        AppModel& model = app.launch();
        model.selectDevice(AudioDevice{chosen, "chosen", name});
        Tray tray(app);
        tray.open();
        app.hardware.removeDevice(chosen);
        app.loop.advance(0.5);
        tray.settle();
        const QString shown = tray.controller.outputItem()->shownText();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("Output: "))) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QStringLiteral(" (disconnected)"))) << shown.toStdString();
        // Measured with the row's own font: from its width go 32, another 12 and the width of the
        // detail text, and the drawn text must fit in what is left.
        EXPECT_LE(tray.controller.outputItem()->fontMetrics().horizontalAdvance(shown),
                  tray.controller.outputItem()->width() - 32 - 12 -
                      tray.controller.outputItem()->fontMetrics().horizontalAdvance(
                          tray.controller.outputItem()->detail()))
            << "it fits beside the arrow";
    }
}

// A command used once is not left highlighted when the panel opens again: neither by the pointer that was on
// it when the panel closed, nor by the keyboard focus it took.
TEST(TrayController, NoCommandStaysHighlightedAfterUse) {
    struct Row {
        const char* name;
        MenuCommandRow* (TrayController::*row)() const;
    };
    const Row rows[] = {
        {"OpenCalmora", &TrayController::openMainItem},
        {"Settings", &TrayController::settingsItem},
        {"CheckForUpdates", &TrayController::updateItem},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        app.addOutput("speakers", "Speakers", SystemVolume::settable);
        app.launch();
        Tray tray(app);
        // Twice, because the first use leaves the pointer and the focus behind; the row must light
        // up on the second use just as it did on the first.
        for (int use = 0; use < 2; ++use) {
            tray.open();
            MenuCommandRow* command = (tray.controller.*row.row)();
            // Sent by hand and never followed by a leave event, just as when a panel disappears
            // from under a pointer that does not move. The assertion after it proves that there is
            // a highlight to get rid of.
            QEnterEvent enter(QPointF(10, 5), QPointF(10, 5), command->mapToGlobal(QPointF(10, 5)));
            QCoreApplication::sendEvent(command, &enter);
            ASSERT_TRUE(command->highlighted());
            QTest::mouseClick(command, Qt::LeftButton);
            tray.settle();
            ASSERT_FALSE(tray.controller.panel()->isVisible());
        }

        tray.open();
        // Includes Quit, which was not used, so the highlight may not have moved on to a neighbour
        // either.
        for (MenuCommandRow* command : {tray.controller.openMainItem(), tray.controller.settingsItem(),
                                        tray.controller.updateItem(), tray.controller.quitItem()}) {
            EXPECT_FALSE(command->highlighted()) << command->text().toStdString();
        }
        EXPECT_EQ(QApplication::focusWidget(), tray.controller.switchView()->toggle())
            << "the keyboard starts on the first row again";
    }
}

// The switch row above says "On" or "Off": the header under it says the rest once.
TEST(TrayController, ThePanelTitleLeavesTheStateWordToTheSwitch) {
    struct Row {
        const char* name;
        std::string title;
        bool processingEnabled;
        std::string shown;
    };
    // The leading word goes when it matches the switch and something follows it, and what follows
    // then starts with a capital: "volume only" becomes "Volume only". "Off" alone stays, or the
    // title would be empty. "On" beside a switch that is off is not a repetition and stays too, as
    // do other words such as "Muted".
    const Row rows[] = {
        {"on", "On \u00B7 Fake Headphones \u00B7 Balanced", true, "Fake Headphones \u00B7 Balanced"},
        {"volume only", "Off \u00B7 volume only \u00B7 Speakers", false, "Volume only \u00B7 Speakers"},
        {"off alone", "Off", false, "Off"},
        {"another state", "Reconnecting \u00B7 Speakers", true, "Reconnecting \u00B7 Speakers"},
        {"a word the switch does not show", "On \u00B7 Speakers \u00B7 Night", false,
         "On \u00B7 Speakers \u00B7 Night"},
        {"muted", "Muted \u00B7 Speakers", true, "Muted \u00B7 Speakers"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(panelStatusTitle(row.title, row.processingEnabled), row.shown);
    }
}

// The status lines are read whole: the title on one line with the sound mode at its end, a failure's reason
// on two.
TEST(TrayController, StatusLinesWrapToTwoLines) {
    AppModelHarness app;
    const AudioObjectID headphones = app.addOutput("headphones", "Fake Headphones", SystemVolume::settable);
    app.hardware.setDefaultOutput(headphones);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.setMode(SoundMode::dialogue);
    model.applyRoute();
    Tray tray(app);
    tray.open();
    // A wrapped label breaks its text with a newline where the full text has a space. Putting the
    // space back makes the two comparable, and a cut text would still differ by its ellipsis.
    const auto shownWhole = [](const ElidedLabel* label) {
        return label->shownText().replace(QLatin1Char('\n'), QLatin1Char(' '));
    };
    const ElidedLabel* title = tray.controller.statusView()->title();
    ASSERT_EQ(title->text(), QStringLiteral("Fake Headphones \u00B7 Dialogue"));
    EXPECT_EQ(title->shownText(), title->text()) << "whole, on one line";

    // With this fault the route cannot be built again, which gives the status a reason long enough
    // to need two lines.
    app.hardware.injectFault(SimulatedHardware::Fault{SimulatedHardware::Operation::createAggregateDevice});
    model.applyRoute();
    // Ten virtual seconds leave the route time to give up, which the assertion on its state
    // confirms; no real time passes.
    app.loop.advance(10);
    tray.settle();
    ASSERT_EQ(model.route().state().state, AudioRouteState::Case::failed);
    const ElidedLabel* subtitle = tray.controller.statusView()->subtitle();
    ASSERT_EQ(subtitle->text().toStdString(), model.route().state().message);
    EXPECT_EQ(shownWhole(subtitle), subtitle->text());
    // The comparison of the text does not show how it is laid out; a label higher than one line of
    // its font does.
    EXPECT_GT(subtitle->height(), subtitle->fontMetrics().height()) << "on two lines";
}

TEST(TrayController, TheKeyboardStartsOnTheSwitchAndTabsThroughTheRows) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.storePreferences(testing::preferencesWithProcessing(true));
    app.launch();
    Tray tray(app);
    tray.open();
    const TrayController& c = tray.controller;
    // Tab passes over disabled widgets, so the expected order holds only while the volume row is
    // enabled.
    ASSERT_TRUE(c.volumeView()->slider()->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), c.switchView()->toggle());
    // The plus button is not in the list: the volume starts at 1, where plus is disabled, so Tab
    // goes from the slider to the next row.
    const std::vector<QWidget*> order = {c.outputItem(), c.volumeView()->minus(), c.volumeView()->slider(),
                                         c.listenView()->control()->segment(0)};
    for (QWidget* next : order) {
        // The key goes to whichever widget has the focus at that moment, so the loop walks on from
        // where the last step ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->accessibleName().toStdString();
    }
}

TEST(TrayController, SettingsShortcutAndEscape) {
    AppModelHarness app;
    app.launch();
    Tray tray(app);
    tray.open();
    QTest::keyClick(tray.controller.panel(), Qt::Key_Comma, Qt::ControlModifier);
    tray.settle();
    EXPECT_EQ(tray.calls.openSettings, 1);

    tray.open();
    ASSERT_TRUE(tray.controller.panel()->isVisible());
    // Escape goes where a real key press would, to the focused widget, and has to reach the panel
    // from there.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : tray.controller.panel(),
                    Qt::Key_Escape);
    EXPECT_FALSE(tray.controller.panel()->isVisible());
    tray.settle();
    // The one call is the settings command from above; Escape has closed the panel without running
    // a command.
    EXPECT_EQ(tray.calls.openMain + tray.calls.openSettings + tray.calls.terminate, 1);
}

TEST(TrayController, WorkLeftOnTheLoopDoesNothingOnceTheControllerIsGone) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    int terminations = 0;
    // Held by pointer so that it can be destroyed while the loop still has its work. The first
    // three actions are empty functions because nothing in this test triggers them.
    auto controller = std::make_unique<TrayController>(
        model, app.loop, TrayController::Actions{{}, {}, {}, [&] { ++terminations; }}, false);
    controller->togglePanel(QRect(100, 0, 24, 24));
    QTest::mouseClick(controller->switchView()->toggle(), Qt::LeftButton);
    // Together with the click above, this leaves a request to switch processing off and a request
    // to quit on the loop, neither of them run yet.
    controller->quit();
    model.setIntensity(0.2); // a refresh waits on the loop too
    controller.reset();
    // The loop belongs to the harness and outlives the controller, so the waiting work is run now
    // and must notice that its controller is gone.
    app.loop.runPending();
    EXPECT_EQ(terminations, 0);
    // The click asked for processing to go off; that it is still on shows that the request was
    // dropped.
    EXPECT_TRUE(model.store().preferences().processingEnabled);
}

TEST(TrayController, MeterTicksReachTheStatusWhileThePanelIsOpenAndOnOpening) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    app.loop.runPending();
    // The meter readings are published through the route, so it has to be running before the first
    // tick.
    ASSERT_EQ(model.route().state().state, AudioRouteState::Case::active);
    Tray tray(app);
    // Publishes one reading as the audio side would and lets it travel to the widgets.
    const auto tick = [&](float levelChangeDB) {
        DSPMeterSnapshot snapshot;
        snapshot.inputLoudnessLUFS = -30;
        snapshot.levelChangeDB = levelChangeDB;
        model.route().meterUpdates().publish(snapshot);
        tray.settle();
    };
    const auto subtitle = [&] { return tray.controller.statusView()->subtitle()->text(); };
    tray.open();
    tick(4);
    EXPECT_EQ(subtitle(), QStringLiteral("Raising the sound 4 dB"));
    tray.controller.panel()->close();
    // The reading is published while the panel is closed: the old text must stay for now, and
    // opening must bring the new one without another tick.
    tick(-3);
    EXPECT_EQ(subtitle(), QStringLiteral("Raising the sound 4 dB")) << "a closed panel is not redrawn";
    tray.open();
    EXPECT_EQ(subtitle(), QStringLiteral("Turning the sound down 3 dB"));
}

// The route's audio thread is not called while nothing plays: once the sound stops, the open panel must
// not keep describing it.
TEST(TrayController, TheSubtitleWaitsForAudioSoonAfterTheSoundStops) {
    AppModelHarness app;
    app.hardware.setDefaultOutput(app.addOutput("speakers", "Speakers", SystemVolume::settable));
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    // Makes sure that the later text is about silence and not about a route that never ran.
    ASSERT_EQ(model.route().state().state, AudioRouteState::Case::active);
    Tray tray(app);
    tray.open();
    const auto subtitle = [&] { return tray.controller.statusView()->subtitle()->text(); };

    app.hardware.setSystemTone(1000, 0.5f);
    // Each pass renders 5 * 512 = 2560 frames, about 53 ms at 48 kHz, and moves the clock on by 50
    // ms, so audio and time advance together. The loop stops as soon as the tone is described, and
    // after 100 passes, or 5 virtual seconds, at the latest.
    for (int tick = 0; tick < 100 && subtitle() == QStringLiteral("Waiting for audio"); ++tick) {
        for (int cycle = 0; cycle < 5; ++cycle) {
            app.hardware.renderCycle(512);
        }
        app.loop.advance(0.05);
        tray.settle();
    }
    // Tells a tone that was never noticed from the case under test; without it the last check
    // would pass for nothing.
    ASSERT_NE(subtitle(), QStringLiteral("Waiting for audio")) << "the tone was never described";

    // Time goes on but no cycle is rendered, so no new reading can arrive to correct the text; the
    // panel has to find out from the clock.
    app.loop.advance(1); // no cycles: the sound and the audio thread have stopped
    tray.settle();
    EXPECT_EQ(subtitle(), QStringLiteral("Waiting for audio"));
}

TEST(TrayController, RowChangesGoStraightToTheModel) {
    AppModelHarness app;
    // An output without a system volume, so the volume row is offered and can be dragged.
    app.addOutput("digital", "Digital out", SystemVolume::none);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    Tray tray(app);
    tray.open();
    QTest::mouseClick(tray.controller.modeView()->control()->segment(1), Qt::LeftButton);
    QTest::mouseClick(tray.controller.listenView()->control()->segment(1), Qt::LeftButton);
    // Sets a known start on the grid, so that one step of 0.05 ends at 0.55.
    tray.controller.intensityView()->update(0.5, true);
    QTest::mouseClick(tray.controller.intensityView()->plus(), Qt::LeftButton);
    tray.controller.volumeView()->slider()->setValue(4731);
    // There is no settle() before these checks: unlike the switch, the commands and the choice of
    // an output, these rows change the model within the click or the drag. The second segment of
    // "Listen to" is the original sound, which the model calls bypass.
    EXPECT_EQ(model.currentProfile()->mode, SoundMode::dialogue);
    EXPECT_TRUE(model.bypass());
    EXPECT_NEAR(model.currentProfile()->intensity, 0.55, 1e-12);
    EXPECT_DOUBLE_EQ(model.currentProfile()->volume, 0.4731);
    EXPECT_TRUE(tray.controller.panel()->isVisible());
}

TEST(TrayPanel, OpensNextToTheIconOrAtThePointerInsideTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize panel(270, 500);
    struct Row {
        const char* name;
        QRect anchor;
        QPoint pointer;
        QPoint expected;
    };
    // Under an icon at the top the panel starts at y = 24, and x is held at 1280 - 270 = 1010 so
    // that it ends at the screen's edge. Over an icon at the bottom it ends at the icon's top, 776
    // - 500 = 276. Without an icon it opens from the pointer, and where there is no room it flips
    // to the other side: 1270 - 270 = 1000 and 790 - 500 = 290, not the 1010 and 300 that holding
    // it at the edge would give.
    const Row rows[] = {
        {"icon at the top", QRect(1200, 0, 24, 24), {}, {1010, 24}},
        {"icon at the bottom", QRect(40, 776, 24, 24), {}, {40, 276}},
        {"icon at the left top", QRect(0, 0, 24, 24), {}, {0, 24}},
        {"no geometry, pointer in the top left", QRect(), {300, 100}, {300, 100}},
        {"no geometry, pointer in the bottom right", QRect(), {1270, 790}, {1000, 290}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(panelPosition(row.anchor, row.pointer, panel, screen), row.expected);
    }
}

} // namespace
} // namespace calmora
