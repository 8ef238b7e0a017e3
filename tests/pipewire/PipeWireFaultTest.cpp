/*
 * Puts the PipeWire audio hardware layer through changes and failures on a live server: outputs
 * that vanish or change rate, a daemon that stops, freezes or refuses, and a route process that is
 * killed. Tests act through a HardwareHarness and then run its loop until the expected state
 * shows, either in listener counts and properties or from outside, in what an output plays and
 * what the PipeWire tools list. Where the daemon itself is stopped or made to refuse, a private
 * PipeWireSession has to start before the harness, so that the harness connects to that one. The
 * killed-route tests start this same binary again as the route's owner, and the two processes meet
 * through an environment variable, a ready file and the server's default metadata.
 */
#include "ApplicationIdentity.h"
#include "AudioDeviceMonitor.h"
#include "OutputListener.h"
#include "PipeWireTestSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace calmora::testing {
namespace {

// Names no process to leave out and no output. The muting matters to the tests below: a captured
// stream goes silent on its own output, which is how they tell that the capture took hold. A test
// that needs one particular output sets deviceUID on the returned copy.
TapDescription everythingButUs() {
    TapDescription description;
    description.name = "Calmora System Audio";
    description.exclusive = true;
    description.mixdown = true;
    description.muteBehavior = TapMuteBehavior::muted;
    return description;
}

// A removed output has to be announced twice, on the device itself and on the system object's
// list, and its old ID must stop answering afterwards.
TEST(PipeWireHardwareChanges, DeviceRemovalReachesTheAliveAndDeviceListListeners) {
    HardwareHarness harness;
    TemporaryOutput temporary("test_output_temporary", "Temporary");
    ASSERT_TRUE(temporary.created());
    ASSERT_TRUE(harness.runUntil([&] { return harness.deviceNamed("test_output_temporary").has_value(); }));
    const AudioObjectID device = *harness.deviceNamed("test_output_temporary");
    int aliveCalls = 0;
    int listCalls = 0;
    PropertyListenerID aliveID = 0;
    PropertyListenerID listID = 0;
    // Both listeners are added after the device has been seen in the list and before it is
    // removed, so the removal happens while they are in place.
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
    ASSERT_TRUE(temporary.remove());
    EXPECT_TRUE(harness.runUntil([&] { return aliveCalls > 0 && listCalls > 0; }));
    // The ID held from before the removal must now give an error; an answer here would mean that
    // stale properties outlive the device.
    EXPECT_FALSE(harness.hasDevice(device));
    PropertyValue value;
    EXPECT_NE(harness.hardware->getPropertyData(device, {kAudioDevicePropertyDeviceUID}, value),
              kAudioHardwareNoError);
}

TEST(PipeWireHardwareChanges, RateChangeReachesTheNominalRateListener) {
    HardwareHarness harness;
    // An output that is not running starts at a forced rate, whatever it ran at last (an earlier test may
    // have left it at another rate); without a force it reports that last rate.
    ASSERT_TRUE(harness.runUntil([] { return nodeState("fake_headphones") == "suspended"; }))
        << "fake_headphones: " << nodeState("fake_headphones");
    const AudioObjectID device = harness.deviceNamed("fake_headphones").value_or(0);
    int calls = 0;
    PropertyListenerID listener = 0;
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  device, {kAudioDevicePropertyNominalSampleRate},
                  [&](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { ++calls; }, listener),
              kAudioHardwareNoError);
    // A read that leaves no double in the value counts as 0.0, which can never equal the forced
    // rate, so a failed read cannot end the first wait.
    const auto rate = [&] {
        PropertyValue value;
        harness.hardware->getPropertyData(device, {kAudioDevicePropertyNominalSampleRate}, value);
        const double* hz = std::get_if<double>(&value);
        return hz != nullptr ? *hz : 0.0;
    };
    const double initial = rate();
    // The forced rate must differ from the current one, or there is no change to announce: an
    // output at 48000 is forced to 44100, one already at 44100 is forced to 96000.
    const double forcedRate = initial == 44100.0 ? 96000.0 : 44100.0;
    int before = 0;
    {
        // The force lasts as long as this object, so the closing brace below is what lets the
        // output return to its first rate.
        ForcedGraphSetting forced("clock.force-rate", static_cast<int>(forcedRate));
        EXPECT_TRUE(harness.runUntil([&] { return calls > 0 && rate() == forcedRate; })) << rate();
        // Taken while the force still holds: the wait after the block then needs a further call,
        // and the calls that announced the forced rate cannot satisfy it.
        before = calls;
    }
    EXPECT_TRUE(harness.runUntil([&] { return calls > before && rate() == initial; })) << rate();
}

