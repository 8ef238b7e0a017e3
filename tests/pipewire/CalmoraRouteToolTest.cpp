#include "OutputShapes.h"
#include "PipeWireTestSupport.h"
#include "RealtimeDSP.h"
#include "SettingsRecords.h"
#include "SoundProfiles.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace calmora::testing {
namespace {

constexpr double toneFrequencyHz = 440;
constexpr double tonePeak = 0.5;
constexpr double toneRMS = tonePeak / 1.41421356;

// The settled level change `mode` gives the steady tone, in dB: the same processor, fed 40 s of the tone
// offline, RMS of its last second against the input's.
double settledChangeDB(SoundMode mode) {
    DeviceProfile device = DeviceProfile::makeDefault("fake_headphones", "Fake Headphones");
    device.mode = mode;
    const DSPProfile profile = dspProfile(device);
    std::unique_ptr<RealtimeDSP> dsp = RealtimeDSP::create(profile, 48000);
    dsp->update(profile, false);
    constexpr std::uint32_t frames = 1024;
    std::vector<float> in(2 * frames);
    std::vector<float> out(2 * frames);
    // One interleaved stereo buffer, so its size counts both channels: 2 × 1024 × 4 = 8192 bytes.
    AudioBuffer inBuffer{2, 2 * frames * sizeof(float), in.data()};
    AudioBuffer outBuffer{2, 2 * frames * sizeof(float), out.data()};
    AudioBufferList input{1, &inBuffer};
    AudioBufferList output{1, &outBuffer};
    const std::uint64_t total = 40 * 48000;
    const std::uint64_t measureFrom = total - 48000;
    double sum = 0;
    std::uint64_t measured = 0;
    for (std::uint64_t at = 0; at < total; at += frames) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            // The phase comes from the absolute frame number, which keeps the sine free of jumps
            // between blocks.
            const auto x =
                static_cast<float>(tonePeak * std::sin(2 * M_PI * toneFrequencyHz * double(at + i) / 48000));
            in[2 * i] = x;
            in[2 * i + 1] = x;
        }
        dsp->process(input, output);
        // The start is part of the loop condition, so a block beginning before frame 1,872,000 is
        // passed over whole. Counting starts at 1829 × 1024 = 1,872,896 and covers 46 blocks,
        // hence the division by `measured`.
        for (std::uint32_t i = 0; at + i >= measureFrom && i < frames; ++i) {
            sum += double(out[2 * i]) * out[2 * i];
            ++measured;
        }
    }
    return 20 * std::log10(std::sqrt(sum / double(measured)) / toneRMS);
}

TEST(CalmoraRouteTool, RoutesUntilInterruptedAndPutsEveryStreamBack) {
    const std::string scratch = scratchDirectory("tool");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    ChildProcess play({"pw-play", tone});
    double input = 0;
    ASSERT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03), {}, &input));

    // Night mode turns this tone down further than balanced (about −5.5 dB) would.
    const double nightDB = settledChangeDB(SoundMode::night);
    EXPECT_LT(nightDB, settledChangeDB(SoundMode::balanced) - 2);
    ChildProcess route({CALMORA_ROUTE_PATH, "--output", "fake_headphones", "--mode", "night"});
    // The automatic gain moves slowly: wait for its settled level.
    EXPECT_TRUE(hears("fake_headphones", levelNearDB(input, nightDB, 0.5), {}, nullptr, 90));
    EXPECT_TRUE(hears("fake_speakers", silence()));
    ASSERT_TRUE(route.running());
    // Ctrl-C in a terminal reaches the route's watchdog too: it stays until the route says it is done, then
    // goes with it.
    const pid_t watchdog = handbackWatchdogOf(route.pid());
    ASSERT_GT(watchdog, 0);
    ASSERT_EQ(kill(watchdog, SIGINT), 0);
    EXPECT_EQ(route.stop(SIGINT), 0);
    EXPECT_TRUE(processEnded(watchdog));
    EXPECT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03)));
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_EQ(metadata.find("target.object"), std::string::npos) << metadata;
}

