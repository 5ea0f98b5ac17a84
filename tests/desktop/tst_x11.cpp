// The window on a real X server, where the window system's own input, its
// close requests and the window's properties are what matter: the program
// starts its own Xvfb and runs on it through Qt's xcb platform.
//
// A click on Salir that waits in the window system's queue while a removal
// runs, and a close of the frame sent while the run's report box is open,
// are both kept and carried out once the run has ended. Keys typed during
// the last statements wait for the end of the command. The window carries
// its icon in the title bar's property.
#include "support/BoxWatcher.h"
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/ExpectedLog.h"
#include "support/Files.h"
#include "support/ScratchFolder.h"
#include "support/ScriptedComponent.h"
#include "support/WindowFixture.h"
#include "support/Xvfb.h"
#include "widgets/EventPump.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <csignal>
#include <cstring>
#include <numeric>
#include <sys/types.h>
#include <xcb/xcb.h>

using namespace tqvtest;

namespace
{

const QString &number = tqvtest::numeroDeEjemplo;

// Runs one of the X tools with the test's display; true when it succeeded.
bool xtool(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// What the component's own wait does while a statement runs: it answers
// the window system but handles none of the operator's input, which stays
// in Qt's queue.
void waitWithoutInput(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
        QThread::msleep(5);
    }
}

// Sends the window the window manager's close request, as its frame's close
// button does: WM_PROTOCOLS with WM_DELETE_WINDOW. The request is checked,
// a round trip, before the connection closes: a request written just before
// the disconnection is sometimes never handled by the X server (seen about
// every other run on a loaded machine), and the program never gets it.
bool askToClose(WId window)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const auto atom = [c](const char *name) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window);
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_generic_error_t *error =
        xcb_request_check(c, xcb_send_event_checked(c, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT,
                                                    reinterpret_cast<const char *>(&event)));
    const bool ok = !error && !xcb_connection_has_error(c);
    std::free(error);
    xcb_disconnect(c);
    return ok;
}

// Notes when the window system hands the program a close request for a
// window: the test waits for that instead of guessing how long the X server
// takes on a loaded machine.
class CloseRequestSeen final : public QAbstractNativeEventFilter
{
public:
    explicit CloseRequestSeen(WId window) : m_window(xcb_window_t(window))
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~CloseRequestSeen() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    CloseRequestSeen(const CloseRequestSeen &) = delete;
    CloseRequestSeen &operator=(const CloseRequestSeen &) = delete;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t" ||
            (static_cast<const xcb_generic_event_t *>(message)->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto *cm = static_cast<const xcb_client_message_event_t *>(message);
        // Only the request askToClose sends: to this window, WM_PROTOCOLS
        // with WM_DELETE_WINDOW (an atom the X server numbers above its
        // built-in ones).
        if (cm->window == m_window && cm->format == 32 && cm->data.data32[0] > XCB_ATOM_WM_TRANSIENT_FOR)
            seen = true;
        return false;
    }

    bool seen = false;

private:
    xcb_window_t m_window;
};

} // namespace

class TestX11 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void closeKeptAcrossReportBox_data();
    void closeKeptAcrossReportBox();
    void keysDuringLastStatementsWaitForTheCopy();
    void salirDuringLockedStatement();
    void salirWhileTheBackendIsStopped();
    void iconInTitleBarProperty();

private:
    QTemporaryDir m_home;
    std::chrono::nanoseconds m_interval{};
};

void TestX11::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    m_interval = platform::pumpInterval();
}

void TestX11::init()
{
    QVERIFY(m_home.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.path());
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("cache"))));
    platform::flushEvents();
}

void TestX11::cleanup() { platform::setPumpInterval(m_interval); }

void TestX11::closeKeptAcrossReportBox_data()
{
    QTest::addColumn<bool>("clickSalirBefore");
    QTest::addColumn<bool>("closeFrameDuring");
    QTest::newRow("Salir clicked while the statement runs") << true << false;
    QTest::newRow("frame closed while the box is open") << false << true;
    QTest::newRow("both") << true << true;
    QTest::newRow("neither: the window stays") << false << false;
}

