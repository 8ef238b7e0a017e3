#pragma once

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace calmora::testing {

// One turn of whatever the test must keep running while it listens (its own PipeWire connection's loop), so
// that relinks and listener calls are not held up. The default just lets time pass.
using Pump = std::function<void()>;

// What an output plays, heard in this process: a capture stream on the output's monitor, on a PipeWire thread
// loop of its own, summed into 10 ms blocks (both channels mixed). Only what arrives once the stream is
// linked counts, so a listener started after a change hears only what follows it.
class OutputListener {
public:
    static constexpr std::uint32_t rateHz = 48000;
    static constexpr std::uint32_t blockFrames = rateHz / 100;

    // Gaps in a steady tone: samples whose absolute value stays under `threshold` for at least
    // `minimumFrames`, after the first sample above it.
    struct GapRule {
        float threshold = 0.01f;
        std::uint64_t minimumFrames = rateHz / 200;
    };
    struct Gap {
        std::uint64_t startFrame = 0;
        std::uint64_t frames = 0;
    };

    explicit OutputListener(std::string nodeName);
    OutputListener(std::string nodeName, GapRule gapRule);
    ~OutputListener();
    OutputListener(const OutputListener&) = delete;
    OutputListener& operator=(const OutputListener&) = delete;

    const std::string& nodeName() const { return m_nodeName; }
    // Mean squares of the complete blocks heard so far.
    std::vector<double> blocks() const;

    // The gaps so far; one still open at the end counts with its length so far.
    std::vector<Gap> gaps() const;
    std::uint64_t framesHeard() const;

private:
    void process();

    std::string m_nodeName;
    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    struct Hook;
    Hook* m_hook = nullptr;

    mutable std::mutex m_mutex;
    std::vector<double> m_blocks;
    double m_blockSum = 0;
    std::uint32_t m_blockFill = 0;
    std::uint64_t m_frames = 0;
    GapRule m_gapRule;
    bool m_heardSound = false;
    std::uint64_t m_quietSince = 0;
    std::vector<Gap> m_gaps;
};

// What a test expects an output to play over a window of what it hears. With `steadyDB` > 0, every 100 ms of
// the window must also lie within ±`steadyDB` of the window's level: a window that caught a stream starting,
// moving or dropping out does not count as its level.
struct Expected {
    std::string what;
    double windowSeconds = 0.8;
    double steadyDB = 0;
    std::function<bool(double rms)> holds;

    // The same over a window of `seconds`, steady to `steadyDB` (0: any window).
    Expected over(double seconds, double steady) const {
        Expected changed = *this;
        changed.windowSeconds = seconds;
        changed.steadyDB = steady;
        return changed;
    }
};
// A steady tone (or tones) at an RMS of `rms` ± `tolerance`.
Expected rmsNear(double rms, double tolerance);
// A steady tone at `decibels` ± `toleranceDB` relative to the RMS `reference`.
Expected levelNearDB(double reference, double decibels, double toleranceDB);
// Below 0.005 RMS (−46 dBFS) for `seconds`.
Expected silence(double seconds = 1.0);

// Listens to `nodeName`, running `pump` between looks, until the last window heard meets `expected` (then
// returns at once) or `deadlineSeconds` pass. On success, `heardRMS` receives the window's RMS; on failure
// the message says what was heard last.
::testing::AssertionResult hears(const std::string& nodeName, const Expected& expected, const Pump& pump = {},
                                 double* heardRMS = nullptr, double deadlineSeconds = 30);
// The same on a listener the test started earlier (only what it heard since then counts).
::testing::AssertionResult hears(OutputListener& listener, const Expected& expected, const Pump& pump = {},
                                 double* heardRMS = nullptr, double deadlineSeconds = 30);

} // namespace calmora::testing
