/*
 * Looks both names up afresh on each call, keeping no state between calls.
 */
#include "platform/UserInfo.h"

#include <QtCore/QByteArray>
#include <QtCore/QSysInfo>

#include <pwd.h>
#include <unistd.h>

namespace platform
{

QString userName()
{
    const uid_t uid = ::getuid();
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(size > 0 ? qsizetype(size) : 16384, '\0');
    passwd pw{};
    passwd *found = nullptr;
    // A zero return with found still null means no such user. The name points into buffer, so it
    // is converted before returning.
    if (::getpwuid_r(uid, &pw, buffer.data(), size_t(buffer.size()), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    for (const char *v : {"LOGNAME", "USER"})
        if (qEnvironmentVariableIsSet(v))
            return qEnvironmentVariable(v);
    return QString::number(uid);
}

QString hostName() { return QSysInfo::machineHostName(); }

} // namespace platform
