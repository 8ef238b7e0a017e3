// An hour (or --minutes N) of churn around a running calmora-route: a steady tone plays throughout, other
// streams start and stop every few seconds, an unrelated output is removed and created again every minute,
// and the server is restarted twice. Prints the dropouts heard on the route's output outside the handovers
// (the route's start and the server's restarts), the streams left in our capture sink once the route has
// ended, and the route process's resident memory at the start and at the end.
//
// With --chain, the same churn plays through PipeWire's own effect chain instead of the route (a virtual sink
// and pw-loopback into the output): what any such chain costs on this server.
//
// With --null-sink PATH, the same churn plays into a null sink of the server (the kind of sink the route
// captures into) whose monitor a plain pass-through filter (PATH, bench's passthrough_filter) plays on the
// output through passive links, as the route's filter does: the route's topology with no Calmora code in it.
// --client-sink puts pw-loopback's client-side sink in the null sink's place; --sink-drives gives the null
// sink a higher driver priority than the output, so that it drives the graph and the output follows.
//
// With --churn N, only streams churn: N short streams (half a second each) start at random times, drawn from
// --seed S, over the run, beside the steady tone; no output changes and no restarts. The same seed gives the
// same churn with the route, through the chain and with neither (bench/route-churn runs all three).
//
// Run inside a private PipeWire session with the project's virtual outputs (bench/route-soak sets one up).

#include "BenchProcess.h"
#include "OutputListener.h"
#include "TonePlayer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using calmora::testing::OutputListener;
using calmora::testing::TonePlayer;
using Clock = std::chrono::steady_clock;

