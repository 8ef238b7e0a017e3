// Where each program plays while a route runs and after it, on a real server with real programs: pw-play
// and paplay (through pipewire-pulse), each stream sent where its program, the user or the session
// manager's memory sends it. The route levels what would play on its output and leaves the rest alone, and
// the session manager remembers afterwards what the user chose and nothing of the route's.

#include "HardwareRouteBackend.h"
#include "PipeWireTestSupport.h"
#include "RealtimeDSP.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace calmora::testing {
namespace {

// The route's processor at a fixed half volume, bypassing the leveller: heard at half its level on the
// route's output, a stream went through the route; heard at full level, it did not.
DSPProfile halfVolume() {
    DSPProfile profile;
    profile.outputGain = 0.5f;
    return profile;
}

constexpr double peak = 0.3;
const double unlevelled = peak / std::sqrt(2.0);
const double levelled = 0.5 * unlevelled;
constexpr const char* routeOutput = "fake_headphones"; // the chosen output; Fake Speakers is the default

// One program playing the tone: pw-play or paplay, known to the session manager by a name of this test's
// own (its application name, which WirePlumber 0.5 keys its memory on, and for pw-play also its media role,
// which 0.4 keys on first), so that what the session manager remembers of it touches no other test.
struct Program {
    std::string kind; // "pw-play" or "paplay"
    std::string identity;

    std::unique_ptr<ChildProcess> play(const std::string& tone, const std::string& target = {}) const {
        std::vector<std::string> arguments;
        if (kind == "pw-play") {
            arguments = {"pw-play", "--media-role", identity, "-P",
                         "{ application.name = \"" + identity + "\" }"};
            if (!target.empty()) {
                arguments.push_back("--target");
                arguments.push_back(target);
            }
        } else {
            arguments = {"paplay", "--client-name=" + identity};
            if (!target.empty()) {
                arguments.push_back("--device=" + target);
            }
        }
        arguments.push_back(tone);
        return std::make_unique<ChildProcess>(arguments);
    }

    // Its streams' Pulse indices (pipewire-pulse lists PipeWire's own streams too).
    std::vector<std::string> sinkInputs() const {
        std::string listing;
        runCommand("pactl list sink-inputs", &listing);
        std::istringstream lines(listing);
        std::string line;
        std::string index;
        std::vector<std::string> found;
        const std::string key = kind == "pw-play" ? "media.role = \"" : "application.name = \"";
        while (std::getline(lines, line)) {
            if (const auto at = line.find("Sink Input #"); at != std::string::npos) {
                index = line.substr(at + 12);
            } else if (line.find(key + identity + "\"") != std::string::npos) {
                found.push_back(index);
            }
        }
        return found;
    }

    // Its one stream's Pulse index, or empty while it has none or more than one.
    std::string sinkInput() const {
        const std::vector<std::string> found = sinkInputs();
        return found.size() == 1 ? found.front() : std::string();
    }