// Without --output the route follows the default output, as the application does with following on: the
// programs are levelled on the new default and silent on the old one, and go back to the default at the stop.
TEST(CalmoraRouteTool, WithoutAnOutputFollowsTheDefaultOutput) {
    const std::string scratch = scratchDirectory("tool-follow");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    ASSERT_TRUE(setDefaultOutput("fake_speakers"));
    ChildProcess play({"pw-play", tone});
    double input = 0;
    ASSERT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03), {}, &input));
    const double balancedDB = settledChangeDB(SoundMode::balanced);

    ChildProcess route({CALMORA_ROUTE_PATH});
    EXPECT_TRUE(hears("fake_speakers", levelNearDB(input, balancedDB, 0.5), {}, nullptr, 90))
        << "levelled on the default output";
    EXPECT_TRUE(hears("fake_headphones", silence()));

    ASSERT_TRUE(setDefaultOutput("fake_headphones"));
    EXPECT_TRUE(hears("fake_headphones", levelNearDB(input, balancedDB, 0.5), {}, nullptr, 90))
        << "moved with the default";
    EXPECT_TRUE(hears("fake_speakers", silence()));
    ASSERT_TRUE(route.running());
    EXPECT_EQ(route.stop(SIGINT), 0);
    EXPECT_TRUE(hears("fake_headphones", rmsNear(toneRMS, 0.03))) << "back on the default, unprocessed";
}

// WirePlumber's remembered state (0.4: restore-stream and default-nodes; 0.5: stream-properties and
// default-nodes), once it has written everything it was told before now: a marker stream (a media role and
// program name of its own: 0.4 and 0.5.8 key it by the role, 0.5.18 by the name) gets the volume `volume` and
// the files are read once they hold it, as `stored` (the cube of it on both): the session manager writes its
// whole table each time. The marker's own lines are left out.
std::map<std::string, std::vector<std::string>> rememberedState(const std::string& volume,
                                                                const std::string& stored) {
    const std::string folder = std::string(std::getenv("XDG_STATE_HOME")) + "/wireplumber";
    const std::string marker = "calmora-state-marker";
    const std::string scratch = scratchDirectory("state-marker");
    ChildProcess play({"pw-play", "--media-role", marker, "--properties",
                       "{ application.name = " + marker + " }",
                       makeTone(scratch + "/marker.wav", 200, 0.01, 60)});
    const auto markerID = [&] {
        std::string nodes;
        runCommand("pw-cli ls Node", &nodes);
        const std::size_t at = nodes.find("media.role = \"" + marker + "\"");
        const std::size_t id = at == std::string::npos ? std::string::npos : nodes.rfind("\tid ", at);
        return id == std::string::npos ? std::string()
                                       : std::to_string(std::strtol(&nodes[id + 4], nullptr, 10));
    };
    std::map<std::string, std::vector<std::string>> state;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool volumeSet = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::string id = markerID(); !volumeSet && !id.empty()) {
            volumeSet = runCommand("wpctl set-volume " + id + " " + volume) == 0;
        }
        state.clear();
        bool marked = false;
        for (const char* file : {"restore-stream", "stream-properties", "default-nodes"}) {
            std::ifstream in(folder + "/" + file);
            for (std::string line; std::getline(in, line);) {
                if (line.find(marker) == std::string::npos) {
                    state[file].push_back(line);
                } else if (line.find(stored) != std::string::npos) {
                    marked = true;
                }
            }
        }
        if (marked) {
            return state;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the session manager never wrote the marker's volume " << volume;
    return state;
}

