// The database servers the tests reach, by one policy: the servers test.sh
// exported (the TQV_* variables of scripts/test-servers.sh), else servers of
// this test program's own, started through scripts/tqv-servers the first
// time an engine needs them and stopped when the program ends. A case whose
// server cannot be had skips, or fails where the suite must not skip
// (TQV_REQUIRE_SERVERS, which test.sh sets and CI runs).
#pragma once

#include "support/Engine.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtTest/QTest>

namespace tqvtest
{

// How the servers of the engines are reached: a PostgreSQL socket folder,
// port, user and a database to connect to for CREATE DATABASE; a MariaDB
// socket, user and such a database; the ODBC drivers' files.
struct Server {
    QString pgHost;
    int pgPort = 0;
    QString pgUser, pgDb;
    QString mysqlSocket, mysqlUser, mysqlDb;
    QString odbcDriver, odbcDriverAnsi, mariadbOdbcDriver;

    // From the TQV_* variables of this process.
    static Server fromEnvironment();
};

// Why the engine's server cannot be had from here; empty when it can, and
// then Server::fromEnvironment() reaches it.
QString missingServer(Engine engine);

// Whether a case that cannot run here fails instead of skipping.
bool mustNotSkip();

// Servers of the caller's own in a temporary folder, started by
// scripts/tqv-servers and stopped, with all it made, when this goes out of
// scope (or when the process ends without getting there).
class ServerFolder
{
public:
    enum Which { PostgreSQL = 1, MariaDB = 2, Both = PostgreSQL | MariaDB };
    explicit ServerFolder(Which which);
    ~ServerFolder();
    ServerFolder(const ServerFolder &) = delete;
    ServerFolder &operator=(const ServerFolder &) = delete;

    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    QString folder() const { return m_folder; }
    // What the starter printed: TQV_PG_HOST=..., TQV_MYSQL_SOCKET=..., ...
    const QMap<QString, QString> &variables() const { return m_variables; }
    QString value(const QString &name) const { return m_variables.value(name); }
    // Runs a subcommand of the starter on this folder.
    bool command(const QString &subcommand, const QStringList &arguments, QString *why) const;

private:
    QString m_folder;
    QString m_error;
    QMap<QString, QString> m_variables;
    bool m_started = false;
};

// A PostgreSQL server of the test's own, that it stops and starts at will.
class PrivatePostgres
{
public:
    PrivatePostgres();
    PrivatePostgres(const PrivatePostgres &) = delete;
    PrivatePostgres &operator=(const PrivatePostgres &) = delete;

    // Why the server cannot be had here; empty when it runs.
    const QString &error() const { return m_servers.error(); }
    bool ok() const { return m_servers.ok(); }
    // "fast": every client session ends at once, as when a server goes down
    // for maintenance.
    bool stop(QString *why = nullptr);
    bool start(QString *why = nullptr);
    // Stops the server's main process with SIGSTOP, or lets it go on with
    // SIGCONT: a paused server takes connections into its socket's queue
    // and never answers them.
    bool pause(bool paused, QString *why = nullptr);

    QString socketDir() const { return m_servers.value(QStringLiteral("TQV_PG_HOST")); }
    int port() const { return m_servers.value(QStringLiteral("TQV_PG_PORT")).toInt(); }
    QString user() const { return m_servers.value(QStringLiteral("TQV_PG_USER")); }
    Server server() const;

private:
    ServerFolder m_servers;
};

} // namespace tqvtest

// The one decision for a case that cannot run here: it fails where the
// suite must not skip, else it skips, saying why.
#define TQV_UNAVAILABLE(why)                                                                                           \
    do {                                                                                                               \
        const QString tqvUnavailable = (why);                                                                          \
        if (tqvtest::mustNotSkip())                                                                                    \
            QFAIL(qPrintable(tqvUnavailable));                                                                         \
        QSKIP(qPrintable(tqvUnavailable));                                                                             \
    } while (0)

// The engine's server, or the case goes no further.
#define TQV_REQUIRE_ENGINE(engine)                                                                                     \
    do {                                                                                                               \
        const QString tqvWhy = tqvtest::missingServer(engine);                                                         \
        if (!tqvWhy.isEmpty())                                                                                         \
            TQV_UNAVAILABLE(tqvWhy);                                                                                   \
    } while (0)
