#pragma once

#include "MainLoop.h"
#include "Observation.h"
#include "VolumeIndicator.h"
#include "VolumeOverlayPanel.h"
#include "VolumeOverlayState.h"

#include <functional>
#include <memory>
#include <string_view>

namespace calmora {

// Shows the indicator at full opacity on every call of show(), keeps it up until 1.4 s after the last one,
// then fades it out over 0.3 s. Main thread.
class VolumeOverlayController : public VolumeIndicator {
public:
    // Makes the panel, holding a view of the given state; called on the first show().
    using PanelFactory = std::function<std::unique_ptr<VolumeOverlayPanel>(VolumeOverlayState& state)>;

    static constexpr double hideDelaySeconds = 1.4;
    static constexpr double fadeSeconds = 0.3;

    VolumeOverlayController(MainLoop& loop, PanelFactory makePanel);
    ~VolumeOverlayController() override;
    VolumeOverlayController(const VolumeOverlayController&) = delete;
    VolumeOverlayController& operator=(const VolumeOverlayController&) = delete;

    void show(bool muted, double volume) override;

    VolumeOverlayState& state() { return m_state; }

private:
    void fadeOut();

    MainLoop& m_loop;
    PanelFactory m_makePanel;
    VolumeOverlayState m_state;
    std::unique_ptr<VolumeOverlayPanel> m_panel;
    CancelOperation m_hideTask;
    Lifetime m_lifetime; // last, so callbacks see the controller as gone while the rest is torn down
};

// The speaker symbol for a volume: "speaker.slash.fill" when muted or silent, else one to three waves,
// with 1/3 and 2/3 belonging to the lower level.
std::string_view speakerSymbolName(bool muted, double volume);
// How many of the 16 segments are lit, 0 to 16.
int litSegmentCount(bool muted, double volume);

inline constexpr int volumeOverlaySegmentCount = 16;

} // namespace calmora