// Ten starts and stops with a PipeWire and a Pulse program playing: the capture sink is never listed as a
// Pulse sink (no mixer offers it), and the session manager remembers nothing of ours afterwards: its state
// files are no longer than before and name nothing of Calmora's.
TEST(CalmoraRouteTool, TenStartsAndStopsLeaveNoTraceInMixersOrTheSessionManager) {
    ASSERT_TRUE(pulseServerAnswers()) << "the session's pipewire-pulse did not answer";
    const std::string scratch = scratchDirectory("tool-ten-starts");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    const std::string pulseTone = makeTone(scratch + "/pulse.wav", 997, tonePeak, 120);
    ChildProcess play({"pw-play", tone});
    ChildProcess pulsePlay({"paplay", pulseTone});
    const double bothRMS = std::sqrt(2.0) * toneRMS;
    ASSERT_TRUE(hears("fake_speakers", rmsNear(bothRMS, 0.05), {}));
    const auto before = rememberedState("0.5", "0.125");

    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        ChildProcess route({CALMORA_ROUTE_PATH, "--output", "fake_headphones"});
        ASSERT_TRUE(hears("fake_speakers", silence(), {})) << "the programs are captured";
        std::string sinks;
        EXPECT_EQ(runCommand("pactl list sinks", &sinks), 0);
        EXPECT_EQ(sinks.find("calmora"), std::string::npos) << sinks;
        EXPECT_EQ(sinks.find("Calmora"), std::string::npos) << sinks;
        ASSERT_TRUE(route.running());
        EXPECT_EQ(route.stop(SIGINT), 0);
    }
    ASSERT_TRUE(hears("fake_speakers", rmsNear(bothRMS, 0.05), {})) << "both back";

    const auto after = rememberedState("0.25", "0.015625");
    for (const char* file : {"restore-stream", "stream-properties", "default-nodes"}) {
        SCOPED_TRACE(file);
        const auto lines = [&](const std::map<std::string, std::vector<std::string>>& state) {
            const auto found = state.find(file);
            return found == state.end() ? std::vector<std::string>() : found->second;
        };
        EXPECT_LE(lines(after).size(), lines(before).size());
        const std::vector<std::string> earlier = lines(before);
        for (const std::string& line : lines(after)) {
            const bool ours =
                line.find("org.calmora") != std::string::npos || line.find("Calmora") != std::string::npos;
            EXPECT_FALSE(ours && std::find(earlier.begin(), earlier.end(), line) == earlier.end())
                << "new: " << line;
        }
    }
}

// Tools that list every node (wpctl, pw-metadata) still reach the capture sink: a volume, mute or default
// set on it is put back while the route runs, so nothing misleads and the session manager keeps no default
// naming it; the output chosen before stays the default.
TEST(CalmoraRouteTool, AVolumeMuteOrDefaultSetOnTheCaptureSinkIsPutBack) {
    ASSERT_TRUE(setDefaultOutput("fake_speakers"));
    const std::string scratch = scratchDirectory("tool-put-back");
    ChildProcess play({"pw-play", makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120)});
    ChildProcess route({CALMORA_ROUTE_PATH, "--output", "fake_headphones"});
    ASSERT_TRUE(hears("fake_headphones", levelNearDB(toneRMS, -6, 7), {}));
    const std::string sink = "org.calmora.Calmora.aggregate.tap." + std::to_string(getuid());
    std::string info;
    ASSERT_EQ(runCommand("pw-cli info " + sink, &info), 0) << "a stable name per user";
    const std::string id = std::to_string(std::strtol(info.c_str() + info.find("id: ") + 4, nullptr, 10));
    const auto volumeOf = [&] {
        std::string volume;
        runCommand("wpctl get-volume " + id, &volume);
        return volume;
    };
    const auto waitFor = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return volumeOf() == "Volume: 1.00\n"; })) << volumeOf();

    EXPECT_EQ(runCommand("wpctl set-volume " + id + " 0.3"), 0);
    EXPECT_EQ(runCommand("wpctl set-mute " + id + " 1"), 0);
    EXPECT_TRUE(waitFor([&] { return volumeOf() == "Volume: 1.00\n"; })) << volumeOf();

    EXPECT_EQ(runCommand("pw-metadata -n default 0 default.configured.audio.sink '{\"name\":\"" + sink +
                         "\"}' Spa:String:JSON"),
              0);
    std::string configured;
    EXPECT_TRUE(waitFor([&] {
        runCommand("pw-metadata -n default 0 default.configured.audio.sink", &configured);
        return configured.find("fake_speakers") != std::string::npos;
    })) << configured;
    EXPECT_TRUE(hears("fake_headphones", levelNearDB(toneRMS, -6, 7))) << "the route runs on";
    ASSERT_TRUE(route.running());
    EXPECT_EQ(route.stop(SIGINT), 0);
    EXPECT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03))) << "back on the default";
}

