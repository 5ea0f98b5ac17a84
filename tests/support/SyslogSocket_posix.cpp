/*
 * Receives the journal's system-log lines in the test through a Unix datagram socket. bind() must
 * come first, since it creates the socket and exports its path once it is bound; datagrams() then
 * drains what is queued without waiting.
 */
#include "support/SyslogSocket.h"

#include "journal/Diario.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tqvtest
{

QString SyslogSocket::bind(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, so the zeroed addr keeps a byte for the terminating NUL.
    if (name.size() >= qsizetype(sizeof addr.sun_path))
        return QStringLiteral("socket path too long: ") + path;
    std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return QStringLiteral("cannot bind %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    qputenv(journal::variableSocketSyslog, name);
    return {};
}

void SyslogSocket::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

QStringList SyslogSocket::datagrams()
{
    QStringList out;
    char buf[65536];
    pollfd p{m_fd, POLLIN, 0};
    // A timeout of 0 only asks; an empty queue ends the loop.
    while (::poll(&p, 1, 0) == 1) {
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0)
            break;
        out << QString::fromUtf8(buf, n);
    }
    return out;
}

} // namespace tqvtest
