// The route controller driving the real backend on the simulated hardware: audio through the processor,
// meters, device changes, and (under ThreadSanitizer) the realtime thread against the main thread.
#include "AudioRouteController.h"
#include "HardwareRouteBackend.h"
#include "RouteFakes.h"
#include "SimulatedHardware.h"
#include "TestMainLoop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace calmora {
namespace {

constexpr std::uint32_t cycleFrames = 512;
constexpr float toneAmplitude = 0.3f;

double rmsDB(const std::vector<float>& samples, std::size_t skip = 0) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = skip; i < samples.size(); ++i, ++n) {
        sum += double(samples[i]) * samples[i];
    }
    return n == 0 || sum == 0 ? -300 : 10 * std::log10(sum / double(n));
}

// The same processor run offline on the same tone, with the same settings history: the level the route
// must produce.
double offlineLevelDB(const DSPProfile& first, bool firstBypass, double firstSeconds,
                      const DSPProfile& second, double secondSeconds) {
    auto dsp = RealtimeDSP::create(first, 48000);
    dsp->update(first, firstBypass);
    std::vector<float> inL(cycleFrames), inR(cycleFrames), outL(cycleFrames), outR(cycleFrames), last;
    const std::uint32_t bytes = cycleFrames * sizeof(float);
    AudioBuffer in[2] = {{1, bytes, inL.data()}, {1, bytes, inR.data()}};
    AudioBuffer out[2] = {{1, bytes, outL.data()}, {1, bytes, outR.data()}};
    AudioBufferList input{2, in}, output{2, out};
    double phase = 0;
    const int firstCycles = int(firstSeconds * 48000 / cycleFrames);
    const int cycles = firstCycles + int(secondSeconds * 48000 / cycleFrames);
    for (int c = 0; c < cycles; ++c) {
        if (c == firstCycles) {
            dsp->update(second, false);
        }
        for (std::uint32_t i = 0; i < cycleFrames; ++i) {
            inL[i] = inR[i] = toneAmplitude * float(std::sin(phase));
            phase += 2 * M_PI * 1000 / 48000;
        }
        dsp->process(input, output);
        if (c >= cycles - int(48000 / cycleFrames)) {
            last.insert(last.end(), outL.begin(), outL.end());
            last.insert(last.end(), outR.begin(), outR.end());
        }
    }
    return rmsDB(last);
}

DSPProfile bypassProfile(float outputGain) {
    DSPProfile p;
    p.outputGain = outputGain;
    return p;
}

