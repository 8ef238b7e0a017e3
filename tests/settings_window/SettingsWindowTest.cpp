// The settings window on simulated hardware and the virtual-clock loop, driven as a user would: clicks.

#include "SettingsWindow.h"

#include "AppModelHarness.h"
#include "AppUpdates.h"
#include "PermissionRow.h"
#include "PermissionsHelp.h"
#include "SegmentedControl.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <cstdlib>
#include <gtest/gtest.h>

namespace calmora {
namespace {

using testing::AppModelHarness;
using testing::SystemVolume;

// The window over a launched model, shown.
class Settings {
public:
    // The model is dereferenced here, so the harness has to be launched before a Settings is made.
    // The closing settle() lets the first refreshes finish before a test reads a label.
    explicit Settings(AppModelHarness& app) : m_app(app), window(*app.model, app.loop, updates) {
        window.show();
        settle();
    }

    // Runs the refreshes the model's announcements posted.
    void settle() {
        m_app.loop.runPending();
        QCoreApplication::processEvents();
    }

    // Clicks what a user can see; a hidden widget fails the test instead.
    void click(QWidget* widget) {
        // Visibility is asked relative to the window, so it does not depend on the window really
        // being on a screen. A failed ASSERT ends this helper alone; the test carries on and is
        // reported as failed.
        ASSERT_TRUE(widget->isVisibleTo(&window)) << widget->objectName().toStdString();
        ASSERT_TRUE(widget->isEnabled());
        QTest::mouseClick(widget, Qt::LeftButton);
        settle();
    }

private:
    AppModelHarness& m_app;

public:
    // Has to stay above the window: members are initialised in declaration order, and the window's
    // constructor is handed this object.
    AppUpdates updates;
    SettingsWindow window;
};

std::string text(const QLabel* label) {
    return label->text().toStdString();
}

// With a volume the system can set, the keyboard and volume key rows need no permission. Tests
// about those two permissions use digital() instead.
void speakers(AppModelHarness& app) {
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
}
void digital(AppModelHarness& app) {
    app.addOutput("digital", "Digital out", SystemVolume::none);
}

// Starts the route and lets it become active, as the main window's appearance does with processing on.
void runRoute(AppModelHarness& app) {
    app.model->setProcessingEnabled(true);
    app.loop.advance(0.1);
    // Checked here so that a case built on a running route does not go on unnoticed with one that
    // failed to start.
    ASSERT_EQ(app.model->route().state().state, AudioRouteState::Case::active);
}

// One situation and the exact status text expected in each of the three rows. The work is split in
// two because outputs, permissions and some faults have to be in place when the model launches,
// while a route can be run only afterwards.
struct StatusRow {
    std::string name;
    std::function<void(AppModelHarness&)> prepare; // before launch
    std::function<void(AppModelHarness&)> act;     // after launch
    std::string audioCapture, keyboard, volumeKeys;
};

// GoogleTest finds this by argument lookup and prints the name for a failing case; without it the
// parameter would appear as raw bytes.
void PrintTo(const StatusRow& row, std::ostream* out) {
    *out << row.name;
}

class PermissionRows : public ::testing::TestWithParam<StatusRow> {};

// The three rows read what the model says, and only a refused permission offers its hint and "Show How".
TEST_P(PermissionRows, ShowTheModelsStatuses) {
    const StatusRow& row = GetParam();
    AppModelHarness app;
    row.prepare(app);
    app.launch();
    row.act(app);
    // Built after act, so the rows are checked as first drawn from the model's state. Redrawing an
    // open window is covered by ComingBackAfterGrantingRedrawsTheRows.
    Settings settings(app);
    const std::pair<PermissionRow*, std::string> shown[] = {
        {settings.window.audioCaptureRow(), row.audioCapture},
        {settings.window.keyboardRow(), row.keyboard},
        {settings.window.volumeKeysRow(), row.volumeKeys},
    };
    for (const auto& [permission, expected] : shown) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(text(permission->statusLabel()), expected);
        // The expected text decides the visibility too: "Needs permission" shows the hint and the
        // button, while "Working", "Not checked yet" and "Not needed for this output" hide both.
        const bool refused = expected == "Needs permission";
        EXPECT_EQ(permission->hint()->isVisibleTo(&settings.window), refused);
        EXPECT_EQ(permission->showHowButton()->isVisibleTo(&settings.window), refused);
    }
    // Read in each case, including those where the hint is hidden, since the label has its text
    // either way.
    EXPECT_EQ(text(settings.window.audioCaptureRow()->hint()),
              "Changed it and still not working? Quit Calmora and start it again.");
    // For a person to look at, when CALMORA_SCREENSHOT_DIR is set.
    if (const char* folder = std::getenv("CALMORA_SCREENSHOT_DIR")) {
        settings.window.grab().save(
            QDir(QString::fromUtf8(folder))
                .filePath(QStringLiteral("permissions-%1.png").arg(QString::fromStdString(row.name))));
    }
}

// Expected in both key rows for an output with a settable volume, and also when there is no output
// at all.
const std::string notNeeded = "Not needed for this output";

INSTANTIATE_TEST_SUITE_P(
    States, PermissionRows,
    ::testing::Values(
        StatusRow{"FirstLaunch", speakers, [](AppModelHarness&) {}, "Not checked yet", notNeeded, notNeeded},
        StatusRow{"NoOutput", [](AppModelHarness&) {}, [](AppModelHarness&) {}, "Not checked yet", notNeeded,
                  notNeeded},
        StatusRow{"RunningWithSystemVolume", speakers, runRoute, "Working", notNeeded, notNeeded},
        StatusRow{"RecoveringAfterARun", speakers,
                  [](AppModelHarness& app) {
                      // The route has to have worked once before it breaks. The fault is no
                      // permission error, so audio capture still reads "Working" while the route
                      // recovers. The clock is not advanced after applyRoute(), so the state is
                      // the one directly after the failure.
                      runRoute(app);
                      app.hardware.injectFault(
                          SimulatedHardware::Fault{SimulatedHardware::Operation::createAggregateDevice});
                      app.model->applyRoute();
                      ASSERT_EQ(app.model->route().state().state, AudioRouteState::Case::recovering);
                  },
                  "Working", notNeeded, notNeeded},
        StatusRow{"PermissionDeniedAfterARun", speakers,
                  [](AppModelHarness& app) {
                      // The same course as the case above, but the tap is refused with the
                      // permissions error, and that turns "Working" into "Needs permission". Here
                      // the clock has to advance before the state is read as denied.
                      runRoute(app);
                      app.hardware.injectFault(
                          {SimulatedHardware::Operation::createProcessTap, kAudioDevicePermissionsError});
                      app.model->applyRoute();
                      app.loop.advance(0.1);
                      ASSERT_EQ(app.model->route().state().state, AudioRouteState::Case::permissionDenied);
                  },
                  "Needs permission", notNeeded, notNeeded},
        // A server that refuses the connection lists nothing, so no route ever says it was refused.
        StatusRow{
            "ConnectionRefusedByTheServer",
            [](AppModelHarness& app) {
                speakers(app);
                using Operation = SimulatedHardware::Operation;
                // The faults cover the queries themselves and are injected before launch, so the
                // refusal is met when objects are looked up and not when a tap is made.
                for (const Operation operation :
                     {Operation::hasProperty, Operation::getPropertyDataSize, Operation::getPropertyData}) {
                    app.hardware.injectFault({operation, kAudioDevicePermissionsError});
                }
            },
            [](AppModelHarness& app) { app.model->applyRoute(); }, "Needs permission", notNeeded, notNeeded},
        StatusRow{"NoSystemVolumeNothingGranted", digital, [](AppModelHarness&) {}, "Not checked yet",
                  "Needs permission", "Needs permission"},
        StatusRow{"NoSystemVolumeListenOnly",
                  [](AppModelHarness& app) {
                      digital(app);
                      // Tells the two key permissions apart: with listening granted and trust
                      // withheld, the keyboard row reads "Working" and the volume keys row still
                      // "Needs permission".
                      app.permissions.listenAccess = true;
                  },
                  runRoute, "Working", "Working", "Needs permission"},
        StatusRow{"NoSystemVolumeAllGranted",
                  [](AppModelHarness& app) {
                      digital(app);
                      app.permissions.listenAccess = true;
                      app.permissions.trusted = true;
                  },
                  [](AppModelHarness&) {}, "Not checked yet", "Working", "Working"}),
    testing::rowName<StatusRow>);

// Coming back to the application after granting a permission redraws the rows with what is true now.
TEST(SettingsWindow, ComingBackAfterGrantingRedrawsTheRows) {
    AppModelHarness app;
    digital(app);
    app.launch();
    Settings settings(app);
    // Makes sure the open window starts out with the refused status; otherwise the later "Working"
    // would not prove a redraw.
    ASSERT_EQ(text(settings.window.volumeKeysRow()->statusLabel()), "Needs permission");
    app.permissions.listenAccess = true;
    app.permissions.trusted = true;
    // Stands for the return to the application. The window is already open, so the new permissions
    // have to reach rows that exist.
    app.activation.activate();
    settings.settle();
    EXPECT_EQ(text(settings.window.keyboardRow()->statusLabel()), "Working");
    EXPECT_EQ(text(settings.window.volumeKeysRow()->statusLabel()), "Working");
    EXPECT_FALSE(settings.window.volumeKeysRow()->showHowButton()->isVisibleTo(&settings.window));
}

// "Show How" asks for what can be asked for, then opens the one help window with the row's section in view.
TEST(SettingsWindow, ShowHowOpensTheHelpAtTheRowsSection) {
    AppModelHarness app;
    digital(app);
    // A refused tap on an output without system volume leaves all three permissions missing, so
    // each row offers the button this test clicks. The fault goes in before launch, and the clock
    // is advanced so that the refusal has arrived when the window is built.
    app.hardware.injectFault({SimulatedHardware::Operation::createProcessTap, kAudioDevicePermissionsError});
    app.launch().applyRoute();
    app.loop.advance(0.1);
    Settings settings(app);
    struct Row {
        PermissionRow* row;
        QString heading;
        // Running totals after the row's click, not the requests of that click alone.
        int listenRequests, keysToItselfRequests;
    };
    // The order matters for the totals: volume keys brings them to 0 and 1, audio capture adds
    // nothing, and keyboard raises the first to 1. Moving a row means working out its numbers
    // again.
    const Row rows[] = {
        {settings.window.volumeKeysRow(), QStringLiteral("volume indicator"), 0, 1},
        {settings.window.audioCaptureRow(), QStringLiteral("Audio capture"), 0, 1},
        {settings.window.keyboardRow(), QStringLiteral("Keyboard volume keys"), 1, 1},
    };
    PermissionsHelp* help = nullptr;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.heading.toStdString());
        settings.click(row.row->showHowButton());
        ASSERT_NE(settings.window.help(), nullptr);
        // From the second row on, the window must be the same object as before, scrolled to
        // another section.
        if (help != nullptr) {
            EXPECT_EQ(settings.window.help(), help) << "one help window";
        }
        help = settings.window.help();
        EXPECT_TRUE(help->isVisible());
        const QTextCursor heading = help->document()->find(row.heading);
        ASSERT_FALSE(heading.isNull()) << "the page has the section";
        // cursorRect() answers in viewport coordinates, so the scroll position is already
        // accounted for and the rectangle can be compared with the viewport directly.
        const QRect where = help->cursorRect(heading);
        EXPECT_TRUE(help->viewport()->rect().contains(where.center()))
            << where.y() << " in a viewport " << help->viewport()->height() << " high";
        // Being in view is not enough: in a viewport 400 pixels high, the heading has to start
        // above pixel 100.
        EXPECT_LT(where.top(), help->viewport()->height() / 4) << "the section starts near the top";
        // Audio capture is exempt from the scrolling check, but its heading still has to pass the
        // two position checks above.
        if (row.heading != QStringLiteral("Audio capture")) {
            EXPECT_GT(help->verticalScrollBar()->value(), 0) << "scrolled down to it";
        }
        EXPECT_EQ(app.permissions.listenRequests, row.listenRequests);
        EXPECT_EQ(app.permissions.keysToItselfRequests, row.keysToItselfRequests);
    }
}

