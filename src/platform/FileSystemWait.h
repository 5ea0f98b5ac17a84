// File work that may wait on a folder that stops answering (a share whose
// server is gone, a FUSE mount whose daemon is stopped), kept off the
// window's thread and within a limit. A call into such a folder can sit in
// the kernel for good and cannot be cancelled; the work runs on a thread of
// its own, the window's thread waits in a loop that repaints and takes no
// user input, and when the work makes no progress for the limit the wait is
// given up: the thread is left behind, detached, owning only its own data,
// and whatever it still does later puts no file in place.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>

namespace platform
{

// How long file work may go without progress before it is given up on: 10
// seconds. A folder that answers at all answers each call (a listing, an
// open, a 64 KiB read or write, a rename) in far less, even over a slow
// network, and a share that reconnects does so within a few seconds; an
// operator at the desk still gets an answer while waiting for it. A copy is
// bounded by how long it goes without progress, never by its size.
std::chrono::milliseconds fileWaitLimit();

// Runs `work` on a thread of its own and waits for it; what it throws is
// thrown here. On the window's thread (one with an event loop) the wait runs
// an event loop that repaints and handles timers and posted events but takes
// no user input, as the database waits do. `work` must own what it uses: it
// may outlive the call. When it has made no progress (see fileWaitStep) for
// fileWaitLimit(), the wait ends with an automation::AutomationError whose
// number is the system's "timed out" error and whose description names the
// folder it was waiting on, `what` was doing there, and the limit; the work
// is then given up on: the placement locks that it takes from then on refuse,
// and what it throws or returns is discarded.
void runFileWork(const QString &what, std::function<void()> work);

// Called by file work before each call that may wait on the file system: the
// work has made progress, and its next call may wait on `folder`. Does
// nothing outside runFileWork.
void fileWaitStep(const QString &folder);

// Held by file work around the renames that put a file in place under its
// final name: refuses (throws) once the work was given up on, so that a copy
// given up on never puts a file in place later, and keeps the waiter from
// giving up in the middle of the renames without saying that one of
// `destinations` may have been put in place. Does nothing outside
// runFileWork.
class PlacementLock
{
public:
    explicit PlacementLock(const QStringList &destinations);
    ~PlacementLock();
    PlacementLock(const PlacementLock &) = delete;
    PlacementLock &operator=(const PlacementLock &) = delete;

private:
    bool m_held = false;
};

} // namespace platform