class SimulatedRouteTest : public ::testing::Test {
protected:
    SimulatedRouteTest() {
        // Real node names, longer than the small-string buffer, so a device copied from a destroyed one
        // shows.
        builtinID = hardware.addDevice(
            {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"});
        const std::string usbUID = "alsa_output.usb-Generic_USB_Audio_DAC-00.analog-stereo";
        const std::string usbName = "USB Audio DAC Analog Stereo";
        usb = AudioDevice{hardware.addDevice({usbUID, usbName}), usbUID, usbName};
        hardware.setDefaultOutput(builtinID);
        hardware.setSystemTone(1000, toneAmplitude);
    }
    ~SimulatedRouteTest() override { controller.stop(); }

    void render(double seconds) {
        for (int i = 0; i < int(seconds * 48000 / cycleFrames); ++i) {
            hardware.renderCycle(cycleFrames);
        }
    }

    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    HardwareRouteBackend backend{hardware};
    MainQueueScheduler scheduler{loop};
    testing::ManualSleepWake sleepWake;
    AudioRouteController controller{backend, scheduler, loop, sleepWake};
    AudioObjectID builtinID = 0;
    AudioDevice usb;
};

TEST_F(SimulatedRouteTest, SystemAudioIsHeardOnlyThroughTheProcessorOnTheChosenOutput) {
    render(0.2);
    const double originalDB = rmsDB(hardware.takeRecordedOutput(builtinID));
    EXPECT_NEAR(originalDB, 20 * std::log10(toneAmplitude / std::sqrt(2.0)), 0.01);
    EXPECT_LT(rmsDB(hardware.takeRecordedOutput(usb.id)), -200);

    // Bypassed at own volume 0.5: the original, 6 dB down.
    controller.start(usb, bypassProfile(0.5f), true);
    EXPECT_EQ(controller.state(), AudioRouteState::active(usb.name));
    render(0.5);
    EXPECT_LT(rmsDB(hardware.takeRecordedOutput(builtinID)), -200) << "muted at the source";
    EXPECT_NEAR(rmsDB(hardware.takeRecordedOutput(usb.id), 2 * 4800), originalDB - 6.0206, 0.01);

    // Processing: the route's output matches the same processor run offline on the same input.
    DSPProfile balanced;
    balanced.maxBoostDB = 6;
    balanced.maxAttenuationDB = 12;
    balanced.compressionRatio = 1.5f;
    balanced.compressorThresholdDB = -18;
    balanced.outputGain = 1;
    controller.update(balanced, false);
    render(4);
    const auto processed = hardware.takeRecordedOutput(usb.id);
    const auto cycles1s = std::ptrdiff_t(48000 / cycleFrames) * cycleFrames * 2;
    const double processedDB = rmsDB(std::vector<float>(processed.end() - cycles1s, processed.end()));
    EXPECT_NEAR(processedDB, offlineLevelDB(bypassProfile(0.5f), true, 0.5, balanced, 4), 0.05);
    EXPECT_LT(processedDB, originalDB - 2) << "a tone 10 dB above the target is brought down";

    loop.advance(0.5); // the meter timer polls the running processor
    const DSPMeterSnapshot& meters = controller.meterUpdates().snapshot();
    EXPECT_LT(meters.levelChangeDB, 0) << "a tone above the target is brought down";
    // K-weighting adds 0.69 dB at 1 kHz, which the −0.691 offset takes back: the tone's RMS level.
    EXPECT_NEAR(meters.inputLoudnessLUFS, 20 * std::log10(toneAmplitude / std::sqrt(2.0)), 0.2);

    EXPECT_LT(rmsDB(hardware.takeRecordedOutput(builtinID)), -200) << "still muted while processing";
    controller.stop();
    render(0.2);
    EXPECT_NEAR(rmsDB(hardware.takeRecordedOutput(builtinID)), originalDB, 0.01) << "back on its own output";
    EXPECT_LT(rmsDB(hardware.takeRecordedOutput(usb.id), 2 * cycleFrames), -200);
    EXPECT_EQ(hardware.tapCount() + hardware.aggregateCount() + hardware.ioProcCount(), 0u);
}

// Every cycle's level of a stereo recording, in dB.
std::vector<double> cycleLevelsDB(const std::vector<float>& samples) {
    std::vector<double> levels;
    const std::size_t cycleSamples = std::size_t{cycleFrames} * 2;
    for (std::size_t at = 0; at + cycleSamples <= samples.size(); at += cycleSamples) {
        levels.push_back(rmsDB(std::vector<float>(samples.begin() + std::ptrdiff_t(at),
                                                  samples.begin() + std::ptrdiff_t(at + cycleSamples))));
    }
    return levels;
}

TEST_F(SimulatedRouteTest, ListedProgramsPlayUnprocessedOnTheirOutputAndMoveAtOnceWhenTheListChanges) {
    hardware.setSystemTone(1000, 0);
    const AudioObjectID game = hardware.addProcess(4001, "supertuxkart", "SuperTuxKart");
    const AudioObjectID player = hardware.addProcess(4002, "rhythmbox", "Rhythmbox");
    const AudioObjectID nameless = hardware.addProcess(4003, "", "");
    // Tones far apart and of no common period, so even one cycle's levels add as powers.
    hardware.startPlaying(game, 440, toneAmplitude);
    hardware.startPlaying(player, 1010, toneAmplitude);
    hardware.startPlaying(nameless, 1790, toneAmplitude);
    const double oneDB = 20 * std::log10(toneAmplitude / std::sqrt(2.0));
    const double twoDB = oneDB + 10 * std::log10(2.0);
    const double threeDB = oneDB + 10 * std::log10(3.0);
    const double halfDB = -6.0206; // the route's own volume below

    // The empty name stands for the nameless process and must not leave it out.
    ASSERT_EQ(backend.setExcludedBinaries({"supertuxkart", ""}), kAudioHardwareNoError);
    controller.start(usb, bypassProfile(0.5f), true);
    ASSERT_EQ(controller.state(), AudioRouteState::active(usb.name));
    render(0.5);
    EXPECT_NEAR(rmsDB(hardware.takeRecordedOutput(builtinID), 2 * 4800), oneDB, 0.05)
        << "the listed program, unprocessed and alone, on its own output";
    EXPECT_NEAR(rmsDB(hardware.takeRecordedOutput(usb.id), 2 * 4800), twoDB + halfDB, 0.05)
        << "the other two through the route";

    struct Change {
        const char* name;
        std::vector<std::string> listed;
        double ownOutputDB; // what the listed programs' output plays afterwards
        double routeDB;     // what the route plays afterwards
    };
    const Change changes[] = {
        {"taken off the list: into the route", {}, -300, threeDB + halfDB},
        {"both named programs listed", {"rhythmbox", "supertuxkart"}, twoDB, oneDB + halfDB},
        {"one taken off again", {"supertuxkart"}, oneDB, twoDB + halfDB},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        render(0.2);
        hardware.takeRecordedOutput(builtinID);
        const double beforeDB = rmsDB(hardware.takeRecordedOutput(usb.id), 2 * cycleFrames);
        ASSERT_EQ(backend.setExcludedBinaries(change.listed), kAudioHardwareNoError);
        render(0.2);
        const std::vector<float> own = hardware.takeRecordedOutput(builtinID);
        const std::vector<float> routed = hardware.takeRecordedOutput(usb.id);
        if (change.ownOutputDB < -200) {
            EXPECT_LT(rmsDB(own), -200);
        } else {
            EXPECT_NEAR(rmsDB(own), change.ownOutputDB, 0.1);
        }
        // Each stream plays in one place only (a doubled stream would add 6 dB to its level), and the streams
        // that stayed never drop out: the first cycle, which still holds the processor's lookahead of the
        // mix before, lies between the two levels, every later one at the new level.
        const std::vector<double> levels = cycleLevelsDB(routed);
        ASSERT_FALSE(levels.empty());
        EXPECT_GE(levels[0], std::min(beforeDB, change.routeDB) - 0.75) << "before " << beforeDB;
        EXPECT_LE(levels[0], std::max(beforeDB, change.routeDB) + 0.75) << "before " << beforeDB;
        for (std::size_t cycle = 1; cycle < levels.size(); ++cycle) {
            EXPECT_NEAR(levels[cycle], change.routeDB, 0.75) << "cycle " << cycle;
        }
    }
    EXPECT_EQ(hardware.tapCount(), 1u) << "a list change changes the tap, it builds no second route";
    controller.stop();
    render(0.2);
    EXPECT_NEAR(rmsDB(hardware.takeRecordedOutput(builtinID), 2 * cycleFrames), threeDB, 0.1)
        << "everything back on its own output";
}

TEST_F(SimulatedRouteTest, RateChangeRestartsTheRouteAfterTheQuietPeriod) {
    controller.start(usb, bypassProfile(1), true);
    const auto first = hardware.aggregateIDs();
    ASSERT_EQ(first.size(), 1u);

    hardware.setNominalRate(usb.id, 96000);
    loop.advance(0.14);
    EXPECT_EQ(hardware.aggregateIDs(), first);
    loop.advance(0.02);
    const auto second = hardware.aggregateIDs();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    EXPECT_EQ(controller.state(), AudioRouteState::active(usb.name));
}

TEST_F(SimulatedRouteTest, RemovedOutputEndsFailedAfterTheRetriesWithNothingLeft) {
    controller.start(usb, bypassProfile(1), true);
    hardware.removeDevice(usb.id);
    loop.advance(0.15 + 1 + 2 + 3 + 0.1);
    EXPECT_EQ(controller.state().state, AudioRouteState::Case::failed);
    EXPECT_EQ(hardware.tapCount() + hardware.aggregateCount() + hardware.ioProcCount(), 0u);
    render(0.1);
    EXPECT_GT(rmsDB(hardware.takeRecordedOutput(builtinID)), -30) << "the system mix is no longer muted";
}

// An output that goes and comes back has a new object ID; the retry that finds it again watches it under that
// ID, so that its next disappearance is noticed like the first.
TEST_F(SimulatedRouteTest, OutputThatComesBackIsWatchedUnderItsNewID) {
    controller.start(usb, bypassProfile(1), true);
    hardware.removeDevice(usb.id);
    loop.advance(0.2); // the restart finds no output
    ASSERT_EQ(controller.state(), AudioRouteState::recovering(usb.name, 1));
    const AudioObjectID returned = hardware.addDevice({usb.uid, usb.name});
    ASSERT_NE(returned, usb.id);
    loop.advance(1);
    ASSERT_EQ(controller.state(), AudioRouteState::active(usb.name));
    render(0.2);
    EXPECT_GT(rmsDB(hardware.takeRecordedOutput(returned)), -30) << "the route plays on the returned output";

    hardware.removeDevice(returned);
    loop.advance(0.15 + 1 + 2 + 3 + 0.1);
    EXPECT_EQ(controller.state().state, AudioRouteState::Case::failed)
        << ::testing::PrintToString(controller.state());
    EXPECT_EQ(hardware.tapCount() + hardware.aggregateCount() + hardware.ioProcCount(), 0u);
    render(0.1);
    EXPECT_GT(rmsDB(hardware.takeRecordedOutput(builtinID)), -30) << "the system mix is no longer muted";
}

// A server that goes away takes the route with it; its return brings the route back by itself, on the same
// output (found by its UID under its new ID) with the settings given last, whether the route had failed by
// then or was still recovering.
TEST_F(SimulatedRouteTest, RouteComesBackWithTheServerWithTheSettingsGivenLast) {
    render(0.2);
    const double originalDB = rmsDB(hardware.takeRecordedOutput(builtinID));
    controller.start(usb, bypassProfile(1), false);
    ASSERT_EQ(controller.state(), AudioRouteState::active(usb.name));

    hardware.stopServer();
    loop.advance(0.2);
    EXPECT_EQ(controller.state(), AudioRouteState::recovering(usb.name, 1));
    loop.advance(1 + 2 + 3);
    EXPECT_EQ(
        controller.state(),
        AudioRouteState::failed("Could not create the system audio tap (sound server: connection lost)."));
    controller.update(bypassProfile(0.5f), true); // own volume 0.5, listening to the original

    hardware.startServer();
    loop.runPending();
    ASSERT_EQ(controller.state(), AudioRouteState::active(usb.name));
    const std::optional<AudioObjectID> returned = hardware.deviceByUID(usb.uid);
    const std::optional<AudioObjectID> builtin =
        hardware.deviceByUID("alsa_output.pci-0000_00_1f.3.analog-stereo");
    ASSERT_TRUE(returned && builtin);
    EXPECT_NE(*returned, usb.id);
    render(0.5);
    EXPECT_NEAR(rmsDB(hardware.takeRecordedOutput(*returned), 2 * 4800), originalDB - 6.0206, 0.01)
        << "bypassed at own volume 0.5";
    EXPECT_LT(rmsDB(hardware.takeRecordedOutput(*builtin)), -200) << "muted at the source";

    // Back while the route still waits for its first retry: it starts at once.
    hardware.stopServer();
    loop.advance(0.2);
    ASSERT_EQ(controller.state(), AudioRouteState::recovering(usb.name, 1));
    hardware.startServer();
    loop.runPending();
    EXPECT_EQ(controller.state(), AudioRouteState::active(usb.name));
    EXPECT_EQ(hardware.aggregateCount(), 1u);
    loop.advance(10);
    EXPECT_EQ(hardware.aggregateCount(), 1u) << "the withdrawn retry built nothing";
    EXPECT_EQ(controller.state(), AudioRouteState::active(usb.name));
}

// A route nobody watches would stay active on a vanished output: a watch that cannot be installed fails the
// start like any other step, with its retries.
TEST_F(SimulatedRouteTest, StartWhoseDeviceWatchCannotBeInstalledFailsAndIsRetried) {
    hardware.injectFault({SimulatedHardware::Operation::addPropertyListener, kAudioHardwareUnspecifiedError,
                          false, kAudioDevicePropertyDeviceIsAlive});
    const std::size_t listeners = hardware.listenerCount(); // the controller's watch of the server
    controller.start(usb, bypassProfile(1), true);
    EXPECT_EQ(controller.state(), AudioRouteState::recovering(usb.name, 1));
    EXPECT_EQ(hardware.tapCount() + hardware.aggregateCount() + hardware.ioProcCount(), 0u);
    EXPECT_EQ(hardware.listenerCount(), listeners);
    loop.advance(1 + 2 + 3 + 0.1);
    EXPECT_EQ(controller.state(), AudioRouteState::failed("Could not watch the output device"));
    EXPECT_FALSE(hardware.isSystemMixMuted());

    hardware.clearFaults();
    controller.start(usb, bypassProfile(1), true);
    EXPECT_EQ(controller.state(), AudioRouteState::active(usb.name));
    hardware.removeDevice(usb.id);
    loop.advance(0.2);
    EXPECT_EQ(controller.state(), AudioRouteState::recovering(usb.name, 1)) << "the watch works again";
}

// The route's own device lost (a server may drop it) is handled like a lost output: a restart after the quiet
// period. Going to sleep removes that device with the route, which restarts nothing.
TEST_F(SimulatedRouteTest, LossOfTheRoutesOwnDeviceRestartsTheRouteButSleepDoesNot) {
    controller.start(usb, bypassProfile(1), true);
    const auto first = hardware.aggregateIDs();
    ASSERT_EQ(first.size(), 1u);
    hardware.removeDevice(first[0]);
    loop.advance(0.2);
    const auto second = hardware.aggregateIDs();
    ASSERT_EQ(second.size(), 1u) << "no restart";
    EXPECT_NE(second, first);
    EXPECT_EQ(controller.state(), AudioRouteState::active(usb.name));
    render(0.2);
    EXPECT_GT(rmsDB(hardware.takeRecordedOutput(usb.id)), -30) << "the route plays again";

    sleepWake.sleep();
    loop.advance(1);
    EXPECT_EQ(hardware.aggregateCount(), 0u) << "nothing restarts while asleep";
    EXPECT_EQ(controller.state(), AudioRouteState::disabled());
}

// While nothing plays the route's audio thread is not called at all (its links are passive, its output
// suspends), so the processor's meters keep the last sound's values. The published meters must still fall to
// silence soon after the sound stops, and come back with it; a large quantum, whose cycles are several
// meter ticks apart, is sound all the same.
TEST_F(SimulatedRouteTest, MetersFallToSilenceSoonAfterTheAudioThreadStopsAndReturnWithTheSound) {
    struct Row {
        const char* name;
        bool livePreview;
        std::uint32_t framesPerCycle;
    };
    const Row rows[] = {
        {"SlowMeters", false, 512},
        {"LivePreview", true, 512},
        {"LargestQuantumWithLivePreview", true, 8192},
        {"LargestQuantum", false, 8192},
    };
    DSPProfile levelling;
    levelling.maxBoostDB = 6;
    levelling.maxAttenuationDB = 12;
    levelling.compressionRatio = 1.5f;
    levelling.compressorThresholdDB = -18;
    levelling.outputGain = 1;
    const auto isSilence = [](const DSPMeterSnapshot& meters) {
        return meters.inputLoudnessLUFS == -120 && meters.outputLoudnessLUFS == -120 + meters.levelChangeDB &&
               meters.limiterReductionDB == 0 &&
               std::all_of(meters.originalWaveform.begin(), meters.originalWaveform.end(),
                           [](float v) { return v == 0; }) &&
               std::all_of(meters.processedWaveform.begin(), meters.processedWaveform.end(),
                           [](float v) { return v == 0; });
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        controller.setLivePreviewEnabled(row.livePreview);
        controller.start(usb, levelling, false);
        // The graph's cycles with the main loop's clock running alongside, as the two run in the application.
        int silentWhilePlaying = 0;
        const CancelOperation watch = controller.meterUpdates().observe(
            [&](const DSPMeterSnapshot& next) { silentWhilePlaying += isSilence(next) ? 1 : 0; });
        const auto play = [&](double seconds) {
            for (int i = 0; i < int(seconds * 48000 / row.framesPerCycle); ++i) {
                hardware.renderCycle(row.framesPerCycle);
                loop.advance(double(row.framesPerCycle) / 48000);
            }
        };
        play(3);
        watch();
        EXPECT_EQ(silentWhilePlaying, 0) << "silence published while the tone played";
        const DSPMeterSnapshot playing = controller.meterUpdates().snapshot();
        EXPECT_NEAR(playing.inputLoudnessLUFS, 20 * std::log10(toneAmplitude / std::sqrt(2.0)), 1);
        EXPECT_LT(playing.levelChangeDB, -0.5) << "a tone above the target is brought down";
        EXPECT_EQ(playing.originalWaveform.size(), row.livePreview ? 160u : 0u);

        // The audio thread stops being called: one second later the meters are those of silence.
        loop.advance(1);
        const DSPMeterSnapshot quiet = controller.meterUpdates().snapshot();
        EXPECT_TRUE(isSilence(quiet)) << ::testing::PrintToString(quiet);
        EXPECT_EQ(quiet.originalWaveform.size(), row.livePreview ? 160u : 0u);
        EXPECT_NEAR(quiet.levelChangeDB, playing.levelChangeDB, 0.2)
            << "the level change held for the next sound";
        EXPECT_EQ(controller.state(), AudioRouteState::active(usb.name)) << "the route itself runs on";

        play(1);
        EXPECT_NEAR(controller.meterUpdates().snapshot().inputLoudnessLUFS,
                    20 * std::log10(toneAmplitude / std::sqrt(2.0)), 1)
            << "the sound is back";
        controller.stop();
    }
}

// Audio runs on the simulator's own thread while the main thread changes settings and polls meters, the
// way the application does. Run under ThreadSanitizer, this shows that the two share nothing unsynchronised.
TEST_F(SimulatedRouteTest, RealtimeThreadAndMainThreadShareOnlyTheParameterBlock) {
    hardware.startRealtimeThread(cycleFrames);
    controller.setLivePreviewEnabled(true);
    controller.start(usb, bypassProfile(1), false);
    const std::uint64_t startCycles = hardware.renderedCycles();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int updates = 0;
    while (hardware.renderedCycles() < startCycles + 40 && std::chrono::steady_clock::now() < deadline) {
        controller.update(bypassProfile(updates % 2 ? 0.5f : 1.0f), updates % 3 == 0);
        loop.advance(0.05);
        ++updates;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(hardware.renderedCycles(), startCycles + 40) << "the realtime thread did not run";
    controller.stop();
    hardware.stopRealtimeThread();
    EXPECT_EQ(hardware.tapCount() + hardware.aggregateCount() + hardware.ioProcCount(), 0u);
    EXPECT_GT(rmsDB(hardware.takeRecordedOutput(usb.id)), -40) << "the processed tone reached the output";
}

} // namespace
} // namespace calmora
