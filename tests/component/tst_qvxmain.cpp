// The data-access component through the automation layer, on SQLite and on
// the PostgreSQL (native and ODBC) and MariaDB servers: counts, the one
// connection per instance, parameter loading and its errors, driver errors;
// the options that would lose the literal mode, a connection killed under the
// component, the time limits and the one wait for a failed connection.
#include "support/ClearanceDb.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

#include <csignal>
#include <sys/types.h>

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
    void parameterCopyLeavesNothing();
    void describeEntity_data();
    void describeEntity();
    void unknownMembersAndMissingStatement();
    void parameterErrors_data();
    void parameterErrors();
    void malformedFileRefusedEveryTime_data();
    void malformedFileRefusedEveryTime();
    void databaseCannotBeOpened_data() { engines(); }
    void databaseCannotBeOpened();
    void statementError_data() { engines(); }
    void statementError();
    void unsafeOptionsRefused_data();
    void unsafeOptionsRefused();
    void bracedValueIsOneValue();
    void openTransactionRefused_data();
    void openTransactionRefused();
    void killedConnectionNeverComesBack_data();
    void killedConnectionNeverComesBack();
    void limitsSetAndReadBack_data();
    void limitsSetAndReadBack();
    void failedConnectionAnsweredAtOnce();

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
    // On PostgreSQL the component opens its connection with libpq, outside
    // Qt SQL: the server sees it.
    if (engine == Engine::PostgreSQL)
        QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                          "AND pid <> pg_backend_pid() AND backend_type = 'client backend'")),
                 1);
    else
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

// The parameter file is read into memory, never copied: a process killed
// in the middle of a load leaves nothing in the temporary folder, and no
// name appears there while it loads.
void TestQvxMain::parameterCopyLeavesNothing()
{
    TQV_OPEN_DB(db, Engine::SQLite);
    // A file large enough that a load takes a while.
    QString big = QStringLiteral("[HISTORIAL]\n") + db.section();
    for (int i = 0; i < 20000; ++i)
        big += QStringLiteral("[OTRA%1]\ndriver=QSQLITE\ndatabase=/srv/otra%1.db\n").arg(i);
    db.writeIni(big);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(QVX_CARGA), {});
    QVERIFY2(child.waitForReadyRead(20000), qPrintable(QString::fromLocal8Bit(child.readAllStandardError())));
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("cargado"));
    for (int i = 0; i < 200; ++i) {
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
        QTest::qWait(2);
    }
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
}

void TestQvxMain::describeEntity_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("database");
    QTest::newRow("SQLite") << QStringLiteral("driver=QSQLITE\ndatabase=/srv/aduana/historial.db\n")
                            << QStringLiteral("QSQLITE") << QStringLiteral("/srv/aduana/historial.db");
    QTest::newRow("servidor") << QStringLiteral("driver=QPSQL\ndatabase=aduana\nhost=db\nuser=op\n")
                              << QStringLiteral("QPSQL") << QStringLiteral("aduana");
    QTest::newRow("DSN") << QStringLiteral("driver=QODBC\ndatabase=aduana_dsn\n") << QStringLiteral("QODBC")
                         << QStringLiteral("aduana_dsn");
    // A connection string keeps what names the database, as written; a
    // password in braces holding ';' is one value and never shown.
    QTest::newRow("cadena con llaves")
        << QStringLiteral("driver=QODBC\ndatabase=\"DRIVER={MariaDB Unicode};SERVER=db;DATABASE=aduana;UID=op;"
                          "PWD={ab;DATABASE=otra}\"\n")
        << QStringLiteral("QODBC") << QStringLiteral("DRIVER={MariaDB Unicode};DATABASE=aduana");
    QTest::newRow("cadena con DSN y llave doblada")
        << QStringLiteral("driver=QODBC\ndatabase=\"DSN=aduana;PWD={x}};DSN=y};Database={a;b}\"\n")
        << QStringLiteral("QODBC") << QStringLiteral("DSN=aduana;Database={a;b}");
}

