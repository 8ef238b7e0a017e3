#include "AudioRouteController.h"

#include "AudioHardware.h"

#include <algorithm>
#include <utility>

namespace calmora {
namespace {

// A route nobody watches would play on into nothing once its output or its own device is gone, so a watch
// that cannot be installed fails the start.
constexpr const char* deviceWatchFailedMessage = "Could not watch the output device";
// The loudness every meter reports for no signal.
constexpr float noSignalLUFS = -120;

// Calls and clears an operation, so it runs at most once.
void callAndClear(CancelOperation& operation) {
    CancelOperation taken = std::move(operation);
    operation = nullptr;
    if (taken) {
        taken();
    }
}

} // namespace

AudioRouteController::AudioRouteController(RouteBackend& backend, RouteScheduler& scheduler, MainLoop& loop,
                                           SleepWakeSource& sleepWake)
    : m_backend(backend), m_scheduler(scheduler), m_loop(loop), m_sleepWake(sleepWake) {
    // Without the watch a route that went down with the server stays down until the user restarts it.
    m_removeServerWatch = m_backend.observeServerReturn([this, alive = m_lifetime.weak()] {
        if (!alive.expired()) {
            serverReturned();
        }
    });
    m_removeOtherRouteWatch = m_backend.observeOtherRouteEnd([this, alive = m_lifetime.weak()] {
        if (!alive.expired()) {
            otherRouteEnded();
        }
    });
}

AudioRouteController::~AudioRouteController() {
    // Nothing may run for a controller that is gone: withdraw every piece of pending work and watch, and
    // release the route. Callbacks already queued elsewhere check the lifetime token as well.
    cancelPendingWork();
    callAndClear(m_removeSleepWakeObservers);
    callAndClear(m_removeServerWatch);
    callAndClear(m_removeOtherRouteWatch);
    callAndClear(m_removeDeviceObservation);
    callAndClear(m_removeRouteDeviceObservation);
    callAndClear(m_meterTimer);
    if (m_session) {
        m_session->stop();
    }
}

void AudioRouteController::setState(AudioRouteState next) {
    m_state.set(std::move(next));
}

void AudioRouteController::start(const AudioDevice& device, const DSPProfile& profile, bool bypass) {
    m_retryAttempt = 0;
    m_serverLost = false;
    m_refusedForOtherRoute = false;
    if (moveRoute(device, profile, bypass)) {
        return;
    }
    startSequence(device, profile, bypass);
}

bool AudioRouteController::moveRoute(const AudioDevice& device, const DSPProfile& profile, bool bypass) {
    if (!m_session || state().state != AudioRouteState::Case::active || !m_activeDevice ||
        m_activeDevice->uid == device.uid) {
        return false;
    }
    cancelPendingWork();
    // The old devices' watches go first: the old route device vanishing is the move, not a loss.
    callAndClear(m_removeDeviceObservation);
    callAndClear(m_removeRouteDeviceObservation);
    if (!m_session->moveTo(device) || !watchDevices(*m_session)) {
        return false;
    }
    m_activeDevice = device;
    m_activeProfile = profile;
    m_activeBypass = bypass;
    if (RealtimeDSP* dsp = m_session->dsp()) {
        dsp->update(heard(profile), bypass);
    }
    setState(AudioRouteState::active(device.name));
    return true;
}

void AudioRouteController::startSequence(AudioDevice device, DSPProfile profile, bool bypass) {
    stopRoute();
    m_activeDevice = device;
    m_activeProfile = profile;
    m_activeBypass = bypass;
    setState(AudioRouteState::requestingPermission());

    const std::weak_ptr<void> alive = m_lifetime.weak();
    const std::string name = device.name;
    MakeSessionResult result = m_backend.makeSession(device, heard(profile), bypass, [this, alive, name] {
        if (!alive.expired()) {
            setState(AudioRouteState::starting(name));
        }
    });

    if (auto* made = std::get_if<std::unique_ptr<RouteSession>>(&result)) {
        std::unique_ptr<RouteSession> session = std::move(*made);
        if (!watchDevices(*session)) {
            session->stop();
            tearDown();
            handleFailure(RouteError::unavailable(deviceWatchFailedMessage).description());
            return;
        }
        m_session = std::move(session);
        m_lastProcessedBuffers = 0;
        m_quietSeconds = 0;
        m_retryAttempt = 0;
        m_serverLost = false;
        m_refusedForOtherRoute = false;
        m_hasRunSuccessfully = true;
        if (!m_removeSleepWakeObservers) {
            m_removeSleepWakeObservers = m_sleepWake.observe(
                [this, alive] {
                    if (!alive.expired()) {
                        willSleep();
                    }
                },
                [this, alive] {
                    if (!alive.expired()) {
                        woke();
                    }
                });
            if (!m_removeSleepWakeObservers) {
                m_removeSleepWakeObservers = [] {}; // installed, with nothing to remove
            }
        }
        startMeterTimer();
        setState(AudioRouteState::active(name));
        return;
    }

    const RouteError error = std::get<RouteError>(result);
    tearDown();
    if (error.error == RouteError::Case::osStatus && error.status == kAudioHardwareNotRunningError) {
        m_serverLost = true;
    }
    if (error.error == RouteError::Case::permissionDenied) {
        setState(AudioRouteState::permissionDenied());
        return;
    }
    if (error.error == RouteError::Case::anotherRoute) {
        // Retrying on a timer would only be refused again; the other route's end is announced.
        m_refusedForOtherRoute = true;
        setState(AudioRouteState::failed(RouteError::anotherRouteWaitingDescription()));
        return;
    }
    handleFailure(error.description());
}

bool AudioRouteController::watchDevices(const RouteSession& session) {
    const std::weak_ptr<void> alive = m_lifetime.weak();
    const auto onChange = [this, alive] {
        if (alive.expired()) {
            return;
        }
        // The report arrives on the main thread; handle it on a turn of its own.
        m_loop.post([this, alive] {
            if (!alive.expired()) {
                handleDeviceChange();
            }
        });
    };
    m_removeDeviceObservation = m_backend.observeDevice(session.outputDeviceID(), onChange);
    bool watched = static_cast<bool>(m_removeDeviceObservation);
    if (const std::uint32_t routeDevice = session.routeDeviceID(); routeDevice != 0) {
        m_removeRouteDeviceObservation = m_backend.observeDevice(routeDevice, onChange);
        watched = watched && m_removeRouteDeviceObservation;
    }
    if (!watched) {
        callAndClear(m_removeDeviceObservation);
        callAndClear(m_removeRouteDeviceObservation);
    }
    return watched;
}

void AudioRouteController::handleFailure(const std::string& message) {
    if (m_retryAttempt <= 2 && m_activeDevice && m_activeProfile) {
        m_retryAttempt += 1;
        setState(AudioRouteState::recovering(m_activeDevice->name, m_retryAttempt));
        const std::weak_ptr<void> alive = m_lifetime.weak();
        // The retry starts with what was active when it was scheduled.
        m_cancelRetry =
            m_scheduler.schedule(m_retryAttempt, [this, alive, device = *m_activeDevice,
                                                  profile = *m_activeProfile, bypass = m_activeBypass] {
                if (!alive.expired()) {
                    startSequence(device, profile, bypass);
                }
            });
        return;
    }
    setState(AudioRouteState::failed(message));
}

void AudioRouteController::handleDeviceChange() {
    if (!m_activeDevice || !m_activeProfile) {
        return;
    }
    callAndClear(m_cancelRouteChange);
    const std::weak_ptr<void> alive = m_lifetime.weak();
    // Bursts of changes collapse into one restart, 0.15 s after the last.
    m_cancelRouteChange = m_scheduler.schedule(
        0.15, [this, alive, device = *m_activeDevice, profile = *m_activeProfile, bypass = m_activeBypass] {
            if (!alive.expired()) {
                m_retryAttempt = 0;
                startSequence(device, profile, bypass);
            }
        });
}

void AudioRouteController::cancelPendingWork() {
    callAndClear(m_cancelRetry);
    callAndClear(m_cancelRouteChange);
}

void AudioRouteController::stop() {
    m_serverLost = false;
    m_refusedForOtherRoute = false;
    stopRoute();
}

void AudioRouteController::stopRoute() {
    m_asleep = false;
    cancelPendingWork();
    callAndClear(m_removeSleepWakeObservers);
    callAndClear(m_removeDeviceObservation);
    tearDown();
    m_activeDevice.reset();
    m_activeProfile.reset();
    m_activeBypass = false;
    setState(AudioRouteState::disabled());
}

void AudioRouteController::tearDown() {
    callAndClear(m_meterTimer);
    // Before the session goes: its own device vanishing with it is no change to react to.
    callAndClear(m_removeRouteDeviceObservation);
    if (m_session) {
        m_session->stop();
        m_session.reset();
    }
    m_meterUpdates.publish(DSPMeterSnapshot{});
}

void AudioRouteController::update(const DSPProfile& profile, bool bypass) {
    m_activeProfile = profile;
    m_activeBypass = bypass;
    if (m_session) {
        if (RealtimeDSP* dsp = m_session->dsp()) {
            dsp->update(heard(profile), bypass);
        }
    }
}

void AudioRouteController::setOutputHeld(bool held) {
    if (held == m_outputHeld) {
        return;
    }
    m_outputHeld = held;
    if (m_session && m_activeProfile) {
        if (RealtimeDSP* dsp = m_session->dsp()) {
            // The processor ramps its output gain, so neither the hold nor its release clicks.
            dsp->update(heard(*m_activeProfile), m_activeBypass);
        }
    }
}

DSPProfile AudioRouteController::heard(const DSPProfile& profile) const {
    DSPProfile given = profile;
    if (m_outputHeld) {
        // The output gain comes after every measurement: the leveller goes on following what plays.
        given.outputGain = 0;
    }
    return given;
}

void AudioRouteController::setLivePreviewEnabled(bool enabled) {
    m_livePreviewEnabled = enabled;
    callAndClear(m_meterTimer);
    if (m_session) {
        startMeterTimer();
    }
}

void AudioRouteController::willSleep() {
    cancelPendingWork();
    tearDown();
    // Only a route that wake brings back is asleep; a stopped one stays off.
    m_asleep = m_activeDevice.has_value();
    setState(AudioRouteState::disabled());
}

void AudioRouteController::woke() {
    if (m_activeDevice && m_activeProfile) {
        m_retryAttempt = 0;
        startSequence(*m_activeDevice, *m_activeProfile, m_activeBypass);
    }
}

void AudioRouteController::serverReturned() {
    // Only a route that went down with the server: one that runs already runs on the new server, and a
    // stopped, sleeping or refused one stays as the user or the system left it.
    const AudioRouteState::Case current = state().state;
    if (!m_serverLost || !m_activeDevice || !m_activeProfile ||
        (current != AudioRouteState::Case::recovering && current != AudioRouteState::Case::failed)) {
        return;
    }
    m_retryAttempt = 0;
    startSequence(*m_activeDevice, *m_activeProfile, m_activeBypass);
}

void AudioRouteController::otherRouteEnded() {
    if (!m_refusedForOtherRoute || !m_activeDevice || !m_activeProfile ||
        state().state != AudioRouteState::Case::failed) {
        return;
    }
    m_retryAttempt = 0;
    startSequence(*m_activeDevice, *m_activeProfile, m_activeBypass);
}

void AudioRouteController::startMeterTimer() {
    if (!m_session || m_meterTimer) {
        return;
    }
    const std::weak_ptr<void> alive = m_lifetime.weak();
    m_meterTimer = m_loop.repeat(meterInterval(), [this, alive] {
        if (!alive.expired()) {
            updateMeter();
        }
    });
}

double AudioRouteController::meterInterval() const {
    return m_livePreviewEnabled ? 0.05 : 0.5;
}

void AudioRouteController::updateMeter() {
    RealtimeDSP* dsp = m_session ? m_session->dsp() : nullptr;
    DSPMeterSnapshot snapshot;
    if (dsp != nullptr) {
        const std::uint32_t processed = dsp->processedBuffers();
        if (processed != m_lastProcessedBuffers) {
            m_lastProcessedBuffers = processed;
            m_quietSeconds = 0;
        } else {
            m_quietSeconds += meterInterval();
        }
        snapshot = dsp->meterSnapshot(m_livePreviewEnabled);
        if (m_quietSeconds >= quietAfterSeconds) {
            // Silence, as the processor would measure it: no loudness, no limiting, flat waves. The level
            // change is the one the leveller holds through the pause and applies to the next sound.
            snapshot.inputLoudnessLUFS = noSignalLUFS;
            snapshot.outputLoudnessLUFS = noSignalLUFS + snapshot.levelChangeDB;
            snapshot.limiterReductionDB = 0;
            std::fill(snapshot.originalWaveform.begin(), snapshot.originalWaveform.end(), 0.0f);
            std::fill(snapshot.processedWaveform.begin(), snapshot.processedWaveform.end(), 0.0f);
        }
    }
    if (snapshot == m_meterUpdates.snapshot()) {
        return;
    }
    m_meterUpdates.publish(std::move(snapshot));
}

} // namespace calmora
