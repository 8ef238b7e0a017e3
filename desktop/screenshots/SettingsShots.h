#pragma once

#include <QString>

class QDir;

namespace calmora {
class MainLoop;
}

namespace calmora {

// The settings window (on the application's Qt loop) in each permission state and the permissions help at a
// section, on simulated outputs, saved as settings-*SUFFIX.png and help-*SUFFIX.png. False when a picture
// could not be written.
bool settingsShots(MainLoop& loop, const QDir& folder, const QString& suffix);

} // namespace calmora