TEST(PipeWireDeviceMonitor, ListsTheOutputsSortedAndHidesTheRoutesOwnNodes) {
    HardwareHarness harness;
    int defaultChanges = 0;
    AudioDeviceMonitor monitor(*harness.hardware, harness.loop, [&] { ++defaultChanges; });
    monitor.start();
    EXPECT_TRUE(monitor.isListening());

    // The tap is made before the outputs are listed, so that the route has a node of its own which
    // the monitor must leave out.
    AudioObjectID tap = 0;
    ASSERT_EQ(harness.hardware->createProcessTap(everythingButUs(), tap), kAudioHardwareNoError);
    std::vector<std::string> names;
    for (const AudioDevice& device : monitor.outputDevices()) {
        names.push_back(device.name);
        // rfind with position 0 looks only at the start of the string and gives 0 exactly when the
        // UID begins with the prefix.
        EXPECT_NE(device.uid.rfind(aggregateUIDPrefix, 0), 0u) << device.uid;
    }
    // The expected order ignores case. Compared by bytes, "aux line out" would come last, since
    // 'a' (97) sorts after 'F' (70).
    EXPECT_EQ(names, (std::vector<std::string>{"aux line out", "Fake Headphones", "Fake Speakers"}));
    const std::optional<AudioDevice> defaultDevice = monitor.defaultOutputDevice();
    ASSERT_TRUE(defaultDevice);
    EXPECT_EQ(defaultDevice->uid, "fake_speakers");
    EXPECT_TRUE(monitor.hasSettableVolume(defaultDevice->id));

    ASSERT_TRUE(setDefaultOutput("fake_headphones"));
    // The monitor's callback runs from the harness loop, so the new default is read only after the
    // wait has seen the callback.
    EXPECT_TRUE(harness.runUntil([&] { return defaultChanges > 0; })) << defaultsSeenByServer();
    EXPECT_EQ(monitor.defaultOutputDevice().value_or(AudioDevice{}).uid, "fake_headphones");
    EXPECT_EQ(harness.hardware->destroyProcessTap(tap), kAudioHardwareNoError);
}

