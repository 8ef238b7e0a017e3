#pragma once

#include "Observation.h"
#include "VolumeOverlayPanel.h"

#include <QWidget>

namespace calmora {

class VolumeOverlayState;

// Where the indicator goes on a screen: centred horizontally, its bottom edge 120 above the bottom of the
// screen's usable area.
QPoint volumeOverlayPosition(const QRect& available, const QSize& panel);

// The volume indicator: a rounded translucent square of 220 × 170 with the speaker symbol and 16 segments,
// drawn from the state it observes. A frameless tool window that stays above other windows, never takes the
// focus and lets clicks through, so the window the user types in keeps the keyboard. The fade animates the
// window's opacity (a compositor shows it; without one the panel disappears at the end of the fade).
class QtVolumeOverlayPanel : public QWidget, public VolumeOverlayPanel {
    Q_OBJECT

public:
    // The state must outlive the panel.
    explicit QtVolumeOverlayPanel(VolumeOverlayState& state);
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
    std::vector<CancelOperation> m_observations;
    // Only the latest fade changes the opacity, and only until setAlpha() takes it over.
    int m_fadeGeneration = 0;
};

} // namespace calmora
