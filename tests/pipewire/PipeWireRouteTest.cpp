/*
 * Checks a tap, aggregate device and realtime gain block against a PipeWire server by playing
 * tones with pw-play and measuring the level at named outputs. Building a TestRoute starts the
 * path: audio is tapped from other processes, scaled by the block and played on the chosen output.
 * The gain of 0.5 marks what passed through it, so a halved level means routed and a full level
 * means untouched. Teardown runs in two stages, device then tap, and the first test measures
 * between them. Both tests confirm where the tone plays before building a route, so that later
 * silence means something.
 */
#include "ApplicationIdentity.h"
#include "PipeWireTestSupport.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <signal.h>

namespace calmora::testing {
namespace {

// Finds the hardware object whose PID equals this process's own by asking each listed process in
// turn. An object whose PID can't be read is skipped, and nullopt means that none matched.
std::optional<AudioObjectID> ownProcess(HardwareHarness& harness) {
    PropertyValue value;
    harness.hardware->getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyProcessObjectList},
                                      value);
    for (const AudioObjectID process : std::get<std::vector<AudioObjectID>>(value)) {
        PropertyValue pid;
        if (harness.hardware->getPropertyData(process, {kAudioProcessPropertyPID}, pid) == 0 &&
            std::get<std::int32_t>(pid) == harness.hardware->currentProcessID()) {
            return process;
        }
    }
    return std::nullopt;
}

// A tap of everything but this process, an aggregate device to `output` and a gain of `gain` between them.
struct TestRoute {
    // Held by reference and used again by the destructor, so the harness must outlive the route.
    // The tests declare it first, and locals are destroyed in reverse order.
    HardwareHarness& harness;
    AudioObjectID tap = 0;
    AudioObjectID aggregate = 0;
    std::optional<AudioDeviceIOProcID> proc;
    // Shared with the realtime block, so a test can still read the cycle count after the device is
    // gone.
    std::shared_ptr<GainState> gain = std::make_shared<GainState>();

    // Each step feeds the next: the tap's UID goes into the aggregate's description, the block is
    // registered on the aggregate, and the returned proc starts it. The checks are EXPECT because
    // GoogleTest's fatal assertions can't be used in a constructor, so later steps run even after
    // a failure.
    TestRoute(HardwareHarness& h, const std::string& output, float gainValue) : harness(h) {
        gain->gain = gainValue;
        TapDescription tapDescription;
        tapDescription.name = "Calmora System Audio";
        if (const auto own = ownProcess(harness)) {
            tapDescription.processes = {*own};
        }
        // Turns the process list into the exceptions: everything is tapped but those listed. If
        // our own object isn't found, the list stays empty.
        tapDescription.exclusive = true;
        tapDescription.isPrivate = true;
        tapDescription.mixdown = true;
        tapDescription.deviceUID = output;
        tapDescription.muteBehavior = TapMuteBehavior::muted;
        EXPECT_EQ(harness.hardware->createProcessTap(tapDescription, tap), kAudioHardwareNoError);
        const std::optional<std::string> tapUID = readString(*harness.hardware, tap, {kAudioTapPropertyUID});
        EXPECT_TRUE(tapUID);
        AggregateDeviceDescription description;
        description.name = "Calmora";
        description.uid = std::string(aggregateUIDPrefix) + "TEST";
        description.isPrivate = true;
        description.mainSubDeviceUID = output;
        description.subDevices = {{output, true, kAudioHighDriftQuality}};
        description.taps = {{tapUID.value_or(""), true}};
        description.tapAutoStart = true;
        EXPECT_EQ(harness.hardware->createAggregateDevice(description, aggregate), kAudioHardwareNoError);
        EXPECT_EQ(harness.hardware->createIOProcIDWithBlock(aggregate, RealtimeBlock{&applyGain, gain}, proc),
                  kAudioHardwareNoError);
        EXPECT_TRUE(proc);
        // EXPECT_TRUE doesn't leave the constructor, so an empty proc must not be dereferenced
        // here.
        if (proc) {
            EXPECT_EQ(harness.hardware->startDevice(aggregate, *proc), kAudioHardwareNoError);
        }
    }
    // The first half of a stop, in the order the route stops in: the device goes, the tap stays.
    void destroyDevice() {
        if (proc) {
            harness.hardware->stopDevice(aggregate, *proc);
            harness.hardware->destroyIOProcID(aggregate, *proc);
            proc.reset();
        }
        if (aggregate != 0) {
            harness.hardware->destroyAggregateDevice(aggregate);
            aggregate = 0;
        }
    }
    // Can be called repeatedly, or after destroyDevice(): each handle is cleared once released, so
    // the destructor does nothing more after an explicit stop.
    void stop() {
        destroyDevice();
        if (tap != 0) {
            harness.hardware->destroyProcessTap(tap);
            tap = 0;
        }
    }
    ~TestRoute() { stop(); }
};

