// The application's own route pieces (AudioRouteController, HardwareRouteBackend, CalibrationPlayer) on the
// PipeWire hardware layer, with real clients playing and recording.

#include "AudioDeviceMonitor.h"
#include "AudioRouteController.h"
#include "CalibrationPlayer.h"
#include "HardwareRouteBackend.h"
#include "PipeWireTestSupport.h"
#include "RealtimeDSP.h"
#include "SettingsRecords.h"
#include "SoundProfiles.h"
#include "TonePlayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

namespace calmora::testing {
namespace {

using Case = AudioRouteState::Case;

double decibels(double ratio) {
    return 20 * std::log10(ratio);
}

// The tests have no sleep and wake.
class NoSleepWake : public SleepWakeSource {
public:
    CancelOperation observe(std::function<void()>, std::function<void()>) override { return {}; }
};

// The real backend, remembering what each session it built runs at: the controller keeps its sessions to
// itself.
class RecordingBackend : public RouteBackend {
public:
    struct Built {
        AudioObjectID aggregate = kAudioObjectUnknown;
        double rateHz = 0;
        std::uint32_t lookahead = 0;
        std::string filterNode;  // the aggregate device's filter
        std::string captureSink; // the tap's
    };

    explicit RecordingBackend(AudioHardware& hardware) : m_hardware(hardware), m_real(hardware) {}

    MakeSessionResult makeSession(const AudioDevice& device, const DSPProfile& profile, bool bypass,
                                  const std::function<void()>& onTapCreated) override {
        MakeSessionResult result = m_real.makeSession(device, profile, bypass, onTapCreated);
        if (auto* made = std::get_if<std::unique_ptr<RouteSession>>(&result)) {
            const auto* session = dynamic_cast<const HardwareRouteSession*>(made->get());
            Built entry;
            entry.aggregate = session->aggregateID();
            entry.rateHz = readDouble(session->aggregateID());
            entry.lookahead = session->dsp()->lookahead();
            entry.filterNode =
                readString(m_hardware, session->aggregateID(), {kAudioDevicePropertyDeviceUID}).value_or("");
            entry.captureSink = readString(m_hardware, session->tapID(), {kAudioTapPropertyUID}).value_or("");
            built.push_back(entry);
        }
        return result;
    }
    CancelOperation observeDevice(std::uint32_t deviceID, std::function<void()> onChange) override {
        return m_real.observeDevice(deviceID, std::move(onChange));
    }
    CancelOperation observeServerReturn(std::function<void()> onReturn) override {
        return m_real.observeServerReturn(std::move(onReturn));
    }

    std::vector<Built> built;

private:
    double readDouble(AudioObjectID object) {
        PropertyValue value;
        m_hardware.getPropertyData(object, {kAudioDevicePropertyNominalSampleRate}, value);
        const double* hz = std::get_if<double>(&value);
        return hz != nullptr ? *hz : 0.0;
    }

    AudioHardware& m_hardware;
    HardwareRouteBackend m_real;
};

// The controller as the application wires it, on the plain loop, with every state it publishes recorded.
struct RouteRig {
    HardwareHarness harness;
    RecordingBackend backend{*harness.hardware};
    MainQueueScheduler scheduler{harness.loop};
    NoSleepWake sleepWake;
    AudioDeviceMonitor monitor{*harness.hardware, harness.loop, [] {}};
    AudioRouteController controller{backend, scheduler, harness.loop, sleepWake};
    std::vector<AudioRouteState> states;
    CancelOperation unobserve;

    explicit RouteRig(PipeWireHardware::Options options = {}) : harness(std::move(options)) {
        unobserve = controller.observeState([this](const AudioRouteState& next) { states.push_back(next); });
    }
    ~RouteRig() {
        unobserve();
        controller.stop();
    }

