/*
 * Each show() stores the values in the state the panel was made with, brings the panel up and
 * restarts a delayed task; that task starts the fade, whose completion orders the panel out. Both
 * callbacks check a weak lifetime first, since they may run after the controller is gone.
 */
#include "VolumeOverlayController.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace calmora {

VolumeOverlayController::VolumeOverlayController(MainLoop& loop, PanelFactory makePanel)
    : m_loop(loop), m_makePanel(std::move(makePanel)) {}

VolumeOverlayController::~VolumeOverlayController() {
    m_hideTask();
}

void VolumeOverlayController::show(bool muted, double volume) {
    // Set before the panel is made, so the factory receives a state that already holds this call's
    // values.
    m_state.volume.set(volume);
    m_state.muted.set(muted);
    if (!m_panel) {
        m_panel = m_makePanel(m_state);
    }
    m_panel->placeOnPointerScreen();
    // Does not cancel a running fade's completion: when that fade ends the panel is ordered out although
    // the new hide task is still pending, and the next show brings it back.
    m_panel->setAlpha(1.0);
    m_panel->orderFront();

    // Restarts the delay: shows at 0 s and 1 s start the fade at 2.4 s, not 1.4 s.
    m_hideTask();
    m_hideTask = m_loop.schedule(hideDelaySeconds, [this, alive = m_lifetime.weak()] {
        if (alive.expired()) {
            return;
        }
        m_hideTask = nullptr;
        fadeOut();
    });
}

void VolumeOverlayController::fadeOut() {
    if (!m_panel) {
        return;
    }
    m_panel->fadeOut(fadeSeconds, [this, alive = m_lifetime.weak()] {
        if (alive.expired() || !m_panel) {
            return;
        }
        m_panel->orderOut();
    });
}

std::string_view speakerSymbolName(bool muted, double volume) {
    if (muted || !(volume > 0) || !std::isfinite(volume)) {
        return "speaker.slash.fill";
    }
    if (volume <= 1.0 / 3.0) {
        return "speaker.wave.1.fill";
    }
    if (volume <= 2.0 / 3.0) {
        return "speaker.wave.2.fill";
    }
    return "speaker.wave.3.fill";
}

int litSegmentCount(bool muted, double volume) {
    // The negated comparison also catches NaN, and isfinite catches infinity.
    if (muted || !(volume > 0) || !std::isfinite(volume)) {
        return 0;
    }
    // Rounds to nearest: 0.5 lights 8, but 0.03 gives 0.48 and lights none, though
    // speakerSymbolName() still shows one wave.
    const double lit = std::round(volume * volumeOverlaySegmentCount);
    return static_cast<int>(std::clamp(lit, 0.0, static_cast<double>(volumeOverlaySegmentCount)));
}

} // namespace calmora
