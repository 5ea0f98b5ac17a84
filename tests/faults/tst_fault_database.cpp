// The database server goes down in the middle of a removal: the statements
// still to come are reported one by one, the run ends with the failure
// message, no return file is handed back, and once the server is up again a
// new removal completes. A PostgreSQL server of the test's own is stopped and
// started, so the shared servers of the other tests are never touched.
//
// Waits are bounded: a table that another session holds locked costs one
// report per statement that waited for it, each after the lock limit of the
// parameter file; a server that takes the connection and never answers is
// waited for once, for the connect limit, and every statement after that is
// reported at once.
#include "support/EveryPump.h"
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>

#include <cstdio>
#include <unistd.h>

using namespace tqvtest;

namespace
{

// The tables another session holds locked, by their place in the list.
const QList<int> locked{4, 9};

// Rows of the two return files and the paths of one removal's copy.
struct Files {
    QTemporaryDir dir;
    QString origen, destino;
    bool make()
    {
        origen = dir.filePath(QStringLiteral("origen/"));
        destino = dir.filePath(QStringLiteral("destino/"));
        return QDir().mkpath(origen) && QDir().mkpath(destino) &&
               writeAll(origen + QStringLiteral("C") + numeroDeEjemplo + QStringLiteral(".RET"), "C file") &&
               writeAll(origen + QStringLiteral("I") + numeroDeEjemplo + QStringLiteral(".RET"), "I file");
    }
};

// The log of a removal in which the statements of the tables in `failed`
// were reported and every other one removed n rows.
QString logWithFailures(const QList<int> &failed, qlonglong n)
{
    return logBorrado(numeroDeEjemplo,
                      [&](int i) { return failed.contains(i) ? std::nullopt : std::optional<qlonglong>(n); }) +
           falloFinal;
}

// Run as a child of this test with TQV_HOLD_EXCLUSIVE naming a SQLite
// file: takes the database's exclusive lock, says "locked" and keeps it
// until its input closes.
int holdExclusive(const QString &file)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("hold"));
        db.setDatabaseName(file);
        QSqlQuery q(db);
        if (!db.open() || !q.exec(QStringLiteral("BEGIN EXCLUSIVE")) ||
            !q.exec(QStringLiteral("DELETE FROM CARATULA_BULTOS WHERE 1 = 0"))) {
            std::fprintf(stderr, "cannot lock %s\n", qPrintable(file));
            return 1;
        }
        std::printf("locked\n");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("hold"));
    return 0;
}

} // namespace

class TestFaultDatabase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void serverStopsBetweenStatements();
    void lockedTableWaitedForPerStatement_data();
    void lockedTableWaitedForPerStatement();
    void unansweringServerWaitedForOnce();

private:
    QTemporaryDir m_home;
};

void TestFaultDatabase::init()
{
    QVERIFY(m_home.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.filePath(QStringLiteral("home")));
}

