/*
 * Watches the raw xcb events for WM_DELETE_WINDOW messages and notes the windows they name, while
 * Qt still receives every event. The constructor installs the filter only when both atoms are
 * known. carryOut takes it out before closing what was noted.
 */
#include "platform/CloseRequests.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QtWidgets/QWidget>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <xcb/xcb.h>

namespace platform
{
namespace
{
xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    // A failed request gives a null reply and so atom 0, with which the constructor installs no
    // filter.
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}
} // namespace

CloseRequestsBehind::CloseRequestsBehind(QWidget *box) : m_box(box)
{
    // The offscreen platform answers the interface too, without a
    // connection.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (xcb_connection_t *c = x11 ? x11->connection() : nullptr) {
        m_protocols = atom(c, "WM_PROTOCOLS");
        m_delete = atom(c, "WM_DELETE_WINDOW");
        if (m_protocols && m_delete)
            QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

CloseRequestsBehind::~CloseRequestsBehind() { QCoreApplication::instance()->removeNativeEventFilter(this); }

void CloseRequestsBehind::carryOut()
{
    QCoreApplication::instance()->removeNativeEventFilter(this);
    // A window destroyed by an earlier close leaves a null pointer, skipped below.
    const QList<QPointer<QWindow>> requested = std::exchange(m_requested, {});
    for (const QPointer<QWindow> &w : requested)
        if (w && w->isVisible())
            w->close();
}

bool CloseRequestsBehind::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The mask drops the SendEvent bit: 0xa1 becomes 0x21 (33), a client message.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto *cm = static_cast<const xcb_client_message_event_t *>(message);
    if (cm->format != 32 || cm->type != m_protocols || cm->data.data32[0] != m_delete)
        return false;
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        // winId() would create a native window where there is none, so handle() is asked first.
        if (!w->handle() || w->winId() != cm->window)
            continue;
        // The box's own close is not noted, and a repeated request counts once.
        if ((!m_box || w != m_box->windowHandle()) && !m_requested.contains(w))
            m_requested.append(w);
    }
    return false; // Qt goes on as it would
}

} // namespace platform
