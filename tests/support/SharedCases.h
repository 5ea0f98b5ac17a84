// The component's cases that Linux and Windows run alike, written once over
// the database a case has (CaseDatabase): Linux runs them on every driver
// path (tests/component/), Windows under Wine through its ODBC drivers
// (tests/windows/odbc/). Each is called as the last step of its test
// function, after the case's own data checks and set-up; a failed check
// ends the case there.
#pragma once

#include "support/CaseDatabase.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace tqvtest
{

// The dispatch a case seeds beside its own, which no statement may reach.
inline const QString bystander = QStringLiteral("11111AAAA111111A");

// Each of the nineteen statements for despacho deletes its rows (i % 3 + 1
// in the i-th table) and no other dispatch's: the bystander's and those a
// literal ended early could reach (the number with its quotes, backslashes
// or both taken out) keep their two rows a table; through an 8-bit ODBC driver a number with a character outside
// the BMP is refused for every statement and nothing is deleted.
void exactRowsOnly(CaseDatabase &db, const QString &despacho);

// The process that serves the component's session, found once the first
// statement ran on it; 0 with the reason in why when it cannot be found.
using ServerProcess = std::function<qint64(QString *why)>;
// The component's own PostgreSQL session's process: the one session on the
// case's database other than the fixture's.
qint64 postgresSession(CaseDatabase &db, QString *why);
// A MariaDB server's process, from the pid file in its folder.
qint64 mariadbServer(const QString &serverFolder, QString *why);

// The server stops answering in the middle of a removal (the process
// serverProcess names is stopped with SIGSTOP): the statement fails with the
// limit's error about a second after the limit, the caller's thread goes on
// meanwhile, the later statements fail at once and the component is
// released at once; once the process goes on, the later statements' rows
// are still there.
void silentServer(CaseDatabase &db, const ServerProcess &serverProcess);

// The build machine as the test sees it (a Windows test under Wine too):
// an absolute path of the build machine, and a signal sent to one of its
// processes by name ("STOP", "CONT").
QString hostPath(const QString &path);
bool sendSignal(qint64 pid, const char *name, QString *why);

} // namespace tqvtest
