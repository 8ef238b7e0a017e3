// Choosing the output and starting, updating and stopping the route.

#include "AppModelHarness.h"

#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace calmora {
namespace {

using testing::AppModelHarness;
using testing::SystemVolume;

// The largest absolute sample, so a negative swing counts as much as a positive one: {0.2, -0.7}
// gives 0.7. An empty recording gives 0, the same as silence.
float peakOf(const std::vector<float>& samples) {
    float peak = 0;
    for (const float sample : samples) {
        peak = std::max(peak, std::fabs(sample));
    }
    return peak;
}

// The line between processed and original sound. The test tone peaks at 1.0, so a bypassed route
// measures 1.0 within 0.01, at least 0.99, while a limited one stays at or below 0.96. The two
// ranges cannot overlap, and the 1e-4 added in the comparisons only absorbs float rounding.
constexpr float processedCeiling = 0.96f;

// Builds a snapshot for publishing by hand, without rendering audio; the remaining fields keep
// their defaults. Both arguments are floats, so a swapped pair would compile: the level change
// comes first, the loudness second.
DSPMeterSnapshot meter(float levelChangeDB, float inputLoudnessLUFS) {
    DSPMeterSnapshot snapshot;
    snapshot.levelChangeDB = levelChangeDB;
    snapshot.inputLoudnessLUFS = inputLoudnessLUFS;
    return snapshot;
}

// Nothing is stored before the launch, so this also pins down the default preferences: processing
// is off. The output has its own system volume, so there is no reason for a route, and neither the
// launch nor applyRoute may create a tap or an aggregate device.
TEST(AppModel, FirstLaunchWithProcessingOffStaysStopped) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);

    AppModel& model = app.launch();
    model.applyRoute(); // the main window appears

    ASSERT_TRUE(model.selectedDevice());
    EXPECT_EQ(model.selectedDevice()->uid, "speakers");
    EXPECT_EQ(app.hardware.tapCount(), 0u);
    EXPECT_EQ(app.hardware.aggregateCount(), 0u);
    EXPECT_EQ(model.route().state(), AudioRouteState::disabled());
    EXPECT_EQ(app.defaults.writeCount(), 0) << "a launch alone saves nothing";
    EXPECT_TRUE(model.hasSystemVolume());
    EXPECT_FALSE(model.ownVolumeEnabled());
}

// The rows of the route table: whether the route runs, and whether it plays the sound unprocessed.
struct RouteRow {
    // Becomes part of the test's name through rowName, so it has to be unique within the table and
    // made of letters, digits or underscores, as GoogleTest requires.
    const char* name;
    bool hasOutput;
    bool processingEnabled;
    // Has no effect when hasOutput is false, because no device is added then.
    SystemVolume systemVolume;
    bool runs;
    // Read only when the route runs; rows without a route carry false as a filler.
    bool bypassed;
};

// Shows the row by name when a case fails.
void PrintTo(const RouteRow& row, std::ostream* out) {
    *out << row.name;
}

class AppModelRouteTable : public ::testing::TestWithParam<RouteRow> {};

// Checks one row in three stages: whether the hardware holds a tap and an aggregate device, which
// output the route plays to, and whether the measured peak is that of processed or of original
// sound.
TEST_P(AppModelRouteTable, ApplyRouteRunsAsTheTableSays) {
    const RouteRow& row = GetParam();
    AppModelHarness app;
    // Keeps this value only in the row without an output. That row expects no route, so the test
    // returns before the ID would be used for rendering.
    AudioObjectID output = kAudioObjectUnknown;
    if (row.hasOutput) {
        output = app.addOutput("out", "Out", row.systemVolume);
        app.hardware.setDefaultOutput(output);
    }
    // Has to come before launch, which loads the store from the defaults; the model then starts
    // from these preferences as if an earlier run had saved them.
    app.storePreferences(testing::preferencesWithProcessing(row.processingEnabled));
    AppModel& model = app.launch();

    model.applyRoute();

    EXPECT_EQ(app.hardware.aggregateCount(), row.runs ? 1u : 0u);
    EXPECT_EQ(app.hardware.tapCount(), row.runs ? 1u : 0u);
    if (!row.runs) {
        EXPECT_EQ(model.route().state(), AudioRouteState::disabled());
        return;
    }
    EXPECT_EQ(model.route().state(), AudioRouteState::active("Out"));
    EXPECT_EQ(app.routeOutputUID(), "out");
    // Renders 48 cycles of 512 frames but measures only the end of them, so the gain ramps at the
    // start of a route do not distort the peak.
    const float peak = app.settledPeak(output);
    if (row.bypassed) {
        EXPECT_NEAR(peak, 1.0f, 0.01f) << "the original sound at the own volume of 1.0";
    } else {
        EXPECT_LE(peak, processedCeiling + 1e-4f) << "the limiter acts, so the sound is processed";
        // The upper bound alone would also hold for silence; this lower one proves that the route
        // passes sound at all.
        EXPECT_GT(peak, 0.1f);
    }
}

// Together the rows state the rule: with an output present, a route runs when processing is on or
// when the output has no system volume of its own. Only the second reason by itself gives a
// bypassed route, which then exists just to provide a volume.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppModelRouteTable,
    ::testing::Values(
        RouteRow{"NoOutput", false, true, SystemVolume::settable, false, false},
        RouteRow{"ProcessingOnWithSystemVolume", true, true, SystemVolume::settable, true, false},
        RouteRow{"ProcessingOnWithoutSystemVolume", true, true, SystemVolume::none, true, false},
        RouteRow{"ProcessingOffWithoutSystemVolume", true, false, SystemVolume::none, true, true},
        RouteRow{"ProcessingOffWithSystemVolume", true, false, SystemVolume::settable, false, false}),
    testing::rowName<RouteRow>);