// The component describes an entity without connecting to it: the driver
// and the database's name, never a secret.
void TestQvxMain::describeEntity()
{
    QFETCH(QString, section);
    QFETCH(QString, driver);
    QFETCH(QString, database);
    TQV_OPEN_DB(db, Engine::SQLite);
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + section);
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    const auto early = errorOf([&] { qvx->call(QStringLiteral("describeEntity"), {entidad}); });
    QVERIFY2(early, "a description before LoadParameters must fail");
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    QVariantMap d;
    TQV_TRY(d = qvx->call(QStringLiteral("DescribeEntity"), {entidad}).data.toMap());
    QCOMPARE(d.value(QStringLiteral("driver")).toString(), driver);
    QCOMPARE(d.value(QStringLiteral("database")).toString(), database);
    QVERIFY(qvxConnections().isEmpty());
    QVERIFY(errorOf([&] { qvx->call(QStringLiteral("describeEntity"), {QStringLiteral("OTRA")}); }));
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
    // The removal's entity, and its driver, are checked by the load itself.
    QTest::newRow("sin la sección") << QStringLiteral("[OTRA]\ndriver=QSQLITE\ndatabase=/tmp/x.db\n") << true
                                    << QStringList{entidad};
    QTest::newRow("sin driver") << QStringLiteral("[HISTORIAL]\ndatabase=/tmp/x.db\n") + secreto << true
                                << QStringList{entidad, QStringLiteral("driver")};
    QTest::newRow("driver desconocido") << QStringLiteral("[HISTORIAL]\ndriver=QNOEXISTE\ndatabase=x\n") + secreto
                                        << true << QStringList{entidad, QStringLiteral("QNOEXISTE")};
    QTest::newRow("puerto no numérico") << QStringLiteral("[HISTORIAL]\ndriver=QPSQL\nport=cinco\n") << true
                                        << QStringList{QStringLiteral("HISTORIAL"), QStringLiteral("cinco")};
    for (const char *k : {"timeout_conexion", "timeout_bloqueo", "timeout_sentencia"})
        for (const char *v : {"diez", "-1", "1.5", "86401", "10s"})
            QTest::addRow("%s=%s", k, v) << QStringLiteral("[HISTORIAL]\ndriver=QSQLITE\n%1=%2\n").arg(k, v) << true
                                         << QStringList{entidad, QLatin1String(k), QLatin1String(v)};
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

void TestQvxMain::malformedFileRefusedEveryTime_data()
{
    QTest::addColumn<bool>("viaVariable"); // QVXMAIN_INI, else the per-user file
    QTest::newRow("QVXMAIN_INI") << true;
    QTest::newRow("archivo del usuario") << false;
}

