/*
 * Makes a throwaway database for one test case and gives the test its own way in, apart from the
 * component under test. create() builds a uniquely named database on the server, or a file on
 * SQLite, runs the schema through a named Qt connection, then writes the parameter file and points
 * QVXMAIN_INI at it. A step that fails there leaves its reason in m_error and ends the
 * construction, so ok() must be checked before anything else. The seeding and counting methods
 * share that one named connection, which stays registered until the destructor removes it and
 * drops the server database.
 */
#include "support/ClearanceDb.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QUuid>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>

namespace tqvtest
{
namespace
{

// Counted across the whole program, so two fixtures alive at once never share a connection or
// database name; the first case gets 1.
std::atomic<int> serial{0};

// One folder per test program for the ODBC driver manager's files, set in
// ODBCINI and ODBCSYSINI before the first connection. Each case adds a DSN of
// its own, named after its database, to the one odbc.ini.
QString odbcDsn(Engine engine, const Server &s, const QString &database)
{
    // Static, so the folder outlives each case and is removed when the program ends.
    static QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("odbc.ini"));
    // True only on the first call: the append below creates odbc.ini, and later calls leave the
    // environment alone.
    if (!QFile::exists(ini)) {
        QFile inst(dir.filePath(QStringLiteral("odbcinst.ini")));
        inst.open(QIODevice::WriteOnly);
        qputenv("ODBCINI", ini.toLocal8Bit());
        qputenv("ODBCSYSINI", dir.path().toLocal8Bit());
    }
    QFile file(ini);
    file.open(QIODevice::Append);
    // Each arg() call fills the lowest markers still left. In the second form the first call takes
    // %1 to %3, the port becomes %4 and the user %5; %1 occurs twice, so the database names both
    // the section and the Database key.
    if (engine == Engine::MariaDBOdbc)
        file.write(QStringLiteral("[%1]\nDriver=%2\nServer=localhost\nSocket=%3\nUser=%4\nDatabase=%1\n\n")
                       .arg(database, s.mariadbOdbcDriver, s.mysqlSocket, s.mysqlUser)
                       .toUtf8());
    else
        file.write(QStringLiteral("[%1]\nDriver=%2\nServername=%3\nPort=%4\nUsername=%5\nDatabase=%1\n\n")
                       .arg(database, engine == Engine::OdbcAnsi ? s.odbcDriverAnsi : s.odbcDriver, s.pgHost)
                       .arg(s.pgPort)
                       .arg(s.pgUser)
                       .toUtf8());
    return database;
}

// A statement run on a connection: the rows it affected, or nullopt with the
// statement and the reason in error.
std::optional<qlonglong> execOn(const QSqlDatabase &db, const QString &sql, QString *error)
{
    // nullopt means failure only. A statement whose row count the driver cannot tell still
    // succeeds, with -1.
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        if (error)
            *error = sql + QStringLiteral(": ") + q.lastError().text();
        return std::nullopt;
    }
    return q.numRowsAffected();
}

// The first column of the first row a query answers.
std::optional<qlonglong> scalarOn(const QSqlDatabase &db, const QString &sql, QString *error)
{
    QSqlQuery q(db);
    // A query that runs but returns no row also gives nullopt. A NULL in the first column reads as
    // 0.
    if (!q.exec(sql) || !q.next()) {
        if (error)
            *error = sql + QStringLiteral(": ") + q.lastError().text();
        return std::nullopt;
    }
    return q.value(0).toLongLong();
}

} // namespace

// --- Direct ------------------------------------------------------------------

