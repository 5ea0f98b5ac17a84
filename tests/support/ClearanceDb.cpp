#include "ClearanceDb.h"

#include "removal/Mod_Main.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>

namespace tqvtest
{
namespace
{

std::atomic<int> serial{0};

QString env(const char *name) { return qEnvironmentVariable(name); }

// One folder per test program for the ODBC driver manager's files, set in
// ODBCINI and ODBCSYSINI before the first connection. Each case adds a DSN of
// its own, named after its database, to the one odbc.ini.
QString odbcDsn(Engine engine, const QString &database)
{
    static QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("odbc.ini"));
    if (!QFile::exists(ini)) {
        QFile inst(dir.filePath(QStringLiteral("odbcinst.ini")));
        inst.open(QIODevice::WriteOnly);
        qputenv("ODBCINI", ini.toLocal8Bit());
        qputenv("ODBCSYSINI", dir.path().toLocal8Bit());
    }
    QFile file(ini);
    file.open(QIODevice::Append);
    if (engine == Engine::MariaDBOdbc)
        file.write(QStringLiteral("[%1]\nDriver=%2\nServer=localhost\nSocket=%3\nUser=%4\nDatabase=%1\n\n")
                       .arg(database, env("TQV_MARIADB_ODBC_DRIVER"), env("TQV_MYSQL_SOCKET"), env("TQV_MYSQL_USER"))
                       .toUtf8());
    else
        file.write(QStringLiteral("[%1]\nDriver=%2\nServername=%3\nPort=%4\nUsername=%5\nDatabase=%1\n\n")
                       .arg(database, env(engine == Engine::OdbcAnsi ? "TQV_ODBC_DRIVER_ANSI" : "TQV_ODBC_DRIVER"),
                            env("TQV_PG_HOST"), env("TQV_PG_PORT"), env("TQV_PG_USER"))
                       .toUtf8());
    return database;
}

// A connection straight to the server, outside the component.
QSqlDatabase directConnection(Engine engine, const QString &name, const QString &database, const QString &file)
{
    QSqlDatabase db;
    switch (engine) {
    case Engine::SQLite:
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        break;
    case Engine::PostgreSQL:
    case Engine::ODBC:
    case Engine::OdbcAnsi:
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(env("TQV_PG_HOST"));
        db.setPort(env("TQV_PG_PORT").toInt());
        db.setUserName(env("TQV_PG_USER"));
        db.setDatabaseName(database);
        break;
    case Engine::MariaDB:
    case Engine::MariaDBNative:
    case Engine::MariaDBOdbc:
        db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
        db.setUserName(env("TQV_MYSQL_USER"));
        db.setDatabaseName(database);
        db.setConnectOptions(QStringLiteral("UNIX_SOCKET=") + env("TQV_MYSQL_SOCKET"));
        break;
    }
    return db;
}

} // namespace

QString engineName(Engine engine)
{
    switch (engine) {
    case Engine::SQLite:
        return QStringLiteral("SQLite");
    case Engine::PostgreSQL:
        return QStringLiteral("PostgreSQL");
    case Engine::ODBC:
        return QStringLiteral("ODBC");
    case Engine::MariaDB:
        return QStringLiteral("MariaDB");
    case Engine::OdbcAnsi:
        return QStringLiteral("ODBC ANSI");
    case Engine::MariaDBNative:
        return QStringLiteral("MariaDB QMARIADB");
    case Engine::MariaDBOdbc:
        return QStringLiteral("MariaDB ODBC");
    }
    return {};
}

QString missingServer(Engine engine)
{
    QStringList needed;
    if (isPostgres(engine))
        needed << QStringLiteral("TQV_PG_HOST") << QStringLiteral("TQV_PG_PORT") << QStringLiteral("TQV_PG_DB")
               << QStringLiteral("TQV_PG_USER");
    if (engine == Engine::ODBC)
        needed << QStringLiteral("TQV_ODBC_DRIVER");
    if (engine == Engine::OdbcAnsi)
        needed << QStringLiteral("TQV_ODBC_DRIVER_ANSI");
    if (isMariaDB(engine))
        needed << QStringLiteral("TQV_MYSQL_SOCKET") << QStringLiteral("TQV_MYSQL_DB")
               << QStringLiteral("TQV_MYSQL_USER");
    if (engine == Engine::MariaDBOdbc)
        needed << QStringLiteral("TQV_MARIADB_ODBC_DRIVER");
    QStringList missing;
    for (const QString &n : needed)
        if (qEnvironmentVariableIsEmpty(n.toLatin1().constData()))
            missing << n;
    if (missing.isEmpty())
        return {};
    return QStringLiteral("sin servidor %1 (faltan %2; ./test.sh los arranca con scripts/test-servers.sh)")
        .arg(engineName(engine), missing.join(QStringLiteral(", ")));
}

