// The component's parameter file: where it is, and what it says about each
// entity.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

namespace qvx
{

// Time limits of a connection, in seconds, when the parameter file names
// none; 0 in the file means no limit.
inline constexpr int defaultTimeoutConexion = 10;
inline constexpr int defaultTimeoutBloqueo = 10;
inline constexpr int defaultTimeoutSentencia = 60;
// The largest limit the file may give: one day.
inline constexpr int maxTimeout = 86400;

// How long a load may take to find, open and read the file, in seconds: a
// file on a share that stops answering fails the load then, and the caller
// goes on. (The file's own limits cannot say it: they are inside it.)
inline constexpr int plazoLectura = 10;
// The largest file a load reads: a parameter file is a few lines.
inline constexpr qint64 tamanoMaximo = 16 * 1024 * 1024;

// The entity the removal asks for: a file without it, or whose section
// cannot name a usable driver, fails the load itself, once, instead of
// every statement of the removal.
inline constexpr const char *entidadDelBorrado = "HISTORIAL";

// What the parameter file says about one entity.
struct Parametros {
    QString driver, database, host, user, options;
    int port = -1;
    int timeoutConexion = defaultTimeoutConexion;   // opening the connection
    int timeoutBloqueo = defaultTimeoutBloqueo;     // waiting for another session's lock
    int timeoutSentencia = defaultTimeoutSentencia; // one statement, its lock waits included
};

// The parameter file in use: QVXMAIN_INI when set, else the per-user file if
// it exists, else the system-wide one (which may not exist either). Looks at
// the file system: call it where a wait is bounded.
QString archivoDeParametros();

// Reads the file at path into memory (it never reaches a disk again) and
// parses it. Answers its entities by case-folded section name; raises an
// AutomationError naming the file when it is missing, not a regular file,
// unreadable, in an encoding it does not read, or malformed, or when a value
// is not valid. Looks at the file system: call it where a wait is bounded.
QHash<QString, Parametros> leerParametros(const QString &path);

// The parsing alone, of the bytes a file held; path is for the messages.
QHash<QString, Parametros> interpretarParametros(const QByteArray &bytes, const QString &path);

// The key an entity name is looked up by.
inline QString claveEntidad(const QString &name) { return name.toCaseFolded(); }

} // namespace qvx
