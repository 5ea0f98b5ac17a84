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

#include "support/Despachos.h"
#include "support/Fixture.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <optional>

using namespace tqvtest;

namespace
{

const QString &despacho = tqvtest::numeroDeEjemplo;
QString sentencia(const Tabla &t) { return Mod_Main::Sentencia(t.tabla, t.columna, despacho); }

// Another process holding an SQLite file's exclusive lock until released:
// SQLite's own shell, in a transaction begun with BEGIN EXCLUSIVE.
class OtroProceso
{
public:
    explicit OtroProceso(const QString &path)
    {
        m_shell.start(QStringLiteral("sqlite3"), {path});
        if (!m_shell.waitForStarted(10000))
            return;
        m_shell.write("BEGIN EXCLUSIVE;\nSELECT 'bloqueada';\n");
        QByteArray seen;
        QElapsedTimer clock;
        clock.start();
        while (!seen.contains("bloqueada") && clock.elapsed() < 10000 && m_shell.waitForReadyRead(10000))
            seen += m_shell.readAllStandardOutput();
        m_ok = seen.contains("bloqueada");
    }
    ~OtroProceso() { release(); }
    bool ok() const { return m_ok; }
    QString error() const { return m_shell.errorString() + QString::fromUtf8(m_shell.readAllStandardError()); }
    void release()
    {
        if (m_shell.state() == QProcess::NotRunning)
            return;
        m_shell.write("COMMIT;\n.quit\n");
        m_shell.closeWriteChannel();
        if (!m_shell.waitForFinished(10000))
            m_shell.kill();
        m_shell.waitForFinished(10000);
    }

private:
    mutable QProcess m_shell;
    bool m_ok = false;
};

} // namespace

class TestLimites : public QObject
{
    Q_OBJECT

private slots:
    void silentServer_data();
    void silentServer();
    void lockedSQLite_data();
    void lockedSQLite();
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

// Another process holds the SQLite file past the statement's limit, its
// lock limit longer still. The statement is cancelled for certain: it is
// reported failed at the limit, and once the other process lets go, its
// rows are still there, while the same connection deletes them when asked
// again.
void TestLimites::lockedSQLite_data()
{
    QTest::addColumn<QString>("limites");
    QTest::newRow("lock limit past the statement's") << QStringLiteral("timeout_bloqueo=10\ntimeout_sentencia=2\n");
    QTest::newRow("no lock limit") << QStringLiteral("timeout_bloqueo=0\ntimeout_sentencia=2\n");
}

void TestLimites::lockedSQLite()
{
    QFETCH(QString, limites);
    TQV_OPEN_DB(db, Engine::SQLite);
    QVERIFY(db.seed(despacho, 1));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() + limites);
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const QList<Tabla> list = tablas();
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[0])).toLongLong(), 1));

    OtroProceso otro(db.dbPath());
    QVERIFY2(otro.ok(), qPrintable(otro.error()));
    QElapsedTimer clock;
    clock.start();
    const auto cancelled = errorOf([&] { ejecutar(*qvx, sentencia(list[1])); });
    const qint64 waited = clock.elapsed();
    QVERIFY2(cancelled, "a statement on a locked file must fail at its limit");
    QCOMPARE(cancelled->number(), 5014);
    QVERIFY2(waited >= 2000 && waited < 3500, qPrintable(QString::number(waited)));

    // The other process lets go; nothing of the cancelled statement runs
    // behind the report.
    otro.release();
    QTest::qWait(1000);
    QCOMPARE(db.count(list[1].tabla, list[1].columna, despacho), 1);
    QVERIFY2(cancelled->description().contains(QStringLiteral("se canceló")), qPrintable(cancelled->description()));
    QVERIFY2(cancelled->description().contains(list[1].tabla), qPrintable(cancelled->description()));
    // The connection goes on: the cancel ended that statement alone.
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[1])).toLongLong(), 1));
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[2])).toLongLong(), 1));
    QCOMPARE(db.count(list[1].tabla, list[1].columna, despacho), 0);
    QCOMPARE(db.count(list[3].tabla, list[3].columna, despacho), 1);
}

QTEST_GUILESS_MAIN(TestLimites)
#include "tst_limites.moc"