// The main window is opened from the tray many times a day: an appearance must not be heard. A route already
// active on the selected output keeps running and only takes the current settings; anything else is applied
// as before.
TEST(AppModel, WindowAppearanceRestartsNoActiveRoute) {
    struct Row {
        const char* name;
        bool processingEnabled;
        // Brings the application into the state under test, after the first window appearance and
        // before the second. It receives the harness too, because some rows have to act on the
        // hardware, the loop or the store behind the model's back.
        std::function<void(AppModelHarness&, AppModel&)> before; // before the window appears again
        // True demands that the route's UID survives the appearance. False demands nothing about
        // the UID; those rows are judged by the state and the sound.
        bool sameRoute;
        AudioRouteState state;
        // Zero marks a row that ends without a route, not silence: the check below then expects
        // the tone to reach the output untouched, at 1.0.
        float peak; // what the output plays afterwards
    };
    const Row rows[] = {
        {"ActiveOnTheSelectedOutput", true, [](AppModelHarness&, AppModel&) {}, true,
         AudioRouteState::active("Speakers"), processedCeiling},
        // Reset tells the running route nothing: the appearance brings it the profile the window shows.
        {"ActiveWithSettingsTheRouteWasNotGiven", true,
         [](AppModelHarness&, AppModel& model) {
             // The order matters. The mute reaches the running route, the reset after it does not,
             // so the route is still silent while the profile is back to its defaults. If the
             // appearance failed to pass the profile on, the final peak would be 0 and miss the
             // lower bound of 0.1.
             model.setOwnMuted(true);
             model.resetCurrentDevice();
         },
         true, AudioRouteState::active("Speakers"), processedCeiling},
        {"StoppedWhileProcessingIsOn", true, [](AppModelHarness&, AppModel& model) { model.route().stop(); },
         false, AudioRouteState::active("Speakers"), processedCeiling},
        {"FailedWhileTheOutputIsBack", true,
         [](AppModelHarness& app, AppModel& model) {
             // The fault stays in force until clearFaults, so the restart requested by applyRoute
             // fails and so does each retry after it.
             app.hardware.injectFault(
                 SimulatedHardware::Fault{SimulatedHardware::Operation::createAggregateDevice});
             model.applyRoute();
             // Ten seconds of virtual time are enough for the retries to run out. After a much
             // shorter wait the state would still be recovering.
             app.loop.advance(10);
             // A failed ASSERT inside a lambda leaves only the lambda, not the test: the faults
             // would then stay injected and the checks after the second appearance would still
             // run.
             ASSERT_EQ(model.route().state().state, AudioRouteState::Case::failed);
             // The hardware works again, but the route has given up and stays failed; it is the
             // window appearance that has to start it.
             app.hardware.clearFaults();
         },
         false, AudioRouteState::active("Speakers"), processedCeiling},
        {"ActiveButProcessingSwitchedOffMeanwhile", true,
         [](AppModelHarness& app, AppModel&) {
             // Changes a copy, so the other preferences keep their values, and puts it into the
             // store directly instead of calling setProcessingEnabled. The route therefore still
             // runs when the window appears, and the appearance has to notice that it should stop.
             GlobalPreferences off = app.store->preferences();
             off.processingEnabled = false;
             app.store->setPreferences(off); // as an import would leave it
         },
         false, AudioRouteState::disabled(), 0.0f},
        {"ProcessingOff", false, [](AppModelHarness&, AppModel&) {}, false, AudioRouteState::disabled(),
         0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh harness for each row, so faults, mutes and stored preferences of one row cannot
        // leak into the next.
        AppModelHarness app;
        const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
        app.hardware.setDefaultOutput(speakers);
        app.storePreferences(testing::preferencesWithProcessing(row.processingEnabled));
        // Granted before the launch, because the first appearance is expected to leave the volume
        // keys running.
        app.permissions.listenAccess = true;
        AppModel& model = app.launch();
        model.handleMainWindowAppearance(); // the first appearance at launch
        EXPECT_EQ(model.route().state(),
                  row.processingEnabled ? AudioRouteState::active("Speakers") : AudioRouteState::disabled());
        EXPECT_TRUE(model.volumeKeys() != nullptr && model.volumeKeys()->isRunning())
            << "the volume keys are set up";
        row.before(app, model);
        // Empty in the rows whose preparation ended the route. That does no harm, since the value
        // is compared only where sameRoute is set, and there a route is running.
        const std::string route = app.routeUID();

        model.handleMainWindowAppearance();

        EXPECT_EQ(model.route().state(), row.state);
        // A started route gets a private device with a new UID, so an unchanged UID shows that the
        // route was not torn down and rebuilt, which state and sound alone would not reveal.
        if (row.sameRoute) {
            EXPECT_EQ(app.routeUID(), route) << "the running route was restarted";
        }
        EXPECT_EQ(app.hardware.aggregateCount(), row.state.state == AudioRouteState::Case::active ? 1u : 0u);
        const float peak = app.settledPeak(speakers);
        // With a route, both bounds are needed: the upper one shows that the limiter acts, the
        // lower one that no mute was left behind.
        if (row.peak > 0) {
            EXPECT_LE(peak, row.peak + 1e-4f);
            EXPECT_GT(peak, 0.1f) << "processed and audible: the profile now shown, unmuted";
        } else {
            EXPECT_NEAR(peak, 1.0f, 0.01f) << "no route: the sound plays as it is";
        }
    }
}

// Starts from the default preferences, with processing off. The output has no system volume, so a
// bypassed route runs already, and both directions of the switch replace one route with another
// instead of starting or stopping it.
TEST(AppModel, ProcessingSwitchRestartsOrStopsTheRoute) {
    AppModelHarness app;
    const AudioObjectID digital = app.addOutput("digital", "Digital", SystemVolume::none);
    app.hardware.setDefaultOutput(digital);
    AppModel& model = app.launch();
    model.applyRoute();
    const std::string bypassedRoute = app.routeUID();
    // Stops the test here if no single route runs: an empty UID would differ from that of a later
    // route, and the comparison after the switch would prove nothing.
    ASSERT_FALSE(bypassedRoute.empty());

    model.setProcessingEnabled(true);
    EXPECT_TRUE(app.store->preferences().processingEnabled);
    EXPECT_NE(app.routeUID(), bypassedRoute) << "turning processing on starts a fresh route";
    EXPECT_LE(app.settledPeak(digital), processedCeiling + 1e-4f);

    const std::string processedRoute = app.routeUID();
    model.setProcessingEnabled(false);
    EXPECT_NE(app.routeUID(), processedRoute) << "without a system volume, off restarts it bypassed";
    EXPECT_NEAR(app.settledPeak(digital), 1.0f, 0.01f);
    // Needed in addition to the UID check: routeUID returns an empty string for no route as well
    // as for two, and that too differs from the earlier UID. One aggregate device means the old
    // route was released and the new one exists.
    EXPECT_EQ(app.hardware.aggregateCount(), 1u);
}

// A setting someone made on the capture sink and the hardware put back is explained once: a tool that keeps
// setting it must not keep the message up, and the route is left as it runs.
TEST(AppModel, ASettingPutBackOnTheCaptureSinkIsExplainedOnce) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    const std::string route = app.routeUID();
    // The message must be absent before the setting is put back, or its later presence could not
    // be credited to that event.
    ASSERT_FALSE(model.lastError());

    // The hardware only queues the news; it reaches the model when the loop runs its pending work,
    // hence the runPending that follows.
    app.hardware.putBackCaptureSinkSetting();
    app.loop.runPending();
    EXPECT_EQ(model.lastError(), AppModel::captureSinkSettingPutBackMessage);
    EXPECT_EQ(app.routeUID(), route);

    // Replaces the first message with a different text. Without this the second event could set
    // the same message again and the test would not notice.
    model.reportProblem("something else");
    app.hardware.putBackCaptureSinkSetting();
    app.loop.runPending();
    EXPECT_EQ(model.lastError(), "something else") << "said once";
}

