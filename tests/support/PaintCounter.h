// Counts the paint events a widget gets, with their times from a clock: how
// a test sees that the window kept being painted during a wait.
#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtWidgets/QWidget>

namespace tqvtest
{

class PaintCounter : public QObject
{
public:
    PaintCounter(QWidget *w, const QElapsedTimer &clock) : m_clock(clock) { w->installEventFilter(this); }
    QList<qint64> times;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && m_clock.isValid())
            times << m_clock.elapsed();
        return false;
    }

private:
    const QElapsedTimer &m_clock;
};

} // namespace tqvtest