    AudioDevice output(const std::string& uid) {
        for (const AudioDevice& device : monitor.outputDevices()) {
            if (device.uid == uid) {
                return device;
            }
        }
        ADD_FAILURE() << "no output " << uid;
        return {};
    }
    Case state() const { return controller.state().state; }
    bool waitFor(Case wanted, double seconds = 15) {
        return harness.runUntil([&] { return state() == wanted; }, seconds);
    }
    bool saw(Case wanted, std::size_t from = 0) const {
        return std::any_of(states.begin() + static_cast<std::ptrdiff_t>(std::min(from, states.size())),
                           states.end(), [&](const AudioRouteState& s) { return s.state == wanted; });
    }
    // Listens while the loop keeps running, so that listeners, retries and the meter timer work as they would
    // in the application.
    ::testing::AssertionResult hears(const std::string& nodeName, const Expected& expected,
                                     double* heardRMS = nullptr) {
        return testing::hears(nodeName, expected, harness.pump(), heardRMS);
    }
};

DSPProfile profileWithVolume(double volume) {
    DeviceProfile profile = DeviceProfile::makeDefault("fake_headphones", "Fake Headphones");
    profile.volume = volume;
    return dspProfile(profile);
}

// A tone well above the leveller's target: a 997 Hz stereo sine of peak 0.5 is about −9 LUFS.
constexpr double toneFrequencyHz = 997;
constexpr double tonePeak = 0.5;
constexpr double toneRMS = tonePeak / 1.41421356;

TEST(PipeWireRouteController, BypassedAndProcessedRoutesPlayTheCapturedStreamAtTheExpectedLevels) {
    const std::string scratch = scratchDirectory("controller-levels");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    RouteRig rig;
    ChildProcess play({"pw-play", tone});
    double input = 0;
    ASSERT_TRUE(rig.hears("fake_speakers", rmsNear(toneRMS, 0.03), &input));

    rig.controller.start(rig.output("fake_headphones"), profileWithVolume(0.5), true);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    EXPECT_EQ(rig.controller.state().deviceName, "Fake Headphones");
    EXPECT_TRUE(rig.saw(Case::starting));
    // Own volume 0.5 is 24 dB down; bypassed, nothing else changes the level.
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(input, -24.0, 0.5)));
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));

    // Processing at full own volume: the output is the input changed by what the processor reports.
    const DSPProfile processing = profileWithVolume(1.0);
    rig.controller.update(processing, false);
    const auto meter = [&] { return rig.controller.meterUpdates().snapshot(); };
    float previousChangeDB = 1000;
    auto lastCheck = std::chrono::steady_clock::now();
    // The meter ticks twice a second; the level has settled when it moves less than 0.05 dB in a second.
    const bool settled = rig.harness.runUntil(
        [&] {
            if (std::chrono::steady_clock::now() - lastCheck < std::chrono::seconds(1)) {
                return false;
            }
            lastCheck = std::chrono::steady_clock::now();
            const float changeDB = meter().levelChangeDB;
            const bool steady = std::abs(changeDB - previousChangeDB) < 0.05f;
            previousChangeDB = changeDB;
            return steady && meter().inputLoudnessLUFS > -50;
        },
        20);
    ASSERT_TRUE(settled) << "level change still moving: " << meter().levelChangeDB;
    const double changeDB = meter().levelChangeDB;
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(input, changeDB, 0.5)));
    const DSPMeterSnapshot after = meter();
    EXPECT_NEAR(after.levelChangeDB, changeDB, 0.1) << "the level was settled";
    // At about −9 LUFS the tone is further above the target than the automatic gain may reach, and its
    // turned-down peaks stay under the compressor and the limiter.
    EXPECT_NEAR(changeDB, -processing.maxAttenuationDB, 0.5);
    // A stereo 1 kHz sine measures its RMS level in LUFS (BS.1770: 0 dBFS in one channel reads −3.01).
    EXPECT_NEAR(after.inputLoudnessLUFS, decibels(input), 0.5);
    EXPECT_NEAR(after.outputLoudnessLUFS, after.inputLoudnessLUFS + after.levelChangeDB, 0.01);

    rig.controller.stop();
    EXPECT_EQ(rig.state(), Case::disabled);
    EXPECT_EQ(meter(), DSPMeterSnapshot{});
    EXPECT_TRUE(rig.hears("fake_speakers", levelNearDB(input, 0.0, 0.5)))
        << "the stream must return to its output";
    EXPECT_TRUE(rig.hears("fake_headphones", silence()));
}

