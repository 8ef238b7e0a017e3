/*
 * Drives a private PipeWire and WirePlumber session for the tests, mostly by running command-line
 * clients such as pw-cli, pw-metadata and sox and searching the text they print. Those clients,
 * like the test process itself, find their server through environment variables, so useEnvironment
 * has to run before anything connects. Changes made through a client take effect in other
 * processes at their own pace, so helpers that depend on one poll until it shows or a deadline
 * passes. resetSharedServer builds on these helpers to bring the shared session back to a known
 * state. HardwareHarness is the in-process side: it ties a PipeWireHardware to a poll loop that
 * the test turns by hand.
 */
#include "PipeWireTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace calmora::testing {
namespace {

// Goes into shell commands without quoting, unlike the directories that follow it, so the build
// must supply a path free of spaces and shell characters.
const char* const sessionScript = CALMORA_PIPEWIRE_SESSION_SCRIPT;

// Wraps the text in single quotes, inside which the shell expands nothing. A single quote in the
// text closes the string, adds an escaped quote and opens the string again: it's becomes
// 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string result = "'";
    for (const char c : text) {
        if (c == '\'') {
            result += "'\\''";
        } else {
            result += c;
        }
    }
    return result + "'";
}

} // namespace

std::string PipeWireSession::sharedDirectory() {
    // ctest runs two groups of tests on two servers side by side and names each test's server.
    const char* named = std::getenv("CALMORA_PIPEWIRE_SESSION_DIR");
    // A variable that is set but empty counts as unset and gives the directory built in at compile
    // time.
    return named != nullptr && *named != '\0' ? named : CALMORA_PIPEWIRE_SESSION_DIR;
}

