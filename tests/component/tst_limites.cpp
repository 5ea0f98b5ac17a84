// Every wait on the database ends within its limit, kept by the component
// itself, whatever the server does: a server that stops answering in the
// middle of a removal (its process stopped with SIGSTOP) costs the operator
// one statement's limit and about a second, the statement fails with an
// error that names the limit, and the connection is not used again, so the
// later statements fail at once. Meanwhile the caller's thread keeps
// handling its events: a timer fires during the wait.
#include "support/ClearanceDb.h"
#include "support/Servers.h"
#include "support/SharedCases.h"

#include <QtTest/QTest>

#include <optional>

using namespace tqvtest;

class TestLimites : public QObject
{
    Q_OBJECT

private slots:
    void silentServer_data();
    void silentServer();
};

void TestLimites::silentServer_data()
{
    addEngineColumn();
    for (Engine e : allPaths())
        if (e != Engine::SQLite)
            QTest::newRow(qPrintable(engineName(e))) << e;
}

void TestLimites::silentServer()
{
    QFETCH(Engine, engine);
    TQV_REQUIRE_ENGINE(engine);
    // MariaDB runs every session in one process: it gets a server of this
    // case's own, so that stopping it stops no other test. PostgreSQL's
    // session has a process of its own, which is the one stopped.
    std::optional<ServerFolder> own;
    Server server = Server::fromEnvironment();
    if (isMariaDB(engine)) {
        own.emplace(ServerFolder::MariaDB);
        if (!own->ok())
            TQV_UNAVAILABLE(own->error());
        server.mysqlSocket = own->value(QStringLiteral("TQV_MYSQL_SOCKET"));
        server.mysqlUser = own->value(QStringLiteral("TQV_MYSQL_USER"));
        server.mysqlDb = own->value(QStringLiteral("TQV_MYSQL_DB"));
    }
    ClearanceDb db(engine, server);
    QVERIFY2(db.ok(), qPrintable(db.error()));
    if (isMariaDB(engine))
        tqvtest::silentServer(db, [&](QString *why) { return mariadbServer(own->folder(), why); });
    else
        tqvtest::silentServer(db, [&](QString *why) { return postgresSession(db, why); });
}

QTEST_GUILESS_MAIN(TestLimites)
#include "tst_limites.moc"
