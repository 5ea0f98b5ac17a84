/*
 * Finds the database servers the tests use, in the environment or by running the starter script.
 * missingServer() is the entry: it looks for the family's variable, has startPrivate() start
 * servers and export their variables when it is absent, and then names what is still missing. The
 * environment carries the result, so Server::fromEnvironment() has to be read after
 * missingServer(). ServerFolder owns one run of the starter, and PrivatePostgres sends further
 * subcommands to such a folder without touching the environment.
 */
#include "support/Servers.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace tqvtest
{
namespace
{

QString env(const char *name) { return qEnvironmentVariable(name); }

// The servers this process started because none was exported, by engine
// family; stopped when the program ends.
std::unique_ptr<ServerFolder> privatePostgres, privateMariaDB;
// A non-empty text also records that the attempt failed, so startPrivate() does not try that
// family again.
QString privatePostgresError, privateMariaDBError;

// Resetting runs ~ServerFolder(), which runs the starter's stop, and leaves null pointers for
// static destruction later.
void stopPrivateServers()
{
    privatePostgres.reset();
    privateMariaDB.reset();
}

// Starts the family's servers of this process's own, once, and exports what
// the starter printed, as test.sh would have.
void startPrivate(ServerFolder::Which which)
{
    // The argument must name one family: everything but PostgreSQL takes the MariaDB slot.
    std::unique_ptr<ServerFolder> &slot = which == ServerFolder::PostgreSQL ? privatePostgres : privateMariaDB;
    QString &error = which == ServerFolder::PostgreSQL ? privatePostgresError : privateMariaDBError;
    if (slot || !error.isEmpty())
        return;
    static bool cleanupRegistered = false;
    if (!cleanupRegistered) {
        cleanupRegistered = true;
        // The post routine runs while the application object is being destroyed; without one, a
        // handler registered this late runs before the destructors of the static pointers above.
        if (QCoreApplication::instance())
            qAddPostRoutine(stopPrivateServers);
        else
            std::atexit(stopPrivateServers);
    }
    // Kept local until it is known to work; on failure its destructor stops whatever was started.
    auto servers = std::make_unique<ServerFolder>(which);
    if (!servers->ok()) {
        error = servers->error();
        return;
    }
    for (auto it = servers->variables().cbegin(); it != servers->variables().cend(); ++it)
        qputenv(it.key().toLatin1().constData(), QFile::encodeName(it.value()));
    slot = std::move(servers);
}

QStringList missingVariables(Engine engine)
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
    // Set but empty counts as missing.
    for (const QString &n : needed)
        if (qEnvironmentVariableIsEmpty(n.toLatin1().constData()))
            missing << n;
    return missing;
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

Server Server::fromEnvironment()
{
    Server s;
    s.pgHost = env("TQV_PG_HOST");
    // 0 when the variable is unset or not a number.
    s.pgPort = qEnvironmentVariableIntValue("TQV_PG_PORT");
    s.pgUser = env("TQV_PG_USER");
    s.pgDb = env("TQV_PG_DB");
    s.mysqlSocket = env("TQV_MYSQL_SOCKET");
    s.mysqlUser = env("TQV_MYSQL_USER");
    s.mysqlDb = env("TQV_MYSQL_DB");
    s.odbcDriver = env("TQV_ODBC_DRIVER");
    s.odbcDriverAnsi = env("TQV_ODBC_DRIVER_ANSI");
    s.mariadbOdbcDriver = env("TQV_MARIADB_ODBC_DRIVER");
    return s;
}

// Being set is enough: a value of 0 counts too.
bool mustNotSkip() { return qEnvironmentVariableIsSet("TQV_REQUIRE_SERVERS"); }

QString missingServer(Engine engine)
{
    if (engine == Engine::SQLite)
        return {};
    // No server of the family exported: one of this program's own.
    const bool postgres = isPostgres(engine);
    // Only this one variable decides: with TQV_PG_HOST exported but TQV_PG_PORT absent nothing is
    // started, and the port is reported as missing.
    if (qEnvironmentVariableIsEmpty(postgres ? "TQV_PG_HOST" : "TQV_MYSQL_SOCKET"))
        startPrivate(postgres ? ServerFolder::PostgreSQL : ServerFolder::MariaDB);
    // Checked after the start, because startPrivate() fills the variables in; a driver's variable
    // may still be absent.
    const QStringList missing = missingVariables(engine);
    if (missing.isEmpty())
        return {};
    QString why = QStringLiteral("sin servidor %1 (faltan %2; ./test.sh los arranca con scripts/test-servers.sh)")
                      .arg(engineName(engine), missing.join(QStringLiteral(", ")));
    const QString &privateError = postgres ? privatePostgresError : privateMariaDBError;
    if (!privateError.isEmpty())
        why += QStringLiteral("; un servidor propio no arrancó: ") + privateError;
    return why;
}

// --- ServerFolder ----------------------------------------------------------

ServerFolder::ServerFolder(Which which)
{
    // A failure leaves a text in m_error and the object alive, so callers check ok() first.
    if (!QFile::exists(QStringLiteral(TQV_SERVER_STARTER))) {
        m_error = QStringLiteral("no server starter at " TQV_SERVER_STARTER);
        return;
    }
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tqv-servers-XXXXXX"));
    if (!dir.isValid()) {
        m_error = QStringLiteral("no temporary folder: ") + dir.errorString();
        return;
    }
    // The starter removes the folder when it stops the servers.
    dir.setAutoRemove(false);
    m_folder = dir.path();
    // The enum is a bit mask: Both is 3 and passes --postgresql and --mariadb.
    QStringList arguments;
    if (which & PostgreSQL)
        arguments << QStringLiteral("--postgresql");
    if (which & MariaDB)
        arguments << QStringLiteral("--mariadb");
    arguments << QStringLiteral("--owner") << QString::number(QCoreApplication::applicationPid());
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral(TQV_SERVER_STARTER), QStringList{QStringLiteral("start"), m_folder} + arguments);
    // Four minutes at most; false also when the starter could not be launched.
    const bool finished = p.waitForFinished(240000);
    m_started = true; // whatever it got to, stop removes it
    if (!finished || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("scripts/tqv-servers start failed: ") +
                  QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        return;
    }
    for (const QString &line : QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        // Only the first = splits, so TQV_PG_HOST=/a=b has eq 11 and the value /a=b; blank lines
        // and lines without a name are dropped.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            m_variables.insert(line.left(eq), line.mid(eq + 1));
    }
}

// Waits for the stop, up to the three minutes command() allows, and ignores its outcome.
ServerFolder::~ServerFolder()
{
    if (m_started)
        command(QStringLiteral("stop"), {}, nullptr);
}

bool ServerFolder::command(const QString &subcommand, const QStringList &arguments, QString *why) const
{
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral(TQV_SERVER_STARTER), QStringList{subcommand, m_folder} + arguments);
    // The exit code means something only after a normal exit, hence the order.
    const bool ok = p.waitForFinished(180000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && why)
        *why = QStringLiteral("scripts/tqv-servers %1 failed: %2")
                   .arg(subcommand, QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
    return ok;
}

// --- PrivatePostgres -------------------------------------------------------

PrivatePostgres::PrivatePostgres() : m_servers(ServerFolder::PostgreSQL) {}

bool PrivatePostgres::stop(QString *why)
{
    return m_servers.command(QStringLiteral("pg-stop"), {QStringLiteral("fast")}, why);
}

// The variables printed by the first start are not read again, so port() and socketDir() keep
// answering with them.
bool PrivatePostgres::start(QString *why) { return m_servers.command(QStringLiteral("pg-start"), {}, why); }

Server PrivatePostgres::server() const
{
    Server s;
    s.pgHost = socketDir();
    s.pgPort = port();
    s.pgUser = user();
    s.pgDb = m_servers.value(QStringLiteral("TQV_PG_DB"));
    return s;
}

} // namespace tqvtest
