/*
 * Speaks the startup notification protocol over the xcb connection Qt already holds: a launch ID
 * is either written on a window as a property or sent to the root window as a series of client
 * messages. Both paths return early without a connection or an ID. xcb only queues requests, so
 * each path ends with a flush.
 */
#include "LaunchFeedback.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace calmora {

namespace {

xcb_connection_t* x11Connection() {
    const auto* x11 =
        qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    // Blocks until the server replies, once per call. The 0 makes the server create an atom that
    // does not exist yet; a failed request yields XCB_ATOM_NONE. The reply is the caller's to
    // free.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

} // namespace

QByteArray LaunchFeedback::removeMessage(const QString& startupID) {
    QByteArray quoted;
    // An ID of a"b gives remove: ID="a\"b". Working on bytes is enough, as no multi-byte UTF-8
    // character contains a quote or backslash byte.
    for (const char byte : startupID.toUtf8()) {
        if (byte == '"' || byte == '\\') {
            quoted += '\\';
        }
        quoted += byte;
    }
    return "remove: ID=\"" + quoted + '"';
}

void LaunchFeedback::tagWindow(QWindow* window, const QString& startupID) {
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr || window == nullptr || startupID.isEmpty()) {
        return;
    }
    const QByteArray id = startupID.toUtf8();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                        atom(connection, "_NET_STARTUP_ID"), atom(connection, "UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(id.size()), id.constData());
    xcb_flush(connection);
}

void LaunchFeedback::end(const QString& startupID) {
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr || startupID.isEmpty()) {
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (screen == nullptr) {
        return;
    }
    // The protocol sends the text, NUL included, in 20-byte pieces from a window of the sender's own.
    const xcb_window_t sender = xcb_generate_id(connection);
    // Never mapped, so nothing appears on screen; its ID marks the pieces as one sender's message.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, sender, screen->root, -100, -100, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t begin = atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(connection, "_NET_STARTUP_INFO");
    QByteArray message = removeMessage(startupID);
    message.append('\0');
    // A message of 45 bytes goes out as 20, 20 and 5; the zeroed event pads the last piece. Only
    // the first piece has the begin type, which tells receivers where a new message starts.
    for (qsizetype offset = 0; offset < message.size(); offset += 20) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = sender;
        event.type = offset == 0 ? begin : more;
        std::memcpy(event.data.data8, message.constData() + offset,
                    static_cast<std::size_t>(std::min<qsizetype>(20, message.size() - offset)));
        xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char*>(&event));
    }
    xcb_destroy_window(connection, sender);
    xcb_flush(connection);
}

} // namespace calmora
