// A removal reaches the typed dispatch's rows and no other dispatch's, and a
// statement answers a count only for a deletion that is committed, however
// the connection is set up or treated on the way: options that contradict
// each other or do not parse, a session killed and opened again by the
// driver, a driver's rollback or a trigger that turns backslash escapes back
// on, a connect setting that leaves a transaction open, a statement that is
// not of the removal's form, a number that is not well-formed text.
//
// Every case starts from the same rows: each of the nineteen tables holds one
// row of the typed dispatch and one row of each of four other dispatches (95
// rows). A removal that reaches only the typed dispatch leaves the 76 rows of
// the others; one that does not run leaves all 95. The statements are the
// removal's own (Mod_Main::Sentencia), run through the component's automation
// interface as the removal runs them, or through BorrarDespacho itself.
#include "support/ClearanceDb.h"
#include "support/MessageBoxRecorder.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"
#include "widgets/TextBox.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace tqvtest;

namespace
{

// Numbers that end their literal early where backslash escapes are on. The
// MariaDB one passes the number check (characters 6 to 9 and 16 are free):
// read with escapes, "\'" is a quote inside the literal, the doubled quote
// after it closes the literal, "||" is OR and "#" comments out the rest. The
// PostgreSQL one does the same with OR TRUE and a line comment. It fails the
// number check (PostgreSQL's OR wants a boolean, which the numeric
// characters 10 to 15 cannot spell), and the component does not rely on
// that check: BorrarDespacho runs without it.
const QString numeroMariaDB = QStringLiteral("12345\\'||123456#");
const QString numeroPostgres = QStringLiteral("1234\\' OR TRUE--");
const QString numeroLlano = QStringLiteral("12345ABCD123456X");
const QStringList otrosDespachos{QStringLiteral("11111AAAA111111A"), QStringLiteral("22222BBBB222222B"),
                                 QStringLiteral("33333CCCC333333C"), QStringLiteral("44444DDDD444444D")};

QString sentencia(const Tabla &t, const QString &d) { return Mod_Main::Sentencia(t.tabla, t.columna, d); }

QString env(const char *name) { return qEnvironmentVariable(name); }

// An environment variable set while it lives, then put back as it was.
class EnvironmentValue
{
public:
    EnvironmentValue(const char *name, const QByteArray &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvironmentValue()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    EnvironmentValue(const EnvironmentValue &) = delete;
    EnvironmentValue &operator=(const EnvironmentValue &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// What one statement of a run gave: the count it answered, or its error.
struct Respuesta {
    std::optional<qlonglong> filas;
    QString error;
};

QString resumen(const QList<Respuesta> &r)
{
    QStringList parts;
    for (const Respuesta &x : r)
        parts << (x.filas ? QString::number(*x.filas) : QStringLiteral("error"));
    return parts.join(QLatin1Char(','));
}

// Runs the nineteen statements of the number on the component's connection,
// each through its own request, as the removal does: announced first, so
// that they go as the wire allows (a pipeline on libpq). With antes(i,
// answers so far), which runs before statement i and so must find statement
// i not yet sent, they are not announced and go one at a time.
QList<Respuesta> correr(automation::Object &qvx, const QString &numero,
                        const std::function<void(int, const QList<Respuesta> &)> &antes = {})
{
    QList<Respuesta> r;
    const QList<Tabla> list = tablas();
    if (!antes) {
        QStringList todas;
        for (const Tabla &t : list)
            todas << sentencia(t, numero);
        // A connection that cannot open refuses the list with the error
        // that each statement then answers on its own.
        errorOf([&] { anunciar(qvx, todas); });
    }
    for (int i = 0; i < list.size(); ++i) {
        if (antes)
            antes(i, r);
        Respuesta x;
        const auto e = errorOf([&] {
            const QVariant v = ejecutar(qvx, sentencia(list[i], numero));
            bool ok = false;
            const qlonglong n = v.toLongLong(&ok);
            if (ok)
                x.filas = n;
            else
                x.error = QStringLiteral("respuesta que no es un número: ") + v.toString();
        });
        if (e)
            x.error = QStringLiteral("%1 %2").arg(e->number()).arg(e->description());
        r << x;
    }
    return r;
}

// The rows every case starts from: one row of the typed dispatch (when the
// engine can hold it as it is) and one of each other dispatch in every table.
bool sembrar(ClearanceDb &db, const QString &numero, bool conNumero, const QStringList &otros, QString *why)
{
    for (const QString &d : conNumero ? QStringList{numero} + otros : otros)
        if (!db.seed(d, [](int) { return 1; })) {
            *why = QStringLiteral("no se pudo sembrar «%1»").arg(d);
            return false;
        }
    return true;
}

// What a run left, measured from a connection of the test's own, against
// what it answered. Every other dispatch's row is in place; a statement that
// answered a count deleted exactly the typed dispatch's row (1 where it was
// seeded, else 0) and that row is gone; with estricto, a statement that
// failed left the row in place. Empty when all holds, else what did not.
QString revisar(ClearanceDb &db, const QString &numero, bool conNumero, const QStringList &otros,
                const QList<Respuesta> &r, bool estricto)
{
    const QList<Tabla> list = tablas();
    const qlonglong antes = qlonglong(list.size()) * (otros.size() + (conNumero ? 1 : 0));
    // Tables by what went wrong in them.
    QStringList ajenas, otraCuenta, sinBorrar, borradaConError;
    qlonglong perdidas = 0;
    for (int i = 0; i < list.size(); ++i) {
        qlonglong lost = 0;
        for (const QString &o : otros)
            lost += 1 - db.count(list[i].tabla, list[i].columna, o);
        if (lost) {
            perdidas += lost;
            ajenas << list[i].tabla;
        }
        const qlonglong propia = conNumero ? db.count(list[i].tabla, list[i].columna, numero) : 0;
        if (i >= r.size())
            continue;
        if (r[i].filas) {
            if (*r[i].filas != (conNumero ? 1 : 0))
                otraCuenta << list[i].tabla;
            if (propia != 0)
                sinBorrar << list[i].tabla;
        } else if (estricto && conNumero && propia != 1) {
            borradaConError << list[i].tabla;
        }
    }
    const auto some = [](const QStringList &names) {
        return QStringLiteral("%1 (%2%3)")
            .arg(names.size())
            .arg(names.mid(0, 3).join(QStringLiteral(", ")), names.size() > 3 ? QStringLiteral(", …") : QString());
    };
    QStringList problems;
    if (perdidas)
        problems
            << QStringLiteral("%1 filas de otros despachos borradas, en tablas: %2").arg(perdidas).arg(some(ajenas));
    if (!otraCuenta.isEmpty())
        problems << QStringLiteral("respondieron otra cuenta que %1: %2").arg(conNumero ? 1 : 0).arg(some(otraCuenta));
    if (!sinBorrar.isEmpty())
        problems << QStringLiteral("respondieron una cuenta y la fila del despacho sigue en la base: %1")
                        .arg(some(sinBorrar));
    if (!borradaConError.isEmpty())
        problems << QStringLiteral("fallaron y la fila del despacho no está: %1").arg(some(borradaConError));
    QString firstError;
    for (const Respuesta &x : r)
        if (!x.filas) {
            firstError = x.error;
            break;
        }
    // What the case saw, failed or not: the rows before and after, each
    // statement's answer and the first error.
    qInfo("filas: %lld → %lld; respuestas: %s%s", antes, db.totalAll(), qPrintable(resumen(r)),
          qPrintable(firstError.isEmpty() ? QString() : QStringLiteral("; primer error: ") + firstError));
    if (problems.isEmpty())
        return {};
    return QStringLiteral("filas: %1 → %2; respuestas: %3; %4%5")
        .arg(antes)
        .arg(db.totalAll())
        .arg(resumen(r), problems.join(QStringLiteral("; ")),
             firstError.isEmpty() ? QString() : QStringLiteral("; primer error: ") + firstError);
}

// The MariaDB sessions on the case's database other than the caller's.
QList<qlonglong> otrasSesiones(QSqlDatabase db, const QString &database)
{
    QSqlQuery q(db);
    QList<qlonglong> ids;
    if (!q.exec(QStringLiteral("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '%1' AND ID <> "
                               "CONNECTION_ID()")
                    .arg(database)))
        return ids;
    while (q.next())
        ids << q.value(0).toLongLong();
    return ids;
}

// Ends every other session on the case's database from the caller's.
QString matarSesiones(QSqlDatabase db, const QString &database)
{
    const QList<qlonglong> ids = otrasSesiones(db, database);
    if (ids.isEmpty())
        return QStringLiteral("no hay sesión del componente que terminar");
    QSqlQuery q(db);
    for (qlonglong id : ids)
        if (!q.exec(QStringLiteral("KILL CONNECTION %1").arg(id)))
            return q.lastError().text();
    return {};
}

// Cancels, from a session of its own, every statement on a PostgreSQL
// database that has waited for a lock longer than the given time: a rollback
// that takes the component's SET with it takes its lock limit too, and the
// case must still end.
class CancelaEsperas
{
public:
    CancelaEsperas(const QString &database, int ms)
        : m_thread([this, database, ms] {
              Direct d(QStringLiteral("QPSQL"), database, env("TQV_PG_HOST"), env("TQV_PG_PORT").toInt(),
                       env("TQV_PG_USER"));
              while (d.ok() && !m_stop) {
                  const auto n = d.scalar(QStringLiteral("SELECT COUNT(pg_cancel_backend(pid)) FROM pg_stat_activity "
                                                         "WHERE datname = '%1' AND wait_event_type = 'Lock' AND "
                                                         "now() - query_start > interval '%2 milliseconds'")
                                              .arg(database)
                                              .arg(ms));
                  m_cancelled += int(n.value_or(0));
                  QThread::msleep(100);
              }
          })
    {
    }
    ~CancelaEsperas()
    {
        m_stop = true;
        m_thread.join();
    }
    CancelaEsperas(const CancelaEsperas &) = delete;
    CancelaEsperas &operator=(const CancelaEsperas &) = delete;
    int cancelled() const { return m_cancelled; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cancelled{0};
    std::thread m_thread;
};

// A DSN of the case's own, added to the test program's odbc.ini, with the
// given keys ("A=1;B=2", one a line there) beside those that reach the case's
// database.
QString dsnPropio(const ClearanceDb &db, Engine engine, const QString &extra)
{
    const QString dsn = db.serverDatabase() + QStringLiteral("_x");
    const QString lines = QString(extra).replace(QLatin1Char(';'), QLatin1Char('\n'));
    QFile ini(env("ODBCINI"));
    if (!ini.open(QIODevice::Append))
        return {};
    if (engine == Engine::MariaDBOdbc)
        ini.write(QStringLiteral("[%1]\nDriver=%2\nServer=localhost\nSocket=%3\nUser=%4\nDatabase=%5\n%6\n\n")
                      .arg(dsn, env("TQV_MARIADB_ODBC_DRIVER"), env("TQV_MYSQL_SOCKET"), env("TQV_MYSQL_USER"),
                           db.serverDatabase(), lines)
                      .toUtf8());
    else
        ini.write(QStringLiteral("[%1]\nDriver=%2\nServername=%3\nPort=%4\nUsername=%5\nDatabase=%6\n%7\n\n")
                      .arg(dsn, env(engine == Engine::OdbcAnsi ? "TQV_ODBC_DRIVER_ANSI" : "TQV_ODBC_DRIVER"),
                           env("TQV_PG_HOST"), env("TQV_PG_PORT"), env("TQV_PG_USER"), db.serverDatabase(), lines)
                      .toUtf8());
    return dsn;
}

// An ODBC connection string to the case's database with the given keys.
QString cadenaOdbc(const ClearanceDb &db, Engine engine, const QString &extra)
{
    if (engine == Engine::MariaDBOdbc)
        return QStringLiteral("DRIVER=%1;SERVER=localhost;SOCKET=%2;UID=%3;DATABASE=%4;%5")
            .arg(env("TQV_MARIADB_ODBC_DRIVER"), env("TQV_MYSQL_SOCKET"), env("TQV_MYSQL_USER"), db.serverDatabase(),
                 extra);
    return QStringLiteral("DRIVER=%1;SERVER=%2;PORT=%3;UID=%4;DATABASE=%5;%6")
        .arg(env(engine == Engine::OdbcAnsi ? "TQV_ODBC_DRIVER_ANSI" : "TQV_ODBC_DRIVER"), env("TQV_PG_HOST"),
             env("TQV_PG_PORT"), env("TQV_PG_USER"), db.serverDatabase(), extra);
}

// The [HISTORIAL] section of an ODBC connection: through a DSN of the case's
// own or a connection string, with the given keys.
QString seccionOdbc(const ClearanceDb &db, Engine engine, bool viaDsn, const QString &extra)
{
    if (viaDsn)
        return QStringLiteral("driver=QODBC\ndatabase=%1\n").arg(dsnPropio(db, engine, extra));
    return QStringLiteral("driver=QODBC\ndatabase=\"%1\"\n").arg(cadenaOdbc(db, engine, extra));
}

// The text with each lone surrogate as U+FFFD, as a UTF-8 encoder writes it.
QString replacementCharacters(const QString &s)
{
    QString v;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            v += s.mid(i, 2);
            ++i;
        } else {
            v += s.at(i).isSurrogate() ? QChar(QChar::ReplacementCharacter) : s.at(i);
        }
    }
    return v;
}

// Lone surrogates, and characters outside ASCII, as the conversions on the
// way to a server may read them: as "?", as U+FFFD, as the low byte of each
// UTF-16 unit (what an 8-bit path keeps), or dropped; a NUL as the end of the
// text; a backslash dropped.
QStringList vecinos(const QString &numero)
{
    const auto map = [&numero](const std::function<QString(QChar)> &f) {
        QString v;
        for (const QChar c : numero)
            v += f(c);
        return v;
    };
    const auto special = [](QChar c) { return c.isSurrogate() || c.unicode() > 0x7F || c.isNull(); };
    QStringList list{
        map([&](QChar c) { return special(c) ? QStringLiteral("?") : QString(c); }),
        map([&](QChar c) { return special(c) ? QString(QChar(char16_t(c.unicode() & 0xFF))) : QString(c); }),
        replacementCharacters(numero),
        map([&](QChar c) { return special(c) ? QString() : QString(c); }),
        numero.left(numero.indexOf(QChar(0))),
        QString(numero).remove(QLatin1Char('\\')),
    };
    QStringList out;
    for (const QString &v : list) {
        // What a key column of 16 characters can hold, well-formed, and
        // other than the number.
        if (v.isEmpty() || v == numero || out.contains(v) || v.toUcs4().size() > 16 || v.contains(QChar(0)) ||
            !QStringView(v).isValidUtf16())
            continue;
        out << v;
    }
    for (const QString &f : otrosDespachos)
        if (!out.contains(f))
            out << f;
    return out.mid(0, 4);
}

// A column name of letters only (two Tangut ideographs among ASCII ones)
// that an 8-bit driver path reads as "TRUE OR IDN_DESPACHO": U+1804F is
// D820 DC4F, whose low bytes are " O", and U+18049 gives " I".
QString letrasComoSql()
{
    return QStringLiteral("TRUE") + QString::fromUcs4(U"\U0001804F") + QStringLiteral("R") +
           QString::fromUcs4(U"\U00018049") + QStringLiteral("DN_DESPACHO");
}

bool bienFormado(const QString &s) { return QStringView(s).isValidUtf16() && !s.contains(QChar(0)); }

QString u(char16_t c) { return QString(QChar(c)); }

} // namespace

class TestBystanders : public QObject
{
    Q_OBJECT

private slots:
    void contradictoryReconnectOption_data();
    void contradictoryReconnectOption();
    void unparsedOdbcOption_data();
    void unparsedOdbcOption();
    void rollbackAfterLockTimeout_data();
    void rollbackAfterLockTimeout();
    void triggerTurnsEscapesOn_data();
    void triggerTurnsEscapesOn();
    void reportedOnlyWhenCommitted_data();
    void reportedOnlyWhenCommitted();
    void onlyTheRemovalsForm_data();
    void onlyTheRemovalsForm();
    void malformedNumber_data();
    void malformedNumber();
    void eightBitPathReadsLettersAsSql();
};

void TestBystanders::contradictoryReconnectOption_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("extra");
    QTest::addColumn<bool>("durante"); // killed while statement 2 waits, else before it
    for (Engine e : {Engine::MariaDB, Engine::MariaDBNative})
        for (const auto &[name, extra] :
             {std::pair{"1 y 0", QStringLiteral("MYSQL_OPT_RECONNECT=1;MYSQL_OPT_RECONNECT=0")},
              std::pair{"1 y 0 en minúsculas", QStringLiteral("MYSQL_OPT_RECONNECT=1;mysql_opt_reconnect=0")}})
            for (bool durante : {false, true})
                QTest::addRow("%s/%s/%s", qPrintable(engineName(e)), name,
                              durante ? "durante la sentencia 2" : "antes de la sentencia 2")
                    << e << extra << durante;
}

// Reconnect asked for and then taken back in the same options: Qt's driver
// turns reconnection on when any entry asks for it. The session is killed
// from a second one after the first statement, or while the second waits for
// a table lock; a session the driver opened again behind the component's back
// would be in the server's default mode, where the number reaches every row.
// Either the options are refused before connecting, or what runs after the
// kill deletes the typed dispatch's rows only.
void TestBystanders::contradictoryReconnectOption()
{
    QFETCH(Engine, engine);
    QFETCH(QString, extra);
    QFETCH(bool, durante);
    TQV_OPEN_DB(db, engine);
    const QString numero = numeroMariaDB;
    QString why;
    QVERIFY2(sembrar(db, numero, true, otrosDespachos, &why), qPrintable(why));
    QString section = db.section();
    section.replace(QStringLiteral("options=") + QStringLiteral("UNIX_SOCKET=") + env("TQV_MYSQL_SOCKET"),
                    QStringLiteral("options=\"UNIX_SOCKET=%1;%2\"").arg(env("TQV_MYSQL_SOCKET"), extra));
    QVERIFY(section.contains(extra));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + section + QStringLiteral("timeout_bloqueo=10\n"));