Direct::Direct(const QString &driver, const QString &database, const QString &host, int port, const QString &user,
               const QString &options)
    : m_name(QStringLiteral("tqvtest-direct-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, m_name);
    db.setDatabaseName(database);
    if (!host.isEmpty())
        db.setHostName(host);
    // The default of -1 leaves the port unset, so the driver uses its own.
    if (port > 0)
        db.setPort(port);
    if (!user.isEmpty())
        db.setUserName(user);
    db.setConnectOptions(options);
    if (!db.open())
        m_error = QStringLiteral("cannot open %1 %2: %3").arg(driver, database, db.lastError().text());
}

Direct::~Direct()
{
    {
        // The inner block destroys the handle before removeDatabase(), which warns and breaks open
        // queries if a copy is still alive. The false argument keeps the lookup from opening a
        // closed connection.
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

QSqlDatabase Direct::db() const { return QSqlDatabase::database(m_name, false); }

std::optional<qlonglong> Direct::exec(const QString &sql, QString *error) { return execOn(db(), sql, error); }

std::optional<qlonglong> Direct::scalar(const QString &sql, QString *error) { return scalarOn(db(), sql, error); }

// --- ClearanceDb -------------------------------------------------------------

ClearanceDb::ClearanceDb(Engine engine) : m_engine(engine)
{
    const QString missing = missingServer(engine);
    if (!missing.isEmpty()) {
        fail(missing);
        return;
    }
    m_server = Server::fromEnvironment();
    create();
}

// Skips the missingServer() check, so an unreachable server shows up as a failed open in create().
ClearanceDb::ClearanceDb(Engine engine, const Server &server) : m_engine(engine), m_server(server) { create(); }

// A connection straight to the server, outside the component.
QSqlDatabase ClearanceDb::connection(const QString &name, const QString &database) const
{
    // Only registers and configures; the caller opens the connection and later removes it by name.
    // The database argument is ignored for SQLite. There is no QODBC branch: the ODBC engines are
    // prepared and inspected through QPSQL or QMYSQL, leaving ODBC to the component.
    QSqlDatabase db;
    if (m_engine == Engine::SQLite) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbPath());
    } else if (isPostgres(m_engine)) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(m_server.pgHost);
        db.setPort(m_server.pgPort);
        db.setUserName(m_server.pgUser);
        db.setDatabaseName(database);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
        db.setUserName(m_server.mysqlUser);
        db.setDatabaseName(database);
        db.setConnectOptions(QStringLiteral("UNIX_SOCKET=") + m_server.mysqlSocket);
    }
    return db;
}

void ClearanceDb::create()
{
    // Saved before the first step that can fail, because the destructor restores from these two
    // members. The flag is needed since qgetenv() answers an empty array both for an unset
    // variable and for an empty one.
    m_hadPreviousIni = qEnvironmentVariableIsSet("QVXMAIN_INI");
    m_previousIni = qgetenv("QVXMAIN_INI");
    const int n = ++serial;
    m_direct = QStringLiteral("tqvtest-clearance-%1").arg(n);
    if (!m_temp.isValid()) {
        fail(QStringLiteral("no se pudo crear la carpeta temporal"));
        return;
    }
    const QStringList schema = fixtureStatements();
    if (schema.size() < 38) {
        fail(QStringLiteral("no se pudo leer el esquema " TQV_FIXTURE_SQL));
        return;
    }

    // For a program called tst_Box with process id 4120, the first case gets tqv_tst_box_4120_1.
    // The lower case matters on PostgreSQL: it folds the unquoted name in CREATE DATABASE, while a
    // connection asks for the name exactly as written.
    if (m_engine != Engine::SQLite) {
        m_dbName = QStringLiteral("tqv_%1_%2_%3")
                       .arg(QCoreApplication::applicationName().toLower())
                       .arg(QCoreApplication::applicationPid())
                       .arg(n);
        // The new database does not exist yet, so a short-lived second connection to an existing
        // one creates it. Its reason for failing is kept in why, outside the block, so that the
        // handles are gone before removeDatabase().
        const QString admin = m_direct + QStringLiteral("-admin");
        QString why;
        {
            QSqlDatabase db = connection(admin, isMariaDB(m_engine) ? m_server.mysqlDb : m_server.pgDb);
            if (!db.open()) {
                why = db.lastError().text();
            } else {
                QSqlQuery q(db);
                // Binary, no-pad collation on MariaDB: keys compare exactly.
                const QString create = isMariaDB(m_engine)
                                           ? QStringLiteral("CREATE DATABASE %1 CHARACTER SET utf8mb4 COLLATE "
                                                            "utf8mb4_nopad_bin")
                                           : QStringLiteral("CREATE DATABASE %1");
                if (!q.exec(create.arg(m_dbName)))
                    why = q.lastError().text();
            }
        }
        QSqlDatabase::removeDatabase(admin);
        if (!why.isEmpty()) {
            // An empty name tells the destructor there is nothing to drop. If the schema fails
            // later, the name stays and the half-built database is dropped.
            m_dbName.clear();
            fail(QStringLiteral("no se pudo crear la base de prueba: ") + why);
            return;
        }
    }

    QSqlDatabase db = connection(m_direct, m_dbName);
    if (!db.open()) {
        fail(QStringLiteral("no se pudo abrir la base de prueba: ") + db.lastError().text());
        return;
    }
    QSqlQuery q(db);
    for (const QString &s : schema)
        if (!q.exec(s)) {
            fail(QStringLiteral("el esquema falló en «%1»: %2").arg(s, q.lastError().text()));
            return;
        }
    if (isOdbc(m_engine))
        odbcDsn(m_engine, m_server, m_dbName);
    // The file is complete before select() makes it the current one.
    writeIni(QStringLiteral("[HISTORIAL]\n") + section());
    select();
}

