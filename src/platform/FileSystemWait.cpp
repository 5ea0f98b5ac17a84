#include "platform/FileSystemWait.h"

#include "automation/Automation.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#endif

namespace platform
{
namespace
{

#ifdef Q_OS_WIN
constexpr int timedOutError = ERROR_TIMEOUT;
#else
constexpr int timedOutError = ETIMEDOUT;
#endif

// What the work's thread and its waiter share. The thread keeps it alive for
// as long as it runs, so a thread left behind owns everything it touches.
struct Watch {
    // Held by the work around each placement, and briefly by the waiter
    // when it gives up, so that no placement starts after that.
    std::timed_mutex placing;
    std::atomic<bool> givenUp{false};

    std::mutex mutex; // guards what follows
    std::condition_variable ended;
    quint64 progress = 0;
    QString folder;           // the folder the work's next call may wait on
    QStringList destinations; // the files being put in place, while placing is held
    bool done = false;
    std::exception_ptr error;
    QEventLoop *loop = nullptr; // the waiter's, while it waits
};

// The watches of the file work under way, by the thread that runs it. Kept
// in a table rather than in thread-local storage, which would make the
// program depend on the dynamic loader's own library; never destroyed, so
// that a thread left behind that goes on while the process ends finds it
// whole.
struct Watches {
    std::mutex mutex;
    std::map<std::thread::id, Watch *> byThread;
};
Watches &watches()
{
    static Watches *const w = new Watches;
    return *w;
}

// The watch of the file work that runs on this thread, if any.
Watch *currentWatch()
{
    Watches &all = watches();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto it = all.byThread.find(std::this_thread::get_id());
    return it == all.byThread.end() ? nullptr : it->second;
}

void setCurrentWatch(Watch *w)
{
    Watches &all = watches();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (w)
        all.byThread[std::this_thread::get_id()] = w;
    else
        all.byThread.erase(std::this_thread::get_id());
}

// One frame of a 60 Hz display: most file work ends within it, and the
// caller's events then wait for its own pumps, as they would without the
// thread.
constexpr std::chrono::milliseconds firstWait(16);
// How often the waiter looks at the work's progress.
constexpr std::chrono::milliseconds checkEvery(100);
// How long the waiter may wait for a placement under way to end when it
// gives up: a rename that answers takes far less.
constexpr std::chrono::milliseconds placementPatience(200);

QString seconds(std::chrono::milliseconds limit)
{
    return QString::number(double(limit.count()) / 1000.0, 'g', 6) + QStringLiteral(" s");
}

} // namespace

std::chrono::milliseconds fileWaitLimit() { return std::chrono::seconds(10); }

void fileWaitStep(const QString &folder)
{
    Watch *w = currentWatch();
    if (!w)
        return;
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->folder != folder)
        w->folder = folder;
    ++w->progress;
}

PlacementLock::PlacementLock(const QStringList &destinations)
{
    Watch *w = currentWatch();
    if (!w)
        return;
    w->placing.lock();
    if (w->givenUp) {
        w->placing.unlock();
        throw automation::AutomationError(timedOutError,
                                          QStringLiteral("Se dejó de esperar: «%1» no se pone en su lugar")
                                              .arg(destinations.join(QStringLiteral("», «"))));
    }
    m_held = true;
    std::lock_guard<std::mutex> lock(w->mutex);
    w->destinations = destinations;
    ++w->progress;
}

PlacementLock::~PlacementLock()
{
    Watch *w = m_held ? currentWatch() : nullptr;
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->destinations.clear();
        ++w->progress;
    }
    w->placing.unlock();
}

void runFileWork(const QString &what, std::function<void()> work)
{
    auto watch = std::make_shared<Watch>();
    QEventLoop loop;
    // Only a thread with an event loop of its own can repaint while it waits.
    const bool pumping = QAbstractEventDispatcher::instance(QThread::currentThread()) != nullptr;
    if (pumping)
        watch->loop = &loop;

    // Never joined: a thread stuck in the kernel on a folder that stopped
    // answering cannot be called back, and the process can still end with
    // it stuck (exit ends every thread).
    std::thread([watch, work = std::move(work)] {
        setCurrentWatch(watch.get());
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        setCurrentWatch(nullptr);
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->done = true;
        watch->error = error;
        watch->ended.notify_all();
        if (watch->loop)
            QMetaObject::invokeMethod(watch->loop, "quit", Qt::QueuedConnection);
    }).detach();

    const std::chrono::milliseconds limit = fileWaitLimit();
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    quint64 seen = 0;
    {
        std::unique_lock<std::mutex> lock(watch->mutex);
        watch->ended.wait_for(lock, firstWait, [&] { return watch->done; });
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(watch->mutex);
            if (watch->done) {
                watch->loop = nullptr;
                if (watch->error)
                    std::rethrow_exception(watch->error);
                return;
            }
            if (watch->progress != seen) {
                seen = watch->progress;
                sinceProgress.restart();
            }
        }
        const std::chrono::milliseconds left(limit.count() - sinceProgress.elapsed());
        if (left.count() <= 0)
            break;
        const std::chrono::milliseconds wait = std::min(left, checkEvery);
        if (pumping) {
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            timer.start(wait);
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        } else {
            std::unique_lock<std::mutex> lock(watch->mutex);
            watch->ended.wait_for(lock, wait, [&] { return watch->done; });
        }
    }

    // Given up. A placement under way that does not end now may still put
    // its file in place; none starts later.
    const bool noPlacement = watch->placing.try_lock_for(placementPatience);
    watch->givenUp = true;
    if (noPlacement)
        watch->placing.unlock();
    QString folder;
    QStringList destinations;
    {
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->loop = nullptr;
        if (watch->done && noPlacement) {
            // It ended in the very last moment.
            if (watch->error)
                std::rethrow_exception(watch->error);
            return;
        }
        folder = watch->folder;
        if (!noPlacement)
            destinations = watch->destinations;
    }
    QString description = QStringLiteral("La carpeta «%1» no respondió: %2 no avanzó en %3 y se dejó de esperar")
                              .arg(folder, what, seconds(limit));
    if (!destinations.isEmpty())
        description +=
            QStringLiteral("; puede que «%1» haya quedado en su lugar").arg(destinations.join(QStringLiteral("» o «")));
    throw automation::AutomationError(timedOutError, description);
}

} // namespace platform