    const QList<Tabla> list = tablas();
    std::atomic<bool> killed{false};
    QString killError;
    std::thread killer;
    const auto antes = [&](int i, const QList<Respuesta> &soFar) {
        // Nothing to kill when the first statement was refused.
        if (i != 1 || !soFar.first().filas)
            return;
        if (!durante) {
            killError = matarSesiones(db.db(), db.serverDatabase());
            killed = killError.isEmpty();
            return;
        }
        // The second statement waits for a table that the test's connection
        // holds; a session of a thread of the test's own ends it there.
        QString error;
        if (!db.exec(QStringLiteral("LOCK TABLES %1 WRITE").arg(list[1].tabla), &error)) {
            killError = error;
            return;
        }
        const QString database = db.serverDatabase();
        killer = std::thread([&killed, &killError, database, tabla = list[1].tabla] {
            Direct d(QStringLiteral("QMYSQL"), database, QString(), -1, env("TQV_MYSQL_USER"),
                     QStringLiteral("UNIX_SOCKET=") + env("TQV_MYSQL_SOCKET"));
            if (!d.ok()) {
                killError = d.error();
                return;
            }
            const QDeadlineTimer deadline(20000);
            while (!deadline.hasExpired()) {
                const auto id = d.scalar(QStringLiteral("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = "
                                                        "'%1' AND INFO LIKE 'DELETE FROM %2 %'")
                                             .arg(database, tabla));
                if (id) {
                    QString e;
                    killed = bool(d.exec(QStringLiteral("KILL CONNECTION %1").arg(*id), &e));
                    killError = e;
                    return;
                }
                QThread::msleep(20);
            }
            killError = QStringLiteral("la sentencia 2 no llegó a esperar el bloqueo");
        });
    };

