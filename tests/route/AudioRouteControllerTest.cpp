#include "AudioRouteController.h"

#include "AudioHardware.h"
#include "RouteFakes.h"
#include "TestMainLoop.h"
#include "TestSignals.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace calmora {
namespace {

using State = AudioRouteState;

// Only the gain varies, so comparing a recorded start's profile with one of these tells which
// settings the start was given.
DSPProfile profileWithGain(float gain) {
    DSPProfile p;
    p.maxBoostDB = 2;
    p.maxAttenuationDB = 3;
    p.compressionRatio = 1.4f;
    p.compressorThresholdDB = -8;
    p.outputGain = gain;
    return p;
}

// Gives the processor 0.2 s of noise, so its meters read something other than the no-route snapshot.
void playNoise(RealtimeDSP& dsp) {
    testing::runInBlocks(dsp, testing::noise(48000, 0.2, 0.3f, 7));
}

// Holds a controller and everything it depends on, and records each published state with the loop
// time at which it came. The controller is declared after the loop, scheduler, backend and sleep
// source, so it is destroyed before them. It sits in a unique_ptr so that a test can destroy it
// early.
class RouteControllerTest : public ::testing::Test {
protected:
    RouteControllerTest() {
        controller = std::make_unique<AudioRouteController>(backend, scheduler, loop, sleepWake);
        removeObserver = controller->observeState([this](const State& s) {
            states.push_back({loop.now(), s});
        });
    }
    // A test that destroys the controller itself has already called this once, so the second call
    // comes with no controller left and must do nothing.
    ~RouteControllerTest() override { removeObserver(); }

