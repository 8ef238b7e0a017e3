#pragma once

namespace calmora {

// The on-screen indicator of the application's own volume, shown after each volume-key press. Main thread.
class VolumeIndicator {
public:
    virtual ~VolumeIndicator() = default;
    // `volume` from 0 to 1; shown muted when `muted`, whatever the volume.
    virtual void show(bool muted, double volume) = 0;
};

} // namespace calmora
