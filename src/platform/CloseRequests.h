// The close requests that the window system sends, while a message box is
// open, to the windows that the box blocks: noted, to be carried out once
// the box has closed. The window system's part lives in a source of its own
// (CloseRequests_x11.cpp); where there is none to ask (CloseRequests_none.cpp),
// nothing is noted.
#pragma once

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

#include <cstdint>

namespace platform
{

// While a modal box is open, Qt drops every close request that the window
// system sends to a window the box blocks, as it drops all input aimed at
// such a window. The operator did ask to close that window, though (its
// frame's close button, Alt+F4, the task bar): the request is noted here and
// carried out once the box has closed, where the window decides itself what
// a close means at that moment (during a removal, once the run has ended).
class CloseRequestsBehind final : public QAbstractNativeEventFilter
{
public:
    explicit CloseRequestsBehind(QWidget *box);
    ~CloseRequestsBehind() override;
    CloseRequestsBehind(const CloseRequestsBehind &) = delete;
    CloseRequestsBehind &operator=(const CloseRequestsBehind &) = delete;

    // Closes, as the window system asked, every window whose close the box
    // held back.
    void carryOut();

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override;

private:
    // The window system's names of a close request (X11 atoms).
    std::uint32_t m_protocols = 0;
    std::uint32_t m_delete = 0;
    QPointer<QWidget> m_box;
    QList<QPointer<QWindow>> m_requested;
};

} // namespace platform
