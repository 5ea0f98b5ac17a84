#include "PaintDrain.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPlainTextEdit>

#include <ctime>

namespace bench
{

long long paintClockNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

PaintDrain::PaintDrain(QAbstractButton *button, QPlainTextEdit *log)
    : m_button(button), m_log(log), m_viewport(log->viewport())
{
    // A blinking caret would paint the log twice a second whatever the
    // command did; its paints are no part of a removal.
    QApplication::setCursorFlashTime(0);
    QCoreApplication::instance()->installEventFilter(this);
}

PaintDrain::~PaintDrain() { QCoreApplication::instance()->removeEventFilter(this); }

bool PaintDrain::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::UpdateRequest && watched == m_button->window())
        ++m_passes;
    if (event->type() != QEvent::Paint)
        return false;
    ++m_paints;
    if (watched == m_viewport)
        ++m_logPaints;
    // What the last paint of each showed counts, not an earlier one.
    if (watched == m_button) {
        m_buttonShownEnabled = m_button->isEnabled();
    } else if (watched == m_viewport && !m_closing.isEmpty()) {
        // The closing line is the last one written; the document may end in
        // an empty block after it.
        m_logShownClosed = false;
        const QTextDocument *doc = m_log->document();
        for (QTextBlock b = doc->lastBlock(); b.isValid(); b = b.previous()) {
            if (b.text().isEmpty())
                continue;
            m_logShownClosed = b.text().contains(m_closing);
            break;
        }
    }
    return false;
}

long long PaintDrain::drain(int quietMs)
{
    long long lastPaintEnd = paintClockNs();
    QElapsedTimer quiet;
    quiet.start();
    QEventLoop loop;
    QTimer wake;
    wake.setSingleShot(true);
    while (quiet.elapsed() < quietMs) {
        const long long before = m_paints;
        // Returns as soon as anything was handled; the timer bounds the wait.
        wake.start(1);
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (m_paints != before) {
            lastPaintEnd = paintClockNs();
            quiet.restart();
        }
    }
    return lastPaintEnd;
}

long long PaintDrain::clickAndDrain(const QString &closingLine, bool *shown)
{
    const QPointF at = QRectF(m_button->rect()).center();
    const QPointF global = m_button->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_button, &press);
    // The pressed button's paint is done before the operator lets go.
    drain(5);
    m_closing = closingLine;
    m_buttonShownEnabled = false;
    m_logShownClosed = false;
    m_passes = 0;
    m_logPaints = 0;
    const long long t0 = paintClockNs();
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_button, &release);
    const long long t1 = drain();
    m_closing.clear();
    if (shown)
        *shown = m_buttonShownEnabled && m_logShownClosed;
    return t1 - t0;
}

} // namespace bench