// On Wayland no X11 client sees the volume keys: the keyboard row says so instead of asking for a permission
// nobody can grant, and its help explains the desktop's shortcuts, never a change of session.
TEST(SettingsWindow, OnWaylandTheKeyboardRowSaysTheKeysCannotBeSeenAndShowsTheShortcuts) {
    struct Row {
        const char* name;
        const char* waylandDisplay; // null: unset
        const char* sessionType;
        std::string status;
        // Also decides whether the row's detail text is expected to mention an X11 session.
        bool restartHint;
    };
    // Each Wayland row sets one variable and unsets the other, which shows that either of them is
    // enough by itself.
    const Row rows[] = {
        {"X11", nullptr, "x11", "Needs permission", true},
        {"WaylandDisplay", "wayland-0", nullptr, "Not on Wayland", false},
        {"WaylandSessionType", nullptr, "wayland", "Not on Wayland", false},
    };
    // qgetenv() gives a null array for an unset variable and an empty one for a variable set to
    // nothing. The restoring code at the end depends on that difference.
    const QByteArray savedDisplay = qgetenv("WAYLAND_DISPLAY");
    const QByteArray savedType = qgetenv("XDG_SESSION_TYPE");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Null removes the variable instead of emptying it. Both variables are written for each
        // row, so neither the previous row nor the desktop running the tests can influence the
        // result.
        const auto set = [](const char* name, const char* value) {
            if (value != nullptr) {
                qputenv(name, value);
            } else {
                qunsetenv(name);
            }
        };
        set("WAYLAND_DISPLAY", row.waylandDisplay);
        set("XDG_SESSION_TYPE", row.sessionType);
        // Model and window are made anew after the environment is changed, so whichever of them
        // reads it sees this row's values.
        AppModelHarness app;
        digital(app);
        app.launch();
        Settings settings(app);
        PermissionRow* keyboard = settings.window.keyboardRow();
        for (PermissionRow* permission : {keyboard, settings.window.volumeKeysRow()}) {
            EXPECT_EQ(text(permission->statusLabel()), row.status);
            EXPECT_EQ(permission->hint()->isVisibleTo(&settings.window), row.restartHint);
            // The button stays on Wayland although the hint goes, because the help has the
            // shortcuts to explain.
            EXPECT_TRUE(permission->showHowButton()->isVisibleTo(&settings.window));
        }
        // Picks the row's second label by position, so a label added before it in PermissionRow
        // would change what is checked here.
        const QString detail = keyboard->findChildren<QLabel*>().at(1)->text();
        EXPECT_EQ(detail.contains(QStringLiteral("X11 session")), row.restartHint) << detail.toStdString();
        if (!row.restartHint && std::getenv("CALMORA_SCREENSHOT_DIR") != nullptr) {
            settings.window.grab().save(QDir(QString::fromUtf8(std::getenv("CALMORA_SCREENSHOT_DIR")))
                                            .filePath(QStringLiteral("permissions-Wayland.png")));
        }

        settings.click(keyboard->showHowButton());
        ASSERT_NE(settings.window.help(), nullptr);
        // The commands have to be on the page in the X11 case as well, so the help text is checked
        // alike for all three rows.
        const QString page = settings.window.help()->toPlainText();
        EXPECT_TRUE(page.contains(QStringLiteral("calmora --volume-up")));
        EXPECT_TRUE(page.contains(QStringLiteral("calmora --volume-mute")));
        EXPECT_FALSE(page.contains(QStringLiteral("Log in with"))) << "no change of session type";
    }
    qputenv("WAYLAND_DISPLAY", savedDisplay);
    qputenv("XDG_SESSION_TYPE", savedType);
    // Writing back a null array would leave the variable set but empty, so one that was unset at
    // the start is removed again.
    if (savedDisplay.isNull()) {
        qunsetenv("WAYLAND_DISPLAY");
    }
    if (savedType.isNull()) {
        qunsetenv("XDG_SESSION_TYPE");
    }
}

