// The route as the application runs it (AudioRouteController, HardwareRouteBackend) on outputs of every
// shape people plug in, each channel heard apart.

#include "ApplicationIdentity.h"
#include "AudioDeviceMonitor.h"
#include "AudioRouteController.h"
#include "HardwareRouteBackend.h"
#include "OutputShapes.h"
#include "PipeWireTestSupport.h"
#include "RealtimeDSP.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>

namespace calmora::testing {
namespace {

using Case = AudioRouteState::Case;

class NoSleepWake : public SleepWakeSource {
public:
    CancelOperation observe(std::function<void()>, std::function<void()>) override { return {}; }
};

struct RouteRig {
    HardwareHarness harness;
    HardwareRouteBackend backend{*harness.hardware};
    MainQueueScheduler scheduler{harness.loop};
    NoSleepWake sleepWake;
    AudioDeviceMonitor monitor{*harness.hardware, harness.loop, [] {}};
    AudioRouteController controller{backend, scheduler, harness.loop, sleepWake};

    ~RouteRig() { controller.stop(); }

    // The output as the device monitor lists it, once it does.
    std::optional<AudioDevice> output(const std::string& uid) {
        std::optional<AudioDevice> found;
        harness.runUntil([&] {
            for (const AudioDevice& device : monitor.outputDevices()) {
                if (device.uid == uid) {
                    found = device;
                }
            }
            return found.has_value();
        });
        return found;
    }
    Case state() const { return controller.state().state; }
};

// A 997 Hz tone with a different level on each side, so that a swapped or summed side shows: peak 0.5 on the
// left, 0.25 on the right.
constexpr double leftRMS = 0.5 / 1.41421356;
constexpr double rightRMS = 0.25 / 1.41421356;
// What a mono output gets: the average of the two sides (the tone is in phase on both).
constexpr double monoRMS = 0.375 / 1.41421356;
// Both sides mixed, as OutputListener hears a stereo output.
constexpr double mixedRMS = monoRMS;

std::string makeUnevenTone(const std::string& path) {
    runCommand("sox -n -r 48000 -c 2 -b 16 '" + path + "' synth 120 sine 997 sine 997 remix 1v0.5 2v0.25");
    return path;
}

// The whole processing chain with its gains held at 0 dB (no boost or attenuation, ratio 1, the limiter's
// ceiling above the tone): what an output plays is the captured tone itself, so every shape has one known
// answer.
DSPProfile unityProfile() {
    DSPProfile profile;
    profile.maxBoostDB = 0;
    profile.maxAttenuationDB = 0;
    profile.compressionRatio = 1;
    profile.limiterCeiling = 0.96f;
    profile.outputGain = 1;
    return profile;
}

enum class Carries { left, right, mono, nothing };

// The ports linked into each playback port of `nodeName` ("node:port" each), from `pw-link -l`: a witness of
// the graph independent of our own connection.
std::map<std::string, std::vector<std::string>> linksInto(const std::string& nodeName) {
    std::string listing;
    runCommand("pw-link -l", &listing);
    std::map<std::string, std::vector<std::string>> links;
    std::stringstream lines(listing);
    std::string line;
    std::string port;
    const std::string prefix = nodeName + ":playback_";
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') {
            port = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
            if (!port.empty()) {
                links[port];
            }
        } else if (const std::size_t arrow = line.find("|<- "); !port.empty() && arrow != std::string::npos) {
            links[port].push_back(line.substr(arrow + 4));
        }
    }
    return links;
}

struct Shape {
    const char* name;
    const char* positions;
    // What each channel carries; empty: what the output plays when the stream plays on it directly (the
    // server mixes a stereo stream into a surround output by its own settings, upmixing by default).
    std::vector<Carries> channels;
    // Properties of the stereo stream (pw-play --properties), e.g. one that asks for no upmix.
    const char* streamProperties = nullptr;
};

void PrintTo(const Shape& shape, std::ostream* out) {
    *out << shape.name << " (" << shape.positions << ")";
}

