// The build machine as a Linux test sees it: its own.
#include "support/SharedCases.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/types.h>

namespace tqvtest
{

QString hostPath(const QString &path) { return path; }

// Writes to why only on failure, and without a null check, so callers must pass a valid pointer.
bool sendSignal(qint64 pid, const char *name, QString *why)
{
    const int signal = std::strcmp(name, "STOP") == 0 ? SIGSTOP : std::strcmp(name, "CONT") == 0 ? SIGCONT : 0;
    // Zero marks an unknown name; kill() with signal 0 merely probes the process and could
    // succeed, so it is ruled out first.
    if (signal != 0 && ::kill(pid_t(pid), signal) == 0)
        return true;
    *why = QStringLiteral("kill -%1 %2: %3")
               .arg(QLatin1String(name))
               .arg(pid)
               .arg(signal == 0 ? QStringLiteral("señal desconocida") : QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

} // namespace tqvtest
