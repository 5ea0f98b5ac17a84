// The component's ODBC paths on Windows, through Wine's odbc32 to the
// host's driver manager and the servers' own ODBC drivers (psqlODBC, Unicode
// and ANSI, and MariaDB's): a dispatch number is sent to the server as a
// bound value, so whatever it holds (quotes, backslashes, "ñ", control
// characters) its statement deletes exactly its own rows; a statement that
// is not well-formed text (half a UTF-16 character, a NUL) is refused before
// any driver sees it. PostgreSQL's sessions on the test database start with
// backslash escapes on, which the component must turn off itself. And every
// wait ends within its limit: a table locked by another session, the
// component's PostgreSQL session or a MariaDB server of the program's own
// stopped with SIGSTOP.
#include "OdbcBase.h"

#include "automation/AutomationRegistry.h"
#include "removal/Mod_Main.h"
#include "support/Despachos.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

#include <algorithm>
#include <optional>

using namespace tqvwin;

namespace
{

const QString bystander = QStringLiteral("11111AAAA111111A");
const QString despacho = QStringLiteral("12345ABCD123456X");

QString u(char16_t c) { return QString(QChar(c)); }

automation::ObjectPtr newQvx() { return automation::createObject(QString::fromLatin1(Mod_Main::qvxProgId)); }

QVariant ejecutar(automation::Object &qvx, const QString &sql)
{
    const automation::ObjectRef h =
        qvx.call(QStringLiteral("getDataConnectionByEntity"), {QString::fromLatin1(Mod_Main::entidadHistorial)}).object;
    h->setProperty(QStringLiteral("sql"), sql);
    return h->call(QStringLiteral("ejecutar"), {}).data;
}

QString sentencia(const Tabla &t, const QString &numero) { return Mod_Main::Sentencia(t.tabla, t.columna, numero); }

// The error that fn raises; nullopt when it raises none.
template <typename Fn> std::optional<automation::AutomationError> errorOf(Fn &&fn)
{
    try {
        fn();
    } catch (const automation::AutomationError &e) {
        return e;
    }
    return std::nullopt;
}

// Numbers near the target that a literal ended early could reach.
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

// Sends a signal to a process of the host. Wine starts a Unix program as it
// is, but its process cannot be waited for: the effect is checked instead.
bool sendSignal(qlonglong pid, const char *name, QString *why)
{
    if (QProcess::startDetached(QStringLiteral("Z:/bin/kill"),
                                {QStringLiteral("-") + QLatin1String(name), QString::number(pid)}))
        return true;
    *why = QStringLiteral("no se pudo ejecutar /bin/kill -%1 %2").arg(QLatin1String(name)).arg(pid);
    return false;
}

// The fields of a host process's /proc/PID/stat after its name (state,
// parent, ...), read through Wine's drive for the host's root.
QList<QByteArray> statFields(qlonglong pid)
{
    QFile stat(QStringLiteral("Z:/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 ? line.mid(close + 2).split(' ') : QList<QByteArray>();
}

// The state letter of a host process: T when stopped by a signal.
QChar processState(qlonglong pid)
{
    const QByteArray state = statFields(pid).value(0);
    return state.isEmpty() ? QChar() : QChar::fromLatin1(state.at(0));
}

// Lets a stopped host process go on. runuser, which starts the MariaDB
// server as the servers' user, stops itself when its child stops and goes
// on only when told: it is told too, or it would never reap the server
// when the server ends.
bool resume(qlonglong pid, QString *why)
{
    const qlonglong parent = statFields(pid).value(1).toLongLong();
    if (!sendSignal(pid, "CONT", why))
        return false;
    return parent <= 1 || processState(parent) != QLatin1Char('T') || sendSignal(parent, "CONT", why);
}

// Lets a stopped server process go on when the case ends, however it ends.
struct Paused {
    qlonglong pid = 0;
    ~Paused()
    {
        QString why;
        if (pid > 0)
            resume(pid, &why);
    }
};

} // namespace

class TestWinOdbc : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase() { OdbcBase::dropAll(); }
    void exactRowsOnly_data();
    void exactRowsOnly();
    void malformedTextRefused_data();
    void malformedTextRefused();
    void connectionStringEndingInSeparator_data();
    void connectionStringEndingInSeparator();
    void lockHeldByAnotherSession_data();
    void lockHeldByAnotherSession();
    void silentServer_data();
    void silentServer();
};

void TestWinOdbc::exactRowsOnly_data()
{
    QTest::addColumn<Flavour>("flavour");
    QTest::addColumn<QString>("despacho");
    const QList<QPair<const char *, QString>> numbers{
        {"comilla", QStringLiteral("12345O'RA123456X")},
        {"comilla al final", QStringLiteral("12345ABCD123456'")},
        {"eñe y comilla", QStringLiteral("12345Ñ'ñ12345678")},
        {"eñe al final", QStringLiteral("12345ABCD123456ñ")},
        {"barra", QStringLiteral("12345A\\BC123456X")},
        {"barra y comilla", QStringLiteral("12345A\\'B123456X")},
        {"barra, comilla y exponente", QStringLiteral("33333\\'OR 1E+02#")},
        {"guiones", QStringLiteral("12345A--B123456X")},
        {"punto y coma", QStringLiteral("12345A;BC123456X")},
        {"CR LF en el 16", QStringLiteral("12345ABCD12345\r\n")},
        {"tabulador", QStringLiteral("12345A\tBC123456X")},
        {"escape y borrado",
         QStringLiteral("12345") + u(0x1b) + u('\'') + u(0x7f) + u(0x01) + QStringLiteral("123456X")},
        {"control en el 16", QStringLiteral("12345ABCD123456\x1f")},
        // Characters whose low byte is a quote or a backslash: an 8-bit
        // conversion that keeps only the low byte would make one of them.
        {"bajo byte comilla", QStringLiteral("12345") + u(0x0127) + QStringLiteral("OR 1=1 --X")},
        {"bajo byte barra", QStringLiteral("12345") + u(0x015C) + u(0x5C5C) + QStringLiteral("'B123456X")},
        {"par completo", QStringLiteral("12345") + u(0xD83D) + u(0xDE00) + QStringLiteral("'B1234567X")},
    };
    for (Flavour f : allFlavours())
        for (const auto &[name, number] : numbers)
            QTest::addRow("%s/%s", qPrintable(flavourName(f)), name) << f << number;
}

// Each of the nineteen statements deletes the typed number's rows and no
// other dispatch's, the ones its literal would reach if it ended early
// among them.
void TestWinOdbc::exactRowsOnly()
{
    QFETCH(Flavour, flavour);
    QFETCH(QString, despacho);
    QCOMPARE(despacho.toUcs4().size(), 16);
    TQVWIN_OPEN_DB(db, flavour);
    QVERIFY(db.seed(despacho, [](int i) { return i % 3 + 1; }));
    const QStringList others = neighbours(despacho);
    for (const QString &o : others)
        QVERIFY(db.seed(o, [](int) { return 2; }));
    const qlonglong before = db.totalAll();

    automation::ObjectPtr qvx;
    QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
    QVERIFY_THROWS_NO_EXCEPTION(qvx->call(QStringLiteral("LoadParameters"), {}));
    const QList<Tabla> list = tablas();
    if (flavour == Flavour::PostgresAnsi &&
        std::any_of(despacho.cbegin(), despacho.cend(), [](QChar c) { return c.isSurrogate(); })) {
        // The 8-bit driver would get a character outside the BMP as the low
        // bytes of its UTF-16 units: every statement is refused, nothing is
        // deleted.
        for (const Tabla &t : list) {
            const auto e = errorOf([&] { ejecutar(*qvx, sentencia(t, despacho)); });
            QVERIFY2(e, qPrintable(t.tabla));
            QCOMPARE(e->number(), 5011);
        }
        QCOMPARE(db.totalAll(), before);
        return;
    }
    qlonglong deleted = 0;
    for (int i = 0; i < list.size(); ++i) {
        QVariant n;
        const auto e = errorOf([&] { n = ejecutar(*qvx, sentencia(list[i], despacho)); });
        QVERIFY2(!e, qPrintable(QStringLiteral("%1: %2 %3").arg(list[i].tabla).arg(e->number()).arg(e->description())));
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

void TestWinOdbc::malformedTextRefused_data()
{
    QTest::addColumn<Flavour>("flavour");
    QTest::addColumn<QString>("despacho");
    const QChar high(char16_t(0xD83D)), low(char16_t(0xDE00)), quoteHigh(char16_t(0xD827));
    const QList<QPair<const char *, QString>> numbers{
        {"alto en el 6", QStringLiteral("12345") + high + QStringLiteral("'OR 1E+2 ") + QChar(0)},
        {"bajo en el 7", QStringLiteral("12345A") + low + QStringLiteral("'D123456X")},
        {"alto y comilla",
         QStringLiteral("12345") + quoteHigh + QStringLiteral("OR") + quoteHigh + QStringLiteral("     1 ")},
        {"alto en el 16", QStringLiteral("12345ABCD123456") + high},
        {"pares al revés", QStringLiteral("12345") + low + high + QStringLiteral("'C123456X")},
        {"eñe y alto", QStringLiteral("12345ñ'") + high + QStringLiteral("12345678")},
        {"NUL en el 7", QStringLiteral("12345A") + QChar(0) + QStringLiteral("'OR 1=1 X")},
        {"NUL en el 16", QStringLiteral("12345'OR 1E+2  ") + QChar(0)},
    };
    for (Flavour f : allFlavours())
        for (const auto &[name, number] : numbers)
            QTest::addRow("%s/%s", qPrintable(flavourName(f)), name) << f << number;
}

// Nothing of such a statement reaches a driver: each of the nineteen is
// refused with the component's own error, no row of any dispatch goes, and
// the same connection still runs a well-formed statement.
void TestWinOdbc::malformedTextRefused()
{
    QFETCH(Flavour, flavour);
    QFETCH(QString, despacho);
    QCOMPARE(despacho.size(), 16);
    TQVWIN_OPEN_DB(db, flavour);
    QStringList others{bystander};
    others << tqvtest::vecinosBienFormados(despacho);
    others.removeDuplicates();
    for (const QString &o : std::as_const(others))
        QVERIFY2(db.seed(o, [](int) { return 2; }), qPrintable(o));
    const qlonglong before = db.totalAll();

    automation::ObjectPtr qvx;
    QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
    QVERIFY_THROWS_NO_EXCEPTION(qvx->call(QStringLiteral("LoadParameters"), {}));
    for (const Tabla &t : tablas()) {
        const auto e = errorOf([&] { ejecutar(*qvx, sentencia(t, despacho)); });
        QVERIFY2(e, qPrintable(t.tabla));
        QCOMPARE(e->number(), 5009);
        QVERIFY2(e->description().startsWith(QStringLiteral("La sentencia para la entidad «HISTORIAL» no es un "
                                                            "texto bien formado: contiene ")),
                 qPrintable(e->description()));
    }
    QVariant n;
    QVERIFY_THROWS_NO_EXCEPTION(n = ejecutar(*qvx, sentencia(tablas().first(), bystander)));
    QCOMPARE(n.toLongLong(), 2);
    QCOMPARE(db.totalAll(), before - 2);
    for (const Tabla &t : tablas())
        for (const QString &o : std::as_const(others))
            if (o != bystander || t.tabla != tablas().first().tabla)
                QCOMPARE(db.count(t.tabla, t.columna, o), 2);
}

void TestWinOdbc::connectionStringEndingInSeparator_data()
{
    QTest::addColumn<Flavour>("flavour");
    QTest::addColumn<QString>("ending");
    for (Flavour f : allFlavours()) {
        QTest::addRow("%s/;", qPrintable(flavourName(f))) << f << QStringLiteral(";");
        QTest::addRow("%s/; ;", qPrintable(flavourName(f))) << f << QStringLiteral("; ; ");
    }
}

// A connection string in the parameter file that ends in ";", as people
// write them, reaches the database through every driver.
void TestWinOdbc::connectionStringEndingInSeparator()
{
    QFETCH(Flavour, flavour);
    QFETCH(QString, ending);
    TQVWIN_OPEN_DB(db, flavour);
    QVERIFY(db.seed(despacho, [](int) { return 2; }));
    db.writeIni(QStringLiteral("[HISTORIAL]\ndriver=QODBC\ndatabase=\"%1%2\"\n").arg(db.connectionString(), ending));
    automation::ObjectPtr qvx;
    QVariant n;
    QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
    QVERIFY_THROWS_NO_EXCEPTION(qvx->call(QStringLiteral("LoadParameters"), {}));
    const Tabla first = tablas().first();
    QVERIFY_THROWS_NO_EXCEPTION(n = ejecutar(*qvx, sentencia(first, despacho)));
    QCOMPARE(n.toLongLong(), 2);
    QCOMPARE(db.count(first.tabla, first.columna, despacho), 0);
}

void TestWinOdbc::lockHeldByAnotherSession_data()
{
    QTest::addColumn<Flavour>("flavour");
    for (Flavour f : allFlavours())
        QTest::newRow(qPrintable(flavourName(f))) << f;
}

// Another session holds the first table past the lock limit of the
// parameter file: its statement fails about when the limit ends, well
// before the statement's own limit, and once the lock is gone the next
// statements run on the same connection.
void TestWinOdbc::lockHeldByAnotherSession()
{
    QFETCH(Flavour, flavour);
    TQVWIN_OPEN_DB(db, flavour);
    QVERIFY(db.seed(despacho, [](int) { return 1; }));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_bloqueo=1\ntimeout_sentencia=20\n"));
    const QList<Tabla> list = tablas();

    const QString lockerName = QStringLiteral("tqvwin-locker");
    {
        QString why;
        QSqlDatabase locker = db.another(lockerName, &why);
        QVERIFY2(locker.isOpen(), qPrintable(why));
        QVERIFY(locker.transaction());
        QSqlQuery q(locker);
        QVERIFY2(q.exec(isPostgres(flavour)
                            ? QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(list[0].tabla)
                            : QStringLiteral("SELECT * FROM %1 FOR UPDATE").arg(list[0].tabla)),
                 qPrintable(q.lastError().text()));

        automation::ObjectPtr qvx;
        QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
        QVERIFY_THROWS_NO_EXCEPTION(qvx->call(QStringLiteral("LoadParameters"), {}));
        QElapsedTimer clock;
        clock.start();
        const auto first = errorOf([&] { ejecutar(*qvx, sentencia(list[0], despacho)); });
        const qint64 waited = clock.elapsed();
        QVERIFY2(first, "a statement on a locked table must fail");
        QVERIFY2(waited < 3500, qPrintable(QString::number(waited)));
        q.finish();
        QVERIFY(locker.rollback());

        QVariant n;
        QVERIFY_THROWS_NO_EXCEPTION(n = ejecutar(*qvx, sentencia(list[1], despacho)));
        QCOMPARE(n.toLongLong(), 1);
        locker.close();
    }
    QSqlDatabase::removeDatabase(lockerName);
    QCOMPARE(db.count(list[0].tabla, list[0].columna, despacho), 1);
    QCOMPARE(db.count(list[1].tabla, list[1].columna, despacho), 0);
}

void TestWinOdbc::silentServer_data()
{
    QTest::addColumn<Flavour>("flavour");
    for (Flavour f : {Flavour::Postgres, Flavour::MariaDBOwn})
        QTest::newRow(qPrintable(flavourName(f))) << f;
}

// The server stops answering in the middle of a removal (SIGSTOP to the
// component's PostgreSQL session, or to the whole MariaDB server of the
// program's own): the statement fails with the limit's error about a second
// after the limit, the caller's thread goes on meanwhile, the later
// statements fail at once and the component is released at once.
void TestWinOdbc::silentServer()
{
    QFETCH(Flavour, flavour);
    TQVWIN_OPEN_DB(db, flavour);
    QVERIFY(db.seed(despacho, [](int) { return 1; }));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_bloqueo=2\ntimeout_sentencia=2\n"));
    const QList<Tabla> list = tablas();
    automation::ObjectPtr qvx;
    QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
    QVERIFY_THROWS_NO_EXCEPTION(qvx->call(QStringLiteral("LoadParameters"), {}));
    QVariant n;
    QVERIFY_THROWS_NO_EXCEPTION(n = ejecutar(*qvx, sentencia(list[0], despacho)));
    QCOMPARE(n.toLongLong(), 1);

    QString why;
    std::optional<qlonglong> pid;
    if (isPostgres(flavour)) {
        pid = db.scalar(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid "
                                       "<> pg_backend_pid()"),
                        &why);
    } else {
        QFile pidFile(QStringLiteral("Z:") + serverVariable(flavour, "TQV_SERVER_FOLDER") +
                      QStringLiteral("/mysql/mariadbd.pid"));
        QVERIFY2(pidFile.open(QIODevice::ReadOnly), qPrintable(pidFile.fileName()));
        pid = pidFile.readAll().trimmed().toLongLong();
    }
    QVERIFY2(pid && *pid > 0, qPrintable(why));
    Paused paused;
    QVERIFY2(sendSignal(*pid, "STOP", &why), qPrintable(why));
    paused.pid = *pid;
    // A signal takes effect when the process is next scheduled.
    QTRY_COMPARE_WITH_TIMEOUT(processState(*pid), QLatin1Char('T'), 10000);

    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, [&] { ++ticks; });
    tick.start(100);
    QElapsedTimer clock;
    clock.start();
    const auto first = errorOf([&] { ejecutar(*qvx, sentencia(list[1], despacho)); });
    const qint64 waited = clock.elapsed();
    QVERIFY2(first, "a statement on a silent server must fail");
    QCOMPARE(first->number(), 5014);
    QVERIFY2(first->description().contains(QStringLiteral("timeout_sentencia")), qPrintable(first->description()));
    QVERIFY2(waited < 4500, qPrintable(QString::number(waited)));
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));

    clock.restart();
    for (int i = 2; i < list.size(); ++i) {
        const auto later = errorOf([&] { ejecutar(*qvx, sentencia(list[i], despacho)); });
        QVERIFY2(later, qPrintable(list[i].tabla));
        QCOMPARE(later->number(), 5014);
    }
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    clock.restart();
    qvx.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    QVERIFY2(resume(*pid, &why), qPrintable(why));
    paused.pid = 0;
    QTRY_VERIFY_WITH_TIMEOUT(processState(*pid) != QLatin1Char('T'), 10000);
    for (int i = 2; i < list.size(); ++i)
        QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 1);
    QCOMPARE(db.count(list[0].tabla, list[0].columna, despacho), 0);
}

QTEST_GUILESS_MAIN(TestWinOdbc)
#include "tst_winodbc.moc"