// The third statement fails and its report box is the real one, closed by a
// timer. A click on Salir made while the second statement runs waits in the
// window system's queue until the box is about to open; a close request
// sent to the frame while the box is open is dropped by Qt. Both are kept:
// the run ends whole, and then the window closes.
void TestX11::closeKeptAcrossReportBox()
{
    QFETCH(bool, clickSalirBefore);
    QFETCH(bool, closeFrameDuring);
    platform::setPumpInterval(std::chrono::hours(1)); // no pump after the first one
    Script script;
    script.failTable = tqvtest::tablas().at(2).tabla;
    script.failStep = 30;
    Window f;
    bool clicked = false;
    script.onExecute = [&](const QString &) {
        if (script.executed.size() != 2 || !clickSalirBefore)
            return;
        const QPoint at = f.salir->mapToGlobal(f.salir->rect().center());
        clicked =
            xtool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()),
                                              QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
        waitWithoutInput(300);
    };
    ScriptedComponentGuard guard(script);
    f.showActive();
    f.despacho->setText(number);

    int boxes = 0;
    bool sent = false;
    bool visibleAfterBox = false;
    CloseRequestSeen request(f.w.winId());
    QElapsedTimer sinceBox;
    QTimer okWhenSeen;
    tqvtest::BoxWatcher poll(&f.w, [&](QMessageBox *box) {
        ++boxes;
        if (closeFrameDuring)
            sent = askToClose(f.w.winId());
        // OK once the request has reached the program (and was dropped by
        // Qt), or after a while when none was sent.
        sinceBox.start();
        QObject::connect(&okWhenSeen, &QTimer::timeout, box, [&, box] {
            if (closeFrameDuring && !request.seen && sinceBox.elapsed() < 10000)
                return;
            if (!closeFrameDuring && sinceBox.elapsed() < 400)
                return;
            okWhenSeen.stop();
            QTimer::singleShot(100, box, [&, box] {
                visibleAfterBox = f.w.isVisible();
                box->button(QMessageBox::Ok)->click();
            });
        });
        okWhenSeen.start(20);
    });
    poll.start(20);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    poll.stop();
    QCoreApplication::processEvents();

    QCOMPARE(clicked, clickSalirBefore);
    QCOMPARE(sent, closeFrameDuring);
    QCOMPARE(boxes, 1);
    QVERIFY(visibleAfterBox); // nothing closed in the middle of the run
    QCOMPARE(script.executed.size(), 18);
    QCOMPARE(script.live(), 0);
    QVERIFY(f.logText().endsWith(number + QStringLiteral(" Fin del Proceso") + tqvtest::falloFinal));
    QCOMPARE(f.w.isVisible(), !clickSalirBefore && !closeFrameDuring);
}

// Real keys typed during the last two statements follow "Fin de la copia":
// the flush before the copy paints only.
void TestX11::keysDuringLastStatementsWaitForTheCopy()
{
    platform::setPumpInterval(std::chrono::hours(1));
    const auto folders = scratchFolder(QStringLiteral("tqv-x11-keys"));
    const QString source = folders->filePath(QStringLiteral("origen/"));
    const QString destination = folders->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(source) && QDir().mkpath(destination));
    for (const char *kind : {"C", "I"})
        QVERIFY(tqvtest::writeAll(source + QLatin1String(kind) + number + QStringLiteral(".RET"), kind));
    Script script;
    int typed = 0;
    script.onExecute = [&](const QString &) {
        if (script.executed.size() < 18)
            return;
        typed +=
            xtool(QStringLiteral("xdotool"),
                  {QStringLiteral("type"), script.executed.size() == 18 ? QStringLiteral("x") : QStringLiteral("y")});
        waitWithoutInput(200);
    };
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.fill(number, source, destination);
    f.log->setFocus();
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    QTRY_VERIFY(f.logText().endsWith(QStringLiteral("xy")));

    QCOMPARE(typed, 2);
    const Mod_Main::RutasRet r = Mod_Main::ArmarRutas(number, source, destination, false);
    QCOMPARE(f.logText(), tqvtest::logBorrado(number, 2) + r.origenC + r.origenI + QStringLiteral("Fin de la copia") +
                              QStringLiteral("xy"));
}

