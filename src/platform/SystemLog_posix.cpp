#include "platform/SystemLog.h"

#include "platform/UserInfo.h"

#include <QtCore/QDateTime>

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h> // the priority values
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
    // A log reader that has stopped leaves the socket's queue full; a send
    // that would wait is dropped instead of holding the window.
    const ssize_t n = ::sendto(s, datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL | MSG_DONTWAIT,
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
    // The system's log socket, written as syslog(3) writes it for a local
    // reader (no host name), but without ever waiting: syslog(3) blocks while
    // the log daemon is stopped and its queue full.
    const QByteArray datagram = '<' + QByteArray::number(LOG_USER | level) + '>' +
                                rfc3164Time(QDateTime::currentDateTime()) + ' ' + identity + '[' +
                                QByteArray::number(::getpid()) + "]: " + message;
    return sendDatagram(QByteArrayLiteral("/dev/log"), datagram);
}

} // namespace platform
