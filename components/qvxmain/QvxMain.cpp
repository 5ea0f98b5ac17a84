#include "QvxMain.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLibraryInfo>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryFile>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>

using automation::AutomationError;
using automation::Object;
using automation::ObjectRef;
using automation::Value;

namespace qvx
{
namespace
{

QString key(const QString &name) { return name.toCaseFolded(); }

// A driver's error as an automation error: the driver's native number where
// it is one, else our own number. PostgreSQL's code is an SQLSTATE, a
// five-character code that only sometimes looks like a number, so it is never
// taken as one; Qt's PostgreSQL driver already puts it in the text.
AutomationError driverError(const QSqlError &error, const QString &driverName, int ownNumber, const QString &prefix)
{
    QString text = error.text().trimmed();
    if (text.isEmpty())
        // A driver says nothing about a connection that it has already
        // closed, which is the usual way to get here.
        text = QStringLiteral(
            "el controlador no informó el motivo; la conexión con la base de datos pudo haberse perdido");
    const QString code = error.nativeErrorCode().trimmed();
    bool numeric = false;
    int number = code.toInt(&numeric);
    if (driverName == QLatin1String("QPSQL"))
        numeric = false;
    if (!numeric || number == 0)
        number = ownNumber;
    return AutomationError(number, prefix + text);
}

// A settings value as one string. QSettings reads an unquoted comma as a list
// separator; a connect option or a path may hold commas, so they are put back.
QString textValue(const QSettings &s, const QString &name)
{
    const QVariant v = s.value(name);
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(',')).trimmed();
    return v.toString().trimmed();
}

// Why a statement text cannot go to a driver, or empty when it can. A NUL
// ends the text early for a driver that reads it as a C string, and half a
// UTF-16 character is read differently by each driver and by each character
// conversion between it and the server (a lone surrogate has come out as a
// quote): in either case the statement the server sees is not the one built.
QString malformed(const QString &sql)
{
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (c.isNull())
            return QStringLiteral("contiene un carácter nulo en la posición %1").arg(i + 1);
        if (c.isHighSurrogate() && i + 1 < sql.size() && sql.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            return QStringLiteral("contiene medio carácter (un sustituto UTF-16 suelto, U+%1) en la posición %2")
                .arg(QString::number(c.unicode(), 16).toUpper())
                .arg(i + 1);
    }
    return {};
}

class Conexion final : public Object
{
public:
    Conexion(QString connectionName, QString entity, char32_t highest)
        : m_connectionName(std::move(connectionName)), m_entity(std::move(entity)), m_highest(highest)
    {
    }

    ~Conexion() override
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            db.close();
        }
        // Only now that no handle of ours is left can Qt drop the connection.
        QSqlDatabase::removeDatabase(m_connectionName);
    }

    void setProperty(const QString &name, const QVariant &value) override
    {
        if (!sameMember(name, QStringLiteral("sql")))
            throw unknownMember(name);
        m_sql = value.toString();
    }

    Value property(const QString &name) override
    {
        if (!sameMember(name, QStringLiteral("sql")))
            throw unknownMember(name);
        return Value(QVariant(m_sql));
    }

    Value call(const QString &member, const QVariantList &args) override
    {
        if (!sameMember(member, QStringLiteral("ejecutar")))
            throw unknownMember(member);
        expectArgs(member, args, 0);
        if (m_sql.trimmed().isEmpty())
            throw AutomationError(
                ErrSinSentencia,
                QStringLiteral("No hay sentencia para ejecutar en la conexión de la entidad «%1»").arg(m_entity));
        const QString why = malformed(m_sql);
        if (!why.isEmpty())
            throw AutomationError(ErrTextoMalFormado,
                                  QStringLiteral("La sentencia para la entidad «%1» no es un texto bien formado: %2; "
                                                 "no se envía a la base de datos")
                                      .arg(m_entity, why));
        if (m_highest < 0x10FFFF)
            for (qsizetype i = 0; i < m_sql.size(); ++i)
                if (m_sql.at(i).unicode() > m_highest || m_sql.at(i).isSurrogate()) {
                    const uint code = QStringView(m_sql).mid(i, 2).toUcs4().value(0);
                    throw AutomationError(
                        ErrCaracterNoAdmitido,
                        QStringLiteral("La sentencia para la entidad «%1» contiene el carácter «%2» (U+%3) en la "
                                       "posición %4, que el controlador ODBC no transmite tal cual (es un "
                                       "controlador de 8 bits); no se envía a la base de datos")
                            .arg(m_entity, QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1),
                                 QString::number(code, 16).toUpper().rightJustified(4, QLatin1Char('0')))
                            .arg(i + 1));
                }
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(m_sql))
            throw driverError(query.lastError(), db.driverName(), ErrSentencia, QString());
        return Value(QVariant(qlonglong(query.numRowsAffected())));
    }

