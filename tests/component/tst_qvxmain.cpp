// The data-access component through the automation layer, on SQLite and on
// the PostgreSQL (native and ODBC) and MariaDB servers: counts, the one
// connection per instance, parameter loading and its errors, driver errors.
#include "support/ClearanceDb.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

using namespace tqvtest;
using automation::AutomationError;

namespace
{
const QString despacho = QStringLiteral("12345ABCD123456X");
const QString otro = QStringLiteral("54321ZYXW654321Y");
const QString entidad = QStringLiteral("HISTORIAL");

QString sentencia(const Tabla &t, const QString &d) { return Mod_Main::Sentencia(t.tabla, t.columna, d); }

QStringList qvxConnections() { return QSqlDatabase::connectionNames().filter(QStringLiteral("qvxmain")); }
} // namespace

class TestQvxMain : public QObject
{
    Q_OBJECT

private slots:
    void counts_data();
    void counts();
    void sameConnectionAcrossRequests_data() { engines(); }
    void sameConnectionAcrossRequests();
    void newInstanceLoadsParametersAgain_data() { engines(); }
    void newInstanceLoadsParametersAgain();
    void releasedInstanceDropsItsConnection();
    void memberNamesIgnoreCase();
    void unknownMembersAndMissingStatement();
    void parameterErrors_data();
    void parameterErrors();
    void databaseCannotBeOpened_data() { engines(); }
    void databaseCannotBeOpened();
    void statementError_data() { engines(); }
    void statementError();

private:
    static void engines()
    {
        addEngineColumn();
        for (Engine e : allEngines())
            QTest::newRow(qPrintable(engineName(e))) << e;
    }
};

void TestQvxMain::counts_data()
{
    addEngineColumn();
    QTest::addColumn<bool>("withRows");
    for (Engine e : allEngines()) {
        QTest::newRow(qPrintable(engineName(e) + QStringLiteral("/con filas"))) << e << true;
        QTest::newRow(qPrintable(engineName(e) + QStringLiteral("/sin filas"))) << e << false;
    }
}

// Each statement answers, as an integer, the number of rows it deleted; the
// dispatch is gone afterwards and another dispatch keeps its rows.
void TestQvxMain::counts()
{
    QFETCH(Engine, engine);
    QFETCH(bool, withRows);
    TQV_OPEN_DB(db, engine);
    const auto rows = [withRows](int i) { return withRows ? i % 4 + 1 : 0; };
    QVERIFY(db.seed(despacho, rows));
    QVERIFY(db.seed(otro, [](int) { return 2; }));

    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const QList<Tabla> list = tablas();
    for (int i = 0; i < list.size(); ++i) {
        QVariant n;
        TQV_TRY(n = ejecutar(*qvx, sentencia(list[i], despacho)));
        QCOMPARE(n.typeId(), QMetaType::LongLong);
        QCOMPARE(n.toLongLong(), qlonglong(rows(i)));
        QCOMPARE(n.toString(), QString::number(rows(i)));
    }
    for (const Tabla &t : list) {
        QCOMPARE(db.count(t.tabla, t.columna, despacho), 0);
        QCOMPARE(db.count(t.tabla, t.columna, otro), 2);
    }
}

// Every request on one instance answers the same connection, whatever the
// case of the entity name, so a statement set through one reference is the
// one that the next reference executes.
void TestQvxMain::sameConnectionAcrossRequests()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.insert(QStringLiteral("CARATULA_PAGOS"), QStringLiteral("IDN_DESPACHO"), despacho, 3));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));

    const automation::ObjectRef first = historial(*qvx);
    const QString sql = sentencia({QStringLiteral("CARATULA_PAGOS"), QStringLiteral("IDN_DESPACHO")}, despacho);
    first->setProperty(QStringLiteral("sql"), sql);
    const automation::ObjectRef second =
        qvx->call(QStringLiteral("getDataConnectionByEntity"), {QStringLiteral("historial")}).object;
    QCOMPARE(second.get(), first.get());
    QCOMPARE(second->property(QStringLiteral("sql")).data.toString(), sql);
    TQV_TRY(QCOMPARE(historial(*qvx)->call(QStringLiteral("ejecutar"), {}).data.toLongLong(), 3));
    QCOMPARE(qvxConnections().size(), 1);
}

