// Connect options and ODBC connection strings as the drivers read them, and
// the checks that keep a session from leaving standard literals or
// autocommit behind the component's back.
#pragma once

#include "Parametros.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace qvx
{

// The engine behind a connection, as far as literals, limits and commits go.
enum class Motor { Otro, SQLite, PostgreSQL, MySQL };

// Every "key=value" entry of a text, in order, with the key upper-cased and
// both sides trimmed; a key given twice appears twice. With odbc set, the
// text is an ODBC connection string: a value in braces may hold ';' and '='
// and ends at the first '}' not doubled ("{a;b}}c}" is "a;b}c").
// raw, when given, receives each entry's text as written.
using Entradas = QList<QPair<QString, QString>>;
Entradas entradas(const QString &text, bool odbc, QStringList *raw = nullptr);

// The keys of one DSN in an odbc.ini file; empty when the file has no such
// section.
Entradas seccionDsn(const QString &file, const QString &dsn);

// What an ODBC connection ends up with: the DSN's keys from unixODBC's user
// file, else its system file, then the connection string's own.
Entradas atributosOdbc(const QString &database);

// The first entry that would let a session of this engine run without
// standard literals or without autocommit, or whose value the drivers would
// read differently from us; empty when there is none.
QString opcionInsegura(Motor motor, const Entradas &map);

// The connect options with the connection's time limits added last, so that
// they are the ones the driver keeps.
QString opcionesConLimites(Motor motor, const QString &driver, const Parametros &p);

// Whether the PostgreSQL session's literal mode and limits go to the server
// in the connection's start-up packet (libpq's options) rather than as SET
// statements once connected: Qt's own driver, unless the connect options
// hold an options entry of their own, which one of ours would replace.
bool ajustesAlConectar(const QString &driver, const Parametros &p);

// SQLite's busy timeout in milliseconds for a lock limit in seconds.
int sqliteBusyMs(int seconds);

} // namespace qvx