// Everything the route made is gone with the daemon; the calls answer with errors, quickly.
TEST(PipeWireHardwareFaults, DaemonStoppedWhileRunningGivesErrorsAndNoHang) {
    // A daemon of the test's own, because it is stopped halfway through. The harness must be built
    // after it and connect to it.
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
    // A complete running route: the tap feeds an aggregate on fake_headphones, which has a block
    // and is started. The daemon then disappears under live objects of each kind, not just under
    // an idle connection.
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
    // Losing the daemon counts as losing its devices, so the alive listener has to fire although
    // nobody removed this output. Only after that are the calls below timed.
    EXPECT_TRUE(harness.runUntil([&] { return aliveCalls > 0; }));
    const auto started = std::chrono::steady_clock::now();
    PropertyValue value;
    EXPECT_NE(harness.hardware->getPropertyData(device, {kAudioDevicePropertyDeviceUID}, value),
              kAudioHardwareNoError);
    EXPECT_NE(harness.hardware->createProcessTap(everythingButUs(), tap), kAudioHardwareNoError);
    // The results of these four releases are not checked, since their objects went with the
    // daemon. What counts is that they return: they fall inside the measured time.
    harness.hardware->stopDevice(aggregate, *proc);
    harness.hardware->destroyIOProcID(aggregate, *proc);
    harness.hardware->destroyAggregateDevice(aggregate);
    harness.hardware->destroyProcessTap(tap);
    auto unit = harness.hardware->makeOutputUnit();
    EXPECT_NE(unit->setCurrentDevice(device), kAudioHardwareNoError);
    // One limit for the whole group of calls since the clock was started. With a timeout of 1 s,
    // the eight calls would take about 8 s if each waited it out, so staying under 5 s shows that
    // they do not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // The dead connection does not keep the loop busy.
    rusage before{};
    // Processor time of the whole process, user and system together, over one second of running
    // the loop. A loop that kept waking for the closed connection would use close to 1000000
    // microseconds; the limit of 200000 is a fifth of one core.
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
    // Added while no daemon is there: registering must succeed without a connection, and the
    // listener must still be in place when one returns.
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  kAudioObjectSystemObject, {kAudioHardwarePropertyDevices},
                  [&](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { ++listChanges; },
                  listListener),
              kAudioHardwareNoError);
    // Uses the stopped session's directory again, so that the new daemon appears where the
    // existing harness was connected before.
    PipeWireSession restarted(session.directory());
    ASSERT_TRUE(restarted.started());
    // No hardware call is made between the restart and this wait, so the reconnection has to come
    // from the loop alone.
    EXPECT_TRUE(harness.runUntil([&] { return listChanges > 0; }));
    EXPECT_EQ(harness.hardware->connectionStatus(), kAudioHardwareNoError);
    EXPECT_TRUE(harness.deviceNamed("fake_headphones").has_value());
}

TEST(PipeWireHardwareFaults, RefusalByTheServerIsThePermissionError) {
    // readlink writes no terminating zero. The buffer starts zeroed and one byte less than its
    // size is offered, so the path always ends in a zero.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The variable names this binary as the client to turn away. It is set only around the start
    // of the session, so that sessions started later in this process do not refuse as well.
    setenv("CALMORA_PW_REJECT", self, 1);
    PipeWireSession session(scratchDirectory("refusing-session"));
    unsetenv("CALMORA_PW_REJECT");
    ASSERT_TRUE(session.started());
    HardwareHarness harness;
    // Building the harness does not fail when the server refuses. The refusal shows as this
    // status, and later calls repeat it.
    EXPECT_EQ(harness.hardware->connectionStatus(), kAudioDevicePermissionsError);
    AudioObjectID tap = 0;
    EXPECT_EQ(harness.hardware->createProcessTap(everythingButUs(), tap), kAudioDevicePermissionsError);
    PropertyValue value;
    // The device list must be an error too. An empty list would look like a machine without
    // outputs.
    EXPECT_NE(
        harness.hardware->getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, value),
        kAudioHardwareNoError);
}

// The daemon is frozen, not ended: its socket stays open and no disconnection is reported, so the
// configured timeout is the only thing that can end the call.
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
    // Measured before the daemon is resumed, so the time is the call's own.
    const auto took = std::chrono::steady_clock::now() - started;
    // Resumed before the checks, so that the harness and the session are taken down against a
    // daemon that answers, whatever the checks find.
    kill(session.daemonPID(), SIGCONT);
    EXPECT_NE(status, kAudioHardwareNoError);
    EXPECT_LT(took, std::chrono::seconds(3));
}

