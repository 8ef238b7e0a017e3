/*
 * Replaces the audio backend and the sleep and wake source so that route logic can be tested
 * without hardware, and prints route values readably in failed assertions. A test scripts the
 * outcomes of coming starts, hands the fake to the code under test and fires the events itself.
 * Observers sit in maps under a token that their cancel operation erases, and events run the
 * callbacks directly, inside the call that fires them. Cancel operations and sessions point back
 * into the fake, so it has to outlive their use.
 */
#pragma once

#include "AudioDevice.h"
#include "AudioRouteState.h"
#include "RealtimeDSP.h"
#include "RouteContracts.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace calmora {

// Readable failure messages; found by argument-dependent lookup, so they live beside the types.
inline void PrintTo(const AudioDevice& device, std::ostream* out) {
    *out << "{" << device.id << ", \"" << device.uid << "\", \"" << device.name << "\"}";
}

inline void PrintTo(const AudioRouteState& state, std::ostream* out) {
    // Indexed by the numeric value of the state, unchecked: the names must follow the order of the
    // enum, and a new state needs its name here or the lookup goes wrong.
    static constexpr const char* cases[] = {
        "starting", "active", "recovering", "failed", "disabled", "requestingPermission", "permissionDenied"};
    *out << cases[static_cast<int>(state.state)] << "(\"" << state.deviceName << "\", " << state.attempt
         << ", \"" << state.message << "\")";
}

inline void PrintTo(const DSPMeterSnapshot& snapshot, std::ostream* out) {
    *out << "{levelChangeDB " << snapshot.levelChangeDB << ", limiterReductionDB "
         << snapshot.limiterReductionDB << ", inputLoudnessLUFS " << snapshot.inputLoudnessLUFS
         << ", outputLoudnessLUFS " << snapshot.outputLoudnessLUFS << ", waveforms "
         << snapshot.originalWaveform.size() << "/" << snapshot.processedWaveform.size() << "}";
}

} // namespace calmora

namespace calmora::testing {

// A session around a real processor, recording whether it was stopped.
class FakeSession : public RouteSession {
public:
    FakeSession(const DSPProfile& profile, bool bypass, int* stops, std::uint32_t outputID)
        : m_dsp(RealtimeDSP::create(profile, 48000)), m_stops(stops), m_outputID(outputID) {
        // create() is not given the bypass flag, so it reaches the processor through this update.
        m_dsp->update(profile, bypass);
    }
    RealtimeDSP* dsp() const override { return m_dsp.get(); }
    // The processor doubles as the running flag: the first stop counts and frees it, a second
    // finds null and is not counted. Pointers taken from dsp() are invalid afterwards.
    void stop() override {
        if (m_dsp) {
            ++*m_stops;
        }
        m_dsp.reset();
    }
    std::uint32_t outputDeviceID() const override { return m_outputID; }
    std::uint32_t routeDeviceID() const override { return 0; }

private:
    std::unique_ptr<RealtimeDSP> m_dsp;
    int* m_stops;
    std::uint32_t m_outputID;
};

// A backend whose starts succeed or fail as the test scripts them, and whose device watches the test fires.
class FakeBackend : public RouteBackend {
public:
    struct Start {
        AudioDevice device;
        DSPProfile profile;
        bool bypass;
    };

    // One entry is used up per start: {std::nullopt, error} lets the first start succeed and the
    // second fail. Once the queue is empty, starts succeed.
    std::deque<std::optional<RouteError>> outcomes; // front first; empty means success
    std::vector<Start> starts;
    int sessionStops = 0;
    // Chooses whether a failing start reports the tap first. It has no effect on permissionDenied
    // and anotherRoute, which return before the callback.
    bool tapBeforeFailure = true;
    // Not owned: valid only while the caller keeps that session, and left unchanged by a failed
    // start.
    FakeSession* lastSession = nullptr;

