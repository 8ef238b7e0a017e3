#pragma once

#include "AudioDevice.h"
#include "DSPProfile.h"
#include "MainLoop.h"
#include "RouteError.h"

#include <functional>
#include <memory>
#include <variant>

namespace calmora {

class RealtimeDSP;

// One started route. Main thread only.
class RouteSession {
public:
    virtual ~RouteSession() = default;
    // The route's processor, or null once the session is stopped.
    virtual RealtimeDSP* dsp() const = 0;
    // Stops the audio and releases every platform object the session made; safe to repeat, and on a
    // partly started session.
    virtual void stop() = 0;
};

using MakeSessionResult = std::variant<std::unique_ptr<RouteSession>, RouteError>;

// Builds routes and watches devices. Main thread only.
class RouteBackend {
public:
    virtual ~RouteBackend() = default;
    // Builds and starts a route to `device`. Calls `onTapCreated` exactly once, on the calling thread, once
    // the system-audio capture exists and before the rest of the setup. On an error everything created so
    // far has been released.
    virtual MakeSessionResult makeSession(const AudioDevice& device, const DSPProfile& profile, bool bypass,
                                          const std::function<void()>& onTapCreated) = 0;
    // Calls `onChange` on the main thread after each change of the device's nominal rate or alive state.
    // The returned operation stops the watch; it does nothing if the watch could not be installed.
    virtual CancelOperation observeDevice(std::uint32_t deviceID, std::function<void()> onChange) = 0;
};

// Delayed work on the main thread.
class RouteScheduler {
public:
    virtual ~RouteScheduler() = default;
    virtual CancelOperation schedule(double afterSeconds, std::function<void()> work) = 0;
};

// The application's scheduler: delayed work on the main loop.
class MainQueueScheduler : public RouteScheduler {
public:
    explicit MainQueueScheduler(MainLoop& loop) : m_loop(loop) {}
    CancelOperation schedule(double afterSeconds, std::function<void()> work) override {
        return m_loop.schedule(afterSeconds, std::move(work));
    }

private:
    MainLoop& m_loop;
};

// The system's sleep and wake notifications, delivered on the main thread.
class SleepWakeSource {
public:
    virtual ~SleepWakeSource() = default;
    virtual CancelOperation observe(std::function<void()> willSleep, std::function<void()> didWake) = 0;
};

} // namespace calmora
