// The thread that does a component instance's database work. A Qt SQL
// connection lives in the thread that opened it, so every connection of the
// instance is opened, used and closed here, while the caller's thread waits
// in a loop that repaints and answers the window system but takes no user
// input: the window stays alive during a long wait, and input still reaches
// it only where the caller pumps events itself.
#pragma once

#include <QtCore/QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QEventLoop;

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

    // Queues job without waiting for it, for a job that hands its results
    // over as they come (Handover); throws Abandoned at once when an earlier
    // wait was given up on, as run does.
    void start(std::function<void()> job);
    // The caller gave up on the job that runs now: every later run or start
    // throws Abandoned at once, and the thread is left to end on its own.
    void abandon();

    // What run throws when it gives up waiting.
    struct Abandoned {
    };

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// What a job started with Worker::start hands to the caller's thread as it
// goes on, and how that thread waits for it. The job changes what it shares
// under the lock and wakes the waiter. A waiter on a thread with an event
// loop waits in that loop, as Worker::run does (it repaints and answers the
// window system, takes no user input), woken by a queued call: it never
// blocks its thread on the lock's condition. Shared by the job and the
// waiter, so that a job given up on can still hand over into it.
class Handover
{
public:
    using Clock = std::chrono::steady_clock;

    // On the job's thread: runs change under the lock, then wakes the
    // waiter.
    void hand(const std::function<void()> &change);
    // On the caller's thread: waits until ready(), called under the lock,
    // holds or until deadline (none when nullopt) has passed; answers
    // whether ready() held.
    bool waitUntil(const std::function<bool()> &ready, std::optional<Clock::time_point> deadline);
    // Runs f under the lock and answers what it answers.
    template <typename F> auto locked(F &&f)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QEventLoop *m_loop = nullptr; // the waiter's, while it waits in one
};

} // namespace qvx