// The other half of the next test, in a process of its own (this binary started again): makes a tap, says so
// in the file named by CALMORA_TEST_READY_FILE, and runs until it is killed.
TEST(PipeWireHardwareFaults, DISABLED_TapHolderProcess) {
    // Handed over by startHolder through the environment. Without it the test fails at once, as
    // when it is run by hand.
    const char* ready = std::getenv("CALMORA_TEST_READY_FILE");
    ASSERT_NE(ready, nullptr);
    HardwareHarness harness;
    // The route's output is the one the next test's stream asked for: that stream is captured.
    TapDescription tapDescription = everythingButUs();
    tapDescription.deviceUID = "fake_line";
    AudioObjectID tap = 0;
    ASSERT_EQ(harness.hardware->createProcessTap(tapDescription, tap), kAudioHardwareNoError);
    // A running route: the tap takes the streams once a started device plays it.
    AggregateDeviceDescription description;
    description.name = "Calmora";
    description.uid = std::string(aggregateUIDPrefix) + "HOLDER";
    description.mainSubDeviceUID = "fake_line";
    description.taps = {{readString(*harness.hardware, tap, {kAudioTapPropertyUID}).value_or(""), true}};
    AudioObjectID aggregate = 0;
    ASSERT_EQ(harness.hardware->createAggregateDevice(description, aggregate), kAudioHardwareNoError);
    std::optional<AudioDeviceIOProcID> proc;
    // The block copies nothing to the output. A tone captured by this route is therefore not heard
    // on fake_line at all, and the tests that start the holder wait for exactly that silence.
    auto noop = [](void*, const AudioIOCycle&) noexcept CALMORA_NONBLOCKING {};
    ASSERT_EQ(harness.hardware->createIOProcIDWithBlock(aggregate, RealtimeBlock{noop, nullptr}, proc),
              kAudioHardwareNoError);
    ASSERT_EQ(harness.hardware->startDevice(aggregate, *proc), kAudioHardwareNoError);
    // Written last, once the device has started, so the file's existence means a running route.
    // The temporary stream closes at the end of the statement, which puts the text on disk.
    std::ofstream(ready) << "tap\n";
    // An upper bound, so that a holder whose parent never kills it still ends by itself.
    harness.runFor(60);
}

std::string defaultMetadata() {
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    return metadata;
}

// True while an entry in the default metadata mentions a route's node, which is the sign that
// streams have been pointed at a capture sink. A plain text search is enough because the route's
// node names begin with this prefix.
bool prefixListed() {
    return defaultMetadata().find(aggregateUIDPrefix) != std::string::npos;
}

// Starts the holder (this binary again, running DISABLED_TapHolderProcess) and waits until its route has
// taken the streams; false when it did not.
bool startHolder(const std::string& scratch, HardwareHarness& observer,
                 std::unique_ptr<ChildProcess>& holder) {
    const std::string ready = scratch + "/holder-ready";
    // One test starts a holder twice in the same scratch directory. A file left by the first would
    // make the second look ready before it had made anything.
    std::filesystem::remove(ready);
    // A child gets the environment as it is when it starts, so this has to come before the
    // ChildProcess below and can be undone right after it.
    setenv("CALMORA_TEST_READY_FILE", ready.c_str(), 1);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return false;
    }
    // The filter alone would select nothing that runs: gtest skips a test named DISABLED_ unless
    // the other flag is given as well. The caller owns the process, since it decides when and how
    // to kill it.
    holder = std::make_unique<ChildProcess>(
        std::vector<std::string>{self, "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=PipeWireHardwareFaults.DISABLED_TapHolderProcess"});
    unsetenv("CALMORA_TEST_READY_FILE");
    // Both signs are needed. The file tells that the device started, the metadata that streams
    // were moved to it, and the second can follow the first by a moment.
    return observer.runUntil([&] { return std::filesystem::exists(ready) && prefixListed(); }, 30);
}

