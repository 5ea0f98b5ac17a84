// The component's parameter file: where it is, and what it says about each
// entity.
#pragma once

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

// What the parameter file says about one entity.
struct Parametros {
    QString driver, database, host, user, options;
    int port = -1;
    int timeoutConexion = defaultTimeoutConexion;   // opening the connection
    int timeoutBloqueo = defaultTimeoutBloqueo;     // waiting for another session's lock
    int timeoutSentencia = defaultTimeoutSentencia; // one statement, its lock waits included
};

// The parameter file in use: QVXMAIN_INI when set, else the per-user file if
// it exists, else the system-wide one (which may not exist either).
QString archivoDeParametros();

// Reads the file at path. Answers its entities by case-folded section name;
// raises an AutomationError naming the file when it is missing, not a
// regular file, unreadable or malformed, or when a value is not valid.
QHash<QString, Parametros> leerParametros(const QString &path);

// The key an entity name is looked up by.
inline QString claveEntidad(const QString &name) { return name.toCaseFolded(); }

} // namespace qvx
