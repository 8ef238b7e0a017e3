#include "ApplicationIdentity.h"
#include "AudioDeviceMonitor.h"
#include "PipeWireTestSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace calmora::testing {
namespace {

void setDefaultOutput(const std::string& name) {
    runCommand("pw-metadata -n default 0 default.configured.audio.sink '{\"name\":\"" + name +
               "\"}' Spa:String:JSON");
}

TapDescription everythingButUs() {
    TapDescription description;
    description.name = "Calmora System Audio";
    description.exclusive = true;
    description.mixdown = true;
    description.muteBehavior = TapMuteBehavior::muted;
    return description;
}

TEST(PipeWireHardwareChanges, DeviceRemovalReachesTheAliveAndDeviceListListeners) {
    HardwareHarness harness;
    ASSERT_EQ(
        runCommand("pw-cli create-node adapter '{ factory.name = support.null-audio-sink "
                   "node.name = fake_temporary node.description = \"Temporary\" media.class = Audio/Sink "
                   "audio.position = \"FL,FR\" object.linger = true }'"),
        0);
    ASSERT_TRUE(harness.runUntil([&] { return harness.deviceNamed("fake_temporary").has_value(); }));
    const AudioObjectID device = *harness.deviceNamed("fake_temporary");
    int aliveCalls = 0;
    int listCalls = 0;
    PropertyListenerID aliveID = 0;
    PropertyListenerID listID = 0;
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  device, {kAudioDevicePropertyDeviceIsAlive},
                  [&](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { ++aliveCalls; },
                  aliveID),
              kAudioHardwareNoError);
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  kAudioObjectSystemObject, {kAudioHardwarePropertyDevices},
                  [&](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { ++listCalls; },
                  listID),
              kAudioHardwareNoError);
    ASSERT_EQ(runCommand("pw-cli destroy fake_temporary"), 0);
    EXPECT_TRUE(harness.runUntil([&] { return aliveCalls > 0 && listCalls > 0; }));
    EXPECT_FALSE(harness.hasDevice(device));
    PropertyValue value;
    EXPECT_NE(harness.hardware->getPropertyData(device, {kAudioDevicePropertyDeviceUID}, value),
              kAudioHardwareNoError);
}

TEST(PipeWireHardwareChanges, RateChangeReachesTheNominalRateListener) {
    HardwareHarness harness;
    const AudioObjectID device = harness.deviceNamed("fake_headphones").value_or(0);
    int calls = 0;
    PropertyListenerID listener = 0;
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  device, {kAudioDevicePropertyNominalSampleRate},
                  [&](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { ++calls; }, listener),
              kAudioHardwareNoError);
    const auto rate = [&] {
        PropertyValue value;
        harness.hardware->getPropertyData(device, {kAudioDevicePropertyNominalSampleRate}, value);
        const double* hz = std::get_if<double>(&value);
        return hz != nullptr ? *hz : 0.0;
    };
    runCommand("pw-metadata -n settings 0 clock.force-rate 44100");
    EXPECT_TRUE(harness.runUntil([&] { return calls > 0 && rate() == 44100.0; }));
    const int before = calls;
    runCommand("pw-metadata -n settings 0 clock.force-rate 0");
    EXPECT_TRUE(harness.runUntil([&] { return calls > before && rate() == 48000.0; }));
}

TEST(PipeWireDeviceMonitor, ListsTheOutputsSortedAndHidesTheRoutesOwnNodes) {
    setDefaultOutput("fake_speakers");
    HardwareHarness harness;
    int defaultChanges = 0;
    AudioDeviceMonitor monitor(*harness.hardware, harness.loop, [&] { ++defaultChanges; });
    monitor.start();
    EXPECT_TRUE(monitor.isListening());

    AudioObjectID tap = 0;
    ASSERT_EQ(harness.hardware->createProcessTap(everythingButUs(), tap), kAudioHardwareNoError);
    std::vector<std::string> names;
    for (const AudioDevice& device : monitor.outputDevices()) {
        names.push_back(device.name);
        EXPECT_NE(device.uid.rfind(aggregateUIDPrefix, 0), 0u) << device.uid;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"aux line out", "Fake Headphones", "Fake Speakers"}));
    const std::optional<AudioDevice> defaultDevice = monitor.defaultOutputDevice();
    ASSERT_TRUE(defaultDevice);
    EXPECT_EQ(defaultDevice->uid, "fake_speakers");
    EXPECT_TRUE(monitor.hasSettableVolume(defaultDevice->id));

    // Asked again now and then: once in a while the session manager lets a request pass unanswered.
    bool changed = false;
    for (int attempt = 0; attempt < 5 && !changed; ++attempt) {
        setDefaultOutput("fake_headphones");
        changed = harness.runUntil([&] { return defaultChanges > 0; }, 3);
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(monitor.defaultOutputDevice().value_or(AudioDevice{}).uid, "fake_headphones");
    EXPECT_EQ(harness.hardware->destroyProcessTap(tap), kAudioHardwareNoError);
    setDefaultOutput("fake_speakers");
    harness.runUntil(
        [&] { return monitor.defaultOutputDevice().value_or(AudioDevice{}).uid == "fake_speakers"; });
}

