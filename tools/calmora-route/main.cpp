// calmora-route: runs the system-wide route from the command line on the PipeWire hardware layer.
//   calmora-route [--output NAME] [--mode balanced|dialogue|night] [--seconds N] [--exclude BINARY]...
// Prints the route's state changes and, once a second, the meters; stops on Ctrl-C / SIGTERM or after N
// seconds, with every stream back where it was. Exits 1, with the route's last error on stderr, when the
// route never became active.

#include "AudioDeviceMonitor.h"
#include "AudioRouteController.h"
#include "ExcludedApplications.h"
#include "HardwareRouteBackend.h"
#include "PipeWireHardware.h"
#include "PollMainLoop.h"
#include "SettingsRecords.h"
#include "SoundProfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace calmora;

struct Options {
    std::optional<std::string> output;
    SoundMode mode = SoundMode::balanced;
    double seconds = 0;                // 0: until a signal
    std::vector<std::string> excluded; // binary names, each once
    bool help = false;
    bool version = false;
};

// help2man makes the manual page from this: "Usage:" lines are the synopsis, the paragraph after them the
// description, "Options:" heads the options, each on a line starting with two spaces; an option's text and
// its continuation lines start in one column (help2man breaks it into two paragraphs otherwise).
const char* const usage =
    "Usage: calmora-route [--output NAME] [--mode balanced|dialogue|night] [--seconds N] [--exclude "
    "BINARY]...\n"
    "  or:  calmora-route --help | --version\n"
    "\n"
    "Runs the live route on PipeWire: every other application's playback is captured, levelled and played\n"
    "on the chosen output. Prints the route's state changes and its meters once a second, and stops on\n"
    "Ctrl-C or after N seconds with every stream back where it was.\n"
    "\n"
    "Options:\n"
    "  --output NAME     the output's node name or description (default: the default output,\n"
    "                    followed when it changes)\n"
    "  --mode M          the sound mode (default balanced)\n"
    "  --seconds N       stop after N seconds (default: run until Ctrl-C)\n"
    "  --exclude BINARY  leave the sound of this program where it plays, unlevelled; BINARY is its\n"
    "                    binary name as the sound server knows it (application.process.binary, as\n"
    "                    pw-dump shows it: 'steam', not '/usr/bin/steam'); may be given many times\n"
    "  --help            print this help\n"
    "  --version         print the version\n";

std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            return options;
        }
        if (name == "--version") {
            options.version = true;
            return options;
        }
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--output") {
            options.output = value;
        } else if (name == "--mode") {
            const std::optional<SoundMode> mode = soundModeFromRawValue(value);
            if (!mode) {
                error = "--mode wants balanced, dialogue or night, not '" + value + "'";
                return std::nullopt;
            }
            options.mode = *mode;
        } else if (name == "--seconds") {
            char* end = nullptr;
            options.seconds = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end != '\0' || !(options.seconds > 0)) {
                error = "--seconds wants a positive number, not '" + value + "'";
                return std::nullopt;
            }
        } else if (name == "--exclude") {
            if (value.empty() || value.find('/') != std::string::npos ||
                value.size() > ExcludedApplications::maxNameBytes) {
                error = "--exclude wants a program's binary name (like 'steam'), not '" + value + "'";
                return std::nullopt;
            }
            if (std::find(options.excluded.begin(), options.excluded.end(), value) ==
                options.excluded.end()) {
                if (options.excluded.size() >= ExcludedApplications::maxEntries) {
                    error = "--exclude can leave out at most " +
                            std::to_string(ExcludedApplications::maxEntries) + " programs";
                    return std::nullopt;
                }
                options.excluded.push_back(value);
            }
        } else {
            error = "unknown option " + name;
            return std::nullopt;
        }
    }
    return options;
}

