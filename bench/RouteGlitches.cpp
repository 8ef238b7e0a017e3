// What a listener hears of a steady tone while calmora-route runs: dropouts per minute, the gaps when the
// route starts and stops, and the route process's CPU and wake-ups. With --floor: the gap PipeWire itself
// leaves when a plain stream moves between two outputs (nothing of ours involved), the floor for the
// handovers. With --plain: the dropouts of the tone played straight to the output. With --switches N: the
// gaps of the output's driver switching to a driving null sink and back, nothing else moving. With
// --handovers N: the route started and stopped N times, each handover followed by the same tone moved into a
// plain sink on the same output and back, the floor measured beside it.
//
// Run inside a PipeWire session with the project's virtual outputs (bench/route-glitches sets one up).

#include "BenchProcess.h"
#include "OutputListener.h"
#include "StreamClient.h"
#include "TonePlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using calmora::testing::OutputListener;
using calmora::testing::StreamClient;
using calmora::testing::TonePlayer;
using Clock = std::chrono::steady_clock;

namespace {

using calmora::bench::sleepSeconds;
using calmora::bench::spawn;

struct Options {
    std::string route;
    std::string output = "fake_speakers";
    std::string other = "fake_headphones";
    std::string listen; // --plain: the output listened to, when the tone plays into something else
    double seconds = 60;
    bool floor = false;
    bool plain = false;
    int moves = 6;
    int handovers = 0;
    int switches = 0;
};

void usage() {
    std::fprintf(stderr, "usage: route_glitches --route PATH [--output NODE] [--seconds N]\n"
                         "       route_glitches --floor [--output NODE] [--other NODE] [--moves N]\n"
                         "       route_glitches --plain [--output NODE] [--listen NODE] [--seconds N]\n"
                         "       route_glitches --route PATH --handovers N [--output NODE] [--seconds N]\n"
                         "       route_glitches --switches N [--output NODE]\n");
}

bool waitUntil(const auto& condition, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

double milliseconds(std::uint64_t frames) {
    return 1000.0 * double(frames) / OutputListener::rateHz;
}

// CPU time and context switches of every thread of a process, by thread name.
struct ThreadUse {
    double cpuSeconds = 0;
    std::uint64_t switches = 0;
};
std::map<std::string, ThreadUse> threadUse(pid_t pid) {
    std::map<std::string, ThreadUse> result;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return result;
    }
    const double ticks = double(sysconf(_SC_CLK_TCK));
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string base = tasks + "/" + entry->d_name;
        std::ifstream statFile(base + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::string name = stat.substr(open + 1, close - open - 1) + " " + entry->d_name;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> values;
        for (std::string value; fields >> value;) {
            values.push_back(value);
        }
        // After the name: state is field 3, utime field 14, stime field 15.
        ThreadUse use;
        if (values.size() > 12) {
            use.cpuSeconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
        }
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                use.switches += std::stoull(line.substr(line.find(':') + 1));
            }
        }
        result[name] = use;
    }
    closedir(dir);
    return result;
}

bool fileContains(const std::string& path, const std::string& text) {
    std::ifstream file(path);
    const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return contents.find(text) != std::string::npos;
}

std::vector<OutputListener::Gap> gapsBetween(const OutputListener& listener, std::uint64_t from,
                                             std::uint64_t to) {
    std::vector<OutputListener::Gap> result;
    for (const OutputListener::Gap& gap : listener.gaps()) {
        if (gap.startFrame >= from && gap.startFrame < to) {
            result.push_back(gap);
        }
    }
    return result;
}

// Whether the tone is heard on the listener's output within 30 s; says so when it is not.
bool toneIsHeard(const TonePlayer& tone, const OutputListener& listener) {
    if (tone.connected() && listener.connected() &&
        waitUntil([&] { return listener.firstSoundNanos() != 0; }, 30)) {
        return true;
    }
    std::fprintf(stderr, "route_glitches: the tone is not heard on %s\n", listener.nodeName().c_str());
    return false;
}