// Bypass is a setting of the running route, unlike the processing switch, which replaces the
// route. The UID therefore has to stay the same in both directions while the peak moves from the
// processed range to 1.0 and back.
TEST(AppModel, ListeningToTheOriginalNeverRestartsTheRoute) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    const std::string route = app.routeUID();

    model.setBypass(true);
    EXPECT_EQ(app.routeUID(), route);
    EXPECT_TRUE(model.effectiveBypass());
    EXPECT_NEAR(app.settledPeak(speakers), 1.0f, 0.01f);

    model.setBypass(false);
    EXPECT_EQ(app.routeUID(), route);
    EXPECT_LE(app.settledPeak(speakers), processedCeiling + 1e-4f);
}

TEST(AppModel, SettingsChangedWhileRecoveringReachTheRouteOnceItRuns) {
    struct Row {
        const char* name;
        std::function<void(AppModel&)> change;
        // Here 0 does mean silence, because a route runs in each row by the time the peak is
        // measured.
        float peak; // what the output plays once the retry succeeded
    };
    const Row rows[] = {
        {"Mute", [](AppModel& model) { model.setOwnMuted(true); }, 0.0f},
        {"ListenToOriginal", [](AppModel& model) { model.setBypass(true); }, 1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
        app.hardware.setDefaultOutput(speakers);
        app.storePreferences(testing::preferencesWithProcessing(true));
        AppModel& model = app.launch();
        // Injected before the first applyRoute, so the route never becomes active and the change
        // below is made while there is nothing running to receive it.
        app.hardware.injectFault(
            SimulatedHardware::Fault{SimulatedHardware::Operation::createAggregateDevice});
        model.applyRoute();
        ASSERT_EQ(model.route().state(), AudioRouteState::recovering("Speakers", 1));

        // Has to happen before the retry: the route must keep the setting while it recovers and
        // start with it, since nobody sends it again afterwards. For the mute row that means a
        // peak of 0, for the other one 1.0.
        row.change(model);
        app.hardware.clearFaults();
        app.loop.advance(1.5); // the first retry comes after 1 s
        ASSERT_EQ(model.route().state(), AudioRouteState::active("Speakers"));

        EXPECT_NEAR(app.settledPeak(speakers), row.peak, 0.01f);
    }
}

TEST(AppModel, FollowingTheDefaultOutputMovesTheRoute) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    const AudioObjectID headphones = app.addOutput("headphones", "Headphones", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    ASSERT_EQ(app.routeOutputUID(), "speakers");

    // The change of default is delivered on a later loop turn, so the selection and the route are
    // checked after runPending.
    app.hardware.setDefaultOutput(headphones);
    app.loop.runPending();
    ASSERT_TRUE(model.selectedDevice());
    EXPECT_EQ(model.selectedDevice()->uid, "headphones");
    EXPECT_EQ(app.routeOutputUID(), "headphones");
    EXPECT_EQ(model.route().state(), AudioRouteState::active("Headphones"));
    // The route on the old output has to be released when the new one starts; a leftover would
    // make two aggregate devices.
    EXPECT_EQ(app.hardware.aggregateCount(), 1u);

    // A notification that leaves the same output selected does not touch the route.
    const std::string route = app.routeUID();
    app.hardware.setDefaultOutput(headphones);
    app.loop.runPending();
    EXPECT_EQ(app.routeUID(), route);
}

// Picks arrive as object IDs, which can go stale between showing a list and choosing from it. An
// ID is therefore honoured only while the model still lists the output; otherwise both the
// selection and the stored choice stay as they are.
TEST(AppModel, APickByIDSelectsTheListedOutputAndIgnoresOneThatLeft) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    const AudioObjectID headphones = app.addOutput("headphones", "Headphones", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    AppModel& model = app.launch();

    model.selectDeviceWithID(headphones);
    EXPECT_EQ(model.selectedDevice()->uid, "headphones");
    EXPECT_FALSE(app.store->preferences().followDefaultDevice) << "an explicit pick ends following";

    // A picker entry for an output that has gone meanwhile changes nothing.
    app.hardware.removeDevice(speakers);
    // Lets the model learn of the removal first, so the next pick carries an ID that is no longer
    // in its list.
    app.loop.runPending();
    model.selectDeviceWithID(speakers);
    EXPECT_EQ(model.selectedDevice()->uid, "headphones");
    EXPECT_EQ(app.store->preferences().selectedDeviceUID, "headphones");
}

TEST(AppModel, WithFollowingOffDefaultChangesAreIgnored) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    const AudioObjectID headphones = app.addOutput("headphones", "Headphones", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();

    // Picking an output also starts the route on it, so no applyRoute is needed before the route
    // is checked.
    model.selectDevice(AudioDevice{speakers, "speakers", "Speakers"});
    EXPECT_FALSE(app.store->preferences().followDefaultDevice) << "an explicit pick ends following";
    EXPECT_EQ(app.store->preferences().selectedDeviceUID, "speakers");
    EXPECT_EQ(app.routeOutputUID(), "speakers");
    const std::string route = app.routeUID();

    app.hardware.setDefaultOutput(headphones);
    app.loop.runPending();
    EXPECT_EQ(model.selectedDevice()->uid, "speakers");
    EXPECT_EQ(app.routeUID(), route);

    // The selected output disappearing does not move the route to the default either.
    app.hardware.removeDevice(speakers);
    app.hardware.setDefaultOutput(headphones);
    // Long enough for the removal to be noticed but shorter than the 1 s before the first retry,
    // so the attempt number is still 1 and the state still names the chosen output.
    app.loop.advance(0.2);
    EXPECT_EQ(model.route().state(), AudioRouteState::recovering("Speakers", 1));
}

// Bluetooth headphones picked explicitly go and come back, the default output staying where it is: the route
// is back on them by itself, whether it had failed by then or was still recovering. Outputs that come and go
// meanwhile change nothing.
TEST(AppModel, SelectedOutputThatComesBackGetsTheRouteBackWithFollowingOff) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    // Not const, because plugging the headphones in again adds a new device: the UID stays the
    // same, while the object ID is taken anew from each addOutput.
    AudioObjectID headphones = app.addOutput("headphones", "Headphones", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.selectDevice(AudioDevice{headphones, "headphones", "Headphones"});
    // Set once before the loop, so the peak of 1.0 at the end of each round shows that the
    // returning route kept the setting without being told again.
    model.setBypass(true);
    ASSERT_EQ(model.route().state(), AudioRouteState::active("Headphones"));

    // Ten seconds let the route give up, half a second catches it before its first retry at 1 s.
    // The 7 below merely separates these two values to choose the label and the expected state.
    // The second round starts from the route that the first one brought back.
    for (const double awaySeconds : {10.0, 0.5}) {
        SCOPED_TRACE(awaySeconds > 7 ? "failed" : "recovering");
        app.hardware.removeDevice(headphones);
        app.loop.advance(awaySeconds);
        const AudioRouteState::Case expected =
            awaySeconds > 7 ? AudioRouteState::Case::failed : AudioRouteState::Case::recovering;
        ASSERT_EQ(model.route().state().state, expected);
        EXPECT_EQ(model.devices().size(), 1u) << "the list follows the outputs";

        // Something else plugged in and out: the route is not started on it, and not restarted.
        const AudioObjectID other = app.addOutput("hdmi", "HDMI", SystemVolume::settable);
        app.loop.runPending();
        EXPECT_EQ(model.devices().size(), 2u);
        EXPECT_EQ(model.route().state().state, expected);
        // The new output must not attract the route, even though the chosen one is missing and the
        // route is idle.
        EXPECT_EQ(app.hardware.aggregateCount(), 0u);
        app.hardware.removeDevice(other);
        app.loop.runPending();

        headphones = app.addOutput("headphones", "Headphones", SystemVolume::settable);
        app.loop.runPending();
        EXPECT_EQ(model.route().state(), AudioRouteState::active("Headphones"));
        EXPECT_EQ(app.routeOutputUID(), "headphones");
        ASSERT_TRUE(model.selectedDevice());
        // Compares the ID and not only the UID: the selection has to point at the device as added
        // again, not at the entry that went away.
        EXPECT_EQ(model.selectedDevice()->id, headphones);
        // Discards what the speakers recorded up to now, so the peak taken from them below covers
        // just the cycles rendered by settledPeak. The sound must reach the headphones alone, not
        // the default output as well.
        app.hardware.takeRecordedOutput(speakers);
        EXPECT_NEAR(app.settledPeak(headphones), 1.0f, 0.01f) << "still listening to the original";
        EXPECT_LT(peakOf(app.hardware.takeRecordedOutput(speakers)), 1e-6f) << "muted at the source";
    }
}

// The output in use goes away and comes back. Whatever the model selects, the status names and the route
// plays on are one and the same output in every row: with following on it is the new default output; with
// following off it is the output the user chose, selected but disconnected while it is away (the route waits
// for it), and never an output that merely happens to be listed first.
struct UnplugRow {
    const char* name;
    bool follow;
    // Counted on the virtual clock. With following off, 0.5 s ends before the first retry and
    // leaves the route recovering, while 10 s outlasts the retries and leaves it failed.
    double awaySeconds;
    bool comesBack;
    const char* selectedUID;
    // False means that the model still names the chosen output although it is not plugged in.
    bool selectedConnected;
    // For a failed route only the case is compared, so the empty message in the table is a filler
    // and not an expected text.
    AudioRouteState routeState;
    const char* routeOutputUID; // "": no route plays
};

void PrintTo(const UnplugRow& row, std::ostream* out) {
    *out << row.name;
}

class AppModelUnplugTable : public ::testing::TestWithParam<UnplugRow> {};

// Removes the output in use, optionally brings it back, and then compares the three places that
// name an output: the model's selection, the status and the route. They are checked against the
// row and against each other, so agreeing on a wrong output fails too.
TEST_P(AppModelUnplugTable, ModelStatusAndRouteNameTheSameOutput) {
    const UnplugRow& row = GetParam();
    AppModelHarness app;
    // Listed first, so the first-listed fallback would pick it.
    const AudioObjectID aux = app.addOutput("aux", "aux line out", SystemVolume::settable);
    AudioObjectID usb = app.addOutput("usb", "USB Speakers", SystemVolume::settable);
    // With following off the default is the other output from the start. Removing the chosen one
    // then changes no default, and the route can return only because the model watches the list of
    // outputs.
    app.hardware.setDefaultOutput(row.follow ? usb : aux);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    if (row.follow) {
        model.applyRoute();
    } else {
        model.selectDevice(AudioDevice{usb, "usb", "USB Speakers"});
    }
    ASSERT_EQ(model.route().state(), AudioRouteState::active("USB Speakers"));

    app.hardware.removeDevice(usb);
    if (row.follow) {
        app.hardware.setDefaultOutput(aux); // as the session manager moves the default
    }
    app.loop.advance(row.awaySeconds);
    if (row.comesBack) {
        usb = app.addOutput("usb", "USB Speakers", SystemVolume::settable);
        if (row.follow) {
            // Without following this step is left out on purpose: the output coming back has to be
            // enough by itself.
            app.hardware.setDefaultOutput(usb);
        }
        app.loop.advance(0.5);
    }

    ASSERT_TRUE(model.selectedDevice());
    EXPECT_EQ(model.selectedDevice()->uid, row.selectedUID);
    EXPECT_EQ(model.selectedDeviceConnected(), row.selectedConnected);
    EXPECT_EQ(model.statusInputs().deviceName, model.selectedDevice()->name);
    // A failure carries a message that the table does not fix, so the whole state cannot be
    // compared here.
    if (row.routeState.state == AudioRouteState::Case::failed) {
        EXPECT_EQ(model.route().state().state, AudioRouteState::Case::failed);
    } else {
        EXPECT_EQ(model.route().state(), row.routeState);
        EXPECT_EQ(model.route().state().deviceName, model.selectedDevice()->name);
    }
    // With no route running this is an empty string, which matches the "" of those rows.
    EXPECT_EQ(app.routeOutputUID(), row.routeOutputUID);
    if (!row.follow) {
        EXPECT_EQ(app.store->preferences().selectedDeviceUID, "usb") << "the stored choice never changes";
    }
    // An output that was plugged in again is a new device, so a selection kept from before the
    // removal would have the right UID but possibly an old ID. The lookup is dereferenced
    // directly, which is valid because these rows end with the output present.
    if (row.selectedConnected) {
        EXPECT_EQ(model.selectedDevice()->id, *app.hardware.deviceByUID(row.selectedUID))
            << "the output as listed now";
    }
}

// Read a pair of rows side by side: after 0.5 s without return, following on ends active on "aux",
// while following off keeps "usb" selected, reports it as disconnected and waits with attempt 1.
// The rows with return end on "usb" whatever happened in between.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppModelUnplugTable,
    ::testing::Values(UnplugRow{"FollowingOnRemoved", true, 0.5, false, "aux", true,
                                AudioRouteState::active("aux line out"), "aux"},
                      UnplugRow{"FollowingOnReturns", true, 2, true, "usb", true,
                                AudioRouteState::active("USB Speakers"), "usb"},
                      UnplugRow{"FollowingOffRemoved", false, 0.5, false, "usb", false,
                                AudioRouteState::recovering("USB Speakers", 1), ""},
                      UnplugRow{"FollowingOffRemovedUntilTheRouteFails", false, 10, false, "usb", false,
                                AudioRouteState::failed(""), ""},
                      UnplugRow{"FollowingOffReturnsWhileRecovering", false, 0.5, true, "usb", true,
                                AudioRouteState::active("USB Speakers"), "usb"},
                      UnplugRow{"FollowingOffReturnsAfterTheRouteFailed", false, 10, true, "usb", true,
                                AudioRouteState::active("USB Speakers"), "usb"}),
    testing::rowName<UnplugRow>);