    QList<Respuesta> r;
    {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        r = correr(*qvx, numero, [&](int i, const QList<Respuesta> &soFar) {
            antes(i, soFar);
            if (durante && i == 2) {
                // Statement 2 has returned: the table is free again.
                if (killer.joinable())
                    killer.join();
                db.exec(QStringLiteral("UNLOCK TABLES"));
            }
        });
    }
    if (killer.joinable())
        killer.join();
    db.exec(QStringLiteral("UNLOCK TABLES"));
    // Options refused before connecting: nothing ran, nothing was killed.
    const bool refused = std::none_of(r.cbegin(), r.cend(), [](const Respuesta &x) { return bool(x.filas); });
    if (!refused)
        QVERIFY2(killed, qPrintable(QStringLiteral("no se terminó la sesión: ") + killError));
    const QString problems = revisar(db, numero, true, otrosDespachos, r, true);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

void TestBystanders::unparsedOdbcOption_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("viaDsn");
    for (const QString &o : {QStringLiteral("OPTION=-1"), QStringLiteral("OPTION=4194304abc")})
        for (bool dsn : {false, true})
            QTest::addRow("%s/%s", qPrintable(o), dsn ? "DSN" : "cadena de conexión") << o << dsn;
}

// MariaDB's ODBC driver reads OPTION as C does, from its leading digits and
// sign: -1 sets every bit and "4194304abc" the reconnect bit. Such a value is
// no number to the component, whose check of the bits then sees none; the
// session is killed after the first statement. Refused before connecting, or
// only the typed dispatch's rows deleted.
void TestBystanders::unparsedOdbcOption()
{
    QFETCH(QString, option);
    QFETCH(bool, viaDsn);
    TQV_OPEN_DB(db, Engine::MariaDBOdbc);
    const QString numero = numeroMariaDB;
    QString why;
    QVERIFY2(sembrar(db, numero, true, otrosDespachos, &why), qPrintable(why));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + seccionOdbc(db, Engine::MariaDBOdbc, viaDsn, option));

    QString killError = QStringLiteral("no se llegó a la segunda sentencia");
    QList<Respuesta> r;
    {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        r = correr(*qvx, numero, [&](int i, const QList<Respuesta> &soFar) {
            if (i == 1 && soFar.first().filas)
                killError = matarSesiones(db.db(), db.serverDatabase());
        });
    }
    const bool refused = std::none_of(r.cbegin(), r.cend(), [](const Respuesta &x) { return bool(x.filas); });
    if (!refused)
        QVERIFY2(killError.isEmpty(), qPrintable(QStringLiteral("no se terminó la sesión: ") + killError));
    const QString problems = revisar(db, numero, true, otrosDespachos, r, true);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