// Export through the save panel writes the settings; an import of that file brings them back.
TEST(SettingsWindow, ExportAndImportGoThroughThePanels) {
    AppModelHarness app;
    speakers(app);
    AppModel& model = app.launch();
    // Night is the mode that goes into the exported file, and the one the import at the end has to
    // bring back.
    model.setMode(SoundMode::night);
    Settings settings(app);
    const std::string path = "/backup/Calmora-settings.json";

    // No answer has been given to the panel yet, which counts as cancelling, and nothing may be
    // written.
    settings.click(settings.window.exportButton()); // cancelled
    EXPECT_EQ(app.files.writes, 0);

    app.filePanels.saveAnswer = path;
    settings.click(settings.window.exportButton());
    ASSERT_EQ(app.files.files.count(path), 1u);
    EXPECT_EQ(app.filePanels.proposedNames.back(), "Calmora-settings.json");

    // Moves away from the exported mode, so that an import that does nothing cannot pass for a
    // successful one.
    model.setMode(SoundMode::dialogue);
    settings.click(settings.window.importButton()); // cancelled
    EXPECT_EQ(model.currentProfile()->mode, SoundMode::dialogue);

    app.filePanels.openAnswer = path;
    settings.click(settings.window.importButton());
    EXPECT_EQ(model.currentProfile()->mode, SoundMode::night);
    EXPECT_FALSE(model.lastError());
    EXPECT_TRUE(settings.window.backupError()->isHidden());
}