// The operator's case with the real component: another process holds the
// SQLite database locked, Borrar, and Salir pressed while the first
// statement waits for the lock. That statement fails after the lock limit
// and its box opens; the lock is released and the box answered; the other
// statements run, and then the window closes.
void TestX11::salirDuringLockedStatement()
{
    tqvtest::ClearanceDb db(tqvtest::Engine::SQLite);
    QVERIFY2(db.ok(), qPrintable(db.error()));
    QString error;
    QVERIFY2(db.seed(number, 2, &error), qPrintable(error));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_conexion=5\ntimeout_bloqueo=1\ntimeout_sentencia=2\n"));
    QProcess holder;
    holder.start(QStringLiteral("sqlite3"), {db.dbPath()});
    QVERIFY(holder.waitForStarted(10000));
    holder.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    QVERIFY(holder.waitForReadyRead(10000) && holder.readLine().trimmed() == "locked");

    Window f;
    f.showActive();
    f.despacho->setText(number);
    // The click comes from outside while the removal waits on the lock, as
    // the operator's does.
    const QPoint at = f.salir->mapToGlobal(f.salir->rect().center());
    QProcess clicker;
    clicker.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("sleep 0.4; xdotool mousemove %1 %2 click 1").arg(at.x()).arg(at.y())});
    QVERIFY(clicker.waitForStarted(10000));
    int boxes = 0;
    bool visibleAtBox = false;
    tqvtest::BoxWatcher poll(&f.w, [&](QMessageBox *box) {
        ++boxes;
        visibleAtBox = f.w.isVisible();
        holder.write("COMMIT;\n.quit\n");
        holder.waitForFinished(10000);
        QTimer::singleShot(200, box, [box] { box->button(QMessageBox::Ok)->click(); });
    });
    poll.start(20);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    poll.stop();
    QCoreApplication::processEvents();
    clicker.waitForFinished(10000);

    QCOMPARE(clicker.exitCode(), 0);
    QCOMPARE(boxes, 1);
    QVERIFY(visibleAtBox);
    QVERIFY2(f.logText().endsWith(number + QStringLiteral(" Fin del Proceso") + tqvtest::falloFinal),
             qPrintable(f.logText()));
    // Every table but the first was emptied of the dispatch.
    const QList<qlonglong> left = db.counts(number);
    QCOMPARE(left.value(0), 2);
    QCOMPARE(std::accumulate(left.cbegin(), left.cend(), qlonglong(0)), 2);
    QVERIFY(!f.w.isVisible());
}