// Qt parses a settings file once per process; a malformed parameter file must
// still be refused by every later load in the same process, not only the
// first, and also when it is found as the user's own file.
void TestQvxMain::malformedFileRefusedEveryTime()
{
    QFETCH(bool, viaVariable);
    QTemporaryDir dir;
    const QByteArray previousHome = qgetenv("XDG_CONFIG_HOME");
    QString path = dir.filePath(QStringLiteral("QvxMain.ini"));
    if (viaVariable) {
        qputenv("QVXMAIN_INI", path.toLocal8Bit());
    } else {
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("Corvalith")));
        path = dir.filePath(QStringLiteral("Corvalith/QvxMain.ini"));
        qunsetenv("QVXMAIN_INI");
        qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit());
    }
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[HISTORIAL\ndriver=QSQLITE\ndatabase=/tmp/x.db\n");
    }
    for (int load = 1; load <= 3; ++load) {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        const auto error = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
        QVERIFY2(error, qPrintable(QStringLiteral("load %1 must fail").arg(load)));
        QVERIFY2(error->description().contains(QStringLiteral("formato")), qPrintable(error->description()));
        QVERIFY2(error->description().contains(path), qPrintable(error->description()));
    }
    qunsetenv("QVXMAIN_INI");
    if (previousHome.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", previousHome);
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

void TestQvxMain::unsafeOptionsRefused_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("extra");  // added to options, or to the ODBC connection string
    QTest::addColumn<QString>("option"); // the option the error names
    const QString socket = QStringLiteral("UNIX_SOCKET=") + qEnvironmentVariable("TQV_MYSQL_SOCKET");
    for (Engine e : {Engine::MariaDB, Engine::MariaDBNative}) {
        QTest::addRow("%s/reconexión", qPrintable(engineName(e)))
            << e << QStringLiteral("MYSQL_OPT_RECONNECT=1") << QStringLiteral("MYSQL_OPT_RECONNECT");
        QTest::addRow("%s/reconexión en minúsculas", qPrintable(engineName(e)))
            << e << QStringLiteral("mysql_opt_reconnect = TRUE") << QStringLiteral("MYSQL_OPT_RECONNECT");
        QTest::addRow("%s/reconexión sin valor", qPrintable(engineName(e)))
            << e << QStringLiteral("MYSQL_OPT_RECONNECT") << QStringLiteral("MYSQL_OPT_RECONNECT");
        // Every occurrence counts, in any spelling: Qt turns reconnecting on
        // when any entry asks for it.
        QTest::addRow("%s/reconexión y luego no", qPrintable(engineName(e)))
            << e << QStringLiteral("MYSQL_OPT_RECONNECT=1;MYSQL_OPT_RECONNECT=0")
            << QStringLiteral("MYSQL_OPT_RECONNECT");
        QTest::addRow("%s/reconexión y luego no en minúsculas", qPrintable(engineName(e)))
            << e << QStringLiteral("MYSQL_OPT_RECONNECT=1;mysql_opt_reconnect=0")
            << QStringLiteral("MYSQL_OPT_RECONNECT");
        QTest::addRow("%s/orden inicial", qPrintable(engineName(e)))
            << e << QStringLiteral("MYSQL_INIT_COMMAND=SET sql_mode=''") << QStringLiteral("MYSQL_INIT_COMMAND");
    }
    QTest::newRow("MariaDB ODBC/AUTO_RECONNECT")
        << Engine::MariaDBOdbc << QStringLiteral("AUTO_RECONNECT=1") << QStringLiteral("AUTO_RECONNECT");
    QTest::newRow("MariaDB ODBC/OPTION con reconexión")
        << Engine::MariaDBOdbc << QStringLiteral("OPTION=4194306") << QStringLiteral("OPTION");
    // A value that is not a whole number in range is read by the driver as
    // some number (-1 as every bit, "4194304abc" as 4194304): refused.
    for (const char *value : {"-1", "4194304abc", "0x400000", "99999999999", "+4"})
        QTest::addRow("MariaDB ODBC/OPTION=%s", value)
            << Engine::MariaDBOdbc << QStringLiteral("OPTION=") + QLatin1String(value) << QStringLiteral("OPTION");
    QTest::newRow("MariaDB ODBC/OPTION dos veces")
        << Engine::MariaDBOdbc << QStringLiteral("OPTION=2;OPTION=4194304") << QStringLiteral("OPTION");
    QTest::newRow("MariaDB ODBC/OPTION no numérica en el DSN")
        << Engine::MariaDBOdbc << QStringLiteral("dsn:OPTION=-1") << QStringLiteral("OPTION");
    QTest::newRow("MariaDB ODBC/OPTION con my.cnf")
        << Engine::MariaDBOdbc << QStringLiteral("OPTION=65536") << QStringLiteral("OPTION");
    QTest::newRow("MariaDB ODBC/INITSTMT")
        << Engine::MariaDBOdbc << QStringLiteral("INITSTMT={SET sql_mode=''}") << QStringLiteral("INITSTMT");
    // A key in the DSN of odbc.ini counts as much as one in the string.
    QTest::newRow("MariaDB ODBC/reconexión en el DSN")
        << Engine::MariaDBOdbc << QStringLiteral("dsn:OPTION=4194304") << QStringLiteral("OPTION");
    QTest::newRow("MariaDB ODBC/FILEDSN")
        << Engine::MariaDBOdbc << QStringLiteral("FILEDSN=/nonexistent/x.dsn") << QStringLiteral("FILEDSN");
    QTest::newRow("MariaDB ODBC/USE_MYCNF")
        << Engine::MariaDBOdbc << QStringLiteral("USE_MYCNF=1") << QStringLiteral("USE_MYCNF");
    QTest::newRow("PostgreSQL/options") << Engine::PostgreSQL
                                        << QStringLiteral("options='-c standard_conforming_strings=off'")
                                        << QStringLiteral("OPTIONS");
    QTest::newRow("PostgreSQL/options tras un blanco")
        << Engine::PostgreSQL << QStringLiteral("sslmode=disable options='-c standard_conforming_strings=off'")
        << QStringLiteral("SSLMODE");
    for (Engine e : {Engine::ODBC, Engine::OdbcAnsi}) {
        QTest::addRow("%s/pqopt", qPrintable(engineName(e)))
            << e << QStringLiteral("pqopt={-c standard_conforming_strings=off}") << QStringLiteral("PQOPT");
        QTest::addRow("%s/ConnSettings", qPrintable(engineName(e)))
            << e << QStringLiteral("ConnSettings={SET standard_conforming_strings=off}")
            << QStringLiteral("CONNSETTINGS");
    }
}