ClearanceDb::~ClearanceDb()
{
    {
        // The fixture's own connection is closed first, so that it does not hold the database
        // while it is dropped.
        QSqlDatabase db = QSqlDatabase::database(m_direct, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_direct);
    if (!m_dbName.isEmpty()) {
        const QString admin = m_direct + QStringLiteral("-drop");
        {
            QSqlDatabase db = connection(admin, isMariaDB(m_engine) ? m_server.mysqlDb : m_server.pgDb);
            if (db.open()) {
                QSqlQuery q(db);
                // PostgreSQL refuses to drop a database that still has sessions; FORCE ends those
                // that a test or the component left open.
                q.exec((isMariaDB(m_engine) ? QStringLiteral("DROP DATABASE %1")
                                            : QStringLiteral("DROP DATABASE %1 WITH (FORCE)"))
                           .arg(m_dbName));
            }
        }
        QSqlDatabase::removeDatabase(admin);
    }
    if (m_hadPreviousIni)
        qputenv("QVXMAIN_INI", m_previousIni);
    else
        qunsetenv("QVXMAIN_INI");
}

QString ClearanceDb::fail(const QString &why)
{
    m_error = engineName(m_engine) + QStringLiteral(": ") + why;
    return m_error;
}

QString ClearanceDb::section(const QString &hostOverride) const
{
    switch (m_engine) {
    case Engine::SQLite:
        return QStringLiteral("driver=QSQLITE\ndatabase=%1\n").arg(dbPath());
    case Engine::PostgreSQL:
        return QStringLiteral("driver=QPSQL\ndatabase=%1\nhost=%2\nport=%3\nuser=%4\n")
            .arg(m_dbName, hostOverride.isEmpty() ? m_server.pgHost : hostOverride)
            .arg(m_server.pgPort)
            .arg(m_server.pgUser);
    // Here database= carries the DSN name, which odbcDsn() made equal to the database name;
    // server, port and user stand in odbc.ini.
    case Engine::ODBC:
    case Engine::OdbcAnsi:
    case Engine::MariaDBOdbc:
        return QStringLiteral("driver=QODBC\ndatabase=%1\n").arg(m_dbName);
    case Engine::MariaDB:
    case Engine::MariaDBNative:
        return QStringLiteral("driver=%1\ndatabase=%2\nuser=%3\noptions=UNIX_SOCKET=%4\n")
            .arg(m_engine == Engine::MariaDB ? QStringLiteral("QMYSQL") : QStringLiteral("QMARIADB"), m_dbName,
                 m_server.mysqlUser, m_server.mysqlSocket);
    }
    return {};
}

void ClearanceDb::writeIni(const QString &text) const { writeIni(text.toUtf8()); }

// Replaces the whole file, so the text must bring its own [HISTORIAL] line; section() gives only
// the keys. The byte form lets a test write content that is not valid UTF-8.
void ClearanceDb::writeIni(const QByteArray &bytes) const
{
    QFile f(iniPath());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// Needed when two fixtures are alive: the later one takes the variable over on construction, and
// this gives it back to the earlier one.
void ClearanceDb::select() const { qputenv("QVXMAIN_INI", iniPath().toLocal8Bit()); }

QSqlDatabase ClearanceDb::db() const { return QSqlDatabase::database(m_direct, false); }

bool ClearanceDb::reconnect(QString *error)
{
    QSqlDatabase d = db();
    d.close();
    if (d.open())
        return true;
    if (error)
        *error = d.lastError().text();
    return false;
}

// The object is returned even if opening failed, so the caller checks its ok().
std::unique_ptr<Direct> ClearanceDb::direct() const
{
    if (m_engine == Engine::SQLite)
        return std::make_unique<Direct>(QStringLiteral("QSQLITE"), dbPath());
    if (isPostgres(m_engine))
        return std::make_unique<Direct>(QStringLiteral("QPSQL"), m_dbName, m_server.pgHost, m_server.pgPort,
                                        m_server.pgUser);
    return std::make_unique<Direct>(QStringLiteral("QMYSQL"), m_dbName, QString(), -1, m_server.mysqlUser,
                                    QStringLiteral("UNIX_SOCKET=") + m_server.mysqlSocket);
}

// Names cannot be bound, so table and column go into the SQL text and only the dispatch is a
// parameter. No transaction is opened here: rows inserted before a failure remain.
bool ClearanceDb::insert(const QString &tabla, const QString &columna, const QString &despacho, int rows)
{
    QSqlQuery q(db());
    if (!q.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (?)").arg(tabla, columna)))
        return false;
    for (int i = 0; i < rows; ++i) {
        q.bindValue(0, despacho);
        if (!q.exec()) {
            qWarning() << "insert" << tabla << despacho << q.lastError().text();
            return false;
        }
    }
    return true;
}

// The index follows tablas(), as counts() does: with rows(i) = i + 1 on empty tables, counts()
// begins 1, 2, 3.
bool ClearanceDb::seed(const QString &despacho, const std::function<int(int)> &rows)
{
    const QList<Tabla> list = tablas();
    for (int i = 0; i < list.size(); ++i)
        if (!insert(list[i].tabla, list[i].columna, despacho, rows(i)))
            return false;
    return true;
}

bool ClearanceDb::seed(const QString &despacho, int n, QString *error)
{
    QSqlDatabase d = db();
    // One transaction for all tables, so a failed insert rolls back the rows of the earlier ones
    // too.
    d.transaction();
    for (const Tabla &t : tablas()) {
        QSqlQuery q(d);
        q.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (?)").arg(t.tabla, t.columna));
        for (const QString &who : QStringList{despacho, otroDespacho}) {
            // With n = 3 each table gets four rows: three of despacho and one of otroDespacho.
            // Passing otroDespacho itself matches both rounds and gives 2n.
            for (int i = 0; i < (who == despacho ? n : 1); ++i) {
                q.addBindValue(who);
                if (!q.exec()) {
                    if (error)
                        *error = q.lastError().text();
                    d.rollback();
                    return false;
                }
            }
        }
    }
    return d.commit();
}

qlonglong ClearanceDb::count(const QString &tabla, const QString &columna, const QString &despacho)
{
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?").arg(tabla, columna));
    q.bindValue(0, despacho);
    // -1 marks a failed query, apart from 0 for no matching rows.
    if (!q.exec() || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

QList<qlonglong> ClearanceDb::counts(const QString &despacho)
{
    QList<qlonglong> list;
    // A failed count stays in the list as -1, so positions still match tablas().
    for (const Tabla &t : tablas())
        list << count(t.tabla, t.columna, despacho);
    return list;
}

// Counts the rows of every dispatch, so a test can tell whether a removal touched others.
qlonglong ClearanceDb::total(const QString &tabla)
{
    QSqlQuery q(db());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(tabla)) || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

qlonglong ClearanceDb::totalAll()
{
    qlonglong sum = 0;
    for (const Tabla &t : tablas())
        sum += total(t.tabla);
    return sum;
}

std::optional<qlonglong> ClearanceDb::exec(const QString &sql, QString *error) { return execOn(db(), sql, error); }

std::optional<qlonglong> ClearanceDb::scalar(const QString &sql, QString *error) { return scalarOn(db(), sql, error); }

} // namespace tqvtest
