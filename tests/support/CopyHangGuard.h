// Keeps a copy that wrongly waits for a FIFO's writer, or reads an endless
// device, from hanging the test or filling the disk, so that such a fault
// fails the test instead.
//
// While the guard lives, no file of the process may grow beyond 64 MiB (a
// write past it fails with EFBIG instead of raising SIGXFSZ). After the
// patience runs out, a watchdog thread opens each FIFO for writing and closes
// it again, over and over until the guard ends: a reader blocked in open()
// then gets its end of file and goes on. fired() says whether it had to.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace tqvtest
{

class CopyHangGuard
{
public:
    explicit CopyHangGuard(const QStringList &fifos, std::chrono::seconds patience = std::chrono::seconds(20))
    {
        for (const QString &f : fifos)
            m_fifos << QFile::encodeName(f);
        ::getrlimit(RLIMIT_FSIZE, &m_oldLimit);
        rlimit limit = m_oldLimit;
        limit.rlim_cur = 64 << 20;
        if (m_oldLimit.rlim_max != RLIM_INFINITY && m_oldLimit.rlim_max < limit.rlim_cur)
            limit.rlim_cur = m_oldLimit.rlim_max;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        m_thread = std::thread([this, patience] {
            std::unique_lock lock(m_mutex);
            if (m_cv.wait_for(lock, patience, [this] { return m_done; }))
                return;
            m_fired = true;
            while (!m_cv.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_done; })) {
                for (const QByteArray &f : m_fifos) {
                    // Succeeds only while a reader has it open or waits in
                    // open(); never blocks.
                    const int fd = ::open(f.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        ::close(fd);
                }
            }
        });
    }

    ~CopyHangGuard()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
        ::setrlimit(RLIMIT_FSIZE, &m_oldLimit);
        std::signal(SIGXFSZ, m_oldHandler);
    }

    CopyHangGuard(const CopyHangGuard &) = delete;
    CopyHangGuard &operator=(const CopyHangGuard &) = delete;

    bool fired() const { return m_fired; }

private:
    QList<QByteArray> m_fifos;
    rlimit m_oldLimit{};
    void (*m_oldHandler)(int) = SIG_DFL;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

} // namespace tqvtest
