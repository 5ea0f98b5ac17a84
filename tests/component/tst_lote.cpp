// The removal's statements announced to the component before the first of
// them: every text is checked before any is sent, each ejecutar must then be
// the next announced statement and answers that statement's own result, a
// failed one leaves the next to run, and the limit of each statement is kept
// as for one sent alone: a server that stops answering in the middle of the
// batch costs one limit, the statements sent and not answered are of unknown
// outcome and those never sent did not run. A program killed in the middle
// of a batch leaves every table as it was or without the dispatch's rows,
// nothing uncommitted. Through the real window, the statements answered while
// the worker goes on are written and painted in order.
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/ExpectedLog.h"
#include "support/Fixture.h"
#include "support/MessageBoxRecorder.h"
#include "support/PaintCounter.h"
#include "support/Qvx.h"
#include "support/ScriptedComponent.h"
#include "support/Servers.h"
#include "support/SharedCases.h"
#include "support/WindowFixture.h"

#include "removal/Mod_Main.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/types.h>
#include <thread>

using namespace tqvtest;

namespace
{

const QString &despacho = tqvtest::numeroDeEjemplo;
QString sentencia(const Tabla &t, const QString &numero = despacho)
{
    return Mod_Main::Sentencia(t.tabla, t.columna, numero);
}

QStringList sentencias(const QString &numero = despacho)
{
    QStringList all;
    for (const Tabla &t : tablas())
        all << sentencia(t, numero);
    return all;
}

// Whether the process shows as stopped by a signal (state T).
bool detenido(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "T";
}

// A process stopped for the case, let go on however the case ends.
struct Parado {
    qint64 pid = 0;
    bool parar(qint64 p, QString *why)
    {
        if (!sendSignal(p, "STOP", why))
            return false;
        pid = p;
        return true;
    }
    bool seguir(QString *why)
    {
        const qint64 p = std::exchange(pid, 0);
        return p <= 0 || sendSignal(p, "CONT", why);
    }
    ~Parado()
    {
        QString why;
        seguir(&why);
    }
};

// Another session of the case's database holding one table locked until
// released: the component's statement on it waits there.
class Bloqueo
{
public:
    Bloqueo(ClearanceDb &db, const Tabla &t) : m_db(db), m_query(db.db())
    {
        m_ok = db.db().transaction() &&
               m_query.exec(isPostgres(db.engine())
                                ? QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(t.tabla.toLower())
                                : QStringLiteral("SELECT * FROM %1 FOR UPDATE").arg(t.tabla));
        m_held = m_ok;
    }
    ~Bloqueo() { release(); }
    bool ok() const { return m_ok; }
    QString error() const { return m_query.lastError().text(); }
    void release()
    {
        if (std::exchange(m_held, false))
            m_db.db().commit();
    }

private:
    ClearanceDb &m_db;
    QSqlQuery m_query;
    bool m_ok = false;
    bool m_held = false;
};

// Whether a session other than the fixture's waits on t's lock now.
bool alguienEspera(ClearanceDb &db, const Tabla &t)
{
    const auto n = db.scalar(
        isPostgres(db.engine())
            ? QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                             "pg_backend_pid() AND wait_event_type = 'Lock'")
            : QStringLiteral("SELECT count(*) FROM information_schema.processlist WHERE id <> connection_id() AND "
                             "info LIKE 'DELETE FROM %1 %'")
                  .arg(t.tabla));
    return n && *n > 0;
}