// The real backend, keeping the text of the last start that failed: the controller's recovering state does
// not carry it, and a route that never ran must say why.
class ErrorKeepingBackend : public RouteBackend {
public:
    explicit ErrorKeepingBackend(AudioHardware& hardware) : m_real(hardware) {}

    MakeSessionResult makeSession(const AudioDevice& device, const DSPProfile& profile, bool bypass,
                                  const std::function<void()>& onTapCreated) override {
        MakeSessionResult result = m_real.makeSession(device, profile, bypass, onTapCreated);
        if (const auto* error = std::get_if<RouteError>(&result)) {
            lastError = error->description();
            refusedForOtherRoute = error->error == RouteError::Case::anotherRoute;
        }
        return result;
    }
    CancelOperation observeDevice(std::uint32_t deviceID, std::function<void()> onChange) override {
        return m_real.observeDevice(deviceID, std::move(onChange));
    }
    CancelOperation observeServerReturn(std::function<void()> onReturn) override {
        return m_real.observeServerReturn(std::move(onReturn));
    }

    OSStatus setExcludedBinaries(std::vector<std::string> binaries) {
        return m_real.setExcludedBinaries(std::move(binaries));
    }

    std::string lastError;
    // The last start was refused because another route runs on the server: waiting would change nothing.
    bool refusedForOtherRoute = false;

private:
    HardwareRouteBackend m_real;
};

// The command line has no sleep/wake notifications.
class NoSleepWake : public SleepWakeSource {
public:
    // Neither callback is ever called, so there is nothing to cancel.
    CancelOperation observe(std::function<void()>, std::function<void()>) override { return {}; }
};

// Global because a signal handler is passed no context. onSignal() writes to [1] and the main loop
// watches [0], which turns a signal into an ordinary loop event.
int signalPipe[2] = {-1, -1};

// Uses write(), one of the few calls allowed in a handler. errno is put back because the signal
// may land between a failed call elsewhere and the check of its errno.
void onSignal(int) {
    const int saved = errno;
    // The byte's value means nothing, only its arrival. If the pipe is full the write fails
    // without blocking, and the bytes already waiting wake the loop anyway.
    const char byte = 1;
    (void)!write(signalPipe[1], &byte, 1);
    errno = saved;
}