// A steady tone from another program, routed to the output it plays on and handed back to it, twice.
// While routed it never drops out. A handover costs at most one cycle more than a plain move of the stream,
// which may itself lose one (the session manager unlinks the stream before it links it again, and the two can
// straddle a cycle), and the stream is never heard twice at once (straight and through the route: +6 dB).
TEST(PipeWireRouteController, ASteadyToneIsRoutedAndHandedBackWithoutADropoutOrADoubling) {
    RouteRig rig;
    // Another program's tone: the route never takes this process's own streams.
    const std::string scratch = scratchDirectory("controller-handover");
    ChildProcess tone({"pw-play", "--target", "fake_speakers",
                       makeTone(scratch + "/tone.wav", toneFrequencyHz, 0.25, 120)});
    OutputListener listener("fake_speakers");
    ASSERT_TRUE(listener.connected());
    constexpr std::uint64_t second = OutputListener::rateHz;
    // Waits until `frames` more have been heard.
    const auto hearFor = [&](std::uint64_t frames) {
        const std::uint64_t from = listener.framesHeard();
        return rig.harness.runUntil([&] { return listener.framesHeard() >= from + frames; });
    };
    ASSERT_TRUE(rig.harness.runUntil([&] { return listener.firstSoundNanos() != 0; }));
    ASSERT_TRUE(hearFor(second / 2));

    const auto gapsIn = [&](std::uint64_t from, std::uint64_t to) {
        std::vector<OutputListener::Gap> found;
        for (const OutputListener::Gap& gap : listener.gaps()) {
            if (gap.startFrame >= from && gap.startFrame < to) {
                found.push_back(gap);
            }
        }
        return found;
    };
    const auto describe = [](const std::vector<OutputListener::Gap>& gaps) {
        std::ostringstream text;
        for (const OutputListener::Gap& gap : gaps) {
            text << " (frame " << gap.startFrame << ", " << gap.frames << " frames)";
        }
        return text.str();
    };
    // Mean squares of the 10 ms blocks from frame `from` to `to`: their median, and their largest.
    const auto blockLevels = [&](std::uint64_t from, std::uint64_t to) {
        std::vector<double> window = listener.blocksBetween(from, to);
        if (window.empty()) {
            return std::pair{0.0, 0.0};
        }
        const double loudest = *std::max_element(window.begin(), window.end());
        std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2),
                         window.end());
        return std::pair{window[window.size() / 2], loudest};
    };
    const double toleranceDB = 1.5;

    std::uint64_t handoverFrom = listener.framesHeard();
    double levelBefore = blockLevels(handoverFrom - second / 2, handoverFrom).first;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        rig.controller.start(rig.output("fake_speakers"), profileWithVolume(1.0), false);
        ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
        // The start handover is over well within a second of the route being active.
        ASSERT_TRUE(hearFor(second));
        const std::uint64_t routedFrom = listener.framesHeard();
        ASSERT_TRUE(hearFor(second));
        const std::uint64_t routedTo = listener.framesHeard();
        const double levelRouted = blockLevels(routedFrom, routedTo).first;
        ASSERT_GT(rig.controller.meterUpdates().snapshot().inputLoudnessLUFS, -40)
            << "the tone does not play through the route";
        EXPECT_TRUE(gapsIn(routedFrom, routedTo).empty())
            << "dropouts while routed:" << describe(gapsIn(routedFrom, routedTo));

        rig.controller.stop();
        const auto stopped = std::chrono::steady_clock::now();
        ASSERT_EQ(rig.state(), Case::disabled);
        ASSERT_TRUE(hearFor(second));
        const std::uint64_t afterFrom = listener.framesHeard();
        ASSERT_TRUE(hearFor(second / 2));
        const double levelAfter = blockLevels(afterFrom, listener.framesHeard()).first;
        ASSERT_GT(levelAfter, 0) << "the tone must play on its output again";

        const std::uint64_t cycle = listener.cycleFrames();
        // The processor's lookahead plays silence first at the start; the gap rule may count a few frames
        // around a gap as quiet.
        const std::uint64_t slack = OutputListener::rateHz / 200;
        // Each handover costs at most a plain move's cycle and one more. At the start the two fall together:
        // through the driving capture sink the stream is heard a cycle later than straight from the
        // following output, so one gap of up to two cycles. At the stop the output's taking over as driver
        // comes after the move: gaps of a cycle at most.
        const struct {
            const char* what;
            std::uint64_t from;
            std::uint64_t to;
            double steadyLevel; // the louder side of the handover
            std::uint64_t longestGap;
        } handovers[] = {
            {"start", handoverFrom, routedFrom, std::max(levelBefore, levelRouted), 2 * cycle + slack},
            {"stop", routedTo, afterFrom, std::max(levelRouted, levelAfter), cycle + slack},
        };
        for (const auto& handover : handovers) {
            const auto gaps = gapsIn(handover.from, handover.to);
            std::uint64_t silentFrames = 0;
            for (const OutputListener::Gap& gap : gaps) {
                EXPECT_LE(gap.frames, handover.longestGap)
                    << handover.what << ", cycle " << cycle << ": a gap too long:" << describe(gaps);
                silentFrames += gap.frames;
            }
            EXPECT_LE(silentFrames, 2 * cycle + slack)
                << handover.what << ", cycle " << cycle << ":" << describe(gaps);
            const double loudest = blockLevels(handover.from, handover.to).second;
            EXPECT_LE(10 * std::log10(loudest / handover.steadyLevel), toleranceDB)
                << handover.what << ": the stream was heard twice at once";
        }
        // The stream was back on its output (the stop waits for that) before the route took itself apart,
        // just before stop() returned: from then on only the output's taking over as driver may be heard,
        // once.
        const auto stoppedNanos = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(stopped.time_since_epoch()).count());
        std::vector<OutputListener::Gap> teardown;
        for (const OutputListener::Gap& gap : gapsIn(routedTo, afterFrom)) {
            if (gap.startNanos + 20'000'000 >= stoppedNanos) {
                teardown.push_back(gap);
            }
        }
        EXPECT_LE(teardown.size(), 1u) << "the teardown was heard more than once:" << describe(teardown);
        handoverFrom = afterFrom;
        levelBefore = levelAfter;
    }
}

