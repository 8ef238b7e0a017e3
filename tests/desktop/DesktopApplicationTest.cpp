// The application's own wiring on simulated hardware: what a drag costs on disk, and what a quit leaves
// there.

#include "DesktopApplication.h"

#include "AppModel.h"
#include "DefaultsStoreChoice.h"
#include "FileDefaultsStore.h"
#include "MainWindow.h"
#include "MenuCommandRow.h"
#include "ProfileStore.h"
#include "SimulatedHardware.h"
#include "StepSlider.h"
#include "TemporaryFolder.h"
#include "TestMainLoop.h"
#include "TrayController.h"
#include "TrayPanel.h"

#include <QApplication>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace calmora {

using calmora::testing::TemporaryFolder;
namespace {

// Counts the writes that reach the file-backed store.
class CountingDefaults : public DefaultsStore {
public:
    explicit CountingDefaults(std::filesystem::path folder) : m_files(std::move(folder)) {}
    std::optional<std::string> data(std::string_view key) override { return m_files.data(key); }
    std::optional<std::string> readProblem(std::string_view key) const override {
        return m_files.readProblem(key);
    }
    bool setData(std::string_view key, std::string_view bytes) override {
        // Counted before the store is asked, so a write that fails counts too.
        ++*writes;
        return m_files.setData(key, bytes);
    }
    // Shared, so that a test can keep a copy of the pointer and read the count after the store
    // itself has been moved into the application.
    std::shared_ptr<int> writes = std::make_shared<int>(0);

private:
    FileDefaultsStore m_files;
};

// Asks the style where it draws the handle, using an option filled with the slider's present range
// and position. A drag has to begin on the handle, and its place depends on the style and the
// widget's size, so it cannot be a fixed point.
QPoint handleCentre(QSlider* slider) {
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    return slider->style()
        ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider)
        .center();
}

TEST(DesktopApplication, ADragWritesAFewTimesAndAQuitLeavesTheLastValueOnDisk) {
    TemporaryFolder folder("calmora-desktop");
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers"));
    auto defaults = std::make_unique<CountingDefaults>(folder.path);
    const std::shared_ptr<int> writes = defaults->writes;
    DesktopApplication desktop({hardware, loop, DefaultsStoreChoice{std::move(defaults), std::nullopt},
                                [] { return std::optional<int>(1000); }, "", "/usr/bin/calmora"});
    desktop.showMainWindow();
    loop.runPending();
    QCoreApplication::processEvents();
    // Opening the window must write nothing by itself; this also makes the count further down the
    // drag's own.
    ASSERT_EQ(*writes, 0);

    // 200 steps of one drag over one second, the loop turning between them as it would.
    QSlider* slider = desktop.mainWindow()->intensity()->slider();
    const QPoint start = handleCentre(slider);
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, start);
    // The offsets use integer arithmetic: step 4 goes to 3 - 1 = 2 pixels and step 5 to 3 - 2 = 1,
    // so the pointer moves back now and then. Step 200 ends at 150 - 2 = 148, and the release goes
    // to 150.
    for (int step = 1; step <= 200; ++step) {
        // Forward with a small jitter, as a hand moves.
        QTest::mouseMove(slider, start + QPoint(step * 150 / 200 - step % 3, 0));
        // Two loops are turned at each step: this one carries the application's simulated time,
        // 200 * 0.005 = 1 second in all, and processEvents carries Qt's events. Without the
        // advance no delayed save would come due during the drag.
        loop.advance(0.005);
        QCoreApplication::processEvents();
    }
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, start + QPoint(150, 0));
    // Read after the release, so this is the final value, the one the files must hold once the
    // application has quit.
    const double last = desktop.model().currentProfile()->intensity;
    EXPECT_GT(last, 0.5) << "the drag moved the value";
    // The lower bound shows that saving goes on during the drag and does not wait for the quit.
    // The upper one, 2 * 5 = 10 writes against 200 steps, shows that steps are gathered into one
    // save.
    EXPECT_GE(*writes, 2);
    EXPECT_LE(*writes, 2 * 5) << "at most one write of each payload per save interval";

    // Queued before exec, which blocks until quit is called. Leaving a real event loop emits
    // aboutToQuit, so the application ends here as it would on a desktop and not through a direct
    // call to shutdown.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();

    // A second store opens the folder while the application still exists, so the value must
    // already be in the files and cannot owe anything to the application's destruction.
    CountingDefaults reread(folder.path);
    EXPECT_DOUBLE_EQ(ProfileStore(reread).profiles().at("speakers").intensity, last);
}

