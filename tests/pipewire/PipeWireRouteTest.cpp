#include "ApplicationIdentity.h"
#include "PipeWireTestSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace calmora::testing {
namespace {

void setDefaultOutput(const std::string& name) {
    runCommand("pw-metadata -n default 0 default.configured.audio.sink '{\"name\":\"" + name +
               "\"}' Spa:String:JSON");
}

struct GainState {
    float gain = 1;
    std::atomic<std::uint64_t> cycles{0};
};

void applyGain(void* state, const AudioIOCycle& cycle) noexcept CALMORA_NONBLOCKING {
    auto* gain = static_cast<GainState*>(state);
    const std::uint32_t count = std::min(cycle.input->count, cycle.output->count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const AudioBuffer& in = cycle.input->buffers[i];
        const AudioBuffer& out = cycle.output->buffers[i];
        const std::uint32_t samples = std::min(in.byteSize, out.byteSize) / sizeof(float);
        for (std::uint32_t s = 0; s < samples; ++s) {
            out.data[s] = in.data[s] * gain->gain;
        }
    }
    gain->cycles.fetch_add(1, std::memory_order_relaxed);
}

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
    HardwareHarness& harness;
    AudioObjectID tap = 0;
    AudioObjectID aggregate = 0;
    std::optional<AudioDeviceIOProcID> proc;
    std::shared_ptr<GainState> gain = std::make_shared<GainState>();

    TestRoute(HardwareHarness& h, const std::string& output, float gainValue) : harness(h) {
        gain->gain = gainValue;
        TapDescription tapDescription;
        tapDescription.name = "Calmora System Audio";
        if (const auto own = ownProcess(harness)) {
            tapDescription.processes = {*own};
        }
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
        if (proc) {
            EXPECT_EQ(harness.hardware->startDevice(aggregate, *proc), kAudioHardwareNoError);
        }
    }
    void stop() {
        if (proc) {
            harness.hardware->stopDevice(aggregate, *proc);
            harness.hardware->destroyIOProcID(aggregate, *proc);
            proc.reset();
        }
        if (aggregate != 0) {
            harness.hardware->destroyAggregateDevice(aggregate);
            aggregate = 0;
        }
        if (tap != 0) {
            harness.hardware->destroyProcessTap(tap);
            tap = 0;
        }
    }
    ~TestRoute() { stop(); }
};

constexpr double toneRMS = 0.5 / 1.41421356; // a sine of peak 0.5

// What `nodeName` plays is (nearly) nothing: a readable recording below -46 dBFS RMS.
void expectSilent(const std::string& nodeName, const std::string& scratch) {
    const double rms = recordRMS(nodeName, 1.0, scratch);
    EXPECT_GE(rms, 0.0) << nodeName << ": no recording";
    EXPECT_LT(rms, 0.005) << nodeName << " is not silent";
}

TEST(PipeWireRoute, MovesEveryStreamThroughTheBlockToTheChosenOutputAndBack) {
    setDefaultOutput("fake_speakers");
    const std::string scratch = scratchDirectory("route");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, 0.5, 120);
    HardwareHarness harness;
    ChildProcess play({"pw-play", tone});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NEAR(recordRMS("fake_speakers", 1.0, scratch), toneRMS, 0.03);

    TestRoute route(harness, "fake_headphones", 0.5f);
    harness.runFor(0.3);
    EXPECT_GT(route.gain->cycles.load(), 0u);
    expectSilent("fake_speakers", scratch);
    EXPECT_NEAR(recordRMS("fake_headphones", 1.0, scratch), toneRMS * 0.5, 0.02);

    // A stream that starts while the route runs is captured too.
    const std::string second = makeTone(scratch + "/second.wav", 660, 0.5, 120);
    ChildProcess playSecond({"pw-play", second});
    // A new process takes a while to start playing on a busy machine: wait until both tones are heard.
    const double bothRMS = toneRMS * 0.5 * 1.41421356;
    double heard = 0;
    for (int attempt = 0; attempt < 10 && std::abs(heard - bothRMS) > 0.03; ++attempt) {
        harness.runFor(0.5);
        heard = recordRMS("fake_headphones", 1.0, scratch);
    }
    EXPECT_NEAR(heard, bothRMS, 0.03);
    expectSilent("fake_speakers", scratch);
    playSecond.stop(SIGINT);

    route.stop();
    harness.runFor(0.5);
    EXPECT_NEAR(recordRMS("fake_speakers", 1.0, scratch), toneRMS, 0.03)
        << "the stream must return to its output";
    expectSilent("fake_headphones", scratch);
}

TEST(PipeWireRoute, OwnNodesAreNamedWithTheAggregatePrefixAndStreamsWithTargetsKeepThem) {
    setDefaultOutput("fake_speakers");
    const std::string scratch = scratchDirectory("targets");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, 0.5, 120);
    HardwareHarness harness;
    // A stream asking for the line output by itself.
    ChildProcess play({"pw-play", "--target", "fake_line", tone});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        TestRoute route(harness, "fake_headphones", 1.0f);
        harness.runFor(0.3);
        bool ownListed = false;
        for (const AudioObjectID device : harness.devices()) {
            const std::optional<std::string> uid = harness.uidOf(device);
            ownListed = ownListed || (uid && uid->rfind(aggregateUIDPrefix, 0) == 0);
        }
        EXPECT_TRUE(ownListed) << "the hardware lists the route's devices; the monitor hides them";
        expectSilent("fake_line", scratch);
        EXPECT_NEAR(recordRMS("fake_headphones", 1.0, scratch), toneRMS, 0.03);
    }
    harness.runFor(0.5);
    EXPECT_NEAR(recordRMS("fake_line", 1.0, scratch), toneRMS, 0.03);
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_EQ(metadata.find("target.object"), std::string::npos) << metadata;
}

} // namespace
} // namespace calmora::testing