// The user moves the running route to another output: the streams stay captured throughout, so the old
// output falls silent without ever playing them unprocessed, and the new one plays them processed after a
// gap no longer than a handover's (a plain move's cycle and one more).
TEST(PipeWireRouteController, MovingTheRouteToAnotherOutputPlaysNothingUnprocessedOnTheOldOne) {
    RouteRig rig;
    // Another program's tone, following the default output.
    const std::string scratch = scratchDirectory("controller-move");
    ChildProcess play({"pw-play", makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120)});
    OutputListener speakers("fake_speakers");
    OutputListener headphones("fake_headphones");
    ASSERT_TRUE(speakers.connected() && headphones.connected());
    constexpr std::uint64_t second = OutputListener::rateHz;
    const auto hearFor = [&](const OutputListener& listener, std::uint64_t frames) {
        const std::uint64_t from = listener.framesHeard();
        return rig.harness.runUntil([&] { return listener.framesHeard() >= from + frames; });
    };
    ASSERT_TRUE(rig.harness.runUntil([&] { return speakers.firstSoundNanos() != 0; }));
    ASSERT_TRUE(hearFor(speakers, second / 2));
    const auto medianOf = [](std::vector<double> blocks) {
        if (blocks.empty()) {
            return 0.0;
        }
        std::nth_element(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(blocks.size() / 2),
                         blocks.end());
        return blocks[blocks.size() / 2];
    };
    const double rawLevel =
        medianOf(speakers.blocksBetween(speakers.framesHeard() - second / 4, speakers.framesHeard()));
    ASSERT_GT(rawLevel, 0);

    // Own volume 0.5 and bypassed: the route plays the tone 24 dB down, so the raw tone stands out.
    const DSPProfile profile = profileWithVolume(0.5);
    rig.controller.start(rig.output("fake_speakers"), profile, true);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    ASSERT_TRUE(hearFor(speakers, second));
    const std::uint64_t routedFrom = speakers.framesHeard();
    ASSERT_TRUE(hearFor(speakers, second / 2));
    const double routedLevel = medianOf(speakers.blocksBetween(routedFrom, speakers.framesHeard()));
    ASSERT_LT(10 * std::log10(routedLevel / rawLevel), -20) << "the route does not play the tone";

    const std::uint64_t movedFrom = speakers.framesHeard();
    rig.controller.start(rig.output("fake_headphones"), profile, true);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    EXPECT_EQ(rig.controller.state().deviceName, "Fake Headphones");
    ASSERT_TRUE(rig.harness.runUntil([&] { return headphones.firstSoundNanos() != 0; }));
    ASSERT_TRUE(hearFor(headphones, second));
    ASSERT_TRUE(hearFor(speakers, second / 2));

    // On the old output: the route's sound, then silence from the move on; never the tone unprocessed.
    const std::vector<double> after = speakers.blocksBetween(movedFrom, speakers.framesHeard());
    ASSERT_FALSE(after.empty());
    EXPECT_LE(10 * std::log10(*std::max_element(after.begin(), after.end()) / routedLevel), 1.5)
        << "the tone was heard unprocessed on the old output";
    const auto gaps = speakers.gaps();
    ASSERT_FALSE(gaps.empty()) << "the old output still plays";
    const std::uint64_t cycleNanos =
        std::uint64_t{speakers.cycleFrames()} * 1'000'000'000u / OutputListener::rateHz;
    EXPECT_GE(gaps.back().startFrame + gaps.back().frames, speakers.framesHeard())
        << "the old output played again after the move";

    // On the new one: the route's sound at the same level, after at most a handover's gap.
    const double newLevel =
        medianOf(headphones.blocksBetween(headphones.framesHeard() - second / 2, headphones.framesHeard()));
    EXPECT_NEAR(10 * std::log10(newLevel / routedLevel), 0.0, 1.5);
    // The new output's first cycle may be silent (its links' first), once, right at its start.
    const auto newGaps = headphones.gaps();
    const std::uint64_t slackFrames = OutputListener::rateHz / 200;
    EXPECT_LE(newGaps.size(), 1u) << "the new output dropped out";
    std::uint64_t resumedNanos = headphones.firstSoundNanos();
    for (const OutputListener::Gap& gap : newGaps) {
        EXPECT_LE(gap.startFrame, headphones.firstSoundFrame() + slackFrames) << "the new output dropped out";
        EXPECT_LE(gap.frames, headphones.cycleFrames() + slackFrames) << "a gap of two cycles";
        resumedNanos = gap.startNanos + gap.frames * 1'000'000'000u / OutputListener::rateHz;
    }
    const auto silentNanos =
        static_cast<std::int64_t>(resumedNanos) - static_cast<std::int64_t>(gaps.back().startNanos);
    EXPECT_LE(silentNanos, static_cast<std::int64_t>(2 * cycleNanos + 5'000'000))
        << "silent for " << double(silentNanos) / 1e6 << " ms, cycle " << speakers.cycleFrames();
}

