// The clearance schema that the database tests load, and the deletion's
// tables in a form handy for building expectations.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tqvtest
{

// The statements of an SQL file, one per semicolon, its comment lines left
// out; empty when the file cannot be read.
QStringList statementsOf(const QString &sqlFile);

// The statements of data/clearance.sql.
QStringList fixtureStatements();

// The nineteen (table, key column) pairs of the deletion, in order.
struct Tabla {
    QString tabla, columna;
};
QList<Tabla> tablas();

} // namespace tqvtest
