// Programs the user keeps out of the route, on a real server: real clients under their own binary names,
// the real route session, and what each output plays.

#include "HardwareRouteBackend.h"
#include "PipeWireTestSupport.h"
#include "RealtimeDSP.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <signal.h>

namespace calmora::testing {
namespace {

// The route's processor at a fixed half volume, bypassing the leveller: whatever is heard at half its level
// on the route's output went through the route, whatever is heard at full level did not.
DSPProfile halfVolume() {
    DSPProfile profile;
    profile.outputGain = 0.5f;
    return profile;
}

double rmsOfPeaks(std::initializer_list<double> peaks) {
    double sum = 0;
    for (const double peak : peaks) {
        sum += peak * peak / 2;
    }
    return std::sqrt(sum);
}

// Three players of different loudness and pitch, so every way of splitting them between the two outputs
// plays a level of its own.
constexpr double arcadePeak = 0.3;  // the listed program
constexpr double jukeboxPeak = 0.2; // another program
constexpr double plainPeak = 0.1;   // pw-play itself

TEST(PipeWireExcludedApplications, ListedProgramPlaysUnprocessedOnItsOutputAndMovesWithoutAGapOnTheOthers) {
    const std::string scratch = scratchDirectory("excluded");
    const std::string arcade = playerNamed(scratch, "arcade");
    const std::string jukebox = playerNamed(scratch, "jukebox");
    ASSERT_FALSE(arcade.empty() || jukebox.empty()) << "pw-cat could not be copied";
    const std::string arcadeTone = makeTone(scratch + "/arcade.wav", 440, arcadePeak, 120);
    const std::string jukeboxTone = makeTone(scratch + "/jukebox.wav", 1010, jukeboxPeak, 120);
    const std::string plainTone = makeTone(scratch + "/plain.wav", 1790, plainPeak, 120);

    HardwareHarness harness;
    const std::optional<AudioObjectID> headphones = harness.deviceNamed("fake_headphones");
    ASSERT_TRUE(headphones);
    HardwareRouteBackend backend(*harness.hardware);
    ASSERT_EQ(backend.setExcludedBinaries({"arcade"}), kAudioHardwareNoError);

    ChildProcess jukeboxPlays({jukebox, "--playback", jukeboxTone});
    ChildProcess plainPlays({"pw-play", plainTone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(rmsOfPeaks({jukeboxPeak, plainPeak}), 0.01), harness.pump()));

    MakeSessionResult made = backend.makeSession(
        AudioDevice{*headphones, "fake_headphones", "Fake Headphones"}, halfVolume(), true, [] {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RouteSession>>(made))
        << std::get<RouteError>(made).message;
    std::unique_ptr<RouteSession> session = std::move(std::get<std::unique_ptr<RouteSession>>(made));

    const double othersRouted = 0.5 * rmsOfPeaks({jukeboxPeak, plainPeak});
    const double allRouted = 0.5 * rmsOfPeaks({arcadePeak, jukeboxPeak, plainPeak});
    const double arcadeAlone = rmsOfPeaks({arcadePeak});
    ASSERT_TRUE(hears("fake_headphones", rmsNear(othersRouted, 0.008), harness.pump()));
    EXPECT_TRUE(hears("fake_speakers", silence(), harness.pump()));

    // The listed program starts while the route runs: it is never taken in.
    ChildProcess arcadePlays({arcade, "--playback", arcadeTone});
    EXPECT_TRUE(hears("fake_speakers", rmsNear(arcadeAlone, 0.01), harness.pump()))
        << "the listed program, unprocessed, on its own output";
    EXPECT_TRUE(hears("fake_headphones", rmsNear(othersRouted, 0.008), harness.pump()))
        << "only the other two through the route";

    // Changing the list moves the listed program's stream, and only it. The others play on through the
    // route all along: no 10 ms block of the route's output falls below their level, and none rises above
    // all three together (a stream heard twice).
    OutputListener routeOutput("fake_headphones");
    ASSERT_TRUE(routeOutput.connected());
    const double toleranceDB = 1.5;
    const struct {
        const char* what;
        std::vector<std::string> listed;
        double routeBefore;
        double routeAfter;
        Expected ownOutputAfter;
    } changes[] = {
        {"taken off the list", {}, othersRouted, allRouted, silence()},
        {"listed again", {"arcade"}, allRouted, othersRouted, rmsNear(arcadeAlone, 0.01)},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        ASSERT_TRUE(hears(routeOutput, rmsNear(change.routeBefore, 0.008), harness.pump()));
        const std::uint64_t from = routeOutput.framesHeard();
        ASSERT_EQ(backend.setExcludedBinaries(change.listed), kAudioHardwareNoError);
        EXPECT_TRUE(hears(routeOutput, rmsNear(change.routeAfter, 0.008), harness.pump()));
        // The move is over once the route plays its new level steadily.
        const std::uint64_t to = routeOutput.framesHeard();
        EXPECT_TRUE(hears("fake_speakers", change.ownOutputAfter, harness.pump()));
        const std::vector<double> blocks = routeOutput.blocksBetween(from, to);
        ASSERT_FALSE(blocks.empty());
        const double quietest = *std::min_element(blocks.begin(), blocks.end());
        const double loudest = *std::max_element(blocks.begin(), blocks.end());
        std::string quietBlocks;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (10 * std::log10(blocks[i] / (othersRouted * othersRouted)) < -toleranceDB) {
                quietBlocks +=
                    " " + std::to_string(i) + " (" + std::to_string(10 * std::log10(blocks[i])) + " dB)";
            }
        }
        EXPECT_GE(10 * std::log10(quietest / (othersRouted * othersRouted)), -toleranceDB)
            << "the other streams dropped out while the list changed; quiet 10 ms blocks of " << blocks.size()
            << ":" << quietBlocks << "; cycle " << routeOutput.cycleFrames() << " frames";
        EXPECT_LE(10 * std::log10(loudest / (allRouted * allRouted)), toleranceDB)
            << "a stream was heard twice while the list changed";
    }

    session->stop();
    EXPECT_TRUE(hears("fake_speakers", rmsNear(rmsOfPeaks({arcadePeak, jukeboxPeak, plainPeak}), 0.01),
                      harness.pump()))
        << "every stream back on its output";
    EXPECT_TRUE(hears("fake_headphones", silence(), harness.pump()));
}

// What the settings list as playing: each client process with its program's binary and display name, and
// whether it plays now.
TEST(PipeWireExcludedApplications, ProcessesNameTheirProgramAndSayWhetherTheyPlay) {
    const std::string scratch = scratchDirectory("excluded-processes");
    const std::string arcade = playerNamed(scratch, "arcade");
    ASSERT_FALSE(arcade.empty()) << "pw-cat could not be copied";
    const std::string tone = makeTone(scratch + "/tone.wav", 440, 0.2, 120);
    HardwareHarness harness;
    ChildProcess plays({arcade, "--playback", tone});

    struct Seen {
        bool listed = false;
        std::string binary;
        std::string name;
        std::uint32_t playing = 0;
    };
    const auto look = [&] {
        Seen seen;
        const PropertyRead list = readProperty(*harness.hardware, kAudioObjectSystemObject,
                                               {kAudioHardwarePropertyProcessObjectList});
        if (const auto* processes = std::get_if<std::vector<AudioObjectID>>(&list.value)) {
            for (const AudioObjectID process : *processes) {
                const PropertyRead pid = readProperty(*harness.hardware, process, {kAudioProcessPropertyPID});
                if (const auto* value = std::get_if<std::int32_t>(&pid.value);
                    value && *value == plays.pid()) {
                    seen.listed = true;
                    seen.binary = readString(*harness.hardware, process, {kAudioProcessPropertyBinaryName})
                                      .value_or("?");
                    seen.name =
                        readString(*harness.hardware, process, {kAudioObjectPropertyName}).value_or("?");
                    seen.playing =
                        readUInt32(*harness.hardware, process, {kAudioProcessPropertyIsRunningOutput})
                            .value_or(9);
                }
            }
        }
        return seen;
    };
    ASSERT_TRUE(harness.runUntil([&] { return look().playing == 1; }))
        << "binary '" << look().binary << "', playing " << look().playing;
    const Seen playing = look();
    EXPECT_EQ(playing.binary, "arcade");
    EXPECT_FALSE(playing.name.empty());

    plays.stop(SIGINT);
    EXPECT_TRUE(harness.runUntil([&] { return !look().listed; })) << "the process must leave the list";
}

} // namespace
} // namespace calmora::testing
