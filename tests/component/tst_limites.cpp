// Every wait on the database ends within its limit, kept by the component
// itself, whatever the server does: a server that stops answering in the
// middle of a removal (its process stopped with SIGSTOP) costs the operator
// one statement's limit and about a second, the statement fails with an
// error that names the limit, and the connection is not used again, so the
// later statements fail at once. Meanwhile the caller's thread keeps
// handling its events: a timer fires during the wait.
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/Fixture.h"
#include "support/Qvx.h"
#include "support/Servers.h"

#include "removal/Mod_Main.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

#include <csignal>
#include <optional>
#include <sys/types.h>

using namespace tqvtest;

namespace
{

const QString &despacho = tqvtest::numeroDeEjemplo;
QString sentencia(const Tabla &t) { return Mod_Main::Sentencia(t.tabla, t.columna, despacho); }

// Whether the process shows as stopped by a signal (state T in /proc).
bool processStopped(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // "pid (name) state ...": the name may hold blanks and parentheses.
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line.at(close + 2) == 'T';
}

// Lets a stopped process go on when the case ends, however it ends.
struct Paused {
    pid_t pid = 0;
    ~Paused()
    {
        if (pid > 0)
            ::kill(pid, SIGCONT);
    }
};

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
    QVERIFY(db.seed(despacho, 1));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_bloqueo=2\ntimeout_sentencia=2\n"));

    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const QList<Tabla> list = tablas();
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[0])).toLongLong(), 1));

    Paused paused;
    if (isMariaDB(engine)) {
        QFile pidFile(own->folder() + QStringLiteral("/mysql/mariadbd.pid"));
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        paused.pid = pid_t(pidFile.readAll().trimmed().toLongLong());
    } else {
        QSqlQuery q(db.db());
        QVERIFY(q.exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid "
                                      "<> pg_backend_pid()")));
        QVERIFY(q.next());
        paused.pid = pid_t(q.value(0).toLongLong());
        QVERIFY(!q.next());
    }
    QVERIFY(paused.pid > 0);
    QCOMPARE(::kill(paused.pid, SIGSTOP), 0);
    // A signal takes effect when the process is next scheduled: on a loaded
    // machine a query sent at once may still be answered. Go on once the
    // process shows as stopped.
    QTRY_VERIFY_WITH_TIMEOUT(processStopped(paused.pid), 10000);

    // The caller's thread is not blocked meanwhile.
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(100);

    QElapsedTimer clock;
    clock.start();
    const auto first = errorOf([&] { ejecutar(*qvx, sentencia(list[1])); });
    const qint64 waited = clock.elapsed();
    QVERIFY2(first, "a statement on a silent server must fail");
    // It was sent and its cancel went unanswered: whether the server runs
    // it is not known, and the report says so rather than that it failed.
    QCOMPARE(first->number(), 5015);
    QVERIFY2(first->description().contains(QStringLiteral("timeout_sentencia")), qPrintable(first->description()));
    QVERIFY2(first->description().contains(QStringLiteral("no se sabe si se ejecutó")),
             qPrintable(first->description()));
    // The limit is 2 s: the wait ends half a second after it and half a
    // second after the cancel, not at a driver's or the kernel's own much
    // longer limit.
    QVERIFY2(waited < 4000, qPrintable(QString::number(waited)));
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));

    clock.restart();
    for (int i = 2; i < list.size(); ++i) {
        const auto later = errorOf([&] { ejecutar(*qvx, sentencia(list[i])); });
        QVERIFY2(later, qPrintable(list[i].tabla));
        QCOMPARE(later->number(), 5014);
    }
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    // Released while the server is still silent: nothing waits for it.
    clock.restart();
    qvx.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    QCOMPARE(::kill(paused.pid, SIGCONT), 0);
    paused.pid = 0;
    // The statements after the silent one never reached the server. (The
    // silent one may still run when the server wakes: it was sent, and was
    // reported of unknown outcome.)
    for (int i = 2; i < list.size(); ++i)
        QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 1);
    QCOMPARE(db.count(list[0].tabla, list[0].columna, despacho), 0);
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