private:
    QString m_connectionName;
    QString m_entity;
    char32_t m_highest; // the highest character the connection carries as it is
    QString m_sql;
};

// Runs one set-up statement; answers the first column of its first row.
bool setupQuery(QSqlDatabase &db, const QString &sql, QString *answer, QSqlError *error)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(sql)) {
        *error = query.lastError();
        return false;
    }
    if (answer)
        *answer = query.next() ? query.value(0).toString() : QString();
    return true;
}

// The highest character that reaches the server and comes back as it was.
// An ODBC driver of 8 bits gets the statement through the driver manager's
// conversion, which, for what it cannot convert (characters outside the
// BMP, written as surrogate pairs, among them), keeps only the low byte of
// each UTF-16 unit: U+19C4F (D827 DC4F) arrives as a quote and an "O", and
// that quote was never doubled. A probe whose characters come back changed,
// or that fails, marks the range the connection cannot carry.
char32_t highestCarried(QSqlDatabase &db)
{
    const auto carries = [&db](const QString &probe) {
        QString answer;
        QSqlError ignored;
        return setupQuery(db, QStringLiteral("SELECT '%1'").arg(probe), &answer, &ignored) && answer == probe;
    };
    if (!carries(QStringLiteral("Łñ€ħ\u5C27\uFF07")))
        return 0x7F;
    if (!carries(QStringLiteral("\U0001F600\U00019C4F")))
        return 0xFFFF;
    return 0x10FFFF;
}

// The engine behind a connection, as far as literals and limits go.
enum class Motor { Otro, PostgreSQL, MySQL };

// Connect options or an ODBC connection string as upper-cased keys and
// their values: "A=1;b = 2" gives A -> 1 and B -> 2. ODBC's braces around a
// value are taken off.
QHash<QString, QString> optionMap(const QString &text)
{
    QHash<QString, QString> map;
    for (const QString &part : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        const QString name = (eq < 0 ? part : part.left(eq)).trimmed().toUpper();
        QString value = eq < 0 ? QString() : part.mid(eq + 1).trimmed();
        if (value.startsWith(QLatin1Char('{')) && value.endsWith(QLatin1Char('}')))
            value = value.mid(1, value.size() - 2);
        if (!name.isEmpty())
            map.insert(name, value);
    }
    return map;
}

bool truthy(const QString &value)
{
    const QString v = value.trimmed().toLower();
    return !(v.isEmpty() || v == QLatin1String("0") || v == QLatin1String("false") || v == QLatin1String("no") ||
             v == QLatin1String("off"));
}

// The keys of one DSN in an odbc.ini file, upper-cased; empty when the file
// has no such section.
QHash<QString, QString> dsnSection(const QString &file, const QString &dsn)
{
    QHash<QString, QString> map;
    QFile f(file);
    if (dsn.isEmpty() || !f.open(QIODevice::ReadOnly | QIODevice::Text))
        return map;
    bool inside = false;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inside = line.mid(1, line.indexOf(QLatin1Char(']')) - 1).trimmed().compare(dsn, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inside || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            map.insert(line.left(eq).trimmed().toUpper(), line.mid(eq + 1).trimmed());
    }
    return map;
}