// The component's PostgreSQL session stops (its backend stopped with
// SIGSTOP) while its deletion waits on a locked table, and Salir is clicked
// from outside during that wait. The statement is given up after its limits
// and its box opens; once the box is answered and the run has ended, the
// window closes.
void TestX11::salirWhileTheBackendIsStopped()
{
    TQV_OPEN_DB(db, tqvtest::Engine::PostgreSQL);
    QString error;
    QVERIFY2(db.seed(number, 1, &error), qPrintable(error));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_bloqueo=2\ntimeout_sentencia=2\n"));
    // Another session holds the eighth table of the deletion.
    QSqlQuery lock(db.db());
    QVERIFY(db.db().transaction());
    QVERIFY2(lock.exec(QStringLiteral("LOCK TABLE caratula_liquidaciones IN ACCESS EXCLUSIVE MODE")),
             qPrintable(lock.lastError().text()));

    Window f;
    f.showActive();
    f.despacho->setText(number);
    // From outside, as the operator and the machine do it: once the
    // component's backend waits for the lock it is stopped, and half a second
    // later Salir is clicked, while the component still waits.
    const QPoint at = f.salir->mapToGlobal(f.salir->rect().center());
    const QString psql = qEnvironmentVariable("TQV_PG_BIN") + QStringLiteral("/psql");
    QProcess stopper;
    stopper.setProgram(QStringLiteral("sh"));
    stopper.setArguments(
        {QStringLiteral("-c"),
         QStringLiteral("for i in $(seq 100); do "
                        "pid=$(\"$0\" -XAt -h \"$TQV_PG_HOST\" -p \"$TQV_PG_PORT\" -U \"$TQV_PG_USER\" -d \"$1\" -c "
                        "\"SELECT pid FROM pg_stat_activity WHERE datname = '$1' AND wait_event_type = 'Lock'\"); "
                        "[ -n \"$pid\" ] && break; sleep 0.1; done; "
                        "kill -STOP \"$pid\" && echo \"$pid\" && sleep 0.5 && xdotool mousemove %1 %2 click 1")
             .arg(at.x())
             .arg(at.y()),
         psql, db.db().databaseName()});
    stopper.start();
    QVERIFY(stopper.waitForStarted(10000));
    pid_t stopped = 0;
    const auto resume = qScopeGuard([&] {
        stopper.waitForFinished(10000);
        if (stopped == 0)
            stopped = pid_t(stopper.readAllStandardOutput().trimmed().toLongLong());
        if (stopped > 0)
            ::kill(stopped, SIGCONT);
        db.db().rollback();
    });
    int boxes = 0;
    bool visibleAtBox = false;
    QString firstBox;
    tqvtest::BoxWatcher poll(&f.w, [&](QMessageBox *box) {
        if (boxes++ == 0) {
            visibleAtBox = f.w.isVisible();
            firstBox = box->text();
        }
        QTimer::singleShot(200, box, [box] { box->button(QMessageBox::Ok)->click(); });
    });
    poll.start(20);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    poll.stop();
    QCoreApplication::processEvents();
    QVERIFY(stopper.state() == QProcess::NotRunning || stopper.waitForFinished(10000));
    stopped = pid_t(stopper.readAllStandardOutput().trimmed().toLongLong());

    QVERIFY2(stopped > 0, stopper.readAllStandardError().constData());
    QCOMPARE(stopper.exitCode(), 0);
    QVERIFY(boxes >= 1);
    QVERIFY2(firstBox.contains(QStringLiteral("5015")), qPrintable(firstBox));
    QVERIFY(visibleAtBox); // nothing closed in the middle of the run
    QVERIFY2(f.logText().endsWith(tqvtest::falloFinal), qPrintable(f.logText()));
    QVERIFY(!f.w.isVisible());
}

// The window's _NET_WM_ICON, which title bars, task switchers and task bars
// read, holds the icon in every size the window carries.
void TestX11::iconInTitleBarProperty()
{
    Window f;
    f.showActive();
    QByteArray out;
    QVERIFY(
        xtool(QStringLiteral("xprop"),
              {QStringLiteral("-len"), QStringLiteral("4000000"), QStringLiteral("-id"), QString::number(f.w.winId()),
               QStringLiteral("-notype"), QStringLiteral("32c"), QStringLiteral("_NET_WM_ICON")},
              &out));
    // "_NET_WM_ICON = w, h, w*h pixels, w, h, ..."
    const qsizetype equals = out.indexOf('=');
    QVERIFY2(equals > 0, out.constData());
    QList<qulonglong> values;
    for (const QByteArray &v : out.mid(equals + 1).split(',')) {
        bool ok = false;
        values << v.trimmed().toULongLong(&ok);
        QVERIFY2(ok, out.left(200).constData());
    }
    QList<QSize> sizes;
    for (qsizetype i = 0; i + 1 < values.size();) {
        const QSize s(int(values[i]), int(values[i + 1]));
        sizes << s;
        i += 2 + qsizetype(s.width()) * s.height();
        QVERIFY(i <= values.size());
    }
    QList<QSize> carried = f.w.windowIcon().availableSizes();
    const auto bySide = [](const QSize &a, const QSize &b) { return a.width() < b.width(); };
    std::sort(carried.begin(), carried.end(), bySide);
    std::sort(sizes.begin(), sizes.end(), bySide);
    QVERIFY(!carried.isEmpty());
    QCOMPARE(sizes, carried);
}

// Runs the tests on an X server of their own.
int main(int argc, char **argv)
{
    return tqvtest::onXvfb("tst_x11", [&] {
        QApplication app(argc, argv);
        TestX11 test;
        QTEST_SET_MAIN_SOURCE_PATH
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_x11.moc"