// A file that is not a usable settings file changes nothing, and the window says why, beside the buttons.
TEST(SettingsWindow, AHostileImportChangesNothingAndSaysWhy) {
    AppModelHarness app;
    speakers(app);
    AppModel& model = app.launch();
    model.setMode(SoundMode::night);
    model.setLivePreviewEnabled(true);
    const std::string valid = model.store().exportData().value();
    // Alters a real export in one place, so the version is the sole reason to refuse it. The
    // search starts at the key and replaces the whole run of digits after it: 1 becomes 2, and so
    // would 12.
    const auto versionTwo = [valid] {
        std::string bytes = valid;
        const std::size_t key = bytes.find("\"schemaVersion\"");
        const std::size_t digit = bytes.find_first_of("0123456789", key);
        bytes.replace(digit, bytes.find_first_not_of("0123456789", digit) - digit, "2");
        return bytes;
    }();
    struct Row {
        std::string name;
        std::optional<std::string> bytes; // none: the chosen file is not there
        std::string error;                // the exact text, or empty where only a clear one is required
    };
    // "Empty" is a file with no bytes, while "Gone" has no file at all. "WrongShape" is
    // well-formed JSON whose preferences are a string where an object belongs, so it gets past the
    // parser and has to be refused later.
    const Row rows[] = {
        {"VersionTwo", versionTwo, "Settings format version 2 is not supported."},
        {"NotJSON", "<html>not a settings file</html>", ""},
        {"Empty", "", ""},
        {"Truncated", valid.substr(0, valid.size() / 2), ""},
        {"WrongShape", R"({"schemaVersion":1,"globalPreferences":"yes","deviceProfiles":{}})", ""},
        {"Gone", std::nullopt, ""},
    };
    // Copies taken once before the loop. Each row is compared with them, so even a partly applied
    // import would show, in that row or a later one.
    const GlobalPreferences preferences = model.store().preferences();
    const ProfileStore::Profiles profiles = model.store().profiles();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/downloads/" + row.name + ".json";
        if (row.bytes) {
            app.files.files[path] = *row.bytes;
        }
        app.filePanels.openAnswer = path;
        Settings settings(app);
        settings.click(settings.window.importButton());
        ASSERT_TRUE(model.lastError());
        if (!row.error.empty()) {
            EXPECT_EQ(*model.lastError(), row.error);
        }
        // For rows without an exact text this is the lower limit: at least 11 characters.
        EXPECT_GT(model.lastError()->size(), 10u) << "a sentence, not a code";
        EXPECT_TRUE(settings.window.backupError()->isVisibleTo(&settings.window));
        EXPECT_EQ(text(settings.window.backupError()), *model.lastError());
        EXPECT_EQ(model.store().preferences(), preferences);
        EXPECT_EQ(model.store().profiles(), profiles);
        // The model still has an error, but no longer the import's. The label beside the buttons
        // has to hide, not show the foreign text.
        model.reportProblem("cleared between rows");
        settings.settle();
        EXPECT_TRUE(settings.window.backupError()->isHidden()) << "another error replaced it";
    }
}

