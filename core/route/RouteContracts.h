#pragma once

#include "AudioDevice.h"
#include "DSPProfile.h"
#include "MainLoop.h"
#include "RouteError.h"

#include <cstdint>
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
    // What the controller watches while the route runs: the output as the session found it by its UID (an
    // output that went away and came back is a new object, with a new ID), and the route's own device,
    // whose loss silences the route as surely as the output's (0: none).
    virtual std::uint32_t outputDeviceID() const = 0;
    virtual std::uint32_t routeDeviceID() const = 0;
    // Plays the running route on `device` instead, keeping what it captures and its processor, so that
    // nothing is heard unlevelled on the old output meanwhile. False when it could not; the caller then stops
    // the session and builds the route anew.
    virtual bool moveTo(const AudioDevice& /*device*/) { return false; }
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
    // The returned operation stops the watch; it is empty if the watch could not be installed.
    virtual CancelOperation observeDevice(std::uint32_t deviceID, std::function<void()> onChange) = 0;
    // Calls `onReturn` on the main thread each time the sound server is back after it went away, once its
    // devices are known again. The returned operation stops the watch; it is empty if the watch could not be
    // installed.
    virtual CancelOperation observeServerReturn(std::function<void()> onReturn) = 0;
    // Calls `onEnded` on the main thread each time another process's route on the same sound server ends
    // (one that refused a start with RouteError::Case::anotherRoute). The returned operation stops the watch;
    // empty if the watch could not be installed, or the backend never refuses a start that way.
    virtual CancelOperation observeOtherRouteEnd(std::function<void()> onEnded) {
        (void)onEnded;
        return {};
    }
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