std::string describe(const AudioRouteState& state) {
    using Case = AudioRouteState::Case;
    // Has no default label, so a compiler can warn when a state is added and not named here. The
    // return after the switch covers values outside the enumeration.
    switch (state.state) {
    case Case::starting:
        return "starting on " + state.deviceName;
    case Case::active:
        return "active on " + state.deviceName;
    case Case::recovering:
        return "recovering on " + state.deviceName + " (attempt " + std::to_string(state.attempt) + ")";
    case Case::failed:
        return "failed: " + state.message;
    case Case::disabled:
        return "disabled";
    case Case::requestingPermission:
        return "requesting permission";
    case Case::permissionDenied:
        return "permission denied";
    }
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<Options> options = parse(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "calmora-route: %s\n%s", error.c_str(), usage);
        return 2;
    }
    if (options->help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (options->version) {
        std::printf("calmora-route %s\n", CALMORA_VERSION);
        return 0;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("calmora-route: pipe");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    PollMainLoop loop;
    PipeWireHardware hardware(loop);
    if (hardware.connectionStatus() != kAudioHardwareNoError) {
        std::fprintf(stderr, "calmora-route: cannot reach PipeWire (status %d)\n",
                     hardware.connectionStatus());
        return 1;
    }
    CancelOperation unwatchPipeWire = loop.watch(hardware.fd(), [&] { hardware.dispatch(); });
    CancelOperation unwatchSignals = loop.watch(signalPipe[0], [&] {
        char bytes[16];
        while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        loop.quit();
    });

    // Set once the route runs: moves it to a new default output when no output was named.
    std::function<void()> followDefault;
    AudioDeviceMonitor monitor(
        hardware, loop,
        [&followDefault] {
            if (followDefault) {
                followDefault();
            }
        },
        // The default may change together with the list (a new output plugged in and chosen at once).
        [&followDefault] {
            if (followDefault) {
                followDefault();
            }
        });
    std::optional<AudioDevice> device;
    if (options->output) {
        for (const AudioDevice& candidate : monitor.outputDevices()) {
            if (candidate.uid == *options->output || candidate.name == *options->output) {
                device = candidate;
            }
        }
    } else {
        device = monitor.defaultOutputDevice();
    }
    if (!device) {
        std::fprintf(stderr, "calmora-route: no output %s; outputs:\n",
                     options->output ? ("named '" + *options->output + "'").c_str() : "is the default");
        for (const AudioDevice& candidate : monitor.outputDevices()) {
            std::fprintf(stderr, "  %s (%s)\n", candidate.uid.c_str(), candidate.name.c_str());
        }
        return 1;
    }

    DeviceProfile profile = DeviceProfile::makeDefault(device->uid, device->name);
    profile.mode = options->mode;
    ErrorKeepingBackend backend(hardware);
    backend.setExcludedBinaries(options->excluded);
    for (const std::string& binary : options->excluded) {
        std::printf("route: leaving out %s\n", binary.c_str());
    }
    MainQueueScheduler scheduler(loop);
    NoSleepWake sleepWake;
    AudioRouteController controller(backend, scheduler, loop, sleepWake);
    bool wasActive = false;
    CancelOperation unobserve =
        controller.observeState([&wasActive, &backend, &loop](const AudioRouteState& state) {
            wasActive = wasActive || state.state == AudioRouteState::Case::active;
            std::printf("route: %s\n", describe(state).c_str());
            if (state.state == AudioRouteState::Case::failed && backend.refusedForOtherRoute) {
                // On a turn of the loop: the refusal comes from within start(), before the loop runs.
                loop.post([&loop] { loop.quit(); });
            }
        });
    controller.start(*device, dspProfile(profile), false);
    if (!options->output) {
        followDefault = [&] {
            // An output that is gone or not chosen leaves the route where it is, as in the application.
            const std::optional<AudioDevice> now = monitor.defaultOutputDevice();
            if (!now || now->uid == device->uid) {
                return;
            }
            device = now;
            profile = DeviceProfile::makeDefault(device->uid, device->name);
            profile.mode = options->mode;
            std::printf("route: following the default output to %s\n", device->name.c_str());
            controller.start(*device, dspProfile(profile), false);
        };
        monitor.start();
    }

    CancelOperation meters = loop.repeat(1.0, [&] {
        if (controller.state().state != AudioRouteState::Case::active) {
            return;
        }
        const DSPMeterSnapshot& meter = controller.meterUpdates().snapshot();
        std::printf("meter: input %.1f LUFS, change %+.1f dB, output %.1f LUFS, limiter %.1f dB\n",
                    meter.inputLoudnessLUFS, meter.levelChangeDB, meter.outputLoudnessLUFS,
                    meter.limiterReductionDB);
    });
    CancelOperation deadline;
    if (options->seconds > 0) {
        deadline = loop.schedule(options->seconds, [&] { loop.quit(); });
    }
    loop.run();

    meters();
    deadline();
    const AudioRouteState last = controller.state();
    controller.stop();
    std::printf("route: stopped\n");
    unobserve();
    unwatchSignals();
    unwatchPipeWire();
    if (!wasActive) {
        // A refusal for another route is told as such: this tool does not wait for that route's end.
        std::string why = last.state == AudioRouteState::Case::failed && !backend.refusedForOtherRoute
                              ? last.message
                              : backend.lastError;
        if (why.empty()) {
            why = "stopped before it started";
        }
        std::fprintf(stderr, "calmora-route: the route never became active on %s: %s\n", device->name.c_str(),
                     why.c_str());
        return 1;
    }
    return 0;
}
