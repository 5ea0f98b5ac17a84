#include "platform/SystemLog.h"

#include "platform/UserInfo.h"

#include <QtCore/QDateTime>

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace platform
{
namespace
{

QByteArray rfc3164Time(const QDateTime &t)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate d = t.date();
    const QTime h = t.time();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", months[d.month() - 1], d.day(), h.hour(), h.minute(),
                  h.second());
    return buf;
}

bool sendDatagram(const QByteArray &path, const QByteArray &datagram)
{
    sockaddr_un address{};
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const ssize_t n = ::sendto(s, datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::close(s);
    return n == datagram.size();
}

} // namespace

bool writeSystemLog(const char *identity, LogPriority priority, const QByteArray &message, const QByteArray &testSocket)
{
    const int level = priority == LogPriority::Notice ? LOG_NOTICE : LOG_WARNING;
    if (!testSocket.isEmpty()) {
        const QByteArray datagram = '<' + QByteArray::number(LOG_USER | level) + '>' +
                                    rfc3164Time(QDateTime::currentDateTime()) + ' ' + hostName().toUtf8() + ' ' +
                                    identity + '[' + QByteArray::number(::getpid()) + "]: " + message;
        return sendDatagram(testSocket, datagram);
    }
    ::openlog(identity, LOG_PID, LOG_USER);
    ::syslog(LOG_USER | level, "%s", message.constData());
    ::closelog();
    return true;
}

} // namespace platform