    // Moves its stream as a user does in a mixer (pactl move-sink-input); false when it could not. Waits
    // until only the playing stream is listed: a stream of an earlier run that is still going away would
    // otherwise take the move and vanish with it.
    bool moveTo(const std::string& sink) const {
        std::string index;
        for (int i = 0; i < 200 && index.empty(); ++i) {
            index = sinkInput();
            if (index.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return !index.empty() && runCommand("pactl move-sink-input " + index + " " + sink) == 0;
    }
};

// The session manager's state files, concatenated.
std::string sessionManagerState() {
    const char* home = std::getenv("XDG_STATE_HOME");
    std::string all;
    if (home == nullptr) {
        return all;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(home) + "/wireplumber", error)) {
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        all += entry.path().filename().string() + ":\n" + text.str();
    }
    return all;
}

std::string uniqueIdentity(const std::string& what) {
    std::random_device device;
    return "calmora-test-" + what + "-" + std::to_string(device() % 1000000);
}

std::unique_ptr<RouteSession> startRoute(HardwareRouteBackend& backend, HardwareHarness& harness,
                                         std::vector<std::string> excluded = {}) {
    EXPECT_EQ(backend.setExcludedBinaries(std::move(excluded)), kAudioHardwareNoError);
    const std::optional<AudioObjectID> output = harness.deviceNamed(routeOutput);
    if (!output) {
        ADD_FAILURE() << routeOutput << " is not listed";
        return nullptr;
    }
    MakeSessionResult made =
        backend.makeSession(AudioDevice{*output, routeOutput, "Fake Headphones"}, halfVolume(), true, [] {});
    if (!std::holds_alternative<std::unique_ptr<RouteSession>>(made)) {
        ADD_FAILURE() << std::get<RouteError>(made).message;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<RouteSession>>(made));
}

// How a stream is sent somewhere, and where it is heard.
enum class Sending {
    none,
    programToRouteOutput,
    programElsewhere,
    userBeforeRoute,
    userWhileRouting,
    excluded
};

struct Case {
    const char* what;
    Sending sending;
    const char* heardWhileRouting; // the output that plays it while the route runs
    bool levelled;                 // …through the route
    const char* heardAfter;        // the output that plays it after the route's stop
    // The output a new stream of the same program plays on after everything, as the session manager
    // remembers it (empty: the default, nothing remembered).
    const char* rememberedAfter;
};

const Case cases[] = {
    {"follows the default output", Sending::none, routeOutput, true, "fake_speakers", ""},
    {"sent to the route's output by its program", Sending::programToRouteOutput, routeOutput, true,
     routeOutput, ""},
    {"sent elsewhere by its program", Sending::programElsewhere, "fake_line", false, "fake_line", ""},
    {"moved by the user before the route (remembered)", Sending::userBeforeRoute, "fake_line", false,
     "fake_line", "fake_line"},
    {"moved by the user while the route runs", Sending::userWhileRouting, "fake_line", false, "fake_line",
     "fake_line"},
    {"an excluded program", Sending::excluded, "fake_speakers", false, "fake_speakers", ""},
};

void runCase(const Program& program, const Case& routeCase, HardwareHarness& harness,
             HardwareRouteBackend& backend, const std::string& tone) {
    const std::string stateBefore = sessionManagerState();
    std::string target;
    if (routeCase.sending == Sending::programToRouteOutput) {
        target = routeOutput;
    } else if (routeCase.sending == Sending::programElsewhere) {
        target = "fake_line";
    }
    if (routeCase.sending == Sending::userBeforeRoute) {
        // Moved once, in an earlier run of the program: the session manager remembers where.
        auto earlier = program.play(tone);
        ASSERT_TRUE(hears("fake_speakers", rmsNear(unlevelled, 0.02), harness.pump()));
        ASSERT_TRUE(program.moveTo("fake_line"));
        ASSERT_TRUE(hears("fake_line", rmsNear(unlevelled, 0.02), harness.pump()));
        earlier->stop(SIGINT);
        // The session manager writes its memory a second after a change.
        harness.runFor(1.5);
    }
    auto plays = program.play(tone, target);
    const char* heardBefore = routeCase.sending == Sending::none || routeCase.sending == Sending::excluded ||
                                      routeCase.sending == Sending::userWhileRouting
                                  ? "fake_speakers"
                              : routeCase.sending == Sending::programToRouteOutput ? routeOutput
                                                                                   : "fake_line";
    ASSERT_TRUE(hears(heardBefore, rmsNear(unlevelled, 0.02), harness.pump())) << "before the route";

    std::unique_ptr<RouteSession> session =
        startRoute(backend, harness,
                   routeCase.sending == Sending::excluded
                       ? std::vector<std::string>{program.kind == "pw-play" ? "pw-cat" : "pacat"}
                       : std::vector<std::string>{});
    ASSERT_TRUE(session);
    if (routeCase.sending == Sending::userWhileRouting) {
        ASSERT_TRUE(hears(routeOutput, rmsNear(levelled, 0.01), harness.pump())) << "captured at first";
        ASSERT_TRUE(program.moveTo("fake_line"));
    }
    EXPECT_TRUE(hears(routeCase.heardWhileRouting, rmsNear(routeCase.levelled ? levelled : unlevelled, 0.015),
                      harness.pump()))
        << "while routing";
    if (std::string(routeCase.heardWhileRouting) != routeOutput) {
        EXPECT_TRUE(hears(routeOutput, silence(), harness.pump())) << "nothing of it through the route";
    }
    // Held a moment: a late write of the session manager's would move it now.
    harness.runFor(1.5);
    EXPECT_TRUE(hears(routeCase.heardWhileRouting, rmsNear(routeCase.levelled ? levelled : unlevelled, 0.015),
                      harness.pump(), nullptr, 5))
        << "still, a moment later";

    session->stop();
    session.reset();
    EXPECT_TRUE(hears(routeCase.heardAfter, rmsNear(unlevelled, 0.02), harness.pump())) << "after the stop";
    plays->stop(SIGINT);
    harness.runFor(1.5);

    // A new stream of the program plays where the session manager remembers the user's choice, or on the
    // default output.
    auto again = program.play(tone);
    const std::string remembered =
        *routeCase.rememberedAfter != '\0' ? routeCase.rememberedAfter : "fake_speakers";
    EXPECT_TRUE(hears(remembered, rmsNear(unlevelled, 0.02), harness.pump()))
        << "a new stream of the program, after the route";
    again->stop(SIGINT);

    const std::string stateAfter = sessionManagerState();
    EXPECT_EQ(stateAfter.find("org.calmora"), std::string::npos)
        << "the session manager stored something of the route's:\n"
        << stateAfter;
    (void)stateBefore;
}

// One program, one case: each case starts from a program the session manager has never seen.
class PipeWireStreamPlacement : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(PipeWireStreamPlacement, RouteLevelsWhatWouldPlayOnItsOutputAndKeepsEveryChoice) {
    const auto& [kind, index] = GetParam();
    const Case& routeCase = cases[index];
    SCOPED_TRACE(routeCase.what);
    const std::string scratch = scratchDirectory("placement");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, peak, 120);
    HardwareHarness harness;
    // The session's own pipewire-pulse.
    ASSERT_TRUE(harness.runUntil([] { return runCommand("pactl info >/dev/null 2>&1") == 0; }))
        << "pipewire-pulse did not answer";
    HardwareRouteBackend backend(*harness.hardware);
    runCase(Program{kind, uniqueIdentity(kind)}, routeCase, harness, backend, tone);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<std::string, int>>& param) {
    static const char* const names[] = {"FollowsDefault", "SentToRouteOutput", "SentElsewhere",
                                        "MovedBefore",    "MovedWhileRouting", "Excluded"};
    return std::string(std::get<0>(param.param) == "pw-play" ? "PwPlay" : "Paplay") +
           names[std::get<1>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeWireStreamPlacement,
                         ::testing::Combine(::testing::Values("pw-play", "paplay"),
                                            ::testing::Range(0, static_cast<int>(std::size(cases)))),
                         caseName);

// The route moved to another output: what its program sent to the new output is taken now, what it sent to
// the old one goes back there, unlevelled.
TEST(PipeWireStreamPlacementMove, TheRouteMovedToAnotherOutputTakesWhatWouldPlayThere) {
    const std::string scratch = scratchDirectory("placement-move");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, peak, 120);
    HardwareHarness harness;
    HardwareRouteBackend backend(*harness.hardware);
    auto toLine = Program{"pw-play", uniqueIdentity("move-line")}.play(tone, "fake_line");
    ASSERT_TRUE(hears("fake_line", rmsNear(unlevelled, 0.02), harness.pump()));
    std::unique_ptr<RouteSession> route = startRoute(backend, harness);
    ASSERT_TRUE(route);
    auto toHeadphones = Program{"pw-play", uniqueIdentity("move-headphones")}.play(tone, routeOutput);
    EXPECT_TRUE(hears(routeOutput, rmsNear(levelled, 0.01), harness.pump())) << "before the move";
    EXPECT_TRUE(hears("fake_line", rmsNear(unlevelled, 0.02), harness.pump())) << "before the move";

    const std::optional<AudioObjectID> line = harness.deviceNamed("fake_line");
    ASSERT_TRUE(line);
    ASSERT_TRUE(route->moveTo(AudioDevice{*line, "fake_line", "aux line out"}));
    EXPECT_TRUE(hears("fake_line", rmsNear(levelled, 0.01), harness.pump())) << "taken on the new output";
    EXPECT_TRUE(hears(routeOutput, rmsNear(unlevelled, 0.02), harness.pump())) << "back on the old one";

    route->stop();
    route.reset();
    EXPECT_TRUE(hears("fake_line", rmsNear(unlevelled, 0.02), harness.pump())) << "after the stop";
    EXPECT_TRUE(hears(routeOutput, rmsNear(unlevelled, 0.02), harness.pump())) << "after the stop";
}

// The session manager killed and started again while the route runs: its default metadata is replaced by an
// empty one, and every stream must again play where the rule puts it, with nothing of the old metadata kept.
// On a session of its own, of the test's generation.
TEST(PipeWireStreamPlacementRestart, StreamsAreWhereTheRuleSaysSoonAfterTheSessionManagerReturns) {
    std::string generation = "system";
    std::ifstream(PipeWireSession::sharedDirectory() + "/generation") >> generation;
    if (generation == "system") {
        // WirePlumber 0.4 started again alone keeps its policy stuck (the daemons must restart together), so
        // nothing would link the streams, ours or not.
        GTEST_SKIP() << "WirePlumber 0.4 cannot be restarted alone";
    }
    const std::string scratch = scratchDirectory("placement-restart");
    setenv("CALMORA_PW_GENERATION", generation.c_str(), 1);
    PipeWireSession session(scratch + "/session");
    ASSERT_TRUE(session.started());
    const std::string tone = makeTone(scratch + "/tone.wav", 440, peak, 120);
    HardwareHarness harness;
    HardwareRouteBackend backend(*harness.hardware);
    auto following = Program{"pw-play", uniqueIdentity("restart")}.play(tone);
    auto elsewhere = Program{"pw-play", uniqueIdentity("restart-line")}.play(tone, "fake_line");
    std::unique_ptr<RouteSession> route = startRoute(backend, harness);
    ASSERT_TRUE(route);
    ASSERT_TRUE(hears(routeOutput, rmsNear(levelled, 0.01), harness.pump())) << "before the restart";
    ASSERT_TRUE(hears("fake_line", rmsNear(unlevelled, 0.02), harness.pump())) << "before the restart";

    ASSERT_EQ(runCommand(std::string(CALMORA_PIPEWIRE_SESSION_SCRIPT) + " restart-wireplumber '" +
                         session.directory() + "'"),
              0);
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(hears(routeOutput, rmsNear(levelled, 0.01), harness.pump()))
        << "the follower, levelled again";
    EXPECT_TRUE(hears("fake_line", rmsNear(unlevelled, 0.02), harness.pump()))
        << "the other, where it was sent";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    RecordProperty("secondsUntilEveryStreamIsBack", std::to_string(seconds));
    std::cout << "every stream back where the rule puts it " << seconds << " s after WirePlumber started\n";
    // And stays so: no copy of the old metadata (entries of streams by their old ids) is written back later.
    harness.runFor(1.5);
    EXPECT_TRUE(hears(routeOutput, rmsNear(levelled, 0.01), harness.pump(), nullptr, 5)) << "a moment later";
    EXPECT_TRUE(hears("fake_line", rmsNear(unlevelled, 0.02), harness.pump(), nullptr, 5))
        << "a moment later";

    route->stop();
    route.reset();
    EXPECT_TRUE(hears("fake_speakers", rmsNear(unlevelled, 0.02), harness.pump())) << "after the stop";
    EXPECT_TRUE(hears("fake_line", rmsNear(unlevelled, 0.02), harness.pump())) << "after the stop";
    EXPECT_EQ(defaultsSeenByServer().find("org.calmora"), std::string::npos) << defaultsSeenByServer();
}

} // namespace
} // namespace calmora::testing
