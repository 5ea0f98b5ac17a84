// The benchmark's clearance databases: made from data/clearance.sql,
// filled inside the engine (generate_series on PostgreSQL, a recursive CTE on
// SQLite) and put back after each run, so the cached copies can be reused.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>

#include <functional>
#include <vector>

namespace bench
{

enum class Engine { SQLite, PostgreSQL };

// One database of one engine and size, and how to reach it.
struct Target {
    Engine engine = Engine::SQLite;
    long long size = 0; // dispatches
    QString database;   // SQLite file, or PostgreSQL database name
    QString host;       // PostgreSQL socket folder
    int port = 5432;
    QString user;

    QString driver() const { return engine == Engine::SQLite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"); }
    QString engineLabel() const
    {
        return engine == Engine::SQLite ? QStringLiteral("SQLite") : QStringLiteral("PostgreSQL");
    }
    QString engineKey() const { return engine == Engine::SQLite ? QStringLiteral("sqlite") : QStringLiteral("pg"); }
    // The component's parameter file for this database.
    QString iniText() const;
    // Sets driver parameters on db (the same ones the component sets).
    void configure(QSqlDatabase &db) const;
    // The same database through the other database name (PostgreSQL's
    // maintenance database, for CREATE DATABASE).
    Target maintenance() const;
};

// A dispatch number from its index: five digits, four letters, six digits and
// one letter, as the number check wants: "%05dIC04%06dK".
QString dispatchKey(long long d);

struct Table {
    QString name;
    QString key; // IDN_DESPACHO, or DESPACHO for CARATULA_CARATULA
    QStringList columns;
    QStringList types; // as written in the fixture, upper case
};

struct Schema {
    QList<Table> tables;
    QStringList createTables;
    QStringList createIndexes;
};

Schema readFixture(const QString &path);

// Rows a dispatch has in each table in the generated data: 3 in every table
// but the header CARATULA_CARATULA, which holds 1.
int baseRows(const Table &t);
long long baseRowsPerDispatch(const Schema &s);

// Creates the database and fills it with dispatches 0 .. size-1, then builds
// the indexes and gathers statistics. threads: parallel connections where
// the engine takes them.
void generate(const Target &t, const Schema &s, int threads);

// Deletes whatever rows the given dispatches have and inserts them afresh:
// with rowsPerTable < 0 the generated data's own rows, else that many rows in
// every table.
void putBack(const Target &t, const Schema &s, const std::vector<long long> &dispatches, int rowsPerTable, int threads);

// The dispatches a benchmark run may remove: count indices spread over the
// whole key space, the same on every run.
std::vector<long long> poolIndices(long long size, int count);

// Opens a new connection with a unique name; throws std::runtime_error.
QSqlDatabase openConnection(const Target &t, const QString &name);
void exec(QSqlDatabase &db, const QString &sql);
long long scalar(QSqlDatabase &db, const QString &sql);

} // namespace bench
