#include "widgets/EventPump.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>

#include <memory>

#include <optional>
#include <utility>
#include <vector>

namespace platform
{
namespace
{

using Clock = std::chrono::steady_clock;

// 60 frames a second.
std::chrono::nanoseconds &interval()
{
    static std::chrono::nanoseconds i = std::chrono::microseconds(16667);
    return i;
}

// When the last pump that ran ended; empty after a flush, so that the first
// pump of the next run always runs.
std::optional<Clock::time_point> &lastPump()
{
    static std::optional<Clock::time_point> t;
    return t;
}

struct FrameWork {
    QPointer<QObject> context;
    std::function<void()> work;
};

std::vector<FrameWork> &waiting()
{
    static std::vector<FrameWork> w;
    return w;
}

// What waited for this frame boundary; work queued while it runs waits for
// the next one.
void frameBoundary()
{
    if (waiting().empty())
        return;
    std::vector<FrameWork> due;
    due.swap(waiting());
    for (FrameWork &w : due)
        if (w.context)
            w.work();
}

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
        return true;
    default:
        return false;
    }
}

// While it lives, the operator's input that reaches any object (a posted
// event, or one that a timer's handler sends) is held back instead of
// handled; it is posted again, in the same order, when the hold ends.
// QEventLoop::ExcludeUserInputEvents only keeps the window system's input
// waiting.
class InputHold final : public QObject
{
public:
    InputHold() { QCoreApplication::instance()->installEventFilter(this); }
    ~InputHold() override
    {
        QCoreApplication::instance()->removeEventFilter(this);
        for (Held &h : m_held)
            if (h.receiver)
                QCoreApplication::postEvent(h.receiver, h.event.release());
    }
    InputHold(const InputHold &) = delete;
    InputHold &operator=(const InputHold &) = delete;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!isUserInput(event->type()))
            return false;
        m_held.push_back({QPointer<QObject>(watched), std::unique_ptr<QEvent>(event->clone())});
        return true;
    }

private:
    struct Held {
        QPointer<QObject> receiver;
        std::unique_ptr<QEvent> event;
    };
    std::vector<Held> m_held;
};

} // namespace

void pumpEvents()
{
    const Clock::time_point now = Clock::now();
    if (lastPump() && now - *lastPump() < interval())
        return;
    frameBoundary();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    lastPump() = Clock::now();
}

void flushEvents()
{
    frameBoundary();
    {
        const InputHold hold;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    lastPump().reset();
}

void endFrames()
{
    frameBoundary();
    lastPump().reset();
}

void pumpBeforeModal()
{
    frameBoundary();
    // The input that came in during a wait without input (the component's,
    // while a statement runs) is still in the window system's part of Qt:
    // xcb keeps it aside until its event source is next woken, Windows'
    // dispatcher until its next pass. Either then turns it into events that
    // reach the window only at the pass after that, which would be the box's
    // own loop: it drops them as aimed at a window it blocks. On Windows the
    // first pass after an event loop has quit (the component's wait) ends
    // at once. Three woken passes hand all of it to the window before the
    // box opens.
    for (int pass = 0; pass < 3; ++pass) {
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
            dispatcher->wakeUp();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    lastPump().reset();
}

bool withinFrame() { return lastPump() && Clock::now() - *lastPump() < interval(); }

void atNextFrame(QObject *context, std::function<void()> work)
{
    waiting().push_back({QPointer<QObject>(context), std::move(work)});
}

std::chrono::nanoseconds pumpInterval() { return interval(); }

void setPumpInterval(std::chrono::nanoseconds i) { interval() = i; }

} // namespace platform
