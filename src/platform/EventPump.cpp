#include "platform/EventPump.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>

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
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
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