namespace {

using calmora::bench::sleepSeconds;
using calmora::bench::spawn;

// Our own nodes' names start with it, the capture sink's too.
constexpr const char* ownPrefix = "org.calmora.Calmora.aggregate.";
constexpr const char* extraOutput = "calmora_soak_extra";
constexpr const char* chainSink = "calmora_soak_chain";

struct Options {
    std::string route;
    std::string sessionScript;
    std::string sessionDirectory;
    std::string output = "fake_speakers";
    double minutes = 60;
    // The same churn with no route: the dropouts the server and the machine cause by themselves.
    bool floor = false;
    // The same churn through a virtual sink and pw-loopback instead of the route.
    bool chain = false;
    // The same churn through a null sink and this pass-through filter, linked as the route links.
    std::string passThrough;
    // With passThrough: the sink is pw-loopback's client-side virtual sink (its own playback going to the
    // extra output, unheard) instead of the server's null sink.
    bool clientSink = false;
    // With passThrough: the null sink drives the graph and the output follows it, instead of the output
    // driving as it does for the route.
    bool sinkDrives = false;
    // Only short streams churn: this many, at random times drawn from `seed`.
    int churnStreams = 0;
    unsigned seed = 1;
};

void usage() {
    std::fprintf(stderr,
                 "usage: route_soak --route PATH --session-script PATH --session DIR [--output NODE] "
                 "[--minutes N] [--floor | --chain | --null-sink PATH [--client-sink | --sink-drives]] "
                 "[--churn N [--seed S]]\n");
}

std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

bool waitUntil(const auto& condition, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int runCommand(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen(("{ " + command + "; } 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output != nullptr) {
            output->append(buffer, read);
        }
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t occurrences(const std::string& path, const std::string& text) {
    std::ifstream file(path);
    const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t count = 0;
    for (std::size_t at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// VmRSS of a process in kB, or -1.
long residentKB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

void createExtraOutput() {
    runCommand(
        std::string("pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = ") +
        extraOutput +
        " node.description = \"Soak Extra\" media.class = Audio/Sink audio.position = \"FL,FR\" "
        "object.linger = true }'");
}

void removeExtraOutput() {
    runCommand(std::string("pw-cli destroy ") + extraOutput);
}

// What plays and listens in this process; made again after each server restart, as their connections end
// with the server.
struct Clients {
    std::unique_ptr<TonePlayer> tone;
    std::unique_ptr<OutputListener> listener;
    std::unique_ptr<TonePlayer> churn; // the stream that starts and stops
};

// Something the soak did, to tell what a dropout followed.
struct Event {
    std::uint64_t nanos = 0;
    const char* what = "";
};

struct Window {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

class Soak {
public:
    explicit Soak(Options options) : m_options(std::move(options)) {}

    int run() {
        createExtraOutput();
        m_log = "/tmp/route-soak-" + std::to_string(getpid()) + ".log";
        const std::uint64_t spawned = nowNanos();
        if (throughSink() && !startChain()) {
            std::fprintf(stderr, "route_soak: the chain into %s could not be made\n",
                         m_options.output.c_str());
            return 1;
        }
        if (!connect()) {
            std::fprintf(stderr, "route_soak: the tone is not heard on %s\n", m_options.output.c_str());
            return 1;
        }
        if (routed()) {
            m_route = spawn({m_options.route, "--output", m_options.output}, m_log);
            if (m_route < 0 || !waitForActive(1)) {
                std::fprintf(stderr, "route_soak: the route did not become active (see %s)\n", m_log.c_str());
                return 1;
            }
        }
        sleepSeconds(1.5);
        m_handovers.push_back({spawned, nowNanos()});
        sleepSeconds(2);
        const long rssStart = residentKB(m_route);

        const double total = m_options.minutes * 60;
        if (m_options.churnStreams > 0) {
            return churnOnly(total, rssStart);
        }
        const auto started = Clock::now();
        const double restarts[] = {total / 3, 2 * total / 3};
        int restartsDone = 0;
        double nextChurn = 3;
        double nextOutputChange = 30;
        bool extraPresent = true;
        int outputChanges = 0;
        int streamStarts = 0;
        for (;;) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            if (elapsed >= total) {
                break;
            }
            if (restartsDone < 2 && elapsed >= restarts[restartsDone]) {
                if (!restartServer()) {
                    std::fprintf(stderr,
                                 "route_soak: the route did not come back after the server's restart "
                                 "(see %s)\n",
                                 m_log.c_str());
                    return 1;
                }
                ++restartsDone;
                extraPresent = true;
                continue;
            }
            if (elapsed >= nextChurn) {
                // A stream that starts, plays two seconds and stops, every three seconds.
                if (m_clients.churn) {
                    m_clients.churn.reset();
                    m_events.push_back({nowNanos(), "a stream stopped"});
                    nextChurn = elapsed + 1;
                } else {
                    m_events.push_back({nowNanos(), "a stream started"});
                    m_clients.churn = std::make_unique<TonePlayer>(660, 0.05, throughSink() ? chainSink : "");
                    ++streamStarts;
                    nextChurn = elapsed + 2;
                }
            }
            if (elapsed >= nextOutputChange) {
                if (extraPresent) {
                    m_events.push_back({nowNanos(), "an output removed"});
                    removeExtraOutput();
                    nextOutputChange = elapsed + 2;
                } else {
                    m_events.push_back({nowNanos(), "an output created"});
                    createExtraOutput();
                    ++outputChanges;
                    nextOutputChange = elapsed + 58;
                }
                extraPresent = !extraPresent;
            }
            sleepSeconds(0.05);
        }
        collectGaps();
        const long rssEnd = residentKB(m_route);
        const std::size_t routeStarts = occurrences(m_log, "route: active");

        int status = 0;
        if (m_route > 0) {
            kill(m_route, SIGINT);
            waitpid(m_route, &status, 0);
        }
        stopChain();
        m_clients.churn.reset();
        sleepSeconds(2);
        const int stuck = stuckStreams();
        const int left = leftNodes();
        const bool toneBack =
            waitUntil([&] { return !m_clients.listener->blocks().empty() && lastBlocksSounding(); }, 10);
        std::remove(m_log.c_str());
        removeExtraOutput();

        std::printf(
            "ran %.1f min: %d stream starts, %d output removals and re-creations, %d server restarts, "
            "%zu route starts\n",
            m_options.minutes, streamStarts, outputChanges, restartsDone, routeStarts);
        std::printf("stuck streams after the route ended: %d (nodes of ours left: %d)%s\n", stuck, left,
                    toneBack ? "" : "; the steady tone is not heard on its output again");
        std::printf("dropouts outside handovers: %zu%s%s\n", m_dropouts.size(),
                    m_dropouts.empty() ? "" : ": ", describeDropouts().c_str());
        for (const auto& [what, count] : dropoutCauses()) {
            std::printf("  %zu within 0.5 s after %s\n", count, what.c_str());
        }
        std::printf("dropouts in handovers (route start, server restarts): %zu\n", m_handoverGaps);
        if (routed()) {
            std::printf("route process resident memory: %ld kB at the start, %ld kB at the end (%+ld kB)\n",
                        rssStart, rssEnd, rssEnd - rssStart);
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && toneBack ? 0 : 1;
    }

private:
    // Short streams at seeded random times over `total` seconds, beside the steady tone; then the dropouts.
    int churnOnly(double total, long rssStart) {
        constexpr double streamSeconds = 0.5;
        std::mt19937 random(m_options.seed);
        std::uniform_real_distribution<double> at(0, total - streamSeconds);
        std::vector<double> starts(static_cast<std::size_t>(m_options.churnStreams));
        for (double& start : starts) {
            start = at(random);
        }
        std::sort(starts.begin(), starts.end());
        struct Playing {
            std::unique_ptr<TonePlayer> player;
            double endsAt = 0;
        };
        std::vector<Playing> playing;
        std::size_t next = 0;
        const auto started = Clock::now();
        for (;;) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            if (elapsed >= total && playing.empty()) {
                break;
            }
            for (; next < starts.size() && starts[next] <= elapsed; ++next) {
                m_events.push_back({nowNanos(), "a stream started"});
                playing.push_back({std::make_unique<TonePlayer>(660, 0.05, throughSink() ? chainSink : ""),
                                   elapsed + streamSeconds});
            }
            const auto ended = std::remove_if(playing.begin(), playing.end(),
                                              [&](const Playing& p) { return p.endsAt <= elapsed; });
            if (ended != playing.end()) {
                m_events.push_back({nowNanos(), "a stream stopped"});
                playing.erase(ended, playing.end());
            }
            sleepSeconds(0.005);
        }
        // The last stream's end is heard a little later.
        sleepSeconds(1);
        collectGaps();
        const long rssEnd = residentKB(m_route);
        int status = 0;
        if (m_route > 0) {
            kill(m_route, SIGINT);
            waitpid(m_route, &status, 0);
        }
        stopChain();
        std::remove(m_log.c_str());
        removeExtraOutput();
        std::printf("ran %.0f s: %d short streams (seed %u)\n", total, m_options.churnStreams,
                    m_options.seed);
        std::printf("silences on the steady tone: %zu%s%s\n", m_dropouts.size(),
                    m_dropouts.empty() ? "" : ": ", describeDropouts().c_str());
        for (const auto& [what, count] : dropoutCauses()) {
            std::printf("  %zu within 0.5 s after %s\n", count, what.c_str());
        }
        if (m_route > 0) {
            std::printf("route process resident memory: %ld kB at the start, %ld kB at the end\n", rssStart,
                        rssEnd);
        }
        return m_route <= 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
    }

    bool connect() {
        m_clients.tone =
            std::make_unique<TonePlayer>(440, 0.25, throughSink() ? chainSink : m_options.output);
        m_clients.listener = std::make_unique<OutputListener>(m_options.output);
        if (!m_clients.tone->connected() || !m_clients.listener->connected()) {
            return false;
        }
        return waitUntil([&] { return m_clients.listener->firstSoundNanos() != 0; }, 30);
    }

    // Streams play into a sink of the bench's own, not to the output.
    bool throughSink() const { return m_options.chain || !m_options.passThrough.empty(); }
    bool routed() const { return !m_options.floor && !throughSink(); }

    bool startChain() {
        if (!m_options.passThrough.empty()) {
            return startNullSinkChain();
        }
        const std::string capture =
            std::string("{ media.class=Audio/Sink node.name=") + chainSink + " audio.position=[ FL FR ] }";
        const std::string playback = "{ target.object=" + m_options.output + " }";
        m_chain =
            spawn({"pw-loopback", "--capture-props=" + capture, "--playback-props=" + playback}, "/dev/null");
        return m_chain > 0;
    }

    // A null sink made as the route makes its capture sink (or a client-side sink), the pass-through filter,
    // and passive links from the sink's monitor to the filter and from the filter to the output.
    bool startNullSinkChain() {
        if (m_options.clientSink) {
            const std::string capture = std::string("{ media.class=Audio/Sink node.name=") + chainSink +
                                        " audio.position=[ FL FR ] }";
            m_clientSink = spawn({"pw-loopback", "--capture-props=" + capture,
                                  std::string("--playback-props={ target.object=") + extraOutput + " }"},
                                 "/dev/null");
            if (m_clientSink < 0) {
                return false;
            }
        } else {
            runCommand(
                std::string("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=") +
                chainSink +
                " media.class=Audio/Sink audio.position=[ FL FR ] object.linger=true priority.driver=" +
                (m_options.sinkDrives ? "10000" : "1") +
                " "
                "priority.session=0 node.virtual=true monitor.channel-volumes=false }'");
        }
        const std::string filter = std::string(chainSink) + "_filter";
        m_chain = spawn({m_options.passThrough, filter}, "/dev/null");
        if (m_chain < 0) {
            return false;
        }
        const auto linked = [&] {
            for (const char* channel : {"FL", "FR"}) {
                const std::string pairs[2][2] = {
                    {std::string(chainSink) + ":monitor_" + channel, filter + ":input_" + channel},
                    {filter + ":output_" + channel, m_options.output + ":playback_" + channel}};
                for (const auto& [from, to] : pairs) {
                    std::string links;
                    runCommand("pw-link -l '" + from + "'", &links);
                    if (links.find(to) == std::string::npos &&
                        runCommand("pw-link -P '" + from + "' '" + to + "'") != 0) {
                        return false;
                    }
                }
            }
            return true;
        };
        return waitUntil(linked, 10);
    }

    void stopChain() {
        if (m_chain > 0) {
            kill(m_chain, SIGTERM);
            waitpid(m_chain, nullptr, 0);
            m_chain = -1;
        }
        if (m_clientSink > 0) {
            kill(m_clientSink, SIGTERM);
            waitpid(m_clientSink, nullptr, 0);
            m_clientSink = -1;
        } else if (!m_options.passThrough.empty()) {
            runCommand(std::string("pw-cli destroy ") + chainSink);
        }
    }

    bool waitForActive(std::size_t count) {
        if (!routed()) {
            return true;
        }
        return waitUntil([&] { return occurrences(m_log, "route: active") >= count; }, 60);
    }

    // The last 50 ms heard are not silent.
    bool lastBlocksSounding() const {
        const std::vector<double> blocks = m_clients.listener->blocks();
        if (blocks.size() < 5) {
            return false;
        }
        return std::all_of(blocks.end() - 5, blocks.end(),
                           [](double meanSquare) { return meanSquare > 1e-4; });
    }

    // Sorts the gaps the current listener heard into dropouts and handover gaps.
    void collectGaps() {
        if (!m_clients.listener) {
            return;
        }
        for (const OutputListener::Gap& gap : m_clients.listener->gaps()) {
            const bool inHandover = std::any_of(m_handovers.begin(), m_handovers.end(), [&](const Window& w) {
                return gap.startNanos >= w.from && gap.startNanos <= w.to;
            });
            if (inHandover) {
                ++m_handoverGaps;
            } else {
                m_dropouts.push_back(gap);
            }
        }
    }

    bool restartServer() {
        const std::uint64_t from = nowNanos();
        const std::size_t activeBefore = occurrences(m_log, "route: active");
        collectGaps();
        m_clients = Clients{};
        const std::string dir = "'" + m_options.sessionDirectory + "'";
        runCommand(m_options.sessionScript + " stop " + dir);
        sleepSeconds(3);
        runCommand(m_options.sessionScript + " start " + dir);
        createExtraOutput();
        if (throughSink()) {
            stopChain(); // it ended with the server
            startChain();
        }
        const bool back = waitForActive(activeBefore + 1) && connect();
        sleepSeconds(1.5);
        m_handovers.push_back({from, nowNanos()});
        return back;
    }

    // Streams still sent to our capture sink once the route has ended: the `target.object` entries naming
    // a node of ours.
    static int stuckStreams() {
        std::string metadata;
        runCommand("pw-metadata -n default", &metadata);
        return countLinesWith(metadata, "target.object", ownPrefix);
    }

    // Nodes of ours still in the graph once the route has ended.
    static int leftNodes() {
        std::string nodes;
        runCommand("pw-cli ls Node", &nodes);
        return countLinesWith(nodes, "node.name", ownPrefix);
    }

    static int countLinesWith(const std::string& text, const std::string& key, const std::string& value) {
        int count = 0;
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const std::size_t end = text.find('\n', at);
            if (text.substr(at, end - at).find(value) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    // The dropouts by the last event of the soak's that came at most 0.5 s before each.
    std::map<std::string, std::size_t> dropoutCauses() const {
        std::map<std::string, std::size_t> causes;
        for (const OutputListener::Gap& gap : m_dropouts) {
            const char* cause = "nothing the soak did";
            for (const Event& event : m_events) {
                if (event.nanos <= gap.startNanos && gap.startNanos - event.nanos <= 500'000'000) {
                    cause = event.what;
                }
            }
            ++causes[cause];
        }
        return causes;
    }

    std::string describeDropouts() const {
        std::string text;
        for (std::size_t i = 0; i < m_dropouts.size() && i < 10; ++i) {
            char item[64];
            std::snprintf(item, sizeof item, "%s%.1f ms", i == 0 ? "" : ", ",
                          1000.0 * double(m_dropouts[i].frames) / OutputListener::rateHz);
            text += item;
        }
        if (m_dropouts.size() > 10) {
            text += ", …";
        }
        return text;
    }

    Options m_options;
    Clients m_clients;
    std::string m_log;
    pid_t m_route = -1;
    pid_t m_chain = -1;
    pid_t m_clientSink = -1;
    std::vector<Window> m_handovers;
    std::vector<Event> m_events;
    std::vector<OutputListener::Gap> m_dropouts;
    std::size_t m_handoverGaps = 0;
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--floor") {
            options.floor = true;
            continue;
        }
        if (name == "--chain") {
            options.chain = true;
            continue;
        }
        if (name == "--client-sink") {
            options.clientSink = true;
            continue;
        }
        if (name == "--sink-drives") {
            options.sinkDrives = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (name == "--route") {
            options.route = value;
        } else if (name == "--session-script") {
            options.sessionScript = value;
        } else if (name == "--session") {
            options.sessionDirectory = value;
        } else if (name == "--output") {
            options.output = value;
        } else if (name == "--minutes") {
            options.minutes = std::atof(value.c_str());
        } else if (name == "--null-sink") {
            options.passThrough = value;
        } else if (name == "--churn") {
            options.churnStreams = std::atoi(value.c_str());
        } else if (name == "--seed") {
            options.seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else {
            usage();
            return 2;
        }
    }
    const int modes = int(options.floor) + int(options.chain) + int(!options.passThrough.empty());
    if ((options.route.empty() && modes == 0) || modes > 1 ||
        ((options.clientSink || options.sinkDrives) && options.passThrough.empty()) ||
        (options.clientSink && options.sinkDrives) || options.sessionScript.empty() ||
        options.sessionDirectory.empty() || options.minutes <= 0) {
        usage();
        return 2;
    }
    return Soak(std::move(options)).run();
}