// What an ODBC connection ends up with: the DSN's keys from unixODBC's user
// file, else its system file, overridden by the connection string's own.
QHash<QString, QString> odbcAttributes(const QString &database)
{
    const bool string = database.contains(QLatin1Char('='));
    QHash<QString, QString> own = string ? optionMap(database) : QHash<QString, QString>();
    const QString dsn = string ? own.value(QStringLiteral("DSN")) : database.trimmed();
    QString user = qEnvironmentVariable("ODBCINI");
    if (user.isEmpty())
        user = QDir::homePath() + QStringLiteral("/.odbc.ini");
    const QString sysDir = qEnvironmentVariable("ODBCSYSINI", QStringLiteral("/etc"));
    QHash<QString, QString> all = dsnSection(user, dsn);
    if (all.isEmpty())
        all = dsnSection(sysDir + QStringLiteral("/odbc.ini"), dsn);
    for (auto it = own.cbegin(); it != own.cend(); ++it)
        all.insert(it.key(), it.value());
    return all;
}

// The first option in the map that would let a session of this engine run
// without standard literals: one that reconnects behind our back (a new
// session starts in the server's default mode and our mode is not set
// again), one that runs statements of its own at connect or reconnect, or
// one that sets the mode itself. Empty when there is none.
QString unsafeOption(Motor motor, const QHash<QString, QString> &map)
{
    const auto mentionsMode = [](const QString &v) {
        return v.contains(QLatin1String("standard_conforming_strings"), Qt::CaseInsensitive) ||
               v.contains(QLatin1String("sql_mode"), Qt::CaseInsensitive) ||
               v.contains(QLatin1String("backslash"), Qt::CaseInsensitive);
    };
    switch (motor) {
    case Motor::MySQL:
        // Qt's MySQL/MariaDB drivers and MariaDB's ODBC driver (whose OPTION
        // bits 4194304 and 65536 are auto-reconnect and reading my.cnf).
        for (const char *k : {"MYSQL_OPT_RECONNECT", "AUTO_RECONNECT"})
            if (map.contains(QLatin1String(k)) &&
                (truthy(map.value(QLatin1String(k))) || map.value(QLatin1String(k)).isEmpty()))
                return QLatin1String(k);
        for (const char *k : {"MYSQL_INIT_COMMAND", "MYSQL_OPT_INIT_COMMAND", "INIT_COMMAND", "INITSTMT",
                              "MYSQL_READ_DEFAULT_FILE", "MYSQL_READ_DEFAULT_GROUP"})
            if (map.contains(QLatin1String(k)))
                return QLatin1String(k);
        if (map.contains(QStringLiteral("USE_MYCNF")) && truthy(map.value(QStringLiteral("USE_MYCNF"))))
            return QStringLiteral("USE_MYCNF");
        for (const char *k : {"OPTION", "OPTIONS"}) {
            const qulonglong bits = map.value(QLatin1String(k)).toULongLong();
            if (bits & (4194304ULL | 65536ULL))
                return QLatin1String(k);
        }
        return {};
    case Motor::PostgreSQL:
        // libpq's options and psqlODBC's pqopt and ConnSettings (A6) set
        // session variables at connect. libpq also takes its keys separated
        // by blanks, so any value that names the mode counts.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            if (mentionsMode(it.key()) || mentionsMode(it.value()))
                return it.key();
        return {};
    case Motor::Otro:
        return {};
    }
    return {};
}

// Sets up a fresh session before any statement of the removal runs: the
// standard string-literal mode and the time limits, each read back.
class Sesion
{
public:
    Sesion(QSqlDatabase &db, const QString &entity, const Parametros &p) : m_db(db), m_entity(entity), m_p(p) {}