std::vector<double> expectedLevels(const Shape& shape) {
    std::vector<double> levels;
    for (const Carries carries : shape.channels) {
        levels.push_back(carries == Carries::left    ? leftRMS
                         : carries == Carries::right ? rightRMS
                         : carries == Carries::mono  ? monoRMS
                                                     : 0.0);
    }
    return levels;
}

class PipeWireOutputShapes : public ::testing::TestWithParam<Shape> {};

// Left lands on the output's left (FL, or the first port where none is named FL), right on its right, a mono
// output gets the average rather than the sum of both, every other channel stays silent; on a surround output
// every channel plays what the output would play for the stream itself. The source is silent while routed and
// plays again once the route stops.
TEST_P(PipeWireOutputShapes, PlaysTheLevelledSidesOnTheRightChannelsAndSilenceOnTheOthers) {
    const Shape& shape = GetParam();
    const std::string scratch = scratchDirectory(std::string("shape-") + shape.name);
    const std::string tone = makeUnevenTone(scratch + "/tone.wav");
    const std::string name = std::string(TemporaryOutput::prefix) + "shape";
    TemporaryOutput output(name, std::string("Shape ") + shape.name, shape.positions);
    ASSERT_TRUE(output.created());
    RouteRig rig;
    const std::optional<AudioDevice> device = rig.output(name);
    ASSERT_TRUE(device) << "the monitor does not list " << name;
    const auto player = [&](const std::vector<std::string>& target) {
        std::vector<std::string> arguments{"pw-play"};
        arguments.insert(arguments.end(), target.begin(), target.end());
        if (shape.streamProperties != nullptr) {
            arguments.insert(arguments.end(), {"--properties", shape.streamProperties});
        }
        arguments.push_back(tone);
        return arguments;
    };

    std::vector<double> expected = expectedLevels(shape);
    if (shape.channels.empty()) {
        ChildProcess direct(player({"--target", name}));
        ChannelListener listener(name, shape.positions);
        const std::optional<std::vector<double>> levels =
            steadyLevels(listener, rig.harness.pump(), 0.8, 0.2);
        ASSERT_TRUE(levels) << "the stream played directly on the output is not steady";
        for (const double rms : *levels) {
            expected.push_back(rms < 0.005 ? 0.0 : rms);
        }
    }
    ChildProcess play(player({}));
    ASSERT_TRUE(hears("fake_speakers", rmsNear(mixedRMS, 0.03), rig.harness.pump()));

    rig.controller.start(*device, unityProfile(), false);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    ChannelListener listener(name, shape.positions);
    std::vector<double> heard;
    EXPECT_TRUE(hearsOnChannels(listener, expected, 0.5, rig.harness.pump(), 0.8, 30, &heard));
    std::ostringstream levels;
    for (const double rms : heard) {
        levels << " " << (rms > 0 ? 20 * std::log10(rms) : -120.0);
    }
    std::printf("%s (%s): dBFS per channel%s\n", shape.name, shape.positions, levels.str().c_str());
    EXPECT_TRUE(hears("fake_speakers", silence(), rig.harness.pump())) << "the source must be muted";

    rig.controller.stop();
    EXPECT_TRUE(hears("fake_speakers", rmsNear(mixedRMS, 0.03), rig.harness.pump()))
        << "the stream must return to its output";
}

INSTANTIATE_TEST_SUITE_P(Outputs, PipeWireOutputShapes,
                         ::testing::Values(Shape{"Stereo", "FL,FR", {Carries::left, Carries::right}},
                                           Shape{"Mono", "MONO", {Carries::mono}},
                                           Shape{"Surround51", "FL,FR,FC,LFE,RL,RR", {}},
                                           Shape{"Surround51NoUpmix",
                                                 "FL,FR,FC,LFE,RL,RR",
                                                 {Carries::left, Carries::right, Carries::nothing,
                                                  Carries::nothing, Carries::nothing, Carries::nothing},
                                                 "{ channelmix.upmix = false }"},
                                           Shape{"ProAudio", "AUX0,AUX1", {Carries::left, Carries::right}},
                                           Shape{"RightBeforeLeft", "FR,FL", {Carries::right, Carries::left}},
                                           Shape{"Surround71", "FL,FR,FC,LFE,RL,RR,SL,SR", {}}),
                         [](const ::testing::TestParamInfo<Shape>& shape) {
                             return std::string(shape.param.name);
                         });