// An option that would let a session run without standard literals is
// refused by the engine it reaches, whatever the driver is called: the
// request fails, no statement of the removal runs, no row goes.
void TestQvxMain::unsafeOptionsRefused()
{
    QFETCH(Engine, engine);
    QFETCH(QString, extra);
    QFETCH(QString, option);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.insert(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho, 2));
    const auto env = [](const char *n) { return qEnvironmentVariable(n); };
    QString section;
    if (engine == Engine::MariaDB || engine == Engine::MariaDBNative || engine == Engine::PostgreSQL) {
        section = db.section();
        if (section.contains(QStringLiteral("options=")))
            section.replace(QStringLiteral("options="), QStringLiteral("options=\"") + extra + QLatin1Char(';'));
        else
            section += QStringLiteral("options=\"") + extra + QStringLiteral("\"\n");
        if (section.contains(QStringLiteral("options=\"")) && !section.trimmed().endsWith(QLatin1Char('"')))
            section = section.trimmed() + QStringLiteral("\"\n");
    } else if (extra.startsWith(QStringLiteral("dsn:"))) {
        QFile ini(qEnvironmentVariable("ODBCINI"));
        QVERIFY(ini.open(QIODevice::Append));
        const QString dsn = db.serverDatabase() + QStringLiteral("_r");
        ini.write(QStringLiteral("[%1]\nDriver=%2\nServer=localhost\nSocket=%3\nUser=%4\nDatabase=%5\n%6\n\n")
                      .arg(dsn, env("TQV_MARIADB_ODBC_DRIVER"), env("TQV_MYSQL_SOCKET"), env("TQV_MYSQL_USER"),
                           db.serverDatabase(), extra.mid(4))
                      .toUtf8());
        section = QStringLiteral("driver=QODBC\ndatabase=%1\n").arg(dsn);
    } else if (engine == Engine::MariaDBOdbc) {
        section =
            QStringLiteral("driver=QODBC\ndatabase=\"DRIVER=%1;SERVER=localhost;SOCKET=%2;UID=%3;DATABASE=%4;%5\"\n")
                .arg(env("TQV_MARIADB_ODBC_DRIVER"), env("TQV_MYSQL_SOCKET"), env("TQV_MYSQL_USER"),
                     db.serverDatabase(), extra);
    } else {
        section = QStringLiteral("driver=QODBC\ndatabase=\"DRIVER=%1;SERVER=%2;PORT=%3;UID=%4;DATABASE=%5;%6\"\n")
                      .arg(env(engine == Engine::ODBC ? "TQV_ODBC_DRIVER" : "TQV_ODBC_DRIVER_ANSI"), env("TQV_PG_HOST"),
                           env("TQV_PG_PORT"), env("TQV_PG_USER"), db.serverDatabase(), extra);
    }
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + section);

    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const auto error = errorOf([&] {
        ejecutar(*qvx, sentencia({QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO")}, despacho));
    });
    QVERIFY2(error, qPrintable(section));
    QCOMPARE(error->number(), 5008);
    QVERIFY2(error->description().startsWith(QStringLiteral("La opción ") + option + QLatin1Char(' ')),
             qPrintable(error->description()));
    QVERIFY2(error->description().contains(db.iniPath()), qPrintable(error->description()));
    QCOMPARE(db.count(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho), 2);
    QVERIFY(qvxConnections().isEmpty());
}

// In an ODBC connection string a value in braces is one value, ';' and '='
// included, as the drivers read it: what looks like a dangerous key inside
// it is not one, and the connection is made.
void TestQvxMain::bracedValueIsOneValue()
{
    TQV_OPEN_DB(db, Engine::MariaDBOdbc);
    QVERIFY(db.insert(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho, 2));
    const auto env = [](const char *n) { return qEnvironmentVariable(n); };
    db.writeIni(
        QStringLiteral("[HISTORIAL]\ndriver=QODBC\ndatabase=\"DRIVER=%1;SERVER=localhost;SOCKET=%2;UID=%3;"
                       "DATABASE=%4;X_NOTA={a;OPTION=4194304}\"\n")
            .arg(env("TQV_MARIADB_ODBC_DRIVER"), env("TQV_MYSQL_SOCKET"), env("TQV_MYSQL_USER"), db.serverDatabase()));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    TQV_TRY(QCOMPARE(
        ejecutar(*qvx, sentencia({QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO")}, despacho))
            .toLongLong(),
        2));
}

void TestQvxMain::openTransactionRefused_data()
{
    addEngineColumn();
    // (On the ANSI driver the component's first probe, which that driver
    // cannot carry, fails inside the transaction and the driver rolls it
    // back before anything else is set: that session runs in autocommit.)
    QTest::newRow("ODBC") << Engine::ODBC;
}

// A connection whose settings leave the session inside a transaction is
// not used: no deletion on it would be committed, and a rollback of it
// undoes the literal mode and the limits. It is refused before the first
// statement, even one that would delete nothing (a transaction that has
// written nothing yet shows no transaction id).
void TestQvxMain::openTransactionRefused()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    const auto env = [](const char *n) { return qEnvironmentVariable(n); };
    db.writeIni(QStringLiteral("[HISTORIAL]\ndriver=QODBC\ndatabase=\"DRIVER=%1;SERVER=%2;PORT=%3;UID=%4;DATABASE=%5;"
                               "ConnSettings=BEGIN\"\n")
                    .arg(env(engine == Engine::ODBC ? "TQV_ODBC_DRIVER" : "TQV_ODBC_DRIVER_ANSI"), env("TQV_PG_HOST"),
                         env("TQV_PG_PORT"), env("TQV_PG_USER"), db.serverDatabase()));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const auto error = errorOf([&] {
        ejecutar(*qvx, sentencia({QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO")}, despacho));
    });
    QVERIFY2(error, "a session inside a transaction must not be used");
    QCOMPARE(error->number(), 5013);
    QVERIFY2(error->description().contains(QStringLiteral("transacción")), qPrintable(error->description()));
    QVERIFY(qvxConnections().isEmpty());
}

void TestQvxMain::killedConnectionNeverComesBack_data()
{
    addEngineColumn();
    for (Engine e : {Engine::MariaDB, Engine::MariaDBNative, Engine::MariaDBOdbc})
        QTest::newRow(qPrintable(engineName(e))) << e;
}

// The server ends the component's session after the first statement. No
// driver may open a new session behind the component's back: that one would
// be in the server's default mode, where the number below ends its literal
// early and deletes every other dispatch's rows. Every later statement
// fails instead, and no bystander row goes.
void TestQvxMain::killedConnectionNeverComesBack()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    const QString numero = QStringLiteral("33333\\'OR 1E+02#");
    QVERIFY(db.seed(numero, [](int) { return 1; }));
    QVERIFY(db.seed(otro, [](int) { return 3; }));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const QList<Tabla> list = tablas();
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list.first(), numero)).toLongLong(), 1));

    QSqlQuery q(QSqlDatabase::database(db.connectionName()));
    QVERIFY(q.exec(QStringLiteral("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '%1' AND ID <> "
                                  "CONNECTION_ID()")
                       .arg(db.serverDatabase())));
    QList<qlonglong> ids;
    while (q.next())
        ids << q.value(0).toLongLong();
    QCOMPARE(ids.size(), 1);
    QVERIFY(q.exec(QStringLiteral("KILL %1").arg(ids.first())));

    for (int i = 1; i < list.size(); ++i) {
        const auto error = errorOf([&] { ejecutar(*qvx, sentencia(list[i], numero)); });
        QVERIFY2(error, qPrintable(list[i].tabla));
    }
    for (int i = 0; i < list.size(); ++i) {
        QCOMPARE(db.count(list[i].tabla, list[i].columna, otro), 3);
        QCOMPARE(db.count(list[i].tabla, list[i].columna, numero), i == 0 ? 0 : 1);
    }
    // And no session of the component's came back.
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '%1' AND ID <> "
                                  "CONNECTION_ID()")
                       .arg(db.serverDatabase())) &&
            q.next());
    QCOMPARE(q.value(0).toLongLong(), 0);
}

