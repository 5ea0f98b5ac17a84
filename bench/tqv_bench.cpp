// The benchmark driver that bench/run calls.
//
//   tqv_bench prepare  ...   build the cached databases when missing, put back
//                            the dispatches a run removes
//   tqv_bench removal  ...   tool, floor and cli removals, pair by pair, with
//                            the window on the platform QT_QPA_PLATFORM names
//   tqv_bench startup  ...   start-up to first paint and peak memory, program
//                            against a window with the same controls built
//                            plainly; peak memory after one removal
//   tqv_bench bars     ...   the tool's removal with the log's banded scroll
//                            bar against a plain one, pair by pair, on the
//                            first engine and size given; prints its own
//                            figures (not run by bench/run)
//   tqv_bench report   ...   one Markdown table from the results files
//   tqv_bench statements --key K   the floor's statements, one a line
//   tqv_bench window   ...   for bench/rtt: the tool's removal of each
//                            "<ini> <number> <rows>" line read
//
// Every figure is a median over removals of distinct dispatches that exist
// when removed; every ratio is taken pair by pair, the compared commands
// alternating in order from one pair to the next, and reported as its median
// with its first and third quartiles.
#include "BenchDb.h"
#include "PaintDrain.h"
#include "Spawn.h"
#include "Stats.h"

#include "removal/Mod_Main.h"
#include "widgets/BandedScrollBar.h"
#include "widgets/MessageBox.h"
#include "window/Frm_Tarquelvimostan.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>

#include <libpq-fe.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace bench;

