// Literal safety: whatever characters 6 to 9 (or 16) of a dispatch number
// hold, its statement deletes exactly the rows whose key equals the number as
// typed, on every driver path (each engine, each Qt driver name, each ODBC
// driver flavour); a statement that is not well-formed text (half a UTF-16
// character, a NUL) is refused by the component before any driver sees it.
// The component reads the number out of the statement's literal and sends it
// to the server as a bound value; the literal mode it sets on each session
// (NO_BACKSLASH_ESCAPES on MariaDB, standard_conforming_strings on
// PostgreSQL, which the cases turn off for new sessions) is a second line of
// defence. One case shows what such a number does to a statement sent as it
// is, in the server's default mode.
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/Qvx.h"
#include "support/SharedCases.h"

#include "removal/Mod_Main.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

using namespace tqvtest;

class TestLiterals : public QObject
{
    Q_OBJECT

private slots:
    void exactRowsOnly_data();
    void exactRowsOnly();
    void malformedTextRefused_data();
    void malformedTextRefused();
    void mariadbWithoutTheModeReachesOtherRows();
};

namespace
{
QString u(char16_t c) { return QString(QChar(c)); }
} // namespace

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
        // Control characters pass through to the engine as they are.
        {"CR", QStringLiteral("12345A\rBC123456X")},
        {"LF", QStringLiteral("12345A\nBC123456X")},
        {"CR LF en el 16", QStringLiteral("12345ABCD12345\r\n")},
        {"tabulador", QStringLiteral("12345A\tBC123456X")},
        {"escape y borrado",
         QStringLiteral("12345") + u(0x1b) + u('\'') + u(0x7f) + u(0x01) + QStringLiteral("123456X")},
        {"control en el 16", QStringLiteral("12345ABCD123456\x1f")},
        // Characters whose low byte is a quote or a backslash: an 8-bit
        // conversion that keeps only the low byte would make one of them.
        {"bajo byte comilla",
         QStringLiteral("12345") + u(0x0127) + u(0x2027) + QStringLiteral("OR") + QStringLiteral("123456X")},
        {"bajo byte comilla solo", QStringLiteral("12345") + u(0x0127) + QStringLiteral("OR 1=1 --X")},
        {"bajo byte barra", QStringLiteral("12345") + u(0x015C) + u(0x5C5C) + QStringLiteral("'B123456X")},
        {"par con comilla", QStringLiteral("12345") + QString::fromUcs4(U"\U00019C4F") + QStringLiteral("R 1=1 --X")},
        {"par completo", QStringLiteral("12345") + u(0xD83D) + u(0xDE00) + QStringLiteral("'B1234567X")},
    };
    for (Engine e : allPaths())
        for (const auto &[name, number] : numbers)
            QTest::newRow(qPrintable(engineName(e) + QLatin1Char('/') + QLatin1String(name))) << e << number;
}

void TestLiterals::exactRowsOnly()
{
    QFETCH(Engine, engine);
    QFETCH(QString, despacho);
    QVERIFY(despacho.size() == 16 || despacho.toUcs4().size() == 16);
    TQV_OPEN_DB(db, engine);
    if (isPostgres(engine)) {
        // New sessions on this database start with backslash escapes on, as
        // an old server's would: the component must switch them off itself.
        QVERIFY(db.exec(
            QStringLiteral("ALTER DATABASE %1 SET standard_conforming_strings = off").arg(db.serverDatabase())));
    }
    tqvtest::exactRowsOnly(db, despacho);
}

void TestLiterals::malformedTextRefused_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("despacho");
    const QChar high(char16_t(0xD83D)), low(char16_t(0xDE00)), quoteHigh(char16_t(0xD827));
    const QList<QPair<const char *, QString>> numbers{
        {"alto en el 6", QStringLiteral("12345") + high + QStringLiteral("'OR 1E+2 ") + QChar(0)},
        {"alto en el 9", QStringLiteral("12345ABC") + high + QStringLiteral("123456X")},
        {"bajo en el 7", QStringLiteral("12345A") + low + QStringLiteral("'D123456X")},
        {"bajo en el 9", QStringLiteral("12345AB'") + low + QStringLiteral("123456X")},
        {"alto y comilla",
         QStringLiteral("12345") + quoteHigh + QStringLiteral("OR") + quoteHigh + QStringLiteral("     1 ")},
        {"alto en el 16", QStringLiteral("12345ABCD123456") + high},
        {"bajo en el 16", QStringLiteral("12345ABCD123456") + low},
        {"pares al revés", QStringLiteral("12345") + low + high + QStringLiteral("'C123456X")},
        {"NUL en el 7", QStringLiteral("12345A") + QChar(0) + QStringLiteral("'OR 1=1 X")},
        {"NUL en el 16", QStringLiteral("12345'OR 1E+2  ") + QChar(0)},
    };
    for (Engine e : allPaths())
        for (const auto &[name, number] : numbers)
            QTest::newRow(qPrintable(engineName(e) + QLatin1Char('/') + QLatin1String(name))) << e << number;
}

// Nothing of such a statement reaches a driver: every one of the nineteen is
// refused with the component's own error, and no row of any dispatch goes,
// however the driver or a character conversion on the way would have read
// it.
void TestLiterals::malformedTextRefused()
{
    QFETCH(Engine, engine);
    QFETCH(QString, despacho);
    QCOMPARE(despacho.size(), 16);
    TQV_OPEN_DB(db, engine);
    if (isPostgres(engine))
        QVERIFY(db.exec(
            QStringLiteral("ALTER DATABASE %1 SET standard_conforming_strings = off").arg(db.serverDatabase())));
    QStringList others{bystander};
    others << vecinosBienFormados(despacho);
    others.removeDuplicates();
    for (const QString &o : std::as_const(others))
        QVERIFY2(db.seed(o, [](int) { return 2; }), qPrintable(o));
    const qlonglong before = db.totalAll();

    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    for (const Tabla &t : tablas()) {
        const auto e = errorOf([&] { ejecutar(*qvx, Mod_Main::Sentencia(t.tabla, t.columna, despacho)); });
        QVERIFY2(e, qPrintable(t.tabla));
        QCOMPARE(e->number(), 5009);
        QVERIFY2(e->description().startsWith(QStringLiteral("La sentencia para la entidad «HISTORIAL» no es un "
                                                            "texto bien formado: contiene ")),
                 qPrintable(e->description()));
    }
    // The same connection still runs a well-formed statement.
    QVariant n;
    TQV_TRY(n = ejecutar(*qvx, Mod_Main::Sentencia(tablas().first().tabla, tablas().first().columna, bystander)));
    QCOMPARE(n.toLongLong(), 2);
    QCOMPARE(db.totalAll(), before - 2);
    for (const Tabla &t : tablas())
        for (const QString &o : std::as_const(others))
            if (o != bystander || t.tabla != tablas().first().tabla)
                QCOMPARE(db.count(t.tabla, t.columna, o), 2);
}

// Straight through Qt SQL, in the server's default mode: the number from the
// report ends its literal early and the statement deletes other dispatches'
// rows. This is what the component's bound value, and its mode behind it,
// guard against.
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