// Everything the route made is gone with the daemon; the calls answer with errors, quickly.
TEST(PipeWireHardwareFaults, DaemonStoppedWhileRunningGivesErrorsAndNoHang) {
    PipeWireSession session(scratchDirectory("daemon-stop-session"));
    ASSERT_TRUE(session.started());
    PipeWireHardware::Options options;
    options.timeoutSeconds = 1;
    HardwareHarness harness(options);
    ASSERT_EQ(harness.hardware->connectionStatus(), kAudioHardwareNoError);
    const AudioObjectID device = harness.deviceNamed("fake_headphones").value_or(0);
    int aliveCalls = 0;
    PropertyListenerID listener = 0;
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  device, {kAudioDevicePropertyDeviceIsAlive},
                  [&](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { ++aliveCalls; },
                  listener),
              kAudioHardwareNoError);
    AudioObjectID tap = 0;
    ASSERT_EQ(harness.hardware->createProcessTap(everythingButUs(), tap), kAudioHardwareNoError);
    AggregateDeviceDescription description;
    description.name = "Calmora";
    description.uid = std::string(aggregateUIDPrefix) + "FAULT";
    description.mainSubDeviceUID = "fake_headphones";
    description.taps = {{readString(*harness.hardware, tap, {kAudioTapPropertyUID}).value_or(""), true}};
    AudioObjectID aggregate = 0;
    ASSERT_EQ(harness.hardware->createAggregateDevice(description, aggregate), kAudioHardwareNoError);
    std::optional<AudioDeviceIOProcID> proc;
    auto noop = [](void*, const AudioIOCycle&) noexcept CALMORA_NONBLOCKING {};
    ASSERT_EQ(harness.hardware->createIOProcIDWithBlock(aggregate, RealtimeBlock{noop, nullptr}, proc),
              kAudioHardwareNoError);
    ASSERT_EQ(harness.hardware->startDevice(aggregate, *proc), kAudioHardwareNoError);

    session.stop();
    EXPECT_TRUE(harness.runUntil([&] { return aliveCalls > 0; }));
    const auto started = std::chrono::steady_clock::now();
    PropertyValue value;
    EXPECT_NE(harness.hardware->getPropertyData(device, {kAudioDevicePropertyDeviceUID}, value),
              kAudioHardwareNoError);
    EXPECT_NE(harness.hardware->createProcessTap(everythingButUs(), tap), kAudioHardwareNoError);
    harness.hardware->stopDevice(aggregate, *proc);
    harness.hardware->destroyIOProcID(aggregate, *proc);
    harness.hardware->destroyAggregateDevice(aggregate);
    harness.hardware->destroyProcessTap(tap);
    auto unit = harness.hardware->makeOutputUnit();
    EXPECT_NE(unit->setCurrentDevice(device), kAudioHardwareNoError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // The dead connection does not keep the loop busy.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    harness.runFor(1.0);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto cpuMicroseconds = [](const rusage& usage) {
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_usec;
    };
    EXPECT_LT(cpuMicroseconds(after) - cpuMicroseconds(before), 200000L);

    // A daemon that comes back is found again without anyone asking, and the device list announces it.
    int listChanges = 0;
    PropertyListenerID listListener = 0;
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  kAudioObjectSystemObject, {kAudioHardwarePropertyDevices},
                  [&](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { ++listChanges; },
                  listListener),
              kAudioHardwareNoError);
    PipeWireSession restarted(session.directory());
    ASSERT_TRUE(restarted.started());
    EXPECT_TRUE(harness.runUntil([&] { return listChanges > 0; }));
    EXPECT_EQ(harness.hardware->connectionStatus(), kAudioHardwareNoError);
    EXPECT_TRUE(harness.deviceNamed("fake_headphones").has_value());
}

TEST(PipeWireHardwareFaults, RefusalByTheServerIsThePermissionError) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    setenv("CALMORA_PW_REJECT", self, 1);
    PipeWireSession session(scratchDirectory("refusing-session"));
    unsetenv("CALMORA_PW_REJECT");
    ASSERT_TRUE(session.started());
    HardwareHarness harness;
    EXPECT_EQ(harness.hardware->connectionStatus(), kAudioDevicePermissionsError);
    AudioObjectID tap = 0;
    EXPECT_EQ(harness.hardware->createProcessTap(everythingButUs(), tap), kAudioDevicePermissionsError);
    PropertyValue value;
    EXPECT_NE(
        harness.hardware->getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, value),
        kAudioHardwareNoError);
}