ClearanceDb::ClearanceDb(Engine engine) : m_engine(engine)
{
    m_hadPreviousIni = qEnvironmentVariableIsSet("QVXMAIN_INI");
    m_previousIni = qgetenv("QVXMAIN_INI");
    const int n = ++serial;
    m_direct = QStringLiteral("tqvtest-direct-%1").arg(n);
    if (!m_temp.isValid()) {
        fail(QStringLiteral("no se pudo crear la carpeta temporal"));
        return;
    }
    const QStringList schema = fixtureStatements();
    if (schema.size() < 38) {
        fail(QStringLiteral("no se pudo leer el esquema " TQV_FIXTURE_SQL));
        return;
    }

    if (engine != Engine::SQLite) {
        m_dbName = QStringLiteral("tqv_%1_%2_%3")
                       .arg(QCoreApplication::applicationName().toLower())
                       .arg(QCoreApplication::applicationPid())
                       .arg(n);
        const QString admin = m_direct + QStringLiteral("-admin");
        QString why;
        {
            QSqlDatabase db =
                directConnection(engine, admin, isMariaDB(engine) ? env("TQV_MYSQL_DB") : env("TQV_PG_DB"), QString());
            if (!db.open()) {
                why = db.lastError().text();
            } else {
                QSqlQuery q(db);
                // Binary, no-pad collation on MariaDB: keys compare exactly.
                const QString create = isMariaDB(engine)
                                           ? QStringLiteral("CREATE DATABASE %1 CHARACTER SET utf8mb4 COLLATE "
                                                            "utf8mb4_nopad_bin")
                                           : QStringLiteral("CREATE DATABASE %1");
                if (!q.exec(create.arg(m_dbName)))
                    why = q.lastError().text();
            }
        }
        QSqlDatabase::removeDatabase(admin);
        if (!why.isEmpty()) {
            m_dbName.clear();
            fail(QStringLiteral("no se pudo crear la base de prueba: ") + why);
            return;
        }
    }

    QSqlDatabase db = directConnection(engine, m_direct, m_dbName, m_temp.filePath(QStringLiteral("historial.db")));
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
    if (engine == Engine::ODBC || engine == Engine::OdbcAnsi || engine == Engine::MariaDBOdbc)
        odbcDsn(engine, m_dbName);
    writeIni(QStringLiteral("[HISTORIAL]\n") + section());
    select();
}

ClearanceDb::~ClearanceDb()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_direct, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_direct);
    if (!m_dbName.isEmpty()) {
        const QString admin = m_direct + QStringLiteral("-drop");
        {
            QSqlDatabase db = directConnection(m_engine, admin,
                                               isMariaDB(m_engine) ? env("TQV_MYSQL_DB") : env("TQV_PG_DB"), QString());
            if (db.open()) {
                QSqlQuery q(db);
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
        return QStringLiteral("driver=QSQLITE\ndatabase=%1\n").arg(m_temp.filePath(QStringLiteral("historial.db")));
    case Engine::PostgreSQL:
        return QStringLiteral("driver=QPSQL\ndatabase=%1\nhost=%2\nport=%3\nuser=%4\n")
            .arg(m_dbName, hostOverride.isEmpty() ? env("TQV_PG_HOST") : hostOverride, env("TQV_PG_PORT"),
                 env("TQV_PG_USER"));
    case Engine::ODBC:
    case Engine::OdbcAnsi:
    case Engine::MariaDBOdbc:
        return QStringLiteral("driver=QODBC\ndatabase=%1\n").arg(m_dbName);
    case Engine::MariaDB:
    case Engine::MariaDBNative:
        return QStringLiteral("driver=%1\ndatabase=%2\nuser=%3\noptions=UNIX_SOCKET=%4\n")
            .arg(m_engine == Engine::MariaDB ? QStringLiteral("QMYSQL") : QStringLiteral("QMARIADB"), m_dbName,
                 env("TQV_MYSQL_USER"), env("TQV_MYSQL_SOCKET"));
    }
    return {};
}

void ClearanceDb::writeIni(const QString &text) const
{
    QFile f(iniPath());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.toUtf8());
}

void ClearanceDb::select() const { qputenv("QVXMAIN_INI", iniPath().toLocal8Bit()); }

bool ClearanceDb::insert(const QString &tabla, const QString &columna, const QString &despacho, int rows)
{
    QSqlQuery q(QSqlDatabase::database(m_direct));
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

bool ClearanceDb::seed(const QString &despacho, const std::function<int(int)> &rows)
{
    const QList<Tabla> list = tablas();
    for (int i = 0; i < list.size(); ++i)
        if (!insert(list[i].tabla, list[i].columna, despacho, rows(i)))
            return false;
    return true;
}

qlonglong ClearanceDb::count(const QString &tabla, const QString &columna, const QString &despacho)
{
    QSqlQuery q(QSqlDatabase::database(m_direct));
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?").arg(tabla, columna));
    q.bindValue(0, despacho);
    if (!q.exec() || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

qlonglong ClearanceDb::total(const QString &tabla)
{
    QSqlQuery q(QSqlDatabase::database(m_direct));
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

std::optional<qlonglong> ClearanceDb::exec(const QString &sql, QString *error)
{
    QSqlQuery q(QSqlDatabase::database(m_direct));
    if (!q.exec(sql)) {
        if (error)
            *error = q.lastError().text();
        return std::nullopt;
    }
    return q.numRowsAffected();
}

} // namespace tqvtest