// About 0.354, and 0.177 after a gain of 0.5. The gap is wider than the tolerances used below, so
// the two can't be confused.
constexpr double toneRMS = 0.5 / 1.41421356; // a sine of peak 0.5

TEST(PipeWireRoute, MovesEveryStreamThroughTheBlockToTheChosenOutputAndBack) {
    const std::string scratch = scratchDirectory("route");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, 0.5, 120);
    HardwareHarness harness;
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03), harness.pump()));

    TestRoute route(harness, "fake_headphones", 0.5f);
    EXPECT_TRUE(hears("fake_headphones", rmsNear(toneRMS * 0.5, 0.02), harness.pump()));
    EXPECT_GT(route.gain->cycles.load(), 0u);
    EXPECT_TRUE(hears("fake_speakers", silence(), harness.pump()));

    // A stream that starts while the route runs is captured too.
    const std::string second = makeTone(scratch + "/second.wav", 660, 0.5, 120);
    ChildProcess playSecond({"pw-play", second});
    // Tones of different frequencies add in power: 0.177 * 1.414 is about 0.25. One stream alone,
    // at 0.177, would fall outside the 0.03 tolerance.
    EXPECT_TRUE(hears("fake_headphones", rmsNear(toneRMS * 0.5 * 1.41421356, 0.03), harness.pump()));
    EXPECT_TRUE(hears("fake_speakers", silence(), harness.pump()));
    // Leaves a single tone, which the levels expected below rely on.
    playSecond.stop(SIGINT);

    // Until the tap hands the stream back, the output keeps playing it, unprocessed: the handover to the
    // stream's own output leaves no gap of ours.
    route.destroyDevice();
    // Read once the device is destroyed and compared after the listening below, so a single late
    // cycle would show.
    const std::uint64_t cycles = route.gain->cycles.load();
    EXPECT_TRUE(hears("fake_headphones", rmsNear(toneRMS, 0.03), harness.pump()));
    EXPECT_TRUE(hears("fake_speakers", silence(), harness.pump()));
    EXPECT_EQ(route.gain->cycles.load(), cycles) << "the block ran after the device stopped";

    route.stop();
    EXPECT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03), harness.pump()))
        << "the stream must return to its output";
    EXPECT_TRUE(hears("fake_headphones", silence(), harness.pump()));
}

TEST(PipeWireRoute, OwnNodesAreNamedWithTheAggregatePrefixAndStreamsWithTargetsKeepThem) {
    const std::string scratch = scratchDirectory("targets");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, 0.5, 120);
    HardwareHarness harness;
    // A stream asking for the line output by itself: the route on another output leaves it there.
    ChildProcess play({"pw-play", "--target", "fake_line", tone});
    ASSERT_TRUE(hears("fake_line", rmsNear(toneRMS, 0.03), harness.pump()));
    {
        TestRoute route(harness, "fake_headphones", 0.5f);
        bool ownListed = false;
        for (const AudioObjectID device : harness.devices()) {
            const std::optional<std::string> uid = harness.uidOf(device);
            // rfind from position 0 can match only at the start, which makes this a prefix test. A
            // device without a UID doesn't count.
            ownListed = ownListed || (uid && uid->rfind(aggregateUIDPrefix, 0) == 0);
        }
        EXPECT_TRUE(ownListed) << "the hardware lists the route's devices; the monitor hides them";
        EXPECT_TRUE(hears("fake_line", rmsNear(toneRMS, 0.03), harness.pump()));
        EXPECT_TRUE(hears("fake_headphones", silence(), harness.pump()));
    }
    // The route's scope has closed and its destructor has stopped it, so this and the metadata
    // check below see what it leaves behind.
    EXPECT_TRUE(hears("fake_line", rmsNear(toneRMS, 0.03), harness.pump()));
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_EQ(metadata.find("target.object"), std::string::npos) << metadata;
}

} // namespace
} // namespace calmora::testing