// The output chosen with following off is missing at launch, so the first listed output is used; once it is
// plugged in, the selection and the route move to it together.
TEST(AppModel, ChosenOutputMissingAtLaunchTakesTheRouteWhenPluggedIn) {
    AppModelHarness app;
    const AudioObjectID aux = app.addOutput("aux", "aux line out", SystemVolume::settable);
    app.hardware.setDefaultOutput(aux);
    // Leaves the settings of an earlier run that had picked an output which is not plugged in now:
    // following is off and the stored UID matches no listed device.
    GlobalPreferences preferences = testing::preferencesWithProcessing(true);
    preferences.followDefaultDevice = false;
    preferences.selectedDeviceUID = "usb";
    app.storePreferences(preferences);
    AppModel& model = app.launch();
    model.handleMainWindowAppearance();
    ASSERT_EQ(model.selectedDevice()->uid, "aux");
    ASSERT_EQ(app.routeOutputUID(), "aux");

    const AudioObjectID usb = app.addOutput("usb", "USB Speakers", SystemVolume::settable);
    app.loop.advance(0.5);

    ASSERT_TRUE(model.selectedDevice());
    EXPECT_EQ(model.selectedDevice()->id, usb);
    EXPECT_EQ(model.route().state(), AudioRouteState::active("USB Speakers"));
    EXPECT_EQ(app.routeOutputUID(), "usb");
    EXPECT_EQ(app.hardware.aggregateCount(), 1u);
}