    // Answers the engine found.
    Motor apply()
    {
        Motor motor = Motor::Otro;
        switch (m_db.driver()->dbmsType()) {
        case QSqlDriver::PostgreSQL:
            motor = Motor::PostgreSQL;
            break;
        case QSqlDriver::MySqlServer:
            motor = Motor::MySQL;
            break;
        case QSqlDriver::UnknownDbms:
            if (m_db.driverName() == QLatin1String("QODBC"))
                motor = probe();
            break;
        default:
            // SQLite, SQL Server, Oracle, DB2, Interbase, Sybase, Mimer: their
            // literals are standard already.
            break;
        }
        if (motor == Motor::PostgreSQL) {
            postgresMode();
            postgresLimits();
        } else if (motor == Motor::MySQL) {
            mysqlMode();
            mysqlLimits();
        } else if (m_db.driverName() == QLatin1String("QSQLITE")) {
            sqliteLimits();
        }
        return motor;
    }

private:
    // Puts the connection in standard string-literal mode, where a doubled
    // single quote is the only escape and a backslash is an ordinary
    // character: the deletion builds its literals that way, and on an engine
    // that reads backslash escapes a dispatch number could otherwise end the
    // literal early and reach other dispatches' rows.
    // PostgreSQL: standard_conforming_strings on, then read back.
    void postgresMode()
    {
        QSqlError error;
        QString value;
        if (!setupQuery(m_db, QStringLiteral("SET standard_conforming_strings = on"), nullptr, &error) ||
            !setupQuery(m_db, QStringLiteral("SHOW standard_conforming_strings"), &value, &error))
            failMode(QStringLiteral("standard_conforming_strings"), error.text().trimmed());
        if (value.compare(QLatin1String("on"), Qt::CaseInsensitive) != 0)
            failMode(QStringLiteral("standard_conforming_strings"),
                     QStringLiteral("el servidor responde «%1» en lugar de «on»").arg(value));
    }

    // MariaDB and MySQL: NO_BACKSLASH_ESCAPES added to the session's sql_mode,
    // keeping whatever modes the server set, then read back.
    void mysqlMode()
    {
        QSqlError error;
        QString modes;
        if (!setupQuery(m_db,
                        QStringLiteral("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                                       "'NO_BACKSLASH_ESCAPES')"),
                        nullptr, &error) ||
            !setupQuery(m_db, QStringLiteral("SELECT @@SESSION.sql_mode"), &modes, &error))
            failMode(QStringLiteral("NO_BACKSLASH_ESCAPES"), error.text().trimmed());
        const QStringList list = modes.split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (!list.contains(QLatin1String("NO_BACKSLASH_ESCAPES"), Qt::CaseInsensitive))
            failMode(QStringLiteral("NO_BACKSLASH_ESCAPES"),
                     QStringLiteral("el modo de la sesión sigue siendo «%1»").arg(modes));
    }

    // PostgreSQL: lock_timeout and statement_timeout in milliseconds, 0 for
    // none, read back from pg_settings (SHOW would answer "1min").
    void postgresLimits()
    {
        const QString lock = QString::number(qlonglong(m_p.timeoutBloqueo) * 1000);
        const QString statement = QString::number(qlonglong(m_p.timeoutSentencia) * 1000);
        QSqlError error;
        QString value;
        if (!setupQuery(m_db, QStringLiteral("SET lock_timeout = %1").arg(lock), nullptr, &error) ||
            !setupQuery(m_db, QStringLiteral("SET statement_timeout = %1").arg(statement), nullptr, &error) ||
            !setupQuery(m_db,
                        QStringLiteral("SELECT string_agg(setting, ',' ORDER BY name) FROM pg_settings WHERE name IN "
                                       "('lock_timeout', 'statement_timeout')"),
                        &value, &error))
            failLimits(error.text().trimmed());
        const QString expected = lock + QLatin1Char(',') + statement;
        if (value != expected)
            failLimits(QStringLiteral("el servidor responde «%1» en lugar de «%2»").arg(value, expected));
    }