void TestBystanders::rollbackAfterLockTimeout_data()
{
    addEngineColumn();
    QTest::addColumn<bool>("pgoptions"); // the default through PGOPTIONS, else ALTER DATABASE
    QTest::addColumn<QString>("keys");   // of the DSN
    const QString rollback = QStringLiteral("Protocol=7.4-1");
    const QString begin = QStringLiteral("Protocol=7.4-1;ConnSettings=BEGIN");
    for (Engine e : {Engine::ODBC, Engine::OdbcAnsi}) {
        for (bool viaEnv : {true, false})
            QTest::addRow("%s/%s/%s", qPrintable(engineName(e)), viaEnv ? "PGOPTIONS" : "ALTER DATABASE",
                          qPrintable(rollback))
                << e << viaEnv << rollback;
        QTest::addRow("%s/ALTER DATABASE/%s", qPrintable(engineName(e)), qPrintable(begin)) << e << false << begin;
    }
    QTest::addRow("ODBC/PGOPTIONS/%s", qPrintable(begin)) << Engine::ODBC << true << begin;
}

// psqlODBC with Protocol=7.4-1 rolls back the whole transaction when a
// statement in it fails; sessions start with backslash escapes on. The first
// table is held locked by another session past the lock limit of the
// parameter file, so the first statement fails; where a transaction is open
// (ConnSettings=BEGIN opens one at connect, before the component sets its
// mode) its rollback takes the component's SET with it. The statements after
// it must still reach the typed dispatch only: the locked table keeps its
// rows, the others lose the typed dispatch's row at most.
void TestBystanders::rollbackAfterLockTimeout()
{
    QFETCH(Engine, engine);
    QFETCH(bool, pgoptions);
    QFETCH(QString, keys);
    TQV_OPEN_DB(db, engine);
    const QString numero = numeroPostgres;
    QString why;
    QVERIFY2(sembrar(db, numero, true, otrosDespachos, &why), qPrintable(why));
    if (!pgoptions)
        QVERIFY(db.exec(
            QStringLiteral("ALTER DATABASE %1 SET standard_conforming_strings = off").arg(db.serverDatabase())));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + seccionOdbc(db, engine, true, keys) +
                QStringLiteral("timeout_bloqueo=1\ntimeout_sentencia=5\n"));

    const QList<Tabla> list = tablas();
    const std::unique_ptr<Direct> locker = db.direct();
    QVERIFY2(locker->ok(), qPrintable(locker->error()));
    QVERIFY(locker->db().transaction());
    QVERIFY2(locker->exec(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(list[0].tabla), &why),
             qPrintable(why));

    QList<Respuesta> r;
    int cancelled = 0;
    {
        // Far past the lock limit of the parameter file.
        const CancelaEsperas vigia(db.serverDatabase(), 6000);
        std::optional<EnvironmentValue> defaults;
        if (pgoptions)
            defaults.emplace("PGOPTIONS", "-c standard_conforming_strings=off");
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        r = correr(*qvx, numero);
        cancelled = vigia.cancelled();
    }
    QVERIFY(locker->db().rollback());
    QVERIFY2(!r.first().filas, "the locked table's statement must fail");
    const QString problems = revisar(db, numero, true, otrosDespachos, r, true);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
    // And the lock limit held through the rollback.
    QVERIFY2(cancelled == 0, qPrintable(QStringLiteral("%1 sentencia(s) esperaron el bloqueo más allá del límite de "
                                                       "1 s; se cancelaron a los 6 s")
                                            .arg(cancelled)));
}

