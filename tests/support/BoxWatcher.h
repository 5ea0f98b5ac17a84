// Watches for the real message box while a removal runs: calls seen once for
// each new modal box, from a timer on the caller's thread, so that a test can
// look at the window while the box is open and then close it.
#pragma once

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <functional>

namespace tqvtest
{

class BoxWatcher
{
public:
    // context: the object whose life bounds the watching (the window).
    BoxWatcher(QObject *context, std::function<void(QMessageBox *)> seen)
    {
        QObject::connect(&m_poll, &QTimer::timeout, context, [seen = std::move(seen)] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->property("tqv-seen").toBool())
                return;
            box->setProperty("tqv-seen", true);
            seen(box);
        });
    }

    void start(int intervalMs) { m_poll.start(intervalMs); }
    void stop() { m_poll.stop(); }

private:
    QTimer m_poll;
};

} // namespace tqvtest