// A paplay client of a name of its own whose output the session manager remembers as fake_line: moved
// there once by the user in an earlier run, as `pactl move-sink-input` does.
bool rememberFakeLineFor(const std::string& identity, const std::string& tone, HardwareHarness& harness) {
    // The caller has to play again under the same client name, because the remembered output
    // belongs to that name.
    ChildProcess earlier({"paplay", "--client-name=" + identity, tone});
    // Hearing the tone on fake_speakers first shows that nothing is remembered for this name yet.
    // A sine of peak 0.5 has an RMS of 0.5 / 1.41421356, about 0.354.
    if (!hears("fake_speakers", rmsNear(0.5 / 1.41421356, 0.03))) {
        return false;
    }
    std::string index;
    harness.runUntil([&] {
        std::string listing;
        runCommand("pactl list sink-inputs", &listing);
        std::istringstream lines(listing);
        std::string line;
        std::string current;
        while (std::getline(lines, line)) {
            // An entry opens with its number and gives its properties on later lines, so the
            // latest number is kept until the client's name turns up. "Sink Input #" is 12
            // characters long: "Sink Input #57" yields "57".
            if (const auto at = line.find("Sink Input #"); at != std::string::npos) {
                current = line.substr(at + 12);
            } else if (line.find("application.name = \"" + identity + "\"") != std::string::npos) {
                index = current;
            }
        }
        return !index.empty();
    });
    // The checks run in this order for a reason: with no index found, no move command is sent, and
    // the listening starts only once the move was accepted.
    if (index.empty() || runCommand("pactl move-sink-input " + index + " fake_line") != 0 ||
        !hears("fake_line", rmsNear(0.5 / 1.41421356, 0.03))) {
        return false;
    }
    earlier.stop(SIGINT);
    // The session manager writes its memory a second after a change.
    harness.runFor(1.5);
    return true;
}

// A route process killed with SIGKILL: its watchdog puts back, within 2 s, what each captured stream's
// `target.object` held before the route (WirePlumber 0.5's `target.node = -1` over it too), so the stream
// plays on the output it chose, and no entry names the vanished capture sink. Then the watchdog exits.
// The streams chose the killed route's output (so they were captured): by their program's own target, and
// by the session manager's memory of the user's choice.
TEST(PipeWireHardwareFaults, AKilledRoutesStreamsPlayWhereTheyChoseWithinTwoSeconds) {
    const std::string scratch = scratchDirectory("killed-handback");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, 0.5, 120);
    constexpr double toneRMS = 0.5 / 1.41421356;
    // paplay and pactl speak the PulseAudio protocol, so the remembered case needs that server to
    // be up.
    ASSERT_TRUE(pulseServerAnswers());
    HardwareHarness observer;
    struct Case {
        const char* name;
        bool remembered; // paplay with a remembered output, else pw-play --target
    };
    for (const Case& killedCase : {Case{"pw-play --target fake_line", false},
                                   Case{"paplay, its output remembered by the session manager", true}}) {
        SCOPED_TRACE(killedCase.name);
        std::unique_ptr<ChildProcess> play;
        if (killedCase.remembered) {
            const std::string identity = "calmora-test-killed-" + std::to_string(getpid());
            ASSERT_TRUE(rememberFakeLineFor(identity, tone, observer));
            // No output is given on this command line. It can reach fake_line only through the
            // memory made just above, which the check after the branches confirms.
            play = std::make_unique<ChildProcess>(
                std::vector<std::string>{"paplay", "--client-name=" + identity, tone});
        } else {
            play = std::make_unique<ChildProcess>(
                std::vector<std::string>{"pw-play", "--target", "fake_line", tone});
        }
        ASSERT_TRUE(hears("fake_line", rmsNear(toneRMS, 0.03)));

        std::unique_ptr<ChildProcess> holder;
        ASSERT_TRUE(startHolder(scratch, observer, holder)) << defaultMetadata();
        // Looked up while the holder is alive, because the search starts from the holder's process
        // ID.
        const pid_t watchdog = handbackWatchdogOf(holder->pid());
        EXPECT_GT(watchdog, 0) << "the route started no watchdog";
        // Silence proves the capture. Without it, the tone heard after the kill could be one that
        // had never left.
        ASSERT_TRUE(hears("fake_line", silence())) << "captured";

        // Connected before the kill, so that the time a listener needs to connect does not count
        // as time the stream was away.
        OutputListener listener("fake_line");
        ASSERT_TRUE(listener.connected());
        constexpr double windowSeconds = 0.2;
        const auto killed = std::chrono::steady_clock::now();
        holder->stop(SIGKILL);
        EXPECT_TRUE(hears(listener, rmsNear(toneRMS, 0.03).over(windowSeconds, 0), {}, nullptr, 8))
            << "back on fake_line";
        // hears returns after a whole window at the right level, so the stream was back one window
        // earlier: a return 1.3 s after the kill means the tone was back after 1.1 s.
        const double backSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count() - windowSeconds;
        std::cout << "[ figure   ] " << killedCase.name << ": plays on fake_line again " << backSeconds
                  << " s after SIGKILL\n";
        // Hearing the tone is not enough, since leftover entries would affect later streams. Both
        // the names of the vanished sink and the -1 written over target.node have to go.
        EXPECT_TRUE(observer.runUntil(
            [&] {
                const std::string metadata = defaultMetadata();
                return metadata.find(aggregateUIDPrefix) == std::string::npos &&
                       metadata.find("key:'target.node' value:'-1'") == std::string::npos;
            },
            8))
            << defaultMetadata();
        // A missing watchdog has already been reported above. It passes here, so that one cause
        // does not give two failures.
        EXPECT_TRUE(watchdog <= 0 || observer.runUntil([&] { return processEnded(watchdog); }, 8))
            << "the watchdog outlived its work";
        // Ended before the next case, whose level checks on fake_line expect a single tone.
        play->stop(SIGINT);
    }
}