// A surround programme: a tone of its own frequency and level on every channel.
struct SurroundProgramme {
    const char* name;
    const char* positions;       // the output's channels and the programme's, in the same order
    const char* pulseChannelMap; // null: pw-play plays it; else paplay, with this map
};

void PrintTo(const SurroundProgramme& programme, std::ostream* out) {
    *out << programme.name;
}

constexpr double programmeFrequenciesHz[] = {300, 500, 700, 60, 900, 1100, 1300, 1500};
constexpr double programmePeaks[] = {0.10, 0.07, 0.12, 0.10, 0.05, 0.06, 0.04, 0.08};

std::vector<std::string> channelsOf(const std::string& positions) {
    std::vector<std::string> channels;
    std::stringstream list(positions);
    for (std::string channel; std::getline(list, channel, ',');) {
        channels.push_back(channel);
    }
    return channels;
}

// ITU-R BS.1770's K-weighting gain (power) at `frequencyHz`, from the processor's own filters.
double kWeightingPowerGain(double frequencyHz, double rateHz) {
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * frequencyHz / rateHz);
    double gain = 1;
    for (const RealtimeDSP::Biquad& b :
         {RealtimeDSP::kWeightingShelf(rateHz), RealtimeDSP::kWeightingHighPass(rateHz)}) {
        gain *= std::norm((b.b0 + b.b1 * z1 + b.b2 * z1 * z1) / (1.0 + b.a1 * z1 + b.a2 * z1 * z1));
    }
    return gain;
}

class PipeWireSurroundLevelling : public ::testing::TestWithParam<SurroundProgramme> {};