// A logout may kill the application while the route's teardown (seconds, on a busy server) is still going:
// what was waiting to be saved is on disk before the teardown starts, whichever way the application ends.
TEST(DesktopApplication, QuittingWritesTheSettingsBeforeTheRouteIsTornDown) {
    // Each way of ending the application is a function, run on a folder, loop and hardware of its
    // own, so that no row profits from what another has saved.
    struct Row {
        const char* name;
        std::function<void(DesktopApplication&, TestMainLoop&)> quit;
    };
    const Row rows[] = {
        {"TrayQuit",
         [](DesktopApplication& desktop, TestMainLoop& loop) {
             desktop.tray().quit();
             loop.runPending();
             desktop.shutdown(); // what the end of the event loop runs
         }},
        {"SignalOrSessionEnd", [](DesktopApplication& desktop, TestMainLoop&) { desktop.shutdown(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryFolder folder("calmora-desktop");
        TestMainLoop loop;
        SimulatedHardware hardware(loop);
        hardware.setDefaultOutput(hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers")));
        auto defaults = std::make_unique<CountingDefaults>(folder.path);
        const std::shared_ptr<int> writes = defaults->writes;
        DesktopApplication desktop({hardware, loop, DefaultsStoreChoice{std::move(defaults), std::nullopt},
                                    [] { return std::optional<int>(1000); }, "", "/usr/bin/calmora"});
        desktop.model().setProcessingEnabled(true);
        // Lets the save caused by switching processing on come due first. What is pending after
        // setIntensity is then that change alone.
        loop.advance(AppModel::saveDelaySeconds);
        ASSERT_EQ(desktop.model().route().state(), AudioRouteState::active("Speakers"));
        desktop.model().setIntensity(0.8); // still waiting to be saved
        ASSERT_TRUE(desktop.model().hasPendingSave());
        const int writesBefore = *writes;
        std::optional<int> writesAtTeardown;
        // Notes the write count when the route first reports disabled, and keeps that first value
        // if the state is reported again. A save made only after the teardown would leave the
        // noted count equal to writesBefore, and the check below would fail.
        const CancelOperation watch = desktop.model().route().observeState([&](const AudioRouteState& next) {
            if (next.state == AudioRouteState::Case::disabled && !writesAtTeardown) {
                writesAtTeardown = *writes;
            }
        });

        row.quit(desktop, loop);
        // Cancels the observer while writesAtTeardown still exists. That variable is destroyed
        // before desktop, and a state change during desktop's destruction would otherwise write to
        // it.
        watch();

        ASSERT_TRUE(writesAtTeardown) << "the route was not stopped";
        EXPECT_GT(*writesAtTeardown, writesBefore) << "the settings were written after the teardown began";
        // Saving first must not take the place of the teardown: the route's aggregate device has
        // to be gone as well.
        EXPECT_EQ(hardware.aggregateCount(), 0u);
        CountingDefaults reread(folder.path);
        EXPECT_DOUBLE_EQ(ProfileStore(reread).profiles().at("speakers").intensity, 0.8);
    }
}

// Opening the main window again, from the tray, is not heard: the running route goes on as it was.
TEST(DesktopApplication, OpeningTheWindowAgainKeepsTheRunningRoute) {
    TemporaryFolder folder("calmora-desktop");
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    hardware.setDefaultOutput(hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers")));
    DesktopApplication desktop({hardware, loop, chooseDefaultsStore(folder.path),
                                [] { return std::optional<int>(1000); }, "", "/usr/bin/calmora"});
    desktop.model().setProcessingEnabled(true);
    desktop.showMainWindow();
    loop.runPending();
    QCoreApplication::processEvents();
    ASSERT_EQ(desktop.model().route().state(), AudioRouteState::active("Speakers"));
    // The ids of the aggregate devices stand for the running route. The state alone would not show
    // a restart, since a restarted route is active on the same speakers again; a device made anew
    // shows in its id.
    const auto routeDevices = [&] { return hardware.aggregateIDs(); };
    const auto route = routeDevices();
    ASSERT_EQ(route.size(), 1u);

    for (int opening = 0; opening < 3; ++opening) {
        SCOPED_TRACE(opening);
        ASSERT_NE(desktop.mainWindow(), nullptr);
        desktop.mainWindow()->close(); // released: the next opening makes a new window
        // The window is deleted through a deferred delete, which processEvents does not carry out
        // here, outside a running event loop. It has to be sent by its event type, or the old
        // window object would still exist at the next check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(desktop.mainWindow(), nullptr);
        desktop.showMainWindow();
        loop.runPending();
        QCoreApplication::processEvents();
        ASSERT_NE(desktop.mainWindow(), nullptr);
        EXPECT_TRUE(desktop.mainWindow()->isVisible());
        EXPECT_EQ(routeDevices(), route) << "the window's appearance restarted the route";
        EXPECT_EQ(desktop.model().route().state(), AudioRouteState::active("Speakers"));
    }
}

TEST(DesktopApplication, WithoutATrayTheWindowOpensThePanelWhoseSettingsGoToTheSettingsOwner) {
    TemporaryFolder folder("calmora-desktop");
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers"));
    DesktopApplication desktop({hardware, loop, chooseDefaultsStore(folder.path),
                                [] { return std::optional<int>(1000); }, "", "/usr/bin/calmora"});
    ASSERT_FALSE(DesktopApplication::trayAvailable()) << "offscreen there is no tray host";
    int settingsRequests = 0;
    QObject::connect(&desktop, &DesktopApplication::settingsWindowRequested, [&] { ++settingsRequests; });
    desktop.showMainWindow();
    loop.runPending();
    QToolButton* button = desktop.mainWindow()->panelButton();
    // isVisibleTo asks whether the button shows whenever its window does, so the check does not
    // hang on the window's own visibility.
    ASSERT_TRUE(button->isVisibleTo(desktop.mainWindow()));
    QTest::mouseClick(button, Qt::LeftButton);
    TrayPanel* panel = desktop.tray().panel();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(desktop.tray().outputItem()->text(), QStringLiteral("Output: Speakers"));

    QTest::mouseClick(desktop.tray().settingsItem(), Qt::LeftButton);
    EXPECT_FALSE(panel->isVisible());
    // The request is counted after the loop has run, so the test holds whether it is sent during
    // the click or queued.
    loop.runPending();
    EXPECT_EQ(settingsRequests, 1);
}

// Settings in `folder` as a session that had processing on left them.
void saveProcessingOn(const std::filesystem::path& folder) {
    // Both the store and the profiles are gone when the function returns, so an application
    // started on the folder afterwards learns of the setting from the files alone.
    FileDefaultsStore previous(folder);
    ProfileStore profiles(previous);
    GlobalPreferences preferences;
    preferences.processingEnabled = true;
    profiles.setPreferences(preferences);
    profiles.save();
}

// Started at login with no tray host to live in (GNOME as installed), the application levels out of sight
// rather than open its window at every login; it says how to open the window once, ever. A plain start shows
// the window as always.
TEST(DesktopApplication, ALoginStartWithoutATrayLevelsOutOfSightAndTellsHowToOpenTheWindowOnce) {
    TemporaryFolder folder("calmora-desktop");
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers"));
    // As the previous session left it: processing on.
    saveProcessingOn(folder.path);
    std::vector<std::string> told;
    // Builds an application over the same folder, hardware and loop, as the next run of the
    // program would find them. told lives outside, so it gathers the notices of all the runs.
    const auto launch = [&] {
        return std::make_unique<DesktopApplication>(DesktopApplication::Setup{
            hardware, loop, chooseDefaultsStore(folder.path), [] { return std::optional<int>(1000); }, "",
            "/usr/bin/calmora", [&](const std::string& text) { told.push_back(text); }});
    };
    ASSERT_FALSE(DesktopApplication::trayAvailable()) << "offscreen there is no tray host";
    for (int login = 1; login <= 2; ++login) {
        SCOPED_TRACE(login);
        // Destroyed at the end of each pass, so the second login gets a new application that knows
        // of the first only through the folder.
        std::unique_ptr<DesktopApplication> desktop = launch();
        loop.runPending();
        ASSERT_EQ(desktop->model().route().state(), AudioRouteState::disabled()) << "nothing starts before";
        // The true marks a start at login, unlike the plain start({}) further down. Construction
        // alone leaves the route off even though processing is stored as on; this call brings it
        // up.
        desktop->start({std::nullopt, true, {}});
        loop.runPending();
        QCoreApplication::processEvents();
        // Qt's events may have put new work on the test loop, so it is run once more before the
        // checks.
        loop.runPending();
        EXPECT_EQ(desktop->mainWindow(), nullptr);
        EXPECT_EQ(desktop->model().route().state(), AudioRouteState::active("Speakers"));
        // told is not cleared between the passes. After the second login it must still hold just
        // the notice of the first, which works only if having told the user is remembered in the
        // folder.
        EXPECT_EQ(told, std::vector<std::string>{DesktopApplication::loginNoticeText}) << "told once, ever";
    }

    std::unique_ptr<DesktopApplication> desktop = launch();
    // The folder and the missing tray are the same as at the logins and only the login mark is
    // absent: now the window opens, and the number of notices stays at 1.
    desktop->start({});
    loop.runPending();
    QCoreApplication::processEvents();
    ASSERT_NE(desktop->mainWindow(), nullptr);
    EXPECT_TRUE(desktop->mainWindow()->isVisible());
    EXPECT_EQ(desktop->model().route().state(), AudioRouteState::active("Speakers"));
    EXPECT_EQ(told.size(), 1u);
}

// Without a tray host the window is the only thing on screen, and closing it still leaves the route
// levelling; the user hears once, ever, that Calmora goes on and how to end it.
TEST(DesktopApplication, ClosingTheWindowWithoutATrayKeepsLevellingAndTellsOnce) {
    TemporaryFolder folder("calmora-desktop");
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    hardware.setDefaultOutput(hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers")));
    int told = 0;
    int quits = 0;
    const auto launch = [&] {
        auto desktop = std::make_unique<DesktopApplication>(DesktopApplication::Setup{
            hardware, loop, chooseDefaultsStore(folder.path), [] { return std::optional<int>(1000); }, "",
            "/usr/bin/calmora", [&](const std::string&) { ++told; }});
        // Passing desktop.get() as the context ends the connection together with that application.
        // Without it, a quit after the second launch would be counted twice.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, desktop.get(),
                         [&] { ++quits; });
        return desktop;
    };
    std::unique_ptr<DesktopApplication> desktop = launch();
    ASSERT_FALSE(DesktopApplication::trayAvailable()) << "offscreen there is no tray host";
    desktop->model().setProcessingEnabled(true);
    // Both rounds use one application: the first close raises told to 1 and the second must leave
    // it there. Each round needs a new window, since closing deletes the old one.
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        desktop->showMainWindow();
        loop.runPending();
        QCoreApplication::processEvents();
        ASSERT_EQ(desktop->model().route().state(), AudioRouteState::active("Speakers"));
        desktop->mainWindow()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        loop.runPending();
        QCoreApplication::processEvents();
        EXPECT_EQ(desktop->mainWindow(), nullptr);
        EXPECT_EQ(desktop->model().route().state(), AudioRouteState::active("Speakers")) << "still levelling";
        EXPECT_EQ(told, 1) << "told the first time only";
    }
    EXPECT_EQ(quits, 0);

    // The next run remembers that the user knows.
    desktop.reset();
    // The old application has to be reset before this line. The assignment alone would build the
    // new one first, while the old one still worked on the same folder and hardware.
    desktop = launch();
    desktop->showMainWindow();
    desktop->mainWindow()->close();
    EXPECT_EQ(told, 1);
}

// `calmora --volume-up` with no instance running: it starts levelling, acts on the output's own system
// volume, shows the indicator and opens no window, even where no tray would hold it.
TEST(DesktopApplication, AVolumeActionLaunchActsWithoutAWindow) {
    TemporaryFolder folder("calmora-desktop");
    TestMainLoop loop;
    SimulatedHardware hardware(loop);
    SimulatedHardware::DeviceSetup speakers("speakers", "Speakers");
    speakers.channelVolume = SimulatedHardware::VolumeControl{0.5f, true};
    speakers.muted = false;
    const AudioObjectID output = hardware.addDevice(speakers);
    hardware.setDefaultOutput(output);
    // The route comes up in this test because processing is stored as on; nothing below switches
    // it on.
    saveProcessingOn(folder.path);
    int told = 0;
    DesktopApplication desktop({hardware, loop, chooseDefaultsStore(folder.path),
                                [] { return std::optional<int>(1000); }, "", "/usr/bin/calmora",
                                [&](const std::string&) { ++told; }});
    ASSERT_FALSE(DesktopApplication::trayAvailable());
    SingleInstance::Launch launch;
    launch.action = VolumeKey::up;
    desktop.start(launch);
    loop.runPending();
    QCoreApplication::processEvents();
    EXPECT_EQ(desktop.mainWindow(), nullptr);
    EXPECT_EQ(desktop.model().route().state(), AudioRouteState::active("Speakers"));
    const PropertyRead volume = readProperty(
        hardware, output, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1});
    // One step up adds a sixteenth of the range: 0.5 + 0.0625 = 0.5625. The value is read back
    // from channel 1 of the device itself, and the overlay must then show the same number, so the
    // indicator cannot drift from the hardware.
    EXPECT_FLOAT_EQ(std::get<float>(volume.value), 0.5625f);
    EXPECT_DOUBLE_EQ(desktop.model().volumeOverlay().state().volume.value(), 0.5625);
    EXPECT_EQ(told, 0) << "the indicator says what happened";
}

TEST(DefaultsStoreChoice, FallsBackToMemoryWithAClearProblem) {
    TemporaryFolder folder("calmora-desktop");
    // Neither folder exists yet, so both levels have to be made. The key then serves as the name
    // of the file in the lower one.
    const DefaultsStoreChoice usable = chooseDefaultsStore(folder.path / "a" / "calmora");
    EXPECT_FALSE(usable.problem);
    EXPECT_TRUE(usable.store->setData("globalPreferences", "{}"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path / "a" / "calmora" / "globalPreferences"));

    // A file where the folder should be cannot become one.
    { std::ofstream(folder.path / "taken") << "x"; }
    // taken is a regular file, so no folder can be made below it. The choice still returns a
    // store, with the reason in problem for the application to show.
    const DefaultsStoreChoice blocked = chooseDefaultsStore(folder.path / "taken" / "calmora");
    ASSERT_TRUE(blocked.problem);
    EXPECT_NE(blocked.problem->find("could not be made"), std::string::npos) << *blocked.problem;
    EXPECT_TRUE(blocked.store->setData("globalPreferences", "{}")) << "the application still runs";

    // Having no folder at all is treated like one that cannot be made: there is a problem to
    // report and a store that accepts writes.
    const DefaultsStoreChoice none = chooseDefaultsStore(std::nullopt);
    ASSERT_TRUE(none.problem);
    EXPECT_TRUE(none.store->setData("globalPreferences", "{}"));
}

} // namespace
} // namespace calmora

int main(int argc, char** argv) {
    // This has to come before QApplication is constructed, because that is when Qt picks its
    // platform plugin. A value already in the environment wins, so the tests can also be run on a
    // visible desktop.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // One application object serves all the tests, since widgets need it and Qt allows only one at
    // a time. It takes Qt's own options out of argc and argv before GoogleTest reads the rest.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
