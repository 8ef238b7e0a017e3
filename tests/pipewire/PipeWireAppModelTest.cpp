// The application model on the PipeWire hardware layer: the route comes back by itself when the server
// returns and when the picked output is plugged in again.

#include "AppModel.h"
#include "AppTestDoubles.h"
#include "ExcludedApplicationsModel.h"
#include "MemoryDefaultsStore.h"
#include "PipeWireTestSupport.h"
#include "ProfileStore.h"
#include "StatusLine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace calmora::testing {
namespace {

using Case = AudioRouteState::Case;
using Clock = std::chrono::steady_clock;

// A 997 Hz stereo sine of peak 0.5, well above the leveller's target.
constexpr double tonePeak = 0.5;
constexpr double toneRMS = tonePeak / 1.41421356;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The model as the application builds it, on the test's own connection, every other service faked, with
// processing on and `output` picked explicitly.
struct ModelRig {
    HardwareHarness harness;
    MemoryDefaultsStore defaults;
    ManualSleepWake sleepWake;
    FakePermissions permissions;
    FakeFilePanels filePanels;
    MemoryFileAccess files;
    FakeLoginItem loginItem;
    ManualActivationSource activation;
    std::unique_ptr<ProfileStore> store;
    std::unique_ptr<AppModel> model;

    explicit ModelRig(const std::string& output, PipeWireHardware::Options options = {})
        : harness(std::move(options)) {
        {
            ProfileStore previous(defaults);
            GlobalPreferences preferences;
            preferences.processingEnabled = true;
            preferences.followDefaultDevice = false;
            preferences.selectedDeviceUID = output;
            previous.setPreferences(preferences);
            previous.save();
        }
        store = std::make_unique<ProfileStore>(defaults);
        auto keys = std::make_shared<FakeEventTap::Stream>();
        auto panel = std::make_shared<FakeOverlayPanel::Record>();
        AppServices services{
            *harness.hardware,
            harness.loop,
            sleepWake,
            permissions,
            permissions,
            [keys] { return std::make_unique<FakeEventTap>(keys); },
            [panel](VolumeOverlayState&) { return std::make_unique<FakeOverlayPanel>(panel); },
            filePanels,
            files,
            loginItem,
            activation,
            CALMORA_CALIBRATION_SAMPLE_PATH,
        };
        model = std::make_unique<AppModel>(*store, services);
    }
    ~ModelRig() {
        if (model) {
            model->route().stop();
        }
        model.reset();
    }

    Case state() const { return model->route().state().state; }
    bool waitFor(Case wanted, double seconds = 30) {
        return harness.runUntil([&] { return state() == wanted; }, seconds);
    }
    bool lists(const std::string& uid) const {
        for (const AudioDevice& device : model->devices()) {
            if (device.uid == uid) {
                return true;
            }
        }
        return false;
    }
    ::testing::AssertionResult hears(const std::string& nodeName, const Expected& expected,
                                     double* heardRMS = nullptr) {
        return testing::hears(nodeName, expected, harness.pump(), heardRMS);
    }
};

// The server away for 10 s (an upgrade, a slow restart): the route fails meanwhile, and is back by itself on
// the picked output once the server is, processing what the applications play there, with the original
// output silent.
TEST(PipeWireAppModel, RouteComesBackByItselfWhenTheServerReturnsAfterTenSeconds) {
    PipeWireSession session(scratchDirectory("model-server-session"));
    ASSERT_TRUE(session.started());
    const std::string scratch = scratchDirectory("model-server");
    const std::string tone = makeTone(scratch + "/tone.wav", 997, tonePeak, 120);
    PipeWireHardware::Options options;
    options.timeoutSeconds = 1;
    ModelRig rig("fake_headphones", options);
    ASSERT_TRUE(rig.harness.runUntil([&] { return rig.lists("fake_headphones"); }));
    rig.model->refreshDevices();
    rig.model->applyRoute();
    ASSERT_EQ(rig.state(), Case::active) << rig.model->route().state().message;
    {
        ChildProcess play({"pw-play", tone});
        ASSERT_TRUE(rig.hears("fake_headphones", levelNearDB(toneRMS, -6, 7)));
    }

    const Clock::time_point stopped = Clock::now();
    session.stop();
    ASSERT_TRUE(rig.waitFor(Case::failed, 30)) << "state " << static_cast<int>(rig.state());
    EXPECT_NE(rig.model->route().state().message.find("(sound server: connection lost)."), std::string::npos)
        << rig.model->route().state().message;
    // The rest of the ten seconds away; the loop runs on as the application's would.
    rig.harness.runFor(std::max(0.0, 10 - secondsSince(stopped)));
    ASSERT_EQ(rig.state(), Case::failed);

    PipeWireSession restarted(session.directory());
    ASSERT_TRUE(restarted.started());
    const Clock::time_point back = Clock::now();
    ASSERT_TRUE(rig.waitFor(Case::active))
        << "state " << static_cast<int>(rig.state()) << " " << rig.model->route().state().message;
    const double activeAfter = secondsSince(back);
    ChildProcess play({"pw-play", tone});
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(toneRMS, -6, 7)));
    const double heardAfter = secondsSince(back);
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));
    ASSERT_TRUE(rig.model->selectedDevice());
    EXPECT_EQ(rig.model->selectedDevice()->uid, "fake_headphones");
    // Figures, not a pass mark: how long after the server's return the route ran and was heard.
    std::cout << "route active " << activeAfter << " s and heard " << heardAfter
              << " s after the server returned\n";
}