// The route keeps a surround output's channels: each plays on its own port, levelled by the one gain all
// channels share (each channel's level change equal within 0.1 dB, so the image stays where the mix put it),
// and the meters read the loudness of all channels together (BS.1770's weighted sum, the LFE left out).
TEST_P(PipeWireSurroundLevelling, LevelsEveryChannelByOneGain) {
    const SurroundProgramme& programme = GetParam();
    const std::vector<std::string> channels = channelsOf(programme.positions);
    const std::size_t count = channels.size();
    const std::string scratch = scratchDirectory(std::string("surround-") + programme.name);
    const std::string tone = scratch + "/programme.wav";
    std::string synth = "sox -n -r 48000 -c " + std::to_string(count) + " -b 16 '" + tone + "' synth 120";
    std::string remix = " remix";
    for (std::size_t c = 0; c < count; ++c) {
        synth += " sine " + std::to_string(programmeFrequenciesHz[c]);
        remix += " " + std::to_string(c + 1) + "v" + std::to_string(programmePeaks[c]);
    }
    runCommand(synth + remix);
    const std::string name = std::string(TemporaryOutput::prefix) + "surround";
    TemporaryOutput output(name, std::string("Surround ") + programme.name, programme.positions);
    ASSERT_TRUE(output.created());
    RouteRig rig;
    const std::optional<AudioDevice> device = rig.output(name);
    ASSERT_TRUE(device) << "the monitor does not list " << name;
    const auto player = [&](const std::optional<std::string>& target) {
        std::vector<std::string> arguments;
        if (programme.pulseChannelMap != nullptr) {
            arguments = {"paplay", std::string("--channel-map=") + programme.pulseChannelMap};
            if (target) {
                arguments.push_back("--device=" + *target);
            }
        } else {
            arguments = {"pw-play", "--channel-map", programme.positions};
            if (target) {
                arguments.insert(arguments.end(), {"--target", *target});
            }
        }
        arguments.push_back(tone);
        return arguments;
    };

    std::vector<double> direct;
    {
        ChildProcess play(player(name));
        ChannelListener listener(name, programme.positions);
        const std::optional<std::vector<double>> levels =
            steadyLevels(listener, rig.harness.pump(), 0.8, 0.1);
        ASSERT_TRUE(levels) << "the programme played directly on the output is not steady";
        direct = *levels;
    }
    for (std::size_t c = 0; c < count; ++c) {
        ASSERT_GT(direct[c], 0.01) << channels[c] << " is silent when the programme plays directly";
    }

    DSPProfile profile = unityProfile();
    profile.maxBoostDB = 12;
    profile.maxAttenuationDB = 12;
    ChildProcess play(player(std::nullopt));
    const Expected sound{"the programme", 0.8, 0, [](double rms) { return rms > 0.01; }};
    ASSERT_TRUE(hears("fake_speakers", sound, rig.harness.pump()));
    rig.controller.setLivePreviewEnabled(true);
    rig.controller.start(*device, profile, false);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    ChannelListener listener(name, programme.positions);
    // The automatic gain settles on the programme's loudness within seconds.
    const std::optional<std::vector<double>> routed =
        steadyLevels(listener, rig.harness.pump(), 1.5, 0.05, 60);
    ASSERT_TRUE(routed) << "the levelled programme never became steady";

    std::vector<double> changesDB;
    std::ostringstream report;
    for (std::size_t c = 0; c < count; ++c) {
        changesDB.push_back(20 * std::log10(std::max(1e-9, (*routed)[c]) / direct[c]));
        report << " " << channels[c] << " " << changesDB.back();
    }
    std::printf("%s: level change per channel (dB)%s\n", programme.name, report.str().c_str());
    const auto [lowest, highest] = std::minmax_element(changesDB.begin(), changesDB.end());
    EXPECT_LE(*highest - *lowest, 0.1) << "level change per channel (dB):" << report.str();

    // The programme's loudness as the processor measures it: BS.1770's weighted sum over the channels, the
    // LFE left out, halved as for the mean of a stereo pair (so stereo measures as it always did).
    double weightedSum = 0;
    const ChannelLayout layout = ChannelLayout::standard(static_cast<std::uint32_t>(count));
    for (std::size_t c = 0; c < count; ++c) {
        weightedSum += loudnessWeight(layout.positions[c]) * direct[c] * direct[c] *
                       kWeightingPowerGain(programmeFrequenciesHz[c], 48000);
    }
    const double programmeLUFS = -0.691 + 10 * std::log10(0.5 * weightedSum);
    std::printf("%s: programme %.2f LUFS\n", programme.name, programmeLUFS);
    // Louder than the target on every layout: the one gain is the cut to the target.
    EXPECT_NEAR((*highest + *lowest) / 2, loudnessTargetLUFS - programmeLUFS, 0.3) << report.str();
    ASSERT_TRUE(rig.harness.runUntil([&] {
        return !rig.controller.meterUpdates().snapshot().originalWaveform.empty();
    })) << "no live preview";
    const DSPMeterSnapshot meters = rig.controller.meterUpdates().snapshot();
    EXPECT_NEAR(meters.inputLoudnessLUFS, programmeLUFS, 0.3) << "the meters must read every channel";
    EXPECT_NEAR(meters.levelChangeDB, (*highest + *lowest) / 2, 0.3);
    EXPECT_TRUE(hears("fake_speakers", silence(), rig.harness.pump())) << "the source must be muted";

    rig.controller.stop();
    EXPECT_TRUE(hears("fake_speakers", sound, rig.harness.pump())) << "the stream must return to its output";
}

INSTANTIATE_TEST_SUITE_P(Programmes, PipeWireSurroundLevelling,
                         ::testing::Values(SurroundProgramme{"Surround51", "FL,FR,FC,LFE,RL,RR", nullptr},
                                           SurroundProgramme{
                                               "Surround71FromPulse", "FL,FR,FC,LFE,RL,RR,SL,SR",
                                               "front-left,front-right,front-center,lfe,rear-left,rear-right,"
                                               "side-left,side-right"}),
                         [](const ::testing::TestParamInfo<SurroundProgramme>& programme) {
                             return std::string(programme.param.name);
                         });