void PipeWireSession::useEnvironment(const std::string& directory) {
    // The session keeps its sockets in a short folder of its own (socket paths are limited to 107 bytes).
    std::string runtime = directory + "/runtime";
    // When this file cannot be opened, getline leaves the string as it was, so the runtime folder
    // inside the session directory stays in use.
    std::ifstream named(directory + "/runtime-dir");
    std::getline(named, runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (directory + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (directory + "/state").c_str(), 1);
    // Values inherited from the developer's desktop session would send clients to another server
    // or load other plugins, so they are cleared before any are set for the prefix below.
    for (const char* name :
         {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR", "SPA_PLUGIN_DIR", "SPA_DATA_DIR",
          "PIPEWIRE_MODULE_DIR", "WIREPLUMBER_MODULE_DIR", "WIREPLUMBER_DATA_DIR", "WIREPLUMBER_CONFIG_DIR",
          "DBUS_SESSION_BUS_ADDRESS"}) {
        unsetenv(name);
    }
    // A session of the newer generation is met with its own client library when the test runs with it (ctest
    // puts the prefix first on LD_LIBRARY_PATH); the library's plugins and configuration must then come from
    // the same prefix, and never go to the system's older library. So do the modules and configuration of the
    // prefix's wpctl, which is first on PATH then (as scripts/pw/pipewire-session env sets them).
    std::string prefix;
    std::getline(std::ifstream(directory + "/prefix"), prefix);
    // The check looks at the library loaded at run time, not the headers. A version such as 0.3.48
    // starts with "0." and skips the block even when the session has a prefix; 1.2.0 enters it.
    if (!prefix.empty() && std::string(pw_get_library_version()).rfind("0.", 0) != 0) {
        const std::string lib = prefix + "/usr/lib/" + CALMORA_LIBRARY_ARCHITECTURE;
        setenv("SPA_PLUGIN_DIR", (lib + "/spa-0.2").c_str(), 1);
        setenv("SPA_DATA_DIR", (prefix + "/usr/share/spa-0.2").c_str(), 1);
        setenv("PIPEWIRE_MODULE_DIR", (lib + "/pipewire-0.3").c_str(), 1);
        setenv("PIPEWIRE_CONFIG_DIR", (prefix + "/usr/share/pipewire").c_str(), 1);
        setenv("WIREPLUMBER_MODULE_DIR", (lib + "/wireplumber-0.5").c_str(), 1);
        setenv("WIREPLUMBER_DATA_DIR", (prefix + "/usr/share/wireplumber").c_str(), 1);
        // A colon-separated search list: the session's own configuration comes first, ahead of the
        // prefix's stock files.
        setenv("WIREPLUMBER_CONFIG_DIR",
               (directory + "/config/wireplumber:" + prefix + "/usr/share/wireplumber").c_str(), 1);
    }
}

// The environment is switched even when the script failed, so a test has to check started() before
// relying on the server. The body reads m_directory because the parameter has been moved from by
// then.
PipeWireSession::PipeWireSession(std::string directory) : m_directory(std::move(directory)) {
    m_started = runCommand(std::string(sessionScript) + " start " + shellQuoted(m_directory)) == 0;
    useEnvironment(m_directory);
}

// The environment goes back to the shared session even if this one never started or was stopped
// earlier by hand, so the next test meets the server it expects.
PipeWireSession::~PipeWireSession() {
    stop();
    useEnvironment(sharedDirectory());
}

// Clearing m_started makes a second call, such as the destructor's after an explicit stop, do
// nothing.
void PipeWireSession::stop() {
    if (m_started) {
        runCommand(std::string(sessionScript) + " stop " + shellQuoted(m_directory));
        m_started = false;
    }
}

// Gives -1 when the pid file cannot be opened, since the extraction then leaves the variable
// alone.
pid_t PipeWireSession::daemonPID() const {
    std::ifstream file(m_directory + "/pipewire.pid");
    pid_t pid = -1;
    file >> pid;
    return pid;
}

// The braces group the whole command, so that the redirection covers each part of a list or
// pipeline. A redirection inside the command still wins: rmsOf's 2>&1 sends stderr to the captured
// output. The closing semicolon is added here, so the command must not end with one. Returns -1
// when the shell could not be started or did not exit normally.
int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(("{ " + command + "; } 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    std::size_t read = 0;
    // Reads to the end even when the caller wants no output: a command that prints more than the
    // pipe holds would otherwise block, or die of a broken pipe.
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, read);
    }
    const int status = pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe or spawn that fails is recorded as a test failure and leaves m_pid at -1, on which
// running() and stop() return at once.
ChildProcess::ChildProcess(const std::vector<std::string>& arguments, Output output) {
    // Everything the child needs is built here: nothing may allocate between fork and exec.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // The pointers borrow the strings in the arguments, which outlive the spawn call. The cast is
    // needed only because the exec interface takes non-const pointers.
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of every other program this process starts. A stray copy
    // of the write end would keep the reader from ever seeing the end of the output. The duplicate
    // made on the child's stdout does not carry the flag, so it survives the exec.
    if (output == Output::captured && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the output of " << arguments.front();
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each standard stream is replaced, so the child neither reads the terminal nor mixes its
    // messages into the test's output. Read-write access lets one open mode serve for stdin and
    // for the output streams.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fd == STDOUT_FILENO && output == Output::captured) {
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        }
    }
    // Passing environ hands on what useEnvironment set, which is how the child reaches the same
    // server.
    if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
        ADD_FAILURE() << "could not start " << arguments.front();
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write end, so that the child's exit ends the stream, and makes the
    // read end non-blocking, on which takeOutput relies.
    if (output == Output::captured) {
        ::close(pipeEnds[1]);
        m_output = pipeEnds[0];
        ::fcntl(m_output, F_SETFL, ::fcntl(m_output, F_GETFL) | O_NONBLOCK);
    }
}

// The child is stopped before its pipe is closed, so it cannot be hit by a broken pipe while it is
// still shutting down.
ChildProcess::~ChildProcess() {
    stop(SIGINT);
    if (m_output >= 0) {
        ::close(m_output);
    }
}