// The picked output removed (headphones switched off) while the default stays: the route fails after its
// retries; the output created again under the same name has the route back by itself.
TEST(PipeWireAppModel, OutputRemovedAndCreatedAgainGetsTheRouteBack) {
    // A server of its own: after this churn WirePlumber 0.4.13 has segfaulted in the next test's session.
    PipeWireSession session(scratchDirectory("model-returning-session"));
    ASSERT_TRUE(session.started());
    const std::string scratch = scratchDirectory("model-returning");
    const std::string tone = makeTone(scratch + "/tone.wav", 997, tonePeak, 120);
    const std::string name = "test_output_model_returning";
    std::optional<TemporaryOutput> output;
    output.emplace(name, "Returning");
    ASSERT_TRUE(output->created());
    ModelRig rig(name);
    ASSERT_TRUE(rig.harness.runUntil([&] { return rig.lists(name); }));
    rig.model->refreshDevices();
    rig.model->applyRoute();
    ASSERT_EQ(rig.state(), Case::active) << rig.model->route().state().message;
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(rig.hears(name, levelNearDB(toneRMS, -6, 7)));

    ASSERT_TRUE(output->remove());
    ASSERT_TRUE(rig.waitFor(Case::failed)) << "state " << static_cast<int>(rig.state());
    EXPECT_FALSE(rig.lists(name));
    // Still the chosen output, marked as away, as the route that waits for it names it.
    ASSERT_TRUE(rig.model->selectedDevice());
    EXPECT_EQ(rig.model->selectedDevice()->uid, name);
    EXPECT_FALSE(rig.model->selectedDeviceConnected());
    EXPECT_TRUE(rig.hears("fake_speakers", rmsNear(toneRMS, 0.03))) << "the stream plays on its own again";

    output.emplace(name, "Returning");
    ASSERT_TRUE(output->created());
    ASSERT_TRUE(rig.waitFor(Case::active))
        << "state " << static_cast<int>(rig.state()) << " " << rig.model->route().state().message;
    EXPECT_TRUE(rig.lists(name));
    EXPECT_TRUE(rig.hears(name, levelNearDB(toneRMS, -6, 7)));
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));
}