// An output whose channels change while the route plays on it: the server configuring the node again (new
// ports on the same node, which it does while the output rests) or a sound card switched to another profile
// (the node replaced by one of the same name). The route follows, building a filter of the other shape where
// the new layout needs one.
TEST(PipeWireOutputLayoutChange, TheRouteFollowsTheOutputsChannelsWhenTheyChangeWhileItRuns) {
    const std::string scratch = scratchDirectory("layout-change");
    const std::string tone = makeUnevenTone(scratch + "/tone.wav");
    const std::string name = std::string(TemporaryOutput::prefix) + "switching";
    std::optional<TemporaryOutput> output(std::in_place, name, "Switching", "FL,FR");
    ASSERT_TRUE(output->created());
    RouteRig rig;
    const std::optional<AudioDevice> device = rig.output(name);
    ASSERT_TRUE(device) << "the monitor does not list " << name;
    std::optional<ChildProcess> play(std::in_place, std::vector<std::string>{"pw-play", tone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(mixedRMS, 0.03), rig.harness.pump()));

    rig.controller.start(*device, unityProfile(), false);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    {
        ChannelListener listener(name, "FL,FR");
        ASSERT_TRUE(hearsOnChannels(listener, {leftRMS, rightRMS}, 0.5, rig.harness.pump()));
    }
    enum class Change { portsInPlace, nodeReplaced };
    struct Stage {
        Change change;
        Shape shape;
    };
    const Stage stages[] = {
        {Change::portsInPlace, {"ports in place, to mono", "MONO", {Carries::mono}}},
        {Change::nodeReplaced, {"node replaced, pro audio", "AUX0,AUX1", {Carries::left, Carries::right}}},
        {Change::portsInPlace, {"ports in place, right first", "FR,FL", {Carries::right, Carries::left}}},
        // Every channel its own, each fed by the filter's port of that channel.
        {Change::portsInPlace, {"ports in place, to 5.1", "FL,FR,FC,LFE,RL,RR", {}}},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.shape.name);
        if (stage.change == Change::portsInPlace) {
            // Nothing plays for a moment, so the output rests and the server may give it new ports.
            play.reset();
            ASSERT_TRUE(rig.harness.runUntil([&] { return nodeState(name) != "running"; }))
                << nodeState(name);
            ASSERT_TRUE(switchPortLayout(name, stage.shape.positions));
            play.emplace(std::vector<std::string>{"pw-play", tone});
        } else {
            ASSERT_TRUE(output->remove());
            output.emplace(name, "Switching", stage.shape.positions);
            ASSERT_TRUE(output->created());
        }
        if (stage.change == Change::portsInPlace) {
            // The null sink behind the new ports keeps its own channels and mixes them again for its monitor,
            // so its monitor does not give back the ports' levels: the links say what plays where. Each port
            // that carries a side is fed by exactly the filter's port for that side.
            const auto filterPortFor = [](Carries carries) {
                return carries == Carries::left    ? std::string(":output_FL")
                       : carries == Carries::right ? std::string(":output_FR")
                                                   : std::string(":output_MONO");
            };
            std::stringstream positions(stage.shape.positions);
            std::vector<std::string> channels;
            for (std::string channel; std::getline(positions, channel, ',');) {
                channels.push_back(channel);
            }
            const auto linkedAsWanted = [&] {
                const auto links = linksInto(name);
                for (std::size_t i = 0; i < channels.size(); ++i) {
                    const auto found = links.find(channels[i]);
                    if (found == links.end() || found->second.size() != 1 ||
                        found->second.front().rfind(aggregateUIDPrefix, 0) != 0 ||
                        !found->second.front().ends_with(stage.shape.channels.empty()
                                                             ? ":output_" + channels[i]
                                                             : filterPortFor(stage.shape.channels[i]))) {
                        return false;
                    }
                }
                return links.size() == channels.size();
            };
            EXPECT_TRUE(rig.harness.runUntil(linkedAsWanted)) << [&] {
                std::string listing;
                runCommand("pw-link -l", &listing);
                return listing;
            }();
            const Expected sound{"the tone", 0.8, 0, [](double rms) { return rms > 0.05; }};
            EXPECT_TRUE(hears(name, sound, rig.harness.pump()));
        } else {
            ChannelListener listener(name, stage.shape.positions);
            EXPECT_TRUE(hearsOnChannels(listener, expectedLevels(stage.shape), 0.5, rig.harness.pump()));
        }
        EXPECT_TRUE(hears("fake_speakers", silence(), rig.harness.pump())) << "the source must stay muted";
        EXPECT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    }

    rig.controller.stop();
    EXPECT_TRUE(hears("fake_speakers", rmsNear(mixedRMS, 0.03), rig.harness.pump()))
        << "the stream must return to its output";
}