// The component's own PostgreSQL session: the one that waits on the lock.
qint64 sesionEnEspera(ClearanceDb &db)
{
    return db
        .scalar(QStringLiteral("SELECT min(pid) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                               "pg_backend_pid() AND wait_event_type = 'Lock'"))
        .value_or(0);
}

// A component, its parameters loaded, on db with the given limits.
automation::ObjectPtr componente(ClearanceDb &db, const QString &limites = {})
{
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() + limites);
    automation::ObjectPtr qvx = newQvx();
    qvx->call(QStringLiteral("LoadParameters"), {});
    return qvx;
}

// The child's mode: announces the removal on the database that QVXMAIN_INI
// names and runs its statements, saying each one's index once it is done,
// until it is killed.
int hijo()
{
    automation::ObjectPtr qvx = newQvx();
    qvx->call(QStringLiteral("LoadParameters"), {});
    anunciar(*qvx, sentencias());
    std::printf("anunciadas\n");
    std::fflush(stdout);
    const QStringList all = sentencias();
    for (qsizetype i = 0; i < all.size(); ++i) {
        try {
            ejecutar(*qvx, all[i]);
        } catch (const automation::AutomationError &) {
        }
        std::printf("%lld\n", qlonglong(i));
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

class TestLote : public QObject
{
    Q_OBJECT

private slots:
    void notTheNext_data();
    void notTheNext();
    void badStatementRefusesAll_data();
    void badStatementRefusesAll();
    void failedTableInTheMiddle_data();
    void failedTableInTheMiddle();
    void lockedSQLite_data();
    void lockedSQLite();
    void silentServer_data();
    void silentServer();
    void killedInTheMiddle_data();
    void killedInTheMiddle();
    void windowDuringTheBatch_data();
    void windowDuringTheBatch();
    void releasedInTheMiddle_data();
    void releasedInTheMiddle();
    void removalAnnouncesFirst_data();
    void removalAnnouncesFirst();
    void olderComponentOneByOne();
};

void TestLote::notTheNext_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("caso");
    for (Engine e : allPaths())
        for (const char *caso : {"out of order", "changed text", "one more"})
            QTest::newRow(qPrintable(engineName(e) + QStringLiteral(" ") + QLatin1String(caso)))
                << e << QString::fromLatin1(caso);
}

// A statement that is not the next announced one is refused with 5012 and
// sends nothing: the one set in its place is not run, and the announced
// ones still answer in their order afterwards.
void TestLote::notTheNext()
{
    QFETCH(Engine, engine);
    QFETCH(QString, caso);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    QVERIFY(db.insert(tablas()[5].tabla, tablas()[5].columna, bystander, 1));
    const QList<Tabla> list = tablas();
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = componente(db));
    const QStringList anunciadas{sentencia(list[0]), sentencia(list[1]), sentencia(list[2])};
    TQV_TRY(anunciar(*qvx, anunciadas));

    QString otra;
    int antes = 0; // announced statements run before the refused one
    if (caso == QLatin1String("out of order")) {
        otra = sentencia(list[1]);
    } else if (caso == QLatin1String("changed text")) {
        // Another dispatch in an announced statement's place, and another
        // table of the same dispatch.
        otra = sentencia(list[5], bystander);
        const auto tabla = errorOf([&] { ejecutar(*qvx, sentencia(list[5])); });
        QVERIFY(tabla);
        QCOMPARE(tabla->number(), 5012);
    } else {
        for (const QString &s : anunciadas)
            TQV_TRY(QCOMPARE(ejecutar(*qvx, s).toLongLong(), 1));
        antes = 3;
        otra = sentencia(list[3]);
    }
    const auto refused = errorOf([&] { ejecutar(*qvx, otra); });
    QVERIFY2(refused, "a statement that is not the next announced must be refused");
    QCOMPARE(refused->number(), 5012);
    QVERIFY2(refused->description().contains(QStringLiteral("no es la siguiente de las anunciadas")),
             qPrintable(refused->description()));
    for (int i = antes; i < 3; ++i)
        TQV_TRY(QCOMPARE(ejecutar(*qvx, anunciadas[i]).toLongLong(), 1));
    qvx.reset();

    const QList<qlonglong> counts = db.counts(despacho);
    for (int i = 0; i < list.size(); ++i)
        QCOMPARE(counts[i], qlonglong(i < 3 ? 0 : 1));
    QCOMPARE(db.count(list[5].tabla, list[5].columna, bystander), 1);
}

void TestLote::badStatementRefusesAll_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("mala");
    QTest::addColumn<int>("numero");
    const QString buena = sentencia(tablas()[4]);
    for (Engine e : allPaths()) {
        const QString n = engineName(e) + QStringLiteral(" ");
        QTest::newRow(qPrintable(n + QStringLiteral("empty"))) << e << QStringLiteral("  ") << 5007;
        QTest::newRow(qPrintable(n + QStringLiteral("NUL"))) << e << QString(buena).insert(40, QChar(0)) << 5009;
        QTest::newRow(qPrintable(n + QStringLiteral("lone surrogate")))
            << e << QString(buena).insert(45, QChar(0xD800)) << 5009;
        QTest::newRow(qPrintable(n + QStringLiteral("another form")))
            << e << buena + QStringLiteral(" OR 1 = 1") << 5012;
        QTest::newRow(qPrintable(n + QStringLiteral("control character in the value")))
            << e << sentencia(tablas()[4], despacho.left(8) + QChar(0x1B) + despacho.mid(9)) << 0;
    }
}