    MakeSessionResult makeSession(const AudioDevice& device, const DSPProfile& profile, bool bypass,
                                  const std::function<void()>& onTapCreated) override {
        // Recorded before the outcome is looked up, so failed starts are listed too.
        starts.push_back({device, profile, bypass});
        std::optional<RouteError> outcome;
        if (!outcomes.empty()) {
            outcome = outcomes.front();
            outcomes.pop_front();
        }
        if (outcome && (outcome->error == RouteError::Case::permissionDenied ||
                        outcome->error == RouteError::Case::anotherRoute)) {
            return *outcome; // refused before the capture exists
        }
        if (!outcome || tapBeforeFailure) {
            onTapCreated();
        }
        if (outcome) {
            return *outcome;
        }
        auto session = std::make_unique<FakeSession>(profile, bypass, &sessionStops, device.id);
        lastSession = session.get();
        return std::unique_ptr<RouteSession>(std::move(session));
    }

    CancelOperation observeDevice(std::uint32_t deviceID, std::function<void()> onChange) override {
        // Tokens are not reused, so cancelling twice erases nothing the second time and cannot hit
        // a newer watch.
        const int token = ++m_nextWatch;
        m_watches[token] = {deviceID, std::move(onChange)};
        return [this, token] { m_watches.erase(token); };
    }

    CancelOperation observeServerReturn(std::function<void()> onReturn) override {
        const int token = ++m_nextWatch;
        m_serverWatches[token] = std::move(onReturn);
        return [this, token] { m_serverWatches.erase(token); };
    }
    CancelOperation observeOtherRouteEnd(std::function<void()> onEnded) override {
        const int token = ++m_nextWatch;
        m_otherRouteWatches[token] = std::move(onEnded);
        return [this, token] { m_otherRouteWatches.erase(token); };
    }
    // Reports the end of another process's route to every live watch.
    void endOtherRoute() {
        // Iterates over a copy because a callback may cancel or add watches, which would disturb a
        // loop over the map itself. A watch cancelled during the round is still called in it; an
        // added one waits for the next.
        auto watches = m_otherRouteWatches;
        for (auto& [token, watch] : watches) {
            watch();
        }
    }
    std::size_t otherRouteWatches() const { return m_otherRouteWatches.size(); }

    // Reports the server's return to every live watch.
    void returnServer() {
        auto watches = m_serverWatches;
        for (auto& [token, watch] : watches) {
            watch();
        }
    }

    // Reports a change of the device to every live watch of it.
    void changeDevice(std::uint32_t deviceID) {
        auto watches = m_watches;
        for (auto& [token, watch] : watches) {
            if (watch.first == deviceID) {
                watch.second();
            }
        }
    }
    std::size_t liveWatches() const { return m_watches.size(); }
    std::size_t serverWatches() const { return m_serverWatches.size(); }

private:
    int m_nextWatch = 0;
    std::map<int, std::pair<std::uint32_t, std::function<void()>>> m_watches;
    std::map<int, std::function<void()>> m_serverWatches;
    std::map<int, std::function<void()>> m_otherRouteWatches;
};

class ManualSleepWake : public SleepWakeSource {
public:
    CancelOperation observe(std::function<void()> willSleep, std::function<void()> didWake) override {
        const int token = ++m_next;
        m_observers[token] = {std::move(willSleep), std::move(didWake)};
        return [this, token] { m_observers.erase(token); };
    }
    void sleep() {
        // Copied so that an observer may cancel itself while being notified.
        auto observers = m_observers;
        for (auto& entry : observers) {
            entry.second.first();
        }
    }
    void wake() {
        auto observers = m_observers;
        for (auto& entry : observers) {
            entry.second.second();
        }
    }
    std::size_t observerCount() const { return m_observers.size(); }

private:
    int m_next = 0;
    std::map<int, std::pair<std::function<void()>, std::function<void()>>> m_observers;
};

} // namespace calmora::testing
