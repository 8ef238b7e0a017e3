#include "PipeWireTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace calmora::testing {
namespace {

const char* const sessionScript = CALMORA_PIPEWIRE_SESSION_SCRIPT;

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
    return CALMORA_PIPEWIRE_SESSION_DIR;
}

void PipeWireSession::useEnvironment(const std::string& directory) {
    setenv("XDG_RUNTIME_DIR", (directory + "/runtime").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (directory + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (directory + "/state").c_str(), 1);
    for (const char* name :
         {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        unsetenv(name);
    }
}

PipeWireSession::PipeWireSession(std::string directory) : m_directory(std::move(directory)) {
    m_started = runCommand(std::string(sessionScript) + " start " + shellQuoted(m_directory)) == 0;
    useEnvironment(m_directory);
}

PipeWireSession::~PipeWireSession() {
    stop();
    useEnvironment(sharedDirectory());
}

void PipeWireSession::stop() {
    if (m_started) {
        runCommand(std::string(sessionScript) + " stop " + shellQuoted(m_directory));
        m_started = false;
    }
}

pid_t PipeWireSession::daemonPID() const {
    std::ifstream file(m_directory + "/pipewire.pid");
    pid_t pid = -1;
    file >> pid;
    return pid;
}

int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(("{ " + command + "; } 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, read);
    }
    const int status = pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(std::vector<std::string> arguments) {
    m_pid = fork();
    if (m_pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    stop(SIGINT);
}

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
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_reaped = true;
    return -1;
}

std::string makeTone(const std::string& path, double frequencyHz, double amplitude, double seconds) {
    std::ostringstream command;
    command << "sox -n -r 48000 -c 2 -b 16 " << shellQuoted(path) << " synth " << seconds << " sine "
            << frequencyHz << " vol " << amplitude;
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
    return std::strtod(output.c_str() + at + 18, nullptr);
}

double recordRMS(const std::string& nodeName, double seconds, const std::string& scratch) {
    static int counter = 0;
    const std::string path = scratch + "/record-" + std::to_string(++counter) + ".wav";
    {
        ChildProcess record(
            {"pw-record", "-P", "{ stream.capture.sink = true }", "--target", nodeName, path});
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        record.stop(SIGINT);
    }
    return rmsOf(path);
}

std::string scratchDirectory(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(CALMORA_PIPEWIRE_SCRATCH_DIR) / name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path.string();
}

HardwareHarness::HardwareHarness(PipeWireHardware::Options options) {
    hardware = std::make_unique<PipeWireHardware>(loop, options);
    unwatch = loop.watch(hardware->fd(), [this] { hardware->dispatch(); });
}

HardwareHarness::~HardwareHarness() {
    unwatch();
    hardware.reset();
}

bool HardwareHarness::runUntil(const std::function<bool()>& done, double seconds) {
    return loop.runUntil(done, seconds);
}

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
