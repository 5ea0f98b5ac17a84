// The window during a long wait on the database: a table locked by another
// session for a few seconds. The component waits off the window's thread,
// so meanwhile the window shows every line of the statements that finished
// before the wait, shows the busy cursor, and keeps a close of its frame
// for the end of the run.
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"

#include "removal/Mod_Main.h"

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

using namespace tqvtest;

namespace
{
const QString &despacho = tqvtest::numeroDeEjemplo;
// The eighth table of the deletion, so that seven statements end before
// the wait.
const Tabla bloqueada{QStringLiteral("CARATULA_LIQUIDACIONES"), QStringLiteral("IDN_DESPACHO")};
} // namespace

class TestEspera : public QObject
{
    Q_OBJECT

private slots:
    void lockedTable_data();
    void lockedTable();
};

void TestEspera::lockedTable_data()
{
    addEngineColumn();
    for (Engine e : {Engine::PostgreSQL, Engine::ODBC, Engine::MariaDB})
        QTest::newRow(qPrintable(engineName(e))) << e;
}

void TestEspera::lockedTable()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    const QList<Tabla> list = tablas();
    QCOMPARE(list.at(7).tabla, bloqueada.tabla);

    // Another session holds the table for 3 s.
    QSqlQuery other(db.db());
    QVERIFY(db.db().transaction());
    QVERIFY2(other.exec(isPostgres(engine)
                            ? QStringLiteral("LOCK TABLE caratula_liquidaciones IN ACCESS EXCLUSIVE MODE")
                            : QStringLiteral("SELECT * FROM CARATULA_LIQUIDACIONES FOR UPDATE")),
             qPrintable(other.lastError().text()));

    MessageBoxRecorder boxes;
    Window f;
    f.fill(despacho, QString(), QString(), false);
    f.showActive();

    QString shownDuringWait;
    bool busyDuringWait = false;
    bool openAfterClose = false;
    QImage before, during;
    QTimer::singleShot(1000, [&] { f.w.close(); });
    QTimer::singleShot(2000, [&] {
        shownDuringWait = f.log->toPlainText();
        during = f.log->viewport()->grab().toImage();
        busyDuringWait =
            QGuiApplication::overrideCursor() && QGuiApplication::overrideCursor()->shape() == Qt::BusyCursor;
        openAfterClose = f.w.isVisible();
    });
    QTimer::singleShot(3000, [&] { db.db().commit(); });
    // What the log showed before the run: the grab during the wait must be
    // a new painting of it.
    before = f.log->viewport()->grab().toImage();
    QTest::mouseClick(f.borrar, Qt::LeftButton);

    // The widget itself, not the log's buffer, held the seven lines.
    QStringList expected{despacho + QStringLiteral(" validacion OK")};
    for (int i = 0; i < 7; ++i)
        expected << QStringLiteral("[%1: Registros afectados 1]")
                        .arg(Mod_Main::Sentencia(list[i].tabla, list[i].columna, despacho));
    QCOMPARE(shownDuringWait.split(QLatin1Char('\n')).mid(1), expected);
    QVERIFY(!during.isNull() && during != before);
    QVERIFY(busyDuringWait);
    QVERIFY(openAfterClose);

    // The run ended whole, then the close it kept was carried out.
    QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.value(0).text));
    QVERIFY(f.logText().endsWith(despacho + QStringLiteral(" Fin del Proceso")));
    QVERIFY(!f.w.isVisible());
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    for (const Tabla &t : list)
        QCOMPARE(db.count(t.tabla, t.columna, despacho), 0);
}

QTEST_MAIN(TestEspera)
#include "tst_espera.moc"
