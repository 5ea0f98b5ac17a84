#include "platform/SystemLog.h"

#include "platform/UserInfo.h"
#include "platform/WindowsCommon.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QLocale>

// On Windows the system log is the Event Log: the message goes to the
// Application log under the identity as its source, as an information event
// for a notice and a warning event otherwise.

namespace platform
{
namespace
{

// The syslog priority a test receiver reads: the user facility (1) times 8
// plus the level (notice 5, warning 4), as on the other systems.
int syslogPriority(LogPriority priority) { return 8 + (priority == LogPriority::Notice ? 5 : 4); }

QByteArray rfc3164Time(const QDateTime &t)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QByteArray(months[t.date().month() - 1]) + ' ' + QByteArray::number(t.date().day()).rightJustified(2, ' ') +
           ' ' + t.time().toString(QStringLiteral("hh:mm:ss")).toLatin1();
}

// A test's receiver: the line appended to the file it names, whole.
bool appendTestLine(const QByteArray &path, const QByteArray &line)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray data = line + '\n';
    return file.write(data) == data.size() && file.flush();
}

} // namespace

bool writeSystemLog(const char *identity, LogPriority priority, const QByteArray &message, const QByteArray &testSocket)
{
    if (!testSocket.isEmpty())
        return appendTestLine(testSocket, '<' + QByteArray::number(syslogPriority(priority)) + '>' +
                                              rfc3164Time(QDateTime::currentDateTime()) + ' ' + hostName().toUtf8() +
                                              ' ' + identity + '[' +
                                              QByteArray::number(quint64(::GetCurrentProcessId())) + "]: " + message);

    const std::wstring source = QString::fromLatin1(identity).toStdWString();
    HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
    if (!log)
        return false;
    const std::wstring text = QString::fromUtf8(message).toStdWString();
    const wchar_t *strings[] = {text.c_str()};
    const WORD type = priority == LogPriority::Notice ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_WARNING_TYPE;
    const bool sent = ::ReportEventW(log, type, 0, 0, nullptr, 1, 0, strings, nullptr) != 0;
    ::DeregisterEventSource(log);
    return sent;
}

} // namespace platform