// A route stopped as the application stops it leaves no watchdog behind, at once.
TEST(PipeWireHardwareFaults, AStoppedRouteLeavesNoWatchdog) {
    HardwareHarness harness;
    AudioObjectID tap = 0;
    // The tap alone brings up the watchdog; no aggregate or started device is needed.
    ASSERT_EQ(harness.hardware->createProcessTap(everythingButUs(), tap), kAudioHardwareNoError);
    const pid_t watchdog = handbackWatchdogOf(getpid());
    ASSERT_GT(watchdog, 0);
    EXPECT_EQ(harness.hardware->destroyProcessTap(tap), kAudioHardwareNoError);
    EXPECT_TRUE(harness.runUntil([&] { return processEnded(watchdog); }, 2));
    // The watchdog is looked up under this process, which therefore also has to collect it once it
    // has exited. -1 means that no such process is found any more.
    EXPECT_EQ(handbackWatchdogOf(getpid()), -1) << "not reaped";
}

// Where the watchdog died with the route (both killed), the route's `target.object` entries stay; the next
// start clears them, so the streams play where they asked to again. The stream asked for the killed route's
// output: a stream sent elsewhere is never captured.
TEST(PipeWireHardwareFaults, NextStartClearsTargetsLeftByAKilledRoute) {
    const std::string scratch = scratchDirectory("killed");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, 0.5, 120);
    ChildProcess play({"pw-play", "--target", "fake_line", tone});
    ASSERT_TRUE(hears("fake_line", rmsNear(0.5 / 1.41421356, 0.03)));

    HardwareHarness observer;
    std::unique_ptr<ChildProcess> holder;
    ASSERT_TRUE(startHolder(scratch, observer, holder)) << defaultMetadata();
    EXPECT_TRUE(hears("fake_line", silence()));
    const pid_t watchdog = handbackWatchdogOf(holder->pid());
    ASSERT_GT(watchdog, 0);
    // The watchdog goes first, and its end is awaited. If the holder died while it still ran, it
    // would clear the entries that this test needs left behind.
    ASSERT_EQ(kill(watchdog, SIGKILL), 0);
    ASSERT_TRUE(observer.runUntil([&] { return processEnded(watchdog); }));
    holder->stop(SIGKILL);
    // The killed process's capture sink goes with it; its metadata entries stay until someone clears them.
    ASSERT_TRUE(observer.runUntil([&] {
        std::string nodes;
        runCommand("pw-cli ls Node", &nodes);
        return nodes.find(aggregateUIDPrefix) == std::string::npos;
    }));
    // The observer has been connected all along and has not cleared the entries, so what removes
    // them below is the new start.
    EXPECT_TRUE(prefixListed()) << "stale entries expected";

    {
        // Connecting is all this harness does; no tap or device is made. The stream is not
        // restarted either, and must return to fake_line through the target it asked for itself.
        HardwareHarness harness;
        EXPECT_TRUE(harness.runUntil([&] { return !prefixListed(); })) << defaultMetadata();
    }
    EXPECT_TRUE(hears("fake_line", rmsNear(0.5 / 1.41421356, 0.03)));
}