// The loudest 10 ms block heard from frame `from` to `to`, in dB against `reference` (a mean square); a
// stream heard twice at once (straight and through the route) is +6 dB over either path alone.
double loudestBlockDB(const OutputListener& listener, std::uint64_t from, std::uint64_t to,
                      double reference) {
    const std::vector<double> blocks = listener.blocks();
    double loudest = 0;
    for (std::uint64_t block = from / OutputListener::blockFrames;
         block < blocks.size() && block * OutputListener::blockFrames < to; ++block) {
        loudest = std::max(loudest, blocks[block]);
    }
    return loudest > 0 && reference > 0 ? 10 * std::log10(loudest / reference) : -999;
}

// The median mean square of the 10 ms blocks from frame `from` to `to`.
double medianBlock(const OutputListener& listener, std::uint64_t from, std::uint64_t to) {
    std::vector<double> window = listener.blocksBetween(from, to);
    if (window.empty()) {
        return 0;
    }
    std::nth_element(window.begin(), window.begin() + window.size() / 2, window.end());
    return window[window.size() / 2];
}

std::string describe(const std::vector<OutputListener::Gap>& gaps) {
    if (gaps.empty()) {
        return "none";
    }
    std::string text;
    for (const OutputListener::Gap& gap : gaps) {
        char item[64];
        std::snprintf(item, sizeof item, "%s%.1f ms", text.empty() ? "" : ", ", milliseconds(gap.frames));
        text += item;
    }
    return text;
}

double longestMilliseconds(const std::vector<OutputListener::Gap>& gaps) {
    double result = 0;
    for (const OutputListener::Gap& gap : gaps) {
        result = std::max(result, milliseconds(gap.frames));
    }
    return result;
}

// How many of the handovers had a gap, and the longest.
void printGapSummary(const char* name, std::vector<double> gaps) {
    const auto withGap = std::count_if(gaps.begin(), gaps.end(), [](double gap) { return gap > 0; });
    std::sort(gaps.begin(), gaps.end());
    std::printf("%s: a gap in %td of %zu; longest %.1f ms\n", name, withGap, gaps.size(),
                gaps.empty() ? 0.0 : gaps.back());
}

