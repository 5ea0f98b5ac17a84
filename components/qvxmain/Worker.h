// The thread that does a component instance's database work. A Qt SQL
// connection lives in the thread that opened it, so every connection of the
// instance is opened, used and closed here, while the caller's thread waits
// in a loop that repaints and answers the window system but takes no user
// input: the window stays alive during a long wait, and input still reaches
// it only where the caller pumps events itself.
#pragma once

#include <QtCore/QtGlobal>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace qvx
{

class Worker
{
public:
    Worker();
    // Ends the thread once its last job has ended; a thread that is stuck in
    // a job the caller gave up on is left to end on its own.
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Runs job on the thread and waits for it; an exception it throws is
    // thrown here. When limitMs >= 0 and the job has not ended by then,
    // interrupt runs on the caller's thread (to cancel the job's wait); if
    // the job has still not ended graceMs later, the wait is given up and
    // Worker::Abandoned is thrown here, the job going on alone; every later
    // run throws it at once.
    void run(const std::function<void()> &job, qint64 limitMs = -1, const std::function<void()> &interrupt = {},
             qint64 graceMs = defaultGraceMs);

    // How long a cancelled job gets to end before it is given up on: the
    // time a server that still answers takes to act on a cancel.
    static constexpr qint64 defaultGraceMs = 500;

    // Queues job after the others without waiting for it: the clean-up of a
    // connection whose thread may still be stuck.
    void post(std::function<void()> job);

    // What run throws when it gives up waiting.
    struct Abandoned {
    };

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace qvx