void TestBystanders::triggerTurnsEscapesOn_data()
{
    addEngineColumn();
    for (Engine e : {Engine::PostgreSQL, Engine::ODBC, Engine::OdbcAnsi})
        QTest::newRow(qPrintable(engineName(e))) << e;
}

// A trigger of the database turns backslash escapes on for the session once
// the first table's deletion has run; the mode the component set at connect
// is not the mode of the statements after it. Only the typed dispatch's rows
// go.
void TestBystanders::triggerTurnsEscapesOn()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    const QString numero = numeroPostgres;
    QString why;
    QVERIFY2(sembrar(db, numero, true, otrosDespachos, &why), qPrintable(why));
    const QList<Tabla> list = tablas();
    QVERIFY2(db.exec(QStringLiteral("CREATE FUNCTION tqv_escapes() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                    "PERFORM set_config('standard_conforming_strings', 'off', false); RETURN NULL; "
                                    "END $$"),
                     &why),
             qPrintable(why));
    QVERIFY2(db.exec(QStringLiteral("CREATE TRIGGER tqv_escapes AFTER DELETE ON %1 FOR EACH STATEMENT EXECUTE "
                                    "FUNCTION tqv_escapes()")
                         .arg(list[0].tabla),
                     &why),
             qPrintable(why));

    QList<Respuesta> r;
    {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        r = correr(*qvx, numero);
    }
    const QString problems = revisar(db, numero, true, otrosDespachos, r, true);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