int runRoute(const Options& options) {
    TonePlayer tone(440, 0.25, options.output);
    OutputListener listener(options.output);
    if (!tone.connected() || !listener.connected()) {
        std::fprintf(stderr, "route_glitches: no PipeWire server\n");
        return 1;
    }
    if (!waitUntil([&] { return listener.firstSoundNanos() != 0; }, 30)) {
        std::fprintf(stderr, "route_glitches: the tone is not heard on %s\n", options.output.c_str());
        return 1;
    }
    sleepSeconds(2);
    const std::uint64_t spawned = listener.framesHeard();
    const std::string log = "/tmp/route-glitches-" + std::to_string(getpid()) + ".log";
    const pid_t route = spawn({options.route, "--output", options.output}, log);
    if (route < 0 || !waitUntil([&] { return fileContains(log, "route: active"); }, 30)) {
        std::fprintf(stderr, "route_glitches: the route did not become active (see %s)\n", log.c_str());
        return 1;
    }
    // The start handover is over a second after the route says it is active.
    sleepSeconds(1);
    const std::uint64_t steadyFrom = listener.framesHeard();
    const std::uint32_t quantum = listener.cycleFrames();
    const auto useBefore = threadUse(route);
    const auto steadyStarted = Clock::now();
    sleepSeconds(options.seconds);
    const auto useAfter = threadUse(route);
    const double steadySeconds = std::chrono::duration<double>(Clock::now() - steadyStarted).count();
    const std::uint64_t stopped = listener.framesHeard();
    kill(route, SIGINT);
    int status = 0;
    waitpid(route, &status, 0);
    sleepSeconds(2);
    const std::uint64_t end = listener.framesHeard();
    std::remove(log.c_str());

    const auto before = gapsBetween(listener, 0, spawned);
    const auto start = gapsBetween(listener, spawned, steadyFrom);
    const auto during = gapsBetween(listener, steadyFrom, stopped);
    const auto stop = gapsBetween(listener, stopped, end);
    std::printf("graph quantum: %u frames\n", quantum);
    std::printf("before the route: %zu gaps\n", before.size());
    std::printf("start gap: %s\n", describe(start).c_str());
    std::printf("while running %.0f s: %zu dropouts (%.2f per minute)%s%s\n", steadySeconds, during.size(),
                double(during.size()) * 60 / steadySeconds, during.empty() ? "" : ": ",
                during.empty() ? "" : describe(during).c_str());
    std::printf("stop gap: %s\n", describe(stop).c_str());
    // The level around each handover against the steady level on either side of it: the loudest block
    // above both says a stream was heard twice for a moment.
    const double beforeLevel = medianBlock(listener, spawned - 48000, spawned);
    const double routedLevel = medianBlock(listener, steadyFrom, stopped);
    const double afterLevel = medianBlock(listener, end - 48000, end);
    std::printf("loudest 10 ms over the steady levels: start %+.1f dB, stop %+.1f dB (route %+.1f dB against "
                "the plain tone)\n",
                loudestBlockDB(listener, spawned, steadyFrom, std::max(beforeLevel, routedLevel)),
                loudestBlockDB(listener, stopped, end, std::max(routedLevel, afterLevel)),
                10 * std::log10(routedLevel / beforeLevel));
    double cpu = 0;
    std::uint64_t switches = 0;
    std::string busiest;
    double busiestCPU = -1;
    std::uint64_t busiestSwitches = 0;
    for (const auto& [name, after] : useAfter) {
        const auto found = useBefore.find(name);
        const ThreadUse first = found != useBefore.end() ? found->second : ThreadUse{};
        const double threadCPU = after.cpuSeconds - first.cpuSeconds;
        const std::uint64_t threadSwitches = after.switches - first.switches;
        cpu += threadCPU;
        switches += threadSwitches;
        if (threadSwitches > busiestSwitches ||
            (threadSwitches == busiestSwitches && threadCPU > busiestCPU)) {
            busiest = name;
            busiestCPU = threadCPU;
            busiestSwitches = threadSwitches;
        }
    }
    const double cycles = steadySeconds * OutputListener::rateHz / std::max<std::uint32_t>(quantum, 1);
    std::printf(
        "route process: %.2f %% of a core, %.0f wake-ups per second (graph cycles: %.0f per second)\n",
        100 * cpu / steadySeconds, double(switches) / steadySeconds, cycles / steadySeconds);
    std::printf("  busiest thread %s: %.0f wake-ups per second, %.1f us per graph cycle\n", busiest.c_str(),
                double(busiestSwitches) / steadySeconds, 1e6 * busiestCPU / cycles);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// The handovers' own floor: a plain null sink whose monitor plays, through passive links made by the server's
// own tool, on the route's output. Moving the tone into it and back is the route's topology with nothing of
// ours and no added latency, and every gap is heard on the one output, frame for frame like the route's.
class FloorSink {
public:
    static constexpr const char* name = "calmora_glitches_floor";

    explicit FloorSink(const std::string& output, const char* driverPriority = "1")
        : m_client("route-glitches-floor") {
        if (m_client.core() == nullptr) {
            return;
        }
        m_client.start();
        m_client.lock();
        pw_properties* props =
            pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name,
                              PW_KEY_MEDIA_CLASS, "Audio/Sink", "audio.position", "FL,FR",
                              PW_KEY_PRIORITY_DRIVER, driverPriority, PW_KEY_PRIORITY_SESSION, "0",
                              PW_KEY_NODE_VIRTUAL, "true", "monitor.channel-volumes", "false", nullptr);
        // The sink lives as long as this client, and its links with it.
        m_proxy = static_cast<pw_proxy*>(pw_core_create_object(
            m_client.core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
        pw_properties_free(props);
        m_client.unlock();
        std::string link;
        for (const char* channel : {"FL", "FR"}) {
            link += std::string("pw-link -P ") + name + ":monitor_" + channel + " " + output + ":playback_" +
                    channel + " >/dev/null 2>&1 && ";
        }
        link += "true";
        m_ready = m_proxy != nullptr && waitUntil([&] { return std::system(link.c_str()) == 0; }, 10);
    }
    ~FloorSink() { m_client.stop(); }
    // Removes the sink's links to the output (pw-link made them lingering), the sink staying.
    void unlink(const std::string& output) {
        for (const char* channel : {"FL", "FR"}) {
            const std::string command = std::string("pw-link -d ") + name + ":monitor_" + channel + " " +
                                        output + ":playback_" + channel + " >/dev/null 2>&1";
            std::system(command.c_str());
        }
    }
    FloorSink(const FloorSink&) = delete;
    FloorSink& operator=(const FloorSink&) = delete;

    bool ready() const { return m_ready; }
    // Moves the stream into the sink, or back where it asked to play; false if pw-metadata failed.
    static bool moveInto(std::uint32_t stream) {
        const std::string command = "pw-metadata " + std::to_string(stream) + " target.object " + name +
                                    " Spa:String >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    static bool moveBack(std::uint32_t stream) {
        const std::string command =
            "pw-metadata -d " + std::to_string(stream) + " target.object >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

private:
    StreamClient m_client;
    pw_proxy* m_proxy = nullptr;
    bool m_ready = false;
};

// One handover is too few to tell a rare one-cycle gap from none: start and stop the route `handovers`
// times, each running for `seconds`, and print each start and stop gap with how many of them had one. After
// each, the same tone moves into the floor sink and back, so the floor is measured in the same session and
// the same minutes (how often a move straddles a cycle varies from one server start to the next).
int runHandovers(const Options& options) {
    TonePlayer tone(440, 0.25, options.output);
    OutputListener listener(options.output);
    if (!toneIsHeard(tone, listener)) {
        return 1;
    }
    FloorSink floor(options.output);
    if (!floor.ready()) {
        std::fprintf(stderr, "route_glitches: could not make %s and link it to %s\n", FloorSink::name,
                     options.output.c_str());
        return 1;
    }
    sleepSeconds(1);
    const std::string log = "/tmp/route-glitches-" + std::to_string(getpid()) + ".log";
    std::vector<double> startGaps;
    std::vector<double> stopGaps;
    std::vector<double> intoGaps;
    std::vector<double> backGaps;
    double loudest = -999;
    int dropouts = 0;
    for (int handover = 1; handover <= options.handovers; ++handover) {
        const std::uint64_t spawned = listener.framesHeard();
        const double plainLevel = medianBlock(listener, spawned - 24000, spawned);
        const pid_t route = spawn({options.route, "--output", options.output}, log);
        if (route < 0 || !waitUntil([&] { return fileContains(log, "route: active"); }, 30)) {
            std::fprintf(stderr, "route_glitches: handover %d: the route did not become active (see %s)\n",
                         handover, log.c_str());
            return 1;
        }
        sleepSeconds(1);
        const std::uint64_t steadyFrom = listener.framesHeard();
        sleepSeconds(options.seconds);
        const std::uint64_t stopped = listener.framesHeard();
        const double routedLevel = medianBlock(listener, steadyFrom, stopped);
        kill(route, SIGINT);
        int status = 0;
        waitpid(route, &status, 0);
        sleepSeconds(1.5);
        const std::uint64_t end = listener.framesHeard();
        const auto start = gapsBetween(listener, spawned, steadyFrom);
        const auto stop = gapsBetween(listener, stopped, end);
        dropouts += int(gapsBetween(listener, steadyFrom, stopped).size());
        startGaps.push_back(longestMilliseconds(start));
        stopGaps.push_back(longestMilliseconds(stop));
        loudest = std::max({loudest,
                            loudestBlockDB(listener, spawned, steadyFrom, std::max(plainLevel, routedLevel)),
                            loudestBlockDB(listener, stopped, end, std::max(plainLevel, routedLevel))});
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "route_glitches: handover %d: the route failed (see %s)\n", handover,
                         log.c_str());
            return 1;
        }

        const std::uint64_t moved = listener.framesHeard();
        if (!FloorSink::moveInto(tone.nodeID())) {
            std::fprintf(stderr, "route_glitches: pw-metadata could not set the stream's target\n");
            return 1;
        }
        sleepSeconds(1.5);
        const std::uint64_t movedBack = listener.framesHeard();
        if (!FloorSink::moveBack(tone.nodeID())) {
            std::fprintf(stderr, "route_glitches: pw-metadata could not clear the stream's target\n");
            return 1;
        }
        sleepSeconds(1.5);
        const auto into = gapsBetween(listener, moved, movedBack);
        const auto back = gapsBetween(listener, movedBack, listener.framesHeard());
        intoGaps.push_back(longestMilliseconds(into));
        backGaps.push_back(longestMilliseconds(back));
        std::printf("handover %d: start gap %s, stop gap %s; floor: into %s, back %s\n", handover,
                    describe(start).c_str(), describe(stop).c_str(), describe(into).c_str(),
                    describe(back).c_str());
        std::fflush(stdout);
    }
    std::remove(log.c_str());
    std::printf("graph quantum: %u frames\n", listener.cycleFrames());
    printGapSummary("start", startGaps);
    printGapSummary("floor, into the sink", intoGaps);
    printGapSummary("stop", stopGaps);
    printGapSummary("floor, back", backGaps);
    std::printf("dropouts while running (%d x %.0f s): %d\n", options.handovers, options.seconds, dropouts);
    std::printf("loudest 10 ms of any handover over the steady levels: %+.1f dB\n", loudest);
    return 0;
}

// What a driver switch alone costs, the floor of the route's own: a null sink of the server that outranks the
// output as driver, as the route's capture sink does, linked to it passively, made and removed `switches`
// times while the tone plays straight to the output. The output follows the sink while they are linked, so
// each make and each removal switches the output's driver; no stream moves.
int runSwitches(const Options& options) {
    TonePlayer tone(440, 0.25, options.output);
    OutputListener listener(options.output);
    if (!toneIsHeard(tone, listener)) {
        return 1;
    }
    sleepSeconds(1);
    std::vector<double> toGaps;
    std::vector<double> backGaps;
    for (int round = 1; round <= options.switches; ++round) {
        const std::uint64_t made = listener.framesHeard();
        std::optional<FloorSink> sink(std::in_place, options.output, "30000");
        if (!sink->ready()) {
            std::fprintf(stderr, "route_glitches: could not make %s and link it to %s\n", FloorSink::name,
                         options.output.c_str());
            return 1;
        }
        sleepSeconds(1.5);
        const std::uint64_t removed = listener.framesHeard();
        // As the route leaves: its links go first, then the sink.
        sink->unlink(options.output);
        sleepSeconds(1);
        sink.reset();
        sleepSeconds(1.5);
        const auto to = gapsBetween(listener, made, removed);
        const auto back = gapsBetween(listener, removed, listener.framesHeard());
        toGaps.push_back(longestMilliseconds(to));
        backGaps.push_back(longestMilliseconds(back));
        std::printf("switch %d: to the sink %s, back to the output %s\n", round, describe(to).c_str(),
                    describe(back).c_str());
        std::fflush(stdout);
    }
    std::printf("graph quantum: %u frames\n", listener.cycleFrames());
    printGapSummary("driver switch to the sink", toGaps);
    printGapSummary("driver switch back to the output", backGaps);
    return 0;
}

// The dropouts of the same tone played straight to the output, nothing of ours involved: what the server and
// the machine's load alone cost.
int runPlain(const Options& options) {
    TonePlayer tone(440, 0.25, options.output);
    OutputListener listener(options.listen.empty() ? options.output : options.listen);
    if (!toneIsHeard(tone, listener)) {
        return 1;
    }
    sleepSeconds(1);
    const std::uint64_t from = listener.framesHeard();
    const auto started = Clock::now();
    sleepSeconds(options.seconds);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const auto during = gapsBetween(listener, from, listener.framesHeard());
    std::printf("graph quantum: %u frames\n", listener.cycleFrames());
    std::printf("plain stream %.0f s: %zu dropouts (%.2f per minute)%s%s\n", seconds, during.size(),
                double(during.size()) * 60 / seconds, during.empty() ? "" : ": ",
                during.empty() ? "" : describe(during).c_str());
    return 0;
}

// The gap between the last sound on `from` and the first on `to` when the tone's stream moves, or why none
// could be measured.
struct Move {
    double gapMilliseconds = -1;
    const char* failure = nullptr;
};

Move moveTone(const TonePlayer& tone, const std::string& from, const std::string& to) {
    OutputListener leaving(from);
    OutputListener arriving(to);
    if (!waitUntil([&] { return leaving.firstSoundNanos() != 0 && leaving.framesHeard() > 48000 / 2; }, 30)) {
        return {-1, "the tone was not heard on the output it was to leave"};
    }
    const std::string command = "pw-metadata " + std::to_string(tone.nodeID()) + " target.object " + to +
                                " Spa:String" + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return {-1, "pw-metadata could not set the stream's target"};
    }
    if (!waitUntil([&] { return arriving.firstSoundNanos() != 0; }, 30)) {
        return {-1, "the tone was not heard on the output it moved to"};
    }
    sleepSeconds(0.3);
    const auto gaps = leaving.gaps();
    if (gaps.empty()) {
        return {-1, "the tone was still heard on the output it left (the session manager kept the old link)"};
    }
    return {double(std::int64_t(arriving.firstSoundNanos()) - std::int64_t(gaps.back().startNanos)) / 1e6};
}

