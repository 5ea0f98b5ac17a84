/*
 * Reads a fixture of SQL statements into a schema, then has SQLite or PostgreSQL fill the tables
 * itself from INSERT statements built here. generate works in a fixed order: tables, rows,
 * indexes, statistics. putBack deletes and reinserts chosen dispatches through the same insertSql,
 * so with a negative rowsPerTable they come out as generate wrote them. Both hand the tables out
 * through forEachTable, whose workers coordinate through an atomic table index and a locked error
 * text. Failures travel up as std::runtime_error.
 */
#include "BenchDb.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace bench
{
namespace
{

// Qt keeps connections under process-wide names, and adding a name again replaces the earlier
// connection. Worker threads draw names at the same time, hence the atomic.
std::atomic<int> connectionCounter{0};

QString uniqueName(const QString &prefix) { return prefix + QString::number(++connectionCounter); }

// The dispatch number as an SQL expression of the index column d.
QString keyExpr(Engine e)
{
    // Must yield the same text as dispatchKey: putBack deletes by that function's keys and inserts
    // by this expression.
    if (e == Engine::SQLite)
        return QStringLiteral("printf('%05dIC04%06dK', d % 100000, d / 100000)");
    // lpad cuts text longer than the given length where printf widens it, so the engines agree as
    // long as d / 100000 fits in six digits.
    return QStringLiteral("(lpad((d % 100000)::text, 5, '0') || 'IC04' || lpad((d / 100000)::text, 6, '0') || 'K')");
}

// Goes between single quotes unescaped, so it must contain none. With the 16-character key in
// front it is longer than the 40 characters valueExpr takes at most.
const QString filler = QStringLiteral(" MERCADERIA GENERAL SEGUN FACTURA COMERCIAL ADJUNTA AL DESPACHO");

// One column's value in generated row r of dispatch d.
QString valueExpr(Engine e, const Table &t, int i)
{
    const QString &col = t.columns.at(i);
    const QString &type = t.types.at(i);
    // Tested before the type, so the key column gets the whole dispatch number however it is
    // declared.
    if (col == t.key)
        return keyExpr(e);
    if (type.startsWith(QLatin1String("INTEGER")))
        return QStringLiteral("r");
    // For d = 100 and r = 2 this is 3 + 2 + 0.25 = 5.25.
    if (type.startsWith(QLatin1String("DECIMAL")))
        return QStringLiteral("((d % 97) + (r % 97) + 0.25)");
    static const QRegularExpression len(QStringLiteral("VARCHAR\\((\\d+)\\)"));
    const auto m = len.match(type);
    // VARCHAR(20) gives the key's 16 characters and four of the filler, VARCHAR(200) is held to 40
    // characters, and a type that matches nothing above gets 10.
    const int n = m.hasMatch() ? std::min(m.captured(1).toInt(), 40) : 10;
    return QStringLiteral("substr(%1 || '%2', 1, %3)").arg(keyExpr(e), filler).arg(n);
}

// WITH s(d) = the dispatches, g(r) = 1 .. rows: INSERT one table's rows.
QString insertSql(Engine e, const Table &t, const QString &dispatchSource, int rows)
{
    QStringList exprs;
    for (int i = 0; i < t.columns.size(); ++i)
        exprs << valueExpr(e, t, i);
    // For rows = 3 both forms give r = 1, 2, 3; the recursive one ends because r < 3 fails on its
    // last row.
    const QString rowsSource = e == Engine::SQLite
                                   ? QStringLiteral("SELECT 1 UNION ALL SELECT r + 1 FROM g WHERE r < %1").arg(rows)
                                   : QStringLiteral("SELECT generate_series(1, %1)").arg(rows);
    // All strings go in with one arg call, which substitutes in a single pass; chained calls could
    // take the percent signs in SQLite's printf format for place markers.
    return QStringLiteral("WITH %1 s(d) AS (%2), g(r) AS (%3) INSERT INTO %4 (%5) SELECT %6 FROM s CROSS JOIN g")
        .arg(e == Engine::SQLite ? QStringLiteral("RECURSIVE") : QString(), dispatchSource, rowsSource, t.name,
             t.columns.join(QStringLiteral(", ")), exprs.join(QStringLiteral(", ")));
}

// Both ends are included. The SQLite form selects from s, the name insertSql gives this source, so
// the two must change together.
QString rangeSource(Engine e, long long from, long long to)
{
    if (e == Engine::SQLite)
        return QStringLiteral("SELECT %1 UNION ALL SELECT d + 1 FROM s WHERE d < %2").arg(from).arg(to);
    return QStringLiteral("SELECT generate_series(%1::bigint, %2::bigint)").arg(from).arg(to);
}

// Needs at least one entry, as VALUES alone is not valid SQL; putBack returns early on an empty
// list.
QString listSource(const std::vector<long long> &ds)
{
    QStringList v;
    for (long long d : ds)
        v << QStringLiteral("(%1)").arg(d);
    return QStringLiteral("VALUES ") + v.join(QLatin1Char(','));
}

QString keyList(const std::vector<long long> &ds)
{
    QStringList v;
    for (long long d : ds)
        v << QLatin1Char('\'') + dispatchKey(d) + QLatin1Char('\'');
    return v.join(QLatin1Char(','));
}

// Runs job(db, table index) for every table, on up to threads connections of
// their own (PostgreSQL) or on db itself, one after another (SQLite, one writer).
void forEachTable(const Target &t, const Schema &s, int threads, QSqlDatabase *single,
                  const std::function<void(QSqlDatabase &, int)> &job)
{
    if (t.engine == Engine::SQLite || threads <= 1) {
        for (int i = 0; i < s.tables.size(); ++i)
            job(*single, i);
        return;
    }
    // Each worker takes the next untaken table, so a thread that drew small tables goes on to
    // others instead of idling.
    std::atomic<int> next{0};
    std::mutex errorLock;
    std::string error;
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&] {
            const QString name = uniqueName(QStringLiteral("bench-worker-"));
            // An exception that left the thread's function would end the program, so its text is
            // kept and thrown again after the join.
            try {
                // A Qt connection may be used only in the thread that made it, so the workers
                // cannot borrow single.
                QSqlDatabase db = openConnection(t, name);
                for (int i = next++; i < s.tables.size(); i = next++)
                    job(db, i);
                db.close();
            } catch (const std::exception &ex) {
                std::lock_guard<std::mutex> g(errorLock);
                // When several workers fail, the last to get here is reported. The others go on
                // with the remaining tables.
                error = ex.what();
            }
            // db went out of scope with the try block; Qt warns when a connection is removed while
            // a handle to it is left.
            QSqlDatabase::removeDatabase(name);
        });
    }
    // The workers refer to this function's locals, so they must end before it returns. After the
    // join, error can be read without the lock.
    for (auto &th : pool)
        th.join();
    if (!error.empty())
        throw std::runtime_error(error);
}

