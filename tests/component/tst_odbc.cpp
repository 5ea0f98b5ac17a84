// The ODBC paths through the drivers of the test servers (psqlODBC, Unicode
// and 8-bit, and MariaDB's): each deletion goes in one direct execution with
// its values bound, on a statement handle that the component keeps. A
// deletion that fails leaves the handle for a new one, and the deletions
// after it still run on the same connection and delete their rows, committed.
#include "support/ClearanceDb.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"

#include <QtTest/QTest>

using namespace tqvtest;

namespace
{

const QString numero = QStringLiteral("12345ABCD123456X");
const QString otro = QStringLiteral("11111AAAA111111A");

} // namespace

class TestOdbc : public QObject
{
    Q_OBJECT

private slots:
    void failedStatementInTheMiddle_data();
    void failedStatementInTheMiddle();
};

void TestOdbc::failedStatementInTheMiddle_data()
{
    addEngineColumn();
    QTest::addColumn<int>("fallida"); // the table whose statement fails
    for (Engine e : {Engine::ODBC, Engine::OdbcAnsi, Engine::MariaDBOdbc}) {
        QTest::addRow("%s/la primera", qPrintable(engineName(e))) << e << 0;
        QTest::addRow("%s/en medio", qPrintable(engineName(e))) << e << 9;
    }
}

// The table of one statement is dropped before the run: its statement fails
// on the server, and every other statement, before it and after it, answers
// its one row and leaves the other dispatch's row in place, as a second
// connection sees once the component is released.
void TestOdbc::failedStatementInTheMiddle()
{
    QFETCH(Engine, engine);
    QFETCH(int, fallida);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(numero, [](int) { return 1; }));
    QVERIFY(db.seed(otro, [](int) { return 1; }));
    const QList<Tabla> list = tablas();
    QString why;
    QVERIFY2(db.exec(QStringLiteral("DROP TABLE %1").arg(list[fallida].tabla), &why), qPrintable(why));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section());

    QStringList answers;
    {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        for (const Tabla &t : list) {
            QVariant rows;
            const auto e = errorOf([&] { rows = ejecutar(*qvx, Mod_Main::Sentencia(t.tabla, t.columna, numero)); });
            answers << (e ? QStringLiteral("error %1").arg(e->number()) : rows.toString());
        }
    }
    for (int i = 0; i < list.size(); ++i) {
        if (i == fallida) {
            QVERIFY2(answers[i].startsWith(QLatin1String("error")),
                     qPrintable(list[i].tabla + QStringLiteral(": ") + answers[i]));
            continue;
        }
        QVERIFY2(answers[i] == QLatin1String("1"), qPrintable(list[i].tabla + QStringLiteral(": ") + answers[i]));
        QCOMPARE(db.count(list[i].tabla, list[i].columna, numero), 0);
        QCOMPARE(db.count(list[i].tabla, list[i].columna, otro), 1);
    }
}

QTEST_GUILESS_MAIN(TestOdbc)
#include "tst_odbc.moc"