    std::vector<State> statesOnly() const {
        std::vector<State> result;
        for (const auto& entry : states) {
            result.push_back(entry.second);
        }
        return result;
    }
    TestMainLoop loop;
    MainQueueScheduler scheduler{loop};
    testing::FakeBackend backend;
    testing::ManualSleepWake sleepWake;
    std::unique_ptr<AudioRouteController> controller;
    std::vector<std::pair<double, State>> states;
    CancelOperation removeObserver;
    // Real node names, longer than the small-string buffer: a device copied from a destroyed one reads back
    // as garbage instead of, by luck, as the right bytes.
    const AudioDevice speakers{42, "alsa_output.pci-0000_00_1f.3.analog-stereo",
                               "Built-in Audio Analog Stereo"};
    const AudioDevice headset{57, "bluez_output.00_11_22_33_44_55.1", "WH-1000XM4 Headset (A2DP Sink)"};
};

TEST(RouteError, DescriptionsAreTheUserFacingTexts) {
    struct Row {
        const char* name;
        RouteError error;
        std::string description;
    };
    const Row rows[] = {
        {"negative status", RouteError::osStatus("Could not create the tap", -50),
         "Could not create the tap (sound server: unexpected error)."},
        {"four-character status", RouteError::osStatus("Could not start", fourCharacterCode("what")),
         "Could not start (sound server: request failed)."},
        {"unavailable", RouteError::unavailable("The output device is gone."), "The output device is gone."},
        {"permission", RouteError::permissionDenied(),
         "Audio capture permission is required. Allow Calmora to use the sound server (Settings, "
         "Permissions), then try again."},
        {"permission status becomes the permission error",
         RouteError::fromStatus("Could not start", fourCharacterCode("!hog")),
         RouteError::permissionDenied().description()},
        {"another route", RouteError::fromStatus("Could not create the tap", kAudioHardwareRouteBusyError),
         "Another Calmora is already levelling this sound server's output; only one can run at a time."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.description(), row.description);
    }
    EXPECT_EQ(RouteError::fromStatus("x", fourCharacterCode("!hog")), RouteError::permissionDenied());
}

// Every status the hardware layer returns reads as a few words; no code and no number ever reaches the user.
TEST(RouteError, StatusesReadAsWordsWithoutACode) {
    struct Row {
        const char* name;
        std::int32_t status;
        std::string text;
    };
    const Row rows[] = {
        {"server gone", kAudioHardwareNotRunningError, "connection lost"},
        {"unspecified", kAudioHardwareUnspecifiedError, "request failed"},
        {"unknown property", kAudioHardwareUnknownPropertyError, "unknown property"},
        {"illegal operation", kAudioHardwareIllegalOperationError, "invalid request"},
        {"bad object", kAudioHardwareBadObjectError, "no such object"},
        {"bad device", kAudioHardwareBadDeviceError, "no such output"},
        {"unsupported", kAudioHardwareUnsupportedOperationError, "not supported"},
        {"unusable output", kAudioDeviceUnsupportedFormatError, "output not usable"},
        {"permission", kAudioDevicePermissionsError, "permission refused"},
        {"another route", kAudioHardwareRouteBusyError, "another route runs"},
        {"unknown four characters", fourCharacterCode("zzz?"), "unexpected error"},
        {"negative number", -10851, "unexpected error"},
        {"an errno", -5, "unexpected error"},
        {"bytes that are not text",
         fourCharacterCode("a\x01"
                           "bc"),
         "unexpected error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(soundServerStatusText(row.status), row.text);
    }
}

TEST(RouteTypes, EqualityIsByEveryFieldAndPayload) {
    EXPECT_NE((AudioDevice{1, "uid", "Speakers"}), (AudioDevice{1, "uid", "Headphones"}));
    EXPECT_EQ((AudioDevice{1, "uid", "Speakers"}), (AudioDevice{1, "uid", "Speakers"}));
    // The attempt number is part of the state, so observers see each retry as a change although
    // the device name is the same.
    EXPECT_NE(State::recovering("Speakers", 1), State::recovering("Speakers", 2));
    EXPECT_NE(State::starting("Speakers"), State::active("Speakers"));
    EXPECT_EQ(State{}, State::disabled());
}

TEST_F(RouteControllerTest, SuccessfulStartPublishesEveryStateWithinTheCall) {
    // The loop is never advanced in this test: the states from the permission request to active
    // are all published before start() returns.
    controller->start(speakers, profileWithGain(1), true);
    EXPECT_EQ(statesOnly(),
              (std::vector<State>{State::disabled(), State::requestingPermission(),
                                  State::starting(speakers.name), State::active(speakers.name)}));
    ASSERT_EQ(backend.starts.size(), 1u);
    EXPECT_EQ(backend.starts[0].device, speakers);
    EXPECT_TRUE(backend.starts[0].bypass);
    EXPECT_TRUE(controller->hasRunSuccessfully());
    // A running route holds one sleep observer and one backend watch. Later tests check that these
    // go away with the route.
    EXPECT_EQ(sleepWake.observerCount(), 1u);
    EXPECT_EQ(backend.liveWatches(), 1u);
}

TEST_F(RouteControllerTest, FourFailuresRetryAfterOneTwoAndThreeSecondsThenFail) {
    for (int i = 1; i <= 4; ++i) {
        backend.outcomes.push_back(RouteError::osStatus("Attempt " + std::to_string(i) + " failed", -i));
    }
    controller->start(speakers, profileWithGain(1), false);
    loop.advance(20);

    std::vector<std::pair<double, State>> settled;
    for (const auto& [time, state] : states) {
        if (state.state == State::Case::recovering || state.state == State::Case::failed) {
            settled.push_back({time, state});
        }
    }
    const std::vector<std::pair<double, State>> expected = {
        {0, State::recovering(speakers.name, 1)},
        {1, State::recovering(speakers.name, 2)},
        {3, State::recovering(speakers.name, 3)},
        {6, State::failed("Attempt 4 failed (sound server: unexpected error).")},
    };
    EXPECT_EQ(settled, expected);
    EXPECT_EQ(backend.starts.size(), 4u);
    EXPECT_FALSE(controller->hasRunSuccessfully());
    // A failed start leaves nothing running behind it.
    EXPECT_EQ(loop.pendingCount(), 0u);
    EXPECT_EQ(controller->meterUpdates().snapshot(), DSPMeterSnapshot{});
}

TEST_F(RouteControllerTest, PermissionDenialEndsAtOnceWithoutRetry) {
    backend.outcomes.push_back(RouteError::permissionDenied());
    controller->start(speakers, profileWithGain(1), false);
    // Long enough for all three retries, had any been scheduled; the start count below stays at 1.
    loop.advance(20);
    EXPECT_EQ(statesOnly(), (std::vector<State>{State::disabled(), State::requestingPermission(),
                                                State::permissionDenied()}));
    EXPECT_EQ(backend.starts.size(), 1u);
}

TEST_F(RouteControllerTest, RetryThatSucceedsRunsTheRoute) {
    backend.outcomes.push_back(RouteError::unavailable("Busy"));
    controller->start(speakers, profileWithGain(1), false);
    // The failure is handled inside start(), so the route is already recovering before the loop
    // turns.
    EXPECT_EQ(controller->state(), State::recovering(speakers.name, 1));
    loop.advance(1);
    EXPECT_EQ(controller->state(), State::active(speakers.name));
    EXPECT_EQ(backend.starts.size(), 2u);
    // A later failure on a fresh start gets its three retries again.
    for (int i = 0; i < 4; ++i) {
        backend.outcomes.push_back(RouteError::unavailable("Busy again"));
    }
    backend.changeDevice(speakers.id);
    loop.advance(20);
    EXPECT_EQ(controller->state(), State::failed("Busy again"));
    EXPECT_EQ(backend.starts.size(), 2u + 4u);
}

TEST_F(RouteControllerTest, StopWhileRecoveringCancelsTheRetry) {
    backend.outcomes.push_back(RouteError::unavailable("Busy"));
    controller->start(speakers, profileWithGain(1), false);
    ASSERT_EQ(controller->state().state, State::Case::recovering);
    controller->stop();
    // Well past the one-second retry, which would have succeeded and set the route active had
    // stop() left it pending.
    loop.advance(20);
    EXPECT_EQ(backend.starts.size(), 1u);
    EXPECT_EQ(controller->state(), State::disabled());
}

TEST_F(RouteControllerTest, BurstOfDeviceChangesRestartsOnceAfterTheQuietPeriod) {
    controller->start(speakers, profileWithGain(1), false);
    backend.changeDevice(speakers.id);
    loop.advance(0.05);
    backend.changeDevice(speakers.id);
    loop.advance(0.05);
    backend.changeDevice(speakers.id); // at 0.1 s
    // Now at 0.249 s. A wait counted from the first change would have ended at 0.15 s and one from
    // the second at 0.2 s, so a single start here shows that each change begins the wait again.
    loop.advance(0.149);
    EXPECT_EQ(backend.starts.size(), 1u);
    loop.advance(0.002); // 0.251 s: 0.15 s after the third change
    EXPECT_EQ(backend.starts.size(), 2u);
    // Gives any restart left over from the first two changes time to show itself.
    loop.advance(5);
    EXPECT_EQ(backend.starts.size(), 2u);
    EXPECT_EQ(controller->state(), State::active(speakers.name));
    EXPECT_EQ(backend.sessionStops, 1); // the old session was released
}

TEST_F(RouteControllerTest, SleepStopsTheRouteAndWakeRestartsWithTheLatestSettings) {
    EXPECT_FALSE(controller->asleep());
    controller->start(speakers, profileWithGain(1), false);
    sleepWake.sleep();
    EXPECT_EQ(controller->state(), State::disabled());
    EXPECT_TRUE(controller->asleep()) << "disabled, but not off: the status says so";
    EXPECT_EQ(backend.sessionStops, 1);
    EXPECT_EQ(controller->meterUpdates().snapshot(), DSPMeterSnapshot{});
    EXPECT_EQ(loop.pendingCount(), 0u);              // no meter timer while asleep
    controller->update(profileWithGain(0.5f), true); // only stored while asleep
    EXPECT_EQ(backend.starts.size(), 1u);
    sleepWake.wake();
    ASSERT_EQ(backend.starts.size(), 2u);
    EXPECT_EQ(backend.starts[1].device, speakers);
    EXPECT_EQ(backend.starts[1].profile, profileWithGain(0.5f));
    EXPECT_TRUE(backend.starts[1].bypass);
    EXPECT_EQ(controller->state(), State::active(speakers.name));
    EXPECT_FALSE(controller->asleep());

    sleepWake.sleep();
    controller->stop(); // switched off while asleep: wake brings nothing back
    EXPECT_FALSE(controller->asleep());
}

TEST_F(RouteControllerTest, RestartPendingAtSleepWaitsForWake) {
    controller->start(headset, profileWithGain(1), false);
    backend.changeDevice(headset.id);
    loop.advance(0.05); // the change is handled; its restart would come 0.15 s later
    sleepWake.sleep();
    // Asleep, every start fails: a restart now would use up its retries and, failed, drop the wake observers.
    for (int i = 0; i < 4; ++i) {
        backend.outcomes.push_back(RouteError::unavailable("The output device is gone."));
    }
    // Covers both the pending restart at 0.15 s and the six seconds its retries would take, so any
    // start made while asleep would be counted.
    loop.advance(10);
    EXPECT_EQ(backend.starts.size(), 1u) << "nothing starts while asleep";
    EXPECT_EQ(controller->state(), State::disabled());

    // The failures queued above were never used. Left in place, they would make the start on
    // waking fail.
    backend.outcomes.clear(); // awake, the output is back
    sleepWake.wake();
    ASSERT_EQ(backend.starts.size(), 2u);
    EXPECT_EQ(backend.starts[1].device, headset);
    EXPECT_EQ(controller->state(), State::active(headset.name));
}

TEST_F(RouteControllerTest, AfterAFailedStartSleepAndWakeChangeNothing) {
    controller->start(speakers, profileWithGain(1), false);
    ASSERT_EQ(sleepWake.observerCount(), 1u);
    backend.outcomes.push_back(RouteError::permissionDenied());
    controller->start(speakers, profileWithGain(1), false); // its stop() removes the observers
    EXPECT_EQ(sleepWake.observerCount(), 0u);
    sleepWake.sleep();
    sleepWake.wake();
    // The two starts are the first one and the refused one; waking added none, and the refusal
    // remains the state.
    EXPECT_EQ(backend.starts.size(), 2u);
    EXPECT_EQ(controller->state(), State::permissionDenied());
}

// The server's return is a wake for a route that went down with the server (a start that met no server, even
// if later attempts failed otherwise): it starts at once with the settings given last. A route that runs, or
// that the user stopped, the system put to sleep, the server refused or that failed for another reason, stays
// as it is.
TEST_F(RouteControllerTest, ServerReturnRestartsOnlyARouteThatWentDownWithTheServer) {
    // These two errors differ in their status: the first says that the server is not running, the
    // second that the output is missing. Only a route that met the first is restarted when the
    // server returns.
    const RouteError gone =
        RouteError::osStatus("Could not create the system audio tap", kAudioHardwareNotRunningError);
    const RouteError noOutput =
        RouteError::osStatus("Could not create the private audio route", kAudioHardwareBadDeviceError);
    struct Row {
        const char* name;
        std::vector<std::optional<RouteError>> outcomes; // of the first start and its retries
        double advance;                                  // seconds before the server returns
        std::function<void(AudioRouteController&, testing::ManualSleepWake&)> then;
        bool restarts;
    };
    const auto nothing = [](AudioRouteController&, testing::ManualSleepWake&) {};
    // With attempts at 0, 1, 3 and 6 seconds, advancing 0.5 s leaves a retry pending and 7 s is
    // past the last failure. An empty outcome list means that the first start succeeds. In the
    // mixed row the last error is the missing output, yet the route restarts because an earlier
    // attempt met no server.
    const Row rows[] = {
        {"recovering", {gone}, 0.5, nothing, true},
        {"failed", {gone, gone, gone, gone}, 7, nothing, true},
        {"failed, the output missing at the last retries",
         {gone, gone, noOutput, noOutput},
         7,
         nothing,
         true},
        {"failed for another reason", {noOutput, noOutput, noOutput, noOutput}, 7, nothing, false},
        {"active", {}, 0.5, nothing, false},
        {"stopped after the server went",
         {gone},
         0.5,
         [](AudioRouteController& c, testing::ManualSleepWake&) { c.stop(); },
         false},
        {"asleep", {}, 0.5, [](AudioRouteController&, testing::ManualSleepWake& s) { s.sleep(); }, false},
        {"permission refused", {RouteError::permissionDenied()}, 0.5, nothing, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row builds its own loop, backend and controller, so pending timers and recorded
        // starts from one row cannot affect the next. The controller is declared last and so is
        // destroyed first.
        TestMainLoop rowLoop;
        MainQueueScheduler rowScheduler{rowLoop};
        testing::FakeBackend rowBackend;
        testing::ManualSleepWake rowSleepWake;
        AudioRouteController route(rowBackend, rowScheduler, rowLoop, rowSleepWake);
        rowBackend.outcomes.assign(row.outcomes.begin(), row.outcomes.end());
        route.start(headset, profileWithGain(1), false);
        rowLoop.advance(row.advance);
        row.then(route, rowSleepWake);
        // Differs from the starting settings in both gain and bypass, so the restart below shows
        // which ones were used. For a route that is not running, the update is only stored.
        route.update(profileWithGain(0.25f), true); // the settings given last
        // Taken after the update and the row's own action, so that the comparisons below measure
        // the server's return alone.
        const AudioRouteState before = route.state();
        const std::size_t starts = rowBackend.starts.size();

        rowBackend.outcomes.clear(); // the server is back, and so is the output
        // The restart happens within this call; the loop is not advanced before the checks that
        // follow.
        rowBackend.returnServer();
        if (!row.restarts) {
            EXPECT_EQ(rowBackend.starts.size(), starts);
            EXPECT_EQ(route.state(), before);
            continue;
        }
        ASSERT_EQ(rowBackend.starts.size(), starts + 1);
        EXPECT_EQ(rowBackend.starts.back().device, headset);
        EXPECT_EQ(rowBackend.starts.back().profile, profileWithGain(0.25f));
        EXPECT_TRUE(rowBackend.starts.back().bypass);
        EXPECT_EQ(route.state(), State::active(headset.name));
        // In the "recovering" row a retry was due one second after the first start. Had the return
        // left it in place, it would start the route a second time in this span.
        rowLoop.advance(10);
        EXPECT_EQ(rowBackend.starts.size(), starts + 1) << "a pending retry was withdrawn";

        // Running on the returned server, a second return changes nothing.
        rowBackend.returnServer();
        EXPECT_EQ(rowBackend.starts.size(), starts + 1);
    }
}

// One route per sound server: a start refused because another process's route runs says so at once and
// does not retry on a timer (each retry would be refused the same way); the other route's end starts it,
// with the settings given last, and only a route still waiting for that.
TEST_F(RouteControllerTest, ARouteRefusedForAnotherStartsWhenThatOneEnds) {
    struct Row {
        const char* name;
        std::function<void(AudioRouteController&, testing::ManualSleepWake&)> then;
        bool restarts;
    };
    const auto nothing = [](AudioRouteController&, testing::ManualSleepWake&) {};
    const Row rows[] = {
        {"waiting", nothing, true},
        {"stopped meanwhile", [](AudioRouteController& c, testing::ManualSleepWake&) { c.stop(); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestMainLoop rowLoop;
        MainQueueScheduler rowScheduler{rowLoop};
        testing::FakeBackend rowBackend;
        testing::ManualSleepWake rowSleepWake;
        AudioRouteController route(rowBackend, rowScheduler, rowLoop, rowSleepWake);
        ASSERT_EQ(rowBackend.otherRouteWatches(), 1u);
        rowBackend.outcomes.push_back(RouteError::anotherRoute());
        route.start(headset, profileWithGain(1), false);
        EXPECT_EQ(route.state(), State::failed(RouteError::anotherRouteWaitingDescription()));
        rowLoop.advance(30);
        EXPECT_EQ(rowBackend.starts.size(), 1u) << "no retry on a timer";
        EXPECT_EQ(rowLoop.pendingCount(), 0u);
        row.then(route, rowSleepWake);
        route.update(profileWithGain(0.25f), true);
        const AudioRouteState before = route.state();

        rowBackend.endOtherRoute();
        if (!row.restarts) {
            EXPECT_EQ(rowBackend.starts.size(), 1u);
            EXPECT_EQ(route.state(), before);
            continue;
        }
        ASSERT_EQ(rowBackend.starts.size(), 2u);
        EXPECT_EQ(rowBackend.starts.back().device, headset);
        EXPECT_EQ(rowBackend.starts.back().profile, profileWithGain(0.25f));
        EXPECT_TRUE(rowBackend.starts.back().bypass);
        EXPECT_EQ(route.state(), State::active(headset.name));
        // Running now, a further end of some other route changes nothing.
        rowBackend.endOtherRoute();
        EXPECT_EQ(rowBackend.starts.size(), 2u);
    }
}

TEST_F(RouteControllerTest, ScheduledRetryUsesTheSettingsCapturedWhenScheduled) {
    backend.outcomes.push_back(RouteError::unavailable("Busy"));
    controller->start(speakers, profileWithGain(1), false);
    // Comes while the retry is waiting and does not alter it: the retry runs with gain 1 and no
    // bypass. Waking and the server's return differ here, since both use the settings given last.
    controller->update(profileWithGain(0.25f), true);
    loop.advance(1);
    ASSERT_EQ(backend.starts.size(), 2u);
    EXPECT_EQ(backend.starts[1].profile, profileWithGain(1));
    EXPECT_FALSE(backend.starts[1].bypass);
}

TEST_F(RouteControllerTest, UpdateReachesTheRunningProcessor) {
    controller->start(speakers, profileWithGain(1), false);
    controller->update(profileWithGain(0.25f), true);
    // Taken from the session that is already running, so the values below show that the update
    // reached its processor without a new session.
    const RealtimeDSP* dsp = backend.lastSession->dsp();
    EXPECT_EQ(readOutputGain(dsp->parameters()), 0.25f);
    EXPECT_TRUE(readParameters(dsp->parameters()).bypass);
    EXPECT_EQ(backend.starts.size(), 1u); // no restart
}

// Feeds the running processor audio between ticks, so every tick sees new meters, and counts publications
// in a one-second window that starts just after the timer's own start (tick times are not exact binary
// fractions, so the window's edges stay clear of them).
int publicationsInOneSecond(TestMainLoop& loop, testing::FakeBackend& backend,
                            AudioRouteController& controller, std::size_t* waveformSize) {
    loop.advance(0.001);
    int published = 0;
    // The callback writes to a local and to the caller's variable, so it must be removed before
    // this function returns. The waveform size kept is that of the last publication.
    const CancelOperation remove = controller.meterUpdates().observe([&](const DSPMeterSnapshot& snapshot) {
        ++published;
        *waveformSize = snapshot.originalWaveform.size();
    });
    testing::Stereo audio = testing::noise(48000, 0.01, 0.3f, 5);
    std::vector<float> l(480), r(480);
    // 64 steps of 1/64 s make exactly one second, as 1/64 has no rounding error in binary. Each
    // step feeds 480 frames of noise before the clock moves, so the processor has new audio
    // whenever a tick comes.
    for (int step = 0; step < 64; ++step) {
        testing::TwoMonoBuffers in(audio.left.data(), audio.right.data(), 480);
        testing::TwoMonoBuffers out(l.data(), r.data(), 480);
        backend.lastSession->dsp()->process(in.list, out.list);
        loop.advance(1.0 / 64);
    }
    remove();
    loop.advance(0.5); // leave the window well behind before the caller changes the cadence
    return published;
}

TEST_F(RouteControllerTest, MeterCadenceFollowsTheLivePreview) {
    controller->start(speakers, profileWithGain(1), false);
    // Starts at a value that neither cadence gives, so a run without any publication cannot pass
    // as an empty waveform.
    std::size_t waveformSize = 99;
    // The cadence changes at once: each count starts right after the switch.
    EXPECT_EQ(publicationsInOneSecond(loop, backend, *controller, &waveformSize), 2);
    EXPECT_EQ(waveformSize, 0u);
    // With the live preview on, meters come 20 times a second instead of twice and carry a
    // waveform of 160 values. With it off the waveform is empty.
    controller->setLivePreviewEnabled(true);
    EXPECT_EQ(publicationsInOneSecond(loop, backend, *controller, &waveformSize), 20);
    EXPECT_EQ(waveformSize, 160u);
    controller->setLivePreviewEnabled(false);
    EXPECT_EQ(publicationsInOneSecond(loop, backend, *controller, &waveformSize), 2);
    EXPECT_EQ(waveformSize, 0u);
}

TEST_F(RouteControllerTest, UnchangedMetersAreNotPublished) {
    controller->start(speakers, profileWithGain(1), false);
    int published = 0;
    const CancelOperation remove =
        controller->meterUpdates().observe([&](const DSPMeterSnapshot&) { ++published; });
    // Two ticks a second give about ten in this time. Each finds the same values as before, so
    // none is published.
    loop.advance(5); // the processor sees no audio: its meters never change
    EXPECT_EQ(published, 0);
    remove();
}

TEST_F(RouteControllerTest, EveryTearDownPublishesTheNoRouteMeters) {
    struct Row {
        const char* name;
        std::function<void()> run;
    };
    // The rows share one controller and run in order. The loop below starts the route afresh
    // before each, because the row before may have left it stopped, asleep or recovering.
    const Row rows[] = {
        {"Stop", [&] { controller->stop(); }},
        {"Sleep", [&] { sleepWake.sleep(); }},
        {"Restart", [&] { controller->start(speakers, profileWithGain(1), false); }},
        {"FailedRestart",
         [&] {
             // Queued inside the row, after the loop's own start has succeeded, so the failure
             // falls on the restart.
             backend.outcomes.push_back(RouteError::unavailable("Busy"));
             controller->start(speakers, profileWithGain(1), false);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        controller->start(speakers, profileWithGain(1), false);
        playNoise(*backend.lastSession->dsp());
        // Longer than the half-second tick without the preview, so the noise has been measured and
        // published. The assertion below makes sure there is something to clear.
        loop.advance(0.6); // one tick publishes what the processor measured
        ASSERT_NE(controller->meterUpdates().snapshot(), DSPMeterSnapshot{});

        row.run();
        // Holds for the plain restart too: a new session is running, but the meters are reset
        // within the call and no tick has followed.
        EXPECT_EQ(controller->meterUpdates().snapshot(), DSPMeterSnapshot{});
    }
}

TEST_F(RouteControllerTest, DestroyedControllerDoesNothingLater) {
    backend.outcomes.push_back(RouteError::unavailable("Busy"));
    controller->start(speakers, profileWithGain(1), false); // a retry is pending
    loop.advance(1);                                        // the retry succeeds
    backend.changeDevice(speakers.id);                      // a restart is on its way
    // Would be used by the restart, if it came, and lead on to further retries. The start count
    // below would then pass 2.
    backend.outcomes.push_back(RouteError::unavailable("Busy"));
    removeObserver();
    // Destroys the controller with a session running and a restart pending. It must stop the
    // session once, withdraw its timers, and drop its watches on the device, the server and sleep.
    controller.reset();
    // Runs the clock past every delay the controller uses, so a callback that outlived it would
    // have shown up in the counts below.
    loop.advance(20);
    EXPECT_EQ(backend.starts.size(), 2u);
    EXPECT_EQ(backend.liveWatches(), 0u);
    EXPECT_EQ(backend.serverWatches(), 0u);
    EXPECT_EQ(sleepWake.observerCount(), 0u);
    EXPECT_EQ(backend.sessionStops, 1);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

} // namespace
} // namespace calmora