// One bad statement anywhere in the list refuses the whole list with that
// statement's own error, before anything is sent. The connection is then
// as before the announcement: a second list is taken, and a second one
// while a batch is pending is not.
void TestLote::badStatementRefusesAll()
{
    QFETCH(Engine, engine);
    QFETCH(QString, mala);
    QFETCH(int, numero);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    const QList<Tabla> list = tablas();
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = componente(db));
    QStringList lista = sentencias();
    lista[4] = mala;
    const auto refused = errorOf([&] { anunciar(*qvx, lista); });
    if (numero == 0) {
        // A control character is carried as it is (the value is bound):
        // the statement is taken and deletes nothing of the dispatch's.
        QVERIFY2(!refused, qPrintable(refused ? refused->description() : QString()));
        for (const QString &s : lista)
            TQV_TRY(ejecutar(*qvx, s));
        QCOMPARE(db.count(list[4].tabla, list[4].columna, despacho), 1);
        return;
    }
    QVERIFY2(refused, "a list holding a bad statement must be refused");
    QCOMPARE(refused->number(), numero);
    QTest::qWait(200);
    QCOMPARE(db.counts(despacho), QList<qlonglong>(list.size(), 1));
    // Nothing is pending: a statement alone runs as without a list.
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[0])).toLongLong(), 1));
    lista.removeFirst();
    lista[3] = sentencia(list[4]);
    TQV_TRY(anunciar(*qvx, lista));
    const auto second = errorOf([&] { anunciar(*qvx, lista); });
    QVERIFY(second);
    QCOMPARE(second->number(), 5012);
    for (const QString &s : std::as_const(lista))
        TQV_TRY(QCOMPARE(ejecutar(*qvx, s).toLongLong(), 1));
    QCOMPARE(db.counts(despacho), QList<qlonglong>(list.size(), 0));
}

void TestLote::failedTableInTheMiddle_data()
{
    addEngineColumn();
    for (Engine e : allPaths())
        QTest::newRow(qPrintable(engineName(e))) << e;
}

// A table missing in the middle fails its own statement alone: the results
// come in order, each its own, and every other table is emptied.
void TestLote::failedTableInTheMiddle()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, [](int i) { return i % 3 + 1; }));
    const QList<Tabla> list = tablas();
    QVERIFY(db.insert(list[0].tabla, list[0].columna, bystander, 1));
    const QList<int> faltan{6, 7};
    for (int i : faltan) {
        QString why;
        QVERIFY2(db.exec(QStringLiteral("DROP TABLE %1").arg(list[i].tabla), &why), qPrintable(why));
    }
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = componente(db));
    TQV_TRY(anunciar(*qvx, sentencias()));
    for (int i = 0; i < list.size(); ++i) {
        std::optional<qlonglong> filas;
        const auto error = errorOf([&] { filas = ejecutar(*qvx, sentencia(list[i])).toLongLong(); });
        if (faltan.contains(i)) {
            QVERIFY2(error, qPrintable(list[i].tabla));
            QVERIFY2(error->number() != 5015 && error->number() != 5014, qPrintable(error->description()));
        } else {
            QVERIFY2(!error, qPrintable(error ? error->description() : QString()));
            QCOMPARE(*filas, qlonglong(i % 3 + 1));
        }
    }
    for (int i = 0; i < list.size(); ++i)
        if (!faltan.contains(i))
            QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 0);
    QCOMPARE(db.count(list[0].tabla, list[0].columna, bystander), 1);
}

// Another process holds the SQLite file: the first statement is cancelled
// at its limit (5014) and nothing of it stays; once the file is free the
// batch goes on, each later statement's limit counted from the answer
// before it, and empties every other table.
void TestLote::lockedSQLite_data()
{
    QTest::addColumn<bool>("sinBucle");
    QTest::newRow("caller with an event loop") << false;
    QTest::newRow("caller without one") << true;
}

