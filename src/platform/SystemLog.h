// The system log: one line per message, under the program's identity, in the
// user facility.
#pragma once

#include <QtCore/QByteArray>

namespace platform
{

enum class LogPriority { Notice, Warning };

// Sends the message under the identity, with the process id. When testSocket
// is not empty the message goes there instead, as an RFC 3164 datagram
// ("<pri>Mmm dd hh:mm:ss host identity[pid]: message") on a Unix datagram
// socket; on Windows, as that same line appended to the file it names.
// Answers whether the message was handed over.
//
// On Windows the system log is the Event Log: the Application log, the
// identity as the event's source, a notice as an information event and a
// warning as a warning event.
bool writeSystemLog(const char *identity, LogPriority priority, const QByteArray &message,
                    const QByteArray &testSocket = {});

} // namespace platform
