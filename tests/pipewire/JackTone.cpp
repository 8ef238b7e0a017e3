// A JACK program for the tests: plays a sine on two output ports and, as a JACK player does, connects them
// itself to the first two playback ports whose names match PORTS (a regular expression), until SIGINT or
// SIGTERM. (Not only physical ones: the newer servers mark no port of a null sink physical.) Run under
// pw-jack, which puts PipeWire's libjack first. Usage: jack-tone CLIENT-NAME FREQUENCY-HZ PEAK PORTS
//
// libjack is opened at run time, so the tests build without JACK's development files.

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace {

using Client = void;
using Port = void;
using ProcessCallback = int (*)(std::uint32_t frames, void* data);

// JACK's own flag values and type name, written out because its headers are not included. They
// have to match what libjack expects.
constexpr unsigned long portIsInput = 0x1;
constexpr unsigned long portIsOutput = 0x2;
constexpr int noStartServer = 0x01;
constexpr const char* audioType = "32 bit float mono audio";

// The libjack functions used here, filled in by load(). The cast there checks no signature, so
// each pointer type must agree with the C function it is loaded from.
struct Jack {
    Client* (*clientOpen)(const char*, int, int*, ...);
    Port* (*portRegister)(Client*, const char*, const char*, unsigned long, unsigned long);
    int (*setProcessCallback)(Client*, ProcessCallback, void*);
    void* (*portGetBuffer)(Port*, std::uint32_t);
    std::uint32_t (*sampleRate)(Client*);
    int (*activate)(Client*);
    const char** (*getPorts)(Client*, const char*, const char*, unsigned long);
    int (*connect)(Client*, const char*, const char*);
    const char* (*portName)(const Port*);
    void (*free)(void*);
    int (*clientClose)(Client*);
};

// What process() needs, reached through its single data pointer. main fills it before the client
// is activated; from then on only process() changes `phase`.
struct Tone {
    Port* ports[2] = {};
    double phase = 0;
    double step = 0;
    float peak = 0;
    void* (*portGetBuffer)(Port*, std::uint32_t) = nullptr;
};

// Set in the signal handler and polled by main, which does the actual shutdown: closing the client
// is no work for a signal handler.
std::atomic<bool> stopping{false};

void onSignal(int) {
    stopping = true;
}

// Called by JACK on its own thread once per cycle, so it must not block or allocate. The port
// buffers are fetched anew each time because they may move between cycles.
int process(std::uint32_t frames, void* data) {
    Tone& tone = *static_cast<Tone*>(data);
    auto* left = static_cast<float*>(tone.portGetBuffer(tone.ports[0], frames));
    auto* right = static_cast<float*>(tone.portGetBuffer(tone.ports[1], frames));
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float sample = tone.peak * static_cast<float>(std::sin(tone.phase));
        left[i] = sample;
        right[i] = sample;
        // The phase carries over to the next cycle, so the sine has no jump at buffer borders;
        // wrapping it at 2π keeps it small and precise however long the tone runs.
        tone.phase = std::fmod(tone.phase + tone.step, 2 * M_PI);
    }
    return 0;
}

template <typename Function>
bool load(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) {
        std::fprintf(stderr, "jack-tone: libjack has no %s\n", name);
    }
    return function != nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: jack-tone CLIENT-NAME FREQUENCY-HZ PEAK PORTS\n");
        return 2;
    }
    void* library = dlopen("libjack.so.0", RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "jack-tone: %s\n", dlerror());
        return 1;
    }
    Jack jack{};
    // The chain stops at the first function that is missing, and load() has then already printed
    // its name.
    if (!load(library, "jack_client_open", jack.clientOpen) ||
        !load(library, "jack_port_register", jack.portRegister) ||
        !load(library, "jack_set_process_callback", jack.setProcessCallback) ||
        !load(library, "jack_port_get_buffer", jack.portGetBuffer) ||
        !load(library, "jack_get_sample_rate", jack.sampleRate) ||
        !load(library, "jack_activate", jack.activate) || !load(library, "jack_get_ports", jack.getPorts) ||
        !load(library, "jack_connect", jack.connect) || !load(library, "jack_port_name", jack.portName) ||
        !load(library, "jack_free", jack.free) || !load(library, "jack_client_close", jack.clientClose)) {
        return 1;
    }
    int status = 0;
    // With this flag a missing server makes the call fail instead of starting one.
    Client* client = jack.clientOpen(argv[1], noStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "jack-tone: no JACK server (status 0x%x)\n", status);
        return 1;
    }
    static Tone tone;
    tone.portGetBuffer = jack.portGetBuffer;
    tone.peak = std::strtof(argv[3], nullptr);
    // Radians per sample: 440 Hz at 48000 Hz gives about 0.0576.
    tone.step = 2 * M_PI * std::strtod(argv[2], nullptr) / jack.sampleRate(client);
    tone.ports[0] = jack.portRegister(client, "out_FL", audioType, portIsOutput, 0);
    tone.ports[1] = jack.portRegister(client, "out_FR", audioType, portIsOutput, 0);
    // The order matters: process() uses both ports from its first call, so they and the callback
    // must be in place before activation.
    if (tone.ports[0] == nullptr || tone.ports[1] == nullptr ||
        jack.setProcessCallback(client, process, &tone) != 0 || jack.activate(client) != 0) {
        std::fprintf(stderr, "jack-tone: could not start its ports\n");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Connecting needs an active client, so it comes after activation. Playback ports are inputs
    // as JACK sees them. If no name matches, the result is null and the tone runs unconnected.
    if (const char** playback = jack.getPorts(client, argv[4], audioType, portIsInput); playback != nullptr) {
        for (int i = 0; i < 2 && playback[i] != nullptr; ++i) {
            jack.connect(client, jack.portName(tone.ports[i]), playback[i]);
        }
        // The array belongs to the caller and goes back through JACK's own free function.
        jack.free(playback);
    }
    std::printf("playing\n");
    // stdout to a pipe is fully buffered, so without the flush a waiting reader would not see the
    // line while the tone plays.
    std::fflush(stdout);
    while (!stopping) {
        usleep(20000);
    }
    jack.clientClose(client);
    return 0;
}