// The route's links are passive: once the sound stops, its filter is no longer scheduled and the processor's
// meters stand still at the last sound's values. The status and the live preview must still turn to silence
// ("Waiting for audio") soon after, and follow the next sound again.
TEST(PipeWireAppModel, StatusAndPreviewTurnSilentSoonAfterTheSoundStops) {
    struct Row {
        const char* name;
        bool livePreview;
    };
    const Row rows[] = {{"LivePreview", true}, {"SlowMeters", false}};
    const std::string scratch = scratchDirectory("model-silence");
    const std::string tone = makeTone(scratch + "/tone.wav", 997, tonePeak, 120);
    ModelRig rig("fake_headphones");
    ASSERT_TRUE(rig.harness.runUntil([&] { return rig.lists("fake_headphones"); }));
    rig.model->refreshDevices();
    const auto meters = [&] { return rig.model->route().meterUpdates().snapshot(); };
    const auto subtitle = [&] { return statusSubtitle(rig.model->statusInputs()); };
    const auto isSilence = [](const DSPMeterSnapshot& m) {
        const auto flat = [](const std::vector<float>& wave) {
            return std::all_of(wave.begin(), wave.end(), [](float v) { return v == 0; });
        };
        return m.inputLoudnessLUFS == -120 && m.outputLoudnessLUFS == -120 + m.levelChangeDB &&
               m.limiterReductionDB == 0 && flat(m.originalWaveform) && flat(m.processedWaveform);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig.model->setLivePreviewEnabled(row.livePreview);
        rig.model->applyRoute();
        ASSERT_EQ(rig.state(), Case::active) << rig.model->route().state().message;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first sound" : "the sound again");
            {
                ChildProcess play({"pw-play", tone});
                ASSERT_TRUE(rig.harness.runUntil([&] { return meters().inputLoudnessLUFS > -20; }))
                    << "input " << meters().inputLoudnessLUFS << " LUFS";
                EXPECT_NE(subtitle(), "Waiting for audio");
                EXPECT_EQ(meters().originalWaveform.size(), row.livePreview ? 160u : 0u);
                play.stop(SIGINT);
            }
            const Clock::time_point stopped = Clock::now();
            EXPECT_TRUE(rig.harness.runUntil([&] { return isSilence(meters()); }, 10))
                << "input " << meters().inputLoudnessLUFS << " LUFS, level change " << meters().levelChangeDB;
            const double silentAfter = secondsSince(stopped);
            EXPECT_EQ(subtitle(), "Waiting for audio");
            EXPECT_EQ(meters().originalWaveform.size(), row.livePreview ? 160u : 0u);
            EXPECT_EQ(rig.state(), Case::active) << "the route runs on";
            // A figure, not a pass mark.
            std::cout << row.name << ": silent " << silentAfter << " s after the player stopped\n";
        }
    }
}

#ifdef CALMORA_ROUTE_PATH
// One route per sound server, whoever runs it: with calmora-route levelling, the application's route and a
// second calmora-route are refused, say why and change nothing; when the first ends, the application takes
// every stream (a PipeWire and a Pulse program) within moments.
TEST(PipeWireAppModel, ASecondRouteIsRefusedAndTheWaitingApplicationTakesOverWhenTheFirstEnds) {
    ASSERT_TRUE(pulseServerAnswers()) << "the session's pipewire-pulse did not answer";
    const std::string scratch = scratchDirectory("model-second-route");
    const std::string tone = makeTone(scratch + "/tone.wav", 997, tonePeak, 120);
    constexpr double pulsePeak = 0.25;
    const std::string pulseTone = makeTone(scratch + "/pulse.wav", 440, pulsePeak, 120);
    const double bothRMS = std::sqrt(toneRMS * toneRMS + pulsePeak * pulsePeak / 2);
    ChildProcess play({"pw-play", tone});
    ChildProcess pulsePlay({"paplay", pulseTone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(bothRMS, 0.03), {}));

    std::optional<ChildProcess> first;
    first.emplace(std::vector<std::string>{CALMORA_ROUTE_PATH, "--output", "fake_headphones"});
    ASSERT_TRUE(hears("fake_headphones", levelNearDB(bothRMS, -6, 7), {})) << "the first route levels";
    ASSERT_TRUE(hears("fake_speakers", silence(), {}));

    ModelRig rig("fake_headphones");
    ASSERT_TRUE(rig.harness.runUntil([&] { return rig.lists("fake_headphones"); }));
    rig.model->refreshDevices();
    rig.model->applyRoute();
    EXPECT_EQ(rig.model->route().state(),
              AudioRouteState::failed(RouteError::anotherRouteWaitingDescription()));
    EXPECT_EQ(statusTitle(rig.model->statusInputs()), "Needs attention");
    EXPECT_EQ(statusSubtitle(rig.model->statusInputs()), RouteError::anotherRouteWaitingDescription());

    std::string errors;
    const Clock::time_point secondStarted = Clock::now();
    EXPECT_EQ(
        runCommand(std::string(CALMORA_ROUTE_PATH) + " --output fake_headphones --seconds 60 2>&1 >/dev/null",
                   &errors),
        1);
    EXPECT_LT(secondsSince(secondStarted), 30) << "refused at once, not after its minute";
    EXPECT_EQ(errors, "calmora-route: the route never became active on Fake Headphones: " +
                          RouteError::anotherRoute().description() + "\n");
    // Nothing changed: the first route still has every stream.
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(bothRMS, -6, 7)));
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));
    ASSERT_TRUE(first->running());
    EXPECT_EQ(rig.model->route().state().state, Case::failed);

    EXPECT_EQ(first->stop(SIGINT), 0);
    first.reset();
    const Clock::time_point ended = Clock::now();
    EXPECT_TRUE(rig.waitFor(Case::active, 10)) << rig.model->route().state().message;
    const double activeAfter = secondsSince(ended);
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(bothRMS, -6, 7))) << "the application levels";
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));
    // A figure, not a pass mark.
    std::cout << "the application's route active " << activeAfter << " s after the first route ended\n";
}
#endif

