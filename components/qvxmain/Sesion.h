// A fresh session made ready before any statement of the removal runs: its
// engine, its literal mode and time limits (each read back), and how a
// statement's commit is proven on it.
#pragma once

#include "Opciones.h"
#include "Parametros.h"

#include <QtCore/QString>
#include <QtSql/QSqlDatabase>

namespace qvx
{

// The engine as the driver's name tells it before connecting; an ODBC
// connection's engine is known only once connected (Motor::Otro until then).
Motor motorDelControlador(const QString &driver);

struct Sesion {
    Motor motor = Motor::Otro;
    // The highest character that reaches the server and comes back as it
    // was (0x7F or 0xFFFF on an 8-bit ODBC driver).
    char32_t highest = 0x10FFFF;
    // Over ODBC, a query answering 0 when the session holds no open
    // transaction; empty where the driver's own handle tells it, or where
    // the engine cannot leave one open.
    QString sinTransaccion;
};

// Sets up the open connection db. motor is what motorDelControlador
// answered; an ODBC connection's engine is found here. Raises an
// AutomationError when the mode or the limits cannot be set and read back.
Sesion prepararSesion(QSqlDatabase &db, Motor motor, const QString &entity, const Parametros &p);

} // namespace qvx