TEST(PipeWireHardwareFaults, ADaemonThatDoesNotAnswerIsATimeoutNotAHang) {
    PipeWireSession session(scratchDirectory("stopped-session"));
    ASSERT_TRUE(session.started());
    PipeWireHardware::Options options;
    options.timeoutSeconds = 0.5;
    HardwareHarness harness(options);
    ASSERT_EQ(harness.hardware->connectionStatus(), kAudioHardwareNoError);
    ASSERT_EQ(kill(session.daemonPID(), SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    AudioObjectID tap = 0;
    const OSStatus status = harness.hardware->createProcessTap(everythingButUs(), tap);
    const auto took = std::chrono::steady_clock::now() - started;
    kill(session.daemonPID(), SIGCONT);
    EXPECT_NE(status, kAudioHardwareNoError);
    EXPECT_LT(took, std::chrono::seconds(3));
}

// A route process killed with SIGKILL leaves `target.object` entries naming its vanished capture sink; the
// next start clears them, so the streams play where they asked to again.
TEST(PipeWireHardwareFaults, NextStartClearsTargetsLeftByAKilledRoute) {
    setDefaultOutput("fake_speakers");
    const std::string scratch = scratchDirectory("killed");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, 0.5, 120);
    ChildProcess play({"pw-play", "--target", "fake_line", tone});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        HardwareHarness harness;
        AudioObjectID tap = 0;
        const char status = harness.hardware->createProcessTap(everythingButUs(), tap) == 0 ? 'y' : 'n';
        harness.runFor(0.3);
        (void)!write(ready[1], &status, 1);
        harness.runFor(30);
        _exit(0);
    }
    close(ready[1]);
    char status = 0;
    ASSERT_EQ(read(ready[0], &status, 1), 1);
    close(ready[0]);
    EXPECT_EQ(status, 'y');
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_NE(metadata.find(std::string(aggregateUIDPrefix)), std::string::npos) << metadata;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_NE(metadata.find(std::string(aggregateUIDPrefix)), std::string::npos) << "stale entries expected";

    {
        HardwareHarness harness;
        harness.runFor(0.3);
    }
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_EQ(metadata.find(std::string(aggregateUIDPrefix)), std::string::npos) << metadata;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NEAR(recordRMS("fake_line", 1.0, scratch), 0.5 / 1.41421356, 0.03);
}

struct SineState {
    double phase = 0;
    double step = 0;
    std::uint32_t channels = 2;
};

void renderSine(void* state, const AudioIOCycle& cycle) noexcept CALMORA_NONBLOCKING {
    auto* sine = static_cast<SineState*>(state);
    const AudioBuffer& buffer = cycle.output->buffers[0];
    const std::uint32_t frames = buffer.byteSize / (sizeof(float) * sine->channels);
    for (std::uint32_t f = 0; f < frames; ++f) {
        const auto sample = static_cast<float>(0.5 * std::sin(sine->phase));
        sine->phase += sine->step;
        for (std::uint32_t c = 0; c < sine->channels; ++c) {
            buffer.data[f * sine->channels + c] = sample;
        }
    }
}

TEST(PipeWireOutputUnit, PlaysToTheChosenOutput) {
    setDefaultOutput("fake_speakers");
    const std::string scratch = scratchDirectory("unit");
    HardwareHarness harness;
    auto unit = harness.hardware->makeOutputUnit();
    ASSERT_EQ(unit->setCurrentDevice(harness.deviceNamed("fake_line").value_or(0)), kAudioHardwareNoError);
    auto sine = std::make_shared<SineState>();
    sine->step = 2 * 3.14159265358979 * 440 / 48000;
    ASSERT_EQ(unit->start(OutputUnitFormat{48000, 2}, RealtimeBlock{&renderSine, sine}),
              kAudioHardwareNoError);
    // The loop keeps running while the recorder records.
    std::atomic<bool> done{false};
    double lineRMS = -1;
    double speakersRMS = -1;
    std::thread recorder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lineRMS = recordRMS("fake_line", 1.0, scratch);
        speakersRMS = recordRMS("fake_speakers", 1.0, scratch);
        done = true;
    });
    // Short turns: the recorder's flag does not wake the loop.
    for (int i = 0; i < 200 && !done.load(); ++i) {
        harness.runFor(0.05);
    }
    recorder.join();
    EXPECT_NEAR(lineRMS, 0.5 / 1.41421356, 0.03);
    EXPECT_GE(speakersRMS, 0.0);
    EXPECT_LT(speakersRMS, 0.005);
    unit->stop();
}

TEST(PipeWireOutputUnit, RefusesAnUnknownDevice) {
    HardwareHarness harness;
    auto unit = harness.hardware->makeOutputUnit();
    EXPECT_NE(unit->setCurrentDevice(424242), kAudioHardwareNoError);
    EXPECT_NE(unit->setCurrentDevice(kAudioObjectUnknown), kAudioHardwareNoError);
}

} // namespace
} // namespace calmora::testing