TEST(PipeWireRouteController, RebuildsTheRouteAtTheNewRateWhenTheGraphRateChanges) {
    const std::string scratch = scratchDirectory("controller-rate");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    RouteRig rig;
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(rig.hears("fake_speakers", rmsNear(toneRMS, 0.03)));
    const DSPProfile profile = profileWithVolume(1.0);
    rig.controller.start(rig.output("fake_headphones"), profile, true);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    ASSERT_EQ(rig.backend.built.size(), 1u);
    const RecordingBackend::Built first = rig.backend.built.front();
    EXPECT_EQ(first.rateHz, 48000.0);

    const std::size_t before = rig.states.size();
    {
        ForcedGraphSetting forced("clock.force-rate", 44100);
        ASSERT_TRUE(rig.harness.runUntil([&] {
            return rig.backend.built.size() > 1 && rig.backend.built.back().rateHz == 44100.0 &&
                   rig.state() == Case::active;
        })) << "sessions built: "
            << rig.backend.built.size();
        EXPECT_TRUE(rig.saw(Case::starting, before));
        const RecordingBackend::Built rebuilt = rig.backend.built.back();
        EXPECT_NE(rebuilt.aggregate, first.aggregate);
        // The new processor runs at the new rate.
        EXPECT_EQ(rebuilt.lookahead, RealtimeDSP::create(profile, 44100)->lookahead());
        EXPECT_NE(rebuilt.lookahead, first.lookahead);
        EXPECT_FALSE(rig.harness.hasDevice(first.aggregate));
        EXPECT_TRUE(rig.hears("fake_headphones", rmsNear(toneRMS, 0.03)));
        EXPECT_TRUE(rig.hears("fake_speakers", silence()));
    }
}

TEST(PipeWireRouteController, FailsAfterItsRetriesWhenTheOutputIsRemovedAndLeavesNothingMuted) {
    const std::string scratch = scratchDirectory("controller-removed");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    RouteRig rig;
    // An output of this test's own, so that the shared ones stay.
    TemporaryOutput removable("test_output_removable", "Removable");
    ASSERT_TRUE(removable.created());
    ASSERT_TRUE(
        rig.harness.runUntil([&] { return rig.harness.deviceNamed("test_output_removable").has_value(); }));
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(rig.hears("fake_speakers", rmsNear(toneRMS, 0.03)));

    rig.controller.start(rig.output("test_output_removable"), profileWithVolume(1.0), true);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    EXPECT_TRUE(rig.hears("test_output_removable", rmsNear(toneRMS, 0.03)));

    const std::size_t before = rig.states.size();
    ASSERT_TRUE(removable.remove());
    // A restart after 0.15 s, then retries after 1, 2 and 3 s.
    ASSERT_TRUE(rig.waitFor(Case::failed, 20)) << "state " << static_cast<int>(rig.state());
    std::vector<int> attempts;
    for (std::size_t i = before; i < rig.states.size(); ++i) {
        if (rig.states[i].state == Case::recovering) {
            EXPECT_EQ(rig.states[i].deviceName, "Removable");
            attempts.push_back(rig.states[i].attempt);
        }
    }
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rig.controller.state().message,
              RouteError::osStatus("Could not create the private audio route", kAudioHardwareBadDeviceError)
                  .description());

    EXPECT_TRUE(rig.hears("fake_speakers", rmsNear(toneRMS, 0.03))) << "the stream must play again";
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_EQ(metadata.find("target.object"), std::string::npos) << metadata;
}