namespace
{

// Runs one subcommand per process; a failed check throws, and main turns it into a message and
// exit status 1. The measuring commands draw unused dispatches from a Pool and remove them through
// Bench, which drives a live window in this process, or through spawned programs, checking the
// database before and after. Results appends medians as name and value lines, and report joins
// such files into the table. Paint times travel through shared counters that TimingApp fills and
// Bench reads, so one window is measured at a time. The databases must have been prepared with a
// pool that covers the run.
const QString dataVersion =
    QStringLiteral("tqv-bench-data 1: 3 rows a table, 1 in CARATULA_CARATULA, key %05dIC04%06dK");

// Progress goes to stderr because stdout carries the table of report, the figures of bars and the
// lines of statements.
void say(const QString &text)
{
    std::fprintf(stderr, "bench: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// Throws instead of exiting, so the stack unwinds: temporary folders are deleted and Bench closes
// its check connections before main prints the text and returns 1.
[[noreturn]] void fail(const QString &text) { throw std::runtime_error(text.toStdString()); }

// Nanoseconds to milliseconds, fraction kept: 2500000 gives 2.5.
double ms(long long ns) { return static_cast<double>(ns) / 1e6; }

// ---------------------------------------------------------------------------
// Options shared by the database subcommands.

struct DbOptions {
    // Worked through in the order given; bars takes only the first.
    QList<Engine> engines;
    // Sorted ascending by readDbOptions. The scale figure, the rows figure and the memory rounds
    // rely on first() being the smallest database and last() the biggest.
    QList<long long> sizes;
    // sqliteDir serves SQLite targets only, pgHost and pgUser PostgreSQL ones only; cacheDir is
    // used by prepare alone, for its markers.
    QString sqliteDir, pgHost, pgUser, cacheDir, fixture;
    int pgPort = 5432;
    // Handed to poolIndices by prepare and by Pool alike, so give both commands the same count: a
    // run asking for more than prepare put back could draw dispatches that are not there.
    int pool = 200;
    int poolFrom = 0, poolTo = -1; // the slice of the pool a removal run takes
    QString psql = QStringLiteral("psql");
    QString label; // names the platform the window ran on in the results
    int threads = 4;
};

// Declares the options with their defaults as text; readDbOptions turns them into values. The
// report command does not go through readDbOptions and takes sizes straight from the parser.
void addDbOptions(QCommandLineParser &p)
{
    p.addOptions({
        {QStringLiteral("engines"), QStringLiteral("sqlite,pg"), QStringLiteral("list"), QStringLiteral("sqlite,pg")},
        {QStringLiteral("sizes"), QStringLiteral("dispatch counts"), QStringLiteral("list"),
         QStringLiteral("10000,1000000")},
        {QStringLiteral("sqlite-dir"), QStringLiteral("folder of the SQLite files"), QStringLiteral("dir")},
        {QStringLiteral("pg-host"), QStringLiteral("PostgreSQL socket folder"), QStringLiteral("dir")},
        {QStringLiteral("pg-port"), QStringLiteral("PostgreSQL port"), QStringLiteral("n"), QStringLiteral("5432")},
        {QStringLiteral("pg-user"), QStringLiteral("PostgreSQL user"), QStringLiteral("name"), QStringLiteral("tqv")},
        {QStringLiteral("cache-dir"), QStringLiteral("where the ready markers live"), QStringLiteral("dir")},
        {QStringLiteral("fixture"), QStringLiteral("clearance.sql"), QStringLiteral("file")},
        {QStringLiteral("pool"), QStringLiteral("dispatches put back per database"), QStringLiteral("n"),
         QStringLiteral("200")},
        {QStringLiteral("pool-slice"), QStringLiteral("the part of the pool a removal run takes"),
         QStringLiteral("from:to"), QStringLiteral("0:-1")},
        {QStringLiteral("psql"), QStringLiteral("PostgreSQL's psql program itself"), QStringLiteral("file"),
         QStringLiteral("psql")},
        {QStringLiteral("label"), QStringLiteral("results key prefix: the window's platform"), QStringLiteral("name"),
         QStringLiteral("offscreen")},
        {QStringLiteral("threads"), QStringLiteral("parallel connections for loading"), QStringLiteral("n"),
         QStringLiteral("4")},
    });
}

// Converts the option texts once, so that the subcommands work on plain values. An unknown engine
// name ends the run; a number that cannot be read becomes 0, as toInt and toLongLong give.
DbOptions readDbOptions(const QCommandLineParser &p)
{
    DbOptions o;
    for (const QString &e : p.value(QStringLiteral("engines")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (e == QLatin1String("sqlite"))
            o.engines << Engine::SQLite;
        else if (e == QLatin1String("pg"))
            o.engines << Engine::PostgreSQL;
        else
            fail(QStringLiteral("unknown engine ") + e);
    }
    // Empty parts are skipped, so a trailing comma adds no size of 0.
    for (const QString &s : p.value(QStringLiteral("sizes")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        o.sizes << s.toLongLong();
    // Lets the callers take the smallest and the biggest database by position, whatever order the
    // command line had.
    std::sort(o.sizes.begin(), o.sizes.end());
    o.sqliteDir = p.value(QStringLiteral("sqlite-dir"));
    o.pgHost = p.value(QStringLiteral("pg-host"));
    o.pgPort = p.value(QStringLiteral("pg-port")).toInt();
    o.pgUser = p.value(QStringLiteral("pg-user"));
    o.cacheDir = p.value(QStringLiteral("cache-dir"));
    o.fixture = p.value(QStringLiteral("fixture"));
    o.pool = p.value(QStringLiteral("pool")).toInt();
    // "0:810" gives from 0 and to 810; "100" without a colon gives from 100 and to -1, which Pool
    // reads as the end of the pool.
    const QStringList slice = p.value(QStringLiteral("pool-slice")).split(QLatin1Char(':'));
    o.poolFrom = slice.value(0).toInt();
    o.poolTo = slice.value(1, QStringLiteral("-1")).toInt();
    o.psql = p.value(QStringLiteral("psql"));
    o.label = p.value(QStringLiteral("label"));
    // Zero, a negative number or unreadable text all come out as one connection.
    o.threads = std::max(1, p.value(QStringLiteral("threads")).toInt());
    return o;
}

// The single place where an engine and a size become a database, so prepare and the measuring
// commands meet at the same one. Size 10000 is the file clearance-10000.db in sqliteDir for
// SQLite, and the database tqv_bench_10000 on the given server for PostgreSQL.
Target targetFor(const DbOptions &o, Engine e, long long size)
{
    Target t;
    t.engine = e;
    t.size = size;
    if (e == Engine::SQLite) {
        t.database = QDir(o.sqliteDir).filePath(QStringLiteral("clearance-%1.db").arg(size));
    } else {
        t.database = QStringLiteral("tqv_bench_%1").arg(size);
        t.host = o.pgHost;
        t.port = o.pgPort;
        t.user = o.pgUser;
    }
    return t;
}

// One marker per engine and size, so that adding a size to the options builds that one and leaves
// the others cached.
QString markerPath(const DbOptions &o, const Target &t)
{
    return QDir(o.cacheDir).filePath(QStringLiteral("ready-%1-%2").arg(t.engineKey()).arg(t.size));
}

// ---------------------------------------------------------------------------
// prepare

// The rows figure inserts and removes some 7 million rows a run on the
// smallest database; without this its files would keep the space (SQLite's
// free pages) or the dead rows (PostgreSQL, autovacuum off) of every run.
void tidy(const Target &t)
{
    // A fixed connection name will do, since the connection is removed again before the function
    // returns.
    const QString name = QStringLiteral("bench-tidy");
    {
        // Kept in a block of its own: removeDatabase must not run while a QSqlDatabase for that
        // name is still alive, or Qt warns that the connection is in use.
        QSqlDatabase db = openConnection(t, name);
        if (t.engine == Engine::SQLite) {
            const long long pages = scalar(db, QStringLiteral("PRAGMA page_count"));
            const long long free = scalar(db, QStringLiteral("PRAGMA freelist_count"));
            // VACUUM rewrites the whole SQLite file, so it runs only when more than a quarter of
            // the pages are free: of 1000 pages, 250 free leave the file alone and 251 have it
            // rewritten.
            if (free * 4 > pages)
                exec(db, QStringLiteral("VACUUM"));
        } else {
            // Done on each prepare, unlike for SQLite: a plain VACUUM only makes the room of dead
            // rows usable again and does not rewrite the tables. PostgreSQL refuses it inside a
            // transaction, so none may be open here.
            exec(db, QStringLiteral("VACUUM"));
            // Lets the server drop the WAL it no longer needs.
            exec(db, QStringLiteral("CHECKPOINT"));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Works through each engine and size: build if the marker does not vouch for the database, put the
// pool back, tidy. The last two run for a cached database too, which is why prepare belongs before
// a measuring run and not only before the first.
int prepare(const DbOptions &o)
{
    const Schema schema = readFixture(o.fixture);
    for (Engine e : o.engines) {
        for (long long size : o.sizes) {
            const Target t = targetFor(o, e, size);
            QFile marker(markerPath(o, t));
            bool ready = false;
            if (marker.open(QIODevice::ReadOnly)) {
                // The marker must hold exactly the current dataVersion, so editing that string
                // makes prepare build each database anew. trimmed drops the line end written with
                // it.
                ready = QString::fromUtf8(marker.readAll()).trimmed() == dataVersion;
                // Closed here because the same QFile is opened again for writing after a build.
                marker.close();
            }
            // A marker can outlive its database when the file is deleted by hand, so a missing
            // SQLite file overrules it.
            if (e == Engine::SQLite && !QFileInfo::exists(t.database))
                ready = false;
            if (!ready) {
                // The old marker goes before the build starts. If generate fails or is
                // interrupted, no marker is left and the next prepare begins again instead of
                // using a half-filled database.
                QFile::remove(marker.fileName());
                say(QStringLiteral("building %1 with %2 dispatches (once; cached afterwards)")
                        .arg(t.engineLabel())
                        .arg(size));
                const long long t0 = monotonicNs();
                generate(t, schema, o.threads);
                say(QStringLiteral("built %1 %2 in %3 s")
                        .arg(t.engineLabel())
                        .arg(size)
                        .arg(ms(monotonicNs() - t0) / 1000, 0, 'f', 1));
                // Reached only after generate has returned, which makes the marker's presence mean
                // a finished build.
                if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    fail(QStringLiteral("cannot write ") + marker.fileName());
                marker.write(dataVersion.toUtf8() + '\n');
                marker.close();
            }
            // What the last run removed comes back, so every run finds the
            // same dispatches in place.
            putBack(t, schema, poolIndices(size, o.pool), -1, o.threads);
            // Comes after putBack, so the free pages are counted in the state the measuring run
            // will find.
            tidy(t);
            say(QStringLiteral("%1 %2 dispatches ready").arg(t.engineLabel()).arg(size));
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The three ways of removing one dispatch.

struct Removal {
    QString key;
    // Rows the removal must report over all tables together. tool, floor and bound fail on any
    // other total; cli does not read it.
    long long expectedRows = 0;
};

// Takes the tables and the wording from Mod_Main, so floor and cli follow the program's own list
// when it changes. The list handed out through each has no semicolons; the returned script ends
// each statement with one, so A and B become "A;", "B;" on two lines.
QString statementsFor(const QString &key, QStringList *each)
{
    QStringList list;
    for (const Mod_Main::TablaBorrado &t : Mod_Main::TablasBorrado())
        list << Mod_Main::Sentencia(QString::fromLatin1(t.tabla), QString::fromLatin1(t.columna), key);
    // May be null when only the script is wanted, as cli does.
    if (each)
        *each = list;
    return list.join(QStringLiteral(";\n")) + QStringLiteral(";\n");
}

// The paints of the log's scroll bar during one removal, counted and timed
// by the application as it delivers them (TimingApp below).
struct BarPaints {
    QObject *bar = nullptr; // the bar now in the log, nothing else is timed
    int count = 0;
    // Adds up until a caller zeroes it with the count: tool does so for the window before the
    // click, bars for the scroll bar before each removal.
    long long ns = 0;
};
// One shared instance, because TimingApp, which fills it, and the code that reads it hold no
// reference to each other. A function's static needs no order of initialisation.
BarPaints &barPaints()
{
    static BarPaints b;
    return b;
}

// The window's paint passes (its update requests, each painting what is
// dirty and flushing it), timed the same way.
BarPaints &windowPaints()
{
    // The same type with another receiver: here bar holds the top-level window, which is the
    // object its update requests are sent to.
    static BarPaints w;
    return w;
}

class Bench
{
public:
    Bench(const DbOptions &o, const QString &work) : m_o(o), m_work(work)
    {
        // Set before the window is made, so that a box raised while it is being built is recorded
        // too. The texts wait in m_boxes until checkBoxes turns them into a failure.
        msgbox::setTestHook([this](const msgbox::Shown &box) { m_boxes << box.text; });
        m_window = std::make_unique<Frm_Tarquelvimostan>();
        m_number = m_window->findChild<QLineEdit *>(QStringLiteral("txt_despacho"));
        m_borrar = m_window->findChild<QPushButton *>(QStringLiteral("Cmd_Borrar"));
        m_log = m_window->findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));
        // The three controls are found by object name, so renaming one in the window ends the
        // benchmark here and not with a null pointer later.
        if (!m_number || !m_borrar || !m_log)
            fail(QStringLiteral("the window lacks txt_despacho, Cmd_Borrar or Txt_Log"));
        m_window->show();
        // A window that is not exposed gets no paints, and each timing in tool ends with a paint,
        // so nothing may be measured before this.
        if (!QTest::qWaitForWindowExposed(m_window.get()))
            fail(QStringLiteral("the window was never exposed"));
        m_drain = std::make_unique<PaintDrain>(m_borrar, m_log);
        // From here TimingApp counts this window's update requests. What piles up before the first
        // removal does no harm, since tool zeroes the totals.
        windowPaints().bar = m_window.get();
    }

    ~Bench()
    {
        for (auto it = m_checks.begin(); it != m_checks.end(); ++it) {
            // The connection is fetched as a temporary, without opening it if closed, so no handle
            // is left when the next line removes it.
            QSqlDatabase::database(it.value(), false).close();
            QSqlDatabase::removeDatabase(it.value());
        }
    }

    // Puts a new vertical scroll bar into the log, banded as the window's
    // own or plain, and lets it settle before anything is timed.
    void useBar(bool banded)
    {
        // Either way the log gets a new bar, so banded and plain runs both start from one without
        // a past. QAbstractScrollArea deletes the bar it replaces.
        if (banded)
            platform::paintScrollBarInBands(m_log);
        else
            m_log->setVerticalScrollBar(new QScrollBar(Qt::Vertical, m_log));
        // Delivers the new bar's layout and first paints now, outside the removal that follows.
        QCoreApplication::processEvents();
        // Must be read after the exchange: TimingApp compares addresses, and that of the deleted
        // bar would no longer match the one being painted.
        barPaints().bar = m_log->verticalScrollBar();
    }

    // The whole command as the operator runs it: the number in its box (typed
    // before, so not timed), Cmd_Borrar pressed (its repaint not timed: a
    // real click does not wait for it) and released, up to the end of the
    // last paint the command left, which shows the closing line and the
    // button enabled again (PaintDrain).
    double tool(const Target &t, const Removal &r)
    {
        useIni(t);
        m_number->setText(r.key);
        QCoreApplication::processEvents();
        expectPresent(t, r.key);
        const double span = click(r);
        expectGone(t, r.key);
        return span;
    }

    // The same on the database that the parameter file ini names, which
    // whoever calls checks before and after (bench/rtt: a server reached
    // through a delay proxy).
    double toolAt(const QString &ini, const Removal &r)
    {
        qputenv("QVXMAIN_INI", ini.toLocal8Bit());
        m_number->setText(r.key);
        QCoreApplication::processEvents();
        return click(r);
    }

private:
    // Cmd_Borrar pressed and released with the number in its box, up to the
    // end of the last paint; the log checked for its closing line and for the
    // rows removed.
    double click(const Removal &r)
    {
        bool shown = false;
        windowPaints().ns = 0;
        windowPaints().count = 0;
        const long long span = m_drain->clickAndDrain(r.key + QStringLiteral(" Fin del Proceso"), &shown);
        checkBoxes(QStringLiteral("tool"));
        if (!shown)
            fail(QStringLiteral("the tool's removal of %1 ended without a paint of the closing line and the button "
                                "enabled")
                     .arg(r.key));
        const QString log = m_log->toPlainText();
        if (!log.contains(r.key + QStringLiteral(" Fin del Proceso")) ||
            log.contains(QStringLiteral("Se produjo errores")))
            fail(QStringLiteral("the tool's removal of %1 did not end well:\n%2").arg(r.key, log));
        long long rows = 0;
        static const QRegularExpression count(QStringLiteral("Registros afectados (\\d+)\\]"));
        for (auto it = count.globalMatch(log); it.hasNext();)
            rows += it.next().captured(1).toLongLong();
        if (rows != r.expectedRows)
            fail(
                QStringLiteral("the tool removed %1 rows of %2, %3 expected").arg(rows).arg(r.key).arg(r.expectedRows));
        m_passes.push_back(m_drain->passes());
        m_paintMs.push_back(ms(windowPaints().ns));
        m_logPaints.push_back(m_drain->logPaints());
        return ms(span);
    }

public:
    // The database's own work through Qt SQL: one new connection, the same
    // nineteen statements, the counts read, the connection closed.
    double floor(const Target &t, const Removal &r)
    {
        // Built before the clock starts: the floor is the database's work, not the making of the
        // texts.
        QStringList statements;
        statementsFor(r.key, &statements);
        expectPresent(t, r.key);
        long long rows = 0;
        // The span runs from before addDatabase to after removeDatabase, so making, opening,
        // closing and dropping the connection are part of the figure, while both presence checks
        // are not.
        const long long t0 = monotonicNs();
        {
            // A new connection for each removal, reusing one name. That works only because the
            // block ends, and the connection is removed, before the function returns.
            QSqlDatabase db = QSqlDatabase::addDatabase(t.driver(), QStringLiteral("floor"));
            t.configure(db);
            if (!db.open())
                fail(QStringLiteral("floor: cannot open ") + t.database);
            for (const QString &sql : statements) {
                QSqlQuery q(db);
                // Has to be set before exec; it tells Qt that no result rows need caching for
                // moving backwards.
                q.setForwardOnly(true);
                // No transaction is opened, so each statement commits by itself, as it also does
                // in bound.
                if (!q.exec(sql))
                    fail(QStringLiteral("floor: ") + sql);
                rows += q.numRowsAffected();
            }
            db.close();
        }
        // db and the queries went out of scope with the block, as removeDatabase requires.
        QSqlDatabase::removeDatabase(QStringLiteral("floor"));
        const long long t1 = monotonicNs();
        // Compares the sum over all statements, which also catches a table whose rows were missing
        // while the header tables looked right.
        if (rows != r.expectedRows)
            fail(QStringLiteral("the floor removed %1 rows of %2, %3 expected")
                     .arg(rows)
                     .arg(r.key)
                     .arg(r.expectedRows));
        expectGone(t, r.key);
        return ms(t1 - t0);
    }

    // The floor with the statements in the component's form: the session
    // set-up the component makes (PostgreSQL: standard_conforming_strings,
    // lock_timeout and statement_timeout in the connection's start-up
    // options, read back in one query; SQLite: the busy timeout as a connect
    // option, read back), then each
    // deletion with the number bound, its key compared exactly as the
    // engine's profile compares it (SQLite: a prepared Qt SQL query;
    // PostgreSQL: libpq's PQexecParams on Qt's connection) and its commit
    // checked (PQtransactionStatus, no round trip; SQLite needs none).
    double bound(const Target &t, const Removal &r)
    {
        expectPresent(t, r.key);
        long long rows = 0;
        const long long t0 = monotonicNs();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(t.driver(), QStringLiteral("bound"));
            t.configure(db);
            if (t.engine == Engine::SQLite)
                db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
            else
                db.setConnectOptions(QStringLiteral("options='-c standard_conforming_strings=on -c lock_timeout=30000 "
                                                    "-c statement_timeout=0'"));
            if (!db.open())
                fail(QStringLiteral("bound: cannot open ") + t.database);
            const auto setup = [&](const QString &sql) {
                QSqlQuery q(db);
                q.setForwardOnly(true);
                if (!q.exec(sql))
                    fail(QStringLiteral("bound: ") + sql);
                while (q.next()) {
                }
            };
            if (t.engine == Engine::SQLite) {
                setup(QStringLiteral("PRAGMA busy_timeout"));
                for (const Mod_Main::TablaBorrado &tb : Mod_Main::TablasBorrado()) {
                    QSqlQuery q(db);
                    q.setForwardOnly(true);
                    if (!q.prepare(QStringLiteral("DELETE FROM %1 WHERE %2 = ? AND %2 = ? COLLATE BINARY")
                                       .arg(QString::fromLatin1(tb.tabla), QString::fromLatin1(tb.columna))))
                        fail(QStringLiteral("bound: prepare ") + QString::fromLatin1(tb.tabla));
                    q.bindValue(0, r.key);
                    q.bindValue(1, r.key);
                    if (!q.exec())
                        fail(QStringLiteral("bound: ") + QString::fromLatin1(tb.tabla));
                    rows += q.numRowsAffected();
                    q.finish();
                }
            } else {
                setup(QStringLiteral("SELECT current_setting('lock_timeout') || ',' || "
                                     "current_setting('standard_conforming_strings') || ',' || "
                                     "current_setting('statement_timeout')"));
                // Qt names the handle's type after libpq's struct.
                const QVariant handle = db.driver()->handle();
                PGconn *conn = nullptr;
                if (handle.isValid() &&
                    (qstrcmp(handle.typeName(), "PGconn*") == 0 || qstrcmp(handle.typeName(), "pg_conn*") == 0))
                    conn = *static_cast<PGconn *const *>(handle.constData());
                if (!conn)
                    fail(QStringLiteral("bound: no libpq connection"));
                const QByteArray value = r.key.toUtf8();
                const char *values[1] = {value.constData()};
                for (const Mod_Main::TablaBorrado &tb : Mod_Main::TablasBorrado()) {
                    const QByteArray text =
                        QStringLiteral("DELETE FROM %1 WHERE %2 = $1 AND %2::text COLLATE \"C\" = $1::text")
                            .arg(QString::fromLatin1(tb.tabla), QString::fromLatin1(tb.columna))
                            .toUtf8();
                    PGresult *res = PQexecParams(conn, text.constData(), 1, nullptr, values, nullptr, nullptr, 0);
                    if (!res || PQresultStatus(res) != PGRES_COMMAND_OK)
                        fail(QStringLiteral("bound: ") + QString::fromUtf8(PQerrorMessage(conn)));
                    rows += QByteArray(PQcmdTuples(res)).toLongLong();
                    PQclear(res);
                    if (PQtransactionStatus(conn) != PQTRANS_IDLE)
                        fail(QStringLiteral("bound: not committed"));
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bound"));
        const long long t1 = monotonicNs();
        if (rows != r.expectedRows)
            fail(QStringLiteral("bound removed %1 rows of %2, %3 expected").arg(rows).arg(r.key).arg(r.expectedRows));
        expectGone(t, r.key);
        return ms(t1 - t0);
    }

    // What IT staff would run: the statements in one file, through the
    // engine's own client, a new process each time.
    double cli(const Target &t, const Removal &r)
    {
        // The same file is written over for each removal; Truncate keeps nothing of the previous
        // dispatch's script.
        const QString file = QDir(m_work).filePath(QStringLiteral("remove.sql"));
        {
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                fail(QStringLiteral("cannot write ") + file);
            f.write(statementsFor(r.key, nullptr).toUtf8());
        }
        // The inner block has closed the script by now, so its text is on file before the client
        // starts to read it.
        expectPresent(t, r.key);
        SpawnOptions so;
        if (t.engine == Engine::SQLite) {
            // sqlite3 reads the script from standard input, and -bail makes it stop at the first
            // error instead of going on to the next statement.
            so.argv = {"sqlite3", "-bail", t.database.toStdString()};
            so.stdinFile = file.toStdString();
        } else {
            // -X keeps the user's psqlrc from changing the run, and ON_ERROR_STOP makes psql end
            // with a non-zero status at the first failing statement; without it the status would
            // not show the failure.
            so.argv = {m_o.psql.toStdString(),
                       "-X",
                       "-q",
                       "-v",
                       "ON_ERROR_STOP=1",
                       "-h",
                       t.host.toStdString(),
                       "-p",
                       std::to_string(t.port),
                       "-U",
                       t.user.toStdString(),
                       "-d",
                       t.database.toStdString(),
                       "-f",
                       file.toStdString()};
        }
        // The time comes from the stamps in the result, so writing the script and the two checks
        // are left out while the client's start and end are in.
        const SpawnResult res = spawnAndWait(so);
        if (res.status != 0)
            fail(QStringLiteral("cli: %1 failed: %2")
                     .arg(QString::fromStdString(so.argv[0]), QString::fromStdString(res.errorText)));
        expectGone(t, r.key);
        return ms(res.endNs - res.startNs);
    }

private:
    void useIni(const Target &t)
    {
        const QString path = QDir(m_work).filePath(QStringLiteral("QvxMain-%1-%2.ini").arg(t.engineKey()).arg(t.size));
        // Written at the first use of an engine and size and reused afterwards, so later removals
        // do not write a file.
        if (!QFileInfo::exists(path)) {
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly))
                fail(QStringLiteral("cannot write ") + path);
            f.write(t.iniText().toUtf8());
        }
        // Set on each call, also when the file already exists, since the previous removal may have
        // been on another database.
        qputenv("QVXMAIN_INI", path.toLocal8Bit());
    }

    // Keeps one connection per engine and size for the checks, apart from the ones being timed. It
    // opens at the first presence check, before a clock starts, and is found by name after that.
    QSqlDatabase check(const Target &t)
    {
        const QString id = t.engineKey() + QString::number(t.size);
        if (!m_checks.contains(id)) {
            const QString name = QStringLiteral("check-") + id;
            openConnection(t, name);
            m_checks.insert(id, name);
        }
        // The false stops Qt from opening a closed connection by itself. The returned handle must
        // be let go before the destructor removes the connection.
        return QSqlDatabase::database(m_checks.value(id), false);
    }

    // Adds the dispatch's rows in two tables, so it is 0 only when both are empty. The remaining
    // tables are covered by the row totals that tool, floor and bound compare.
    long long headerRows(const Target &t, const QString &key)
    {
        QSqlDatabase db = check(t);
        return scalar(db, QStringLiteral("SELECT COUNT(*) FROM CARATULA_CARATULA WHERE DESPACHO = '%1'").arg(key)) +
               scalar(db, QStringLiteral("SELECT COUNT(*) FROM ITEMS_VENTAJAS WHERE IDN_DESPACHO = '%1'").arg(key));
    }

    // Guards the figures: removing a dispatch that is not there would be timed as a very quick
    // success.
    void expectPresent(const Target &t, const QString &key)
    {
        if (headerRows(t, key) == 0)
            fail(QStringLiteral("dispatch %1 is not in %2 %3").arg(key, t.engineLabel()).arg(t.size));
    }

    // Reads over a separate connection, so it sees what the removal has committed and not what its
    // own session had pending.
    void expectGone(const Target &t, const QString &key)
    {
        if (headerRows(t, key) != 0)
            fail(QStringLiteral("dispatch %1 is still in %2 %3").arg(key, t.engineLabel()).arg(t.size));
    }

    // m_boxes is not emptied anywhere, so a box recorded during the window's construction fails
    // the first removal too.
    void checkBoxes(const QString &who)
    {
        if (!m_boxes.isEmpty())
            fail(who + QStringLiteral(": message box: ") + m_boxes.join(QStringLiteral(" | ")));
    }

    // A reference, so the options must outlive the Bench; cli takes the path of psql from it.
    const DbOptions &m_o;
    QString m_work;
    // Owns the controls that the three plain pointers below point to, so those must not be
    // deleted.
    std::unique_ptr<Frm_Tarquelvimostan> m_window;
    QLineEdit *m_number = nullptr;
    QPushButton *m_borrar = nullptr;
    QPlainTextEdit *m_log = nullptr;
    // Declared after m_window and so destroyed before it, while the button and the log it was
    // given still exist.
    std::unique_ptr<PaintDrain> m_drain;

public:
    // The window's paint passes and the log's paints of each tool removal
    // since the last take.
    struct Paints {
        // Parallel vectors with one entry per removal; ms is the time spent inside the window's
        // update requests.
        std::vector<double> passes, logPaints, ms;
    };
    Paints takePaints()
    {
        // exchange hands the vectors over and leaves empty ones, so a removal is reported by one
        // take only.
        return {std::exchange(m_passes, {}), std::exchange(m_logPaints, {}), std::exchange(m_paintMs, {})};
    }

private:
    std::vector<double> m_passes, m_logPaints, m_paintMs;
    QStringList m_boxes;
    // Maps engine key plus size to the name of the open check connection; the destructor walks it
    // to close them.
    QMap<QString, QString> m_checks;
};

// Hands out each pool dispatch once.
class Pool
{
public:
    // Of the count dispatches prepare puts back, the ones from index from up
    // to to (to < 0: the end), so that runs in one session take distinct ones.
    Pool(const Target &t, long long rowsEach, int count, int from, int to)
        : m_ds(poolIndices(t.size, count)), m_rows(rowsEach), m_label(t.engineLabel() + QString::number(t.size))
    {
        // A to beyond the pool is cut to its end and a negative one means the end. With 200
        // dispatches, "0:-1" gives all of them, "150:300" the last 50 and "250:-1" none.
        const size_t end = to < 0 ? m_ds.size() : std::min(static_cast<size_t>(to), m_ds.size());
        // from is raised to 0 and held at end, so the two iterators below cannot cross.
        const size_t begin = std::min(static_cast<size_t>(std::max(0, from)), end);
        m_ds = std::vector<long long>(m_ds.begin() + static_cast<std::ptrdiff_t>(begin),
                                      m_ds.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Moves on before the removal is tried, so a dispatch is not handed out twice even if its
    // removal fails. An empty or used-up slice ends the run, since repeating a removed dispatch
    // would measure nothing.
    Removal next()
    {
        if (m_next >= m_ds.size())
            fail(QStringLiteral("the pool of %1 is used up: raise --pool").arg(m_label));
        return {dispatchKey(m_ds[m_next++]), m_rows};
    }

private:
    std::vector<long long> m_ds;
    size_t m_next = 0;
    // The same for each dispatch, since callers pass the fixture's base number of rows.
    long long m_rows;
    QString m_label;
};

// The results file. The caller sets its name and opens it for appending before the first put, so
// several runs can add to one file.
struct Results {
    QFile file;
    void put(const QString &name, double value)
    {
        // The temporary stream writes its buffer into file when it is destroyed at the end of this
        // statement, and the flush below passes it on. A run that fails later keeps the figures
        // already taken.
        QTextStream(&file) << name << '\t' << QString::number(value, 'g', 10) << '\n';
        file.flush();
        say(QStringLiteral("%1 = %2").arg(name).arg(value, 0, 'f', 3));
    }
    // A ratio's median and its first and third quartiles.
    void spread(const QString &name, const std::vector<double> &samples)
    {
        // Writes three lines, name, name_q1 and name_q3, which are the keys that spread in report
        // looks up again.
        put(name, median(samples));
        put(name + QStringLiteral("_q1"), quantile(samples, 0.25));
        put(name + QStringLiteral("_q3"), quantile(samples, 0.75));
    }
};

using Method = std::function<double(const Removal &)>;

// For each engine: rounds of tool, floor and cli on each size, floor against bound, the biggest
// database against the smallest, then the dispatches with many rows. All but the last draw on the
// same pools, so the pool slice has to cover them together.
int removal(const DbOptions &o, const QCommandLineParser &p)
{
    const int rounds = p.value(QStringLiteral("rounds")).toInt();
    const int rowsPairs = p.value(QStringLiteral("rows-pairs")).toInt();
    // Rounds run first and thrown away. The loops count from -warm and skip recording below 0,
    // while the order of the methods turns during them too.
    const int warm = 2;
    QList<int> rowCounts;
    for (const QString &s : p.value(QStringLiteral("rows")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        rowCounts << s.toInt();
    const Schema schema = readFixture(o.fixture);
    const long long perDispatch = baseRowsPerDispatch(schema);

    QTemporaryDir work;
    // Both formats are redirected before Bench builds the window, so the user's own settings are
    // neither read nor changed by it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, work.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, work.path());
    Results out;
    out.file.setFileName(p.value(QStringLiteral("out")));
    if (!out.file.open(QIODevice::WriteOnly | QIODevice::Append))
        fail(QStringLiteral("cannot write ") + out.file.fileName());

    // One window serves all engines and sizes. work and o are declared earlier and so outlive it.
    Bench bench(o, work.path());
    for (Engine e : o.engines) {
        std::map<long long, std::unique_ptr<Pool>> pools;
        // One pool per size, shared by the sections below. With 24 rounds, 24 bound pairs and two
        // sizes, each pool gives 26 * 3 dispatches to the rounds, 26 * 2 to the bound pairs and 26
        // to the scale pairs, 156 in all.
        for (long long size : o.sizes)
            pools[size] = std::make_unique<Pool>(targetFor(o, e, size), perDispatch, o.pool, o.poolFrom, o.poolTo);

        // tool, floor and cli in rounds of three, the order turning through
        // all six permutations so each comes first, second and last equally.
        static const std::array<std::array<int, 3>, 6> orders{
            {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}}};
        for (long long size : o.sizes) {
            const Target t = targetFor(o, e, size);
            Pool &pool = *pools[size];
            // The positions 0, 1 and 2 for tool, floor and cli are the numbers that orders
            // permutes, and they index v and samples below.
            const std::array<Method, 3> methods{[&](const Removal &r) { return bench.tool(t, r); },
                                                [&](const Removal &r) { return bench.floor(t, r); },
                                                [&](const Removal &r) { return bench.cli(t, r); }};
            std::array<std::vector<double>, 3> samples;
            std::vector<double> toolFloor, toolCli;
            say(QStringLiteral("%1 %2 dispatches: %3 rounds of tool, floor and cli")
                    .arg(t.engineLabel())
                    .arg(size)
                    .arg(rounds));
            std::vector<double> passes, logPaints, paintMs;
            // 24 measured rounds go through the six orders four times each; a number of rounds
            // that is no multiple of six leaves the orders uneven.
            for (int round = -warm; round < rounds; ++round) {
                std::array<double, 3> v{};
                // v is filled by method and not by turn, so v[0] is the tool's time whichever came
                // first. Each call removes a dispatch of its own.
                for (int m : orders[static_cast<size_t>((round + warm) % 6)])
                    v[static_cast<size_t>(m)] = methods[static_cast<size_t>(m)](pool.next());
                // Taken in warm-up rounds as well, in order to drop them. The first take for an
                // engine also clears what the scale and rows sections of the engine before it left
                // behind.
                const auto paints = bench.takePaints();
                if (round < 0)
                    continue;
                passes.insert(passes.end(), paints.passes.begin(), paints.passes.end());
                logPaints.insert(logPaints.end(), paints.logPaints.begin(), paints.logPaints.end());
                paintMs.insert(paintMs.end(), paints.ms.begin(), paints.ms.end());
                for (size_t m = 0; m < 3; ++m)
                    samples[m].push_back(v[m]);
                // Divided within the round, so a slow spell of the machine touches both sides. The
                // median of these ratios need not equal the ratio of the two medians.
                toolFloor.push_back(v[0] / v[1]);
                toolCli.push_back(v[0] / v[2]);
            }
            const QString prefix = QStringLiteral("%1.%2.%3.").arg(o.label, t.engineKey()).arg(size);
            out.put(prefix + QStringLiteral("tool_ms"), median(samples[0]));
            out.put(prefix + QStringLiteral("floor_ms"), median(samples[1]));
            out.put(prefix + QStringLiteral("cli_ms"), median(samples[2]));
            out.spread(prefix + QStringLiteral("tool_floor"), toolFloor);
            out.spread(prefix + QStringLiteral("tool_cli"), toolCli);
            out.put(prefix + QStringLiteral("n"), static_cast<double>(samples[0].size()));
            out.spread(prefix + QStringLiteral("passes"), passes);
            out.spread(prefix + QStringLiteral("log_paints"), logPaints);
            out.spread(prefix + QStringLiteral("paint_ms"), paintMs);
        }

        // The floor against the statements in the component's form, in pairs
        // whose order turns: what the session set-up, the bound statements and
        // the commit check cost on one connection, without the component.
        const int boundPairs = p.value(QStringLiteral("bound-pairs")).toInt();
        for (long long size : o.sizes) {
            // With no bound pairs asked for, no keys are written, and report leaves these rows
            // out.
            if (boundPairs <= 0)
                break;
            const Target t = targetFor(o, e, size);
            Pool &pool = *pools[size];
            std::vector<double> diff, ratio, floors, bounds;
            say(QStringLiteral("%1 %2 dispatches: %3 pairs of floor and bound statements")
                    .arg(t.engineLabel())
                    .arg(size)
                    .arg(boundPairs));
            for (int pair = -warm; pair < boundPairs; ++pair) {
                double f = 0, b = 0;
                // Even turns run floor first and odd ones bound, so neither gains from following
                // the other.
                if ((pair + warm) % 2 == 0) {
                    f = bench.floor(t, pool.next());
                    b = bench.bound(t, pool.next());
                } else {
                    b = bench.bound(t, pool.next());
                    f = bench.floor(t, pool.next());
                }
                if (pair < 0)
                    continue;
                floors.push_back(f);
                bounds.push_back(b);
                // Kept beside the ratio because the session set-up is a fixed cost, which weighs
                // more in a ratio when the floor itself is short.
                diff.push_back(b - f);
                ratio.push_back(b / f);
            }
            const QString prefix = QStringLiteral("%1.%2.%3.").arg(o.label, t.engineKey()).arg(size);
            out.put(prefix + QStringLiteral("bound_ms"), median(bounds));
            out.put(prefix + QStringLiteral("bound_floor_ms"), median(floors));
            out.spread(prefix + QStringLiteral("bound_floor"), ratio);
            out.spread(prefix + QStringLiteral("bound_minus_floor"), diff);
        }

        // The tool on the biggest database against the tool on the smallest.
        if (o.sizes.size() > 1) {
            // The sizes are sorted, so first and last are the smallest and the biggest.
            const Target small = targetFor(o, e, o.sizes.first());
            const Target big = targetFor(o, e, o.sizes.last());
            std::vector<double> ratio;
            say(QStringLiteral("%1: %2 pairs of tool at %3 and at %4 dispatches")
                    .arg(small.engineLabel())
                    .arg(rounds)
                    .arg(big.size)
                    .arg(small.size));
            // Uses the same window for both databases; tool points it at the right settings file
            // before each click.
            for (int pair = -warm; pair < rounds; ++pair) {
                double b = 0, s = 0;
                if ((pair + warm) % 2 == 0) {
                    b = bench.tool(big, pools[big.size]->next());
                    s = bench.tool(small, pools[small.size]->next());
                } else {
                    s = bench.tool(small, pools[small.size]->next());
                    b = bench.tool(big, pools[big.size]->next());
                }
                if (pair >= 0)
                    ratio.push_back(b / s);
            }
            // The key ends with the two sizes, biggest first, and has no further name; report
            // builds it in the same order.
            out.spread(
                QStringLiteral("%1.%2.scale.%3.%4").arg(o.label, small.engineKey()).arg(big.size).arg(small.size),
                ratio);
        }

        // One dispatch with many rows in every table, on the smallest
        // database: what the tool adds must not grow with the rows removed.
        const Target t = targetFor(o, e, o.sizes.first());
        for (int rows : rowCounts) {
            std::vector<long long> ds;
            // Two dispatches a pair, warm-up included: 16 pairs and 2 for warming up need 36. The
            // loop below uses up exactly this many.
            const int count = 2 * (rowsPairs + warm);
            // Gives each row count a range of 100000 numbers: 1 row starts at 10100000, 100 rows
            // at 20000000 and 10000 rows at 1010000000, so the dispatches of different row counts
            // do not meet.
            for (int j = 0; j < count; ++j)
                ds.push_back(10000000LL + static_cast<long long>(rows) * 100000LL + j);
            say(QStringLiteral("%1: %2 dispatches with %3 rows in each table")
                    .arg(t.engineLabel())
                    .arg(count)
                    .arg(rows));
            // Here the number of rows per table is given, where prepare passes -1. The insertion
            // is finished before the first pair, and the pairs remove all that it added.
            putBack(t, schema, ds, rows, o.threads);
            std::vector<double> diff, tools, floors;
            size_t k = 0;
            for (int pair = -warm; pair < rowsPairs; ++pair) {
                // Nineteen tables with the same number of rows each: 100 rows make 1900 expected.
                // The factor has to follow Mod_Main's list of tables, or the row check in tool and
                // floor fails.
                const Removal a{dispatchKey(ds[k++]), 19LL * rows};
                const Removal b{dispatchKey(ds[k++]), 19LL * rows};
                double tv = 0, fv = 0;
                // a is removed first and b second in both branches; only the method that gets them
                // changes.
                if ((pair + warm) % 2 == 0) {
                    tv = bench.tool(t, a);
                    fv = bench.floor(t, b);
                } else {
                    fv = bench.floor(t, a);
                    tv = bench.tool(t, b);
                }
                say(QStringLiteral("  pair %1 (%2 first): tool %3 ms, floor %4 ms")
                        .arg(pair)
                        .arg((pair + warm) % 2 == 0 ? QStringLiteral("tool") : QStringLiteral("floor"))
                        .arg(tv, 0, 'f', 1)
                        .arg(fv, 0, 'f', 1));
                if (pair < 0)
                    continue;
                // A difference and not a ratio: as the rows grow, a fixed extra cost would vanish
                // in a ratio, while here it should stay level.
                diff.push_back(tv - fv);
                tools.push_back(tv);
                floors.push_back(fv);
            }
            const QString prefix = QStringLiteral("%1.%2.rows.%3.").arg(o.label, t.engineKey()).arg(rows);
            // Written by hand because the keys are diff_ms, diff_q1 and diff_q3; spread would make
            // diff_ms_q1 of them, which report does not look for.
            out.put(prefix + QStringLiteral("diff_ms"), median(diff));
            out.put(prefix + QStringLiteral("diff_q1"), quantile(diff, 0.25));
            out.put(prefix + QStringLiteral("diff_q3"), quantile(diff, 0.75));
            out.put(prefix + QStringLiteral("tool_ms"), median(tools));
            out.put(prefix + QStringLiteral("floor_ms"), median(floors));
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// startup

int startup(const DbOptions &o, const QCommandLineParser &p)
{
    const std::string tool = p.value(QStringLiteral("tool")).toStdString();
    const std::string bare = p.value(QStringLiteral("bare")).toStdString();
    const std::string controls = p.value(QStringLiteral("controls")).toStdString();
    const int pairs = p.value(QStringLiteral("rounds")).toInt();
    const int memoryRounds = p.value(QStringLiteral("memory-rounds")).toInt();
    const int warm = 2;
    Results out;
    out.file.setFileName(p.value(QStringLiteral("out")));
    if (!out.file.open(QIODevice::WriteOnly | QIODevice::Append))
        fail(QStringLiteral("cannot write ") + out.file.fileName());

    QTemporaryDir home;
    // Handed to each started program, so that they are measured on the same platform as one
    // another.
    const std::string platform =
        "QT_QPA_PLATFORM=" + qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen")).toStdString();
    double workMs = 0; // the last run's work after its first paint
    // Starts one program, waits for its end and gives back its first paint time and peak memory
    // through the pointers. The work time goes to workMs, so a caller that needs it must copy it
    // before the next run.
    const auto run = [&](const std::string &program, const std::vector<std::string> &env, double *paintMs,
                         double *rssMib) {
        SpawnOptions so;
        so.argv = {program};
        // The programs get a temporary configuration folder, so the user's saved settings do not
        // change their start-up.
        so.extraEnv = {"XDG_CONFIG_HOME=" + home.path().toStdString(), platform};
        so.extraEnv.insert(so.extraEnv.end(), env.begin(), env.end());
        so.firstPaintPipe = true;
        const SpawnResult r = spawnAndWait(so);
        // A program that ends well without reporting a first paint is a failure too, since its
        // time could not be told.
        if (r.status != 0 || r.firstPaintNs == 0)
            fail(QStringLiteral("%1 ended with %2: %3")
                     .arg(QString::fromStdString(program))
                     .arg(r.status)
                     .arg(QString::fromStdString(r.errorText)));
        *paintMs = ms(r.firstPaintNs - r.startNs);
        *rssMib = static_cast<double>(r.maxRssKb) / 1024.0;
        // A negative work time means that the program reported none; it is passed on as -1, which
        // only the memory rounds check.
        workMs = r.workNs >= 0 ? ms(r.workNs) : -1;
    };

    // Start-up to the first paint, program and the same-controls window in
    // pairs, the order turning; the bare window third, for reference.
    std::vector<double> toolMs, ctlMs, bareMs, toolRss, ctlRss, bareRss, timeRatio, rssRatio;
    say(QStringLiteral("start-up: %1 pairs of the program and the same-controls window").arg(pairs));
    for (int pair = -warm; pair < pairs; ++pair) {
        double tm = 0, tr = 0, cm = 0, cr = 0, bm = 0, br = 0;
        if ((pair + warm) % 2 == 0) {
            run(tool, {}, &tm, &tr);
            run(controls, {}, &cm, &cr);
        } else {
            run(controls, {}, &cm, &cr);
            run(tool, {}, &tm, &tr);
        }
        // Runs last in each round and enters no ratio, so its place does not have to turn.
        run(bare, {}, &bm, &br);
        if (pair < 0)
            continue;
        toolMs.push_back(tm);
        ctlMs.push_back(cm);
        bareMs.push_back(bm);
        toolRss.push_back(tr);
        ctlRss.push_back(cr);
        bareRss.push_back(br);
        // Taken pair by pair, like the ratios of removal.
        timeRatio.push_back(tm / cm);
        rssRatio.push_back(tr / cr);
    }
    // These keys carry neither label nor engine, so figures from another run of startup in the
    // same file replace them when report reads it.
    out.put(QStringLiteral("startup.tool_ms"), median(toolMs));
    out.put(QStringLiteral("startup.controls_ms"), median(ctlMs));
    out.put(QStringLiteral("startup.bare_ms"), median(bareMs));
    out.spread(QStringLiteral("startup.time_ratio"), timeRatio);
    out.put(QStringLiteral("startup.tool_rss_mib"), median(toolRss));
    out.put(QStringLiteral("startup.controls_rss_mib"), median(ctlRss));
    out.put(QStringLiteral("startup.bare_rss_mib"), median(bareRss));
    out.spread(QStringLiteral("startup.rss_ratio"), rssRatio);
    out.put(QStringLiteral("startup.n"), static_cast<double>(toolMs.size()));

    // Peak memory once a removal's code is loaded: the program after one
    // removal through the window (the component plugin, Qt SQL and the
    // driver), the same-controls window after the same nineteen statements
    // once through Qt SQL and the same driver. Each removes a dispatch of
    // its own, checked present before and gone after.
    if (memoryRounds <= 0 || o.engines.isEmpty() || o.sizes.isEmpty())
        return 0;
    const Schema schema = readFixture(o.fixture);
    for (Engine e : o.engines) {
        const Target t = targetFor(o, e, o.sizes.first());
        // Starts at the beginning of the slice and knows nothing of other runs, so the slice must
        // not overlap one that removal has used up. Five rounds take 10 dispatches per engine.
        Pool pool(t, baseRowsPerDispatch(schema), o.pool, o.poolFrom, o.poolTo);
        const QString ini = home.filePath(QStringLiteral("QvxMain-%1.ini").arg(t.engineKey()));
        const QString sqlFile = home.filePath(QStringLiteral("statements.sql"));
        {
            QFile f(ini);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                fail(QStringLiteral("cannot write ") + ini);
            f.write(t.iniText().toUtf8());
        }
        const QString checkName = QStringLiteral("memory-check");
        // Stays open over all rounds of this engine and sees what the started programs have
        // committed.
        QSqlDatabase check = openConnection(t, checkName);
        // The same two-table check that Bench makes, repeated because no Bench, and so no window,
        // exists in this command.
        const auto rowsOf = [&](const QString &key) {
            return scalar(check,
                          QStringLiteral("SELECT COUNT(*) FROM CARATULA_CARATULA WHERE DESPACHO = '%1'").arg(key)) +
                   scalar(check,
                          QStringLiteral("SELECT COUNT(*) FROM ITEMS_VENTAJAS WHERE IDN_DESPACHO = '%1'").arg(key));
        };
        std::vector<double> toolAfter, ctlAfter, ratio, firstTool, firstFloor, firstRatio;
        say(QStringLiteral("peak memory and first removal after start, %1: %2 pairs")
                .arg(t.engineLabel())
                .arg(memoryRounds));
        // Starts at 0, so no round is dropped: each one measures a fresh process, where loading
        // the code belongs to the figure.
        for (int round = 0; round < memoryRounds; ++round) {
            double tm = 0, tr = 0, cm = 0, cr = 0, tw = 0, cw = 0;
            // a goes to the program and b to the same-controls window, whichever runs first.
            const Removal a = pool.next(), b = pool.next();
            if (rowsOf(a.key) == 0 || rowsOf(b.key) == 0)
                fail(QStringLiteral("dispatch %1 or %2 is not in %3").arg(a.key, b.key, t.engineLabel()));
            const auto runTool = [&] {
                run(tool,
                    {"TQV_AFTER_PAINT=1", "TQV_BENCH_NUMBER=" + a.key.toStdString(),
                     "QVXMAIN_INI=" + ini.toStdString()},
                    &tm, &tr);
                // Copied at once, since the next call of run overwrites workMs.
                tw = workMs;
            };
            {
                QStringList statements;
                // The list without semicolons, one statement a line, because the same-controls
                // program splits its file at line ends and runs each line as one statement.
                statementsFor(b.key, &statements);
                QFile f(sqlFile);
                if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    fail(QStringLiteral("cannot write ") + sqlFile);
                f.write(statements.join(QLatin1Char('\n')).toUtf8() + '\n');
            }
            std::vector<std::string> env{"TQV_AFTER_PAINT=1", "TQV_BENCH_SQL_FILE=" + sqlFile.toStdString(),
                                         "TQV_BENCH_SQL_DRIVER=" + t.driver().toStdString(),
                                         "TQV_BENCH_SQL_DATABASE=" + t.database.toStdString()};
            // That program sets host, port and user only when the host variable is not empty, so
            // SQLite goes without the three.
            if (e == Engine::PostgreSQL) {
                env.push_back("TQV_BENCH_SQL_HOST=" + t.host.toStdString());
                env.push_back("TQV_BENCH_SQL_PORT=" + std::to_string(t.port));
                env.push_back("TQV_BENCH_SQL_USER=" + t.user.toStdString());
            }
            const auto runControls = [&] {
                run(controls, env, &cm, &cr);
                cw = workMs;
            };
            // The order turns from pair to pair, as everywhere else.
            if (round % 2 == 0) {
                runTool();
                runControls();
            } else {
                runControls();
                runTool();
            }
            // Asked after both programs have ended. An exit status of 0 alone would not show that
            // the rows are gone.
            if (rowsOf(a.key) != 0 || rowsOf(b.key) != 0)
                fail(QStringLiteral("dispatch %1 or %2 is still in %3").arg(a.key, b.key, t.engineLabel()));
            // Catches -1, for no work reported, and 0 before the ratio below divides by cw.
            if (tw <= 0 || cw <= 0)
                fail(QStringLiteral("the first removal after start was not timed (%1, %2)").arg(tw).arg(cw));
            toolAfter.push_back(tr);
            ctlAfter.push_back(cr);
            ratio.push_back(tr / cr);
            firstTool.push_back(tw);
            firstFloor.push_back(cw);
            firstRatio.push_back(tw / cw);
        }
        // Lets go of the last handle, which removeDatabase needs. rowsOf refers to check and must
        // not be called after this.
        check = QSqlDatabase();
        QSqlDatabase::database(checkName, false).close();
        QSqlDatabase::removeDatabase(checkName);
        const QString prefix = QStringLiteral("memory.%1.").arg(t.engineKey());
        out.put(prefix + QStringLiteral("tool_rss_mib"), median(toolAfter));
        out.put(prefix + QStringLiteral("controls_rss_mib"), median(ctlAfter));
        out.spread(prefix + QStringLiteral("rss_ratio"), ratio);
        // The same runs feed two groups of keys: memory for the peak, first for the time of the
        // removal itself.
        const QString first = QStringLiteral("first.%1.").arg(t.engineKey());
        out.put(first + QStringLiteral("tool_ms"), median(firstTool));
        out.put(first + QStringLiteral("floor_ms"), median(firstFloor));
        out.spread(first + QStringLiteral("tool_floor"), firstRatio);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// report

QString thousands(long long n) { return QLocale(QLocale::English).toString(n); }

int report(const QCommandLineParser &p)
{
    QMap<QString, double> v;
    for (const QString &path : p.positionalArguments().mid(1)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList kv = line.split(QLatin1Char('\t'));
            if (kv.size() == 2)
                v.insert(kv[0], kv[1].toDouble());
        }
    }
    QList<long long> sizes;
    for (const QString &s : p.value(QStringLiteral("sizes")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        sizes << s.toLongLong();
    std::sort(sizes.begin(), sizes.end());
    const QList<std::pair<QString, QString>> engines{{QStringLiteral("sqlite"), QStringLiteral("SQLite")},
                                                     {QStringLiteral("pg"), QStringLiteral("PostgreSQL")}};
    QTextStream o(stdout);
    const auto num = [](double x, int prec) { return QString::number(x, 'f', prec); };
    const auto row = [&](const QString &figure, const QString &value, const QString &goal, const QString &met) {
        o << "| " << figure << " | " << value << " | " << goal << " | " << met << " |\n";
    };
    const auto yes = [](bool b) { return b ? QStringLiteral("yes") : QStringLiteral("**no**"); };
    o << "| Figure | Value | Goal | Reached |\n|---|---:|---|---|\n";
    // A ratio as its median with the first and third quartiles in brackets.
    const auto spread = [&](const QString &k, int prec) {
        QString text = num(v[k], prec);
        if (v.contains(k + QStringLiteral("_q1")))
            text += QStringLiteral(" [%1, %2]")
                        .arg(num(v[k + QStringLiteral("_q1")], prec), num(v[k + QStringLiteral("_q3")], prec));
        return text;
    };
    // The window on the offscreen platform, then on a real X server (xcb on
    // Xvfb), where every repaint also goes through the server.
    const QList<std::pair<QString, QString>> platforms{{QStringLiteral("offscreen"), QStringLiteral("offscreen")},
                                                       {QStringLiteral("xcb"), QStringLiteral("xcb on Xvfb")}};
    for (const auto &[ek, en] : engines) {
        for (const auto &[pk, pn] : platforms) {
            for (long long size : sizes) {
                const QString k = QStringLiteral("%1.%2.%3.").arg(pk, ek).arg(size);
                if (!v.contains(k + QStringLiteral("tool_ms")))
                    continue;
                const QString where = QStringLiteral("%1, %2 dispatches, %3").arg(en, thousands(size), pn);
                row(where + QStringLiteral(": tool, floor, cli (ms)"),
                    QStringLiteral("%1, %2, %3")
                        .arg(num(v[k + QStringLiteral("tool_ms")], 2), num(v[k + QStringLiteral("floor_ms")], 2),
                             num(v[k + QStringLiteral("cli_ms")], 2)),
                    QString(), QString());
                if (v.contains(k + QStringLiteral("passes")))
                    row(where + QStringLiteral(": tool's paint passes of the window; paints of the log; time in the "
                                               "passes (ms) [quartiles]"),
                        QStringLiteral("%1; %2; %3")
                            .arg(spread(k + QStringLiteral("passes"), 0), spread(k + QStringLiteral("log_paints"), 0),
                                 spread(k + QStringLiteral("paint_ms"), 2)),
                        QString(), QString());
                const double tf = v[k + QStringLiteral("tool_floor")], tc = v[k + QStringLiteral("tool_cli")];
                // On loopback a whole removal is a few milliseconds of CPU: the
                // goal is SQLite's, whose removal never leaves the desk; a
                // server's is what the operator waits for over the network
                // (bench/rtt).
                const bool local = en == QLatin1String("SQLite");
                row(where + QStringLiteral(": tool/floor [quartiles]"), spread(k + QStringLiteral("tool_floor"), 3),
                    local ? QStringLiteral("≤ 1.2") : QStringLiteral("see --rtt"),
                    local ? yes(tf <= 1.2) : QStringLiteral("see --rtt"));
                row(where + QStringLiteral(": tool/cli [quartiles]"), spread(k + QStringLiteral("tool_cli"), 3),
                    QStringLiteral("< 0.8"), yes(tc < 0.8));
                if (v.contains(k + QStringLiteral("bound_floor"))) {
                    row(where + QStringLiteral(": statements in the component's form, floor (ms)"),
                        QStringLiteral("%1, %2").arg(num(v[k + QStringLiteral("bound_ms")], 2),
                                                     num(v[k + QStringLiteral("bound_floor_ms")], 2)),
                        QString(), QString());
                    row(where + QStringLiteral(": component's form / floor [quartiles]; difference (ms) [quartiles]"),
                        spread(k + QStringLiteral("bound_floor"), 3) + QStringLiteral("; ") +
                            spread(k + QStringLiteral("bound_minus_floor"), 2),
                        QString(), QString());
                }
            }
            if (sizes.size() > 1) {
                const QString k = QStringLiteral("%1.%2.scale.%3.%4").arg(pk, ek).arg(sizes.last()).arg(sizes.first());
                if (v.contains(k))
                    row(QStringLiteral("%1, %2: tool at %3 / tool at %4 [quartiles]")
                            .arg(en, pn, thousands(sizes.last()), thousands(sizes.first())),
                        spread(k, 3), QStringLiteral("≤ 1.2"), yes(v[k] <= 1.2));
            }
            for (int rows : {1, 100, 10000}) {
                const QString k = QStringLiteral("%1.%2.rows.%3.").arg(pk, ek).arg(rows);
                if (!v.contains(k + QStringLiteral("diff_ms")))
                    continue;
                row(QStringLiteral("%1, %2 %3 in each table, %4: tool − floor (ms) [quartiles]; tool, floor (ms)")
                        .arg(en, thousands(rows), rows == 1 ? QStringLiteral("row") : QStringLiteral("rows"), pn),
                    QStringLiteral("%1 [%2, %3]; %4, %5")
                        .arg(num(v[k + QStringLiteral("diff_ms")], 2), num(v[k + QStringLiteral("diff_q1")], 2),
                             num(v[k + QStringLiteral("diff_q3")], 2), num(v[k + QStringLiteral("tool_ms")], 1),
                             num(v[k + QStringLiteral("floor_ms")], 1)),
                    QStringLiteral("same at 1, 100, 10,000 rows"), QStringLiteral("see text"));
            }
        }
    }
    if (v.contains(QStringLiteral("startup.tool_ms"))) {
        const auto mib = [&](const QString &k) { return num(v[k], 1); };
        row(QStringLiteral("Start-up to first paint: program, same-controls window, bare window (ms)"),
            QStringLiteral("%1, %2, %3")
                .arg(num(v[QStringLiteral("startup.tool_ms")], 1), num(v[QStringLiteral("startup.controls_ms")], 1),
                     num(v[QStringLiteral("startup.bare_ms")], 1)),
            QString(), QString());
        const double tr = v[QStringLiteral("startup.time_ratio")];
        row(QStringLiteral("Start-up time: program / same-controls window [quartiles]"),
            spread(QStringLiteral("startup.time_ratio"), 3), QStringLiteral("≤ 1.05"), yes(tr <= 1.05));
        row(QStringLiteral("Peak memory at first paint: program, same-controls window, bare window (MiB)"),
            QStringLiteral("%1, %2, %3")
                .arg(mib(QStringLiteral("startup.tool_rss_mib")), mib(QStringLiteral("startup.controls_rss_mib")),
                     mib(QStringLiteral("startup.bare_rss_mib"))),
            QString(), QString());
        row(QStringLiteral("Peak memory at first paint: program / same-controls window [quartiles]"),
            spread(QStringLiteral("startup.rss_ratio"), 3), QString(), QString());
    }
    for (const auto &[ek, en] : engines) {
        const QString k = QStringLiteral("memory.%1.").arg(ek);
        if (!v.contains(k + QStringLiteral("rss_ratio")))
            continue;
        row(QStringLiteral("%1: peak memory after one removal, program; same-controls window after the statements "
                           "(MiB)")
                .arg(en),
            QStringLiteral("%1; %2").arg(num(v[k + QStringLiteral("tool_rss_mib")], 1),
                                         num(v[k + QStringLiteral("controls_rss_mib")], 1)),
            QString(), QString());
        const double rr = v[k + QStringLiteral("rss_ratio")];
        row(QStringLiteral("%1: peak memory after one removal, program / same-controls window [quartiles]").arg(en),
            spread(k + QStringLiteral("rss_ratio"), 3), QStringLiteral("≤ 1.1"), yes(rr <= 1.1));
    }
    for (const auto &[ek, en] : engines) {
        const QString k = QStringLiteral("first.%1.").arg(ek);
        if (!v.contains(k + QStringLiteral("tool_floor")))
            continue;
        row(QStringLiteral("%1, %2 dispatches: first removal after start, program; floor in a fresh process (ms)")
                .arg(en, thousands(sizes.value(0))),
            QStringLiteral("%1; %2").arg(num(v[k + QStringLiteral("tool_ms")], 2),
                                         num(v[k + QStringLiteral("floor_ms")], 2)),
            QString(), QString());
        const double fr = v[k + QStringLiteral("tool_floor")];
        row(QStringLiteral("%1: first removal after start / floor in a fresh process [quartiles]").arg(en),
            spread(k + QStringLiteral("tool_floor"), 3), QStringLiteral("≤ 1.05"), yes(fr <= 1.05));
    }
    return 0;
}

// Times the delivery of every paint event to the bar barPaints() names: the
// bar's whole paint, filters included. Any other event costs one comparison.
class TimingApp final : public QApplication
{
public:
    using QApplication::QApplication;
    // Each event the application delivers passes through here, so the tests come first and the
    // clock is read only for the two kinds of event that are timed.
    bool notify(QObject *receiver, QEvent *event) override
    {
        // An update request paints the window's dirty children before it returns, so a scroll bar
        // paint nested inside is timed by both counters; their times must not be added together.
        if (receiver == windowPaints().bar && event->type() == QEvent::UpdateRequest) {
            const long long t0 = monotonicNs();
            const bool r = QApplication::notify(receiver, event);
            windowPaints().ns += monotonicNs() - t0;
            ++windowPaints().count;
            return r;
        }
        if (receiver != barPaints().bar || event->type() != QEvent::Paint)
            return QApplication::notify(receiver, event);
        const long long t0 = monotonicNs();
        const bool r = QApplication::notify(receiver, event);
        // Added after the delivery has returned, so that event filters on the bar are inside the
        // time.
        barPaints().ns += monotonicNs() - t0;
        ++barPaints().count;
        return r;
    }
};

// The tool's removal with the window's banded scroll bar in the log against
// the same with a plain QScrollBar in its place, a new bar before every
// removal, the two alternating in order from pair to pair after four pairs of
// warm-up: the whole removal's times, their difference and ratio pair by
// pair, and the bar's paints in each removal and their time. Prints medians
// with first and third quartiles. Takes 2 * (rounds + 4) dispatches of the
// pool slice, so prepare needs a --pool to match, e.g.
//   tqv_bench prepare ... --engines sqlite --sizes 10000 --pool 2000
//   tqv_bench bars ... --engines sqlite --sizes 10000 --pool 2000
//       --pool-slice 0:810 --rounds 400 --label offscreen
int bars(const DbOptions &o, const QCommandLineParser &p)
{
    const int pairs = p.value(QStringLiteral("rounds")).toInt();
    const Schema schema = readFixture(o.fixture);
    const long long perDispatch = baseRowsPerDispatch(schema);
    QTemporaryDir work;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, work.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, work.path());
    Bench bench(o, work.path());
    // Takes one engine and one size; as the sizes are sorted, it is the smallest of those given.
    const Target t = targetFor(o, o.engines.first(), o.sizes.first());
    Pool pool(t, perDispatch, o.pool, o.poolFrom, o.poolTo);
    std::vector<double> banded, plain, diff, ratio, bandedPaints, plainPaints, bandedPaintMs, plainPaintMs;
    // What the last run left behind for the bar; the calls below copy both before the next run
    // overwrites them.
    double paints = 0, paintMs = 0;
    const auto run = [&](bool band) {
        // The new bar goes in and settles before the counters are zeroed, so its first paints are
        // not charged to the removal.
        bench.useBar(band);
        barPaints().count = 0;
        barPaints().ns = 0;
        const double v = bench.tool(t, pool.next());
        paints = barPaints().count;
        paintMs = ms(barPaints().ns);
        return v;
    };
    // Four pairs of warm-up, counted from -4. With 400 rounds this makes 404 pairs and 808
    // dispatches, which the slice 0:810 in the example covers.
    for (int i = -4; i < pairs; ++i) {
        double b = 0, q = 0;
        double bp = 0, bm = 0, qp = 0, qm = 0;
        // Even turns start with the banded bar and odd ones with the plain, as i + 4 is never
        // negative.
        if ((i + 4) % 2 == 0) {
            b = run(true);
            bp = paints, bm = paintMs;
            q = run(false);
            qp = paints, qm = paintMs;
        } else {
            q = run(false);
            qp = paints, qm = paintMs;
            b = run(true);
            bp = paints, bm = paintMs;
        }
        if (i < 0)
            continue;
        bandedPaints.push_back(bp);
        plainPaints.push_back(qp);
        bandedPaintMs.push_back(bm);
        plainPaintMs.push_back(qm);
        banded.push_back(b);
        plain.push_back(q);
        // Banded minus plain, so a negative value means that the banded bar was quicker in that
        // pair.
        diff.push_back(b - q);
        ratio.push_back(b / q);
    }
    // Prints median, first quartile and third quartile with tabs between, the order the heading
    // line gives.
    const auto line = [](const char *name, const std::vector<double> &v) {
        std::printf("%s\t%.4f\t%.4f\t%.4f\n", name, quantile(v, 0.5), quantile(v, 0.25), quantile(v, 0.75));
    };
    std::printf("# %s %d pairs: median q1 q3\n", qPrintable(o.label), pairs);
    line("banded_ms", banded);
    line("plain_ms", plain);
    line("banded_minus_plain_ms", diff);
    line("banded_over_plain", ratio);
    line("banded_bar_paints", bandedPaints);
    line("plain_bar_paints", plainPaints);
    line("banded_bar_paint_ms", bandedPaintMs);
    line("plain_bar_paint_ms", plainPaintMs);
    std::fflush(stdout);
    return 0;
}

// ---------------------------------------------------------------------------
// window: for bench/rtt, one tool removal per line of standard input,
// "<parameter file> <number> <rows expected>", answered on standard output
// with the removal's time in milliseconds, or "error <text>". The window
// stays up between removals; whoever calls checks the database.

int window(const DbOptions &o)
{
    QTemporaryDir work;
    if (!work.isValid())
        fail(QStringLiteral("cannot make a work folder"));
    Bench bench(o, work.path());
    QTextStream in(stdin);
    QString line;
    while (in.readLineInto(&line)) {
        // The file's path may hold blanks: the number and the rows are the
        // last two words.
        const qsizetype last = line.lastIndexOf(QLatin1Char(' '));
        const qsizetype before = last > 0 ? line.lastIndexOf(QLatin1Char(' '), last - 1) : -1;
        if (before <= 0) {
            std::printf("error bad line\n");
        } else {
            try {
                const Removal r{line.mid(before + 1, last - before - 1), line.mid(last + 1).toLongLong()};
                const double t = bench.toolAt(line.left(before), r);
                std::printf("%.3f\n", t);
            } catch (const std::exception &e) {
                std::printf("error %s\n", QString::fromUtf8(e.what()).simplified().toUtf8().constData());
            }
        }
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The removals made here, and by the programs started here, are real
    // ones: their journal goes to a folder of this run and their system log
    // lines to a socket path nobody reads, unless bench/run already chose
    // both, never to the journal and the log of whoever runs the benchmark.
    QTemporaryDir state;
    if (qEnvironmentVariableIsEmpty("XDG_STATE_HOME") || qEnvironmentVariableIsEmpty("TQV_SYSLOG_SOCKET") ||
        qEnvironmentVariable("XDG_STATE_HOME") == QDir::homePath() + QStringLiteral("/.local/state")) {
        if (!state.isValid()) {
            std::fprintf(stderr, "bench: cannot make a state folder\n");
            return 1;
        }
        qputenv("XDG_STATE_HOME", state.filePath(QStringLiteral("state")).toLocal8Bit());
        qputenv("TQV_SYSLOG_SOCKET", state.filePath(QStringLiteral("no-syslog")).toLocal8Bit());
    }
    TimingApp app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarquelvimostan"));
    QApplication::setApplicationVersion(QStringLiteral("1.1.0"));

    QCommandLineParser p;
    p.addPositionalArgument(QStringLiteral("command"),
                            QStringLiteral("prepare, removal, startup, bars, report or window"));
    addDbOptions(p);
    p.addOptions({
        {QStringLiteral("rounds"), QStringLiteral("measured rounds or pairs"), QStringLiteral("n"),
         QStringLiteral("24")},
        {QStringLiteral("rows"), QStringLiteral("rows per table for the rows figure"), QStringLiteral("list"),
         QStringLiteral("1,100,10000")},
        {QStringLiteral("rows-pairs"), QStringLiteral("pairs for the rows figure"), QStringLiteral("n"),
         QStringLiteral("16")},
        {QStringLiteral("out"), QStringLiteral("results file (appended)"), QStringLiteral("file")},
        {QStringLiteral("tool"), QStringLiteral("start-up program"), QStringLiteral("file")},
        {QStringLiteral("bare"), QStringLiteral("bare Qt window program"), QStringLiteral("file")},
        {QStringLiteral("controls"), QStringLiteral("window with the same controls built plainly"),
         QStringLiteral("file")},
        {QStringLiteral("key"), QStringLiteral("dispatch number (statements)"), QStringLiteral("number")},
        {QStringLiteral("bound-pairs"), QStringLiteral("pairs of floor and bound statements"), QStringLiteral("n"),
         QStringLiteral("24")},
        {QStringLiteral("memory-rounds"), QStringLiteral("pairs for the peak memory after one removal"),
         QStringLiteral("n"), QStringLiteral("5")},
    });
    p.addHelpOption();
    p.process(app);
    const QString command = p.positionalArguments().value(0);
    try {
        if (command == QLatin1String("prepare"))
            return prepare(readDbOptions(p));
        if (command == QLatin1String("removal"))
            return removal(readDbOptions(p), p);
        if (command == QLatin1String("startup"))
            return startup(readDbOptions(p), p);
        if (command == QLatin1String("bars"))
            return bars(readDbOptions(p), p);
        if (command == QLatin1String("report"))
            return report(p);
        if (command == QLatin1String("window"))
            return window(readDbOptions(p));
        if (command == QLatin1String("statements")) {
            // The floor's nineteen statements for one number, one a line.
            QStringList each;
            statementsFor(p.value(QStringLiteral("key")), &each);
            std::printf("%s\n", qPrintable(each.join(QLatin1Char('\n'))));
            return 0;
        }
        std::fprintf(stderr, "usage: tqv_bench prepare|removal|startup|bars|report|window [options]\n");
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