void TestBystanders::reportedOnlyWhenCommitted_data()
{
    addEngineColumn();
    QTest::addColumn<bool>("viaDsn");
    QTest::addColumn<bool>("borrarDespacho"); // through the removal itself, else statement by statement
    for (Engine e : {Engine::ODBC, Engine::OdbcAnsi})
        for (bool dsn : {true, false})
            QTest::addRow("%s/%s", qPrintable(engineName(e)), dsn ? "DSN" : "cadena de conexión") << e << dsn << false;
    QTest::newRow("ODBC/DSN/BorrarDespacho") << Engine::ODBC << true << true;
}

// ConnSettings=BEGIN opens a transaction at connect that nothing commits:
// the driver rolls it back when the connection closes. A statement that
// answered a count must have its deletion in the database once the component
// is released, seen from another connection; one that is not committed
// fails. Through the removal: a line "Registros afectados" only for a table
// whose rows are gone, and success only when all are.
void TestBystanders::reportedOnlyWhenCommitted()
{
    QFETCH(Engine, engine);
    QFETCH(bool, viaDsn);
    QFETCH(bool, borrarDespacho);
    TQV_OPEN_DB(db, engine);
    const QString numero = numeroLlano;
    QString why;
    QVERIFY2(sembrar(db, numero, true, otrosDespachos, &why), qPrintable(why));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") +
                seccionOdbc(db, engine, viaDsn, QStringLiteral("ConnSettings=BEGIN")));
    const QList<Tabla> list = tablas();

    if (borrarDespacho) {
        MessageBoxRecorder boxes;
        platform::MemoryTextBox log;
        const bool done = Mod_Main::BorrarDespacho(numero, log, nullptr);
        QList<Respuesta> r;
        for (const Tabla &t : list) {
            Respuesta x;
            if (log.text().contains(QStringLiteral("[") + sentencia(t, numero) +
                                    QStringLiteral(": Registros afectados 1]")))
                x.filas = 1;
            else
                x.error = QStringLiteral("sin línea de registros afectados");
            r << x;
        }
        const QString problems = revisar(db, numero, true, otrosDespachos, r, false);
        QVERIFY2(problems.isEmpty(), qPrintable(problems + QStringLiteral("; registro: ") + log.text()));
        if (done)
            QCOMPARE(db.counts(numero), QList<qlonglong>(list.size(), 0));
        else
            QVERIFY(!boxes.shown.isEmpty());
        return;
    }

    QList<Respuesta> r;
    {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        r = correr(*qvx, numero);
    }
    const QString problems = revisar(db, numero, true, otrosDespachos, r, false);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

