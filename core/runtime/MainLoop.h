#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace calmora {

// Undoes a scheduled piece of work, a timer or an observation. Safe to call at any later time on the main
// thread, more than once, and after the work already ran (then it does nothing). An empty one does nothing.
class CancelOperation {
public:
    CancelOperation() = default;
    CancelOperation(std::nullptr_t) {}
    template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, CancelOperation> &&
                                            std::is_invocable_v<std::decay_t<F>&>,
                                        int> = 0>
    CancelOperation(F&& cancel) : m_cancel(std::forward<F>(cancel)) {}

    void operator()() const {
        if (m_cancel) {
            m_cancel();
        }
    }
    explicit operator bool() const { return static_cast<bool>(m_cancel); }

private:
    std::function<void()> m_cancel;
};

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