// An output the route cannot play into ends the route in `failed` with a text that says so, and the stream
// it tried to capture stays on its own output.
TEST(PipeWireOutputRefusal, ARouteOnAnOutputWithoutPlaybackPortsFailsWithAClearText) {
    const std::string scratch = scratchDirectory("portless");
    const std::string tone = makeUnevenTone(scratch + "/tone.wav");
    const std::string name = std::string(TemporaryOutput::prefix) + "portless";
    PortlessOutput portless(name);
    ASSERT_TRUE(portless.connected());
    RouteRig rig;
    const std::optional<AudioDevice> device = rig.output(name);
    ASSERT_TRUE(device) << "the monitor does not list " << name;
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(mixedRMS, 0.03), rig.harness.pump()));

    rig.controller.start(*device, unityProfile(), false);
    // A first attempt and three retries, 1, 2 and 3 s apart.
    ASSERT_TRUE(rig.harness.runUntil([&] { return rig.state() == Case::failed; }, 60))
        << "state " << static_cast<int>(rig.state());
    EXPECT_EQ(rig.controller.state().message,
              "Could not create the private audio route (sound server: output not usable).");
    EXPECT_TRUE(hears("fake_speakers", rmsNear(mixedRMS, 0.03), rig.harness.pump()))
        << "a route that never ran must leave the stream where it plays";
}

// The capture sink a route plays everything into is a hidden sink, never one to route to: the hardware layer
// and the monitor do not list it, and an aggregate device on it is refused.
TEST(PipeWireOutputRefusal, TheRoutesOwnCaptureSinkIsNeitherListedNorUsable) {
    HardwareHarness harness;
    AudioDeviceMonitor monitor(*harness.hardware, harness.loop, [] {});
    TapDescription tapDescription;
    tapDescription.exclusive = true;
    tapDescription.muteBehavior = TapMuteBehavior::muted;
    AudioObjectID tap = 0;
    ASSERT_EQ(harness.hardware->createProcessTap(tapDescription, tap), kAudioHardwareNoError);
    const std::string sink = readString(*harness.hardware, tap, {kAudioTapPropertyUID}).value_or("");
    // The tap is made once its sink is in the graph, as the hardware layer sees it.
    EXPECT_FALSE(harness.deviceNamed(sink).has_value()) << "the capture sink " << sink << " is a device";
    for (const AudioDevice& device : monitor.outputDevices()) {
        EXPECT_NE(device.uid, sink) << "the capture sink is offered as an output";
    }

    AggregateDeviceDescription description;
    description.name = "Calmora";
    description.uid = std::string(aggregateUIDPrefix) + "INTO-ITSELF";
    description.mainSubDeviceUID = sink;
    description.subDevices = {{sink, true, kAudioHighDriftQuality}};
    description.taps = {{sink, true}};
    AudioObjectID aggregate = 0;
    EXPECT_EQ(harness.hardware->createAggregateDevice(description, aggregate), kAudioHardwareBadDeviceError)
        << "no output of that name";
    EXPECT_EQ(aggregate, 0u);
    EXPECT_EQ(harness.hardware->destroyProcessTap(tap), kAudioHardwareNoError);
}

} // namespace
} // namespace calmora::testing