// Outputs plugged in or removed while the default output stays are listed as they come and go, and a
// running route is never restarted for them.
TEST(AppModel, OutputsAddedWithoutADefaultChangeAreListedAndLeaveTheRouteAlone) {
    for (const bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "following the default" : "picked explicitly");
        AppModelHarness app;
        const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
        app.hardware.setDefaultOutput(speakers);
        GlobalPreferences preferences = testing::preferencesWithProcessing(true);
        preferences.followDefaultDevice = follow;
        // Stored in both rounds; it decides only when following is off. With following on the
        // default output leads to the same speakers, so one set of expectations fits both.
        preferences.selectedDeviceUID = "speakers";
        app.storePreferences(preferences);
        AppModel& model = app.launch();
        model.applyRoute();
        const std::string route = app.routeUID();
        ASSERT_FALSE(route.empty());

        const AudioObjectID usb = app.addOutput("usb", "USB DAC", SystemVolume::none);
        app.loop.runPending();
        ASSERT_EQ(model.devices().size(), 2u);
        // Compares ID, UID and name at once, so an entry with a stale ID would not pass.
        EXPECT_EQ(model.devices()[1], (AudioDevice{usb, "usb", "USB DAC"}));
        EXPECT_EQ(model.selectedDevice()->uid, "speakers");

        app.hardware.removeDevice(usb);
        app.addOutput("hdmi", "HDMI", SystemVolume::settable);
        app.loop.advance(1);
        EXPECT_EQ(model.devices().size(), 2u);
        // HDMI was plugged in last but is listed first, so the order of the list is not the order
        // of arrival, and code must not assume that a new output is appended.
        EXPECT_EQ(model.devices()[0].uid, "hdmi");
        EXPECT_EQ(app.routeUID(), route) << "the route was restarted";
        EXPECT_EQ(model.route().state(), AudioRouteState::active("Speakers"));
    }
}

