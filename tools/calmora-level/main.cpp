// calmora-level: levels the loudness of a sound file offline with the live route's processor.

#include "LevelOptions.h"
#ifdef CALMORA_LEVEL_PLOT
#include "LevelPlot.h"
#endif
#include "LevelReport.h"
#include "LevelRun.h"
#include "ProgressBar.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The run polls this between chunks, so an interrupted run can remove its temporary file.
std::atomic<int> stopSignal{0};
// Storing into an atomic that used a lock could deadlock when the signal interrupts a thread
// holding that lock.
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// Keeps to a single atomic store, which is allowed in a signal handler; the number stored also
// tells which signal came.
extern "C" void requestStop(int signal) {
    stopSignal.store(signal);
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the process at once, for a run that does not stop.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    // The reset works per signal: after a Ctrl-C the first SIGTERM still reaches the handler, and
    // only a repeat of the same signal ends the process.
    sigaction(SIGTERM, &action, nullptr);
}

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "calmora-level: %s\n", message.c_str());
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const calmora::ParsedLevelOptions parsed = calmora::parseLevelOptions(arguments);
    if (!parsed.error.empty()) {
        return fail(calmora::exitBadInput, parsed.error);
    }
    const calmora::LevelOptions& options = parsed.options;
    if (options.help) {
        std::fputs(calmora::levelUsage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("calmora-level %s\n", CALMORA_VERSION);
        return 0;
    }

#ifndef CALMORA_LEVEL_PLOT
    if (!options.plotPath.empty()) {
        return fail(calmora::exitBadInput, "--plot needs a build with Qt");
    }
#endif

    // Installed after the early exits, just before the run, since from here on a signal only asks
    // for a stop and something must poll for it.
    installStopHandlers();
    calmora::ProgressBar progressBar(stdout, isatty(STDOUT_FILENO) != 0);
#ifdef CALMORA_LEVEL_PLOT
    calmora::LevelPlotFile plotFile;
    // Points at a local that outlives runLevel(); null when no plot was asked for.
    calmora::LevelCompanionFile* const companion = options.plotPath.empty() ? nullptr : &plotFile;
#else
    calmora::LevelCompanionFile* const companion = nullptr;
#endif
    const calmora::LevelOutcome outcome = calmora::runLevel(
        options, stopSignal, [&](double seconds, double fraction) { progressBar.show(seconds, fraction); },
        companion);
    // The bar and the report share stdout, so the bar has to go before the report is printed.
    progressBar.clear();
    // Without a report, `failure` holds the exit status and the message.
    if (!outcome.report) {
        return fail(outcome.failure.exitStatus, outcome.failure.message);
    }
    const std::string text = options.json ? calmora::reportJson(*outcome.report).dump(2) + "\n"
                                          : calmora::reportText(*outcome.report);
    std::fputs(text.c_str(), stdout);
    return 0;
}
