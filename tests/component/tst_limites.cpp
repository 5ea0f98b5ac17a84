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

} // namespace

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
    QCOMPARE(first->number(), 5014);
    QVERIFY2(first->description().contains(QStringLiteral("timeout_sentencia")), qPrintable(first->description()));
    // The limit is 2 s: the wait ends about a second after it, not at a
    // driver's or the kernel's own much longer limit.
    QVERIFY2(waited < 4500, qPrintable(QString::number(waited)));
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
    // silent one may still run when the server wakes: it was sent.)
    for (int i = 2; i < list.size(); ++i)
        QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 1);
    QCOMPARE(db.count(list[0].tabla, list[0].columna, despacho), 0);
}

QTEST_GUILESS_MAIN(TestLimites)
#include "tst_limites.moc"