// The message of a failed import goes once a good file is imported, and only its own: each failure, then the
// good file.
TEST(SettingsWindow, AGoodImportClearsTheMessageOfTheFailedOne) {
    AppModelHarness app;
    speakers(app);
    AppModel& model = app.launch();
    model.setMode(SoundMode::night);
    // Exported in night mode, then the model is switched to dialogue. A later return to night can
    // thus be credited to the import.
    const std::string good = model.store().exportData().value();
    model.setMode(SoundMode::dialogue);
    app.files.files["/backup/good.json"] = good;
    app.files.files["/downloads/prose.json"] = "this is not";
    app.files.files["/downloads/html.json"] = "<html>not a settings file</html>";
    struct Row {
        const char* name;
        const char* badPath;
        const char* message;
    };
    // In "this is not" the t could still begin the word true, so the h at column 2 is the first
    // wrong character. In the markup, the opening bracket at column 1 already is. The missing file
    // just has to produce some message.
    const Row rows[] = {
        {"Prose", "/downloads/prose.json", "line 1, column 2: not valid JSON"},
        {"Markup", "/downloads/html.json", "line 1, column 1: not valid JSON"},
        {"Gone", "/downloads/gone.json", nullptr},
    };
    // One window serves all rows, so a message that was cleared has to be able to appear again at
    // the next failure.
    Settings settings(app);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        app.filePanels.openAnswer = row.badPath;
        settings.click(settings.window.importButton());
        ASSERT_TRUE(settings.window.backupError()->isVisibleTo(&settings.window));
        if (row.message != nullptr) {
            EXPECT_EQ(text(settings.window.backupError()), row.message);
        }

        app.filePanels.openAnswer = "/backup/good.json";
        settings.click(settings.window.importButton());
        EXPECT_EQ(model.currentProfile()->mode, SoundMode::night);
        EXPECT_TRUE(settings.window.backupError()->isHidden()) << "the import worked";
        EXPECT_EQ(model.lastError(), std::nullopt);
        // Back to dialogue, or the next row would find night already set and prove nothing.
        model.setMode(SoundMode::dialogue);
    }
}

