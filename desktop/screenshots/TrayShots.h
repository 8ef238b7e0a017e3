#pragma once

class QDir;
class QString;

namespace calmora {

class MainLoop;

// The tray's panel with its rows, the output menu opened from it, and the volume indicator over a
// checkerboard (so its translucency shows), on simulated outputs. Saves `<name><suffix>.png` into `folder`;
// false if a picture could not be written.
bool trayShots(const QDir& folder, const QString& suffix, MainLoop& loop);

} // namespace calmora