// A server that goes away and comes back takes the route and the output list with it: both come back by
// themselves, as one route on the output picked, with the settings given last.
TEST(AppModel, ServerThatComesBackBringsBackTheOutputsAndTheRoute) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    const AudioObjectID headphones = app.addOutput("headphones", "Headphones", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.selectDevice(AudioDevice{headphones, "headphones", "Headphones"});
    ASSERT_EQ(model.route().state(), AudioRouteState::active("Headphones"));

    app.hardware.stopServer();
    // Outlasts the retries, so the route has failed for good before the server returns and cannot
    // come back through a retry that was still due.
    app.loop.advance(10);
    EXPECT_EQ(model.route().state().state, AudioRouteState::Case::failed);
    EXPECT_TRUE(model.devices().empty());
    // Given while neither a route nor an output exists; the route that starts later has to pick it
    // up.
    model.setBypass(true);

    app.hardware.startServer();
    // No time passes here, only pending work runs. The return of the server itself has to bring
    // the outputs and the route back, without waiting for a timer.
    app.loop.runPending();
    EXPECT_EQ(model.devices().size(), 2u);
    EXPECT_EQ(model.route().state(), AudioRouteState::active("Headphones"));
    EXPECT_EQ(app.routeOutputUID(), "headphones");
    // Looked up by UID again, because the ID from before the stop need not be valid on the
    // restarted server.
    const std::optional<AudioObjectID> returned = app.hardware.deviceByUID("headphones");
    ASSERT_TRUE(returned);
    EXPECT_NEAR(app.settledPeak(*returned), 1.0f, 0.01f) << "listening to the original, as set meanwhile";
    // Gives any retry left over from the outage time to fire. A second start would show up as
    // another aggregate device or as a changed state.
    app.loop.advance(10);
    EXPECT_EQ(app.hardware.aggregateCount(), 1u);
    EXPECT_EQ(model.route().state(), AudioRouteState::active("Headphones"));
}

TEST(AppModel, SelectingTheSelectedOutputAgainSavesAndRestarts) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    const std::string route = app.routeUID();
    const int writes = app.defaults.writeCount();

    // Choosing the output that is already selected is not skipped: it gives the user a way to
    // start the route afresh, and it counts as a change to be saved.
    model.selectDevice(*model.selectedDevice());
    app.loop.advance(AppModel::saveDelaySeconds);
    EXPECT_GT(app.defaults.writeCount(), writes);
    EXPECT_NE(app.routeUID(), route);

    // Stands for a pick whose entry could not be found. The selection stays, and so does the
    // running route.
    model.selectDevice(std::nullopt);
    EXPECT_EQ(app.hardware.aggregateCount(), 1u) << "an entry that is no longer listed changes nothing";
}

TEST(AppModel, RefreshKeepsTheSelectionWhileTheFollowedDefaultIsUnlisted) {
    AppModelHarness app;
    app.addOutput("alpha", "Alpha", SystemVolume::settable);
    const AudioObjectID beta = app.addOutput("beta", "Beta", SystemVolume::settable);
    app.hardware.setDefaultOutput(beta);
    AppModel& model = app.launch();
    ASSERT_EQ(model.selectedDevice()->uid, "beta");

    // The default becomes a device the enumeration leaves out: the previous selection stays.
    const SimulatedHardware::DeviceSetup microphone("mic", "Mic", false, true);
    // The microphone becomes the default without being listed as an output, so the followed
    // default cannot be found in the model's list.
    app.hardware.setDefaultOutput(app.hardware.addDevice(microphone));
    app.loop.runPending();
    EXPECT_EQ(model.selectedDevice()->uid, "beta");

    // Without the previous one, the first listed output.
    app.hardware.removeDevice(beta);
    // Called directly instead of running the loop, so the fallback is tested through the refresh
    // itself. The previous selection is gone and the default is still unlisted, which leaves Alpha
    // as the first entry.
    model.refreshDevices();
    EXPECT_EQ(model.selectedDevice()->uid, "alpha");
}

TEST(AppModel, ChangingTheModeStoresAFullDefaultProfileAndUpdatesTheRunningRoute) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    const std::string route = app.routeUID();
    // No profile may exist yet, so that the mode change below has to create one.
    ASSERT_TRUE(app.store->profiles().empty());

    model.setMode(SoundMode::night);

    // The whole profile is compared, not just the mode: a stored profile with only the changed
    // field filled in would lose the other defaults on the next load.
    DeviceProfile expected = DeviceProfile::makeDefault("speakers", "Speakers");
    expected.mode = SoundMode::night;
    ASSERT_EQ(app.store->profiles().count("speakers"), 1u);
    EXPECT_EQ(app.store->profiles().at("speakers"), expected);
    app.loop.advance(AppModel::saveDelaySeconds);
    // A second store reads what was actually written to the defaults; checking the store in memory
    // could not show that the save took place.
    ProfileStore reloaded(app.defaults);
    EXPECT_EQ(reloaded.profiles(), app.store->profiles()) << "saved on a later turn";
    EXPECT_EQ(app.routeUID(), route) << "a profile change updates the route without a restart";
}