// The Applications section on a real server, with a PipeWire, a Pulse and a JACK program playing: each is
// listed under its own program (paplay as pacat, not as pipewire-pulse's "pipewire"); switching paplay off
// keeps it out of the route while pw-play beside it is levelled, and stores its own binary; the JACK
// program, which links itself to an output, is listed as such and plays there untouched throughout.
TEST(PipeWireAppModel, ApplicationsAreListedAsTheirClientsNameThemAndAPulseProgramIsKeptOut) {
    ASSERT_TRUE(pulseServerAnswers()) << "the session's pipewire-pulse did not answer";
    const std::string scratch = scratchDirectory("model-applications");
    const std::string tone = makeTone(scratch + "/tone.wav", 997, tonePeak, 120);
    constexpr double pulsePeak = 0.25;
    constexpr double pulseRMS = pulsePeak / 1.41421356;
    constexpr double jackRMS = 0.1 / 1.41421356;
    const std::string pulseTone = makeTone(scratch + "/pulse.wav", 440, pulsePeak, 120);
    const double bothRMS = std::sqrt(toneRMS * toneRMS + pulseRMS * pulseRMS);
    ChildProcess play({"pw-play", tone});
    ChildProcess pulsePlay({"paplay", pulseTone});
    // The system's pipewire-jack on every server, as 1.6's clients keep the system's library: its libjack
    // reaches into libpipewire's internals and crashes on another version's, so none of a prefix's
    // libraries or plugins may reach it.
    ChildProcess jackPlay({"env", "-u", "LD_LIBRARY_PATH", "-u", "SPA_PLUGIN_DIR", "-u", "SPA_DATA_DIR", "-u",
                           "PIPEWIRE_MODULE_DIR", "-u", "PIPEWIRE_CONFIG_DIR", "pw-jack",
                           CALMORA_JACK_TONE_PATH, "calmora-jack-tone", "1790", "0.1", "line"});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(bothRMS, 0.03), {}));
    ASSERT_TRUE(hears("fake_line", rmsNear(jackRMS, 0.01), {})) << "the JACK program links itself there";

    ModelRig rig("fake_headphones");
    ASSERT_TRUE(rig.harness.runUntil([&] { return rig.lists("fake_headphones"); }));
    rig.model->refreshDevices();
    rig.model->applyRoute();
    ASSERT_EQ(rig.state(), Case::active) << rig.model->route().state().message;
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(bothRMS, -6, 7)));
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));

    ExcludedApplicationsModel& applications = rig.model->excludedApplications();
    const auto rowOf = [&](const std::string& binary) -> std::optional<ExcludedApplicationsModel::Row> {
        for (const ExcludedApplicationsModel::Row& row : applications.rows()) {
            if (row.binary == binary) {
                return row;
            }
        }
        return std::nullopt;
    };
    const auto listed = [&] {
        std::string text;
        for (const ExcludedApplicationsModel::Row& row : applications.rows()) {
            text += " " + row.binary + "/" + row.displayName + (row.jack ? "/jack" : "") +
                    (row.playing ? "/playing" : "");
        }
        return text;
    };
    const auto playing = [&](const std::string& binary) {
        const std::optional<ExcludedApplicationsModel::Row> row = rowOf(binary);
        return row && row->playing;
    };
    ASSERT_TRUE(rig.harness.runUntil([&] {
        return playing("pacat") && playing("pw-cat") && playing("jack-tone");
    })) << "rows:"
        << listed();
    const struct {
        const char* binary;
        const char* displayName;
        bool levelled;
        bool jack;
    } expected[] = {
        {"pacat", "paplay", true, false},
        {"pw-cat", "pw-cat", true, false},
        {"jack-tone", "jack-tone", false, true},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(row.binary);
        const std::optional<ExcludedApplicationsModel::Row> seen = rowOf(row.binary);
        ASSERT_TRUE(seen) << "rows:" << listed();
        EXPECT_EQ(seen->displayName, row.displayName);
        EXPECT_EQ(seen->levelled, row.levelled);
        EXPECT_EQ(seen->jack, row.jack);
    }
    EXPECT_FALSE(rowOf("pipewire")) << "pipewire-pulse is no program that plays; rows:" << listed();

    applications.setLevelled("pacat", false);
    EXPECT_EQ(applications.message(), std::nullopt);
    ASSERT_EQ(applications.entries().size(), 1u);
    EXPECT_EQ(applications.entries().front().binary, "pacat");
    EXPECT_TRUE(rig.hears("fake_speakers", rmsNear(pulseRMS, 0.01))) << "paplay, unprocessed, on its output";
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(toneRMS, -6, 7))) << "pw-play alone, levelled";
    EXPECT_FALSE(rowOf("pacat").value_or(ExcludedApplicationsModel::Row{}).levelled);

    applications.setLevelled("jack-tone", true);
    EXPECT_TRUE(applications.message().has_value()) << "a JACK program cannot be switched";
    EXPECT_EQ(applications.entries().size(), 1u);

    applications.setLevelled("pacat", true);
    EXPECT_TRUE(applications.entries().empty());
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(bothRMS, -6, 7))) << "paplay levelled again";
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));
    EXPECT_TRUE(rig.hears("fake_line", rmsNear(jackRMS, 0.01))) << "the JACK program plays on where it was";
}