// A call that the daemon does not confirm in time fails, and leaves nothing behind once the daemon runs
// again: not the capture sink or the streams moved into it, not the filter, not a running block. The daemon
// is stopped just before the call's last wait, after it has sent all its requests.
TEST(PipeWireHardwareFaults, ACallTheDaemonDoesNotConfirmLeavesNothingBehind) {
    PipeWireSession session(scratchDirectory("unconfirmed-session"));
    ASSERT_TRUE(session.started());
    const std::string tone = makeTone(scratchDirectory("unconfirmed") + "/tone.wav", 440, 0.5, 300);
    constexpr double toneRMS = 0.5 / 1.41421356;
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03)));
    const pid_t daemon = session.daemonPID();
    // The closing quote is left out of the search, so the argument may be a full node name or just
    // its beginning.
    const auto nodeNamedWith = [](std::string_view prefix) {
        std::string nodes;
        runCommand("pw-cli ls Node", &nodes);
        return nodes.find("node.name = \"" + std::string(prefix)) != std::string::npos;
    };
    // Begins with the common prefix but is longer, which lets the checks tell the filter from the
    // capture sink. When createAggregateDevice fails, the sink made by the earlier call is still
    // rightly there.
    const std::string aggregateUID = std::string(aggregateUIDPrefix) + "UNCONFIRMED";

    for (const std::string call : {"createProcessTap", "createAggregateDevice", "startDevice"}) {
        SCOPED_TRACE(call);
        PipeWireHardware::Options options;
        options.timeoutSeconds = 2;
        bool stopped = false;
        // Freezes the daemon only at the call under test, and once, even if that call confirms
        // more than one step. The flag is set only when the signal was delivered.
        options.beforeConfirming = [&](std::string_view at) {
            if (at == call && !stopped) {
                stopped = kill(daemon, SIGSTOP) == 0;
            }
        };
        HardwareHarness harness(options);
        AudioHardware& hardware = *harness.hardware;
        AudioObjectID tap = 0;
        AudioObjectID aggregate = 0;
        std::optional<AudioDeviceIOProcID> proc;
        auto gain = std::make_shared<GainState>();
        // The calls run in their usual order until one fails. In the startDevice pass, the tap and
        // the aggregate are made normally and only the last call meets a frozen daemon.
        OSStatus status = hardware.createProcessTap(everythingButUs(), tap);
        if (status == kAudioHardwareNoError) {
            AggregateDeviceDescription description;
            description.name = "Calmora";
            description.uid = aggregateUID;
            description.mainSubDeviceUID = "fake_headphones";
            description.taps = {{readString(hardware, tap, {kAudioTapPropertyUID}).value_or(""), true}};
            status = hardware.createAggregateDevice(description, aggregate);
        }
        if (status == kAudioHardwareNoError) {
            ASSERT_EQ(hardware.createIOProcIDWithBlock(aggregate, RealtimeBlock{&applyGain, gain}, proc),
                      kAudioHardwareNoError);
            status = hardware.startDevice(aggregate, *proc);
        }
        // Resumed before anything is checked: a failed ASSERT leaves the test at once, and the
        // pw-cli and pw-metadata commands below need a daemon that answers.
        kill(daemon, SIGCONT);
        // Shows that the freeze took place. Otherwise an error from some other cause would pass
        // for the timeout.
        ASSERT_TRUE(stopped);
        EXPECT_NE(status, kAudioHardwareNoError);

        // What the failed call made is gone.
        if (call == "createProcessTap") {
            EXPECT_TRUE(harness.runUntil([&] { return !nodeNamedWith(aggregateUIDPrefix); }))
                << "the capture sink is still there";
        } else if (call == "createAggregateDevice") {
            EXPECT_TRUE(harness.runUntil([&] { return !nodeNamedWith(aggregateUID); }))
                << "the filter is still there";
        } else {
            EXPECT_TRUE(hears("fake_headphones", silence(), harness.pump()));
            // applyGain shares this state with the test. A count of zero after the daemon has
            // resumed means that the late start never set the block going.
            EXPECT_EQ(gain->cycles.load(), 0u) << "the block runs";
        }
        // The caller releases what the calls before it made; then every stream plays where it did.
        if (proc) {
            // Released from the newest to the oldest, block, aggregate, tap, as each was built on
            // the next. The guards skip what this pass did not get to make.
            hardware.stopDevice(aggregate, *proc);
            hardware.destroyIOProcID(aggregate, *proc);
        }
        if (aggregate != 0) {
            hardware.destroyAggregateDevice(aggregate);
        }
        if (tap != 0) {
            hardware.destroyProcessTap(tap);
        }
        // The common end of the three passes: no node of the route and no stream target left, so
        // that the next pass starts from a clean graph.
        EXPECT_TRUE(harness.runUntil([&] {
            return !nodeNamedWith(aggregateUIDPrefix) &&
                   defaultMetadata().find("target.object") == std::string::npos;
        })) << defaultMetadata();
        EXPECT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03), harness.pump()));
    }
}