// A new instance reads the parameter file again: pointed at another database
// meanwhile, the new instance reaches it while the old one keeps its own.
void TestQvxMain::newInstanceLoadsParametersAgain()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(first, engine);
    QVERIFY(first.seed(despacho, [](int) { return 1; }));
    automation::ObjectPtr a;
    TQV_TRY(a = newQvx());
    TQV_TRY(a->call(QStringLiteral("LoadParameters"), {}));
    const QList<Tabla> list = tablas();
    TQV_TRY(QCOMPARE(ejecutar(*a, sentencia(list[0], despacho)).toLongLong(), 1));

    TQV_OPEN_DB(second, engine); // QVXMAIN_INI now names the second database
    QVERIFY(second.seed(despacho, [](int) { return 4; }));
    automation::ObjectPtr b;
    TQV_TRY(b = newQvx());
    TQV_TRY(b->call(QStringLiteral("LoadParameters"), {}));
    TQV_TRY(QCOMPARE(ejecutar(*b, sentencia(list[1], despacho)).toLongLong(), 4));
    TQV_TRY(QCOMPARE(ejecutar(*a, sentencia(list[1], despacho)).toLongLong(), 1));

    QCOMPARE(first.count(list[1].tabla, list[1].columna, despacho), 0);
    QCOMPARE(second.count(list[1].tabla, list[1].columna, despacho), 0);
    QCOMPARE(second.count(list[0].tabla, list[0].columna, despacho), 4);
}

// Two live instances use two connection names; releasing an instance and
// its connection references removes its connection from Qt SQL.
void TestQvxMain::releasedInstanceDropsItsConnection()
{
    TQV_OPEN_DB(db, Engine::SQLite);
    const QStringList before = qvxConnections();
    {
        const auto a = newQvx();
        const auto b = newQvx();
        TQV_TRY(a->call(QStringLiteral("LoadParameters"), {}));
        TQV_TRY(b->call(QStringLiteral("LoadParameters"), {}));
        const automation::ObjectRef ca = historial(*a);
        const automation::ObjectRef cb = historial(*b);
        QVERIFY(ca.get() != cb.get());
        QCOMPARE(qvxConnections().size(), before.size() + 2);
    }
    QCOMPARE(qvxConnections(), before);
}

void TestQvxMain::memberNamesIgnoreCase()
{
    TQV_OPEN_DB(db, Engine::SQLite);
    QVERIFY(db.insert(QStringLiteral("ITEMS_VENTAJAS"), QStringLiteral("IDN_DESPACHO"), despacho, 2));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LOADPARAMETERS"), {}));
    const auto c = qvx->call(QStringLiteral("GetDataConnectionByEntity"), {entidad}).object;
    c->setProperty(QStringLiteral("SQL"),
                   sentencia({QStringLiteral("ITEMS_VENTAJAS"), QStringLiteral("IDN_DESPACHO")}, despacho));
    QCOMPARE(c->call(QStringLiteral("EJECUTAR"), {}).data.toLongLong(), 2);
}

void TestQvxMain::unknownMembersAndMissingStatement()
{
    TQV_OPEN_DB(db, Engine::SQLite);
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    const auto early = errorOf([&] { historial(*qvx); });
    QVERIFY2(early, "a connection before LoadParameters must fail");
    QVERIFY(early->description().contains(entidad));
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));

    const auto onComponent = errorOf([&] { qvx->call(QStringLiteral("Ejecutar"), {}); });
    QVERIFY(onComponent);
    QCOMPARE(onComponent->number(), int(automation::ErrUnknownMember));
    const auto c = historial(*qvx);
    const auto property = errorOf([&] { c->setProperty(QStringLiteral("consulta"), QStringLiteral("x")); });
    QVERIFY(property);
    QCOMPARE(property->number(), int(automation::ErrUnknownMember));
    const auto noStatement = errorOf([&] { c->call(QStringLiteral("ejecutar"), {}); });
    QVERIFY(noStatement);
    QVERIFY(noStatement->number() != 0);
    QVERIFY(noStatement->description().contains(entidad));
}

void TestQvxMain::parameterErrors_data()
{
    QTest::addColumn<QString>("ini"); // null: no file at all
    QTest::addColumn<bool>("atLoad"); // raised by LoadParameters, else by the connection request
    QTest::addColumn<QStringList>("named");

    const QString secreto = QStringLiteral("password=Secreto-123\n");
    QTest::newRow("archivo inexistente") << QString() << true << QStringList{};
    QTest::newRow("sin la sección") << QStringLiteral("[OTRA]\ndriver=QSQLITE\ndatabase=/tmp/x.db\n") << false
                                    << QStringList{entidad};
    QTest::newRow("sin driver") << QStringLiteral("[HISTORIAL]\ndatabase=/tmp/x.db\n") + secreto << false
                                << QStringList{entidad, QStringLiteral("driver")};
    QTest::newRow("driver desconocido") << QStringLiteral("[HISTORIAL]\ndriver=QNOEXISTE\ndatabase=x\n") + secreto
                                        << false << QStringList{entidad, QStringLiteral("QNOEXISTE")};
    QTest::newRow("puerto no numérico") << QStringLiteral("[HISTORIAL]\ndriver=QPSQL\nport=cinco\n") << true
                                        << QStringList{QStringLiteral("HISTORIAL"), QStringLiteral("cinco")};
}

