#include "Worker.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace qvx
{

// Shared by the thread and its owner, so that a thread left inside a job
// outlives the owner safely.
struct Worker::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool ending = false;
    std::atomic<bool> stuck{false};
};

Worker::Worker() : m_state(std::make_shared<State>())
{
    m_thread = std::thread([state = m_state] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->wake.wait(lock, [&] { return state->ending || !state->jobs.empty(); });
                if (state->jobs.empty())
                    return;
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            job();
        }
    });
}

Worker::~Worker()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->ending = true;
        m_state->wake.notify_all();
    }
    if (m_state->stuck)
        m_thread.detach();
    else
        m_thread.join();
}

void Worker::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->jobs.push_back(std::move(job));
    m_state->wake.notify_all();
}

void Worker::start(std::function<void()> job)
{
    if (m_state->stuck)
        throw Abandoned();
    post(std::move(job));
}

void Worker::abandon() { m_state->stuck = true; }

void Handover::hand(const std::function<void()> &change)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    change();
    m_changed.notify_all();
    // Under the lock: the waiter drops its loop only under it, so the loop
    // is alive when the call is queued; a call still queued when the loop
    // goes is dropped with it.
    if (m_loop)
        QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
}

bool Handover::waitUntil(const std::function<bool()> &ready, std::optional<Clock::time_point> deadline)
{
    if (QAbstractEventDispatcher::instance(QThread::currentThread()) == nullptr) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!deadline) {
            m_changed.wait(lock, ready);
            return true;
        }
        return m_changed.wait_until(lock, *deadline, ready);
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A second wait on this handover, nested in a turn of the first one's
    // loop, wakes the first as it ends, so that the first looks again at
    // what it waits for.
    QEventLoop *outer = nullptr;
    const auto restore = [&] {
        m_loop = outer;
        if (outer)
            QMetaObject::invokeMethod(outer, "quit", Qt::QueuedConnection);
    };
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ready())
            return true;
        outer = m_loop;
        m_loop = &loop;
    }
    for (;;) {
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                restore();
                return ready();
            }
            timer.start(left);
        }
        // A handover between the check and exec has queued its call
        // already: exec returns at once.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ready()) {
            restore();
            return true;
        }
    }
}

namespace
{

// One frame of a 60 Hz display.
constexpr qint64 frameMs = 16;

// What a job and its waiter share; the job may outlive the waiter.
struct Call {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr error;
    QEventLoop *loop = nullptr; // the waiter's, while it waits
};

} // namespace

void Worker::run(const std::function<void()> &job, qint64 limitMs, const std::function<void()> &interrupt,
                 qint64 graceMs)
{
    if (m_state->stuck)
        throw Abandoned();
    auto call = std::make_shared<Call>();
    QEventLoop loop;
    // Only a thread with an event loop of its own can repaint while it waits.
    const bool pumping = QAbstractEventDispatcher::instance(QThread::currentThread()) != nullptr;
    if (pumping)
        call->loop = &loop;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->jobs.push_back([call, job] {
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> guard(call->mutex);
            call->done = true;
            call->error = error;
            call->ended.notify_all();
            if (call->loop)
                QMetaObject::invokeMethod(call->loop, "quit", Qt::QueuedConnection);
        });
        m_state->wake.notify_all();
    }

    QElapsedTimer clock;
    clock.start();
    // Most statements answer within a frame: the caller's events wait for
    // the caller's own pumps then, as they would without the worker, and a
    // removal of fast statements repaints the window once a frame instead
    // of once a statement. Only a longer wait runs the event loop.
    {
        std::unique_lock<std::mutex> lock(call->mutex);
        const qint64 first = limitMs < 0 ? frameMs : std::min(frameMs, limitMs);
        call->ended.wait_for(lock, std::chrono::milliseconds(first), [&] { return call->done; });
    }
    bool interrupted = false;
    const auto isDone = [&] {
        std::lock_guard<std::mutex> lock(call->mutex);
        return call->done;
    };
    // The next moment at which the waiter must act on its own.
    const auto nextMark = [&]() -> qint64 {
        if (limitMs < 0)
            return -1;
        return interrupted ? limitMs + graceMs : limitMs;
    };
    while (!isDone()) {
        const qint64 mark = nextMark();
        const qint64 left = mark < 0 ? -1 : std::max<qint64>(0, mark - clock.elapsed());
        if (mark >= 0 && left == 0) {
            if (!interrupted) {
                interrupted = true;
                if (interrupt)
                    interrupt();
                continue;
            }
            std::lock_guard<std::mutex> lock(call->mutex);
            if (call->done)
                break;
            call->loop = nullptr; // the job may end after this waiter is gone
            m_state->stuck = true;
            throw Abandoned();
        }
        if (pumping) {
            QTimer timer;
            timer.setSingleShot(true);
            if (left >= 0) {
                QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
                timer.start(std::chrono::milliseconds(left));
            }
            if (!isDone())
                loop.exec(QEventLoop::ExcludeUserInputEvents);
        } else {
            std::unique_lock<std::mutex> lock(call->mutex);
            if (left < 0)
                call->ended.wait(lock, [&] { return call->done; });
            else
                call->ended.wait_for(lock, std::chrono::milliseconds(left), [&] { return call->done; });
        }
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->loop = nullptr;
        error = call->error;
    }
    if (error)
        std::rethrow_exception(error);
}

} // namespace qvx