void TestQvxMain::limitsSetAndReadBack_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");
    const QString pg = QStringLiteral("SELECT string_agg(name || '=' || setting, ',' ORDER BY name) FROM pg_settings "
                                      "WHERE name IN ('lock_timeout', 'statement_timeout')");
    // A MariaDB trigger runs under the sql_mode it was made with: the
    // session's literal mode is not among what it can report.
    const QString my = QStringLiteral("SELECT CONCAT_WS(',', @@SESSION.lock_wait_timeout, "
                                      "@@SESSION.innodb_lock_wait_timeout, "
                                      "CAST(@@SESSION.max_statement_time AS UNSIGNED))");
    const QString sqlite = QStringLiteral("PRAGMA busy_timeout");
    for (Engine e : allPaths()) {
        const QString q = isPostgres(e) ? pg : isMariaDB(e) ? my : sqlite;
        QTest::addRow("%s/por omisión", qPrintable(engineName(e)))
            << e << QString() << q
            << (isPostgres(e)  ? QStringLiteral("lock_timeout=10000,statement_timeout=60000")
                : isMariaDB(e) ? QStringLiteral("10,10,60")
                               : QStringLiteral("10000"));
        QTest::addRow("%s/dados", qPrintable(engineName(e)))
            << e << QStringLiteral("timeout_conexion=3\ntimeout_bloqueo=2\ntimeout_sentencia=7\n") << q
            << (isPostgres(e)  ? QStringLiteral("lock_timeout=2000,statement_timeout=7000")
                : isMariaDB(e) ? QStringLiteral("2,2,7")
                               : QStringLiteral("2000"));
        QTest::addRow("%s/sin límite", qPrintable(engineName(e)))
            << e << QStringLiteral("timeout_conexion=0\ntimeout_bloqueo=0\ntimeout_sentencia=0\n") << q
            << (isPostgres(e)  ? QStringLiteral("lock_timeout=0,statement_timeout=0")
                : isMariaDB(e) ? QStringLiteral("31536000,31536000,0")
                               : QStringLiteral("2147483647"));
    }
}