// The loop ends on an empty pipe (read gives -1), at the end of the stream (0) or at once when
// nothing is captured. The text may stop in the middle of a line, so a caller that needs whole
// lines has to keep the rest, as DefaultSinkWitness::poll does.
std::string ChildProcess::takeOutput() {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while (m_output >= 0 && (got = ::read(m_output, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Reaps the child if it has ended and drops its exit status: a stop() after this has returned
// false gives -1, not the status.
bool ChildProcess::running() {
    if (m_pid <= 0 || m_reaped) {
        return false;
    }
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_reaped = true;
        return false;
    }
    return true;
}

// Polls 500 times at 10 ms, which makes the 5 seconds. The m_reaped check matters because a reaped
// pid can be given to an unrelated process, which the signal would then hit. A child ended by a
// signal gives -1, as does one that had already been reaped.
int ChildProcess::stop(int signal) {
    if (m_pid <= 0 || m_reaped) {
        return -1;
    }
    kill(m_pid, signal);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_reaped = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught or ignored, so this wait may block without a limit of its own.
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_reaped = true;
    return -1;
}

// The deadline is looked at only after a failed attempt, so a pactl that is slow to answer can
// stretch the wait past it.
bool pulseServerAnswers() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (runCommand("pactl info >/dev/null 2>&1") != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

DefaultSinkWitness::DefaultSinkWitness()
    : m_monitor({"pw-metadata", "-m", "-n", "default"}, ChildProcess::Output::captured) {}

// Only complete lines are parsed; an unfinished one stays in m_pending for the next call. Once a
// default has been seen the result stays true, even for calls that read nothing new, so callers
// compare sink() to learn about a change.
bool DefaultSinkWitness::poll() {
    m_pending += m_monitor.takeOutput();
    for (std::size_t end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
        const std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        // The quote that closes the key keeps default.configured.audio.sink, the requested output,
        // from matching. For a value of {"name":"fake_speakers"} the match ends just before the f,
        // and the text up to the next quote is the name.
        static const std::string key = "key:'default.audio.sink' value:'{\"name\":\"";
        if (const std::size_t at = line.find(key); at != std::string::npos) {
            const std::size_t start = at + key.size();
            m_sink = line.substr(start, line.find('"', start) - start);
            ++m_announcements;
        }
    }
    return !m_sink.empty();
}

bool setDefaultOutput(const std::string& name, double deadlineSeconds) {
    // One binding, made before the change, watches it. While a client's binding of that metadata waits for
    // the session manager's answer, the server tells changes only to bindings that wait
    // (scripts/pw/pipewire-session), so a fresh pw-metadata every 20 ms made it likelier that the tests' own
    // connections missed the change.
    DefaultSinkWitness witness;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
    // Both waits below share the one deadline, so time spent on the first is taken from the
    // second.
    const auto waitFor = [&](const std::function<bool()>& done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    // Hearing the current default proves that the witness is bound before the change is made.
    if (!waitFor([&] { return witness.poll(); })) {
        return false;
    }
    // Writes the configured key only; the session manager answers by changing default.audio.sink,
    // which the witness follows. The name is inserted as it stands into JSON within single quotes,
    // so it must contain no quotes or backslashes. If it is the default already, the last wait
    // succeeds at once.
    runCommand("pw-metadata -n default 0 default.configured.audio.sink '{\"name\":\"" + name +
               "\"}' Spa:String:JSON");
    return waitFor([&] { return witness.poll() && witness.sink() == name; });
}

// The child shell expands the variable, so the message shows the runtime folder that clients
// really inherit.
std::string defaultsSeenByServer() {
    std::string text;
    runCommand("echo \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\"; pw-metadata -n default; pw-cli ls Metadata",
               &text);
    return "the server's view:\n" + text;
}

namespace {

// The closing quote is part of the search, so test_output_a is not found in test_output_ab.
bool nodeExists(const std::string& name) {
    std::string nodes;
    runCommand("pw-cli ls Node", &nodes);
    return nodes.find("node.name = \"" + name + "\"") != std::string::npos;
}

// The condition is tested before the clock, so one that already holds succeeds whatever the limit.
template <typename Condition>
bool waitUntil(Condition condition, double seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

// created() is true only when pw-cli succeeded and the node then appeared in the server's list.
// object.linger keeps the node alive after the pw-cli that made it disconnects. Name, description
// and positions go into the command unescaped, so they must hold no quotes.
TemporaryOutput::TemporaryOutput(const std::string& name, const std::string& description,
                                 const std::string& positions)
    : m_name(name) {
    // A wrong name is only recorded as a failure; construction goes on.
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    // WirePlumber 0.4.13 suspends an Audio/* node 5 s after it went idle even when the node has been removed
    // since, and crashes doing so (wp_node_send_command on a node without proxy), taking the shared session
    // down in the middle of a later test. Test outputs come and go within seconds: no suspend timer for them.
    m_created =
        runCommand(
            "pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = " + name +
            " node.description = \"" + description + "\" media.class = Audio/Sink audio.position = \"" +
            positions + "\" session.suspend-timeout-seconds = 0 object.linger = true }'") == 0 &&
        waitUntil([&] { return nodeExists(m_name); });
}

TemporaryOutput::~TemporaryOutput() {
    remove();
}

// The flag is cleared before the request, so a later call, including the destructor's, returns
// false without destroying anything again.
bool TemporaryOutput::remove() {
    if (!m_created) {
        return false;
    }
    m_created = false;
    runCommand("pw-cli destroy " + shellQuoted(m_name));
    return waitUntil([&] { return !nodeExists(m_name); });
}

ForcedGraphSetting::ForcedGraphSetting(std::string key, int value) : m_key(std::move(key)) {
    runCommand("pw-metadata -n settings 0 " + shellQuoted(m_key) + " " + std::to_string(value));
}

// Writes 0 and not the value found earlier, so objects for the same key do not nest: the first one
// destroyed lifts the force for both.
ForcedGraphSetting::~ForcedGraphSetting() {
    runCommand("pw-metadata -n settings 0 " + shellQuoted(m_key) + " 0");
}

void resetSharedServer() {
    // WirePlumber 0.4.13 has segfaulted in this shared session under the tests' churn, leaving every later
    // test without a session manager: a fresh session then, in the same folder and socket path.
    const std::string shared = PipeWireSession::sharedDirectory();
    // Signal 0 only asks whether the process exists. A missing pid file makes the command fail too
    // and so also restarts the session. This comes first because the later steps need a working
    // server.
    if (runCommand("kill -0 \"$(cat " + shellQuoted(shared + "/wireplumber.pid") + ")\"") != 0) {
        std::fprintf(stderr, "the shared session's WirePlumber is gone; starting the session again\n");
        EXPECT_EQ(runCommand(std::string(sessionScript) + " start " + shellQuoted(shared)), 0);
    }
    std::string nodes;
    runCommand("pw-cli ls Node", &nodes);
    const std::string marker = std::string("node.name = \"") + TemporaryOutput::prefix;
    // The marker ends with the prefix, so start steps back over the prefix to keep it in the name:
    // the marker has 25 characters and the prefix 12, so a match at 100 gives 113, the first
    // letter of test_output_. The search runs over text already fetched, which the removals do not
    // change.
    for (std::size_t at = nodes.find(marker); at != std::string::npos; at = nodes.find(marker, at + 1)) {
        const std::size_t start = at + marker.size() - std::string(TemporaryOutput::prefix).size();
        const std::string name = nodes.substr(start, nodes.find('"', start) - start);
        runCommand("pw-cli destroy " + shellQuoted(name));
    }
    for (const char* key : {"clock.force-rate", "clock.force-quantum"}) {
        runCommand(std::string("pw-metadata -n settings 0 ") + key + " 0");
    }
    // Entries look like: update: id:45 key:'target.object' value:'…' type:''
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    std::istringstream lines(metadata);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t id = line.find("id:");
        // The metadata is kept per object, so each entry is deleted under its own id. For id:45
        // the number is read from three characters on and ends at the space.
        if (line.find("key:'target.object'") != std::string::npos && id != std::string::npos) {
            runCommand("pw-metadata -n default -d " +
                       std::to_string(std::strtol(line.c_str() + id + 3, nullptr, 10)) + " target.object");
        }
    }
    // Done last, because removing an output above can itself move the default. A failure is
    // counted against the test about to start.
    EXPECT_TRUE(setDefaultOutput("fake_speakers")) << "the shared server's default output did not return";
}

// The 8 is the length of the searched text up to and including the opening quote. With state:
// "idle" found at 20, the name starts at 28, the closing quote is at 32, and 32 - 20 - 8 gives 4
// characters.
std::string nodeState(const std::string& nodeName) {
    std::string info;
    runCommand("pw-cli info " + shellQuoted(nodeName), &info);
    const std::size_t at = info.find("state: \"");
    return at == std::string::npos ? info : info.substr(at + 8, info.find('"', at + 8) - at - 8);
}

// The volume scales a full-scale sine, so the RMS to expect is the amplitude divided by the square
// root of 2: about 0.354 for 0.5. The path is returned whatever sox did.
std::string makeTone(const std::string& path, double frequencyHz, double amplitude, double seconds,
                     double silenceAfterSeconds) {
    std::ostringstream command;
    command << "sox -n -r 48000 -c 2 -b 16 " << shellQuoted(path) << " synth " << seconds << " sine "
            << frequencyHz << " vol " << amplitude << " pad 0 " << silenceAfterSeconds;
    runCommand(command.str());
    return path;
}

double rmsOf(const std::string& path) {
    std::string output;
    // `stat` reports on stderr; skip the first 0.2 s (the stream settling).
    runCommand("sox " + shellQuoted(path) + " -n trim 0.2 remix - stat 2>&1", &output);
    const std::size_t at = output.find("RMS     amplitude:");
    if (at == std::string::npos) {
        return -1;
    }
    // The label is 18 characters long, its run of spaces included; strtod skips the blanks before
    // the number.
    return std::strtod(output.c_str() + at + 18, nullptr);
}

// Deletes whatever the folder held, so two calls with the same name in one test lose the first
// call's files.
std::string scratchDirectory(const std::string& name) {
    // One folder per server: every generation's groups run side by side and use the same names.
    const std::filesystem::path server = std::filesystem::path(PipeWireSession::sharedDirectory()).filename();
    const std::filesystem::path path = std::filesystem::path(CALMORA_PIPEWIRE_SCRATCH_DIR) / server / name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path.string();
}

pid_t handbackWatchdogOf(pid_t owner) {
    std::error_code error;
    // With the error code, an unreadable /proc gives an empty range and the result -1 instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid …": the command may hold spaces and parentheses.
        const auto closing = line.rfind(')');
        // A process that ended after the folder was listed leaves an empty line and is passed
        // over.
        if (closing == std::string::npos) {
            continue;
        }
        // What follows the last parenthesis looks like " S 812 …", which gives state S and parent
        // 812.
        std::istringstream rest(line.substr(closing + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != owner) {
            continue;
        }
        // The executable is compared and not the command in stat, which the kernel cuts to 15
        // characters. The link cannot be read for a zombie, so an ended watchdog is not reported.
        const std::filesystem::path program = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && program.filename() == "calmora-handback") {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto closing = line.rfind(')');
    // The state letter stands two places after the parenthesis: in "812 (sleep) Z 1" the
    // parenthesis is at 10 and the Z at 12. A zombie counts as ended although its /proc entry
    // remains.
    return closing != std::string::npos && line.size() > closing + 2 && line[closing + 2] == 'Z';
}

// Empties an existing folder of that name first. The permissions are set explicitly so that the
// umask has no say in them.
std::string shortDirectory(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path path = std::filesystem::path(runtime != nullptr ? runtime : "/tmp") / name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// Runs on the audio thread, so it neither allocates nor locks. The smaller buffer count and byte
// size bound the copy: 2048 bytes in and 1024 out give 256 samples. Output beyond that is left
// untouched. gain is a plain float, so it has to be set before the route runs.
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
    // Relaxed order is enough for a bare count; a reader must not take it as a sign that other
    // data is ready.
    gain->cycles.fetch_add(1, std::memory_order_relaxed);
}

// The loop does not know the connection by itself: watching its descriptor is what gets server
// events dispatched, and only while the test turns the loop.
HardwareHarness::HardwareHarness(PipeWireHardware::Options options) {
    hardware = std::make_unique<PipeWireHardware>(loop, options);
    unwatch = loop.watch(hardware->fd(), [this] { hardware->dispatch(); });
}

// The watch goes first, since its handler uses hardware and the descriptor belongs to it.
HardwareHarness::~HardwareHarness() {
    unwatch();
    hardware.reset();
}

bool HardwareHarness::runUntil(const std::function<bool()>& done, double seconds) {
    // Short turns: a condition another thread makes true (a stream's data thread) does not wake the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look, in case the condition came true during the final turn.
            return done();
        }
        loop.runFor(0.02);
    }
    return true;
}

// A failed read and a value of another type both give an empty list, so callers cannot tell them
// from a server without devices.
std::vector<AudioObjectID> HardwareHarness::devices() {
    PropertyValue value;
    if (hardware->getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, value) != 0) {
        return {};
    }
    const auto* ids = std::get_if<std::vector<AudioObjectID>>(&value);
    return ids != nullptr ? *ids : std::vector<AudioObjectID>{};
}

std::optional<std::string> HardwareHarness::uidOf(AudioObjectID device) {
    return readString(*hardware, device, {kAudioDevicePropertyDeviceUID});
}

std::optional<std::string> HardwareHarness::nameOf(AudioObjectID device) {
    return readString(*hardware, device, {kAudioObjectPropertyName});
}

// A device whose UID cannot be read gives an empty optional, which equals no string, so it is
// passed over even in a search for an empty UID.
std::optional<AudioObjectID> HardwareHarness::deviceNamed(const std::string& uid) {
    for (const AudioObjectID device : devices()) {
        if (uidOf(device) == uid) {
            return device;
        }
    }
    return std::nullopt;
}

bool HardwareHarness::hasDevice(AudioObjectID device) {
    const std::vector<AudioObjectID> all = devices();
    return std::find(all.begin(), all.end(), device) != all.end();
}

std::optional<AudioObjectID> HardwareHarness::defaultOutput() {
    return readUInt32(*hardware, kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice});
}

} // namespace calmora::testing

namespace calmora::testing {

std::string playerNamed(const std::string& folder, const std::string& name) {
    std::string found;
    if (runCommand("command -v pw-cat", &found) != 0 || found.empty()) {
        return {};
    }
    // Drops the newline that the shell prints after the path, which would otherwise be taken as
    // part of the file name.
    found.erase(found.find_last_not_of('\n') + 1);
    const std::filesystem::path copy = std::filesystem::path(folder) / name;
    std::error_code error;
    // Resolves links to reach the real binary. The same error variable serves both steps, so a
    // failure in either gives the empty result.
    const std::filesystem::path original = std::filesystem::canonical(found, error);
    if (!error) {
        std::filesystem::copy_file(original, copy, std::filesystem::copy_options::overwrite_existing, error);
    }
    return error ? std::string() : copy.string();
}

} // namespace calmora::testing
