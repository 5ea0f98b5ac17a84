#include "support/Servers.h"

namespace tqvtest
{

// The servers run on the build machine, outside Wine: a Windows process
// cannot stop one of them. The cases that need it stay with the Linux build.
bool PrivatePostgres::pause(bool paused, QString *why)
{
    Q_UNUSED(paused);
    if (why)
        *why = QStringLiteral("a Windows process cannot pause the PostgreSQL server of the build machine");
    return false;
}

} // namespace tqvtest
