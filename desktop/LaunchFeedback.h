#pragma once

#include <QString>

class QWindow;

namespace calmora {

// The launcher's feedback for one launch (the busy cursor, a "starting" task entry), by the X11 startup
// notification protocol. A second launch that forwards to the running instance hands its startup ID over;
// the running instance ends the feedback in its place. Both do nothing outside X11 or with an empty ID.
class LaunchFeedback {
public:
    // Tags `window` with the launch (_NET_STARTUP_ID), so the window manager gives the activation that
    // follows the launch's time and lets it come forward. Call before the window is shown or activated.
    static void tagWindow(QWindow* window, const QString& startupID);
    // Tells the launcher that the launch is complete ("remove").
    static void end(const QString& startupID);
    // The protocol's message for `startupID`: "remove: ID=…" with the value quoted as the protocol asks.
    static QByteArray removeMessage(const QString& startupID);
};

} // namespace calmora