    // MariaDB and MySQL: the lock waits of the table locks and of InnoDB's
    // row locks, and on MariaDB max_statement_time. A lock wait of 0 would
    // mean "do not wait" to the server, so "no limit" is a year, its largest
    // value. MySQL has no limit for a DELETE; there the client's read
    // timeout, set at connect, bounds it.
    void mysqlLimits()
    {
        const qlonglong lock = m_p.timeoutBloqueo == 0 ? 31536000 : m_p.timeoutBloqueo;
        QSqlError error;
        QString version;
        if (!setupQuery(m_db, QStringLiteral("SELECT VERSION()"), &version, &error))
            failLimits(error.text().trimmed());
        const bool mariadb = version.contains(QLatin1String("MariaDB"), Qt::CaseInsensitive);
        QString set = QStringLiteral("SET SESSION lock_wait_timeout = %1, innodb_lock_wait_timeout = %1").arg(lock);
        QString read = QStringLiteral("SELECT CONCAT_WS(',', @@SESSION.lock_wait_timeout, "
                                      "@@SESSION.innodb_lock_wait_timeout");
        QString expected = QStringLiteral("%1,%1").arg(lock);
        if (mariadb) {
            set += QStringLiteral(", max_statement_time = %1").arg(m_p.timeoutSentencia);
            read += QStringLiteral(", CAST(@@SESSION.max_statement_time AS UNSIGNED)");
            expected += QLatin1Char(',') + QString::number(m_p.timeoutSentencia);
        }
        read += QLatin1Char(')');
        QString value;
        if (!setupQuery(m_db, set, nullptr, &error) || !setupQuery(m_db, read, &value, &error))
            failLimits(error.text().trimmed());
        if (value != expected)
            failLimits(QStringLiteral("el servidor responde «%1» en lugar de «%2»").arg(value, expected));
    }

    // SQLite: the busy timeout, set as a connect option, read back. No limit
    // is the largest the engine takes.
    void sqliteLimits()
    {
        QSqlError error;
        QString value;
        if (!setupQuery(m_db, QStringLiteral("PRAGMA busy_timeout"), &value, &error))
            failLimits(error.text().trimmed());
        const QString expected = QString::number(sqliteBusyMs(m_p.timeoutBloqueo));
        if (value != expected)
            failLimits(QStringLiteral("la base responde «%1» en lugar de «%2»").arg(value, expected));
    }

    // An ODBC driver whose engine Qt does not recognise by its SQL_DBMS_NAME
    // (MariaDB's own ODBC driver, for one): the engine is found by asking for
    // what only MariaDB/MySQL or only PostgreSQL can answer. An engine that
    // answers neither is taken to have standard literals. The probes only
    // read; ODBC connections are in autocommit, so a refused probe leaves no
    // aborted transaction behind.
    Motor probe()
    {
        QSqlError ignored;
        if (setupQuery(m_db, QStringLiteral("SELECT @@SESSION.sql_mode"), nullptr, &ignored))
            return Motor::MySQL;
        if (setupQuery(m_db, QStringLiteral("SHOW standard_conforming_strings"), nullptr, &ignored))
            return Motor::PostgreSQL;
        return Motor::Otro;
    }

    [[noreturn]] void failMode(const QString &mode, const QString &why)
    {
        throw AutomationError(ErrModoLiteral,
                              QStringLiteral("No se pudo poner la conexión de la entidad «%1» en modo de cadenas "
                                             "estándar (%2); no se ejecuta ninguna sentencia: %3")
                                  .arg(m_entity, mode, why));
    }