void TestLote::lockedSQLite()
{
    TQV_OPEN_DB(db, Engine::SQLite);
    QVERIFY(db.seed(despacho, 1));
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {db.dbPath()});
    QVERIFY2(shell.waitForStarted(10000), qPrintable(shell.errorString()));
    shell.write("BEGIN EXCLUSIVE;\nSELECT 'bloqueada';\n");
    QByteArray seen;
    while (!seen.contains("bloqueada") && shell.waitForReadyRead(10000))
        seen += shell.readAllStandardOutput();
    QVERIFY(seen.contains("bloqueada"));
    const auto release = qScopeGuard([&] {
        shell.write("COMMIT;\n.quit\n");
        shell.closeWriteChannel();
        if (!shell.waitForFinished(10000))
            shell.kill();
    });

    const QList<Tabla> list = tablas();
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = componente(db, QStringLiteral("timeout_bloqueo=10\ntimeout_sentencia=1\n")));
    QFETCH(bool, sinBucle);
    // The caller's side of the batch: the first statement, and once told
    // to go on, the others. On a thread without an event loop it waits on
    // the batch's lock instead of in a loop.
    std::optional<automation::AutomationError> first, otro;
    qint64 waited = -1;
    QList<qlonglong> filas;
    const auto primera = [&] {
        try {
            anunciar(*qvx, sentencias());
            QElapsedTimer clock;
            clock.start();
            first = errorOf([&] { ejecutar(*qvx, sentencia(list[0])); });
            waited = clock.elapsed();
        } catch (const automation::AutomationError &e) {
            otro = e;
        }
    };
    const auto resto = [&] {
        try {
            for (int i = 1; i < list.size(); ++i)
                filas << ejecutar(*qvx, sentencia(list[i])).toLongLong();
        } catch (const automation::AutomationError &e) {
            otro = e;
        }
    };
    const auto liberar = [&] {
        shell.write("COMMIT;\n");
        QTest::qWait(2000); // longer than a statement's limit
    };
    if (sinBucle) {
        std::atomic<bool> hecha{false}, seguir{false};
        std::thread caller([&] {
            primera();
            hecha = true;
            while (!seguir)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            resto();
        });
        const auto join = qScopeGuard([&] {
            seguir = true;
            caller.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(hecha, 10000);
        liberar();
    } else {
        primera();
        liberar();
        resto();
    }
    QVERIFY2(!otro, qPrintable(otro ? otro->description() : QString()));
    QVERIFY(first);
    QCOMPARE(first->number(), 5014);
    QVERIFY2(first->description().contains(QStringLiteral("se canceló")), qPrintable(first->description()));
    QVERIFY2(waited >= 1400 && waited < 2500, qPrintable(QString::number(waited)));
    QCOMPARE(filas, QList<qlonglong>(list.size() - 1, 1));
    const QList<qlonglong> counts = db.counts(despacho);
    for (int i = 0; i < list.size(); ++i)
        QCOMPARE(counts[i], qlonglong(i == 0 ? 1 : 0));
}

void TestLote::silentServer_data()
{
    addEngineColumn();
    for (Engine e : {Engine::PostgreSQL, Engine::ODBC, Engine::MariaDB, Engine::MariaDBOdbc})
        QTest::newRow(qPrintable(engineName(e))) << e;
}

// The batch waits on a table that another session holds, and the server
// stops answering there (PostgreSQL: the component's session stopped with
// SIGSTOP; MariaDB: a server of the case's own stopped whole). The
// statements before it answer their counts; it fails with 5015 about half a
// second after its limit and its cancel; each later one fails at once, of
// unknown outcome while sent and not answered and as not run after that;
// and once the server goes on, none reported as not run has run.
void TestLote::silentServer()
{
    QFETCH(Engine, engine);
    TQV_REQUIRE_ENGINE(engine);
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
    const QList<Tabla> list = tablas();
    const int k = 7;
    automation::ObjectPtr qvx;
    // Limits the server keeps too, from the statement's start: long enough
    // for the server to be stopped first.
    TQV_TRY(qvx = componente(db, QStringLiteral("timeout_bloqueo=20\ntimeout_sentencia=5\n")));
    std::optional<Bloqueo> lock;
    lock.emplace(db, list[k]);
    QVERIFY2(lock->ok(), qPrintable(lock->error()));
    TQV_TRY(anunciar(*qvx, sentencias()));
    QTRY_VERIFY_WITH_TIMEOUT(alguienEspera(db, list[k]), 10000);

    QString why;
    qint64 pid = 0;
    if (isMariaDB(engine))
        pid = mariadbServer(own->folder(), &why);
    else
        pid = sesionEnEspera(db);
    QVERIFY2(pid > 0, qPrintable(why));
    Parado parado;
    QVERIFY2(parado.parar(pid, &why), qPrintable(why));
    QTRY_VERIFY_WITH_TIMEOUT(detenido(pid), 10000);
    // PostgreSQL's lock goes while the session that waits for it cannot
    // take it; MariaDB's holder waits with its stopped server.
    if (!isMariaDB(engine))
        lock->release();

    for (int i = 0; i < k; ++i)
        TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[i])).toLongLong(), 1));
    QElapsedTimer clock;
    clock.start();
    const auto silent = errorOf([&] { ejecutar(*qvx, sentencia(list[k])); });
    const qint64 waited = clock.elapsed();
    QVERIFY(silent);
    QCOMPARE(silent->number(), 5015);
    QVERIFY2(silent->description().contains(QStringLiteral("no se sabe si se ejecutó")),
             qPrintable(silent->description()));
    QVERIFY2(waited >= 5400 && waited < 7500, qPrintable(QString::number(waited)));

    clock.restart();
    QList<int> noEjecutadas;
    bool sinEnviar = false;
    for (int i = k + 1; i < list.size(); ++i) {
        const auto later = errorOf([&] { ejecutar(*qvx, sentencia(list[i])); });
        QVERIFY2(later, qPrintable(list[i].tabla));
        if (later->number() == 5015) {
            QVERIFY2(!sinEnviar, "a statement sent after one that was not");
            QVERIFY2(later->description().contains(QStringLiteral("no se sabe si se ejecutó")),
                     qPrintable(later->description()));
        } else {
            QCOMPARE(later->number(), 5014);
            sinEnviar = true;
            noEjecutadas << i;
        }
    }
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    clock.restart();
    qvx.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    QVERIFY2(parado.seguir(&why), qPrintable(why));
    QTRY_VERIFY_WITH_TIMEOUT(!detenido(pid), 10000);
    // Time for whatever was still queued on the wire to run.
    QTest::qWait(3000);
    lock.reset();
    QTest::qWait(1000);
    QVERIFY(db.reconnect());
    for (int i : std::as_const(noEjecutadas))
        QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 1);
    for (int i = 0; i < k; ++i)
        QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 0);
}