void progress(const QString &text)
{
    std::fprintf(stderr, "bench: %s\n", qPrintable(text));
    std::fflush(stderr);
}

} // namespace

QString Target::iniText() const
{
    QString s = QStringLiteral("[HISTORIAL]\ndriver=%1\ndatabase=%2\n").arg(driver(), database);
    if (engine == Engine::PostgreSQL)
        s += QStringLiteral("host=%1\nport=%2\nuser=%3\n").arg(host).arg(port).arg(user);
    return s;
}

void Target::configure(QSqlDatabase &db) const
{
    db.setDatabaseName(database);
    if (engine == Engine::PostgreSQL) {
        db.setHostName(host);
        db.setPort(port);
        db.setUserName(user);
    }
}

// Host, port and user stay the same. PostgreSQL does not drop a database over a connection to that
// same database, so generate needs another one to connect to.
Target Target::maintenance() const
{
    Target m = *this;
    m.database = QStringLiteral("postgres");
    return m;
}

// For d = 1234567 the remainder 34567 comes first and the quotient 12 after it: 34567IC04000012K.
// Neighbouring indices thus differ in their leading digits.
QString dispatchKey(long long d) { return QString::asprintf("%05lldIC04%06lldK", d % 100000, d / 100000); }

Schema readFixture(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        throw std::runtime_error("cannot read " + path.toStdString());
    // Only lines that start with -- are dropped; a comment behind code stays in its statement, and
    // a semicolon in it would split that statement.
    QStringList lines;
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
        if (!line.trimmed().startsWith(QLatin1String("--")))
            lines << line;
    Schema s;
    // The greedy body runs to the last parenthesis, so the inner ones of DECIMAL(15,3) stay part
    // of it.
    static const QRegularExpression create(QStringLiteral("^CREATE\\s+TABLE\\s+(\\w+)\\s*\\((.*)\\)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    for (QString stmt : lines.join(QLatin1Char('\n')).split(QLatin1Char(';'))) {
        stmt = stmt.trimmed();
        if (stmt.isEmpty())
            continue;
        const auto m = create.match(stmt);
        // Whatever is not a CREATE TABLE is kept as an index statement; generate runs it only for
        // a table it names after ON.
        if (!m.hasMatch()) {
            s.createIndexes << stmt;
            continue;
        }
        s.createTables << stmt;
        Table t;
        t.name = m.captured(1);
        // Columns split at commas outside parentheses (DECIMAL(15,3)).
        QString body = m.captured(2), piece;
        int depth = 0;
        QStringList defs;
        for (QChar c : body) {
            if (c == QLatin1Char('('))
                ++depth;
            if (c == QLatin1Char(')'))
                --depth;
            // In "A DECIMAL(15,3), B INTEGER" the comma after 15 is met at depth 1 and kept; the
            // next one, at depth 0, ends the definition.
            if (c == QLatin1Char(',') && depth == 0) {
                defs << piece.trimmed();
                piece.clear();
            } else {
                piece += c;
            }
        }
        defs << piece.trimmed();
        for (const QString &def : defs) {
            // The type is the second word alone, so the fixture must write it without inner
            // spaces. Each definition counts as a column, which leaves no room for table
            // constraints.
            const QStringList words = def.simplified().split(QLatin1Char(' '));
            t.columns << words.at(0);
            t.types << words.value(1).toUpper();
        }
        t.key =
            t.name == QLatin1String("CARATULA_CARATULA") ? QStringLiteral("DESPACHO") : QStringLiteral("IDN_DESPACHO");
        if (!t.columns.contains(t.key))
            throw std::runtime_error("table " + t.name.toStdString() + " has no key column");
        s.tables << t;
    }
    // Catches a CREATE TABLE the pattern missed, which would otherwise sit unnoticed among the
    // index statements.
    if (s.tables.size() != 19)
        throw std::runtime_error("the fixture does not hold nineteen tables");
    return s;
}

int baseRows(const Table &t) { return t.name == QLatin1String("CARATULA_CARATULA") ? 1 : 3; }

long long baseRowsPerDispatch(const Schema &s)
{
    long long n = 0;
    for (const Table &t : s.tables)
        n += baseRows(t);
    return n;
}

// On success the caller must let go of its handles before it calls removeDatabase with this name.
QSqlDatabase openConnection(const Target &t, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(t.driver(), name);
    t.configure(db);
    if (!db.open()) {
        // The order matters: the text is read while the handle is still valid, and the handle is
        // dropped before the name is removed.
        const QString err = db.lastError().text();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        throw std::runtime_error("cannot open " + t.database.toStdString() + ": " + err.toStdString());
    }
    return db;
}

void exec(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        throw std::runtime_error(q.lastError().text().toStdString() + " in: " + sql.left(300).toStdString());
}

long long scalar(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // A query without rows counts as a failure too; a NULL value comes back as 0.
    if (!q.exec(sql) || !q.next())
        throw std::runtime_error(q.lastError().text().toStdString() + " in: " + sql.left(300).toStdString());
    return q.value(0).toLongLong();
}

void generate(const Target &t, const Schema &s, int threads)
{
    if (t.engine == Engine::SQLite) {
        QFile::remove(t.database);
        // A journal left from an earlier file could be taken for one that belongs to the new
        // database.
        QFile::remove(t.database + QStringLiteral("-journal"));
        QFile out(t.database);
        if (!out.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot create " + t.database.toStdString());
        out.close();
    } else {
        const QString name = uniqueName(QStringLiteral("bench-admin-"));
        {
            QSqlDatabase admin = openConnection(t.maintenance(), name);
            // The name goes in unquoted and PostgreSQL folds it to lower case, while
            // openConnection uses it as written, so it must be a plain lower-case identifier.
            exec(admin, QStringLiteral("DROP DATABASE IF EXISTS %1").arg(t.database));
            exec(admin, QStringLiteral("CREATE DATABASE %1").arg(t.database));
            admin.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    const QString name = uniqueName(QStringLiteral("bench-gen-"));
    {
        QSqlDatabase db = openConnection(t, name);
        if (t.engine == Engine::SQLite) {
            // Bulk load only: the benchmark itself runs with SQLite's defaults.
            exec(db, QStringLiteral("PRAGMA journal_mode = OFF"));
            exec(db, QStringLiteral("PRAGMA synchronous = OFF"));
            // A negative cache_size counts KiB, so this allows about 1 GB.
            exec(db, QStringLiteral("PRAGMA cache_size = -1000000"));
            exec(db, QStringLiteral("PRAGMA temp_store = MEMORY"));
        }
        for (const QString &c : s.createTables)
            exec(db, c);
        // Rows first, indexes after: one sort per index instead of millions of
        // random inserts into a growing tree.
        const long long chunk = 250000;
        forEachTable(t, s, threads, &db, [&](QSqlDatabase &c, int i) {
            const Table &tb = s.tables.at(i);
            progress(QStringLiteral("%1 %2 dispatches: filling %3").arg(t.engineLabel()).arg(t.size).arg(tb.name));
            if (t.engine == Engine::SQLite)
                exec(c, QStringLiteral("BEGIN"));
            // The range's end is included, hence the - 1: a size of 600000 gives 0-249999,
            // 250000-499999 and 500000-599999.
            for (long long from = 0; from < t.size; from += chunk)
                exec(c, insertSql(t.engine, tb, rangeSource(t.engine, from, std::min(t.size, from + chunk) - 1),
                                  baseRows(tb)));
            if (t.engine == Engine::SQLite)
                exec(c, QStringLiteral("COMMIT"));
        });
        // Starts only after the first pass has returned, so each table is full before its indexes
        // are built.
        forEachTable(t, s, threads, &db, [&](QSqlDatabase &c, int i) {
            const Table &tb = s.tables.at(i);
            progress(QStringLiteral("%1 %2 dispatches: indexing %3").arg(t.engineLabel()).arg(t.size).arg(tb.name));
            // The spaces around the name keep a table from matching another whose name merely
            // begins with it, so the fixture needs a space before the column list.
            for (const QString &ix : s.createIndexes)
                if (ix.contains(QStringLiteral(" ON %1 ").arg(tb.name)))
                    exec(c, ix);
            // VACUUM cannot run inside a transaction block; here it is a statement of its own.
            if (t.engine == Engine::PostgreSQL)
                exec(c, QStringLiteral("VACUUM ANALYZE %1").arg(tb.name));
        });
        if (t.engine == Engine::SQLite)
            exec(db, QStringLiteral("ANALYZE"));
        else
            exec(db, QStringLiteral("CHECKPOINT")); // lets the server recycle the load's WAL
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// The dispatches must be distinct: a repeated one is deleted once but inserted twice, as each
// entry becomes a row of the VALUES list.
void putBack(const Target &t, const Schema &s, const std::vector<long long> &ds, int rowsPerTable, int threads)
{
    if (ds.empty())
        return;
    const QString name = uniqueName(QStringLiteral("bench-putback-"));
    {
        QSqlDatabase db = openConnection(t, name);
        // On SQLite all tables are handled on db, so one transaction covers them. On PostgreSQL
        // each statement commits by itself.
        if (t.engine == Engine::SQLite)
            exec(db, QStringLiteral("BEGIN"));
        const QString keys = keyList(ds);
        forEachTable(t, s, threads, &db, [&](QSqlDatabase &c, int i) {
            const Table &tb = s.tables.at(i);
            exec(c, QStringLiteral("DELETE FROM %1 WHERE %2 IN (%3)").arg(tb.name, tb.key, keys));
            exec(c, insertSql(t.engine, tb, listSource(ds), rowsPerTable < 0 ? baseRows(tb) : rowsPerTable));
        });
        if (t.engine == Engine::SQLite)
            exec(db, QStringLiteral("COMMIT"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

std::vector<long long> poolIndices(long long size, int count)
{
    // 7919 is prime and divides neither 10,000 nor 1,000,000, so the indices
    // are distinct for count <= size.
    std::vector<long long> v;
    // For size 10000 the indices start 17, 7936, 5855. A size below count gives only size entries,
    // and a size of 0 none, without reaching the modulo.
    for (long long j = 0; j < count && j < size; ++j)
        v.push_back((j * 7919 + 17) % size);
    return v;
}

} // namespace bench
