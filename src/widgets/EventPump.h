#pragma once

#include <chrono>
#include <functional>

class QObject;

namespace platform
{

// Lets the window handle its waiting input and repaint requests, on the
// calling (window) thread, at most once per display frame: a call less than
// a frame after the last pump that ran returns at once, and what waits is
// handled by the next pump that runs. A screen shows no more than one frame
// in that time, so the operator sees the same growth of the log, and input
// waits no longer than a frame more than it would.
void pumpEvents();

// Handles once every repaint request and posted event that is waiting,
// whatever the time since the last pump, and leaves the operator's input for
// the next pump or the event loop: before the copy of the return files and
// while the journal waits for its file's lock, so that the window shows
// everything done so far. No input is handled meanwhile, whether it comes
// from the window system or was posted or sent while the flush runs: what is
// held back is posted again, in its order, once the flush has ended. Input
// that comes in after a run's last pump is handled once the command has
// ended, as it always was. The next pumpEvents() runs whatever the time.
void flushEvents();

// Ends a run's pacing without handling any event: what waited for the next
// frame boundary (the log's last lines) reaches the widgets now, and the
// next pumpEvents() runs whatever the time. The repaint itself comes at the
// event loop's next turn: after the last statement, when what follows until
// the command ends is quick or pumps for itself, this saves the window one
// paint pass of a removal.
void endFrames();

// Handles once everything that waits, the operator's input included, whatever
// the time since the last pump: just before a modal box opens. What the
// operator did before the box appeared (a click on Salir) then reaches the
// window it was meant for; the box's own loop would drop input aimed at the
// window behind it. The next pumpEvents() runs whatever the time.
void pumpBeforeModal();

// Whether the last pump that ran was less than a frame ago, so that the next
// pumpEvents() would return at once: whatever is put on screen now is not
// seen before the next frame boundary.
bool withinFrame();

// Runs `work` once at the next frame boundary: just before the next pump
// that runs handles its events, or at the next flush, before it handles
// them. Dropped if `context` is destroyed first.
void atNextFrame(QObject *context, std::function<void()> work);

// The shortest time between two pumps that run; a display frame unless set.
std::chrono::nanoseconds pumpInterval();
void setPumpInterval(std::chrono::nanoseconds interval);

} // namespace platform
