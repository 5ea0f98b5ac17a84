// A datagram socket in place of the system log, for the journal's system-log
// line: bound at a path of the test's own, with the journal's variable
// pointing at it; closed when it goes out of scope. On Windows the journal
// appends the same lines to the file the variable names, and this reads
// the lines added since the last call.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tqvtest
{

class SyslogSocket
{
public:
    SyslogSocket() = default;
    ~SyslogSocket() { close(); }
    SyslogSocket(const SyslogSocket &) = delete;
    SyslogSocket &operator=(const SyslogSocket &) = delete;

    // Binds at path and sets the journal's variable to it; answers why it
    // could not, or empty.
    QString bind(const QString &path);
    void close();
    // The datagrams received since the last call, in order.
    QStringList datagrams();

private:
    int m_fd = -1;     // the socket (Linux)
    QString m_path;    // the file (Windows)
    qint64 m_read = 0; // how much of the file was read
};

} // namespace tqvtest