int runFloor(const Options& options) {
    TonePlayer tone(440, 0.25, options.output);
    if (!tone.connected() || !waitUntil([&] { return tone.nodeID() != 0xffffffffu; }, 30)) {
        std::fprintf(stderr, "route_glitches: no PipeWire server\n");
        return 1;
    }
    std::vector<double> gaps;
    for (int move = 0; move < options.moves; ++move) {
        const bool away = move % 2 == 0;
        const Move moved =
            moveTone(tone, away ? options.output : options.other, away ? options.other : options.output);
        if (moved.failure != nullptr) {
            std::fprintf(stderr, "route_glitches: move %d: %s\n", move + 1, moved.failure);
            return 1;
        }
        gaps.push_back(moved.gapMilliseconds);
        std::printf("move %d (%s): %.1f ms\n", move + 1, away ? "away" : "back", moved.gapMilliseconds);
    }
    std::sort(gaps.begin(), gaps.end());
    std::printf("floor: plain stream moved between outputs: min %.1f ms, median %.1f ms, max %.1f ms\n",
                gaps.front(), gaps[gaps.size() / 2], gaps.back());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        if (name == "--route" && hasValue) {
            options.route = argv[++i];
        } else if (name == "--output" && hasValue) {
            options.output = argv[++i];
        } else if (name == "--listen" && hasValue) {
            options.listen = argv[++i];
        } else if (name == "--other" && hasValue) {
            options.other = argv[++i];
        } else if (name == "--seconds" && hasValue) {
            options.seconds = std::atof(argv[++i]);
        } else if (name == "--moves" && hasValue) {
            options.moves = std::atoi(argv[++i]);
        } else if (name == "--handovers" && hasValue) {
            options.handovers = std::atoi(argv[++i]);
        } else if (name == "--switches" && hasValue) {
            options.switches = std::atoi(argv[++i]);
        } else if (name == "--floor") {
            options.floor = true;
        } else if (name == "--plain") {
            options.plain = true;
        } else {
            usage();
            return 2;
        }
    }
    if (options.floor) {
        return runFloor(options);
    }
    if (options.switches > 0) {
        return runSwitches(options);
    }
    if (options.plain) {
        return options.seconds > 0 ? runPlain(options) : 2;
    }
    if (options.route.empty() || options.seconds <= 0) {
        usage();
        return 2;
    }
    return options.handovers > 0 ? runHandovers(options) : runRoute(options);
}
