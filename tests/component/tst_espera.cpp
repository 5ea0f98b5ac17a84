// The window during a long wait on the database: a table locked by another
// session for a few seconds. The component waits off the window's thread,
// so meanwhile the window shows every line of the statements that finished
// before the wait, shows the busy cursor, and keeps a close of its frame
// for the end of the run. Keys typed during the wait reach the window only
// at the removal's next pump, as without the wait. Run on Qt's offscreen
// platform and again on an X server of its own (TQV_XVFB set).
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"
#include "support/Xvfb.h"

#include "journal/Diario.h"
#include "journal/Lectura.h"
#include "removal/Mod_Main.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <csignal>
#include <sys/types.h>

using namespace tqvtest;

namespace
{
const QString &despacho = tqvtest::numeroDeEjemplo;
// The eighth table of the deletion, so that seven statements end before
// the wait.
const Tabla bloqueada{QStringLiteral("CARATULA_LIQUIDACIONES"), QStringLiteral("IDN_DESPACHO")};

// Another session of the test's database holding the locked table until
// released.
class Bloqueo
{
public:
    Bloqueo(ClearanceDb &db, Engine engine) : m_db(db), m_query(db.db())
    {
        m_ok = db.db().transaction() &&
               m_query.exec(isPostgres(engine)
                                ? QStringLiteral("LOCK TABLE caratula_liquidaciones IN ACCESS EXCLUSIVE MODE")
                                : QStringLiteral("SELECT * FROM CARATULA_LIQUIDACIONES FOR UPDATE"));
    }
    bool ok() const { return m_ok; }
    QString error() const { return m_query.lastError().text(); }
    void release() { m_db.db().commit(); }

private:
    ClearanceDb &m_db;
    QSqlQuery m_query;
    bool m_ok = false;
};

// Every key press that reaches a widget of the window: when, and whether
// the command was still running then.
class KeyWatch : public QObject
{
public:
    struct Key {
        qint64 ms;
        bool running;
    };
    KeyWatch(QWidget *window, QWidget *button) : m_window(window), m_button(button)
    {
        m_clock.start();
        qApp->installEventFilter(this);
    }
    ~KeyWatch() override { qApp->removeEventFilter(this); }
    QList<Key> keys;
    qint64 elapsed() const { return m_clock.elapsed(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Each press once, where it is delivered first: the focus widget.
        if (event->type() == QEvent::KeyPress && watched == QApplication::focusWidget() &&
            QApplication::focusWidget()->window() == m_window && !static_cast<QKeyEvent *>(event)->isAutoRepeat())
            keys.append({m_clock.elapsed(), !m_button->isEnabled()});
        return false;
    }

private:
    QWidget *m_window;
    QWidget *m_button;
    QElapsedTimer m_clock;
};
} // namespace

class TestEspera : public QObject
{
    Q_OBJECT

private slots:
    void lockedTable_data();
    void lockedTable();
    void keysDuringTheWait_data();
    void keysDuringTheWait();
    void givenUpInTheWindow();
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

void TestEspera::keysDuringTheWait_data() { lockedTable_data(); }

// Real keys from the window system, typed while a statement waits on the
// locked table: the wait answers the window system but takes no input, so
// they reach the window at the removal's pump after that statement, while
// the command still runs, and none before the table is released.
void TestEspera::keysDuringTheWait()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("only an X server queues the operator's keys; the offscreen platform has no input of its own");
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    Bloqueo lock(db, engine);
    QVERIFY2(lock.ok(), qPrintable(lock.error()));

    MessageBoxRecorder boxes;
    Window f;
    f.fill(despacho, QString(), QString(), false);
    f.showActive();
    f.log->setFocus();

    KeyWatch watch(&f.w, f.borrar);
    QProcess typist;
    qint64 releasedAt = -1;
    int seenDuringWait = -1;
    QString logDuringWait;
    QTimer::singleShot(500, [&] {
        typist.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("qw")});
    });
    QTimer::singleShot(2500, [&] {
        seenDuringWait = int(watch.keys.size());
        logDuringWait = f.log->toPlainText();
        releasedAt = watch.elapsed();
        lock.release();
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    // It may have ended during the run already.
    QVERIFY(typist.state() == QProcess::NotRunning || typist.waitForFinished(10000));
    QCOMPARE(typist.error(), QProcess::UnknownError);
    QCOMPARE(typist.exitStatus(), QProcess::NormalExit);
    QCOMPARE(typist.exitCode(), 0);

    QCOMPARE(seenDuringWait, 0);
    // Letters that no line of the log holds.
    QVERIFY2(!logDuringWait.contains(QLatin1Char('q')) && !logDuringWait.contains(QLatin1Char('w')),
             qPrintable(logDuringWait));
    QCOMPARE(watch.keys.size(), 2);
    for (const KeyWatch::Key &k : std::as_const(watch.keys)) {
        QVERIFY2(k.ms >= releasedAt, qPrintable(QString::number(k.ms)));
        QVERIFY(k.running);
    }
    QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.value(0).text));
    QVERIFY(f.logText().contains(despacho + QStringLiteral(" Fin del Proceso")));
    for (const Tabla &t : tablas())
        QCOMPARE(db.count(t.tabla, t.columna, despacho), 0);
}

