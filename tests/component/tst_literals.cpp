// Literal safety: whatever characters 6 to 9 (or 16) of a dispatch number
// hold, its statement deletes exactly the rows whose key equals the number as
// typed, on every engine. On MariaDB this rests on NO_BACKSLASH_ESCAPES (one
// case shows what happens without it), on PostgreSQL on
// standard_conforming_strings, which the cases turn off for new sessions.
#include "support/ClearanceDb.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

using namespace tqvtest;

namespace
{
const QString bystander = QStringLiteral("11111AAAA111111A");

// Numbers near the target that a literal ended early could reach: the target
// with its quotes, backslashes or both taken out.
QStringList neighbours(const QString &d)
{
    QStringList list{bystander};
    for (const QString &v :
         {QString(d).replace(QLatin1Char('\''), QLatin1Char('X')),
          QString(d).replace(QLatin1Char('\\'), QLatin1Char('X')),
          QString(d).replace(QLatin1Char('\\'), QLatin1Char('X')).replace(QLatin1Char('\''), QLatin1Char('X'))})
        if (v != d && !list.contains(v))
            list << v;
    return list;
}
} // namespace

class TestLiterals : public QObject
{
    Q_OBJECT

private slots:
    void exactRowsOnly_data();
    void exactRowsOnly();
    void mariadbWithoutTheModeReachesOtherRows();
};

void TestLiterals::exactRowsOnly_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("despacho");
    const QList<QPair<const char *, QString>> numbers{
        {"comilla", QStringLiteral("12345O'RA123456X")},
        {"comilla al final", QStringLiteral("12345ABCD123456'")},
        {"barra", QStringLiteral("12345A\\BC123456X")},
        {"barra en el 9", QStringLiteral("12345ABC\\123456X")},
        {"barra y comilla", QStringLiteral("12345A\\'B123456X")},
        {"barra, comilla y exponente", QStringLiteral("33333\\'OR 1E+02#")},
        {"guiones", QStringLiteral("12345A--B123456X")},
        {"numeral", QStringLiteral("12345A#BC123456X")},
        {"punto y coma", QStringLiteral("12345A;BC123456X")},
        {"comentario", QStringLiteral("12345A/*B123456X")},
    };
    for (Engine e : allEngines())
        for (const auto &[name, number] : numbers)
            QTest::newRow(qPrintable(engineName(e) + QLatin1Char('/') + QLatin1String(name))) << e << number;
}

void TestLiterals::exactRowsOnly()
{
    QFETCH(Engine, engine);
    QFETCH(QString, despacho);
    QCOMPARE(despacho.size(), 16);
    TQV_OPEN_DB(db, engine);
    if (engine == Engine::PostgreSQL || engine == Engine::ODBC) {
        // New sessions on this database start with backslash escapes on, as
        // an old server's would: the component must switch them off itself.
        QVERIFY(db.exec(
            QStringLiteral("ALTER DATABASE %1 SET standard_conforming_strings = off").arg(db.serverDatabase())));
    }
    QVERIFY(db.seed(despacho, [](int i) { return i % 3 + 1; }));
    const QStringList others = neighbours(despacho);
    for (const QString &o : others)
        QVERIFY(db.seed(o, [](int) { return 2; }));
    const qlonglong before = db.totalAll();

    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const QList<Tabla> list = tablas();
    qlonglong deleted = 0;
    for (int i = 0; i < list.size(); ++i) {
        const QString sql = Mod_Main::Sentencia(list[i].tabla, list[i].columna, despacho);
        QVariant n;
        TQV_TRY(n = ejecutar(*qvx, sql));
        QCOMPARE(n.toLongLong(), qlonglong(i % 3 + 1));
        deleted += n.toLongLong();
    }
    for (const Tabla &t : list) {
        QCOMPARE(db.count(t.tabla, t.columna, despacho), 0);
        for (const QString &o : others)
            QCOMPARE(db.count(t.tabla, t.columna, o), 2);
    }
    QCOMPARE(db.totalAll(), before - deleted);
}

// Straight through Qt SQL, in the server's default mode: the number from the
// report ends its literal early and the statement deletes other dispatches'
// rows. This is what the component's mode guards against.
void TestLiterals::mariadbWithoutTheModeReachesOtherRows()
{
    TQV_OPEN_DB(db, Engine::MariaDB);
    const QString despacho = QStringLiteral("33333\\'OR 1E+02#");
    QVERIFY(db.insert(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), bystander, 3));
    QSqlQuery q(QSqlDatabase::database(db.connectionName()));
    QVERIFY(q.exec(QStringLiteral("SELECT @@SESSION.sql_mode")) && q.next());
    QVERIFY2(!q.value(0).toString().contains(QStringLiteral("NO_BACKSLASH_ESCAPES")), "the server's default mode");

    const auto n =
        db.exec(Mod_Main::Sentencia(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho));
    QVERIFY(n);
    QCOMPARE(*n, 3);
    QCOMPARE(db.count(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), bystander), 0);
}

QTEST_GUILESS_MAIN(TestLiterals)
#include "tst_literals.moc"