void TestFaultDatabase::serverStopsBetweenStatements()
{
    // Acts on the log line by line while the removal runs.
    const tqvtest::EveryPump everyPump;
    PrivatePostgres server;
    if (!server.ok())
        TQV_UNAVAILABLE(server.error());
    ClearanceDb db(Engine::PostgreSQL, server.server());
    QVERIFY2(db.ok(), qPrintable(db.error()));
    QString error;
    QVERIFY2(db.seed(numeroDeEjemplo, 2, &error), qPrintable(error));
    QTemporaryDir files;
    const QString origen = files.filePath(QStringLiteral("origen/"));
    const QString destino = files.filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen) && QDir().mkpath(destino));
    QVERIFY(writeAll(origen + QStringLiteral("C") + numeroDeEjemplo + QStringLiteral(".RET"), "C file"));
    QVERIFY(writeAll(origen + QStringLiteral("I") + numeroDeEjemplo + QStringLiteral(".RET"), "I file"));

    const int before = 5;
    // The statements go to the server ahead of their lines: the sixth waits
    // on a lock of another session, so that the server stops under it.
    QVERIFY(db.db().transaction());
    QVERIFY2(db.exec(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(tablas()[before].tabla), &error),
             qPrintable(error));
    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.fill(numeroDeEjemplo, origen, destino);
    // The server goes down as soon as the fifth statement's line is in the
    // log: the connection the removal holds dies under it.
    bool stopped = false;
    QString stopError;
    QObject::connect(f.log, &QPlainTextEdit::textChanged, &f.w, [&] {
        if (!stopped && f.logText().count(QStringLiteral("Registros afectados")) == before) {
            stopped = true;
            if (!server.stop(&stopError))
                qWarning("%s", qPrintable(stopError));
        }
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    QVERIFY2(stopped && stopError.isEmpty(), qPrintable(stopError));

    // Every statement after the stop was tried and reported on its own.
    const QList<Tabla> t = tablas();
    QString expected =
        logBorrado(numeroDeEjemplo, [&](int i) { return i < before ? std::optional<qlonglong>(2) : std::nullopt; }) +
        falloFinal;
    QCOMPARE(f.logText(), expected);
    QCOMPARE(boxes.shown.size(), t.size() - before);
    for (const msgbox::Shown &b : std::as_const(boxes.shown)) {
        QCOMPARE(b.icon, QMessageBox::Warning);
        QCOMPARE(b.title, QStringLiteral("Tarquelvimostan - v.1.1.0"));
        QVERIFY2(b.text.startsWith(QStringLiteral("Error ")), qPrintable(b.text));
        QVERIFY2(b.text.endsWith(QStringLiteral(")\r\nin procedure EjecutarSql of Módulo Mod_Main - 30")),
                 qPrintable(b.text));
    }
    // The window lives on and takes commands; nothing was handed back.
    QVERIFY(f.w.isVisible());
    QVERIFY(f.borrar->isEnabled() && f.borrarIND->isEnabled());
    QVERIFY(!f.w.removalRunning());
    QCOMPARE(entries(destino), QStringList());

    QVERIFY2(server.start(&error), qPrintable(error));
    {
        // What the log says is what happened: the first tables are empty,
        // the others keep the dispatch's rows.
        QVERIFY2(db.reconnect(&error), qPrintable(error));
        const QList<qlonglong> counts = db.counts(numeroDeEjemplo);
        for (int i = 0; i < t.size(); ++i)
            QCOMPARE(counts[i], qlonglong(i < before ? 0 : 2));
    }

    boxes.shown.clear();
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    expected = logBorrado(numeroDeEjemplo, [&](int i) { return std::optional<qlonglong>(i < before ? 0 : 2); }) +
               logCopia(origen, numeroDeEjemplo);
    QCOMPARE(f.logText(), expected);
    QCOMPARE(boxes.shown.size(), 0);
    QCOMPARE(entries(destino), QStringList({QStringLiteral("C") + numeroDeEjemplo + QStringLiteral(".RET"),
                                            QStringLiteral("I") + numeroDeEjemplo + QStringLiteral(".RET")}));
    QCOMPARE(db.counts(numeroDeEjemplo), QList<qlonglong>(t.size(), 0));
    // The other dispatch's rows are untouched.
    QCOMPARE(db.counts(otroDespacho), QList<qlonglong>(t.size(), 1));
}

void TestFaultDatabase::lockedTableWaitedForPerStatement_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::newRow("SQLite") << Engine::SQLite;
    QTest::newRow("PostgreSQL") << Engine::PostgreSQL;
    QTest::newRow("MariaDB") << Engine::MariaDB;
}