// Programs on another output play on there, unlevelled, and the Applications section says so; bringing each
// in is the user's own move to the route's output: it is levelled there at once, and once the route has
// stopped the session manager still sends the program there, in place of what it remembered. Sent there by
// the program itself (paplay --device, pw-play --target), or moved there by the user before the route
// started (pactl move-sink-input, which the session manager remembers).
TEST(PipeWireAppModel, AProgramOnAnotherOutputIsShownThereAndBroughtInAsTheUsersOwnMove) {
    ASSERT_TRUE(pulseServerAnswers()) << "the session's pipewire-pulse did not answer";
    const std::string scratch = scratchDirectory("model-level-it");
    constexpr double pulsePeak = 0.25;
    const double pulseRMS = pulsePeak / 1.41421356;
    const std::string tone = makeTone(scratch + "/tone.wav", 997, tonePeak, 120);
    const std::string pulseTone = makeTone(scratch + "/pulse.wav", 440, pulsePeak, 120);
    const double bothRMS = std::sqrt(toneRMS * toneRMS + pulseRMS * pulseRMS);
    const struct {
        const char* name;
        bool movedByUser; // else the programs ask for the output themselves
    } cases[] = {{"sent by the program", false}, {"moved by the user before", true}};
    for (const auto& sent : cases) {
        SCOPED_TRACE(sent.name);
        // Names of this case's own, which the session manager keys its memory on (WirePlumber 0.4 on
        // pw-play's media role first), so what it remembers of them touches no other test or case.
        const std::string identity = std::string("calmora-level-it-") +
                                     (sent.movedByUser ? "moved-" : "sent-") + std::to_string(::getpid());
        const auto pulseProgram = [&](const std::string& device) {
            std::vector<std::string> arguments{"paplay", "--client-name=" + identity};
            if (!device.empty()) {
                arguments.push_back("--device=" + device);
            }
            arguments.push_back(pulseTone);
            return std::make_unique<ChildProcess>(arguments);
        };
        const auto pipeWireProgram = [&](const std::string& target) {
            std::vector<std::string> arguments{"pw-play", "--media-role", identity, "-P",
                                               "{ application.name = \"" + identity + "\" }"};
            if (!target.empty()) {
                arguments.push_back("--target");
                arguments.push_back(target);
            }
            arguments.push_back(tone);
            return std::make_unique<ChildProcess>(arguments);
        };
        // As a user moves both in a mixer: every stream of this case's programs (pipewire-pulse lists
        // PipeWire's own streams too), by their application name.
        const auto moveBoth = [&](const std::string& sink) {
            int moved = 0;
            std::string listing;
            runCommand("pactl list sink-inputs", &listing);
            std::istringstream lines(listing);
            std::string line;
            std::string index;
            while (std::getline(lines, line)) {
                if (const auto at = line.find("Sink Input #"); at != std::string::npos) {
                    index = line.substr(at + 12);
                } else if (line.find("application.name = \"" + identity + "\"") != std::string::npos &&
                           runCommand("pactl move-sink-input " + index + " " + sink) == 0) {
                    ++moved;
                }
            }
            return moved;
        };
        const std::string asked = sent.movedByUser ? "" : "fake_line";
        std::unique_ptr<ChildProcess> pulsePlay = pulseProgram(asked);
        std::unique_ptr<ChildProcess> play = pipeWireProgram(asked);
        if (sent.movedByUser) {
            ASSERT_TRUE(hears("fake_speakers", rmsNear(bothRMS, 0.03), {}));
            ASSERT_EQ(moveBoth("fake_line"), 2);
        }
        ASSERT_TRUE(hears("fake_line", rmsNear(bothRMS, 0.03), {}));

        ModelRig rig("fake_headphones");
        ASSERT_TRUE(rig.harness.runUntil([&] { return rig.lists("fake_headphones"); }));
        rig.model->refreshDevices();
        rig.model->applyRoute();
        ASSERT_EQ(rig.state(), Case::active) << rig.model->route().state().message;

        ExcludedApplicationsModel& applications = rig.model->excludedApplications();
        const auto rowOf = [&](const std::string& binary) {
            for (const ExcludedApplicationsModel::Row& row : applications.rows()) {
                if (row.binary == binary) {
                    return row;
                }
            }
            return ExcludedApplicationsModel::Row{};
        };
        ASSERT_TRUE(rig.harness.runUntil([&] {
            return rowOf("pacat").playsOn == "aux line out" && rowOf("pw-cat").playsOn == "aux line out";
        })) << "pacat plays on '"
            << rowOf("pacat").playsOn << "', pw-cat on '" << rowOf("pw-cat").playsOn << "'";
        EXPECT_TRUE(rig.hears("fake_line", rmsNear(bothRMS, 0.03))) << "both left there, unlevelled";
        EXPECT_TRUE(rig.hears("fake_headphones", silence()));

        for (const char* binary : {"pacat", "pw-cat"}) {
            applications.bringIntoLevelling(binary);
            EXPECT_EQ(applications.message(), std::nullopt) << binary;
        }
        EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(bothRMS, -6, 7)))
            << "both levelled on the route's output";
        EXPECT_TRUE(rig.hears("fake_line", silence()));
        EXPECT_TRUE(rig.harness.runUntil([&] {
            return rowOf("pacat").playsOn.empty() && rowOf("pw-cat").playsOn.empty();
        })) << "pacat still on '"
            << rowOf("pacat").playsOn << "', pw-cat on '" << rowOf("pw-cat").playsOn << "'";

        rig.model->route().stop();
        EXPECT_TRUE(rig.hears("fake_headphones", rmsNear(bothRMS, 0.03)))
            << "after the stop, where the user sent them";
        pulsePlay.reset();
        play.reset();
        ASSERT_TRUE(hears("fake_headphones", silence(), rig.harness.pump()));

        // New streams of the same programs, asking for no output: the session manager sends them where it
        // remembers, which is now the route's output.
        pulsePlay = pulseProgram({});
        play = pipeWireProgram({});
        EXPECT_TRUE(rig.hears("fake_headphones", rmsNear(bothRMS, 0.03))) << "remembered: the route's output";
        EXPECT_TRUE(rig.hears("fake_line", silence())) << "the old remembered output was replaced";
        EXPECT_TRUE(rig.hears("fake_speakers", silence()));
    }
}

