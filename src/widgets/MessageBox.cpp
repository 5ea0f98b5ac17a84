#include "widgets/MessageBox.h"

#include "widgets/EventPump.h"

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>

#include <utility>

#if TQV_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>
#endif

namespace msgbox
{
namespace
{
Hook &hook()
{
    static Hook h;
    return h;
}

// While a modal box is open, Qt drops every close request that the window
// system sends to a window the box blocks, as it drops all input aimed at
// such a window. The operator did ask to close that window, though (its
// frame's close button, Alt+F4, the task bar): the request is noted here and
// carried out once the box has closed, where the window decides itself what
// a close means at that moment (during a removal, once the run has ended).
class CloseRequestsBehind final : public QAbstractNativeEventFilter
{
public:
    explicit CloseRequestsBehind(QWidget *box) : m_box(box)
    {
#if TQV_HAVE_XCB
        // The offscreen platform answers the interface too, without a
        // connection.
        auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (xcb_connection_t *c = x11 ? x11->connection() : nullptr) {
            m_protocols = atom(c, "WM_PROTOCOLS");
            m_delete = atom(c, "WM_DELETE_WINDOW");
            if (m_protocols && m_delete)
                QCoreApplication::instance()->installNativeEventFilter(this);
        }
#endif
    }
    ~CloseRequestsBehind() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    CloseRequestsBehind(const CloseRequestsBehind &) = delete;
    CloseRequestsBehind &operator=(const CloseRequestsBehind &) = delete;

    // Closes, as the window system asked, every window whose close the box
    // held back.
    void carryOut()
    {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        const QList<QPointer<QWindow>> requested = std::exchange(m_requested, {});
        for (const QPointer<QWindow> &w : requested)
            if (w && w->isVisible())
                w->close();
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
#if TQV_HAVE_XCB
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto *cm = static_cast<const xcb_client_message_event_t *>(message);
        if (cm->format != 32 || cm->type != m_protocols || cm->data.data32[0] != m_delete)
            return false;
        for (QWindow *w : QGuiApplication::topLevelWindows()) {
            if (!w->handle() || w->winId() != cm->window)
                continue;
            if ((!m_box || w != m_box->windowHandle()) && !m_requested.contains(w))
                m_requested.append(w);
        }
#else
        Q_UNUSED(eventType);
        Q_UNUSED(message);
#endif
        return false; // Qt goes on as it would
    }

private:
#if TQV_HAVE_XCB
    static xcb_atom_t atom(xcb_connection_t *c, const char *name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    xcb_atom_t m_protocols = 0;
    xcb_atom_t m_delete = 0;
#endif
    QPointer<QWidget> m_box;
    QList<QPointer<QWindow>> m_requested;
};

} // namespace

void warning(const QString &title, const QString &text)
{
    if (hook()) {
        hook()(Shown{title, text, QMessageBox::Warning});
        return;
    }
    // The window behind shows all it has done before the box opens, and
    // handles what the operator did before the box appeared.
    platform::pumpBeforeModal();
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("tqv_warning"));
    // A report carries a driver's or the system's text as it came: a "<b>"
    // in it must show as written, and its CR LF must stay a line break.
    box.setTextFormat(Qt::PlainText);
    CloseRequestsBehind closes(&box);
    box.exec();
    closes.carryOut();
}

void setTestHook(Hook h) { hook() = std::move(h); }

} // namespace msgbox
