// The ODBC paths through the drivers of the test servers (psqlODBC, Unicode
// and 8-bit, and MariaDB's): each deletion goes in one direct execution with
// its values bound, on a statement handle that the component keeps. A
// deletion that fails leaves the handle for a new one, and the deletions
// after it still run on the same connection and delete their rows, committed.
// On MariaDB a deletion answers its own commit proof; a session that the
// server puts inside a transaction, or out of autocommit, answers a count
// only for a deletion that another connection then sees committed.
#include "support/ClearanceDb.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"

#include <QtTest/QTest>

#include <optional>

using namespace tqvtest;

namespace
{

const QString numero = QStringLiteral("12345ABCD123456X");
const QString otro = QStringLiteral("11111AAAA111111A");

// Each statement of the removal of numero, run through the component as the
// removal runs them: its count, or "error <number>".
QStringList correr(const QList<Tabla> &list)
{
    QStringList answers;
    automation::ObjectPtr qvx;
    const auto opened = errorOf([&] {
        qvx = newQvx();
        qvx->call(QStringLiteral("LoadParameters"), {});
    });
    // A connection refused at its opening refuses every statement.
    if (opened)
        return QStringList(list.size(), QStringLiteral("error %1 %2").arg(opened->number()).arg(opened->description()));
    for (const Tabla &t : list) {
        QVariant rows;
        const auto e = errorOf([&] { rows = ejecutar(*qvx, Mod_Main::Sentencia(t.tabla, t.columna, numero)); });
        answers << (e ? QStringLiteral("error %1 %2").arg(e->number()).arg(e->description()) : rows.toString());
    }
    return answers;
}

} // namespace

class TestOdbc : public QObject
{
    Q_OBJECT

private slots:
    void failedStatementInTheMiddle_data();
    void failedStatementInTheMiddle();
    void transactionOpenedByTheServer_data();
    void transactionOpenedByTheServer();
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

    const QStringList answers = correr(list);
    QCOMPARE(answers.size(), list.size());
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

void TestOdbc::transactionOpenedByTheServer_data()
{
    QTest::addColumn<QString>("inicio"); // the server's init_connect
    QTest::addColumn<int>("filas");      // of numero in every table
    for (int filas : {1, 0}) {
        QTest::addRow("START TRANSACTION/%d fila(s)", filas) << QStringLiteral("START TRANSACTION") << filas;
        QTest::addRow("autocommit=0/%d fila(s)", filas) << QStringLiteral("SET autocommit=0") << filas;
    }
}

// The server's init_connect runs for every session of a user without SUPER,
// before MariaDB's ODBC driver sends its own statements: a transaction it
// starts stays open, and autocommit turned off (which the driver turns on
// again) would keep every deletion in one. Whatever the session is left in,
// a statement that answers a count has its deletion committed, as another
// connection sees once the component is released; any other fails as not
// committed (5013), and its rows are still there. The server is the case's
// own: init_connect is global.
void TestOdbc::transactionOpenedByTheServer()
{
    QFETCH(QString, inicio);
    QFETCH(int, filas);
    TQV_REQUIRE_ENGINE(Engine::MariaDBOdbc);
    ServerFolder own(ServerFolder::MariaDB);
    if (!own.ok())
        TQV_UNAVAILABLE(own.error());
    Server server = Server::fromEnvironment();
    server.mysqlSocket = own.value(QStringLiteral("TQV_MYSQL_SOCKET"));
    server.mysqlUser = own.value(QStringLiteral("TQV_MYSQL_USER"));
    server.mysqlDb = own.value(QStringLiteral("TQV_MYSQL_DB"));
    ClearanceDb db(Engine::MariaDBOdbc, server);
    QVERIFY2(db.ok(), qPrintable(db.error()));
    QVERIFY(db.seed(numero, [filas](int) { return filas; }));
    QVERIFY(db.seed(otro, [](int) { return 1; }));
    QString why;
    const QString operador = QStringLiteral("tqv_operador");
    for (const QString &sql :
         {QStringLiteral("CREATE USER '%1'@'localhost'").arg(operador),
          QStringLiteral("GRANT SELECT, DELETE ON %1.* TO '%2'@'localhost'").arg(db.serverDatabase(), operador),
          QStringLiteral("SET GLOBAL init_connect = '%1'").arg(inicio)})
        QVERIFY2(db.exec(sql, &why), qPrintable(sql + QStringLiteral(": ") + why));
    db.writeIni(QStringLiteral("[HISTORIAL]\ndriver=QODBC\ndatabase=\"DRIVER=%1;SERVER=localhost;SOCKET=%2;UID=%3;"
                               "DATABASE=%4\"\n")
                    .arg(server.mariadbOdbcDriver, server.mysqlSocket, operador, db.serverDatabase()));

    const QList<Tabla> list = tablas();
    const QStringList answers = correr(list);
    int committed = 0;
    for (int i = 0; i < answers.size(); ++i) {
        const Tabla &t = list[i];
        const QString where = t.tabla + QStringLiteral(": ") + answers[i];
        if (answers[i].startsWith(QLatin1String("error"))) {
            QVERIFY2(answers[i].startsWith(QLatin1String("error 5013 ")), qPrintable(where));
            QCOMPARE(db.count(t.tabla, t.columna, numero), qlonglong(filas));
        } else {
            QVERIFY2(answers[i] == QString::number(filas), qPrintable(where));
            QCOMPARE(db.count(t.tabla, t.columna, numero), 0);
            ++committed;
        }
        QCOMPARE(db.count(t.tabla, t.columna, otro), 1);
    }
    // A transaction left open commits nothing; autocommit, which the driver
    // turns on again, commits every deletion.
    QCOMPARE(committed, inicio.startsWith(QLatin1String("START")) ? 0 : int(list.size()));
}

QTEST_GUILESS_MAIN(TestOdbc)
#include "tst_odbc.moc"
