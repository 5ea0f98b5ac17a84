/*
 * Suspends and resumes the PostgreSQL server by signalling the process whose id stands in the
 * first line of postmaster.pid.
 */
#include "support/Servers.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <signal.h>

namespace tqvtest
{

bool PrivatePostgres::pause(bool paused, QString *why)
{
    QFile file(m_servers.value(QStringLiteral("TQV_PG_DATA")) + QStringLiteral("/postmaster.pid"));
    const QByteArray pidFile = file.open(QIODevice::ReadOnly) ? file.readLine() : QByteArray();
    const pid_t pid = pid_t(pidFile.trimmed().toLong());
    // An unreadable file gives pid 0, which kill() would take as the caller's own process group.
    if (pid <= 0 || ::kill(pid, paused ? SIGSTOP : SIGCONT) != 0) {
        if (why)
            *why = QStringLiteral("cannot signal the PostgreSQL server (pid %1): %2").arg(pid).arg(strerror(errno));
        return false;
    }
    return true;
}

} // namespace tqvtest
