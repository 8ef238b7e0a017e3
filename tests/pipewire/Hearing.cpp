/*
 * Judges what an output plays from the 10 ms mean squares that a listener collects. rmsNear,
 * levelNearDB and silence each pack a condition on an RMS with a window length and a steadiness
 * limit; hears slides that window over the blocks that arrive after it was called and returns at
 * the first window that meets both. Between looks it runs the caller's pump or sleeps, and when
 * time runs out it adds the graph's links to the failure text. The overload that takes a node name
 * makes a listener for that one call.
 */
#include "Hearing.h"

#include "PipeWireTestSupport.h"

#include <chrono>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <thread>

namespace calmora::testing {

namespace {

std::string formatted(double value, int precision = 4) {
    std::ostringstream text;
    text << std::setprecision(precision) << value;
    return text.str();
}

double decibels(double ratio) {
    return 20 * std::log10(ratio);
}

} // namespace

// A 10 ms gap in 100 ms of a tone is −0.46 dB.
constexpr double toneSteadyDB = 0.3;

Expected rmsNear(double rms, double tolerance) {
    return {"a steady RMS of " + formatted(rms) + " ± " + formatted(tolerance), 0.8, toneSteadyDB,
            [=](double heard) { return std::fabs(heard - rms) <= tolerance; }};
}

Expected levelNearDB(double reference, double levelDB, double toleranceDB) {
    return {"a steady " + formatted(levelDB) + " dB ± " + formatted(toleranceDB) + " against an RMS of " +
                formatted(reference),
            0.8, toneSteadyDB, [=](double heard) {
                // Digital silence is turned away before the logarithm. With a reference of 0.2 and
                // a level of −6 dB, a heard 0.1 is at −6.02 dB and passes a tolerance of 0.1.
                return heard > 0 && std::fabs(decibels(heard / reference) - levelDB) <= toleranceDB;
            }};
}

Expected silence(double seconds) {
    // The 0 switches the steadiness check off; it compares against the window's mean and would
    // reject digital silence.
    return {"silence (RMS under 0.005)", seconds, 0, [](double heard) { return heard < 0.005; }};
}

namespace {

// Whether every 100 ms of blocks [first, end) lies within ±steadyDB of their mean square `mean`.
bool steady(const std::vector<double>& blocks, std::size_t first, std::size_t end, double mean,
            double steadyDB) {
    if (steadyDB <= 0) {
        return true;
    }
    // A window of 80 blocks gives 8 parts; blocks left over after the last full ten are not
    // checked.
    for (std::size_t part = first; part + 10 <= end; part += 10) {
        double sum = 0;
        for (std::size_t i = part; i < part + 10; ++i) {
            sum += blocks[i];
        }
        // Mean squares are powers, hence 10 and not 20 times the logarithm. One empty block among
        // 80 even ones puts its part at 0.9 / 0.9875 of the mean, −0.40 dB, which is past a limit
        // of 0.3.
        if (mean <= 0 || sum <= 0 || std::fabs(10 * std::log10(sum / 10 / mean)) > steadyDB) {
            return false;
        }
    }
    return true;
}

} // namespace

::testing::AssertionResult hears(OutputListener& listener, const Expected& expected, const Pump& pump,
                                 double* heardRMS, double deadlineSeconds) {
    if (!listener.connected()) {
        return ::testing::AssertionFailure() << listener.nodeName() << ": the listener could not connect";
    }
    const auto window = static_cast<std::size_t>(std::lround(expected.windowSeconds * 100));
    // Blocks heard before this call lie below `from` and never enter a window.
    const std::size_t from = listener.blocks().size();
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::duration<double>(deadlineSeconds);
    double last = -1;
    std::size_t looked = from;
    while (true) {
        const std::vector<double> blocks = listener.blocks();
        // Every full window that ended since the last look, oldest first: a condition met for a moment
        // counts.
        for (std::size_t end = std::max(looked, from + window); end <= blocks.size(); ++end) {
            double sum = 0;
            for (std::size_t i = end - window; i < end; ++i) {
                sum += blocks[i];
            }
            // The blocks are equally long, so the mean of their mean squares is the window's.
            // `last` stays −1 until a window is full, which the failure text relies on.
            last = std::sqrt(sum / double(window));
            if (expected.holds(last) &&
                steady(blocks, end - window, end, sum / double(window), expected.steadyDB)) {
                if (heardRMS != nullptr) {
                    *heardRMS = last;
                }
                return ::testing::AssertionSuccess();
            }
        }
        // The next window end not yet tried: after a look at 135 blocks that is 136, so no window
        // is judged twice.
        looked = std::max(looked, blocks.size() + 1);
        // Checked after the look, so even a deadline of 0 gets one.
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        if (pump) {
            pump();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (heardRMS != nullptr) {
        *heardRMS = last;
    }
    const auto [left, right] = listener.channelRMS(window);
    // The links, the streams' targets and the session manager's last words: a stream with no link at all
    // is often one still sent to a sink that is gone, or one the session manager could not configure.
    std::string links;
    runCommand(
        "pw-link -l; echo '--- default metadata:'; pw-metadata -n default; echo '--- session manager:';"
        " tail -n 5 \"$(dirname \"$XDG_CONFIG_HOME\")/wireplumber.log\"",
        &links);
    const double heardSeconds = double(listener.blocks().size() - from) / 100;
    return ::testing::AssertionFailure()
           << listener.nodeName() << ": expected " << expected.what << " over " << expected.windowSeconds
           << " s" << (expected.steadyDB > 0 ? " (steady to ±" + formatted(expected.steadyDB) + " dB)" : "")
           << "; heard " << (last < 0 ? std::string("no full window") : "an RMS of " + formatted(last))
           << " last (left " << formatted(left) << ", right " << formatted(right) << "), after listening "
           << formatted(heardSeconds, 3) << " s of " << formatted(deadlineSeconds, 3)
           << " s; the graph's links:\n"
           << links;
}

::testing::AssertionResult hears(const std::string& nodeName, const Expected& expected, const Pump& pump,
                                 double* heardRMS, double deadlineSeconds) {
    OutputListener listener(nodeName);
    return hears(listener, expected, pump, heardRMS, deadlineSeconds);
}

} // namespace calmora::testing
