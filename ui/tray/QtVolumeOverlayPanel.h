#pragma once

#include "Observation.h"
#include "VolumeOverlayPanel.h"

#include <QRegion>
#include <QWidget>
#include <functional>

namespace calmora {

class VolumeOverlayState;

// Where the indicator goes on a screen: centred horizontally, its bottom edge 120 above the bottom of the
// screen's usable area.
QPoint volumeOverlayPosition(const QRect& available, const QSize& panel);

// The pixels of a size.width() x size.height() rectangle whose corners are rounded with the radius: the rows
// near the top and bottom are inset so that a pixel is inside when its centre is. The indicator's window
// shape where no compositor shows its transparent corners.
QRegion roundedRectRegion(const QSize& size, double radius);

// The volume indicator: a rounded translucent square of 220 × 170 with the speaker symbol and 16 segments,
// drawn from the state it observes. A frameless tool window that stays above other windows, never takes the
// focus and lets clicks through, so the window the user types in keeps the keyboard. The fade animates the
// window's opacity (a compositor shows it; without one the panel disappears at the end of the fade). Where
// windows are not composited the transparent corners would show black, so the window is shaped to the rounded
// square and drawn opaque; that is decided each time it is shown.
class QtVolumeOverlayPanel : public QWidget, public VolumeOverlayPanel {
    Q_OBJECT

public:
    // The state must outlive the panel. `composited` says whether the session's windows are composited now
    // (windowsComposited() on the desktop).
    explicit QtVolumeOverlayPanel(
        VolumeOverlayState& state, std::function<bool()> composited = [] { return true; });
    ~QtVolumeOverlayPanel() override;

    void placeOnPointerScreen() override;
    void setAlpha(double alpha) override;
    void orderFront() override;
    void fadeOut(double seconds, std::function<void()> completed) override;
    void orderOut() override;

    static constexpr int panelWidth = 220;
    static constexpr int panelHeight = 170;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void stateChanged(bool muted, double volume);

    VolumeOverlayState& m_state;
    std::function<bool()> m_composited;
    bool m_shaped = false; // shown shaped and opaque, for a display without a compositor
    std::vector<CancelOperation> m_observations;
    // Only the latest fade changes the opacity, and only until setAlpha() takes it over.
    int m_fadeGeneration = 0;
};

} // namespace calmora
