// Connect options and ODBC connection strings as the drivers read them: what
// the profiles' and the ODBC transport's checks read.
#pragma once

#include "Parametros.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace qvx
{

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

} // namespace qvx