TEST(CalmoraRouteTool, StopsAfterTheGivenSecondsAndRejectsAnUnknownOutput) {
    EXPECT_EQ(runCommand(std::string(CALMORA_ROUTE_PATH) + " --seconds 0.5"), 0);
    // The statuses tell the failures apart: 1 for an output that is not found, 2 for a mode that
    // is not accepted.
    EXPECT_EQ(runCommand(std::string(CALMORA_ROUTE_PATH) + " --output no_such_output --seconds 0.5"), 1);
    EXPECT_EQ(runCommand(std::string(CALMORA_ROUTE_PATH) + " --mode loud"), 2);
}

// A route that never became active fails the command, with the route's own error on stderr: a script must not
// take a route that played nothing for one that ran.
TEST(CalmoraRouteTool, ExitsWithTheRoutesErrorWhenTheRouteNeverBecameActive) {
    const std::string name = std::string(TemporaryOutput::prefix) + "portless";
    PortlessOutput portless(name);
    ASSERT_TRUE(portless.connected());
    {
        HardwareHarness harness;
        ASSERT_TRUE(harness.runUntil([&] { return harness.deviceNamed(name).has_value(); }));
    }
    std::string errors;
    const int status = runCommand(
        std::string(CALMORA_ROUTE_PATH) + " --output " + name + " --seconds 4 2>&1 >/dev/null", &errors);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors,
              "calmora-route: the route never became active on Portless: Could not create the private "
              "audio route (sound server: output not usable).\n");
}

TEST(CalmoraRouteTool, ExcludedProgramsPlayOnTheirOutputUnlevelled) {
    const std::string scratch = scratchDirectory("tool-exclude");
    const std::string arcade = playerNamed(scratch, "arcade");
    ASSERT_FALSE(arcade.empty()) << "pw-cat could not be copied";
    // The other program plays the tone whose settled level is known; the excluded one a quieter, other one.
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    constexpr double arcadePeak = 0.2;
    const std::string arcadeTone = makeTone(scratch + "/arcade.wav", 1010, arcadePeak, 120);
    ChildProcess play({"pw-play", tone});
    double input = 0;
    ASSERT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03), {}, &input));
    ChildProcess arcadePlays({arcade, "--playback", arcadeTone});

    ChildProcess route({CALMORA_ROUTE_PATH, "--output", "fake_headphones", "--exclude", "arcade", "--exclude",
                        "some-other-program"});
    EXPECT_TRUE(hears("fake_speakers", rmsNear(arcadePeak / 1.41421356, 0.01)))
        << "the excluded program alone, at its own level";
    EXPECT_TRUE(hears("fake_headphones", levelNearDB(input, settledChangeDB(SoundMode::balanced), 0.5), {},
                      nullptr, 90))
        << "the other program alone, levelled";
    ASSERT_TRUE(route.running());
    EXPECT_EQ(route.stop(SIGINT), 0);
}

TEST(CalmoraRouteTool, ExcludeWantsABinaryName) {
    const struct {
        const char* name;
        const char* arguments;
    } rows[] = {
        {"a path", "--seconds 0.5 --exclude /usr/bin/steam"},
        {"nothing", "--seconds 0.5 --exclude ''"},
        {"no value", "--seconds 0.5 --exclude"},
        {"a name longer than a file name", "--seconds 0.5 --exclude $(printf 'x%.0s' $(seq 256))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string output;
        EXPECT_EQ(runCommand(std::string(CALMORA_ROUTE_PATH) + " " + row.arguments + " 2>&1", &output), 2);
        EXPECT_NE(output.find("calmora-route: --exclude"), std::string::npos) << output;
    }
}

} // namespace
} // namespace calmora::testing