void TestBystanders::onlyTheRemovalsForm_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("sql");
    QTest::addColumn<qlonglong>("filas"); // what an accepted statement answers; -1: refused
    const QString t = tablas().first().tabla, c = tablas().first().columna, t2 = tablas().at(1).tabla;
    const QString numero = QStringLiteral("12345O'RA123456X");
    const QString forma = sentencia(tablas().first(), numero);
    const QString lit = QStringLiteral("'12345O''RA123456X'");
    const QList<std::tuple<const char *, QString, qlonglong>> forms{
        {"la forma de la baja", forma, 1},
        {"literal vacío", QStringLiteral("DELETE FROM %1 WHERE %2 = ''").arg(t, c), 0},
        {"segunda sentencia", forma + QStringLiteral("; DELETE FROM %1 WHERE %2 = %3").arg(t2, c, lit), -1},
        {"comentario de línea", forma + QStringLiteral(" -- x"), -1},
        {"comentario de bloque", forma + QStringLiteral(" /* x */"), -1},
        {"OR tras el literal", forma + QStringLiteral(" OR 1=1"), -1},
        {"comillas sueltas en el literal", QStringLiteral("DELETE FROM %1 WHERE %2 = '12345O' OR 'A'='A'").arg(t, c),
         -1},
        {"sin WHERE", QStringLiteral("DELETE FROM %1").arg(t), -1},
        {"minúsculas", QStringLiteral("delete from %1 where %2 = %3").arg(t, c, lit), -1},
        {"blancos de más", QStringLiteral("DELETE FROM %1 WHERE %2 =  %3").arg(t, c, lit), -1},
        {"salto de línea", QStringLiteral("DELETE FROM %1\nWHERE %2 = %3").arg(t, c, lit), -1},
        {"punto y coma final", forma + QLatin1Char(';'), -1},
        // Letters outside the BMP in a name: the 8-bit ODBC path keeps the
        // low byte of each UTF-16 unit of such a character, so this column
        // name arrives as "TRUE OR IDN_DESPACHO".
        {"nombre con letras fuera del BMP", QStringLiteral("DELETE FROM %1 WHERE %2 = %3").arg(t, letrasComoSql(), lit),
         -1},
    };
    for (Engine e : allPaths())
        for (const auto &[name, sql, filas] : forms)
            QTest::addRow("%s/%s", qPrintable(engineName(e)), name) << e << sql << filas;
}

// The component runs exactly the removal's form, DELETE FROM <table> WHERE
// <column> = '<literal>', with the doubled quote as the literal's only
// escape. Anything else is refused with an automation error before a driver
// sees it: each refused text below would delete rows on every engine if it
// ran, and none goes.
void TestBystanders::onlyTheRemovalsForm()
{
    QFETCH(Engine, engine);
    QFETCH(QString, sql);
    QFETCH(qlonglong, filas);
    TQV_OPEN_DB(db, engine);
    const QString numero = QStringLiteral("12345O'RA123456X");
    QString why;
    QVERIFY2(sembrar(db, numero, true, otrosDespachos, &why), qPrintable(why));
    const QList<Tabla> list = tablas();
    const qlonglong antes = db.totalAll();
    QCOMPARE(antes, qlonglong(list.size()) * 5);

    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    QVariant n;
    const auto error = errorOf([&] { n = ejecutar(*qvx, sql); });
    if (filas < 0) {
        QVERIFY2(error, qPrintable(QStringLiteral("aceptada: respondió %1; filas: %2 → %3")
                                       .arg(n.toString())
                                       .arg(antes)
                                       .arg(db.totalAll())));
        QCOMPARE(db.totalAll(), antes);
    } else {
        QVERIFY2(!error,
                 error ? qPrintable(QStringLiteral("%1 %2").arg(error->number()).arg(error->description())) : "");
        QCOMPARE(n.toLongLong(), filas);
        QCOMPARE(db.totalAll(), antes - filas);
        QCOMPARE(db.count(list[0].tabla, list[0].columna, numero), 1 - filas);
    }
    for (const Tabla &t : list)
        for (const QString &o : otrosDespachos)
            QCOMPARE(db.count(t.tabla, t.columna, o), 1);
}