    [[noreturn]] void failLimits(const QString &why)
    {
        throw AutomationError(ErrLimites,
                              QStringLiteral("No se pudieron fijar los tiempos de espera de la conexión de la entidad "
                                             "«%1»; no se ejecuta ninguna sentencia: %2")
                                  .arg(m_entity, why));
    }

public:
    // SQLite's busy timeout in milliseconds for a lock limit in seconds.
    static int sqliteBusyMs(int seconds) { return seconds == 0 ? std::numeric_limits<int>::max() : seconds * 1000; }

private:
    QSqlDatabase &m_db;
    const QString &m_entity;
    const Parametros &m_p;
};

// The connect options with the time limits of the connection added last, so
// that they are the ones the driver keeps.
QString optionsWithLimits(Motor motor, const QString &driver, const Parametros &p)
{
    QStringList parts;
    if (!p.options.trimmed().isEmpty())
        parts << p.options.trimmed();
    if (motor == Motor::PostgreSQL && driver == QLatin1String("QPSQL")) {
        parts << QStringLiteral("connect_timeout=%1").arg(p.timeoutConexion);
    } else if (motor == Motor::MySQL) {
        // The client's read and write limits bound a server that stops
        // answering; they leave the server's own statement limit time to
        // answer first.
        const int io = p.timeoutSentencia == 0 ? 0 : p.timeoutSentencia + std::max(p.timeoutConexion, 5);
        parts << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(p.timeoutConexion)
              << QStringLiteral("MYSQL_OPT_READ_TIMEOUT=%1").arg(io)
              << QStringLiteral("MYSQL_OPT_WRITE_TIMEOUT=%1").arg(io);
    } else if (driver == QLatin1String("QSQLITE")) {
        parts << QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(Sesion::sqliteBusyMs(p.timeoutBloqueo));
    } else if (driver == QLatin1String("QODBC")) {
        parts << QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(p.timeoutConexion);
    }
    return parts.join(QLatin1Char(';'));
}

std::atomic<int> instances{0};

} // namespace

QvxMain::QvxMain() : m_instance(++instances) {}

QvxMain::~QvxMain() = default;

Value QvxMain::call(const QString &member, const QVariantList &args)
{
    if (sameMember(member, QStringLiteral("LoadParameters"))) {
        expectArgs(member, args, 0);
        loadParameters();
        return {};
    }
    if (sameMember(member, QStringLiteral("getDataConnectionByEntity"))) {
        expectArgs(member, args, 1);
        return Value(connectionFor(args.at(0).toString()));
    }
    throw unknownMember(member);
}

