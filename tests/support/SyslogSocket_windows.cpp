/*
 * Uses a plain file as the log: bind() empties it and exports its name, datagrams() reads on from
 * the offset m_read, and close() removes it.
 */
#include "support/SyslogSocket.h"

#include "journal/Diario.h"

#include <QtCore/QFile>

namespace tqvtest
{

QString SyslogSocket::bind(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
    m_path = path;
    m_read = 0;
    qputenv(journal::variableSocketSyslog, path.toLocal8Bit());
    return {};
}

void SyslogSocket::close()
{
    if (!m_path.isEmpty())
        QFile::remove(m_path);
    m_path.clear();
    m_read = 0;
}

QStringList SyslogSocket::datagrams()
{
    QStringList out;
    QFile file(m_path);
    if (m_path.isEmpty() || !file.open(QIODevice::ReadOnly) || !file.seek(m_read))
        return out;
    // Whole lines only: one still being appended waits for the next call.
    for (;;) {
        const QByteArray line = file.readLine();
        if (!line.endsWith('\n'))
            break;
        // The offset counts the line feed that chopped(1) drops: with "ab\ncd" in the file it
        // moves by 3 and "cd" stays for later.
        m_read += line.size();
        out << QString::fromUtf8(line.chopped(1));
    }
    return out;
}

} // namespace tqvtest
