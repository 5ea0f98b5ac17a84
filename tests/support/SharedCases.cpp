#include "support/SharedCases.h"

#include "support/Despachos.h"
#include "support/Fixture.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtTest/QTest>

#include <algorithm>

namespace tqvtest
{
namespace
{

QString sentencia(const Tabla &t, const QString &numero) { return Mod_Main::Sentencia(t.tabla, t.columna, numero); }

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

// The fields of a process's /proc/PID/stat after its name: state, parent, ...
QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(hostPath(QStringLiteral("/proc/%1/stat").arg(pid)));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 ? line.mid(close + 2).split(' ') : QList<QByteArray>();
}

// Whether the process shows as stopped by a signal (state T).
bool stopped(qint64 pid)
{
    const QByteArray state = statFields(pid).value(0);
    return state.startsWith('T');
}

// Lets a stopped process go on. runuser, which starts a server as the
// servers' user when the tests run as root, stops itself when its child
// stops and goes on only when told: it is told too, or it would never reap
// the server when the server ends.
bool resume(qint64 pid, QString *why)
{
    const qlonglong parent = statFields(pid).value(1).toLongLong();
    if (!sendSignal(pid, "CONT", why))
        return false;
    return parent <= 1 || !stopped(parent) || sendSignal(parent, "CONT", why);
}

// Lets a stopped process go on when the case ends, however it ends.
struct Paused {
    qint64 pid = 0;
    ~Paused()
    {
        QString why;
        if (pid > 0)
            resume(pid, &why);
    }
};

} // namespace

void exactRowsOnly(CaseDatabase &db, const QString &despacho)
{
    QVERIFY(db.seed(despacho, [](int i) { return i % 3 + 1; }));
    const QStringList others = neighbours(despacho);
    for (const QString &o : others)
        QVERIFY(db.seed(o, [](int) { return 2; }));
    const qlonglong before = db.totalAll();

    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const QList<Tabla> list = tablas();
    if (db.ansiOdbc() && std::any_of(despacho.cbegin(), despacho.cend(), [](QChar c) { return c.isSurrogate(); })) {
        // The 8-bit ODBC driver would get a character outside the BMP as
        // two bytes, the low bytes of its UTF-16 units: the component
        // refuses every statement and nothing at all is deleted.
        for (const Tabla &t : list) {
            const auto e = errorOf([&] { ejecutar(*qvx, sentencia(t, despacho)); });
            QVERIFY2(e, qPrintable(t.tabla));
            QCOMPARE(e->number(), 5011);
            QVERIFY2(e->description().contains(QStringLiteral("que el controlador ODBC no transmite tal cual")),
                     qPrintable(e->description()));
        }
        QCOMPARE(db.totalAll(), before);
        return;
    }
    qlonglong deleted = 0;
    for (int i = 0; i < list.size(); ++i) {
        QVariant n;
        TQV_TRY(n = ejecutar(*qvx, sentencia(list[i], despacho)));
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

qint64 postgresSession(CaseDatabase &db, QString *why)
{
    // The pid when there is exactly one such session, else minus their
    // number.
    const auto pid = db.scalar(QStringLiteral("SELECT CASE WHEN count(*) = 1 THEN min(pid) ELSE -count(*) END FROM "
                                              "pg_stat_activity WHERE datname = current_database() AND pid <> "
                                              "pg_backend_pid()"),
                               why);
    if (pid && *pid <= 0)
        *why = QStringLiteral("%1 sesiones del componente en la base de la prueba, no una").arg(-*pid);
    return pid && *pid > 0 ? *pid : 0;
}

qint64 mariadbServer(const QString &serverFolder, QString *why)
{
    QFile pidFile(hostPath(serverFolder + QStringLiteral("/mysql/mariadbd.pid")));
    if (!pidFile.open(QIODevice::ReadOnly)) {
        *why = pidFile.fileName() + QStringLiteral(": ") + pidFile.errorString();
        return 0;
    }
    return pidFile.readAll().trimmed().toLongLong();
}

void silentServer(CaseDatabase &db, const ServerProcess &serverProcess)
{
    const QString &despacho = numeroDeEjemplo;
    QVERIFY(db.seed(despacho, [](int) { return 1; }));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_bloqueo=2\ntimeout_sentencia=2\n"));
    const QList<Tabla> list = tablas();
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[0], despacho)).toLongLong(), 1));

    QString why;
    const qint64 pid = serverProcess(&why);
    QVERIFY2(pid > 0, qPrintable(why));
    Paused paused;
    QVERIFY2(sendSignal(pid, "STOP", &why), qPrintable(why));
    paused.pid = pid;
    // A signal takes effect when the process is next scheduled: on a loaded
    // machine a query sent at once may still be answered. Go on once the
    // process shows as stopped.
    QTRY_VERIFY_WITH_TIMEOUT(stopped(pid), 10000);

    // The caller's thread is not blocked meanwhile.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(100);

    QElapsedTimer clock;
    clock.start();
    const auto first = errorOf([&] { ejecutar(*qvx, sentencia(list[1], despacho)); });
    const qint64 waited = clock.elapsed();
    QVERIFY2(first, "a statement on a silent server must fail");
    // It was sent and its cancel went unanswered: whether the server runs
    // it is not known, and the report says so rather than that it failed.
    QCOMPARE(first->number(), 5015);
    QVERIFY2(first->description().contains(QStringLiteral("timeout_sentencia")), qPrintable(first->description()));
    QVERIFY2(first->description().contains(QStringLiteral("no se sabe si se ejecutó")),
             qPrintable(first->description()));
    // The limit is 2 s: the wait ends half a second after it and half a
    // second after the cancel, not at a driver's or the kernel's own much
    // longer limit.
    QVERIFY2(waited < 4000, qPrintable(QString::number(waited)));
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));

    clock.restart();
    for (int i = 2; i < list.size(); ++i) {
        const auto later = errorOf([&] { ejecutar(*qvx, sentencia(list[i], despacho)); });
        QVERIFY2(later, qPrintable(list[i].tabla));
        QCOMPARE(later->number(), 5014);
    }
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    // Released while the server is still silent: nothing waits for it.
    clock.restart();
    qvx.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    QVERIFY2(resume(pid, &why), qPrintable(why));
    paused.pid = 0;
    QTRY_VERIFY_WITH_TIMEOUT(!stopped(pid), 10000);
    // The statements after the silent one never reached the server. (The
    // silent one may still run when the server wakes: it was sent, and was
    // reported of unknown outcome.)
    for (int i = 2; i < list.size(); ++i)
        QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 1);
    QCOMPARE(db.count(list[0].tabla, list[0].columna, despacho), 0);
}

} // namespace tqvtest