// Another session holds tables locked for longer than the whole run: on
// PostgreSQL and MariaDB two of them, on SQLite the whole database (another
// process's exclusive transaction). Each statement that meets a lock waits
// the lock limit of the parameter file, then is reported like any failed
// statement; the others run; the run ends with the failure message.
void TestFaultDatabase::lockedTableWaitedForPerStatement()
{
    QFETCH(Engine, engine);
    const int limit = 1;
    const QByteArray limits = "timeout_conexion=5\ntimeout_bloqueo=" + QByteArray::number(limit) +
                              "\ntimeout_sentencia=" + QByteArray::number(limit + 1) + "\n";
    std::unique_ptr<PrivatePostgres> server;
    std::unique_ptr<ClearanceDb> db;
    QProcess child;
    QString error;
    const QList<Tabla> t = tablas();
    QList<int> failed = locked;

    // PostgreSQL on a server of the test's own: its locks never reach the
    // shared server of the other tests.
    if (engine == Engine::PostgreSQL) {
        server = std::make_unique<PrivatePostgres>();
        if (!server->ok())
            TQV_UNAVAILABLE(server->error());
        db = std::make_unique<ClearanceDb>(engine, server->server());
    } else {
        TQV_REQUIRE_ENGINE(engine);
        db = std::make_unique<ClearanceDb>(engine);
    }
    QVERIFY2(db->ok(), qPrintable(db->error()));
    QVERIFY2(db->seed(numeroDeEjemplo, 2, &error), qPrintable(error));
    db->writeIni("[HISTORIAL]\n" + db->section().toUtf8() + limits);

    if (engine == Engine::SQLite) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TQV_HOLD_EXCLUSIVE"), db->dbPath());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted(10000));
        QVERIFY2(child.waitForReadyRead(20000) && child.readLine().trimmed() == "locked",
                 qPrintable(QString::fromLocal8Bit(child.readAllStandardError())));
        failed.clear();
        for (int i = 0; i < t.size(); ++i)
            failed << i;
    } else if (engine == Engine::PostgreSQL) {
        QVERIFY(db->db().transaction());
        for (int i : locked)
            QVERIFY2(db->exec(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(t[i].tabla), &error),
                     qPrintable(error));
    } else {
        QStringList names;
        for (int i : locked)
            names << t[i].tabla + QStringLiteral(" WRITE");
        QVERIFY2(db->exec(QStringLiteral("LOCK TABLES ") + names.join(QStringLiteral(", ")), &error),
                 qPrintable(error));
    }

    Files files;
    QVERIFY(files.make());
    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.fill(numeroDeEjemplo, files.origen, files.destino);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    const qint64 elapsed = clock.elapsed();

    QCOMPARE(f.logText(), logWithFailures(failed, 2));
    QCOMPARE(boxes.shown.size(), failed.size());
    for (const msgbox::Shown &b : std::as_const(boxes.shown))
        QVERIFY2(b.text.endsWith(QStringLiteral(")\r\nin procedure EjecutarSql of Módulo Mod_Main - 30")),
                 qPrintable(b.text));
    qInfo("%lld ms for %lld statements that met a lock", elapsed, qlonglong(failed.size()));
    // Each locked statement waited about the limit, not for the lock.
    const qint64 waited = qint64(failed.size()) * limit * 1000;
    QVERIFY2(elapsed >= waited * 9 / 10, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < waited + failed.size() * 1500 + 10000, qPrintable(QString::number(elapsed)));
    QCOMPARE(entries(files.destino), QStringList());

    if (engine == Engine::SQLite) {
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(db->counts(numeroDeEjemplo), QList<qlonglong>(t.size(), 2));
    } else {
        if (engine == Engine::PostgreSQL)
            db->db().rollback();
        else
            db->exec(QStringLiteral("UNLOCK TABLES"));
        const QList<qlonglong> counts = db->counts(numeroDeEjemplo);
        for (int i = 0; i < t.size(); ++i)
            QCOMPARE(counts[i], qlonglong(locked.contains(i) ? 2 : 0));
        QCOMPARE(db->counts(otroDespacho), QList<qlonglong>(t.size(), 1));
    }
}

// The server's main process is stopped before the removal: the connection
// is taken into the socket's queue and never answered. The removal waits
// the connect limit once; the request of every later statement answers the
// same error at once. Each table is still reported, the run fails, and
// nothing was touched.
void TestFaultDatabase::unansweringServerWaitedForOnce()
{
    PrivatePostgres server;
    if (!server.ok())
        TQV_UNAVAILABLE(server.error());
    ClearanceDb db(Engine::PostgreSQL, server.server());
    QVERIFY2(db.ok(), qPrintable(db.error()));
    QString error;
    QVERIFY2(db.seed(numeroDeEjemplo, 2, &error), qPrintable(error));
    const int limit = 2;
    db.writeIni("[HISTORIAL]\n" + db.section().toUtf8() + "timeout_conexion=" + QByteArray::number(limit) + "\n");
    Files files;
    QVERIFY(files.make());

    QVERIFY2(server.pause(true, &error), qPrintable(error));
    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.fill(numeroDeEjemplo, files.origen, files.destino);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(server.pause(false, &error), qPrintable(error));

    const QList<Tabla> t = tablas();
    QList<int> all;
    for (int i = 0; i < t.size(); ++i)
        all << i;
    QCOMPARE(f.logText(), logWithFailures(all, 0));
    QCOMPARE(boxes.shown.size(), t.size());
    for (const msgbox::Shown &b : std::as_const(boxes.shown)) {
        QCOMPARE(b.text, boxes.shown.first().text);
        QVERIFY2(b.text.endsWith(QStringLiteral(")\r\nin procedure EjecutarSql of Módulo Mod_Main - 20")),
                 qPrintable(b.text));
    }
    qInfo("%lld ms for a removal against a server that never answers", elapsed);
    QVERIFY2(elapsed >= limit * 1000 * 9 / 10, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < limit * 1000 + 10000, qPrintable(QString::number(elapsed)));
    QCOMPARE(entries(files.destino), QStringList());
    QVERIFY2(db.reconnect(&error), qPrintable(error));
    QCOMPARE(db.counts(numeroDeEjemplo), QList<qlonglong>(t.size(), 2));
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("TQV_HOLD_EXCLUSIVE")) {
        QCoreApplication app(argc, argv);
        return holdExclusive(qEnvironmentVariable("TQV_HOLD_EXCLUSIVE"));
    }
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestFaultDatabase tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_fault_database.moc"