void TestLote::killedInTheMiddle_data()
{
    addEngineColumn();
    for (Engine e : {Engine::PostgreSQL, Engine::ODBC, Engine::MariaDB})
        QTest::newRow(qPrintable(engineName(e))) << e;
}

// The program is killed (SIGKILL) while its batch waits on a locked table:
// once the lock goes, no session of it is left inside a transaction or
// holding a lock, and every table either kept all the dispatch's rows or
// lost all of them, the tables before the locked one emptied.
void TestLote::killedInTheMiddle()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 2));
    const QList<Tabla> list = tablas();
    const int k = 9;
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() + QStringLiteral("timeout_bloqueo=30\n"));
    std::optional<Bloqueo> lock;
    lock.emplace(db, list[k]);
    QVERIFY2(lock->ok(), qPrintable(lock->error()));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TQV_LOTE_HIJO"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted(10000));
    const auto end = qScopeGuard([&] {
        child.kill();
        child.waitForFinished(10000);
    });
    QByteArray out;
    while (!out.contains(QByteArray::number(k - 1) + "\n") && child.waitForReadyRead(20000))
        out += child.readAllStandardOutput();
    QVERIFY2(out.contains(QByteArray::number(k - 1) + "\n"), (out + child.readAllStandardError()).constData());
    QTRY_VERIFY_WITH_TIMEOUT(alguienEspera(db, list[k]), 10000);
    child.kill();
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    lock.reset();

    // The server notices the dead client and ends its session.
    const QString sesiones =
        isPostgres(engine) ? QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                            "AND pid <> pg_backend_pid()")
                           : QStringLiteral("SELECT count(*) FROM information_schema.processlist WHERE id <> "
                                            "connection_id() AND db = database()");
    QTRY_COMPARE_WITH_TIMEOUT(db.scalar(sesiones).value_or(-1), qlonglong(0), 20000);
    const QString abiertas = isPostgres(engine)
                                 ? QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                                                  "l.database WHERE d.datname = current_database() AND l.pid <> "
                                                  "pg_backend_pid()")
                                 : QStringLiteral("SELECT count(*) FROM information_schema.innodb_trx t JOIN "
                                                  "information_schema.processlist p ON p.id = t.trx_mysql_thread_id "
                                                  "WHERE p.db = database() AND p.id <> connection_id()");
    QCOMPARE(db.scalar(abiertas).value_or(-1), qlonglong(0));
    const QList<qlonglong> counts = db.counts(despacho);
    for (int i = 0; i < list.size(); ++i) {
        QVERIFY2(counts[i] == 0 || counts[i] == 2, qPrintable(list[i].tabla));
        if (i < k)
            QCOMPARE(counts[i], qlonglong(0));
    }
    QCOMPARE(db.counts(otroDespacho), QList<qlonglong>(list.size(), 1));
}