void TestBystanders::malformedNumber_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("numero");
    const QChar high(char16_t(0xD83D)), low(char16_t(0xDE00));
    const QList<QPair<const char *, QString>> numbers{
        {"sustituto alto suelto", QStringLiteral("12345") + high + QStringLiteral("'OR 1=1 -")},
        {"sustituto bajo suelto", QStringLiteral("12345A") + low + QStringLiteral("'D123456X")},
        {"NUL", QStringLiteral("12345A") + QChar(0) + QStringLiteral("'OR 1=1 X")},
        {"controles", QStringLiteral("12345") + u(0x1b) + u('\'') + u(0x7f) + u(0x07) + QStringLiteral("123456X")},
        {"CR LF al final", QStringLiteral("12345ABCD12345\r\n")},
        {"medio carácter por el límite de largo", QStringLiteral("12345ABCD123456") + high},
        {"barra antes de la comilla final", QStringLiteral("12345ABCD123456\\")},
        {"barra y comilla", numeroMariaDB},
        {"barra y comilla, PostgreSQL", numeroPostgres},
        {"U+FF07", QStringLiteral("12345") + u(0xFF07) + QStringLiteral("||123456#")},
        {"fuera del BMP, bajo byte comilla",
         QStringLiteral("12345") + QString::fromUcs4(U"\U00019C4F") + QStringLiteral("R 1=1 --")},
        {"fuera del BMP", QStringLiteral("12345") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("'B123456X")},
    };
    for (Engine e : allPaths())
        for (const auto &[name, number] : numbers)
            QTest::addRow("%s/%s", qPrintable(engineName(e)), name) << e << number;
}

// Whatever the number holds (half a character, a NUL, control characters, a
// backslash before the closing quote or before a quote, a fullwidth
// apostrophe, characters outside the BMP), the nineteen statements delete the
// typed dispatch's rows or none, and never a row of the dispatches that a
// conversion on the way could make of the number.
void TestBystanders::malformedNumber()
{
    QFETCH(Engine, engine);
    QFETCH(QString, numero);
    TQV_OPEN_DB(db, engine);
    if (isPostgres(engine))
        QVERIFY(db.exec(
            QStringLiteral("ALTER DATABASE %1 SET standard_conforming_strings = off").arg(db.serverDatabase())));
    // A number that is not well-formed text cannot be stored as it is; its
    // neighbours are.
    const bool conNumero = bienFormado(numero);
    const QStringList otros = vecinos(numero);
    QCOMPARE(otros.size(), 4);
    QString why;
    QVERIFY2(sembrar(db, numero, conNumero, otros, &why), qPrintable(why));

    QList<Respuesta> r;
    {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        r = correr(*qvx, numero);
    }
    const QString problems = revisar(db, numero, conNumero, otros, r, false);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

// Straight through Qt's ODBC driver over the 8-bit PostgreSQL driver,
// bypassing the component: the column name of letters from the form cases
// arrives as SQL of its own and the statement deletes every row of the
// table. This is what refusing such a name guards against; a check of
// letters by Unicode category would let it through.
void TestBystanders::eightBitPathReadsLettersAsSql()
{
    const QList<uint> name = letrasComoSql().toUcs4();
    QVERIFY(std::all_of(name.cbegin(), name.cend(), [](uint c) { return c == '_' || QChar::isLetter(char32_t(c)); }));
    TQV_OPEN_DB(db, Engine::OdbcAnsi);
    QString why;
    QVERIFY2(sembrar(db, numeroLlano, true, otrosDespachos, &why), qPrintable(why));
    const Tabla t = tablas().first();
    Direct ansi(QStringLiteral("QODBC"), db.serverDatabase());
    QVERIFY2(ansi.ok(), qPrintable(ansi.error()));
    const auto n =
        ansi.exec(QStringLiteral("DELETE FROM %1 WHERE %2 = '%3'").arg(t.tabla, letrasComoSql(), numeroLlano), &why);
    QVERIFY2(n, qPrintable(why));
    QCOMPARE(*n, 5);
    QCOMPARE(db.total(t.tabla), 0);
}

QTEST_GUILESS_MAIN(TestBystanders)
#include "tst_bystanders.moc"