// The component's session stops (its backend stopped with SIGSTOP) while
// its deletion waits on a locked table, and stays stopped past the limit
// and the cancel: the statement was sent and nobody can tell whether it
// will run. The box and the journal say its outcome is unknown, never that
// it failed, and no return file is handed back; whatever the backend does
// once it goes on, nothing was reported failed that ran.
void TestEspera::givenUpInTheWindow()
{
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    QVERIFY(db.seed(despacho, 1));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_bloqueo=2\ntimeout_sentencia=2\n"));
    const QList<Tabla> list = tablas();
    QTemporaryDir origen, destino;
    for (const QString &letra : {QStringLiteral("C"), QStringLiteral("I")}) {
        QFile ret(origen.filePath(letra + despacho + QStringLiteral(".RET")));
        QVERIFY(ret.open(QIODevice::WriteOnly));
        ret.write("RET");
    }

    Bloqueo lock(db, Engine::PostgreSQL);
    QVERIFY2(lock.ok(), qPrintable(lock.error()));
    MessageBoxRecorder boxes;
    Window f;
    f.fill(despacho, origen.path(), destino.path(), true);
    f.showActive();

    pid_t stopped = 0;
    QTimer::singleShot(1000, [&] {
        QSqlQuery q(db.db());
        if (q.exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                                  "pg_backend_pid() AND wait_event_type = 'Lock'")) &&
            q.next() && ::kill(pid_t(q.value(0).toLongLong()), SIGSTOP) == 0)
            stopped = pid_t(q.value(0).toLongLong());
        // The lock goes while the backend that waits for it cannot take it.
        lock.release();
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    const auto resume = qScopeGuard([&] {
        if (stopped > 0)
            ::kill(stopped, SIGCONT);
    });
    QVERIFY(stopped > 0);

    // The first box is the given-up statement's, of unknown outcome.
    QVERIFY(!boxes.shown.isEmpty());
    QVERIFY2(boxes.shown.first().text.contains(QStringLiteral("5015")), qPrintable(boxes.shown.first().text));
    QVERIFY2(boxes.shown.first().text.contains(QStringLiteral("no se sabe si se ejecutó")),
             qPrintable(boxes.shown.first().text));
    QVERIFY(QDir(destino.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    const QList<journal::Leido> read = journal::ultimosRegistros(1, journal::carpeta());
    QCOMPARE(read.size(), 1);
    const journal::Registro &r = read.first().registro;
    QCOMPARE(textoResultado(r.resultado), QStringLiteral("borrado_fallido"));
    QCOMPARE(r.sentencias.size(), list.size());
    QCOMPARE(r.sentencias.at(7).tabla, bloqueada.tabla);
    QVERIFY(r.sentencias.at(7).error);
    QCOMPARE(r.sentencias.at(7).error->numero, 5015);
    QVERIFY2(read.first().linea.texto.contains("{\"tabla\":\"CARATULA_LIQUIDACIONES\",\"resultado\":\"incierto\""),
             read.first().linea.texto.constData());
    const QString shown = journal::bloque(r);
    QVERIFY2(shown.contains(QStringLiteral("CARATULA_LIQUIDACIONES: resultado incierto")), qPrintable(shown));
    // The tables after it went in the same pipeline and were never
    // answered: of unknown outcome too, never reported as not done.
    const int inciertas = int(list.size()) - 7;
    QVERIFY2(shown.contains(QStringLiteral("de resultado incierto %1, ").arg(inciertas)), qPrintable(shown));
    for (int i = 8; i < list.size(); ++i) {
        QVERIFY(r.sentencias.at(i).error);
        QCOMPARE(r.sentencias.at(i).error->numero, 5015);
    }

    ::kill(stopped, SIGCONT);
    stopped = 0;
    QTest::qWait(1500);
    QVERIFY(db.reconnect());
    // What the server did with them once it woke is its own: each table
    // holds its row or lost it whole, and the tables before the given-up
    // one lost theirs.
    for (int i = 0; i < list.size(); ++i) {
        const qlonglong n = db.count(list[i].tabla, list[i].columna, despacho);
        if (i < 7)
            QCOMPARE(n, 0);
        else
            QVERIFY2(n == 0 || n == 1, qPrintable(list[i].tabla));
    }
}

// On Qt's offscreen platform as ctest sets it, or with TQV_XVFB set on an X
// server of its own.
int main(int argc, char **argv)
{
    const auto run = [&] {
        QApplication app(argc, argv);
        TestEspera test;
        QTEST_SET_MAIN_SOURCE_PATH
        return QTest::qExec(&test, argc, argv);
    };
    return qEnvironmentVariableIsSet("TQV_XVFB") ? tqvtest::onXvfb("tst_espera", run) : run();
}
#include "tst_espera.moc"
