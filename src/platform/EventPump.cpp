#include "platform/EventPump.h"

#include <QtCore/QCoreApplication>

#include <optional>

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

} // namespace

void pumpEvents()
{
    const Clock::time_point now = Clock::now();
    if (lastPump() && now - *lastPump() < interval())
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    lastPump() = Clock::now();
}

void flushEvents()
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    lastPump().reset();
}

std::chrono::nanoseconds pumpInterval() { return interval(); }

void setPumpInterval(std::chrono::nanoseconds i) { interval() = i; }

} // namespace platform
