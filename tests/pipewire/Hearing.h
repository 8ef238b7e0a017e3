#pragma once

#include "OutputListener.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace calmora::testing {

// One turn of whatever the test must keep running while it listens (its own PipeWire connection's loop), so
// that relinks and listener calls are not held up. The default just lets time pass.
using Pump = std::function<void()>;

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