TEST(AppModel, RelaysStoreRouteAndCalibrationChangesButNotMeterTicks) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    AppModel& model = app.launch();
    int announcements = 0;
    // The callback refers to a local counter, so the observation must end before that counter goes
    // out of scope.
    const CancelOperation stopObserving = model.observeWillChange([&] { ++announcements; });

    struct Trigger {
        const char* name;
        std::function<void()> run;
        bool announced;
    };
    // The triggers run in this order on one and the same model, unlike tables that build a new
    // harness for each row; a new row must cope with what the earlier ones leave behind.
    const Trigger triggers[] = {
        {"StorePreferences", [&] { app.store->setPreferences(testing::preferencesWithProcessing(true)); },
         true},
        {"StoreProfile", [&] { app.store->setProfile(DeviceProfile::makeDefault("x", "X")); }, true},
        {"RouteState", [&] { model.route().stop(); }, true},
        {"CalibrationPlaying", [&] { model.calibration().stop(); }, true},
        {"MeterTick", [&] { model.route().meterUpdates().publish(meter(3, -30)); }, false},
    };
    for (const Trigger& trigger : triggers) {
        SCOPED_TRACE(trigger.name);
        // Reset before each trigger, so announcements are credited to the trigger that caused
        // them.
        announcements = 0;
        trigger.run();
        if (trigger.announced) {
            // At least one is required rather than exactly one, since a single change may be
            // announced through more than one path.
            EXPECT_GE(announcements, 1);
        } else {
            EXPECT_EQ(announcements, 0);
        }
    }
    // The counter is declared after the harness and therefore destroyed before it. If the
    // observation were still active, an announcement during the model's teardown would write to a
    // dead variable.
    stopObserving();
}

TEST(AppModel, StatusInputsDescribeWhatRunsNow) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    model.setMode(SoundMode::dialogue);
    model.setBypass(true);
    // Published by hand because no audio is rendered in this test. The values 4 and -30 have to
    // turn up in the status as level change and input loudness.
    model.route().meterUpdates().publish(meter(4, -30));

    StatusInputs expected;
    expected.routeState = AudioRouteState::active("Speakers");
    expected.processingEnabled = true;
    expected.listenToOriginal = true;
    expected.mode = SoundMode::dialogue;
    expected.deviceName = "Speakers";
    expected.levelChangeDB = 4;
    expected.inputLoudness = -30;
    // Compares the complete struct. Fields not set above must have their defaults, so a newly
    // added field is covered without touching this test, as long as it is part of the comparison.
    EXPECT_EQ(model.statusInputs(), expected);
}

TEST(AppModel, NothingReachesTheModelOnceItIsGone) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    const AudioObjectID headphones = app.addOutput("headphones", "Headphones", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    app.permissions.listenAccess = true;
    AppModel& model = app.launch();
    model.applyRoute();
    // Installs the event tap, so there is a callback that the model's destruction has to remove.
    model.updateVolumeKeys(false);
    ASSERT_TRUE(app.keyStream->callback);
    const std::size_t listeners = app.hardware.listenerCount();

    app.hardware.setDefaultOutput(headphones); // delivered on a later turn, after the model is gone
    // The order sets the trap: a notification is already queued when the model goes, then an
    // activation arrives and timers get five seconds to fire. Any callback still holding the model
    // would now reach a destroyed object.
    app.model.reset();
    app.activation.activate();
    app.loop.advance(5);

    EXPECT_EQ(app.hardware.aggregateCount(), 0u) << "the route is released with the model";
    EXPECT_EQ(app.hardware.tapCount(), 0u);
    EXPECT_FALSE(app.keyStream->callback);
    // Only a drop is required, not zero, because the test is about the model's listeners and not
    // about who else may be registered.
    EXPECT_LT(app.hardware.listenerCount(), listeners);
    // The harness owns the store, and it outlives the model; an empty store shows that no late
    // event wrote a profile for the headphones.
    EXPECT_TRUE(app.store->profiles().empty());
}

TEST(AppModel, AFailedSaveIsReportedAndRetriedByTheNextSave) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    AppModel& model = app.launch();
    // Fails writes under this one key until allowWrites is called, so the change stays in memory
    // but does not reach the defaults.
    app.defaults.failWrites(ProfileStore::preferencesKey);

    model.setProcessingEnabled(true);
    app.loop.advance(AppModel::saveDelaySeconds);
    EXPECT_EQ(model.lastError(), AppModel::saveFailedMessage);
    EXPECT_TRUE(app.store->preferences().processingEnabled) << "the change itself holds";

    app.defaults.allowWrites(ProfileStore::preferencesKey);
    // Changes a different setting than the one whose save failed. The reloaded store must hold
    // both, which shows that the next save carries the missed change along.
    model.setLivePreviewEnabled(true);
    app.loop.advance(AppModel::saveDelaySeconds);
    ProfileStore reloaded(app.defaults);
    EXPECT_TRUE(reloaded.preferences().processingEnabled);
    EXPECT_TRUE(reloaded.preferences().livePreviewEnabled);
    EXPECT_EQ(model.lastError(), std::nullopt) << "the message goes once the settings are on disk";
}

TEST(AppModel, AFailedSaveClearsOnlyItsOwnMessage) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    AppModel& model = app.launch();
    // Makes the login item refuse, which puts a message in place that has nothing to do with
    // saving.
    app.loginItem.refusal = "Operation not permitted";
    model.setLaunchAtLogin(true);
    ASSERT_EQ(model.lastError(), "Operation not permitted");

    // Triggers a save that succeeds. Clearing the message after each good save would wipe the
    // login item's refusal, so the model has to tell its own save message from others.
    model.setIntensity(0.7);
    app.loop.advance(AppModel::saveDelaySeconds);
    EXPECT_EQ(model.lastError(), "Operation not permitted")
        << "a successful save is no answer to another error";
}