// Kept from one cycle to the next, so that the wave continues where the last buffer ended instead
// of jumping. The step is in radians per frame, and the channel count must match the format given
// to start, since the renderer divides the buffer by it.
struct SineState {
    double phase = 0;
    double step = 0;
    std::uint32_t channels = 2;
};

// Runs as a realtime block, so it only computes and writes: no allocation, lock or exception.
void renderSine(void* state, const AudioIOCycle& cycle) noexcept CALMORA_NONBLOCKING {
    auto* sine = static_cast<SineState*>(state);
    const AudioBuffer& buffer = cycle.output->buffers[0];
    // The buffer's size is in bytes and its samples are interleaved floats: 4096 bytes for 2
    // channels are 4096 / (4 * 2) = 512 frames. The second channel of frame 3 is then at index 3 *
    // 2 + 1 = 7.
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
    HardwareHarness harness;
    auto unit = harness.hardware->makeOutputUnit();
    ASSERT_EQ(unit->setCurrentDevice(harness.deviceNamed("fake_line").value_or(0)), kAudioHardwareNoError);
    auto sine = std::make_shared<SineState>();
    // About 0.0576 radians per frame, or some 109 frames for each period of the 440 Hz tone. The
    // 48000 must be the rate passed to start, or the pitch is off.
    sine->step = 2 * 3.14159265358979 * 440 / 48000;
    ASSERT_EQ(unit->start(OutputUnitFormat{48000, 2}, RealtimeBlock{&renderSine, sine}),
              kAudioHardwareNoError);
    EXPECT_TRUE(hears("fake_line", rmsNear(0.5 / 1.41421356, 0.03), harness.pump()));
    // Silence here shows that the unit plays to the output it was given, and not to this one as
    // well.
    EXPECT_TRUE(hears("fake_speakers", silence(), harness.pump()));
    unit->stop();
}

// An ID that belongs to no device and the reserved unknown ID are both turned down when the device
// is chosen, before any start.
TEST(PipeWireOutputUnit, RefusesAnUnknownDevice) {
    HardwareHarness harness;
    auto unit = harness.hardware->makeOutputUnit();
    EXPECT_NE(unit->setCurrentDevice(424242), kAudioHardwareNoError);
    EXPECT_NE(unit->setCurrentDevice(kAudioObjectUnknown), kAudioHardwareNoError);
}

} // namespace
} // namespace calmora::testing