// Calibration on a real server: while the sample plays on the routed output, what the programs play there
// (a PipeWire and a Pulse one) stays captured and silent, heard neither raw on its own output nor through the
// route; when the sample stops, the same route plays it again, levelled.
TEST(PipeWireAppModel, CalibrationHearsTheSampleAloneAndTheProgramsComeBackLevelled) {
    ASSERT_TRUE(pulseServerAnswers()) << "the session's pipewire-pulse did not answer";
    const std::string scratch = scratchDirectory("model-calibration");
    const std::string tone = makeTone(scratch + "/tone.wav", 997, tonePeak, 120);
    constexpr double pulsePeak = 0.25;
    const std::string pulseTone = makeTone(scratch + "/pulse.wav", 440, pulsePeak, 120);
    const double bothRMS = std::sqrt(toneRMS * toneRMS + pulsePeak * pulsePeak / 2);
    const double sampleRMS = rmsOf(CALMORA_CALIBRATION_SAMPLE_PATH);
    ASSERT_GT(sampleRMS, 0.01);
    ChildProcess play({"pw-play", tone});
    ChildProcess pulsePlay({"paplay", pulseTone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(bothRMS, 0.03), {}));

    ModelRig rig("fake_headphones");
    ASSERT_TRUE(rig.harness.runUntil([&] { return rig.lists("fake_headphones"); }));
    rig.model->refreshDevices();
    rig.model->applyRoute();
    ASSERT_EQ(rig.state(), Case::active) << rig.model->route().state().message;
    ASSERT_TRUE(rig.hears("fake_headphones", levelNearDB(bothRMS, -6, 7)));
    ASSERT_TRUE(rig.hears("fake_speakers", silence()));

    rig.model->startCalibration();
    ASSERT_TRUE(rig.model->calibration().isPlaying()) << rig.model->lastError().value_or("");
    EXPECT_TRUE(rig.hears("fake_speakers", silence())) << "the programs must not play raw meanwhile";
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(sampleRMS, 0, 2))) << "the sample alone";
    EXPECT_EQ(rig.state(), Case::active) << "the route runs on, held";

    rig.model->stopCalibration();
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(bothRMS, -6, 7))) << "levelled again";
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));
}

