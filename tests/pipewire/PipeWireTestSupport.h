#pragma once

#include "PipeWireHardware.h"
#include "PollMainLoop.h"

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
    explicit ChildProcess(std::vector<std::string> arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return m_pid; }
    // Sends `signal` and waits (up to 5 s, then SIGKILL); the exit status, or -1.
    int stop(int signal);
    bool running();

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// A WAV file of a steady stereo sine (sox).
std::string makeTone(const std::string& path, double frequencyHz, double amplitude, double seconds);
// RMS of a recording's channels mixed (sox stat), or a negative value when it cannot be read.
double rmsOf(const std::string& path);
// Records what output `nodeName` plays for `seconds` (pw-record of the sink), then its RMS from 0.2 s on.
double recordRMS(const std::string& nodeName, double seconds, const std::string& scratchDirectory);
// A fresh scratch directory under the build tree.
std::string scratchDirectory(const std::string& name);

// The loop and hardware a test drives.
struct HardwareHarness {
    PollMainLoop loop;
    std::unique_ptr<PipeWireHardware> hardware;
    CancelOperation unwatch;

    explicit HardwareHarness(PipeWireHardware::Options options = {});
    ~HardwareHarness();
    // Runs the loop until `done` or `seconds` pass (generous: WirePlumber reacts slowly on a loaded machine).
    bool runUntil(const std::function<bool()>& done, double seconds = 15);
    void runFor(double seconds) { loop.runFor(seconds); }

    std::optional<AudioObjectID> deviceNamed(const std::string& uid);
    std::vector<AudioObjectID> devices();
    std::optional<std::string> uidOf(AudioObjectID device);
    std::optional<std::string> nameOf(AudioObjectID device);
    std::optional<AudioObjectID> defaultOutput();
    bool hasDevice(AudioObjectID device);
};

} // namespace calmora::testing