// An output that goes and comes back is a new node: a retry routes to it again and watches it, so that when
// it goes once more the route notices, fails after its retries and gives the stream back to its output.
TEST(PipeWireRouteController, AnOutputThatComesBackIsRoutedToAndWatchedAgain) {
    const std::string scratch = scratchDirectory("controller-returning");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    RouteRig rig;
    const std::string name = "test_output_returning";
    std::optional<TemporaryOutput> output;
    output.emplace(name, "Returning");
    ASSERT_TRUE(output->created());
    ASSERT_TRUE(rig.harness.runUntil([&] { return rig.harness.deviceNamed(name).has_value(); }));
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(rig.hears("fake_speakers", rmsNear(toneRMS, 0.03)));
    rig.controller.start(rig.output(name), profileWithVolume(1.0), true);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    EXPECT_TRUE(rig.hears(name, rmsNear(toneRMS, 0.03)));

    ASSERT_TRUE(output->remove());
    ASSERT_TRUE(rig.waitFor(Case::recovering)) << "state " << static_cast<int>(rig.state());
    output.emplace(name, "Returning");
    ASSERT_TRUE(output->created());
    ASSERT_TRUE(rig.waitFor(Case::active))
        << "state " << static_cast<int>(rig.state()) << " " << rig.controller.state().message;
    EXPECT_TRUE(rig.hears(name, rmsNear(toneRMS, 0.03)));

    ASSERT_TRUE(output->remove());
    EXPECT_TRUE(rig.waitFor(Case::failed, 20)) << "state " << static_cast<int>(rig.state());
    EXPECT_TRUE(rig.hears("fake_speakers", rmsNear(toneRMS, 0.03))) << "the stream must play again";
}

// The route's own filter or capture sink destroyed by someone else (pw-cli destroy, the server) is the loss
// of the route's device: the route restarts, and the stream is heard through it again.
TEST(PipeWireRouteController, RestartsWhenItsFilterOrCaptureSinkIsDestroyed) {
    const std::string scratch = scratchDirectory("controller-own-nodes");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    RouteRig rig;
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(rig.hears("fake_speakers", rmsNear(toneRMS, 0.03)));
    rig.controller.start(rig.output("fake_headphones"), profileWithVolume(1.0), true);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    ASSERT_TRUE(rig.hears("fake_headphones", rmsNear(toneRMS, 0.03)));
    // Object IDs last as long as the connection to the server: the same ID afterwards shows it was kept.
    const std::optional<AudioObjectID> headphones = rig.harness.deviceNamed("fake_headphones");

    for (const bool filter : {true, false}) {
        SCOPED_TRACE(filter ? "filter" : "capture sink");
        const std::size_t built = rig.backend.built.size();
        const std::string node =
            filter ? rig.backend.built.back().filterNode : rig.backend.built.back().captureSink;
        ASSERT_FALSE(node.empty());
        ASSERT_EQ(runCommand("pw-cli destroy " + node), 0);
        EXPECT_TRUE(rig.harness.runUntil([&] {
            return rig.backend.built.size() > built && rig.state() == Case::active;
        })) << "sessions built: "
            << rig.backend.built.size() << ", state " << static_cast<int>(rig.state());
        EXPECT_EQ(rig.harness.deviceNamed("fake_headphones"), headphones)
            << "the connection to the server was dropped and made again";
        EXPECT_TRUE(rig.hears("fake_headphones", rmsNear(toneRMS, 0.03)));
        EXPECT_TRUE(rig.hears("fake_speakers", silence()));
    }
}

// A captured stream is heard only through the route. Under load the session manager has left a stream linked
// both to the route and to its old output, the move overtaken by the next one: such links are removed.
TEST(PipeWireRouteController, AStrayLinkFromACapturedStreamToAnOutputIsRemoved) {
    const std::string scratch = scratchDirectory("controller-stray-link");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    RouteRig rig;
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(rig.hears("fake_speakers", rmsNear(toneRMS, 0.03)));
    rig.controller.start(rig.output("fake_headphones"), profileWithVolume(1.0), true);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    ASSERT_TRUE(rig.hears("fake_headphones", rmsNear(toneRMS, 0.03)));
    ASSERT_TRUE(rig.hears("fake_speakers", silence()));

    for (const char* channel : {"FL", "FR"}) {
        ASSERT_EQ(runCommand(std::string("pw-link pw-play:output_") + channel + " fake_speakers:playback_" +
                             channel),
                  0);
    }
    EXPECT_TRUE(rig.hears("fake_speakers", silence())) << "the stream is heard beside the route";
    EXPECT_TRUE(rig.hears("fake_headphones", rmsNear(toneRMS, 0.03)));
    EXPECT_EQ(rig.state(), Case::active);
}