// The parameter file: QVXMAIN_INI when set, else the per-user file, else the
// system-wide one. No password is read from it: credentials come from the
// drivers' own stores.
void QvxMain::loadParameters()
{
    // QSettings parses a file once per process and keeps what it read: only
    // the first reader of a file hears that it is malformed, and asking
    // QSettings where a scope's file lies parses that file too. So the paths
    // are formed here, and the file is read from a private copy, which every
    // load parses afresh.
    QString path = qEnvironmentVariable("QVXMAIN_INI");
    if (path.isEmpty()) {
        const QString own = QStringLiteral("/Corvalith/QvxMain.ini");
        const QString user = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + own;
        const QString system = QLibraryInfo::path(QLibraryInfo::SettingsPath) + own;
        path = QFileInfo(user).isFile() || !QFileInfo(system).isFile() ? user : system;
    }
    if (!QFileInfo(path).isFile())
        throw AutomationError(
            ErrParametros, QStringLiteral("No existe el archivo de parámetros «%1» del componente QvxMain").arg(path));

    QFile original(path);
    if (!original.open(QIODevice::ReadOnly))
        throw AutomationError(ErrParametros,
                              QStringLiteral("No se puede leer el archivo de parámetros «%1»").arg(path));
    const QByteArray content = original.readAll();
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/qvxmain-parametros-XXXXXX.ini"));
    if (original.error() != QFileDevice::NoError || !copy.open() || copy.write(content) != content.size() ||
        !copy.flush())
        throw AutomationError(ErrParametros,
                              QStringLiteral("No se puede leer el archivo de parámetros «%1»").arg(path));
    copy.close();

    QSettings settings(copy.fileName(), QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError)
        throw AutomationError(ErrParametros,
                              QStringLiteral("No se puede leer el archivo de parámetros «%1»").arg(path));
    if (settings.status() == QSettings::FormatError)
        throw AutomationError(ErrParametros,
                              QStringLiteral("El archivo de parámetros «%1» tiene un error de formato").arg(path));

    QHash<QString, Parametros> entities;
    for (const QString &group : settings.childGroups()) {
        settings.beginGroup(group);
        Parametros p;
        p.driver = textValue(settings, QStringLiteral("driver"));
        p.database = textValue(settings, QStringLiteral("database"));
        p.host = textValue(settings, QStringLiteral("host"));
        p.user = textValue(settings, QStringLiteral("user"));
        p.options = textValue(settings, QStringLiteral("options"));
        const QString port = textValue(settings, QStringLiteral("port"));
        if (!port.isEmpty()) {
            bool ok = false;
            p.port = port.toInt(&ok);
            if (!ok || p.port <= 0 || p.port > 65535)
                throw AutomationError(ErrParametros,
                                      QStringLiteral("El puerto «%1» de la sección [%2] del archivo de parámetros «%3» "
                                                     "no es válido")
                                          .arg(port, group, path));
        }
        const auto timeout = [&](const char *name, int *value) {
            const QString text = textValue(settings, QLatin1String(name));
            if (text.isEmpty())
                return;
            bool ok = false;
            *value = text.toInt(&ok);
            if (!ok || *value < 0 || *value > maxTimeout)
                throw AutomationError(ErrParametros,
                                      QStringLiteral("El valor «%1» de la clave %2 de la sección [%3] del archivo de "
                                                     "parámetros «%4» no es válido: debe ser un número entero de "
                                                     "segundos entre 0 (sin límite) y %5")
                                          .arg(text, QLatin1String(name), group, path)
                                          .arg(maxTimeout));
        };
        timeout("timeout_conexion", &p.timeoutConexion);
        timeout("timeout_bloqueo", &p.timeoutBloqueo);
        timeout("timeout_sentencia", &p.timeoutSentencia);
        settings.endGroup();
        entities.insert(key(group), p);
    }
    m_file = path;
    m_entities = std::move(entities);
    m_failed.clear(); // parameters read again are a new attempt
    m_loaded = true;
}

ObjectRef QvxMain::connectionFor(const QString &entity)
{
    const auto open = m_open.constFind(key(entity));
    if (open != m_open.constEnd())
        return *open;
    const auto failed = m_failed.constFind(key(entity));
    if (failed != m_failed.constEnd())
        throw *failed;
    if (!m_loaded)
        throw AutomationError(
            ErrSinParametros,
            QStringLiteral("Se pidió la conexión de la entidad «%1» antes de LoadParameters").arg(entity));
    try {
        return openConnection(entity);
    } catch (const AutomationError &e) {
        m_failed.insert(key(entity), e);
        throw;
    }
}

