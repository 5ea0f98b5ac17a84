// The SQLite database's folder on a share that stops answering (a bindfs
// mirror whose daemon is stopped): the removal's connection fails within
// timeout_conexion with the component's error, through the real window,
// which is painted meanwhile, and no statement runs.
#include "support/ClearanceDb.h"
#include "support/ExpectedLog.h"
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/PaintCounter.h"
#include "support/Servers.h"
#include "support/WindowFixture.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

using namespace tqvtest;

namespace
{

const QString despacho = QStringLiteral("12345ABCD123456X");

} // namespace

class TestSQLiteParada : public QObject
{
    Q_OBJECT

private slots:
    void stalledDatabaseFolderThroughTheWindow();
};

void TestSQLiteParada::stalledDatabaseFolderThroughTheWindow()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    ClearanceDb db(Engine::SQLite);
    QVERIFY2(db.ok(), qPrintable(db.error()));
    // Three rows go in under this despacho; the count at the end expects the same three.
    QVERIFY(db.insert(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho, 3));
    const QString under = tmp.filePath(QStringLiteral("base-real"));
    const QString point = tmp.filePath(QStringLiteral("base"));
    QVERIFY(QDir().mkpath(under));
    // The copy is taken after the insert so that it holds the three rows. From here on, the
    // database under test is this copy, not the file that db created.
    QVERIFY(QFile::copy(db.dbPath(), under + QStringLiteral("/historial.db")));
    StalledMirror mirror(under, point);
    if (!mirror.ok())
        TQV_UNAVAILABLE(mirror.error());
    const QString path = point + QStringLiteral("/historial.db");
    // The path leads through the mirror, so opening it depends on the share. The limit of 3 gives
    // both the lower bound on the elapsed time and the "3 s" in the expected message.
    db.writeIni(QStringLiteral("[HISTORIAL]\ndriver=QSQLITE\ndatabase=%1\ntimeout_conexion=3\n").arg(path));

    MessageBoxRecorder boxes;
    Window f;
    f.fill(despacho, QString(), QString(), false);
    f.showActive();
    QElapsedTimer clock;
    PaintCounter paints(f.log->viewport(), clock);
    QTimer poke;
    // update() only queues a repaint, and the timer itself needs a running event loop, so paints
    // are counted only while the window keeps processing events.
    QObject::connect(&poke, &QTimer::timeout, [&] { f.log->viewport()->update(); });
    poke.start(100);
    // Stopped only once the window is up, and just before the clock starts, so the measured time
    // covers the click alone.
    mirror.stop();
    clock.start();
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    const qint64 took = clock.elapsed();
    poke.stop();
    // Resumed before the first check, because a failing QVERIFY returns from the function at once.
    mirror.resume();

    // The connect limit and the waiter's half second, and no more.
    QVERIFY2(took >= 2900 && took < 8000, qPrintable(QString::number(took)));
    int during = 0;
    // The first and last 500 ms are left out, so paints around the click and the final error do
    // not count. With took at 3500, the span runs from 500 to 3000 ms, room for about 25 pokes
    // where 10 paints are enough.
    for (const qint64 t : paints.times)
        during += t > 500 && t < took - 500 ? 1 : 0;
    QVERIFY2(during >= 10, qPrintable(QString::number(during)));
    QVERIFY(!boxes.shown.isEmpty());
    const QString text = boxes.shown.first().text;
    QVERIFY2(text.startsWith(QStringLiteral("Error 5014 (La base de datos de la entidad «HISTORIAL» no respondió "
                                            "dentro del límite de 3 s para conectarse (timeout_conexion, archivo "
                                            "de parámetros «%1»)")
                                 .arg(db.iniPath())),
             qPrintable(text));
    QVERIFY2(f.logText().endsWith(falloFinal), qPrintable(f.logText()));
    // Nothing ran on the database once the share answered again.
    QTest::qWait(1000);
    {
        // Reads the real folder directly, without the mirror. The inner block destroys the query
        // and the connection object before removeDatabase, which otherwise warns that the
        // connection is still in use.
        QSqlDatabase copia = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("copia"));
        copia.setDatabaseName(under + QStringLiteral("/historial.db"));
        QVERIFY(copia.open());
        QSqlQuery q(copia);
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM CARATULA_BULTOS WHERE IDN_DESPACHO = '%1'").arg(despacho)));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toLongLong(), 3);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("copia"));
}

QTEST_MAIN(TestSQLiteParada)
#include "tst_sqlite_parada.moc"