TEST(AppModel, ChangesReachTheDiskTogetherOnALaterTurn) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    AppModel& model = app.launch();

    // 101 changes in a row without a loop turn between them. Memory follows each step at once,
    // while the single delayed save covers them all.
    for (int step = 0; step <= 100; ++step) {
        model.setIntensity(step / 100.0); // a drag: every step changes memory at once
        EXPECT_DOUBLE_EQ(model.currentProfile()->intensity, step / 100.0);
    }
    model.setMode(SoundMode::night);
    EXPECT_EQ(app.defaults.writeCount(), 0) << "nothing is written inside the drag";
    EXPECT_TRUE(model.hasPendingSave());

    app.loop.advance(AppModel::saveDelaySeconds);
    // Both the preferences and the profiles are written, although only the profile changed, so 102
    // changes cost two writes and the flush further down raises the count to four.
    EXPECT_EQ(app.defaults.writeCount(), 2) << "one write of each payload";
    const DeviceProfile stored = ProfileStore(app.defaults).profiles().at("speakers");
    EXPECT_DOUBLE_EQ(stored.intensity, 1.0);
    EXPECT_EQ(stored.mode, SoundMode::night);

    model.setIntensity(0.25);
    // Writes at once, without waiting for the delay. It also has to withdraw the scheduled save:
    // if that still ran, the count after the next advance would be six instead of four.
    model.flushPendingSave(); // as before the process exits
    EXPECT_EQ(app.defaults.writeCount(), 4);
    EXPECT_DOUBLE_EQ(ProfileStore(app.defaults).profiles().at("speakers").intensity, 0.25);
    app.loop.advance(AppModel::saveDelaySeconds);
    EXPECT_EQ(app.defaults.writeCount(), 4) << "the flushed write is not repeated";
    model.flushPendingSave();
    EXPECT_EQ(app.defaults.writeCount(), 4) << "nothing waits, nothing is written";
}

// No loop turn happens between the change and the end of the model, so the delayed save has no
// chance to run and the destructor itself has to write.
TEST(AppModel, AChangeStillWaitingIsWrittenWhenTheModelGoes) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.launch().setDialogueClarity(0.4);
    app.model.reset();
    EXPECT_DOUBLE_EQ(ProfileStore(app.defaults).profiles().at("speakers").dialogueClarity, 0.4);
}

} // namespace
// A sound server that refuses the connection (a sandbox without audio permission) lists no outputs, so the
// route never starts and never reports the refusal itself: the model must tell it from a machine without
// outputs, for the status and the audio-capture permission.
TEST(AppModel, ARefusingServerReadsAsAMissingPermissionNotAsMissingOutputs) {
    using Operation = SimulatedHardware::Operation;
    struct Row {
        const char* name;
        bool refused;
        bool withOutput;
        // Kept apart from the permission status because the status line and the permission display
        // read the refusal separately; both have to agree.
        bool accessRefused;
        PermissionStatus audioCapture;
    };
    const Row rows[] = {
        {"RefusedWithOutputsBehind", true, true, true, PermissionStatus::needsPermission},
        {"RefusedWithoutOutputs", true, false, true, PermissionStatus::needsPermission},
        {"NoOutputs", false, false, false, PermissionStatus::notChecked},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        if (row.withOutput) {
            // Runs before the faults are injected, so the output really exists behind the refusing
            // server and its absence from the list is due to the refusal.
            app.hardware.setDefaultOutput(app.addOutput("speakers", "Speakers", SystemVolume::settable));
        }
        if (row.refused) {
            // Each way of asking the server about its objects has to fail, as it would on a
            // refused connection. Injected before the launch, so the model gets no answer even on
            // its first enumeration.
            for (const Operation operation :
                 {Operation::hasProperty, Operation::getPropertyDataSize, Operation::getPropertyData}) {
                app.hardware.injectFault({operation, kAudioDevicePermissionsError});
            }
        }
        app.storePreferences(testing::preferencesWithProcessing(true));
        AppModel& model = app.launch();
        model.applyRoute(); // the main window's appearance
        app.loop.advance(1);
        EXPECT_TRUE(model.devices().empty());
        // All three rows show an empty list and a disabled route, so the refusal flag is the only
        // thing that tells a missing permission from a machine without outputs.
        EXPECT_EQ(model.audioAccessRefused(), row.accessRefused);
        EXPECT_EQ(model.statusInputs().accessRefused, row.accessRefused);
        EXPECT_EQ(model.permissionStatuses().audioCapture, row.audioCapture);
        EXPECT_EQ(model.route().state(), AudioRouteState::disabled()) << "nothing to start a route on";
        EXPECT_EQ(app.hardware.tapCount(), 0u);
    }
}

TEST(AppModel, PermissionStatusesFollowTheRouteAndTheOutput) {
    using Status = PermissionStatus;
    {
        SCOPED_TRACE("output with a system volume, route never ran");
        AppModelHarness app;
        app.addOutput("speakers", "Speakers", SystemVolume::settable);
        AppModel& model = app.launch();
        // Audio capture stands first. Nothing has tried to capture yet, so it is not checked, and
        // the other two are not needed while the output's own system volume does the work.
        EXPECT_EQ(model.permissionStatuses(),
                  (PermissionStatuses{Status::notChecked, Status::notNeeded, Status::notNeeded}));
        model.setProcessingEnabled(true);
        app.loop.advance(0.1);
        ASSERT_EQ(model.route().state().state, AudioRouteState::Case::active);
        EXPECT_EQ(model.permissionStatuses().audioCapture, Status::working);
        model.setProcessingEnabled(false);
        // Switching processing off ends the route, but the earlier success remains valid evidence
        // that capturing is permitted.
        EXPECT_EQ(model.permissionStatuses().audioCapture, Status::working) << "it ran before";
    }
    {
        SCOPED_TRACE("the server refuses the capture; an output without a system volume");
        AppModelHarness app;
        app.addOutput("digital", "Digital out", SystemVolume::none);
        app.permissions.listenAccess = true;
        // Only creating the tap is refused; the output can still be listed. The route therefore
        // does start here, and the refusal is learned from its failure, not from an empty list.
        app.hardware.injectFault(
            {SimulatedHardware::Operation::createProcessTap, kAudioDevicePermissionsError});
        AppModel& model = app.launch();
        model.applyRoute();
        app.loop.advance(0.1);
        // Without a system volume the keys matter, so neither of the last two is "not needed".
        // Listen access was granted above and reads as working, while the third permission was not
        // granted.
        EXPECT_EQ(model.permissionStatuses(),
                  (PermissionStatuses{Status::needsPermission, Status::working, Status::needsPermission}));
    }
}

} // namespace calmora
