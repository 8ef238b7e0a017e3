#pragma once

#include "Hearing.h"
#include "PipeWireHardware.h"
#include "PollMainLoop.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace calmora::testing {

// The private PipeWire + WirePlumber the ctest fixture started (scripts/pw/pipewire-session), or one a test
// starts for itself. Points this process's environment at it.
class PipeWireSession {
public:
    // The fixture's session, shared by the tests.
    static std::string sharedDirectory();
    // Sets XDG_RUNTIME_DIR, XDG_CONFIG_HOME and XDG_STATE_HOME to `directory`'s, unsets PIPEWIRE_REMOTE and
    // friends.
    static void useEnvironment(const std::string& directory);
    // Starts a session of its own in `directory` (made afresh) and points the environment at it; stops it and
    // points the environment back at the shared one when destroyed.
    explicit PipeWireSession(std::string directory);
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    bool started() const { return m_started; }
    const std::string& directory() const { return m_directory; }
    void stop();
    pid_t daemonPID() const;

private:
    std::string m_directory;
    bool m_started = false;
};

// Runs a shell command; its exit status, its standard output in `output`.
int runCommand(const std::string& command, std::string* output = nullptr);

// A child process, killed (SIGINT, then SIGKILL) and reaped when destroyed.
class ChildProcess {
public:
    enum class Output { discarded, captured };
    explicit ChildProcess(const std::vector<std::string>& arguments, Output output = Output::discarded);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return m_pid; }
    // Sends `signal` and waits (up to 5 s, then SIGKILL); the exit status, or -1.
    int stop(int signal);
    bool running();
    // With Output::captured: what the child wrote to its standard output since the last call, without
    // waiting.
    std::string takeOutput();

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_output = -1;
};

// The session's pipewire-pulse (scripts/pw/pipewire-session starts it) answers `pactl info`, within 15 s: the
// Pulse programs the tests play (paplay) reach the server through it.
bool pulseServerAnswers();

// What a client bound to the "default" metadata before a change is told of the default output, from
// `pw-metadata -m`: a witness independent of our connection.
class DefaultSinkWitness {
public:
    DefaultSinkWitness();
    // Reads what the monitor printed since the last call; true once it has told the current default.
    bool poll();
    const std::string& sink() const { return m_sink; }
    int announcements() const { return m_announcements; }

private:
    ChildProcess m_monitor;
    std::string m_pending;
    std::string m_sink;
    int m_announcements = 0;
};

// Makes `name` the configured default output and waits until the session manager has made it the default.
// False when it did not within the deadline.
bool setDefaultOutput(const std::string& name, double deadlineSeconds = 15);

// A virtual output of the test's own on the shared server; removed, and waited for, when destroyed, so a test
// that fails halfway leaves the shared outputs as they were. Its node name must start with
// `TemporaryOutput::prefix` (the reset before each test removes any left by a crashed test).
class TemporaryOutput {
public:
    static constexpr const char* prefix = "test_output_";
    // `positions`: its channels, as `audio.position` takes them ("FL,FR", "MONO", "AUX0,AUX1", …).
    TemporaryOutput(const std::string& name, const std::string& description,
                    const std::string& positions = "FL,FR");
    ~TemporaryOutput();
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    bool created() const { return m_created; }
    // Removes it now (as a user unplugging it would); true when the server did.
    bool remove();

private:
    std::string m_name;
    bool m_created = false;
};

// A graph setting in the `settings` metadata (clock.force-rate, clock.force-quantum), forced for the life of
// the object and reset to 0 after it.
class ForcedGraphSetting {
public:
    ForcedGraphSetting(std::string key, int value);
    ~ForcedGraphSetting();
    ForcedGraphSetting(const ForcedGraphSetting&) = delete;
    ForcedGraphSetting& operator=(const ForcedGraphSetting&) = delete;

private:
    std::string m_key;
};

// Puts the shared server back as every test expects it: no test outputs, no forced rate or quantum, no
// `target.object` metadata, Fake Speakers the default. Runs before each test, since a crashed test runs no
// destructors.
void resetSharedServer();

// The default metadata and the metadata objects as a separate client sees them, for failure messages.
std::string defaultsSeenByServer();
// The state the server reports for a node ("suspended", "idle", "running"…), or what pw-cli said instead.
std::string nodeState(const std::string& nodeName);

// A WAV file of a steady stereo sine (sox), then `silenceAfterSeconds` of silence.
std::string makeTone(const std::string& path, double frequencyHz, double amplitude, double seconds,
                     double silenceAfterSeconds = 0);
// RMS of a recording's channels mixed (sox stat), or a negative value when it cannot be read.
double rmsOf(const std::string& path);
// A fresh scratch directory under the build tree.
std::string scratchDirectory(const std::string& name);
// A fresh folder with a short path, in the session's runtime folder, for what a deep checkout's scratch
// folder breaks: a socket's path is limited to 107 bytes (D-Bus allows 99), and fontconfig leaks memory when
// XDG_CONFIG_HOME is about 100 bytes long (which LeakSanitizer reports on the application).
std::string shortDirectory(const std::string& name);
// A copy of pw-cat (the one on PATH) in `folder` under `name`, run with --playback: the server knows its
// streams by that binary name (application.process.binary comes from the executable, so a symbolic link
// would not do). Empty when it could not be made.
std::string playerNamed(const std::string& folder, const std::string& name);

// The hand-back watchdog (calmora-handback) the route process `owner` started, or -1 when it has none.
pid_t handbackWatchdogOf(pid_t owner);
// Whether the process `pid` has ended (gone, or a zombie no one reaped yet).
bool processEnded(pid_t pid);

// An I/O block for routes the tests build by hand: output = input × `gain`, counting its calls.
struct GainState {
    float gain = 1;
    std::atomic<std::uint64_t> cycles{0};
};
void applyGain(void* state, const AudioIOCycle& cycle) noexcept CALMORA_NONBLOCKING;

// The loop and hardware a test drives.
struct HardwareHarness {
    PollMainLoop loop;
    std::unique_ptr<PipeWireHardware> hardware;
    CancelOperation unwatch;

    explicit HardwareHarness(PipeWireHardware::Options options = {});
    ~HardwareHarness();
    // Runs the loop until `done` or `seconds` pass (generous: WirePlumber reacts slowly on a loaded machine).
    bool runUntil(const std::function<bool()>& done, double seconds = 30);
    void runFor(double seconds) { loop.runFor(seconds); }
    // A short turn of the loop, for waits that must keep this connection dispatched.
    Pump pump() {
        return [this] { loop.runFor(0.01); };
    }

    std::optional<AudioObjectID> deviceNamed(const std::string& uid);
    std::vector<AudioObjectID> devices();
    std::optional<std::string> uidOf(AudioObjectID device);
    std::optional<std::string> nameOf(AudioObjectID device);
    std::optional<AudioObjectID> defaultOutput();
    bool hasDevice(AudioObjectID device);
};

} // namespace calmora::testing
