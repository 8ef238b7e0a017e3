#pragma once

#include "LevelOptions.h"
#include "LevelReport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace calmora {

// Exit statuses of calmora-level; an interrupted run exits with 128 + the signal number.
inline constexpr int exitFailure = 1; // the processor could not be made, or OUT could not be written
// bad arguments (IN and OUT the same file, OUT of a type that cannot be written), or IN missing,
// unreadable, cut short or not mono or stereo
inline constexpr int exitBadInput = 2;
inline constexpr int exitSignalBase = 128;

struct LevelFailure {
    int exitStatus = exitFailure;
    std::string message; // one line without the program name
};

struct LevelOutcome {
    std::optional<LevelReport> report; // set on success
    LevelFailure failure;              // meaningful when there is no report
};

// Called with the seconds of input done so far and the fraction of the input that is (negative when the
// input does not tell its length), each time a chunk of output is written: on the thread that writes, one
// call at a time, never after runLevel() returns.
using LevelProgress = std::function<void(double secondsDone, double fractionDone)>;

// A file a run writes beside OUT (the picture of --plot), so that it too appears only when everything
// succeeded: prepared once OUT is complete but not yet in place, put in place right after OUT.
class LevelCompanionFile {
public:
    virtual ~LevelCompanionFile() = default;
    // Writes the file under a temporary name. Returns an error text (one line), empty on success; after a
    // failure the run fails and OUT stays as it was.
    virtual std::string prepare(const LevelReport& report) = 0;
    // Puts the prepared file in place. Returns an error text, empty on success.
    virtual std::string commit() = 0;
};

// Levels options.inputPath into options.outputPath. IN and OUT (and the picture) must be different files, and
// OUT's name must tell a format libsndfile writes; IN must hold all the sound its header promises. Reading
// and writing run on threads of their own, beside the processing on the calling thread, with a fixed amount
// of memory in flight whatever the length. OUT is replaced only when everything succeeded. Every thread
// checks `stopSignal` between chunks: once it is non-zero the run stops, removes its temporary file and fails
// with exit status 128 + that value. `companion` may be null.
LevelOutcome runLevel(const LevelOptions& options, const std::atomic<int>& stopSignal,
                      const LevelProgress& progress, LevelCompanionFile* companion = nullptr);

} // namespace calmora