// The server's return is announced by the hardware layer and restarts, with no start of the test's, the route
// that went down with it.
TEST(PipeWireRouteController, DaemonStoppedWhileRoutingEndsInFailedAndTheRouteComesBackWithTheDaemon) {
    PipeWireSession session(scratchDirectory("controller-daemon-session"));
    ASSERT_TRUE(session.started());
    const std::string scratch = scratchDirectory("controller-daemon");
    const std::string tone = makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120);
    PipeWireHardware::Options options;
    options.timeoutSeconds = 1;
    RouteRig rig(options);
    rig.controller.start(rig.output("fake_headphones"), profileWithVolume(1.0), true);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;

    const std::size_t before = rig.states.size();
    session.stop();
    // The restart after the device vanished, and its retries, each meet a daemon that is not there.
    ASSERT_TRUE(rig.waitFor(Case::failed, 20)) << "state " << static_cast<int>(rig.state());
    EXPECT_TRUE(rig.saw(Case::recovering, before));
    EXPECT_EQ(rig.controller.state().message.rfind("Could not create the system audio tap (", 0), 0u)
        << rig.controller.state().message;

    PipeWireSession restarted(session.directory());
    ASSERT_TRUE(restarted.started());
    ASSERT_TRUE(rig.waitFor(Case::active))
        << "state " << static_cast<int>(rig.state()) << " " << rig.controller.state().message;
    ChildProcess play({"pw-play", tone});
    EXPECT_TRUE(rig.hears("fake_headphones", rmsNear(toneRMS, 0.03)));
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));
    rig.controller.stop();
}