// The General switches write through the model; a refused login item leaves the switch off and says why.
TEST(SettingsWindow, GeneralSwitchesWriteThroughTheModel) {
    AppModelHarness app;
    speakers(app);
    AppModel& model = app.launch();
    Settings settings(app);
    settings.click(settings.window.followDefault());
    // Compares the store with the switch and not with a fixed value, so the test does not depend
    // on the preference's default. The second click then has to reverse whatever was stored.
    EXPECT_EQ(model.store().preferences().followDefaultDevice, settings.window.followDefault()->isOn());
    const bool follow = model.store().preferences().followDefaultDevice;
    settings.click(settings.window.followDefault());
    EXPECT_NE(model.store().preferences().followDefaultDevice, follow);
    settings.click(settings.window.livePreview());
    EXPECT_TRUE(model.store().preferences().livePreviewEnabled);
    EXPECT_TRUE(settings.window.livePreview()->isOn());

    settings.click(settings.window.launchAtLogin());
    EXPECT_TRUE(app.loginItem.registered);
    EXPECT_TRUE(settings.window.launchAtLogin()->isOn());
    settings.click(settings.window.launchAtLogin());
    EXPECT_FALSE(app.loginItem.registered);

    // Set while the login item is off, so the next click is an attempt to switch it on. The stored
    // preference and the switch both have to stay off.
    app.loginItem.refusal = "The autostart folder is read-only.";
    settings.click(settings.window.launchAtLogin());
    EXPECT_FALSE(model.store().preferences().launchAtLogin);
    EXPECT_FALSE(settings.window.launchAtLogin()->isOn());
    EXPECT_EQ(text(settings.window.generalError()), "The autostart folder is read-only.");
    EXPECT_TRUE(settings.window.generalError()->isVisibleTo(&settings.window));
}

// Without an updater of our own: the controls are disabled, no check ever ran, and the menu's command says
// where updates come from.
TEST(SettingsWindow, UpdatesComeFromThePackageManager) {
    AppModelHarness app;
    app.launch();
    Settings settings(app);
    EXPECT_FALSE(settings.window.checkAutomatically()->isEnabled());
    EXPECT_FALSE(settings.window.installAutomatically()->isEnabled());
    EXPECT_FALSE(settings.window.checkForUpdates()->isEnabled());
    EXPECT_EQ(text(settings.window.lastChecked()), "Last checked: never");

    // The box is returned while still open, so showing it does not block; the test can read its
    // text and then close it.
    QMessageBox* box = showUpdatesComeFromThePackageManager(&settings.window);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text().toStdString(), updatesMessage);
    box->close();
}

TEST(SettingsWindow, AboutShowsTheBuildsVersion) {
    AppModelHarness app;
    app.launch();
    for (const char* version : {"1.4.2", ""}) {
        SCOPED_TRACE(version);
        // The version is set before the window is built, and it applies to the whole process.
        // "1.4.2" gives "Calmora 1.4.2"; an empty version leaves "Calmora " with its trailing
        // space.
        QCoreApplication::setApplicationVersion(QString::fromLatin1(version));
        Settings settings(app);
        EXPECT_EQ(text(settings.window.versionLabel()), std::string("Calmora ") + version);
    }
}

} // namespace
} // namespace calmora
