// The clearance schema that the database tests load, and the deletion's
// tables in a form handy for building expectations.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tqvtest
{

// The statements of data/clearance.sql, one per semicolon.
QStringList fixtureStatements();

// The nineteen (table, key column) pairs of the deletion, in order.
struct Tabla {
    QString tabla, columna;
};
QList<Tabla> tablas();

} // namespace tqvtest