// A server that refuses this program (a sandbox without audio permission) must read as the missing
// permission it is, in the status and the permission row, the same as a route the server refused; the server
// that lets us in is the control row.
TEST(PipeWireAppModel, ARefusedConnectionReadsAsTheMissingPermission) {
    struct Row {
        const char* name;
        bool refuse;
        const char* title;
        const char* subtitle;
        PermissionStatus audioCapture;
    };
    const Row rows[] = {
        {"Refused", true, "Needs permission", "Allow audio capture in Settings",
         PermissionStatus::needsPermission},
        {"LetIn", false, "On \u00B7 Fake Headphones \u00B7 Balanced", "Waiting for audio",
         PermissionStatus::working},
    };
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.refuse) {
            setenv("CALMORA_PW_REJECT", self, 1);
        }
        PipeWireSession session(scratchDirectory(std::string("model-refusal-session-") + row.name));
        unsetenv("CALMORA_PW_REJECT");
        ASSERT_TRUE(session.started());
        PipeWireHardware::Options options;
        options.timeoutSeconds = 1;
        ModelRig rig("fake_headphones", options);
        if (!row.refuse) {
            ASSERT_TRUE(rig.harness.runUntil([&] { return rig.lists("fake_headphones"); }));
            rig.model->refreshDevices();
        }
        rig.model->applyRoute(); // the main window's appearance
        rig.harness.runFor(0.5);
        EXPECT_EQ(rig.model->audioAccessRefused(), row.refuse);
        EXPECT_EQ(statusTitle(rig.model->statusInputs()), row.title);
        EXPECT_EQ(statusSubtitle(rig.model->statusInputs()), row.subtitle);
        EXPECT_EQ(rig.model->permissionStatuses().audioCapture, row.audioCapture);
    }
}

} // namespace
} // namespace calmora::testing