void TestLote::windowDuringTheBatch_data()
{
    addEngineColumn();
    for (Engine e : {Engine::PostgreSQL, Engine::MariaDB})
        QTest::newRow(qPrintable(engineName(e))) << e;
}

// The real window while the batch waits on a locked table: the lines of the
// statements answered before it are in the widget and the window goes on
// painting; every line appears in order, one after the other; the run ends
// whole once the lock goes.
void TestLote::windowDuringTheBatch()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    const QList<Tabla> list = tablas();
    const int k = 7;
    std::optional<Bloqueo> lock;
    lock.emplace(db, list[k]);
    QVERIFY2(lock->ok(), qPrintable(lock->error()));

    MessageBoxRecorder boxes;
    Window f;
    f.fill(despacho, QString(), QString(), false);
    f.showActive();
    QElapsedTimer clock;
    PaintCounter paints(f.log->viewport(), clock);
    // Something for the window to paint during the wait, as a cursor's
    // blink or another window's exposure would ask.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, f.log->viewport(), [&] { f.log->viewport()->update(); });
    QStringList seen;
    QObject::connect(f.log, &QPlainTextEdit::textChanged, &f.w, [&] { seen << f.log->toPlainText(); });
    QString shownDuringWait;
    qint64 releasedAt = -1;
    QTimer::singleShot(1500, [&] {
        shownDuringWait = f.log->toPlainText();
        releasedAt = clock.elapsed();
        lock->release();
    });
    clock.start();
    ticker.start(50);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    ticker.stop();

    QStringList lines{despacho + QStringLiteral(" validacion OK")};
    for (const Tabla &t : list)
        lines << QStringLiteral("[%1: Registros afectados 1]").arg(sentencia(t));
    QCOMPARE(shownDuringWait.split(QLatin1Char('\n')).mid(1), lines.mid(0, k + 1));
    int during = 0;
    for (qint64 t : std::as_const(paints.times))
        if (t > 300 && t < releasedAt)
            ++during;
    QVERIFY2(during >= 10, qPrintable(QString::number(during)));
    // Each text the widget held is the one before it with lines added at
    // its end, in the order of the tables.
    const QString fin = f.log->toPlainText();
    for (const QString &s : std::as_const(seen))
        QVERIFY2(fin.startsWith(s), qPrintable(s));
    QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.value(0).text));
    QVERIFY(f.logText().endsWith(despacho + QStringLiteral(" Fin del Proceso")));
    QCOMPARE(db.counts(despacho), QList<qlonglong>(list.size(), 0));
}

// The component is released while its batch waits on a table another
// session holds (a removal ended by a failure of its own): the release
// does not wait for the batch, and nothing after the waiting statement is
// sent once the table is free.
void TestLote::releasedInTheMiddle_data()
{
    addEngineColumn();
    QTest::addColumn<bool>("enTuberia");
    // libpq sends the whole batch at once; psqlODBC one deletion at a time.
    QTest::newRow("libpq") << Engine::PostgreSQL << true;
    QTest::newRow("psqlODBC") << Engine::ODBC << false;
}

