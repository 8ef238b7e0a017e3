#pragma once

// What every picture of calmora-screenshots needs: time for the event loop to settle, and saving by name.

class QDir;
class QPixmap;
class QString;

namespace calmora::shots {

// Runs the event loop for `seconds`, so animations, layouts and meter ticks settle before a picture.
void wait(double seconds);

// Writes `picture` as `name`.png in `folder` and prints its path; says why on stderr and returns false if it
// cannot.
bool save(const QPixmap& picture, const QDir& folder, const QString& name);

} // namespace calmora::shots
