// For a case that acts on the log line by line while a removal runs: while it
// lives, every pump runs, instead of at most one a display frame, so the log
// box hands each line to its widget as it is written.
#pragma once

#include "widgets/EventPump.h"

namespace tqvtest
{

class EveryPump
{
public:
    EveryPump() : m_previous(platform::pumpInterval()) { platform::setPumpInterval(std::chrono::nanoseconds(0)); }
    ~EveryPump() { platform::setPumpInterval(m_previous); }
    EveryPump(const EveryPump &) = delete;
    EveryPump &operator=(const EveryPump &) = delete;

private:
    std::chrono::nanoseconds m_previous;
};

} // namespace tqvtest
