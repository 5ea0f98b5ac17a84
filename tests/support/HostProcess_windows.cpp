// The build machine as a Windows test under Wine sees it: the host's root is
// Wine's drive Z:, and Wine starts a Unix program as it is (but its process
// cannot be waited for, so a signal's effect is checked instead).
#include "support/SharedCases.h"

#include <QtCore/QProcess>

namespace tqvtest
{

QString hostPath(const QString &path) { return QStringLiteral("Z:") + path; }

bool sendSignal(qint64 pid, const char *name, QString *why)
{
    if (QProcess::startDetached(QStringLiteral("Z:/bin/kill"),
                                {QStringLiteral("-") + QLatin1String(name), QString::number(pid)}))
        return true;
    *why = QStringLiteral("no se pudo ejecutar /bin/kill -%1 %2").arg(QLatin1String(name)).arg(pid);
    return false;
}

} // namespace tqvtest
