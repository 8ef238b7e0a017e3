#pragma once

#include <functional>

namespace calmora {

// Undoes a scheduled piece of work, a timer or an observation. Safe to call at any later time on the main
// thread, more than once, and after the work already ran (then it does nothing). An empty one does nothing.
using CancelOperation = std::function<void()>;

// The loop every main-thread object runs on. Work handed to it runs later on the same thread, never inside
// the call that hands it over.
class MainLoop {
public:
    virtual ~MainLoop() = default;

    // Runs `work` on a later turn of the loop.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` once, `afterSeconds` from now (a negative delay counts as 0), unless cancelled first.
    virtual CancelOperation schedule(double afterSeconds, std::function<void()> work) = 0;
    // Calls `tick` every `intervalSeconds` until cancelled; keeps firing while menus or drags are tracked.
    virtual CancelOperation repeat(double intervalSeconds, std::function<void()> tick) = 0;
};

} // namespace calmora
