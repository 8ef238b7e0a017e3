#pragma once

#include "AudioRouteState.h"
#include "Observation.h"
#include "RealtimeDSP.h"
#include "RouteContracts.h"

#include <memory>
#include <optional>

namespace calmora {

// The latest meter snapshot, apart from the controller so that meter ticks (up to 20 a second) reach only
// the views that show meters.
class RouteMeter {
public:
    const DSPMeterSnapshot& snapshot() const { return m_snapshot.value(); }
    CancelOperation observe(std::function<void(const DSPMeterSnapshot&)> willChange) {
        return m_snapshot.observe(std::move(willChange));
    }
    void publish(DSPMeterSnapshot snapshot) { m_snapshot.set(std::move(snapshot)); }

private:
    Published<DSPMeterSnapshot> m_snapshot;
};

// Owns the life of the route: starts it, retries failed starts (after 1, 2 and 3 s), restarts it 0.15 s
// after the device changes, stops it for sleep and restarts it on wake, forwards settings to the processor
// and polls its meters. The sound server's return counts as a wake for a route that went down with it. A
// start refused because another process's route runs on the server fails at once, with no retries, and starts
// again when that route ends.
// Main thread only; the backend, scheduler, loop and sleep/wake source must outlive it.
class AudioRouteController {
public:
    AudioRouteController(RouteBackend& backend, RouteScheduler& scheduler, MainLoop& loop,
                         SleepWakeSource& sleepWake);
    ~AudioRouteController();
    AudioRouteController(const AudioRouteController&) = delete;
    AudioRouteController& operator=(const AudioRouteController&) = delete;

    void start(const AudioDevice& device, const DSPProfile& profile, bool bypass);
    void stop();
    void update(const DSPProfile& profile, bool bypass);
    void setLivePreviewEnabled(bool enabled);
    // While held, the route runs on, capturing and levelling as ever, but plays silence: what it captures is
    // neither heard processed nor, as without the route, raw on the output (the calibration sample is heard
    // alone). Release fades the levelled sound back in. The hold outlasts restarts and stops of the route
    // until released.
    void setOutputHeld(bool held);
    bool isOutputHeld() const { return m_outputHeld; }

    const AudioRouteState& state() const { return m_state.value(); }
    CancelOperation observeState(std::function<void(const AudioRouteState&)> willChange) {
        return m_state.observe(std::move(willChange));
    }
    RouteMeter& meterUpdates() { return m_meterUpdates; }
    bool hasRunSuccessfully() const { return m_hasRunSuccessfully; }
    // The output the route was last started on, kept while it recovers; none once stopped.
    const std::optional<AudioDevice>& activeDevice() const { return m_activeDevice; }
    // The route went down for sleep and starts again on wake (the state reads disabled meanwhile).
    bool asleep() const { return m_asleep; }

    // The platform's notifications, public so that the sleep/wake source and the timer can deliver them.
    void willSleep();
    void woke();
    void updateMeter();
    // The route's audio thread is not called while nothing plays (its output may suspend), so the processor's
    // meters keep the last sound's values. This long without a processed buffer (several of the largest
    // quanta a graph uses), the published meters are those of silence, with the level change the leveller
    // holds.
    static constexpr double quietAfterSeconds = 0.4;
    // The backend's report that the sound server is back: a route that is recovering or failed because the
    // server went away starts again with the device, profile and bypass given last.
    void serverReturned();
    // The backend's report that another process's route on the server has ended: a route that start refused
    // because of it starts now, with the device, profile and bypass given last.
    void otherRouteEnded();

private:
    // stop() without forgetting that the server went away: the first step of every start sequence.
    void stopRoute();
    // By value: its first step, stop(), clears the active device and profile, which callers may pass in.
    void startSequence(AudioDevice device, DSPProfile profile, bool bypass);
    // Moves the active route to another output without handing the streams back in between; false when
    // there is no such route or the session could not move, and the route must be built anew.
    bool moveRoute(const AudioDevice& device, const DSPProfile& profile, bool bypass);
    // Watches the session's output and its own device; false, with neither watched, if either watch could
    // not be installed.
    bool watchDevices(const RouteSession& session);
    void handleFailure(const std::string& message);
    void handleDeviceChange();
    void cancelPendingWork();
    void tearDown();
    void startMeterTimer();
    double meterInterval() const;
    void setState(AudioRouteState next);
    // The profile the processor is given: `profile`, silenced at its output while held.
    DSPProfile heard(const DSPProfile& profile) const;

    Published<AudioRouteState> m_state;
    RouteMeter m_meterUpdates;
    bool m_hasRunSuccessfully = false;
    RouteBackend& m_backend;
    RouteScheduler& m_scheduler;
    MainLoop& m_loop;
    SleepWakeSource& m_sleepWake;
    std::unique_ptr<RouteSession> m_session;
    std::optional<AudioDevice> m_activeDevice;
    std::optional<DSPProfile> m_activeProfile;
    bool m_activeBypass = false;
    bool m_outputHeld = false;
    CancelOperation m_cancelRetry;
    CancelOperation m_cancelRouteChange;
    CancelOperation m_removeDeviceObservation;      // the output's watch; kept while asleep
    CancelOperation m_removeRouteDeviceObservation; // the session's own device's watch; goes with the session
    CancelOperation m_removeSleepWakeObservers;     // set while the sleep and wake observers are installed
    CancelOperation m_removeServerWatch;            // for the controller's life
    CancelOperation m_removeOtherRouteWatch;        // for the controller's life
    // A start failed because the server was not there, and no start has succeeded since.
    bool m_serverLost = false;
    // The last start was refused because another process's route runs; its end starts this one.
    bool m_refusedForOtherRoute = false;
    bool m_asleep = false;
    int m_retryAttempt = 0;
    bool m_livePreviewEnabled = false;
    CancelOperation m_meterTimer;
    // The processor's buffer count at the last tick, and for how long (counted in tick intervals) it has
    // stood still: past quietAfterSeconds the route is silent, whatever the processor measured last.
    std::uint32_t m_lastProcessedBuffers = 0;
    double m_quietSeconds = 0;
    // Declared last: callbacks check it, and it expires first when the controller goes.
    Lifetime m_lifetime;
};

} // namespace calmora