// Context switches of a thread of this process so far: each is a wake-up or a preemption.
std::uint64_t switchesOf(int threadID) {
    std::ifstream status("/proc/self/task/" + std::to_string(threadID) + "/status");
    std::uint64_t total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
            total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Whether the ports of a stream called `streamName` are linked to anything.
bool streamLinked(const std::string& streamName) {
    std::string links;
    runCommand("pw-link -l", &links);
    return links.find(streamName + ":input_FL") != std::string::npos &&
           links.find(streamName + ":input_FR") != std::string::npos;
}

// With nothing playing the route costs nothing: the output sleeps as it would without it and the route's data
// thread stays asleep, while the route stays active. The next sound starts everything again in its first
// cycle and plays whole, at the level the leveller had reached before the pause.
TEST(PipeWireRouteController, WithNothingPlayingTheOutputSleepsAndTheNextSoundIsHeardWholeAndLevelled) {
    RouteRig rig;
    const DSPProfile profile = profileWithVolume(1.0);
    rig.controller.start(rig.output("fake_headphones"), profile, false);
    ASSERT_EQ(rig.state(), Case::active) << rig.controller.state().message;
    const auto meter = [&] { return rig.controller.meterUpdates().snapshot(); };
    const auto waitEvery = [&](const std::function<bool()>& done, double seconds) {
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        return rig.harness.runUntil(
            [&] {
                if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(250)) {
                    return false;
                }
                last = std::chrono::steady_clock::now();
                return done();
            },
            seconds);
    };

    // A loud tone from another application until the leveller turns it clearly down, then nothing.
    const std::string scratch = scratchDirectory("controller-idle");
    {
        ChildProcess loud({"pw-play", makeTone(scratch + "/tone.wav", toneFrequencyHz, tonePeak, 120)});
        ASSERT_TRUE(waitEvery([&] { return meter().levelChangeDB < -0.7 * profile.maxAttenuationDB; }, 60))
            << "level change " << meter().levelChangeDB;
    }
    const int dataThread = rig.harness.hardware->dataThreadID();
    ASSERT_GT(dataThread, 0);
    EXPECT_TRUE(waitEvery([&] { return nodeState("fake_headphones") == "suspended"; }, 60))
        << "fake_headphones: " << nodeState("fake_headphones");
    // Once the suspension has reached every node, a whole second without a single wake-up; a thread that
    // wakes even once a second never gets one.
    std::uint64_t switches = switchesOf(dataThread);
    auto quietSince = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.harness.runUntil(
        [&] {
            if (const std::uint64_t now = switchesOf(dataThread); now != switches) {
                switches = now;
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince >= std::chrono::seconds(1);
        },
        30))
        << "the route's data thread kept waking while nothing played";
    EXPECT_EQ(rig.state(), Case::active);
    const float heldChangeDB = meter().levelChangeDB;

    // A passive listener hears the output without keeping it awake.
    OutputListener listener("fake_headphones", OutputListener::GapRule{}, true);
    ASSERT_TRUE(listener.connected());
    ASSERT_TRUE(waitEvery([&] { return streamLinked(OutputListener::streamName); }, 30)) << [] {
        std::string graph;
        runCommand("pw-link -l; pw-cli ls Node", &graph);
        return graph;
    }();
    EXPECT_EQ(nodeState("fake_headphones"), "suspended");

    // A 200 ms notification from a new stream. The player stops without draining its last buffers, which the
    // silence after the tone absorbs.
    constexpr std::uint64_t notificationFrames = 9600;
    ChildProcess notification(
        {"pw-play", makeTone(scratch + "/notification.wav", toneFrequencyHz, tonePeak, 0.2, 1.0)});
    // Heard, then 100 ms of silence after it.
    ASSERT_TRUE(waitEvery(
        [&] {
            const auto gaps = listener.gaps();
            return !gaps.empty() && gaps.back().frames >= 4800;
        },
        30))
        << "frames heard " << listener.framesHeard() << ", sound span " << listener.soundSpanFrames();
    EXPECT_EQ(rig.state(), Case::active);
    EXPECT_EQ(listener.gaps().size(), 1u) << "a dropout inside the notification: " << [&] {
        std::ostringstream text;
        text << "first sound at frame " << listener.firstSoundFrame() << ", span "
             << listener.soundSpanFrames() << ", cycle " << listener.cycleFrames()
             << ", gaps (start, frames):";
        for (const OutputListener::Gap& gap : listener.gaps()) {
            text << " (" << gap.startFrame << ", " << gap.frames << ")";
        }
        return text.str();
    }();
    // At most one graph cycle lost at its start (the lookahead's delay may add frames of the tone before the
    // pause, never remove any).
    EXPECT_GE(listener.soundSpanFrames() + listener.cycleFrames(), notificationFrames)
        << "cycle " << listener.cycleFrames();

    // Its middle, at the level the leveller held through the pause and reports now.
    const std::vector<double> blocks = listener.blocks();
    const std::size_t first = listener.firstSoundFrame() / OutputListener::blockFrames + 5;
    ASSERT_LE(first + 10, blocks.size());
    double sum = 0;
    for (std::size_t i = first; i < first + 10; ++i) {
        sum += blocks[i];
    }
    const double heardDB = decibels(std::sqrt(sum / 10) / toneRMS);
    EXPECT_NEAR(heardDB, meter().levelChangeDB, 0.5) << "held " << heldChangeDB;
    EXPECT_NEAR(meter().levelChangeDB, heldChangeDB, 1.0) << "the leveller's state was lost in the pause";
}

TEST(PipeWireCalibrationPlayer, PlaysTheSampleOnTheChosenOutputAtItsVolumeAndNothingOnAnUnknownOne) {
    RouteRig rig;
    CalibrationPlayer player(*rig.harness.hardware, CALMORA_CALIBRATION_SAMPLE_PATH);
    const double sample = rmsOf(CALMORA_CALIBRATION_SAMPLE_PATH);
    ASSERT_GT(sample, 0.0);
    const AudioObjectID headphones = rig.output("fake_headphones").id;

    ASSERT_EQ(player.play(headphones, 1.0f), std::nullopt);
    EXPECT_TRUE(player.isPlaying());
    // Windows as long as the looping sample, so that every one holds all of it.
    const double sampleSeconds = 4.0;
    double full = 0;
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(sample, 0.0, 0.5).over(sampleSeconds, 0), &full));
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));

    ASSERT_EQ(player.play(headphones, 0.5f), std::nullopt);
    EXPECT_TRUE(rig.hears("fake_headphones", levelNearDB(full, -6.02, 0.5).over(sampleSeconds, 0)));
    player.stop();
    EXPECT_FALSE(player.isPlaying());

    const AudioObjectID unknown = 424242;
    ASSERT_FALSE(rig.harness.hasDevice(unknown));
    const std::optional<CalibrationError> error = player.play(unknown, 1.0f);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error, CalibrationError::Case::outputUnavailable);
    EXPECT_NE(error->status, kAudioHardwareNoError);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(rig.hears("fake_speakers", silence()));
    EXPECT_TRUE(rig.hears("fake_headphones", silence()));
}

} // namespace
} // namespace calmora::testing