// The limits of the parameter file, or the defaults, are what the session
// holds. The component's connection lives on its own thread, so a server's
// session reports them itself: a trigger on the first table writes them
// into a table of the test's when the component's deletion runs. SQLite
// keeps its busy timeout in the connection, so there it shows in what the
// deletion does while another connection holds the database for 3 s.
void TestQvxMain::limitsSetAndReadBack()
{
    QFETCH(Engine, engine);
    QFETCH(QString, keys);
    QFETCH(QString, query);
    QFETCH(QString, expected);
    TQV_OPEN_DB(db, engine);
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() + keys);
    const Tabla first{QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO")};
    QVERIFY(db.insert(first.tabla, first.columna, despacho, 1));
    QSqlQuery direct(db.db());
    bool released = false;
    if (isPostgres(engine)) {
        QVERIFY2(direct.exec(QStringLiteral("CREATE TABLE sesion_log (v text)")),
                 qPrintable(direct.lastError().text()));
        QVERIFY2(direct.exec(QStringLiteral("CREATE FUNCTION log_sesion() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                            "BEGIN INSERT INTO sesion_log VALUES ((%1)); RETURN NULL; END $$")
                                 .arg(query)),
                 qPrintable(direct.lastError().text()));
        QVERIFY2(direct.exec(QStringLiteral("CREATE TRIGGER t_sesion AFTER DELETE ON caratula_bultos FOR EACH "
                                            "STATEMENT EXECUTE FUNCTION log_sesion()")),
                 qPrintable(direct.lastError().text()));
    } else if (isMariaDB(engine)) {
        QVERIFY2(direct.exec(QStringLiteral("CREATE TABLE sesion_log (v varchar(200))")),
                 qPrintable(direct.lastError().text()));
        QVERIFY2(direct.exec(QStringLiteral("CREATE TRIGGER t_sesion AFTER DELETE ON CARATULA_BULTOS FOR EACH ROW "
                                            "INSERT INTO sesion_log VALUES ((%1))")
                                 .arg(query)),
                 qPrintable(direct.lastError().text()));
    } else {
        QVERIFY(direct.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        QTimer::singleShot(3000, [&] { released = direct.exec(QStringLiteral("COMMIT")); });
    }
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const auto error = errorOf([&] { ejecutar(*qvx, sentencia(first, despacho)); });
    if (engine == Engine::SQLite) {
        // The lock goes at 3 s: a busy timeout shorter than that fails.
        const bool waits = expected.toLongLong() > 3000;
        QVERIFY2(waits == !error, error ? qPrintable(error->description()) : "borrado");
        if (error)
            QVERIFY2(error->description().contains(QStringLiteral("locked")), qPrintable(error->description()));
        QTRY_VERIFY_WITH_TIMEOUT(released, 5000);
        return;
    }
    QVERIFY2(!error, error ? qPrintable(error->description()) : "");
    QVERIFY2(direct.exec(QStringLiteral("SELECT v FROM sesion_log")) && direct.next(),
             qPrintable(direct.lastError().text()));
    QCOMPARE(direct.value(0).toString(), expected);
}

// A connection attempt that failed is not made again by the same instance:
// every later request answers the same error at once, so that the deletion
// waits for an unreachable server once, not once per table. A new instance
// tries again.
void TestQvxMain::failedConnectionAnsweredAtOnce()
{
    TQV_OPEN_DB(db, Engine::SQLite);
    const QString path = db.tempPath() + QStringLiteral("/luego.db");
    db.writeIni(QStringLiteral("[HISTORIAL]\ndriver=QSQLITE\ndatabase=%1\n").arg(path));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const auto first = errorOf([&] { historial(*qvx); });
    QVERIFY(first);
    // The database appears: this instance still answers the first error.
    QVERIFY(QFile::copy(db.tempPath() + QStringLiteral("/historial.db"), path));
    for (int i = 0; i < 3; ++i) {
        const auto again = errorOf([&] { historial(*qvx); });
        QVERIFY(again);
        QCOMPARE(again->number(), first->number());
        QCOMPARE(again->description(), first->description());
    }
    automation::ObjectPtr fresh;
    TQV_TRY(fresh = newQvx());
    TQV_TRY(fresh->call(QStringLiteral("LoadParameters"), {}));
    TQV_TRY(historial(*fresh));
}

QTEST_GUILESS_MAIN(TestQvxMain)
#include "tst_qvxmain.moc"