// Each names the parameter file and the entity, and never a secret.
void TestQvxMain::parameterErrors()
{
    QFETCH(QString, ini);
    QFETCH(bool, atLoad);
    QFETCH(QStringList, named);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("QvxMain.ini"));
    if (!ini.isNull()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(ini.toUtf8());
    }
    qputenv("QVXMAIN_INI", path.toLocal8Bit());
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    const auto load = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
    QCOMPARE(bool(load), atLoad);
    const auto error = atLoad ? load : errorOf([&] { historial(*qvx); });
    qunsetenv("QVXMAIN_INI");
    QVERIFY2(error, "the request must fail");
    QVERIFY(error->number() != 0);
    QVERIFY2(error->description().contains(path), qPrintable(error->description()));
    for (const QString &n : named)
        QVERIFY2(error->description().contains(n), qPrintable(error->description()));
    QVERIFY(!error->description().contains(QStringLiteral("Secreto")));
}

// The request for the connection fails with the driver's error; a SQLite
// file is not created; on MariaDB the number is the server's own code.
void TestQvxMain::databaseCannotBeOpened()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QString section = db.section();
    const QString missing =
        engine == Engine::SQLite ? db.tempPath() + QStringLiteral("/no-existe.db") : QStringLiteral("tqv_no_existe");
    static const QRegularExpression databaseLine(QStringLiteral("^database=.*$"), QRegularExpression::MultilineOption);
    // Through ODBC: a connection string to the server, naming a missing database.
    section.replace(databaseLine,
                    engine == Engine::ODBC
                        ? QStringLiteral("database=\"DRIVER=%1;SERVER=%2;PORT=%3;UID=%4;DATABASE=%5\"")
                              .arg(qEnvironmentVariable("TQV_ODBC_DRIVER"), qEnvironmentVariable("TQV_PG_HOST"),
                                   qEnvironmentVariable("TQV_PG_PORT"), qEnvironmentVariable("TQV_PG_USER"), missing)
                        : QStringLiteral("database=") + missing);
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + section);

    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const auto error = errorOf([&] { historial(*qvx); });
    QVERIFY2(error, "opening a missing database must fail");
    QVERIFY(error->number() != 0);
    QVERIFY2(error->description().contains(entidad), qPrintable(error->description()));
    QVERIFY2(error->description().contains(db.iniPath()), qPrintable(error->description()));
    if (engine == Engine::SQLite)
        QVERIFY(!QFileInfo::exists(missing));
    if (engine == Engine::MariaDB) {
        QString code;
        {
            QSqlDatabase probe = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("probe"));
            probe.setUserName(qEnvironmentVariable("TQV_MYSQL_USER"));
            probe.setDatabaseName(missing);
            probe.setConnectOptions(QStringLiteral("UNIX_SOCKET=") + qEnvironmentVariable("TQV_MYSQL_SOCKET"));
            QVERIFY(!probe.open());
            code = probe.lastError().nativeErrorCode();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("probe"));
        QCOMPARE(error->number(), code.toInt());
    }
    QVERIFY(qvxConnections().isEmpty());
}

// A failing statement raises the driver's text (and on MariaDB its code);
// the connection stays usable for the next statement.
void TestQvxMain::statementError()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.insert(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho, 2));
    const QString bad = QStringLiteral("DELETE FROM NO_EXISTE WHERE IDN_DESPACHO = '1'");
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const auto error = errorOf([&] { ejecutar(*qvx, bad); });
    QVERIFY2(error, "a statement on a missing table must fail");
    QVERIFY(error->number() != 0);
    QVERIFY2(error->description().contains(QStringLiteral("no_existe"), Qt::CaseInsensitive),
             qPrintable(error->description()));
    if (engine == Engine::MariaDB) {
        QSqlQuery q(QSqlDatabase::database(db.connectionName()));
        QVERIFY(!q.exec(bad));
        QCOMPARE(error->number(), q.lastError().nativeErrorCode().toInt());
    }
    TQV_TRY(QCOMPARE(
        ejecutar(*qvx, sentencia({QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO")}, despacho))
            .toLongLong(),
        2));
}

QTEST_GUILESS_MAIN(TestQvxMain)
#include "tst_qvxmain.moc"
