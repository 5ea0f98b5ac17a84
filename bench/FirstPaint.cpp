// Linked into the start-up programs. When the application object is made, it
// watches for the first paint of a top-level window; once that paint pass has
// run (the queued call below comes after the backing store's flush), it
// writes the CLOCK_MONOTONIC time in nanoseconds to the file descriptor named
// by TQV_FIRST_PAINT_FD and ends the program. The parent took its own reading
// of the same clock just before it started the process, so the difference is
// start of process to first paint.
//
// With TQV_AFTER_PAINT set, the program first does its work of a removal
// (FirstPaint.h), so that the parent's reading of its peak memory includes
// what that work loads, and writes the time that work took on a second line.
#include "FirstPaint.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace bench
{
int (*afterFirstPaint)() = nullptr;
long long workNs = -1;
} // namespace bench

namespace
{

long long monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class FirstPaintWatch final : public QObject
{
public:
    explicit FirstPaintWatch(int fd) : QObject(QCoreApplication::instance()), m_fd(fd) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_seen && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->isWindow()) {
            m_seen = true;
            QMetaObject::invokeMethod(
                this, [this] { report(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void report()
    {
        const long long ns = monotonicNs();
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%lld\n", ns);
        if (write(m_fd, line, static_cast<size_t>(n)) != n)
            std::_Exit(3);
        int status = 0;
        if (bench::afterFirstPaint && !qEnvironmentVariableIsEmpty("TQV_AFTER_PAINT")) {
            status = bench::afterFirstPaint();
            if (bench::workNs >= 0) {
                const int m = std::snprintf(line, sizeof line, "%lld\n", bench::workNs);
                if (write(m_fd, line, static_cast<size_t>(m)) != m)
                    std::_Exit(3);
            }
        }
        QCoreApplication::exit(status);
    }

    int m_fd;
    bool m_seen = false;
};

void installFirstPaintWatch()
{
    const char *fd = std::getenv("TQV_FIRST_PAINT_FD");
    if (!fd || !*fd)
        return;
    auto *watch = new FirstPaintWatch(std::atoi(fd));
    QCoreApplication::instance()->installEventFilter(watch);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installFirstPaintWatch)