void TestLote::releasedInTheMiddle()
{
    QFETCH(Engine, engine);
    QFETCH(bool, enTuberia);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    const QList<Tabla> list = tablas();
    const int k = 6;
    const Server server = Server::fromEnvironment();
    // On a thread of its own, so that a release that waited for the batch
    // would still see the table freed, 5 s on.
    std::atomic<int> locked{0};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        Direct other(QStringLiteral("QPSQL"), db.serverDatabase(), server.pgHost, server.pgPort, server.pgUser);
        const bool ok = other.ok() && other.exec(QStringLiteral("BEGIN")) &&
                        other.exec(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(list[k].tabla));
        locked = ok ? 1 : -1;
        for (int i = 0; i < 100 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        other.exec(QStringLiteral("COMMIT"));
    });
    const auto join = qScopeGuard([&] {
        release = true;
        holder.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(locked != 0, 10000);
    QCOMPARE(locked.load(), 1);

    automation::ObjectPtr qvx;
    TQV_TRY(qvx = componente(db, QStringLiteral("timeout_bloqueo=20\ntimeout_sentencia=20\n")));
    TQV_TRY(anunciar(*qvx, sentencias()));
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[0])).toLongLong(), 1));
    QTRY_VERIFY_WITH_TIMEOUT(alguienEspera(db, list[k]), 10000);
    QElapsedTimer clock;
    clock.start();
    qvx.reset();
    const qint64 released = clock.elapsed();
    release = true;
    QVERIFY2(released < 1000, qPrintable(QString::number(released)));
    QTest::qWait(1500);
    for (int i = 0; i < k; ++i)
        QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 0);
    // A wire that sends one deletion at a time sends nothing after the one
    // that waited. A pipeline had sent them all already: the server runs
    // those it reads before it finds the connection gone, each whole.
    for (int i = k + 1; i < list.size(); ++i) {
        const qlonglong n = db.count(list[i].tabla, list[i].columna, despacho);
        if (enTuberia)
            QVERIFY2(n == 0 || n == 1, qPrintable(list[i].tabla));
        else
            QCOMPARE(n, 1);
    }
}

void TestLote::removalAnnouncesFirst_data()
{
    addEngineColumn();
    for (Engine e : allEngines())
        QTest::newRow(qPrintable(engineName(e))) << e;
}

// The removal through the real component with a table missing in the
// middle: the same log as one statement at a time, the failed statement's
// box shown before the next line is written, and every other table emptied.
void TestLote::removalAnnouncesFirst()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 2));
    const QList<Tabla> list = tablas();
    const int falta = 8;
    QString why;
    QVERIFY2(db.exec(QStringLiteral("DROP TABLE %1").arg(list[falta].tabla), &why), qPrintable(why));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section());

    platform::MemoryTextBox log;
    QString logAtTheBox;
    MessageBoxRecorder boxes([&](const msgbox::Shown &) { logAtTheBox = log.text(); });
    QVERIFY(!Mod_Main::BorrarDespacho(despacho, log, nullptr));
    const Filas filas = [&](int i) { return i == falta ? std::nullopt : std::optional<qlonglong>(2); };
    QCOMPARE(log.text(), lineasBorrado(despacho, filas));
    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY2(boxes.shown.first().text.endsWith(QStringLiteral("in procedure EjecutarSql of Módulo Mod_Main - 30")),
             qPrintable(boxes.shown.first().text));
    QCOMPARE(logAtTheBox, lineasBorrado(despacho, filas).section(crlf, 0, falta));
    for (int i = 0; i < list.size(); ++i)
        if (i != falta)
            QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 0);
}

// The removal announces its nineteen statements once, then runs each in
// order; a component without the member is used one statement at a time,
// with no box for the announcement.
void TestLote::olderComponentOneByOne()
{
    for (const bool older : {false, true}) {
        Script script;
        script.noAnnounce = older;
        script.failTable = tablas()[3].tabla;
        script.failStep = 30;
        ScriptedComponentGuard guard(script);
        MessageBoxRecorder boxes;
        platform::MemoryTextBox log;
        QVERIFY(!Mod_Main::BorrarDespacho(despacho, log, nullptr));
        QCOMPARE(script.announced, older ? QList<QStringList>() : QList<QStringList>{sentencias()});
        QStringList run = sentencias();
        run.removeAt(3);
        QCOMPARE(script.executed, run);
        QCOMPARE(boxes.shown.size(), 1);
        QCOMPARE(log.text(),
                 lineasBorrado(despacho, [](int i) { return i == 3 ? std::nullopt : std::optional<qlonglong>(2); }));
    }
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("TQV_LOTE_HIJO")) {
        QCoreApplication app(argc, argv);
        return hijo();
    }
    QApplication app(argc, argv);
    TestLote test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_lote.moc"