ObjectRef QvxMain::openConnection(const QString &entity)
{
    const auto it = m_entities.constFind(key(entity));
    if (it == m_entities.constEnd())
        throw AutomationError(
            ErrParametros,
            QStringLiteral("El archivo de parámetros «%1» no tiene la sección [%2] de la entidad").arg(m_file, entity));
    const Parametros &p = *it;
    if (p.driver.isEmpty())
        throw AutomationError(ErrDriver, QStringLiteral("La sección [%1] del archivo de parámetros «%2» no indica el "
                                                        "controlador (driver)")
                                             .arg(entity, m_file));
    if (!QSqlDatabase::isDriverAvailable(p.driver))
        throw AutomationError(ErrDriver,
                              QStringLiteral("El controlador «%1» de la sección [%2] del archivo de parámetros «%3» no "
                                             "está instalado (disponibles: %4)")
                                  .arg(p.driver, entity, m_file, QSqlDatabase::drivers().join(QStringLiteral(", "))));
    if (p.driver == QLatin1String("QSQLITE")) {
        // SQLite would create a missing file; the component never creates a
        // database, so a missing one is an error.
        const bool uri = p.options.contains(QLatin1String("QSQLITE_OPEN_URI"));
        if (p.database.isEmpty() ||
            (!uri && p.database != QLatin1String(":memory:") && !QFileInfo(p.database).isFile()))
            throw AutomationError(ErrConexion,
                                  QStringLiteral("No existe la base SQLite «%1» de la entidad «%2» (archivo de "
                                                 "parámetros «%3»)")
                                      .arg(p.database, entity, m_file));
    }

    const QString name = QStringLiteral("qvxmain-%1-%2").arg(m_instance).arg(key(entity));
    std::optional<AutomationError> failure;
    char32_t highest = 0x10FFFF;
    const auto unsafe = [&](const QString &option, const QString &where) {
        return AutomationError(
            ErrOpcionInsegura,
            QStringLiteral("La opción %1 de %2 de la entidad «%3» (archivo de parámetros «%4») no se admite: una "
                           "reconexión o una orden propia del controlador dejaría la sesión sin el modo de cadenas "
                           "estándar")
                .arg(option, where, entity, m_file));
    };
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(p.driver, name);
        // Qt's drivers know their engine before connecting, except ODBC's,
        // which learns it from the driver once connected.
        Motor motor = db.driver()->dbmsType() == QSqlDriver::MySqlServer  ? Motor::MySQL
                      : db.driver()->dbmsType() == QSqlDriver::PostgreSQL ? Motor::PostgreSQL
                                                                          : Motor::Otro;
        const QString before = unsafeOption(motor, optionMap(p.options));
        if (!before.isEmpty())
            failure = unsafe(before, QStringLiteral("las opciones (options)"));
        if (!failure && p.driver == QLatin1String("QODBC")) {
            // The ODBC driver learns its engine only once connected, and a
            // DSN's own statements run while it connects: the DSN and the
            // connection string are checked first against what MariaDB's,
            // MySQL's and PostgreSQL's ODBC drivers read.
            const QHash<QString, QString> attributes = odbcAttributes(p.database);
            // A file DSN's keys are not read here, so none is taken.
            QString option = attributes.contains(QStringLiteral("FILEDSN")) ? QStringLiteral("FILEDSN")
                                                                            : unsafeOption(Motor::MySQL, attributes);
            if (option.isEmpty())
                option = unsafeOption(Motor::PostgreSQL, attributes);
            if (!option.isEmpty())
                failure = unsafe(option, QStringLiteral("la conexión ODBC (DSN o cadena de conexión)"));
        }
        if (!failure) {
            db.setDatabaseName(p.database);
            if (!p.host.isEmpty())
                db.setHostName(p.host);
            if (p.port > 0)
                db.setPort(p.port);
            if (!p.user.isEmpty())
                db.setUserName(p.user);
            db.setConnectOptions(optionsWithLimits(motor, p.driver, p));
            if (!db.open())
                failure = driverError(db.lastError(), p.driver, ErrConexion,
                                      QStringLiteral("No se puede abrir la base de la entidad «%1» (archivo de "
                                                     "parámetros «%2»): ")
                                          .arg(entity, m_file));
        }
        if (!failure && db.isOpen()) {
            try {
                Sesion(db, entity, p).apply();
                if (p.driver == QLatin1String("QODBC"))
                    highest = highestCarried(db);
            } catch (const AutomationError &e) {
                failure = e;
            }
        }
        if (failure)
            db.close();
    }
    if (failure) {
        QSqlDatabase::removeDatabase(name);
        throw *failure;
    }
    ObjectRef connection = std::make_shared<Conexion>(name, entity, highest);
    m_open.insert(key(entity), connection);
    return connection;
}

} // namespace qvx
